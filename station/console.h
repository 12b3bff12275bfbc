// What the station says to the operator, on its standard output: whole lines, and on a
// terminal one live line that shows it is waiting (redrawn in place, cleared before the next
// line). A terminal that does not take the output at once is not waited for: what it cannot take
// is dropped beyond a bound, never blocking the station or the tool.
#ifndef STATION_CONSOLE_H
#define STATION_CONSOLE_H

#include <string>

namespace station {

void console_start();
// A whole line (a line feed is added).
void say_line(const std::string& line);
// Bytes as they are (the tool's transcript, passed through).
void say_bytes(const char* data, std::size_t len);
// The live line on a terminal: text and a turning sign, redrawn by each call; on anything else
// text once until it changes.
void live(const std::string& text);
void end_live();
bool on_terminal();

}  // namespace station

#endif
