// What the station asks of the operating system, in one place: its folders, the files it reads
// whole or appends to, where it and its tool stand, the host's name and the local time. One
// interface with two forms, chosen at build time: system_posix.cpp and system_windows.cpp (UTF-8
// paths, widened for the system's calls). The same care in both: a read never waits on a FIFO,
// a pipe or a device; where a path must not be a link, a symbolic link (a reparse point on
// Windows) is refused, never followed; an append goes out in one write and is flushed to the
// disk. Every failure comes with the system's own words for it.
#ifndef STATION_SYSTEM_H
#define STATION_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace station {

// Folders.

// Makes a new folder at path. False when it cannot: already set when something stands there,
// else with the system's reason.
bool make_folder(const std::string& path, bool& already, std::string& reason);
// Whether a folder itself stands at path (not a link to one).
bool is_real_folder(const std::string& path);
// Whether this process may make and remove entries in the folder at path; false with the reason.
bool may_write_in(const std::string& path, std::string& reason);
// Flushes the folder at path to the disk, so that an entry made or renamed in it lasts; false
// with what failed ("cannot be opened" or "cannot be flushed to the disk") and the reason.
bool flush_folder(const std::string& path, std::string& what, std::string& reason);
// Whether nothing at all stands at path (not even a dangling link).
bool nothing_at(const std::string& path);
// The absolute name of path as the system names it (links resolved where the system resolves
// them, with '/' between the names); false with the reason.
bool absolute_name(const std::string& path, std::string& out, std::string& reason);

#ifdef _WIN32
// Whether the station folder named folder (absolute, as absolute_name gives it) leaves room for
// paths of up to below more characters under it: Windows' file calls, and the tool's temporary
// folder (where it saves its captures), take a path of at most MAX_PATH - 1 characters (UTF-16
// units) unless it is in the long form, which neither the tool nor the station use. False with
// the operator's sentence in error: the folder, its length, the most it may have.
bool room_below(const std::string& folder, std::size_t below, std::string& error);
#endif

// Files read whole: a regular file only, opened so that the open and the reads never wait.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    enum class Opened { Yes, Missing, NotRegular, Failed };
    // follow_links false: a link at path is not followed (refused as NotRegular or Failed, as
    // the system reports it). Missing and Failed come with the system's reason in reason().
    Opened open(const std::string& path, bool follow_links);
    // Reads up to len bytes: the count, 0 at the end, -1 on failure (reason() says why).
    long read(char* data, std::size_t len);
    const std::string& reason() const { return reason_; }

private:
    std::intptr_t handle_ = -1;
    std::string reason_;
};

// A log file appended to: a regular file, never through a link, opened for appending and for
// reading its last byte.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    enum class Opened { Yes, NotRegular, Failed };
    // Opens the file at path, creating it when absent (created then says so); Failed with the
    // system's reason.
    Opened open(const std::string& path, bool& created, std::string& reason);
    // The file's size, and whether its last byte is a line feed (or it is empty); false with
    // the reason.
    bool tail(std::uint64_t& size, bool& whole, std::string& reason);
    // Writes all of text in one write at the end of the file: the count written, -1 with the
    // reason.
    long append(const std::string& text, std::string& reason);
    // Flushes the file to the disk; false with the reason.
    bool flush(std::string& reason);
    // Closes the file; false with the reason.
    bool close(std::string& reason);

private:
    std::intptr_t handle_ = -1;
};

// Programs.

// The tool's file name on this system ("usb_ffc", "usb_ffc.exe").
extern const char* const TOOL_FILE_NAME;
// The folder of the running program with a separator at its end; "" when the system does not say.
std::string own_folder_name();
// The program a name on the PATH stands for, as a shell finds it; "" when none.
std::string on_path(const std::string& name);
// Whether name is a path (holds a folder separator) rather than a name to look up on the PATH.
bool names_a_path(const std::string& name);
// Whether the file at path is a program this process may start.
bool is_program(const std::string& path);

// Standard output and error as bytes: a line feed leaves as one byte, as on Linux (on Windows
// the C library would add a carriage return before each).
void bytes_as_they_are();

// The host's name as the system gives it; "" when it does not.
std::string host_name();

// Device nodes: the files through which the library opens a USB device, and their access.

// The node of the USB device at address on bus: /dev/bus/usb/BBB/DDD on Linux. "" where no such
// file stands between the station and the device (Windows, where the library goes through the
// system's driver; the other systems), or where the system gave no address.
std::string usb_node(int bus, int address);
// Whether this process may open the node at path for reading and writing, as the library's open
// of the device does; false with the system's reason.
bool may_open_node(const std::string& path, std::string& reason);
// The node's owner, group and mode as a person reads them ("root:plugdev, mode 0660"); "" when
// they cannot be seen.
std::string node_owners(const std::string& path);
// The user this process runs as: "ffc (uid 1000)", or "uid 61000" where the system has no name
// for it; "" where the system does not say.
std::string this_user();
// That user's login name, for a command the operator may type; "" where there is none.
std::string this_user_name();

// The local time of seconds, and its offset from UTC as "+HHMM" or "-HHMM".
void local_time(std::time_t seconds, std::tm& local, std::string& offset);

}  // namespace station

#endif
