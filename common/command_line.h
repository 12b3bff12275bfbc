// The command line of every program beside the tool (ffc_emu, ffc_inspect, ffc_station): one
// table of options per program (name, short name, value, what it sets, its help), which both
// parses the command line and prints the options' part of --help, so that the two cannot drift
// apart; one wording of the errors and of --help/--version for all; one number parser.
//
//     const cli::Option<Settings> OPTIONS[] = {
//         {"--width", nullptr, cli::Takes::Value, "N", set_width, "pixels per row"},
//         ...
//     };
//     const cli::Parsed parsed = cli::parse(program, OPTIONS, argc, argv, settings);
//
// A setter reads its value into the settings and says whether to go on; a value it refuses it
// names in one line through cli::refuse(). The words after the options go to the settings'
// `words` (see Positionals).
#ifndef COMMON_COMMAND_LINE_H
#define COMMON_COMMAND_LINE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// How a program's command line ends.
struct Program {
    const char* name;  // as its error lines begin: "NAME: "
    // Where its words (files, a program to run) may stand: anywhere among the options, or only
    // after them, the first word that is no option ending the options (a program and its own
    // arguments, which are not ours to read).
    enum class Positionals { Anywhere, AfterOptions } positionals;
    int usage_status;  // the exit status of a bad command line
};

// How an option takes a value: none; the next word (or "=VALUE"), which must not be empty; or
// "=VALUE" or the next word when that is no option.
enum class Takes { Nothing, Value, OptionalValue };

// What a setter decides: go on reading the command line, or exit at once with a status (after
// --help, --version, or a value refused in one line).
using Outcome = std::optional<int>;
constexpr Outcome GO_ON = std::nullopt;

template <typename Settings>
struct Option {
    const char* name;        // "--width"
    const char* short_name;  // "-h", or nullptr
    Takes takes;
    const char* value_name;  // in the help: "N", "[UDC]"; nullptr for Takes::Nothing
    Outcome (*set)(Settings& settings, const std::string& value);
    // The help, one line per '\n', beside the option and below it.
    const char* help;
};

// One line on standard error, "NAME: what", and the program's usage status.
int refuse(const Program& program, const std::string& what);

// One line (its line feed included) on standard error, the UTF-8 bytes as they are; on a Windows
// console, which would show those bytes in its own code page, the same characters as UTF-16, so
// that a name or a refused word in any script reads as it was typed. (refuse() writes so.)
void error_line(const std::string& line);

// The exit status of --help, --version and the like: 0 once what they printed has reached
// standard output, else one line that says why (a full disk, a closed pipe) and status.
int printed(const Program& program, int status_if_not);

// "NAME VERSION" on standard output, the version this build was made from; then printed().
int print_version(const Program& program, int status_if_not);

// A decimal number from min to max, digits only: no sign, no space, no other base, no overflow.
bool parse_decimal(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& out);

// The options' part of --help: "  -h, --help     first line", the rest below it, the text at
// column 2 + column + 2; a name and value longer than column on a line of their own.
struct HelpLine {
    std::string left;  // "-h, --help", "--width N"
    const char* help;
};
void print_help_lines(std::FILE* to, const std::vector<HelpLine>& lines, int column);

template <typename Settings, std::size_t N>
void print_options(std::FILE* to, const Option<Settings> (&table)[N], int column)
{
    std::vector<HelpLine> lines;
    for (const Option<Settings>& o : table) {
        std::string left = o.short_name != nullptr ? std::string(o.short_name) + ", " : "";
        left += o.name;
        if (o.value_name != nullptr) {
            left += std::string(" ") + o.value_name;
        }
        lines.push_back({left, o.help});
    }
    print_help_lines(to, lines, column);
}

// What parse() found: the status to exit with at once, or the words to go on with.
struct Parsed {
    std::optional<int> exit_status;
    std::vector<std::string> words;
};

namespace detail {
// One word of the command line, looked up: which option of names (by index), with its value
// after '=' when it had one; or not an option at all.
struct Word {
    enum class Kind { Option, Unknown, Positional, EndOfOptions } kind;
    std::size_t index = 0;
    std::optional<std::string> inline_value;
};
Word classify(const std::string& word, const std::vector<const char*>& names,
              const std::vector<const char*>& short_names);
// The program's argc words as UTF-8: argv's on Linux; on Windows the same words taken from the
// command line as the system gives it (UTF-16), since argv there holds them in the ANSI code
// page, which has no form for most names (a Chinese folder's on a Western system).
std::vector<std::string> arguments(int argc, char** argv);
}  // namespace detail

template <typename Settings, std::size_t N>
Parsed parse(const Program& program, const Option<Settings> (&table)[N], int argc, char** argv,
             Settings& settings)
{
    std::vector<const char*> names;
    std::vector<const char*> short_names;
    for (const Option<Settings>& o : table) {
        names.push_back(o.name);
        short_names.push_back(o.short_name);
    }
    const std::vector<std::string> args = detail::arguments(argc, argv);
    Parsed parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string& word = args[i];
        const detail::Word w = detail::classify(word, names, short_names);
        if (w.kind == detail::Word::Kind::EndOfOptions ||
            (w.kind == detail::Word::Kind::Positional &&
             program.positionals == Program::Positionals::AfterOptions)) {
            parsed.words.insert(
                parsed.words.end(),
                args.begin() + i + (w.kind == detail::Word::Kind::EndOfOptions ? 1 : 0),
                args.end());
            break;
        }
        if (w.kind == detail::Word::Kind::Positional) {
            parsed.words.push_back(word);
            continue;
        }
        if (w.kind == detail::Word::Kind::Unknown) {
            parsed.exit_status = refuse(program, "unknown option " + word + " (see --help)");
            return parsed;
        }
        const Option<Settings>& o = table[w.index];
        std::string value;
        if (o.takes == Takes::Nothing && w.inline_value) {
            parsed.exit_status =
                refuse(program, "option " + std::string(o.name) + " takes no value (see --help)");
            return parsed;
        }
        if (o.takes == Takes::Value) {
            if (!w.inline_value && i + 1 >= argc) {
                parsed.exit_status = refuse(
                    program, "option " + std::string(o.name) + " needs a value (see --help)");
                return parsed;
            }
            value = w.inline_value ? *w.inline_value : args[++i];
            if (value.empty()) {
                parsed.exit_status = refuse(
                    program, "option " + std::string(o.name) + " needs a value, got an empty one");
                return parsed;
            }
        } else if (o.takes == Takes::OptionalValue) {
            if (w.inline_value) {
                value = *w.inline_value;
            } else if (i + 1 < argc && args[i + 1][0] != '-') {
                value = args[++i];
            }
        }
        parsed.exit_status = o.set(settings, value);
        if (parsed.exit_status) {
            return parsed;
        }
    }
    return parsed;
}

}  // namespace cli

#endif
