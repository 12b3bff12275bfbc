// The rows of the fault matrix and the checks that hold each row's claims. A row names the
// module(s), the input, the state of the output folder and the outcome of each exchange and each
// capture; the checks compare a run's plain result with those claims. The result may come from
// the real binary under the emulated module here (fault_matrix_test.cpp) or from a run elsewhere
// (a real kernel) that reports the same things: exit status, transcript, capture files, the
// module's events and the wall time.
#ifndef TESTS_FAULT_ROWS_H
#define TESTS_FAULT_ROWS_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "module.h"
#include "run.h"
#include "testbed.h"
#include "tool_run.h"
#include "transcript.h"

namespace ffc_test {

// The state the output folder is put in before the run.
enum class OutDir {
    Ready,         // exists, empty, writable
    Missing,       // does not exist
    ReadOnly,      // mode 0555 (the tool runs without CAP_DAC_OVERRIDE)
    Symlinks,      // f2_hand.bin links to an existing file, f2_bg.bin to a missing one
    ExistingFile,  // f2_hand.bin exists, longer than a capture
};

// One case: the set-up, and what the run must come to. Set up with the chained calls.
struct Row {
    std::string name;
    std::vector<emu::Module> modules;  // added in this order: libusb lists the last one first
    int used = 0;                      // index of the module the tool drives; -1: none opens
    emu::RunOptions::Input input = emu::RunOptions::Input::Data;
    std::string input_data = "\n";
    OutDir out = OutDir::Ready;
    bool drop_dac = false;
    std::array<Exchange, 4> exchanges;       // ffc-pre, start, ffc-post, stop
    std::array<CaptureOutcome, 2> captures;  // hand, background
    int module_delay_ms = 0;                 // delays of the module's own that lengthen the run
    // Each reply is read this long after its command was taken (0: not checked).
    int reply_delay_ms = 0;
    // The operator presses Enter this long after the palm prompt has reached the pipe, and
    // standard input stays open afterwards (-1: the input is there from the start).
    int enter_delay_ms = -1;
    // The run gets so few file descriptors that libusb_init fails (at most one free).
    bool init_fails = false;
    // The claim of interface 0 fails with this libusb error (nullptr: it succeeds): the run
    // stops there.
    const char* claim_error = nullptr;

    Row(std::string row_name, std::vector<emu::Module> row_modules);
    Row& replies(const std::array<Exchange, 4>& x);
    Row& captured(const CaptureOutcome& hand, const CaptureOutcome& background);
    Row& driving(int index);
    Row& no_module_opens();
    Row& stdin_is(emu::RunOptions::Input mode, std::string data = "");
    Row& output(OutDir state);
    Row& without_dac_override();
    Row& module_delay(int ms);
    Row& replies_after(int ms);
    Row& enter_after_prompt(int ms);
    Row& library_init_fails();
    Row& claim_fails(const char* error);
};

std::vector<Row> fault_rows();

// What one run of a row gave, however it was produced.
struct RowResult {
    int status = -1;
    bool killed = false;
    std::string transcript;
    std::optional<emu::Bytes> hand_file;  // absent: no regular file at the path
    std::optional<emu::Bytes> bg_file;
    std::vector<emu::Event> events;  // every module's events, in time order
    double wall_ms = 0;
    std::string output_dir = OUTPUT_DIR;  // the tool's output folder as it prints it
    // Permission bits of the capture files and the umask the tool ran under (-1: not known).
    std::array<int, 2> file_modes = {-1, -1};
    int umask = -1;
    // When the Enter was given (rows with enter_delay_ms), on the clock of the events.
    std::optional<emu::Clock::time_point> enter_time;
    // When the line the tool prints once each capture is saved (the prompt after the hand
    // capture, the stop heading after the background's) reached the reader, on the clock of the
    // events (nullopt: not known).
    std::array<std::optional<emu::Clock::time_point>, 2> saved_time;
};

// The result of a run of the real binary under the emulated module.
RowResult row_result(const ToolRun& run);

// The checks, each adding a gtest failure for every claim of the row that the result breaks.
// Rows where no module opens: status 1, "no device\n" (or the failed initialisation) alone,
// nothing opened, no file, quick.
void check_no_device(const Row& row, const RowResult& result);
// Rows whose claim fails: status 1, the one line of the failed claim, no command word on the
// wire (nothing after the claim), no file, quick.
void check_claim_refused(const Row& row, const RowResult& result);
// Status 0 and the transcript the row's outcomes give, line for line.
void check_transcript(const Row& row, const RowResult& result);
// Only the module in use is touched, in the order of the capture sequence, and the command words
// go on the wire least significant byte first; nothing follows the stop exchange.
void check_traffic(const Row& row, const RowResult& result);
// Each capture file holds byte for byte what the module delivered, or is absent where saving
// fails; a new one has mode 0644 less the umask.
void check_files(const Row& row, const RowResult& result);
// Each of the five waits, measured on the module's side from the tool's last event of one step
// to the first of the next, lasts at least the tool's wait and at most LOAD_SLACK_MS more; the
// hand capture follows the Enter at once. The wait after the hand capture begins with the save of
// its file, which is the disk's time (a flush on a busy disk can take a second): where the time
// the save ended is known (saved_time), that wait's upper bound runs from there.
void check_waits(const Row& row, const RowResult& result);
// Each transfer the tool gave up on lasted its endpoint's time-out.
void check_timeouts(const Row& row, const RowResult& result);
// Rows with a reply delay: each reply read completes that long after the write of its command,
// within WAIT_SLACK_MS before and LOAD_SLACK_MS after.
void check_reply_delays(const Row& row, const RowResult& result);
// The run lasts no longer than its waits and the time-outs the row runs into, with a margin, and
// the time the two saves took where that is known (saved_time): the disk's, not the tool's.
void check_time_bound(const Row& row, const RowResult& result);
// How long the tool took to save its two captures, as this side can tell: from the module's last
// sight of the tool before each line that follows a save to that line (0 where not known).
double saving_ms(const RowResult& result, int device);

// One line per event that the tool caused on the module ("OPEN", "SUBMIT 0x81 64",
// "SETCONFIGURATION 2", ...), and the lines the row's run must give, in the order of the capture
// sequence.
std::vector<std::string> traffic_of(const std::vector<emu::Event>& events);
std::vector<std::string> expected_traffic(const Row& row);

// All of the above that apply to the row.
void check_row(const Row& row, const RowResult& result);

// How much shorter than its time-out a measured time-out may seem: libusb starts its clock before
// the submit reaches the module, which on a loaded machine can be a while.
constexpr double WAIT_SLACK_MS = 50;
// How much longer than its wait or time-out a measured one may be: start-up of the next
// transfer, a line printed, a file written, all on a loaded machine, where a process can wait a
// few hundred milliseconds for a core. Measured from outside, a wait is bounded only this
// loosely; the exact length of each wait is held by ToolWaits (fault_matrix_test.cpp).
constexpr double LOAD_SLACK_MS = 400;

// The module's events as one line each, for a failure message.
std::string event_log(const std::vector<emu::Event>& events, emu::Clock::time_point origin);

}  // namespace ffc_test

#endif
