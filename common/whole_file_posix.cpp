// Files written whole or not at all (whole_file.h).
#include "whole_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace whole_file {

namespace {

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process id in the name of a new file for name (".NAME.PID.XXXXXXXX.tmp"), or -1.
long new_file_pid(const std::string& entry, const std::string& name)
{
    const std::string head = "." + name + ".";
    const std::string tail = ".tmp";
    if (entry.size() < head.size() + tail.size() + 10 || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
        return -1;
    }
    const std::string middle =
        entry.substr(head.size(), entry.size() - head.size() - tail.size());  // PID.XXXXXXXX
    const std::size_t dot = middle.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 10 || middle.size() != dot + 9 ||
        middle.find_first_not_of("0123456789") != dot ||
        middle.find_first_not_of("0123456789abcdef", dot + 1) != std::string::npos) {
        return -1;
    }
    return std::strtol(middle.c_str(), nullptr, 10);
}

// New files for path that a process of this user left when it was killed before it could
// remove them (SIGKILL, a power cut): removed, and only those whose process has ended.
void remove_left_new_files(const std::string& path)
{
    DIR* dir = ::opendir(folder_of(path).c_str());
    if (dir == nullptr) {
        return;  // the open that follows says why
    }
    const std::string name = name_of(path);
    while (const dirent* entry = ::readdir(dir)) {
        const long pid = new_file_pid(entry->d_name, name);
        struct stat st {};
        if (pid <= 0 || pid == ::getpid() ||
            ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Flushes the folder that a rename has just changed to its device: until then a power cut can
// take the rename back. 0, or the errno of a failed flush; a folder that cannot be opened or
// flushed at all here (not readable by this user, a file system that does not flush folders)
// has nothing to report.
int flush_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    int error = 0;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EBADF && errno != ENOTSUP &&
        errno != EOPNOTSUPP) {
        error = errno;
    }
    ::close(fd);
    return error;
}

}  // namespace

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

const char* kind_of(mode_t mode)
{
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "something other than a file";
}

bool can_replace(const std::string& path, std::string& error)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;  // the folder is checked when the new file is made in it
        }
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": " + kind_of(st.st_mode) +
                " stands there, and only a regular file is replaced";
        return false;
    }
    return true;
}

NewFile::~NewFile()
{
    discard();
}

int NewFile::fd() const
{
    return fd_;
}

void NewFile::discard()
{
    if (fd_ >= 0) {
        ::close(fd_);  // the file is removed: its close has nothing to tell
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

bool NewFile::open(const std::string& path, std::string& error)
{
    discard();
    failure_.clear();
    path_ = path;
    if (!can_replace(path, error)) {
        return false;
    }
    if (path.empty() || path.back() == '/') {
        error = path + ": " + std::strerror(EISDIR);
        return false;
    }
    // A name of its own in the same folder, so that the rename stays on one file system; it
    // begins with a dot and ends with the process id and a random part, so that it collides with
    // no file of the user's and no other run's.
    remove_left_new_files(path);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tail[64];
        std::snprintf(tail, sizeof tail, ".%ld.%08x.tmp", static_cast<long>(::getpid()),
                      static_cast<unsigned>(random()));
        const std::string candidate = folder_of(path) + "/." + name_of(path) + tail;
        // 0666: the kernel takes the umask off, as for any file a program makes.
        fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporary_ = candidate;
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error = path + ": " + std::strerror(errno);
    return false;
}

bool NewFile::write(const void* data, std::size_t len)
{
    if (!failure_.empty()) {
        return false;
    }
    if (fd_ < 0) {
        failure_ = std::strerror(EBADF);
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd_, bytes, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure_ = n < 0 ? std::strerror(errno) : "the write made no progress";
            return false;
        }
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool NewFile::commit(std::string& error)
{
    const auto fail = [this, &error](const std::string& reason) {
        error = path_ + ": " + reason;
        discard();
        return false;
    };
    if (fd_ < 0) {
        return fail(std::strerror(EBADF));
    }
    if (!failure_.empty()) {
        return fail(failure_);
    }
    if (::fsync(fd_) != 0) {
        return fail(std::strerror(errno));
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) {
        return fail(std::strerror(errno));
    }
    // What stands at the path may have changed since open(): look again, just before.
    std::string refused;
    if (!can_replace(path_, refused)) {
        error = refused;
        discard();
        return false;
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return fail(std::strerror(errno));
    }
    temporary_.clear();
    // Saved means on the disk: the new name too. A failed flush comes after the rename, and the
    // new file then stands at the path.
    if (const int flushed = flush_folder(folder_of(path_)); flushed != 0) {
        error = path_ + ": " + std::strerror(flushed);
        return false;
    }
    return true;
}

}  // namespace whole_file
