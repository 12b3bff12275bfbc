// The rig's rows: the real usb_ffc binary on Debian's own kernel in QEMU, the emulated module
// served by `ffc_emu --usbip` to the kernel's vhci_hcd inside the guest, so that the real usbcore
// and usbfs stand between libusb and the module. Each row boots a guest of its own
// (scripts/kernel-test boot), whose /init (tests/kernel/init.sh) leaves the tool's status,
// transcript and capture files and the emulator's record on a share; this test then holds them
// to the expectations of the fault matrix: the transcript byte for byte, the module's traffic,
// the capture files byte for byte against what the module delivered, the waits, the time bound.
//
// What cannot be seen through USB/IP, and so is not checked here: libusb_open and the claim
// (usbfs keeps them to itself), and transfers the kernel refuses after an unplug (they never
// reach the wire).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"
#include "transcript.h"
#include "usbmon.h"

namespace {

namespace fs = std::filesystem;
using emu::Bytes;
using emu::Event;
using ffc_test::Capture;
using ffc_test::Exchange;

const char* const TIMEOUT = "LIBUSB_ERROR_TIMEOUT";
const char* const PIPE = "LIBUSB_ERROR_PIPE";
const char* const NO_DEVICE = "LIBUSB_ERROR_NO_DEVICE";
constexpr std::uint32_t NO_HEADER_CNT = 0x5A5A5A5A;  // the no-header scenario's filler bytes

Exchange echo()
{
    return Exchange::echo(8);
}
std::array<Exchange, 4> all(const Exchange& x)
{
    return {x, x, x, x};
}

// One row: the guest's set-up and what the run must come to.
struct KernelRow {
    std::string name;
    std::string guest;  // KEY=VALUE words for the guest's /init (see tests/kernel/init.sh)
    int used = 0;       // index, in the scenario's order, of the module driven; -1: none opens
    std::array<Exchange, 4> exchanges = all(echo());
    std::array<Capture, 2> captures = {Capture::saved(1), Capture::saved(2)};
    bool unplugged = false;   // the module goes away during the run
    bool second_run = false;  // a second usb_ffc starts 1 s after the first, on the same module
    bool usbmon = false;      // the guest records the bus with its own usbmon (libpcap)
};

std::vector<KernelRow> rows()
{
    std::vector<KernelRow> r;
    auto row = [&](std::string name, std::string guest) -> KernelRow& {
        KernelRow k;
        k.name = std::move(name);
        k.guest = std::move(guest);
        r.push_back(k);
        return r.back();
    };
    row("Reference", "scenario=reference usbmon=1").usbmon = true;
    row("InputClosed", "scenario=reference stdin=closed");
    row("NeverReplies", "scenario=no-reply").exchanges = all(Exchange::read_failed(TIMEOUT));
    // The first reply read stalls; the endpoint stays halted, so the next two stall at once;
    // the halt clear at teardown lets the stop exchange through.
    row("StallOnReply", "scenario=stall-reply").exchanges = {Exchange::read_failed(PIPE),
                                                             Exchange::read_failed(PIPE),
                                                             Exchange::read_failed(PIPE), echo()};
    // Every read is 64 bytes of 0x5A: 20 rejected header reads, then the frame read, twice.
    row("NoHeaderIn20Reads", "scenario=no-header").captures = {Capture::saved(NO_HEADER_CNT, 20),
                                                               Capture::saved(NO_HEADER_CNT, 20)};
    {
        KernelRow& k = row("UnplugDuringHandCapture", "scenario=unplug");
        k.unplugged = true;
        k.exchanges = {echo(), echo(), echo(), Exchange::write_failed(NO_DEVICE)};
        k.captures = {Capture::saved(0, 20), Capture::saved(0, 20)};
    }
    // Two modules; the one libusb lists first is not readable by the tool's user.
    row("FirstListedDeniedSecondUsed", "scenario=two devices=2 deny=first").used = -2;
    row("NoDevice", "scenario=none").used = -1;
    row("TwoRunsOnOneModule", "scenario=reference runs=2").second_run = true;
    return r;
}

// A guest's results, as its /init left them on the share.
struct GuestRun {
    std::string dir;
    bool booted = false;
    std::vector<Event> events;  // the emulator's record, as events (see events_of_record)
    std::string log;            // the emulator's log text
    std::string denied_device;  // deny=first: the guest's sysfs name of the denied module

    struct Run {
        int status = -1;
        std::string transcript;
        std::string stderr_text;
        double wall_ms = 0;
    };
    std::array<Run, 2> runs;

