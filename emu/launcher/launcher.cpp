// ffc_emu: runs any program against emulated camera modules.
//
//   ffc_emu [--scenario NAME | --replay FILE [--replay-fast] [--replay-device BUS.DEV]]
//           [--line FILE] [--record FILE] [--log FILE] [--seed N] [--] PROGRAM [ARGS...]
//   ffc_emu --usbip [ADDRESS:]PORT [the same options, no PROGRAM]
//   ffc_emu --gadget [UDC] [the same options, no PROGRAM]
//
// Reads the command line (options.h), finds the modules it names, and hands them to one mode per
// transport (modes.h). Under umockdev the launcher owns the testbed and answers the ioctls; the
// program runs unmodified, with the preload library and UMOCKDEV_DIR in its environment, and with
// this process's standard input and output. The launcher exits with the program's exit status,
// or with one of its own (exit_status.h).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "line.h"
#include "modes.h"
#include "options.h"
#include "replay.h"
#include "output_files.h"
#include "scenarios.h"
#include "stop_signals.h"

namespace {

// The options that exclude each other, and what a mode needs. Returns the status to exit with,
// after one line on standard error, or nothing when the command line holds together.
std::optional<int> conflicts(const emu::LaunchOptions& o)
{
    auto refuse = [](const char* why) {
        std::fprintf(stderr, "ffc_emu: %s\n", why);
        return emu::EXIT_USAGE;
    };
    const bool program = !o.program.empty();
    if (o.gadget_udc && !o.usbip_where.empty()) {
        return refuse("--usbip and --gadget exclude each other");
    }
    if (o.gadget_udc && program) {
        return refuse("--gadget serves the module and runs no program");
    }
    if (!program && !o.serving()) {
        return refuse("no PROGRAM to run, nor --usbip or --gadget to serve (see --help)");
    }
    if (program && !o.usbip_where.empty()) {
        return refuse("--usbip serves the modules and runs no program");
    }
    if (!o.replay_path.empty() && !o.scenario.empty()) {
        return refuse("--replay and --scenario exclude each other");
    }
    if (!o.line_path.empty() && (!o.replay_path.empty() || !o.scenario.empty())) {
        return refuse("--line brings its own modules: no --scenario or --replay with it");
    }
    if (!o.line_path.empty() && o.gadget_udc) {
        return refuse("--line needs a PROGRAM or --usbip, not --gadget");
    }
    if (o.replay_path.empty() && o.replay_option_seen) {
        return refuse("--replay-fast and --replay-device need --replay FILE");
    }
    return std::nullopt;
}

// The modules of the command line: the replayed capture's, or the scenario's.
struct Modules {
    std::vector<emu::Module> modules;
    bool drop_dac = false;
    bool replaying = false;  // the one module of a replayed capture

    const emu::Module* replayed() const { return replaying ? &modules.front() : nullptr; }
};

std::optional<Modules> modules_of(const emu::LaunchOptions& o)
{
    Modules m;
    if (!o.line_path.empty()) {
        return m;  // none at the start: the line plugs them
    }
    if (!o.replay_path.empty()) {
        emu::Replay replay = emu::replay_capture(o.replay_path, o.replay);
        if (!replay.error.empty()) {
            std::fprintf(stderr, "ffc_emu: %s\n", replay.error.c_str());
            return std::nullopt;
        }
        m.modules.push_back(std::move(replay.module));
        m.replaying = true;
        return m;
    }
    const std::string name = o.scenario.empty() ? "reference" : o.scenario;
    const auto all = emu::scenarios(o.seed);
    const emu::Scenario* scenario = emu::find_scenario(all, name);
    if (scenario == nullptr) {
        std::fprintf(stderr, "ffc_emu: no scenario \"%s\" (see --list)\n", name.c_str());
        return std::nullopt;
    }
    m.modules = scenario->modules;
    m.drop_dac = scenario->drop_dac;
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    const emu::CommandLine line = emu::parse_command_line(argc, argv);
    if (line.exit_status) {
        return *line.exit_status;
    }
    const emu::LaunchOptions& o = line.options;
    if (const std::optional<int> refused = conflicts(o)) {
        return *refused;
    }
    const std::optional<Modules> m = modules_of(o);
    if (!m) {
        return emu::EXIT_USAGE;
    }
    std::optional<emu::ModuleLine> schedule;
    if (!o.line_path.empty()) {
        schedule = emu::read_line(o.line_path, o.seed);
        if (!schedule) {
            return emu::EXIT_USAGE;
        }
    }
    const emu::ModuleLine* line_or_none = schedule ? &*schedule : nullptr;
    if (o.record_path == "-" && !o.serving()) {
        // The program's standard output is this one's: a record there would be mixed into it.
        // (With --usbip no program runs, and standard output is free for it.)
        std::fprintf(stderr,
                     "ffc_emu: --record -: standard output is the program's; name a file (./- "
                     "for one called -)\n");
        return emu::EXIT_USAGE;
    }
    // Before any other thread exists (the testbed's, GLib's, a server's).
    emu::take_stop_signals();

    emu::OutputFiles outputs(o.record_path, o.log_path);
    if (o.gadget_udc) {
        return emu::serve_gadget(*o.gadget_udc, m->modules, outputs, m->replayed());
    }
    if (!o.usbip_where.empty()) {
        return emu::serve_usbip(o.usbip_where, m->modules, outputs, m->replayed(), line_or_none);
    }
    return emu::run_under_umockdev(o.program, m->modules, m->drop_dac, outputs, m->replayed(),
                                   line_or_none);
}
