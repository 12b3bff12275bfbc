// What a camera module does, seen from the bus and from no transport in particular: a control
// request arrives, a bulk transfer is submitted or cancelled, time passes; the module answers
// with completions and, when it is unplugged, with the end of its transfers. A transport (the
// umockdev testbed, the USB/IP server, the gadget) turns its own traffic into these calls and
// their answers back into its own; it knows nothing of what the module is.
//
// Not thread-safe: a transport calls one Behaviour from one thread at a time.
#ifndef EMU_BEHAVIOUR_H
#define EMU_BEHAVIOUR_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "event_log.h"
#include "module.h"
#include "setup.h"

namespace emu {

struct ControlReply {
    int status = 0;  // 0, or -EPIPE: the request is not supported (a protocol stall)
    Bytes data;      // IN: at most length bytes
};

// One bulk transfer handed to the module.
struct Transfer {
    std::uint64_t id = 0;  // the transport's name for it (URB address, sequence number)
    std::uint8_t endpoint = 0;
    int length = 0;  // bytes requested (IN) or offered (OUT)
    Bytes data;      // OUT: the bytes
};

// A transfer that has ended.
struct Finished {
    std::uint64_t id = 0;
    std::uint8_t endpoint = 0;
    int length = 0;
    // 0; -EPIPE (stalled, the endpoint halts until CLEAR_FEATURE(ENDPOINT_HALT)); -ENOENT
    // (cancelled by the host); -ESHUTDOWN (ended by the unplug); or any other -errno the module
    // throws. Those of a cancel and an unplug are the ones the host's kernel reports.
    int status = 0;
    int actual = 0;  // bytes moved
    Bytes data;      // IN: the bytes delivered (actual of them)
    Clock::time_point at;
};

class Behaviour {
public:
    virtual ~Behaviour() = default;

    virtual ControlReply control(const ControlRequest& request, Clock::time_point now) = 0;
    virtual void submit(Transfer transfer, Clock::time_point now) = 0;
    // The host gives up on a transfer: it ends with -ENOENT and what had moved by then.
    // false: the module has no such transfer, or it has ended already.
    virtual bool cancel(std::uint64_t id, Clock::time_point now) = 0;
    // Time has passed up to now: what was due happens, and the transfers that have ended since
    // the last call come back, in the order they ended.
    virtual std::vector<Finished> advance(Clock::time_point now) = 0;
    // The next moment after now at which something is due, if any.
    virtual std::optional<Clock::time_point> next_due(Clock::time_point now) const = 0;
    // The module has been unplugged: it takes nothing more.
    virtual bool unplugged() const = 0;
    // Unplugged from outside (a line of modules takes it away): what is in flight ends with
    // -ESHUTDOWN, as when the module unplugs itself. Nothing happens if it is gone already.
    virtual void unplug(Clock::time_point now) = 0;
};

// The module a description brings to life: the live module of a scenario, or for a description
// made from a capture (replay.h) the module that answers as the recorded one did. Events the
// module itself causes (an unplug, a departure from a capture) go to log.
std::unique_ptr<Behaviour> make_behaviour(const Module& module, DeviceLog log);

}  // namespace emu

#endif
