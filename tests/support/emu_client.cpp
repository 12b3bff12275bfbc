// A plain libusb client for the emulator's own tests: opens the first device of a vendor that
// opens, then runs the operations given on its command line, one report line each.
//
//   emu_client VID [cfg N] [claim N] [out EP HEX TIMEOUT] [in EP LEN TIMEOUT] [halt EP]
//              [release-elsewhere N] [reap-elsewhere EP LEN] [stream EP LEN BYTES] [list]
//
// "release-elsewhere N" opens the device node a second time, as another program would, and asks
// usbfs through that file to release interface N; it prints "release-elsewhere OK" or the errno's
// name.
// "reap-elsewhere EP LEN" submits a read of LEN on EP, lets it end in the device, then opens the
// node a second time and reaps through that file ("reap-elsewhere OK" or the errno's name: only
// the file that submitted an URB may reap it); then the read is reaped as libusb does, and
// printed as "in" is, or "in EP LOST" if it never comes back.
// "list" prints every device in list order as "BUS.ADDR VID:PID". Each transfer prints
// "<op> EP RESULT COUNT [HEX] (MS ms)" with the bytes moved (at most 64 shown).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <libusb.h>

namespace {

// The node of the device behind handle, as another program would open it.
std::string node_of(libusb_device_handle* handle)
{
    libusb_device* device = libusb_get_device(handle);
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    return node;
}

void LIBUSB_CALL transfer_done(libusb_transfer* transfer)
{
    *static_cast<int*>(transfer->user_data) = 1;
}

std::vector<unsigned char> parse_hex(const char* text)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        const char two[3] = {text[i], text[i + 1], '\0'};
        bytes.push_back(static_cast<unsigned char>(std::strtoul(two, nullptr, 16)));
    }
    return bytes;
}

