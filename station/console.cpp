// What the station says, whatever the system (console.h): the lines, the tool's bytes and the
// live line, which a line or the tool's bytes clear first; on anything but a terminal the live
// line is said once, as a line, until its text changes.
#include "console.h"

#include "console_output.h"

namespace station {

namespace {

bool terminal = false;
std::string live_text;
bool live_shown = false;
unsigned live_turn = 0;

}  // namespace

void console_start()
{
    terminal = open_output();
}

bool on_terminal()
{
    return terminal;
}

void end_live()
{
    if (live_shown && terminal) {
        output(live_cleared());
    }
    live_shown = false;
    live_text.clear();
}

void say_line(const std::string& line)
{
    end_live();
    output(line + "\n");
}

void say_bytes(const char* data, std::size_t len)
{
    end_live();
    output(std::string(data, len));
}

void live(const std::string& text)
{
    if (terminal) {
        static const char* const turns[] = {"|", "/", "-", "\\"};
        output(live_drawn(text + " " + turns[live_turn++ % 4]));
        live_shown = true;
        live_text = text;
    } else if (text != live_text) {
        output(text + "\n");
        live_text = text;
    }
}

}  // namespace station
