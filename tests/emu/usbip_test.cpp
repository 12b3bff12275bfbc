// The USB/IP transport, driven by a userspace USB/IP client of the test's own (this machine has
// no vhci_hcd): the handshake that `usbip list` and `usbip attach` make, the requests the kernel
// makes at enumeration, bulk transfers and unlinks of the modules of the scenarios, and peers
// that break the protocol.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "module.h"
#include "run.h"
#include "scenarios.h"
#include "tool_run.h"
#include "usbip_host.h"
#include "usbip_pdu.h"
#include "usbip_server.h"
#include "testbed.h"
#include "usbmon.h"

extern char** environ;

namespace {

using emu::Bytes;
namespace usbip = emu::usbip;
using ffc_test::DEVID;
using ffc_test::Host;
using ffc_test::NO_SETUP;
using ffc_test::Served;
using std::chrono::milliseconds;

Bytes le32(std::uint32_t word)
{
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8U),
            static_cast<std::uint8_t>(word >> 16U), static_cast<std::uint8_t>(word >> 24U)};
}

// A host that has imported bus ID 1-1.
std::unique_ptr<Host> attached(const Served& served)
{
    auto host = std::make_unique<Host>(served.port());
    EXPECT_TRUE(host->connected());
    const auto imported = host->import("1-1");
    EXPECT_TRUE(imported && imported->status == usbip::ST_OK);
    return host;
}

emu::Module module_of(const std::string& scenario)
{
    const auto all = emu::scenarios(1);
    const emu::Scenario* s = emu::find_scenario(all, scenario);
    EXPECT_NE(s, nullptr) << scenario;
    return s != nullptr && !s->modules.empty() ? s->modules.back() : emu::reference_module();
}

TEST(UsbipHandshake, TheDeviceListHoldsEveryModuleOfEachScenario)
{
    for (const emu::Scenario& s : emu::scenarios(1)) {
        Served served(s.modules);
        Host host(served.port());
        const auto list = host.devlist();
        ASSERT_TRUE(list) << s.name;
        ASSERT_EQ(list->devices.size(), s.modules.size()) << s.name;
        for (std::size_t i = 0; i < s.modules.size(); ++i) {
            const usbip::ExportedDevice& d = list->devices[i];
            EXPECT_EQ(d.busid, "1-" + std::to_string(i + 1)) << s.name;
            EXPECT_EQ(d.vid, s.modules[i].vid) << s.name;
            EXPECT_EQ(d.pid, s.modules[i].pid) << s.name;
            EXPECT_EQ(d.speed, usbip::SPEED_HIGH);
            EXPECT_EQ(d.configurations, 2);
            ASSERT_EQ(d.interfaces.size(), 1U);
            EXPECT_EQ(d.interfaces[0].class_code, 0xFF);
        }
        EXPECT_TRUE(host.closed_within(milliseconds(2000))) << "a device list ends the connection";
    }
}

TEST(UsbipHandshake, ImportGivesTheDeviceOnceAndRefusesUnknownBusIds)
{
    Served served({emu::reference_module()});
    {
        Host unknown(served.port());
        const auto refused = unknown.import("3-7");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, usbip::ST_NODEV);
        EXPECT_TRUE(unknown.closed_within(milliseconds(2000)));
    }
    Host first(served.port());
    const auto imported = first.import("1-1");
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->status, usbip::ST_OK);
    EXPECT_EQ(imported->device.vid, emu::MODULE_VID);
    EXPECT_EQ(imported->device.busnum << 16U | imported->device.devnum, DEVID);
    {
        Host second(served.port());
        const auto busy = second.import("1-1");
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->status, usbip::ST_DEV_BUSY);
    }
    // The first host still drives it.
    const auto written = first.transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 0);
}

