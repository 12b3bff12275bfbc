// The inspector's table of checks (tools/findings.h) called as the station calls it: which
// captures raise which findings, each fault once; the measures of frames and pairs; local time
// in the report; and the man page, docs/inspector.md and the developers' recipe held to the
// table, so that a check added in the code cannot be missing from the words a user reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "findings.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A whole capture: marker (or not), counter, then 160 x 120 u16le pixels of value level, then
// the 28 frame bytes after the picture as level's low byte (never zero for level 0x0101).
Bytes capture_bytes(bool marker, std::uint32_t counter, std::uint16_t level)
{
    Bytes b(inspect::CAPTURE_LEN, 0);
    if (marker) {
        std::copy(inspect::FRAME_MAGIC, inspect::FRAME_MAGIC + 4, b.begin());
    }
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    for (std::size_t i = inspect::FRAME_HEADER_LEN; i + 1 < b.size(); i += 2) {
        b[i] = static_cast<std::uint8_t>(level);
        b[i + 1] = static_cast<std::uint8_t>(level >> 8U);
    }
    return b;
}

inspect::CaptureFile capture_of(const std::string& name, Bytes bytes,
                                std::optional<std::int64_t> modified_ns = std::nullopt,
                                std::uint64_t inode = 0)
{
    inspect::CaptureFile c;
    std::string error;
    EXPECT_TRUE(inspect::decode(name, std::move(bytes), c, error)) << error;
    c.modified_ns = modified_ns;
    if (inode != 0) {
        c.identity = inspect::FileIdentity{1, inode};
    }
    return c;
}

std::vector<std::string> ids_of(const std::vector<inspect::Finding>& found)
{
    std::vector<std::string> ids;
    for (const inspect::Finding& f : found) {
        ids.push_back(f.id);
    }
    return ids;
}

constexpr std::int64_t S = 1000000000;  // ns

// ---- which captures raise which findings ----------------------------------------------------

struct PairCase {
    const char* name;
    inspect::CaptureFile hand;
    inspect::CaptureFile background;
    std::vector<std::string> ids;  // the findings, in order
};

std::vector<PairCase> pair_cases()
{
    const Bytes good_hand = capture_bytes(true, 7, 0x2020);
    const Bytes good_bg = capture_bytes(true, 9, 0x1F1F);
    Bytes zero(inspect::CAPTURE_LEN, 0);
    Bytes short_frame = good_bg;
    std::fill(short_frame.end() - 1000, short_frame.end(), 0);
    Bytes cut = good_bg;
    cut.resize(cut.size() - 2);
    const Bytes unmarked = capture_bytes(false, 9, 0x1F1F);
    return {
        {"one run's pair",
         capture_of("h", good_hand, 100 * S, 1),
         capture_of("b", good_bg, 103 * S, 2),
         {}},
        // The silent module: nothing, twice. Each fault once: the all-zero frame has no
        // short-frame finding beside it, and the counters are not "the same" but absent.
        {"nothing at all",
         capture_of("h", zero, 100 * S, 1),
         capture_of("b", zero, 124 * S, 2),
         {"marker-absent", "all-zero", "marker-absent", "all-zero", "no-header"}},
        {"a short background",
         capture_of("h", good_hand, 100 * S, 1),
         capture_of("b", short_frame, 103 * S, 2),
         {"short-frame"}},
        {"a cut background",
         capture_of("h", good_hand, 100 * S, 1),
         capture_of("b", cut, 103 * S, 2),
         {"wrong-size"}},
        // One header missing: that file's finding says it; there is no pair finding.
        {"a background without header",
         capture_of("h", good_hand, 100 * S, 1),
         capture_of("b", unmarked, 103 * S, 2),
         {"marker-absent"}},
        {"the same counter",
         capture_of("h", good_hand, 100 * S, 1),
         capture_of("b", capture_bytes(true, 7, 0x1F1F), 103 * S, 2),
         {"same-counter"}},
        // One file by two names: said once, with the file's own findings once.
        {"one file twice",
         capture_of("h", zero, 100 * S, 5),
         capture_of("b", zero, 100 * S, 5),
         {"same-file", "marker-absent", "all-zero"}},
        // The background older and of the earlier frame, 3 s: the hand and background swapped.
        {"swapped",
         capture_of("h", good_bg, 103 * S, 2),
         capture_of("b", good_hand, 100 * S, 1),
         {"wrong-order"}},
        // Older but of the later frame: a new hand beside an earlier run's background.
        {"an earlier run's background",
         capture_of("h", good_hand, 103 * S, 1),
         capture_of("b", good_bg, 100 * S, 2),
         {"not-one-run"}},
        {"swapped, but too far apart",
         capture_of("h", good_bg, 131 * S, 2),
         capture_of("b", good_hand, 100 * S, 1),
         {"not-one-run"}},
        {"30 s apart",
         capture_of("h", good_hand, 100 * S, 1),
         capture_of("b", good_bg, 130 * S, 2),
         {}},
        {"30.001 s apart",
         capture_of("h", good_hand, 100 * S, 1),
         capture_of("b", good_bg, 130 * S + 1000000, 2),
         {"not-one-run"}},
        // Bytes not from a file: nothing known of their times or identity.
        {"times not known", capture_of("h", good_bg), capture_of("b", good_hand), {}},
    };
}

