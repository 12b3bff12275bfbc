// How a signal stops the launcher, one way in every mode. The stop signals are blocked in every
// thread and taken by one thread of their own, which remembers the last one (the launcher then
// exits with 128 + it) and hands it to what the mode has said a stop does: pass it on to the
// program, or end the server. So a run that a signal stops still ends as any run does (record and
// log written, testbed removed), and a second signal while the files are written does not end the
// launcher half way through them.
//
// The signals of a fault (ending_signals.h) sent by another process stop the launcher the same
// way; a fault of its own ends it at once, its temporary outputs removed (output_files.h).
#ifndef EMU_STOP_SIGNALS_H
#define EMU_STOP_SIGNALS_H

#include <functional>
#include <utility>

#include <signal.h>

namespace emu {

// The signals that stop a run: every one that would end the process (ending_signals.h).
sigset_t stop_signals();

// Blocks them and starts the thread that takes them, and takes the fault signals. Before any
// other thread starts (the testbed's, GLib's, a server's), so that every thread inherits the mask.
void take_stop_signals();

// 0, or the last stop signal taken.
int stop_signal();

struct StopSignal {
    int number = 0;
    bool again = false;        // a stop signal came before this one
    bool from_kernel = false;  // the terminal's (Ctrl-C): its process group has it already
};

// What a stop signal does from now on, called on the signals' thread. When a signal came
// before, action is called at once with it. An empty action: the signal is only remembered.
// Once on_stop returns, the action it replaced is not running and is not called again.
void on_stop(std::function<void(const StopSignal&)> action);

// on_stop(action) for as long as it lives: declared after what action stops, so that no signal
// reaches that once it is gone, however the scope ends.
class StopWith {
public:
    explicit StopWith(std::function<void(const StopSignal&)> action) { on_stop(std::move(action)); }
    ~StopWith() { on_stop(nullptr); }
    StopWith(const StopWith&) = delete;
    StopWith& operator=(const StopWith&) = delete;
};

}  // namespace emu

#endif
