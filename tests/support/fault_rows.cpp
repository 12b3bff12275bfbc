#include "fault_rows.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "bytes.h"
#include "scenarios.h"
#include "tool_run.h"

namespace ffc_test {

namespace {

using emu::Bytes;
using emu::Completion;
using emu::Event;
using emu::Module;
using Input = emu::RunOptions::Input;

// The reference module's reply: the command word echoed, then a status word.
const Exchange ECHO = Exchange::echo(8);

const char* const TIMEOUT = "LIBUSB_ERROR_TIMEOUT";
const char* const PIPE = "LIBUSB_ERROR_PIPE";
const char* const NO_DEVICE = "LIBUSB_ERROR_NO_DEVICE";

std::array<Exchange, 4> all(const Exchange& x)
{
    return {x, x, x, x};
}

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

// A read the header search must reject: 64 bytes, the marker at offset 8, not at 0; bytes 4 to 7
// carry tag, so that the capture file shows which read the search last left in its buffer.
Bytes junk_read(std::uint32_t tag)
{
    Bytes b = pattern(64, 0x11);
    b[0] = 0x00;
    std::copy(emu::FRAME_MAGIC, emu::FRAME_MAGIC + 4, b.begin() + 8);
    put_le32(b, 4, tag);
    return b;
}

constexpr std::uint32_t W5000_FIRST = 0xA0A1A2A3;   // first word of every 5000-byte reply
constexpr std::uint32_t W5000_SECOND = 0xB0B1B2B3;  // its word at offset 4096

// The counter bytes of a read of 0x5A bytes (the "no-header" module's).
constexpr std::uint32_t ALL_5A = 0x5A5A5A5A;

}  // namespace

Row::Row(std::string row_name, std::vector<Module> row_modules)
    : name(std::move(row_name)),
      modules(std::move(row_modules)),
      exchanges(all(ECHO)),
      captures({CaptureOutcome::saved(1), CaptureOutcome::saved(2)})
{
}
Row& Row::replies(const std::array<Exchange, 4>& x)
{
    exchanges = x;
    return *this;
}
Row& Row::captured(const CaptureOutcome& hand, const CaptureOutcome& background)
{
    captures = {hand, background};
    return *this;
}
Row& Row::driving(int index)
{
    used = index;
    return *this;
}
Row& Row::no_module_opens()
{
    return driving(-1);
}
Row& Row::stdin_is(Input mode, std::string data)
{
    input = mode;
    input_data = std::move(data);
    return *this;
}
Row& Row::output(OutDir state)
{
    out = state;
    return *this;
}
Row& Row::without_dac_override()
{
    drop_dac = true;
    return *this;
}
Row& Row::module_delay(int ms)
{
    module_delay_ms = ms;
    return *this;
}
Row& Row::replies_after(int ms)
{
    reply_delay_ms = ms;
    return *this;
}
Row& Row::enter_after_prompt(int ms)
{
    enter_delay_ms = ms;
    return *this;
}
Row& Row::library_init_fails()
{
    init_fails = true;
    return no_module_opens();
}
Row& Row::claim_fails(const char* error)
{
    claim_error = error;
    return *this;
}

std::vector<Row> fault_rows()
{
    using X = Exchange;
    using C = CaptureOutcome;
    std::vector<Row> r;
    r.push_back(Row("Reference", {module()}));

    // Takes no command: every write times out, no reply is ever read, and the stream, which
    // needs the start command, never runs: 20 header reads and the frame read time out.
    r.push_back(Row("TakesNoCommand", {emu::faulty_module("silent")})
                    .replies(all(X::write_failed(TIMEOUT)))
                    .captured(C::saved(0, 20, 21), C::saved(0, 20, 21)));
    // The module would take the first command only after 2500 ms: the host gives up at 2000,
    // so the module never gets it, and queues no reply that a later exchange could read.
    r.push_back(Row("CommandTakenTooLate",
                    {module([](Module& m) { m.write_script = {emu::data({}, 2500)}; })})
                    .replies({X::write_failed(TIMEOUT), ECHO, ECHO, ECHO}));
    r.push_back(Row("NeverReplies", {emu::faulty_module("no-reply")})
                    .replies(all(X::read_failed(TIMEOUT))));
    r.push_back(Row("RepliesLateWithinTheTimeout", {emu::faulty_module("late-reply")})
                    .replies_after(1500)
                    .module_delay(4 * 1500));

    // Replies of every length class; the word of a short reply is the bytes received, then
    // zeros. 4096 is a whole number of 512-byte packets: a 5000-byte reply fills the read, and
    // the 904 bytes left over are what the next exchange's read gets; its own reply then waits
    // for the exchange after it.
    const std::uint32_t w = 0xC3C2C1C0;
    r.push_back(Row("ReplyOf0Bytes", {replying(reply_bytes(0, w))}).replies(all(X::reply(0, 0))));
    r.push_back(Row("ReplyOf3Bytes", {replying(reply_bytes(3, w))})
                    .replies(all(X::reply(w & 0xFFFFFFU, 3))));
    r.push_back(Row("ReplyOf4Bytes", {replying(reply_bytes(4, w))}).replies(all(X::reply(w, 4))));
    r.push_back(
        Row("ReplyOf4096Bytes", {replying(reply_bytes(4096, w))}).replies(all(X::reply(w, 4096))));
    Bytes long_reply = reply_bytes(5000, W5000_FIRST);
    put_le32(long_reply, 4096, W5000_SECOND);
    r.push_back(Row("ReplyOf5000Bytes", {replying(long_reply)})
                    .replies({X::reply(W5000_FIRST, 4096), X::reply(W5000_SECOND, 904),
                              X::reply(W5000_FIRST, 4096), X::reply(W5000_SECOND, 904)}));

    // A stall halts the endpoint: every later transfer on it stalls at once, until the halt
    // clears at teardown and the stop command gets through. Stalled on 0x03, the start command
    // never arrives and the stream never runs.
    r.push_back(
        Row("StallOnReply", {emu::faulty_module("stall-reply")})
            .replies({X::read_failed(PIPE), X::read_failed(PIPE), X::read_failed(PIPE), ECHO}));
    r.push_back(
        Row("StallOnCommand", {module([](Module& m) { m.write_script = {emu::stall()}; })})
            .replies({X::write_failed(PIPE), X::write_failed(PIPE), X::write_failed(PIPE), ECHO})
            .captured(C::saved(0, 20, 21), C::saved(0, 20, 21)));

    // Header search and frame read. The hand capture takes the scripted reads; the background
    // capture then gets the first generated frame (counter 1). With no header in 20 reads the
    // file keeps the 20th rejected read's first 28 bytes, whose counter bytes say 20.
    std::vector<Completion> no_header;
    for (std::uint32_t i = 1; i <= 20; ++i) {
        no_header.push_back(emu::data(junk_read(i)));
    }
    std::vector<Completion> late_header(no_header.begin(), no_header.begin() + 19);
    late_header.push_back(emu::data(header_read(77)));
    late_header.push_back(emu::data(pattern(emu::FRAME_SAVE_LEN, 0x22)));
    no_header.push_back(emu::data(pattern(emu::FRAME_SAVE_LEN, 0x21)));
    r.push_back(
        Row("NoHeaderIn20Reads", {streaming(no_header)}).captured(C::saved(20, 20), C::saved(1)));
    r.push_back(
        Row("HeaderAt20thRead", {streaming(late_header)}).captured(C::saved(77, 20), C::saved(1)));
    // Never a header: both searches run their 20 reads, and both files keep the last one's bytes.
    r.push_back(Row("NeverAHeader", {emu::faulty_module("no-header")})
                    .captured(C::saved(ALL_5A, 20), C::saved(ALL_5A, 20)));
    r.push_back(Row("Header27Then28Bytes",
                    {streaming({emu::data(header_read(5, 27)), emu::data(header_read(6, 28)),
                                emu::data(pattern(emu::FRAME_SAVE_LEN, 0x23))})})
                    .captured(C::saved(6, 2), C::saved(1)));
    // The marker is all four bytes: a read that differs from it only in its fourth byte is
    // rejected.
    Bytes fourth_byte_off = header_read(12, 64);
    fourth_byte_off[3] = 0x00;
    r.push_back(Row("MarkerFourthByteWrong",
                    {streaming({emu::data(fourth_byte_off), emu::data(header_read(13)),
                                emu::data(pattern(emu::FRAME_SAVE_LEN, 0x27))})})
                    .captured(C::saved(13, 2), C::saved(1)));
    r.push_back(Row("FrameRead1000Bytes",
                    {streaming({emu::data(header_read(9)), emu::data(pattern(1000, 0x24))})})
                    .captured(C::saved(9), C::saved(1)));
    // Times out after 5000 bytes have arrived: those reach the file.
    r.push_back(Row("FrameReadTimesOut",
                    {streaming({emu::data(header_read(10)), emu::never(pattern(5000, 0x25))})})
                    .captured(C::saved(10, 1, 1), C::saved(1)));
    r.push_back(Row("FrameRead40000Bytes",
                    {streaming({emu::data(header_read(11)), emu::data(pattern(40000, 0x26))})})
                    .captured(C::saved(11), C::saved(1)));
    // One frame, then nothing: the background capture's 21 reads all time out.
    r.push_back(Row("StreamStopsAfterHand", {module([](Module& m) { m.frames.max_frames = 1; })})
                    .captured(C::saved(1), C::saved(0, 20, 21)));

    // Unplugged 200 ms after the second URB (the ffc-pre reply); 200 ms after the hand capture's
    // header read, within the wait before the background; 20 ms into the hand capture's frame read
    // (each read takes 50 ms to arrive); 20 ms after the background capture's frame read, within
    // the 100 ms wait before stop. Every transfer after it fails at once.
    r.push_back(Row("UnplugBeforeStart", {module([](Module& m) {
                        m.disconnect_after_urbs = 2;
                        m.disconnect_delay_ms = 200;
                    })})
                    .replies({ECHO, X::write_failed(NO_DEVICE), X::write_failed(NO_DEVICE),
                              X::write_failed(NO_DEVICE)})
                    .captured(C::saved(0, 20), C::saved(0, 20)));
    r.push_back(Row("UnplugAfterHandCapture", {emu::faulty_module("unplug")})
                    .replies({ECHO, ECHO, ECHO, X::write_failed(NO_DEVICE)})
                    .captured(C::saved(1), C::saved(0, 20)));
    r.push_back(Row("UnplugDuringHandCapture", {module([](Module& m) {
                        m.frames.frame_delay_ms = 50;
                        m.disconnect_after_urbs = 8;
                        m.disconnect_delay_ms = 20;
                    })})
                    .replies({ECHO, ECHO, ECHO, X::write_failed(NO_DEVICE)})
                    .captured(C::saved(1), C::saved(0, 20))
                    .module_delay(50));
    r.push_back(Row("UnplugBeforeStop", {module([](Module& m) {
                        m.disconnect_after_urbs = 10;
                        m.disconnect_delay_ms = 20;
                    })})
                    .replies({ECHO, ECHO, ECHO, X::write_failed(NO_DEVICE)}));

    // Device search. The module added last is listed first.
    // Any failed claim stops the run, not only one of an interface another program holds
    // (BusyModule): here the module is gone between the open and the claim.
    r.push_back(Row("ClaimFailsNoDevice", {module([](Module& m) { m.claim_errno = ENODEV; })})
                    .claim_fails(NO_DEVICE));
    r.push_back(Row("FirstListedDeniedSecondUsed", {module(), emu::faulty_module("denied")})
                    .without_dac_override());
    r.push_back(Row("TwoModulesFirstListedUsed", {module(), module()}).driving(1));
    r.push_back(Row("OtherVendorOnly", {emu::faulty_module("other-vendor")}).no_module_opens());
    r.push_back(Row("NoDevice", {}).no_module_opens());
    r.push_back(Row("LibraryInitFails", {module()}).library_init_fails());
    r.push_back(Row("OnlyDeniedModule", {emu::faulty_module("denied")})
                    .without_dac_override()
                    .no_module_opens());

    // Standard input at its end, or with more than one character before Enter.
    r.push_back(Row("InputClosed", {module()}).stdin_is(Input::Closed));
    r.push_back(Row("InputEmpty", {module()}).stdin_is(Input::Data, ""));
    r.push_back(Row("InputDevNull", {module()}).stdin_is(Input::Null));
    r.push_back(Row("InputSeveralCharacters", {module()}).stdin_is(Input::Data, "xyz\nmore\n"));
    // An operator at the prompt: the tool waits for the Enter, which comes 300 ms after the
    // prompt has reached the pipe (so each line leaves the tool as it is printed), and reads it
    // once (standard input stays open: a second read would wait for ever).
    r.push_back(Row("EnterAfterPrompt", {module()}).enter_after_prompt(300));

    // Output folder.
    r.push_back(Row("OutputDirMissing", {module()})
                    .output(OutDir::Missing)
                    .captured(C::save_failed(ENOENT), C::save_failed(ENOENT)));
    r.push_back(Row("OutputDirReadOnly", {module()})
                    .output(OutDir::ReadOnly)
                    .without_dac_override()
                    .captured(C::save_failed(EACCES), C::save_failed(EACCES)));
    // Links are replaced by the captures, never followed.
    r.push_back(Row("SymlinksAtCapturePaths", {module()}).output(OutDir::Symlinks));
    r.push_back(Row("ExistingFileReplaced", {module()}).output(OutDir::ExistingFile));
    return r;
}

namespace {

// The events of one module, in order.
std::vector<Event> events_of(const std::vector<Event>& events, int device)
{
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.device == device) {
            out.push_back(e);
        }
    }
    return out;
}

