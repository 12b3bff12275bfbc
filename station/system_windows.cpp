// What the station asks of the system (system.h), on Windows: UTF-8 paths widened for the W
// calls, '/' and '\' both taken as separators and '/' given back. Where the POSIX form refuses
// a symbolic link, a reparse point (a symbolic link, a junction) is refused here, opened as
// itself and never followed; a name in the device space (\\.\PIPE\x) is refused unopened, and
// whatever else is opened is checked to be a file on a disk (never a pipe, a console or another
// device) before a byte is read or written; an append is one write at the end of the file,
// flushed with FlushFileBuffers.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "system.h"
#include "windows_text.h"

namespace station {

namespace {

using windows_text::in_device_space;
using windows_text::system_words;

std::string last_error()
{
    return system_words(GetLastError());
}

// The UTF-8 text as the UTF-16 the system's calls take; false (the system's error set) when
// it is not UTF-8 or holds a NUL.
bool widen(const std::string& text, std::wstring& wide)
{
    if (windows_text::widen(text, wide)) {
        return true;
    }
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
}

std::string narrow(const wchar_t* wide, std::size_t length)
{
    return windows_text::narrow(std::wstring(wide, length));
}

// A name the system gives, with '/' between its names as the station writes its own.
std::string forward_slashes(std::string path)
{
    for (char& c : path) {
        c = c == '\\' ? '/' : c;
    }
    return path;
}

bool is_missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

HANDLE handle_of(std::intptr_t handle)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept as a number in the interface
    return reinterpret_cast<HANDLE>(handle);
}

bool is_open(std::intptr_t handle)
{
    return handle_of(handle) != INVALID_HANDLE_VALUE;
}

// Whether an open handle is a regular file: a file on a disk, neither a folder nor a reparse
// point (a link opened as itself).
bool regular_file(HANDLE file)
{
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(file, &info) != 0 &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The folder at path opened with the rights to add files and folders to it (granted only when
// they are, and what a flush of the folder asks for); INVALID_HANDLE_VALUE on failure, with the
// system's error set.
HANDLE open_folder_to_add(const std::string& path)
{
    std::wstring wide;
    if (!widen(path, wide)) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, SHARE_ALL, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool make_folder(const std::string& path, bool& already, std::string& reason)
{
    already = false;
    std::wstring wide;
    if (widen(path, wide) && CreateDirectoryW(wide.c_str(), nullptr) != 0) {
        return true;
    }
    const DWORD error = GetLastError();
    already = error == ERROR_ALREADY_EXISTS;
    reason = system_words(error);
    return false;
}

bool is_real_folder(const std::string& path)
{
    std::wstring wide;
    if (!widen(path, wide)) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool may_write_in(const std::string& path, std::string& reason)
{
    // Asked of the folder's own permissions: a handle with the rights to add files and folders
    // to it is granted only when they are.
    HANDLE folder = open_folder_to_add(path);
    if (folder == INVALID_HANDLE_VALUE) {
        reason = last_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool is_folder = GetFileInformationByHandle(folder, &info) != 0 &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(folder);
    if (!is_folder) {
        reason = system_words(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

bool flush_folder(const std::string& path, std::string& what, std::string& reason)
{
    // A new entry in a folder lasts once the folder's own data is on the disk: the file system
    // flushes it for a handle of the folder with the rights to add to it, which are the rights
    // a flush asks for (those may_write_in() asks for, no more).
    HANDLE folder = open_folder_to_add(path);
    if (folder == INVALID_HANDLE_VALUE) {
        what = "cannot be opened";
        reason = last_error();
        return false;
    }
    const bool ok = FlushFileBuffers(folder) != 0;
    if (!ok) {
        what = "cannot be flushed to the disk";
        reason = last_error();
    }
    CloseHandle(folder);
    return ok;
}

bool nothing_at(const std::string& path)
{
    std::wstring wide;
    // GetFileAttributesW looks at a reparse point itself, never at what it points to; a pipe
    // or a device may stand at a name in the device space without attributes to show.
    return !in_device_space(path) && widen(path, wide) &&
           GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES &&
           is_missing(GetLastError());
}

bool absolute_name(const std::string& path, std::string& out, std::string& reason)
{
    std::wstring wide;
    if (!widen(path, wide)) {
        reason = last_error();
        return false;
    }
    std::vector<wchar_t> full(MAX_PATH + 1);
    DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length =
            GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size()) {
        reason = last_error();
        return false;
    }
    std::wstring name(full.data(), length);
    // The long-path prefix off a drive's path or a share's, as a user would write them.
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        name = L"\\\\" + name.substr(8);
    } else if (name.rfind(L"\\\\?\\", 0) == 0 && name.size() >= 6 && name[5] == L':') {
        name = name.substr(4);
    }
    out = forward_slashes(narrow(name.data(), name.size()));
    if (out.empty()) {
        reason = system_words(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    // Not the root of a drive: no '/' at the end, so that "NAME/file" joins as on Linux.
    while (out.size() > 3 && out.back() == '/') {
        out.pop_back();
    }
    return true;
}

bool room_below(const std::string& folder, std::size_t below, std::string& error)
{
    std::wstring wide;
    if (!widen(folder, wide)) {
        error = folder + ": " + last_error();
        return false;
    }
    constexpr std::size_t LONGEST = MAX_PATH - 1;  // the terminating NUL is the last of MAX_PATH
    if (wide.size() + below <= LONGEST) {
        return true;
    }
    const std::size_t most = LONGEST > below ? LONGEST - below : 0;
    error = folder + ": too long for a station folder on Windows: its full name has " +
            std::to_string(wide.size()) + " characters, and a run's files take up to " +
            std::to_string(below) + " more below it, past the " + std::to_string(LONGEST) +
            " a path may have there (MAX_PATH), so that a run's captures or records would not be "
            "kept; give a station folder of at most " +
            std::to_string(most) + " characters";
    return false;
}

InputFile::~InputFile()
{
    if (is_open(handle_)) {
        CloseHandle(handle_of(handle_));
    }
}

InputFile::Opened InputFile::open(const std::string& path, bool follow_links)
{
    // A name in the device space is a pipe or a device: to open it is to connect to it.
    if (in_device_space(path)) {
        return Opened::NotRegular;
    }
    std::wstring wide;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (widen(path, wide)) {
        // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, to be refused below as on Linux.
        file = CreateFileW(
            wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
            nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        reason_ = system_words(error);
        return is_missing(error) ? Opened::Missing : Opened::Failed;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept as a number in the interface
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return regular_file(file) ? Opened::Yes : Opened::NotRegular;
}

long InputFile::read(char* data, std::size_t len)
{
    const DWORD want = len > 0x10000000U ? 0x10000000U : static_cast<DWORD>(len);
    DWORD got = 0;
    if (ReadFile(handle_of(handle_), data, want, &got, nullptr) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            return 0;
        }
        reason_ = system_words(error);
        return -1;
    }
    return static_cast<long>(got);
}

AppendFile::~AppendFile()
{
    if (is_open(handle_)) {
        CloseHandle(handle_of(handle_));
    }
}

AppendFile::Opened AppendFile::open(const std::string& path, bool& created, std::string& reason)
{
    created = false;
    if (in_device_space(path)) {
        return Opened::NotRegular;
    }
    std::wstring wide;
    if (!widen(path, wide)) {
        reason = last_error();
        return Opened::Failed;
    }
    // Appending only (no FILE_WRITE_DATA): every write goes to the end of the file, after any
    // other writer's line, and none can overwrite what stands. A reparse point is opened as
    // itself, and refused below.
    constexpr DWORD ACCESS = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    constexpr DWORD FLAGS = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Another process may make the file between the two opens; bounded, as a race is.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileW(wide.c_str(), ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FLAGS, nullptr);
        if (file != INVALID_HANDLE_VALUE || !is_missing(GetLastError())) {
            break;
        }
        file = CreateFileW(wide.c_str(), ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_NEW, FLAGS, nullptr);
        created = file != INVALID_HANDLE_VALUE;
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        reason = last_error();
        return Opened::Failed;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept as a number in the interface
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return regular_file(file) ? Opened::Yes : Opened::NotRegular;
}

bool AppendFile::tail(std::uint64_t& size, bool& whole, std::string& reason)
{
    LARGE_INTEGER length{};
    if (GetFileSizeEx(handle_of(handle_), &length) == 0) {
        reason = last_error();
        return false;
    }
    size = static_cast<std::uint64_t>(length.QuadPart);
    whole = true;
    if (length.QuadPart > 0) {
        OVERLAPPED at{};
        const std::uint64_t last_at = size - 1;
        at.Offset = static_cast<DWORD>(last_at & 0xFFFFFFFFU);
        at.OffsetHigh = static_cast<DWORD>(last_at >> 32);
        char last = '\n';
        DWORD got = 0;
        if (ReadFile(handle_of(handle_), &last, 1, &got, &at) == 0 || got != 1) {
            reason = got != 1 && GetLastError() == ERROR_SUCCESS ? system_words(ERROR_HANDLE_EOF)
                                                                 : last_error();
            return false;
        }
        whole = last == '\n';
    }
    return true;
}

long AppendFile::append(const std::string& text, std::string& reason)
{
    // One write, at the end of the file whatever the file pointer says.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFFU;
    at_end.OffsetHigh = 0xFFFFFFFFU;
    DWORD wrote = 0;
    if (WriteFile(handle_of(handle_), text.data(), static_cast<DWORD>(text.size()), &wrote,
                  &at_end) == 0) {
        reason = last_error();
        return -1;
    }
    return static_cast<long>(wrote);
}

bool AppendFile::flush(std::string& reason)
{
    if (FlushFileBuffers(handle_of(handle_)) != 0) {
        return true;
    }
    reason = last_error();
    return false;
}

bool AppendFile::close(std::string& reason)
{
    const HANDLE file = handle_of(handle_);
    handle_ = -1;
    if (CloseHandle(file) != 0) {
        return true;
    }
    reason = last_error();
    return false;
}

const char* const TOOL_FILE_NAME = "usb_ffc.exe";

std::string own_folder_name()
{
    std::vector<wchar_t> self(MAX_PATH + 1);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (length == 0) {
            return "";
        }
        if (length < self.size()) {
            const std::string path = forward_slashes(narrow(self.data(), length));
            const std::size_t slash = path.rfind('/');
            return slash == std::string::npos ? "" : path.substr(0, slash + 1);
        }
        if (self.size() >= 32768) {
            return "";
        }
        self.resize(self.size() * 2);
    }
}

std::string on_path(const std::string& name)
{
    // As cmd.exe looks a command up on the PATH (';' between the folders, a folder may stand in
    // double quotes), with ".exe" added to a name without it; never the current folder unless
    // the PATH names it.
    std::vector<wchar_t> value(4096);
    DWORD length = GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size()));
    if (length >= value.size()) {
        value.resize(length + 1);
        length = GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size()));
    }
    if (length == 0 || length >= value.size()) {
        return "";
    }
    const std::string dirs = narrow(value.data(), length);
    const bool has_exe = name.size() >= 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(';', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
            dir = dir.substr(1, dir.size() - 2);
        }
        if (dir.empty()) {
            continue;
        }
        if (dir.back() != '\\' && dir.back() != '/') {
            dir += '/';
        }
        const std::string candidate = forward_slashes(dir) + name;
        if (!has_exe && is_program(candidate + ".exe")) {
            return candidate + ".exe";
        }
        if (is_program(candidate)) {
            return candidate;
        }
    }
    return "";
}

bool names_a_path(const std::string& name)
{
    return name.find_first_of("/\\:") != std::string::npos;
}

bool is_program(const std::string& path)
{
    std::wstring wide;
    if (!widen(path, wide)) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void bytes_as_they_are()
{
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::string host_name()
{
    wchar_t name[256];
    DWORD length = sizeof name / sizeof name[0];
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &length) != 0 && length > 0) {
        return narrow(name, length);
    }
    length = sizeof name / sizeof name[0];
    if (GetComputerNameW(name, &length) != 0) {
        return narrow(name, length);
    }
    return "";
}

// The library opens a device through the system's driver (WinUSB): there is no node whose
// access could come late.
std::string usb_node(int, int)
{
    return "";
}

bool may_open_node(const std::string&, std::string&)
{
    return true;
}

std::string node_owners(const std::string&)
{
    return "";
}

std::string this_user()
{
    return "";
}

std::string this_user_name()
{
    return "";
}

void local_time(std::time_t seconds, std::tm& local, std::string& offset)
{
    // By Windows' own time zone setting: the C library would read a TZ variable first (which a
    // Unix-like shell may leave set, in a form it misreads), and its "%z" gives the zone's name.
    constexpr ULONGLONG TICKS_PER_SECOND = 10000000ULL;  // FILETIME counts 100 ns
    constexpr ULONGLONG SECONDS_1601_TO_1970 = 11644473600ULL;
    const ULONGLONG utc_ticks =
        (static_cast<ULONGLONG>(seconds) + SECONDS_1601_TO_1970) * TICKS_PER_SECOND;
    FILETIME utc_file{static_cast<DWORD>(utc_ticks & 0xFFFFFFFFU),
                      static_cast<DWORD>(utc_ticks >> 32)};
    SYSTEMTIME utc{};
    SYSTEMTIME there{};
    FILETIME there_file{};
    FileTimeToSystemTime(&utc_file, &utc);
    if (SystemTimeToTzSpecificLocalTime(nullptr, &utc, &there) == 0 ||
        SystemTimeToFileTime(&there, &there_file) == 0) {
        there = utc;  // no zone to be had: UTC, and says so
        there_file = utc_file;
    }
    local = std::tm{};
    local.tm_year = there.wYear - 1900;
    local.tm_mon = there.wMonth - 1;
    local.tm_mday = there.wDay;
    local.tm_hour = there.wHour;
    local.tm_min = there.wMinute;
    local.tm_sec = there.wSecond;
    local.tm_wday = there.wDayOfWeek;
    local.tm_isdst = -1;
    const ULONGLONG there_ticks =
        static_cast<ULONGLONG>(there_file.dwHighDateTime) << 32 | there_file.dwLowDateTime;
    const long long east =
        (static_cast<long long>(there_ticks) - static_cast<long long>(utc_ticks)) /
        static_cast<long long>(TICKS_PER_SECOND) / 60;
    const long long minutes = east < 0 ? -east : east;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02lld%02lld", east < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    offset = text;
}

}  // namespace station
