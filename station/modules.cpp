#include "modules.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

namespace {

// A sysfs attribute of the device at LOCATION, as the kernel read it at enumeration: at most
// 255 bytes, its line feed dropped; "" when there is none. Never waits on what stands there.
std::string sysfs_string(const std::string& location, const char* attribute)
{
#ifdef __linux__
    const std::string path = "/sys/bus/usb/devices/" + location + "/" + attribute;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return "";
    }
    struct stat st {};
    char text[256];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        got = ::read(fd, text, sizeof text - 1);
    }
    ::close(fd);
    if (got <= 0) {
        return "";
    }
    std::string value(text, static_cast<std::size_t>(got));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\0')) {
        value.pop_back();
    }
    return value;
#else
    (void)location;
    (void)attribute;
    return "";
#endif
}

std::vector<ModuleIdentity> list_modules(libusb_context* context)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    std::vector<ModuleIdentity> found = modules_in(list, count);
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    for (ModuleIdentity& m : found) {
        const std::string location = m.location();
        m.product = sysfs_string(location, "product");
        m.serial = sysfs_string(location, "serial");
        m.manufacturer = sysfs_string(location, "manufacturer");
    }
    return found;
}

}  // namespace

ModuleWatch::~ModuleWatch()
{
    if (context_ != nullptr) {
        if (registered_) {
            libusb_hotplug_deregister_callback(context_, callback_);
        }
        libusb_exit(context_);
    }
}

int LIBUSB_CALL ModuleWatch::on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event,
                                        void* self)
{
    static_cast<ModuleWatch*>(self)->changed_ = true;
    return 0;  // stay registered
}

bool ModuleWatch::start(bool poll, std::string& error)
{
    if (poll || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
        // Each look is a context of its own, so that the library lists the devices afresh.
        hotplug_ = false;
        return true;
    }
    const int result = libusb_init(&context_);
    if (result != 0) {
        error = std::string("libusb init failed: ") + libusb_error_name(result);
        context_ = nullptr;
        return false;
    }
    const int registered = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, MODULE_VENDOR, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        &ModuleWatch::on_hotplug, this, &callback_);
    if (registered != 0) {
        error = std::string("libusb hotplug failed: ") + libusb_error_name(registered);
        return false;
    }
    hotplug_ = true;
    registered_ = true;
    check_ = HotplugCheck(std::chrono::steady_clock::now());
    return true;
}

namespace {

std::vector<ModuleIdentity> fresh_list()
{
    libusb_context* fresh = nullptr;
    if (libusb_init(&fresh) != 0) {
        return {};
    }
    std::vector<ModuleIdentity> found = list_modules(fresh);
    libusb_exit(fresh);
    return found;
}

bool same_lists(const std::vector<ModuleIdentity>& a, const std::vector<ModuleIdentity>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].same_as(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<ModuleIdentity> ModuleWatch::modules()
{
    if (!hotplug_) {
        return fresh_list();
    }
    changed_ = false;
    std::vector<ModuleIdentity> found = list_modules(context_);
    // A system whose hotplug events never come (a container without them, an emulated bus)
    // keeps the library's list as it was at the start; one whose events come a moment after
    // sysfs shows the change (udev's lag) disagrees only for that moment. A fresh look now and
    // then tells the two apart: the check decides which list to trust.
    const auto now = std::chrono::steady_clock::now();
    if (!check_.due(now)) {
        return found;
    }
    std::vector<ModuleIdentity> fresh = fresh_list();
    switch (check_.looked(same_lists(found, fresh), now)) {
        case HotplugCheck::Trust::Events: return found;
        case HotplugCheck::Trust::FreshLook: return fresh;
        case HotplugCheck::Trust::GiveUp: break;
    }
    hotplug_ = false;
    fell_back_ = true;
    return fresh;
}

std::vector<ModuleIdentity> ModuleWatch::modules_afresh()
{
    return fresh_list();
}

void ModuleWatch::wait(int timeout_ms, int wake_fd)
{
    std::vector<pollfd> fds;
    fds.push_back({wake_fd, POLLIN, 0});
    if (hotplug_) {
        if (changed_) {
            return;
        }
        const libusb_pollfd** own = libusb_get_pollfds(context_);
        for (const libusb_pollfd** p = own; p != nullptr && *p != nullptr; ++p) {
            fds.push_back({(*p)->fd, (*p)->events, 0});
        }
        libusb_free_pollfds(own);
    }
    // Looking afresh, for good or while in doubt of the events.
    if ((!hotplug_ || check_.in_doubt()) && timeout_ms > POLL_MS) {
        timeout_ms = POLL_MS;
    }
    ::poll(fds.data(), fds.size(), timeout_ms);
    if (hotplug_) {
        timeval now{0, 0};
        libusb_handle_events_timeout_completed(context_, &now, nullptr);
    }
}

}  // namespace station