std::size_t reads_of(const CaptureOutcome& c)
{
    return static_cast<std::size_t>(c.header_reads) + 1;  // the header search, the frame read
}

emu::CaptureReads reads_of(const Row& row)
{
    return {reads_of(row.captures[0]), reads_of(row.captures[1])};
}

// Milliseconds from a moment to an event (negative when the event came first).
double ms_since(emu::Clock::time_point from, const Event& to)
{
    return std::chrono::duration<double, std::milli>(to.time - from).count();
}

// How long before a moment the module last saw the tool (0 when it saw nothing before it).
double quiet_before(const std::vector<Event>& events, emu::Clock::time_point moment)
{
    double quiet = 0;
    for (const Event& e : events) {
        if (e.time <= moment) {
            quiet = -ms_since(moment, e);
        }
    }
    return quiet;
}

// What the module must see of the tool's timing, stated here on purpose instead of taken from
// usb_ffc.h: these checks hold the tool to the waits and time-outs it must have, so a wait or a
// time-out changed in the tool has to fail them.
constexpr int WAIT_AFTER_FFC_PRE = 1000;
constexpr int WAIT_AFTER_START = 500;
constexpr int WAIT_AFTER_FFC_POST = 1500;
constexpr int WAIT_BEFORE_BACKGROUND = 3000;
constexpr int WAIT_BEFORE_STOP = 100;
constexpr int SEQUENCE_WAITS_MS = WAIT_AFTER_FFC_PRE + WAIT_AFTER_START + WAIT_AFTER_FFC_POST +
                                  WAIT_BEFORE_BACKGROUND + WAIT_BEFORE_STOP;
