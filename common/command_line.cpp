// The programs' command lines (command_line.h).
#include "command_line.h"

#include <cerrno>
#include <cstring>

#ifndef USB_FFC_VERSION
#error "USB_FFC_VERSION (the project's version) must be set at build time"
#endif

namespace cli {

int refuse(const Program& program, const std::string& what)
{
    error_line(std::string(program.name) + ": " + what + "\n");
    return program.usage_status;
}

int printed(const Program& program, int status_if_not)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program.name,
                     std::strerror(error != 0 ? error : EIO));
        return status_if_not;
    }
    return 0;
}

int print_version(const Program& program, int status_if_not)
{
    std::printf("%s %s\n", program.name, USB_FFC_VERSION);
    return printed(program, status_if_not);
}

bool parse_decimal(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& out)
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
    return out >= min;
}

void print_help_lines(std::FILE* to, const std::vector<HelpLine>& lines, int column)
{
    const std::string indent(static_cast<std::size_t>(2 + column + 2), ' ');
    for (const HelpLine& line : lines) {
        if (line.left.size() > static_cast<std::size_t>(column)) {
            std::fprintf(to, "  %s\n%s", line.left.c_str(), indent.c_str());
        } else {
            std::fprintf(to, "  %-*s  ", column, line.left.c_str());
        }
        for (const char* c = line.help; *c != '\0'; ++c) {
            std::fputc(*c, to);
            if (*c == '\n') {
                std::fputs(indent.c_str(), to);
            }
        }
        std::fputc('\n', to);
    }
}

namespace detail {

Word classify(const std::string& word, const std::vector<const char*>& names,
              const std::vector<const char*>& short_names)
{
    Word w{Word::Kind::Positional, 0, std::nullopt};
    if (word == "--") {
        w.kind = Word::Kind::EndOfOptions;
        return w;
    }
    if (word.size() < 2 || word[0] != '-') {
        return w;  // "-" alone is a word too: standard input or output, to the program
    }
    std::string name = word;
    if (word.compare(0, 2, "--") == 0) {
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos) {
            name = word.substr(0, eq);
            w.inline_value = word.substr(eq + 1);
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (name == names[i] || (short_names[i] != nullptr && name == short_names[i])) {
            w.kind = Word::Kind::Option;
            w.index = i;
            return w;
        }
    }
    w.kind = Word::Kind::Unknown;
    w.inline_value.reset();
    return w;
}

}  // namespace detail

}  // namespace cli
