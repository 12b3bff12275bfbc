// The Wireshark dissector (wireshark/ffc.lua) run by the real tshark: on the records of every
// emulated scenario, against what the record itself holds of each transfer (read back through
// libpcap); on a USBPcap capture of the same events; on small captures made from emulated runs
// that hold one promise each; and on hostile files, where it must raise no Lua error.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include "bytes.h"
#include "run.h"
#include "scenarios.h"
#include "tool_run.h"
#include "usbmon.h"
#include "usbpcap.h"

namespace {

namespace fs = std::filesystem;
using ffc_test::fresh_work_dir;
using ffc_test::lines_of;

// A dissection of a long capture can take minutes on a loaded machine.
emu::RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
                   const std::string& input = "")
{
    return ffc_test::run_captured(argv, cwd, input, 300000);
}

// What tshark with the dissector shows of a capture, two passes (so that a command knows of its
// reply): one line per packet that passes the filter, the fields joined by '|'.
std::vector<std::string> decode(const std::string& path, const std::vector<std::string>& fields,
                                const std::string& filter)
{
    std::vector<std::string> argv = {
        "tshark", "-n", "-2",         "-X",   "lua_script:" FFC_DISSECTOR,
        "-r",     path, "-Y",         filter, "-T",
        "fields", "-E", "separator=|"};
    for (const std::string& f : fields) {
        argv.insert(argv.end(), {"-e", f});
    }
    const emu::RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << "tshark on " << path << ": " << r.error;
    EXPECT_EQ(r.error.find("Lua:"), std::string::npos) << r.error;
    EXPECT_EQ(r.output.find("Lua Error"), std::string::npos) << r.output;
    return lines_of(r.output);
}

// The fields of one line of decode(), empty ones included.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out(1);
    for (const char c : line) {
        if (c == '|') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The module's protocol fields of every bulk transfer.
const std::vector<std::string> FFC_FIELDS = {
    "usb.endpoint_address", "ffc.step",         "ffc.command",
    "ffc.command.name",     "ffc.reply",        "ffc.reply.length",
    "ffc.header.counter",   "ffc.frame.length", "ffc.expert"};
const char* BULK = "usb.transfer_type == 0x03";

// The word of the first four bytes, least significant first, as tshark shows it (0x6bb6b672).
std::string word_of(const emu::Bytes& bytes, std::size_t at = 0)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x%02x%02x%02x", bytes[at + 3], bytes[at + 2],
                  bytes[at + 1], bytes[at]);
    return text;
}

std::uint32_t le32(const emu::Bytes& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8U |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16U |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24U;
}

// The record's bulk packets, as libpcap reads them back (the emulator's own machine-readable
// account of the traffic), turned into the fields the dissector must show for each, by the
// tool's fixed sequence: its four commands in order, each reply read belonging to the command
// before it, the frame stream read for the hand until the first frame read (40000 bytes) has
// ended, then for the background. The faults are left out here: each scenario's table says where
// they stand.
std::vector<std::string> expected_from_record(const std::string& path)
{
    const emu::UsbmonCapture capture = emu::read_usbmon(path);
    EXPECT_EQ(capture.error, "") << path;
    const char* steps[] = {"ffc-pre", "start", "ffc-post", "stop"};
    const char* names[] = {"FFC", "start", "FFC", "stop"};
    int commands = 0;
    std::string command;
    bool background = false;
    std::map<std::uint8_t, std::uint32_t> read_len;  // the length each endpoint's open read asked
    std::vector<std::string> out;
    for (const emu::UsbmonPacket& p : capture.packets) {
        if (p.transfer != emu::USBMON_BULK) {
            continue;
        }
        const bool submit = p.type == 'S';
        char ep[8];
        std::snprintf(ep, sizeof ep, "0x%02x", p.endpoint);
        std::string step;
        std::string name;
        std::string reply;
        std::string reply_len;
        std::string counter;
        std::string frame_len;
        if (p.endpoint == emu::EP_CMD || p.endpoint == emu::EP_REPLY) {
            if (p.endpoint == emu::EP_CMD && submit) {
                command = word_of(p.data);
                ++commands;
            }
            if (commands >= 1 && commands <= 4) {
                step = steps[commands - 1];
                name = names[commands - 1];
            }
            if (p.endpoint == emu::EP_REPLY && !submit && p.status == 0) {
                reply_len = std::to_string(p.urb_len);
                reply = p.data.size() >= 4 ? word_of(p.data) : "";
            }
        } else {
            step = background ? "background" : "hand";
            if (submit) {
                read_len[p.endpoint] = p.urb_len;
            } else if (read_len[p.endpoint] == 40000) {
                frame_len = std::to_string(p.urb_len);
                background = true;
            } else if (p.data.size() >= 8 && p.urb_len >= 28 &&
                       std::equal(emu::FRAME_MAGIC, emu::FRAME_MAGIC + 4, p.data.begin())) {
                counter = std::to_string(le32(p.data, 4));
            }
        }
        const bool has_command = p.endpoint != emu::EP_FRAME && !command.empty();
        out.push_back(std::string(ep) + "|" + step + "|" + (has_command ? command : "") + "|" +
                      name + "|" + reply + "|" + reply_len + "|" + counter + "|" + frame_len);
    }
    return out;
}

// The decoded rows without their last field (the faults), and the faults by kind and by the
// packet that carries them ("0x82 C").
std::vector<std::string> without_faults(const std::vector<std::string>& rows)
{
    std::vector<std::string> out;
    for (const std::string& r : rows) {
        out.push_back(r.substr(0, r.rfind('|')));
    }
    return out;
}

using FaultCount = std::tuple<std::string, std::string, int>;  // kind, packet, how many