constexpr std::size_t WAIT_AFTER_HAND = 3;  // its place among emu::sequence_waits
constexpr int COMMAND_TIMEOUT = 2000;       // each write on 0x03 and each read on 0x82
constexpr int FRAME_TIMEOUT = 1000;         // each read on 0x81

}  // namespace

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
        } else if (e.type == Event::Type::Control) {
            std::snprintf(line, sizeof line, "%s %ld", emu::control_name(e.setup),
                          emu::control_value(e.setup));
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
    auto capture = [&](const CaptureOutcome& c) {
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

void check_no_device(const Row& row, const RowResult& result)
{
    ASSERT_LT(row.used, 0) << "a row with a module in use";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.transcript,
              row.init_fails ? "libusb init failed: LIBUSB_ERROR_OTHER\n" : "no device\n");
    for (const Event& e : result.events) {
        EXPECT_NE(e.type, Event::Type::Open) << "module " << e.device << " was opened";
    }
    EXPECT_FALSE(result.hand_file.has_value()) << HAND_FILE << " exists";
    EXPECT_FALSE(result.bg_file.has_value()) << BG_FILE << " exists";
    EXPECT_LT(result.wall_ms, 3000);
}

void check_claim_refused(const Row& row, const RowResult& result)
{
    ASSERT_NE(row.claim_error, nullptr) << "a row whose claim succeeds";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.transcript,
              std::string("claim interface 0 failed: ") + row.claim_error + "\n");
    EXPECT_EQ(traffic_of(events_of(result.events, row.used)),
              (std::vector<std::string>{"OPEN", "SETCONFIGURATION 2", "SETCONFIGURATION 1",
                                        "CLAIMINTERFACE 0"}));
    EXPECT_FALSE(result.hand_file.has_value()) << HAND_FILE << " exists";
    EXPECT_FALSE(result.bg_file.has_value()) << BG_FILE << " exists";
    EXPECT_LT(result.wall_ms, 3000);
}

