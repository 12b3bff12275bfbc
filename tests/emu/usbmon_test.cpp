// Recording and replaying a module's traffic as usbmon captures: the launcher's --record read back
// by tshark, --replay of those records and of captures as a real machine's bus would give them,
// departures from a capture, and captures the launcher must refuse.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include "bytes.h"
#include "replay.h"
#include "tool_run.h"
#include "usbmon.h"
#include "usbpcap.h"

namespace {

namespace fs = std::filesystem;
using ffc_test::fresh_work_dir;
using ffc_test::header_read;
using ffc_test::pattern;
using ffc_test::read_text;
using ffc_test::run_captured;

// One run of the launcher in a work folder of its own (with captures/ for the tool), Enter on
// standard input.
struct Launch {
    int status = -1;
    std::string out;
    std::string err;
    std::string work;
    std::string file(const char* name) const { return read_text(work + "/captures/" + name); }
};

Launch launch(const std::string& work, const std::vector<std::string>& options,
              const std::vector<std::string>& program = {FFC_BINARY})
{
    fs::create_directories(fs::path(work) / "captures");
    std::vector<std::string> argv = {FFC_LAUNCHER};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    const emu::RunResult r = run_captured(argv, work, "\n");
    Launch l;
    l.work = work;
    l.status = r.status;
    l.out = r.output;
    l.err = r.error;
    return l;
}

// tshark's view of a capture: one line per packet with the given fields, packets filtered.
std::vector<std::string> tshark(const std::string& path, const std::vector<std::string>& fields,
                                const std::string& filter = "")
{
    // The module's own dissector, where the package has installed it, takes the payloads that
    // these checks read as usb.capdata: it is left out here.
    std::vector<std::string> argv = {
        "tshark", "-n", "--disable-protocol", "ffc_usb", "-r", path, "-T",
        "fields", "-E", "separator= "};
    if (!filter.empty()) {
        argv.insert(argv.end(), {"-Y", filter});
    }
    for (const std::string& f : fields) {
        argv.insert(argv.end(), {"-e", f});
    }
    const emu::RunResult r = run_captured(argv);
    EXPECT_EQ(r.status, 0) << "tshark on " << path << ": " << r.error;
    return ffc_test::lines_of(r.output);
}

std::size_t tshark_count(const std::string& path, const std::string& filter)
{
    return tshark(path, {"frame.number"}, filter).size();
}

// Every field of a URB that a replay must reproduce (not its id or time stamp).
const std::vector<std::string> URB_FIELDS = {
    "usb.bus_id",           "usb.device_address", "usb.urb_type", "usb.transfer_type",
    "usb.endpoint_address", "usb.urb_status",     "usb.urb_len",  "usb.data_len",
    "usb.setup.bRequest",   "usb.capdata"};

std::vector<std::string> words_sent(const std::string& log_text)
{
    std::vector<std::string> out;
    for (const std::string& line : ffc_test::lines_of(log_text)) {
        const auto at = line.find("SUBMIT ep=0x03 len=4 data=");
        if (at != std::string::npos) {
            out.push_back(line.substr(line.rfind('=') + 1));
        }
    }
    return out;
}

// The record of one run of the tool against the reference module is read by tshark as the bulk
// traffic the run made: its URBs per endpoint, the command words it sent, real time stamps.
TEST(UsbmonRecord, TsharkSeesTheBulkUrbsAndCommandWordsOfTheRun)
{
    const auto before = std::chrono::system_clock::now();
    const Launch run = launch(fresh_work_dir(), {"--record", "run.pcap", "--log", "run.log"});
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string record = run.work + "/run.pcap";

    const auto link = tshark(record, {"frame.encap_type"});
    ASSERT_FALSE(link.empty());
    for (const std::string& l : link) {
        EXPECT_EQ(l, "115") << "every packet is LINUX_USB_MMAPPED (tshark's encapsulation 115)";
    }

    // Bulk URBs per endpoint and event type: three exchanges and the stop, two grabs.
    std::map<std::string, int> urbs;
    for (const std::string& l :
         tshark(record, {"usb.endpoint_address", "usb.urb_type"}, "usb.transfer_type == 0x03")) {
        ++urbs[l];
    }
    const std::map<std::string, int> expected = {{"0x03 'S'", 4}, {"0x03 'C'", 4}, {"0x82 'S'", 4},
                                                 {"0x82 'C'", 4}, {"0x81 'S'", 4}, {"0x81 'C'", 4}};
    EXPECT_EQ(urbs, expected);

    // The command words on 0x03, as the run sent them (the module's own log says which).
    const auto words =
        tshark(record, {"usb.capdata"}, "usb.endpoint_address == 0x03 && usb.urb_type == 'S'");
    EXPECT_EQ(words, words_sent(read_text(run.work + "/run.log")));
    EXPECT_EQ(words, (std::vector<std::string>{"72b6b66b", "73b6b66b", "72b6b66b", "74b6b66b"}));

    // The replies and frames came back with their data; every URB completed with status 0, all
    // on the emulated device 1.2, and the control transfers of the set-up are there too.
    EXPECT_EQ(
        tshark(record, {"usb.data_len"}, "usb.endpoint_address == 0x81 && usb.urb_type == 'C'"),
        (std::vector<std::string>{"28", "38428", "28", "38428"}));
    EXPECT_EQ(tshark_count(record, "usb.urb_type == 'C' && usb.urb_status != 0"), 0U);
    // Every submit, bulk and control, as the kernel writes it: still in progress (-EINPROGRESS).
    EXPECT_EQ(tshark_count(record, "usb.urb_type == 'S' && usb.urb_status == -115"),
              tshark_count(record, "usb.urb_type == 'S'"));
    EXPECT_EQ(tshark_count(record,
                           "usb.urb_type == 'S' && usb.transfer_type == 0x02 && "
                           "usb.urb_status == -115"),
              4U);
    EXPECT_EQ(tshark_count(record, "!(usb.bus_id == 1 && usb.device_address == 2)"), 0U);
    EXPECT_EQ(
        tshark(record, {"usb.setup.bRequest", "usb.bConfigurationValue", "usb.setup.wEndpoint"},
               "usb.urb_type == 'S' && usb.transfer_type == 0x02"),
        (std::vector<std::string>{"9 2 ", "9 1 ", "1  3", "1  130"}));

    // Real time stamps, within the run.
    for (const std::string& t : tshark(record, {"frame.time_epoch"})) {
        const double s = std::stod(t);
        EXPECT_GE(s, std::chrono::duration<double>(before.time_since_epoch()).count() - 0.001);
        EXPECT_LE(s, std::chrono::duration<double>(after.time_since_epoch()).count() + 0.001);
    }
}

// One packet written as USBPcap, and how tshark's own USBPcap dissector reads each field back.
struct UsbpcapRow {
    const char* name;
    emu::UsbmonPacket packet;
    // usb.irp_id, usb.usbd_status, usb.function, usb.irp_info.direction, usb.bus_id,
    // usb.device_address, usb.endpoint_address, usb.transfer_type, usb.data_len,
    // usb.control_stage, usb.capdata, usb.setup.bRequest
    const char* fields;
};

void PrintTo(const UsbpcapRow& row, std::ostream* os)
{
    *os << row.name;
}

const std::vector<std::string> USBPCAP_FIELDS = {
    "usb.irp_id",   "usb.usbd_status",    "usb.function",         "usb.irp_info.direction",
    "usb.bus_id",   "usb.device_address", "usb.endpoint_address", "usb.transfer_type",
    "usb.data_len", "usb.control_stage",  "usb.capdata",          "usb.setup.bRequest"};

// A bulk packet on bus 3, device 5: numbers that read differently when swapped.
emu::UsbmonPacket usbpcap_bulk(char type, std::uint8_t endpoint, std::int32_t status,
                               emu::Bytes data)
{
    emu::UsbmonPacket p;
    p.id = 0x1122334455667788ULL;
    p.type = type;
    p.transfer = emu::USBMON_BULK;
    p.endpoint = endpoint;
    p.busnum = 3;
    p.devnum = 5;
    p.status = type == 'S' ? -EINPROGRESS : status;
    p.ts_sec = 1700000000;
    p.data = std::move(data);
    p.urb_len = static_cast<std::uint32_t>(p.data.size());
    p.data_len = p.urb_len;
    return p;
}

emu::UsbmonPacket usbpcap_control(char type)
{
    emu::UsbmonPacket p = usbpcap_bulk(type, 0x00, 0, {});
    p.transfer = emu::USBMON_CONTROL;
    if (type == 'S') {
        const std::uint8_t set_configuration[8] = {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
        std::memcpy(p.setup, set_configuration, sizeof p.setup);
    }
    return p;
}

std::vector<UsbpcapRow> usbpcap_rows()
{
    const emu::Bytes word = {0x72, 0xb6, 0xb6, 0x6b};
    // Submits go down (direction 0) with an OUT transfer's data; completions come back up
    // (direction 1) with an IN transfer's data and their USBD_STATUS.
    return {
        {"bulk_out_submit", usbpcap_bulk('S', 0x03, 0, word),
         "0x1122334455667788 0x00000000 0x0009 0x00 3 5 0x03 0x03 4  72b6b66b "},
        {"bulk_in_completion", usbpcap_bulk('C', 0x82, 0, word),
         "0x1122334455667788 0x00000000 0x0009 0x01 3 5 0x82 0x03 4  72b6b66b "},
        {"unlinked_is_canceled", usbpcap_bulk('C', 0x81, -ENOENT, {}),
         "0x1122334455667788 0xc0010000 0x0009 0x01 3 5 0x81 0x03 0   "},
        {"killed_is_canceled", usbpcap_bulk('C', 0x81, -ECONNRESET, {}),
         "0x1122334455667788 0xc0010000 0x0009 0x01 3 5 0x81 0x03 0   "},
        {"stall", usbpcap_bulk('C', 0x82, -EPIPE, {}),
         "0x1122334455667788 0xc0000004 0x0009 0x01 3 5 0x82 0x03 0   "},
        {"unplugged", usbpcap_bulk('C', 0x81, -ESHUTDOWN, {}),
         "0x1122334455667788 0xc0007000 0x0009 0x01 3 5 0x81 0x03 0   "},
        {"device_gone", usbpcap_bulk('C', 0x82, -ENODEV, {}),
         "0x1122334455667788 0xc0007000 0x0009 0x01 3 5 0x82 0x03 0   "},
        {"other_error", usbpcap_bulk('C', 0x82, -EPROTO, {}),
         "0x1122334455667788 0xc0000005 0x0009 0x01 3 5 0x82 0x03 0   "},
        {"control_setup", usbpcap_control('S'),
         "0x1122334455667788 0x00000000 0x0008 0x00 3 5 0x00 0x02 8 0  9"},
        {"control_complete", usbpcap_control('C'),
         "0x1122334455667788 0x00000000 0x0008 0x01 3 5 0x00 0x02 0 3  "},
    };
}

class UsbpcapField : public ::testing::TestWithParam<UsbpcapRow> {};

// The USBPcap writer's every header field, held against tshark's own reading of it: the bus
// before the device, an unlinked URB CANCELED, each status, the direction and the control stage.
TEST_P(UsbpcapField, ReadsBackAsWritten)
{
    const UsbpcapRow& row = GetParam();
    const std::string path = fresh_work_dir() + "/one.pcap";
    ASSERT_EQ(emu::write_usbpcap(path, {row.packet}), "");
    EXPECT_EQ(tshark(path, {"frame.encap_type"}), std::vector<std::string>{"152"})
        << "USBPcap's encapsulation";
    EXPECT_EQ(tshark(path, USBPCAP_FIELDS), std::vector<std::string>{row.fields});
}

INSTANTIATE_TEST_SUITE_P(Packets, UsbpcapField, ::testing::ValuesIn(usbpcap_rows()),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A capture that cannot be written whole is reported, never "": a full disk, whichever writer.
struct FullDiskRow {
    const char* name;
    std::string (*write)(const std::string& path, const std::vector<emu::UsbmonPacket>& packets);
};

void PrintTo(const FullDiskRow& row, std::ostream* os)
{
    *os << row.name;
}

class CaptureOnAFullDisk : public ::testing::TestWithParam<FullDiskRow> {};

TEST_P(CaptureOnAFullDisk, IsReportedAsNotWritten)
{
    const std::vector<emu::UsbmonPacket> packets(
        8, usbpcap_bulk('C', 0x81, 0, emu::Bytes(38428, 0x5a)));
    EXPECT_EQ(GetParam().write("/dev/full", packets),
              std::string("/dev/full: ") + std::strerror(ENOSPC));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, CaptureOnAFullDisk,
    ::testing::Values(FullDiskRow{"usbmon",
                                  [](const std::string& path,
                                     const std::vector<emu::UsbmonPacket>& packets) {
                                      return emu::write_usbmon(path, packets);
                                  }},
                      FullDiskRow{"usbpcap", emu::write_usbpcap}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A replay of that record gives the tool the same run: the same transcript, the same two capture
// files byte for byte, and the same traffic as tshark sees it.
TEST(UsbmonReplay, RoundTripOfAReferenceRun)
{
    const Launch first = launch(fresh_work_dir("record"), {"--record", "run.pcap"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string record = first.work + "/run.pcap";

    const Launch second =
        launch(fresh_work_dir("replay"), {"--replay", record, "--record", "again.pcap"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, first.out);
    EXPECT_NE(first.out.find("saved /proc/self/cwd/captures/f2_bg.bin (cnt=2)"), std::string::npos);
    for (const char* name : {ffc_test::HAND_FILE, ffc_test::BG_FILE}) {
        EXPECT_EQ(first.file(name).size(), 28U + 38428U) << name;
        EXPECT_TRUE(second.file(name) == first.file(name)) << name << " differs";
    }
    const auto recorded = tshark(record, URB_FIELDS);
    EXPECT_EQ(recorded.size(), 32U);
    EXPECT_EQ(tshark(second.work + "/again.pcap", URB_FIELDS), recorded);
}

// Captures of faulty modules, recorded with --record of the emulated scenario: the replay gives
// the tool the same outcome, and the record holds the fault as usbmon shows it.
struct FaultRow {
    const char* scenario;
    const char* outcome;  // a line of the transcript that only this fault gives
    const char* filter;   // packets of the record that show the fault
    std::size_t count;    // how many
};

void PrintTo(const FaultRow& row, std::ostream* os)
{
    *os << row.scenario;
}

class UsbmonReplayFault : public ::testing::TestWithParam<FaultRow> {};

TEST_P(UsbmonReplayFault, GivesTheRecordedOutcome)
{
    const FaultRow& row = GetParam();
    const Launch first =
        launch(fresh_work_dir("record"), {"--scenario", row.scenario, "--record", "run.pcap"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string record = first.work + "/run.pcap";
    EXPECT_NE(first.out.find(row.outcome), std::string::npos) << first.out;
    EXPECT_EQ(tshark_count(record, row.filter), row.count) << row.filter;

    const Launch second = launch(fresh_work_dir("replay"), {"--replay", record});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, first.out);
    for (const char* name : {ffc_test::HAND_FILE, ffc_test::BG_FILE}) {
        EXPECT_TRUE(second.file(name) == first.file(name)) << name << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsbmonReplayFault,
    ::testing::Values(
        // Each reply read timed out: discarded, then reaped with -ENOENT, as the kernel does.
        FaultRow{"no-reply", "[ffc-pre] READ after 6bb6b672: LIBUSB_ERROR_TIMEOUT",
                 "usb.endpoint_address == 0x82 && usb.urb_type == 'C' && usb.urb_status == -2", 4},
        // The first reply read stalled (-EPIPE), and so did the next two: the endpoint stays
        // halted until the tool clears it before the stop.
        FaultRow{"stall-reply", "[ffc-pre] READ after 6bb6b672: LIBUSB_ERROR_PIPE",
                 "usb.endpoint_address == 0x82 && usb.urb_type == 'C' && usb.urb_status == -32", 3},
        // No read began with a frame header: 20 header reads and a frame read per grab.
        FaultRow{"no-header", "saved /proc/self/cwd/captures/f2_hand.bin (cnt=1515870810)",
                 "usb.endpoint_address == 0x81 && usb.urb_type == 'C' && usb.data_len == 64", 42},
        // Two modules on the bus; only the one the tool opened (listed first, added last) has
        // traffic: 8 URBs of the exchanges and 4 of the grabs.
        // The module went in the hand capture's frame read: the replay ends that read, not the
        // header read before it, so that the hand capture keeps its header and counter.
        FaultRow{"unplug-in-hand", "[stop] WRITE 6bb6b674 failed: LIBUSB_ERROR_NO_DEVICE",
                 "usb.endpoint_address == 0x81 && usb.urb_type == 'C' && usb.urb_status == -108",
                 1},
        FaultRow{"two", "[stop] cmd 6bb6b674 -> 6bb6b674 (8 bytes)",
                 "usb.device_address == 3 && usb.transfer_type == 0x03", 24}),
    [](const auto& instance) {
        std::string name = instance.param.scenario;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// --- Captures as a real machine's usbmon gives them -----------------------------------------

constexpr std::uint16_t BUS = 2;
constexpr std::uint8_t MODULE_DEV = 7;

// Builds usbmon packets: every URB a submit and (unless it never completed) a completion.
struct Bus {
    std::vector<emu::UsbmonPacket> packets;
    std::int64_t now_us = 1700000000LL * 1000000;
    std::uint64_t next_id = 0;

    void urb(std::uint8_t dev, std::uint8_t transfer, std::uint8_t ep, std::uint32_t length,
             const emu::Bytes& out, int status, const emu::Bytes& in, int ms)
    {
        emu::UsbmonPacket s;
        // The kernel reuses URB memory: two ids in turn.
        s.id = 0xffff888104c3a000ULL + (next_id++ % 2) * 0x300;
        s.type = 'S';
        s.transfer = transfer;
        s.endpoint = ep;
        s.devnum = dev;
        s.busnum = BUS;
        s.status = -EINPROGRESS;
        s.urb_len = length;
        s.xfer_flags = (ep & 0x80U) != 0 ? emu::URB_DIR_IN : 0;
        if (transfer == emu::USBMON_CONTROL) {
            s.flag_setup = 0;
            s.setup[1] = 0x09;
            s.setup[2] = 1;
        }
        s.data = out;
        s.data_len = static_cast<std::uint32_t>(out.size());
        s.flag_data = out.empty() ? ((ep & 0x80U) != 0 ? '<' : '=') : 0;
        stamp(s);
        packets.push_back(s);
        now_us += 1000LL * ms;
        emu::UsbmonPacket c = s;
        c.type = 'C';
        c.flag_setup = '-';
        c.status = status;
        c.urb_len =
            (ep & 0x80U) != 0 ? static_cast<std::uint32_t>(in.size()) : (status == 0 ? length : 0);
        c.data = in;
        c.data_len = static_cast<std::uint32_t>(in.size());
        c.flag_data = in.empty() ? ((ep & 0x80U) != 0 ? '=' : '>') : 0;
        stamp(c);
        packets.push_back(c);
        now_us += 150;
    }
    void stamp(emu::UsbmonPacket& p) const
    {
        p.ts_sec = now_us / 1000000;
        p.ts_usec = static_cast<std::int32_t>(now_us % 1000000);
    }
    // Traffic of the bus's other devices between the module's URBs.
    void others()
    {
        urb(1, emu::USBMON_INTERRUPT, 0x81, 1, {}, 0, {0x00}, 0);            // the hub
        urb(3, emu::USBMON_BULK, 0x02, 31, emu::Bytes(31, 0x55), 0, {}, 0);  // a disk
        urb(3, emu::USBMON_BULK, 0x81, 512, {}, 0, emu::Bytes(512, 0xd1), 1);
    }
    void write(std::uint32_t word, int status = 0)
    {
        urb(MODULE_DEV, emu::USBMON_BULK, 0x03, 4, ffc_test::le32_bytes(word), status, {}, 0);
        others();
    }
    void read(std::uint8_t ep, std::uint32_t length, int status, const emu::Bytes& in, int ms)
    {
        urb(MODULE_DEV, emu::USBMON_BULK, ep, length, {}, status, in, ms);
        others();
    }
};

emu::Bytes reply(std::uint32_t word)
{
    emu::Bytes r = ffc_test::le32_bytes(word);
    r.resize(8, 0);
    return r;
}

// A whole bus: a hub, a disk, and the module at 2.7 as a real kernel reports it, faults included
// (its discards completed with -ECONNRESET, as an unlink ends them), the reply to the first FFC
// after 300 ms.
std::vector<emu::UsbmonPacket> real_bus_capture()
{
    Bus bus;
    bus.others();
    bus.urb(MODULE_DEV, emu::USBMON_CONTROL, 0x00, 0, {}, 0, {}, 0);  // SET_CONFIGURATION
    bus.urb(MODULE_DEV, emu::USBMON_CONTROL, 0x00, 0, {}, 0, {}, 0);
    bus.write(emu::WORD_FFC);
    bus.read(0x82, 4096, 0, reply(emu::WORD_FFC), 300);
    bus.write(emu::WORD_START);
    bus.read(0x82, 4096, -ECONNRESET, {}, 2000);  // timed out
    bus.write(emu::WORD_FFC, -EPIPE);             // stalled: no reply read follows
    bus.read(0x81, 64, 0, header_read(7), 0);
    bus.read(0x81, 40000, 0, pattern(38428, 1), 3);
    bus.read(0x81, 64, -ECONNRESET, {}, 1000);              // timed out, nothing came
    bus.read(0x81, 64, -ECONNRESET, header_read(8), 1000);  // timed out, but a whole header came
    bus.read(0x81, 40000, -ECONNRESET, pattern(1000, 2), 1000);
    bus.urb(MODULE_DEV, emu::USBMON_CONTROL, 0x00, 0, {}, 0, {}, 0);  // CLEAR_FEATURE
    bus.urb(MODULE_DEV, emu::USBMON_CONTROL, 0x00, 0, {}, 0, {}, 0);
    bus.write(emu::WORD_STOP);
    bus.read(0x82, 4096, 0, reply(emu::WORD_STOP), 1);
    return bus.packets;
}

const char* const REAL_BUS_TRANSCRIPT =
    "== FFC before start ==\n"
    "[ffc-pre] cmd 6bb6b672 -> 6bb6b672 (8 bytes)\n"
    "== start ==\n"
    "[start] READ after 6bb6b673: LIBUSB_ERROR_TIMEOUT\n"
    "== FFC after start ==\n"
    "[ffc-post] WRITE 6bb6b672 failed: LIBUSB_ERROR_PIPE\n"
    ">>> 手掌放镜头前,回车抓帧\n"
    "saved /proc/self/cwd/captures/f2_hand.bin (cnt=7)\n"
    ">>> 移开,3 秒后抓背景\n"
    "saved /proc/self/cwd/captures/f2_bg.bin (cnt=8)\n"
    "== stop ==\n"
    "[stop] cmd 6bb6b674 -> 6bb6b674 (8 bytes)\n";

std::string frame_file(std::uint32_t counter, const emu::Bytes& frame)
{
    emu::Bytes file = header_read(counter);
    file.insert(file.end(), frame.begin(), frame.end());
    file.resize(emu::FRAME_HEADER_LEN + emu::FRAME_SAVE_LEN, 0);
    return std::string(file.begin(), file.end());
}

struct DelayRow {
    const char* name;
    bool fast;
    double min_ms;  // the first reply's delay from its read's submit, as the replay gave it
    double max_ms;
};

void PrintTo(const DelayRow& row, std::ostream* os)
{
    *os << row.name;
}

class UsbmonReplayRealBus : public ::testing::TestWithParam<DelayRow> {};

// The module of a whole-bus capture is found by its traffic and answers the real binary as it
// did: data, stalls, time-outs with and without the bytes that came, the recorded delays (or none
// with --replay-fast).
TEST_P(UsbmonReplayRealBus, AnswersTheToolAsRecorded)
{
    const DelayRow& row = GetParam();
    emu::ReplayOptions options;
    options.fast = row.fast;
    const emu::Replay replay = emu::replay_module(real_bus_capture(), options, "bus.pcap");
    ASSERT_EQ(replay.error, "");
    EXPECT_EQ(replay.busnum, BUS);
    EXPECT_EQ(replay.devnum, MODULE_DEV);

    ffc_test::ToolSetup setup;
    setup.modules = {replay.module};
    const ffc_test::ToolRun run = ffc_test::run_tool(setup);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.transcript, REAL_BUS_TRANSCRIPT);
    const std::string hand = frame_file(7, pattern(38428, 1));
    EXPECT_TRUE(run.file(ffc_test::HAND_FILE).value_or(emu::Bytes{}) ==
                emu::Bytes(hand.begin(), hand.end()));
    // The background: the header that came in a timed-out read, the 1000 bytes of the timed-out
    // frame read, zeros after them.
    const std::string bg = frame_file(8, pattern(1000, 2));
    EXPECT_TRUE(run.file(ffc_test::BG_FILE).value_or(emu::Bytes{}) ==
                emu::Bytes(bg.begin(), bg.end()));
    EXPECT_TRUE(run.of(emu::Event::Type::Departure).empty());

    const auto submits = run.of(emu::Event::Type::Submit, emu::EP_REPLY);
    const auto reaps = run.of(emu::Event::Type::Reap, emu::EP_REPLY);
    ASSERT_FALSE(submits.empty());
    ASSERT_FALSE(reaps.empty());
    const double ms = ffc_test::ms_between(submits.front(), reaps.front());
    EXPECT_GE(ms, row.min_ms);
    EXPECT_LE(ms, row.max_ms);
}

INSTANTIATE_TEST_SUITE_P(Delays, UsbmonReplayRealBus,
                         ::testing::Values(DelayRow{"recorded", false, 299.0, 600.0},
                                           DelayRow{"fast", true, 0.0, 150.0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Which device a capture's replay takes: the one that talks like a module, or the one named.
TEST(UsbmonReplay, PicksTheModuleOfTheCaptureOrTheDeviceNamed)
{
    std::vector<emu::UsbmonPacket> packets = real_bus_capture();
    // A second module at 2.9 that only ever sent one command and got a 12-byte reply.
    Bus other;
    other.urb(9, emu::USBMON_BULK, 0x03, 4, ffc_test::le32_bytes(emu::WORD_START), 0, {}, 0);
    other.urb(9, emu::USBMON_BULK, 0x82, 4096, {}, 0, emu::Bytes(12, 0x33), 5);
    packets.insert(packets.end(), other.packets.begin(), other.packets.end());

    emu::ReplayOptions options;
    emu::Replay both = emu::replay_module(packets, options, "bus.pcap");
    EXPECT_EQ(both.error,
              "bus.pcap: traffic of 2 camera modules (2.7, 2.9): pick one with --replay-device "
              "BUS.DEV");

    options.busnum = 2;
    options.devnum = 9;
    const emu::Replay picked = emu::replay_module(packets, options, "bus.pcap");
    ASSERT_EQ(picked.error, "");
    ASSERT_EQ(picked.module.expected.size(), 2U);
    ASSERT_EQ(picked.module.reply_script.size(), 1U);
    EXPECT_EQ(picked.module.reply_script[0].bytes, emu::Bytes(12, 0x33));
    EXPECT_EQ(picked.module.reply_script[0].delay_ms, 5);
    EXPECT_TRUE(picked.module.scripted);

    options.devnum = 7;
    const emu::Replay seven = emu::replay_module(packets, options, "bus.pcap");
    ASSERT_EQ(seven.error, "");
    // The module's own URBs only: 4 writes, 3 reply reads, 5 frame reads.
    EXPECT_EQ(seven.module.write_script.size(), 4U);
    EXPECT_EQ(seven.module.reply_script.size(), 3U);
    EXPECT_EQ(seven.module.frames.script.size(), 5U);
    EXPECT_EQ(seven.module.write_script[2].kind, emu::Completion::Kind::Stall);
    EXPECT_EQ(seven.module.reply_script[1].kind, emu::Completion::Kind::Never);
    EXPECT_EQ(seven.module.frames.script[3].bytes, header_read(8));

    options.devnum = 1;  // the hub: interrupt transfers only
    EXPECT_EQ(emu::replay_module(packets, options, "bus.pcap").error,
              "bus.pcap: device 2.1 has no bulk traffic on 0x03, 0x82 or 0x81 in the capture");
}

// The delay of a recorded completion from any two time stamps, however far apart or out of order:
// what the recording shows, at once when the clock went back, and at most an int of milliseconds.
struct StampRow {
    const char* name;
    std::int64_t submit_sec;
    std::int32_t submit_usec;
    std::int64_t done_sec;
    std::int32_t done_usec;
    int delay_ms;
};

void PrintTo(const StampRow& row, std::ostream* os)
{
    *os << row.name;
}

class UsbmonReplayStamps : public ::testing::TestWithParam<StampRow> {};

TEST_P(UsbmonReplayStamps, GiveADefinedDelay)
{
    const StampRow& row = GetParam();
    Bus bus;
    bus.write(emu::WORD_FFC);
    bus.read(0x82, 4096, 0, reply(emu::WORD_FFC), 1);
    for (emu::UsbmonPacket& p : bus.packets) {
        if (p.endpoint == emu::EP_REPLY && p.devnum == MODULE_DEV) {
            p.ts_sec = p.type == 'S' ? row.submit_sec : row.done_sec;
            p.ts_usec = p.type == 'S' ? row.submit_usec : row.done_usec;
        }
    }
    const emu::Replay replay = emu::replay_module(bus.packets, {}, "bus.pcap");
    ASSERT_EQ(replay.error, "");
    ASSERT_EQ(replay.module.reply_script.size(), 1U);
    EXPECT_EQ(replay.module.reply_script[0].delay_ms, row.delay_ms);
}

constexpr std::int64_t END_OF_TIME = INT64_MAX;

// A packet's time stamp in microseconds: exact where it fits, held at the ends of the range where
// it does not.
TEST(UsbmonPacket, MicrosecondsHoldAtTheEndsOfTime)
{
    emu::UsbmonPacket p;
    const std::vector<std::tuple<std::int64_t, std::int32_t, std::int64_t>> stamps = {
        {1700000000, 250000, 1700000000250000},
        {-2, 500000, -1500000},
        {END_OF_TIME, 999999, INT64_MAX},
        {INT64_MAX / 1000000, 999999, INT64_MAX},
        {INT64_MIN, 0, INT64_MIN}};
    for (const auto& [sec, usec, micros] : stamps) {
        p.ts_sec = sec;
        p.ts_usec = usec;
        EXPECT_EQ(p.micros(), micros) << sec << " s " << usec << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, UsbmonReplayStamps,
    ::testing::Values(StampRow{"recorded", 1700000000, 250000, 1700000002, 500000, 2250},
                      StampRow{"at_the_end_of_time", END_OF_TIME - 1, 0, END_OF_TIME, 500000, 1500},
                      StampRow{"at_the_start_of_time", INT64_MIN, 999999, INT64_MIN + 1, 0, 0},
                      StampRow{"clock_set_back", 1700000000, 0, 1600000000, 0, 0},
                      // Fractions of a millisecond are rounded, not cut off.
                      StampRow{"rounded_up", 1700000000, 0, 1700000000, 2700, 3},
                      StampRow{"rounded_down", 1700000000, 0, 1700000000, 2400, 2},
                      StampRow{"past_to_future", INT64_MIN, 0, END_OF_TIME, 999999, INT_MAX},
                      StampRow{"future_to_past", END_OF_TIME, 999999, INT64_MIN, 0, 0},
                      StampRow{"just_within_an_int", 0, 0, 2147483, 647000, INT_MAX},
                      StampRow{"beyond_an_int", 1700000000, 0, 1700000000 + 2147484, 0, INT_MAX}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A discarded URB completes with -ENOENT where usbfs kills it (a real kernel, the emulator) and
// with -ECONNRESET where it is unlinked instead: both are discards, and both captures make the
// same module.
TEST(UsbmonReplay, AKilledAndAnUnlinkedUrbAreBothDiscards)
{
    const std::vector<emu::UsbmonPacket> kernel = real_bus_capture();
    std::vector<emu::UsbmonPacket> older = kernel;
    int changed = 0;
    for (emu::UsbmonPacket& p : older) {
        if (p.type == 'C' && p.status == -ECONNRESET) {
            p.status = -ENOENT;
            ++changed;
        }
    }
    ASSERT_EQ(changed, 4);
    const emu::ReplayOptions options;
    const emu::Replay a = emu::replay_module(kernel, options, "kernel.pcap");
    const emu::Replay b = emu::replay_module(older, options, "older.pcap");
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    const auto same = [](const std::vector<emu::Completion>& x,
                         const std::vector<emu::Completion>& y, const char* script) {
        ASSERT_EQ(x.size(), y.size()) << script;
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].kind, y[i].kind) << script << " " << i;
            EXPECT_EQ(x[i].bytes, y[i].bytes) << script << " " << i;
        }
    };
    same(a.module.write_script, b.module.write_script, "writes");
    same(a.module.reply_script, b.module.reply_script, "replies");
    same(a.module.frames.script, b.module.frames.script, "frames");
    EXPECT_EQ(b.module.reply_script[1].kind, emu::Completion::Kind::Never);
    EXPECT_EQ(b.module.frames.script[3].kind, emu::Completion::Kind::Never);
    EXPECT_EQ(b.module.frames.script[3].bytes, header_read(8)) << "what came before the discard";
}

// A pcapng file, as tshark and dumpcap write by default, reads as the same packets as the pcap.
TEST(UsbmonCapture, PcapngReadsAsThePcapItCameFrom)
{
    const std::string work = fresh_work_dir();
    const std::string pcap = work + "/bus.pcap";
    const std::string pcapng = work + "/bus.pcapng";
    const auto packets = real_bus_capture();
    ASSERT_EQ(emu::write_usbmon(pcap, packets), "");
    const emu::RunResult converted =
        run_captured({"tshark", "-r", pcap, "-F", "pcapng", "-w", pcapng});
    ASSERT_EQ(converted.status, 0) << converted.error;
    ASSERT_NE(read_text(pcapng).substr(0, 4), read_text(pcap).substr(0, 4)) << "not converted";

    for (const std::string& path : {pcap, pcapng}) {
        const emu::UsbmonCapture read = emu::read_usbmon(path);
        ASSERT_EQ(read.error, "") << path;
        ASSERT_EQ(read.packets.size(), packets.size()) << path;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const emu::UsbmonPacket& a = packets[i];
            const emu::UsbmonPacket& b = read.packets[i];
            EXPECT_TRUE(a.id == b.id && a.type == b.type && a.transfer == b.transfer &&
                        a.endpoint == b.endpoint && a.devnum == b.devnum && a.busnum == b.busnum &&
                        a.flag_setup == b.flag_setup && a.flag_data == b.flag_data &&
                        a.ts_sec == b.ts_sec && a.ts_usec == b.ts_usec && a.status == b.status &&
                        a.urb_len == b.urb_len && a.data_len == b.data_len &&
                        a.xfer_flags == b.xfer_flags && a.data == b.data &&
                        std::equal(a.setup, a.setup + 8, b.setup))
                << path << ": packet " << i + 1;
        }
    }
}

// --- Departures -----------------------------------------------------------------------------

struct DepartureRow {
    const char* name;
    std::vector<std::string> replayed;  // emu_client operations of the replayed run
    const char* line;                   // the launcher's line, or "" when the run keeps to it
    std::vector<std::string> results;   // the client's report of each transfer, by its start
};

void PrintTo(const DepartureRow& row, std::ostream* os)
{
    *os << row.name;
}

class UsbmonDeparture : public ::testing::TestWithParam<DepartureRow> {};

const std::vector<std::string> RECORDED_OPS = {
    "cfg",  "1",    "claim", "0",    "out",      "0x03", "72b6b66b", "2000", "in",   "0x82",
    "4096", "1000", "out",   "0x03", "73b6b66b", "2000", "in",       "0x82", "4096", "1000"};

// A program that makes a transfer the capture has not is told on one line of standard error; the
// module answers with time-outs from there on, and the exit status says so.
TEST_P(UsbmonDeparture, IsToldAndAnsweredWithTimeOuts)
{
    const DepartureRow& row = GetParam();
    std::vector<std::string> client = {EMU_CLIENT, "0x833c"};
    std::vector<std::string> recorded = client;
    recorded.insert(recorded.end(), RECORDED_OPS.begin(), RECORDED_OPS.end());
    const Launch first = launch(fresh_work_dir("record"), {"--record", "run.pcap"}, recorded);
    ASSERT_EQ(first.status, 0) << first.err;

    std::vector<std::string> replayed = client;
    replayed.insert(replayed.end(), row.replayed.begin(), row.replayed.end());
    const Launch second = launch(fresh_work_dir("replay"),
                                 {"--replay", first.work + "/run.pcap", "--replay-fast"}, replayed);
    if (std::string(row.line).empty()) {
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.err, "");
    } else {
        EXPECT_EQ(second.status, 86);
        EXPECT_EQ(second.err, std::string("ffc_emu: ") + row.line + " (program exit status 0)\n");
    }
    std::vector<std::string> reports;
    for (const std::string& l : ffc_test::lines_of(second.out)) {
        if (l.rfind("in ", 0) == 0 || l.rfind("out ", 0) == 0) {
            reports.push_back(l);
        }
    }
    ASSERT_EQ(reports.size(), row.results.size()) << second.out;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].rfind(row.results[i], 0), 0U) << reports[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UsbmonDeparture,
    ::testing::Values(
        DepartureRow{"kept_to_the_capture",
                     RECORDED_OPS,
                     "",
                     {"out 0x03 OK 4", "in 0x82 OK 8 72b6b66b00000000", "out 0x03 OK 4",
                      "in 0x82 OK 8 73b6b66b00000000"}},
        DepartureRow{"one_more_transfer",
                     [] {
                         auto ops = RECORDED_OPS;
                         ops.insert(ops.end(), {"in", "0x82", "4096", "300"});
                         return ops;
                     }(),
                     "departure from the capture at URB 5: the program submitted 4096 bytes on "
                     "0x82 where the capture has no more URBs; the module answered with time-outs "
                     "from there on",
                     {"out 0x03 OK 4", "in 0x82 OK 8", "out 0x03 OK 4", "in 0x82 OK 8",
                      "in 0x82 LIBUSB_ERROR_TIMEOUT 0"}},
        DepartureRow{"other_length",
                     {"out", "0x03", "72b6b66b", "2000", "in", "0x82", "64", "300"},
                     "departure from the capture at URB 2: the program submitted 64 bytes on 0x82 "
                     "where the capture has 4096 bytes on 0x82; the module answered with "
                     "time-outs from there on",
                     {"out 0x03 OK 4", "in 0x82 LIBUSB_ERROR_TIMEOUT 0"}},
        // After the departure even the transfers that the capture has next time out.
        DepartureRow{
            "other_endpoint",
            {"out", "0x03", "72b6b66b", "2000", "in", "0x81", "64", "300", "in", "0x82", "4096",
             "300"},
            "departure from the capture at URB 2: the program submitted 64 bytes on 0x81 "
            "where the capture has 4096 bytes on 0x82; the module answered with "
            "time-outs from there on",
            {"out 0x03 OK 4", "in 0x81 LIBUSB_ERROR_TIMEOUT 0", "in 0x82 LIBUSB_ERROR_TIMEOUT 0"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// --- Captures the launcher refuses --------------------------------------------------------------

// Writes a capture of another link type, or with one packet of the given bytes.
void write_raw(const std::string& path, int link, const std::vector<emu::Bytes>& packets)
{
    pcap_t* dead = pcap_open_dead(link, 65535);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const emu::Bytes& p : packets) {
        pcap_pkthdr h = {};
        h.caplen = h.len = static_cast<bpf_u_int32>(p.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, p.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// Writes packets as they stand, each header's data_len as the packet says (not the size of the
// data that follows it): captures whose fields disagree, as no writer of usbmon captures makes.
void write_as_they_stand(const std::string& path, const std::vector<emu::UsbmonPacket>& packets)
{
    std::vector<emu::Bytes> raw;
    for (const emu::UsbmonPacket& p : packets) {
        emu::Bytes b(64, 0);
        auto put = [&b](std::size_t at, const auto& value) {
            std::memcpy(b.data() + at, &value, sizeof value);
        };
        put(0, p.id);
        put(8, p.type);
        put(9, p.transfer);
        put(10, p.endpoint);
        put(11, p.devnum);
        put(12, p.busnum);
        put(14, p.flag_setup);
        put(15, p.flag_data);
        put(16, p.ts_sec);
        put(24, p.ts_usec);
        put(28, p.status);
        put(32, p.urb_len);
        put(36, p.data_len);
        std::memcpy(b.data() + 40, p.setup, sizeof p.setup);
        put(56, p.xfer_flags);
        b.insert(b.end(), p.data.begin(), p.data.end());
        raw.push_back(std::move(b));
    }
    write_raw(path, DLT_USB_LINUX_MMAPPED, raw);
}

// The whole bus capture with one of its packets changed. Its packets 19 and 20 are the submit and
// completion of the first reply read (4096 bytes on 0x82, 8 came), 11 and 12 those of the first
// command word (4 bytes on 0x03).
template <std::size_t NUMBER>
void bus_with(const std::string& path, void (*change)(emu::UsbmonPacket& p))
{
    std::vector<emu::UsbmonPacket> packets = real_bus_capture();
    change(packets.at(NUMBER - 1));
    write_as_they_stand(path, packets);
}

struct BadRow {
    const char* name;
    void (*make)(const std::string& path);
    std::vector<std::string> options;  // beside --replay FILE
    const char* says;                  // in the one line on standard error
};

void PrintTo(const BadRow& row, std::ostream* os)
{
    *os << row.name;
}

class UsbmonBadInput : public ::testing::TestWithParam<BadRow> {};

TEST_P(UsbmonBadInput, OneLineAndStatusTwoAndNoRun)
{
    const BadRow& row = GetParam();
    const std::string work = fresh_work_dir();
    const std::string path = work + "/input.pcap";
    row.make(path);
    std::vector<std::string> options = {"--replay", path};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const Launch run = launch(work, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "") << "the program ran";
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("ffc_emu: ", 0), 0U) << run.err;
    EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
}

void text_file(const std::string& path)
{
    std::ofstream(path) << "S 1.2.3 0x03 72b6b66b\n";
}

void empty_file(const std::string& path)
{
    std::ofstream{path};
}

void no_file(const std::string& /*path*/) {}

void ethernet(const std::string& path)
{
    write_raw(path, DLT_EN10MB, {emu::Bytes(60, 0xff)});
}

void cut_in_a_packet(const std::string& path)
{
    ASSERT_EQ(emu::write_usbmon(path, real_bus_capture()), "");
    fs::resize_file(path, fs::file_size(path) - 300);  // within the last frame read's data
}

void header_cut_short(const std::string& path)
{
    write_raw(path, DLT_USB_LINUX_MMAPPED, {emu::Bytes(40, 0)});
}

void no_packets(const std::string& path)
{
    ASSERT_EQ(emu::write_usbmon(path, {}), "");
}

void other_devices_only(const std::string& path)
{
    Bus bus;
    for (int i = 0; i < 3; ++i) {
        bus.others();
    }
    ASSERT_EQ(emu::write_usbmon(path, bus.packets), "");
}

void whole_bus(const std::string& path)
{
    ASSERT_EQ(emu::write_usbmon(path, real_bus_capture()), "");
}

void fifo(const std::string& path)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

void reply_of(emu::UsbmonPacket& p, std::uint32_t length)
{
    ASSERT_EQ(p.type, 'C');
    ASSERT_EQ(p.endpoint, emu::EP_REPLY);
    p.urb_len = length;
}

void reply_of_8192(const std::string& path)
{
    bus_with<20>(path, [](emu::UsbmonPacket& p) { reply_of(p, 8192); });
}

void reply_of_4_gib(const std::string& path)
{
    bus_with<20>(path, [](emu::UsbmonPacket& p) { reply_of(p, 0xffffffffU); });
}

void write_taking_8_of_4(const std::string& path)
{
    bus_with<12>(path, [](emu::UsbmonPacket& p) {
        ASSERT_EQ(p.endpoint, emu::EP_CMD);
        p.urb_len = 8;
    });
}

void read_beyond_an_int(const std::string& path)
{
    bus_with<19>(path, [](emu::UsbmonPacket& p) {
        ASSERT_EQ(p.type, 'S');
        p.urb_len = 0x80000000U;
    });
}

void data_beyond_the_urb(const std::string& path)
{
    bus_with<20>(path, [](emu::UsbmonPacket& p) { p.urb_len = 4; });  // 8 bytes of data
}

void more_bytes_than_the_header_says(const std::string& path)
{
    bus_with<20>(path, [](emu::UsbmonPacket& p) { p.data_len = 4; });  // 8 follow
}

void fewer_bytes_than_the_header_says(const std::string& path)
{
    bus_with<20>(path, [](emu::UsbmonPacket& p) {
        p.urb_len = 100;
        p.data_len = 100;  // 8 follow, and the snap length did not cut them
    });
}

void microseconds_beyond_a_second(const std::string& path)
{
    bus_with<20>(path, [](emu::UsbmonPacket& p) { p.ts_usec = 1000000; });
}

void microseconds_below_zero(const std::string& path)
{
    bus_with<20>(path, [](emu::UsbmonPacket& p) { p.ts_usec = -1; });
}

// A frame read that moved 300 MB, held to the snap length: more zeros than a replay makes up.
void read_of_300_mb(const std::string& path)
{
    std::vector<emu::UsbmonPacket> packets = real_bus_capture();
    for (emu::UsbmonPacket& p : packets) {
        if (p.endpoint == emu::EP_FRAME && p.type == 'S' && p.urb_len == 40000) {
            p.urb_len = 300000000;
        } else if (p.endpoint == emu::EP_FRAME && p.type == 'C' && p.urb_len == 38428) {
            p.urb_len = 300000000;
            p.data_len = p.urb_len;
            p.data.resize(65535 - 64);  // write_raw's snap length
        }
    }
    write_as_they_stand(path, packets);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UsbmonBadInput,
    ::testing::Values(
        BadRow{"text_file", text_file, {}, "not a usable pcap or pcapng capture"},
        BadRow{"empty_file", empty_file, {}, "not a usable pcap or pcapng capture"},
        BadRow{"missing_file", no_file, {}, "No such file or directory"},
        BadRow{"ethernet_link_type", ethernet, {}, "link type EN10MB (1), not a usbmon capture"},
        BadRow{"truncated_in_a_packet", cut_in_a_packet, {}, "unreadable after packet"},
        BadRow{"usbmon_header_cut_short", header_cut_short, {}, "packet 1 is cut short"},
        BadRow{"no_packets", no_packets, {}, "no USB traffic in the capture"},
        BadRow{"no_module_traffic", other_devices_only, {}, "no traffic of a camera module"},
        BadRow{"device_without_traffic",
               whole_bus,
               {"--replay-device", "2.1"},
               "device 2.1 has no bulk traffic on 0x03, 0x82 or 0x81"},
        BadRow{"device_not_bus_dot_dev",
               whole_bus,
               {"--replay-device", "2-7"},
               "--replay-device wants BUS.DEV"},
        BadRow{"fifo", fifo, {}, "input.pcap: a FIFO, not a regular file"},
        // Lengths that do not fit what holds them: the URB that asked, the packet, the snap
        // length; each named by its packet.
        BadRow{"reply_longer_than_its_read",
               reply_of_8192,
               {},
               "packet 20 completes 8192 bytes on 0x82 for an URB of 4096 bytes (packet 19)"},
        BadRow{"reply_of_4_gib",
               reply_of_4_gib,
               {},
               "packet 20 completes 4294967295 bytes on 0x82 for an URB of 4096 bytes (packet 19)"},
        BadRow{"write_taking_more_than_offered",
               write_taking_8_of_4,
               {},
               "packet 12 completes 8 bytes on 0x03 for an URB of 4 bytes (packet 11)"},
        BadRow{"read_beyond_an_int",
               read_beyond_an_int,
               {},
               "packet 19 submits 2147483648 bytes on 0x82, more than an URB can hold"},
        BadRow{"made_up_bytes_beyond_the_bound",
               read_of_300_mb,
               {},
               "beyond 268435456, more than a replay makes up"},
        BadRow{"data_beyond_its_urb",
               data_beyond_the_urb,
               {},
               "packet 20 has 8 bytes of data for an URB of 4"},
        BadRow{"more_bytes_than_the_header_says",
               more_bytes_than_the_header_says,
               {},
               "packet 20 has 8 bytes after the header where it says 4"},
        BadRow{"fewer_bytes_than_the_header_says",
               fewer_bytes_than_the_header_says,
               {},
               "packet 20 has only 8 of its 100 bytes of data, cut short of the snap length 65535"},
        BadRow{"microseconds_beyond_a_second",
               microseconds_beyond_a_second,
               {},
               "packet 20 has a time stamp of 1000000 microseconds past the second"},
        BadRow{"microseconds_below_zero",
               microseconds_below_zero,
               {},
               "packet 20 has a time stamp of -1 microseconds past the second"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
