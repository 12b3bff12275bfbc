#include "descriptors.h"

#include <cstdio>

namespace emu {

namespace {

constexpr std::uint16_t BCD_USB = 0x0200;
constexpr std::uint8_t CONTROL_PACKET = 64;
constexpr std::uint16_t LANGUAGE_EN_US = 0x0409;
constexpr std::uint8_t BULK = 0x02;
constexpr std::uint8_t ATTRIBUTES_BUS_POWERED = 0x80;  // bit 7 is always set
constexpr std::uint8_t MAX_POWER_2MA = 0x32;           // 100 mA

void le16(Bytes& out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFFU));
    out.push_back(static_cast<std::uint8_t>((value >> 8U) & 0xFFU));
}

Bytes string_of(const std::string& text)
{
    // USB strings are UTF-16LE; the module's strings are ASCII. A descriptor is at most 255
    // bytes long, so longer names are cut.
    Bytes out{0, DESCRIPTOR_STRING};
    for (const char c : text) {
        if (out.size() + 2 > 254) {
            break;
        }
        le16(out, static_cast<unsigned char>(c) < 0x80 ? static_cast<unsigned char>(c) : '?');
    }
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

}  // namespace

Bytes device_descriptor(const Module& module)
{
    Bytes d{18, DESCRIPTOR_DEVICE};
    le16(d, BCD_USB);
    d.push_back(DEVICE_CLASS);
    d.push_back(0);  // subclass
    d.push_back(0);  // protocol
    d.push_back(CONTROL_PACKET);
    le16(d, module.vid);
    le16(d, module.pid);
    le16(d, BCD_DEVICE);
    d.push_back(STRING_MANUFACTURER);
    d.push_back(STRING_PRODUCT);
    d.push_back(module.serial.empty() ? 0 : STRING_SERIAL);
    d.push_back(CONFIGURATIONS);
    return d;
}

Bytes configuration_descriptor(int value)
{
    Bytes c{9, DESCRIPTOR_CONFIGURATION};
    le16(c, 9 + 9 + 3 * 7);
    c.push_back(1);  // interfaces
    c.push_back(static_cast<std::uint8_t>(value));
    c.push_back(0);  // no string
    c.push_back(ATTRIBUTES_BUS_POWERED);
    c.push_back(MAX_POWER_2MA);
    const Bytes interface {
        9, 4, 0, 0, 3, DEVICE_CLASS, 0, 0, 0
    };
    c.insert(c.end(), interface.begin(), interface.end());
    for (const std::uint8_t ep : {EP_CMD, EP_REPLY, EP_FRAME}) {
        c.insert(c.end(), {7, 5, ep, BULK});
        le16(c, MAX_PACKET);
        c.push_back(0);  // interval
    }
    return c;
}

Bytes string_descriptor(const Module& module, int index)
{
    switch (index) {
        case 0: {
            Bytes languages{4, DESCRIPTOR_STRING};
            le16(languages, LANGUAGE_EN_US);
            return languages;
        }
        case STRING_MANUFACTURER: return string_of(MANUFACTURER_STRING);
        case STRING_PRODUCT: return string_of(module.name);
        case STRING_SERIAL: return module.serial.empty() ? Bytes{} : string_of(module.serial);
        default: return {};
    }
}

bool has_endpoint(std::uint8_t endpoint)
{
    return endpoint == EP_CMD || endpoint == EP_REPLY || endpoint == EP_FRAME;
}

std::string descriptors_hex(const Module& module)
{
    Bytes all = device_descriptor(module);
    for (int value = 1; value <= CONFIGURATIONS; ++value) {
        const Bytes c = configuration_descriptor(value);
        all.insert(all.end(), c.begin(), c.end());
    }
    std::string hex;
    char two[3];
    for (const std::uint8_t b : all) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

}  // namespace emu
