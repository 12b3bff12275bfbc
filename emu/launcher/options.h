// The launcher's command line: one table of options (name, value, what it sets, its help), which
// both parses the command line and prints --help, so that the two cannot drift apart.
#ifndef EMU_LAUNCHER_OPTIONS_H
#define EMU_LAUNCHER_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "replay.h"

namespace emu {

struct LaunchOptions {
    std::string scenario;   // "" = reference, unless a capture is replayed
    std::string line_path;  // --line FILE: modules plugged and unplugged over time
    std::string log_path;
    std::string record_path;
    std::string replay_path;
    ReplayOptions replay;
    bool replay_option_seen = false;  // --replay-fast or --replay-device
    std::uint64_t seed = 1;
    std::string usbip_where;                // --usbip [ADDRESS:]PORT
    std::optional<std::string> gadget_udc;  // --gadget [UDC]
    std::vector<std::string> program;       // PROGRAM [ARGS...]

    bool serving() const { return gadget_udc.has_value() || !usbip_where.empty(); }
};

// The command line read through the table: the options, or the status to exit with at once
// (after --help, --list, or one line on standard error for a bad command line).
struct CommandLine {
    LaunchOptions options;
    std::optional<int> exit_status;
};
CommandLine parse_command_line(int argc, char** argv);

// The usage text (--help, and a command line with nothing to run), the scenarios of seed last.
void usage(std::FILE* to, std::uint64_t seed);

}  // namespace emu

#endif
