#include "run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/capability.h>

#include <algorithm>
#include <optional>

namespace emu {

namespace {

// The signal state of a program started from a shell: every disposition the default (a signal
// ignored here would stay ignored across exec), nothing blocked.
void default_signals()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);  // fails, harmlessly, for SIGKILL, SIGSTOP and gaps
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The file that execvp ran for program: program itself when it names a path, else the first
// regular file of that name in PATH (execvp's default when PATH is unset); "" if none.
std::string file_run(const std::string& program)
{
    struct stat st = {};
    if (program.find('/') != std::string::npos) {
        return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? program : "";
    }
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        end = end == std::string::npos ? folders.size() : end;
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string file = folder + "/" + program;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return file;
        }
        start = end + 1;
    }
    return "";
}

// Why a file that is there could not be run with ENOENT: what it needs is missing, the
// interpreter its #! line names or, for a compiled program, its loader.
std::string missing_interpreter(const std::string& file)
{
    char head[256] = {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const ssize_t n = fd >= 0 ? ::read(fd, head, sizeof head - 1) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    if (n > 2 && head[0] == '#' && head[1] == '!') {
        std::string line(head + 2, static_cast<std::size_t>(n - 2));
        line = line.substr(0, line.find('\n'));
        const std::size_t from = line.find_first_not_of(" \t");
        const std::size_t to = from == std::string::npos ? from : line.find_first_of(" \t\r", from);
        if (from != std::string::npos) {
            return "its interpreter " + line.substr(from, to - from) +
                   " (named on its #! line) is not there";
        }
    }
    if (n > 4 && std::memcmp(head,
                             "\x7f"
                             "ELF",
                             4) == 0) {
        return "the loader it was built for (its ELF interpreter) is not there";
    }
    return std::strerror(ENOENT);
}

// One line on standard error for a program that could not be started, which and why, and the
// exit status a shell gives that case.
[[noreturn]] void cannot_start(const char* what, const std::string& program, int error, int status)
{
    std::string why = std::strerror(error);
    const bool searched = program.find('/') == std::string::npos;  // looked up in PATH
    struct stat st = {};
    const std::string file = error == ENOENT ? file_run(program) : std::string();
    if (!file.empty()) {
        why = missing_interpreter(file);
    } else if (error == ENOENT && searched) {
        why = "not found in PATH";
    } else if (error == EACCES && !searched && ::stat(program.c_str(), &st) == 0) {
        why = S_ISDIR(st.st_mode) ? "a directory, not a program" : "not executable (" + why + ")";
    }
    const std::string line = std::string(program_invocation_short_name) + ": cannot " + what + " " +
                             program + ": " + why + "\n";
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    (void)n;  // nowhere else to say it
    std::_Exit(status);
}

// The program's command line and environment, made before the fork: between fork and exec the
// child of a process with threads (umockdev's, GLib's, the launcher's signal thread) may only
// make calls that take no lock another thread could have held at the fork, and allocating is
// not one of them.
struct Exec {
    std::vector<std::string> strings;  // owns what envp points to
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Exec prepare_exec(const RunOptions& options)
{
    Exec e;
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
        e.strings.emplace_back(*v);
    }
    const auto set = [&](const std::string& name, const std::string& value, bool replace) {
        for (std::string& entry : e.strings) {
            if (name_of(entry) == name) {
                if (replace) {
                    entry = name + "=" + value;
                }
                return;
            }
        }
        e.strings.push_back(name + "=" + value);
    };
    for (const auto& [name, value] : options.environment) {
        set(name, value, true);
    }
    // An AddressSanitizer build of the program finds umockdev ahead of its runtime.
    set("ASAN_OPTIONS", "verify_asan_link_order=0", false);
    for (std::string& s : e.strings) {
        e.envp.push_back(s.data());
    }
    e.envp.push_back(nullptr);
    for (const std::string& a : options.argv) {
        e.argv.push_back(const_cast<char*>(a.c_str()));
    }
    e.argv.push_back(nullptr);
    return e;
}

[[noreturn]] void child(const RunOptions& options, const Exec& exec, int input_fd, int output_fd,
                        int error_fd, pid_t parent)
{
    // A parent killed outright (SIGKILL) leaves no program running on without it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        std::_Exit(128 + SIGTERM);  // it died before the line above
    }
    if (error_fd >= 0) {
        ::dup2(error_fd, STDERR_FILENO);
    }
    if (input_fd >= 0) {
        ::dup2(input_fd, STDIN_FILENO);
        ::close(input_fd);
    } else if (options.input == RunOptions::Input::Closed) {
        ::close(STDIN_FILENO);
    }
    if (output_fd >= 0) {
        ::dup2(output_fd, STDOUT_FILENO);
        ::close(output_fd);
    } else if (options.output == RunOptions::Output::Closed) {
        ::close(STDOUT_FILENO);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
        cannot_start("enter the working folder", options.cwd, errno, 126);
    }
    if (options.drop_dac) {
        // Out of the bounding set, so that an exec as root does not get them back.
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    default_signals();
    if (options.file_size_limit > 0) {
        const rlimit limit{options.file_size_limit, options.file_size_limit};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.memory_limit > 0) {
        const rlimit limit{options.memory_limit, options.memory_limit};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
    cannot_start("run", options.argv[0], errno, 127);
}

// Standard error (and standard output as Output::File) goes to a memory file, read once the
// program has ended: no pipe to drain beside standard output's.
int memory_file(const char* name)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    }
    return fd;
}

