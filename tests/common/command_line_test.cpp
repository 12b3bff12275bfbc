// The programs' one command-line parser (common/command_line.h): a table of command lines through
// a small table of options, and the programs built on it run as a user runs them, each with the
// same words for --help and --version, and no code name in anything they print.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "command_line.h"
#include "run.h"

namespace {

// ---- the parser, through a table of its own --------------------------------------------------

struct Settings {
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::string> maybe;  // --maybe [WORD]
    bool flag = false;
};

const cli::Option<Settings> TABLE[] = {
    {"--name", nullptr, cli::Takes::Value, "NAME",
     [](Settings& s, const std::string& v) {
         s.name = v;
         return cli::GO_ON;
     },
     "a name"},
    {"--count", nullptr, cli::Takes::Value, "N",
     [](Settings& s, const std::string& v) -> cli::Outcome {
         if (!cli::parse_decimal(v, 1, 99, s.count)) {
             return cli::refuse({"prog", cli::Program::Positionals::Anywhere, 2},
                                "--count " + v + ": not from 1 to 99");
         }
         return cli::GO_ON;
     },
     "how many, 1 to 99"},
    {"--maybe", nullptr, cli::Takes::OptionalValue, "[WORD]",
     [](Settings& s, const std::string& v) {
         s.maybe = v;
         return cli::GO_ON;
     },
     "a word if one follows"},
    {"--flag", "-f", cli::Takes::Nothing, nullptr,
     [](Settings& s, const std::string&) {
         s.flag = true;
         return cli::GO_ON;
     },
     "a switch\nof two lines"},
    {"--width-of-15", nullptr, cli::Takes::Value, "N",
     [](Settings&, const std::string&) { return cli::GO_ON; }, "as wide as the column"},
    {"--a-very-long-option", nullptr, cli::Takes::Value, "VALUE",
     [](Settings&, const std::string&) { return cli::Outcome{7}; }, "ends at once with 7"},
};

struct LineCase {
    const char* name;
    cli::Program::Positionals positionals;
    std::vector<std::string> args;
    std::optional<int> status = {};
    std::string error = {};  // the one line on standard error, without "prog: "
    std::vector<std::string> words = {};
    std::string name_set = {};
    std::optional<std::string> maybe = {};
    bool flag = false;
};

std::vector<LineCase> line_cases()
{
    using P = cli::Program::Positionals;
    return {
        {"words among options", P::Anywhere, {"a", "--name", "x", "b"}, {}, "", {"a", "b"}, "x"},
        {"name=value", P::Anywhere, {"--name=x=y"}, {}, "", {}, "x=y"},
        // A value is the next word whatever it looks like.
        {"a value that looks like an option",
         P::Anywhere,
         {"--name", "--flag"},
         {},
         "",
         {},
         "--flag"},
        {"-- ends the options", P::Anywhere, {"--", "--flag", "-f"}, {}, "", {"--flag", "-f"}},
        {"- is a word", P::Anywhere, {"-"}, {}, "", {"-"}},
        {"the short name", P::Anywhere, {"-f"}, {}, "", {}, "", std::nullopt, true},
        {"after the options: the first word ends them",
         P::AfterOptions,
         {"-f", "prog", "--name", "x"},
         {},
         "",
         {"prog", "--name", "x"},
         "",
         std::nullopt,
         true},
        {"an optional value: the next word",
         P::Anywhere,
         {"--maybe", "w"},
         {},
         "",
         {},
         "",
         std::string("w")},
        {"an optional value: not an option",
         P::Anywhere,
         {"--maybe", "--flag"},
         {},
         "",
         {},
         "",
         std::string(""),
         true},
        {"an optional value: none at the end",
         P::Anywhere,
         {"--maybe"},
         {},
         "",
         {},
         "",
         std::string("")},
        {"an optional value after =",
         P::Anywhere,
         {"--maybe=-x"},
         {},
         "",
         {},
         "",
         std::string("-x")},
        {"unknown long", P::Anywhere, {"--nope"}, 2, "unknown option --nope (see --help)"},
        {"unknown short", P::AfterOptions, {"-x", "prog"}, 2, "unknown option -x (see --help)"},
        {"a prefix is not the option",
         P::Anywhere,
         {"--nam", "x"},
         2,
         "unknown option --nam (see --help)"},
        {"no value", P::Anywhere, {"--name"}, 2, "option --name needs a value (see --help)"},
        {"an empty value",
         P::Anywhere,
         {"--name", ""},
         2,
         "option --name needs a value, got an empty one"},
        {"an empty value after =",
         P::Anywhere,
         {"--name="},
         2,
         "option --name needs a value, got an empty one"},
        {"a value for a switch",
         P::Anywhere,
         {"--flag=1"},
         2,
         "option --flag takes no value (see --help)"},
        {"a setter refuses", P::Anywhere, {"--count", "100"}, 2, "--count 100: not from 1 to 99"},
        {"a setter ends the run", P::Anywhere, {"--a-very-long-option", "v", "--nope"}, 7, ""},
    };
}

TEST(CommandLine, ParsesThroughTheTable)
{
    for (const LineCase& c : line_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        Settings s;
        testing::internal::CaptureStderr();
        const cli::Parsed p = cli::parse(cli::Program{"prog", c.positionals, 2}, TABLE,
                                         static_cast<int>(argv.size()), argv.data(), s);
        const std::string error = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.exit_status, c.status);
        EXPECT_EQ(error, c.error.empty() ? "" : "prog: " + c.error + "\n");
        if (!c.status) {
            EXPECT_EQ(p.words, c.words);
            EXPECT_EQ(s.name, c.name_set);
            EXPECT_EQ(s.maybe, c.maybe);
            EXPECT_EQ(s.flag, c.flag);
        }
    }
}

