// Capture files as Windows gives them (capture_os.h): the path widened for CreateFileW, opened
// for reading with a reparse point never followed, and read only when the handle is a file on a
// disk (GetFileType), so that a console, a device or a pipe is refused before any read could
// wait on it. The modification time is the last write's, the identity the volume's serial
// number and the file's index on it, which also tells whether two names stand for one file.
#include "capture_os.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <windows.h>

#include "windows_text.h"

namespace inspect {

namespace {

// 100-ns intervals from 1601-01-01 (a FILETIME's origin) to 1970-01-01.
constexpr std::int64_t FILETIME_AT_EPOCH = 116444736000000000;

// A handle, closed when it goes.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);  // read only: nothing to lose in the close
        }
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

FileIdentity identity_in(const BY_HANDLE_FILE_INFORMATION& info)
{
    return FileIdentity{info.dwVolumeSerialNumber,
                        std::uint64_t{info.nFileIndexHigh} << 32U | info.nFileIndexLow};
}

// The identity of the file or folder at path, links followed; none when nothing on a disk
// opens there. A name in the device space is never opened: that would connect to a pipe.
std::optional<FileIdentity> identity_of(const std::string& path)
{
    std::wstring wide;
    if (!windows_text::widen(path, wide) || windows_text::in_device_space(path)) {
        return std::nullopt;
    }
    // Its attributes only: no share mode of another program's stands in the way.
    const Handle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.get() == INVALID_HANDLE_VALUE || GetFileType(file.get()) != FILE_TYPE_DISK ||
        GetFileInformationByHandle(file.get(), &info) == 0) {
        return std::nullopt;
    }
    return identity_in(info);
}

// Whether anything stands at path: a file, a folder, a reparse point itself (a dangling link
// too), a device.
bool something_at(const std::string& path)
{
    std::wstring wide;
    return windows_text::in_device_space(path) ||
           (windows_text::widen(path, wide) &&
            GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES);
}

// The full name of path as the system resolves it (the current folder and drive, "." and
// "..", the trailing dots and blanks it drops); "" when it cannot.
std::wstring full_name(const std::string& path)
{
    std::wstring wide;
    if (!windows_text::widen(path, wide)) {
        return std::wstring();
    }
    std::wstring full(MAX_PATH + 1, L'\0');
    DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    }
    if (length == 0 || length >= full.size()) {
        return std::wstring();
    }
    full.resize(length);
    return full;
}

// Whether two names are one to the file system, which ignores case in them.
bool same_name(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b)
{
    const std::optional<FileIdentity> first = identity_of(a);
    const std::optional<FileIdentity> second = identity_of(b);
    return first && second && *first == *second;
}

bool same_output(const std::string& a, const std::string& b)
{
    const bool a_there = something_at(a);
    const bool b_there = something_at(b);
    if (a_there || b_there) {
        return a_there && b_there && same_file(a, b);
    }
    const std::wstring full_a = full_name(a);
    const std::wstring full_b = full_name(b);
    const std::size_t slash_a = full_a.find_last_of(L"\\/");
    const std::size_t slash_b = full_b.find_last_of(L"\\/");
    if (slash_a == std::wstring::npos || slash_b == std::wstring::npos ||
        slash_a + 1 == full_a.size() || slash_b + 1 == full_b.size() ||
        !same_name(full_a.substr(slash_a + 1), full_b.substr(slash_b + 1))) {
        return false;
    }
    // One folder by two names (a junction, a share and its drive) is one folder too.
    const std::wstring folder_a = full_a.substr(0, slash_a + 1);
    const std::wstring folder_b = full_b.substr(0, slash_b + 1);
    return same_name(folder_a, folder_b) ||
           same_file(windows_text::narrow(folder_a), windows_text::narrow(folder_b));
}

