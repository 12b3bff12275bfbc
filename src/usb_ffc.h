// The camera module as the capture tool sees it: its vendor ID, its interface, its three bulk
// endpoints, the command words it takes, and the two operations that talk to it; with them the
// capture file the second one writes and the console lines all three print.
#ifndef USB_FFC_H
#define USB_FFC_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <libusb.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

// Identification and set-up.
constexpr std::uint16_t DEVICE_VID = 0x833C;  // selects the module; the product ID plays no part
constexpr int CONFIG_FIRST = 2;               // selected first ...
constexpr int CONFIG_FINAL = 1;               // ... then this one, which the module runs in
constexpr int INTERFACE_NUM = 0;

// Bulk endpoints of interface 0.
constexpr unsigned char EP_CMD_OUT = 0x03;   // command words, host to module
constexpr unsigned char EP_REPLY_IN = 0x82;  // command replies, module to host
constexpr unsigned char EP_FRAME_IN = 0x81;  // frame stream, module to host

// Command words: 32-bit, least significant byte first on the wire.
constexpr std::uint32_t CMD_FFC = 0x6BB6B672;    // flat-field correction
constexpr std::uint32_t CMD_START = 0x6BB6B673;  // start the frame stream
constexpr std::uint32_t CMD_STOP = 0x6BB6B674;   // stop the frame stream

// Command exchange.
constexpr unsigned int CMD_TIMEOUT_MS = 2000;  // bounds the write, and again the reply read
constexpr int REPLY_READ_LEN = 4096;           // a reply of up to 4096 bytes is taken in one read

// Frame capture.
constexpr unsigned char FRAME_MAGIC[4] = {0x1B, 0xB1, 0xB1, 0x1B};  // starts every frame header
constexpr int FRAME_HEADER_LEN = 28;             // marker, 32-bit frame counter, 20 further bytes
constexpr int HEADER_READ_LEN = 64;              // requested by each read of the header search
constexpr int HEADER_TRIES = 20;                 // most reads in one header search
constexpr int FRAME_READ_LEN = 40000;            // requested by the frame read
constexpr int FRAME_SAVE_LEN = 38428;            // frame bytes kept in the capture file
constexpr unsigned int FRAME_TIMEOUT_MS = 1000;  // bounds every read of a capture

// Waits of the capture sequence, in milliseconds, in the order the sequence takes them.
constexpr int WAIT_AFTER_FFC_PRE_MS = 1000;      // after the first FFC exchange
constexpr int WAIT_AFTER_START_MS = 500;         // after the start exchange
constexpr int WAIT_AFTER_FFC_POST_MS = 1500;     // after the second FFC, before the palm prompt
constexpr int WAIT_BEFORE_BACKGROUND_MS = 3000;  // the step-away prompt's three seconds
constexpr int WAIT_BEFORE_STOP_MS = 100;         // after the halt clears, before the stop command

// Writes one command word on EP_CMD_OUT, reads the reply on EP_REPLY_IN and prints one report
// line headed by label. Returns 0 when a reply was read, else the failing transfer's error code.
int send4(libusb_device_handle* handle, std::uint32_t command, const char* label);

// Takes one frame from the frame stream into the capture file at path (replaced whole, or left
// as it was when the save fails) and prints one report line, the path in it made printable.
// folder: the capture's folder as the run holds it open (the file is then path's last part in
// it, wherever the folder has moved since), or FOLDER_BY_PATH: the folder path names now.
constexpr int FOLDER_BY_PATH = -1;
void grab(libusb_device_handle* handle, const char* path, int folder = FOLDER_BY_PATH);

// Room for a capture file's full path.
constexpr std::size_t CAPTURE_PATH_LEN = 4096;

// The full path of a capture file: folder, a forward slash and name. On Windows an empty folder
// (a build that sets none) is the user's temporary folder as the system reports it, in UTF-8 and
// with forward slashes like every other path of the tool.
void capture_path(char (&path)[CAPTURE_PATH_LEN], const char* folder, const char* name);

// The console: every line of the transcript goes out through say(), formatted as printf does and
// ending with a line feed, and leaves the process at once, into a pipe or a file too, so that the
// palm prompt is seen before the tool waits for Enter. The text is UTF-8 and leaves as the same
// UTF-8 bytes on every system; only a Windows console, which would show those bytes in its own
// code page, is given the same characters as UTF-16 instead. start_console() comes first.
#ifdef _WIN32
// Standard output in binary mode: a line feed stays one byte, as on Linux.
inline void start_console()
{
    _setmode(_fileno(stdout), _O_BINARY);
}

inline void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) == 0) {
        std::vprintf(format, args);
        std::fflush(stdout);
        va_end(args);
        return;
    }
    // Lines are short: a fixed text and at most a path of MAX_PATH characters.
    char line[4096];
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    const int bytes =
        length < static_cast<int>(sizeof line) ? length : static_cast<int>(sizeof line) - 1;
    wchar_t wide[4096];
    const int characters = MultiByteToWideChar(CP_UTF8, 0, line, bytes, wide, 4096);
    DWORD written = 0;
    WriteConsoleW(out, wide, static_cast<DWORD>(characters), &written, nullptr);
}
#else
// Line buffered: each line leaves as it is printed.
inline void start_console()
{
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

inline void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
#endif

#endif
