// Whether the system's hotplug events come: the module watch (modules.h) holds the library's
// device list, kept by those events, against a fresh look now and then, and this decides from
// the two whether the list can be trusted, the look is the truth for now, or the events do not
// come at all.
//
// On a real kernel an event reaches the library only after udev has handled it, while a fresh
// look lists what sysfs holds already: for a few milliseconds after each plug and unplug the two
// disagree. Where the events never come (a container without them, an emulated bus) they
// disagree for good after the first change. So one disagreeing look puts the watch in doubt:
// fresh looks, every POLL_MS, are the truth until the two agree again; only a disagreement that
// lasts CHECK_MS gives the events up.
#ifndef STATION_HOTPLUG_CHECK_H
#define STATION_HOTPLUG_CHECK_H

#include <chrono>

namespace station {

class HotplugCheck {
public:
    using Clock = std::chrono::steady_clock;

    // How often a fresh look checks the library's list while the two agree.
    static constexpr int CHECK_MS = 1000;

    enum class Trust {
        Events,     // the library's list
        FreshLook,  // the fresh look, while in doubt
        GiveUp,     // the events do not come here: the fresh look, and fresh looks from now on
    };

    explicit HotplugCheck(Clock::time_point start) : last_check_(start) {}

    // Whether a fresh look is due at now: every CHECK_MS, and at every call while in doubt.
    bool due(Clock::time_point now) const
    {
        return in_doubt_ || now - last_check_ >= std::chrono::milliseconds(CHECK_MS);
    }
    bool in_doubt() const { return in_doubt_; }

    // A fresh look taken at now agreed with the library's list, or did not: which to trust.
    Trust looked(bool agreed, Clock::time_point now);

private:
    bool in_doubt_ = false;
    Clock::time_point last_check_;  // the last look that agreed, or the first that did not
};

}  // namespace station

#endif
