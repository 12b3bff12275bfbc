// Lines on standard error from a process that must go on whatever becomes of standard error: a
// reader that has gone (EPIPE, never SIGPIPE's end), a pipe nobody drains, a terminal on hold.
// A line that cannot be written at once is dropped and counted, never waited for; the next line
// that can be written says how many were dropped. Lines about peers are also limited in rate,
// so that a flood of bad peers cannot fill a log file or a terminal.
#ifndef EMU_ERROR_LINES_H
#define EMU_ERROR_LINES_H

#include <cstddef>
#include <string>

namespace emu {

// A line about a peer: at most PEER_LINE_BURST at once, then PEER_LINES_PER_SECOND.
constexpr int PEER_LINE_BURST = 20;
constexpr int PEER_LINES_PER_SECOND = 5;

enum class Line { Own, AboutPeer };

// Writes "ffc_emu: " + text + "\n" on standard error if it can be written at once; false when
// the line was dropped (counted).
bool error_line(const std::string& text, Line kind = Line::Own);
// Lines dropped so far.
std::size_t error_lines_dropped();
// Says, if it can at once, how many lines were dropped since the last line written.
void error_lines_summary();

// Bytes a peer sent, fit for a line: printable ASCII as it is, every other byte (a newline, an
// escape sequence, a backslash) as \xNN, so that a peer cannot forge or break a line.
std::string escaped(const std::string& bytes);

}  // namespace emu

#endif
