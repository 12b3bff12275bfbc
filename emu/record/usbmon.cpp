// usbmon captures: the testbed's log turned into the events Linux's usbmon would have given for
// the same URBs, and pcap/pcapng files of those events written and read through libpcap.
#include "usbmon.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pcap_file.h"

namespace emu {

namespace {

constexpr std::size_t MMAPPED_HEADER_LEN = 64;  // LINUX_USB_MMAPPED
constexpr std::size_t PLAIN_HEADER_LEN = 48;    // LINUX_USB: the same without the last fields
constexpr std::uint64_t CONTROL_ID_BASE = 0xffff'c0de'0000'0000ULL;  // ids of control URBs

template <typename T>
void put(std::uint8_t* at, T value)
{
    std::memcpy(at, &value, sizeof value);  // usbmon's header is in the host's byte order
}

template <typename T>
T get(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void set_time(UsbmonPacket& p, Clock::time_point at, Clock::time_point origin,
              std::chrono::system_clock::time_point wall_origin)
{
    const auto since_epoch = wall_origin.time_since_epoch() + (at - origin);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    p.ts_sec = us / 1000000;
    p.ts_usec = static_cast<std::int32_t>(us % 1000000);
}

UsbmonPacket bulk(const Event& e, char type)
{
    UsbmonPacket p;
    p.id = e.urb;
    p.type = type;
    p.transfer = USBMON_BULK;
    p.endpoint = e.endpoint;
    p.devnum = static_cast<std::uint8_t>(e.devnum);
    p.busnum = static_cast<std::uint16_t>(e.busnum);
    p.flag_setup = '-';
    p.xfer_flags = (e.endpoint & 0x80U) != 0 ? URB_DIR_IN : 0;
    return p;
}

// usbmon carries data on OUT submits and IN completions only, and marks the others.
void set_data(UsbmonPacket& p, const Bytes& data, bool carries, char none)
{
    if (!carries) {
        p.flag_data = none;
        return;
    }
    p.data = data;
    p.data_len = static_cast<std::uint32_t>(data.size());
    p.flag_data = data.empty() ? '=' : 0;
}

// The control transfers a record shows: those a host's system makes for a program (its
// configuration, a halt cleared), as usbmon shows them on a machine where the device was
// enumerated long before. What only a USB/IP host's kernel asks while it enumerates (descriptors,
// status) stays out, so that a record reads the same whichever transport carried it; so does a
// transfer refused or stalled, which changed nothing.
bool recorded(const Event& e)
{
    return e.status == 0 &&
           (e.setup.request == REQUEST_SET_CONFIGURATION || is_clear_halt(e.setup));
}

// A control transfer without a data stage, as the kernel makes one for an ioctl.
void control(std::vector<UsbmonPacket>& out, const Event& e, std::uint64_t id,
             Clock::time_point origin, std::chrono::system_clock::time_point wall_origin)
{
    UsbmonPacket s;
    s.id = id;
    s.type = 'S';
    s.transfer = USBMON_CONTROL;
    s.endpoint = 0x00;
    s.devnum = static_cast<std::uint8_t>(e.devnum);
    s.busnum = static_cast<std::uint16_t>(e.busnum);
    s.flag_setup = 0;
    const std::array<std::uint8_t, SETUP_LEN> setup = setup_bytes(e.setup);
    std::memcpy(s.setup, setup.data(), sizeof s.setup);
    s.flag_data = '=';
    s.status = -EINPROGRESS;
    set_time(s, e.time, origin, wall_origin);
    UsbmonPacket c = s;
    c.type = 'C';
    c.flag_setup = '-';
    std::memset(c.setup, 0, sizeof c.setup);
    c.flag_data = '>';
    c.status = 0;
    out.push_back(s);
    out.push_back(c);
}

std::string cannot(const std::string& path, const std::string& why)
{
    return path + ": " + why;
}

}  // namespace

void UsbmonPackets::add(const Event& e, std::vector<UsbmonPacket>& out)
{
    const bool in = (e.endpoint & 0x80U) != 0;
    switch (e.type) {
        case Event::Type::Submit: {
            UsbmonPacket p = bulk(e, 'S');
            p.status = -EINPROGRESS;
            p.urb_len = static_cast<std::uint32_t>(e.length);
            set_data(p, e.data, !in, '<');
            set_time(p, e.time, origin_, wall_origin_);
            out.push_back(std::move(p));
            break;
        }
        case Event::Type::Reap: {
            UsbmonPacket p = bulk(e, 'C');
            p.status = e.status;
            p.urb_len = static_cast<std::uint32_t>(e.actual);
            set_data(p, e.data, in, '>');
            set_time(p, e.time, origin_, wall_origin_);
            out.push_back(std::move(p));
            break;
        }
        case Event::Type::Control:
            if (recorded(e)) {
                control(out, e, CONTROL_ID_BASE + control_urbs_++, origin_, wall_origin_);
            }
            break;
        case Event::Type::Ioctl:  // usbfs's own: nothing on the bus
        case Event::Type::Open:
        case Event::Type::Discard:  // shows as the completion with -ENOENT that follows
        case Event::Type::Unplug:
        case Event::Type::Departure: break;
    }
}

std::vector<UsbmonPacket> usbmon_packets(const std::vector<Event>& events, Clock::time_point origin,
                                         std::chrono::system_clock::time_point wall_origin)
{
    std::vector<UsbmonPacket> out;
    UsbmonPackets packets(origin, wall_origin);
    for (const Event& e : events) {
        packets.add(e, out);
    }
    return out;
}

std::string write_usbmon(const std::string& path, const std::vector<UsbmonPacket>& packets)
{
    // "-" is standard output, as libpcap has it.
    std::FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return cannot(path, std::strerror(errno));
    }
    return write_usbmon(file, path, packets);
}

namespace {

// One packet into the capture: its usbmon header, then its data. buffer is the caller's, kept
// between packets.
void dump(pcap_dumper_t* dumper, const UsbmonPacket& p, std::vector<std::uint8_t>& buffer)
{
    buffer.assign(MMAPPED_HEADER_LEN, 0);
    std::uint8_t* h = buffer.data();
    put(h + 0, p.id);
    put(h + 8, p.type);
    put(h + 9, p.transfer);
    put(h + 10, p.endpoint);
    put(h + 11, p.devnum);
    put(h + 12, p.busnum);
    put(h + 14, p.flag_setup);
    put(h + 15, p.flag_data);
    put(h + 16, p.ts_sec);
    put(h + 24, p.ts_usec);
    put(h + 28, p.status);
    put(h + 32, p.urb_len);
    put(h + 36, static_cast<std::uint32_t>(p.data.size()));
    std::memcpy(h + 40, p.setup, sizeof p.setup);
    put(h + 48, p.interval);
    put(h + 52, p.start_frame);
    put(h + 56, p.xfer_flags);
    put(h + 60, p.ndesc);
    buffer.insert(buffer.end(), p.data.begin(), p.data.end());
    dump_packet(dumper, p.ts_sec, p.ts_usec, buffer);
}

// A usbmon capture into file, which it closes, of the packets that fill() dumps.
std::string write_capture(std::FILE* file, const std::string& path,
                          const std::function<void(pcap_dumper_t*)>& fill)
{
    return write_pcap(file, path, DLT_USB_LINUX_MMAPPED, "LINUX_USB_MMAPPED", fill);
}

}  // namespace

std::string write_usbmon(std::FILE* file, const std::string& path,
                         const std::vector<UsbmonPacket>& packets)
{
    return write_capture(file, path, [&packets](pcap_dumper_t* dumper) {
        std::vector<std::uint8_t> buffer;
        for (const UsbmonPacket& p : packets) {
            dump(dumper, p, buffer);
        }
    });
}

std::string write_usbmon(std::FILE* file, const std::string& path,
                         const std::function<std::vector<UsbmonPacket>()>& next)
{
    return write_capture(file, path, [&next](pcap_dumper_t* dumper) {
        std::vector<std::uint8_t> buffer;
        for (std::vector<UsbmonPacket> packets = next(); !packets.empty(); packets = next()) {
            for (const UsbmonPacket& p : packets) {
                dump(dumper, p, buffer);
            }
        }
    });
}

namespace {

const char* kind_of_file(mode_t mode)
{
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a file";
}

// Why one packet's header does not fit the packet, the snap length or itself; "" if it does.
// held: bytes of the packet after the usbmon header.
std::string misfit(const UsbmonPacket& p, std::size_t held, std::size_t caplen, int snap_len)
{
    if (p.ts_usec < 0 || p.ts_usec > 999999) {
        return "a time stamp of " + std::to_string(p.ts_usec) + " microseconds past the second";
    }
    if (p.transfer == USBMON_ISO) {
        return "";  // its descriptors sit between the header and the data
    }
    if (p.data_len > p.urb_len) {
        return std::to_string(p.data_len) + " bytes of data for an URB of " +
               std::to_string(p.urb_len);
    }
    if (held > p.data_len) {
        return std::to_string(held) + " bytes after the header where it says " +
               std::to_string(p.data_len);
    }
    // Fewer bytes than the header says only where the snap length cut the packet.
    if (held < p.data_len && (snap_len <= 0 || caplen < static_cast<std::size_t>(snap_len))) {
        return "only " + std::to_string(held) + " of its " + std::to_string(p.data_len) +
               " bytes of data, cut short of the snap length " + std::to_string(snap_len);
    }
    return "";
}

}  // namespace

UsbmonCapture read_usbmon(const std::string& path)
{
    // Opened without blocking and looked at before it is read: a FIFO or a device would block or
    // never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        UsbmonCapture capture;
        capture.error = cannot(path, std::strerror(errno));
        return capture;
    }
    struct stat st = {};
    std::FILE* file = nullptr;
    std::string why;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = std::string(kind_of_file(st.st_mode)) + ", not a regular file";
    } else if ((file = ::fdopen(fd, "rb")) == nullptr) {
        why = std::strerror(errno);
    }
    if (file == nullptr) {
        ::close(fd);
        UsbmonCapture capture;
        capture.error = cannot(path, why);
        return capture;
    }
    return read_usbmon(file, path);
}

