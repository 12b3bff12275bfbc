// The two serving modes (--usbip, --gadget) run their transport the same way: stop signals end
// it, one line says what is served, and the run ends as every run does (run_end.h).
#ifndef EMU_LAUNCHER_SERVING_H
#define EMU_LAUNCHER_SERVING_H

#include <string>

#include "module.h"

namespace emu {

class OutputFiles;
class ServedTransport;
class LineTarget;
struct ModuleLine;

// Serves until a stop signal (one that came before serves nothing), with banner on standard
// error first, then finish_run. Returns its exit status. line, if any, is carried out against
// line_target while it serves.
int serve_until_stopped(ServedTransport& transport, const std::string& banner, OutputFiles& outputs,
                        const Module* replayed, const ModuleLine* line = nullptr,
                        LineTarget* line_target = nullptr);

}  // namespace emu

#endif
