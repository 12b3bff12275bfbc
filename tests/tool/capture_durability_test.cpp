// What makes a "saved" capture last through a power cut, seen from the system calls of the real
// usb_ffc binary on the reference module (strace): the new file flushed, renamed, and then its
// folder, opened for reading, flushed before the report line; a failed flush of the folder is a
// failed save, unless the file system cannot flush a folder at all. And new files named without
// the boot and the machine, which no run takes for leftovers. (Every condition of the
// clean-up of a power cut's leftovers: capture_leftovers_test.cpp; on a real power cut: the
// kernel rig.)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"
#include "fault_rows.h"
#include "transcript.h"

namespace {

namespace fs = std::filesystem;
using emu::Bytes;
using ffc_test::CaptureOutcome;
using ffc_test::Exchange;

const std::string HAND_PATH = std::string(ffc_test::OUTPUT_DIR) + "/" + ffc_test::HAND_FILE;
const std::string BG_PATH = std::string(ffc_test::OUTPUT_DIR) + "/" + ffc_test::BG_FILE;

// The reference run under strace (the tool's own thread only: umockdev's threads are not
// followed), with these further options.
ffc_test::ToolRun traced_run(const std::string& work, const std::string& trace,
                             const std::vector<std::string>& options)
{
    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    setup.args = {"-qq", "-s", "256", "-E", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                  "-o",  trace};
    setup.args.insert(setup.args.end(), options.begin(), options.end());
    setup.args.push_back(setup.program);
    setup.program = STRACE;
    return ffc_test::run_tool(setup, work);
}

// The steps of each save in the trace, in order, by capture file name: "open folder FLAGS",
// "create", "fsync new", "rename", "fsync folder" and last "saved" (the report line). Each save
// begins at an open of the folder; descriptors are followed by number, so that each fsync is
// told apart by what it flushes.
std::map<std::string, std::vector<std::string>> save_steps(const std::string& trace)
{
    static const std::regex open_folder(
        R"re(^openat\(AT_FDCWD, "/proc/self/cwd/captures", ([A-Z_|]+)\) += (\d+))re");
    static const std::regex create(
        R"re(^openat\((\d+), "\.(f2_[a-z]+\.bin)\.[0-9a-f]{32}-[0-9a-f]{16}-\d+-[0-9a-f]{8}\.tmp", [A-Z_|]+, 0644\) += (\d+))re");
    static const std::regex rename(
        R"re(^renameat2?\((\d+), "\.f2_[a-z]+\.bin\.[^"]*", (\d+), "f2_[a-z]+\.bin"(, 0)?\) += 0)re");
    static const std::regex fsync(R"(^fsync\((\d+)\) += 0)");
    static const std::regex report(
        R"re(^write\(1, "saved? /proc/self/cwd/captures/(f2_[a-z]+\.bin))re");
    std::map<std::string, std::vector<std::string>> saves;
    std::vector<std::string> steps;
    std::string folder;
    std::string file;
    std::string name;
    for (const std::string& line : ffc_test::lines_of(trace)) {
        std::smatch m;
        if (std::regex_search(line, m, open_folder)) {
            steps = {"open folder " + m[1].str()};
            folder = m[2];
        } else if (std::regex_search(line, m, create) && m[1] == folder) {
            name = m[2];
            file = m[3];
            steps.emplace_back("create");
        } else if (std::regex_search(line, m, rename) && m[1] == folder && m[2] == folder) {
            steps.emplace_back("rename");
        } else if (std::regex_search(line, m, fsync)) {
            steps.emplace_back(m[1] == folder ? "fsync folder"
                               : m[1] == file ? "fsync new"
                                              : "fsync " + m[1].str());
        } else if (std::regex_search(line, m, report)) {
            steps.emplace_back(line.rfind("write(1, \"saved ", 0) == 0 ? "saved" : "failed");
            saves[m[1]] = steps;
            steps.clear();
        }
    }
    return saves;
}

TEST(CaptureDurability, FolderIsFlushedAfterTheRenameBeforeSaved)
{
    const std::string work = ffc_test::fresh_work_dir();
    const std::string trace = work + "/save.trace";
    const ffc_test::ToolRun run =
        traced_run(work, trace, {"-e", "trace=openat,fsync,rename,renameat,renameat2,write"});
    ASSERT_EQ(run.status, 0) << run.transcript;
    const std::string text = ffc_test::read_text(trace);
    const std::vector<std::string> expected = {
        "open folder O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY",
        "create",
        "fsync new",
        "rename",
        "fsync folder",
        "saved"};
    const std::map<std::string, std::vector<std::string>> saves = save_steps(text);
    EXPECT_EQ(saves, (std::map<std::string, std::vector<std::string>>{
                         {ffc_test::HAND_FILE, expected}, {ffc_test::BG_FILE, expected}}))
        << "the trace:\n"
        << text;
}

// The folder's flush fails (strace makes the kernel's fsync of the first save's folder, the
// tool's second fsync, return EIO): the hand capture is reported failed with that reason, the
// new file stands at the path (the rename was done), nothing else is left behind, and the
// background capture is saved as usual.
TEST(CaptureDurability, FailedFlushOfTheFolderIsAFailedSave)
{
    const std::string work = ffc_test::fresh_work_dir();
    const ffc_test::ToolRun run = traced_run(
        work, work + "/inject.trace", {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"});
    ASSERT_EQ(run.status, 0) << run.transcript;
    const ffc_test::Row reference("Reference", {emu::reference_module()});
    EXPECT_EQ(run.transcript,
              ffc_test::transcript(reference.exchanges,
                                   {CaptureOutcome::save_failed(EIO), reference.captures[1]},
                                   ffc_test::OUTPUT_DIR));
    const std::array<Bytes, 2> sent = ffc_test::capture_files_from(run.events);
    EXPECT_TRUE(run.file(ffc_test::HAND_FILE) == sent[0]) << "the new hand capture at its path";
    EXPECT_TRUE(run.file(ffc_test::BG_FILE) == sent[1]);
    EXPECT_EQ(ffc_test::names_in(work + "/captures"),
              (std::set<std::string>{ffc_test::HAND_FILE, ffc_test::BG_FILE}));
}

// The folder's flush answers that this file system cannot flush a folder (strace injects the
// answer into the first save's folder flush): the capture is complete at its path and its own
// flush succeeded, so it is saved. Any other answer is a failed save, as the row above shows for
// EIO.
TEST(CaptureDurability, AFolderFlushThisFileSystemCannotDoIsNoFailure)
{
    struct Answer {
        const char* error;
        int number;
        bool saved;
    };
    const Answer answers[] = {
        {"EINVAL", EINVAL, true},  {"EBADF", EBADF, true},    {"EOPNOTSUPP", EOPNOTSUPP, true},
        {"ENOSPC", ENOSPC, false}, {"EDQUOT", EDQUOT, false}, {"EROFS", EROFS, false},
    };
    const ffc_test::Row reference("Reference", {emu::reference_module()});
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.error);
        const std::string work = ffc_test::fresh_work_dir(a.error);
        const ffc_test::ToolRun run = traced_run(
            work, work + "/inject.trace",
            {"-e", "trace=fsync", "-e", std::string("inject=fsync:error=") + a.error + ":when=2"});
        ASSERT_EQ(run.status, 0) << run.transcript;
        EXPECT_EQ(run.transcript,
                  ffc_test::transcript(
                      reference.exchanges,
                      {a.saved ? reference.captures[0] : CaptureOutcome::save_failed(a.number),
                       reference.captures[1]},
                      ffc_test::OUTPUT_DIR));
        const std::array<Bytes, 2> sent = ffc_test::capture_files_from(run.events);
        EXPECT_TRUE(run.file(ffc_test::HAND_FILE) == sent[0]);
        EXPECT_TRUE(run.file(ffc_test::BG_FILE) == sent[1]);
    }
}

// Entries that a clean-up of leftovers must not touch: new files named without the boot and the
// machine (as a run names them where it cannot read the boot's identity, and earlier versions
// always did), and names and kinds that only resemble them. Each is as it was after a run.
TEST(CaptureDurability, TemporaryFilesOfThisBootAndLookalikesStay)
{
    const std::string work = ffc_test::fresh_work_dir();
    const fs::path captures = fs::path(work) / "captures";
    fs::create_directories(captures);
    const std::string bytes(38456, 'L');
    const std::vector<std::string> files = {
        ".f2_hand.bin.4242-0123abcd.tmp",   // the tool's own name, of this boot
        ".f2_bg.bin.1-deadbeef.tmp",        // the same for the other capture
        ".f2_hand.bin.4242-0123ABCD.tmp",   // upper-case nonce: not a name the tool gives
        ".f2_hand.bin.4242-0123abc.tmp",    // seven digits of nonce
        ".f2_hand.bin.-0123abcd.tmp",       // no PID
        ".f2_hand.bin.4242-0123abcd.tmp~",  // more after the name
        "f2_hand.bin.4242-0123abcd.tmp",    // no leading dot
        ".f2_other.bin.4242-0123abcd.tmp",  // another file's
    };
    for (const std::string& f : files) {
        std::ofstream(captures / f, std::ios::binary) << bytes;
    }
    fs::create_symlink("f2_hand.bin", captures / ".f2_hand.bin.7-00000000.tmp");
    ASSERT_EQ(::mkfifo((captures / ".f2_bg.bin.7-00000000.tmp").c_str(), 0644), 0);
    fs::create_directory(captures / ".f2_hand.bin.8-00000000.tmp");
    const std::set<std::string> before = ffc_test::names_in(captures.string());

    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, work);
    ASSERT_EQ(run.status, 0) << run.transcript;
    std::set<std::string> after = ffc_test::names_in(captures.string());
    after.erase(ffc_test::HAND_FILE);
    after.erase(ffc_test::BG_FILE);
    EXPECT_EQ(after, before);
    for (const std::string& f : files) {
        EXPECT_EQ(ffc_test::read_text((captures / f).string()), bytes) << f;
    }
    EXPECT_TRUE(run.file(ffc_test::HAND_FILE).has_value());
    EXPECT_TRUE(run.file(ffc_test::BG_FILE).has_value());
}

}  // namespace
