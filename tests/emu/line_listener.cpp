// A hotplug listener of the tests' own for a line of modules: the real libusb's hotplug
// callbacks for vendor 833c, each arrival and departure printed as one line with what a program
// learns of the module without any traffic to it (bus, port, address, and the serial and product
// strings from sysfs), until SIGINT. With --poll it sees the same through a device list made
// afresh every 20 ms instead, as a program on a system without hotplug events does.
//
//   line_listener [--poll]
//   arrived 1-2 dev 3 serial=SN1 product=reference iserial=3
//   left 1-2 dev 3
//   ended
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include <libusb.h>

namespace {

constexpr int VENDOR = 0x833C;

std::atomic<bool> interrupted{false};

std::string sysfs_attribute(const std::string& device, const char* name)
{
    std::ifstream in("/sys/bus/usb/devices/" + device + "/" + name);
    std::string value;
    if (!std::getline(in, value)) {
        return "(none)";
    }
    return value;
}

std::string sysfs_name(libusb_device* d)
{
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(d, ports, sizeof ports);
    std::string name = std::to_string(libusb_get_bus_number(d)) + "-";
    for (int i = 0; i < n; ++i) {
        name += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    }
    return name;
}

void arrived(libusb_device* d)
{
    const std::string name = sysfs_name(d);
    // The string index the device descriptor gives the serial (0: none), as the kernel reads it.
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(d, &descriptor);
    std::printf("arrived %s dev %d serial=%s product=%s iserial=%d\n", name.c_str(),
                libusb_get_device_address(d), sysfs_attribute(name, "serial").c_str(),
                sysfs_attribute(name, "product").c_str(), descriptor.iSerialNumber);
    std::fflush(stdout);
}

void left(const std::string& name, int address)
{
    std::printf("left %s dev %d\n", name.c_str(), address);
    std::fflush(stdout);
}

// The names of departed devices are kept from their arrival: sysfs has none by then.
std::map<libusb_device*, std::string> names;

int on_hotplug(libusb_context*, libusb_device* d, libusb_hotplug_event event, void*)
{
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        names[d] = sysfs_name(d);
        arrived(d);
    } else {
        left(names[d], libusb_get_device_address(d));
        names.erase(d);
    }
    return 0;
}

int listen_for_hotplug()
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0 || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        std::fprintf(stderr, "line_listener: no hotplug\n");
        return 1;
    }
    libusb_hotplug_callback_handle handle = 0;
    if (libusb_hotplug_register_callback(
            ctx,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, VENDOR, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            on_hotplug, nullptr, &handle) != 0) {
        std::fprintf(stderr, "line_listener: cannot register\n");
        return 1;
    }
    while (!interrupted) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    libusb_hotplug_deregister_callback(ctx, handle);
    libusb_exit(ctx);
    return 0;
}

// Polling: a fresh context for every list, so that nothing depends on hotplug events.
int poll_lists()
{
    std::map<std::string, int> seen;  // sysfs name -> address
    while (!interrupted) {
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) != 0) {
            return 1;
        }
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        std::map<std::string, int> now;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor desc{};
            libusb_get_device_descriptor(list[i], &desc);
            if (desc.idVendor != VENDOR) {
                continue;
            }
            const std::string key =
                sysfs_name(list[i]) + "#" + std::to_string(libusb_get_device_address(list[i]));
            now[key] = libusb_get_device_address(list[i]);
            if (seen.count(key) == 0) {
                arrived(list[i]);
            }
        }
        for (const auto& [key, address] : seen) {
            if (now.count(key) == 0) {
                left(key.substr(0, key.find('#')), address);
            }
        }
        seen = now;
        if (n >= 0) {
            libusb_free_device_list(list, 1);
        }
        libusb_exit(ctx);
        usleep(20000);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, [](int) { interrupted = true; });
    const bool poll = argc > 1 && std::string(argv[1]) == "--poll";
    const int status = poll ? poll_lists() : listen_for_hotplug();
    std::printf("ended\n");
    return status;
}