bool read_capture_file(const std::string& path, const std::string& shown,
                       std::vector<std::uint8_t>& bytes, std::int64_t& modified_ns,
                       FileIdentity& identity, std::string& error)
{
    std::wstring wide;
    if (!windows_text::widen(path, wide)) {
        error =
            "cannot open " + shown + ": not a name Windows can take (not UTF-8, or a NUL in it)";
        return false;
    }
    if (windows_text::in_device_space(path)) {
        error = "cannot read " + shown + ": a device or a pipe, not a regular file";
        return false;
    }
    // Others may go on reading, writing or renaming it: the inspector takes what is there.
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is named as one below.
    const Handle file(CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        error = "cannot open " + shown + ": " + windows_text::system_words(GetLastError());
        return false;
    }
    const DWORD type = GetFileType(file.get());
    if (type != FILE_TYPE_DISK) {
        error = "cannot read " + shown + ": " +
                (type == FILE_TYPE_PIPE   ? "a pipe"
                 : type == FILE_TYPE_CHAR ? "a device or console"
                                          : "not a file on a disk") +
                ", not a regular file";
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file.get(), &info) == 0) {
        error = "cannot read " + shown + ": " + windows_text::system_words(GetLastError());
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = "cannot read " + shown +
                ": a reparse point (a symbolic link, a junction), not a regular file";
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "cannot read " + shown + ": a folder, not a regular file";
        return false;
    }
    const std::uint64_t size = std::uint64_t{info.nFileSizeHigh} << 32U | info.nFileSizeLow;
    if (size > MAX_FILE_LEN) {
        error = too_large(shown, std::to_string(size));
        return false;
    }
    // A file that grows while it is read is cut at one byte more than the bound and refused.
    bytes.assign(static_cast<std::size_t>(size) + 1, 0);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > MAX_FILE_LEN) {
                error = too_large(shown, "more than " + std::to_string(MAX_FILE_LEN));
                return false;
            }
            bytes.resize(std::min(MAX_FILE_LEN + 1, 2 * got));
        }
        DWORD n = 0;
        if (ReadFile(file.get(), bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &n,
                     nullptr) == 0) {
            error = "cannot read " + shown + ": " + windows_text::system_words(GetLastError());
            return false;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    bytes.resize(got);
    const std::int64_t written =
        static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32U |
                                  info.ftLastWriteTime.dwLowDateTime);
    modified_ns = (written - FILETIME_AT_EPOCH) * 100;
    identity = identity_in(info);
    return true;
}

bool local_time_text(std::time_t t, char* date, std::size_t date_size, char* zone,
                     std::size_t zone_size)
{
    // The system's time zone and its rules for that date, as Windows shows a file's time; not
    // the C library's localtime, which reads a TZ variable in a form of its own (and a Unix
    // zone name there, as some shells set it, as a wrong offset).
    const std::int64_t ticks = static_cast<std::int64_t>(t) * 10000000 + FILETIME_AT_EPOCH;
    if (ticks < 0) {
        return false;
    }
    const FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc_time{};
    SYSTEMTIME local_time{};
    FILETIME local{};
    if (FileTimeToSystemTime(&utc, &utc_time) == 0 ||
        SystemTimeToTzSpecificLocalTime(nullptr, &utc_time, &local_time) == 0 ||
        SystemTimeToFileTime(&local_time, &local) == 0) {
        return false;
    }
    const std::int64_t local_ticks =
        static_cast<std::int64_t>(std::uint64_t{local.dwHighDateTime} << 32U | local.dwLowDateTime);
    const long long minutes = (local_ticks - ticks) / 600000000;
    const long long shown = minutes < 0 ? -minutes : minutes;
    const int date_length = std::snprintf(date, date_size, "%04u-%02u-%02u %02u:%02u:%02u",
                                          local_time.wYear, local_time.wMonth, local_time.wDay,
                                          local_time.wHour, local_time.wMinute, local_time.wSecond);
    const int zone_length = std::snprintf(zone, zone_size, "%c%02lld%02lld",
                                          minutes < 0 ? '-' : '+', shown / 60, shown % 60);
    return date_length > 0 && static_cast<std::size_t>(date_length) < date_size &&
           zone_length > 0 && static_cast<std::size_t>(zone_length) < zone_size;
}

}  // namespace inspect
