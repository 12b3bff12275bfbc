#include "serving.h"

#include <optional>

#include "error_lines.h"
#include "line_run.h"
#include "run_end.h"
#include "served_transport.h"
#include "stop_signals.h"

namespace emu {

int serve_until_stopped(ServedTransport& transport, const std::string& banner, OutputFiles& outputs,
                        const Module* replayed, const ModuleLine* line, LineTarget* line_target)
{
    {
        const StopWith stop([&transport](const StopSignal&) { transport.stop(); });
        error_line(banner);
        std::optional<LineRun> line_run;
        if (line != nullptr && line_target != nullptr) {
            line_run.emplace(*line, *line_target);
        }
        transport.serve();
    }
    error_lines_summary();
    RunEnd end;
    end.log = &transport.log();
    end.replayed = replayed;
    return finish_run(outputs, end);
}

}  // namespace emu
