// Runs the real usb_ffc binary against emulated modules, in a work folder of its own, and
// gathers what a test checks: exit status, transcript, the module's traffic, the capture files.
#ifndef TESTS_TOOL_RUN_H
#define TESTS_TOOL_RUN_H

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "module.h"
#include "run.h"
#include "testbed.h"

namespace ffc_test {

constexpr const char* HAND_FILE = "f2_hand.bin";
constexpr const char* BG_FILE = "f2_bg.bin";
// Where the binary under test writes: its working folder's "captures" (see tests/CMakeLists.txt).
constexpr const char* OUTPUT_DIR = "/proc/self/cwd/captures";

struct ToolRun {
    int status = -1;
    bool killed = false;
    std::string transcript;
    std::vector<emu::Event> events;
    emu::Clock::time_point origin;
    std::string work;  // the run's working folder; capture files under work + "/captures"
    double wall_ms = 0;
    double cpu_ms = 0;

    emu::Clock::time_point input_time{};  // when the input was written (RunResult)
    emu::OutputTimes output_times;        // when each part of the transcript came (RunResult)

    // When text first stood whole in the transcript, on the clock of the events.
    std::optional<emu::Clock::time_point> shown(const std::string& text) const;
    std::optional<emu::Bytes> file(const char* name) const;
    // Permission bits of a capture file; -1 when there is no regular file.
    int mode(const char* name) const;
    // Events of one type (and endpoint, when not 0), in order (events_of).
    std::vector<emu::Event> of(emu::Event::Type type, std::uint8_t endpoint = 0) const;
};

struct ToolSetup {
    std::vector<emu::Module> modules;  // added in this order (libusb lists the last first)
    emu::RunOptions::Input input = emu::RunOptions::Input::Data;
    std::string input_data = "\n";
    bool drop_dac = false;
    bool make_output_dir = true;
    std::string program = FFC_BINARY;
    std::vector<std::string> args;
    std::string input_after;  // see emu::RunOptions
    int input_delay_ms = 0;
    bool input_stays_open = false;
    int kill_after_ms = 120000;           // a hung tool fails the test instead of hanging it
    std::function<void(pid_t)> on_start;  // see emu::RunOptions
};

// A fresh, empty work folder named after the running test (and tag).
std::string fresh_work_dir(const std::string& tag = "");

ToolRun run_tool(const ToolSetup& setup, const std::string& work = fresh_work_dir());

// Runs a program (the launcher brings its own emulated modules) in cwd with input on its standard
// input (none: /dev/null), both its output streams captured, killed once kill_after_ms has passed.
emu::RunResult run_captured(const std::vector<std::string>& argv, const std::string& cwd = "",
                            const std::string& input = "", int kill_after_ms = 120000);

emu::Bytes read_file(const std::string& path);
// The same, as text.
std::string read_text(const std::string& path);

// Events of one type (and endpoint, when not 0), in order.
std::vector<emu::Event> events_of(const std::vector<emu::Event>& events, emu::Event::Type type,
                                  std::uint8_t endpoint = 0);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The names in a folder (hidden ones too), to see that nothing was left behind.
std::set<std::string> names_in(const std::string& folder);

// Whether the main thread of process pid waits in read(2) on its standard input (system call 0
// on descriptor 0, x86_64): the tool at the palm prompt, past its flush of what was typed ahead.
bool reads_standard_input(pid_t pid);

// Milliseconds between two events.
double ms_between(const emu::Event& from, const emu::Event& to);

}  // namespace ffc_test

#endif
