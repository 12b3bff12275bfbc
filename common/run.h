// Runs a program as a child and watches it: its standard streams (passed through, fed, collected,
// closed), a deadline, its exit status, time and memory. Knows nothing of emulated modules: a run
// against them (testbed.h) only adds their folder and umockdev's preload library to the
// program's environment.
#ifndef COMMON_RUN_H
#define COMMON_RUN_H

#include <chrono>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <utility>

#include <sys/types.h>

namespace emu {

using Clock = std::chrono::steady_clock;
// Parts of a program's collected output as they came: the output's length once the part had come,
// and when it was read (RunResult::output_times).
using OutputTimes = std::vector<std::pair<std::size_t, Clock::time_point>>;

struct RunOptions {
    std::vector<std::string> argv;  // program and its arguments
    enum class Input { Inherit, Data, Closed, Null } input = Input::Inherit;
    std::string input_data;       // Input::Data: written to the program's standard input
    bool capture_output = false;  // collect standard output instead of passing it through
    bool capture_error = false;   // collect standard error too (RunResult::error)
    bool drop_dac = false;        // no CAP_DAC_OVERRIDE / CAP_DAC_READ_SEARCH, even as root
    std::string cwd;              // working folder of the program ("" = this one)
    int kill_after_ms = 0;        // SIGKILL once this long has passed (0 = never)
    // Called with the program's process id once it has been started (so that a signal can be
    // passed on to it).
    std::function<void(pid_t)> on_start;
    // Input::Data with capture_output: hold the input back until the output so far contains this
    // text, then write it at once ("" = at the start).
    std::string input_after;
    // With input_after: wait this much longer once the text has appeared, as an operator would.
    int input_delay_ms = 0;
    // Input::Data: keep standard input open after the input until the program ends, so that a
    // second read waits instead of seeing the end of input.
    bool input_stays_open = false;
    // Where standard output goes when it is not collected through a pipe (capture_output): this
    // process's own, a memory file (a regular file, read back into RunResult::output once the
    // program has ended), /dev/full, or nowhere (closed). Only Inherit goes with capture_output.
    enum class Output { Inherit, File, DevFull, Closed } output = Output::Inherit;
    // RLIMIT_FSIZE in bytes (0 = none), with SIGXFSZ ignored as `ulimit -f` leaves it: a write
    // past the limit fails with EFBIG instead of ending the program.
    std::uint64_t file_size_limit = 0;
    std::uint64_t memory_limit = 0;  // RLIMIT_AS in bytes (0 = none)
    // Set in the program's environment, in this order, over what it inherits.
    std::vector<std::pair<std::string, std::string>> environment;
};

struct RunResult {
    int status = -1;      // exit status, or 128 + signal number
    bool killed = false;  // ended by kill_after_ms
    std::string output;   // captured standard output
    std::string error;    // captured standard error
    double wall_ms = 0;
    double cpu_ms = 0;  // user + system time of the program
    // ru_maxrss of the program (wait4): its peak resident size in KiB, but the kernel counts the
    // forked copy of this process before the exec into it too, so it is at least the part of
    // this process that the fork copied. An upper bound on the program's own peak; bench/
    // measures that from a small parent.
    long max_rss_kb = 0;
    Clock::time_point input_time{};  // Input::Data: when the input was written
    // capture_output: when each part of the output was read on this side, in order, as the
    // output's length once that part had come and the time it was read. A line the program
    // printed came no later than the time of the part that completed it.
    OutputTimes output_times;
};

// When text first stood whole in output, collected with times, on this side's clock; nullopt if
// it never did.
std::optional<Clock::time_point> shown_at(const std::string& output, const OutputTimes& times,
                                          const std::string& text);

// The program starts with the default disposition of every signal and none blocked, whatever
// this process has set. One that cannot be started (not found, a directory, not executable) gets
// status 127 and one line on standard error that says which and why. It gets SIGTERM if the
// thread that started it dies first (this process killed outright).
RunResult run_program(const RunOptions& options);

}  // namespace emu

#endif
