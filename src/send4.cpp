// The command exchange: one command word out, one reply in, one report line.
// Borrows the device handle; owns only the command bytes and the reply buffer of one call.
#include "usb_ffc.h"

namespace {

std::uint32_t le32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
           static_cast<std::uint32_t>(bytes[2]) << 16U |
           static_cast<std::uint32_t>(bytes[3]) << 24U;
}

}  // namespace

int send4(libusb_device_handle* handle, std::uint32_t command, const char* label)
{
    unsigned char message[4] = {
        static_cast<unsigned char>(command & 0xFFU),
        static_cast<unsigned char>((command >> 8U) & 0xFFU),
        static_cast<unsigned char>((command >> 16U) & 0xFFU),
        static_cast<unsigned char>((command >> 24U) & 0xFFU),
    };
    // The write's byte count is deliberately not looked at: only its result decides.
    int written = 0;
    const int write_result =
        libusb_bulk_transfer(handle, EP_CMD_OUT, message, sizeof message, &written, CMD_TIMEOUT_MS);
    if (write_result != 0) {
        say("[%s] WRITE %08x failed: %s\n", label, static_cast<unsigned>(command),
            libusb_error_name(write_result));
        return write_result;
    }

    // Zeroed, so that a reply shorter than four bytes shows zeros in the reply word.
    unsigned char reply[REPLY_READ_LEN] = {};
    int received = 0;
    const int read_result =
        libusb_bulk_transfer(handle, EP_REPLY_IN, reply, REPLY_READ_LEN, &received, CMD_TIMEOUT_MS);
    if (read_result != 0) {
        say("[%s] READ after %08x: %s\n", label, static_cast<unsigned>(command),
            libusb_error_name(read_result));
        return read_result;
    }

    say("[%s] cmd %08x -> %08x (%d bytes)\n", label, static_cast<unsigned>(command),
        static_cast<unsigned>(le32(reply)), received);
    return 0;
}
