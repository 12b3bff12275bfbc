// What every check program of the Windows build shares, run under Windows (or Wine) by
// scripts/windows: its report (one line per check, "ok  " or "FAIL", the check's name and what
// it saw; then "N passed, N failed", and status 0 when all passed), a folder of its own in the
// user's temporary folder, and the files it makes and reads there through W calls of its own,
// apart from the code under check. Every path is UTF-8 with '/', as the programs keep it.
#ifndef TESTS_SUPPORT_WINDOWS_CHECK_H
#define TESTS_SUPPORT_WINDOWS_CHECK_H

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace windows_check {

// The report: standard output unless report_into() named a file of its own.
inline std::FILE* report_file = nullptr;
inline int passed = 0;
inline int failed = 0;

inline std::FILE* report_stream()
{
    return report_file != nullptr ? report_file : stdout;
}

// UTF-8 <-> UTF-16, for the paths the checks make; the empty text where a conversion fails.
inline std::wstring wide(const std::string& text)
{
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    }
    return out.c_str();  // up to a NUL, as a path goes to the W calls
}

inline std::string narrow(const std::wstring& text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                            nullptr, nullptr);
    }
    return out.c_str();
}

// Backslashes as forward slashes, as the programs name their paths.
inline std::string forward(std::string path)
{
    for (char& c : path) {
        c = c == '\\' ? '/' : c;
    }
    return path;
}

// One line of the report, as it is.
inline void report_line(const std::string& line)
{
    std::fprintf(report_stream(), "%s\n", line.c_str());
    std::fflush(report_stream());
}

// One check's line, counted.
inline void result(bool ok, const std::string& what, std::string detail = "")
{
    // A name that is not UTF-8 (a check may give one) is not printed as it is.
    if (!detail.empty() &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, detail.c_str(), -1, nullptr, 0) == 0) {
        detail = "(a line with a name that is not UTF-8)";
    }
    report_line(std::string(ok ? "ok  " : "FAIL") + " " + what + (detail.empty() ? "" : ": ") +
                detail);
    (ok ? passed : failed) += 1;
}

// The report on standard output, or, when path is given, into that file as standard output:
// line feeds as they are, for the script that reads it. False when it cannot be made.
inline bool report_on_stdout(const char* path)
{
    if (path != nullptr && _wfreopen(wide(path).c_str(), L"wb", stdout) == nullptr) {
        return false;
    }
    _setmode(_fileno(stdout), _O_BINARY);
    return true;
}

// The report into a file of its own, standard output left as it is (a console under check).
inline bool report_into(const char* path)
{
    report_file = _wfopen(wide(path).c_str(), L"wb");
    return report_file != nullptr;
}

// The last line, the counts; the status the program ends with.
inline int finish()
{
    report_line(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    if (report_file != nullptr) {
        std::fclose(report_file);
        report_file = nullptr;
    }
    return failed == 0 ? 0 : 1;
}

// A folder of this run's own (its name, then the process's number) in the user's temporary
// folder, made, whole, with '/'.
inline std::string check_folder(const std::string& name)
{
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    wchar_t full[MAX_PATH + 1];
    GetFullPathNameW(temp, MAX_PATH + 1, full, nullptr);
    const std::string folder =
        forward(narrow(full)) + name + "_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    return folder;
}

// The system's own words for an error, as the programs must report them.
inline std::string system_words(DWORD error)
{
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, 512, nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) {
        --n;
    }
    return narrow(std::wstring(text, n));
}

// A file's bytes; "(missing)" when it cannot be opened, so that no check takes a missing file
// for an empty one.
inline std::string read_all(const std::string& path)
{
    std::string bytes;
    FILE* f = _wfopen(wide(path).c_str(), L"rb");
    if (f == nullptr) {
        return "(missing)";
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.append(chunk, n);
    }
    std::fclose(f);
    return bytes;
}

inline bool write_all(const std::string& path, const std::string& bytes)
{
    FILE* f = _wfopen(wide(path).c_str(), L"wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The names in a folder, sorted, "." and ".." left out, one space between two.
inline std::string entries(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(wide(folder + "/*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = narrow(found.cFileName);
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        } while (FindNextFileW(find, &found) != 0);
        FindClose(find);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) {
        all += (all.empty() ? "" : " ") + n;
    }
    return all;
}

}  // namespace windows_check

#endif
