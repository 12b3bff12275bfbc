// The modules attached now (modules.h), on Windows: libusb has no hotplug events there, so the
// watch always polls, every POLL_MS, one context serving every look. libusb on Windows lists the
// devices afresh on each call, and reads the configuration descriptors of a device it does not
// hold yet from the device itself (a GET_DESCRIPTOR request through its hub): each look's list
// is kept until the next, so that a device is asked once when it comes, not ten times a second.
// A module is known by its bus, its ports and its descriptor; the system keeps no strings of it
// that could be read without a word to the module, so product and serial are left empty. A wait
// ends early when the station is told to stop.
#include <windows.h>

#include "modules.h"
#include "signals.h"

namespace station {

ModuleWatch::~ModuleWatch()
{
    if (listed_ != nullptr) {
        libusb_free_device_list(listed_, 1);
    }
    if (context_ != nullptr) {
        libusb_exit(context_);
    }
}

int LIBUSB_CALL ModuleWatch::on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event,
                                        void*)
{
    return 0;  // never registered here
}

bool ModuleWatch::start(bool poll, std::string& error)
{
    (void)poll;  // polling is the only way here
    hotplug_ = false;
    const int result = libusb_init(&context_);
    if (result != 0) {
        error = std::string("libusb init failed: ") + libusb_error_name(result);
        context_ = nullptr;
        return false;
    }
    return true;
}

std::vector<ModuleIdentity> ModuleWatch::modules()
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    std::vector<ModuleIdentity> found = modules_in(list, count);
    if (count >= 0) {
        // The earlier list let go only now: a device in both stays known to the library.
        if (listed_ != nullptr) {
            libusb_free_device_list(listed_, 1);
        }
        listed_ = list;
    }
    return found;
}

// Every look here is the system's list as it is now (there are no hotplug events to trust).
std::vector<ModuleIdentity> ModuleWatch::modules_afresh()
{
    return modules();
}

void ModuleWatch::wait(int timeout_ms, int wake_fd)
{
    (void)wake_fd;  // the stop is an event here, and any stop ends a wait
    const DWORD ms = static_cast<DWORD>(timeout_ms < 0         ? 0
                                        : timeout_ms > POLL_MS ? POLL_MS
                                                               : timeout_ms);
    HANDLE stop = stop_event();
    if (stop != nullptr) {
        WaitForSingleObject(stop, ms);
    } else {
        Sleep(ms);
    }
}

}  // namespace station