// The requests the kernel sends by itself when the device enumerates, and those libusb's
// calls turn into, answered as the module's descriptors say.
TEST(UsbipControl, AnswersTheEnumerationAndTheStandardRequests)
{
    Served served({emu::reference_module()});
    auto host = attached(served);
    const emu::Module module = emu::reference_module();
    struct Row {
        const char* what;
        std::uint8_t type, request;
        std::uint16_t value, index, length;
        int status;
        Bytes data;
    };
    // The module's descriptors as a host reads them, written out byte for byte: vendor
    // 0x833C, product 0x0001, vendor-specific class, two configurations of one interface with
    // the three bulk endpoints, each of wMaxPacketSize 512.
    const Bytes device = {0x12, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40, 0x3C,
                          0x83, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x02};
    auto configuration = [](std::uint8_t value) {
        return Bytes{0x09, 0x02, 0x27, 0x00, 0x01, value, 0x00, 0x80, 0x32,  // configuration
                     0x09, 0x04, 0x00, 0x00, 0x03, 0xFF,  0x00, 0x00, 0x00,  // interface 0
                     0x07, 0x05, 0x03, 0x02, 0x00, 0x02,  0x00,              // 0x03 bulk OUT
                     0x07, 0x05, 0x82, 0x02, 0x00, 0x02,  0x00,              // 0x82 bulk IN
                     0x07, 0x05, 0x81, 0x02, 0x00, 0x02,  0x00};             // 0x81 bulk IN
    };
    const Bytes config1 = configuration(1);
    const Bytes config2 = configuration(2);
    const std::vector<Row> rows = {
        {"device descriptor, 64 asked", 0x80, 0x06, 0x0100, 0, 64, 0, device},
        // A wLength of 256 and more has a high byte: the whole descriptor still comes back.
        {"device descriptor, 256 asked", 0x80, 0x06, 0x0100, 0, 256, 0, device},
        {"configuration 2, 256 asked", 0x80, 0x06, 0x0201, 0, 256, 0, config2},
        {"configuration 1, 4096 asked", 0x80, 0x06, 0x0200, 0, 4096, 0, config1},
        {"device descriptor", 0x80, 0x06, 0x0100, 0, 18, 0, device},
        {"configuration 1 head", 0x80, 0x06, 0x0200, 0, 9, 0,
         Bytes(config1.begin(), config1.begin() + 9)},
        {"configuration 1", 0x80, 0x06, 0x0200, 0, 39, 0, config1},
        {"configuration 2", 0x80, 0x06, 0x0201, 0, 255, 0, config2},
        {"no configuration 3", 0x80, 0x06, 0x0202, 0, 9, -EPIPE, {}},
        {"languages", 0x80, 0x06, 0x0300, 0, 255, 0, {4, 3, 0x09, 0x04}},
        {"product string", 0x80, 0x06, 0x0302, 0x0409, 255, 0,
         emu::string_descriptor(module, emu::STRING_PRODUCT)},
        {"no string 9", 0x80, 0x06, 0x0309, 0x0409, 255, -EPIPE, {}},
        {"set configuration 2", 0x00, 0x09, 2, 0, 0, 0, {}},
        {"set configuration 1", 0x00, 0x09, 1, 0, 0, 0, {}},
        {"no configuration 7", 0x00, 0x09, 7, 0, 0, -EPIPE, {}},
        {"get configuration", 0x80, 0x08, 0, 0, 1, 0, {1}},
        {"set interface 0/0", 0x01, 0x0B, 0, 0, 0, 0, {}},
        {"no alternate setting 1", 0x01, 0x0B, 1, 0, 0, -EPIPE, {}},
        {"device status", 0x80, 0x00, 0, 0, 2, 0, {0, 0}},
        {"endpoint 0x82 status", 0x82, 0x00, 0, 0x82, 2, 0, {0, 0}},
        {"clear halt 0x03", 0x02, 0x01, 0, 0x03, 0, 0, {}},
        {"clear halt of a missing 0x04", 0x02, 0x01, 0, 0x04, 0, -EPIPE, {}},
        {"vendor request", 0xC0, 0x42, 0, 0, 4, -EPIPE, {}},
    };
    for (const Row& row : rows) {
        const std::uint32_t seqnum =
            host->control_in(row.type, row.request, row.value, row.index, row.length);
        const auto r = host->reply();
        ASSERT_TRUE(r) << row.what;
        EXPECT_EQ(r->seqnum, seqnum) << row.what;
        EXPECT_EQ(r->status, row.status) << row.what;
        EXPECT_EQ(r->data, row.data) << row.what;
        EXPECT_EQ(r->actual, static_cast<std::int32_t>(row.data.size())) << row.what;
    }
    // SET_CONFIGURATION and CLEAR_FEATURE(ENDPOINT_HALT) are logged under the names the usbmon
    // record turns into control transfers.
    std::string text = served.server().log().text();
    EXPECT_NE(text.find("SETCONFIGURATION value=2"), std::string::npos) << text;
    EXPECT_NE(text.find("CLEAR_HALT value=3"), std::string::npos) << text;
}

// The tool's whole conversation with the reference module.
TEST(UsbipTransfers, TheReferenceModuleAnswersCommandsAndStreamsFramesAfterStart)
{
    Served served({emu::reference_module()});
    auto host = attached(served);
    const emu::FrameStream& frames = emu::reference_module().frames;
    for (const std::uint32_t word : {emu::WORD_FFC, emu::WORD_START, emu::WORD_FFC}) {
        const auto written = host->transfer(emu::EP_CMD, 4, le32(word));
        ASSERT_TRUE(written);
        EXPECT_EQ(written->status, 0);
        EXPECT_EQ(written->actual, 4);
        const auto reply = host->transfer(emu::EP_REPLY, 4096);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 0);
        EXPECT_EQ(reply->data, emu::reference_reply(word));
    }
    for (std::uint32_t frame = 0; frame < 2; ++frame) {
        const auto header = host->transfer(emu::EP_FRAME, 64);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->data, emu::frame_header(frames, frame));
        const auto body = host->transfer(emu::EP_FRAME, 40000);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->actual, static_cast<std::int32_t>(emu::FRAME_SAVE_LEN));
        EXPECT_EQ(body->data, emu::frame_body(frames, frame));
    }
    const auto events = served.server().log().events();
    int submits = 0;
    int reaps = 0;
    for (const emu::Event& e : events) {
        submits += e.type == emu::Event::Type::Submit ? 1 : 0;
        reaps += e.type == emu::Event::Type::Reap ? 1 : 0;
    }
    EXPECT_EQ(submits, 10);
    EXPECT_EQ(reaps, 10);
}

