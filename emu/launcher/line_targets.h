// The two transports' sides of a line of modules (line_run.h): a testbed that takes modules and
// loses them while its program runs, and a USB/IP server that exports and unplugs them (and,
// on a Linux host with vhci_hcd, attaches each to it as `usbip attach` would).
#ifndef EMU_LAUNCHER_LINE_TARGETS_H
#define EMU_LAUNCHER_LINE_TARGETS_H

#include <functional>
#include <map>
#include <string>

#include "line_run.h"

namespace emu {

class Testbed;
class UsbipServer;

class TestbedLine : public LineTarget {
public:
    // end: what a Ctrl-C does to the program.
    TestbedLine(Testbed& testbed, std::function<void()> end)
        : testbed_(testbed), end_(std::move(end))
    {
    }
    int plug(const Module& module, int port) override;
    void unplug(int handle) override;
    bool opened_and_closed(int handle) override;
    bool held_open(int handle) override;
    void end() override { end_(); }

private:
    Testbed& testbed_;
    std::function<void()> end_;
};

class UsbipLine : public LineTarget {
public:
    // address and port: where server listens, for the attach to this host's vhci_hcd.
    UsbipLine(UsbipServer& server, std::string address, int port);
    int plug(const Module& module, int port) override;
    void unplug(int handle) override;
    // Attached here: a process has had the module's device node open and none has now. Attached
    // by another host: it imported the module and has let it go.
    bool opened_and_closed(int handle) override;
    // Attached here: a process holds the module's node open. Attached by another host: it has
    // imported the module and holds it.
    bool held_open(int handle) override;
    void end() override;

private:
    struct Plugged {
        std::string busid;         // the server's
        std::string local_device;  // sysfs name on this host once attached here ("" if not)
        std::string node;          // its /dev/bus/usb node, once seen
        bool seen_open = false;    // a process had its node open at some look
        bool seen_imported = false;
    };
    UsbipServer& server_;
    std::string address_;
    int port_;
    std::map<int, Plugged> plugged_;
    int next_handle_ = 0;
};

// Whether this host has a USB/IP virtual host controller to attach to (vhci_hcd loaded).
bool local_vhci();

}  // namespace emu

#endif
