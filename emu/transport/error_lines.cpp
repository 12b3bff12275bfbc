#include "error_lines.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

namespace {

// How standard error is written without waiting.
struct Stream {
    enum class Kind { File, OwnDescription, Socket, Polled } kind = Kind::Polled;
    int fd = STDERR_FILENO;
    dev_t dev = 0;  // what standard error was when it was opened
    ino_t ino = 0;
};

// A pipe, FIFO or terminal is opened again as a description of this process's own, which may
// be non-blocking without changing standard error for the processes that share it; a socket
// is sent to without waiting; a regular file never keeps a write waiting for a reader.
Stream open_stream()
{
    Stream s;
    struct stat st = {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return s;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        s.kind = Stream::Kind::File;
    } else if (S_ISSOCK(st.st_mode)) {
        s.kind = Stream::Kind::Socket;
    } else {
        const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            s.kind = Stream::Kind::OwnDescription;
            s.fd = fd;
        }
    }
    return s;
}

// Whether all of text went out without waiting.
bool write_now(const Stream& s, const std::string& text)
{
    ssize_t n = -1;
    switch (s.kind) {
        case Stream::Kind::File:
        case Stream::Kind::OwnDescription: n = ::write(s.fd, text.data(), text.size()); break;
        case Stream::Kind::Socket:
            n = ::send(s.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Stream::Kind::Polled: {
            pollfd p = {s.fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
                n = ::write(s.fd, text.data(), text.size());
            }
            break;
        }
    }
    return n == static_cast<ssize_t>(text.size());
}

struct State {
    std::mutex mutex;
    bool opened = false;
    Stream stream;
    std::size_t dropped = 0;
    std::size_t dropped_told = 0;
    double tokens = PEER_LINE_BURST;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
};

State& state()
{
    static State s;
    return s;
}

}  // namespace

bool error_line(const std::string& text, Line kind)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    struct stat st = {};
    const bool moved = ::fstat(STDERR_FILENO, &st) == 0 &&
                       (st.st_dev != s.stream.dev || st.st_ino != s.stream.ino);
    if (!s.opened || moved) {  // standard error was put elsewhere (dup2) since
        if (s.stream.fd != STDERR_FILENO) {
            ::close(s.stream.fd);
        }
        s.stream = open_stream();
        s.opened = true;
    }
    if (kind == Line::AboutPeer) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - s.refilled).count();
        s.tokens = std::min<double>(PEER_LINE_BURST, s.tokens + seconds * PEER_LINES_PER_SECOND);
        s.refilled = now;
        if (s.tokens < 1) {
            ++s.dropped;
            return false;
        }
        s.tokens -= 1;
    }
    std::string lines;
    if (s.dropped > s.dropped_told) {
        lines = "ffc_emu: " + std::to_string(s.dropped - s.dropped_told) +
                " lines not shown (too many, or standard error not taken)\n";
    }
    lines += "ffc_emu: " + text + "\n";
    if (!write_now(s.stream, lines)) {
        ++s.dropped;  // a part may have gone out: the next line starts on a line of its own
        return false;
    }
    s.dropped_told = s.dropped;
    return true;
}

void error_lines_summary()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.opened && s.dropped > s.dropped_told &&
        write_now(s.stream, "ffc_emu: " + std::to_string(s.dropped - s.dropped_told) +
                                " lines not shown (too many, or standard error not taken)\n")) {
        s.dropped_told = s.dropped;
    }
}

std::size_t error_lines_dropped()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.dropped;
}

std::string escaped(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

}  // namespace emu
