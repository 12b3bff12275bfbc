#include "hotplug_check.h"

namespace station {

HotplugCheck::Trust HotplugCheck::looked(bool agreed, Clock::time_point now)
{
    if (agreed) {
        in_doubt_ = false;
        last_check_ = now;
        return Trust::Events;
    }
    if (!in_doubt_) {
        in_doubt_ = true;
        last_check_ = now;
        return Trust::FreshLook;
    }
    if (now - last_check_ >= std::chrono::milliseconds(CHECK_MS)) {
        in_doubt_ = false;
        last_check_ = now;
        return Trust::GiveUp;
    }
    return Trust::FreshLook;
}

}  // namespace station
