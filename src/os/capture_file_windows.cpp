// The capture file on Windows (capture_file.h): written into a new file of the save's own beside
// the capture, flushed, moved onto it with the move written through. Owns the new file for one
// call. (No leftovers pass here: a new file left by a cut stays, under a name no capture has.)
#include <cstdio>

#include "capture_file.h"
#include "usb_ffc.h"

namespace {

// Room for a path as the system's file calls take it.
constexpr int CAPTURE_WIDE_LEN = 1024;

// Writes all of [data, data + length) to file. Returns false with the system's error set.
bool write_all(HANDLE file, const unsigned char* data, DWORD length)
{
    while (length > 0) {
        DWORD written = 0;
        if (WriteFile(file, data, length, &written, nullptr) == 0) {
            return false;
        }
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

// The UTF-8 text as the UTF-16 that the system's file calls take.
bool widen(const char* text, wchar_t (&wide)[CAPTURE_WIDE_LEN])
{
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, CAPTURE_WIDE_LEN) > 0;
}

// Creates a new, empty file of this call's own beside the capture, named
// ".NAME.PID-NONCE.tmp": never a capture's name, never another running tool's, and never
// anything that already stands in the folder (a name that is taken is passed over). A reparse
// point is never followed. Returns its handle with its name in temp, or INVALID_HANDLE_VALUE
// with the system's error set.
HANDLE create_temporary(const char* path, wchar_t (&temp)[CAPTURE_WIDE_LEN])
{
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\') {
            name = c + 1;
        }
    }
    constexpr int ATTEMPTS = 100;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // Hard to foresee, so that names planted in advance cannot make every attempt fail.
        LARGE_INTEGER now = {};
        QueryPerformanceCounter(&now);
        const auto nonce = static_cast<unsigned int>(now.QuadPart) ^
                           (static_cast<unsigned int>(attempt) * 0x9E3779B9U);
        char narrow[CAPTURE_WIDE_LEN];
        const int length = std::snprintf(narrow, sizeof narrow, "%.*s.%s.%lu-%08x.tmp",
                                         static_cast<int>(name - path), path, name,
                                         static_cast<unsigned long>(GetCurrentProcessId()), nonce);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof narrow ||
            !widen(narrow, temp)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE file = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE ||
            (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) {
            return file;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// As on Linux: both blocks into a new file of its own beside path, flushed to the disk, then
// moved onto path, replacing whatever stands there (a reparse point itself, never what it
// points to), or failing and leaving it as it was (a folder, a read-only file, an entry the user
// may not replace). On any failure the new file is removed again. Returns 0, or the system's
// error code.
DWORD write_capture(const char* path, const unsigned char* header, const unsigned char* frame)
{
    wchar_t target[CAPTURE_WIDE_LEN];
    if (!widen(path, target)) {
        return GetLastError();
    }
    wchar_t temp[CAPTURE_WIDE_LEN];
    HANDLE file = create_temporary(path, temp);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD error = 0;
    if (!write_all(file, header, FRAME_HEADER_LEN) || !write_all(file, frame, FRAME_SAVE_LEN) ||
        FlushFileBuffers(file) == 0) {
        error = GetLastError();
    }
    if (CloseHandle(file) == 0 && error == 0) {
        error = GetLastError();
    }
    // Windows refuses to replace a read-only file; refused here as well, so that the capture
    // file keeps to that rule on every implementation of these calls (Wine's would replace it).
    const DWORD attributes = GetFileAttributesW(target);
    if (error == 0 && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        error = ERROR_ACCESS_DENIED;
    }
    if (error == 0 &&
        MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        error = GetLastError();
    }
    if (error != 0) {
        DeleteFileW(temp);
    }
    return error;
}

}  // namespace

bool save_capture(const char* path, int folder, const unsigned char* header,
                  const unsigned char* frame, char* reason, std::size_t reason_size)
{
    (void)folder;  // always by path here
    const DWORD error = write_capture(path, header, frame);
    if (error == 0) {
        return true;
    }
    // The system's own words, in the user's language, without the line end it puts after them.
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text / sizeof text[0], nullptr);
    while (length > 0 &&
           (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) {
        --length;
    }
    const int bytes =
        length == 0 ? 0
                    : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), reason,
                                          static_cast<int>(reason_size) - 1, nullptr, nullptr);
    if (bytes <= 0) {
        std::snprintf(reason, reason_size, "system error %lu", static_cast<unsigned long>(error));
        return false;
    }
    reason[bytes] = '\0';
    return false;
}
