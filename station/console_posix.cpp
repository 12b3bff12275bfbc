// The console's output on a POSIX system (console_output.h): the station's standard output as
// it is, written only as far as it takes at once, the live line drawn with the terminal's own
// control sequences.
#include "console_output.h"

#include <cerrno>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace station {

namespace {

std::string pending;  // what the output could not take yet
constexpr std::size_t MAX_PENDING = 64 * 1024;

void flush_some(int wait_ms)
{
    while (!pending.empty()) {
        pollfd fd{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&fd, 1, wait_ms) <= 0 || (fd.revents & POLLOUT) == 0) {
            return;
        }
        // No more than a pipe takes without blocking once it says it is writable.
        const std::size_t chunk = pending.size() < 512 ? pending.size() : 512;
        const ssize_t wrote = ::write(STDOUT_FILENO, pending.data(), chunk);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            pending.clear();  // a closed or failed output: nothing more to show
            return;
        }
        pending.erase(0, static_cast<std::size_t>(wrote));
    }
}

// Back to the line's start, and the line cleared from there.
constexpr const char* CLEAR_LINE = "\r\033[K";

}  // namespace

bool open_output()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

void output(const std::string& text)
{
    if (pending.size() + text.size() > MAX_PENDING) {
        return;
    }
    pending += text;
    flush_some(50);
}

std::string live_drawn(const std::string& line)
{
    return CLEAR_LINE + line;
}

std::string live_cleared()
{
    return CLEAR_LINE;
}

}  // namespace station
