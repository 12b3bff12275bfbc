// A program started on Windows as the station's child: in a folder that is also its temporary
// folder (TMP and TEMP name it), on the station's console, its standard output a pipe of its
// own that the station reads with overlapped calls, so that one wait takes the child's output
// and the station's other events together.
#ifndef STATION_CHILD_PROCESS_WINDOWS_H
#define STATION_CHILD_PROCESS_WINDOWS_H

#include <cstddef>
#include <string>
#include <vector>

#include <windows.h>

namespace station {

// The system's own words for an error, in UTF-8, without the line end it puts after them.
std::string system_words(DWORD error);

// A handle of the system's, closed with its owner.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE handle = nullptr)
    {
        if (h != nullptr) {
            CloseHandle(h);
        }
        h = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }
    ~Handle() { reset(); }
};

// The child's standard output: a pipe of its own, whose end the station reads is overlapped
// and whose end the child writes is an ordinary one it inherits.
struct OutputPipe {
    Handle read, write;
    // False with the reason.
    bool open(std::string& error);
};

// Starts the program at program_path with args in folder, with TMP and TEMP naming that folder,
// its standard input in, its standard output out; its standard error is the station's. It
// inherits these three handles and no other. False with the reason.
bool start_child(const std::string& program_path, const std::vector<std::string>& args,
                 const std::string& folder, HANDLE in, HANDLE out, PROCESS_INFORMATION& process,
                 std::string& error);

// Reads the child's output as it comes: one read outstanding at a time, its end an event to
// wait on.
struct PipeReader {
    explicit PipeReader(HANDLE from) : pipe(from) {}
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    // Starts a read if none is outstanding; ended once the pipe is closed or fails.
    void ask();
    // What the read that came brought, in block: its length; 0 when none came yet or the pipe
    // ended.
    std::size_t take();

    HANDLE pipe;
    Handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    char block[4096] = {};
    bool reading = false;
    bool ended = false;
};

}  // namespace station

#endif
