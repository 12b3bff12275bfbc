#include "run_end.h"

#include <string>

#include "error_lines.h"
#include "exit_status.h"
#include "output_files.h"
#include "replay.h"
#include "stop_signals.h"

namespace emu {

int finish_run(OutputFiles& outputs, const RunEnd& end)
{
    const EventLog& log = *end.log;
    if (log.dropped() > 0) {
        error_line("the traffic log is full: the last " + std::to_string(log.dropped()) +
                   " events are not in the log or the record");
    }
    // Stop signals are still taken: a second one while the files are written does not end the
    // launcher half way through them.
    if (!outputs.write(log)) {
        return EXIT_LAUNCHER;
    }
    const int signal = stop_signal();
    const bool program = end.program_status.has_value();
    // A program's run that a stop signal ended was cut short: the signal is its status, and
    // where a cut run left the capture is no departure.
    if (program && signal != 0) {
        return exit_status_of_signal(signal);
    }
    if (end.replayed != nullptr) {
        const std::string departure = departure_message(*end.replayed, log.events());
        if (!departure.empty()) {
            error_line(departure + (program ? " (program exit status " +
                                                  std::to_string(*end.program_status) + ")"
                                            : ""));
            return EXIT_DEPARTURE;
        }
    }
    if (program) {
        return *end.program_status;
    }
    return signal != 0 ? exit_status_of_signal(signal) : EXIT_OK;
}

}  // namespace emu
