// ffc_bench_peak RESULT_FILE PROGRAM [ARGS...]
//
// Runs PROGRAM as the child of this small process and writes one line to RESULT_FILE:
//   "<start_ns> <end_ns> <cpu_us> <max_rss_kb> <status>"
// with the start and end on CLOCK_MONOTONIC (the clock of std::chrono::steady_clock), the user +
// system time and the peak resident set of PROGRAM, and its exit status (128 + signal).
//
// Why a process of its own: Linux carries the resident set that a process had before execve()
// into its ru_maxrss, so a program forked straight from the benchmark (which holds the testbed,
// GLib and the event log) would report the benchmark's size instead of its own. Forked from this
// small process, the program's peak is its own.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long now_ns()
{
    timespec t = {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    // It takes no options: a first argument that looks like one (run by mistake as a launcher,
    // "--", "--record") is refused rather than taken for the name of a file to write.
    if (argc < 3 || argv[1][0] == '-' || argv[1][0] == '\0') {
        std::fprintf(stderr,
                     "usage: ffc_bench_peak RESULT_FILE PROGRAM [ARGS...]\n"
                     "(RESULT_FILE must not begin with '-'; there are no options)\n");
        return 125;
    }
    const long long start = now_ns();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("ffc_bench_peak: fork");
        return 125;
    }
    if (pid == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror("ffc_bench_peak: exec");
        std::_Exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        std::perror("ffc_bench_peak: wait4");
        return 125;
    }
    const long long end = now_ns();
    const long long cpu_us =
        (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror("ffc_bench_peak: result file");
        return 125;
    }
    std::fprintf(out, "%lld %lld %lld %ld %d\n", start, end, cpu_us, usage.ru_maxrss, code);
    std::fclose(out);
    return code;
}
