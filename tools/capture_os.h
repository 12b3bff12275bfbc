// What the inspector asks of the system (capture_os_posix.cpp, capture_os_windows.cpp): a regular
// file read whole within a bound, with its modification time and identity; whether two names
// stand for one file; and a time in the local time zone as the report prints it.
#ifndef TOOLS_CAPTURE_OS_H
#define TOOLS_CAPTURE_OS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "capture.h"

namespace inspect {

// The line that refuses a file of size bytes (a number, or "more than N") as too large; name is
// as the report prints it.
std::string too_large(const std::string& name, const std::string& size);

// Reads the regular file at path into bytes, never more than MAX_FILE_LEN + 1 of them, without
// blocking on anything else (a FIFO, a device, a pipe), with its modification time (nanoseconds
// since the epoch) and its identity; false with a one-line reason in error, naming the file as
// shown (its printable form).
bool read_capture_file(const std::string& path, const std::string& shown,
                       std::vector<std::uint8_t>& bytes, std::int64_t& modified_ns,
                       FileIdentity& identity, std::string& error);

// Whether a and b name one file that stands there, by the file's identity (a hard link and a
// link to it included), not by the names.
bool same_file(const std::string& a, const std::string& b);

// Whether two output paths name one file: the same file where both exist (a hard link
// included), else the same name in the same folder (./out.png and out.png, d/../out.png), so
// that the second write never replaces the first.
bool same_output(const std::string& a, const std::string& b);

// The local time of t (seconds since the epoch) as "YYYY-MM-DD HH:MM:SS" into date, and its
// offset from UTC as "+HHMM" or "-HHMM" into zone; false when the system cannot say or the text
// does not fit.
bool local_time_text(std::time_t t, char* date, std::size_t date_size, char* zone,
                     std::size_t zone_size);

}  // namespace inspect

#endif
