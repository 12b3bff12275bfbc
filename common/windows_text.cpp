// UTF-8 and UTF-16 for the W calls and the console, and the system's words for an error
// (windows_text.h).
#include "windows_text.h"

#include <limits>

#include <windows.h>

namespace windows_text {

bool widen(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.find('\0') != std::string::npos ||
        text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    if (text.empty()) {
        return true;
    }
    const int length = static_cast<int>(text.size());
    const int needed =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(needed));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &wide[0], needed) !=
        needed) {
        wide.clear();
        return false;
    }
    return true;
}

std::string narrow(const std::wstring& wide)
{
    if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::string();
    }
    const int length = static_cast<int>(wide.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return std::string();
    }
    std::string text(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &text[0], needed, nullptr, nullptr);
    return text;
}

std::string system_words(unsigned long error)
{
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text / sizeof text[0], nullptr);
    while (length > 0 &&
           (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) {
        --length;
    }
    if (length == 0) {
        return "system error " + std::to_string(error);
    }
    return narrow(std::wstring(text, length));
}

namespace {

// The most UTF-16 units one console write is given.
constexpr std::size_t CONSOLE_CHUNK = 4096;

// The length of the start of text that holds whole UTF-8 characters: a character whose last
// bytes have not come yet is left for the next text.
std::size_t whole_characters(const std::string& text)
{
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(text[size - back]);
        if ((c & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead comes before it
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// Whether text is word, ASCII letters compared without their case.
bool same_letters(const std::string& text, const char* word)
{
    std::size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i) {
        const char a =
            text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        const char b =
            word[i] >= 'a' && word[i] <= 'z' ? static_cast<char>(word[i] - 'a' + 'A') : word[i];
        if (a != b) {
            return false;
        }
    }
    return i == text.size() && word[i] == '\0';
}

// Whether a share's path (HOST\SHARE\..., after the leading separators) names a host's pipes or
// mailslots (\\HOST\pipe\x): to open a name there is to connect, to another machine's pipe or,
// through its own name or localhost, to one of this machine's.
bool share_of_pipes(const std::string& share_path)
{
    const std::size_t host_end = share_path.find_first_of("/\\");
    if (host_end == 0 || host_end == std::string::npos) {
        return false;
    }
    const std::size_t share_end = share_path.find_first_of("/\\", host_end + 1);
    const std::string share =
        share_path.substr(host_end + 1, share_end == std::string::npos ? std::string::npos
                                                                       : share_end - host_end - 1);
    return same_letters(share, "PIPE") || same_letters(share, "MAILSLOT");
}

}  // namespace

bool in_device_space(const std::string& path)
{
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
        (path[2] == '.' || path[2] == '?') && is_separator(path[3])) {
        if (path[2] == '.') {
            return true;
        }
        const std::string rest = path.substr(4);
        const bool drive = rest.size() >= 3 && rest[1] == ':' && is_separator(rest[2]);
        const bool unc =
            rest.size() >= 4 && same_letters(rest.substr(0, 3), "UNC") && is_separator(rest[3]);
        return unc ? share_of_pipes(rest.substr(4)) : !drive;
    }
    return path.size() > 2 && is_separator(path[0]) && is_separator(path[1]) &&
           share_of_pipes(path.substr(2));
}

bool is_console(void* handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetConsoleMode(handle, &mode) != 0;
}

bool write_console(void* console, std::string& carry, const std::string& text)
{
    carry += text;
    const std::size_t whole = whole_characters(carry);
    std::wstring wide;
    if (whole > 0) {
        // A byte that is no UTF-8 shows as the replacement character.
        const int units =
            MultiByteToWideChar(CP_UTF8, 0, carry.data(), static_cast<int>(whole), nullptr, 0);
        wide.resize(units > 0 ? static_cast<std::size_t>(units) : 0);
        if (units > 0) {
            MultiByteToWideChar(CP_UTF8, 0, carry.data(), static_cast<int>(whole), &wide[0], units);
        }
    }
    carry.erase(0, whole);
    std::size_t done = 0;
    while (done < wide.size()) {
        std::size_t chunk = wide.size() - done < CONSOLE_CHUNK ? wide.size() - done : CONSOLE_CHUNK;
        if (done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) {
            --chunk;  // a pair is written whole
        }
        DWORD wrote = 0;
        if (WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(chunk), &wrote,
                          nullptr) == 0 ||
            wrote == 0) {
            return false;
        }
        done += wrote;
    }
    return true;
}

}  // namespace windows_text