TEST(UsbipTransfers, AStallHoldsUntilClearHalt)
{
    emu::Module stalls = emu::reference_module();
    stalls.reply_script = {emu::stall()};  // the first reply; those after it are the reference's
    Served served({stalls});
    auto host = attached(served);
    ASSERT_TRUE(host->transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC)));
    auto read = host->transfer(emu::EP_REPLY, 4096);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, -EPIPE);
    ASSERT_TRUE(host->transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC)));
    read = host->transfer(emu::EP_REPLY, 4096);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, -EPIPE) << "halted until cleared";
    host->control_in(0x82, 0x00, 0, emu::EP_REPLY, 2);
    auto status = host->reply();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->data, (Bytes{1, 0})) << "GET_STATUS shows the halt";
    host->control_in(0x02, 0x01, 0, emu::EP_REPLY, 0);
    ASSERT_TRUE(host->reply());
    read = host->transfer(emu::EP_REPLY, 4096);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 0);
    EXPECT_EQ(read->data, emu::reference_reply(emu::WORD_FFC));
}

// A time-out on the host: the module never completes the read, the host unlinks it, and the
// unlink is answered (-ECONNRESET) with no RET_SUBMIT for the read. An unlink of a transfer
// that has completed is answered with 0.
TEST(UsbipTransfers, ATimeOutIsAnUnlinkAndEveryUnlinkIsAnswered)
{
    Served served({module_of("no-reply")});
    auto host = attached(served);
    ASSERT_TRUE(host->transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC)));
    const std::uint32_t read = host->submit(emu::EP_REPLY, 4096);
    EXPECT_FALSE(host->reply(milliseconds(300))) << "the module never replies";
    const std::uint32_t unlink = host->unlink(read);
    auto answer = host->reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->command, usbip::RET_UNLINK);
    EXPECT_EQ(answer->seqnum, unlink);
    EXPECT_EQ(answer->status, -ECONNRESET);

    const auto written = host->transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC));
    ASSERT_TRUE(written) << "the next transfer works, and no RET_SUBMIT of the read came first";
    const std::uint32_t late = host->unlink(written->seqnum);
    answer = host->reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->command, usbip::RET_UNLINK);
    EXPECT_EQ(answer->seqnum, late);
    EXPECT_EQ(answer->status, 0);

    bool discarded = false;
    for (const emu::Event& e : served.server().log().events()) {
        if (e.type == emu::Event::Type::Reap && e.endpoint == emu::EP_REPLY) {
            EXPECT_EQ(e.status, -ENOENT) << "as the host's usbfs reports its killed URB";
            discarded = true;
        }
    }
    EXPECT_TRUE(discarded);
}

TEST(UsbipTransfers, AnUnplugClosesTheConnectionAndTheDeviceIsGone)
{
    emu::Module m = emu::reference_module();
    m.disconnect_after_urbs = 2;
    m.disconnect_delay_ms = 100;
    Served served({m});
    auto host = attached(served);
    ASSERT_TRUE(host->transfer(emu::EP_CMD, 4, le32(emu::WORD_START)));
    host->submit(emu::EP_FRAME, 64);  // the second URB: taken, then the module goes
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(host->closed_within(milliseconds(3000)));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 2000);
    Host later(served.port());
    const auto list = later.devlist();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->devices.empty());
    bool unplug = false;
    for (const emu::Event& e : served.server().log().events()) {
        unplug = unplug || e.type == emu::Event::Type::Unplug;
    }
    EXPECT_TRUE(unplug);
}

// A replayed capture over USB/IP: each transfer gets what the recorded one got; the first that
// the capture does not have is logged as a departure and never completes.
TEST(UsbipTransfers, AReplayedModuleAnswersAsRecordedAndTellsADeparture)
{
    emu::Module recorded;
    recorded.scripted = true;
    recorded.write_script = {emu::data({})};
    recorded.reply_script = {emu::data({1, 2, 3, 4, 5, 6, 7, 8})};
    recorded.expected = {{emu::EP_CMD, 4}, {emu::EP_REPLY, 4096}};
    Served served({recorded});
    auto host = attached(served);
    ASSERT_TRUE(host->transfer(emu::EP_CMD, 4, le32(emu::WORD_STOP)));
    const auto reply = host->transfer(emu::EP_REPLY, 4096);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    host->submit(emu::EP_FRAME, 64);
    EXPECT_FALSE(host->reply(milliseconds(300)));
    bool departed = false;
    for (const emu::Event& e : served.server().log().events()) {
        departed = departed || e.type == emu::Event::Type::Departure;
    }
    EXPECT_TRUE(departed);
}

