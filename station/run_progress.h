// What a run of the tool is the same on every system, whatever starts, waits on and ends the
// tool there (tool_child_posix.cpp, tool_child_windows.cpp): the stretches of the sequence and
// the deadline of the one the run is in, the tool's output passed on to the console and read as
// the transcript (bounded), whether the module has gone meanwhile, and how the ending is told.
#ifndef STATION_RUN_PROGRESS_H
#define STATION_RUN_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>

#include "modules.h"
#include "tool_child.h"
#include "verdict.h"

namespace station {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);

// One run, from the tool's start: holds the run and fills in its result.
class RunProgress {
public:
    // The run starts now.
    RunProgress(const ToolRun& run, ToolResult& result);
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    // Since the run started.
    double ms() const { return ms_since(start_); }
    // What is left of the stretch the run is in, in ms: 0 or less once it is past its deadline.
    // The stretch follows the transcript: up to the palm prompt, the operator's time and the
    // hand capture after it, and from the hand capture's line to the end.
    double left_ms();
    // How long one wait of the run may take: 100 ms at most, and up to just past the deadline.
    static int wait_ms(double left_ms);

    // Bytes of the tool's output as they came: shown on the console, kept as the transcript's
    // text (MAX_TRANSCRIPT at most: the rest is cut) and taken line by line.
    void take(const char* bytes, std::size_t n);
    // The output has ended: a last line without its line feed is taken too.
    void output_ended();
    // How the tool ended, with the run's wall time; a tool ended for hanging is told as hung,
    // at the step it hung in, and a Ctrl-C ending as the operator's.
    void ended(const ToolEnding& ending, bool hung);

    // Until the tool has opened a module, which module it opens is not known: it takes the
    // first in the library's list (the newest first), and it prints nothing before it has
    // opened one. So at each turn of the run's wait until its first line, and once when that
    // line comes, a fresh look for a module other than the run's; the first one seen puts the
    // run in doubt (ToolResult::other_module). Called at each turn; looks only before the first
    // line (take() makes the look at it).
    void look_for_others();

private:
    const ToolRun& run_;
    ToolResult& result_;
    Clock::time_point start_;
    Clock::time_point stretch_;  // the start of the stretch the deadline bounds
    Step stretch_from_ = Step::Started;
    std::string line_;         // the line the output is in
    bool first_line_ = false;  // the tool's first line has come, and the look at it was made
    void look_once_for_others();
};

// Whether the module has gone: the watch may give another list, and the module is not in it.
bool module_gone(ModuleWatch& watch, const ModuleIdentity& module);

}  // namespace station

#endif
