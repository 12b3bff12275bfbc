// ffc_inspect, the capture inspector, run as a program: its reports of captures made of known
// bytes, its comparison of two captures, its PNG decoded back with libpng, its refusal of bad
// input, and the whole way from a real run of the tool against the reference module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "frames.h"
#include "module.h"
#include "run.h"
#include "scenarios.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using emu::Bytes;

constexpr std::size_t FRAME_SAVE_LEN = emu::FRAME_SAVE_LEN;  // 38428
constexpr int W = emu::PICTURE_WIDTH;
constexpr int H = emu::PICTURE_HEIGHT;
constexpr int GAP = 4;  // white columns between the panels of a two-file PNG

// ---- running the inspector ----------------------------------------------------------------

struct Inspect {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs ffc_inspect with args in the folder cwd, with nothing on its standard input, and with
// environment set over what it inherits.
Inspect inspect(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    emu::RunOptions o;
    o.environment = environment;
    o.argv = {FFC_INSPECT};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.input = emu::RunOptions::Input::Null;
    o.capture_output = true;
    o.capture_error = true;
    o.cwd = cwd;
    o.kill_after_ms = 60000;
    const emu::RunResult r = emu::run_program(o);
    return {r.status, r.output, r.error};
}

// A test's folders: inputs (the capture files, and the PNG when one is asked for), the
// inspector's working folder (which must stay empty).
struct Folders {
    std::string work = ffc_test::fresh_work_dir();
    std::string in = work + "/in";
    std::string cwd = work + "/cwd";
    Folders()
    {
        fs::create_directories(in);
        fs::create_directories(cwd);
    }
    std::string put(const std::string& name, const Bytes& bytes) const
    {
        const std::string path = in + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    Inspect run(const std::vector<std::string>& args) const { return inspect(args, cwd); }
};

std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

using ffc_test::lines_of;

bool has_line(const std::string& text, const std::string& line)
{
    const std::vector<std::string> all = lines_of(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// ---- captures of known bytes --------------------------------------------------------------

constexpr std::uint8_t FRAME_MAGIC[4] = {0x1B, 0xB1, 0xB1, 0x1B};

// A capture file: marker, counter bytes, header bytes 8..27 set to 10 11 .. 23, then frame.
Bytes capture(const std::vector<std::uint8_t>& marker, const std::vector<std::uint8_t>& counter,
              const Bytes& frame)
{
    Bytes file(marker);
    file.insert(file.end(), counter.begin(), counter.end());
    for (std::uint8_t b = 0x10; b < 0x24; ++b) {
        file.push_back(b);
    }
    file.insert(file.end(), frame.begin(), frame.end());
    return file;
}

Bytes marker_bytes()
{
    return Bytes(FRAME_MAGIC, FRAME_MAGIC + 4);
}

// len frame bytes of the little-endian words given, repeated.
Bytes words(std::size_t len, const std::vector<std::uint16_t>& pattern)
{
    Bytes frame(len);
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint16_t w = pattern[(i / 2) % pattern.size()];
        frame[i] = static_cast<std::uint8_t>(i % 2 == 0 ? w & 0xFF : w >> 8);
    }
    return frame;
}

// A capture whose picture (160 x 120 u16le from frame byte 0) is level everywhere, plus lift in
// the rectangle x0..x1, y0..y1.
Bytes flat_with_patch(std::uint32_t counter, int level, int lift, int x0, int x1, int y0, int y1)
{
    Bytes frame = words(FRAME_SAVE_LEN, {static_cast<std::uint16_t>(level)});
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const auto v = static_cast<std::uint16_t>(level + lift);
            frame[2 * (y * W + x)] = static_cast<std::uint8_t>(v & 0xFF);
            frame[2 * (y * W + x) + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    std::vector<std::uint8_t> le(4);
    for (int i = 0; i < 4; ++i) {
        le[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    return capture(marker_bytes(), le, frame);
}

// Header and body of generated frame index of the reference module, as a capture file.
Bytes emulated_capture(std::uint32_t index)
{
    const emu::FrameStream stream = emu::reference_module().frames;
    Bytes file = emu::frame_header(stream, index);
    const Bytes body = emu::frame_body(stream, index);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// ---- PNG read back with libpng --------------------------------------------------------------

struct Png {
    bool ok = false;
    bool gray8 = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    int at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

Png read_png(const std::string& path)
{
    Png p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return p;
    }
    p.gray8 = image.format == PNG_FORMAT_GRAY;
    image.format = PNG_FORMAT_GRAY;
    p.width = image.width;
    p.height = image.height;
    p.pixels.resize(PNG_IMAGE_SIZE(image));
    p.ok = png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return p;
}

// Mean gray of one panel (left column left) inside or outside the palm of the emulated module.
double panel_mean(const Png& png, std::uint32_t left, bool palm)
{
    double sum = 0;
    int n = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (emu::in_palm(x, y) == palm) {
                sum += png.at(left + static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                ++n;
            }
        }
    }
    return sum / n;
}

// ---- the report of one capture --------------------------------------------------------------

struct ReportRow {
    const char* name;
    Bytes file;
    std::vector<std::string> lines;   // each a whole line of the report
    std::vector<std::string> absent;  // text that must appear nowhere in it
};

const std::string WHOLE = "  size        38456 bytes (28 header + 38428 frame)";
const std::string WRONG_SIZE =
    "  WARNING     not 38456 bytes: not a whole capture (the tool writes 28 header + 38428 frame "
    "bytes)";
const std::string PRESENT = "  marker      1B B1 B1 1B: present";
const std::string TAIL =
    "  header 8-27 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23";
const std::string ALL_ZERO = ": the frame is all zero";
const char* const CAPTURE_NAME = "capture.bin";  // where KnownBytes puts each row's file

std::string SHORT_AFTER(std::size_t data_end)
{
    return "  WARNING     frame data ends after " + std::to_string(data_end) +
           " of 38428 bytes; the rest is zero (a short or missing frame)";
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// len frame bytes of words 1000 and 3000, none of them zero.
Bytes plain_until(std::size_t len)
{
    return words(len, {1000, 3000});
}

std::vector<ReportRow> report_rows()
{
    const Bytes plain = words(FRAME_SAVE_LEN, {1000, 3000});
    const std::vector<std::uint8_t> one = {1, 0, 0, 0};
    return {
        {"whole capture, marker and counter 1",
         capture(marker_bytes(), one, plain),
         {WHOLE, PRESENT, "  counter     1", TAIL,
          "  frame u16le min 1000  max 3000  mean 2000.0  (19214 words)",
          "  zero bytes  0 of 38428", "warnings: none"},
         {"WARNING", "ABSENT", ALL_ZERO}},
        {"counter FF FF FF FF is unsigned",
         capture(marker_bytes(), {0xFF, 0xFF, 0xFF, 0xFF}, plain),
         {"  counter     4294967295"},
         {"counter     -1"}},
        {"counter with the top bit alone",
         capture(marker_bytes(), {0, 0, 0, 0x80}, plain),
         {"  counter     2147483648"},
         {}},
        {"counter bytes little-endian",
         capture(marker_bytes(), {0x78, 0x56, 0x34, 0x12}, plain),
         {"  counter     305419896"},
         {}},
        {"no marker",
         capture({0, 0, 0, 0}, one, plain),
         {"  marker      00 00 00 00: ABSENT (a frame header starts 1B B1 B1 1B)", WHOLE},
         {"present"}},
        {"marker with only its fourth byte wrong",
         capture({0x1B, 0xB1, 0xB1, 0x00}, one, plain),
         {"  marker      1B B1 B1 00: ABSENT (a frame header starts 1B B1 B1 1B)"},
         {"present"}},
        {"marker bytes out of order",
         capture({0x1B, 0xB1, 0x1B, 0xB1}, one, plain),
         {"  marker      1B B1 1B B1: ABSENT (a frame header starts 1B B1 B1 1B)"},
         {"present"}},
        {"all-zero frame",
         capture(marker_bytes(), one, Bytes(FRAME_SAVE_LEN, 0)),
         {"  frame u16le min 0  max 0  mean 0.0  (19214 words)",
          "  zero bytes  38428 of 38428: the frame is all zero, the module sent no frame data"},
         {}},
        // A frame read that delivered 1000 bytes: the tool's file holds zeros for the rest.
        {"frame data ends after 1000 bytes",
         capture(marker_bytes(), one, concat(Bytes(1000, 0x24), Bytes(FRAME_SAVE_LEN - 1000, 0))),
         {"  zero bytes  37428 of 38428", SHORT_AFTER(1000), "warnings: 1",
          "  - @" + std::string(CAPTURE_NAME) + " (capture): frame data ends after 1000 of " +
              "38428 bytes; the rest is zero: a short or missing frame."},
         {ALL_ZERO}},
        {"frame data ends 64 bytes early",
         capture(marker_bytes(), one, concat(plain_until(FRAME_SAVE_LEN - 64), Bytes(64, 0))),
         {SHORT_AFTER(FRAME_SAVE_LEN - 64)},
         {}},
        // Fewer zeros than that at the end are a frame: 28 of them are the bytes after the
        // picture, which a module may leave zero.
        {"63 zero bytes at the end",
         capture(marker_bytes(), one, concat(plain_until(FRAME_SAVE_LEN - 63), Bytes(63, 0))),
         {"warnings: none"},
         {"WARNING", "short or missing"}},
        {"one non-zero byte at the start",
         capture(marker_bytes(), one, concat(Bytes(1, 0x24), Bytes(FRAME_SAVE_LEN - 1, 0))),
         {SHORT_AFTER(1)},
         {ALL_ZERO}},
        {"half the frame bytes zero",
         capture(marker_bytes(), one, words(FRAME_SAVE_LEN, {0x0100})),
         {"  frame u16le min 256  max 256  mean 256.0  (19214 words)",
          "  zero bytes  19214 of 38428"},
         {ALL_ZERO}},
        {"short file",
         capture(marker_bytes(), one, words(972, {0x1234})),
         {"  size        1000 bytes (28 header + 972 frame)", WRONG_SIZE, PRESENT,
          "  frame u16le min 4660  max 4660  mean 4660.0  (486 words)", "  zero bytes  0 of 972"},
         {}},
        {"long file",
         capture(marker_bytes(), one, words(40000, {7, 9})),
         {"  size        40028 bytes (28 header + 40000 frame)", WRONG_SIZE,
          "  frame u16le min 7  max 9  mean 8.0  (20000 words)"},
         {}},
        {"header only",
         capture(marker_bytes(), one, {}),
         {"  size        28 bytes (28 header + 0 frame)", WRONG_SIZE,
          "  frame u16le no whole word (0 frame bytes)", "  zero bytes  0 of 0"},
         {ALL_ZERO}},
        {"odd frame length",
         capture(marker_bytes(), one, {0x01, 0x00, 0x02, 0x00, 0x07}),
         {"  frame u16le min 1  max 2  mean 1.5  (2 words; the last byte is left out)",
          "  zero bytes  2 of 5"},
         {}},
    };
}

TEST(InspectReport, KnownBytes)
{
    const Folders f;
    for (const ReportRow& row : report_rows()) {
        SCOPED_TRACE(row.name);
        const std::string path = f.put(CAPTURE_NAME, row.file);
        const Inspect r = f.run({path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(lines_of(r.out)[0], path);
        for (std::string line : row.lines) {
            if (const std::size_t at = line.find('@'); at != std::string::npos) {
                line.replace(at, 1, f.in + "/");
            }
            EXPECT_TRUE(has_line(r.out, line)) << "missing line\n" << line << "\nin\n" << r.out;
        }
        for (const std::string& text : row.absent) {
            EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\nin\n" << r.out;
        }
        EXPECT_EQ(listing(f.cwd), std::set<std::string>{});
        EXPECT_EQ(listing(f.in), std::set<std::string>{"capture.bin"});
    }
}

// ---- the comparison of two captures ---------------------------------------------------------

struct CompareRow {
    const char* name;
    Bytes hand;
    Bytes background;
    std::vector<std::string> args;
    std::vector<std::string> lines;
};

// The capture with one more pixel, at x, y, of value.
Bytes with_pixel(Bytes file, int x, int y, int value)
{
    const std::size_t at = 28 + 2 * static_cast<std::size_t>(y * W + x);
    file[at] = static_cast<std::uint8_t>(value & 0xFF);
    file[at + 1] = static_cast<std::uint8_t>(value >> 8);
    return file;
}

std::vector<CompareRow> compare_rows()
{
    return {
        // A pixel changed by exactly a quarter of the largest change is not counted: the
        // rectangle stays on the patch.
        {"a pixel changed by the threshold itself",
         with_pixel(flat_with_patch(1, 2000, 100, 10, 19, 5, 9), 100, 100, 2025),
         flat_with_patch(2, 2000, 0, 0, 0, 0, 0),
         {},
         {"  changed     50 pixels by more than 25 (a quarter of the largest change), in x 10..19, "
          "y 5..9"}},
        {"a brighter patch in the hand frame",
         flat_with_patch(1, 2000, 100, 10, 19, 5, 9),
         flat_with_patch(2, 2000, 0, 0, 0, 0, 0),
         {},
         {"  counters    1 and 2: different frames",
          "  difference  160x120 u16le at offset 0: min 0  max 100  mean 0.3",
          "  changed     50 pixels by more than 25 (a quarter of the largest change), in x 10..19, "
          "y 5..9"}},
        {"the same frame twice",
         flat_with_patch(7, 2000, 300, 0, 159, 0, 119),
         flat_with_patch(7, 2000, 300, 0, 159, 0, 119),
         {},
         {"  counters    7 and 7: THE SAME, both files hold one frame (a fault of the frame "
          "stream)",
          "  difference  160x120 u16le at offset 0: min 0  max 0  mean 0.0",
          "  changed     none: the two pictures are identical"}},
        {"a darker patch, counters FFFFFFFF and 0",
         flat_with_patch(0xFFFFFFFF, 2000, -40, 150, 159, 110, 119),
         flat_with_patch(0, 2000, 0, 0, 0, 0, 0),
         {},
         {"  counters    4294967295 and 0: different frames",
          "  difference  160x120 u16le at offset 0: min -40  max 0  mean -0.2",
          "  changed     100 pixels by more than 10 (a quarter of the largest change), in x "
          "150..159, y 110..119"}},
        // Under another layout the same bytes are other pixels: as bytes, the lift of 100 on the
        // word 2000 (D0 07 -> 34 08) is -156 in the low byte and +1 in the high byte of each word.
        {"the layout of the options",
         flat_with_patch(1, 2000, 100, 0, 4, 0, 0),
         flat_with_patch(2, 2000, 0, 0, 0, 0, 0),
         {"--format", "u8", "--width", "20", "--height", "2", "--offset", "0"},
         {"  difference  20x2 u8 at offset 0: min -156  max 1  mean -19.4",
          "  changed     5 pixels by more than 39 (a quarter of the largest change), in x 0..8, "
          "y 0..0"}},
    };
}

TEST(InspectCompare, HandMinusBackground)
{
    const Folders f;
    for (const CompareRow& row : compare_rows()) {
        SCOPED_TRACE(row.name);
        const std::string hand = f.put("f2_hand.bin", row.hand);
        const std::string bg = f.put("f2_bg.bin", row.background);
        std::vector<std::string> args = row.args;
        args.push_back(hand);
        args.push_back(bg);
        const Inspect r = f.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Both reports, then the comparison under the heading "hand - background".
        EXPECT_TRUE(has_line(r.out, hand));
        EXPECT_TRUE(has_line(r.out, bg));
        EXPECT_TRUE(has_line(r.out, hand + " - " + bg)) << r.out;
        for (const std::string& line : row.lines) {
            EXPECT_TRUE(has_line(r.out, line)) << "missing line\n" << line << "\nin\n" << r.out;
        }
        EXPECT_EQ(listing(f.cwd), std::set<std::string>{});
    }
}

// ---- the PNG --------------------------------------------------------------------------------

struct PngRow {
    const char* name;
    int files;  // 1: the hand frame alone; 2: hand and background
    std::vector<std::string> args;
    std::uint32_t width;
    std::uint32_t height;
};

TEST(InspectPng, SizeFollowsTheLayout)
{
    const Folders f;
    const std::string hand = f.put("f2_hand.bin", emulated_capture(0));
    const std::string bg = f.put("f2_bg.bin", emulated_capture(1));
    const std::string png = f.in + "/look.png";
    const std::vector<PngRow> rows = {
        {"defaults: the module's layout", 1, {}, W, H},
        {"two files side by side", 2, {}, 3 * W + 2 * GAP, H},
        {"enlarged", 2, {"--scale", "3"}, 3 * (3 * W + 2 * GAP), 3 * H},
        {"bytes", 1, {"--format", "u8", "--width", "100", "--height", "50"}, 100, 50},
        {"big-endian words", 1, {"--format=u16be"}, W, H},
        {"an offset that just fits", 1, {"--offset", "28"}, W, H},
        {"the whole frame as bytes",
         2,
         {"--format", "u8", "--width", "38428", "--height", "1"},
         3 * 38428 + 2 * GAP,
         1},
    };
    for (const PngRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(png);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--png", png, hand});
        if (row.files == 2) {
            args.push_back(bg);
        }
        const Inspect r = f.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const Png p = read_png(png);
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.gray8);
        EXPECT_EQ(p.width, row.width);
        EXPECT_EQ(p.height, row.height);
        // Percentile stretch: the darkest pixels go black and the brightest white.
        EXPECT_EQ(*std::min_element(p.pixels.begin(), p.pixels.end()), 0);
        EXPECT_EQ(*std::max_element(p.pixels.begin(), p.pixels.end()), 255);
        EXPECT_TRUE(has_line(
            r.out, "picture: " + png + ", " + std::to_string(row.width) + "x" +
                       std::to_string(row.height) + " pixels (" +
                       (row.files == 2 ? "hand | background | difference" : "one frame") + ")"))
            << r.out;
        EXPECT_EQ(listing(f.cwd), std::set<std::string>{});
        EXPECT_EQ(listing(f.in), (std::set<std::string>{"f2_bg.bin", "f2_hand.bin", "look.png"}));
    }
}

// The picture of one frame of the reference module: the palm stands out of the background.
TEST(InspectPng, OneFrameShowsThePalm)
{
    const Folders f;
    const std::string png = f.in + "/hand.png";
    const Inspect r = f.run({"--png", png, f.put("f2_hand.bin", emulated_capture(0))});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png p = read_png(png);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.width, static_cast<std::uint32_t>(W));
    EXPECT_GT(panel_mean(p, 0, true), panel_mean(p, 0, false) + 100);
}

// ---- end to end: a real run of the tool, then the inspector on its two files ---------------

TEST(InspectRealRun, PalmInHandAndDifferenceNotInBackground)
{
    ffc_test::ToolSetup setup;
    setup.modules = {emu::reference_module()};
    const ffc_test::ToolRun run = ffc_test::run_tool(setup);
    ASSERT_EQ(run.status, 0) << run.transcript;
    const std::string hand = run.work + "/captures/" + ffc_test::HAND_FILE;
    const std::string bg = run.work + "/captures/" + ffc_test::BG_FILE;
    const std::string png = run.work + "/look.png";
    const std::string cwd = run.work + "/inspect_cwd";
    fs::create_directories(cwd);

    const Inspect r = inspect({hand, bg, "--png", png}, cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The reports: two whole captures with their marker, of two different frames.
    const std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), WHOLE), 2) << r.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), PRESENT), 2) << r.out;
    EXPECT_TRUE(has_line(r.out, "  counter     1")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  counter     2")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  counters    1 and 2: different frames")) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

