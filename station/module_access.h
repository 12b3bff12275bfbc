// Before a run: the wait until this user may open the module's device node. On Linux the kernel
// makes the node (/dev/bus/usb/BBB/DDD) as the module comes, for root alone; udev's rules (the
// package's gives it to the plugdev group and the seated user) open it up a moment later. The
// station may see the module before that (a fresh look, or a look when polling, reads sysfs at
// once): a run started then meets a closed node, the tool passes the module over ("no
// device"), and a good module would FAIL. So the run waits, within a bound, and past it the
// tool is not started: the station's ERROR, with what the operator is to do.
#ifndef STATION_MODULE_ACCESS_H
#define STATION_MODULE_ACCESS_H

#include <string>

#include "modules.h"

namespace station {

struct NodeAccess {
    enum class Outcome {
        Open,     // this user may open it (or the system has no node to wait for)
        Closed,   // still not after the bound
        Gone,     // the module left first
        Stopped,  // a signal came first (Ctrl-C)
    } outcome = Outcome::Open;
    std::string node;    // the node waited for ("" where the system has none)
    std::string reason;  // Closed: the system's reason, as the last look had it
    std::string owners;  // Closed: the node's owner, group and mode ("" when not seen)
    int waited_ms = 0;
};

// Waits until this process may open module's node for reading and writing, at most bound_ms;
// looks every POLL_MS, and at the watch for the module leaving.
NodeAccess wait_for_access(ModuleWatch& watch, const ModuleIdentity& module, int bound_ms);

// Closed: why, in words, for the record ("user ffc (uid 1000) may not open ..., still after
// 10 s"), and what the operator is to do about it.
std::string closed_reason(const NodeAccess& access);
std::string closed_remedy();

}  // namespace station

#endif