std::vector<FaultCount> faults_of(const std::string& path)
{
    std::map<std::pair<std::string, std::string>, int> count;
    for (const std::string& r : decode(
             path, {"usb.endpoint_address", "usb.irp_info.direction", "usb.urb_type", "ffc.expert"},
             "ffc.expert")) {
        const std::vector<std::string> f = split(r);
        // usbmon's 'S'/'C', or USBPcap's direction (0 down: a submit; 1 up: a completion).
        const std::string type = f[2].empty() ? (f[1] == "0x01" ? "C" : "S") : f[2].substr(1, 1);
        std::stringstream kinds(f[3]);
        for (std::string kind; std::getline(kinds, kind, ',');) {
            ++count[{kind, f[0] + " " + type}];
        }
    }
    std::vector<FaultCount> out;
    for (const auto& [key, n] : count) {
        out.emplace_back(key.first, key.second, n);
    }
    return out;
}

// One emulated scenario, and the faults its module puts on the wire.
struct ScenarioRow {
    const char* scenario;
    std::vector<FaultCount> faults;  // sorted by kind, then packet
};

void PrintTo(const ScenarioRow& row, std::ostream* os)
{
    *os << row.scenario;
}

const std::vector<ScenarioRow>& scenario_rows()
{
    static const std::vector<ScenarioRow> rows = {
        {"reference", {}},
        {"denied-first", {}},
        {"two", {}},
        // Each write times out; so does every read of the empty frame stream: two header
        // searches that find no header.
        {"silent",
         {{"failed", "0x03 C", 4},
          {"failed", "0x81 C", 42},
          {"no-header", "0x81 C", 2},
          {"short-frame", "0x81 C", 2}}},
        {"no-reply", {{"failed", "0x82 C", 4}, {"no-reply", "0x03 S", 4}}},
        // 20 rejected header reads (a note each), the search's fault on the last, then a frame
        // read of 64 bytes, per capture.
        {"no-header",
         {{"no-header", "0x81 C", 2}, {"no-marker", "0x81 C", 40}, {"short-frame", "0x81 C", 2}}},
        // The first reply read stalls, the next two find the endpoint halted; the stop's
        // reply comes after the halt clears.
        {"stall-reply", {{"no-reply", "0x03 S", 3}, {"stall", "0x82 C", 3}}},
        // Nothing reaches the wire after the unplug: the capture just ends, before the stop
        // command (a note on the module's last transfer).
        {"unplug", {{"ends-before-stop", "0x81 C", 1}}},
        {"short-frame", {{"short-frame", "0x81 C", 1}}},
        {"unplug-in-hand",
         {{"ends-before-stop", "0x81 C", 1},
          {"failed", "0x81 C", 1},
          {"short-frame", "0x81 C", 1}}},
    };
    return rows;
}

