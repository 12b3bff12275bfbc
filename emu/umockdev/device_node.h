// What the system shows of one emulated module under umockdev: the device node, whose ioctls go
// to a handler, and its sysfs entry. The node is a FIFO kept full, so that its readiness for
// poll() tells libusb the truth: writable only while an URB waits to be reaped.
#ifndef EMU_DEVICE_NODE_H
#define EMU_DEVICE_NODE_H

#include <string>

#include <umockdev.h>

#include "module.h"

namespace emu {

class DeviceNode {
public:
    // /dev/bus/usb/BBB/DDD and its sysfs path, BUS-PORT under the bus's root hub (port 0: the
    // port numbered as the address, as for the modules of a scenario); nothing made yet.
    DeviceNode(int busnum, int devnum, int port = 0);
    ~DeviceNode();
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

    // Makes the node and the sysfs entry of module in testbed, with on_ioctl(handler, client,
    // data) called for each ioctl on the node. Throws std::runtime_error when umockdev cannot.
    void attach(UMockdevTestbed* testbed, const Module& module, GCallback on_ioctl, gpointer data);
    // No more calls of on_ioctl (on umockdev's worker thread, where they are made).
    void disconnect();
    // The device leaves the system as an unplugged one does: its sysfs entry and node are gone
    // (with the "remove" uevent that a udev monitor sees, where umockdev can send it). A file
    // still open on it keeps its connection to the handler, which answers as for a device that
    // has gone.
    void remove();

    // Whether poll() shows an URB to reap.
    void set_reapable(bool reapable);
    // sysfs bConfigurationValue, as the kernel updates it.
    void set_configuration(long value);

private:
    void open_socket();
    void make_fifo(const Module& module);
    void set_mode(unsigned mode);
    void fill_fifo();
    void drain_fifo();

    int busnum_;
    int devnum_;
    std::string node_;
    std::string syspath_;
    std::string fifo_path_;  // the node in the testbed's folder
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    gulong signal_ = 0;
    int fifo_ = -1;
    bool fifo_full_ = false;
};

}  // namespace emu

#endif
