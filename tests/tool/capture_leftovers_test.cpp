// The clean-up of interrupted saves: the real usb_ffc binary on the reference module, with
// entries planted in its capture folder. A save writes a new file named for the boot and the
// machine it runs on beside its capture; a run removes, before its first command, the new
// files that a power cut left in an earlier boot of this machine, and nothing else. One table
// holds every condition, each entry kept or removed; then the same with the clocks stepped (a
// time namespace) while another run saves into the folder, a rename onto an entry in the moment
// after it was looked at, and the bound on what one run looks at.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t CAPTURE_BYTES = 38456;
constexpr uid_t OTHER_UID = 65533;

// This boot's identity as the kernel gives it, without its dashes.
std::string this_boot()
{
    std::string id = ffc_test::read_text("/proc/sys/kernel/random/boot_id");
    std::string digits;
    for (const char c : id) {
        if (c != '-' && c != '\n') {
            digits += c;
        }
    }
    return digits;
}

// Another boot: this one's with its first digit changed.
std::string earlier_boot()
{
    std::string id = this_boot();
    id[0] = id[0] == '0' ? '1' : '0';
    return id;
}

// The machine's name as the names hold it: FNV-1a (64 bits) of the node name, 16 digits.
std::string this_host()
{
    utsname system = {};
    ::uname(&system);
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char* c = system.nodename; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string other_host()
{
    std::string host = this_host();
    host[15] = host[15] == '0' ? '1' : '0';
    return host;
}

// ".NAME.BOOT-HOST-PID-NONCE.tmp" as a save names its new file.
std::string new_file_name(const std::string& name, const std::string& boot, const std::string& host,
                          const std::string& pid = "4242", const std::string& nonce = "0123abcd")
{
    return "." + name + "." + boot + "-" + host + "-" + pid + "-" + nonce + ".tmp";
}

// A leftover of an earlier boot of this machine, for the hand capture.
std::string leftover(const std::string& pid = "4242", const std::string& nonce = "0123abcd")
{
    return new_file_name(ffc_test::HAND_FILE, earlier_boot(), this_host(), pid, nonce);
}

enum class Kind { File, Symlink, Fifo, Folder, SecondLink };

struct Planted {
    const char* what;
    std::string name;
    bool removed;
    Kind kind = Kind::File;
    std::size_t size = CAPTURE_BYTES;
    bool others = false;  // another user's
    bool dated_2020 = false;
};

void plant(const fs::path& folder, const Planted& p)
{
    const fs::path at = folder / p.name;
    switch (p.kind) {
        case Kind::File: std::ofstream(at, std::ios::binary) << std::string(p.size, 'L'); break;
        case Kind::Symlink: fs::create_symlink("f2_hand.bin", at); break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); break;
        case Kind::Folder: fs::create_directory(at); break;
        case Kind::SecondLink:
            std::ofstream(folder / "keep.bin", std::ios::binary) << std::string(p.size, 'K');
            fs::create_hard_link(folder / "keep.bin", at);
            break;
    }
    if (p.others) {
        ASSERT_EQ(::lchown(at.c_str(), OTHER_UID, OTHER_UID), 0);
    }
    if (p.dated_2020) {
        const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
}

std::vector<Planted> planted_rows()
{
    const std::string hand = ffc_test::HAND_FILE;
    const std::string bg = ffc_test::BG_FILE;
    const std::string earlier = earlier_boot();
    const std::string host = this_host();
    return {
        // Removed: the sweep runs, for both captures, whatever the file's times or length.
        {"a leftover of an earlier boot", leftover(), true},
        {"the background capture's", new_file_name(bg, earlier, host, "77", "89abcdef"), true,
         Kind::File, 1000},
        {"an empty one", leftover("5"), true, Kind::File, 0},
        {"written now, in this boot", leftover("6"), true, Kind::File, 10},
        {"a ten-digit process id", leftover("4294967295"), true},
        // Kept: of this boot, whatever its times say; another machine's.
        {"this boot's", new_file_name(hand, this_boot(), host), false},
        {"this boot's, dated 2020", new_file_name(hand, this_boot(), host, "7"), false, Kind::File,
         10, false, true},
        {"another machine's", new_file_name(hand, earlier, other_host()), false},
        // Kept: a name that is not exactly one a save gives.
        {"more after .tmp", leftover() + "X", false},
        {"a tilde after .tmp", leftover() + "~", false},
        {"ending in .tm", leftover().substr(0, leftover().size() - 1), false},
        {"an upper-case nonce", leftover("4242", "0123ABCD"), false},
        {"a nonce of seven digits", leftover("4242", "0123abc"), false},
        {"a nonce of nine digits", leftover("4242", "0123abcde"), false},
        {"a nonce that is not hexadecimal", leftover("4242", "0123abcg"), false},
        {"no process id", leftover(""), false},
        {"an eleven-digit process id", leftover("42949672950"), false},
        {"a boot of 31 digits", new_file_name(hand, earlier.substr(1), host), false},
        {"an upper-case boot", new_file_name(hand, "ABCDEF" + earlier.substr(6), host), false},
        {"a host of 15 digits", new_file_name(hand, earlier, host.substr(1)), false},
        {"the name without boot and machine", "." + hand + ".4242-0123abcd.tmp", false},
        {"no leading dot", leftover().substr(1), false},
        {"another file's", new_file_name("f2_other.bin", earlier, host), false},
        {"the capture's name without its end", new_file_name("f2_hand", earlier, host), false},
        // Kept: not a plain file of this user's with one link, no longer than a capture.
        {"one byte longer than a capture", leftover("8"), false, Kind::File, CAPTURE_BYTES + 1},
        {"another user's", leftover("9"), false, Kind::File, 10, true},
        {"a second link to a file", leftover("10"), false, Kind::SecondLink, 10},
        {"a symbolic link", leftover("11"), false, Kind::Symlink},
        {"a FIFO", leftover("12"), false, Kind::Fifo},
        {"a folder", leftover("13"), false, Kind::Folder},
    };
}

ffc_test::ToolSetup reference_setup()
{
    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    return setup;
}

// The names in folder after a run, but the two captures.
std::set<std::string> left_in(const fs::path& folder)
{
    std::set<std::string> names = ffc_test::names_in(folder.string());
    names.erase(ffc_test::HAND_FILE);
    names.erase(ffc_test::BG_FILE);
    return names;
}

void expect_saved(const ffc_test::ToolRun& run)
{
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_NE(run.transcript.find("saved /proc/self/cwd/captures/f2_hand.bin (cnt="),
              std::string::npos)
        << run.transcript;
    EXPECT_NE(run.transcript.find("saved /proc/self/cwd/captures/f2_bg.bin (cnt="),
              std::string::npos)
        << run.transcript;
}

bool is_root()
{
    return ::geteuid() == 0;
}

TEST(CaptureLeftovers, OnlyAnEarlierBootsNewFilesOfThisUserAreRemoved)
{
    if (!is_root()) {
        GTEST_SKIP() << "needs root (to plant another user's entry)";
    }
    const std::string work = ffc_test::fresh_work_dir();
    const fs::path captures = fs::path(work) / "captures";
    fs::create_directories(captures);
    const std::vector<Planted> rows = planted_rows();
    std::set<std::string> kept = {"keep.bin"};
    for (const Planted& p : rows) {
        plant(captures, p);
        if (!p.removed) {
            kept.insert(p.name);
        }
    }
    const ffc_test::ToolRun run = ffc_test::run_tool(reference_setup(), work);
    expect_saved(run);
    const std::set<std::string> after = left_in(captures);
    for (const Planted& p : rows) {
        EXPECT_EQ(after.count(p.name) == 0, p.removed)
            << p.what << " (" << p.name << ") " << (p.removed ? "kept" : "removed");
        if (!p.removed && p.kind == Kind::File) {
            EXPECT_EQ(ffc_test::read_text((captures / p.name).string()), std::string(p.size, 'L'))
                << p.what;
        }
    }
    EXPECT_EQ(after, kept);
}

// A run whose clocks say the system started a moment ago (a time namespace whose boot clock is
// set back to about a second: as after a wall clock stepped forward, the files written before
// look older than the boot), while another run saves into the same folder: of this boot's new
// files, under either name a save gives, nothing is removed, and both runs save both captures.
TEST(CaptureLeftovers, SteppedClocksRemoveNothingOfThisBoot)
{
    if (!is_root()) {
        GTEST_SKIP() << "needs root (for a time namespace)";
    }
    const std::string work = ffc_test::fresh_work_dir();
    const fs::path captures = fs::path(work) / "captures";
    fs::create_directories(captures);
    const std::vector<std::string> of_this_boot = {
        new_file_name(ffc_test::HAND_FILE, this_boot(), this_host()),
        new_file_name(ffc_test::BG_FILE, this_boot(), this_host(), "7", "89abcdef"),
        "." + std::string(ffc_test::HAND_FILE) + ".4242-0123abcd.tmp",
        "." + std::string(ffc_test::BG_FILE) + ".4243-0123abcd.tmp"};
    for (const std::string& name : of_this_boot) {
        std::ofstream(captures / name, std::ios::binary) << std::string(100, 'L');
    }
    const std::string earlier = leftover();
    std::ofstream(captures / earlier, std::ios::binary) << std::string(100, 'L');
    // Older than the boot as the namespace's clocks tell it, by the time the run saves.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    ffc_test::ToolSetup setup = reference_setup();
    setup.args = {"--time",
                  "--boottime",
                  std::to_string(-(static_cast<long>(uptime) - 1)),
                  "--monotonic",
                  std::to_string(-(static_cast<long>(uptime) - 1)),
                  setup.program};
    setup.program = "unshare";
    emu::RunResult second;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        second = ffc_test::run_captured({FFC_LAUNCHER, "--", FFC_BINARY}, work, "\n");
    });
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, work);
    other.join();
    expect_saved(run);
    EXPECT_EQ(second.status, 0) << second.output << second.error;
    EXPECT_NE(second.output.find("saved /proc/self/cwd/captures/f2_hand.bin"), std::string::npos)
        << second.output;
    EXPECT_NE(second.output.find("saved /proc/self/cwd/captures/f2_bg.bin"), std::string::npos)
        << second.output;
    const std::set<std::string> after = left_in(captures);
    for (const std::string& name : of_this_boot) {
        EXPECT_EQ(after.count(name), 1U) << name << " of this boot removed";
    }
    EXPECT_EQ(after.count(earlier), 0U) << "the earlier boot's leftover kept: no sweep ran";
}

