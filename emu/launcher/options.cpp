#include "options.h"

#include <climits>
#include <cstdio>
#include <utility>

#include "command_line.h"
#include "exit_status.h"
#include "scenarios.h"

namespace emu {

namespace {

bool parse_device(const std::string& text, int& busnum, int& devnum)
{
    const std::size_t dot = text.find('.');
    std::uint64_t bus = 0;
    std::uint64_t dev = 0;
    if (dot == std::string::npos || !cli::parse_decimal(text.substr(0, dot), 0, 65535, bus) ||
        !cli::parse_decimal(text.substr(dot + 1), 0, 255, dev)) {
        return false;
    }
    busnum = static_cast<int>(bus);
    devnum = static_cast<int>(dev);
    return true;
}

constexpr cli::Program FFC_EMU{"ffc_emu", cli::Program::Positionals::AfterOptions, EXIT_USAGE};

using Option = cli::Option<LaunchOptions>;
using cli::GO_ON;
using cli::Outcome;
using cli::Takes;

const Option OPTIONS[] = {
    {"--scenario", nullptr, Takes::Value, "NAME",
     [](LaunchOptions& o, const std::string& v) {
         o.scenario = v;
         return GO_ON;
     },
     "which modules are attached (default: reference)"},
    {"--line", nullptr, Takes::Value, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.line_path = v;
         return GO_ON;
     },
     "instead of a scenario, modules plugged and unplugged over\n"
     "time, one step a line of FILE (plug NAME [scenario=S]\n"
     "[serial=X] [product=P] [port=N] [mode=OCTAL], unplug NAME,\n"
     "wait SECONDS, wait-closed NAME [SECONDS], wait-opened NAME\n"
     "[SECONDS], end); with a PROGRAM or --usbip"},
    {"--log", nullptr, Takes::Value, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.log_path = v;
         return GO_ON;
     },
     "write the module's traffic log (ioctls, URBs, times) to FILE\n"
     "(\"-\" for standard error)"},
    {"--seed", nullptr, Takes::Value, "N",
     [](LaunchOptions& o, const std::string& v) -> Outcome {
         if (!cli::parse_decimal(v, 0, UINT64_MAX, o.seed)) {
             std::fprintf(stderr, "ffc_emu: --seed wants a decimal number from 0 to %llu, got %s\n",
                          static_cast<unsigned long long>(UINT64_MAX), v.c_str());
             return EXIT_USAGE;
         }
         return GO_ON;
     },
     "seed of the synthetic frames (default 1)"},
    {"--record", nullptr, Takes::Value, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.record_path = v;
         return GO_ON;
     },
     "write the USB traffic as a usbmon capture (pcap, link type\n"
     "LINUX_USB_MMAPPED) that Wireshark and tshark read (\"-\"\n"
     "for standard output with --usbip only)"},
    {"--replay", nullptr, Takes::Value, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.replay_path = v;
         return GO_ON;
     },
     "instead of a scenario, one module that answers as the one\n"
     "in FILE did (a pcap or pcapng usbmon capture of a run, from\n"
     "--record or from tshark/dumpcap on a real machine)"},
    {"--replay-fast", nullptr, Takes::Nothing, nullptr,
     [](LaunchOptions& o, const std::string&) {
         o.replay.fast = true;
         o.replay_option_seen = true;
         return GO_ON;
     },
     "answer at once instead of after the recorded delays"},
    {"--replay-device", nullptr, Takes::Value, "BUS.DEV",
     [](LaunchOptions& o, const std::string& v) -> Outcome {
         if (!parse_device(v, o.replay.busnum, o.replay.devnum)) {
             std::fprintf(stderr, "ffc_emu: --replay-device wants BUS.DEV (e.g. 1.2), got %s\n",
                          v.c_str());
             return EXIT_USAGE;
         }
         o.replay_option_seen = true;
         return GO_ON;
     },
     "the device of FILE to replay (default: the one with bulk\n"
     "traffic on 0x03/0x82/0x81 only)"},
    {"--usbip", nullptr, Takes::Value, "[ADDRESS:]PORT",
     [](LaunchOptions& o, const std::string& v) {
         o.usbip_where = v;
         return GO_ON;
     },
     "run no program: serve the modules as USB/IP devices (bus\n"
     "IDs 1-1, 1-2, ...) on ADDRESS (default 127.0.0.1) until\n"
     "SIGINT or SIGTERM, for `usbip attach` on a Linux host;\n"
     "then write the record and the log, and exit 130 or 143"},
    {"--gadget", nullptr, Takes::OptionalValue, "[UDC]",
     [](LaunchOptions& o, const std::string& v) {
         o.gadget_udc = v;
         return GO_ON;
     },
     "run no program: serve the one module as a real USB device\n"
     "through gadgetfs (mounted on /dev/gadget) and its controller\n"
     "file UDC (default: the only one there, e.g. dummy_udc),\n"
     "until SIGINT or SIGTERM, as --usbip does"},
    {"--list", nullptr, Takes::Nothing, nullptr,
     [](LaunchOptions& o, const std::string&) -> Outcome {
         for (const Scenario& s : scenarios(o.seed)) {
             std::printf("%s\n", s.name.c_str());
         }
         return cli::printed(FFC_EMU, EXIT_LAUNCHER);
     },
     "list the scenarios"},
    {"--help", "-h", Takes::Nothing, nullptr,
     [](LaunchOptions& o, const std::string&) -> Outcome {
         usage(stdout, o.seed);
         return cli::printed(FFC_EMU, EXIT_LAUNCHER);
     },
     "print this text and exit"},
    {"--version", "-V", Takes::Nothing, nullptr,
     [](LaunchOptions&, const std::string&) -> Outcome {
         return cli::print_version(FFC_EMU, EXIT_LAUNCHER);
     },
     "print the version and exit"},
};

}  // namespace

void usage(std::FILE* to, std::uint64_t seed)
{
    std::fprintf(to,
                 "Usage: ffc_emu [options] [--] PROGRAM [ARGS...]\n"
                 "       ffc_emu --usbip [ADDRESS:]PORT [options]\n"
                 "       ffc_emu --gadget [UDC] [options]\n"
                 "Runs PROGRAM against emulated USB camera modules (vendor 833c), through the\n"
                 "real libusb and umockdev. Standard input and output pass through; the exit\n"
                 "status is PROGRAM's.\n"
                 "\n"
                 "Options:\n");
    cli::print_options(to, OPTIONS, 15);
    std::fprintf(to, "\n%s\nScenarios:\n", EXIT_STATUS_HELP);
    for (const Scenario& s : scenarios(seed)) {
        std::fprintf(to, "  %-14s %s\n", s.name.c_str(), s.summary.c_str());
    }
}

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine line;
    cli::Parsed parsed = cli::parse(FFC_EMU, OPTIONS, argc, argv, line.options);
    line.exit_status = parsed.exit_status;
    line.options.program = std::move(parsed.words);
    return line;
}

}  // namespace emu
