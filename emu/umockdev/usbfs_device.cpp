#include "usbfs_device.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include "descriptors.h"
#include "setup.h"

namespace emu {

namespace {

// usbdevfs capabilities reported at open: no packet size limit and bulk scatter-gather, so that
// libusb submits one URB per transfer, as on a modern kernel.
constexpr std::uint32_t CAPABILITIES =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

constexpr unsigned INTERFACES = 1;  // interface 0 only

const char* ioctl_name(unsigned long request)
{
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: return "GET_CAPABILITIES";
        case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
        case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
        case USBDEVFS_SUBMITURB: return "SUBMITURB";
        case USBDEVFS_REAPURB: return "REAPURB";
        case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
        case USBDEVFS_DISCARDURB: return "DISCARDURB";
        case USBDEVFS_RESET: return "RESET";
        case USBDEVFS_CONNECTINFO: return "CONNECTINFO";
        case USBDEVFS_GETDRIVER: return "GETDRIVER";
        case USBDEVFS_IOCTL: return "IOCTL";
        case USBDEVFS_DISCONNECT_CLAIM: return "DISCONNECT_CLAIM";
        default: return "UNKNOWN";
    }
}

// Reads an unsigned int that the ioctl's argument points to.
unsigned read_uint_arg(UMockdevIoctlData* arg)
{
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    unsigned value = 0;
    if (d != nullptr) {
        std::memcpy(&value, d->data, sizeof value);
        umockdev_ioctl_data_unref(d);
    }
    return value;
}

std::uint8_t submitted_endpoint(UMockdevIoctlData* arg)
{
    std::uint8_t endpoint = 0;
    if (UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr)) {
        endpoint = reinterpret_cast<const usbdevfs_urb*>(d->data)->endpoint;
        umockdev_ioctl_data_unref(d);
    }
    return endpoint;
}

}  // namespace

UsbfsDevice::UsbfsDevice(Shared& shared, int index, const Module& module, int busnum, int devnum,
                         int port)
    : shared_(shared),
      module_(module, DeviceLog{&shared.log, index, busnum, devnum}),
      node_(busnum, devnum, port),
      claims_(INTERFACES),
      claim_errno_(module.claim_errno)
{
}

UsbfsDevice::~UsbfsDevice()
{
    for (auto& [id, urb] : urbs_) {
        release(urb, /*at_teardown=*/true);
    }
    // As for an URB's owner: a file still open at teardown is umockdev's to end.
    for (UMockdevIoctlClient* client : opens_) {
        if (!umockdev_ioctl_client_get_connected(client)) {
            g_object_unref(client);
        }
    }
}

void UsbfsDevice::unplug(Clock::time_point now)
{
    module_.unplug(now);
    tick(now);
}

bool UsbfsDevice::opened_and_closed() const
{
    return !opens_.empty() && std::none_of(opens_.begin(), opens_.end(), [](auto* client) {
        return umockdev_ioctl_client_get_connected(client) != FALSE;
    });
}

bool UsbfsDevice::held_open() const
{
    return std::any_of(opens_.begin(), opens_.end(), [](auto* client) {
        return umockdev_ioctl_client_get_connected(client) != FALSE;
    });
}

// at_teardown: a client still connected when the testbed ends is umockdev's to end (its last
// reference dropped here would destroy it with its stream open). While a file is open,
// umockdev holds its client too, so that dropping ours is safe at any other time.
void UsbfsDevice::release(Urb& urb, bool at_teardown)
{
    if (urb.buffer != nullptr) {
        umockdev_ioctl_data_unref(urb.buffer);
    }
    if (urb.data != nullptr) {
        umockdev_ioctl_data_unref(urb.data);
    }
    if (urb.owner != nullptr && !(at_teardown && umockdev_ioctl_client_get_connected(urb.owner))) {
        g_object_unref(urb.owner);
    }
    urb.buffer = urb.data = nullptr;
    urb.owner = nullptr;
}

void UsbfsDevice::attach()
{
    node_.attach(shared_.testbed, module_.module(), G_CALLBACK(&UsbfsDevice::on_ioctl), this);
}

void UsbfsDevice::tick(Clock::time_point now)
{
    for (Finished& f : module_.advance(now)) {
        ready_.push_back(std::move(f));
    }
    node_.set_reapable(!ready_.empty());
}