TEST(InspectFindings, PairsRaiseTheirFindingsOnce)
{
    for (const PairCase& c : pair_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<inspect::Finding> found = inspect::pair_findings(c.hand, c.background);
        EXPECT_EQ(ids_of(found), c.ids);
        // What the command line's one function gives is the same, and every sentence is whole.
        EXPECT_EQ(ids_of(inspect::findings({c.hand, c.background})), c.ids);
        for (const inspect::Finding& f : found) {
            EXPECT_EQ(f.sentence.back(), '.') << f.sentence;
        }
    }
}

TEST(InspectFindings, SentencesNameTheFileTheRoleAndTheCause)
{
    const Bytes zero(inspect::CAPTURE_LEN, 0);
    const std::vector<inspect::Finding> one =
        inspect::findings({capture_of("dir/f2_hand.bin", zero)});
    ASSERT_EQ(ids_of(one), (std::vector<std::string>{"marker-absent", "all-zero"}));
    EXPECT_EQ(one[1].sentence,
              "dir/f2_hand.bin (capture): the frame is all zero: the module sent no frame data.");

    const std::vector<inspect::Finding> pair = inspect::pair_findings(
        capture_of("a.bin", zero, 100 * S, 1), capture_of("b.bin", zero, 100 * S, 2));
    EXPECT_EQ(pair.back().sentence,
              "No frame header in either file, so there are no frame counters to compare.");

    const std::vector<inspect::Finding> swapped =
        inspect::pair_findings(capture_of("bg.bin", capture_bytes(true, 9, 1), 103 * S, 2),
                               capture_of("hand.bin", capture_bytes(true, 7, 1), 100 * S, 1));
    ASSERT_EQ(ids_of(swapped), std::vector<std::string>{"wrong-order"});
    EXPECT_EQ(swapped[0].sentence,
              "Given in the wrong order? hand.bin (background) was modified 3.000 s before bg.bin "
              "(hand) and holds the earlier frame (counter 7, the hand's 9): one run writes the "
              "hand first; the other way round they are one run's pair.");

    const std::vector<inspect::Finding> twice =
        inspect::pair_findings(capture_of("x.bin", zero, 1, 4), capture_of("x.bin", zero, 1, 4));
    EXPECT_EQ(twice[0].sentence,
              "x.bin is given twice: a pair is two captures, the hand's, then the background's.");

    // A name with a line feed cannot make a second line of the report.
    const std::vector<inspect::Finding> forged =
        inspect::findings({capture_of("a\nWARNING b", zero)});
    EXPECT_EQ(forged[0].sentence.find('\n'), std::string::npos) << forged[0].sentence;
    EXPECT_EQ(forged[0].sentence.rfind("a\\nWARNING b (capture): ", 0), 0U) << forged[0].sentence;
}

// ---- the measures the station's limits name --------------------------------------------------

TEST(InspectFindings, MeasuresOfFramesAndPairs)
{
    Bytes hand = capture_bytes(true, 1, 1000);
    const Bytes bg = capture_bytes(true, 2, 1000);
    // 10 x 5 pixels at x 20..29, y 40..44 raised by 300 (the rest of the rectangle unchanged:
    // none); two zero bytes in the last frame word of the 28 after the picture.
    for (std::uint32_t y = 40; y < 45; ++y) {
        for (std::uint32_t x = 20; x < 30; ++x) {
            const std::size_t at = inspect::FRAME_HEADER_LEN + 2 * (std::size_t{y} * 160 + x);
            hand[at] = static_cast<std::uint8_t>(1300 & 0xFF);
            hand[at + 1] = static_cast<std::uint8_t>(1300 >> 8);
        }
    }
    hand[hand.size() - 2] = 0;
    hand[hand.size() - 1] = 0;
    const inspect::CaptureFile h = capture_of("h", hand);
    const inspect::CaptureFile b = capture_of("b", bg);

    const std::vector<inspect::Measure> frame = inspect::frame_measures(h);
    ASSERT_EQ(frame.size(), inspect::frame_measure_names().size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        EXPECT_STREQ(frame[i].name, inspect::frame_measure_names()[i]);
    }
    EXPECT_EQ(frame[0].value, 0);     // min: the zero word
    EXPECT_EQ(frame[1].value, 1300);  // max
    EXPECT_NEAR(frame[2].value, (19213.0 * 1000 + 50 * 300) / 19214, 1e-9);
    EXPECT_EQ(frame[3].value, 2);  // zero bytes

    inspect::Layout layout;
    const std::vector<inspect::Measure> pair = inspect::pair_measures(h, b, layout);
    ASSERT_EQ(pair.size(), inspect::pair_measure_names().size());
    EXPECT_STREQ(pair[0].name, "changed_difference");
    EXPECT_EQ(pair[0].value, 300);  // all of the rectangle changed by 300
    EXPECT_STREQ(pair[1].name, "changed_share");
    EXPECT_DOUBLE_EQ(pair[1].value, 50.0 / 19200);

    // Nothing changed: no rectangle, a difference of 0 and no share.
    const std::vector<inspect::Measure> same = inspect::pair_measures(b, b, layout);
    EXPECT_EQ(same[0].value, 0);
    EXPECT_EQ(same[1].value, 0);
}

