// Ctrl-C and the other ending signals, taken as events: the handler only notes the signal and
// wakes whatever waits on stop_fd(), so that the station ends at a point of its choosing (at once
// between modules, after recording the run during one).
#ifndef STATION_SIGNALS_H
#define STATION_SIGNALS_H

namespace station {

// Takes SIGINT, SIGTERM and SIGHUP; ignores SIGPIPE (a closed output is a write error) and
// SIGTTOU (the station hands the terminal to the tool and takes it back).
void take_signals();
// Readable once a signal has come.
int stop_fd();
// The signal that came (the first), or 0.
int stop_signal();
// Clears a signal that came and was dealt with, so that the next one shows anew.
void drain_stop();

}  // namespace station

#endif
