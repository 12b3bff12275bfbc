// The station's child, its stop and its console on Windows, checked under Windows (or Wine)
// without a module: the real usb_ffc.exe run as the station runs it, children of this program's
// own that hang, flood their output or wait for Ctrl-C, and the console's cells. scripts/windows
// runs it on a terminal of its own and sends the Ctrl-C; it writes one line per check into
// REPORT and ends with "N passed, N failed", with status 0 when all passed.
//
//   tool_child_check.exe TOOL REPORT  all checks, TOOL the usb_ffc.exe to run; before the
//                                     Ctrl-C check it writes "waiting for Ctrl-C" into REPORT
// Started with FFC_CHECK_CHILD set (as the station starts the tool: without arguments), it is
// a child of the checks instead. where: prints its folder and temporary folders; line: reads a
// line of its standard input and prints it; hang: a heading, then nothing; flood: more output
// than a transcript holds.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include <windows.h>

#include "console.h"
#include "modules.h"
#include "signals.h"
#include "tool_child.h"
#include "windows_check.h"

namespace {

using namespace station;
using namespace windows_check;

// Wine says so through an export of its own.
bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string self()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return narrow(path);
}

// The children. Each writes with WriteFile, past any buffer of the C runtime.
void put(const std::string& text)
{
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote,
              nullptr);
}

std::string variable(const wchar_t* name)
{
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? narrow(value) : std::string("(none)");
}

int child(const std::string& mode)
{
    if (mode == "where") {
        wchar_t folder[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, folder);
        put("folder " + narrow(folder) + "\nTMP " + variable(L"TMP") + "\nTEMP " +
            variable(L"TEMP") + "\n");
        return 0;
    }
    if (mode == "line") {
        char line[256] = {};
        const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
        put(got ? std::string("read ") + line : std::string("read nothing\n"));
        return 0;
    }
    if (mode == "hang") {
        // As the tool's first line, then nothing: a tool stuck in its first exchange. It takes
        // the console's Ctrl-C as a program does that takes no notice of it.
        put("== FFC before start ==\n");
        Sleep(120000);
        return 0;
    }
    if (mode == "flood") {
        const std::string block(4096, 'x');
        for (std::size_t sent = 0; sent < 4 * MAX_TRANSCRIPT; sent += block.size()) {
            put(block);
        }
        return 0;
    }
    return 2;
}

ToolRun run_of(const std::string& tool, const std::string& folder)
{
    ToolRun run;
    run.tool = tool;
    run.folder = folder;
    run.hand_path = folder + "/f2_hand.bin";
    run.background_path = folder + "/f2_bg.bin";
    return run;
}

// This program as the tool, its mode in the environment the child inherits.
struct ChildTool {
    explicit ChildTool(const wchar_t* mode) { SetEnvironmentVariableW(L"FFC_CHECK_CHILD", mode); }
    ChildTool(const ChildTool&) = delete;
    ChildTool& operator=(const ChildTool&) = delete;
    ~ChildTool() { SetEnvironmentVariableW(L"FFC_CHECK_CHILD", nullptr); }
    std::string path = self();
};

// Lines as one, for the report.
std::string one_line(std::string text)
{
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    return text;
}

std::string ending_text(const ToolEnding& e)
{
    const char* how[] = {"exited", "signalled", "not started", "hung"};
    return std::string(how[static_cast<int>(e.how)]) + " " + std::to_string(e.status) +
           (e.failure.empty() ? "" : " (" + e.failure + ")") + ", " +
           std::to_string(static_cast<long>(e.wall_ms)) + " ms";
}

// The real tool with no module, in a run's folder, as the station runs it.
void check_no_device(const std::string& tool, const std::string& folder)
{
    ModuleWatch watch;
    std::string error;
    const bool watching = watch.start(true, error);
    ToolRun run = run_of(tool, folder);
    run.watch = watching ? &watch : nullptr;
    run.module.bus = 250;  // no module of this place is attached
    run.module.port_path = "9";
    const ToolResult r = run_tool(run);
    result(r.ending.how == ToolEnding::How::Exited && r.ending.status == 1,
           "usb_ffc.exe with no module: status 1", ending_text(r.ending));
    result(r.text == "no device\n" && r.transcript.at == Step::Ended &&
               r.transcript.ended_early == "no device" && r.transcript.fault.empty() && !r.cut,
           "its transcript read whole: \"no device\"",
           std::to_string(r.text.size()) + " bytes, " + step_name(r.transcript.at));
    // Wine keeps no peak memory of a process that has ended.
    result(!r.operator_ended && r.ending.wall_ms > 0 && r.ending.cpu_ms >= 0 &&
               (r.ending.max_rss_kb > 0 || under_wine()),
           "its wall time, CPU time and peak memory",
           std::to_string(static_cast<long>(r.ending.wall_ms)) + " ms, " +
               std::to_string(static_cast<long>(r.ending.cpu_ms)) + " ms CPU, " +
               std::to_string(r.ending.max_rss_kb) + " KiB");
    result(watching && r.departed_ms.has_value(), "a module not attached is seen gone",
           watching ? "" : error);
}

