// Files written whole or not at all, on Windows (whole_file.h).
#include "whole_file.h"

#include <cstdint>
#include <cstdio>
#include <random>

#include <windows.h>

#include "windows_text.h"

namespace whole_file {

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

std::size_t last_separator(const std::string& path)
{
    return path.find_last_of("/\\");
}

std::string name_of(const std::string& path)
{
    const std::size_t slash = last_separator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path up to and with its last separator ("" for a bare name): the new file's folder,
// written as the path writes it.
std::string folder_part(const std::string& path)
{
    const std::size_t slash = last_separator(path);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string refused(const std::string& path, const char* what)
{
    return path + ": " + what + " stands there, and only a regular file is replaced";
}

}  // namespace

std::string folder_of(const std::string& path)
{
    const std::size_t slash = last_separator(path);
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0 || (slash == 2 && path[1] == ':')) {
        return path.substr(0, slash + 1);  // the root, of the current drive or of C:
    }
    return path.substr(0, slash);
}

bool can_replace(const std::string& path, std::string& error)
{
    if (path.empty()) {
        return true;  // open() refuses it
    }
    std::wstring wide;
    if (!windows_text::widen(path, wide)) {
        error = path + ": not a name Windows can take (not UTF-8, or a NUL in it)";
        return false;
    }
    if (windows_text::in_device_space(path)) {
        error = refused(path, "a device or a pipe");
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD why = GetLastError();
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) {
            return true;  // the folder is checked when the new file is made in it
        }
        error = path + ": " + windows_text::system_words(why);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = refused(path, "a reparse point (a symbolic link, a junction)");
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = refused(path, "a folder");
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        error = refused(path, "a device");
        return false;
    }
    // A device's name (CON, NUL, COM1) reads as a file's in its attributes: the type of what it
    // opens tells them apart. Opened for its attributes only, the link itself if it is one.
    HANDLE file = CreateFileW(
        wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) {
            return true;  // gone since: nothing stands there
        }
        error = path + ": " + windows_text::system_words(why);
        return false;
    }
    const DWORD type = GetFileType(file);
    CloseHandle(file);
    if (type != FILE_TYPE_DISK) {
        error = refused(path, type == FILE_TYPE_PIPE ? "a pipe" : "a device");
        return false;
    }
    return true;
}

NewFile::~NewFile()
{
    discard();
}

void NewFile::discard()
{
    if (handle_ != nullptr) {
        CloseHandle(handle_);  // the file is removed: its close has nothing to tell
        handle_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::wstring wide;
        if (windows_text::widen(temporary_, wide)) {
            DeleteFileW(wide.c_str());
        }
        temporary_.clear();
    }
}

bool NewFile::open(const std::string& path, std::string& error)
{
    discard();
    failure_.clear();
    path_ = path;
    if (!can_replace(path, error)) {
        return false;
    }
    if (path.empty() || is_separator(path.back())) {
        error = path + ": names a folder, not a file";
        return false;
    }
    // A name of its own in the same folder, so that the move stays on one volume; it begins
    // with a dot and ends with the process id and a random part, so that it collides with no
    // file of the user's and no other run's. CREATE_NEW fails on anything that stands there, a
    // reparse point included, and such a name is passed over.
    std::random_device random;
    DWORD why = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tail[64];
        std::snprintf(tail, sizeof tail, ".%lu.%08x.tmp",
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned>(random()));
        const std::string candidate = folder_part(path) + "." + name_of(path) + tail;
        std::wstring wide;
        if (!windows_text::widen(candidate, wide)) {
            why = ERROR_INVALID_NAME;
            break;
        }
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            handle_ = file;
            temporary_ = candidate;
            return true;
        }
        why = GetLastError();
        if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    error = path + ": " + windows_text::system_words(why);
    return false;
}

bool NewFile::write(const void* data, std::size_t len)
{
    if (!failure_.empty()) {
        return false;
    }
    if (handle_ == nullptr) {
        failure_ = windows_text::system_words(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        const DWORD chunk = len > (1U << 30U) ? (1U << 30U) : static_cast<DWORD>(len);
        DWORD written = 0;
        if (WriteFile(handle_, bytes, chunk, &written, nullptr) == 0) {
            failure_ = windows_text::system_words(GetLastError());
            return false;
        }
        if (written == 0) {
            failure_ = "the write made no progress";
            return false;
        }
        bytes += written;
        len -= written;
    }
    return true;
}

bool NewFile::commit(std::string& error)
{
    const auto fail = [this, &error](const std::string& reason) {
        error = path_ + ": " + reason;
        discard();
        return false;
    };
    if (handle_ == nullptr) {
        return fail(windows_text::system_words(ERROR_INVALID_HANDLE));
    }
    if (!failure_.empty()) {
        return fail(failure_);
    }
    if (FlushFileBuffers(handle_) == 0) {
        return fail(windows_text::system_words(GetLastError()));
    }
    const BOOL closed = CloseHandle(handle_);
    handle_ = nullptr;
    if (closed == 0) {
        return fail(windows_text::system_words(GetLastError()));
    }
    // What stands at the path may have changed since open(): look again, just before.
    std::string refusal;
    if (!can_replace(path_, refusal)) {
        error = refusal;
        discard();
        return false;
    }
    std::wstring target;
    std::wstring temporary;
    if (!windows_text::widen(path_, target) || !windows_text::widen(temporary_, temporary)) {
        return fail(windows_text::system_words(ERROR_INVALID_NAME));
    }
    // Windows refuses to replace a read-only file; refused here as well, so that the rule holds
    // on every implementation of these calls (Wine's would replace it).
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return fail(windows_text::system_words(ERROR_ACCESS_DENIED));
    }
    if (MoveFileExW(temporary.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return fail(windows_text::system_words(GetLastError()));
    }
    temporary_.clear();
    return true;
}

}  // namespace whole_file
