// ffc_emu: runs any program against emulated camera modules.
//
//   ffc_emu [--scenario NAME | --replay FILE [--replay-fast] [--replay-device BUS.DEV]]
//           [--record FILE] [--log FILE] [--seed N] [--] PROGRAM [ARGS...]
//   ffc_emu --usbip [ADDRESS:]PORT [the same options, no PROGRAM]
//
// The launcher owns the testbed and answers the ioctls; the program runs unmodified, with the
// preload library and UMOCKDEV_DIR in its environment, and with this process's standard input
// and output. The launcher exits with the program's exit status, or with one of its own (see
// usage()) when it could not run it or when the program departed from a replayed capture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "replay.h"
#include "run.h"
#include "scenarios.h"
#include "testbed.h"
#include "usbip_server.h"
#include "usbmon.h"

namespace {

// The launcher's own exit statuses.
constexpr int EXIT_USAGE = 2;       // bad command line, unusable capture, record not writable
constexpr int EXIT_DEPARTURE = 86;  // the program made a transfer the replayed capture has not
constexpr int EXIT_LAUNCHER = 125;  // the testbed or the program could not be set up

void usage(std::FILE* to, const std::vector<emu::Scenario>& all)
{
    std::fprintf(to,
                 "usage: ffc_emu [options] [--] PROGRAM [ARGS...]\n"
                 "       ffc_emu --usbip [ADDRESS:]PORT [options]\n"
                 "Runs PROGRAM against emulated USB camera modules (vendor 833c), through the\n"
                 "real libusb and umockdev. Standard input and output pass through; the exit\n"
                 "status is PROGRAM's.\n"
                 "\n"
                 "options:\n"
                 "  --scenario NAME  which modules are attached (default: reference)\n"
                 "  --log FILE       write the module's traffic log (ioctls, URBs, times) to FILE\n"
                 "                   (\"-\" for standard error)\n"
                 "  --seed N         seed of the synthetic frames (default 1)\n"
                 "  --record FILE    write the USB traffic as a usbmon capture (pcap, link type\n"
                 "                   LINUX_USB_MMAPPED) that Wireshark and tshark read\n"
                 "  --replay FILE    instead of a scenario, one module that answers as the one\n"
                 "                   in FILE did (a pcap or pcapng usbmon capture of a run, from\n"
                 "                   --record or from tshark/dumpcap on a real machine)\n"
                 "  --replay-fast    answer at once instead of after the recorded delays\n"
                 "  --replay-device BUS.DEV\n"
                 "                   the device of FILE to replay (default: the one with bulk\n"
                 "                   traffic on 0x03/0x82/0x81 only)\n"
                 "  --usbip [ADDRESS:]PORT\n"
                 "                   run no program: serve the modules as USB/IP devices (bus\n"
                 "                   IDs 1-1, 1-2, ...) on ADDRESS (default 127.0.0.1) until\n"
                 "                   SIGINT or SIGTERM, for `usbip attach` on a Linux host\n"
                 "  --list           list the scenarios\n"
                 "  --help           this text\n"
                 "\n"
                 "exit status: PROGRAM's, except\n"
                 "  2    bad command line, unusable capture file, record file not writable\n"
                 "  86   PROGRAM departed from the replayed capture (made a transfer it has not;\n"
                 "       one line on standard error says where)\n"
                 "  125  the emulation could not be set up\n"
                 "\n"
                 "scenarios:\n");
    for (const emu::Scenario& s : all) {
        std::fprintf(to, "  %-14s %s\n", s.name.c_str(), s.summary.c_str());
    }
}

bool parse_device(const std::string& text, int& busnum, int& devnum)
{
    char tail = 0;
    return std::sscanf(text.c_str(), "%d.%d%c", &busnum, &devnum, &tail) == 2 && busnum >= 0 &&
           busnum <= 65535 && devnum >= 0 && devnum <= 255;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scenario_name;
    std::string log_path;
    std::string record_path;
    std::string replay_path;
    std::string usbip_where;
    emu::ReplayOptions replay_options;
    bool replay_option_seen = false;
    std::uint64_t seed = 1;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* option) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ffc_emu: %s needs a value\n", option);
                std::exit(EXIT_USAGE);
            }
            return argv[++i];
        };
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            usage(stdout, emu::scenarios(seed));
            return 0;
        }
        if (arg == "--list") {
            for (const emu::Scenario& s : emu::scenarios(seed)) {
                std::printf("%s\n", s.name.c_str());
            }
            return 0;
        }
        if (arg == "--scenario") {
            scenario_name = value("--scenario");
        } else if (arg == "--log") {
            log_path = value("--log");
        } else if (arg == "--seed") {
            seed = std::strtoull(value("--seed").c_str(), nullptr, 0);
        } else if (arg == "--record") {
            record_path = value("--record");
        } else if (arg == "--usbip") {
            usbip_where = value("--usbip");
        } else if (arg == "--replay") {
            replay_path = value("--replay");
        } else if (arg == "--replay-fast") {
            replay_options.fast = true;
            replay_option_seen = true;
        } else if (arg == "--replay-device") {
            const std::string device = value("--replay-device");
            if (!parse_device(device, replay_options.busnum, replay_options.devnum)) {
                std::fprintf(stderr, "ffc_emu: --replay-device wants BUS.DEV (e.g. 1.2), got %s\n",
                             device.c_str());
                return EXIT_USAGE;
            }
            replay_option_seen = true;
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "ffc_emu: unknown option %s (see --help)\n", arg.c_str());
            return EXIT_USAGE;
        } else {
            break;
        }
    }
    const auto all = emu::scenarios(seed);
    if (i >= argc && usbip_where.empty()) {
        usage(stderr, all);
        return EXIT_USAGE;
    }
    if (i < argc && !usbip_where.empty()) {
        std::fprintf(stderr, "ffc_emu: --usbip serves the modules and runs no program\n");
        return EXIT_USAGE;
    }
    if (!replay_path.empty() && !scenario_name.empty()) {
        std::fprintf(stderr, "ffc_emu: --replay and --scenario exclude each other\n");
        return EXIT_USAGE;
    }
    if (replay_path.empty() && replay_option_seen) {
        std::fprintf(stderr, "ffc_emu: --replay-fast and --replay-device need --replay FILE\n");
        return EXIT_USAGE;
    }

    std::vector<emu::Module> modules;
    bool drop_dac = false;
    if (!replay_path.empty()) {
        emu::Replay replay = emu::replay_capture(replay_path, replay_options);
        if (!replay.error.empty()) {
            std::fprintf(stderr, "ffc_emu: %s\n", replay.error.c_str());
            return EXIT_USAGE;
        }
        modules.push_back(std::move(replay.module));
    } else {
        if (scenario_name.empty()) {
            scenario_name = "reference";
        }
        const emu::Scenario* scenario = emu::find_scenario(all, scenario_name);
        if (scenario == nullptr) {
            std::fprintf(stderr, "ffc_emu: no scenario \"%s\" (see --list)\n",
                         scenario_name.c_str());
            return EXIT_USAGE;
        }
        modules = scenario->modules;
        drop_dac = scenario->drop_dac;
    }
    if (!record_path.empty()) {
        // Found out before the run, not after it: a record that cannot be written.
        const std::string why = emu::write_usbmon(record_path, {});
        if (!why.empty()) {
            std::fprintf(stderr, "ffc_emu: cannot write the record: %s\n", why.c_str());
            return EXIT_USAGE;
        }
    }

    if (!usbip_where.empty()) {
        return emu::serve_usbip(usbip_where, modules, log_path, record_path,
                                replay_path.empty() ? nullptr : &modules.front());
    }

    try {
        emu::RunResult result;
        std::string log;
        std::vector<emu::Event> events;
        std::string record_error;
        {
            emu::Testbed testbed;
            for (const emu::Module& m : modules) {
                testbed.add(m);
            }
            emu::RunOptions options;
            options.argv.assign(argv + i, argv + argc);
            options.drop_dac = drop_dac;
            result = emu::run_program(testbed, options);
            log = testbed.log_text();
            events = testbed.events();
            if (!record_path.empty()) {
                record_error = emu::write_usbmon(
                    record_path,
                    emu::usbmon_packets(events, testbed.origin(), testbed.wall_origin()));
            }
        }
        if (log_path == "-") {
            std::fputs(log.c_str(), stderr);
        } else if (!log_path.empty()) {
            std::ofstream out(log_path);
            out << log;
            if (!out) {
                std::fprintf(stderr, "ffc_emu: cannot write %s\n", log_path.c_str());
            }
        }
        if (!record_error.empty()) {
            std::fprintf(stderr, "ffc_emu: cannot write the record: %s\n", record_error.c_str());
            return EXIT_LAUNCHER;
        }
        if (!replay_path.empty()) {
            const std::string departure = emu::departure_message(modules.front(), events);
            if (!departure.empty()) {
                std::fprintf(stderr, "ffc_emu: %s (program exit status %d)\n", departure.c_str(),
                             result.status);
                return EXIT_DEPARTURE;
            }
        }
        return result.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ffc_emu: %s\n", e.what());
        return EXIT_LAUNCHER;
    }
}
