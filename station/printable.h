// Text from outside (a transcript line, a path, a serial string) as it may be shown on a
// terminal, in a log line or a page: control bytes and bytes that are not UTF-8 become \xNN, so
// that nothing the station quotes can move the cursor, clear the screen or end a line early.
#ifndef STATION_PRINTABLE_H
#define STATION_PRINTABLE_H

#include <string>

namespace station {

std::string printable(const std::string& text);

}  // namespace station

#endif
