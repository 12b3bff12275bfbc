// The tool as the station's child on Windows (tool_child.h). The unchanged usb_ffc.exe writes
// its captures into the user's temporary folder: it is started in the run's folder with TMP and
// TEMP naming that folder, so that they land there. It shares the station's console, whose
// input is its own (the prompts, the Enter, the flush of what was typed ahead, and Ctrl-C, which
// reaches every program on the console), and its standard output is a pipe the station reads,
// passes on to the console and keeps as the transcript. One wait takes the tool's output, the
// station's stop and the run's deadline together.
#include "tool_child.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "child_process_windows.h"
#include "printable_text.h"
#include "run_progress.h"
#include "signals.h"

namespace station {

namespace {

// How a process ends on its console's Ctrl-C (or Ctrl-Break) when it takes no notice of it.
constexpr DWORD CTRL_C_EXIT = 0xC000013AU;
// A stop that did not come from the console (another program's, or Wine's signal) is passed on
// as the console's Ctrl-C when the tool has not ended by itself within this time: a console's
// own Ctrl-C has reached the tool already.
constexpr int CTRL_C_GRACE_MS = 300;
// A tool that the Ctrl-C did not end (it has no console, or takes no notice of it) is ended
// after this time, as the Ctrl-C would have ended it.
constexpr int CTRL_C_END_MS = 2000;

// How the exit code of a process that ended says it ended. A process that an exception or its
// console's Ctrl-C ended has the exception's code: given as the signal the C runtime takes that
// exception for, with the code itself as the failure.
ToolEnding ending_of(DWORD code)
{
    ToolEnding e;
    // An exit code of the program's own is below 2^31; the codes above are the system's
    // status values of an abnormal end (an error, or a warning such as a breakpoint).
    if ((code & 0x80000000U) == 0) {
        e.how = ToolEnding::How::Exited;
        e.status = static_cast<int>(code);
        return e;
    }
    e.how = ToolEnding::How::Signalled;
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
    e.failure = text;
    switch (code) {
        case CTRL_C_EXIT: e.status = SIGINT; break;
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_IN_PAGE_ERROR: e.status = SIGSEGV; break;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION: e.status = SIGILL; break;
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW: e.status = SIGFPE; break;
        default: e.status = SIGABRT; break;  // an abnormal end of another kind
    }
    return e;
}

bool running(HANDLE process)
{
    return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Whether the module is still among those attached: looked at no more often than the watch
// looks for modules.
struct DepartureWatch {
    ModuleWatch* watch;
    const ModuleIdentity& module;
    Clock::time_point last{};
    bool gone()
    {
        if (watch == nullptr ||
            Clock::now() - last < std::chrono::milliseconds(ModuleWatch::POLL_MS)) {
            return false;
        }
        last = Clock::now();
        return module_gone(*watch, module);
    }
};

}  // namespace

ToolResult run_tool(const ToolRun& run)
{
    ToolResult result;
    OutputPipe out;
    std::string error;
    if (!out.open(error)) {
        result.ending = {ToolEnding::How::NotStarted, 0, error};
        return result;
    }
    RunProgress progress(run, result);
    PROCESS_INFORMATION info{};
    if (!start_child(run.tool, {}, run.folder, GetStdHandle(STD_INPUT_HANDLE), out.write.h, info,
                     error)) {
        result.ending = {ToolEnding::How::NotStarted, 0, printable(run.tool) + ": " + error};
        return result;
    }
    Handle process(info.hProcess);
    CloseHandle(info.hThread);
    out.write.reset();  // the tool's alone now: the pipe ends when the tool does

    PipeReader reader(out.read.h);
    DepartureWatch departure{run.watch, run.module};
    bool interrupted = false;
    bool hung = false;
    Clock::time_point stopped{};
    bool ctrl_c_sent = false;
    bool ended_for_stop = false;
    Clock::time_point ended{};  // when the station ended the tool
    for (;;) {
        progress.look_for_others();
        const double left = progress.left_ms();
        if (left <= 0 && !hung) {
            hung = true;
            ended = Clock::now();
            TerminateProcess(process.h, 1);
        }
        // A tool that was ended leaves its output soon: a program of its own that holds the
        // output open all the same does not hold the station.
        if ((hung || ended_for_stop) && ms_since(ended) > CLOSING_MS) {
            break;
        }
        if (interrupted && running(process.h)) {
            if (!ctrl_c_sent && ms_since(stopped) >= CTRL_C_GRACE_MS) {
                ctrl_c_sent = true;
                // As the operator's Ctrl-C: to every program on the console, the station too.
                if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) {
                    ended_for_stop = true;
                    ended = Clock::now();
                    TerminateProcess(process.h, CTRL_C_EXIT);
                }
            } else if (ctrl_c_sent && !ended_for_stop &&
                       ms_since(stopped) >= CTRL_C_GRACE_MS + CTRL_C_END_MS) {
                ended_for_stop = true;
                ended = Clock::now();
                TerminateProcess(process.h, CTRL_C_EXIT);
            }
        }
        reader.ask();
        if (reader.ended) {
            break;
        }
        HANDLE waits[2] = {reader.done.h, static_cast<HANDLE>(stop_event())};
        const DWORD count = waits[1] != nullptr ? 2 : 1;
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE,
                                                  static_cast<DWORD>(RunProgress::wait_ms(left)));
        if (woke == WAIT_FAILED) {
            break;
        }
        if (waits[1] != nullptr && WaitForSingleObject(waits[1], 0) == WAIT_OBJECT_0) {
            drain_stop();
            if (!interrupted) {
                interrupted = true;
                result.operator_ended = true;
                stopped = Clock::now();
            }
        }
        if (!result.departed_ms && departure.gone()) {
            result.departed_ms = progress.ms();
        }
        const std::size_t got = reader.take();
        if (reader.ended) {
            break;
        }
        if (got == 0) {
            continue;
        }
        progress.take(reader.block, got);
    }
    progress.output_ended();
    // The output is closed: the tool is ending. Bounded all the same.
    if (WaitForSingleObject(process.h, CLOSING_MS) == WAIT_TIMEOUT) {
        hung = true;
        TerminateProcess(process.h, 1);
        WaitForSingleObject(process.h, CLOSING_MS);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    progress.ended(ending_of(code), hung);
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(process.h, &created, &exited, &kernel, &user) != 0) {
        const auto ms = [](const FILETIME& t) {
            return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) |
                                       t.dwLowDateTime) /
                   10000.0;
        };
        result.ending.cpu_ms = ms(kernel) + ms(user);
    }
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(process.h, &memory, sizeof memory) != 0) {
        result.ending.max_rss_kb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    return result;
}