std::string read_back(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The ends of the program's standard streams on this side, made before the fork (all
// close-on-exec): the pipes for its input and its collected output, /dev/null or the memory
// file or /dev/full it gets instead, and the memory file for its standard error.
struct Streams {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int input_fd = -1;   // Input::Null
    int output_fd = -1;  // standard output, not a pipe
    int error_fd = -1;   // capture_error
};

Streams open_streams(const RunOptions& options)
{
    Streams s;
    if (options.input == RunOptions::Input::Data && ::pipe2(s.in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (options.input == RunOptions::Input::Null) {
        s.input_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (options.capture_output && options.output != RunOptions::Output::Inherit) {
        throw std::invalid_argument(
            "run_program: standard output both collected and sent elsewhere");
    }
    if (options.capture_output && ::pipe2(s.out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (options.output == RunOptions::Output::File) {
        s.output_fd = memory_file("stdout");
    } else if (options.output == RunOptions::Output::DevFull) {
        s.output_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (s.output_fd < 0) {
            throw std::runtime_error(std::string("/dev/full: ") + std::strerror(errno));
        }
    }
    s.error_fd = options.capture_error ? memory_file("stderr") : -1;
    return s;
}

// The program's standard input, fed from this side (Input::Data): at once, or once its output
// shows input_after and input_delay_ms more have passed. The program may never read it all; a
// small input fits the pipe at once.
class InputFeeder {
public:
    InputFeeder(const RunOptions& options, int fd) : options_(options), fd_(fd)
    {
        if (fd_ >= 0) {
            ::signal(SIGPIPE, SIG_IGN);
            if (options_.input_after.empty() || !options_.capture_output) {
                give();
            }
        }
    }
    ~InputFeeder()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    InputFeeder(const InputFeeder&) = delete;
    InputFeeder& operator=(const InputFeeder&) = delete;

    // The program's output so far: the input falls due when it shows input_after.
    void output(const std::string& so_far)
    {
        if (fd_ >= 0 && !given_ && !falls_due_ &&
            so_far.find(options_.input_after) != std::string::npos) {
            due_ = Clock::now() + std::chrono::milliseconds(options_.input_delay_ms);
            falls_due_ = true;
        }
    }
    // Whether the input waits for a moment that has come (give() it then) or is still to come.
    bool waiting() const { return falls_due_ && !given_; }
    bool due_now() const { return waiting() && Clock::now() >= due_; }
    // Milliseconds to wait for the moment, at least 1.
    int wait_ms() const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now());
        return static_cast<int>(left.count()) + 1;
    }

    void give()
    {
        given_at_ = Clock::now();
        given_ = true;
        const ssize_t n = ::write(fd_, options_.input_data.data(), options_.input_data.size());
        (void)n;
        if (!options_.input_stays_open) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    Clock::time_point given_at() const { return given_at_; }

private:
    const RunOptions& options_;
    int fd_;  // the pipe's writing end, -1 once closed
    bool given_ = false;
    bool falls_due_ = false;  // input_after has appeared
    Clock::time_point due_{};
    Clock::time_point given_at_{};
};

// Appends what the program wrote to the result's output, and notes when it came; false at its
// end (the pipe is closed then).
bool read_output(int& fd, RunResult& result)
{
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        result.output.append(chunk, static_cast<std::size_t>(n));
        result.output_times.emplace_back(result.output.size(), Clock::now());
        return true;
    }
    ::close(fd);
    fd = -1;
    return false;
}

// Output left by a process that the program started may never end: what is there now, and stop.
void read_rest(int& fd, RunResult& result)
{
    char chunk[4096];
    ssize_t n = 0;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        result.output.append(chunk, static_cast<std::size_t>(n));
        result.output_times.emplace_back(result.output.size(), Clock::now());
    }
    ::close(fd);
    fd = -1;
}

// Waits on the program's pidfd and its output together, so that neither blocks the other and the
// end of the program is seen at once; feeds the input when it falls due, and kills the program
// at its deadline.
void watch(pid_t pid, Clock::time_point start, const RunOptions& options, int& output_fd,
           InputFeeder& input, RunResult& result)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = start + std::chrono::milliseconds(options.kill_after_ms);
    bool exited = false;
    while (!exited || output_fd >= 0) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {output_fd, POLLIN, 0}};
        int timeout = -1;
        if (options.kill_after_ms > 0 && !result.killed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        if (input.waiting()) {
            if (input.due_now()) {
                input.give();
                continue;
            }
            timeout = timeout < 0 ? input.wait_ms() : std::min(timeout, input.wait_ms());
        }
        const int ready = ::poll(fds, 2, exited ? -1 : timeout);
        if (ready == 0 && input.waiting()) {
            continue;
        }
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            result.killed = true;
            continue;
        }
        if (output_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0 &&
            read_output(output_fd, result)) {
            input.output(result.output);
        }
        if (!exited && (fds[0].revents & POLLIN) != 0) {
            exited = true;
            if (output_fd >= 0) {
                read_rest(output_fd, result);
            }
        }
    }
    ::close(pidfd);
}

}  // namespace

