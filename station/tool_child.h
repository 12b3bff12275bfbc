// One run of usb_ffc as the station's child: started in the run's folder with the operator's
// terminal as its input (in a process group of its own that holds the terminal meanwhile, so that
// Ctrl-C reaches it as it would from a shell), its standard output read through a pipe, passed
// on to the terminal and read as the run's transcript. Ended as its own Ctrl-C would end it when
// the station is told to stop, and killed when it hangs past the sequence's worst case.
#ifndef STATION_TOOL_CHILD_H
#define STATION_TOOL_CHILD_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "modules.h"
#include "verdict.h"

namespace station {

// The sequence's worst case, in ms, of each stretch between two points the transcript shows,
// with room for a slow machine: up to the palm prompt (three exchanges of two 2000 ms
// time-outs, the 3000 ms of waits, starting the library), and from the hand capture's line to
// the end (the 3000 ms wait, a capture of 20 header reads and a frame read of 1000 ms each, the
// 100 ms wait, the stop exchange). The operator's time at the palm prompt is bounded apart.
constexpr int BEFORE_PALM_MS = 3 * 4000 + 3000 + 10000;
constexpr int CAPTURE_MS = 21 * 1000;
constexpr int AFTER_HAND_MS = 3000 + CAPTURE_MS + 100 + 4000 + 10000;
// A transcript is a dozen short lines; more than this is no run of the tool.
constexpr std::size_t MAX_TRANSCRIPT = 64 * 1024;
// The output is closed: the tool is ending, in this time at most.
constexpr int CLOSING_MS = 5000;
// An answer to --version or --help takes no longer than this, and no more than MAX_ANSWER is
// kept of it.
constexpr int ASK_MS = 5000;
constexpr std::size_t MAX_ANSWER = 64 * 1024;

struct ToolRun {
    std::string tool;
    std::string folder;  // the run's folder, where the tool starts
    std::string hand_path, background_path;
    int palm_wait_ms = 0;  // the operator's time at the palm prompt
    // The bound up to the palm prompt: the sequence's worst case, or a check's shorter one.
    int before_palm_ms = BEFORE_PALM_MS;
    ModuleWatch* watch = nullptr;
    ModuleIdentity module;
};

struct ToolResult {
    ToolEnding ending;
    Transcript transcript;
    std::string text;  // the transcript as the tool wrote it (at most MAX_TRANSCRIPT bytes)
    bool cut = false;
    bool operator_ended = false;
    std::optional<double> departed_ms;
    // A module other than the run's, seen attached before the tool had opened one (its name
    // and place): which module the tool tested is not known.
    std::string other_module;
};

ToolResult run_tool(const ToolRun& run);

// A short run of the tool with arguments (--version, --help) in folder: its standard output
// (bounded), or false with the reason.
bool ask_tool(const std::string& tool, const std::vector<std::string>& args,
              const std::string& folder, std::string& output, std::string& error);

}  // namespace station

#endif
