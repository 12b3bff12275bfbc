// The station's logs, station.jsonl and station.csv: one line per run, appended, never
// rewritten. A line goes out in one write and is flushed to the disk before the run counts as
// recorded; a line that a power cut left torn (no line feed at the end of the file) is closed off
// by the next append, which begins with a line feed, and readers skip it. Earlier lines are
// never touched.
#ifndef STATION_STATION_LOG_H
#define STATION_STATION_LOG_H

#include <string>

namespace station {

// Whether a line could be appended at path now: a regular file there that this process may
// write, or none and a folder it may create one in. False with the reason in error.
bool can_append(const std::string& path, std::string& error);

// Appends line and a line feed to the log at path, creating it (with header as its first line,
// when header is not "") if absent. Durable on true: the file and, for a new file, its folder
// flushed to the disk. False with the reason in error.
bool append_line(const std::string& path, const std::string& header, const std::string& line,
                 std::string& error);

// Flushes the folder at path to the disk (a file created or renamed in it lasts).
bool sync_folder(const std::string& path, std::string& error);

}  // namespace station

#endif
