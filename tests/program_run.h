// Runs a program (the inspector, the browser) as the tests need it: in a folder of its own, its
// output streams in files or standard output full or closed, under resource limits, killed when
// it overruns its time; and gathers its status, streams, peak memory and time.
#ifndef TESTS_PROGRAM_RUN_H
#define TESTS_PROGRAM_RUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace ffc_test {

struct ProgramSetup {
    std::string cwd = ".";
    std::string streams;  // folder for the files that take standard output and error
    enum class Output { File, DevFull, Closed };
    Output output = Output::File;
    std::uint64_t file_size_limit = 0;  // RLIMIT_FSIZE, with SIGXFSZ ignored (ulimit -f); 0: none
    std::uint64_t memory_limit = 0;     // RLIMIT_AS in bytes; 0: none
    int kill_after_ms = 60000;
};

struct ProgramRun {
    int status = -1;      // exit status, or 128 + the signal that ended it
    bool killed = false;  // overran kill_after_ms
    std::string out;
    std::string err;
    long max_rss_kb = 0;
    double wall_ms = 0;
};

ProgramRun run_program(const std::vector<std::string>& argv, const ProgramSetup& setup);

}  // namespace ffc_test

#endif