std::string name_of(const ::testing::TestParamInfo<ScenarioRow>& info)
{
    std::string name = info.param.scenario;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class DissectorScenario : public ::testing::TestWithParam<ScenarioRow> {};

// The scenario recorded by the launcher (--record): every bulk packet decodes to what the record
// holds of its transfer, and the faults stand on the packets the table names.
TEST_P(DissectorScenario, RecordDecodesAsTheModuleLogSays)
{
    const ScenarioRow& row = GetParam();
    const std::string work = fresh_work_dir();
    fs::create_directories(fs::path(work) / "captures");
    const emu::RunResult r =
        run({FFC_LAUNCHER, "--scenario", row.scenario, "--record", "run.pcap", "--", FFC_BINARY},
            work, "\n");
    ASSERT_EQ(r.status, 0) << r.error;
    const std::string record = work + "/run.pcap";

    const auto rows = decode(record, FFC_FIELDS, BULK);
    const auto expected = expected_from_record(record);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(without_faults(rows), expected);
    EXPECT_EQ(faults_of(record), row.faults);
    // In one pass, as `tshark -Y ffc.expert` is typed, a faulty module's record shows faults
    // (a command's missing reply only once the capture is read: there its reply read's failure;
    // the end before stop only once the capture is read) and a good one's none.
    const emu::RunResult one_pass =
        run({"tshark", "-n", "-X", "lua_script:" FFC_DISSECTOR, "-r", record, "-Y", "ffc.expert"});
    EXPECT_EQ(one_pass.status, 0) << one_pass.error;
    const bool seen_in_one_pass =
        std::any_of(row.faults.begin(), row.faults.end(),
                    [](const FaultCount& f) { return std::get<0>(f) != "ends-before-stop"; });
    EXPECT_EQ(!lines_of(one_pass.output).empty(), seen_in_one_pass) << one_pass.output;
    // Every bulk packet is the module's, and nothing else is.
    EXPECT_EQ(decode(record, {"frame.number"}, "ffc").size(), expected.size());
    EXPECT_EQ(decode(record, {"frame.number"}, "ffc && usb.transfer_type != 0x03").size(), 0U);
}

// The same events written as a USBPcap capture decode as the usbmon record of them: the same
// fields and faults per packet (USBPcap carries no read lengths: the dissector tells header
// reads from the frame read by the order of the header search alone).
TEST_P(DissectorScenario, UsbpcapOfTheSameEventsDecodesTheSame)
{
    const ScenarioRow& row = GetParam();
    const std::vector<emu::Scenario> all = emu::scenarios(1);
    const emu::Scenario* scenario = emu::find_scenario(all, row.scenario);
    ASSERT_NE(scenario, nullptr);
    ffc_test::ToolSetup setup;
    setup.modules = scenario->modules;
    setup.drop_dac = scenario->drop_dac;
    const ffc_test::ToolRun tool = ffc_test::run_tool(setup);
    const auto packets =
        emu::usbmon_packets(tool.events, tool.origin, std::chrono::system_clock::now());
    const std::string usbmon = tool.work + "/run.pcap";
    const std::string usbpcap = tool.work + "/run-usbpcap.pcap";
    ASSERT_EQ(emu::write_usbmon(usbmon, packets), "");
    ASSERT_EQ(emu::write_usbpcap(usbpcap, packets), "");

    for (const std::string& encap : decode(usbpcap, {"frame.encap_type"}, "frame")) {
        ASSERT_EQ(encap, "152") << "every packet is USBPcap's (tshark's encapsulation 152)";
    }
    const auto from_usbmon = decode(usbmon, FFC_FIELDS, BULK);
    ASSERT_FALSE(from_usbmon.empty());
    EXPECT_EQ(decode(usbpcap, FFC_FIELDS, BULK), from_usbmon);
    EXPECT_EQ(faults_of(usbpcap), row.faults);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DissectorScenario, ::testing::ValuesIn(scenario_rows()),
                         name_of);

// Faults no scenario makes: a reply word that does not echo its command, a reply too short to
// hold a word, a frame counter seen twice in a run. In a usbmon and a USBPcap capture alike.
TEST(Dissector, RepliesThatDoNotEchoAndACounterSeenTwice)
{
    emu::Module module = emu::reference_module();
    module.reply_script = {emu::data(emu::reference_reply(0x12345678)),
                           emu::data(emu::Bytes{0x73, 0xb6})};
    const emu::Bytes header = emu::frame_header(module.frames, 0);
    const emu::Bytes body = emu::frame_body(module.frames, 0);
    module.frames.script = {emu::data(header), emu::data(body), emu::data(header), emu::data(body)};
    ffc_test::ToolSetup setup;
    setup.modules = {module};
    const ffc_test::ToolRun tool = ffc_test::run_tool(setup);
    ASSERT_NE(tool.transcript.find("[ffc-pre] cmd 6bb6b672 -> 12345678 (8 bytes)"),
              std::string::npos)
        << tool.transcript;
    const auto packets =
        emu::usbmon_packets(tool.events, tool.origin, std::chrono::system_clock::now());
    const std::string usbmon = tool.work + "/run.pcap";
    const std::string usbpcap = tool.work + "/run-usbpcap.pcap";
    ASSERT_EQ(emu::write_usbmon(usbmon, packets), "");
    ASSERT_EQ(emu::write_usbpcap(usbpcap, packets), "");
    const std::vector<FaultCount> expected = {{"counter-repeat", "0x81 C", 1},
                                              {"reply-mismatch", "0x82 C", 2}};
    EXPECT_EQ(faults_of(usbmon), expected);
    EXPECT_EQ(faults_of(usbpcap), expected);
    EXPECT_EQ(decode(usbmon, {"ffc.step", "ffc.reply", "ffc.reply.echo", "ffc.reply.length"},
                     "usb.endpoint_address == 0x82 && ffc.reply.length"),
              (std::vector<std::string>{"ffc-pre|0x12345678|0|8", "start|||2",
                                        "ffc-post|0x6bb6b672|1|8", "stop|0x6bb6b674|1|8"}));
    EXPECT_EQ(
        decode(usbmon, {"ffc.step", "ffc.header.counter", "ffc.expert"}, "ffc.header.counter"),
        (std::vector<std::string>{"hand|1|", "background|1|counter-repeat"}));
}

// The packets of one run of the real tool against the module, as a record holds them.
std::vector<emu::UsbmonPacket> packets_of(const emu::Module& module)
{
    ffc_test::ToolSetup setup;
    setup.modules = {module};
    const ffc_test::ToolRun tool = ffc_test::run_tool(setup);
    EXPECT_EQ(tool.status, 0) << tool.transcript;
    return emu::usbmon_packets(tool.events, tool.origin, std::chrono::system_clock::now());
}

using Packets = std::vector<emu::UsbmonPacket>;

bool is_bulk(const emu::UsbmonPacket& p, std::uint8_t endpoint, char type)
{
    return p.transfer == emu::USBMON_BULK && p.endpoint == endpoint && p.type == type;
}

// The positions of the packets of one kind, in order.
std::vector<std::size_t> positions(const Packets& packets, std::uint8_t endpoint, char type)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (is_bulk(packets[i], endpoint, type)) {
            out.push_back(i);
        }
    }
    return out;
}

// The packets moved later by us microseconds.
Packets shifted(Packets packets, std::int64_t us)
{
    for (emu::UsbmonPacket& p : packets) {
        const std::int64_t t = p.micros() + us;
        p.ts_sec = t / 1000000;
        p.ts_usec = static_cast<std::int32_t>(t % 1000000);
    }
    return packets;
}

// The same transfers again, as new URBs.
Packets copies(Packets packets, std::uint64_t tag)
{
    for (emu::UsbmonPacket& p : packets) {
        p.id ^= tag << 40U;
    }
    return packets;
}

// A second run after a first one: its packets moved to begin gap_us after the first's last.
Packets then(Packets first, const Packets& second, std::int64_t gap_us)
{
    const Packets later = copies(
        shifted(second, first.back().micros() - second.front().micros() + gap_us), first.size());
    first.insert(first.end(), later.begin(), later.end());
    return first;
}

