// The gadget transport: serves one emulated camera module (attached_module.h) as a real USB
// device through the kernel's gadgetfs, so that a USB host (another machine on a board's device
// port, or the same kernel through dummy_hcd) enumerates it and drives it with its own usbcore and
// libusb.
//
// The device side sees less than a host-side transport: the controller answers the standard
// requests it handles itself (SET_ADDRESS, GET_STATUS, SET/CLEAR_FEATURE, most descriptors), and
// a bulk IN endpoint offers data before the host asks for it. So each IN endpoint keeps one
// transfer with the module at a time; the bytes it completes with wait in the controller until
// the host reads them, and the next transfer is asked for once they are taken (the attached
// module's ask(), logged from the moment its bytes are offered). A stall halts the
// controller's endpoint, which then answers the host with -EPIPE until the host clears the halt
// (the controller does that without telling the device). The log holds what the device saw:
// the control requests handed to it, each OUT transfer as it arrived, each IN transfer from the
// moment its bytes were offered to the moment the host took them.
//
// A served transport (served_transport.h): serve() runs a poll loop over the controller file, the
// endpoints' I/O (each on a thread of its own, endpoint_io.h) and the module's timers until stop();
// the module is driven from it alone.
#ifndef EMU_GADGET_GADGET_DEVICE_H
#define EMU_GADGET_GADGET_DEVICE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "event_log.h"
#include "module.h"
#include "served_transport.h"

namespace emu::gadget {

// Where gadgetfs is mounted.
constexpr const char* MOUNT = "/dev/gadget";

struct GadgetLimits {
    std::size_t max_log_bytes = 256U << 20U;  // the traffic log's events and their data
};

class GadgetDevice : public ServedTransport {
public:
    // Writes the module's descriptors to the controller file udc of mount, which binds
    // gadgetfs to that controller: from then on a host can enumerate the module. The file is
    // opened without following a link or waiting (a FIFO), and written only once it is known to
    // be gadgetfs's. Throws std::runtime_error, saying why, when it cannot.
    GadgetDevice(const Module& module, const std::string& udc, const std::string& mount = MOUNT,
                 GadgetLimits limits = {});
    // Unbinds: the host sees the device go.
    ~GadgetDevice() override;
    GadgetDevice(const GadgetDevice&) = delete;
    GadgetDevice& operator=(const GadgetDevice&) = delete;

    void serve() override;
    void stop() override;
    const EventLog& log() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Why udc cannot be served as a controller file of mount, or "" when it can: udc must be a
// plain name (no folder, not "." or ".."), one of the files in mount, and mount a gadgetfs.
// Looks, and opens nothing.
std::string controller_refusal(const std::string& udc, const std::string& mount = MOUNT);

// The controller files of a gadgetfs mount, sorted: before a program binds it, gadgetfs holds
// one, named after the controller's driver (dummy_udc, musb-hdrc, 20980000.usb, ...).
std::vector<std::string> controllers(const std::string& mount = MOUNT);

}  // namespace emu::gadget

#endif
