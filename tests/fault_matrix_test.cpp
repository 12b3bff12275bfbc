// The fault matrix: the real usb_ffc binary against every fault a bench module can throw, one
// table row per case and one runner for all rows. Each row names the module(s), the input, the
// state of the output folder and the outcome it expects of each exchange and each capture; the
// runner derives from those outcomes the whole transcript, the traffic the module must see and
// the bound on the run's wall time, and checks the capture files against the bytes the module
// actually delivered on the frame endpoint.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"
#include "transcript.h"

namespace {

namespace fs = std::filesystem;
using emu::Bytes;
using emu::Completion;
using emu::Event;
using emu::Module;
using ffc_test::Capture;
using ffc_test::Exchange;
using Input = emu::RunOptions::Input;

// Distinct, recognisable bytes: seed in the first byte, then a counter mix.
Bytes pattern(std::size_t length, std::uint8_t seed)
{
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + (i * 7U) + (i >> 8U));
    }
    return b;
}

void put_le32(Bytes& b, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A frame-header read of length bytes: marker, counter, then filler.
Bytes header_read(std::uint32_t counter, std::size_t length = emu::HEADER_LEN)
{
    Bytes b = pattern(std::max<std::size_t>(length, 8), 0x40);
    std::copy(emu::FRAME_MARKER, emu::FRAME_MARKER + 4, b.begin());
    put_le32(b, 4, counter);
    b.resize(length);
    return b;
}

// A read the header search must reject: 64 bytes, the marker at offset 8, not at 0; bytes 4 to 7
// carry tag, so that the capture file shows which read the search last left in its buffer.
Bytes junk_read(std::uint32_t tag)
{
    Bytes b = pattern(64, 0x11);
    b[0] = 0x00;
    std::copy(emu::FRAME_MARKER, emu::FRAME_MARKER + 4, b.begin() + 8);
    put_le32(b, 4, tag);
    return b;
}

// A reply of length bytes whose first word is word (when it has four bytes).
Bytes reply_bytes(std::size_t length, std::uint32_t word)
{
    Bytes b = pattern(std::max<std::size_t>(length, 4), 0x90);
    put_le32(b, 0, word);
    b.resize(length);
    return b;
}

std::uint32_t le32(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8U |
           static_cast<std::uint32_t>(b[at + 2]) << 16U |
           static_cast<std::uint32_t>(b[at + 3]) << 24U;
}

// The state the output folder is put in before the run.
enum class OutDir {
    Ready,         // exists, empty, writable
    Missing,       // does not exist
    ReadOnly,      // mode 0555 (the tool runs without CAP_DAC_OVERRIDE)
    Symlinks,      // f2_hand.bin links to an existing file, f2_bg.bin to a missing one
    ExistingFile,  // f2_hand.bin exists, longer than a capture
};

constexpr std::uint32_t W5000_FIRST = 0xA0A1A2A3;   // first word of every 5000-byte reply
constexpr std::uint32_t W5000_SECOND = 0xB0B1B2B3;  // its word at offset 4096

Exchange echo()
{
    return Exchange::echo(8);
}

const char* const TIMEOUT = "LIBUSB_ERROR_TIMEOUT";
const char* const PIPE = "LIBUSB_ERROR_PIPE";
const char* const NO_DEVICE = "LIBUSB_ERROR_NO_DEVICE";

Exchange write_failed(const char* error)
{
    return Exchange::write_failed(error);
}
Exchange read_failed(const char* error)
{
    return Exchange::read_failed(error);
}
Capture saved(std::uint32_t cnt, int header_reads = 1, int timeouts = 0)
{
    return Capture::saved(cnt, header_reads, timeouts);
}
Capture save_failed(int error)
{
    return Capture::save_failed(error);
}
std::array<Exchange, 4> all(const Exchange& x)
{
    return {x, x, x, x};
}

// One case: the set-up, and what the run must come to. Set up with the chained calls below.
struct Row {
    std::string name;
    std::vector<Module> modules;  // added in this order: libusb lists the last one first
    int used = 0;                 // index of the module the tool drives; -1: none opens
    Input input = Input::Data;
    std::string input_data = "\n";
    OutDir out = OutDir::Ready;
    bool drop_dac = false;
    std::array<Exchange, 4> exchanges = all(echo());         // ffc-pre, start, ffc-post, stop
    std::array<Capture, 2> captures = {saved(1), saved(2)};  // hand, background
    int module_delay_ms = 0;  // delays of the module's own that lengthen the run

    Row(std::string row_name, std::vector<Module> row_modules)
        : name(std::move(row_name)), modules(std::move(row_modules))
    {
    }
    Row& replies(const std::array<Exchange, 4>& x)
    {
        exchanges = x;
        return *this;
    }
    Row& captured(const Capture& hand, const Capture& background)
    {
        captures = {hand, background};
        return *this;
    }
    Row& driving(int index)
    {
        used = index;
        return *this;
    }
    Row& no_module_opens() { return driving(-1); }
    Row& stdin_is(Input mode, std::string data = "")
    {
        input = mode;
        input_data = std::move(data);
        return *this;
    }
    Row& output(OutDir state)
    {
        out = state;
        return *this;
    }
    Row& without_dac_override()
    {
        drop_dac = true;
        return *this;
    }
    Row& module_delay(int ms)
    {
        module_delay_ms = ms;
        return *this;
    }
};

Module module(const std::function<void(Module&)>& change = {})
{
    Module m = emu::reference_module();
    if (change) {
        change(m);
    }
    return m;
}

// A module whose frame stream begins with script.
Module streaming(std::vector<Completion> script)
{
    return module([&](Module& m) { m.frames.script = std::move(script); });
}

// A module that answers every command with the same reply bytes.
Module replying(const Bytes& reply)
{
    return module([&](Module& m) {
        m.reply_reference = false;
        m.reply_default = emu::data(reply);
    });
}

std::vector<Row> rows()
{
    std::vector<Row> r;
    r.push_back(Row("Reference", {module()}));

    // Takes no command: every write times out, no reply is ever read, and the stream, which
    // needs the start command, never runs: 20 header reads and the frame read time out.
    r.push_back(Row("TakesNoCommand", {module([](Module& m) { m.write_default = emu::never(); })})
                    .replies(all(write_failed(TIMEOUT)))
                    .captured(saved(0, 20, 21), saved(0, 20, 21)));
    // The module would take the first command only after 2500 ms: the host gives up at 2000,
    // so the module never gets it, and queues no reply that a later exchange could read.
    r.push_back(Row("CommandTakenTooLate",
                    {module([](Module& m) { m.write_script = {emu::data({}, 2500)}; })})
                    .replies({write_failed(TIMEOUT), echo(), echo(), echo()}));
    r.push_back(Row("NeverReplies", {module([](Module& m) {
                        m.reply_reference = false;
                        m.reply_default = emu::never();
                    })})
                    .replies(all(read_failed(TIMEOUT))));

    // Replies of every length class; the word of a short reply is the bytes received, then
    // zeros. 4096 is a whole number of 512-byte packets: a 5000-byte reply fills the read, and
    // the 904 bytes left over are what the next exchange's read gets; its own reply then waits
    // for the exchange after it.
    const std::uint32_t w = 0xC3C2C1C0;
    r.push_back(
        Row("ReplyOf0Bytes", {replying(reply_bytes(0, w))}).replies(all(Exchange::reply(0, 0))));
    r.push_back(Row("ReplyOf3Bytes", {replying(reply_bytes(3, w))})
                    .replies(all(Exchange::reply(w & 0xFFFFFFU, 3))));
    r.push_back(
        Row("ReplyOf4Bytes", {replying(reply_bytes(4, w))}).replies(all(Exchange::reply(w, 4))));
    r.push_back(Row("ReplyOf4096Bytes", {replying(reply_bytes(4096, w))})
                    .replies(all(Exchange::reply(w, 4096))));
    Bytes long_reply = reply_bytes(5000, W5000_FIRST);
    put_le32(long_reply, 4096, W5000_SECOND);
    r.push_back(
        Row("ReplyOf5000Bytes", {replying(long_reply)})
            .replies({Exchange::reply(W5000_FIRST, 4096), Exchange::reply(W5000_SECOND, 904),
                      Exchange::reply(W5000_FIRST, 4096), Exchange::reply(W5000_SECOND, 904)}));

    // A stall halts the endpoint: every later transfer on it stalls at once, until the halt
    // clears at teardown and the stop command gets through. Stalled on 0x03, the start command
    // never arrives and the stream never runs.
    r.push_back(Row("StallOnReply", {module([](Module& m) {
                        m.reply_script = {emu::stall(), emu::never(), emu::never()};
                    })})
                    .replies({read_failed(PIPE), read_failed(PIPE), read_failed(PIPE), echo()}));
    r.push_back(Row("StallOnCommand", {module([](Module& m) { m.write_script = {emu::stall()}; })})
                    .replies({write_failed(PIPE), write_failed(PIPE), write_failed(PIPE), echo()})
                    .captured(saved(0, 20, 21), saved(0, 20, 21)));

    // Header search and frame read. The hand capture takes the scripted reads; the background
    // capture then gets the first generated frame (counter 1). With no header in 20 reads the
    // file keeps the 20th rejected read's first 28 bytes, whose counter bytes say 20.
    std::vector<Completion> no_header;
    for (std::uint32_t i = 1; i <= 20; ++i) {
        no_header.push_back(emu::data(junk_read(i)));
    }
    std::vector<Completion> late_header(no_header.begin(), no_header.begin() + 19);
    late_header.push_back(emu::data(header_read(77)));
    late_header.push_back(emu::data(pattern(emu::BODY_LEN, 0x22)));
    no_header.push_back(emu::data(pattern(emu::BODY_LEN, 0x21)));
    r.push_back(Row("NoHeaderIn20Reads", {streaming(no_header)}).captured(saved(20, 20), saved(1)));
    r.push_back(
        Row("HeaderAt20thRead", {streaming(late_header)}).captured(saved(77, 20), saved(1)));
    r.push_back(Row("Header27Then28Bytes",
                    {streaming({emu::data(header_read(5, 27)), emu::data(header_read(6, 28)),
                                emu::data(pattern(emu::BODY_LEN, 0x23))})})
                    .captured(saved(6, 2), saved(1)));
    r.push_back(Row("FrameRead1000Bytes",
                    {streaming({emu::data(header_read(9)), emu::data(pattern(1000, 0x24))})})
                    .captured(saved(9), saved(1)));
    // Times out after 5000 bytes have arrived: those reach the file.
    r.push_back(Row("FrameReadTimesOut",
                    {streaming({emu::data(header_read(10)), emu::never(pattern(5000, 0x25))})})
                    .captured(saved(10, 1, 1), saved(1)));
    r.push_back(Row("FrameRead40000Bytes",
                    {streaming({emu::data(header_read(11)), emu::data(pattern(40000, 0x26))})})
                    .captured(saved(11), saved(1)));
    // One frame, then nothing: the background capture's 21 reads all time out.
    r.push_back(Row("StreamStopsAfterHand", {module([](Module& m) { m.frames.max_frames = 1; })})
                    .captured(saved(1), saved(0, 20, 21)));

    // Unplugged 200 ms after the second URB (the ffc-pre reply); 20 ms into the hand capture's
    // frame read (each read takes 50 ms to arrive); 20 ms after the background capture's frame
    // read, within the 100 ms wait before stop. Every transfer after it fails at once.
    r.push_back(Row("UnplugBeforeStart", {module([](Module& m) {
                        m.disconnect_after_urbs = 2;
                        m.disconnect_delay_ms = 200;
                    })})
                    .replies({echo(), write_failed(NO_DEVICE), write_failed(NO_DEVICE),
                              write_failed(NO_DEVICE)})
                    .captured(saved(0, 20), saved(0, 20)));
    r.push_back(Row("UnplugDuringHandCapture", {module([](Module& m) {
                        m.frames.frame_delay_ms = 50;
                        m.disconnect_after_urbs = 8;
                        m.disconnect_delay_ms = 20;
                    })})
                    .replies({echo(), echo(), echo(), write_failed(NO_DEVICE)})
                    .captured(saved(1), saved(0, 20))
                    .module_delay(50));
    r.push_back(Row("UnplugBeforeStop", {module([](Module& m) {
                        m.disconnect_after_urbs = 10;
                        m.disconnect_delay_ms = 20;
                    })})
                    .replies({echo(), echo(), echo(), write_failed(NO_DEVICE)}));

    // Device search. The module added last is listed first.
    r.push_back(Row("FirstListedDeniedSecondUsed",
                    {module(), module([](Module& m) { m.deny_open = true; })})
                    .without_dac_override());
    r.push_back(Row("TwoModulesFirstListedUsed", {module(), module()}).driving(1));
    r.push_back(Row("OtherVendorOnly", {module([](Module& m) {
                        m.vid = 0x1234;
                        m.pid = 0x5678;
                    })})
                    .no_module_opens());
    r.push_back(Row("NoDevice", {}).no_module_opens());
    r.push_back(Row("OnlyDeniedModule", {module([](Module& m) { m.deny_open = true; })})
                    .without_dac_override()
                    .no_module_opens());

    // Standard input at its end, or with more than one character before Enter.
    r.push_back(Row("InputClosed", {module()}).stdin_is(Input::Closed));
    r.push_back(Row("InputEmpty", {module()}).stdin_is(Input::Data, ""));
    r.push_back(Row("InputDevNull", {module()}).stdin_is(Input::Null));
    r.push_back(Row("InputSeveralCharacters", {module()}).stdin_is(Input::Data, "xyz\nmore\n"));

    // Output folder.
    r.push_back(Row("OutputDirMissing", {module()})
                    .output(OutDir::Missing)
                    .captured(save_failed(ENOENT), save_failed(ENOENT)));
    r.push_back(Row("OutputDirReadOnly", {module()})
                    .output(OutDir::ReadOnly)
                    .without_dac_override()
                    .captured(save_failed(EACCES), save_failed(EACCES)));
    // Links are replaced by the captures, never followed.
    r.push_back(Row("SymlinksAtCapturePaths", {module()}).output(OutDir::Symlinks));
    r.push_back(Row("ExistingFileReplaced", {module()}).output(OutDir::ExistingFile));
    return r;
}

const std::string PRECIOUS = "the link's target: never written by the tool\n";

void prepare_output(const Row& row, const std::string& work)
{
    const fs::path captures = fs::path(work) / "captures";
    switch (row.out) {
        case OutDir::Ready:
        case OutDir::Missing: break;
        case OutDir::ReadOnly: fs::permissions(captures, fs::perms(0555)); break;
        case OutDir::Symlinks: {
            std::ofstream(fs::path(work) / "target.bin") << PRECIOUS;
            fs::create_symlink(fs::path(work) / "target.bin", captures / ffc_test::HAND_FILE);
            fs::create_symlink(fs::path(work) / "absent.bin", captures / ffc_test::BG_FILE);
            break;
        }
        case OutDir::ExistingFile:
            std::ofstream(captures / ffc_test::HAND_FILE, std::ios::binary)
                << std::string(100000, '\xEE');
            break;
    }
}

// One line per event that the tool caused on the module, for comparing orders.
std::vector<std::string> traffic_of(const std::vector<Event>& events)
{
    std::vector<std::string> out;
    char line[96];
    for (const Event& e : events) {
        if (e.type == Event::Type::Open) {
            out.emplace_back("OPEN");
        } else if (e.type == Event::Type::Submit ||
                   (e.type == Event::Type::Ioctl && e.ioctl == "SUBMITURB")) {
            std::snprintf(line, sizeof line, "SUBMIT 0x%02x %d", e.endpoint, e.length);
            out.emplace_back(line);
        } else if (e.type == Event::Type::Ioctl && e.ioctl != "GET_CAPABILITIES") {
            std::snprintf(line, sizeof line, "%s %ld", e.ioctl.c_str(), e.value);
            out.emplace_back(line);
        }
    }
    return out;
}

std::vector<std::string> expected_traffic(const Row& row)
{
    std::vector<std::string> t = {"OPEN", "SETCONFIGURATION 2", "SETCONFIGURATION 1",
                                  "CLAIMINTERFACE 0"};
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

// Names the row in gtest's messages instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, RealBinaryEndToEnd)
{
    const Row& row = GetParam();
    const std::string work = ffc_test::fresh_work_dir();
    ffc_test::ToolSetup setup;
    setup.modules = row.modules;
    setup.input = row.input;
    setup.input_data = row.input_data;
    setup.drop_dac = row.drop_dac;
    setup.make_output_dir = row.out != OutDir::Missing;
    if (setup.make_output_dir) {
        fs::create_directories(fs::path(work) / "captures");
    }
    prepare_output(row, work);

    const ffc_test::ToolRun run = ffc_test::run_tool(setup, work);
    std::string log;
    for (const Event& e : run.events) {
        log += emu::describe(e, run.origin) + "\n";
    }
    SCOPED_TRACE("module traffic:\n" + log + "transcript:\n" + run.transcript);
    ASSERT_FALSE(run.killed) << "the tool hung";

    const fs::path captures = fs::path(work) / "captures";
    if (row.out == OutDir::ReadOnly) {
        fs::permissions(captures, fs::perms(0755));
    }

    if (row.used < 0) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.transcript, "no device\n");
        EXPECT_TRUE(run.of(Event::Type::Open).empty()) << "a device was opened";
        EXPECT_TRUE(fs::is_empty(captures));
        EXPECT_LT(run.wall_ms, 3000);
        return;
    }

    // Status and transcript.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.transcript,
              ffc_test::transcript(row.exchanges, row.captures, ffc_test::OUTPUT_DIR));

    // Only the module in use is touched.
    std::vector<Event> used;
    for (const Event& e : run.events) {
        if (e.device == row.used) {
            used.push_back(e);
        } else {
            ADD_FAILURE() << "module " << e.device
                          << " was touched: " << emu::describe(e, run.origin);
        }
    }
    EXPECT_EQ(traffic_of(used), expected_traffic(row));

    // The command words on the wire, in order, of every write the module received.
    const std::uint32_t words[4] = {emu::WORD_FFC, emu::WORD_START, emu::WORD_FFC, emu::WORD_STOP};
    std::size_t write = 0;
    for (const Event& e : used) {
        if (ffc_test::is_submit(e, emu::EP_CMD)) {
            if (write < 4 && e.type == Event::Type::Submit) {
                EXPECT_EQ(e.data, reply_bytes(4, words[write])) << "write " << write;
            }
            ++write;
        }
    }

    // Capture files, byte for byte what the module delivered, or absent; a link's target
    // untouched.
    const std::array<Bytes, 2> expected_files = ffc_test::capture_files_from(used);
    const char* names[2] = {ffc_test::HAND_FILE, ffc_test::BG_FILE};
    for (int i = 0; i < 2; ++i) {
        const Capture& c = row.captures[static_cast<std::size_t>(i)];
        const auto file = run.file(names[i]);
        if (c.save_errno == 0) {
            ASSERT_TRUE(file.has_value()) << names[i];
            EXPECT_EQ(file->size(), 38456U) << names[i];
            EXPECT_TRUE(*file == expected_files[static_cast<std::size_t>(i)])
                << names[i] << " differs from the bytes the module sent";
            EXPECT_EQ(le32(*file, 4), c.cnt) << names[i];
        } else {
            EXPECT_FALSE(file.has_value()) << names[i] << " exists";
        }
    }
    if (row.out == OutDir::Symlinks) {
        EXPECT_FALSE(fs::is_symlink(captures / ffc_test::HAND_FILE));
        EXPECT_FALSE(fs::is_symlink(captures / ffc_test::BG_FILE));
        const Bytes target = ffc_test::read_file(work + "/target.bin");
        EXPECT_TRUE(std::string(target.begin(), target.end()) == PRECIOUS)
            << "the link's target was written";
        EXPECT_FALSE(fs::exists(fs::path(work) / "absent.bin"));
    }
    if (row.out == OutDir::Missing) {
        EXPECT_FALSE(fs::exists(captures)) << "the tool created the output folder";
    }

    // Each wait, measured on the module's side from the last event of one step to the first
    // of the next, is at least as long as the tool's wait; the hand capture follows the palm
    // prompt at once.
    auto first_of_step = [&](std::size_t n_cmd_writes, std::size_t n_frame_reads) {
        // index of the first event after n writes on 0x03 and n submits on 0x81 have been seen
        std::size_t w = 0;
        std::size_t f = 0;
        for (std::size_t i = 0; i < used.size(); ++i) {
            const Event& e = used[i];
            const bool cw = ffc_test::is_submit(e, emu::EP_CMD);
            const bool fr = ffc_test::is_submit(e, emu::EP_FRAME);
            if ((cw && w == n_cmd_writes && f >= n_frame_reads) ||
                (fr && f == n_frame_reads && w >= n_cmd_writes)) {
                return i;
            }
            w += cw ? 1 : 0;
            f += fr ? 1 : 0;
        }
        return used.size();
    };
    const std::size_t hand_reads = static_cast<std::size_t>(row.captures[0].header_reads) + 1;
    const std::size_t all_reads =
        hand_reads + static_cast<std::size_t>(row.captures[1].header_reads) + 1;
    struct Wait {
        const char* after;
        std::size_t next;
        double ms;
    };
    const Wait waits[] = {
        {"ffc-pre", first_of_step(1, 0), 1000},
        {"start", first_of_step(2, 0), 500},
        {"ffc-post", first_of_step(3, 0), 1500},
        {"hand capture", first_of_step(3, hand_reads), 3000},
        {"halt clears", first_of_step(3, all_reads), 100},
    };
    for (const Wait& w : waits) {
        ASSERT_LT(w.next, used.size()) << w.after;
        ASSERT_GT(w.next, 0U) << w.after;
        // From the tool's last step before it: an unplug is the module's own doing.
        std::size_t before = w.next - 1;
        while (before > 0 && used[before].type == Event::Type::Unplug) {
            --before;
        }
        const double gap = ffc_test::ms_between(used[before], used[w.next]);
        EXPECT_GE(gap, w.ms) << "wait after " << w.after;
        if (w.ms == 1500) {
            EXPECT_LE(gap, w.ms + 40) << "a pause between Enter and the hand capture";
        }
    }
    EXPECT_EQ(first_of_step(4, all_reads), used.size()) << "traffic after the stop exchange";

    // Bounded by the waits and the time-outs the row runs into, with a margin for start-up.
    int timeouts_ms = row.module_delay_ms;
    for (const Exchange& x : row.exchanges) {
        timeouts_ms += x.error != nullptr && std::strcmp(x.error, TIMEOUT) == 0 ? 2000 : 0;
    }
    for (const Capture& c : row.captures) {
        timeouts_ms += c.timeouts * 1000;
    }
    EXPECT_LT(run.wall_ms, 6100 + timeouts_ms + 3000);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
