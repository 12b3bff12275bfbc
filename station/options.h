// ffc_station's command line.
#ifndef STATION_OPTIONS_H
#define STATION_OPTIONS_H

#include <string>

namespace station {

struct Options {
    std::string folder;     // the station folder
    std::string limits;     // "" = no limits file
    std::string tool;       // "" = the usb_ffc beside ffc_station, else on the PATH
    std::string name;       // "" = the host's name
    long runs = 0;          // end after this many modules (0 = until Ctrl-C)
    int palm_wait_s = 600;  // the operator's time at the palm prompt
    bool poll = false;      // look for modules at an interval instead of hotplug events
    // How long a run waits for the module's device node to open to the station's user (Linux:
    // udev's rules give it its access a moment after it comes; module_access.h).
    int access_wait_s = 10;
};

// Parses argv; returns -1 to go on, else the exit status (after --help, --version, --measures,
// or a usage error told on standard error).
int parse_options(int argc, char** argv, Options& options);

}  // namespace station

#endif
