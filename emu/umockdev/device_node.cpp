#include "device_node.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"

namespace emu {

namespace {

// sysfs "serial" exists only for a device with a serial number string, as the kernel shows it.
std::string serial_attribute(const Module& module)
{
    return module.serial.empty() ? "" : "A: serial=" + module.serial + "\\n\n";
}

}  // namespace

DeviceNode::DeviceNode(int busnum, int devnum, int port) : busnum_(busnum), devnum_(devnum)
{
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busnum, devnum);
    node_ = node;
    char sys[96];
    std::snprintf(sys, sizeof sys, "/sys/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", busnum,
                  busnum, port > 0 ? port : devnum);
    syspath_ = sys;
}

DeviceNode::~DeviceNode()
{
    if (fifo_ >= 0) {
        ::close(fifo_);
    }
    if (handler_ != nullptr) {
        g_object_unref(handler_);
    }
}

void DeviceNode::attach(UMockdevTestbed* testbed, const Module& module, GCallback on_ioctl,
                        gpointer data)
{
    testbed_ = testbed;
    handler_ = umockdev_ioctl_base_new();
    signal_ = g_signal_connect_after(handler_, "handle-ioctl", on_ioctl, data);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), handler_, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("attach_ioctl " + node_ + ": " + message);
    }
    open_socket();

    char text[2048];
    std::snprintf(text, sizeof text,
                  "P: %s\n"
                  "N: %s\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\n"
                  "E: BUSNUM=%03d\n"
                  "E: DEVNUM=%03d\n"
                  "E: DEVNAME=%s\n"
                  "E: PRODUCT=%x/%x/%x\n"
                  "A: idVendor=%04x\\n\n"
                  "A: idProduct=%04x\\n\n"
                  "A: bConfigurationValue=1\\n\n"
                  "A: bNumConfigurations=%d\\n\n"
                  "A: busnum=%d\\n\n"
                  "A: devnum=%d\\n\n"
                  "A: speed=480\\n\n"
                  "A: manufacturer=%s\\n\n"
                  "A: product=%s\\n\n"
                  "%s"
                  "H: descriptors=%s\n",
                  syspath_.c_str() + 4, node_.c_str() + 5, busnum_, devnum_, node_.c_str(),
                  module.vid, module.pid, BCD_DEVICE, module.vid, module.pid, CONFIGURATIONS,
                  busnum_, devnum_, MANUFACTURER_STRING, module.name.c_str(),
                  serial_attribute(module).c_str(), descriptors_hex(module).c_str());
    if (!umockdev_testbed_add_from_string(testbed_, text, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("add_from_string: " + message);
    }
    make_fifo(module);
}

void DeviceNode::remove()
{
    if (testbed_ == nullptr) {
        return;
    }
    // umockdev builds the uevent from the device as its process sees sysfs: only a process that
    // runs under umockdev itself can send it (one that links the preload library, as a test
    // may); the launcher, whose program alone runs under umockdev, cannot, and its program
    // learns of the removal from a fresh device list.
    if (umockdev_in_mock_environment()) {
        umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
    }
    umockdev_testbed_remove_device(testbed_, syspath_.c_str());
}

void DeviceNode::disconnect()
{
    if (handler_ != nullptr && signal_ != 0) {
        g_signal_handler_disconnect(handler_, signal_);
        signal_ = 0;
    }
}

void DeviceNode::open_socket()
{
    // The node's ioctls reach the handler through a socket umockdev makes beside the testbed's
    // files, with the permissions of the launcher's umask: a program of another user could not
    // connect to it. Only the node's own mode decides who may open the device, as on a real
    // system. (Where umockdev keeps it elsewhere, the socket stays as it was made.)
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string socket = std::string(root) + "/ioctl" + node_;
    g_free(root);
    ::chmod(socket.c_str(), 0777);
}

void DeviceNode::make_fifo(const Module& module)
{
    // umockdev's node is a regular file, always ready for poll(): libusb would spin. A FIFO
    // kept full is never writable; the emulator drains it while an URB waits to be reaped.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    fifo_path_ = std::string(root) + node_;
    g_free(root);
    const std::string& path = fifo_path_;
    ::unlink(path.c_str());
    // The launcher's own until its mode is set: no other user may open it meanwhile.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    }
    fifo_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) {
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    fill_fifo();
    // Mode 000: an open without CAP_DAC_OVERRIDE gets EACCES.
    set_mode(module.deny_open ? 0 : module.node_mode);
}

void DeviceNode::set_mode(unsigned mode)
{
    if (::chmod(fifo_path_.c_str(), static_cast<mode_t>(mode)) != 0) {
        throw std::runtime_error("chmod " + fifo_path_ + ": " + std::strerror(errno));
    }
}

void DeviceNode::fill_fifo()
{
    static const char page[4096] = {};
    while (::write(fifo_, page, sizeof page) > 0) {
    }
    fifo_full_ = true;
}

void DeviceNode::drain_fifo()
{
    char sink[4096];
    while (::read(fifo_, sink, sizeof sink) > 0) {
    }
    fifo_full_ = false;
}

void DeviceNode::set_reapable(bool reapable)
{
    if (reapable && fifo_full_) {
        drain_fifo();
    } else if (!reapable && !fifo_full_) {
        fill_fifo();
    }
}

void DeviceNode::set_configuration(long value)
{
    umockdev_testbed_set_attribute(testbed_, syspath_.c_str(), "bConfigurationValue",
                                   std::to_string(value).c_str());
}

}  // namespace emu