// --- One module, two transports ---

// A conversation in emu_client's words: what the tool does, with shorter time-outs.
const std::vector<std::string> CONVERSATION = {
    "cfg",  "2",    "cfg",      "1",    "claim",    "0",    "out",      "0x03", "72b6b66b", "300",
    "in",   "0x82", "4096",     "300",  "out",      "0x03", "73b6b66b", "300",  "in",       "0x82",
    "4096", "300",  "out",      "0x03", "72b6b66b", "300",  "in",       "0x82", "4096",     "300",
    "in",   "0x81", "64",       "300",  "in",       "0x81", "40000",    "300",  "in",       "0x81",
    "64",   "300",  "in",       "0x81", "40000",    "300",  "halt",     "0x03", "halt",     "0x82",
    "out",  "0x03", "74b6b66b", "300",  "in",       "0x82", "4096",     "300"};

std::uint32_t number(const std::string& text)
{
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
}

Bytes from_hex(const std::string& text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The same conversation over USB/IP, as the kernel would carry libusb's calls: a time-out is an
// unlink, a halt clear a CLEAR_FEATURE, a configuration a SET_CONFIGURATION, a claim nothing.
void converse(Host& host, const std::vector<std::string>& ops)
{
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const std::string& op = ops[i];
        if (op == "cfg") {
            host.control_in(0x00, 0x09, static_cast<std::uint16_t>(number(ops[++i])), 0, 0);
            host.reply();
        } else if (op == "claim") {
            ++i;
        } else if (op == "halt") {
            host.control_in(0x02, 0x01, 0, static_cast<std::uint16_t>(number(ops[++i])), 0);
            host.reply();
        } else {
            const auto endpoint = static_cast<std::uint8_t>(number(ops[i + 1]));
            const Bytes out = op == "out" ? from_hex(ops[i + 2]) : Bytes{};
            const int length =
                op == "out" ? static_cast<int>(out.size()) : static_cast<int>(number(ops[i + 2]));
            const milliseconds timeout(number(ops[i + 3]));
            i += 3;
            const std::uint32_t seqnum = host.submit(endpoint, length, out);
            if (!host.reply(timeout)) {
                host.unlink(seqnum);
                host.reply();
            }
        }
    }
}

// The bulk completions of a log, as the module gave them: endpoint, length, status, bytes.
std::vector<std::string> completions(const std::vector<emu::Event>& events)
{
    std::vector<std::string> out;
    for (const emu::Event& e : events) {
        if (e.type != emu::Event::Type::Reap) {
            continue;
        }
        char head[64];
        std::snprintf(head, sizeof head, "0x%02x len=%d status=%d actual=%d ", e.endpoint, e.length,
                      e.status, e.actual);
        std::string line = head;
        for (std::size_t b = 0; b < e.data.size() && b < 32; ++b) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", e.data[b]);
            line += two;
        }
        out.push_back(line + " (" + std::to_string(e.data.size()) + " bytes)");
    }
    return out;
}

struct SameModuleRow {
    const char* name;
    emu::Module module;
};