// The device descriptor of a device of this vendor read at the address of the packets' device,
// as a capture begun before the device was enumerated holds it.
Packets with_descriptor(const Packets& packets, std::uint16_t vendor)
{
    emu::UsbmonPacket s;
    s.id = 0xde5c;
    s.type = 'S';
    s.transfer = emu::USBMON_CONTROL;
    s.endpoint = 0x80;
    s.devnum = packets.front().devnum;
    s.busnum = packets.front().busnum;
    s.flag_setup = 0;
    const std::uint8_t get_descriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    std::copy(get_descriptor, get_descriptor + 8, s.setup);
    s.flag_data = '<';
    s.status = -115;  // -EINPROGRESS
    s.urb_len = 18;
    s.ts_sec = packets.front().ts_sec;
    s.ts_usec = packets.front().ts_usec;
    emu::UsbmonPacket c = s;
    c.type = 'C';
    c.flag_setup = '-';
    std::fill(c.setup, c.setup + 8, 0);
    c.status = 0;
    c.flag_data = 0;
    c.data = {18,
              1,
              0x00,
              0x02,
              0,
              0,
              0,
              64,
              static_cast<std::uint8_t>(vendor & 0xFFU),
              static_cast<std::uint8_t>(vendor >> 8U),
              0x01,
              0x00,
              0x00,
              0x01,
              1,
              2,
              3,
              1};
    c.data_len = 18;
    Packets out = {s, c};
    out.insert(out.end(), packets.begin(), packets.end());
    return out;
}

// Each packet of a capture written again into another, as change() leaves its bytes and its
// header (a record dropped when change() gives false), under the link type given.
void rewrite_pcap(const std::string& from, const std::string& to, int linktype,
                  const std::function<bool(pcap_pkthdr&, std::vector<u_char>&)>& change)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* in = pcap_open_offline(from.c_str(), error);
    ASSERT_NE(in, nullptr) << error;
    pcap_t* dead = pcap_open_dead(linktype, 262144);
    pcap_dumper_t* out = pcap_dump_open(dead, to.c_str());
    ASSERT_NE(out, nullptr) << pcap_geterr(dead);
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    while (pcap_next_ex(in, &header, &bytes) == 1) {
        std::vector<u_char> data(bytes, bytes + header->caplen);
        pcap_pkthdr h = *header;
        if (change(h, data)) {
            h.caplen = static_cast<bpf_u_int32>(data.size());
            pcap_dump(reinterpret_cast<u_char*>(out), &h, data.data());
        }
    }
    pcap_dump_close(out);
    pcap_close(dead);
    pcap_close(in);
}

// One promise of the dissector, held by a small capture made from an emulated run: the module
// it ran against, how the test changes the run's packets (the record's own writers write them,
// as usbmon and as USBPcap captures), and what tshark must show of each (two passes) through a
// filter.
struct CaptureRow {
    const char* name;
    std::function<emu::Module()> module;
    std::function<Packets(const Packets&)> change;
    std::vector<std::string> fields;
    const char* filter;
    std::vector<std::string> expected;
};

void PrintTo(const CaptureRow& row, std::ostream* os)
{
    *os << row.name;
}

emu::Module reference()
{
    return emu::reference_module();
}

Packets unchanged(const Packets& packets)
{
    return packets;
}

// The run with its background capture (a header read and a frame read) made once more after it:
// a third grab.
Packets third_grab(const Packets& packets)
{
    const std::vector<std::size_t> frame_reads = positions(packets, emu::EP_FRAME, 'C');
    EXPECT_EQ(frame_reads.size(), 4U);
    const std::size_t from = positions(packets, emu::EP_FRAME, 'S')[2];
    const std::size_t to = frame_reads[3] + 1;
    const Packets grab = copies(Packets(packets.begin() + static_cast<std::ptrdiff_t>(from),
                                        packets.begin() + static_cast<std::ptrdiff_t>(to)),
                                7);
    Packets out = packets;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(to), grab.begin(), grab.end());
    return out;
}

// The run up to the packet before position, as a run killed there leaves it.
Packets cut_before(const Packets& packets, std::size_t position)
{
    return Packets(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(position));
}

Packets without_control(const Packets& packets)
{
    Packets out;
    std::copy_if(packets.begin(), packets.end(), std::back_inserter(out),
                 [](const emu::UsbmonPacket& p) { return p.transfer != emu::USBMON_CONTROL; });
    return out;
}

const std::vector<std::string> A_RUN_OF_STEPS = {"ffc-pre", "start",      "ffc-post",
                                                 "hand",    "background", "stop"};

std::vector<std::string> two_runs_of_steps(std::vector<std::string> first)
{
    first.insert(first.end(), A_RUN_OF_STEPS.begin(), A_RUN_OF_STEPS.end());
    return first;
}

// A frame the post-dissector decoded, or whose payload the claim took (the claim adds no tree
// item of its own, only its name to the frame's protocols).
const char* ANY_OF_THE_MODULE = "ffc || frame.protocols contains \"ffc_usb\"";

const char* COMMANDS_AND_FRAMES = "ffc.transfer == \"command\" || ffc.transfer == \"frame\"";

