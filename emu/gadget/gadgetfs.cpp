#include "gadgetfs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>

#include "descriptors.h"

namespace emu::gadget {

namespace {

constexpr std::size_t DEVICE_NUM_CONFIGURATIONS = 17;  // offset in the device descriptor
constexpr std::size_t ENDPOINT_MAX_PACKET = 4;         // offset in an endpoint descriptor

void tag(Bytes& out, std::uint32_t value)
{
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);  // host order, as gadgetfs reads it
    out.insert(out.end(), bytes, bytes + 4);
}

// The configuration with every endpoint's packet size set to packet.
Bytes configuration_at(int packet)
{
    Bytes c = configuration_descriptor(CONFIGURATION);
    for (std::size_t at = 0; at + 1 < c.size() && c[at] != 0; at += c[at]) {
        if (c[at + 1] == USB_DT_ENDPOINT && at + USB_DT_ENDPOINT_SIZE <= c.size()) {
            c[at + ENDPOINT_MAX_PACKET] = static_cast<std::uint8_t>(packet & 0xFF);
            c[at + ENDPOINT_MAX_PACKET + 1] = static_cast<std::uint8_t>(packet >> 8);
        }
    }
    return c;
}

Bytes endpoint_descriptor(std::uint8_t endpoint, int packet)
{
    return {USB_DT_ENDPOINT_SIZE,
            USB_DT_ENDPOINT,
            endpoint,
            USB_ENDPOINT_XFER_BULK,
            static_cast<std::uint8_t>(packet & 0xFF),
            static_cast<std::uint8_t>(packet >> 8),
            0};
}

}  // namespace

Bytes device_setup(const Module& module)
{
    Bytes out;
    tag(out, 0);
    for (const int packet : {FULL_SPEED_PACKET, MAX_PACKET}) {
        const Bytes c = configuration_at(packet);
        out.insert(out.end(), c.begin(), c.end());
    }
    Bytes d = device_descriptor(module);
    d[DEVICE_NUM_CONFIGURATIONS] = 1;
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

Bytes endpoint_setup(std::uint8_t endpoint)
{
    Bytes out;
    tag(out, 1);
    for (const int packet : {FULL_SPEED_PACKET, MAX_PACKET}) {
        const Bytes d = endpoint_descriptor(endpoint, packet);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

std::vector<std::string> endpoint_files(std::uint8_t endpoint)
{
    const bool in = (endpoint & USB_DIR_IN) != 0;
    const std::string numbered =
        "ep" + std::to_string(endpoint & USB_ENDPOINT_NUMBER_MASK) + (in ? "in" : "out");
    std::vector<std::string> names{numbered, numbered + "-bulk"};
    if (!in) {
        names.emplace_back("ep-aout");
    }
    return names;
}

std::string first_present(const std::vector<std::string>& names,
                          const std::vector<std::string>& present)
{
    for (const std::string& name : names) {
        if (std::find(present.begin(), present.end(), name) != present.end()) {
            return name;
        }
    }
    return "";
}

std::vector<Ep0Event> parse_events(const std::uint8_t* bytes, std::size_t size)
{
    static_assert(sizeof(usb_gadgetfs_event) == EP0_EVENT_LEN, "the kernel's event layout");
    std::vector<Ep0Event> out;
    for (std::size_t at = 0; at + EP0_EVENT_LEN <= size; at += EP0_EVENT_LEN) {
        usb_gadgetfs_event raw;
        std::memcpy(&raw, bytes + at, sizeof raw);
        Ep0Event e;
        e.raw_type = static_cast<std::uint32_t>(raw.type);
        switch (raw.type) {
            case GADGETFS_NOP: e.type = Ep0Event::Type::Nop; break;
            case GADGETFS_CONNECT:
                e.type = Ep0Event::Type::Connect;
                e.speed = static_cast<int>(raw.u.speed);
                break;
            case GADGETFS_DISCONNECT: e.type = Ep0Event::Type::Disconnect; break;
            case GADGETFS_SUSPEND: e.type = Ep0Event::Type::Suspend; break;
            case GADGETFS_SETUP: {
                // The setup packet is little-endian on the wire and as the kernel passes it.
                const std::uint8_t* s = bytes + at;
                e.type = Ep0Event::Type::Setup;
                e.setup.request_type = s[0];
                e.setup.request = s[1];
                e.setup.value = static_cast<std::uint16_t>(s[2] | s[3] << 8U);
                e.setup.index = static_cast<std::uint16_t>(s[4] | s[5] << 8U);
                e.setup.length = static_cast<std::uint16_t>(s[6] | s[7] << 8U);
                break;
            }
            default: e.type = Ep0Event::Type::Unknown; break;
        }
        out.push_back(e);
    }
    return out;
}

bool ep0_read_fatal(int error)
{
    return error != EAGAIN && error != EINTR && error != EIDRM;
}

Finished in_taken(std::uint64_t id, std::uint8_t endpoint, const Bytes& offered, long result)
{
    Finished f;
    f.id = id;
    f.endpoint = endpoint;
    f.length = static_cast<int>(offered.size());
    if (result < 0) {
        f.status = static_cast<int>(result);
        return f;
    }
    f.actual = static_cast<int>(std::min<long>(result, f.length));
    f.data.assign(offered.begin(), offered.begin() + f.actual);
    return f;
}

}  // namespace emu::gadget
