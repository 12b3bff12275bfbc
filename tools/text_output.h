// Where the inspector's text goes: its report on standard output, its error lines on standard
// error, UTF-8 as it makes them, and the same bytes on every system: a line feed is one byte,
// and nothing converts the text to a code page. Only a Windows console, which would show UTF-8
// bytes in its own code page, is given the same characters as UTF-16 instead
// (text_output.cpp, text_output_posix.cpp, text_output_windows.cpp).
#ifndef TOOLS_TEXT_OUTPUT_H
#define TOOLS_TEXT_OUTPUT_H

#include <cstdio>
#include <string>

namespace inspect {

// Makes standard output and standard error take bytes as they are (on Windows the C library
// would put a carriage return before each line feed). Called before anything is written.
void text_as_it_is();

// Writes text on stream (stdout or stderr) and flushes it; false with the reason when the
// stream did not take it all.
bool put_text(std::FILE* stream, const std::string& text, std::string& reason);

// The same as bytes, with no regard to what the stream is (put_text's way into a file or a pipe).
bool put_bytes(std::FILE* stream, const std::string& text, std::string& reason);

}  // namespace inspect

#endif
