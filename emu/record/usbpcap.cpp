// USBPcap captures: the packet header USBPcap puts before each transfer's data, in a pcap file
// (pcap_file.h).
#include "usbpcap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pcap_file.h"

namespace emu {

namespace {

constexpr std::size_t HEADER_LEN = 27;          // every transfer's header
constexpr std::size_t CONTROL_HEADER_LEN = 28;  // and the control stage after it

// URB functions and stages as USBPcap records them.
constexpr std::uint16_t URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr std::uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr std::uint8_t INFO_PDO_TO_FDO = 0x01;  // on its way back up: a completion
constexpr std::uint8_t STAGE_SETUP = 0;
constexpr std::uint8_t STAGE_COMPLETE = 3;

// USBPcap's header is little-endian, whatever the host.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

std::vector<std::uint8_t> packet_of(const UsbmonPacket& p)
{
    const bool control = p.transfer == USBMON_CONTROL;
    const bool completion = p.type != 'S';
    const Bytes setup(p.setup, p.setup + sizeof p.setup);
    // The bytes the packet carries: a control submit its setup packet, the others their data.
    const Bytes& data = control && !completion ? setup : p.data;
    std::vector<std::uint8_t> out;
    put_le(out, control ? CONTROL_HEADER_LEN : HEADER_LEN, 2);
    put_le(out, p.id, 8);
    put_le(out, completion ? usbd_status(p.status) : USBD_STATUS_SUCCESS, 4);
    put_le(out, control ? URB_FUNCTION_CONTROL_TRANSFER : URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
           2);
    put_le(out, completion ? INFO_PDO_TO_FDO : 0, 1);
    put_le(out, p.busnum, 2);
    put_le(out, p.devnum, 2);
    put_le(out, p.endpoint, 1);
    put_le(out, p.transfer, 1);
    put_le(out, data.size(), 4);
    if (control) {
        put_le(out, completion ? STAGE_COMPLETE : STAGE_SETUP, 1);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

std::uint32_t usbd_status(std::int32_t usbmon_status)
{
    switch (usbmon_status) {
        case 0: return USBD_STATUS_SUCCESS;
        case -EPIPE: return USBD_STATUS_STALL_PID;
        case -ENOENT:
        case -ECONNRESET: return USBD_STATUS_CANCELED;  // unlinked after its time-out
        case -ENODEV:
        case -ESHUTDOWN: return USBD_STATUS_DEVICE_GONE;
        default: return USBD_STATUS_DEV_NOT_RESPONDING;
    }
}

std::string write_usbpcap(const std::string& path, const std::vector<UsbmonPacket>& packets)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return path + ": " + std::strerror(errno);
    }
    return write_pcap(file, path, DLT_USBPCAP, "USBPCAP", [&packets](pcap_dumper_t* dumper) {
        for (const UsbmonPacket& p : packets) {
            dump_packet(dumper, p.ts_sec, p.ts_usec, packet_of(p));
        }
    });
}

}  // namespace emu
