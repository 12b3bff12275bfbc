// The rig's rows: the real usb_ffc binary on Debian's own kernel in QEMU, the emulated module
// served by `ffc_emu --usbip` to the kernel's vhci_hcd inside the guest, so that the real usbcore
// and usbfs stand between libusb and the module. Each row boots a guest of its own
// (scripts/kernel-test boot), whose /init (tests/support/guest_init.sh) leaves the tool's status,
// transcript and capture files and the emulator's record on a share; this test then holds them
// to the fault matrix's own rows and checks (fault_rows.h): status and transcript byte for byte,
// the capture files byte for byte against what the module delivered, the waits, the time bound.
//
// The traffic is checked on the wire, where it differs from the umockdev transport by what usbfs
// keeps to itself: libusb_open and the claim send nothing, the kernel's own enumeration comes
// first, and transfers the kernel refuses after an unplug never reach the module.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_rows.h"
#include "scenarios.h"
#include "tool_run.h"
#include "bytes.h"
#include "transcript.h"
#include "usbmon.h"

namespace {

namespace fs = std::filesystem;
using emu::Bytes;
using emu::Event;
using ffc_test::CaptureOutcome;
using ffc_test::Exchange;

// One row: the fault matrix's row of that name, and how the guest sets it up.
struct KernelRow {
    std::string name;   // a row of fault_rows()
    std::string guest;  // KEY=VALUE words for the guest's /init (see tests/support/guest_init.sh)
    bool unplugged = false;   // the module goes away during the run
    bool second_run = false;  // a second usb_ffc starts 1 s after the first, on the same module
};

std::vector<KernelRow> rows()
{
    return {
        {"Reference", "scenario=reference usbmon=1"},
        {"InputClosed", "scenario=reference stdin=closed usbmon=1"},
        {"NeverReplies", "scenario=no-reply usbmon=1"},
        {"StallOnReply", "scenario=stall-reply usbmon=1"},
        {"NeverAHeader", "scenario=no-header usbmon=1"},
        {"FrameRead1000Bytes", "scenario=short-frame usbmon=1"},
        {"UnplugDuringHandCapture", "scenario=unplug-in-hand usbmon=1", true},
        {"UnplugAfterHandCapture", "scenario=unplug usbmon=1", true},
        // The guest leaves the node of the module libusb lists first unreadable for the tool's
        // user; that module is the row's denied one.
        {"FirstListedDeniedSecondUsed", "scenario=denied-first devices=2 deny=first usbmon=1"},
        {"NoDevice", "scenario=none"},
        {"TwoRunsOnOneModule", "scenario=reference runs=2", false, true},
    };
}

// The fault matrix's row of the kernel row: of the same name, except for two runs at once, which
// has none of its own (its first run is the reference run). Null when the matrix has no such row.
const ffc_test::Row* fault_row(const KernelRow& kernel_row)
{
    static const std::vector<ffc_test::Row> all = ffc_test::fault_rows();
    const std::string name = kernel_row.second_run ? "Reference" : kernel_row.name;
    for (const ffc_test::Row& r : all) {
        if (r.name == name) {
            return &r;
        }
    }
    return nullptr;
}

// A guest's results, as its /init left them on the share.
struct GuestRun {
    std::string dir;
    bool booted = false;
    std::vector<Event> events;  // the emulator's record, as events (see events_of_record)
    // usbmon=1: the guest kernel's own record of the tool's transfers (usbmon.pcap), as events
    std::optional<std::vector<Event>> usbmon;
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

// The usbmon record of a run as the events of the emulator's log: a control submit becomes a
// Control event with its setup bytes, a bulk submit a Submit, its completion a Reap with the length
// it asked for. Devices are numbered in the order of their addresses (the order the scenario adds
// them).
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
            e.type = Event::Type::Control;
            e.setup = emu::control_request(p.setup);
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
    if (fs::exists(g.dir + "/usbmon.pcap")) {
        const emu::UsbmonCapture record = emu::read_usbmon(g.dir + "/usbmon.pcap");
        EXPECT_EQ(record.error, "") << "the guest's usbmon capture";
        g.usbmon = events_of_record(record.packets);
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

// The fault matrix's traffic for the row, less what never reaches the wire (open, claim).
std::vector<std::string> wire_traffic(const ffc_test::Row& row)
{
    std::vector<std::string> t = ffc_test::expected_traffic(row);
    t.erase(std::remove_if(t.begin(), t.end(),
                           [](const std::string& line) {
                               return line == "OPEN" || line.rfind("CLAIMINTERFACE", 0) == 0;
                           }),
            t.end());
    return t;
}

// The events of each device after its enumeration, which the kernel's own SET_CONFIGURATION
// ends (descriptors first, then that configuration); the tool's begin after it. Devices are
// renumbered by map (the guest's order to the row's), where map has them.
std::vector<Event> after_enumeration(const std::vector<Event>& events,
                                     const std::map<int, int>& map)
{
    std::vector<Event> out;
    std::map<int, bool> enumerated;
    for (Event e : events) {
        if (enumerated[e.device]) {
            if (map.count(e.device) != 0) {
                e.device = map.at(e.device);
            }
            out.push_back(e);
        } else if (e.type == Event::Type::Control &&
                   e.setup.request == emu::REQUEST_SET_CONFIGURATION) {
            enumerated[e.device] = true;
        }
    }
    return out;
}

std::vector<Event> of_device(const std::vector<Event>& events, int device)
{
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.device == device) {
            out.push_back(e);
        }
    }
    return out;
}

// How the module's transfers ended, one line each: the endpoint, the bytes moved and the status.
std::vector<std::string> completions_of(const std::vector<Event>& events)
{
    std::vector<std::string> out;
    char line[64];
    for (const Event& e : events) {
        if (e.type == Event::Type::Reap) {
            std::snprintf(line, sizeof line, "0x%02x %d bytes, status %d", e.endpoint, e.actual,
                          e.status);
            out.emplace_back(line);
        }
    }
    return out;
}

// The tool's traffic as the module saw it under umockdev, less what usbfs keeps to itself on a
// real kernel (open, capabilities, claim) and the submits it refuses after an unplug.
std::vector<Event> wire_of(const std::vector<Event>& events, int device)
{
    std::vector<Event> out;
    for (const Event& e : events) {
        const bool usbfs_only = e.type == Event::Type::Open || e.type == Event::Type::Unplug ||
                                (e.type == Event::Type::Ioctl &&
                                 (e.ioctl == "GET_CAPABILITIES" || e.ioctl == "CLAIMINTERFACE" ||
                                  e.ioctl == "SUBMITURB" || e.result != 0)) ||
                                (e.type == Event::Type::Control && e.status != 0);
        if (e.device == device && !usbfs_only) {
            out.push_back(e);
        }
    }
    return out;
}

// The same row on the umockdev transport, and every way its run differs from the kernel's:
// transcript, capture files, the traffic on the wire, how each transfer ended. Empty when the
// two transports agree.
std::vector<std::string> differences(const KernelRow& kernel_row, const ffc_test::Row& row,
                                     const ffc_test::RowResult& kernel,
                                     const std::vector<Event>& kernel_used,
                                     const std::optional<std::vector<Event>>& usbmon)
{
    // The very modules the guest's server had: the row's scenario.
    const std::string words = " " + kernel_row.guest + " ";
    const std::size_t at = words.find(" scenario=") + 10;
    const std::string name = words.substr(at, words.find(' ', at) - at);
    const std::vector<emu::Scenario> all = emu::scenarios(1);
    const emu::Scenario* scenario = emu::find_scenario(all, name);
    if (scenario == nullptr) {
        return {"no scenario " + name};
    }
    ffc_test::ToolSetup setup;
    setup.modules = scenario->modules;
    setup.input = row.input;
    setup.input_data = row.input_data;
    setup.drop_dac = scenario->drop_dac;
    const bool unplugged = kernel_row.unplugged;
    const ffc_test::ToolRun local = ffc_test::run_tool(setup, ffc_test::fresh_work_dir("umockdev"));
    std::vector<std::string> d;
    if (local.status != kernel.status) {
        d.push_back("exit status: umockdev " + std::to_string(local.status) + ", kernel " +
                    std::to_string(kernel.status));
    }
    if (local.transcript != kernel.transcript) {
        d.push_back("transcript: umockdev\n" + local.transcript + "kernel\n" + kernel.transcript);
    }
    if (local.file(ffc_test::HAND_FILE) != kernel.hand_file) {
        d.emplace_back("f2_hand.bin differs");
    }
    if (local.file(ffc_test::BG_FILE) != kernel.bg_file) {
        d.emplace_back("f2_bg.bin differs");
    }
    if (row.used < 0) {
        return d;
    }
    const std::vector<Event> local_used = wire_of(local.events, row.used);
    std::vector<std::string> local_traffic = ffc_test::traffic_of(local_used);
    std::vector<std::string> local_completions = completions_of(local_used);
    const std::vector<std::string> kernel_traffic = ffc_test::traffic_of(kernel_used);
    const std::vector<std::string> kernel_completions = completions_of(kernel_used);
    auto listed = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& l : lines) {
            text += "  " + l + "\n";
        }
        return text;
    };
    if (local_traffic != kernel_traffic) {
        d.push_back("traffic on the wire: umockdev\n" + listed(local_traffic) + "kernel\n" +
                    listed(kernel_traffic));
    }
    if (unplugged && local_completions.size() > kernel_completions.size()) {
        // Transfers that failed at once after the unplug under umockdev never reached the
        // module through the kernel.
        local_completions.resize(kernel_completions.size());
    }
    if (local_completions != kernel_completions) {
        d.push_back("completions at the module: umockdev\n" + listed(local_completions) +
                    "kernel\n" + listed(kernel_completions));
    }
    if (usbmon.has_value()) {
        // How usbfs ended each transfer, as the guest kernel's usbmon saw it: what libusb gets.
        const std::vector<std::string> seen = completions_of(*usbmon);
        const std::vector<std::string> local_all = completions_of(local_used);
        if (local_all != seen) {
            d.push_back("completions the program got: umockdev\n" + listed(local_all) +
                        "kernel (usbmon)\n" + listed(seen));
        }
    }
    return d;
}

