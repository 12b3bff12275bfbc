#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "scenarios.h"

namespace emu {

namespace {

// A decimal number from 0 to max, digits only: no sign, no space, no other base.
bool parse_decimal(const std::string& text, std::uint64_t max, std::uint64_t& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (out > (max - digit) / 10) {
            return false;
        }
        out = out * 10 + digit;
    }
    return true;
}

bool parse_device(const std::string& text, int& busnum, int& devnum)
{
    const std::size_t dot = text.find('.');
    std::uint64_t bus = 0;
    std::uint64_t dev = 0;
    if (dot == std::string::npos || !parse_decimal(text.substr(0, dot), 65535, bus) ||
        !parse_decimal(text.substr(dot + 1), 255, dev)) {
        return false;
    }
    busnum = static_cast<int>(bus);
    devnum = static_cast<int>(dev);
    return true;
}

// What an option's setter decides: go on reading the command line, or exit with a status.
using Outcome = std::optional<int>;
constexpr Outcome GO_ON = std::nullopt;

struct Option {
    const char* name;
    // How the option takes a value: none; the next word, which must not be empty; or the next
    // word if it is no option.
    enum class Value { None, Required, Optional } takes;
    const char* value_name;  // in the help: "NAME", "[UDC]"
    // Sets what the option sets from its value ("" for none).
    Outcome (*set)(LaunchOptions& o, const std::string& value);
    // The help, one line per '\n', beside the option and below it.
    const char* help;
};

// The exit status of --list and --help: 0 once what they printed has reached standard output,
// else one line that says why (a full disk, a closed pipe) and EXIT_LAUNCHER.
int printed()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        std::fprintf(stderr, "ffc_emu: cannot write to standard output: %s\n",
                     std::strerror(error != 0 ? error : EIO));
        return EXIT_LAUNCHER;
    }
    return EXIT_OK;
}

const Option OPTIONS[] = {
    {"--scenario", Option::Value::Required, "NAME",
     [](LaunchOptions& o, const std::string& v) {
         o.scenario = v;
         return GO_ON;
     },
     "which modules are attached (default: reference)"},
    {"--line", Option::Value::Required, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.line_path = v;
         return GO_ON;
     },
     "instead of a scenario, modules plugged and unplugged over\n"
     "time, one step a line of FILE (plug NAME [scenario=S]\n"
     "[serial=X] [product=P] [port=N], unplug NAME, wait SECONDS,\n"
     "wait-closed NAME [SECONDS], end); with a PROGRAM or --usbip"},
    {"--log", Option::Value::Required, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.log_path = v;
         return GO_ON;
     },
     "write the module's traffic log (ioctls, URBs, times) to FILE\n"
     "(\"-\" for standard error)"},
    {"--seed", Option::Value::Required, "N",
     [](LaunchOptions& o, const std::string& v) -> Outcome {
         if (!parse_decimal(v, UINT64_MAX, o.seed)) {
             std::fprintf(stderr, "ffc_emu: --seed wants a decimal number from 0 to %llu, got %s\n",
                          static_cast<unsigned long long>(UINT64_MAX), v.c_str());
             return EXIT_USAGE;
         }
         return GO_ON;
     },
     "seed of the synthetic frames (default 1)"},
    {"--record", Option::Value::Required, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.record_path = v;
         return GO_ON;
     },
     "write the USB traffic as a usbmon capture (pcap, link type\n"
     "LINUX_USB_MMAPPED) that Wireshark and tshark read (\"-\"\n"
     "for standard output with --usbip only)"},
    {"--replay", Option::Value::Required, "FILE",
     [](LaunchOptions& o, const std::string& v) {
         o.replay_path = v;
         return GO_ON;
     },
     "instead of a scenario, one module that answers as the one\n"
     "in FILE did (a pcap or pcapng usbmon capture of a run, from\n"
     "--record or from tshark/dumpcap on a real machine)"},
    {"--replay-fast", Option::Value::None, nullptr,
     [](LaunchOptions& o, const std::string&) {
         o.replay.fast = true;
         o.replay_option_seen = true;
         return GO_ON;
     },
     "answer at once instead of after the recorded delays"},
    {"--replay-device", Option::Value::Required, "BUS.DEV",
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
    {"--usbip", Option::Value::Required, "[ADDRESS:]PORT",
     [](LaunchOptions& o, const std::string& v) {
         o.usbip_where = v;
         return GO_ON;
     },
     "run no program: serve the modules as USB/IP devices (bus\n"
     "IDs 1-1, 1-2, ...) on ADDRESS (default 127.0.0.1) until\n"
     "SIGINT or SIGTERM, for `usbip attach` on a Linux host;\n"
     "then write the record and the log, and exit 130 or 143"},
    {"--gadget", Option::Value::Optional, "[UDC]",
     [](LaunchOptions& o, const std::string& v) {
         o.gadget_udc = v;
         return GO_ON;
     },
     "run no program: serve the one module as a real USB device\n"
     "through gadgetfs (mounted on /dev/gadget) and its controller\n"
     "file UDC (default: the only one there, e.g. dummy_udc),\n"
     "until SIGINT or SIGTERM, as --usbip does"},
    {"--list", Option::Value::None, nullptr,
     [](LaunchOptions& o, const std::string&) -> Outcome {
         for (const Scenario& s : scenarios(o.seed)) {
             std::printf("%s\n", s.name.c_str());
         }
         return printed();
     },
     "list the scenarios"},
    {"--help", Option::Value::None, nullptr,
     [](LaunchOptions& o, const std::string&) -> Outcome {
         usage(stdout, o.seed);
         return printed();
     },
     "this text"},
};