const std::vector<CaptureRow>& capture_rows()
{
    static const std::vector<CaptureRow> rows = {
        // The vendor ID of a descriptor in the capture: the module's is taken for it, another's
        // never, neither by the payload claim nor by the post-dissector, whatever the traffic.
        {"descriptor_of_the_module",
         reference,
         [](const Packets& p) { return with_descriptor(p, emu::MODULE_VID); },
         {"ffc.module", "ffc.step"},
         "ffc.transfer == \"command\"",
         {"vendor ID|ffc-pre", "vendor ID|start", "vendor ID|ffc-post", "vendor ID|stop"}},
        {"descriptor_of_another_vendor",
         reference,
         [](const Packets& p) { return with_descriptor(p, 0x1234); },
         {"frame.number"},
         ANY_OF_THE_MODULE,
         {}},
        // Only a write of exactly 4 bytes on 0x03 is a command word: 8-byte writes that begin
        // with one make no device the module (here without its frame stream, which would).
        {"eight_byte_writes",
         reference,
         [](const Packets& packets) {
             Packets out;
             for (emu::UsbmonPacket p : packets) {
                 if (p.transfer != emu::USBMON_BULK || p.endpoint == emu::EP_FRAME) {
                     continue;
                 }
                 if (p.endpoint == emu::EP_CMD) {
                     p.urb_len = 8;
                     if (p.type == 'S') {
                         p.data.resize(8, 0);
                         p.data_len = 8;
                     }
                 }
                 out.push_back(p);
             }
             return out;
         },
         {"frame.number"},
         ANY_OF_THE_MODULE,
         {}},
        {"four_byte_writes",
         reference,
         [](const Packets& packets) {
             Packets out;
             std::copy_if(packets.begin(), packets.end(), std::back_inserter(out),
                          [](const emu::UsbmonPacket& p) {
                              return p.transfer == emu::USBMON_BULK && p.endpoint != emu::EP_FRAME;
                          });
             return out;
         },
         {"ffc.command.name"},
         "ffc.transfer == \"command\"",
         {"FFC", "start", "FFC", "stop"}},
        // A frame read short of a frame by only 18 bytes.
        {"frame_of_38410_bytes",
         [] {
             emu::Module m = emu::reference_module();
             m.frames.body_len = 38410;
             return m;
         },
         unchanged,
         {"ffc.frame.length", "ffc.expert"},
         "ffc.transfer == \"frame\"",
         {"38410|short-frame", "38410|short-frame"}},
        // start's reply read made twice: start links to its first reply only, and only that
        // one links back (frames 9 to 14: start, written, two reply reads).
        {"second_reply_of_a_command",
         reference,
         [](const Packets& packets) {
             const std::size_t start_reply = positions(packets, emu::EP_REPLY, 'C')[1];
             const Packets again = copies(
                 Packets(packets.begin() + start_reply - 1, packets.begin() + start_reply + 1), 3);
             Packets out = packets;
             out.insert(out.begin() + start_reply + 1, again.begin(), again.end());
             return out;
         },
         {"frame.number", "ffc.transfer", "ffc.reply_in", "ffc.request_in", "ffc.expert"},
         "ffc.step == \"start\"",
         {"9|command|12||", "10|command done|||", "11|reply request|||", "12|reply||9|",
          "13|reply request|||", "14|reply|||"}},
        // Three grabs in a run, then a second run: the third has no step, and the second run's
        // grabs are its hand and background again.
        {"third_grab_then_a_second_run",
         reference,
         [](const Packets& p) { return then(third_grab(p), p, 1000000); },
         {"ffc.step"},
         COMMANDS_AND_FRAMES,
         {"ffc-pre", "start", "ffc-post", "hand", "background", "", "stop", "ffc-pre", "start",
          "ffc-post", "hand", "background", "stop"}},
        // A frame counter seen three times in a run: each repeat names the frame of first sight.
        {"counter_seen_three_times",
         [] {
             emu::Module m = emu::reference_module();
             const emu::Bytes header = emu::frame_header(m.frames, 0);
             const emu::Bytes body = emu::frame_body(m.frames, 0);
             m.frames.script = {emu::data(header), emu::data(body), emu::data(header),
                                emu::data(body)};
             return m;
         },
         third_grab,
         {"frame.number", "ffc.header.counter", "_ws.expert.message"},
         "ffc.header.counter",
         {"18|1|", "22|1|Frame counter 1 seen twice (first in frame 18)",
          "26|1|Frame counter 1 seen twice (first in frame 18)"}},
        // A run killed before stop (at the palm prompt; after the hand capture), then a normal
        // run: the new run starts at its SET_CONFIGURATION, however soon after; or, where the
        // capture holds no control transfers, at its FFC command after a gap.
        {"killed_at_the_palm_prompt_then_a_run",
         reference,
         [](const Packets& p) {
             return then(cut_before(p, positions(p, emu::EP_FRAME, 'S')[0]), p, 200000);
         },
         {"ffc.step"},
         COMMANDS_AND_FRAMES,
         two_runs_of_steps({"ffc-pre", "start", "ffc-post"})},
        {"killed_after_the_hand_then_a_run",
         reference,
         [](const Packets& p) {
             return then(cut_before(p, positions(p, emu::EP_FRAME, 'S')[2]), p, 200000);
         },
         {"ffc.step"},
         COMMANDS_AND_FRAMES,
         two_runs_of_steps({"ffc-pre", "start", "ffc-post", "hand"})},
        // Two whole runs close together, without control transfers: the stop ends the first.
        {"two_runs_no_control_transfers",
         reference,
         [](const Packets& p) { return without_control(then(p, p, 200000)); },
         {"ffc.step"},
         COMMANDS_AND_FRAMES,
         two_runs_of_steps(A_RUN_OF_STEPS)},
        {"killed_then_a_run_no_control_transfers",
         reference,
         [](const Packets& p) {
             return without_control(
                 then(cut_before(p, positions(p, emu::EP_FRAME, 'S')[0]), p, 2000000));
         },
         {"ffc.step"},
         COMMANDS_AND_FRAMES,
         two_runs_of_steps({"ffc-pre", "start", "ffc-post"})},
    };
    return rows;
}

class DissectorCapture : public ::testing::TestWithParam<CaptureRow> {};

TEST_P(DissectorCapture, ShowsWhatTheRowSays)
{
    const CaptureRow& row = GetParam();
    const Packets packets = row.change(packets_of(row.module()));
    ASSERT_FALSE(packets.empty());
    const std::string work = fresh_work_dir(row.name);
    ASSERT_EQ(emu::write_usbmon(work + "/capture.pcap", packets), "");
    EXPECT_EQ(decode(work + "/capture.pcap", row.fields, row.filter), row.expected);
    ASSERT_EQ(emu::write_usbpcap(work + "/capture-usbpcap.pcap", packets), "");
    EXPECT_EQ(decode(work + "/capture-usbpcap.pcap", row.fields, row.filter), row.expected)
        << "USBPcap";
}

