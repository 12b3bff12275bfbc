// A umockdev testbed that holds emulated camera modules and answers libusb's usbdevfs ioctls
// for them live, recording every event with a monotonic time stamp.
//
// Create the Testbed before libusb_init (in-process) or before starting the program under test
// (see run.h), and destroy it after libusb_exit / after the program has ended.
#ifndef EMU_TESTBED_H
#define EMU_TESTBED_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module.h"

namespace emu {

using Clock = std::chrono::steady_clock;

struct Event {
    // Departure: a scripted module (Module::scripted) got an URB that its scripts do not cover.
    enum class Type { Open, Ioctl, Submit, Reap, Discard, Unplug, Departure };
    Type type = Type::Ioctl;
    Clock::time_point time;
    int device = 0;             // index of the device in the order it was added
    int busnum = 0;             // the device's bus number ...
    int devnum = 0;             // ... and address, as libusb and usbmon see them
    std::string ioctl;          // Ioctl: name, e.g. "SETCONFIGURATION"
    long value = 0;             // Ioctl: its value (configuration, interface, endpoint);
                                // Departure: position of the URB among the device's (0-based)
    int result = 0;             // Ioctl: 0 or -errno returned
    std::uint64_t urb = 0;      // Submit/Reap/Discard: the client's URB address
    std::uint8_t endpoint = 0;  // Submit/Reap/Discard/Departure
    int length = 0;             // Submit/Departure: bytes requested or offered
    int actual = 0;             // Reap: bytes moved
    int status = 0;             // Reap: URB status (0 or -errno)
    Bytes data;                 // Submit on OUT: bytes written; Reap on IN: bytes delivered
};

std::string describe(const Event& event, Clock::time_point origin);

class Device;  // one emulated module (testbed.cpp)

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Adds a module as bus 1, the next free address. libusb lists the device added last first.
    void add(const Module& module);

    // Copy of the log so far, in time order.
    std::vector<Event> events() const;
    Clock::time_point origin() const { return origin_; }
    // The real time at origin(), read together with it: turns event times into real time stamps.
    std::chrono::system_clock::time_point wall_origin() const { return wall_origin_; }
    std::string log_text() const;
    std::string root_dir() const;  // the testbed's folder (UMOCKDEV_DIR)

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Clock::time_point origin_;
    std::chrono::system_clock::time_point wall_origin_;
};

}  // namespace emu

#endif
