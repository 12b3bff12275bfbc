// The command line's words on Windows (command_line.h): the system keeps the command line as
// UTF-16 (GetCommandLineW) and the C library's argv holds it converted to the ANSI code page,
// where a name it has no character for turns into question marks. The words are taken from the
// UTF-16 line by the C library's own rules and given as UTF-8. Only when each of them, converted
// to the ANSI code page, is argv's word (and they are as many) are they taken; else argv is
// taken as it is. Its error lines reach a console as UTF-16 (windows_text.h).
#include "command_line.h"

#include <windows.h>

#include "windows_text.h"

namespace cli {
namespace detail {

namespace {

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// The words of a command line as the C library splits it: the program's name up to the first
// blank, or between quotes, taken as it is; then words between blanks, where quotes group
// blanks into a word, 2n backslashes before a quote are n backslashes and the quote groups,
// 2n + 1 of them are n backslashes and a quote, "" inside quotes is a quote, and backslashes
// before anything else are themselves.
std::vector<std::wstring> split(const wchar_t* line)
{
    std::vector<std::wstring> words;
    const wchar_t* c = line;
    std::wstring name;
    if (*c == L'"') {
        for (++c; *c != L'\0' && *c != L'"'; ++c) {
            name += *c;
        }
        if (*c == L'"') {
            ++c;
        }
    } else {
        for (; *c != L'\0' && !is_blank(*c); ++c) {
            name += *c;
        }
    }
    words.push_back(name);
    for (;;) {
        while (is_blank(*c)) {
            ++c;
        }
        if (*c == L'\0') {
            return words;
        }
        std::wstring word;
        bool quoted = false;
        while (*c != L'\0' && (quoted || !is_blank(*c))) {
            std::size_t backslashes = 0;
            while (*c == L'\\') {
                ++backslashes;
                ++c;
            }
            if (*c != L'"') {
                word.append(backslashes, L'\\');
                if (*c != L'\0' && (quoted || !is_blank(*c))) {
                    word += *c++;
                }
                continue;
            }
            word.append(backslashes / 2, L'\\');
            if (backslashes % 2 == 1) {
                word += L'"';
            } else if (quoted && c[1] == L'"') {
                word += L'"';
                ++c;
            } else {
                quoted = !quoted;
            }
            ++c;
        }
        words.push_back(word);
    }
}

// The word in the ANSI code page, as the C library's argv holds it.
std::string ansi(const std::wstring& word)
{
    if (word.empty()) {
        return std::string();
    }
    const int length = static_cast<int>(word.size());
    const int needed =
        WideCharToMultiByte(CP_ACP, 0, word.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return std::string();
    }
    std::string text(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_ACP, 0, word.data(), length, &text[0], needed, nullptr, nullptr);
    return text;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv)
{
    std::vector<std::string> given(argv, argv + argc);
    const wchar_t* line = GetCommandLineW();
    if (line == nullptr) {
        return given;
    }
    const std::vector<std::wstring> words = split(line);
    if (words.size() != given.size()) {
        return given;
    }
    std::vector<std::string> utf8;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (ansi(words[i]) != given[i]) {
            return given;
        }
        utf8.push_back(windows_text::narrow(words[i]));
    }
    return utf8;
}

}  // namespace detail

void error_line(const std::string& line)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    std::string carry;
    if (windows_text::is_console(error)) {
        std::fflush(stderr);
        windows_text::write_console(error, carry, line);
        return;
    }
    std::fputs(line.c_str(), stderr);
}

}  // namespace cli
