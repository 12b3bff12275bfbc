// ffc_inspect: the bench engineer's look at the capture files of usb_ffc. Prints a report of
// each file, compares a hand and a background capture, draws them as a PNG and as an HTML
// page. Every input is checked before anything is printed or written; the only files it writes
// are the PNG and the page named, each whole or not at all.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "output_file.h"
#include "findings.h"
#include "page.h"
#include "panels.h"
#include "picture.h"
#include "standard_streams.h"

namespace {

constexpr int STATUS_INPUT = 1;              // a file could not be used, read or written
constexpr int STATUS_USAGE = 2;              // bad options
constexpr int STATUS_WARNING = 3;            // --strict, and the report holds a warning
constexpr std::uint32_t MAX_SIDE = 1000000;  // pixels a side: what libpng writes by default

const char* const USAGE = R"(Usage: ffc_inspect [OPTIONS] CAPTURE [BACKGROUND]

Decodes capture files of usb_ffc (f2_hand.bin, f2_bg.bin: a 28-byte frame header, then
38428 frame bytes, 38456 bytes in all) and prints a report of each: its size, whether
the frame marker 1B B1 B1 1B is there, the frame counter, the other 20 header bytes in
hex, the frame bytes read as 16-bit little-endian words (min, max, mean) and how many
frame bytes are zero, where the frame data ends when a run of zeros fills the rest
(a short or missing frame: 64 zero bytes or more at its end) and when the file was
last modified. Given two files (the hand capture, then the background capture) it
also tells whether their frame counters differ, whether one run can have written the
two (the background at most 30 s after the hand, never before it), and sums up the
difference hand - background of their pictures, with the rectangle where they
changed. The report ends with its warnings, the same sentences as on the page.

Options:
  --png FILE     draw the picture into FILE, an 8-bit gray PNG; with two files the
                 hand, the background and the difference hand - background side by
                 side, 4 white columns between them. Contrast is stretched from the
                 1st percentile (black) to the 99th (white); hand and background share
                 one stretch, so that equal values look equal. With --palette
                 inferno the pictures are in colour, the difference in the diverging
                 map coolwarm centred on zero.
  --html FILE    write FILE, one self-contained HTML page (pictures embedded, no
                 script, nothing fetched): the hand, the background and the
                 difference, each with its colour scale in raw values, the header
                 fields, statistics and a histogram of each file, the comparison with
                 the changed rectangle drawn on the difference, and the warnings in
                 words at the top (man ffc_inspect, WARNINGS), each file's
                 modification time and the inspector's version. The difference is
                 in coolwarm, centred on zero. A file that cannot be read or drawn
                 is named by its reason among the warnings, the rest shown.
  --palette P    colours of the hand and background pictures in the PNG and the
                 page: gray or inferno (default gray)
  --width N      pixels per row (default 160)
  --height N     rows of pixels (default 120)
  --offset N     bytes of the frame data to skip before the first pixel (default 0)
  --format F     pixel format: u8, u16le or u16be (default u16le)
  --scale N      draw each pixel as N x N in the PNG, 1 to 16 (default 1)
  --strict       end with status 3 when the report holds a warning (the report,
                 the PNG and the page are written all the same)
  -h, --help     print this text

The defaults are the pixel layout of the emulated reference module: 160 x 120 pixels
of 16-bit little-endian words from the first frame byte (offset 28 of the file), 38400
of the 38428 frame bytes. The layout serves the PNG, the page and the comparison of
two files; a layout that needs more frame bytes than a file holds is refused.

A capture must be a regular file of at most 4194304 bytes; a layout may need at most
4194276 frame bytes.

ffc_inspect writes no file but the PNG and the page named with --png and --html: each
goes into a new file beside its path, renamed onto the path once it is whole; a regular
file there is replaced, anything else (a link, a FIFO, a device) is refused and left as
it is. Exit status: 0 done, 1 a file could not be read, does not fit the layout or could
not be written (standard output included), 2 bad options, 3 a warning with --strict.
)";

struct Options {
    std::vector<std::string> files;
    std::string png;
    std::string html;
    inspect::Layout layout;
    inspect::ColourMap palette = inspect::ColourMap::Gray;
    std::uint32_t scale = 1;
    bool strict = false;
};

void fail_line(const std::string& message)
{
    std::fprintf(stderr, "ffc_inspect: %s\n", message.c_str());
}

// A decimal number from min to max, digits only.
bool parse_number(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out)
{
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos) {
        return false;
    }
    out = std::stoull(text);
    return out >= min && out <= max;
}