void check_transcript(const Row& row, const RowResult& result)
{
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.transcript, transcript(row.exchanges, row.captures, result.output_dir));
}

void check_traffic(const Row& row, const RowResult& result)
{
    for (const Event& e : result.events) {
        if (e.device != row.used) {
            ADD_FAILURE() << "module " << e.device << " was touched";
        }
    }
    const std::vector<Event> used = events_of(result.events, row.used);
    EXPECT_EQ(traffic_of(used), expected_traffic(row));

    // The command words on the wire, in order, of every write the module received.
    std::size_t write = 0;
    for (const Event& e : used) {
        if (is_submit(e, emu::EP_CMD)) {
            if (write < 4 && e.type == Event::Type::Submit) {
                EXPECT_EQ(e.data, le32_bytes(WORDS[write])) << "write " << write;
            }
            ++write;
        }
    }
}

void check_files(const Row& row, const RowResult& result)
{
    const std::array<Bytes, 2> expected = capture_files_from(events_of(result.events, row.used));
    const std::optional<Bytes>* files[2] = {&result.hand_file, &result.bg_file};
    const char* names[2] = {HAND_FILE, BG_FILE};
    for (std::size_t i = 0; i < 2; ++i) {
        const CaptureOutcome& c = row.captures[i];
        const std::optional<Bytes>& file = *files[i];
        if (c.save_errno != 0) {
            EXPECT_FALSE(file.has_value()) << names[i] << " exists";
            continue;
        }
        ASSERT_TRUE(file.has_value()) << names[i];
        EXPECT_EQ(file->size(), 38456U) << names[i];
        EXPECT_TRUE(*file == expected[i]) << names[i] << " differs from the bytes the module sent";
        EXPECT_EQ(le32(*file, 4), c.cnt) << names[i];
        if (row.out == OutDir::Ready && result.file_modes[i] >= 0 && result.umask >= 0) {
            EXPECT_EQ(result.file_modes[i], 0644 & ~result.umask) << names[i] << " mode";
        }
    }
}

