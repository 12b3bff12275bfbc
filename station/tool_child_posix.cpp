/*
 * Forks and execs the tool with its standard output on a pipe, reads that pipe to its end and then
 * reaps the child. A second pipe, which a successful exec closes, tells the parent whether the
 * tool started at all. run_tool lends the tool the terminal when the station holds it, polls the
 * output together with the stop descriptor and feeds RunProgress; ask_tool has no terminal input
 * and one fixed time limit. Both close their own write end after the fork, or the output would
 * never end.
 */
#include "tool_child.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "printable_text.h"
#include "run_progress.h"
#include "signals.h"

namespace station {

namespace {

// An end that is closed or was never opened is -1, so the closers can run again from the
// destructor without closing a descriptor number that has since been reused.
struct Pipe {
    int read = -1, write = -1;
    bool open()
    {
        int fds[2];
        // The status pipe depends on close-on-exec: the exec itself closes the child's write end,
        // and that is the sign of success.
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
        // An ignored signal stays ignored across an exec, so the default has to be set here for
        // the tool to die of it.
        std::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    // The copy dup2 makes is not close-on-exec, so standard output stays open in the tool. The
    // folder is entered before the exec, so a relative tool path is looked up from there.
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
    // The parent's own write end goes first: while it is open, the read below could not see the
    // end of the pipe.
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
    RunProgress progress(run, result);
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
    // Blocks until the child has either executed the tool or reported why it could not.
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

    // The negative pid reaches the tool's whole group. Without a group of its own only the tool is
    // signalled, since the group is then the station's too.
    const auto signal_tool = [&](int sig) { ::kill(own_group ? -pid : pid, sig); };
    bool interrupted = false;
    bool hung = false;
    for (;;) {
        progress.look_for_others();
        const double left = progress.left_ms();
        // The kill is sent once, and the loop goes on reading until the pipe ends, so output
        // written before it is still taken.
        if (left <= 0 && !hung) {
            hung = true;
            signal_tool(SIGKILL);
        }
        pollfd fds[2] = {{out.read, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, RunProgress::wait_ms(left));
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
            if (module_gone(*run.watch, run.module)) {
                result.departed_ms = progress.ms();
            }
        }
        // A time-out or an interrupted poll leaves revents at zero and goes round to look at the
        // deadline again. POLLHUP counts as well, because the read that then returns 0 is what
        // ends the loop.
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
        progress.take(block, static_cast<std::size_t>(got));
    }
    progress.output_ended();
    // The output is closed: the tool is ending. Bounded all the same.
    int wait_status = 0;
    struct rusage usage {};
    const Clock::time_point closing = Clock::now();
    for (;;) {
        // WNOHANG lets the loop keep its own time limit, and wait4 also gives the child's resource
        // usage.
        const pid_t done = ::wait4(pid, &wait_status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
        if (ms_since(closing) > CLOSING_MS && !hung) {
            hung = true;
            signal_tool(SIGKILL);
        }
        ::usleep(10 * 1000);
    }
    // The station's group is in the background by now, so this needs SIGTTOU to be ignored or
    // blocked, or the call would stop the station.
    if (gave_terminal) {
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    }
    progress.ended(ending_of(wait_status), hung);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    result.ending.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    result.ending.max_rss_kb = usage.ru_maxrss;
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
        // With /dev/null as its input, a tool that reads gets the end of input at once and does
        // not take what is typed at the station.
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
        if (ms_since(start) > ASK_MS) {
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
        // Past the limit the output is still read but dropped, or the tool could block on a full
        // pipe and not end.
        if (output.size() < MAX_ANSWER) {
            output.append(block, static_cast<std::size_t>(got));
        }
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Looked at before the exit status, which for a failed exec is just the child's 127.
    if (exec_errno != 0) {
        error = std::strerror(exec_errno);
        return false;
    }
    if (killed) {
        error = "did not answer within " + std::to_string(ASK_MS / 1000) + " s";
        return false;
    }
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        // A signal is given the way a shell gives it, 128 plus its number: SIGSEGV (11) reads as
        // 139.
        error = "ended with status " + std::to_string(WIFEXITED(wait_status)
                                                          ? WEXITSTATUS(wait_status)
                                                          : 128 + WTERMSIG(wait_status));
        return false;
    }
    return true;
}

}  // namespace station
