// What the operator gives usb_ffc besides the module: arguments, answered or refused before the
// module or a capture file is touched, and keys typed at a terminal, of which only an Enter
// pressed after the palm prompt takes the hand frame. The real binary against the reference
// module; the terminal is a real pseudo-terminal pair, driven from this test.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module.h"
#include "run.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using ffc_test::lines_of;

const std::string PALM_PROMPT = ">>> 手掌放镜头前,回车抓帧";

void write_file(const fs::path& path, const emu::Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// ---- arguments ------------------------------------------------------------------------------

struct ArgumentRow {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_lines;  // lines standard output must hold (all of it, if exact)
    bool exact;
    std::string error;  // all of standard error
};

std::string refused(const std::string& argument)
{
    return "usb_ffc: unexpected argument \"" + argument +
           "\": a run takes none (usb_ffc --help, usb_ffc --version)\n";
}

std::vector<ArgumentRow> argument_rows()
{
    const std::string hand = std::string("  ") + ffc_test::OUTPUT_DIR + "/" + ffc_test::HAND_FILE;
    const std::string bg = std::string("  ") + ffc_test::OUTPUT_DIR + "/" + ffc_test::BG_FILE;
    const std::vector<std::string> usage = {"Usage: usb_ffc [--help | --version]", hand, bg,
                                            "More: man usb_ffc"};
    const std::vector<std::string> version = {"usb_ffc " USB_FFC_VERSION};
    return {
        {"--help", {"--help"}, 0, usage, false, ""},
        {"-h", {"-h"}, 0, usage, false, ""},
        {"--version", {"--version"}, 0, version, true, ""},
        {"-V", {"-V"}, 0, version, true, ""},
        {"an unknown option", {"--bogus"}, 2, {}, true, refused("--bogus")},
        {"a word", {"now"}, 2, {}, true, refused("now")},
        {"two words: the first is named", {"x", "y"}, 2, {}, true, refused("x")},
        {"--help with more", {"--help", "extra"}, 2, {}, true, refused("extra")},
        {"--version twice", {"--version", "--version"}, 2, {}, true, refused("--version")},
        {"an empty argument", {""}, 2, {}, true, refused("")},
        {"a lone dash", {"-"}, 2, {}, true, refused("-")},
        // Shown escaped, so that the refusal cannot drive the terminal or forge a line.
        {"a terminal's escape sequence",
         {"\x1b[2J\x1b]0;owned\x07"},
         2,
         {},
         true,
         refused("\\x1b[2J\\x1b]0;owned\\x07")},
        {"a line feed",
         {"x\nsaved /tmp/f2_hand.bin (cnt=1)"},
         2,
         {},
         true,
         refused("x\\nsaved /tmp/f2_hand.bin (cnt=1)")},
    };
}

// With a module attached and the last run's captures in the output folder: each argument is
// answered or refused, and the module is never opened, libusb never started (LIBUSB_DEBUG would
// log its start on standard error) and the captures stay as they were.
TEST(ToolArguments, AnsweredOrRefusedWithoutTouchingModuleOrFiles)
{
    ::setenv("LIBUSB_DEBUG", "4", 1);
    for (const ArgumentRow& row : argument_rows()) {
        SCOPED_TRACE(row.name);
        const std::string work = ffc_test::fresh_work_dir();
        const fs::path captures = fs::path(work) / "captures";
        fs::create_directories(captures);
        const emu::Bytes earlier(38456, 0x5C);
        for (const char* name : {ffc_test::HAND_FILE, ffc_test::BG_FILE}) {
            write_file(captures / name, earlier);
        }
        emu::RunOptions o;
        o.argv = {FFC_BINARY};
        o.argv.insert(o.argv.end(), row.args.begin(), row.args.end());
        o.input = emu::RunOptions::Input::Data;
        o.input_data = "\n";
        o.capture_output = true;
        o.capture_error = true;
        o.cwd = work;
        o.kill_after_ms = 60000;
        const emu::TestbedRun m = emu::run_with_modules({emu::reference_module()}, o);

        EXPECT_EQ(m.result.status, row.status);
        EXPECT_EQ(m.result.error, row.error);
        const std::vector<std::string> lines = lines_of(m.result.output);
        if (row.exact) {
            EXPECT_EQ(lines, row.out_lines) << m.result.output;
        }
        for (const std::string& line : row.out_lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "missing line\n"
                                                                                << line << "\nin\n"
                                                                                << m.result.output;
        }
        EXPECT_TRUE(m.result.output.empty() || m.result.output.back() == '\n');
        EXPECT_TRUE(m.events.empty()) << "the module was opened";
        EXPECT_EQ(ffc_test::names_in(captures.string()),
                  (std::set<std::string>{ffc_test::BG_FILE, ffc_test::HAND_FILE}));
        for (const char* name : {ffc_test::HAND_FILE, ffc_test::BG_FILE}) {
            EXPECT_EQ(ffc_test::read_file((captures / name).string()), earlier) << name;
        }
    }
    ::unsetenv("LIBUSB_DEBUG");
}

// Standard output on a full disk: --help and --version say on standard error that the text
// could not be written, and end with status 1, so that a script does not take it as written.
TEST(ToolArguments, AnswerThatCannotBeWrittenIsAFailure)
{
    for (const char* argument : {"--help", "--version", "-h", "-V"}) {
        SCOPED_TRACE(argument);
        emu::RunOptions o;
        o.argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh", FFC_BINARY, argument};
        o.input = emu::RunOptions::Input::Data;
        o.capture_error = true;
        o.kill_after_ms = 60000;
        const emu::RunResult r = emu::run_program(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error, "usb_ffc: cannot write to standard output: No space left on device\n");
    }
}

// ---- closed standard streams ----------------------------------------------------------------

// Whether one of the descriptors in the folder fds (/proc/PID/fd) is open on a USB device node.
bool holds_module_node(const std::string& fds)
{
    std::error_code error;
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        std::error_code gone;
        if (fs::read_symlink(it->path(), gone).string().find("/dev/bus/usb/") !=
            std::string::npos) {
            return true;
        }
    }
    return false;
}

