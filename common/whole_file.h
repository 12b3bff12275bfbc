// A file written whole or not at all, for the programs beside the tool (the inspector's PNG and
// page, the launcher's record and log). The bytes go into a new file of the program's own beside
// the path: created exclusively, never through a link, with the mode any new file gets here
// (0666 less the umask). Only a complete file, flushed to its device and closed without error,
// is renamed onto the path, and the folder is then flushed so that the rename is on the disk as
// well; until the rename whatever stands at the path is as it was, and on any failure before it,
// or if it is never committed, the new file is removed. Anything at the path but a
// regular file (a symbolic link, a FIFO, a device, a folder) is refused, never opened or
// replaced: a rename onto a link would put the file neither where the link points nor keep it.
//
// On Windows (whole_file_windows.cpp) the same, in the system's terms: the path is UTF-8,
// widened for the W calls, with / or \ between its parts; the new file is created with
// CREATE_NEW and never through a reparse point, gets the folder's permissions, is flushed with
// FlushFileBuffers and moved onto the path with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH, which also makes the move durable. Refused there besides: a reparse
// point (a symbolic link, a junction), a device or pipe (CON, NUL, a path in the \\.\ device
// space or among a host's pipes, \\HOST\pipe\x), and a read-only file, which Windows itself
// does not replace. New files a killed run left are not looked for: they keep a name no program
// reads.
#ifndef COMMON_WHOLE_FILE_H
#define COMMON_WHOLE_FILE_H

#include <cstddef>
#include <string>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace whole_file {

#ifndef _WIN32
// What stands at a path, in words ("a FIFO", "a symbolic link"), for an entry that is not a
// regular file.
const char* kind_of(mode_t mode);
#endif

// The folder a path names its file in: "." for a bare name, "/" for a file at the root (on
// Windows also "C:/" for a file at a drive's root, the separator kept as the path has it).
std::string folder_of(const std::string& path);

// Whether a file may be written at path: nothing there yet, or a regular file to replace.
// False with "PATH: reason" in error (what stands there, or why it cannot be looked at).
bool can_replace(const std::string& path, std::string& error);

// A new file beside path, renamed onto path by commit().
class NewFile {
public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();  // removes the new file unless it was committed

    // Checks path with can_replace and creates the new file; false with "PATH: reason" in error.
    // New files for the same path that an ended process of this user left (killed before it
    // could remove them) are removed first; another live process's never are.
    bool open(const std::string& path, std::string& error);
    const std::string& path() const { return path_; }
    // The new file's own name beside path ("" before open), for a program that must remove it
    // where no destructor runs (a fatal signal's handler).
    const std::string& temporary() const { return temporary_; }

    // Writes all of data; false once a write has failed (this one or an earlier), and failure()
    // then says why.
    bool write(const void* data, std::size_t len);
    const std::string& failure() const { return failure_; }

    // Flushes the new file to its device, closes it, renames it onto the path and flushes the
    // folder; on any failure before the rename (a write's, too) removes it and returns false
    // with "PATH: reason" in error (a failed flush of the folder: false, the file in place).
    bool commit(std::string& error);

#ifndef _WIN32
    // The new file's descriptor, for a writer of its own that reports its own failures.
    int fd() const;
#endif

private:
    void discard();

    std::string path_;
    std::string temporary_;
#ifdef _WIN32
    void* handle_ = nullptr;  // the new file's HANDLE while it is open
#else
    int fd_ = -1;
#endif
    std::string failure_;
};

// The file at path replaced whole by bytes, through a NewFile: false with "PATH: reason" in error.
bool write_whole(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace whole_file

#endif
