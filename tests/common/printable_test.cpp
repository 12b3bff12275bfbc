// Text made safe to print (common/printable.h): what a path or an argument from outside becomes
// on the console. Ordinary names of every script come out as they went in; whatever a terminal
// would obey, or a reader would take for a line of its own, comes out as a visible escape.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "printable.h"

namespace {

std::string printable(const std::string& text)
{
    std::string out(printable_room(text.size()), '\0');
    const std::size_t length = make_printable(text.data(), text.size(), out.data(), out.size());
    EXPECT_LT(length, out.size()) << "printable_room is too small for the text";
    out.resize(length);
    return out;
}

struct Case {
    const char* what;
    std::string text;
    std::string shown;
};

TEST(Printable, EscapesWhatATerminalWouldObeyAndNothingElse)
{
    const Case cases[] = {
        {"an ordinary path", "/tmp/f2_hand.bin", "/tmp/f2_hand.bin"},
        {"spaces, quotes and symbols", "/home/a b/'x' \"y\" $z #1", "/home/a b/'x' \"y\" $z #1"},
        {"Chinese", "/home/用户/抓帧/f2_bg.bin", "/home/用户/抓帧/f2_bg.bin"},
        {"four-byte characters", "/tmp/\xF0\x9F\x93\xB7", "/tmp/\xF0\x9F\x93\xB7"},
        {"the empty text", "", ""},
        {"a newline forging a line", "/a\nsaved /elsewhere/f2_hand.bin (cnt=1)\n/b",
         "/a\\nsaved /elsewhere/f2_hand.bin (cnt=1)\\n/b"},
        {"tab and carriage return", "a\tb\rc", "a\\tb\\rc"},
        {"a terminal's escape sequence", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"a backslash, so that escapes read back", "a\\nb", "a\\\\nb"},
        {"a C1 control (CSI) in UTF-8",
         "a\xC2\x9B"
         "2J",
         "a\\xc2\\x9b2J"},
        {"the first character past C1", "\xC2\xA0", "\xC2\xA0"},
        {"a raw CSI byte",
         "a\x9b"
         "2J",
         "a\\x9b2J"},
        {"a stray continuation byte", "\x80", "\\x80"},
        {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a character cut short at the end", "ab\xE6\x8A", "ab\\xe6\\x8a"},
        {"a lead byte before plain text",
         "\xC2"
         "A",
         "\\xc2A"},
        {"Latin-1, not UTF-8", "caf\xE9", "caf\\xe9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << c.what;
    }
}

TEST(Printable, EveryByteFitsTheRoomItIsGiven)
{
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    const std::string shown = printable(all);
    for (const char c : shown) {
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << static_cast<int>(c);
    }
    // The most a text can grow, in the room printable_room gives it.
    EXPECT_EQ(printable(std::string(1000, '\x01')).size(), 4000U);
}

TEST(Printable, ASmallBufferIsCutBetweenWholePieces)
{
    struct Cut {
        std::size_t size;
        const char* kept;
    };
    const std::string text = "ab\n用x";  // pieces: a, b, \n, 用 (3 bytes), x
    const Cut cuts[] = {
        {1, ""},      {2, "a"},     {3, "ab"},      {4, "ab"},
        {5, "ab\\n"}, {7, "ab\\n"}, {8, "ab\\n用"}, {9, "ab\\n用x"},
    };
    for (const Cut& cut : cuts) {
        char out[16];
        std::memset(out, 'Z', sizeof out);
        const std::size_t length = make_printable(text.data(), text.size(), out, cut.size);
        EXPECT_EQ(length, 8U) << "size " << cut.size;
        EXPECT_STREQ(out, cut.kept) << "size " << cut.size;
        EXPECT_EQ(out[cut.size], 'Z') << "written past the buffer, size " << cut.size;
    }
    char untouched = 'Z';
    EXPECT_EQ(make_printable("a\n", 2, &untouched, 0), 3U);
    EXPECT_EQ(untouched, 'Z');
}

}  // namespace
