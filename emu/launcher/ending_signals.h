// The signals that end a process by default, the ones that come from outside rather than from a
// fault of its own: a closed terminal, a user's kill, a timer, a limit. The launcher takes every
// one of them as it takes SIGINT and SIGTERM, so that no run ends without its record, its log and
// its testbed removed.
//
// And the signals of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS): raised
// by a fault of the launcher's own, they end it at once; sent by another process (kill, sigqueue)
// they are a stop like the others (stop_signals.h).
#ifndef EMU_ENDING_SIGNALS_H
#define EMU_ENDING_SIGNALS_H

#include <signal.h>

namespace emu {

// SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
// SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR and the real-time signals.
sigset_t ending_signals();

// SIGABRT, SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS.
sigset_t fault_signals();
bool is_fault_signal(int sig);

}  // namespace emu

#endif