void check_waits(const Row& row, const RowResult& result)
{
    const std::vector<Event> used = events_of(result.events, row.used);
    const emu::CaptureReads reads = reads_of(row);
    // With an operator at the prompt the hand capture waits for the Enter as well.
    const int enter_ms = std::max(row.enter_delay_ms, 0);
    const int nominal_ms[emu::WAITS] = {WAIT_AFTER_FFC_PRE, WAIT_AFTER_START,
                                        WAIT_AFTER_FFC_POST + enter_ms, WAIT_BEFORE_BACKGROUND,
                                        WAIT_BEFORE_STOP};
    const std::array<emu::Wait, emu::WAITS> waits = emu::sequence_waits(used, reads);
    for (std::size_t i = 0; i < emu::WAITS; ++i) {
        const emu::Wait& w = waits[i];
        ASSERT_LT(w.to, used.size()) << w.after;
        ASSERT_GT(w.to, 0U) << w.after;
        const double gap = ms_between(used[w.from], used[w.to]);
        EXPECT_GE(gap, nominal_ms[i]) << "wait after " << w.after;
        // The tool's own part of the wait after the hand capture begins once the file is saved.
        double own = gap;
        if (i == WAIT_AFTER_HAND && result.saved_time[0]) {
            own = std::min(gap, ms_since(*result.saved_time[0], used[w.to]));
        }
        EXPECT_LE(own, nominal_ms[i] + LOAD_SLACK_MS)
            << "wait after " << w.after << " (" << std::lround(gap) << " ms in all, "
            << std::lround(gap - own) << " ms of it saving the capture)";
    }
    EXPECT_EQ(emu::first_transfer_after(used, 4, reads.hand + reads.background), used.size())
        << "traffic after the stop exchange";
    if (result.enter_time) {
        const std::size_t hand =
            emu::step_starts(used, reads)[static_cast<std::size_t>(emu::Step::Hand)];
        ASSERT_LT(hand, used.size());
        const double after_enter =
            std::chrono::duration<double, std::milli>(used[hand].time - *result.enter_time).count();
        EXPECT_GE(after_enter, 0) << "the hand capture began before the Enter";
        EXPECT_LE(after_enter, LOAD_SLACK_MS) << "a pause between the Enter and the hand capture";
    }
}