// ---- local time ------------------------------------------------------------------------------

// The report's times are the user's local time with its offset, as the man page says.
TEST(InspectFindings, TimesInTheUsersZone)
{
    const char* before = std::getenv("TZ");
    const std::string kept = before != nullptr ? before : "";
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    EXPECT_EQ(inspect::time_text(3 * 3600 * S + 4 * 60 * S + 5 * S + 6000000),
              "1970-01-01 12:04:05.006 +0900");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(inspect::time_text(0), "1970-01-01 00:00:00.000 +0000");
    if (before != nullptr) {
        ::setenv("TZ", kept.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// ---- the words a user reads, held to the table -----------------------------------------------

// The section of text from the line heading to the next line that starts with next.
std::string section(const std::string& text, const std::string& heading, const std::string& next)
{
    const std::size_t from = text.find(heading);
    if (from == std::string::npos) {
        return "";
    }
    const std::size_t to = text.find("\n" + next, from + heading.size());
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::vector<std::string> table_ids()
{
    std::vector<std::string> ids;
    for (const inspect::Check& c : inspect::checks()) {
        ids.emplace_back(c.id);
    }
    return ids;
}

std::vector<std::string> matches(const std::string& text, const std::regex& pattern)
{
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

TEST(InspectFindings, EveryCheckIsInTheManPageAndTheDocs)
{
    const std::vector<std::string> ids = table_ids();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            EXPECT_NE(ids[i], ids[k]);
        }
    }

    // The man page's WARNINGS: one tagged paragraph per check, named as in the table, in its
    // order, and no other.
    std::string man = section(read_text(SOURCE_DIR "/man/ffc_inspect.1.in"), ".SH WARNINGS", ".SH");
    ASSERT_FALSE(man.empty());
    for (std::size_t at; (at = man.find("\\-")) != std::string::npos;) {
        man.replace(at, 2, "-");
    }
    EXPECT_EQ(matches(man, std::regex(R"(\.TP\n\.B ([a-z-]+)\n)")), ids);

    // docs/inspector.md's list, the same.
    const std::string docs =
        section(read_text(SOURCE_DIR "/docs/inspector.md"), "## Warnings", "#");
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(matches(docs, std::regex(R"(\n- `([a-z-]+)`: )")), ids);
}

// The developers' recipe names the files a new check touches, each of which exists, and its
// worked example is a check of the table.
TEST(InspectFindings, TheRecipeNamesFilesThatExist)
{
    const std::string recipe = section(read_text(SOURCE_DIR "/docs/developing.md"),
                                       "## Adding an inspector finding", "## ");
    ASSERT_FALSE(recipe.empty());
    const std::vector<std::string> files =
        matches(recipe, std::regex(R"(`((?:tools|man|docs|tests|scripts)/[A-Za-z0-9_./-]+)`)"));
    EXPECT_GE(files.size(), 4U) << recipe;
    for (const std::string& f : files) {
        EXPECT_TRUE(fs::exists(SOURCE_DIR "/" + f)) << f;
    }
    for (const char* must : {"tools/findings.cpp", "man/ffc_inspect.1.in", "docs/inspector.md",
                             "tests/inspect/findings_test.cpp"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), must), files.end()) << must;
    }
    const std::vector<std::string> ids = table_ids();
    const std::vector<std::string> named = matches(recipe, std::regex(R"(id `([a-z-]+)`)"));
    ASSERT_FALSE(named.empty()) << recipe;
    EXPECT_NE(std::find(ids.begin(), ids.end(), named[0]), ids.end()) << named[0];
}

}  // namespace
