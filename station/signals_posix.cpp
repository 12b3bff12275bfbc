/*
 * Turns ending signals into something a wait can watch: the handler keeps the first signal's
 * number and writes a byte to a pipe, which makes stop_fd() readable. take_signals() must come
 * first, as the descriptors are -1 until then.
 */
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace station {

namespace {

int pipe_fds[2] = {-1, -1};
volatile std::sig_atomic_t first_signal = 0;

void on_signal(int sig)
{
    if (first_signal == 0) {
        first_signal = sig;
    }
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

void take_signals()
{
    // Non-blocking, so that a full pipe cannot stall the handler and the reading loop ends once
    // the pipe is empty.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_fds[0] = pipe_fds[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting call returns
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(sig, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
}

int stop_fd()
{
    return pipe_fds[0];
}

int stop_signal()
{
    return first_signal;
}

void drain_stop()
{
    char bytes[64];
    while (::read(pipe_fds[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace station