// Returns 0 to go on, or the exit status (-1: the help is asked for).
int parse_options(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            return -1;
        }
        if (arg == "--strict") {
            o.strict = true;
            continue;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (arg == "--") {
                for (++i; i < argc; ++i) {
                    o.files.emplace_back(argv[i]);
                }
                break;
            }
            if (arg.size() > 1 && arg[0] == '-') {
                fail_line("unknown option " + arg + " (see --help)");
                return STATUS_USAGE;
            }
            o.files.push_back(arg);
            continue;
        }
        std::string value;
        bool has_value = false;
        const std::size_t eq = arg.find('=');
        if (eq != arg.npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        const bool known = arg == "--png" || arg == "--html" || arg == "--palette" ||
                           arg == "--width" || arg == "--height" || arg == "--offset" ||
                           arg == "--format" || arg == "--scale";
        if (!known) {
            fail_line("unknown option " + arg + " (see --help)");
            return STATUS_USAGE;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                fail_line("option " + arg + " needs a value (see --help)");
                return STATUS_USAGE;
            }
            value = argv[++i];
        }
        std::uint64_t n = 0;
        if (arg == "--png") {
            if (value.empty()) {
                fail_line("option --png needs a file name");
                return STATUS_USAGE;
            }
            o.png = value;
        } else if (arg == "--html") {
            if (value.empty()) {
                fail_line("option --html needs a file name");
                return STATUS_USAGE;
            }
            o.html = value;
        } else if (arg == "--palette") {
            if (value == "gray") {
                o.palette = inspect::ColourMap::Gray;
            } else if (value == "inferno") {
                o.palette = inspect::ColourMap::Inferno;
            } else {
                fail_line("--palette " + value + ": not one of gray, inferno");
                return STATUS_USAGE;
            }
        } else if (arg == "--format") {
            if (value == "u8") {
                o.layout.format = inspect::Layout::Format::U8;
            } else if (value == "u16le") {
                o.layout.format = inspect::Layout::Format::U16LE;
            } else if (value == "u16be") {
                o.layout.format = inspect::Layout::Format::U16BE;
            } else {
                fail_line("--format " + value + ": not one of u8, u16le, u16be");
                return STATUS_USAGE;
            }
        } else if (arg == "--offset") {
            if (!parse_number(value, 0, inspect::MAX_LAYOUT_LEN, n)) {
                fail_line("--offset " + value + ": not a byte count from 0 to " +
                          std::to_string(inspect::MAX_LAYOUT_LEN));
                return STATUS_USAGE;
            }
            o.layout.offset = n;
        } else if (arg == "--scale") {
            if (!parse_number(value, 1, 16, n)) {
                fail_line("--scale " + value + ": not a whole number from 1 to 16");
                return STATUS_USAGE;
            }
            o.scale = static_cast<std::uint32_t>(n);
        } else {
            if (!parse_number(value, 1, MAX_SIDE, n)) {
                fail_line(arg + " " + value + ": not a whole number from 1 to " +
                          std::to_string(MAX_SIDE));
                return STATUS_USAGE;
            }
            (arg == "--width" ? o.layout.width : o.layout.height) = static_cast<std::uint32_t>(n);
        }
    }
    if (o.files.empty()) {
        fail_line("no capture file given (usage: ffc_inspect [OPTIONS] CAPTURE [BACKGROUND])");
        return STATUS_USAGE;
    }
    if (o.files.size() > 2) {
        fail_line("at most two capture files, hand then background; got " +
                  std::to_string(o.files.size()));
        return STATUS_USAGE;
    }
    return 0;
}

