/*
 * Adds one record to a text log so that it outlasts a power cut, and can tell beforehand whether
 * that would work. An append opens the file, looks at its size and last byte, gathers any closing
 * line feed, header and record into one string, writes that once, then flushes and closes. A file
 * made by the append has its folder flushed as well. AppendFile does the system's part; here its
 * reasons become messages that begin with the path.
 */
#include "station_log.h"

#include "printable_text.h"
#include "system.h"
#include "whole_file.h"

namespace station {

using whole_file::folder_of;

namespace {

std::string failed(const std::string& path, const char* what, const std::string& reason)
{
    return printable(path) + ": " + what + ": " + reason;
}

// Opens the log for appending (and reading its last byte): never through a symbolic link, never a
// FIFO or a device.
bool open_log(AppendFile& file, const std::string& path, bool& created, std::string& error)
{
    std::string reason;
    switch (file.open(path, created, reason)) {
        case AppendFile::Opened::Yes: return true;
        case AppendFile::Opened::NotRegular:
            error = printable(path) + ": not a regular file";
            break;
        case AppendFile::Opened::Failed:
            error = failed(path, "cannot be opened for appending", reason);
            break;
    }
    return false;
}

}  // namespace

bool can_append(const std::string& path, std::string& error)
{
    std::string reason;
    // The folder is asked instead, because opening the log would create it, and a mere check
    // should leave no empty file behind.
    if (nothing_at(path)) {
        const std::string folder = folder_of(path);
        if (!may_write_in(folder, reason)) {
            error = failed(folder, "no new file can be made in it", reason);
            return false;
        }
        return true;
    }
    AppendFile file;
    bool created = false;
    return open_log(file, path, created, error);
}

bool sync_folder(const std::string& path, std::string& error)
{
    std::string what;
    std::string reason;
    if (flush_folder(path, what, reason)) {
        return true;
    }
    error = failed(path, what.c_str(), reason);
    return false;
}

bool append_line(const std::string& path, const std::string& header, const std::string& line,
                 std::string& error)
{
    AppendFile file;
    bool created = false;
    if (!open_log(file, path, created, error)) {
        return false;
    }
    std::uint64_t size = 0;
    bool whole = true;
    std::string reason;
    if (!file.tail(size, whole, reason)) {
        error = failed(path, "cannot be read", reason);
        return false;
    }
    std::string text;
    if (!whole) {
        text += '\n';  // closes off a line torn by a power cut
    }
    // Judged by size and not by created: an empty file that already stood there gets the header
    // too.
    if (size == 0 && !header.empty()) {
        text += header + '\n';
    }
    text += line + '\n';
    // One write, at the end whole, after any other writer's line.
    const long wrote = file.append(text, reason);
    bool ok = wrote == static_cast<long>(text.size());
    if (!ok) {
        error = wrote < 0 ? failed(path, "cannot be written", reason)
                          : printable(path) + ": the line was written only in part";
    } else if (!file.flush(reason)) {
        error = failed(path, "cannot be flushed to the disk", reason);
        ok = false;
    }
    // Runs after a failed write or flush too, but its own reason is kept only when nothing failed
    // earlier, so error names the first cause.
    if (!file.close(reason) && ok) {
        error = failed(path, "cannot be closed", reason);
        ok = false;
    }
    if (ok && created) {
        ok = sync_folder(folder_of(path), error);
    }
    return ok;
}

}  // namespace station
