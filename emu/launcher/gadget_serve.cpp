// The launcher's --gadget mode: the module served through the machine's gadget controller until
// a signal, then the end of every run (run_end.h).
#include <cstdio>
#include <exception>
#include <string>

#include "error_lines.h"
#include "exit_status.h"
#include "gadget_device.h"
#include "modes.h"
#include "output_files.h"
#include "serving.h"

namespace emu {

namespace {

// The controller named, or the machine's only one: a file of the gadgetfs mount, by its name.
bool pick_controller(const std::string& wanted, std::string& udc)
{
    const std::vector<std::string> all = gadget::controllers();
    if (wanted.empty() && all.empty()) {
        error_line(std::string("--gadget: no controller file in ") + gadget::MOUNT +
                   " (mount gadgetfs there: mount -t gadgetfs gadgetfs " + gadget::MOUNT +
                   "; a machine without a device port can modprobe dummy_hcd)");
        return false;
    }
    if (wanted.empty() && all.size() > 1) {
        std::string known;
        for (const std::string& c : all) {
            known += (known.empty() ? "" : ", ") + escaped(c);
        }
        error_line(std::string("--gadget: name one of the controller files in ") + gadget::MOUNT +
                   ": " + known);
        return false;
    }
    udc = wanted.empty() ? all.front() : wanted;
    if (const std::string refused = gadget::controller_refusal(udc); !refused.empty()) {
        error_line("--gadget " + escaped(udc) + ": " + refused);
        return false;
    }
    return true;
}

}  // namespace

int serve_gadget(const std::string& wanted, const std::vector<Module>& modules,
                 OutputFiles& outputs, const Module* replayed)
{
    if (modules.size() != 1) {
        error_line("--gadget serves one module; this scenario has " +
                   std::to_string(modules.size()) + " (a gadget controller is one device)");
        return EXIT_USAGE;
    }
    std::string udc;
    if (!pick_controller(wanted, udc)) {
        return EXIT_USAGE;
    }
    if (!outputs.prepare()) {
        return EXIT_USAGE;
    }
    try {
        gadget::GadgetDevice device(modules.front(), udc);
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", modules.front().vid, modules.front().pid);
        return serve_until_stopped(device,
                                   "gadget on " + udc + ", " + ids + "; SIGINT or SIGTERM ends",
                                   outputs, replayed);
    } catch (const std::exception& e) {
        error_line(e.what());
        return EXIT_LAUNCHER;
    }
}

}  // namespace emu
