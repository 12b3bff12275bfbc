// Hostile entries at the capture paths: the real usb_ffc binary on the reference module, with
// something other than a plain file of its own standing where a capture file goes. One table row
// per kind of entry; each row plants it, runs the tool, and checks that the run never blocks,
// that the transcript says what became of each capture, that a saved capture is a new file of
// the tool's own holding exactly what the module sent, that an entry the tool could not replace
// is as it was, and that nothing else under the run's folder changed (no temporary file left
// behind, no file written through a link).
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool_run.h"
#include "transcript.h"

namespace {

namespace fs = std::filesystem;
using emu::Bytes;
using ffc_test::CaptureOutcome;
using ffc_test::Exchange;

// A uid and gid that are not the test's own: the owner of "another user's" entries.
constexpr uid_t OTHER_UID = 65533;
constexpr gid_t OTHER_GID = 65533;
// Owner of the shared sticky folder, as root owns /tmp and the user who runs the tool does not.
constexpr uid_t FOLDER_UID = 65534;
constexpr gid_t FOLDER_GID = 65534;
// Set for the tool's run, so that a new capture's mode shows that the umask was applied.
constexpr mode_t RUN_UMASK = 027;
constexpr mode_t NEW_CAPTURE_MODE = 0644 & ~RUN_UMASK;

const std::string PRECIOUS = "not a capture: the tool must never write this file\n";

// Where a row plants its entries: the run's folder, its captures folder and the two capture paths.
struct Place {
    fs::path work;
    fs::path captures;
    fs::path hand;
    fs::path bg;
};

void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Known bytes of capture length: an earlier capture that must outlive a failed save.
std::string earlier_capture()
{
    std::string b(38456, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<char>(0xA5U ^ (i * 13U));
    }
    return b;
}

void check(int result, const char* what)
{
    if (result != 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

// What a row needs of the machine that the test cannot do without: a reason to skip, or "".
using Need = std::function<std::string()>;

std::string needs_root()
{
    return ::geteuid() == 0 ? ""
                            : "needs root (to plant another user's entries, device nodes, mounts)";
}

// A private mount namespace of this test process: the tool, its child, inherits it, and nothing
// mounted there is seen outside; the namespace ends with the process.
void private_mounts()
{
    check(::unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "mount --make-rprivate /");
}

// A program that runs the tool (its arguments follow) with the failures of syscall_faults.cpp
// that settings choose ("export NAME=VALUE"), preloaded before umockdev's library.
std::vector<std::string> with_faults(const std::string& settings)
{
    return {
        "sh", "-c",
        "export LD_PRELOAD=\"" FFC_SYSCALL_FAULTS ":$LD_PRELOAD\"; " + settings + "; exec \"$@\"",
        "sh"};
}

struct Row {
    std::string name;
    std::function<void(const Place&)> plant;
    std::array<CaptureOutcome, 2> captures;  // hand, background
    std::vector<std::string> args;  // a program that runs the tool, and its options (empty: none)
    Need need = [] { return std::string(); };
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

std::vector<Row> rows()
{
    std::vector<Row> r;
    // A FIFO that nobody reads: opening it for writing would wait for ever, with the module
    // streaming.
    r.push_back({"Fifo",
                 [](const Place& p) {
                     check(::mkfifo(p.hand.c_str(), 0666), "mkfifo");
                     check(::mkfifo(p.bg.c_str(), 0666), "mkfifo");
                 },
                 {CaptureOutcome::saved(1), CaptureOutcome::saved(2)},
                 {}});
    // Hard links to files outside the folder: truncating the capture path would destroy them.
    r.push_back({"HardLink",
                 [](const Place& p) {
                     write_text(p.work / "linked_hand.bin", PRECIOUS);
                     write_text(p.work / "linked_bg.bin", PRECIOUS);
                     fs::create_hard_link(p.work / "linked_hand.bin", p.hand);
                     fs::create_hard_link(p.work / "linked_bg.bin", p.bg);
                 },
                 {CaptureOutcome::saved(1), CaptureOutcome::saved(2)},
                 {}});
    // Symbolic links, to an existing file and to a missing one: neither is followed.
    r.push_back({"Symlink",
                 [](const Place& p) {
                     write_text(p.work / "target.bin", PRECIOUS);
                     fs::create_symlink(p.work / "target.bin", p.hand);
                     fs::create_symlink(p.work / "absent.bin", p.bg);
                 },
                 {CaptureOutcome::saved(1), CaptureOutcome::saved(2)},
                 {}});
    // A folder cannot be replaced by a file: that save fails with the reason; the other goes on.
    r.push_back({"Directory",
                 [](const Place& p) {
                     fs::create_directory(p.hand);
                     write_text(p.hand / "inside.bin", PRECIOUS);
                 },
                 {CaptureOutcome::save_failed(EISDIR), CaptureOutcome::saved(2)},
                 {}});
    // Device nodes: a twin of /dev/full, whose writes fail, and one of /dev/null, which takes
    // every byte and keeps none.
    r.push_back({"DeviceNode",
                 [](const Place& p) {
                     check(::mknod(p.hand.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), "mknod");
                     check(::mknod(p.bg.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), "mknod");
                 },
                 {CaptureOutcome::saved(1), CaptureOutcome::saved(2)},
                 {},
                 needs_root});
    // A shared folder as /tmp is: sticky, writable by all, owned by someone else. Another user's
    // file at the hand path, writable by all, may be neither written nor replaced by the tool,
    // which runs without CAP_FOWNER (as root, CI's user, would otherwise override the sticky
    // bit); the background capture, a new entry, is made as usual.
    r.push_back({"OtherUsersFileInStickyFolder",
                 [](const Place& p) {
                     write_text(p.hand, PRECIOUS);
                     check(::chown(p.hand.c_str(), OTHER_UID, OTHER_GID), "chown");
                     check(::chmod(p.hand.c_str(), 0666), "chmod");
                     check(::chown(p.captures.c_str(), FOLDER_UID, FOLDER_GID), "chown");
                     check(::chmod(p.captures.c_str(), 01777), "chmod");
                 },
                 {CaptureOutcome::save_failed(EPERM), CaptureOutcome::saved(2)},
                 {"setpriv", "--bounding-set=-fowner"},
                 needs_root});
    // A filesystem with room for the earlier hand capture and 8 KiB more: neither new capture
    // fits. The earlier capture stays whole, and nothing partial is left.
    r.push_back({"FullFilesystem",
                 [](const Place& p) {
                     private_mounts();
                     check(::mount("ffc_full", p.captures.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                   "size=48k,mode=0755"),
                           "mount tmpfs");
                     write_text(p.hand, earlier_capture());
                 },
                 {CaptureOutcome::save_failed(ENOSPC), CaptureOutcome::save_failed(ENOSPC)},
                 {},
                 needs_root});
    // A close of the new file that reports EIO (a network filesystem that could not store the
    // data): that save fails, and the earlier capture stays as it was.
    r.push_back({"CloseReportsEio",
                 [](const Place& p) { write_text(p.hand, earlier_capture()); },
                 {CaptureOutcome::save_failed(EIO), CaptureOutcome::saved(2)},
                 with_faults("export FFC_FAULT_CLOSE_EIO=.f2_hand.bin.")});
    // Without getrandom the temporary names are foreseeable: the tool's process id (1, the first
    // of a PID namespace of its own) and the attempt. Entries planted at the first two of each
    // capture, a FIFO nobody reads and a file longer than a capture, are passed over, neither
    // waited on nor written, and both captures are saved whole.
    r.push_back({"FallbackTemporaryNamesTaken",
                 [](const Place& p) {
                     for (const char* name : {ffc_test::HAND_FILE, ffc_test::BG_FILE}) {
                         const std::string temp = "." + std::string(name) + ".1-0000000";
                         check(::mkfifo((p.captures / (temp + "0.tmp")).c_str(), 0666), "mkfifo");
                         write_text(p.captures / (temp + "1.tmp"), std::string(40000, 'x'));
                     }
                 },
                 {CaptureOutcome::saved(1), CaptureOutcome::saved(2)},
                 [] {
                     std::vector<std::string> a = {"unshare", "--pid", "--fork", "--kill-child"};
                     const auto faults = with_faults("export FFC_FAULT_NO_GETRANDOM=1");
                     a.insert(a.end(), faults.begin(), faults.end());
                     return a;
                 }(),
                 needs_root});
    return r;
}

// One entry as a test compares it: what it is, its owner, mode and inode, and its content (the
// bytes of a regular file, the target of a link, the numbers of a device). Not its link count,
// which drops when a hard link at a capture path is replaced; not its times.
std::string describe(const fs::path& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::string("absent (") + std::strerror(errno) + ")";
    }
    std::string d = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) +
                    " gid " + std::to_string(st.st_gid) + " inode " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) {
        const Bytes bytes = ffc_test::read_file(path.string());
        d += " size " + std::to_string(bytes.size()) + " bytes ";
        d += std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
    } else if (S_ISLNK(st.st_mode)) {
        d += " -> " + fs::read_symlink(path).string();
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        d += " device " + std::to_string(major(st.st_rdev)) + "," +
             std::to_string(minor(st.st_rdev));
    }
    return d;
}

// Every entry under root, by path, without following any link or reading any FIFO.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> all;
    all[root.string()] = describe(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        all[entry.path().string()] = describe(entry.path());
    }
    return all;
}

