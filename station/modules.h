// The modules attached now (vendor 833c), as the station sees them without a word to them: the
// library's device list (bus, ports, descriptor) and, on Linux, the strings sysfs already holds.
// It learns of changes from the library's hotplug events where the system gives them (checked by
// a fresh look each second: where they do not come after all, it falls back; hotplug_check.h),
// and by looking again at a short interval otherwise.
#ifndef STATION_MODULES_H
#define STATION_MODULES_H

#include <cstddef>
#include <string>
#include <vector>

#include <chrono>
#include <climits>

#include <libusb.h>

#include "hotplug_check.h"
#include "records.h"

namespace station {

constexpr std::uint16_t MODULE_VENDOR = 0x833C;

// The modules among the library's device list of count devices, in its order: their bus, ports,
// address and ids, from the descriptors the system keeps (no transfer to a device). The strings
// are each system's own to add.
std::vector<ModuleIdentity> modules_in(libusb_device* const* list, std::ptrdiff_t count);

class ModuleWatch {
public:
    ModuleWatch() = default;
    ModuleWatch(const ModuleWatch&) = delete;
    ModuleWatch& operator=(const ModuleWatch&) = delete;
    ~ModuleWatch();

    // poll: look again every POLL_MS instead of taking hotplug events. False with the reason.
    bool start(bool poll, std::string& error);
    bool hotplug() const { return hotplug_; }
    // Whether modules() may give another list: a hotplug event came since the last call, or
    // the fresh look is due (always, when polling).
    bool changed() const
    {
        return changed_ || !hotplug_ || check_.due(std::chrono::steady_clock::now());
    }

    // The modules attached now, in the library's list order.
    std::vector<ModuleIdentity> modules();
    // The same, from a look of its own at the system's list, whatever the hotplug events have
    // said so far (they may come late, or not at all): for a decision that must not rest on them.
    std::vector<ModuleIdentity> modules_afresh();

    // Waits until the list may have changed, wake_fd is readable, or timeout_ms has passed. (On
    // Windows, where it polls: at most POLL_MS, ended early by the station's stop event,
    // signals.h; wake_fd is not used there.)
    void wait(int timeout_ms, int wake_fd);

    static constexpr int POLL_MS = 100;
    // Whether the watch found the hotplug events missing and looks afresh every POLL_MS now;
    // true once, for the station to say so.
    bool fell_back()
    {
        const bool was = fell_back_;
        fell_back_ = false;
        return was;
    }

private:
    static int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event,
                                      void* self);
    libusb_context* context_ = nullptr;
    bool hotplug_ = false;
    libusb_hotplug_callback_handle callback_{};
    bool changed_ = true;
    bool registered_ = false;
    bool fell_back_ = false;
    HotplugCheck check_{std::chrono::steady_clock::now()};
#ifdef _WIN32
    // The last look's list, kept until the next (modules_windows.cpp).
    libusb_device** listed_ = nullptr;
#endif
};

}  // namespace station

#endif
