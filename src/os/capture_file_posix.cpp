// The capture file on Linux (capture_file.h): written into a new file of the save's own beside
// the capture, flushed, renamed onto it, the folder flushed. Owns the new file and, when it
// opens it, the folder's descriptor for one call.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_file.h"
#include "temporary_name.h"
#include "usb_ffc.h"

namespace {

// Writes all of [data, data + length) to fd. Returns false with errno set on failure.
bool write_all(int fd, const unsigned char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The folder that holds path, opened for reading so that it can be flushed to the disk, and the
// entry's name in it. Only a folder is ever opened (anything else fails at once, never waited
// on). Returns -1 with errno set on failure.
int open_folder(const char* path, const char** name)
{
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        *name = path;
        return ::open(".", FLAGS);
    }
    *name = slash + 1;
    char folder[PATH_MAX];
    const auto length = static_cast<std::size_t>(slash == path ? 1 : slash - path);
    if (length >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return ::open(folder, FLAGS);
}

// Creates a new, empty file of this call's own beside the capture (temporary_name.h): never a
// capture's name, never another running tool's, and never anything that already stands in the
// folder (a name that is taken is passed over). Returns its descriptor with its name in temp,
// or -1 with errno set.
int create_temporary(int folder, const char* name, char (&temp)[NAME_MAX + 1])
{
    char tag[BOOT_TAG_ROOM];
    read_boot_tag(tag);
    constexpr int ATTEMPTS = 100;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // Unpredictable, so that names planted in advance cannot make every attempt fail.
        unsigned int nonce = static_cast<unsigned int>(attempt);
        if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce) {
            nonce = static_cast<unsigned int>(attempt);
        }
        if (!temporary_name(temp, sizeof temp, name, tag, static_cast<long>(::getpid()), nonce)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // Mode 0644 less the umask, as any new file of the user's.
        const int fd =
            ::openat(folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Whether a failed flush of a folder says only that this file system cannot flush a folder, not
// that anything failed to reach the disk: EINVAL (the kernel's answer where a file system has no
// flush for folders), EBADF (where it wants a folder opened for writing) and ENOTSUP (what some
// FUSE and network file systems pass on). The file's own flush stands then, and the save is not
// failed for it, as careful databases treat the same answers. EIO and every other answer remain
// a failed save.
bool cannot_flush_folders(int error)
{
    return error == EINVAL || error == EBADF || error == ENOTSUP || error == EOPNOTSUPP;
}

// Writes both blocks into a new file of its own in the capture's folder and, once all of it has
// reached the disk, renames it onto the capture's name and flushes the folder, so that the rename
// has reached the disk as well: after a power cut the new capture is there. Whatever stood at
// the name (the earlier capture, a link of either kind, a FIFO, a device node, another user's
// file) is never opened, so never written through and never waited on: the rename replaces it
// whole, or, where the folder does not allow that (a folder in the way, another user's entry in a
// sticky folder), fails and leaves it as it was. On a failure before the rename the new file is
// removed again; a failed flush of the folder comes after it, and the new file then stands at the
// name. Returns 0, or the errno of the call that failed.
int write_capture(int folder, const char* name, const unsigned char* header,
                  const unsigned char* frame)
{
    char temp[NAME_MAX + 1] = {};
    const int fd = create_temporary(folder, name, temp);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (!write_all(fd, header, FRAME_HEADER_LEN) || !write_all(fd, frame, FRAME_SAVE_LEN) ||
        ::fsync(fd) != 0) {
        error = errno;
    }
    // A failed close can be the first sign that the data never reached the disk.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::renameat(folder, temp, folder, name) != 0) {
        error = errno;
    }
    if (error != 0) {
        // Ours alone: nothing else could have taken its name.
        ::unlinkat(folder, temp, 0);
    } else if (::fsync(folder) != 0 && !cannot_flush_folders(errno)) {
        // Until the folder is on the disk, a power cut can take the rename back.
        error = errno;
    }
    return error;
}

}  // namespace

bool save_capture(const char* path, int folder, const unsigned char* header,
                  const unsigned char* frame, char* reason, std::size_t reason_size)
{
    const char* name = path;
    int opened = FOLDER_BY_PATH;
    if (folder == FOLDER_BY_PATH) {
        opened = open_folder(path, &name);
        if (opened < 0) {
            std::snprintf(reason, reason_size, "%s", std::strerror(errno));
            return false;
        }
        folder = opened;
    } else if (const char* slash = std::strrchr(path, '/')) {
        name = slash + 1;
    }
    const int error = write_capture(folder, name, header, frame);
    if (opened != FOLDER_BY_PATH) {
        ::close(opened);
    }
    if (error != 0) {
        std::snprintf(reason, reason_size, "%s", std::strerror(error));
        return false;
    }
    return true;
}