const Option* find_option(const std::string& word)
{
    const std::string name = word == "-h" ? "--help" : word;
    for (const Option& option : OPTIONS) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// "  --name VALUE     first line", the rest below it; a long name and value on a line of their
// own.
void print_option(std::FILE* to, const Option& option)
{
    constexpr int COLUMN = 15;  // width of name and value
    std::string left = option.name;
    if (option.value_name != nullptr) {
        left += std::string(" ") + option.value_name;
    }
    const std::string indent(2 + COLUMN + 2, ' ');
    if (left.size() > COLUMN) {
        std::fprintf(to, "  %s\n%s", left.c_str(), indent.c_str());
    } else {
        std::fprintf(to, "  %-*s  ", COLUMN, left.c_str());
    }
    for (const char* c = option.help; *c != '\0'; ++c) {
        std::fputc(*c, to);
        if (*c == '\n') {
            std::fputs(indent.c_str(), to);
        }
    }
    std::fputc('\n', to);
}

}  // namespace

void usage(std::FILE* to, std::uint64_t seed)
{
    std::fprintf(to,
                 "usage: ffc_emu [options] [--] PROGRAM [ARGS...]\n"
                 "       ffc_emu --usbip [ADDRESS:]PORT [options]\n"
                 "       ffc_emu --gadget [UDC] [options]\n"
                 "Runs PROGRAM against emulated USB camera modules (vendor 833c), through the\n"
                 "real libusb and umockdev. Standard input and output pass through; the exit\n"
                 "status is PROGRAM's.\n"
                 "\n"
                 "options:\n");
    for (const Option& option : OPTIONS) {
        print_option(to, option);
    }
    std::fprintf(to, "\n%s\nscenarios:\n", EXIT_STATUS_HELP);
    for (const Scenario& s : scenarios(seed)) {
        std::fprintf(to, "  %-14s %s\n", s.name.c_str(), s.summary.c_str());
    }
}

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine line;
    LaunchOptions& o = line.options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            ++i;
            break;
        }
        const Option* option = find_option(word);
        if (option == nullptr && word.rfind("--", 0) == 0) {
            std::fprintf(stderr, "ffc_emu: unknown option %s (see --help)\n", word.c_str());
            line.exit_status = EXIT_USAGE;
            return line;
        }
        if (option == nullptr) {
            break;  // PROGRAM
        }
        std::string value;
        if (option->takes == Option::Value::Required) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ffc_emu: %s needs a value\n", option->name);
                line.exit_status = EXIT_USAGE;
                return line;
            }
            if (*argv[i + 1] == '\0') {
                std::fprintf(stderr, "ffc_emu: %s needs a value, got an empty one\n", option->name);
                line.exit_status = EXIT_USAGE;
                return line;
            }
            value = argv[++i];
        } else if (option->takes == Option::Value::Optional && i + 1 < argc &&
                   argv[i + 1][0] != '-') {
            value = argv[++i];
        }
        line.exit_status = option->set(o, value);
        if (line.exit_status) {
            return line;
        }
    }
    o.program.assign(argv + i, argv + argc);
    return line;
}

}  // namespace emu
