// Running a program for a test (program_run.h).
#include "program_run.h"

#include "tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace ffc_test {

ProgramRun run_program(const std::vector<std::string>& args, const ProgramSetup& setup)
{
    std::filesystem::create_directories(setup.streams);
    const std::string out_path = setup.streams + "/stdout";
    const std::string err_path = setup.streams + "/stderr";
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& a : strings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    ProgramRun r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        r.err = "fork failed";
        return r;
    }
    if (pid == 0) {
        // The child: only calls that are safe between fork and exec.
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = -1;
        if (setup.output == ProgramSetup::Output::File) {
            out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (setup.output == ProgramSetup::Output::DevFull) {
            out = open("/dev/full", O_WRONLY);
        }
        if (in < 0 || err < 0 || (out < 0 && setup.output != ProgramSetup::Output::Closed) ||
            dup2(in, 0) < 0 || dup2(err, 2) < 0 || chdir(setup.cwd.c_str()) != 0) {
            _exit(126);
        }
        if (out >= 0 ? dup2(out, 1) < 0 : close(1) != 0) {
            _exit(126);
        }
        if (setup.file_size_limit > 0) {
            const rlimit limit{setup.file_size_limit, setup.file_size_limit};
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (setup.memory_limit > 0) {
            const rlimit limit{setup.memory_limit, setup.memory_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid) {
            break;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!r.killed && elapsed > std::chrono::milliseconds(setup.kill_after_ms)) {
            kill(pid, SIGKILL);
            r.killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.max_rss_kb = usage.ru_maxrss;
    r.out = setup.output == ProgramSetup::Output::File ? read_text(out_path) : "";
    r.err = read_text(err_path);
    return r;
}

}  // namespace ffc_test