class CapturePath : public ::testing::TestWithParam<Row> {};

TEST_P(CapturePath, EntryIsReplacedOrLeftAsItWas)
{
    const Row& row = GetParam();
    const std::string skip = row.need();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const std::string work = ffc_test::fresh_work_dir();
    Place place;
    place.work = work;
    place.captures = place.work / "captures";
    place.hand = place.captures / ffc_test::HAND_FILE;
    place.bg = place.captures / ffc_test::BG_FILE;
    fs::create_directories(place.captures);
    row.plant(place);
    const auto before = snapshot(place.work);

    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    setup.make_output_dir = false;
    // A run takes about 6 s; a tool blocked on what stands at a capture path ends here.
    setup.kill_after_ms = 30000;
    if (!row.args.empty()) {
        setup.program = row.args.front();
        setup.args.assign(row.args.begin() + 1, row.args.end());
        setup.args.emplace_back(FFC_BINARY);
    }
    const mode_t saved_umask = ::umask(RUN_UMASK);
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, work);
    ::umask(saved_umask);
    SCOPED_TRACE("transcript:\n" + run.transcript);

    ASSERT_FALSE(run.killed) << "the tool blocked";
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.wall_ms, 6100 + 3000);
    std::array<Exchange, 4> echoes;
    echoes.fill(Exchange::echo(8));
    EXPECT_EQ(run.transcript, ffc_test::transcript(echoes, row.captures, ffc_test::OUTPUT_DIR));

    // Each capture path: a new file of the tool's own with the module's bytes, or the entry that
    // stood there, as it was.
    const auto after = snapshot(place.work);
    const std::array<emu::Bytes, 2> sent = ffc_test::capture_files_from(run.events);
    const fs::path paths[2] = {place.hand, place.bg};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string key = paths[i].string();
        const auto was = before.find(key);
        const auto now = after.find(key);
        if (row.captures[i].save_errno != 0) {
            EXPECT_EQ(now == after.end() ? "absent" : now->second,
                      was == before.end() ? "absent" : was->second)
                << key << " changed although its save failed";
            continue;
        }
        struct stat st = {};
        ASSERT_EQ(::lstat(key.c_str(), &st), 0) << key << ": " << std::strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << key << " is not a regular file";
        EXPECT_EQ(st.st_mode & 07777, NEW_CAPTURE_MODE) << key;
        EXPECT_EQ(st.st_uid, ::geteuid()) << key << " is not the tool's own";
        EXPECT_EQ(st.st_nlink, 1U) << key << " shares its data with another name";
        if (was != before.end()) {
            EXPECT_NE(now->second, was->second) << key;
        }
        EXPECT_TRUE(ffc_test::read_file(key) == sent[i])
            << key << " differs from what the module sent";
    }

    // Everything else, outside the two capture paths, as it was: nothing written through a
    // link, nothing new (no temporary file) and nothing gone.
    auto others = [&](std::map<std::string, std::string> all) {
        all.erase(place.hand.string());
        all.erase(place.bg.string());
        return all;
    };
    EXPECT_EQ(others(after), others(before));
}

