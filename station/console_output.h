// The system's part of the console (console.h): where the station's text goes, and how the
// live line is drawn and cleared on a terminal there. console.cpp decides what is said and
// when; console_posix.cpp and console_windows.cpp say it.
#ifndef STATION_CONSOLE_OUTPUT_H
#define STATION_CONSOLE_OUTPUT_H

#include <string>

namespace station {

// Makes the station's standard output ready for the console; whether it is a terminal.
bool open_output();
// Text as it is, without waiting for more than a moment: what the output cannot take beyond a
// bound is dropped.
void output(const std::string& text);
// What shows line as the live line, over the one shown before it.
std::string live_drawn(const std::string& line);
// What takes the live line shown away, so that the next text starts on an empty line.
std::string live_cleared();

}  // namespace station

#endif