gboolean UsbfsDevice::on_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client,
                               gpointer self)
{
    return static_cast<UsbfsDevice*>(self)->handle(client);
}

void UsbfsDevice::log_ioctl(const char* name, long value, int result, Clock::time_point now)
{
    Event e;
    e.type = Event::Type::Ioctl;
    e.time = now;
    e.ioctl = name;
    e.value = value;
    e.result = result;
    module_.log().add(std::move(e));
}

gboolean UsbfsDevice::handle(UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(shared_.mutex);
    if (shared_.stopping) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (shared_.worker == nullptr) {
        shared_.worker = g_main_context_ref_thread_default();
    }
    const Clock::time_point now = Clock::now();
    tick(now);
    end_urbs_of_closed_files(now);

    const bool gone = module_.unplugged();
    long result = 0;
    int error = 0;
    long value = 0;
    bool logged = false;
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            module_.opened(now);
            if (std::find(opens_.begin(), opens_.end(), client) == opens_.end()) {
                opens_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
            }
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            if (d != nullptr) {
                std::memcpy(d->data, &CAPABILITIES, sizeof CAPABILITIES);
                umockdev_ioctl_data_unref(d);
            }
            value = CAPABILITIES;
            break;
        }
        case USBDEVFS_SETCONFIGURATION:
            logged = true;
            error = set_configuration(read_uint_arg(arg), now);
            break;
        case USBDEVFS_CLAIMINTERFACE:
            value = read_uint_arg(arg);
            if (!gone) {
                error = claim_errno_ != 0 ? claim_errno_
                                          : claims_.claim(static_cast<unsigned>(value), client);
            }
            break;
        case USBDEVFS_RELEASEINTERFACE:
            value = read_uint_arg(arg);
            if (!gone) {
                error = claims_.release(static_cast<unsigned>(value), client);
            }
            break;
        case USBDEVFS_CLEAR_HALT:
            logged = true;
            error = clear_halt(read_uint_arg(arg), client, now);
            break;
        case USBDEVFS_SUBMITURB:
            logged = true;
            submit(arg, client, now, result, error);
            break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            logged = true;
            reap(arg, client, now, result, error);
            break;
        case USBDEVFS_DISCARDURB:
            logged = true;
            discard(arg, client, now, result, error);
            break;
        default: error = ENOTTY; break;
    }
    if (error != 0) {
        result = -1;
    }
    if (gone && !logged && request != USBDEVFS_GET_CAPABILITIES) {
        result = -1;
        error = ENODEV;
    }
    if (!logged) {
        log_ioctl(ioctl_name(request), value, result < 0 ? -error : 0, now);
    }
    tick(now);
    shared_.wake.notify_all();
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

// SETCONFIGURATION: the control transfer, unless usbfs refuses it first.
int UsbfsDevice::set_configuration(long value, Clock::time_point now)
{
    const ControlRequest request = emu::set_configuration(static_cast<std::uint16_t>(value));
    int error = 0;
    if (module_.unplugged()) {
        error = ENODEV;
    } else if (claims_.any()) {
        error = EBUSY;  // usbfs does not touch a device whose interfaces are claimed, by any file
    }
    if (error != 0) {
        module_.refused(request, -error, now);
        return error;
    }
    if (module_.control(request, now).status != 0) {
        return EPIPE;
    }
    node_.set_configuration(value);
    return 0;
}

// CLEAR_HALT: the control transfer on an endpoint of the claimed interface (claimed on the way).
int UsbfsDevice::clear_halt(long endpoint, UMockdevIoctlClient* client, Clock::time_point now)
{
    const ControlRequest request = emu::clear_halt(static_cast<std::uint16_t>(endpoint));
    int error = 0;
    if (module_.unplugged()) {
        error = ENODEV;
    } else if (!has_endpoint(static_cast<std::uint8_t>(endpoint))) {
        error = ENOENT;  // usbfs finds no interface with that endpoint
    } else {
        error = claims_.claim(0, client);
    }
    if (error != 0) {
        module_.refused(request, -error, now);
        return error;
    }
    module_.control(request, now);  // a module clears the halt of any endpoint it has
    return 0;
}

