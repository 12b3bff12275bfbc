#include "ending_signals.h"

#include <initializer_list>

namespace emu {

sigset_t ending_signals()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                          SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
        ::sigaddset(&set, sig);
    }
    // SIGRTMIN is past the ones the C library keeps for its threads.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        ::sigaddset(&set, sig);
    }
    return set;
}

sigset_t fault_signals()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (const int sig : {SIGABRT, SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS}) {
        ::sigaddset(&set, sig);
    }
    return set;
}

bool is_fault_signal(int sig)
{
    const sigset_t set = fault_signals();
    return ::sigismember(&set, sig) == 1;
}

}  // namespace emu
