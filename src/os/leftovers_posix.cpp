// The leftovers of interrupted saves on Linux (capture_file.h): a bounded pass over the capture
// folder's entries that removes only what it has checked. Owns a listing descriptor of its own and
// one descriptor of each entry it looks at, for one call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_file.h"
#include "temporary_name.h"

namespace {

// The most entries of the folder the pass reads (a busy /tmp holds hundreds of thousands, any
// user can plant more), and the most of them named as a leftover that it looks at: a power cut
// leaves at most one per capture and run, and the pass runs in every run.
constexpr long SWEEP_ENTRIES = 100000;
constexpr int SWEEP_CANDIDATES = 64;

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes entry if it is a leftover of the tool's own: a plain file of this user's with one link,
// no longer than a capture. The entry is looked at through a descriptor of its own, opened as a
// path only: nothing is followed, opened for data or waited on (a FIFO, a device). It is removed
// only if the name, looked up again, is still that file. Between that look and the removal a
// rename could still put another file at the name: in a sticky folder (/tmp) only this user (or
// the folder's owner) may rename onto an entry of this user's, and in any other folder whoever
// can rename a file into it can remove that file just as well; so the one file at risk is one
// its mover could have removed anyway.
void remove_if_leftover(int folder, const char* entry, uid_t user)
{
    const int fd = ::openat(folder, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat checked = {};
    struct stat now = {};
    if (::fstat(fd, &checked) == 0 && S_ISREG(checked.st_mode) && checked.st_uid == user &&
        checked.st_nlink == 1 && checked.st_size <= static_cast<off_t>(CAPTURE_BYTES) &&
        ::fstatat(folder, entry, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(checked, now)) {
        ::unlinkat(folder, entry, 0);
    }
    ::close(fd);
}

}  // namespace

void remove_leftovers(const char* folder_path, int folder, const char* const* names,
                      std::size_t count)
{
    // Without this boot's identity nothing in the folder is known to be over.
    char tag[BOOT_TAG_ROOM];
    if (!read_boot_tag(tag)) {
        return;
    }
    // A listing descriptor of the pass's own, so that the folder the run holds keeps its offset.
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    const int listing =
        folder == FOLDER_BY_PATH ? ::open(folder_path, FLAGS) : ::openat(folder, ".", FLAGS);
    if (listing < 0) {
        return;
    }
    const uid_t user = ::geteuid();
    long seen = 0;
    int candidates = 0;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(listing, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got; ++seen) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (seen >= SWEEP_ENTRIES || candidates >= SWEEP_CANDIDATES) {
                ::close(listing);
                return;
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (names_ended_save(entry->d_name, names[i], tag)) {
                    ++candidates;
                    remove_if_leftover(listing, entry->d_name, user);
                    break;
                }
            }
        }
    }
    ::close(listing);
}
