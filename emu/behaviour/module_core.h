// What every emulated module does alike, whatever decides its answers: the transfers in flight
// and when each ends, the halted endpoints, cancellation, the unplug, and the standard control
// requests. The live module (live_module.cpp) and the replayed module (replayed_module.cpp)
// decide only what each transfer gets.
#ifndef EMU_MODULE_CORE_H
#define EMU_MODULE_CORE_H

#include <optional>
#include <vector>

#include "behaviour.h"

namespace emu {

class ModuleCore : public Behaviour {
public:
    ControlReply control(const ControlRequest& request, Clock::time_point now) override;
    void submit(Transfer transfer, Clock::time_point now) override;
    bool cancel(std::uint64_t id, Clock::time_point now) override;
    std::vector<Finished> advance(Clock::time_point now) override;
    std::optional<Clock::time_point> next_due(Clock::time_point now) const override;
    bool unplugged() const override { return gone_; }
    void unplug(Clock::time_point now) override;

protected:
    ModuleCore(Module module, DeviceLog log);

    // A transfer in flight.
    struct Pending {
        std::uint64_t id = 0;
        std::uint8_t endpoint = 0;
        int length = 0;
        bool planned = false;  // an unplanned transfer waits until the module has an answer
        Completion plan;
        Clock::time_point submitted;
        Clock::time_point due;  // when a planned Data/Stall/Error completes
        std::optional<Clock::time_point> cancelled;
        std::optional<Clock::time_point> unplugged;
        Bytes command;       // EP_CMD: the bytes written, which the module takes when it is due
        bool taken = false;  // EP_CMD: the module has taken them

        bool ended(Clock::time_point now) const
        {
            return cancelled || unplugged ||
                   (planned && plan.kind != Completion::Kind::Never && now >= due);
        }
        Clock::time_point end_time() const
        {
            if (cancelled) {
                return *cancelled;
            }
            if (unplugged) {
                return *unplugged;
            }
            return due;
        }
    };

    // A transfer has just been submitted: plan() it now, or leave it unplanned.
    virtual void accept(Pending& transfer, const Transfer& submitted, Clock::time_point now) = 0;
    // After a submitted transfer has joined the ones in flight.
    virtual void on_submitted(Clock::time_point /*now*/) {}
    // Time has passed up to now (called before ended transfers are collected).
    virtual void on_time(Clock::time_point /*now*/) {}
    // What an IN completion holds beyond the transfer's length, when it may wait for the next read.
    virtual void carry_over(std::uint8_t /*endpoint*/, Completion /*rest*/) {}

    // Gives a transfer its completion, split as the bus would: an IN transfer asked for a
    // multiple of wMaxPacketSize fills up and leaves the rest for the next read (carry_over);
    // otherwise the surplus is babble (-EOVERFLOW).
    void plan(Pending& transfer, Completion completion, Clock::time_point from);
    bool halted(std::uint8_t endpoint) const;
    // Transfers submitted so far, the current one included.
    int submitted() const { return submitted_; }

    const Module module_;
    DeviceLog log_;
    std::vector<Pending> pending_;

private:
    Finished finish(const Pending& transfer);

    std::vector<std::uint8_t> halted_;
    int configuration_ = 1;
    int submitted_ = 0;
    std::optional<Clock::time_point> unplug_at_;
    bool gone_ = false;
};

std::unique_ptr<Behaviour> make_live_module(const Module& module, DeviceLog log);
std::unique_ptr<Behaviour> make_replayed_module(const Module& module, DeviceLog log);

}  // namespace emu

#endif