void PrintTo(const SameModuleRow& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<SameModuleRow> same_module_rows()
{
    std::vector<SameModuleRow> rows;
    for (const char* scenario : {"reference", "silent", "no-reply", "no-header", "stall-reply"}) {
        rows.push_back({scenario, module_of(scenario)});
    }
    // Unplugged while the first header read waits for its frame.
    emu::Module unplugged = emu::reference_module();
    unplugged.frames.frame_delay_ms = 200;
    unplugged.disconnect_after_urbs = 7;
    unplugged.disconnect_delay_ms = 50;
    rows.push_back({"unplug-during-a-read", unplugged});
    return rows;
}

class UsbipSameModule : public ::testing::TestWithParam<SameModuleRow> {};

// Each module gives the same completions, in the same order, whichever transport carries the
// conversation: the module knows no transport.
TEST_P(UsbipSameModule, BothTransportsCarryTheSameCompletions)
{
    const emu::Module& module = GetParam().module;
    std::vector<emu::Event> umockdev;
    {
        emu::Testbed bed;
        bed.add(module);
        emu::RunOptions o;
        o.argv = {EMU_CLIENT, "0x833c"};
        o.argv.insert(o.argv.end(), CONVERSATION.begin(), CONVERSATION.end());
        o.capture_output = true;
        o.kill_after_ms = 60000;
        const emu::RunResult r = emu::run_on_testbed(bed, o);
        ASSERT_EQ(r.status, 0) << r.output;
        umockdev = bed.events();
    }
    std::vector<emu::Event> usbip_log;
    {
        Served served({module});
        auto host = attached(served);
        converse(*host, CONVERSATION);
        usbip_log = served.server().log().events();
    }
    const auto expected = completions(umockdev);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(completions(usbip_log), expected);
    if (GetParam().module.disconnect_after_urbs >= 0) {
        EXPECT_NE(std::find_if(expected.begin(), expected.end(),
                               [](const std::string& c) {
                                   return c.find("status=-108 ") != std::string::npos;
                               }),
                  expected.end())
            << "the read waiting at the unplug ends with -ESHUTDOWN";
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, UsbipSameModule, ::testing::ValuesIn(same_module_rows()),
                         [](const auto& instance) {
                             std::string name = instance.param.name;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// --- Peers that break the protocol ---

Bytes submit_header(std::uint32_t direction, std::uint32_t ep, std::int32_t length,
                    std::uint32_t packets = 0)
{
    Bytes b = usbip::encode_submit(1, DEVID, direction, ep, 0, NO_SETUP, {});
    const auto put = [&](std::size_t at, std::uint32_t v) {
        b[at] = static_cast<std::uint8_t>(v >> 24U);
        b[at + 1] = static_cast<std::uint8_t>(v >> 16U);
        b[at + 2] = static_cast<std::uint8_t>(v >> 8U);
        b[at + 3] = static_cast<std::uint8_t>(v);
    };
    put(24, static_cast<std::uint32_t>(length));
    put(32, packets);
    return b;
}

struct BadPeer {
    const char* name;
    bool import_first;  // the bytes come after a good import
    Bytes bytes;
    bool end_writing;  // the peer closes its side after the bytes
    const char* line;  // what the one line on standard error says
};

void PrintTo(const BadPeer& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<BadPeer> bad_peers()
{
    Bytes wrong_version = usbip::encode_devlist_request();
    wrong_version[1] = 0x06;
    Bytes unknown_op = usbip::encode_devlist_request();
    unknown_op[2] = 0x12;
    Bytes no_nul = usbip::encode_import_request("");
    std::fill(no_nul.begin() + 8, no_nul.end(), 'x');
    Bytes unknown_command = usbip::encode_unlink(1, DEVID, 0);
    unknown_command[3] = 0x09;
    Bytes reply_as_command = usbip::encode_ret_unlink(1, 0);
    Bytes short_out = submit_header(usbip::DIR_OUT, 3, 4);
    short_out.insert(short_out.end(), {0x72, 0xb6});
    Bytes seven_way = submit_header(usbip::DIR_IN, 2, 64);
    seven_way[15] = 7;
    Bytes ep_16 = submit_header(usbip::DIR_IN, 2, 64);
    ep_16[19] = 16;
    Bytes twice;
    for (int i = 0; i < 2; ++i) {
        const Bytes one = submit_header(usbip::DIR_IN, 1, 64);
        twice.insert(twice.end(), one.begin(), one.end());
    }
    // One transfer more than a peer may have in flight (UsbipLimits.AtTheEdgesEverythingIsKept
    // holds the 256 it may).
    Bytes flood;
    for (int i = 0; i < 257; ++i) {
        Bytes one = submit_header(usbip::DIR_IN, 1, 64);
        one[7] = static_cast<std::uint8_t>(i);
        one[6] = static_cast<std::uint8_t>(i >> 8);
        flood.insert(flood.end(), one.begin(), one.end());
    }
    return {
        {"WrongVersion", false, wrong_version, false, "USB/IP version 0x0106"},
        {"UnknownOperation", false, unknown_op, false, "unknown operation 0x1205"},
        {"BusIdWithoutNul", false, no_nul, false, "not NUL-terminated"},
        {"TruncatedOperation", false, Bytes(wrong_version.begin(), wrong_version.begin() + 5), true,
         "connection ended inside a message (5 bytes"},
        {"UnknownCommand", true, unknown_command, false, "unknown command 0x00000009"},
        {"ReplySentAsCommand", true, reply_as_command, false, "unknown command 0x00000004"},
        {"TruncatedHeader", true, Bytes(20, 0), true, "connection ended inside a message (20"},
        {"TruncatedOutData", true, short_out, true, "connection ended inside a message (50"},
        {"EndpointTheModuleLacks", true, submit_header(usbip::DIR_IN, 3, 64), false,
         "transfer on endpoint 0x83, which the module does not have"},
        {"UnknownDirection", true, seven_way, false, "direction 0x00000007"},
        {"EndpointNumber16", true, ep_16, false, "endpoint number 0x00000010"},
        {"HugeLength", true, submit_header(usbip::DIR_IN, 1, 0x7FFFFFFF), false,
         "submit of 2147483647 bytes (at most 1048576)"},
        {"OneByteBeyondTheSizeLimit", true,
         submit_header(usbip::DIR_IN, 1, usbip::MAX_TRANSFER + 1), false,
         "submit of 1048577 bytes (at most 1048576)"},
        {"HugeOutLengthWithoutItsData", true, submit_header(usbip::DIR_OUT, 3, 0x40000000), false,
         "submit of 1073741824 bytes"},
        {"NegativeLength", true, submit_header(usbip::DIR_IN, 1, -1), false, "submit of -1 bytes"},
        {"IsochronousPackets", true, submit_header(usbip::DIR_IN, 1, 64, 5), false,
         "5 isochronous packets"},
        {"SequenceNumberTwiceInFlight", true, twice, false, "sequence number 1 submitted again"},
        {"TooManyInFlight", true, flood, false, "more than 256 transfers"},
    };
}

class UsbipBadPeer : public ::testing::TestWithParam<BadPeer> {};

// Each: one line on standard error, the connection closed, and the server serves the next peer.
// Lengths are judged from the header alone: nothing waits for, or makes room for, the bytes a
// huge length announces.
TEST_P(UsbipBadPeer, OneLineAndTheConnectionClosedAndTheNextPeerServed)
{
    const BadPeer& row = GetParam();
    Served served({emu::reference_module()});
    ::testing::internal::CaptureStderr();
    {
        Host bad(served.port());
        if (row.import_first) {
            const auto imported = bad.import("1-1");
            ASSERT_TRUE(imported && imported->status == usbip::ST_OK);
        }
        bad.send(row.bytes);
        if (row.end_writing) {
            bad.end_writing();
        }
        EXPECT_TRUE(bad.closed_within(milliseconds(3000)));
    }
    // The next peer gets the device, the bad peer's import having ended with its connection.
    auto next = attached(served);
    const auto written = next->transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 0);
    const auto lines = ffc_test::lines_of(err);
    ASSERT_EQ(lines.size(), 1U) << err;
    EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("connection closed"), std::string::npos) << lines[0];
    EXPECT_EQ(served.server().bad_peers(), 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, UsbipBadPeer, ::testing::ValuesIn(bad_peers()),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(UsbipBadPeer, ASilentPeerIsClosedAfterTheHandshakeTimeOut)
{
    emu::UsbipLimits limits;
    limits.handshake_ms = 300;
    Served served({emu::reference_module()}, limits);
    ::testing::internal::CaptureStderr();
    Host silent(served.port());
    const bool closed = silent.closed_within(milliseconds(3000));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(err.find("no whole request within 300 ms; connection closed"), std::string::npos)
        << err;
    Host next(served.port());
    const auto list = next.devlist();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->devices.size(), 1U);
}

TEST(UsbipBadPeer, AtTheLimitTheIdlestUnattachedPeerMakesRoom)
{
    emu::UsbipLimits limits;
    limits.max_peers = 2;
    Served served({emu::reference_module()}, limits);
    ::testing::internal::CaptureStderr();
    Host first(served.port());
    std::this_thread::sleep_for(milliseconds(50));
    Host second(served.port());
    EXPECT_TRUE(first.connected() && second.connected());
    std::this_thread::sleep_for(milliseconds(100));  // both accepted, both silent
    // A new peer takes the place of the one silent longest: idle sockets cannot squat.
    Host third(served.port());
    const auto list = third.devlist();
    const bool first_closed = first.closed_within(milliseconds(3000));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->devices.size(), 1U);
    EXPECT_TRUE(first_closed);
    // A peer that has imported the device keeps its place: the idle one goes.
    ASSERT_TRUE(second.import("1-1"));
    Host fourth(served.port());
    std::this_thread::sleep_for(milliseconds(100));
    Host fifth(served.port());
    const auto fifth_list = fifth.devlist();
    const bool fourth_closed = fourth.closed_within(milliseconds(3000));
    second.control_in(0x80, 0x00, 0, 0, 2);
    const auto status = second.reply();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fifth_list);
    EXPECT_TRUE(fourth_closed);
    EXPECT_TRUE(status) << "the attached peer was dropped";
    EXPECT_NE(err.find("ms with 2 peers at once; connection closed for 127.0.0.1:"),
              std::string::npos)
        << err;
}

TEST(UsbipBadPeer, AtTheLimitWithEveryPeerAttachedANewOneIsClosed)
{
    emu::UsbipLimits limits;
    limits.max_peers = 1;
    Served served({emu::reference_module()}, limits);
    ::testing::internal::CaptureStderr();
    Host attached(served.port());
    ASSERT_TRUE(attached.import("1-1"));
    Host late(served.port());
    const bool closed = late.closed_within(milliseconds(3000));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(err.find("more than 1 peers at once; connection closed"), std::string::npos) << err;
}

// A peer that sends requests and never reads the answers: the server stops reading it once its
// answers pile up, so that what the peer sends waits in the peer's own socket.
TEST(UsbipBadPeer, APeerThatTakesNoAnswersIsHeldBackNotBuffered)
{
    Served served({emu::reference_module()});
    Host flood(served.port());
    ASSERT_TRUE(flood.import("1-1"));
    const std::uint8_t get_status[8] = {0x80, 0x00, 0, 0, 0, 0, 2, 0};
    const Bytes one = usbip::encode_submit(1, DEVID, usbip::DIR_IN, 0, 2, get_status, {});
    Bytes burst;
    for (int i = 0; i < 1024; ++i) {
        burst.insert(burst.end(), one.begin(), one.end());
    }
    constexpr std::size_t CEILING = 256U << 20U;  // far beyond what the server may hold
    std::size_t sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < CEILING &&
           std::chrono::steady_clock::now() - last_progress < milliseconds(1000)) {
        // Whole requests only: a send cut short goes on where it stopped.
        const std::size_t at = sent % burst.size();
        const ssize_t n =
            flood.try_send(Bytes(burst.begin() + static_cast<std::ptrdiff_t>(at), burst.end()));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    EXPECT_LT(sent, 64U << 20U) << "the server went on reading a peer that takes no answers";
    // The server is not stuck: another peer is served.
    Host other(served.port());
    const auto list = other.devlist();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->devices.size(), 1U);
}

// The traffic log of a server that runs for as long as its peers like is bounded.
TEST(UsbipLimits, TheTrafficLogKeepsWithinItsBound)
{
    emu::UsbipLimits limits;
    limits.max_log_bytes = 256U << 10U;  // a few frames
    Served served({emu::reference_module()}, limits);
    auto host = attached(served);
    ASSERT_TRUE(host->transfer(emu::EP_CMD, 4, le32(emu::WORD_START)));
    ASSERT_TRUE(host->transfer(emu::EP_REPLY, 4096));
    for (int frame = 0; frame < 20; ++frame) {
        ASSERT_TRUE(host->transfer(emu::EP_FRAME, 64));
        ASSERT_TRUE(host->transfer(emu::EP_FRAME, 40000));
    }
    const auto events = served.server().log().events();
    std::size_t bytes = 0;
    for (const emu::Event& e : events) {
        bytes += e.data.size();
    }
    EXPECT_LE(bytes, limits.max_log_bytes);
    EXPECT_GT(served.server().log().dropped(), 0U);
}

// At the limits' edges: as many transfers in flight as a peer may have, one of them of the
// largest size a transfer may have, are all kept, and each is answered when the peer unlinks it.
TEST(UsbipLimits, AtTheEdgesEverythingIsKeptAndAnswered)
{
    const emu::UsbipLimits limits;
    Served served({emu::reference_module()}, limits);
    auto host = attached(served);
    // Frame reads before any start: the module holds them until they are unlinked.
    std::vector<std::uint32_t> reads;
    for (int i = 0; i + 1 < limits.max_in_flight; ++i) {
        reads.push_back(host->submit(emu::EP_FRAME, 64));
    }
    reads.push_back(host->submit(emu::EP_FRAME, usbip::MAX_TRANSFER));
    std::vector<std::uint32_t> unlinks;
    for (const std::uint32_t read : reads) {
        unlinks.push_back(host->unlink(read));
    }
    for (const std::uint32_t unlink : unlinks) {
        const auto answer = host->reply();
        ASSERT_TRUE(answer) << "no answer to unlink " << unlink;
        EXPECT_EQ(answer->command, usbip::RET_UNLINK);
        EXPECT_EQ(answer->seqnum, unlink);
        EXPECT_EQ(answer->status, -ECONNRESET) << "the read was in flight";
    }
    const auto written = host->transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC));
    ASSERT_TRUE(written) << "the connection was closed";
    EXPECT_EQ(written->status, 0);
    EXPECT_EQ(served.server().bad_peers(), 0);
}