bool same_file(const std::string& a, const std::string& b)
{
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Whether two output paths name one file: the same file where both exist (a hard link
// included), else the same name in the same folder (./out.png and out.png, d/../out.png), so
// that the second write never replaces the first.
bool same_output(const std::string& a, const std::string& b)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool a_there = fs::exists(fs::symlink_status(a, ec));
    const bool b_there = fs::exists(fs::symlink_status(b, ec));
    if (a_there || b_there) {
        return a_there && b_there && same_file(a, b);
    }
    const fs::path pa(a);
    const fs::path pb(b);
    if (!pa.has_filename() || !pb.has_filename() || pa.filename() != pb.filename()) {
        return false;
    }
    const fs::path da = pa.has_parent_path() ? pa.parent_path() : fs::path(".");
    const fs::path db = pb.has_parent_path() ? pb.parent_path() : fs::path(".");
    return same_file(da.string(), db.string());
}

// Writes text on standard output; false with the reason in error if it, or the flush, fails.
bool print(const std::string& text, std::string& error)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        error = "cannot write to standard output: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// Writes the bytes that make puts into its sink into a new file renamed onto path, whole or not
// at all; false with the error line in error.
template <typename Make>
bool write_whole(const std::string& path, Make make, std::string& error)
{
    inspect::FileSink file;
    std::string why;
    if (!file.open(path, why)) {
        error = "cannot write " + why;
        return false;
    }
    std::string reason;
    if (!make(file, reason) && file.failure().empty()) {
        error = "cannot write " + path + ": " + reason;  // not a write: the encoder's own fault
        return false;
    }
    if (!file.commit(why)) {  // says why a write failed, if one did
        error = "cannot write " + why;
        return false;
    }
    return true;
}

// The PNG of the options: the frames side by side, the difference last with two files (in gray
// stretched on its own, or in coolwarm centred on zero beside coloured frames).
inspect::Image drawing(const Options& o, const std::vector<inspect::CaptureFile>& captures)
{
    const inspect::ColourMap difference_map = o.palette == inspect::ColourMap::Gray
                                                  ? inspect::ColourMap::Gray
                                                  : inspect::ColourMap::Coolwarm;
    return inspect::side_by_side(
        inspect::make_panels(captures, o.layout, o.palette, difference_map).images);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool output_open = open_closed_standard_streams();
    Options o;
    const int parsed = parse_options(argc, argv, o);
    std::string error;
    if (parsed < 0) {
        if (!output_open || !print(USAGE, error)) {
            fail_line(output_open ? error
                                  : "cannot write to standard output: " +
                                        std::string(std::strerror(EBADF)));
            return STATUS_INPUT;
        }
        return 0;
    }
    if (parsed != 0) {
        return parsed;
    }
    const bool drawn = !o.png.empty() || !o.html.empty();
    if ((drawn || o.files.size() == 2) && !inspect::layout_possible(o.layout, error)) {
        fail_line(error);
        return STATUS_USAGE;
    }

    std::vector<inspect::CaptureFile> captures(o.files.size());
    for (std::size_t i = 0; i < o.files.size(); ++i) {
        if (!inspect::load(o.files[i], captures[i], error)) {
            fail_line(error);
            return STATUS_INPUT;
        }
    }
    if (drawn || captures.size() == 2) {
        for (const inspect::CaptureFile& c : captures) {
            if (!inspect::layout_fits(c, o.layout, error)) {
                fail_line(error);
                return STATUS_INPUT;
            }
        }
    }

    const std::uint64_t count = captures.size() == 2 ? 3 : 1;  // hand | background | difference
    const std::uint64_t drawn_width =
        (count * o.layout.width + (count - 1) * inspect::PANEL_GAP) * o.scale;
    const std::uint64_t drawn_height = std::uint64_t{o.layout.height} * o.scale;
    if (!o.png.empty() && (drawn_width > MAX_SIDE || drawn_height > MAX_SIDE)) {
        fail_line("a picture of " + std::to_string(drawn_width) + "x" +
                  std::to_string(drawn_height) + " pixels is too large for the PNG (at most " +
                  std::to_string(MAX_SIDE) + " a side)");
        return STATUS_USAGE;
    }
    for (const auto& [option, path] : {std::pair{"--png", o.png}, std::pair{"--html", o.html}}) {
        if (path.empty()) {
            continue;
        }
        for (const std::string& f : o.files) {
            if (same_file(f, path)) {
                fail_line(std::string(option) + " " + path + " is the capture file " + f +
                          "; refusing to overwrite it");
                return STATUS_USAGE;
            }
        }
    }
    if (!o.png.empty() && !o.html.empty() && (o.png == o.html || same_output(o.png, o.html))) {
        fail_line("--png and --html name the same file " + o.png +
                  (o.png == o.html ? "" : " (as " + o.html + ")"));
        return STATUS_USAGE;
    }

    // The files are written before anything is printed, so that a file that cannot be written
    // ends the run with its error line alone.
    std::string text;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        text += (i > 0 ? "\n" : "") + inspect::report(captures[i]);
    }
    if (captures.size() == 2) {
        text += "\n" + inspect::compare(captures[0], captures[1], o.layout);
    }
    const std::vector<inspect::Finding> warned = inspect::findings(captures);
    text +=
        "\nwarnings: " + (warned.empty() ? std::string("none") : std::to_string(warned.size())) +
        "\n";
    for (const inspect::Finding& w : warned) {
        text += "  - " + w.sentence + "\n";
    }
    if (!o.png.empty()) {
        const inspect::Image picture = drawing(o, captures);
        const bool written = write_whole(
            o.png,
            [&](inspect::ByteSink& sink, std::string& why) {
                return inspect::write_png(sink, picture, o.scale, why);
            },
            error);
        if (!written) {
            fail_line(error);
            return STATUS_INPUT;
        }
        text += "\npicture: " + o.png + ", " + std::to_string(picture.width * o.scale) + "x" +
                std::to_string(picture.height * o.scale) + " pixels (" +
                (captures.size() == 2 ? "hand | background | difference" : "one frame") + ")\n";
    }
    if (!o.html.empty()) {
        std::string html;
        if (!inspect::page(captures, o.layout, o.palette, html, error)) {
            fail_line("cannot make the page " + o.html + ": " + error);
            return STATUS_INPUT;
        }
        const bool written = write_whole(
            o.html,
            [&html](inspect::ByteSink& sink, std::string&) {
                return sink.write(reinterpret_cast<const std::uint8_t*>(html.data()), html.size());
            },
            error);
        if (!written) {
            fail_line(error);
            return STATUS_INPUT;
        }
        text += "\npage: " + o.html + "\n";
    }
    if (!output_open) {
        fail_line("cannot write to standard output: " + std::string(std::strerror(EBADF)));
        return STATUS_INPUT;
    }
    if (!print(text, error)) {
        fail_line(error);
        return STATUS_INPUT;
    }
    return o.strict && !warned.empty() ? STATUS_WARNING : 0;
}
