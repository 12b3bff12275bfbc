// What the station asks of the system (system.h), on Linux and the other POSIX systems.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system.h"

namespace station {

namespace {

// Reads errno, so it has to be called right after the call that failed, before another one can
// change it.
std::string last_error()
{
    return std::strerror(errno);
}

int fd_of(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

}  // namespace

bool make_folder(const std::string& path, bool& already, std::string& reason)
{
    already = false;
    if (::mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    // Taken before last_error(), since strerror may itself change errno. EEXIST comes for whatever
    // stands at path, a file as much as a folder; is_real_folder() tells them apart.
    already = errno == EEXIST;
    reason = last_error();
    return false;
}

bool is_real_folder(const std::string& path)
{
    // lstat looks at a link itself, so a link to a folder gives false.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool may_write_in(const std::string& path, std::string& reason)
{
    // Making or removing an entry takes both rights on a folder: write to change its list of
    // names, execute to reach through it.
    if (::access(path.c_str(), W_OK | X_OK) == 0) {
        return true;
    }
    reason = last_error();
    return false;
}

bool flush_folder(const std::string& path, std::string& what, std::string& reason)
{
    // O_DIRECTORY makes the open fail on anything but a folder. Reading rights are enough for the
    // fsync.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        what = "cannot be opened";
        reason = last_error();
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok) {
        what = "cannot be flushed to the disk";
        // Read before the close below, which could replace errno.
        reason = last_error();
    }
    ::close(fd);
    return ok;
}

bool nothing_at(const std::string& path)
{
    return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
}

bool absolute_name(const std::string& path, std::string& out, std::string& reason)
{
    char real[PATH_MAX];
    // realpath resolves every link and needs path to exist; on failure out keeps its old value.
    if (::realpath(path.c_str(), real) == nullptr) {
        reason = last_error();
        return false;
    }
    out = real;
    return true;
}

InputFile::~InputFile()
{
    if (handle_ >= 0) {
        ::close(fd_of(handle_));
    }
}

InputFile::Opened InputFile::open(const std::string& path, bool follow_links)
{
    // O_NONBLOCK: the open itself never waits on a FIFO; fstat then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                            (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const bool missing = errno == ENOENT;
        reason_ = last_error();
        return missing ? Opened::Missing : Opened::Failed;
    }
    // Kept before the checks, so that the destructor closes the descriptor when the file is
    // refused below.
    handle_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason_ = last_error();
        return Opened::Failed;
    }
    return S_ISREG(st.st_mode) ? Opened::Yes : Opened::NotRegular;
}

long InputFile::read(char* data, std::size_t len)
{
    for (;;) {
        const ssize_t got = ::read(fd_of(handle_), data, len);
        // A signal that arrives before any byte was read is no failure: the read is simply made
        // again. A count below len is passed on as it is, and 0 means the end.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            reason_ = last_error();
        }
        return static_cast<long>(got);
    }
}

AppendFile::~AppendFile()
{
    if (handle_ >= 0) {
        ::close(fd_of(handle_));
    }
}

AppendFile::Opened AppendFile::open(const std::string& path, bool& created, std::string& reason)
{
    created = false;
    // Never through a symbolic link, and O_NONBLOCK so that the open itself does not wait on a
    // FIFO, which fstat then refuses.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Opening and creating are separate steps so that created can be told truthfully. O_EXCL lets
    // the second open succeed only if this process made the file; losing that race starts over,
    // and the other process's file is then opened with created false.
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            return open(path, created, reason);  // another process made it meanwhile
        }
    }
    if (fd < 0) {
        reason = last_error();
        return Opened::Failed;
    }
    handle_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return Opened::NotRegular;
    }
    // Back to blocking writes: the line must go out whole.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return Opened::Yes;
}

bool AppendFile::tail(std::uint64_t& size, bool& whole, std::string& reason)
{
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        reason = last_error();
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    whole = true;
    // An empty file has no last byte and counts as whole. Otherwise one byte is read at size - 1:
    // for 120 bytes, the one at offset 119.
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd_of(handle_), &last, 1, st.st_size - 1) != 1) {
            reason = last_error();
            return false;
        }
        whole = last == '\n';
    }
    return true;
}

long AppendFile::append(const std::string& text, std::string& reason)
{
    // One write: with O_APPEND it lands at the end whole, after any other writer's line.
    const ssize_t wrote = ::write(fd_of(handle_), text.data(), text.size());
    if (wrote < 0) {
        reason = last_error();
    }
    // A short count is handed back and not completed here, because a second write could land
    // behind another writer's line. append_line() compares the count with the text's size.
    return static_cast<long>(wrote);
}