TEST(CommandLine, DecimalNumbers)
{
    struct Case {
        const char* text;
        std::uint64_t min, max;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"11", 0, 10, std::nullopt},
        {"0", 1, 10, std::nullopt},
        {"007", 0, 10, 7},
        {"18446744073709551615", 0, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", 0, UINT64_MAX, std::nullopt},
        {"99999999999999999999999", 0, UINT64_MAX, std::nullopt},
        {"", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
        {"0x1", 0, 10, std::nullopt},
        {"1e3", 0, 10000, std::nullopt},
    };
    for (const Case& c : cases) {
        std::uint64_t out = 12345;
        const bool ok = cli::parse_decimal(c.text, c.min, c.max, out);
        EXPECT_EQ(ok, c.value.has_value()) << '"' << c.text << '"';
        if (ok && c.value) {
            EXPECT_EQ(out, *c.value) << c.text;
        }
    }
}

// The help's columns: the text at column 2 + 15 + 2, its further lines below it; a name and value
// as wide as the column beside it, one longer on a line of its own.
TEST(CommandLine, HelpColumns)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* to = ::open_memstream(&text, &size);
    ASSERT_NE(to, nullptr);
    cli::print_options(to, TABLE, 15);
    std::fclose(to);
    const std::string help(text, size);
    std::free(text);
    EXPECT_EQ(help,
              "  --name NAME      a name\n"
              "  --count N        how many, 1 to 99\n"
              "  --maybe [WORD]   a word if one follows\n"
              "  -f, --flag       a switch\n"
              "                   of two lines\n"
              "  --width-of-15 N  as wide as the column\n"
              "  --a-very-long-option VALUE\n"
              "                   ends at once with 7\n");
}

// ---- the programs on it, as a user runs them --------------------------------------------------

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

ProgramRun run(const std::vector<std::string>& argv)
{
    emu::RunOptions o;
    o.argv = argv;
    o.input = emu::RunOptions::Input::Null;
    o.output = emu::RunOptions::Output::File;
    o.capture_error = true;
    o.kill_after_ms = 60000;
    const emu::RunResult r = emu::run_program(o);
    return {r.status, r.output, r.error};
}

struct Tool {
    const char* name;
    const char* path;
};
const Tool TOOLS[] = {{"ffc_inspect", FFC_INSPECT}, {"ffc_emu", FFC_EMU}, {"usb_ffc", USB_FFC}};

// Every program answers --version and -V with its name and the project's version, and its --help
// in the same words: "Usage: ", then -h, --help and -V, --version as the tool words them.
TEST(CommandLinePrograms, VersionAndHelpInOneWording)
{
    for (const Tool& t : TOOLS) {
        SCOPED_TRACE(t.name);
        for (const char* option : {"--version", "-V"}) {
            const ProgramRun r = run({t.path, option});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::string(t.name) + " " USB_FFC_VERSION "\n");
            EXPECT_EQ(r.err, "");
        }
        const ProgramRun help = run({t.path, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("Usage: ") + t.name + " ", 0), 0U) << help.out;
        EXPECT_TRUE(
            std::regex_search(help.out, std::regex("\n  -h, --help +print this text and exit\n")))
            << help.out;
        EXPECT_TRUE(std::regex_search(
            help.out, std::regex("\n  -V, --version +print the version and exit\n")))
            << help.out;
        EXPECT_EQ(run({t.path, "-h"}).out, help.out);
        const ProgramRun bad = run({t.path, "--nonesuch"});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
    }
}

// A command line with nothing to do says what is missing in one line and points to --help.
TEST(CommandLinePrograms, NothingToDoIsOneLine)
{
    for (const Tool& t : {TOOLS[0], TOOLS[1]}) {
        SCOPED_TRACE(t.name);
        const ProgramRun r = run({t.path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind(std::string(t.name) + ": ", 0), 0U) << r.err;
        EXPECT_NE(r.err.find("see --help"), std::string::npos) << r.err;
    }
}

// No name from the code (a type in CamelCase, a name_with_underscores, a scope::) in what a
// program prints for its user: a rename in the code must never reach a user's screen. File names
// (f2_hand.bin), the programs' own names and a controller's (dummy_udc) are words of the system.
TEST(CommandLinePrograms, NoCodeNameInTheHelp)
{
    const std::regex code_name(R"(\b[a-z]+[A-Z][A-Za-z]*\b|\b[A-Z][a-z]+[A-Z][A-Za-z]*\b|::)");
    // Lower case: a variable's name. (Upper case with underscores, CLEAR_HALT, is a name of the
    // USB or kernel interface that a user can look up.)
    const std::regex underscored(R"(\b[a-z0-9]+(?:_[a-z0-9]+)+\b)");
    const std::regex allowed(
        R"(^(ffc_inspect|ffc_emu|usb_ffc|ffc_station|f2_hand|f2_bg|f2_report|dummy_udc)$)");
    for (const Tool& t : TOOLS) {
        SCOPED_TRACE(t.name);
        const std::string help = run({t.path, "--help"}).out;
        ASSERT_FALSE(help.empty());
        for (std::sregex_iterator it(help.begin(), help.end(), code_name), end; it != end; ++it) {
            ADD_FAILURE() << "a code name in the help: " << it->str();
        }
        for (std::sregex_iterator it(help.begin(), help.end(), underscored), end; it != end; ++it) {
            EXPECT_TRUE(std::regex_match(it->str(), allowed)) << it->str();
        }
    }
}

}  // namespace