INSTANTIATE_TEST_SUITE_P(Entries, CapturePath, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& instance) {
                             return instance.param.name;
                         });

// The build for the current folder (the Debian package's): the captures go into the folder the
// tool is started in, the report lines name it in full as the system does (through a link in
// the way too), and nothing goes anywhere else.
TEST(CurrentFolderBuild, CapturesGoWhereTheToolRunsNamedInFull)
{
    const fs::path work = ffc_test::fresh_work_dir();
    const fs::path real = work / "bench";
    const fs::path link = work / "here";
    fs::create_directories(real);
    fs::create_directory_symlink(real, link);

    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    setup.make_output_dir = false;
    setup.kill_after_ms = 30000;
    setup.program = FFC_CURRENT_DIR_BINARY;
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, link.string());
    SCOPED_TRACE("transcript:\n" + run.transcript);

    EXPECT_EQ(run.status, 0);
    std::array<Exchange, 4> echoes;
    echoes.fill(Exchange::echo(8));
    const std::array<CaptureOutcome, 2> saved = {CaptureOutcome::saved(1),
                                                 CaptureOutcome::saved(2)};
    EXPECT_EQ(run.transcript, ffc_test::transcript(echoes, saved, fs::canonical(real).string()));
    const std::array<emu::Bytes, 2> sent = ffc_test::capture_files_from(run.events);
    EXPECT_TRUE(ffc_test::read_file((real / ffc_test::HAND_FILE).string()) == sent[0]);
    EXPECT_TRUE(ffc_test::read_file((real / ffc_test::BG_FILE).string()) == sent[1]);
    EXPECT_EQ(ffc_test::names_in(real.string()),
              (std::set<std::string>{ffc_test::HAND_FILE, ffc_test::BG_FILE}));
    EXPECT_EQ(ffc_test::names_in(work.string()), (std::set<std::string>{"bench", "here"}));
}

