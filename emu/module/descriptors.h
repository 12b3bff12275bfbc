// The standard USB descriptors of an emulated module, as the module sends them on the wire and
// as sysfs "descriptors" holds them: one high-speed device of vendor class, two configurations
// (values 1 and 2), each with interface 0 and the three bulk endpoints of 512 bytes.
#ifndef EMU_DESCRIPTORS_H
#define EMU_DESCRIPTORS_H

#include <cstdint>
#include <string>

#include "module.h"

namespace emu {

constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr std::uint8_t DESCRIPTOR_STRING = 3;
constexpr int CONFIGURATIONS = 2;  // values 1 and 2
constexpr std::uint16_t BCD_DEVICE = 0x0100;
constexpr std::uint8_t DEVICE_CLASS = 0xFF;  // vendor specific, at the interface too

// String indices the device descriptor names.
constexpr std::uint8_t STRING_MANUFACTURER = 1;
constexpr std::uint8_t STRING_PRODUCT = 2;
constexpr std::uint8_t STRING_SERIAL = 3;  // only for a module with a serial number
constexpr const char* MANUFACTURER_STRING = "ffc_emu";

Bytes device_descriptor(const Module& module);
// The whole configuration (configuration, interface and endpoint descriptors) of value 1 or 2.
Bytes configuration_descriptor(int value);
// String descriptor index (0: the language list), or empty if the module has no such string.
Bytes string_descriptor(const Module& module, int index);

// Whether the module has this endpoint (address with its direction bit) in its configurations.
bool has_endpoint(std::uint8_t endpoint);

// Device descriptor, then each configuration, in hex: sysfs "descriptors".
std::string descriptors_hex(const Module& module);

}  // namespace emu

#endif