// --version and --help: the tool's answer, with the captures named in the folder it was asked
// in, which is its temporary folder.
void check_ask(const std::string& tool, const std::string& folder)
{
    std::string output, error;
    const bool version = ask_tool(tool, {"--version"}, folder, output, error);
    result(version && output.rfind("usb_ffc ", 0) == 0 && output.back() == '\n',
           "usb_ffc.exe --version answers", version ? output.substr(0, output.size() - 1) : error);
    output.clear();
    const bool help = ask_tool(tool, {"--help"}, folder, output, error);
    const std::string named = "\n  " + folder + "/f2_hand.bin\n  " + folder + "/f2_bg.bin\n";
    result(help && output.find(named) != std::string::npos,
           "usb_ffc.exe --help names the captures in the run's folder",
           help ? std::to_string(output.size()) + " bytes" : error);
    output.clear();
    const bool refused = ask_tool(tool, {"--no-such-option"}, folder, output, error);
    result(!refused && error == "ended with status 2", "an argument it refuses: its status", error);
    const bool missing = ask_tool(folder + "/missing.exe", {"--version"}, folder, output, error);
    result(!missing && !error.empty(), "a tool that is not there", error);
}

void check_not_started(const std::string& folder)
{
    const ToolResult r = run_tool(run_of(folder + "/missing.exe", folder));
    result(r.ending.how == ToolEnding::How::NotStarted && !r.ending.failure.empty(),
           "a tool that is not there is not started", r.ending.failure);
    const ChildTool where(L"where");
    const ToolResult away = run_tool(run_of(where.path, folder + "/no such folder"));
    result(away.ending.how == ToolEnding::How::NotStarted,
           "a run's folder that is not there: not started", away.ending.failure);
}

// The child's folder and temporary folders are the run's folder, whole.
void check_where(const std::string& folder)
{
    const ChildTool where(L"where");
    const ToolResult r = run_tool(run_of(where.path, folder));
    std::string windows = folder;
    for (char& c : windows) {
        c = c == '/' ? '\\' : c;
    }
    const std::string expected =
        "folder " + windows + "\nTMP " + windows + "\nTEMP " + windows + "\n";
    result(r.ending.how == ToolEnding::How::Exited && r.ending.status == 0 && r.text == expected,
           "started in the run's folder, TMP and TEMP naming it", one_line(r.text));
    result(variable(L"TMP") != windows && variable(L"TEMP") != windows,
           "the station's own TMP and TEMP as they were", variable(L"TMP"));
}

// What is typed at the console is the tool's input, as at the palm prompt: typed here into
// the console's input before the child reads it.
void check_console_input(const std::string& folder)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<INPUT_RECORD> keys;
    for (const wchar_t c : std::wstring(L"ok\r")) {
        INPUT_RECORD key{};
        key.EventType = KEY_EVENT;
        key.Event.KeyEvent.bKeyDown = TRUE;
        key.Event.KeyEvent.wRepeatCount = 1;
        key.Event.KeyEvent.wVirtualKeyCode =
            c == L'\r' ? VK_RETURN : static_cast<WORD>(std::towupper(c));
        key.Event.KeyEvent.uChar.UnicodeChar = c;
        keys.push_back(key);
        key.Event.KeyEvent.bKeyDown = FALSE;
        keys.push_back(key);
    }
    DWORD written = 0;
    if (!on_terminal() ||
        WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written) == 0) {
        result(false, "a line typed at the console is the tool's", "no console");
        return;
    }
    const ChildTool line(L"line");
    const ToolResult r = run_tool(run_of(line.path, folder));
    result(r.text == "read ok\n", "a line typed at the console is the tool's", one_line(r.text));
}