std::optional<Clock::time_point> shown_at(const std::string& output, const OutputTimes& times,
                                          const std::string& text)
{
    const std::size_t at = output.find(text);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t end = at + text.size();
    for (const auto& [length, time] : times) {
        if (length >= end) {
            return time;
        }
    }
    return std::nullopt;
}

RunResult run_program(const RunOptions& options)
{
    if (options.argv.empty()) {
        throw std::invalid_argument("run_program: no program");
    }
    Streams s = open_streams(options);
    const auto start = Clock::now();
    const pid_t parent = ::getpid();
    const Exec exec = prepare_exec(options);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        child(options, exec, s.in_pipe[0] >= 0 ? s.in_pipe[0] : s.input_fd,
              s.out_pipe[1] >= 0 ? s.out_pipe[1] : s.output_fd, s.error_fd, parent);
    }
    if (options.on_start) {
        options.on_start(pid);
    }
    if (s.input_fd >= 0) {
        ::close(s.input_fd);
    }
    if (s.in_pipe[0] >= 0) {
        ::close(s.in_pipe[0]);
    }
    RunResult result;
    {
        InputFeeder input(options, s.in_pipe[1]);
        if (s.out_pipe[1] >= 0) {
            ::close(s.out_pipe[1]);
        }
        watch(pid, start, options, s.out_pipe[0], input, result);
        result.input_time = input.given_at();
    }
    int status = 0;
    rusage usage = {};
    ::wait4(pid, &status, 0, &usage);
    result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result.cpu_ms = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3) +
                    (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.max_rss_kb = usage.ru_maxrss;
    if (s.error_fd >= 0) {
        result.error = read_back(s.error_fd);
    }
    if (options.output == RunOptions::Output::File) {
        result.output = read_back(s.output_fd);
    } else if (s.output_fd >= 0) {
        ::close(s.output_fd);
    }
    return result;
}

}  // namespace emu