void PrintTo(const KernelRow& row, std::ostream* out)
{
    *out << row.name;
}

class KernelRig : public ::testing::TestWithParam<KernelRow> {};

TEST_P(KernelRig, RealKernelEndToEnd)
{
    const KernelRow& kernel_row = GetParam();
    const ffc_test::Row* found = fault_row(kernel_row);
    ASSERT_NE(found, nullptr) << "the fault matrix has no row " << kernel_row.name;
    const ffc_test::Row& row = *found;
    const GuestRun g = boot(kernel_row);
    ASSERT_TRUE(g.booted) << "the guest did not boot or did not finish its row (console above)";
    SCOPED_TRACE("module log:\n" + g.log + "transcript:\n" + g.runs[0].transcript);

    // The rig's own checks of the USB/IP attach: usbip lists the module, lsusb shows it.
    if (!row.modules.empty()) {
        EXPECT_NE(g.text("usbip-list.txt").find("833c:"), std::string::npos)
            << "usbip list -r 127.0.0.1:\n"
            << g.text("usbip-list.txt");
        EXPECT_NE(g.text("lsusb.txt").find("ID 833c:"), std::string::npos) << "lsusb -d 833c:\n"
                                                                           << g.text("lsusb.txt");
    }

    // The server took the real vhci_hcd's traffic as a well-behaved peer's, and SIGTERM ended it
    // cleanly (128 + SIGTERM, its log written): nothing on its standard error but the line it
    // starts with.
    if (!row.modules.empty()) {
        EXPECT_EQ(g.text("emu.status"), "143\n") << "ffc_emu --usbip's exit status";
        const std::vector<std::string> err = ffc_test::lines_of(g.text("emu.err"));
        EXPECT_EQ(err.size(), 1U) << "ffc_emu --usbip said:\n" << g.text("emu.err");
    }

    // The row's devices: the denied one is the module the guest made unreadable, whichever
    // address the emulator gave it.
    std::map<int, int> map;
    if (!g.denied_device.empty()) {
        const std::string remote = remote_of(g.text("usbip-port.txt"), g.denied_device);
        int denied = -1;
        for (const Event& e : g.events) {
            char address[16];
            std::snprintf(address, sizeof address, "%03d/%03d", e.busnum, e.devnum);
            if (remote == address) {
                denied = e.device;
            }
        }
        ASSERT_NE(denied, -1) << "no module behind the denied port " << g.denied_device;
        map = {{denied, 1}, {1 - denied, 0}};
    }

    const GuestRun::Run& run = g.runs[0];
    ffc_test::RowResult result;
    result.status = run.status;
    result.transcript = run.transcript;
    result.hand_file = g.file(ffc_test::HAND_FILE);
    result.bg_file = g.file(ffc_test::BG_FILE);
    result.events = after_enumeration(g.events, map);
    result.wall_ms = run.wall_ms;
    EXPECT_EQ(run.stderr_text, "") << "the tool wrote to standard error";

    if (row.used < 0) {
        ffc_test::check_no_device(row, result);
        EXPECT_TRUE(result.events.empty()) << "a module was touched";
        EXPECT_EQ(differences(kernel_row, row, result, {}, std::nullopt),
                  std::vector<std::string>{})
            << "the umockdev transport differs from the kernel";
        return;
    }
    ffc_test::check_transcript(row, result);

    // The traffic, on the wire: only the module in use, in the order of the capture sequence.
    for (const Event& e : result.events) {
        EXPECT_EQ(e.device, row.used) << "another module was touched";
    }
    const std::vector<Event> used = of_device(result.events, row.used);
    std::vector<std::string> expected = wire_traffic(row);
    const std::vector<std::string> seen = ffc_test::traffic_of(used);
    if (kernel_row.unplugged) {
        // What the tool tried after the unplug never reached the module.
        ASSERT_LE(seen.size(), expected.size());
        expected.resize(seen.size());
    }
    EXPECT_EQ(seen, expected);
    std::size_t write = 0;
    for (const Event& e : used) {
        if (e.type == Event::Type::Submit && e.endpoint == emu::EP_CMD && write < 4) {
            EXPECT_EQ(e.data, ffc_test::le32_bytes(ffc_test::WORDS[write])) << "write " << write;
            ++write;
        }
    }

    if (kernel_row.unplugged) {
        // The reads after the unplug are refused by the kernel and never show in the record, so
        // the file of a capture that no frame read of reached the module holds the zeros of the
        // tool's buffers.
        const std::array<Bytes, 2> sent = ffc_test::capture_files_from(used);
        const Bytes zeros(38456, 0);
        EXPECT_TRUE(result.hand_file == (sent[0].empty() ? zeros : sent[0])) << "f2_hand.bin";
        EXPECT_TRUE(result.bg_file == (sent[1].empty() ? zeros : sent[1])) << "f2_bg.bin";
    } else {
        ffc_test::check_files(row, result);
        // The waits, on the guest kernel's own clock where usbmon recorded the run: from a
        // transfer's completion in usbfs to the next submit, without the way to the module and
        // back through vhci_hcd and TCP, which under TCG is slower than the waits' slack.
        ffc_test::RowResult timed = result;
        if (g.usbmon.has_value()) {
            timed.events = *g.usbmon;
            for (Event& e : timed.events) {
                e.device = row.used;
            }
        }
        ffc_test::check_waits(row, timed);
    }
    ffc_test::check_timeouts(row, result);
    ffc_test::check_time_bound(row, result);

    // The row once more on the umockdev transport: where the two differ (the kernel is right).
    if (!kernel_row.second_run) {
        const std::vector<std::string> differing =
            differences(kernel_row, row, result, used, g.usbmon);
        std::string text;
        for (const std::string& f : differing) {
            text += f + "\n";
        }
        EXPECT_TRUE(differing.empty()) << "the umockdev transport differs from the kernel:\n"
                                       << text;
    }

    if (kernel_row.second_run) {
        // The second run finds the interface claimed through the first run's file: it stops
        // before any command word (the traffic above is the first run's alone) and leaves the
        // first run's capture files as the first run wrote them (checked above).
        const GuestRun::Run& second = g.runs[1];
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.transcript, "claim interface 0 failed: LIBUSB_ERROR_BUSY\n");
        EXPECT_EQ(second.stderr_text, "");
    }
}

