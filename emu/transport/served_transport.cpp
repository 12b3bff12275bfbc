#include "served_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

namespace emu {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0) {
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
}

StopEvent::~StopEvent()
{
    ::close(fd_);
}

void StopEvent::raise() const
{
    const std::uint64_t one = 1;
    // Async-signal-safe; a full counter already says stop.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> next)
{
    if (!next) {
        return -1;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *next - now + std::chrono::microseconds(999))
                          .count();
    return static_cast<int>(std::clamp<long long>(wait, 0, MAX_POLL_WAIT_MS));
}

}  // namespace emu
