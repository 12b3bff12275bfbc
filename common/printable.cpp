// Text made safe to print (printable.h).
#include "printable.h"

#include <cstring>

namespace {

// The length of the well-formed UTF-8 character that starts at text[0] and lies within
// [text, text + left), or 0 when the bytes there are none (a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, a sequence cut short).
std::size_t utf8_length(const unsigned char* text, std::size_t left)
{
    const unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned char low = 0x80;   // the range the second byte must lie in, which rules out
    unsigned char high = 0xBF;  // overlong forms, surrogates and code points past U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Whether the two bytes encode a C1 control character, U+0080 to U+009F.
bool is_c1_control(const unsigned char* text)
{
    return text[0] == 0xC2 && text[1] <= 0x9F;
}

// Whether a backslash goes out as the escape "\\". Not on Windows, where it is the separator
// of every path the programs name (printable.h).
#ifdef _WIN32
constexpr bool BACKSLASH_ESCAPED = false;
#else
constexpr bool BACKSLASH_ESCAPED = true;
#endif

// The escape for one byte that is not printed as it is; returns its length (2 or 4).
std::size_t escape(unsigned char byte, char (&out)[PRINTABLE_GROWTH])
{
    constexpr char HEX[] = "0123456789abcdef";
    out[0] = '\\';
    switch (byte) {
        case '\n': out[1] = 'n'; return 2;
        case '\t': out[1] = 't'; return 2;
        case '\r': out[1] = 'r'; return 2;
        case '\\': out[1] = '\\'; return 2;
        default:
            out[1] = 'x';
            out[2] = HEX[byte >> 4U];
            out[3] = HEX[byte & 0x0FU];
            return 4;
    }
}

// The escaped text as it is built: what went into out and what the whole would take.
struct Output {
    char* out;
    std::size_t size;
    std::size_t kept;    // bytes in out, before the terminating NUL
    std::size_t needed;  // bytes of the whole escaped form
    bool cut;            // a piece did not fit: nothing after it goes in either
};

void append(Output& output, const char* piece, std::size_t length)
{
    if (!output.cut && output.kept + length < output.size) {
        std::memcpy(output.out + output.kept, piece, length);
        output.kept += length;
    } else {
        output.cut = true;
    }
    output.needed += length;
}

}  // namespace

std::size_t make_printable(const char* text, std::size_t length, char* out, std::size_t out_size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    Output output = {out, out_size, 0, 0, out_size == 0};
    for (std::size_t at = 0; at < length;) {
        const unsigned char byte = bytes[at];
        std::size_t plain = 0;    // bytes at `at` that go out as they are
        std::size_t escaped = 1;  // else the bytes at `at` written as escapes
        if (byte >= 0x20 && byte < 0x7F && (byte != '\\' || !BACKSLASH_ESCAPED)) {
            plain = 1;
        } else if (byte >= 0x80) {
            plain = utf8_length(bytes + at, length - at);
            if (plain == 2 && is_c1_control(bytes + at)) {
                plain = 0;
                escaped = 2;
            }
        }
        if (plain > 0) {
            append(output, text + at, plain);
            at += plain;
            continue;
        }
        for (std::size_t i = 0; i < escaped; ++i) {
            char piece[PRINTABLE_GROWTH];
            append(output, piece, escape(bytes[at + i], piece));
        }
        at += escaped;
    }
    if (out_size > 0) {
        out[output.kept] = '\0';
    }
    return output.needed;
}
