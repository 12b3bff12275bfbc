// What the kernel's gadgetfs (/dev/gadget, linux/usb/gadgetfs.h) takes and gives, as plain data:
// the descriptors written to the controller's file and to each endpoint's file, the events read
// from the controller's file, and the endpoint files a controller offers. No file is opened here
// (gadget_device.h does that), so that all of it is tested without a gadget controller.
#ifndef EMU_GADGET_GADGETFS_H
#define EMU_GADGET_GADGETFS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "behaviour.h"
#include "module.h"

namespace emu::gadget {

// What statfs says of a gadgetfs mount (f_type), as the kernel's gadgetfs sets it.
constexpr long GADGETFS_MAGIC = 0xaee71ee7L;

// gadgetfs takes one configuration only; the module's configuration 1 is the one served.
constexpr int CONFIGURATION = 1;
// Bulk endpoints at full speed (the descriptors gadgetfs wants beside the high-speed ones).
constexpr int FULL_SPEED_PACKET = 64;

// The controller file's first write: tag 0, the full-speed configuration, the high-speed one,
// then the device descriptor with one configuration.
Bytes device_setup(const Module& module);

// An endpoint file's first write: tag 1, the endpoint's full-speed descriptor, then its
// high-speed one.
Bytes endpoint_setup(std::uint8_t endpoint);

// The files a controller's endpoint may be behind, best first: the numbered name of the
// address (a controller whose hardware endpoint number is the address, e.g. "ep3out"), with the
// transfer type (dummy_hcd's "ep2in-bulk"), then dummy_hcd's direction-only OUT endpoint
// ("ep-aout").
std::vector<std::string> endpoint_files(std::uint8_t endpoint);

// The first of names that present lists, or "" if none is.
std::string first_present(const std::vector<std::string>& names,
                          const std::vector<std::string>& present);

// One event read from the controller's file (struct usb_gadgetfs_event: 8 bytes of data, then
// a 32-bit type in host order).
struct Ep0Event {
    enum class Type { Nop, Connect, Disconnect, Setup, Suspend, Unknown };
    Type type = Type::Nop;
    ControlRequest setup;  // Setup
    int speed = 0;         // Connect: enum usb_device_speed
    std::uint32_t raw_type = 0;
};
constexpr std::size_t EP0_EVENT_LEN = 12;

// The events of one read, in order; a trailing part of an event is not one.
std::vector<Ep0Event> parse_events(const std::uint8_t* bytes, std::size_t size);

// Whether a failed read of the controller file's events (errno error) ends the serving. Not
// EAGAIN or EINTR (no event yet), nor EIDRM: the host gave up on a control request, and the next
// event follows.
bool ep0_read_fatal(int error);

// How the bytes an IN endpoint offered to the host ended, from the result of the controller's
// I/O: the bytes the host took (the first result of offered; a host may take fewer than were
// offered), or -errno with none taken. id and endpoint name the module's transfer.
Finished in_taken(std::uint64_t id, std::uint8_t endpoint, const Bytes& offered, long result);

}  // namespace emu::gadget

#endif
