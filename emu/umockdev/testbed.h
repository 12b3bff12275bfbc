// The umockdev transport: a testbed that holds emulated camera modules (behaviour.h) and answers
// libusb's usbdevfs ioctls for them live, as the kernel's usbfs would, recording every event in
// the log (event_log.h).
//
// Create the Testbed before libusb_init (in-process) or before starting the program under test
// (see run.h), and destroy it after libusb_exit / after the program has ended.
#ifndef EMU_TESTBED_H
#define EMU_TESTBED_H

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "event_log.h"
#include "module.h"
#include "run.h"

namespace emu {

class UsbfsDevice;

class Testbed {
public:
    // max_log_bytes bounds the traffic log (EventLog) of a program that runs as long as it
    // likes; by default it keeps everything.
    explicit Testbed(std::size_t max_log_bytes = std::numeric_limits<std::size_t>::max());
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Adds a module as bus 1, the next free address, and returns its index (its device in the
    // log). libusb lists the device added last first. port: the root hub's port it is plugged
    // into (sysfs 1-PORT); 0 numbers the port as the address. A testbed that runs a program may
    // take modules (and lose them: unplug) while it runs, as a line of modules does.
    int add(const Module& module, int port = 0);
    // The module of that index is unplugged: its transfers end, its files fail with ENODEV, and
    // it leaves sysfs and /dev (DeviceNode::remove).
    void unplug(int index);
    // Whether a program has opened the module of that index and closed every file on it since
    // (false while one is open, or before any was).
    bool opened_and_closed(int index) const;
    // Whether a program holds the module of that index open now.
    bool held_open(int index) const;

    // Copy of the log so far, in time order.
    std::vector<Event> events() const;
    Clock::time_point origin() const;
    // The real time at origin(), read together with it: turns event times into real time stamps.
    std::chrono::system_clock::time_point wall_origin() const;
    std::string log_text() const;
    const EventLog& log() const;   // read in place (EventLog::for_each)
    std::string root_dir() const;  // the testbed's folder (UMOCKDEV_DIR)

private:
    // Asks umockdev's worker thread, which alone sees the connections end, about one module.
    bool ask_worker(int index, bool (UsbfsDevice::*question)() const) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs an unmodified program against the testbed's modules (run.h): the program gets umockdev's
// preload library and the testbed's folder in its environment; this process, which owns the
// testbed and answers the ioctls, is not preloaded itself.
RunResult run_on_testbed(const Testbed& testbed, const RunOptions& options);

// One run of a program against modules in a testbed of its own: the run, and what the modules
// saw of it.
struct TestbedRun {
    RunResult result;
    std::vector<Event> events;
    Clock::time_point origin;
    std::string log;  // Testbed::log_text()
};

TestbedRun run_with_modules(const std::vector<Module>& modules, const RunOptions& options);

// Where umockdev's preload library is (overridable with FFC_EMU_PRELOAD).
std::string preload_library();

}  // namespace emu

#endif