bool AppendFile::flush(std::string& reason)
{
    if (::fsync(fd_of(handle_)) == 0) {
        return true;
    }
    reason = last_error();
    return false;
}

bool AppendFile::close(std::string& reason)
{
    const int fd = fd_of(handle_);
    // Forgotten before the close and whatever its result, so that the destructor cannot close the
    // same number again after the system has given it to another file.
    handle_ = -1;
    if (::close(fd) == 0) {
        return true;
    }
    reason = last_error();
    return false;
}

const char* const TOOL_FILE_NAME = "usb_ffc";

std::string own_folder_name()
{
    char self[PATH_MAX];
    // readlink adds no terminating NUL, so the string below is built from the returned length.
    // Where /proc is absent the call fails and the result is "".
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "";
    }
    const std::string path(self, static_cast<std::size_t>(length));
    // Keeps the last '/': "/opt/st/station" gives "/opt/st/".
    return path.substr(0, path.rfind('/') + 1);
}

std::string on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Equality is let in for an empty entry at the end: in "/bin:" the second round starts at 5,
    // the size, and gives an empty dir. After the last entry start is size + 1, which ends the
    // loop.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string dir = dirs.substr(start, end - start);
        // An empty entry on the PATH means the current folder. Folders are tried in order and the
        // first match wins.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (is_program(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool names_a_path(const std::string& name)
{
    return name.find('/') != std::string::npos;
}

bool is_program(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

// POSIX streams do not translate line feeds, so there is nothing to switch.
void bytes_as_they_are() {}

std::string host_name()
{
    // Zeroed, with the last byte withheld from gethostname, so the name ends in a NUL even if it
    // was cut short.
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? host : "";
}

std::string usb_node(int bus, int address)
{
#ifdef __linux__
    if (bus <= 0 || address <= 0) {
        return "";
    }
    char node[48];
    // Each number is padded to three digits: bus 1, address 7 gives "/dev/bus/usb/001/007". Two
    // ten-digit numbers would still fit in node.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    return node;
#else
    (void)bus;
    (void)address;
    return "";
#endif
}

bool may_open_node(const std::string& path, std::string& reason)
{
    // access(2) puts the kernel the question of the library's open(O_RDWR): the mode bits, the
    // ACL (udev's uaccess gives the seated user one), the capabilities. It asks it for the real
    // user, which is the station's own (it is not installed set-user-ID). An open itself would
    // ask it too, but the device and whatever watches its node would see it opened by the
    // station.
    if (::access(path.c_str(), R_OK | W_OK) == 0) {
        return true;
    }
    reason = last_error();
    return false;
}

namespace {

std::string user_name_of(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // An unknown uid returns 0 with found null, so both are tested. The entry's strings lie in
    // buffer, and the name is copied out of it on return.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return "";
    }
    return entry.pw_name;
}

std::string group_name_of(gid_t gid)
{
    struct group entry {};
    struct group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        // Falls back to the number itself, while user_name_of() returns "" and leaves the choice
        // to its callers.
        return std::to_string(gid);
    }
    return entry.gr_name;
}

}  // namespace

std::string node_owners(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "";
    }
    const std::string owner = user_name_of(st.st_uid);
    char mode[8];
    // The mask drops the file type and keeps the permission and set-ID bits: a character device's
    // 020660 prints as "0660".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return (owner.empty() ? std::to_string(st.st_uid) : owner) + ":" + group_name_of(st.st_gid) +
           ", mode " + mode;
}

std::string this_user()
{
    // The real user, the same one that access() judges in may_open_node(), so a message about a
    // refused node names the right user.
    const uid_t uid = ::getuid();
    const std::string name = user_name_of(uid);
    return (name.empty() ? "" : name + " (") + "uid " + std::to_string(uid) +
           (name.empty() ? "" : ")");
}

std::string this_user_name()
{
    return user_name_of(::getuid());
}

void local_time(std::time_t seconds, std::tm& local, std::string& offset)
{
    local = std::tm{};
    localtime_r(&seconds, &local);
    char zone[8];
    // "%z" gives a sign and four digits, such as "+0530": five characters and the NUL, within the
    // eight of zone.
    std::strftime(zone, sizeof zone, "%z", &local);
    offset = zone;
}

}  // namespace station