// Closing a file kills its URBs: the module sees them cancelled, and no one reaps them.
void UsbfsDevice::end_urbs_of_closed_files(Clock::time_point now)
{
    for (auto it = urbs_.begin(); it != urbs_.end();) {
        if (umockdev_ioctl_client_get_connected(it->second.owner)) {
            ++it;
            continue;
        }
        const std::uint64_t id = it->first;
        module_.forget(id, now);
        ready_.erase(std::remove_if(ready_.begin(), ready_.end(),
                                    [&](const Finished& f) { return f.id == id; }),
                     ready_.end());
        release(it->second);
        it = urbs_.erase(it);
    }
}

// A submit usbfs refuses: logged with the URB's endpoint and length, so that a log shows what
// the host still tried.
void UsbfsDevice::log_refused_submit(UMockdevIoctlData* arg, int error, Clock::time_point now)
{
    Event e;
    e.type = Event::Type::Ioctl;
    e.time = now;
    e.ioctl = "SUBMITURB";
    e.result = -error;
    if (UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr)) {
        const auto* raw = reinterpret_cast<const usbdevfs_urb*>(d->data);
        e.value = raw->endpoint;
        e.endpoint = raw->endpoint;
        e.length = raw->buffer_length;
        umockdev_ioctl_data_unref(d);
    }
    module_.log().add(std::move(e));
}

void UsbfsDevice::submit(UMockdevIoctlData* arg, UMockdevIoctlClient* client, Clock::time_point now,
                         long& result, int& error)
{
    if (module_.unplugged()) {
        error = ENODEV;
    } else if (!has_endpoint(submitted_endpoint(arg))) {
        error = ENOENT;  // usbfs finds no interface with that endpoint
    } else {
        error = claims_.claim(0, client);
    }
    if (error != 0) {
        result = -1;
        log_refused_submit(arg, error, now);
        return;
    }
    Urb urb;
    urb.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urb.data == nullptr) {
        result = -1;
        error = EFAULT;
        return;
    }
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    urb.owner = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    urb.address = urb.data->client_addr;
    urb.endpoint = raw->endpoint;
    urb.length = raw->buffer_length;
    if (urb.length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(urb.length), nullptr);
    }
    Bytes data;
    if ((urb.endpoint & 0x80U) == 0 && urb.buffer != nullptr) {
        data.assign(urb.buffer->data, urb.buffer->data + urb.length);
    }
    const std::uint64_t id =
        module_.submit(urb.address, urb.endpoint, urb.length, std::move(data), now);
    urbs_.emplace(id, urb);
}

void UsbfsDevice::reap(UMockdevIoctlData* arg, UMockdevIoctlClient* client, Clock::time_point now,
                       long& result, int& error)
{
    // The oldest of this file's ended URBs.
    const auto mine = std::find_if(ready_.begin(), ready_.end(), [&](const Finished& f) {
        const auto it = urbs_.find(f.id);
        return it != urbs_.end() && it->second.owner == client;
    });
    if (mine == ready_.end()) {
        result = -1;
        error = module_.unplugged() ? ENODEV : EAGAIN;
        return;  // empty reaps are not logged: libusb makes one after every completion
    }
    const Finished f = std::move(*mine);
    ready_.erase(mine);
    const auto it = urbs_.find(f.id);
    Urb urb = it->second;
    urbs_.erase(it);

    const bool in = (urb.endpoint & 0x80U) != 0;
    if (in && f.actual > 0 && urb.buffer != nullptr) {
        std::memcpy(urb.buffer->data, f.data.data(), f.data.size());
    }
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    raw->status = f.status;
    raw->actual_length = f.actual;

    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (slot != nullptr) {
        umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
        umockdev_ioctl_data_unref(slot);
    }

    module_.reaped(f, now);
    release(urb);
}

void UsbfsDevice::discard(UMockdevIoctlData* arg, UMockdevIoctlClient* client,
                          Clock::time_point now, long& result, int& error)
{
    std::uint64_t address = 0;
    std::memcpy(&address, arg->data, sizeof(void*));
    const auto it = std::find_if(urbs_.begin(), urbs_.end(), [&](const auto& entry) {
        return entry.second.address == address && entry.second.owner == client;
    });
    std::optional<std::uint64_t> id;
    if (it != urbs_.end()) {
        id = it->first;
    }
    if (!module_.discard(id, address, now)) {
        result = -1;
        error = EINVAL;  // already completed, or unknown: the kernel says the same
    }
}

}  // namespace emu