// The build for the current folder, its folder renamed while the tool waits at the palm prompt
// and a new one made under the old name: the captures still go into the folder the tool was
// started in (now under its new name), the new folder gets nothing, and the report lines name
// the folder as it was named when the tool started.
TEST(CurrentFolderBuild, CapturesGoIntoTheFolderStartedInThoughItIsRenamed)
{
    const fs::path work = ffc_test::fresh_work_dir();
    const fs::path started = work / "bench";
    const fs::path moved = work / "bench.moved";
    fs::create_directories(started);
    const std::string named = fs::canonical(started).string();

    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    setup.make_output_dir = false;
    setup.kill_after_ms = 30000;
    setup.program = FFC_CURRENT_DIR_BINARY;
    // The folder is renamed once the tool waits at the palm prompt, long after it started in
    // it, and only then is the Enter given, through a pipe of this test's as its input: the
    // captures come after the rename however slow the machine.
    int enter[2] = {-1, -1};
    ASSERT_EQ(::pipe2(enter, O_CLOEXEC), 0);
    const int own_input = ::dup(STDIN_FILENO);
    ::dup2(enter[0], STDIN_FILENO);
    ::close(enter[0]);
    setup.input = emu::RunOptions::Input::Inherit;
    std::thread mover;
    setup.on_start = [&](pid_t pid) {
        mover = std::thread([&, pid] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!ffc_test::reads_standard_input(pid) && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            fs::rename(started, moved);
            fs::create_directory(started);
            EXPECT_EQ(::write(enter[1], "\n", 1), 1);
            ::close(enter[1]);
        });
    };
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, started.string());
    if (mover.joinable()) {
        mover.join();
    }
    ::dup2(own_input, STDIN_FILENO);
    ::close(own_input);
    SCOPED_TRACE("transcript:\n" + run.transcript);
    EXPECT_EQ(run.status, 0);
    std::array<Exchange, 4> echoes;
    echoes.fill(Exchange::echo(8));
    const std::array<CaptureOutcome, 2> saved = {CaptureOutcome::saved(1),
                                                 CaptureOutcome::saved(2)};
    EXPECT_EQ(run.transcript, ffc_test::transcript(echoes, saved, named));
    const std::array<emu::Bytes, 2> sent = ffc_test::capture_files_from(run.events);
    EXPECT_TRUE(ffc_test::read_file((moved / ffc_test::HAND_FILE).string()) == sent[0]);
    EXPECT_TRUE(ffc_test::read_file((moved / ffc_test::BG_FILE).string()) == sent[1]);
    EXPECT_EQ(ffc_test::names_in(moved.string()),
              (std::set<std::string>{ffc_test::HAND_FILE, ffc_test::BG_FILE}));
    EXPECT_EQ(ffc_test::names_in(started.string()), std::set<std::string>{})
        << "the new folder under the old name got a capture";
}

// The build for the current folder, started in folders whose names hold control characters: a
// line feed that would forge a report line, a terminal's escape sequence. The report lines show
// them escaped, each capture on its own one line; the captures go into the folder as usual.
TEST(CurrentFolderBuild, AFolderNameIsShownEscaped)
{
    struct Name {
        std::string folder;
        std::string shown;
    };
    const Name names[] = {
        {"a\nsaved /elsewhere/f2_hand.bin (cnt=1)", "a\\nsaved /elsewhere/f2_hand.bin (cnt=1)"},
        {"b\x1b[2J\x1b]0;x\x07", "b\\x1b[2J\\x1b]0;x\\x07"},
        {"用户 folder", "用户 folder"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.shown);
        const fs::path work = ffc_test::fresh_work_dir();
        const fs::path folder = work / n.folder;
        fs::create_directories(folder);
        ffc_test::ToolSetup setup;
        setup.modules = {emu::reference_module()};
        setup.make_output_dir = false;
        setup.kill_after_ms = 30000;
        setup.program = FFC_CURRENT_DIR_BINARY;
        const ffc_test::ToolRun run = ffc_test::run_tool(setup, folder.string());
        EXPECT_EQ(run.status, 0);
        std::array<Exchange, 4> echoes;
        echoes.fill(Exchange::echo(8));
        const std::array<CaptureOutcome, 2> saved = {CaptureOutcome::saved(1),
                                                     CaptureOutcome::saved(2)};
        EXPECT_EQ(run.transcript, ffc_test::transcript(
                                      echoes, saved, fs::canonical(work).string() + "/" + n.shown));
        EXPECT_EQ(ffc_test::names_in(folder.string()),
                  (std::set<std::string>{ffc_test::HAND_FILE, ffc_test::BG_FILE}));
    }
}

}  // namespace