// Another file renamed onto a leftover's name just after the run looked at the leftover: the
// name no longer refers to what was checked, and the file renamed in is kept.
TEST(CaptureLeftovers, AFileRenamedOntoALeftoverAfterTheLookIsKept)
{
    const std::string work = ffc_test::fresh_work_dir();
    const fs::path captures = fs::path(work) / "captures";
    fs::create_directories(captures);
    const std::string name = leftover();
    std::ofstream(captures / name, std::ios::binary) << std::string(100, 'L');
    const std::string precious = "the user's own file, renamed here by another program\n";
    std::ofstream(captures / "precious.txt", std::ios::binary) << precious;

    ffc_test::ToolSetup setup = reference_setup();
    setup.args = {
        "-c",
        "export LD_PRELOAD=\"" FFC_SYSCALL_FAULTS ":$LD_PRELOAD\" FFC_FAULT_RENAME_AFTER_STAT=\"" +
            name.substr(0, 20) + ":" + (captures / "precious.txt").string() + "\"; exec \"$@\"",
        "sh", setup.program};
    setup.program = "/bin/sh";
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, work);
    expect_saved(run);
    EXPECT_FALSE(fs::exists(captures / "precious.txt")) << "the rename did not happen";
    EXPECT_EQ(ffc_test::read_text((captures / name).string()), precious)
        << "the file renamed in was removed";
}

// A folder with more of a leftover's names than one run looks at: each run removes a bounded
// number, and a run later removes more.
TEST(CaptureLeftovers, ARunLooksAtABoundedNumberOfEntries)
{
    const std::string work = ffc_test::fresh_work_dir();
    const fs::path captures = fs::path(work) / "captures";
    fs::create_directories(captures);
    constexpr int PLANTED = 100;
    for (int i = 0; i < PLANTED; ++i) {
        std::ofstream(captures / leftover(std::to_string(1000 + i)), std::ios::binary) << "L";
    }
    const ffc_test::ToolRun run = ffc_test::run_tool(reference_setup(), work);
    expect_saved(run);
    EXPECT_EQ(left_in(captures).size(), static_cast<std::size_t>(PLANTED - 64));
}

}  // namespace
