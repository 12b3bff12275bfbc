// One module as the USB/IP server exports it: what a host lists and imports, and, once a peer
// has imported it, that peer's commands turned into calls of the attached module
// (attached_module.h) and the module's completions into the peer's answers.
#ifndef EMU_EXPORTED_DEVICE_H
#define EMU_EXPORTED_DEVICE_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "attached_module.h"
#include "event_log.h"
#include "module.h"
#include "peer.h"
#include "usbip_pdu.h"
#include "usbip_server.h"

namespace emu {

class ExportedDevice {
public:
    // The index-th module, as bus ID "1-<index + 1>", at the address the testbed gives it.
    ExportedDevice(EventLog& log, int index, const Module& module);

    const usbip::ExportedDevice& info() const { return info_; }
    // Unplugged: neither listed nor importable again.
    bool gone() const { return gone_; }
    Peer* peer() const { return peer_; }
    // Whether time must pass for the module: a peer waits on it, or transfers of a peer that
    // left are still ending.
    bool active() const { return peer_ != nullptr || module_.forgetting(); }
    std::optional<Clock::time_point> next_due(Clock::time_point now) const
    {
        return module_.next_due(now);
    }

    void imported(Peer& peer, Clock::time_point now);
    // The peer has gone: what it had in flight is cancelled and answered to no one.
    void peer_left(Clock::time_point now);

    // A CMD_SUBMIT of the peer. "" or why the peer broke the protocol (it is then closed).
    std::string submit(usbip::Command command, const UsbipLimits& limits, Clock::time_point now);
    // A CMD_UNLINK of the peer.
    void unlink(const usbip::Command& command, Clock::time_point now);

    // Taken away from outside (a line of modules): pump() then ends its peer.
    void unplug(Clock::time_point now) { module_.unplug(now); }

    // Time passes for the module: its completions go to the peer. true: the module has just been
    // unplugged and its peer, if any, must be ended.
    bool pump(Clock::time_point now);

private:
    void control(const usbip::Command& command, Clock::time_point now);

    usbip::ExportedDevice info_;
    AttachedModule module_;
    Peer* peer_ = nullptr;
    std::set<std::uint64_t> unlinked_;  // cancelled by the peer: RET_UNLINK answers, no RET_SUBMIT
    long in_flight_bytes_ = 0;          // what the transfers in flight may bring back
    bool gone_ = false;
};

}  // namespace emu

#endif
