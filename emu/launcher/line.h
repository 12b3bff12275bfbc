// A line of modules (--line FILE): modules plugged and unplugged over time, as on a bench where
// an operator tests one module after another, each with its own scenario and serial number. The
// file is a schedule, one step a line; the launcher carries it out against whichever transport
// runs (line_run.h), and no transport knows of lines: each only takes a module and loses it.
//
//   plug NAME [scenario=S] [serial=X] [product=P] [port=N] [mode=OCTAL]
//   unplug NAME
//   wait SECONDS
//   wait-closed NAME [SECONDS]
//   wait-opened NAME [SECONDS]
//   end
//
// '#' starts a comment; blank lines are skipped.
#ifndef EMU_LAUNCHER_LINE_H
#define EMU_LAUNCHER_LINE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module.h"

namespace emu {

struct LineStep {
    enum class Kind { Plug, Unplug, Wait, WaitClosed, WaitOpened, End } kind = Kind::Wait;
    std::string name;  // the line's name of the module (all but Wait and End)
    Module module;     // Plug: the scenario's module with the step's serial and product
    int port = 0;      // Plug: the port asked for (0: the first one free)
    std::chrono::milliseconds time{0};  // Wait: how long; WaitClosed, WaitOpened: the most
    int line_number = 0;                // in the file, for what is said about the step
};

struct ModuleLine {
    std::string path;
    std::vector<LineStep> steps;
};

// The most a step waits for, and wait-closed's and wait-opened's bound when the step names none.
constexpr std::chrono::hours MAX_LINE_WAIT{1};
constexpr std::chrono::seconds DEFAULT_CLOSED_WAIT{120};

// Reads and checks the line in path, its modules made from the scenarios of seed. nullopt after
// one line on standard error that names the file, the line and what is wrong with it.
std::optional<ModuleLine> read_line(const std::string& path, std::uint64_t seed);

// The same for text already read (path only names it in what is said).
std::optional<ModuleLine> parse_line(const std::string& path, const std::string& text,
                                     std::uint64_t seed);

}  // namespace emu

#endif