// The bytes in flight are counted back as transfers complete: a long attach whose transfers add
// up to many times the budget, one at a time, is never dropped.
TEST(UsbipLimits, TheInFlightBudgetIsReleasedAsTransfersComplete)
{
    emu::UsbipLimits limits;
    limits.max_in_flight_bytes = 1L << 20;
    Served served({emu::reference_module()}, limits);
    auto host = attached(served);
    ASSERT_TRUE(host->transfer(emu::EP_CMD, 4, le32(emu::WORD_START)));
    ASSERT_TRUE(host->transfer(emu::EP_REPLY, 4096));
    constexpr int FRAMES = 100;  // 4 MB of reads
    for (int frame = 0; frame < FRAMES; ++frame) {
        const auto header = host->transfer(emu::EP_FRAME, 64);
        ASSERT_TRUE(header) << "frame " << frame;
        EXPECT_EQ(header->actual, 28) << "frame " << frame;
        const auto body = host->transfer(emu::EP_FRAME, 40000);
        ASSERT_TRUE(body) << "frame " << frame;
        EXPECT_EQ(body->actual, 38428) << "frame " << frame;
    }
    EXPECT_EQ(served.server().bad_peers(), 0);
}

// --- The launcher ---

// ffc_emu --usbip on an ephemeral port, started with its standard error on a pipe that is read
// until it says where it listens. file_size_limit: at most that many bytes a file, as `ulimit -f`
// sets it (SIGXFSZ ignored, so that a write beyond it fails with EFBIG).
class ServingLauncher {
public:
    ServingLauncher(const std::vector<std::string>& options, rlim_t file_size_limit)
    {
        std::vector<std::string> args = {FFC_LAUNCHER, "--usbip", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only what is safe between fork and exec in a process with threads.
            ::dup2(err_pipe[1], 2);
            if (file_size_limit != RLIM_INFINITY) {
                const rlimit limit = {file_size_limit, file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::signal(SIGXFSZ, SIG_IGN);
            }
            ::execv(FFC_LAUNCHER, argv.data());
            ::_exit(127);
        }
        ::close(err_pipe[1]);
        err_ = err_pipe[0];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < end && read_some()) {
            std::sscanf(said_.c_str(), "ffc_emu: USB/IP on 127.0.0.1:%d", &port_);
        }
    }
    ~ServingLauncher()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) {
            ::close(err_);
        }
    }
    ServingLauncher(const ServingLauncher&) = delete;
    ServingLauncher& operator=(const ServingLauncher&) = delete;

    int port() const { return port_; }
    const std::string& said() const { return said_; }

    // Sends the signal and waits (at most a minute) for the launcher to end: its wait status,
    // or -1 if it did not end. Its standard error is read to the end.
    int stop(int signal)
    {
        ::kill(pid_, signal);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && read_some()) {
        }
        int status = -1;
        for (int waited = 0; waited < 600; ++waited) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        return -1;
    }

