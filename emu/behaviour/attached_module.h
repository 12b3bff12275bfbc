// A module attached to a bus: the behaviour a transport drives (behaviour.h), with what every
// transport does alike around it. It numbers the transfers, keeps the host's name for each (an
// URB's address, a USB/IP sequence number) until the host learns how it ended, and writes the
// device's events to the log: Open, Control, Submit, Reap, Discard. A transport keeps only what
// its host's side needs (the URB's memory, the peer that waits for the answer). A transport on
// the device's side, which sees no URB, names each transfer itself, and asks the module ahead of
// the host where the bus makes a device offer its bytes before they are read (ask, offered).
//
// Not thread-safe, like the behaviour: a transport calls it from one thread at a time.
#ifndef EMU_ATTACHED_MODULE_H
#define EMU_ATTACHED_MODULE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "behaviour.h"
#include "event_log.h"
#include "module.h"

namespace emu {

class AttachedModule {
public:
    AttachedModule(const Module& module, DeviceLog log);

    const Module& module() const { return module_; }
    const DeviceLog& log() const { return log_; }
    bool unplugged() const { return behaviour_->unplugged(); }
    // Taken away from outside (Behaviour::unplug).
    void unplug(Clock::time_point now) { behaviour_->unplug(now); }
    std::optional<Clock::time_point> next_due(Clock::time_point now) const
    {
        return behaviour_->next_due(now);
    }

    // The host has opened the device (usbfs: a file; USB/IP: an import).
    void opened(Clock::time_point now);
    // The module plugged in afresh, as it was made: nothing of an earlier host's stays (a reply
    // it did not read, a halted endpoint, a frame half read). What is still in flight is
    // forgotten first.
    void renew(Clock::time_point now);

    // A control transfer, answered by the module and logged with its status.
    ControlReply control(const ControlRequest& request, Clock::time_point now);
    // A control transfer that the transport refused before the bus (status: -errno).
    void refused(const ControlRequest& request, int status, Clock::time_point now);
    // A control request that the bus carries out without the device seeing it (a device
    // controller clears a halt by itself): the module follows it, and nothing is logged.
    ControlReply control_unseen(const ControlRequest& request, Clock::time_point now);

    // A bulk transfer that the host calls urb: logged, numbered and handed to the module.
    // Returns the number the module knows it by.
    std::uint64_t submit(std::uint64_t urb, std::uint8_t endpoint, int length, Bytes data,
                         Clock::time_point now);
    // A device-side transport asks ahead of its host (a gadget's IN endpoint offers bytes that
    // wait in the controller until the host reads them): a transfer handed to the module before
    // any host names it. Numbered like any, its end comes from advance() and it may be
    // forgotten, but it is logged only once offered. Returns the number the module knows it by.
    std::uint64_t ask(std::uint8_t endpoint, int length, Clock::time_point now);
    // An asked transfer that advance() returned is offered to the host as urb, with length
    // bytes: logged as the Submit of urb. reaped() then logs what the host took of it.
    void offered(std::uint64_t urb, const Finished& asked, int length, Clock::time_point now);

    // The host cancels the transfer it calls urb; id is the one the transport found under that
    // name, if any. Logged as a Discard; false (and -EINVAL in the log) when there was none or
    // it had ended already.
    bool discard(std::optional<std::uint64_t> id, std::uint64_t urb, Clock::time_point now);
    // The host has gone without waiting for the transfer (its file closed, its peer lost):
    // cancelled, never reaped, not logged. forget_all: every transfer in flight.
    void forget(std::uint64_t id, Clock::time_point now);
    void forget_all(Clock::time_point now);

    // Time has passed up to now: the transfers that have ended since, less the forgotten ones.
    std::vector<Finished> advance(Clock::time_point now);

    // What the host named a transfer, and what it asked for.
    struct Named {
        std::uint64_t urb = 0;
        std::uint8_t endpoint = 0;
        int length = 0;
    };
    // The host learns how a transfer that advance() returned ended: logged as its Reap.
    Named reaped(const Finished& finished, Clock::time_point now);

    // Transfers submitted or asked, and neither reaped nor forgotten yet.
    std::size_t in_flight() const { return named_.size(); }
    // The one of those that the host calls urb (an asked one once it is offered).
    std::optional<std::uint64_t> find(std::uint64_t urb) const;
    // Forgotten transfers that the module has not ended yet: time must still pass for them.
    bool forgetting() const { return !forgotten_.empty(); }

private:
    struct InFlight {
        Named name;
        bool ended = false;  // advance() has returned it
        bool named = true;   // false: asked, and not offered yet
    };

    void add(Event event, Clock::time_point now) const;
    // A control transfer's Control event, with the status the module or the transport gave.
    void log_control(const ControlRequest& request, int status, Clock::time_point now) const;

    const Module module_;
    DeviceLog log_;
    std::unique_ptr<Behaviour> behaviour_;
    std::map<std::uint64_t, InFlight> named_;  // by the module's number
    std::set<std::uint64_t> forgotten_;
    std::uint64_t last_id_ = 0;
};

}  // namespace emu

#endif
