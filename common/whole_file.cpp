// Files written whole or not at all (whole_file.h).
#include "whole_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace whole_file {

namespace {

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
    return true;
}

}  // namespace whole_file