private:
    // Reads what standard error has within 200 ms; false at its end.
    bool read_some()
    {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            return true;
        }
        char chunk[256];
        const ssize_t n = ::read(err_, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        said_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    int port_ = 0;
    std::string said_;
};

struct LauncherRow {
    const char* name;
    int signal;              // that ends the server
    rlim_t file_size_limit;  // RLIM_INFINITY: none
    int frame_reads;         // after the command and its reply, to make the record large
    int status;              // the launcher's exit status
    bool log_written;        // else only the record is asked for, and fails
};

// ffc_emu --usbip serves until SIGINT or SIGTERM, then writes the log and the usbmon record of
// what it served, as a run under umockdev does, and exits with 128 + the signal. A record that
// cannot be written whole is one line with the reason and status 125, and the earlier record at
// the path stays as it was.
TEST(UsbipLauncher, ServesUntilASignalThenWritesTheLogAndTheRecord)
{
    const std::vector<LauncherRow> rows = {
        {"SIGTERM", SIGTERM, RLIM_INFINITY, 0, 128 + SIGTERM, true},
        {"SIGINT", SIGINT, RLIM_INFINITY, 0, 128 + SIGINT, true},
        {"a record beyond the file size limit", SIGTERM, 16384, 8, 125, false},
    };
    for (const LauncherRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string work = ffc_test::fresh_work_dir();
        const std::string log = work + "/traffic.log";
        const std::string record = work + "/traffic.pcap";
        const std::string earlier = "an earlier record";
        std::ofstream(record) << earlier;
        std::vector<std::string> options = {"--record", record};
        if (row.log_written) {
            options.insert(options.end(), {"--log", log});
        }
        ServingLauncher launcher(options, row.file_size_limit);
        ASSERT_NE(launcher.port(), 0) << launcher.said();
        {
            Host host(launcher.port());
            ASSERT_TRUE(host.import("1-1"));
            ASSERT_TRUE(host.transfer(emu::EP_CMD, 4, le32(emu::WORD_FFC)));
            ASSERT_TRUE(host.transfer(emu::EP_REPLY, 4096));
            if (row.frame_reads > 0) {
                ASSERT_TRUE(host.transfer(emu::EP_CMD, 4, le32(emu::WORD_START)));
                ASSERT_TRUE(host.transfer(emu::EP_REPLY, 4096));
            }
            for (int i = 0; i < row.frame_reads; ++i) {
                ASSERT_TRUE(host.transfer(emu::EP_FRAME, 40000));
            }
        }
        const int status = launcher.stop(row.signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.status)
            << "wait status " << status << ", said:\n"
            << launcher.said();
        const std::vector<std::string> lines = ffc_test::lines_of(launcher.said());
        std::set<std::string> files = {"traffic.pcap"};
        if (!row.log_written) {
            ASSERT_EQ(lines.size(), 2U) << launcher.said();
            EXPECT_EQ(lines[1],
                      "ffc_emu: cannot write the record: " + record + ": " + std::strerror(EFBIG));
            std::ifstream in(record);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);
            EXPECT_EQ(ffc_test::names_in(work), files) << "a new file left behind";
            continue;
        }
        files.insert("traffic.log");
        EXPECT_EQ(lines.size(), 1U) << launcher.said();
        EXPECT_EQ(ffc_test::names_in(work), files) << "a new file left behind";
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("OPEN"), std::string::npos) << text;
        EXPECT_NE(text.find("SUBMIT ep=0x03 len=4 data=72b6b66b"), std::string::npos) << text;
        EXPECT_NE(text.find("REAP   ep=0x82 len=4096 actual=8 status=0 data=72b6b66b00000000"),
                  std::string::npos)
            << text;
        const emu::UsbmonCapture capture = emu::read_usbmon(record);
        ASSERT_EQ(capture.error, "");
        int bulk = 0;
        for (const emu::UsbmonPacket& p : capture.packets) {
            bulk += p.transfer == emu::USBMON_BULK ? 1 : 0;
        }
        EXPECT_EQ(bulk, 4) << "a submit and a completion of each transfer";
    }
}

}  // namespace
