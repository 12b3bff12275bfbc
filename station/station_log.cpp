#include "station_log.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printable_text.h"
#include "whole_file.h"

namespace station {

using whole_file::folder_of;

namespace {

std::string failed(const std::string& path, const char* what)
{
    return printable(path) + ": " + what + ": " + std::strerror(errno);
}

// Opens the log for appending (and reading its last byte): never through a symbolic link, never a
// FIFO or a device (O_NONBLOCK so that the open itself does not wait on a FIFO), which fstat then
// refuses.
int open_log(const std::string& path, bool& created, std::string& error)
{
    created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            return open_log(path, created, error);  // another process made it meanwhile
        }
    }
    if (fd < 0) {
        error = failed(path, "cannot be opened for appending");
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = printable(path) + ": not a regular file";
        ::close(fd);
        return -1;
    }
    // Back to blocking writes: the line must go out whole.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// Whether the file's last byte is a line feed (or the file is empty).
bool ends_whole(int fd, bool& whole)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    whole = true;
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) != 1) {
            return false;
        }
        whole = last == '\n';
    }
    return true;
}

}  // namespace

bool can_append(const std::string& path, std::string& error)
{
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        const std::string folder = folder_of(path);
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            error = failed(folder, "no new file can be made in it");
            return false;
        }
        return true;
    }
    bool created = false;
    const int fd = open_log(path, created, error);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool sync_folder(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = failed(path, "cannot be opened");
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok) {
        error = failed(path, "cannot be flushed to the disk");
    }
    ::close(fd);
    return ok;
}

bool append_line(const std::string& path, const std::string& header, const std::string& line,
                 std::string& error)
{
    bool created = false;
    const int fd = open_log(path, created, error);
    if (fd < 0) {
        return false;
    }
    bool whole = true;
    if (!ends_whole(fd, whole)) {
        error = failed(path, "cannot be read");
        ::close(fd);
        return false;
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::string text;
    if (!whole) {
        text += '\n';  // closes off a line torn by a power cut
    }
    if (st.st_size == 0 && !header.empty()) {
        text += header + '\n';
    }
    text += line + '\n';
    // One write: with O_APPEND it lands at the end whole, after any other writer's line.
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    bool ok = wrote == static_cast<ssize_t>(text.size());
    if (!ok) {
        error = wrote < 0 ? failed(path, "cannot be written")
                          : printable(path) + ": the line was written only in part";
    } else if (::fsync(fd) != 0) {
        error = failed(path, "cannot be flushed to the disk");
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = failed(path, "cannot be closed");
        ok = false;
    }
    if (ok && created) {
        ok = sync_folder(folder_of(path), error);
    }
    return ok;
}

}  // namespace station
