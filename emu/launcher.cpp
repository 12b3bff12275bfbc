// ffc_emu: runs any program against emulated camera modules.
//
//   ffc_emu [--scenario NAME] [--log FILE] [--seed N] [--] PROGRAM [ARGS...]
//
// The launcher owns the testbed and answers the ioctls; the program runs unmodified, with the
// preload library and UMOCKDEV_DIR in its environment, and with this process's standard input
// and output. The launcher exits with the program's exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "run.h"
#include "scenarios.h"
#include "testbed.h"

namespace {

void usage(std::FILE* to, const std::vector<emu::Scenario>& all)
{
    std::fprintf(to,
                 "usage: ffc_emu [options] [--] PROGRAM [ARGS...]\n"
                 "Runs PROGRAM against emulated USB camera modules (vendor 833c), through the\n"
                 "real libusb and umockdev. Standard input and output pass through; the exit\n"
                 "status is PROGRAM's.\n"
                 "\n"
                 "options:\n"
                 "  --scenario NAME  which modules are attached (default: reference)\n"
                 "  --log FILE       write the module's traffic log (ioctls, URBs, times) to FILE\n"
                 "                   (\"-\" for standard error)\n"
                 "  --seed N         seed of the synthetic frames (default 1)\n"
                 "  --list           list the scenarios\n"
                 "  --help           this text\n"
                 "\n"
                 "scenarios:\n");
    for (const emu::Scenario& s : all) {
        std::fprintf(to, "  %-14s %s\n", s.name.c_str(), s.summary.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scenario_name = "reference";
    std::string log_path;
    std::uint64_t seed = 1;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* option) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ffc_emu: %s needs a value\n", option);
                std::exit(2);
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
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "ffc_emu: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        } else {
            break;
        }
    }
    const auto all = emu::scenarios(seed);
    if (i >= argc) {
        usage(stderr, all);
        return 2;
    }
    const emu::Scenario* scenario = emu::find_scenario(all, scenario_name);
    if (scenario == nullptr) {
        std::fprintf(stderr, "ffc_emu: no scenario \"%s\" (see --list)\n", scenario_name.c_str());
        return 2;
    }

    try {
        emu::RunResult result;
        std::string log;
        {
            emu::Testbed testbed;
            for (const emu::Module& m : scenario->modules) {
                testbed.add(m);
            }
            emu::RunOptions options;
            options.argv.assign(argv + i, argv + argc);
            options.drop_dac = scenario->drop_dac;
            result = emu::run_program(testbed, options);
            log = testbed.log_text();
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
        return result.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ffc_emu: %s\n", e.what());
        return 125;
    }
}
