// The launcher's modes, one per transport. Each takes the modules of the command line and the
// outputs it asked for (not yet prepared: each mode makes them before it runs or serves, and
// writes them after), tells a replayed capture's departure, and returns the launcher's exit
// status (exit_status.h). Stop signals (stop_signals.h) are taken before any mode starts.
#ifndef EMU_LAUNCHER_MODES_H
#define EMU_LAUNCHER_MODES_H

#include <string>
#include <vector>

#include "module.h"

namespace emu {

class OutputFiles;
struct ModuleLine;

// PROGRAM under umockdev, against the modules of a testbed; a stop signal goes on to PROGRAM.
// replayed: the module of a replayed capture, or nullptr. Returns PROGRAM's exit status unless
// the launcher's own one applies. line: the modules that come and go while PROGRAM runs, or
// nullptr.
int run_under_umockdev(const std::vector<std::string>& program, const std::vector<Module>& modules,
                       bool drop_dac, OutputFiles& outputs, const Module* replayed,
                       const ModuleLine* line = nullptr);

// --usbip: serves the modules on "[ADDRESS:]PORT" (ADDRESS defaults to 127.0.0.1) until a stop
// signal, then writes the log and the record as a run under umockdev does. Returns 128 + the
// signal that ended the server, unless something failed.
int serve_usbip(const std::string& where, const std::vector<Module>& modules, OutputFiles& outputs,
                const Module* replayed, const ModuleLine* line = nullptr);

// --gadget: serves the one module through the controller file udc of /dev/gadget ("": the only
// one there) until a stop signal, then as --usbip.
int serve_gadget(const std::string& udc, const std::vector<Module>& modules, OutputFiles& outputs,
                 const Module* replayed);

}  // namespace emu

#endif
