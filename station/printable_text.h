// Text from outside (a transcript line, a path, a serial string) as the station shows it on a
// terminal, in a log line or a page: the common escapes (common/printable.h) in a std::string.
#ifndef STATION_PRINTABLE_TEXT_H
#define STATION_PRINTABLE_TEXT_H

#include <string>

namespace station {

std::string printable(const std::string& text);

}  // namespace station

#endif