    // Where the pictures changed is exactly the palm of the emulated module: its lift dwarfs
    // the noise, so every palm pixel and no other moved by more than a quarter of the largest.
    int palm_pixels = 0;
    int x0 = W, x1 = 0, y0 = H, y1 = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (emu::in_palm(x, y)) {
                ++palm_pixels;
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
    }
    const std::string changed = "  changed     " + std::to_string(palm_pixels) + " pixels by more";
    const std::string where = "in x " + std::to_string(x0) + ".." + std::to_string(x1) + ", y " +
                              std::to_string(y0) + ".." + std::to_string(y1);
    EXPECT_NE(r.out.find(changed), std::string::npos) << changed << "\nin\n" << r.out;
    EXPECT_NE(r.out.find(where), std::string::npos) << where << "\nin\n" << r.out;

    // The picture: hand | background | difference, the palm bright in the first and the last.
    const Png p = read_png(png);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.gray8);
    ASSERT_EQ(p.width, static_cast<std::uint32_t>(3 * W + 2 * GAP));
    ASSERT_EQ(p.height, static_cast<std::uint32_t>(H));
    const std::uint32_t hand_left = 0, bg_left = W + GAP, diff_left = 2 * (W + GAP);
    const double hand_palm = panel_mean(p, hand_left, true);
    const double bg_palm = panel_mean(p, bg_left, true);
    const double bg_rest = panel_mean(p, bg_left, false);
    const double diff_palm = panel_mean(p, diff_left, true);
    const double diff_rest = panel_mean(p, diff_left, false);
    EXPECT_GT(hand_palm, bg_palm + 80) << "the palm in the hand picture";
    EXPECT_GT(diff_palm, 200) << "the palm in the difference";
    EXPECT_LT(diff_rest, 30) << "the background in the difference";
    EXPECT_GT(diff_palm, bg_palm + 80) << "the palm in the difference against the background";
    EXPECT_LT(std::abs(bg_palm - bg_rest), 30) << "the background picture has no palm";
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t g = 0; g < static_cast<std::uint32_t>(GAP); ++g) {
            EXPECT_EQ(p.at(W + g, y), 255);
            EXPECT_EQ(p.at(2 * W + GAP + g, y), 255);
        }
    }
    EXPECT_EQ(listing(cwd), std::set<std::string>{});
    EXPECT_EQ(listing(run.work + "/captures"),
              (std::set<std::string>{ffc_test::BG_FILE, ffc_test::HAND_FILE}));
}

