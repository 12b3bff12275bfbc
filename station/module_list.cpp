// The modules among a device list (modules.h), alike on every system.
#include "modules.h"

namespace station {

namespace {

ModuleIdentity place_of(libusb_device* device, const libusb_device_descriptor& descriptor)
{
    ModuleIdentity m;
    m.bus = libusb_get_bus_number(device);
    std::uint8_t ports[8];
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    for (int i = 0; i < count; ++i) {
        m.port_path += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    }
    if (count <= 0) {
        // A root hub's own place, or a system that does not say: the device's address.
        m.port_path = "addr" + std::to_string(libusb_get_device_address(device));
    }
    // The address the system gave it at enumeration: a module plugged out and in again between
    // two looks differs from itself by it, where it was given another.
    m.address = libusb_get_device_address(device);
    m.vendor = descriptor.idVendor;
    m.product_id = descriptor.idProduct;
    return m;
}

}  // namespace

std::vector<ModuleIdentity> modules_in(libusb_device* const* list, std::ptrdiff_t count)
{
    std::vector<ModuleIdentity> found;
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // From the descriptors the system keeps: no transfer to the device.
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
            descriptor.idVendor == MODULE_VENDOR) {
            found.push_back(place_of(list[i], descriptor));
        }
    }
    return found;
}

}  // namespace station
