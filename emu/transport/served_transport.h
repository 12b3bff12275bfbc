// What a transport that serves the modules (USB/IP, gadgetfs) offers the launcher: a loop that
// serves until it is stopped, a stop that any thread may call, and the traffic log the run leaves.
// The launcher's serving modes run every such transport the same way (serving.h in the launcher).
//
// Also the pieces each serving loop needs alike: the event that stops it (an eventfd that poll
// watches), and the rounding of the modules' next due time into poll's time-out.
#ifndef EMU_SERVED_TRANSPORT_H
#define EMU_SERVED_TRANSPORT_H

#include <optional>

#include "event_log.h"

namespace emu {

class ServedTransport {
public:
    virtual ~ServedTransport() = default;

    // Serves until stop(). Returns at once if stop() came first.
    virtual void serve() = 0;
    // Ends serve(): from any thread, and from a signal handler (it only writes to a descriptor).
    virtual void stop() = 0;
    // What the run did, read once serve() has returned.
    virtual const EventLog& log() const = 0;

protected:
    ServedTransport() = default;
    ServedTransport(const ServedTransport&) = default;
    ServedTransport& operator=(const ServedTransport&) = default;
};

// The descriptor a serving loop polls to learn that it should stop: readable once raise() has
// been called, from any thread or a signal handler.
class StopEvent {
public:
    // Throws std::runtime_error when no eventfd can be made.
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    int fd() const { return fd_; }
    void raise() const;

private:
    int fd_;
};

// The longest a serving loop's poll waits with nothing due: a minute, after which it looks again.
constexpr int MAX_POLL_WAIT_MS = 60000;

// poll's time-out from now until next: rounded up to the millisecond, so that the loop never
// wakes just before what is due and spins, and at most MAX_POLL_WAIT_MS; -1 (wait for a
// descriptor) when nothing is due.
int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> next);

}  // namespace emu

#endif
