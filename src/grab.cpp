// The frame capture: a header search on the frame stream, one frame read, one capture file
// (capture_file.h), one report line. Borrows the device handle; owns its two buffers for one
// call.
#include <cstdio>
#include <cstring>

#include "capture_file.h"
#include "printable.h"
#include "usb_ffc.h"

namespace {

bool starts_with_header(const unsigned char* buffer, int transferred)
{
    return transferred >= FRAME_HEADER_LEN && buffer[0] == FRAME_MAGIC[0] &&
           buffer[1] == FRAME_MAGIC[1] && buffer[2] == FRAME_MAGIC[2] &&
           buffer[3] == FRAME_MAGIC[3];
}

std::uint32_t frame_counter(const unsigned char* header)
{
    return static_cast<std::uint32_t>(header[4]) | static_cast<std::uint32_t>(header[5]) << 8U |
           static_cast<std::uint32_t>(header[6]) << 16U |
           static_cast<std::uint32_t>(header[7]) << 24U;
}

}  // namespace

void capture_path(char (&path)[CAPTURE_PATH_LEN], const char* folder, const char* name)
{
#ifdef _WIN32
    char temp[CAPTURE_PATH_LEN] = {};
    if (folder[0] == '\0') {
        wchar_t wide[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, wide);
        int bytes = length == 0 || length > MAX_PATH
                        ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), temp,
                                              static_cast<int>(sizeof temp) - 1, nullptr, nullptr);
        for (int i = 0; i < bytes; ++i) {
            temp[i] = temp[i] == '\\' ? '/' : temp[i];
        }
        while (bytes > 0 && temp[bytes - 1] == '/') {
            --bytes;
        }
        temp[bytes] = '\0';
        // Without a temporary folder, the current one.
        folder = bytes > 0 ? temp : ".";
    }
#endif
    std::snprintf(path, sizeof path, "%s/%s", folder, name);
}

void grab(libusb_device_handle* handle, const char* path, int folder)
{
    // Both zeroed up front, so that bytes no read delivered reach the file and the counter as
    // zeros, and so that nothing stands between the accepted header read and the frame read.
    unsigned char header[HEADER_READ_LEN] = {};
    unsigned char frame[FRAME_READ_LEN] = {};
    int transferred = 0;

    // Only the byte count and the bytes decide: libusb reports what a failed or timed-out read
    // moved, and such a read is accepted when it holds a whole header.
    for (int tries = 0; tries < HEADER_TRIES; ++tries) {
        libusb_bulk_transfer(handle, EP_FRAME_IN, header, HEADER_READ_LEN, &transferred,
                             FRAME_TIMEOUT_MS);
        if (starts_with_header(header, transferred)) {
            break;
        }
    }

    // Follows the header search at once; its outcome shows in the file alone.
    int frame_transferred = 0;
    libusb_bulk_transfer(handle, EP_FRAME_IN, frame, FRAME_READ_LEN, &frame_transferred,
                         FRAME_TIMEOUT_MS);

    char reason[512];
    const bool saved = save_capture(path, folder, header, frame, reason, sizeof reason);
    // A folder's name can hold anything, a line feed or a terminal's escape sequence too.
    char shown[printable_room(CAPTURE_PATH_LEN)];
    make_printable(path, std::strlen(path), shown, sizeof shown);
    if (!saved) {
        say("save %s failed: %s\n", shown, reason);
        return;
    }
    say("saved %s (cnt=%u)\n", shown, static_cast<unsigned>(frame_counter(header)));
}
