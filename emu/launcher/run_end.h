// How every run of the launcher ends, whichever mode carried it: the traffic log's fullness is
// told, the record and the log are written, a replayed capture's departure is told, and the exit
// status is chosen, in that order. Every line goes out through error_lines.h, so that no end of a
// run waits for standard error.
#ifndef EMU_LAUNCHER_RUN_END_H
#define EMU_LAUNCHER_RUN_END_H

#include <optional>

#include "event_log.h"
#include "module.h"

namespace emu {

class OutputFiles;

// What a mode knows once its run is over.
struct RunEnd {
    const EventLog* log = nullptr;
    const Module* replayed = nullptr;   // the module of a replayed capture, or nullptr
    std::optional<int> program_status;  // the program's, when one ran; a server has none
};

// The launcher's exit status (exit_status.h) after writing outputs: 125 if they could not be
// written; for a program, 128 + a stop signal that ended it, else 86 after a departure, else its
// own status; for a server (whose normal end is a stop signal), 86 after a departure, else
// 128 + the signal that ended it, else 0.
int finish_run(OutputFiles& outputs, const RunEnd& end);

}  // namespace emu

#endif