UsbmonCapture read_usbmon(std::FILE* file, const std::string& name)
{
    UsbmonCapture capture;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_fopen_offline(file, errbuf);
    if (pcap == nullptr) {
        // libpcap says "unknown file format" for what is neither pcap nor pcapng.
        std::fclose(file);
        capture.error =
            cannot(name, "not a usable pcap or pcapng capture (" + std::string(errbuf) + ")");
        return capture;
    }
    const int link = pcap_datalink(pcap);
    std::size_t header_len = 0;
    if (link == DLT_USB_LINUX_MMAPPED) {
        header_len = MMAPPED_HEADER_LEN;
    } else if (link == DLT_USB_LINUX) {
        header_len = PLAIN_HEADER_LEN;
    } else {
        const char* link_name = pcap_datalink_val_to_name(link);
        capture.error = cannot(
            name, "link type " + std::string(link_name != nullptr ? link_name : "?") + " (" +
                      std::to_string(link) + "), not a usbmon capture (LINUX_USB_MMAPPED, 220)");
        pcap_close(pcap);
        return capture;
    }
    const int snap_len = pcap_snapshot(pcap);

    pcap_pkthdr* record = nullptr;
    const u_char* bytes = nullptr;
    int got = 0;
    while ((got = pcap_next_ex(pcap, &record, &bytes)) == 1) {
        const std::size_t number = capture.packets.size() + 1;
        if (record->caplen < header_len) {
            capture.error = cannot(name, "packet " + std::to_string(number) + " is cut short (" +
                                             std::to_string(record->caplen) + " of " +
                                             std::to_string(header_len) + " header bytes)");
            break;
        }
        const std::uint8_t* h = bytes;
        UsbmonPacket p;
        p.id = get<std::uint64_t>(h + 0);
        p.type = get<char>(h + 8);
        p.transfer = get<std::uint8_t>(h + 9);
        p.endpoint = get<std::uint8_t>(h + 10);
        p.devnum = get<std::uint8_t>(h + 11);
        p.busnum = get<std::uint16_t>(h + 12);
        p.flag_setup = get<char>(h + 14);
        p.flag_data = get<char>(h + 15);
        p.ts_sec = get<std::int64_t>(h + 16);
        p.ts_usec = get<std::int32_t>(h + 24);
        p.status = get<std::int32_t>(h + 28);
        p.urb_len = get<std::uint32_t>(h + 32);
        p.data_len = get<std::uint32_t>(h + 36);
        std::memcpy(p.setup, h + 40, sizeof p.setup);
        if (header_len == MMAPPED_HEADER_LEN) {
            p.interval = get<std::int32_t>(h + 48);
            p.start_frame = get<std::int32_t>(h + 52);
            p.xfer_flags = get<std::uint32_t>(h + 56);
            p.ndesc = get<std::uint32_t>(h + 60);
        }
        const std::size_t after_header = record->caplen - header_len;
        const std::string why = misfit(p, after_header, record->caplen, snap_len);
        if (!why.empty()) {
            capture.error = cannot(name, "packet " + std::to_string(number) + " has " + why);
            break;
        }
        const std::size_t held = std::min<std::size_t>(after_header, p.data_len);
        p.data.assign(h + header_len, h + header_len + held);
        capture.packets.push_back(std::move(p));
    }
    if (got == PCAP_ERROR && capture.error.empty()) {
        capture.error = cannot(name, std::string("unreadable after packet ") +
                                         std::to_string(capture.packets.size()) + " (" +
                                         pcap_geterr(pcap) + ")");
    }
    pcap_close(pcap);
    return capture;
}

}  // namespace emu