// Runs a shell command; its standard output.
std::string shell(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    const int s = pclose(pipe);
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// A reference run recorded by the guest kernel's own usbmon (/dev/usbmon1 through libpcap, by
// tcpdump): tshark on this machine decodes the command words and the frame reads, and the capture
// replayed under umockdev gives the same transcript and the same capture files.
TEST(KernelUsbmon, RealKernelCaptureReplaysOnUmockdev)
{
    const GuestRun g = boot({"Reference", "scenario=reference usbmon=1"});
    ASSERT_TRUE(g.booted) << "the guest did not boot or did not finish its row (console above)";
    ASSERT_EQ(g.runs[0].status, 0) << g.runs[0].transcript;
    const std::string capture = g.dir + "/usbmon.pcap";
    ASSERT_TRUE(fs::exists(capture)) << g.text("tcpdump.txt");

    int status = 0;
    const std::string words =
        shell("tshark -n --disable-protocol ffc_usb -r '" + capture +
                  "' -T fields -e usb.capdata -Y \"usb.endpoint_address == 0x03 && "
                  "usb.urb_type == 'S' && usb.transfer_type == 0x03\" 2>/dev/null",
              status);
    EXPECT_EQ(status, 0) << words;
    EXPECT_EQ(ffc_test::lines_of(words),
              (std::vector<std::string>{"72b6b66b", "73b6b66b", "72b6b66b", "74b6b66b"}))
        << "the command words as tshark decodes them";
    const std::string frames =
        shell("tshark -n -r '" + capture +
                  "' -T fields -e usb.urb_len -e usb.urb_status -Y \"usb.endpoint_address == 0x81 "
                  "&& usb.urb_type == 'C'\" 2>/dev/null",
              status);
    EXPECT_EQ(status, 0) << frames;
    EXPECT_EQ(ffc_test::lines_of(frames),
              (std::vector<std::string>{"28\t0", "38428\t0", "28\t0", "38428\t0"}))
        << "the frame reads' lengths and statuses as tshark decodes them";

    const std::string work = ffc_test::fresh_work_dir("replay");
    fs::create_directories(fs::path(work) / "captures");
    const std::string replay =
        shell("cd '" + work + "' && printf '\\n' | '" FFC_LAUNCHER "' --replay '" + capture +
                  "' -- '" FFC_BINARY "' 2>&1",
              status);
    EXPECT_EQ(status, 0) << "the replay ended with status " << status;
    EXPECT_EQ(replay, g.runs[0].transcript) << "the replay's transcript";
    for (const char* name : {ffc_test::HAND_FILE, ffc_test::BG_FILE}) {
        EXPECT_TRUE(ffc_test::read_file(work + "/captures/" + name) == g.file(name))
            << name << " of the replay differs from the guest's";
    }
}

// The Wireshark dissector (wireshark/ffc.lua) on a reference run as the guest kernel's usbmon
// recorded it, descriptors and all (so the module is found by its vendor ID), decodes to the same
// transfers, steps, words, counters, lengths and faults (none) as on the emulated module's record
// of a reference run (no descriptors: found by the heuristic). Lua errors would show in the
// output; tshark's warning about running as root is dropped from it.
std::string without_root_warning(const std::string& out)
{
    std::string kept;
    for (const std::string& line : ffc_test::lines_of(out)) {
        if (line.rfind("Running as user", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

std::string dissected(const std::string& capture)
{
    int status = 0;
    const std::string out =
        shell("tshark -n -2 -X lua_script:" FFC_DISSECTOR " -r '" + capture +
                  "' -Y ffc -T fields -E separator='|' -e usb.endpoint_address -e usb.urb_type"
                  " -e ffc.transfer -e ffc.step -e ffc.command -e ffc.command.name -e ffc.reply"
                  " -e ffc.reply.echo -e ffc.reply.length -e ffc.request.length"
                  " -e ffc.header.counter -e ffc.header.try -e ffc.frame.length -e ffc.expert"
                  " -e _ws.col.Info 2>&1",
              status);
    EXPECT_EQ(status, 0) << out;
    return without_root_warning(out);
}

TEST(KernelUsbmon, DissectorDecodesTheRealCaptureAsTheEmulatedOne)
{
    const GuestRun g = boot({"Dissector", "scenario=reference usbmon=1"});
    ASSERT_TRUE(g.booted) << "the guest did not boot or did not finish its row (console above)";
    ASSERT_EQ(g.runs[0].status, 0) << g.runs[0].transcript;
    const std::string capture = g.dir + "/usbmon.pcap";
    ASSERT_TRUE(fs::exists(capture)) << g.text("tcpdump.txt");

    const std::string work = ffc_test::fresh_work_dir("emulated");
    fs::create_directories(fs::path(work) / "captures");
    int status = 0;
    shell("cd '" + work +
              "' && printf '\\n' | '" FFC_LAUNCHER "' --record run.pcap -- '" FFC_BINARY
              "' >/dev/null 2>&1",
          status);
    ASSERT_EQ(status, 0);
    const std::string emulated = dissected(work + "/run.pcap");
    EXPECT_EQ(ffc_test::lines_of(emulated).size(), 24U) << emulated;  // the 12 bulk URBs
    EXPECT_EQ(dissected(capture), emulated);
    int found = 0;
    const std::string by = shell("tshark -n -X lua_script:" FFC_DISSECTOR " -r '" + capture +
                                     "' -Y ffc -T fields -e ffc.module 2>&1 | sort -u",
                                 found);
    EXPECT_EQ(without_root_warning(by), "vendor ID\n")
        << "the real capture carries the device descriptor";
}

// The same rows with the module as a real USB device: `ffc_emu --gadget` serves it through
// gadgetfs on dummy_hcd's device controller, and the guest kernel enumerates it on dummy_hcd's
// host controller. The device side does not see the host's transfers (the controller answers
// the standard requests itself, and IN bytes are offered before the host asks), so a row is held
// on the guest kernel's own usbmon record: the fault matrix's checks of the USB/IP row, field by
// field, less the one request that never reaches the wire (SET_CONFIGURATION 2: gadgetfs serves
// one configuration). A row whose outcome a device cannot reproduce says why instead
// (docs/gadget-versus-usbip.md).
struct GadgetRow {
    KernelRow row;        // as the USB/IP rig runs it; transport=gadget is added
    std::string differs;  // why the row's outcome differs on a device ("": it does not)
};

std::vector<GadgetRow> gadget_rows()
{
    std::vector<GadgetRow> out;
    for (const KernelRow& r : rows()) {
        if (r.name == "FirstListedDeniedSecondUsed" || r.name == "NoDevice") {
            continue;  // two modules: a controller is one device; none: nothing to serve
        }
        // The module unplugs itself after a count of transfers; a device asks for each IN
        // transfer before the host reads, so the count comes one exchange early.
        const bool counted = r.unplugged;
        out.push_back({r, counted ? "the unplug comes after the module's count of transfers, "
                                    "which a device reaches ahead of the host"
                                  : ""});
    }
    return out;
}

void PrintTo(const GadgetRow& row, std::ostream* out)
{
    *out << row.row.name;
}

class KernelGadget : public ::testing::TestWithParam<GadgetRow> {};

TEST_P(KernelGadget, RealKernelEndToEnd)
{
    const KernelRow& kernel_row = GetParam().row;
    const ffc_test::Row* found = fault_row(kernel_row);
    ASSERT_NE(found, nullptr) << "the fault matrix has no row " << kernel_row.name;
    const ffc_test::Row& row = *found;
    KernelRow gadget_row = kernel_row;
    gadget_row.guest = "transport=gadget " + kernel_row.guest;
    if (gadget_row.guest.find("usbmon=1") == std::string::npos) {
        gadget_row.guest += " usbmon=1";
    }
    const GuestRun g = boot(gadget_row);
    ASSERT_TRUE(g.booted) << "the guest did not boot or did not finish its row (console above)";
    SCOPED_TRACE("module log:\n" + g.log + "transcript:\n" + g.runs[0].transcript);
    ASSERT_TRUE(g.usbmon.has_value()) << g.text("tcpdump.txt");

    // The host enumerated the module through the controller, and SIGTERM ended the device
    // cleanly: nothing on its standard error but the line it starts with.
    EXPECT_NE(g.text("lsusb.txt").find("ID 833c:0001"), std::string::npos) << g.text("lsusb.txt");
    EXPECT_EQ(g.text("emu.status"), "143\n") << "ffc_emu --gadget's exit status";
    EXPECT_EQ(ffc_test::lines_of(g.text("emu.err")).size(), 1U) << g.text("emu.err");

    const GuestRun::Run& run = g.runs[0];
    ffc_test::RowResult result;
    result.status = run.status;
    result.transcript = run.transcript;
    result.hand_file = g.file(ffc_test::HAND_FILE);
    result.bg_file = g.file(ffc_test::BG_FILE);
    // The host's side, what the tool did and got: the module's events (not its root hub's) from
    // the tool's SET_CONFIGURATION on (the kernel resumes the autosuspended device first).
    bool configured = false;
    for (Event e : *g.usbmon) {
        configured = configured || (e.type == Event::Type::Control &&
                                    e.setup.request == emu::REQUEST_SET_CONFIGURATION);
        if (configured && e.devnum != 1) {
            e.device = row.used;
            result.events.push_back(e);
        }
    }
    result.wall_ms = run.wall_ms;
    EXPECT_EQ(run.stderr_text, "") << "the tool wrote to standard error";
    if (!GetParam().differs.empty()) {
        // What the row still holds: the tool sees the module go.
        EXPECT_NE(run.transcript.find("LIBUSB_ERROR_NO_DEVICE"), std::string::npos)
            << GetParam().differs;
        return;
    }
    ffc_test::check_transcript(row, result);

    std::vector<std::string> expected = wire_traffic(row);
    expected.erase(std::remove(expected.begin(), expected.end(), "SETCONFIGURATION 2"),
                   expected.end());
    const std::vector<std::string> seen = ffc_test::traffic_of(result.events);
    if (kernel_row.unplugged) {
        ASSERT_LE(seen.size(), expected.size());
        expected.resize(seen.size());
    }
    EXPECT_EQ(seen, expected) << "the tool's traffic on the wire";
    if (!kernel_row.unplugged) {
        ffc_test::check_files(row, result);
        ffc_test::check_waits(row, result);
    }
    ffc_test::check_timeouts(row, result);
    ffc_test::check_time_bound(row, result);

    // The device's own record: the command words arrived as the tool wrote them, and every
    // IN transfer the host took holds the bytes the host got.
    std::size_t write = 0;
    for (const Event& e : g.events) {
        if (e.type == Event::Type::Submit && e.endpoint == emu::EP_CMD && write < 4) {
            EXPECT_EQ(e.data, ffc_test::le32_bytes(ffc_test::WORDS[write])) << "write " << write;
            ++write;
        }
    }
    if (kernel_row.second_run) {
        const GuestRun::Run& second = g.runs[1];
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.transcript, "claim interface 0 failed: LIBUSB_ERROR_BUSY\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelGadget, ::testing::ValuesIn(gadget_rows()),
                         [](const ::testing::TestParamInfo<GadgetRow>& instance) {
                             return instance.param.row.name;
                         });

// Power cuts: the capture folder on ext4 on the guest's virtio disk, whose image is a file on this
// machine; QEMU is killed the moment the console shows a "saved" line (scripts/kernel-test cut),
// which takes the guest's memory with it, page cache and running journal transaction among it,
// and keeps what reached the disk. Then, here, e2fsck -fy replays the journal as a mount would,
// and debugfs reads the folder: each capture reported saved is the new one, the other the
// earlier one, no temporary file is left, and e2fsck finds nothing a cut should not leave.
struct PowerCutRow {
    std::string name;
    std::string moment;  // scripts/kernel-test cut's MOMENT
    std::string plant;   // the disk's extra entries (KEY=VALUE for cut), or ""
    bool hand_new = false;
    bool bg_new = false;
    std::set<std::string> kept;  // further names in the folder after the run
};

void PrintTo(const PowerCutRow& row, std::ostream* out)
{
    *out << row.name;
}

std::vector<PowerCutRow> power_cut_rows()
{
    // The entries of plant=leftovers that are not a power cut's leftovers of the tool's own
    // (scripts/kernel-test make_disk): another user's, too long, an upper-case nonce, a symbolic
    // link, a FIFO, a folder, a hard link to the earlier hand capture. All of an earlier boot of
    // the guest (named for the kernel's default node name, "(none)").
    const std::string t = ".0123456789abcdef0123456789abcdef-8c36545f724b9460-";
    const std::set<std::string> lookalikes = {
        ".f2_hand.bin" + t + "4243-0123abcd.tmp", ".f2_bg.bin" + t + "4244-0123abcd.tmp",
        ".f2_hand.bin" + t + "4245-0123ABCD.tmp", ".f2_hand.bin" + t + "4246-0123abcd.tmp",
        ".f2_bg.bin" + t + "4247-0123abcd.tmp",   ".f2_hand.bin" + t + "4248-0123abcd.tmp",
        ".f2_hand.bin" + t + "4249-0123abcd.tmp"};
    return {
        {"CutOnHandSaved", "saved=f2_hand.bin", "", true, false, {}},
        {"CutOnBackgroundSaved", "saved=f2_bg.bin", "", true, true, {}},
        // New files of saves of an earlier boot, as a cut in the middle of a save leaves them,
        // are removed by the next run before its first command; nothing else is.
        {"LeftoversOfAnEarlierBootRemoved", "none", "plant=leftovers", true, true, lookalikes},
    };
}

// The reference module's two capture files as the tool writes them (the umockdev transport).
const std::array<Bytes, 2>& new_captures()
{
    static const std::array<Bytes, 2> files = [] {
        ffc_test::ToolSetup setup;
        setup.modules = {emu::reference_module()};
        const ffc_test::ToolRun run = ffc_test::run_tool(setup, ffc_test::fresh_work_dir("new"));
        return std::array<Bytes, 2>{run.file(ffc_test::HAND_FILE).value_or(Bytes{}),
                                    run.file(ffc_test::BG_FILE).value_or(Bytes{})};
    }();
    return files;
}

// What e2fsck -fy repaired beyond the free block and inode counts, which a cut leaves stale
// (the kernel keeps them in memory): each problem is the line before its "... ? yes".
std::vector<std::string> damage(const std::string& report)
{
    static const std::regex free_counts(R"(^Free (blocks|inodes) count wrong)");
    std::vector<std::string> found;
    const std::vector<std::string> lines = ffc_test::lines_of(report);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() < 5 || line.compare(line.size() - 5, 5, "? yes") != 0) {
            continue;
        }
        const std::string problem = i > 0 ? lines[i - 1] : "";
        if (!std::regex_search(problem, free_counts)) {
            found.push_back(problem + " / " + line);
        }
    }
    return found;
}

// The names in debugfs's "ls -p" listing ("/inode/mode/uid/gid/name/size/" a line).
std::set<std::string> listed_names(const std::string& listing)
{
    std::set<std::string> names;
    for (const std::string& line : ffc_test::lines_of(listing)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string f; std::getline(in, f, '/');) {
            fields.push_back(f);
        }
        if (fields.size() >= 6) {
            names.insert(fields[5]);
        }
    }
    return names;
}

class KernelPowerCut : public ::testing::TestWithParam<PowerCutRow> {};

TEST_P(KernelPowerCut, SavedCaptureSurvivesTheCut)
{
    const PowerCutRow& row = GetParam();
    const std::array<Bytes, 2>& fresh = new_captures();
    ASSERT_EQ(fresh[0].size(), 38456U);
    ASSERT_EQ(fresh[1].size(), 38456U);
    const std::string dir = ffc_test::fresh_work_dir();
    const std::string command = std::string(FFC_KERNEL_TEST) + " cut " + FFC_BUILD_DIR + " " + dir +
                                " " + row.moment + " " + row.plant;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the guest was not cut as asked, or did not run its row (console above)";
    auto text = [&](const std::string& name) {
        const Bytes b = ffc_test::read_file(dir + "/" + name);
        return std::string(b.begin(), b.end());
    };
    SCOPED_TRACE("console:\n" + text("console.log") + text("cut.txt"));

    const int fsck = std::atoi(text("e2fsck.status").c_str());
    EXPECT_TRUE(fsck == 0 || fsck == 1) << "e2fsck -fy ended with " << fsck << ":\n"
                                        << text("e2fsck.txt");
    EXPECT_EQ(damage(text("e2fsck.txt")), std::vector<std::string>{}) << text("e2fsck.txt");

    const std::array<const char*, 2> names = {ffc_test::HAND_FILE, ffc_test::BG_FILE};
    const std::array<bool, 2> is_new = {row.hand_new, row.bg_new};
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes on_disk = ffc_test::read_file(dir + "/disk_" + names[i]);
        const Bytes old = ffc_test::read_file(dir + "/old/" + names[i]);
        EXPECT_TRUE(on_disk == (is_new[i] ? fresh[i] : old))
            << names[i] << " on the disk is "
            << (on_disk == fresh[i] ? "the new capture"
                : on_disk == old    ? "the earlier capture"
                                    : "neither capture");
    }
    std::set<std::string> expected = {".", "..", "lost+found", names[0], names[1]};
    expected.insert(row.kept.begin(), row.kept.end());
    EXPECT_EQ(listed_names(text("ls.txt")), expected) << text("ls.txt");
    if (row.moment == "none") {
        const ffc_test::Row reference("Reference", {emu::reference_module()});
        EXPECT_EQ(
            text("run1/transcript"),
            ffc_test::transcript(reference.exchanges, reference.captures, ffc_test::OUTPUT_DIR));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelPowerCut, ::testing::ValuesIn(power_cut_rows()),
                         [](const ::testing::TestParamInfo<PowerCutRow>& instance) {
                             return instance.param.name;
                         });

// The station on the rig: ffc_station on the guest kernel, with hotplug as the kernel gives it
// (udevd passing its uevents to libusb), tests a line of modules that ffc_emu --usbip attaches to
// vhci_hcd one after another and detaches once each run has ended (tests/kernel/lines/). Each
// run's verdict and deciding reason, from records read back by Python's json module and held to
// the schema (station_records.py), must be the expected one for the module of that serial.
struct StationRow {
    std::string name;
    std::string guest;  // station=LINE [station_after=N] (tests/support/guest_init.sh)
    // Each run in order: the module's serial, its verdict, how its deciding reason begins ("-":
    // no reason).
    std::vector<std::array<std::string, 3>> runs;
    std::vector<std::string> says;  // text the station's output holds
};

std::vector<StationRow> station_rows()
{
    return {
        {"OneAfterAnother",
         "station=one_after_another",
         {{"RIG-GOOD", "PASS", "-"},
          {"RIG-SILENT", "FAIL", "no reply to FFC (LIBUSB_ERROR_TIMEOUT)"},
          {"RIG-SHORT", "FAIL", "hand frame: short frame (data ends after 1000 of 38428 bytes)"},
          {"RIG-GONE", "FAIL", "unplugged during the hand capture"}},
         {}},
        // Both modules attached before the station starts: it tests neither until one remains;
        // then the same module twice is two runs, though it is put back the moment it left.
        {"TwoAtOnceThenTheSameTwice",
         "station=two_then_same station_after=2",
         {{"RIG-FIRST", "PASS", "-"}, {"RIG-AGAIN", "PASS", "-"}, {"RIG-AGAIN", "PASS", "-"}},
         {"2 modules attached", "unplug all but one"}},
    };
}

void PrintTo(const StationRow& row, std::ostream* out)
{
    *out << row.name;
}

class KernelStation : public ::testing::TestWithParam<StationRow> {};

TEST_P(KernelStation, LineOfModulesOverUsbip)
{
    const StationRow& row = GetParam();
    const std::string dir = ffc_test::fresh_work_dir();
    // A silent module alone takes about a minute of time-outs: the line needs more than a row.
    std::string command = "FFC_BOOT_LIMIT_S=280 " + std::string(FFC_KERNEL_TEST) + " boot " +
                          FFC_BUILD_DIR + " " + dir;
    std::istringstream words(row.guest);
    for (std::string w; words >> w;) {
        command += " " + w;
    }
    const int status = std::system(command.c_str());
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the guest did not run its row (console above)";
    auto text = [&](const std::string& name) {
        const Bytes b = ffc_test::read_file(dir + "/" + name);
        return std::string(b.begin(), b.end());
    };
    const std::string said = text("station.out");
    SCOPED_TRACE("station:\n" + said + text("station.err") + "\nffc_emu:\n" + text("emu.err"));

    // Ended by SIGINT between modules, after the line's end ended the server.
    EXPECT_EQ(std::atoi(text("station.status").c_str()), 0);
    EXPECT_EQ(std::atoi(text("emu.status").c_str()), 0);
    // Every module was unplugged only once its run had ended: the line followed the station.
    EXPECT_EQ(text("emu.err").find("not opened and closed"), std::string::npos);
    // Started on hotplug events, not a look every 100 ms.
    EXPECT_EQ(said.substr(0, said.find('\n')).find("looking for modules every"), std::string::npos);
    // ... and kept on them through every plug and unplug: the kernel's events reach libusb a
    // moment after sysfs shows the change, a lag that must not read as events that never come.
    EXPECT_EQ(said.find("no hotplug events come here"), std::string::npos);
    for (const std::string& s : row.says) {
        EXPECT_NE(said.find(s), std::string::npos) << "the station never said " << s;
    }

    const std::string checked = dir + "/records.txt";
    const std::string check =
        "python3 " + std::string(SOURCE_DIR) + "/tests/kernel/station_records.py " + dir +
        "/station " + std::string(SOURCE_DIR) + "/docs/station-record.schema.json >" + checked;
    const int read_back = std::system(check.c_str());
    ASSERT_TRUE(read_back != -1 && WIFEXITED(read_back) && WEXITSTATUS(read_back) == 0)
        << "the records do not hold to the schema";
    const std::vector<std::string> runs = ffc_test::lines_of(text("records.txt"));
    ASSERT_EQ(runs.size(), row.runs.size()) << text("records.txt");
    const std::regex run_line(R"((\S+) (1-[0-9.]+) (PASS|FAIL|ABORTED|ERROR) (.*))");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(runs[i], m, run_line)) << runs[i];
        EXPECT_EQ(m[1].str(), row.runs[i][0]) << "run " << i + 1 << "'s module";
        EXPECT_EQ(m[3].str(), row.runs[i][1]) << "run " << i + 1 << ": " << runs[i];
        EXPECT_EQ(m[4].str().rfind(row.runs[i][2], 0), 0U) << "run " << i + 1 << ": " << runs[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelStation, ::testing::ValuesIn(station_rows()),
                         [](const ::testing::TestParamInfo<StationRow>& instance) {
                             return instance.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Rows, KernelRig, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<KernelRow>& instance) {
                             return instance.param.name;
                         });

}  // namespace