// Started with standard input, output or error closed: the number is taken by /dev/null before
// libusb starts, never by libusb's event descriptor (whose counter the palm prompt's read would
// take, or into which the transcript would go); the run goes through as usual.
TEST(ClosedStandardStreams, TakenByTheNullDeviceNotByLibusb)
{
    for (const int fd : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        ffc_test::ToolSetup setup;
        setup.modules = {emu::reference_module()};
        setup.args = {"-c", "exec \"$@\" " + std::to_string(fd) + ">&-", "sh", setup.program};
        setup.program = "/bin/sh";
        std::string seen;
        std::thread look;
        setup.on_start = [&](pid_t pid) {
            look = std::thread([&seen, fd, pid] {
                // Once the tool runs (the shell has made way for it) and libusb has opened the
                // module, however long that takes.
                const std::string proc = "/proc/" + std::to_string(pid);
                const std::string fds = proc + "/fd";
                const fs::path tool = fs::canonical(FFC_BINARY);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                std::error_code gone;
                while (!(fs::read_symlink(proc + "/exe", gone) == tool && holds_module_node(fds)) &&
                       std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::error_code error;
                seen = fs::read_symlink(fds + "/" + std::to_string(fd), error).string();
            });
        };
        const ffc_test::ToolRun run = ffc_test::run_tool(setup);
        if (look.joinable()) {
            look.join();
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(seen, "/dev/null");
        EXPECT_TRUE(run.file(ffc_test::HAND_FILE).has_value());
        EXPECT_TRUE(run.file(ffc_test::BG_FILE).has_value());
        EXPECT_EQ(run.of(emu::Event::Type::Submit, 0x03).size(), 4U) << "four command writes";
    }
}

// ---- a terminal -----------------------------------------------------------------------------

// A pseudo-terminal pair: the tool gets the slave as standard input and output, as it would get
// a terminal; this test types at the master and reads what the tool prints from it.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            return;
        }
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
            // Line by line as at a shell's prompt, but without the echo of the keys, so that
            // the master reads the tool's lines alone.
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(slave, TCSANOW, &t);
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty()
    {
        if (slave >= 0) {
            ::close(slave);
        }
        if (master >= 0) {
            ::close(master);
        }
    }
};