unsigned long number(const char* text)
{
    return std::strtoul(text, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: emu_client VID [ops...]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto vid = static_cast<std::uint16_t>(number(argv[1]));
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        std::printf("init failed\n");
        return 3;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        libusb_device_descriptor d = {};
        libusb_get_device_descriptor(list[i], &d);
        if (argc > 2 && std::strcmp(argv[2], "list") == 0) {
            std::printf("%u.%u %04x:%04x\n", libusb_get_bus_number(list[i]),
                        libusb_get_device_address(list[i]), d.idVendor, d.idProduct);
            continue;
        }
        if (d.idVendor == vid) {
            const int r = libusb_open(list[i], &handle);
            std::printf("open %u.%u %s\n", libusb_get_bus_number(list[i]),
                        libusb_get_device_address(list[i]), r == 0 ? "OK" : libusb_error_name(r));
        }
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    if (handle == nullptr) {
        std::printf("no device\n");
        libusb_exit(ctx);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string op = argv[i];
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        };
        if (op == "cfg" && i + 1 < argc) {
            const int r = libusb_set_configuration(handle, static_cast<int>(number(argv[++i])));
            std::printf("cfg %s\n", r == 0 ? "OK" : libusb_error_name(r));
        } else if (op == "claim" && i + 1 < argc) {
            const int r = libusb_claim_interface(handle, static_cast<int>(number(argv[++i])));
            std::printf("claim %s\n", r == 0 ? "OK" : libusb_error_name(r));
        } else if (op == "release-elsewhere" && i + 1 < argc) {
            unsigned int interface = static_cast<unsigned>(number(argv[++i]));
            const int other = ::open(node_of(handle).c_str(), O_RDWR | O_CLOEXEC);
            const int r = other < 0 ? -1 : ::ioctl(other, USBDEVFS_RELEASEINTERFACE, &interface);
            std::printf("release-elsewhere %s\n", r == 0 ? "OK" : strerrorname_np(errno));
            if (other >= 0) {
                ::close(other);
            }
        } else if (op == "reap-elsewhere" && i + 2 < argc) {
            const auto ep = static_cast<unsigned char>(number(argv[i + 1]));
            std::vector<unsigned char> buffer(number(argv[i + 2]), 0);
            i += 2;
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            int done = 0;
            libusb_fill_bulk_transfer(transfer, handle, ep, buffer.data(),
                                      static_cast<int>(buffer.size()), transfer_done, &done, 0);
            if (libusb_submit_transfer(transfer) != 0) {
                std::printf("reap-elsewhere submit failed\n");
                return 4;
            }
            ::usleep(300 * 1000);  // it ends in the device meanwhile
            const int other = ::open(node_of(handle).c_str(), O_RDWR | O_CLOEXEC);
            void* reaped = nullptr;
            const int r = other < 0 ? -1 : ::ioctl(other, USBDEVFS_REAPURBNDELAY, &reaped);
            std::printf("reap-elsewhere %s\n", r == 0 ? "OK" : strerrorname_np(errno));
            if (other >= 0) {
                ::close(other);
            }
            const auto until = start + std::chrono::seconds(3);
            while (done == 0 && std::chrono::steady_clock::now() < until) {
                timeval tick = {0, 100 * 1000};
                libusb_handle_events_timeout_completed(ctx, &tick, &done);
            }
            if (done == 0) {
                std::printf("in 0x%02x LOST\n", ep);  // another file took it: it never ends here
                std::_Exit(5);
            }
            std::printf("in 0x%02x %s %d ", ep,
                        transfer->status == LIBUSB_TRANSFER_COMPLETED ? "OK" : "FAILED",
                        transfer->actual_length);
            for (int b = 0; b < transfer->actual_length && b < 64; ++b) {
                std::printf("%02x", buffer[static_cast<std::size_t>(b)]);
            }
            std::printf("\n");
            libusb_free_transfer(transfer);
        } else if (op == "halt" && i + 1 < argc) {
            const int r = libusb_clear_halt(handle, static_cast<unsigned char>(number(argv[++i])));
            std::printf("halt %s\n", r == 0 ? "OK" : libusb_error_name(r));
        } else if ((op == "out" || op == "in") && i + 3 < argc) {
            const auto ep = static_cast<unsigned char>(number(argv[i + 1]));
            std::vector<unsigned char> buffer;
            if (op == "out") {
                buffer = parse_hex(argv[i + 2]);
            } else {
                buffer.assign(number(argv[i + 2]), 0);
            }
            const auto timeout = static_cast<unsigned>(number(argv[i + 3]));
            i += 3;
            int moved = 0;
            const int r = libusb_bulk_transfer(handle, ep, buffer.data(),
                                               static_cast<int>(buffer.size()), &moved, timeout);
            std::printf("%s 0x%02x %s %d", op.c_str(), ep, r == 0 ? "OK" : libusb_error_name(r),
                        moved);
            if (op == "in") {
                std::printf(" ");
                for (int b = 0; b < moved && b < 64; ++b) {
                    std::printf("%02x", buffer[static_cast<std::size_t>(b)]);
                }
            }
            std::printf(" (%.1f ms)\n", elapsed());
        } else if (op == "stream" && i + 3 < argc) {
            // Reads of LEN from EP until BYTES have moved or one fails: one line at the end.
            const auto ep = static_cast<unsigned char>(number(argv[i + 1]));
            std::vector<unsigned char> buffer(number(argv[i + 2]), 0);
            const unsigned long long bytes = std::strtoull(argv[i + 3], nullptr, 0);
            i += 3;
            unsigned long long total = 0;
            unsigned long reads = 0;
            int r = 0;
            while (total < bytes && r == 0) {
                int moved = 0;
                r = libusb_bulk_transfer(handle, ep, buffer.data(), static_cast<int>(buffer.size()),
                                         &moved, 2000);
                total += static_cast<unsigned long long>(moved);
                ++reads;
            }
            std::printf("stream 0x%02x %s %lu reads %llu bytes (%.1f ms)\n", ep,
                        r == 0 ? "OK" : libusb_error_name(r), reads, total, elapsed());
        } else {
            std::printf("bad op %s\n", op.c_str());
        }
    }
    libusb_close(handle);
    libusb_exit(ctx);
    return 0;
}