// ---- the warnings of pairs that the tool made -----------------------------------------------

// The modification time of a file as the inspector gives it (local time, milliseconds, offset).
std::string modified_text(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "no such file " + path;
    }
    std::tm local{};
    ::localtime_r(&st.st_mtim.tv_sec, &local);
    char date[64];
    char zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[128];
    std::snprintf(text, sizeof text, "%s.%03ld %s", date, st.st_mtim.tv_nsec / 1000000, zone);
    return text;
}

std::string html_escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// How a pair came to be: one run of the tool on a scenario's module; or a whole run, then a
// second interrupted (SIGINT, as Ctrl-C sends it) in the 3-second wait between its captures; or
// a whole run whose background was then modified background_shift_ms after its hand.
// Given to the inspector in the order hand, background; or background, hand (swapped); or the
// hand twice.
enum class Made { OneRun, InterruptedBetween, BackgroundShifted, Swapped, HandTwice };

struct PairRow {
    const char* name;
    std::string scenario;
    Made made;
    long background_shift_ms;
    // The warnings of the text report and the page, in order; "@hand" and "@bg" stand for the
    // paths, "@times" for "the hand modified TIME, the background TIME", "@apart" for the
    // seconds from the hand's to the background's time, "@hc" and "@bc" for their counters.
    std::vector<std::string> warnings;
};

