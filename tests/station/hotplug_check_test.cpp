// The module watch's check of the hotplug events (station/hotplug_check.h), look by look: a real
// kernel's events lag behind sysfs for a moment after each change and must not read as events
// that never come; an emulated bus's never come and must be given up, without a moment in which
// the station trusts a list it knows to be stale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotplug_check.h"

namespace {

using station::HotplugCheck;
using Trust = HotplugCheck::Trust;
using std::chrono::milliseconds;

// One fresh look: when it is taken (ms after the watch started) and whether it agreed with the
// library's list; then what the check must make of it, and whether the next call at the same
// moment must look afresh again.
struct Look {
    int at_ms;
    bool agreed;
    Trust trust;
    bool due_after;
};

struct Case {
    std::string name;
    std::vector<Look> looks;
};

std::vector<Case> cases()
{
    return {
        // A lag of udev's: the look a second in sees a module the events bring 100 ms later.
        {"LagOfAMomentKeepsTheEvents",
         {{1000, true, Trust::Events, false},
          {2000, false, Trust::FreshLook, true},
          {2100, true, Trust::Events, false},
          {3100, true, Trust::Events, false}}},
        // The same twice, a second apart, each mended at the next look: never given up.
        {"LagsAtTwoChecksInARowKeepTheEvents",
         {{1000, false, Trust::FreshLook, true},
          {1100, true, Trust::Events, false},
          {2100, false, Trust::FreshLook, true},
          {2200, true, Trust::Events, false}}},
        // Events that never come: the fresh looks are the truth from the first disagreement,
        // and the events are given up once the two have disagreed for a whole second.
        {"EventsThatNeverComeGivenUp",
         {{1000, false, Trust::FreshLook, true},
          {1100, false, Trust::FreshLook, true},
          {1900, false, Trust::FreshLook, true},
          {2000, false, Trust::GiveUp, false}}},
        // Agreeing in between starts the second anew.
        {"AgreementInBetweenStartsTheSecondAnew",
         {{1000, false, Trust::FreshLook, true},
          {1500, true, Trust::Events, false},
          {2500, false, Trust::FreshLook, true},
          {3400, false, Trust::FreshLook, true},
          {3500, false, Trust::GiveUp, false}}},
    };
}

class HotplugCheckLooks : public ::testing::TestWithParam<Case> {};

TEST_P(HotplugCheckLooks, TrustsTheRightList)
{
    const HotplugCheck::Clock::time_point start{};
    HotplugCheck check(start);
    EXPECT_FALSE(check.due(start + milliseconds(999)));
    EXPECT_TRUE(check.due(start + milliseconds(1000)));
    for (const Look& look : GetParam().looks) {
        const auto now = start + milliseconds(look.at_ms);
        SCOPED_TRACE("the look at " + std::to_string(look.at_ms) + " ms");
        EXPECT_TRUE(check.due(now));
        EXPECT_EQ(check.looked(look.agreed, now), look.trust);
        EXPECT_EQ(check.due(now), look.due_after);
        EXPECT_EQ(check.in_doubt(), look.trust == Trust::FreshLook);
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, HotplugCheckLooks, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& instance) {
                             return instance.param.name;
                         });

}  // namespace
