// A path or any other text from outside, made safe to print on a terminal or into a transcript
// line: a text that is ordinary UTF-8 without control characters comes out byte for byte as it
// went in; everything that could move the cursor, end the line early, start a terminal's escape
// sequence or be mistaken for one of those is written as a visible escape instead, so that a
// folder named with a newline can never print as a second, forged line. Plain functions on
// caller's buffers: no allocation, for the capture tool as for the programs beside it.
#ifndef COMMON_PRINTABLE_H
#define COMMON_PRINTABLE_H

#include <cstddef>

// The escapes: "\n", "\t" and "\r" for those three; "\\" for a backslash, so that the escaped
// form can be read back without doubt (but on Windows, where a backslash is the separator of
// every path and no file's name can hold one, a path would print with each of them doubled: a
// backslash is printed as it is there); "\xHH" (two lower-case hexadecimal digits) for every other
// byte below 0x20, for 0x7F, for each byte of a C1 control character (U+0080 to U+009F, which
// some terminals obey as ESC-sequences), and for each byte that is not part of a well-formed
// UTF-8 character. Nothing else is changed: a letter of any script, a space, a quote.

// The most bytes one byte of text can become.
constexpr std::size_t PRINTABLE_GROWTH = 4;

// Room that any text of length bytes needs once escaped, its terminating NUL included.
constexpr std::size_t printable_room(std::size_t length)
{
    return PRINTABLE_GROWTH * length + 1;
}

// Writes the escaped form of text[0, length) into out (out_size bytes; always terminated when
// out_size is not 0) and returns the length of the whole escaped form, as snprintf does. Where
// out is too small the text is cut before the first escape or character that does not fit,
// never inside one.
std::size_t make_printable(const char* text, std::size_t length, char* out, std::size_t out_size);

#endif