const std::string MARKER_ABSENT =
    ": the frame marker is absent: the file does not begin with a frame header (1B B1 B1 1B), so "
    "what follows is not a known frame.";
const std::string FRAME_ALL_ZERO = ": the frame is all zero: the module sent no frame data.";
// Without a header in either file their first bytes are no counters, equal or not.
const std::string NO_HEADER =
    "No frame header in either file, so there are no frame counters to compare.";

std::vector<PairRow> pair_rows()
{
    return {
        {"reference", "reference", Made::OneRun, 0, {}},
        // The hand capture's frame read delivers 1000 bytes.
        {"short-frame",
         "short-frame",
         Made::OneRun,
         0,
         {"@hand (hand): frame data ends after 1000 of 38428 bytes; the rest is zero: a short or "
          "missing frame."}},
        // No read begins with a header: each file keeps the last 64-byte read of the search as its
        // header and the one read after it as its frame.
        {"no-header",
         "no-header",
         Made::OneRun,
         0,
         {"@hand (hand)" + MARKER_ABSENT,
          "@hand (hand): frame data ends after 64 of 38428 bytes; the rest is zero: a short or "
          "missing frame.",
          "@bg (background)" + MARKER_ABSENT,
          "@bg (background): frame data ends after 64 of 38428 bytes; the rest is zero: a short or "
          "missing frame.",
          NO_HEADER}},
        // Unplugged during the hand's frame read: a header without a frame, then nothing.
        {"unplug-in-hand",
         "unplug-in-hand",
         Made::OneRun,
         0,
         {"@hand (hand)" + FRAME_ALL_ZERO, "@bg (background)" + MARKER_ABSENT,
          "@bg (background)" + FRAME_ALL_ZERO}},
        // Nothing at all, after every read of both header searches ran into its time-out: the
        // longest a run takes between its two files (about 24 s), still one run's pair.
        {"silent",
         "silent",
         Made::OneRun,
         0,
         {"@hand (hand)" + MARKER_ABSENT, "@hand (hand)" + FRAME_ALL_ZERO,
          "@bg (background)" + MARKER_ABSENT, "@bg (background)" + FRAME_ALL_ZERO, NO_HEADER}},
        {"Ctrl-C between the captures",
         "reference",
         Made::InterruptedBetween,
         0,
         {"Not one run's pair: @times: the background is the older of the two, and one run "
          "writes it 3 s after the hand."}},
        {"background 30 s after the hand: the most one run makes",
         "reference",
         Made::BackgroundShifted,
         30000,
         {}},
        {"background 30.001 s after the hand",
         "reference",
         Made::BackgroundShifted,
         30001,
         {"Not one run's pair: @times: 30.001 s apart, more than one run makes (at most 30 s: the "
          "3 s wait, the frame reads and header search, the writing of the files)."}},
        {"background first",
         "reference",
         Made::Swapped,
         0,
         {"Given in the wrong order? @hand (background) was modified @apart s before @bg (hand) "
          "and holds the earlier frame (counter @hc, the hand's @bc): one run writes the hand "
          "first; the other way round they are one run's pair."}},
        {"the hand twice",
         "reference",
         Made::HandTwice,
         0,
         {"@hand is given twice: a pair is two captures, the hand's, then the background's."}},
    };
}

