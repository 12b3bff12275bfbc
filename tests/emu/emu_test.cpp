// The emulated camera module, proven with a plain libusb client (emu_client) that runs as a
// program of its own under the real libusb, as the tool does.
#include <cerrno>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"

#include "behaviour.h"
#include "run.h"
#include "testbed.h"

namespace {

using emu::Bytes;

std::string hex(const Bytes& bytes, std::size_t limit = 64)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

using ffc_test::pattern;

struct Client {
    std::vector<std::string> lines;  // the client's report lines, times stripped
    std::vector<double> ms;          // time of each transfer line, in order
    emu::RunResult result;
    std::vector<emu::Event> events;
};

Client run_client(const std::vector<emu::Module>& modules, const std::vector<std::string>& ops,
                  bool drop_dac = false)
{
    emu::RunOptions o;
    o.argv = {EMU_CLIENT, "0x833c"};
    o.argv.insert(o.argv.end(), ops.begin(), ops.end());
    o.capture_output = true;
    o.drop_dac = drop_dac;
    o.kill_after_ms = 60000;
    Client c;
    emu::TestbedRun run = emu::run_with_modules(modules, o);
    c.result = std::move(run.result);
    c.events = std::move(run.events);
    std::istringstream in(c.result.output);
    static const std::regex timed(R"(^(.*) \(([0-9.]+) ms\)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, timed)) {
            c.lines.push_back(m[1]);
            c.ms.push_back(std::stod(m[2]));
        } else {
            c.lines.push_back(line);
        }
    }
    return c;
}

const std::string FFC = "72b6b66b";
const std::string START = "73b6b66b";

emu::Module module_with(void (*change)(emu::Module&))
{
    emu::Module m = emu::reference_module();
    change(m);
    return m;
}

struct Case {
    const char* name;
    std::vector<emu::Module> modules;
    std::vector<std::string> ops;
    std::vector<std::string> expected;  // the client's lines, in order, times stripped
};