void check_timeouts(const Row& row, const RowResult& result)
{
    const std::vector<Event> used = events_of(result.events, row.used);
    for (std::size_t d = 0; d < used.size(); ++d) {
        const Event& discard = used[d];
        if (discard.type != Event::Type::Discard) {
            continue;
        }
        // The latest submit of the same URB: libusb reuses URB memory.
        std::size_t s = d;
        while (s > 0 && !(used[s].type == Event::Type::Submit && used[s].urb == discard.urb)) {
            --s;
        }
        ASSERT_EQ(used[s].type, Event::Type::Submit) << "a discard of an URB never submitted";
        const double timeout = discard.endpoint == emu::EP_FRAME ? FRAME_TIMEOUT : COMMAND_TIMEOUT;
        const double waited = ms_between(used[s], discard);
        // libusb starts the clock before the submit reaches the module, which on a loaded
        // machine can be a while.
        EXPECT_GE(waited, timeout - WAIT_SLACK_MS)
            << "time-out on endpoint " << int{discard.endpoint};
        EXPECT_LE(waited, timeout + LOAD_SLACK_MS)
            << "time-out on endpoint " << int{discard.endpoint};
    }
}

void check_reply_delays(const Row& row, const RowResult& result)
{
    if (row.reply_delay_ms == 0) {
        return;
    }
    const std::vector<Event> used = events_of(result.events, row.used);
    std::optional<std::size_t> command;  // the last command taken, its reply not read yet
    int replies = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
        const Event& e = used[i];
        if (e.type != Event::Type::Reap || e.status != 0) {
            continue;
        }
        if (e.endpoint == emu::EP_CMD) {
            command = i;
        } else if (e.endpoint == emu::EP_REPLY && command) {
            const double delay = ms_between(used[*command], e);
            EXPECT_GE(delay, row.reply_delay_ms - WAIT_SLACK_MS) << "reply " << replies + 1;
            EXPECT_LE(delay, row.reply_delay_ms + LOAD_SLACK_MS) << "reply " << replies + 1;
            ++replies;
            command.reset();
        }
    }
    EXPECT_EQ(replies, 4) << "a reply to each command";
}

void check_time_bound(const Row& row, const RowResult& result)
{
    int timeouts_ms = row.module_delay_ms + std::max(row.enter_delay_ms, 0);
    for (const Exchange& x : row.exchanges) {
        timeouts_ms +=
            x.error != nullptr && std::strcmp(x.error, TIMEOUT) == 0 ? COMMAND_TIMEOUT : 0;
    }
    for (const CaptureOutcome& c : row.captures) {
        timeouts_ms += c.timeouts * FRAME_TIMEOUT;
    }
    const double saving = saving_ms(result, row.used);
    // 3000 ms for start-up and the exchanges' own time on a loaded machine.
    EXPECT_LT(result.wall_ms - saving, SEQUENCE_WAITS_MS + timeouts_ms + 3000)
        << std::lround(result.wall_ms) << " ms in all, " << std::lround(saving)
        << " ms of them saving the captures";
}

double saving_ms(const RowResult& result, int device)
{
    const std::vector<Event> used = events_of(result.events, device);
    double saving = 0;
    for (const std::optional<emu::Clock::time_point>& saved : result.saved_time) {
        if (saved) {
            saving += quiet_before(used, *saved);
        }
    }
    return saving;
}

void check_row(const Row& row, const RowResult& result)
{
    ASSERT_FALSE(result.killed) << "the tool hung";
    if (row.used < 0) {
        check_no_device(row, result);
        return;
    }
    if (row.claim_error != nullptr) {
        check_claim_refused(row, result);
        return;
    }
    check_transcript(row, result);
    check_traffic(row, result);
    check_files(row, result);
    check_waits(row, result);
    check_timeouts(row, result);
    check_reply_delays(row, result);
    check_time_bound(row, result);
}

RowResult row_result(const ToolRun& run)
{
    RowResult r;
    r.status = run.status;
    r.killed = run.killed;
    r.transcript = run.transcript;
    r.hand_file = run.file(HAND_FILE);
    r.bg_file = run.file(BG_FILE);
    r.file_modes = {run.mode(HAND_FILE), run.mode(BG_FILE)};
    r.events = run.events;
    r.wall_ms = run.wall_ms;
    r.saved_time = {run.shown(PROMPT_AWAY), run.shown(HEADING_STOP)};
    return r;
}

std::string event_log(const std::vector<Event>& events, emu::Clock::time_point origin)
{
    std::string log;
    for (const Event& e : events) {
        log += emu::describe(e, origin) + "\n";
    }
    return log;
}

}  // namespace ffc_test
