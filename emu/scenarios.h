// Named set-ups of emulated modules, for the launcher and the tests.
#ifndef EMU_SCENARIOS_H
#define EMU_SCENARIOS_H

#include <string>
#include <vector>

#include "module.h"

namespace emu {

struct Scenario {
    std::string name;
    std::string summary;
    std::vector<Module> modules;  // in the order they are added (libusb lists the last first)
    bool drop_dac = false;        // the program must run without CAP_DAC_OVERRIDE (denied node)
};

std::vector<Scenario> scenarios(std::uint64_t seed);
const Scenario* find_scenario(const std::vector<Scenario>& all, const std::string& name);

}  // namespace emu

#endif