bool ask_tool(const std::string& tool, const std::vector<std::string>& args,
              const std::string& folder, std::string& output, std::string& error)
{
    OutputPipe out;
    if (!out.open(error)) {
        return false;
    }
    Handle nothing(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    PROCESS_INFORMATION info{};
    if (!start_child(tool, args, folder, nothing.h, out.write.h, info, error)) {
        return false;
    }
    Handle process(info.hProcess);
    CloseHandle(info.hThread);
    out.write.reset();
    PipeReader reader(out.read.h);
    const Clock::time_point start = Clock::now();
    bool killed = false;
    for (;;) {
        reader.ask();
        if (reader.ended) {
            break;
        }
        const double left = ASK_MS - ms_since(start);
        if (left <= 0) {
            TerminateProcess(process.h, 1);
            killed = true;
            break;
        }
        WaitForSingleObject(reader.done.h, static_cast<DWORD>(left) + 1);
        const std::size_t got = reader.take();
        if (reader.ended) {
            break;
        }
        if (output.size() < MAX_ANSWER) {
            output.append(reader.block, got);
        }
    }
    WaitForSingleObject(process.h, killed ? CLOSING_MS : ASK_MS);
    DWORD code = 0;
    if (GetExitCodeProcess(process.h, &code) == 0 || code == STILL_ACTIVE) {
        TerminateProcess(process.h, 1);
        killed = true;
    }
    if (killed) {
        error = "did not answer within " + std::to_string(ASK_MS / 1000) + " s";
        return false;
    }
    if (code != 0) {
        char text[32];
        std::snprintf(text, sizeof text, code > 255 ? "0x%08lX" : "%lu",
                      static_cast<unsigned long>(code));
        error = std::string("ended with status ") + text;
        return false;
    }
    return true;
}

}  // namespace station