// A child that hangs is ended past its bound, shortened here from the sequence's worst case. The
// child would sleep 120 s: ended well before that, it was ended, however slowly a loaded Wine
// starts and ends a process (up to 10.2 s seen under load).
void check_hang(const std::string& folder)
{
    const ChildTool hang(L"hang");
    ToolRun run = run_of(hang.path, folder);
    run.before_palm_ms = 1500;
    const ToolResult r = run_tool(run);
    result(r.ending.how == ToolEnding::How::Hung &&
               r.ending.failure == step_name(Step::FfcPreHeading) && r.ending.wall_ms >= 1500 &&
               r.ending.wall_ms < 60000 && r.text == "== FFC before start ==\n",
           "a child that hangs is ended past its bound", ending_text(r.ending));
}

void check_flood(const std::string& folder)
{
    const ChildTool flood(L"flood");
    const ToolResult r = run_tool(run_of(flood.path, folder));
    result(r.cut && r.text.size() == MAX_TRANSCRIPT && r.ending.how == ToolEnding::How::Exited &&
               r.ending.status == 0,
           "more output than a transcript holds: bounded, the child read to its end",
           std::to_string(r.text.size()) + " bytes kept, " + ending_text(r.ending));
}

// Ctrl-C during a run (scripts/windows sends it to this program alone, as Wine's Ctrl-C): the
// tool is ended as its own Ctrl-C ends it, and the run is the operator's.
void check_ctrl_c(const std::string& folder)
{
    const ChildTool hang(L"hang");
    ToolRun run = run_of(hang.path, folder);
    run.before_palm_ms = 30000;
    drain_stop();
    report_line("waiting for Ctrl-C");
    const ToolResult r = run_tool(run);
    // Windows ends a program on its Ctrl-C with the status of that (a Ctrl-C ending, which the
    // station's own end of the tool gives too); Wine with 0, which shows that the console's
    // Ctrl-C reached it.
    const bool as_ctrl_c =
        under_wine() ? r.ending.how == ToolEnding::How::Exited && r.ending.status == 0
                     : r.ending.how == ToolEnding::How::Signalled && r.ending.status == SIGINT;
    result(r.operator_ended && as_ctrl_c && r.ending.wall_ms < 20000,
           "Ctrl-C during a run ends the tool as its own Ctrl-C, the operator's end",
           ending_text(r.ending));
    result(stop_signal() == SIGINT, "the stop noted as SIGINT", std::to_string(stop_signal()));
}

// What the console shows: the station's UTF-8 as its characters, a character cut in two between
// two writes among them; the live line cleared before the next line.
void check_console()
{
    HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!on_terminal() || GetConsoleScreenBufferInfo(screen, &info) == 0) {
        result(false, "the console shows the station's lines", "no console");
        return;
    }
    const short row = info.dwCursorPosition.Y;
    const std::string prompt = ">>> \xE6\x89\x8B\xE6\x8E\x8C\xE6\x94\xBE\xE9\x95\x9C\xE5\xA4\xB4";
    say_bytes(prompt.data(), 6);  // ">>> " and the first two bytes of a character
    say_bytes(prompt.data() + 6, prompt.size() - 6);
    say_bytes("\n", 1);
    live("waiting for a module (vendor 833c); Ctrl-C ends");
    live("waiting");
    end_live();
    say_line("ended");
    Sleep(200);
    const auto cells = [&](short y, DWORD n) {
        wchar_t text[128] = {};
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text, n, COORD{0, y}, &read);
        return std::wstring(text, read);
    };
    const std::wstring shown = cells(row, 9);
    result(shown == L">>> \u624b\u638c\u653e\u955c\u5934",
           "the console shows UTF-8 as its characters", narrow(shown));
    const std::wstring after = cells(static_cast<short>(row + 1), 60);
    const std::wstring expected = L"ended" + std::wstring(55, L' ');
    result(after == expected, "the live line cleared before the next line", narrow(after));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = variable(L"FFC_CHECK_CHILD");
    if (mode != "(none)") {
        return child(mode);
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: tool_child_check TOOL REPORT\n");
        return 2;
    }
    if (!report_into(argv[2])) {
        return 2;
    }
    take_signals();
    console_start();
    // A run's folder of this check's own, whole, as the station names its folders.
    const std::string folder = check_folder("ffc_tool_child");
    const std::string tool = forward(argv[1]);

    check_console();
    check_no_device(tool, folder);
    check_ask(tool, folder);
    check_not_started(folder);
    check_where(folder);
    check_console_input(folder);
    check_hang(folder);
    check_flood(folder);
    check_ctrl_c(folder);

    RemoveDirectoryW(wide(folder).c_str());
    return finish();
}