    std::string text(const std::string& name) const
    {
        const Bytes b = ffc_test::read_file(dir + "/" + name);
        return std::string(b.begin(), b.end());
    }
    std::optional<Bytes> file(const std::string& name) const
    {
        if (!fs::is_regular_file(dir + "/" + name)) {
            return std::nullopt;
        }
        return ffc_test::read_file(dir + "/" + name);
    }
};

// The name of a standard control request, as the fault matrix names the ioctls behind them.
std::string control_name(const std::uint8_t setup[8], long& value)
{
    const std::uint16_t w_value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const std::uint16_t w_index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    value = w_value;
    switch (setup[1]) {
        case 0x09: return "SETCONFIGURATION";
        case 0x0B: value = w_index; return "SETINTERFACE";
        case 0x06: return "GET_DESCRIPTOR";
        case 0x00: return "GET_STATUS";
        case 0x01:
            if ((setup[0] & 0x1F) == 0x02 && w_value == 0) {
                value = w_index;
                return "CLEAR_HALT";
            }
            return "CLEAR_FEATURE";
        default: value = setup[1]; return "CONTROL";
    }
}

// The usbmon record of a run as the events of the emulator's log: a control submit becomes the
// ioctl it stands for, a bulk submit a Submit, its completion a Reap with the length it asked
// for. Devices are numbered in the order of their addresses (the order the scenario adds them).
std::vector<Event> events_of_record(const std::vector<emu::UsbmonPacket>& packets)
{
    std::map<std::pair<int, int>, int> devices;
    for (const emu::UsbmonPacket& p : packets) {
        devices.emplace(std::make_pair(p.busnum, p.devnum), 0);
    }
    int index = 0;
    for (auto& d : devices) {
        d.second = index++;
    }
    std::map<std::uint64_t, int> requested;
    std::vector<Event> out;
    for (const emu::UsbmonPacket& p : packets) {
        Event e;
        e.time = emu::Clock::time_point(std::chrono::microseconds(p.micros()));
        e.device = devices[{p.busnum, p.devnum}];
        e.busnum = p.busnum;
        e.devnum = p.devnum;
        e.endpoint = p.endpoint;
        e.urb = p.id;
        if (p.transfer == emu::USBMON_CONTROL) {
            if (p.type != 'S') {
                continue;
            }
            e.type = Event::Type::Ioctl;
            e.ioctl = control_name(p.setup, e.value);
            e.endpoint = 0;
        } else if (p.transfer == emu::USBMON_BULK && p.type == 'S') {
            e.type = Event::Type::Submit;
            e.length = static_cast<int>(p.urb_len);
            requested[p.id] = e.length;
            if ((p.endpoint & 0x80) == 0) {
                e.data = p.data;
            }
        } else if (p.transfer == emu::USBMON_BULK && p.type == 'C') {
            e.type = Event::Type::Reap;
            e.length = requested.count(p.id) != 0 ? requested[p.id] : 0;
            e.actual = static_cast<int>(p.urb_len);
            e.status = p.status;
            if ((p.endpoint & 0x80) != 0) {
                e.data = p.data;
            }
        } else {
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Runs one guest for the row and reads back what it left.
GuestRun boot(const KernelRow& row)
{
    GuestRun g;
    g.dir = ffc_test::fresh_work_dir();
    std::string command = std::string(FFC_KERNEL_TEST) + " boot " + FFC_BUILD_DIR + " " + g.dir;
    std::istringstream words(row.guest);
    for (std::string w; words >> w;) {
        command += " " + w;
    }
    const int status = std::system(command.c_str());
    g.booted = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (std::size_t i = 0; i < g.runs.size(); ++i) {
        const std::string run = "run" + std::to_string(i + 1) + "/";
        GuestRun::Run& r = g.runs[i];
        if (!fs::exists(g.dir + "/" + run + "status")) {
            continue;
        }
        r.status = std::atoi(g.text(run + "status").c_str());
        r.transcript = g.text(run + "transcript");
        r.stderr_text = g.text(run + "stderr");
        r.wall_ms = std::atof(g.text(run + "wall_ms").c_str());
    }
    g.log = g.text("emu.log");
    g.denied_device = g.text("denied_device");
    while (!g.denied_device.empty() && g.denied_device.back() == '\n') {
        g.denied_device.pop_back();
    }
    if (fs::exists(g.dir + "/emu.pcap")) {
        const emu::UsbmonCapture record = emu::read_usbmon(g.dir + "/emu.pcap");
        EXPECT_EQ(record.error, "") << "the emulator's record";
        g.events = events_of_record(record.packets);
    }
    return g;
}

// The remote "BBB/DDD" behind the guest's device local (e.g. "1-1"), from `usbip port`, whose
// lines read "1-1 -> usbip://127.0.0.1:3240/1-2" and then "-> remote bus/dev 001/003".
std::string remote_of(const std::string& usbip_port, const std::string& local)
{
    bool ours = false;
    for (const std::string& line : ffc_test::lines_of(usbip_port)) {
        const std::size_t arrow = line.find(" -> usbip://");
        if (arrow != std::string::npos) {
            const std::size_t start = line.find_first_not_of(' ');
            ours = line.substr(start, arrow - start) == local;
        }
        const std::size_t remote = line.find("remote bus/dev ");
        if (ours && remote != std::string::npos) {
            return line.substr(remote + 15, 7);
        }
    }
    return "";
}

// One line per event the tool caused on the module, as the fault matrix lists them; open and
// claim never reach the wire.
std::vector<std::string> traffic_of(const std::vector<Event>& events)
{
    std::vector<std::string> out;
    char line[96];
    for (const Event& e : events) {
        if (e.type == Event::Type::Submit) {
            std::snprintf(line, sizeof line, "SUBMIT 0x%02x %d", e.endpoint, e.length);
            out.emplace_back(line);
        } else if (e.type == Event::Type::Ioctl) {
            std::snprintf(line, sizeof line, "%s %ld", e.ioctl.c_str(), e.value);
            out.emplace_back(line);
        }
    }
    return out;
}

std::vector<std::string> expected_traffic(const KernelRow& row)
{
    std::vector<std::string> t = {"SETCONFIGURATION 2", "SETCONFIGURATION 1"};
    auto exchange = [&](const Exchange& x) {
        t.emplace_back("SUBMIT 0x03 4");
        if (x.kind != Exchange::Kind::WriteFailed) {
            t.emplace_back("SUBMIT 0x82 4096");
        }
    };
    auto capture = [&](const Capture& c) {
        for (int i = 0; i < c.header_reads; ++i) {
            t.emplace_back("SUBMIT 0x81 64");
        }
        t.emplace_back("SUBMIT 0x81 40000");
    };
    exchange(row.exchanges[0]);
    exchange(row.exchanges[1]);
    exchange(row.exchanges[2]);
    capture(row.captures[0]);
    capture(row.captures[1]);
    t.emplace_back("CLEAR_HALT 3");
    t.emplace_back("CLEAR_HALT 130");
    exchange(row.exchanges[3]);
    return t;
}

// The events of one device after its enumeration: the kernel's own requests (descriptors, then
// SET_CONFIGURATION 1) end with that configuration; the tool's begin after it.
std::vector<Event> after_enumeration(const std::vector<Event>& events, int device)
{
    std::vector<Event> out;
    bool enumerated = false;
    for (const Event& e : events) {
        if (e.device != device) {
            continue;
        }
        if (enumerated) {
            out.push_back(e);
        } else if (e.type == Event::Type::Ioctl && e.ioctl == "SETCONFIGURATION") {
            enumerated = true;
        }
    }
    return out;
}

void PrintTo(const KernelRow& row, std::ostream* out)
{
    *out << row.name;
}

class KernelRig : public ::testing::TestWithParam<KernelRow> {};

TEST_P(KernelRig, RealKernelEndToEnd)
{
    const KernelRow& row = GetParam();
    const GuestRun g = boot(row);
    ASSERT_TRUE(g.booted) << "the guest did not boot or did not finish its row (console above)";
    SCOPED_TRACE("module log:\n" + g.log + "transcript:\n" + g.runs[0].transcript);

    // The rig's own checks of the USB/IP attach: usbip lists the module, lsusb shows it.
    if (row.used != -1) {
        EXPECT_NE(g.text("usbip-list.txt").find("833c:"), std::string::npos)
            << "usbip list -r 127.0.0.1:\n"
            << g.text("usbip-list.txt");
        EXPECT_NE(g.text("lsusb.txt").find("ID 833c:"), std::string::npos) << "lsusb -d 833c:\n"
                                                                           << g.text("lsusb.txt");
    }

    const GuestRun::Run& run = g.runs[0];
    EXPECT_EQ(run.stderr_text, "");
    if (row.used == -1) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.transcript, "no device\n");
        EXPECT_FALSE(g.file(ffc_test::HAND_FILE).has_value());
        EXPECT_FALSE(g.file(ffc_test::BG_FILE).has_value());
        EXPECT_LT(run.wall_ms, 10000);
        return;
    }

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.transcript,
              ffc_test::transcript(row.exchanges, row.captures, ffc_test::OUTPUT_DIR));

    // Exactly one module gets the tool's traffic; with a denied module beside it, the other one.
    int used = row.used;
    if (used == -2) {
        ASSERT_FALSE(g.denied_device.empty()) << "the guest denied no node";
        used = -1;
        for (int d = 0; d < 2; ++d) {
            if (!after_enumeration(g.events, d).empty()) {
                EXPECT_EQ(used, -1) << "both modules were driven";
                used = d;
            }
        }
        ASSERT_NE(used, -1) << "no module was driven";
        // The module driven is not the denied one: usbip port tells which remote device (the
        // emulator's bus and address) sits behind the denied one's port.
        const Event& first = after_enumeration(g.events, used).front();
        char remote[32];
        std::snprintf(remote, sizeof remote, "%03d/%03d", first.busnum, first.devnum);
        EXPECT_NE(remote_of(g.text("usbip-port.txt"), g.denied_device), remote)
            << "the denied module was driven";
    }
    const std::vector<Event> traffic = after_enumeration(g.events, used);
    std::vector<std::string> expected = expected_traffic(row);
    std::vector<std::string> seen = traffic_of(traffic);
    if (row.unplugged) {
        // What the tool tried after the unplug never reached the module.
        ASSERT_LE(seen.size(), expected.size());
        expected.resize(seen.size());
    }
    EXPECT_EQ(seen, expected);

    // The command words on the wire, in order.
    std::size_t write = 0;
    for (const Event& e : traffic) {
        if (e.type == Event::Type::Submit && e.endpoint == emu::EP_CMD && write < 4) {
            const std::uint32_t w = ffc_test::WORDS[write];
            const Bytes word = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                static_cast<std::uint8_t>(w >> 16),
                                static_cast<std::uint8_t>(w >> 24)};
            EXPECT_EQ(e.data, word) << "write " << write;
            ++write;
        }
    }