INSTANTIATE_TEST_SUITE_P(Promises, DissectorCapture, ::testing::ValuesIn(capture_rows()),
                         [](const ::testing::TestParamInfo<CaptureRow>& instance) {
                             return std::string(instance.param.name);
                         });

// A reply that the capture's snap length cut before its word (2 of its 8 bytes kept) is no
// reply that fails to echo: its length is known, its word is not. The module is known by its
// descriptor, which the cut spares.
TEST(Dissector, ReplyCutBySnapLengthIsNoMismatch)
{
    const std::string work = fresh_work_dir();
    const std::string whole = work + "/whole.pcap";
    const std::string cut = work + "/cut.pcap";
    ASSERT_EQ(emu::write_usbmon(
                  whole, with_descriptor(packets_of(emu::reference_module()), emu::MODULE_VID)),
              "");
    // As tcpdump -s 66 stores them: the packet record cut, the usbmon header as it was.
    rewrite_pcap(whole, cut, DLT_USB_LINUX_MMAPPED, [](pcap_pkthdr&, std::vector<u_char>& d) {
        if (d[9] == emu::USBMON_BULK && d[10] == emu::EP_REPLY && d[8] == 'C' && d.size() > 66) {
            d.resize(66);
        }
        return true;
    });
    const std::vector<std::string> fields = {"ffc.step", "ffc.reply.length", "ffc.expert"};
    const char* replies = "usb.endpoint_address == 0x82 && ffc.transfer == \"reply\"";
    EXPECT_EQ(decode(whole, fields, replies),
              (std::vector<std::string>{"ffc-pre|8|", "start|8|", "ffc-post|8|", "stop|8|"}));
    EXPECT_EQ(decode(cut, fields, replies),
              (std::vector<std::string>{"ffc-pre|8|", "start|8|", "ffc-post|8|", "stop|8|"}));
}

// Only USB transfers: a capture of another link type (Ethernet) whose frames hold exactly the
// bytes of a usbmon record is not the module's traffic.
TEST(Dissector, NothingOfAnEthernetCaptureOfTheSameBytes)
{
    const std::string work = fresh_work_dir();
    const std::string record = work + "/run.pcap";
    const std::string ethernet = work + "/ethernet.pcap";
    ASSERT_EQ(emu::write_usbmon(record, packets_of(emu::reference_module())), "");
    ASSERT_FALSE(decode(record, {"frame.number"}, "ffc").empty());
    rewrite_pcap(record, ethernet, DLT_EN10MB,
                 [](pcap_pkthdr&, std::vector<u_char>&) { return true; });
    EXPECT_EQ(decode(ethernet, {"frame.encap_type"}, "frame.number == 1"),
              (std::vector<std::string>{"1"}))
        << "Ethernet is tshark's encapsulation 1";
    EXPECT_EQ(decode(ethernet, {"frame.number"}, ANY_OF_THE_MODULE), std::vector<std::string>{});
}

