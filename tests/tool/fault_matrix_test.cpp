// The fault matrix: the real usb_ffc binary against every fault a bench module can throw, one
// table row per case (fault_rows.cpp) and one runner for all rows. The runner prepares the
// output folder the row names, runs the tool under the emulated module and applies the row's
// checks to the result; what only a live folder shows (links replaced, their targets left
// alone, no folder created) it checks itself.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fault_rows.h"
#include "tool_run.h"

namespace ffc_test {

namespace fs = std::filesystem;

// Runs its arguments with a single free file descriptor: the limit is set just above the lowest
// free one. Enough for the loader, which opens one library at a time, too few for libusb_init,
// which needs an event and a timer descriptor at once.
const char* const ONE_FREE_DESCRIPTOR =
    "n=0; while [[ -e /proc/$$/fd/$n ]]; do n=$((n + 1)); done; ulimit -n $((n + 1)); exec \"$@\"";

const std::string PRECIOUS = "the link's target: never written by the tool\n";

void prepare_output(const Row& row, const fs::path& work)
{
    const fs::path captures = work / "captures";
    if (row.out != OutDir::Missing) {
        fs::create_directories(captures);
    }
    switch (row.out) {
        case OutDir::Ready:
        case OutDir::Missing: break;
        case OutDir::ReadOnly: fs::permissions(captures, fs::perms(0555)); break;
        case OutDir::Symlinks: {
            std::ofstream(work / "target.bin") << PRECIOUS;
            fs::create_symlink(work / "target.bin", captures / HAND_FILE);
            fs::create_symlink(work / "absent.bin", captures / BG_FILE);
            break;
        }
        case OutDir::ExistingFile:
            std::ofstream(captures / HAND_FILE, std::ios::binary) << std::string(100000, '\xEE');
            break;
    }
}

// What the run left in the work folder beside the capture files.
void check_output_folder(const Row& row, const fs::path& work)
{
    const fs::path captures = work / "captures";
    if (row.out == OutDir::ReadOnly) {
        fs::permissions(captures, fs::perms(0755));
    }
    if (row.used < 0 || row.claim_error != nullptr) {
        EXPECT_TRUE(fs::is_empty(captures));
    }
    if (row.out == OutDir::Symlinks) {
        EXPECT_FALSE(fs::is_symlink(captures / HAND_FILE));
        EXPECT_FALSE(fs::is_symlink(captures / BG_FILE));
        const emu::Bytes target = read_file((work / "target.bin").string());
        EXPECT_TRUE(std::string(target.begin(), target.end()) == PRECIOUS)
            << "the link's target was written";
        EXPECT_FALSE(fs::exists(work / "absent.bin"));
    }
    if (row.out == OutDir::Missing) {
        EXPECT_FALSE(fs::exists(captures)) << "the tool created the output folder";
    }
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
    const fs::path work = fresh_work_dir();
    prepare_output(row, work);
    ToolSetup setup;
    setup.modules = row.modules;
    setup.input = row.input;
    setup.input_data = row.input_data;
    setup.drop_dac = row.drop_dac;
    setup.make_output_dir = false;
    if (row.enter_delay_ms >= 0) {
        setup.input_after = PROMPT_PALM;
        setup.input_delay_ms = row.enter_delay_ms;
        setup.input_stays_open = true;
        // A tool that waits for ever for its prompt to leave, or for a second read, is ended
        // well before ctest would end the whole test.
        setup.kill_after_ms = 30000;
    }
    if (row.init_fails) {
        setup.args = {"-c", ONE_FREE_DESCRIPTOR, "one-free-descriptor", setup.program};
        setup.program = "bash";
    }
    // With no umask a mode of the tool's own shows whole.
    const mode_t umask_before = ::umask(0);
    const ToolRun run = run_tool(setup, work.string());
    ::umask(umask_before);
    SCOPED_TRACE("module traffic:\n" + event_log(run.events, run.origin) + "transcript:\n" +
                 run.transcript);
    check_output_folder(row, work);
    RowResult result = row_result(run);
    result.umask = 0;
    if (row.enter_delay_ms >= 0) {
        result.enter_time = run.input_time;
    }
    check_row(row, result);
}

// The sleeps the tool's own thread asks the system for, in milliseconds and in order, from an
// strace log of the run (other threads, and the zero-length yields of umockdev's preload
// library, left out).
std::vector<long> tool_sleeps(const std::string& trace)
{
    static const std::regex sleep_call(
        R"(^(\d+) +(clock_)?nanosleep\(.*\{tv_sec=(\d+), tv_nsec=(\d+)\})");
    std::vector<long> sleeps;
    std::string tool_pid;
    for (const std::string& line : lines_of(trace)) {
        std::smatch m;
        if (!std::regex_search(line, m, sleep_call)) {
            continue;
        }
        if (tool_pid.empty()) {
            tool_pid = m[1];  // the first thread to sleep is the tool's main thread
        }
        const long ms = std::stol(m[3]) * 1000 + std::stol(m[4]) / 1000000;
        if (m[1] == tool_pid && ms > 0) {
            sleeps.push_back(ms);
        }
    }
    return sleeps;
}

// Each of the five waits is exactly the one the sequence asks for. Measured from outside, a wait
// can only be bounded loosely (a loaded machine delays the next transfer by a while); what the
// tool asks the system for is exact, whatever the load. The values are stated here on purpose,
// not taken from the tool's header.
TEST(ToolWaits, EachWaitIsAskedForExactly)
{
    const fs::path work = fresh_work_dir();
    const std::string trace = (work / "sleeps.trace").string();
    ToolSetup setup;
    setup.modules = {emu::reference_module()};
    // A sanitized build's leak check cannot run under ptrace; the other tests hold leaks.
    setup.args = {"-f",         "-qq",
                  "-e",         "trace=nanosleep,clock_nanosleep",
                  "-E",         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                  "-o",         trace,
                  setup.program};
    setup.program = STRACE;
    const ToolRun run = run_tool(setup, work.string());
    ASSERT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(tool_sleeps(read_text(trace)), (std::vector<long>{1000, 500, 1500, 3000, 100}));
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(fault_rows()),
                         [](const ::testing::TestParamInfo<Row>& instance) {
                             return instance.param.name;
                         });

}  // namespace ffc_test
