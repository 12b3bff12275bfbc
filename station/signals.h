// Ctrl-C and the other ending signals, taken as events: the handler only notes the signal and
// wakes whatever waits on stop_fd() (on Windows: stop_event()), so that the station ends at a
// point of its choosing (at once between modules, after recording the run during one).
#ifndef STATION_SIGNALS_H
#define STATION_SIGNALS_H

namespace station {

// Takes SIGINT, SIGTERM and SIGHUP; ignores SIGPIPE (a closed output is a write error) and
// SIGTTOU (the station hands the terminal to the tool and takes it back). On Windows: the
// console's Ctrl-C, Ctrl-Break and its closing (and the end of the session), which come as
// SIGINT, SIGBREAK and SIGTERM.
void take_signals();
// Readable once a signal has come. On Windows there is no such descriptor: -1.
int stop_fd();
// The signal that came (the first), or 0.
int stop_signal();
// Clears a signal that came and was dealt with, so that the next one shows anew.
void drain_stop();

#ifdef _WIN32
// A manual-reset event (a HANDLE), set once a signal has come and reset by drain_stop(): what
// a wait on Windows waits on beside its own handles.
void* stop_event();
#endif

}  // namespace station

#endif