    // Capture files: byte for byte what the module delivered.
    const std::array<Bytes, 2> expected_files = ffc_test::capture_files_from(traffic);
    const char* names[2] = {ffc_test::HAND_FILE, ffc_test::BG_FILE};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto file = g.file(names[i]);
        ASSERT_TRUE(file.has_value()) << names[i];
        EXPECT_EQ(file->size(), 38456U) << names[i];
        if (!row.unplugged) {
            EXPECT_TRUE(*file == expected_files[i])
                << names[i] << " differs from the bytes the module sent";
        }
    }

    // The waits, measured on the module's side between the tool's steps.
    if (!row.unplugged) {
        auto nth_submit = [&](std::uint8_t ep, std::size_t n) -> std::optional<std::size_t> {
            std::size_t k = 0;
            for (std::size_t i = 0; i < traffic.size(); ++i) {
                if (traffic[i].type == Event::Type::Submit && traffic[i].endpoint == ep &&
                    k++ == n) {
                    return i;
                }
            }
            return std::nullopt;
        };
        const std::size_t hand = static_cast<std::size_t>(row.captures[0].header_reads) + 1;
        struct Wait {
            const char* after;
            std::optional<std::size_t> next;
            double ms;
        };
        const Wait waits[] = {
            {"ffc-pre", nth_submit(emu::EP_CMD, 1), 1000},
            {"start", nth_submit(emu::EP_CMD, 2), 500},
            {"ffc-post", nth_submit(emu::EP_FRAME, 0), 1500},
            {"hand capture", nth_submit(emu::EP_FRAME, hand), 3000},
        };
        for (const Wait& w : waits) {
            ASSERT_TRUE(w.next.has_value() && *w.next > 0) << w.after;
            const double gap = ffc_test::ms_between(traffic[*w.next - 1], traffic[*w.next]);
            EXPECT_GE(gap, w.ms - 1) << "wait after " << w.after;
            EXPECT_LE(gap, w.ms + 1000) << "wait after " << w.after << " (loose for TCG)";
        }
    }

    // Bounded by the waits and the time-outs the row runs into, with room for TCG.
    int timeouts_ms = 0;
    for (const Exchange& x : row.exchanges) {
        timeouts_ms += x.error != nullptr && std::strcmp(x.error, TIMEOUT) == 0 ? 2000 : 0;
    }
    for (const Capture& c : row.captures) {
        timeouts_ms += c.timeouts * 1000;
    }
    EXPECT_LT(run.wall_ms, 6100 + timeouts_ms + 6000);

    if (row.second_run) {
        // The second run finds the interface claimed through the first run's file: it stops
        // before any command word and leaves the first run's capture files alone (checked
        // above against what the module sent to the first).
        const GuestRun::Run& second = g.runs[1];
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.transcript, "claim interface 0 failed: LIBUSB_ERROR_BUSY\n");
        EXPECT_EQ(second.stderr_text, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelRig, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<KernelRow>& info) {
                             return info.param.name;
                         });

}  // namespace
