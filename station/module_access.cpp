// The wait for a module's device node (module_access.h), the same on every system: where the
// system names no node (system.h), it is open at once.
#include "module_access.h"

#include <algorithm>
#include <chrono>

#include "console.h"
#include "printable_text.h"
#include "signals.h"
#include "system.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

bool still_there(ModuleWatch& watch, const ModuleIdentity& module)
{
    if (!watch.changed() && watch.hotplug()) {
        return true;  // no event since the last look, and no fresh look due
    }
    // modules() clears the watch's change mark, so this look uses up the event: a caller that asks
    // changed() afterwards may not hear of it.
    for (const ModuleIdentity& m : watch.modules()) {
        if (m.same_as(module)) {
            return true;
        }
    }
    return false;
}

// The exits of the waiting loop pass through here, so that each closes the live line and sets
// waited_ms, cut to whole milliseconds.
NodeAccess ended(NodeAccess access, NodeAccess::Outcome outcome, Clock::time_point start)
{
    end_live();
    access.outcome = outcome;
    access.waited_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return access;
}

}  // namespace

// The order of the checks in the loop picks the outcome when several hold at once: Open, then
// Stopped, Gone and Closed. Even a bound of 0 gets one look at the node.
NodeAccess wait_for_access(ModuleWatch& watch, const ModuleIdentity& module, int bound_ms)
{
    NodeAccess access;
    access.node = usb_node(module.bus, module.address);
    const Clock::time_point start = Clock::now();
    // Nothing to wait for: the defaults already say Open after 0 ms, and no live line has been
    // started that would need ending.
    if (access.node.empty()) {
        return access;
    }
    const Clock::time_point until = start + std::chrono::milliseconds(bound_ms);
    for (;;) {
        // The node first: a station that was held up past the bound still takes a node that
        // has opened meanwhile.
        if (may_open_node(access.node, access.reason)) {
            return ended(access, NodeAccess::Outcome::Open, start);
        }
        if (stop_signal() != 0) {
            return ended(access, NodeAccess::Outcome::Stopped, start);
        }
        if (!still_there(watch, module)) {
            return ended(access, NodeAccess::Outcome::Gone, start);
        }
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            access.owners = node_owners(access.node);
            return ended(access, NodeAccess::Outcome::Closed, start);
        }
        live("module " + printable(module.name()) + ": waiting until " + this_user() +
             " may open " + access.node + " (udev's rules); Ctrl-C ends");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // The cast above cuts to whole milliseconds, so with 0.4 ms left it gives 0; the added 1
        // keeps the last wait from becoming a busy loop. With 5000 ms left the wait is POLL_MS,
        // 100 ms, since no event tells of a change in the node's rights.
        watch.wait(static_cast<int>(std::min<long long>(ModuleWatch::POLL_MS, left.count() + 1)),
                   stop_fd());
    }
}

std::string closed_reason(const NodeAccess& access)
{
    // Rounded to the nearest second: 10040 ms reads "10 s", 9500 ms "10 s" and 9499 ms "9 s".
    return this_user() + " may not open the module's device node " + access.node +
           " for reading and writing (" + access.reason +
           (access.owners.empty() ? "" : "; " + access.owners) + "), still after " +
           std::to_string((access.waited_ms + 500) / 1000) + " s";
}

std::string closed_remedy()
{
    const std::string name = this_user_name();
    return "the package's udev rule (70-usb-ffc.rules) gives the node to the plugdev group and "
           "the seated user: see that it is installed (then \"sudo udevadm control "
           "--reload-rules\"), that " +
           (name.empty() ? std::string("this user") : printable(name)) +
           " is in plugdev (\"sudo adduser " + (name.empty() ? "USER" : printable(name)) +
           " plugdev\", then log in again), and plug the module in again";
}

}  // namespace station
