// Capture files as Linux gives them (capture_os.h).
#include "capture_os.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "whole_file.h"

namespace inspect {

namespace {

// A file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // A copy would close the same descriptor twice, the second time perhaps one since reused.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);  // read only: nothing to lose in the close
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// The checks ask the open descriptor, not the path again, so they hold for the very file that is
// read. modified_ns and identity are set only on success; after a failed read bytes may hold a
// part of the file.
bool read_capture_file(const std::string& path, const std::string& shown,
                       std::vector<std::uint8_t>& bytes, std::int64_t& modified_ns,
                       FileIdentity& identity, std::string& error)
{
    // Non-blocking, so that a FIFO or a device is refused below instead of waited for.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = "cannot open " + shown + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = "cannot read " + shown + ": " + std::strerror(errno);
        return false;
    }
    // open() accepts a folder for reading, so it is refused here, in the system's own words.
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + shown + ": " + std::strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read " + shown + ": " + whole_file::kind_of(st.st_mode) +
                ", not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_LEN) {
        error = too_large(shown, std::to_string(st.st_size));
        return false;
    }
    // A file that grows while it is read is cut at one byte more than the bound and refused.
    bytes.assign(static_cast<std::size_t>(st.st_size) + 1, 0);
    // The spare byte lets the end show without growing the buffer: 38456 bytes get 38457, and the
    // next read, of one byte, returns 0.
    std::size_t got = 0;
    for (;;) {
        // A full buffer must grow first: a read of 0 bytes returns 0, which would pass for the
        // end.
        if (got == bytes.size()) {
            if (got > MAX_FILE_LEN) {
                error = too_large(shown, "more than " + std::to_string(MAX_FILE_LEN));
                return false;
            }
            bytes.resize(std::min(MAX_FILE_LEN + 1, 2 * got));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + shown + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Drops the spare byte, and more if the file shrank since fstat.
    bytes.resize(got);
    // Taken before the reading: a write during it does not show here. 2 s and 5 ns give
    // 2000000005.
    modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    identity =
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

bool same_file(const std::string& a, const std::string& b)
{
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

bool same_output(const std::string& a, const std::string& b)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // The link itself counts, so a dangling one is there; same_file then fails on it and the
    // answer is false.
    const bool a_there = fs::exists(fs::symlink_status(a, ec));
    const bool b_there = fs::exists(fs::symlink_status(b, ec));
    if (a_there || b_there) {
        return a_there && b_there && same_file(a, b);
    }
    const fs::path pa(a);
    const fs::path pb(b);
    if (!pa.has_filename() || !pb.has_filename() || pa.filename() != pb.filename()) {
        return false;
    }
    // A bare name has an empty parent, which names no folder; with "." in its place, "a.png" and
    // "./a.png" are found to be one.
    const fs::path da = pa.has_parent_path() ? pa.parent_path() : fs::path(".");
    const fs::path db = pb.has_parent_path() ? pb.parent_path() : fs::path(".");
    return same_file(da.string(), db.string());
}

bool local_time_text(std::time_t t, char* date, std::size_t date_size, char* zone,
                     std::size_t zone_size)
{
    std::tm local{};
    // strftime returns 0 when the text and its NUL do not fit: the date takes 20 bytes for a
    // four-digit year, a zone such as +0200 takes 6.
    return ::localtime_r(&t, &local) != nullptr &&
           std::strftime(date, date_size, "%Y-%m-%d %H:%M:%S", &local) != 0 &&
           std::strftime(zone, zone_size, "%z", &local) != 0;
}

}  // namespace inspect
