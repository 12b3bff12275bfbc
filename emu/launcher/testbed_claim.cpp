#include "testbed_claim.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace emu {

namespace {

constexpr const char* PREFIX = "ffc_emu.";
constexpr const char* TESTBED_PREFIX = "umockdev.";  // umockdev's name for its folders
constexpr const char* NAME_FILE = "testbed";
// The room a testbed takes for each of its modules: a dozen small files and folders, about
// 44 KiB on a file system of 4 KiB blocks, and as many inodes, with a margin. A file system
// with less free is found out here, before umockdev, which ends the process when a write fails,
// makes anything.
constexpr unsigned long long ROOM_PER_MODULE = 64 * 1024;
constexpr unsigned long long FILES_PER_MODULE = 32;
// And a block actually written: a file system that says it has room but takes nothing (read
// only, a quota) refuses it, where a file size limit of a few KiB does not.
constexpr std::size_t PROBE_BYTES = 512;

std::string temporary_folder()
{
    const char* tmpdir = std::getenv("TMPDIR");  // where GLib, and so umockdev, makes its folders
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// The process id in a name PREFIX + digits + "." + six characters, or -1.
long claim_pid(const std::string& name)
{
    const std::size_t prefix = std::strlen(PREFIX);
    if (name.compare(0, prefix, PREFIX) != 0) {
        return -1;
    }
    const std::size_t dot = name.find('.', prefix);
    if (dot == std::string::npos || dot == prefix || dot - prefix > 10 || name.size() != dot + 7 ||
        name.find_first_not_of("0123456789", prefix) != dot) {
        return -1;
    }
    return std::strtol(name.c_str() + prefix, nullptr, 10);
}

bool owned_folder(int dir, const std::string& name)
{
    struct stat st = {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

// The testbed folder a claim names: umockdev.XXXXXX, a name in the same folder, or "".
std::string claimed_testbed(int dir, const std::string& claim)
{
    const std::string file = claim + "/" + NAME_FILE;
    const int fd = ::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    char name[64] = {};
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    const std::string text = n > 0 ? std::string(name, static_cast<std::size_t>(n)) : "";
    const std::size_t prefix = std::strlen(TESTBED_PREFIX);
    if (text.size() != prefix + 6 || text.compare(0, prefix, TESTBED_PREFIX) != 0 ||
        text.find_first_of("/.", prefix) != std::string::npos) {
        return "";
    }
    return text;
}

// Claims of ended launchers of this user under parent, and the testbeds they name, removed
// without following a link.
void remove_leftovers(const std::string& parent)
{
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const long pid = claim_pid(name);
        if (pid <= 0 || pid == ::getpid() || !owned_folder(::dirfd(dir), name) ||
            !process_ended(pid)) {
            continue;
        }
        const std::string testbed = claimed_testbed(::dirfd(dir), name);
        if (!testbed.empty() && owned_folder(::dirfd(dir), testbed)) {
            stale.push_back(parent + "/" + testbed);
        }
        stale.push_back(parent + "/" + name);
    }
    ::closedir(dir);
    for (const std::string& path : stale) {
        std::error_code ignored;  // another run may be removing it too
        std::filesystem::remove_all(path, ignored);
    }
}

// What the file system of folder lacks for a testbed of modules ("" if nothing, or if it does
// not say): "N KiB free" or "N files free".
std::string room_short(const std::string& folder, std::size_t modules)
{
    struct statvfs fs = {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
        return "";  // the probe's write says what is wrong
    }
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    if (fs.f_blocks != 0 && free_bytes < ROOM_PER_MODULE * modules) {
        return std::to_string(free_bytes / 1024) + " KiB free";
    }
    if (fs.f_files != 0 && fs.f_favail < FILES_PER_MODULE * modules) {
        return std::to_string(fs.f_favail) + " files free";
    }
    return "";
}

}  // namespace

bool process_ended(long pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool TestbedClaim::make(std::size_t modules, std::string& error)
{
    const std::string where = temporary_folder();
    parent_ = where;
    remove_leftovers(where);
    if (const std::string short_of = room_short(where, std::max<std::size_t>(modules, 1));
        !short_of.empty()) {
        error = "no room for the testbed in " + where + ": " + std::strerror(ENOSPC) + " (" +
                short_of + ")";
        return false;
    }
    std::string name = where + "/" + PREFIX + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
        error = "cannot make the testbed's folder in " + where + ": " + std::strerror(errno);
        return false;
    }
    path_ = name;
    const std::string file = path_ + "/" + NAME_FILE;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int failed = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const std::vector<char> zeros(PROBE_BYTES, 0);
        const ssize_t n = ::write(fd, zeros.data(), zeros.size());
        if (n != static_cast<ssize_t>(zeros.size())) {
            failed = n < 0 ? errno : ENOSPC;
        }
        ::close(fd);
    }
    if (failed != 0) {
        error = "no room for the testbed in " + where + ": " + std::strerror(failed);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);  // nothing of the run is left
        path_.clear();
        return false;
    }
    return true;
}

void TestbedClaim::claim(const std::string& testbed_folder)
{
    const std::size_t slash = testbed_folder.rfind('/');
    const std::string name =
        slash == std::string::npos ? testbed_folder : testbed_folder.substr(slash + 1);
    const std::string file = path_ + "/" + NAME_FILE;
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::write(fd, name.data(), name.size());
        (void)n;  // a claim not written leaves a testbed for the user to remove, as before
        ::close(fd);
    }
}

void TestbedClaim::remove_with_testbed()
{
    if (path_.empty()) {
        return;
    }
    const int dir = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const std::size_t slash = path_.rfind('/');
        const std::string testbed = claimed_testbed(dir, path_.substr(slash + 1));
        if (!testbed.empty() && owned_folder(dir, testbed)) {
            std::error_code ignored;
            std::filesystem::remove_all(parent_ + "/" + testbed, ignored);
        }
        ::close(dir);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

TestbedClaim::~TestbedClaim()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace emu