std::vector<Case> cases()
{
    const emu::Module reference = emu::reference_module();
    const emu::FrameStream& frames = reference.frames;
    std::vector<Case> all;

    all.push_back({"CommandAndReply",
                   {reference},
                   {"cfg", "2", "cfg", "1", "claim", "0", "out", "0x03", FFC, "2000", "in", "0x82",
                    "4096", "2000"},
                   {"open 1.2 OK", "cfg OK", "cfg OK", "claim OK", "out 0x03 OK 4",
                    "in 0x82 OK 8 " + FFC + "00000000"}});

    all.push_back({"StreamsOnlyAfterStart",
                   {reference},
                   {"in",   "0x81", "64", "100",  "out", "0x03", START, "2000", "in",    "0x82",
                    "4096", "2000", "in", "0x81", "64",  "1000", "in",  "0x81", "40000", "1000"},
                   {"open 1.2 OK", "in 0x81 LIBUSB_ERROR_TIMEOUT 0 ", "out 0x03 OK 4",
                    "in 0x82 OK 8 " + START + "00000000",
                    "in 0x81 OK 28 " + hex(emu::frame_header(frames, 0)),
                    "in 0x81 OK 38428 " + hex(emu::frame_body(frames, 0))}});

    all.push_back({"StallHoldsUntilClearHalt",
                   {module_with([](emu::Module& m) { m.reply_script = {emu::stall()}; })},
                   {"out",  "0x03", FFC,    "2000", "in",   "0x82", "4096", "2000", "out", "0x03",
                    FFC,    "2000", "in",   "0x82", "4096", "2000", "halt", "0x03", "in",  "0x82",
                    "4096", "2000", "halt", "0x82", "in",   "0x82", "4096", "2000"},
                   // A clear of another endpoint's halt leaves 0x82 halted.
                   {"open 1.2 OK", "out 0x03 OK 4", "in 0x82 LIBUSB_ERROR_PIPE 0 ", "out 0x03 OK 4",
                    "in 0x82 LIBUSB_ERROR_PIPE 0 ", "halt OK", "in 0x82 LIBUSB_ERROR_PIPE 0 ",
                    "halt OK", "in 0x82 OK 8 " + FFC + "00000000"}});

    all.push_back({"UnplugFailsTheTransferInFlightAndEveryLaterOne",
                   {module_with([](emu::Module& m) {
                       m.disconnect_after_urbs = 2;
                       m.disconnect_delay_ms = 50;
                       m.reply_by_word[emu::WORD_FFC] =
                           emu::data(emu::reference_reply(emu::WORD_FFC), 500);
                   })},
                   {"out", "0x03", FFC, "2000", "in", "0x82", "4096", "2000", "out", "0x03", FFC,
                    "2000", "halt", "0x03"},
                   {"open 1.2 OK", "out 0x03 OK 4", "in 0x82 LIBUSB_ERROR_NO_DEVICE 0 ",
                    "out 0x03 LIBUSB_ERROR_NO_DEVICE 0", "halt LIBUSB_ERROR_NO_DEVICE"}});

    const Bytes long_reply = pattern(5000);
    // A request that is a multiple of wMaxPacketSize fills and leaves the rest for the next
    // read; any other request overflows.
    all.push_back({"LongReplySplitsAtPacketMultiples",
                   {module_with([](emu::Module& m) {
                       m.reply_script = {emu::data(pattern(5000)), emu::data(pattern(100))};
                   })},
                   {"out",  "0x03", FFC,   "2000", "in", "0x82", "4096", "2000", "in", "0x82",
                    "4096", "2000", "out", "0x03", FFC,  "2000", "in",   "0x82", "64", "2000"},
                   {"open 1.2 OK", "out 0x03 OK 4", "in 0x82 OK 4096 " + hex(long_reply),
                    "in 0x82 OK 904 " + hex(Bytes(long_reply.begin() + 4096, long_reply.end())),
                    "out 0x03 OK 4", "in 0x82 LIBUSB_ERROR_OVERFLOW 64 " + hex(pattern(100))}});

    // libusb reports what a transfer moved before it timed out or failed.
    all.push_back(
        {"BytesMovedBeforeATimeOutOrAnError",
         {module_with([](emu::Module& m) {
             m.frames.needs_start = false;
             m.frames.generate = false;
             m.frames.script = {emu::never(pattern(28)), emu::error(-EPROTO, pattern(10))};
         })},
         {"in", "0x81", "64", "300", "in", "0x81", "64", "300"},
         {"open 1.2 OK", "in 0x81 LIBUSB_ERROR_TIMEOUT 28 " + hex(pattern(28)),
          "in 0x81 LIBUSB_ERROR_IO 10 " + hex(pattern(10))}});

    all.push_back(
        {"WriteThatIsNeverTakenTimesOut",
         {module_with([](emu::Module& m) { m.write_default = emu::never(); })},
         {"out", "0x03", FFC, "500", "in", "0x82", "4096", "200"},
         {"open 1.2 OK", "out 0x03 LIBUSB_ERROR_TIMEOUT 0", "in 0x82 LIBUSB_ERROR_TIMEOUT 0 "}});

    // What usbfs refuses before anything reaches the module: an interface the device does not
    // have, a configuration while an interface is claimed, an endpoint it does not have.
    all.push_back(
        {"UsbfsRefusesWhatTheDeviceLacks",
         {reference},
         {"claim", "1", "claim", "0", "cfg", "1", "in", "0x83", "64", "100", "halt", "0x04", "out",
          "0x03", FFC, "2000"},
         {"open 1.2 OK", "claim LIBUSB_ERROR_NOT_FOUND", "claim OK", "cfg LIBUSB_ERROR_BUSY",
          "in 0x83 LIBUSB_ERROR_IO 0 ", "halt LIBUSB_ERROR_NOT_FOUND", "out 0x03 OK 4"}});

    // A claim belongs to the file that made it: another file of the same node may not release
    // it, and the holder goes on using the interface.
    all.push_back({"ReleaseThroughAnotherFileIsRefused",
                   {reference},
                   {"claim", "0", "release-elsewhere", "0", "claim", "0", "out", "0x03", FFC,
                    "2000", "in", "0x82", "4096", "2000"},
                   {"open 1.2 OK", "claim OK", "release-elsewhere EINVAL", "claim OK",
                    "out 0x03 OK 4", "in 0x82 OK 8 " + FFC + "00000000"}});

    // Only the file that submitted an URB reaps it: a second program that opens the node takes
    // none of the first one's completions.
    all.push_back({"ReapThroughAnotherFileFindsNone",
                   {reference},
                   {"claim", "0", "out", "0x03", FFC, "2000", "reap-elsewhere", "0x82", "4096"},
                   {"open 1.2 OK", "claim OK", "out 0x03 OK 4", "reap-elsewhere EAGAIN",
                    "in 0x82 OK 8 " + FFC + "00000000"}});

    emu::Module other = reference;
    other.vid = 0x1234;
    all.push_back({"EnumeratesEveryDeviceNewestFirst",
                   {reference, other},
                   {"list"},
                   {"1.3 1234:0001", "1.2 833c:0001", "no device"}});

    emu::Module denied = reference;
    denied.deny_open = true;
    all.push_back({"DeniedNodeIsSkipped",
                   {reference, denied},
                   {},
                   {"open 1.3 LIBUSB_ERROR_ACCESS", "open 1.2 OK"}});
    return all;
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class EmulatedModule : public ::testing::TestWithParam<Case> {};

TEST_P(EmulatedModule, AnswersAsTheKernelWould)
{
    const Case& c = GetParam();
    const Client client = run_client(c.modules, c.ops, /*drop_dac=*/true);
    EXPECT_EQ(client.lines, c.expected) << client.result.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedModule, ::testing::ValuesIn(cases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A time-out must cost its time and almost no CPU: the device node must not make libusb's
// event loop spin (a spinning loop burns about a core for the whole wait).
TEST(EmulatedModuleCost, TimeOutCostsItsTimeAndLittleCpu)
{
    const Client c = run_client({emu::reference_module()}, {"in", "0x82", "4096", "1000"});
    ASSERT_EQ(c.lines.size(), 2U) << c.result.output;
    EXPECT_EQ(c.lines[1], "in 0x82 LIBUSB_ERROR_TIMEOUT 0 ");
    ASSERT_EQ(c.ms.size(), 1U);
    EXPECT_GE(c.ms[0], 1000.0);
    EXPECT_LT(c.ms[0], 1500.0);
    EXPECT_LT(c.result.cpu_ms, 300.0) << "the client spun while it waited";
    std::printf("1000 ms time-out: %.1f ms wall; client process %.1f ms CPU in all\n", c.ms[0],
                c.result.cpu_ms);
}

TEST(EmulatedModuleCost, DelayedReplyArrivesAfterItsDelay)
{
    emu::Module m = emu::reference_module();
    m.reply_by_word[emu::WORD_FFC] = emu::data({1, 2, 3, 4}, 300);
    const Client c = run_client({m}, {"out", "0x03", FFC, "2000", "in", "0x82", "4096", "2000"});
    ASSERT_EQ(c.ms.size(), 2U) << c.result.output;
    EXPECT_EQ(c.lines[2], "in 0x82 OK 4 01020304");
    // The delay runs from the module taking the command (its write completes at once, at the
    // submit) to the reply, as the module sees it.
    const emu::Event* command = nullptr;
    const emu::Event* reply = nullptr;
    for (const emu::Event& e : c.events) {
        if (e.type == emu::Event::Type::Submit && e.endpoint == emu::EP_CMD) {
            command = &e;
        } else if (e.type == emu::Event::Type::Reap && e.endpoint == emu::EP_REPLY) {
            reply = &e;
        }
    }
    ASSERT_TRUE(command != nullptr && reply != nullptr);
    const double delay =
        std::chrono::duration<double, std::milli>(reply->time - command->time).count();
    EXPECT_GE(delay, 299.0);
    EXPECT_LT(delay, 800.0);
}

// The traffic log holds every step with its value, in order, and sysfs follows the
// configuration the client selects.
TEST(EmulatedModuleLog, RecordsTheTrafficInOrder)
{
    emu::Testbed bed;
    bed.add(emu::reference_module());
    emu::RunOptions o;
    o.argv = {EMU_CLIENT, "0x833c", "cfg", "2",    "claim", "0",    "out",  "0x03",
              FFC,        "2000",   "in",  "0x82", "4096",  "2000", "halt", "0x82"};
    o.capture_output = true;
    const emu::RunResult r = emu::run_on_testbed(bed, o);
    ASSERT_EQ(r.status, 0) << r.output;

    std::ifstream sysfs(bed.root_dir() +
                        "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/bConfigurationValue");
    std::string config;
    sysfs >> config;
    EXPECT_EQ(config, "2");

    std::vector<std::string> seen;
    for (const emu::Event& e : bed.events()) {
        std::string line = emu::describe(e, bed.origin());
        seen.push_back(line.substr(line.find("dev0 ") + 5));
    }
    const std::vector<std::string> expected = {
        "OPEN",
        "GET_CAPABILITIES value=31",
        "SETCONFIGURATION value=2",
        "CLAIMINTERFACE value=0",
        "SUBMIT ep=0x03 len=4 data=" + FFC,
        "REAP   ep=0x03 len=4 actual=4 status=0",
        "SUBMIT ep=0x82 len=4096",
        "REAP   ep=0x82 len=4096 actual=8 status=0 data=" + FFC + "00000000",
        "CLEAR_HALT value=130",
    };
    EXPECT_EQ(seen, expected);
    const auto events = bed.events();
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_LE(events[i - 1].time, events[i].time);
    }
}

// The module core on a clock of the test's own: each transfer ends at its own time, whenever the
// transport gets round to asking. Here the one advance comes long after everything was due: the
// write is taken at 5 ms, its reply fills the read waiting since 12 ms, the first frame read
// completes at 20 ms, and the unplug at 60 ms (50 ms after the third transfer) ends the second
// frame read, which would have completed at 90 ms.
TEST(EmulatedModuleClock, TransfersEndAtTheirOwnTimesHoweverLateTheWake)
{
    emu::Module module = emu::reference_module();
    module.frames.needs_start = false;
    module.frames.generate = false;
    module.frames.script = {emu::data(pattern(28), 20), emu::data(pattern(64, 7), 80)};
    module.disconnect_after_urbs = 3;
    module.disconnect_delay_ms = 50;
    emu::EventLog log;
    const std::unique_ptr<emu::Behaviour> core = emu::make_behaviour(module, emu::DeviceLog{&log});
    const emu::Clock::time_point t0 = log.origin();
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const Bytes ffc = {0x72, 0xb6, 0xb6, 0x6b};

    core->submit({1, emu::EP_FRAME, 64, {}}, at(0));
    core->submit({2, emu::EP_CMD, 4, ffc}, at(5));
    core->submit({3, emu::EP_FRAME, 64, {}}, at(10));
    core->submit({4, emu::EP_REPLY, 4096, {}}, at(12));
    EXPECT_EQ(core->next_due(at(12)), at(20));
    const std::vector<emu::Finished> ended = core->advance(at(1000));

    struct Seen {
        std::uint64_t id;
        int status;
        int actual;
        Bytes data;
        emu::Clock::time_point at;
        bool operator==(const Seen& o) const
        {
            return id == o.id && status == o.status && actual == o.actual && data == o.data &&
                   this->at == o.at;
        }
    };
    std::vector<Seen> seen;
    for (const emu::Finished& f : ended) {
        seen.push_back({f.id, f.status, f.actual, f.data, f.at});
    }
    const std::vector<Seen> expected = {
        {2, 0, 4, {}, at(5)},
        {4, 0, 8, {0x72, 0xb6, 0xb6, 0x6b, 0, 0, 0, 0}, at(12)},
        {1, 0, 28, pattern(28), at(20)},
        {3, -ESHUTDOWN, 0, {}, at(60)},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i] == expected[i])
            << "completion " << i << ": transfer " << seen[i].id << " status " << seen[i].status
            << " actual " << seen[i].actual << " at "
            << std::chrono::duration<double, std::milli>(seen[i].at - t0).count() << " ms";
    }
    EXPECT_TRUE(core->unplugged());
    const std::vector<emu::Event> events = log.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].type, emu::Event::Type::Unplug);
    EXPECT_EQ(events[0].time, at(60));
}

// Closing the device node kills the URBs of that open file, as usbfs does: a client killed while
// its reply read waits leaves nothing behind, and the next client's read gets the reply to the
// next client's command.
TEST(EmulatedModuleFiles, AKilledClientsUrbsDieWithItsFile)
{
    emu::Testbed bed;
    bed.add(emu::reference_module());
    emu::RunOptions killed;
    killed.argv = {EMU_CLIENT, "0x833c", "in", "0x82", "4096", "20000"};
    killed.capture_output = true;
    killed.kill_after_ms = 500;
    EXPECT_TRUE(emu::run_on_testbed(bed, killed).killed);

    emu::RunOptions next;
    next.argv = {EMU_CLIENT, "0x833c", "out", "0x03", FFC, "2000", "in", "0x82", "4096", "2000"};
    next.capture_output = true;
    next.kill_after_ms = 60000;
    const emu::RunResult r = emu::run_on_testbed(bed, next);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("in 0x82 OK 8 " + FFC + "00000000"), std::string::npos) << r.output;
}

}  // namespace