void PrintTo(const PairRow& row, std::ostream* out)
{
    *out << row.name;
}

// A capture file's identity: a new capture is a new file renamed onto the path.
ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class InspectPairs : public ::testing::TestWithParam<PairRow> {};

// Each pair of the rows, made by the real tool on the emulated module: the report ends with
// exactly the row's warnings, the page shows the same ones first, and --strict ends with status
// 3 on a warning and 0 without one.
TEST_P(InspectPairs, WarningsOfARealRun)
{
    const PairRow& row = GetParam();
    const std::vector<emu::Scenario> all = emu::scenarios(1);
    const emu::Scenario* scenario = emu::find_scenario(all, row.scenario);
    ASSERT_NE(scenario, nullptr) << row.scenario;
    ffc_test::ToolSetup setup;
    setup.modules = scenario->modules;
    const ffc_test::ToolRun run = ffc_test::run_tool(setup);
    ASSERT_EQ(run.status, 0) << run.transcript;
    const std::string hand = run.work + "/captures/" + ffc_test::HAND_FILE;
    const std::string bg = run.work + "/captures/" + ffc_test::BG_FILE;

    if (row.made == Made::InterruptedBetween) {
        // Ctrl-C a second after the second run's hand capture has appeared: the tool flushes
        // the folder, says "saved" and the step-away prompt, and is then 1 s into its 3-second
        // wait.
        const ino_t first_hand = inode_of(hand);
        std::thread interrupter;
        setup.on_start = [&interrupter, &hand, first_hand](pid_t pid) {
            interrupter = std::thread([pid, &hand, first_hand] {
                for (int i = 0; i < 6000 && inode_of(hand) == first_hand; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                ::kill(pid, SIGINT);
            });
        };
        const ffc_test::ToolRun second = ffc_test::run_tool(setup, run.work);
        interrupter.join();
        ASSERT_EQ(second.status, 128 + SIGINT) << second.transcript;
        ASSERT_EQ(lines_of(second.transcript).back(), ">>> 移开,3 秒后抓背景") << second.transcript;
        ASSERT_NE(inode_of(hand), first_hand);
    }
    if (row.made == Made::BackgroundShifted) {
        struct stat st {};
        ASSERT_EQ(::stat(hand.c_str(), &st), 0);
        std::int64_t ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec +
                          std::int64_t{row.background_shift_ms} * 1000000;
        const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, bg.c_str(), times, 0), 0);
    }

    struct stat hand_st {};
    struct stat bg_st {};
    ASSERT_EQ(::stat(hand.c_str(), &hand_st), 0);
    ASSERT_EQ(::stat(bg.c_str(), &bg_st), 0);
    const std::int64_t apart_ns =
        (std::int64_t{bg_st.st_mtim.tv_sec} - hand_st.st_mtim.tv_sec) * 1000000000 +
        (bg_st.st_mtim.tv_nsec - hand_st.st_mtim.tv_nsec);
    char apart[32];
    std::snprintf(apart, sizeof apart, "%.3f", static_cast<double>(apart_ns) / 1e9);
    const auto counter_of = [](const std::string& path) {
        const Bytes b = ffc_test::read_file(path);
        return std::to_string(b[4] | b[5] << 8 | b[6] << 16 |
                              static_cast<std::uint32_t>(b[7]) << 24);
    };
    std::vector<std::string> want;
    for (std::string w : row.warnings) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@hand", hand},
                                       {"@bg", bg},
                                       {"@apart", apart},
                                       {"@hc", counter_of(hand)},
                                       {"@bc", counter_of(bg)},
                                       {"@times", "the hand modified " + modified_text(hand) +
                                                      ", the background " + modified_text(bg)}}) {
            for (std::size_t at; (at = w.find(from)) != std::string::npos;) {
                w.replace(at, from.size(), to);
            }
        }
        want.push_back(w);
    }

    const std::string page = run.work + "/page.html";
    const std::string cwd = run.work + "/inspect_cwd";
    fs::create_directories(cwd);
    const std::string first = row.made == Made::Swapped ? bg : hand;
    const std::string second = row.made == Made::Swapped     ? hand
                               : row.made == Made::HandTwice ? hand
                                                             : bg;
    const Inspect r = inspect({"--strict", "--html", page, first, second}, cwd);
    EXPECT_EQ(r.status, want.empty() ? 0 : 3) << r.err;
    EXPECT_EQ(r.err, "");

    // The report: each file's modification time, then the warnings at the end.
    EXPECT_TRUE(has_line(r.out, "  modified    " + modified_text(first))) << r.out;
    EXPECT_TRUE(has_line(r.out, "  modified    " + modified_text(second))) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    const auto head = std::find(
        lines.begin(), lines.end(),
        want.empty() ? std::string("warnings: none") : "warnings: " + std::to_string(want.size()));
    ASSERT_NE(head, lines.end()) << r.out;
    std::vector<std::string> listed;
    for (auto it = head + 1; it != lines.end() && it->rfind("  - ", 0) == 0; ++it) {
        listed.push_back(it->substr(4));
    }
    EXPECT_EQ(listed, want) << r.out;

    // The page: the same warnings, first; each file's time, and the inspector's version.
    const std::string html = ffc_test::read_text(page);
    std::vector<std::string> shown;
    const std::string item = "<li class=\"warning\" ";
    for (std::size_t at = html.find(item); at != std::string::npos; at = html.find(item, at + 1)) {
        const std::size_t from = html.find("<b>Warning:</b> ", at) + 16;
        shown.push_back(html.substr(from, html.find("</li>", from) - from));
    }
    std::vector<std::string> want_html;
    for (const std::string& w : want) {
        want_html.push_back(html_escaped(w));
    }
    EXPECT_EQ(shown, want_html);
    EXPECT_EQ(html.find("id=\"no-warnings\"") != std::string::npos, want.empty());
    if (!want.empty()) {
        EXPECT_LT(html.find("id=\"warnings\""), html.find("id=\"picture-hand\""));
    }
    EXPECT_NE(html.find("id=\"modified-hand\" style=\"padding:2px 0\">" +
                        html_escaped(modified_text(first)) + "<"),
              std::string::npos);
    EXPECT_NE(html.find("id=\"modified-background\" style=\"padding:2px 0\">" +
                        html_escaped(modified_text(second)) + "<"),
              std::string::npos);
    // How far apart one run's pair was modified: the report's line stands on the page too.
    const auto apart_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("  modified    ", 0) == 0 && l.find(" s apart") != std::string::npos;
    });
    if (row.made == Made::OneRun) {
        EXPECT_NE(apart_line, lines.end()) << r.out;
    }
    if (apart_line != lines.end()) {
        EXPECT_NE(html.find("id=\"apart\" style=\"padding:2px 0\">" +
                            html_escaped(apart_line->substr(14)) + "<"),
                  std::string::npos)
            << *apart_line;
    }
    EXPECT_NE(html.find("ffc_inspect " USB_FFC_VERSION), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, InspectPairs, ::testing::ValuesIn(pair_rows()),
                         [](const ::testing::TestParamInfo<PairRow>& instance) {
                             std::string name;
                             for (const char c : std::string(instance.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return std::to_string(instance.index) + "_" + name;
                         });

// ---- bad input ------------------------------------------------------------------------------

struct BadRow {
    const char* name;
    std::vector<std::string> args;  // "@name": the path of input name in the inputs folder
    int status;
    std::string error;  // part of the one error line
};

std::vector<BadRow> bad_rows()
{
    std::vector<BadRow> rows = {
        {"missing file",
         {"@missing.bin"},
         1,
         "cannot open @missing.bin: No such file or directory"},
        {"missing background", {"@capture", "@missing.bin"}, 1, "cannot open @missing.bin"},
        {"a folder", {"@folder"}, 1, "cannot read @folder: Is a directory"},
        {"27 bytes", {"@short"}, 1, "@short: 27 bytes, shorter than the 28-byte frame header"},
        {"empty file", {"@empty"}, 1, "@empty: 0 bytes, shorter than the 28-byte frame header"},
        {"short file drawn",
         {"--png", "@out.png", "@small"},
         1,
         "@small: the layout 160x120 u16le at offset 0 needs 38400 frame bytes, the file holds "
         "972"},
        {"short background compared",
         {"@capture", "@small"},
         1,
         "@small: the layout 160x120 u16le at offset 0 needs 38400 frame bytes"},
        {"offset one byte too far",
         {"--offset", "29", "--png", "@out.png", "@capture"},
         1,
         "needs 38429 frame bytes, the file holds 38428"},
        {"one column too many",
         {"--width=161", "@capture", "@capture"},
         1,
         "needs 38640 frame bytes"},
        {"bytes beyond the frame",
         {"--format", "u8", "--width", "200", "--height", "200", "--png", "@out.png", "@capture"},
         1,
         "the layout 200x200 u8 at offset 0 needs 40000 frame bytes"},
        {"PNG into a missing folder",
         {"--png", "@nowhere/out.png", "@capture"},
         1,
         "cannot write @nowhere/out.png: No such file or directory"},
        {"PNG over the capture",
         {"--png", "@capture", "@capture"},
         2,
         "--png @capture is the capture file @capture; refusing to overwrite it"},
        {"no file", {}, 2, "no capture file given"},
        {"three files", {"@capture", "@capture", "@capture"}, 2, "at most two capture files"},
        {"width 0", {"--width", "0", "@capture"}, 2, "--width 0: not a whole number from 1"},
        {"width not a number", {"--width", "abc", "@capture"}, 2, "--width abc: not a whole"},
        {"negative height", {"--height", "-5", "@capture"}, 2, "--height -5: not a whole"},
        {"height too large",
         {"--height=1000001", "@capture"},
         2,
         "--height 1000001: not a whole number from 1 to 1000000"},
        {"PNG too wide",
         {"--format", "u8", "--width", "38428", "--height", "1", "--scale", "16", "--png",
          "@out.png", "@capture", "@capture"},
         2,
         "a picture of 1844672x16 pixels is too large for the PNG (at most 1000000 a side)"},
        {"width with trailing junk", {"--width", "160x", "@capture"}, 2, "--width 160x"},
        {"offset negative", {"--offset", "-1", "@capture"}, 2, "--offset -1: not a byte count"},
        {"unknown format",
         {"--format", "rgb", "@capture"},
         2,
         "--format rgb: not one of u8, u16le, u16be"},
        {"scale 0", {"--scale", "0", "@capture"}, 2, "--scale 0: not a whole number from 1 to 16"},
        {"scale 17", {"--scale", "17", "@capture"}, 2, "--scale 17"},
        {"option without its value", {"@capture", "--width"}, 2, "option --width needs a value"},
        {"empty PNG name",
         {"--png=", "@capture"},
         2,
         "option --png needs a value, got an empty one"},
        {"a value for a switch", {"--strict=yes", "@capture"}, 2, "option --strict takes no value"},
        {"unknown long option", {"--bogus", "@capture"}, 2, "unknown option --bogus"},
        {"unknown short option", {"-x", "@capture"}, 2, "unknown option -x"},
        // The page is refused as the PNG is, and never left half-written.
        {"missing file",
         {"--html", "@out.html", "@missing.bin"},
         1,
         "cannot open @missing.bin: No such file or directory"},
        {"27 bytes",
         {"--html", "@out.html", "@short"},
         1,
         "@short: 27 bytes, shorter than the 28-byte frame header"},
        {"page into a missing folder",
         {"--html", "@nowhere/out.html", "@capture"},
         1,
         "cannot write @nowhere/out.html: No such file or directory"},
        {"page over the capture",
         {"--html", "@capture", "@capture"},
         2,
         "--html @capture is the capture file @capture; refusing to overwrite it"},
        {"PNG and page one file",
         {"--html", "@out", "--png", "@out", "@capture"},
         2,
         "--png and --html name the same file @out"},
        {"PNG and page one file by another name",
         {"--png", "@out.png", "--html", "@folder/../out.png", "@capture"},
         2,
         "--png and --html name the same file @out.png (as @folder/../out.png)"},
        {"PNG and page one file through a dot",
         {"--png", "@./out.png", "--html", "@out.png", "@capture"},
         2,
         "--png and --html name the same file @./out.png (as @out.png)"},
        {"PNG and page hard links of one file",
         {"--png", "@old.png", "--html", "@old-link.png", "@capture"},
         2,
         "--png and --html name the same file @old.png (as @old-link.png)"},
        {"empty page name",
         {"--html=", "@capture"},
         2,
         "option --html needs a value, got an empty one"},
        {"empty page name as a word",
         {"--html", "", "@capture"},
         2,
         "option --html needs a value, got an empty one"},
        {"page without its value", {"@capture", "--html"}, 2, "option --html needs a value"},
        {"unknown palette",
         {"--palette", "jet", "--html", "@out.html", "@capture"},
         2,
         "--palette jet: not one of gray, inferno"},
    };
    if (geteuid() != 0) {
        // Root reads a file of mode 000 all the same; the folder row covers a read error there.
        rows.push_back(
            {"unreadable file", {"@locked"}, 1, "cannot open @locked: Permission denied"});
    }
    return rows;
}

TEST(InspectBadInput, OneErrorLineAndNoFile)
{
    const Folders f;
    const Bytes whole = emulated_capture(0);
    const std::string capture_path = f.put("capture", whole);
    f.put("short", Bytes(whole.begin(), whole.begin() + 27));
    f.put("empty", {});
    f.put("small", Bytes(whole.begin(), whole.begin() + 1000));
    fs::create_directories(f.in + "/folder");
    chmod(f.put("locked", whole).c_str(), 0);
    fs::create_hard_link(f.put("old.png", {}), f.in + "/old-link.png");
    const std::set<std::string> before = listing(f.in);

    const auto expand = [&f](std::string s) {
        for (std::size_t at; (at = s.find('@')) != std::string::npos;) {
            s.replace(at, 1, f.in + "/");
        }
        return s;
    };
    for (const BadRow& row : bad_rows()) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args;
        for (const std::string& a : row.args) {
            args.push_back(expand(a));
        }
        const Inspect r = f.run(args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 1U) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(lines[0].rfind("ffc_inspect: ", 0), 0U) << lines[0];
        EXPECT_NE(lines[0].find(expand(row.error)), std::string::npos)
            << "want: " << expand(row.error) << "\ngot:  " << lines[0];
        EXPECT_EQ(listing(f.cwd), std::set<std::string>{});
        EXPECT_EQ(listing(f.in), before);
        EXPECT_EQ(ffc_test::read_file(capture_path), whole);
    }
}

// ---- a file that cannot be used, and the page of the rest -----------------------------------

struct PartialRow {
    const char* name;
    std::vector<std::string> args;      // "@name": the path of input name in the inputs folder
    std::string reason;                 // the error line's and the page's first warning's words
    std::vector<std::string> pictures;  // the figures the page shows
    std::vector<std::string> sections;  // the files' sections it shows
};

// The page is written with what can be shown: each file that was read in its section, each
// that fits the layout drawn, the reason of the one that cannot be used first among the
// warnings; the run still ends with the one error line and status 1.
TEST(InspectBadInput, ThePageShowsWhatCanBeShown)
{
    const Folders f;
    const Bytes whole = emulated_capture(0);
    f.put("capture", whole);
    f.put("small", Bytes(whole.begin(), whole.begin() + 1000));
    const auto expand = [&f](std::string s) {
        for (std::size_t at; (at = s.find('@')) != std::string::npos;) {
            s.replace(at, 1, f.in + "/");
        }
        return s;
    };
    const std::vector<PartialRow> rows = {
        {"a good hand and a short background",
         {"--html", "@out.html", "@capture", "@small"},
         "@small: the layout 160x120 u16le at offset 0 needs 38400 frame bytes, the file holds "
         "972",
         {"hand"},
         {"hand", "background"}},
        {"a good hand and a missing background",
         {"--html", "@out.html", "@capture", "@missing.bin"},
         "cannot open @missing.bin: No such file or directory",
         {"hand"},
         {"hand"}},
        {"one short file",
         {"--html", "@out.html", "@small"},
         "@small: the layout 160x120 u16le at offset 0 needs 38400 frame bytes, the file holds "
         "972",
         {},
         {"capture"}},
        {"offset one byte too far",
         {"--offset", "29", "--html", "@out.html", "@capture"},
         "@capture: the layout 160x120 u16le at offset 29 needs 38429 frame bytes, the file "
         "holds 38428",
         {},
         {"capture"}},
    };
    for (const PartialRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(f.in + "/out.html");
        std::vector<std::string> args;
        for (const std::string& a : row.args) {
            args.push_back(expand(a));
        }
        const Inspect r = f.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ffc_inspect: " + expand(row.reason) + "\n");
        EXPECT_EQ(r.out, "page: " + f.in +
                             "/out.html (what could be shown; its warnings say what could not)\n");
        const std::string html = ffc_test::read_text(f.in + "/out.html");
        const std::size_t first = html.find("<li class=\"warning\" data-finding=\"unusable\"");
        EXPECT_NE(first, std::string::npos) << html.substr(0, 2000);
        EXPECT_EQ(first, html.find("<li class=\"warning\""));
        EXPECT_NE(html.find("<b>Warning:</b> " + html_escaped(expand(row.reason)) + ".</li>"),
                  std::string::npos);
        for (const char* id : {"hand", "background", "capture", "difference"}) {
            const bool drawn =
                std::find(row.pictures.begin(), row.pictures.end(), id) != row.pictures.end();
            EXPECT_EQ(html.find(std::string("id=\"picture-") + id + "\"") != std::string::npos,
                      drawn)
                << id;
            const bool section =
                std::find(row.sections.begin(), row.sections.end(), id) != row.sections.end();
            EXPECT_EQ(html.find(std::string("id=\"file-") + id + "\"") != std::string::npos,
                      section)
                << id;
        }
        EXPECT_EQ(html.find("id=\"comparison\""), std::string::npos);
        EXPECT_EQ(listing(f.cwd), std::set<std::string>{});
    }
}

// ---- names from outside ----------------------------------------------------------------------

// A file name with a line feed, a carriage return and a terminal's escape sequence in it is
// printed with those escaped (as the tool prints a path), in the report, its warnings and an
// error line: it cannot forge a line or reach the terminal as a command.
TEST(InspectNames, ControlBytesInANameAreEscaped)
{
    const Folders f;
    const std::string name = "f2\nWARNING forged\r\x1b[31mred.bin";
    const std::string shown = "f2\\nWARNING forged\\r\\x1b[31mred.bin";
    Bytes zero(38456, 0);
    f.put(name, zero);
    const Inspect r = f.run({f.in + "/" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.rfind(f.in + "/" + shown + "\n", 0), 0U) << r.out;
    EXPECT_TRUE(has_line(r.out, "  - " + f.in + "/" + shown +
                                    " (capture): the frame is all zero: the module sent no frame "
                                    "data."))
        << r.out;

    const Inspect missing = f.run({f.in + "/missing\n" + name});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ffc_inspect: cannot open " + f.in + "/missing\\n" + shown +
                               ": No such file or directory\n");
}

// The report's and the page's times are the user's local time, with its offset from UTC, as the
// man page says: the same file read in two zones.
TEST(InspectNames, TimesInTheUsersZone)
{
    const Folders f;
    const std::string path = f.put("capture", emulated_capture(0));
    // 2026-12-18 21:53:02.997 UTC
    const timespec times[2] = {{0, UTIME_OMIT}, {1797630782, 997000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const std::string page = f.in + "/page.html";
    for (const auto& [zone, shown] :
         {std::pair<std::string, std::string>{"UTC0", "2026-12-18 21:53:02.997 +0000"},
          {"JST-9", "2026-12-19 06:53:02.997 +0900"},
          {"<-0330>3:30", "2026-12-18 18:23:02.997 -0330"}}) {
        SCOPED_TRACE(zone);
        const Inspect r = inspect({"--html", page, path}, f.cwd, {{"TZ", zone}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_line(r.out, "  modified    " + shown)) << r.out;
        EXPECT_NE(ffc_test::read_text(page).find(
                      "id=\"modified-capture\" style=\"padding:2px 0\">" + shown + "<"),
                  std::string::npos);
    }
}

TEST(InspectHelp, StatesTheModuleLayout)
{
    const Folders f;
    const Inspect r = f.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string& line :
         {std::string("  --width N      pixels per row (default ") + std::to_string(W) + ")",
          std::string("  --height N     rows of pixels (default ") + std::to_string(H) + ")",
          std::string("  --offset N     bytes of the frame data to skip before the first pixel "
                      "(default 0)"),
          std::string("  --format F     pixel format: u8, u16le or u16be (default u16le)")}) {
        EXPECT_TRUE(has_line(r.out, line)) << line << "\nin\n" << r.out;
    }
    EXPECT_EQ(listing(f.cwd), std::set<std::string>{});
}

}  // namespace
