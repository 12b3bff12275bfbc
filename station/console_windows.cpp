// The console's output on Windows (console_output.h). A console is given the text as UTF-16, so
// that it shows as its characters whatever the console's code page; a pipe or a file gets the UTF-8
// bytes as they are. Neither can be written without the risk of a wait (a console holds every
// write while the operator selects text in it; a pipe while its reader reads nothing), so the
// writes are made by a thread of their own: a line waits for it a moment at most, and what the
// output cannot take beyond a bound is dropped. The live line is drawn without control
// sequences, which a console of an older Windows shows as text.
#include "console_output.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include <windows.h>

#include "windows_text.h"

namespace station {

namespace {

constexpr std::size_t MAX_PENDING = 64 * 1024;
// How long a line waits for the output to take what stands before it and itself.
constexpr std::chrono::milliseconds TAKE_WAIT{50};
// The most bytes one write into a pipe or a file is given.
constexpr std::size_t FILE_CHUNK = 64 * 1024;

struct Output {
    HANDLE handle = nullptr;
    bool console = false;
    std::mutex lock;
    std::condition_variable more;   // pending has text
    std::condition_variable taken;  // the writer has written what it took
    std::string pending;            // what the writer has not taken yet
    bool writing = false;           // the writer is writing text it took
};

// Lives as long as the process: the writer, which the process's end stops, may still use it.
Output* writer = nullptr;
std::size_t live_width = 0;  // the columns the live line covers

bool write_file(HANDLE handle, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk =
            static_cast<DWORD>(text.size() - done < FILE_CHUNK ? text.size() - done : FILE_CHUNK);
        DWORD wrote = 0;
        if (WriteFile(handle, text.data() + done, chunk, &wrote, nullptr) == 0 || wrote == 0) {
            return false;
        }
        done += wrote;
    }
    return true;
}

void write_out(Output* o)
{
    std::string carry;
    std::unique_lock<std::mutex> hold(o->lock);
    for (;;) {
        o->more.wait(hold, [o] { return !o->pending.empty(); });
        std::string text;
        text.swap(o->pending);
        o->writing = true;
        hold.unlock();
        const bool wrote = o->console ? windows_text::write_console(o->handle, carry, text)
                                      : write_file(o->handle, text);
        hold.lock();
        o->writing = false;
        if (!wrote) {
            o->pending.clear();  // a closed or failed output: nothing more to show
            carry.clear();
        }
        o->taken.notify_all();
    }
}

// The columns text takes on a console, at most: a character of the wide scripts takes two.
std::size_t columns(const std::string& text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            n += c >= 0xE0 ? 2 : 1;
        }
    }
    return n;
}

}  // namespace

bool open_output()
{
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (writer != nullptr) {
        return writer->console;
    }
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool console = windows_text::is_console(handle);
    writer = new Output;
    writer->handle = handle;
    writer->console = console;
    std::thread(write_out, writer).detach();
    return console;
}

void output(const std::string& text)
{
    if (writer == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> hold(writer->lock);
    if (writer->pending.size() + text.size() > MAX_PENDING) {
        return;
    }
    writer->pending += text;
    writer->more.notify_one();
    writer->taken.wait_for(hold, TAKE_WAIT,
                           [] { return writer->pending.empty() && !writer->writing; });
}

std::string live_drawn(const std::string& line)
{
    const std::size_t width = columns(line);
    // Over what the last one showed, then back to the end of this one.
    const std::size_t left = live_width > width ? live_width - width : 0;
    live_width = width > live_width ? width : live_width;
    return "\r" + line + std::string(left, ' ') + std::string(left, '\b');
}

std::string live_cleared()
{
    const std::size_t width = live_width;
    live_width = 0;
    return "\r" + std::string(width, ' ') + "\r";
}

}  // namespace station
