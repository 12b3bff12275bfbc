// The frame capture: a header search on the frame stream, one frame read, one capture file,
// one report line. Borrows the device handle; owns its two buffers and the file for one call.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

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

// Writes all of [data, data + length) to fd. Returns false with errno set on failure.
bool write_all(int fd, const unsigned char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates (or truncates) the capture file and writes both blocks. The file names are fixed and
// may sit in a shared directory, so a symbolic link at the path is refused, never followed.
// Returns 0, or the errno of the call that failed.
int save_capture(const char* path, const unsigned char* header, const unsigned char* frame)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (!write_all(fd, header, FRAME_HEADER_LEN) || !write_all(fd, frame, FRAME_SAVE_LEN)) {
        error = errno;
    }
    // A failed close can be the first sign that the data never reached the disk.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

}  // namespace

void grab(libusb_device_handle* handle, const char* path)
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

    const int error = save_capture(path, header, frame);
    if (error != 0) {
        std::printf("save %s failed: %s\n", path, std::strerror(error));
        return;
    }
    std::printf("saved %s (cnt=%u)\n", path, static_cast<unsigned>(frame_counter(header)));
}
