#include "console.h"

#include <cerrno>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace station {

namespace {

bool terminal = false;
std::string pending;  // what the output could not take yet
constexpr std::size_t MAX_PENDING = 64 * 1024;
std::string live_text;
bool live_shown = false;
unsigned live_turn = 0;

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

void out(const std::string& text)
{
    if (pending.size() + text.size() > MAX_PENDING) {
        return;
    }
    pending += text;
    flush_some(50);
}

}  // namespace

void console_start()
{
    terminal = ::isatty(STDOUT_FILENO) == 1;
}

bool on_terminal()
{
    return terminal;
}

void end_live()
{
    if (live_shown && terminal) {
        out("\r\033[K");
    }
    live_shown = false;
    live_text.clear();
}

void say_line(const std::string& line)
{
    end_live();
    out(line + "\n");
}

void say_bytes(const char* data, std::size_t len)
{
    end_live();
    out(std::string(data, len));
}

void live(const std::string& text)
{
    if (terminal) {
        static const char* const turns[] = {"|", "/", "-", "\\"};
        out("\r\033[K" + text + " " + turns[live_turn++ % 4]);
        live_shown = true;
        live_text = text;
    } else if (text != live_text) {
        out(text + "\n");
        live_text = text;
    }
}

}  // namespace station