// tshark's expert infos (two passes, -z expert): a search that found no header is one fault,
// its reads notes under one summary; a capture that ends before stop says so once; a good
// run's has neither.
TEST(Dissector, ExpertInfosOneFaultPerFault)
{
    const auto experts = [](const char* scenario) {
        const std::string work = fresh_work_dir(scenario);
        fs::create_directories(fs::path(work) / "captures");
        EXPECT_EQ(
            run({FFC_LAUNCHER, "--scenario", scenario, "--record", "run.pcap", "--", FFC_BINARY},
                work, "\n")
                .status,
            0);
        const emu::RunResult r = run({"tshark", "-n", "-2", "-q", "-z", "expert", "-X",
                                      "lua_script:" FFC_DISSECTOR, "-r", work + "/run.pcap"});
        EXPECT_EQ(r.status, 0) << r.error;
        // The rows of the summary: frequency, group, protocol, summary.
        std::vector<std::string> rows;
        for (const std::string& line : lines_of(r.output)) {
            std::istringstream in(line);
            std::string frequency;
            std::string group;
            std::string protocol;
            if (in >> frequency >> group >> protocol && protocol == "FFC" &&
                std::all_of(frequency.begin(), frequency.end(), ::isdigit)) {
                std::string summary;
                std::getline(in >> std::ws, summary);
                rows.push_back(frequency + " " + group + " " + summary);
            }
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    EXPECT_EQ(experts("no-header"),
              (std::vector<std::string>{
                  "1 Sequence No frame header in 20 reads of the header search (background)",
                  "1 Sequence No frame header in 20 reads of the header search (hand)",
                  "2 Protocol Frame read of 64 bytes, shorter than a frame (38428)",
                  "40 Protocol Header read without the frame marker"}));
    EXPECT_EQ(experts("unplug"),
              (std::vector<std::string>{"1 Sequence Capture ends before the stop command"}));
    EXPECT_EQ(experts("reference"), std::vector<std::string>{});
}

// The reads of a search that found no header stand under its fault, each linked to its frame.
TEST(Dissector, NoHeaderFaultListsTheReadsOfItsSearch)
{
    const std::string work = fresh_work_dir();
    fs::create_directories(fs::path(work) / "captures");
    ASSERT_EQ(
        run({FFC_LAUNCHER, "--scenario", "no-header", "--record", "run.pcap", "--", FFC_BINARY},
            work, "\n")
            .status,
        0);
    const std::string record = work + "/run.pcap";
    const auto reads = decode(record, {"frame.number"}, "ffc.step == \"hand\" && ffc.header.try");
    ASSERT_EQ(reads.size(), 20U);
    std::string joined;
    for (const std::string& r : reads) {
        joined += (joined.empty() ? "" : ",") + r;
    }
    EXPECT_EQ(decode(record, {"frame.number", "ffc.header.search_read"},
                     "ffc.step == \"hand\" && ffc.expert == \"no-header\""),
              (std::vector<std::string>{reads.back() + "|" + joined}));
}

// docs/wireshark.md names every field and expert field the dissector registers, in backquotes
// (its tables of fields and of faults), and names no field of the protocol it does not have.
TEST(Dissector, EveryFieldIsOnItsPage)
{
    const emu::RunResult r = run({"tshark", "-G", "fields", "-X", "lua_script:" FFC_DISSECTOR});
    ASSERT_EQ(r.status, 0) << r.error;
    std::set<std::string> fields;
    for (const std::string& line : lines_of(r.output)) {
        const std::vector<std::string> f = [&line] {
            std::vector<std::string> out(1);
            for (const char c : line) {
                if (c == '\t') {
                    out.emplace_back();
                } else {
                    out.back() += c;
                }
            }
            return out;
        }();
        if (f.size() >= 5 && f[0] == "F" && f[4] == "ffc") {
            fields.insert(f[2]);
        }
    }
    ASSERT_GT(fields.size(), 20U) << r.output.substr(0, 2000);
    const std::string page = ffc_test::read_text(FFC_WIRESHARK_PAGE);
    std::set<std::string> named;
    for (std::size_t at = page.find("`ffc."); at != std::string::npos;
         at = page.find("`ffc.", at + 1)) {
        const std::size_t end = page.find('`', at + 1);
        named.insert(page.substr(at + 1, end - at - 1));
    }
    for (const std::string& field : fields) {
        EXPECT_EQ(named.count(field), 1U) << field << " is not on docs/wireshark.md";
    }
    for (const std::string& name : named) {
        EXPECT_EQ(fields.count(name), 1U)
            << "docs/wireshark.md names " << name << ", which the dissector does not register";
    }
}

// No module on the bus, or a device of another vendor: nothing is taken for the module.
TEST(Dissector, NothingOfAnotherDevice)
{
    for (const char* scenario : {"none", "other-vendor"}) {
        const std::string work = fresh_work_dir(scenario);
        fs::create_directories(fs::path(work) / "captures");
        const emu::RunResult r =
            run({FFC_LAUNCHER, "--scenario", scenario, "--record", "run.pcap", "--", FFC_BINARY},
                work, "\n");
        ASSERT_EQ(r.status, 1) << scenario << ": " << r.error;
        EXPECT_EQ(decode(work + "/run.pcap", {"frame.number"}, "ffc").size(), 0U) << scenario;
    }
}

// Installed in a Lua plugin folder (here the personal one, under a HOME of the test's own: the
// global one is the machine's), tshark decodes with no flags; given with -X as well, it is
// loaded once, with no error.
TEST(Dissector, DecodesFromThePluginFolderWithNoFlags)
{
    const std::string work = fresh_work_dir();
    fs::create_directories(fs::path(work) / "captures");
    ASSERT_EQ(run({FFC_LAUNCHER, "--record", "run.pcap", "--", FFC_BINARY}, work, "\n").status, 0);
    const fs::path plugins = fs::path(work) / "home/.local/lib/wireshark/plugins";
    fs::create_directories(plugins);
    fs::copy_file(FFC_DISSECTOR, plugins / "ffc.lua");
    for (const bool also_given : {false, true}) {
        emu::RunOptions o;
        o.argv = {"tshark", "-n",     "-r", work + "/run.pcap", "-Y", "ffc.step == \"ffc-pre\"",
                  "-T",     "fields", "-e", "_ws.col.Info"};
        if (also_given) {
            o.argv.insert(o.argv.begin() + 1, {"-X", "lua_script:" FFC_DISSECTOR});
        }
        o.environment = {{"HOME", work + "/home"}};
        o.capture_output = true;
        o.capture_error = true;
        o.kill_after_ms = 120000;
        const emu::RunResult r = emu::run_program(o);
        EXPECT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.error.find("Lua"), std::string::npos) << r.error;
        EXPECT_EQ(
            lines_of(r.output),
            (std::vector<std::string>{
                "FFC (ffc-pre) cmd 6bb6b672", "FFC (ffc-pre) cmd 6bb6b672 written",
                "FFC (ffc-pre) reply read (4096 bytes)", "FFC (ffc-pre) -> 6bb6b672 (8 bytes)"}))
            << (also_given ? "installed and given with -X" : "installed");
    }
}

// The info column in the transcript's words, in one pass and with no flags but the script.
TEST(Dissector, InfoColumnInTheTranscriptsWords)
{
    const std::string work = fresh_work_dir();
    fs::create_directories(fs::path(work) / "captures");
    ASSERT_EQ(run({FFC_LAUNCHER, "--record", "run.pcap", "--", FFC_BINARY}, work, "\n").status, 0);
    const emu::RunResult r =
        run({"tshark", "-n", "-X", "lua_script:" FFC_DISSECTOR, "-r", work + "/run.pcap", "-Y",
             "ffc", "-T", "fields", "-e", "_ws.col.Info"});
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(lines_of(r.output),
              (std::vector<std::string>{"FFC (ffc-pre) cmd 6bb6b672",
                                        "FFC (ffc-pre) cmd 6bb6b672 written",
                                        "FFC (ffc-pre) reply read (4096 bytes)",
                                        "FFC (ffc-pre) -> 6bb6b672 (8 bytes)",
                                        "start cmd 6bb6b673",
                                        "start cmd 6bb6b673 written",
                                        "start reply read (4096 bytes)",
                                        "start -> 6bb6b673 (8 bytes)",
                                        "FFC (ffc-post) cmd 6bb6b672",
                                        "FFC (ffc-post) cmd 6bb6b672 written",
                                        "FFC (ffc-post) reply read (4096 bytes)",
                                        "FFC (ffc-post) -> 6bb6b672 (8 bytes)",
                                        "header read (64 bytes) (hand)",
                                        "frame header cnt=1 (hand)",
                                        "frame read (40000 bytes) (hand)",
                                        "frame 38428 bytes (hand)",
                                        "header read (64 bytes) (background)",
                                        "frame header cnt=2 (background)",
                                        "frame read (40000 bytes) (background)",
                                        "frame 38428 bytes (background)",
                                        "stop cmd 6bb6b674",
                                        "stop cmd 6bb6b674 written",
                                        "stop reply read (4096 bytes)",
                                        "stop -> 6bb6b674 (8 bytes)"}));
    // Each command links to its reply and back, with the time between them.
    const auto links =
        decode(work + "/run.pcap", {"frame.number", "ffc.reply_in", "ffc.request_in", "ffc.time"},
               "ffc.reply_in || ffc.request_in");
    ASSERT_EQ(links.size(), 8U);
    for (std::size_t i = 0; i < links.size(); i += 2) {
        const std::vector<std::string> command = split(links[i]);
        const std::vector<std::string> reply = split(links[i + 1]);
        ASSERT_EQ(command.size(), 4U) << links[i];
        ASSERT_EQ(reply.size(), 4U) << links[i + 1];
        EXPECT_EQ(command[1], reply[0]) << "the command links to its reply";
        EXPECT_EQ(reply[2], command[0]) << "the reply links to its command";
        EXPECT_EQ(command[2] + command[3] + reply[1], "");
        EXPECT_GT(std::stod(reply[3]), 0.0);
        EXPECT_LT(std::stod(reply[3]), 2.0);
    }
}

// The same packets as the older 48-byte usbmon header (link type 189, LINUX_USB) gives them.
void write_plain_usbmon(const std::string& from, const std::string& to)
{
    rewrite_pcap(from, to, DLT_USB_LINUX, [](pcap_pkthdr& h, std::vector<u_char>& d) {
        EXPECT_GE(d.size(), 64U);
        d.erase(d.begin() + 48, d.begin() + 64);
        h.len -= 16;
        return true;
    });
}

// A scenario's record decodes the same in every form a usbmon capture takes: pcapng, the 48-byte
// header of link type 189, and cut to a snap length of 96 bytes as tcpdump -s 96 would store it
// (the frame reads' lengths come from the usbmon header, the counters from the bytes kept).
TEST(Dissector, SameInEveryFormOfUsbmonCapture)
{
    for (const char* scenario : {"reference", "no-header", "stall-reply"}) {
        const std::string work = fresh_work_dir(scenario);
        fs::create_directories(fs::path(work) / "captures");
        ASSERT_EQ(
            run({FFC_LAUNCHER, "--scenario", scenario, "--record", "run.pcap", "--", FFC_BINARY},
                work, "\n")
                .status,
            0);
        const std::string record = work + "/run.pcap";
        std::vector<std::string> fields = FFC_FIELDS;
        fields.emplace_back("_ws.col.Info");
        const auto expected = decode(record, fields, BULK);
        ASSERT_FALSE(expected.empty());

        ASSERT_EQ(run({"tshark", "-r", record, "-F", "pcapng", "-w", work + "/run.pcapng"}).status,
                  0);
        ASSERT_EQ(run({"editcap", "-s", "96", record, work + "/cut.pcap"}).status, 0);
        write_plain_usbmon(record, work + "/plain.pcap");
        EXPECT_EQ(decode(work + "/plain.pcap", {"frame.encap_type"}, "frame.number == 1"),
                  (std::vector<std::string>{"95"}))
            << "LINUX_USB is tshark's encapsulation 95";
        for (const char* form : {"/run.pcapng", "/plain.pcap", "/cut.pcap"}) {
            EXPECT_EQ(decode(work + form, fields, BULK), expected) << scenario << form;
        }
    }
}

// Lua errors show in the info column; tshark reads on after them. None on any file of the fuzz
// corpus, nor on a record cut short at many points, in one pass or two.
TEST(Dissector, NoLuaErrorOnHostileFiles)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(FFC_FUZZ_CORPUS)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    const std::string work = fresh_work_dir();
    fs::create_directories(fs::path(work) / "captures");
    ASSERT_EQ(
        run({FFC_LAUNCHER, "--scenario", "no-header", "--record", "run.pcap", "--", FFC_BINARY},
            work, "\n")
            .status,
        0);
    const emu::Bytes whole = ffc_test::read_file(work + "/run.pcap");
    ASSERT_GT(whole.size(), 1000U);
    // Cuts inside the file header, inside packet headers and data, and the odd byte.
    for (std::size_t cut :
         {std::size_t{10}, std::size_t{24}, std::size_t{40}, std::size_t{100}, std::size_t{150},
          whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
        const std::string path = work + "/cut" + std::to_string(cut) + ".pcap";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(cut));
        files.push_back(path);
    }
    ASSERT_GT(files.size(), 10U);
    for (const std::string& path : files) {
        for (const bool two_pass : {false, true}) {
            std::vector<std::string> argv = {"tshark", "-n", "-X", "lua_script:" FFC_DISSECTOR,
                                             "-r",     path, "-V"};
            if (two_pass) {
                argv.push_back("-2");
            }
            const emu::RunResult r = run(argv);
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
                << path << ": tshark ended with " << r.status << "\n"
                << r.error;
            for (const char* sign : {"Lua Error", "Lua:", "lua_script"}) {
                EXPECT_EQ(r.output.find(sign), std::string::npos) << path << ":\n" << r.output;
                EXPECT_EQ(r.error.find(sign), std::string::npos) << path << ": " << r.error;
            }
        }
    }
}

}  // namespace
