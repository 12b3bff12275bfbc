#include "tool_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "printable_text.h"
#include "signals.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Pipe {
    int read = -1, write = -1;
    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_read()
    {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void close_write()
    {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
};

// In the child, between fork and exec: only async-signal-safe calls. Reports a failed exec
// through status (its errno) and ends with 127.
[[noreturn]] void exec_child(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& folder, int out_fd, int status_fd, bool own_group)
{
    if (own_group) {
        ::setpgid(0, 0);
    }
    // The signals the station takes or ignores are the defaults again in the tool.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU}) {
        std::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::chdir(folder.c_str()) != 0) {
        error = errno;
    } else {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        error = errno;
    }
    (void)!::write(status_fd, &error, sizeof error);
    ::_exit(127);
}

// The errno of a failed exec, or 0 once the exec has closed the status pipe.
int exec_error(Pipe& status)
{
    status.close_write();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(status.read, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

ToolEnding ending_of(int wait_status)
{
    ToolEnding e;
    if (WIFEXITED(wait_status)) {
        e.how = ToolEnding::How::Exited;
        e.status = WEXITSTATUS(wait_status);
    } else {
        e.how = ToolEnding::How::Signalled;
        e.status = WTERMSIG(wait_status);
    }
    return e;
}

}  // namespace

ToolResult run_tool(const ToolRun& run)
{
    ToolResult result;
    Pipe out, status;
    if (!out.open() || !status.open()) {
        result.ending = {ToolEnding::How::NotStarted, 0, std::strerror(errno)};
        return result;
    }
    // A terminal the station holds in the foreground goes to the tool's own process group for
    // the run; a background station keeps the tool in its own group, so that the tool's read of
    // the terminal does not stop it.
    const bool terminal_input = ::isatty(STDIN_FILENO) == 1;
    const bool foreground = terminal_input && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    const bool own_group = !terminal_input || foreground;
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.ending = {ToolEnding::How::NotStarted, 0, std::strerror(errno)};
        return result;
    }
    if (pid == 0) {
        exec_child(run.tool, {}, run.folder, out.write, status.write, own_group);
    }
    if (own_group) {
        ::setpgid(pid, pid);  // as the child does, whichever comes first
    }
    bool gave_terminal = false;
    if (foreground) {
        gave_terminal = ::tcsetpgrp(STDIN_FILENO, pid) == 0;
    }
    out.close_write();
    const int exec_errno = exec_error(status);
    if (exec_errno != 0) {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        if (gave_terminal) {
            ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        }
        result.ending = {ToolEnding::How::NotStarted, 0,
                         printable(run.tool) + ": " + std::strerror(exec_errno)};
        return result;
    }

    const auto signal_tool = [&](int sig) { ::kill(own_group ? -pid : pid, sig); };
    bool interrupted = false;
    bool hung = false;
    std::string line;
    Clock::time_point stretch = start;  // the start of the stretch the deadline bounds
    Step stretch_from = Step::Started;
    for (;;) {
        // Which stretch the run is in, and how long it may last.
        const Step at = result.transcript.at;
        if (at != stretch_from && (at == Step::PalmPrompt || at == Step::HandCapture)) {
            stretch = Clock::now();
            stretch_from = at;
        }
        int limit_ms = run.before_palm_ms;
        if (stretch_from == Step::PalmPrompt) {
            limit_ms = run.palm_wait_ms + CAPTURE_MS + 10000;
        } else if (stretch_from == Step::HandCapture) {
            limit_ms = AFTER_HAND_MS;
        }
        const double left = limit_ms - ms_since(stretch);
        if (left <= 0 && !hung) {
            hung = true;
            signal_tool(SIGKILL);
        }
        pollfd fds[2] = {{out.read, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        const int wait = left <= 0 ? 100 : (left < 100 ? static_cast<int>(left) + 1 : 100);
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            drain_stop();
            if (!interrupted) {
                interrupted = true;
                result.operator_ended = true;
                signal_tool(SIGINT);  // as Ctrl-C at the tool's terminal would
            }
        }
        if (run.watch != nullptr && run.watch->hotplug() && !result.departed_ms) {
            run.watch->wait(0, -1);
            bool present = !run.watch->changed();
            if (!present) {
                for (const ModuleIdentity& m : run.watch->modules()) {
                    present = present || m.same_as(run.module);
                }
            }
            if (!present) {
                result.departed_ms = ms_since(start);
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char block[4096];
        const ssize_t got = ::read(out.read, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        say_bytes(block, static_cast<std::size_t>(got));
        for (ssize_t i = 0; i < got; ++i) {
            if (result.text.size() >= MAX_TRANSCRIPT) {
                result.cut = true;
                break;
            }
            result.text += block[i];
            if (block[i] == '\n') {
                take_line(result.transcript, line, ms_since(start), run.hand_path,
                          run.background_path);
                line.clear();
            } else {
                line += block[i];
            }
        }
    }
    if (!line.empty() && !result.cut) {
        // A last line without its line feed: not one of the tool's.
        take_line(result.transcript, line, ms_since(start), run.hand_path, run.background_path);
    }
    // The output is closed: the tool is ending. Bounded all the same.
    int wait_status = 0;
    struct rusage usage {};
    const Clock::time_point closing = Clock::now();
    for (;;) {
        const pid_t done = ::wait4(pid, &wait_status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
        if (ms_since(closing) > 5000 && !hung) {
            hung = true;
            signal_tool(SIGKILL);
        }
        ::usleep(10 * 1000);
    }
    if (gave_terminal) {
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    }
    result.ending = ending_of(wait_status);
    result.ending.wall_ms = ms_since(start);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    result.ending.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    result.ending.max_rss_kb = usage.ru_maxrss;
    if (hung) {
        result.ending.how = ToolEnding::How::Hung;
        result.ending.status = 0;
        result.ending.failure = step_name(result.transcript.at);
    } else if (result.ending.how == ToolEnding::How::Signalled && result.ending.status == SIGINT) {
        // Ctrl-C at the terminal, which the tool's process group held.
        result.operator_ended = true;
    }
    return result;
}

bool ask_tool(const std::string& tool, const std::vector<std::string>& args,
              const std::string& folder, std::string& output, std::string& error)
{
    Pipe out, status;
    if (!out.open() || !status.open()) {
        error = std::strerror(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        exec_child(tool, args, folder, out.write, status.write, false);
    }
    out.close_write();
    const int exec_errno = exec_error(status);
    const Clock::time_point start = Clock::now();
    bool killed = false;
    while (exec_errno == 0) {
        pollfd fd{out.read, POLLIN, 0};
        if (ms_since(start) > 5000) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char block[4096];
        const ssize_t got = ::read(out.read, block, sizeof block);
        if (got <= 0) {
            break;
        }
        if (output.size() < 64 * 1024) {
            output.append(block, static_cast<std::size_t>(got));
        }
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (exec_errno != 0) {
        error = std::strerror(exec_errno);
        return false;
    }
    if (killed) {
        error = "did not answer within 5 s";
        return false;
    }
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        error = "ended with status " + std::to_string(WIFEXITED(wait_status)
                                                          ? WEXITSTATUS(wait_status)
                                                          : 128 + WTERMSIG(wait_status));
        return false;
    }
    return true;
}

}  // namespace station