// Standard input and output of this process on another file while it lives, so that a program
// started meanwhile inherits them.
struct StandardStreamsOn {
    int saved_in = ::dup(STDIN_FILENO);
    int saved_out = ::dup(STDOUT_FILENO);
    explicit StandardStreamsOn(int fd)
    {
        std::fflush(stdout);
        ::dup2(fd, STDIN_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    StandardStreamsOn(const StandardStreamsOn&) = delete;
    StandardStreamsOn& operator=(const StandardStreamsOn&) = delete;
    ~StandardStreamsOn()
    {
        ::dup2(saved_in, STDIN_FILENO);
        ::dup2(saved_out, STDOUT_FILENO);
        ::close(saved_in);
        ::close(saved_out);
    }
};

// The operator at the terminal: an Enter 0.8 s after the start, long before the palm prompt,
// then, a second after the prompt has appeared and once the tool reads (its flush of what was
// typed ahead done, however slow the machine), the Enter that is meant for it.
struct Operator {
    static constexpr int EARLY_MS = 800;
    static constexpr int AFTER_PROMPT_MS = 1000;
    std::mutex lock;
    std::string screen;
    bool prompt_before_early = false;  // the prompt was out already: the test proves nothing
    bool prompt_seen = false;
    emu::Clock::time_point early_at{};
    emu::Clock::time_point prompt_at{};
    emu::Clock::time_point enter_at{};
    std::atomic<bool> done{false};
    std::atomic<pid_t> tool{0};

    // Reads the master until done; types the two Enters at their times.
    void run(int master, emu::Clock::time_point start)
    {
        bool early_typed = false;
        bool enter_typed = false;
        while (!done) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char chunk[512];
                const ssize_t n = ::read(master, chunk, sizeof chunk);
                if (n > 0) {
                    const std::lock_guard<std::mutex> hold(lock);
                    screen.append(chunk, static_cast<std::size_t>(n));
                    if (!prompt_seen && screen.find(PALM_PROMPT) != std::string::npos) {
                        prompt_seen = true;
                        prompt_at = emu::Clock::now();
                    }
                }
            }
            const auto now = emu::Clock::now();
            if (!early_typed && now - start >= std::chrono::milliseconds(EARLY_MS)) {
                const std::lock_guard<std::mutex> hold(lock);
                prompt_before_early = prompt_seen;
                early_at = now;
                early_typed = ::write(master, "\n", 1) == 1;
            }
            if (early_typed && !enter_typed && prompt_seen &&
                now - prompt_at >= std::chrono::milliseconds(AFTER_PROMPT_MS) &&
                ffc_test::reads_standard_input(tool)) {
                enter_at = now;
                enter_typed = ::write(master, "\n", 1) == 1;
            }
        }
    }
};

TEST(TypedAhead, OnlyAnEnterAfterThePalmPromptTakesTheHandFrame)
{
    const Pty pty;
    ASSERT_GE(pty.slave, 0) << "no pseudo-terminal";
    const std::string work = ffc_test::fresh_work_dir();
    fs::create_directories(fs::path(work) / "captures");
    emu::RunOptions o;
    o.argv = {FFC_BINARY};
    o.input = emu::RunOptions::Input::Inherit;
    o.capture_error = true;
    o.cwd = work;
    // Standard input stays open: a tool that does not take the Enter after the prompt waits
    // for a third one until it is killed.
    o.kill_after_ms = 30000;

    Operator op;
    o.on_start = [&op](pid_t pid) { op.tool = pid; };
    const auto start = emu::Clock::now();
    std::thread typist([&op, &pty, start] { op.run(pty.master, start); });
    emu::TestbedRun m;
    {
        const StandardStreamsOn terminal(pty.slave);
        m = emu::run_with_modules({emu::reference_module()}, o);
    }
    // What the tool printed last is read before the typist stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    op.done = true;
    typist.join();

    std::string transcript = op.screen;
    transcript.erase(std::remove(transcript.begin(), transcript.end(), '\r'), transcript.end());
    SCOPED_TRACE("transcript:\n" + transcript);
    ASSERT_FALSE(op.prompt_before_early) << "the palm prompt came before the early Enter";
    ASSERT_NE(op.early_at, emu::Clock::time_point{});
    ASSERT_NE(op.enter_at, emu::Clock::time_point{}) << "the palm prompt never came";
    EXPECT_FALSE(m.result.killed) << "the Enter after the prompt was not taken";
    EXPECT_EQ(m.result.status, 0);
    EXPECT_EQ(m.result.error, "");
    const std::vector<std::string> lines = lines_of(transcript);
    EXPECT_NE(std::find(lines.begin(), lines.end(), PALM_PROMPT), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("saved ") + ffc_test::OUTPUT_DIR + "/" + ffc_test::HAND_FILE +
                            " (cnt=1)"),
              lines.end());

    // On the wire: the hand capture's first read on the frame stream follows the Enter typed
    // after the prompt, not the prompt itself.
    const std::vector<emu::Event> frame_reads =
        ffc_test::events_of(m.events, emu::Event::Type::Submit, 0x81);
    ASSERT_FALSE(frame_reads.empty());
    EXPECT_GT(frame_reads.front().time, op.enter_at)
        << "the hand capture began "
        << std::chrono::duration<double, std::milli>(op.enter_at - frame_reads.front().time).count()
        << " ms before the Enter meant for it";
    EXPECT_GT(frame_reads.front().time, op.prompt_at + std::chrono::milliseconds(900));
}

}  // namespace
