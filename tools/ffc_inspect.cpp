// ffc_inspect: the bench engineer's look at the capture files of usb_ffc. Prints a report of
// each file, compares a hand and a background capture, draws them as a PNG and as an HTML
// page. Every input is checked before anything is printed or written (only the page is written
// when a file cannot be used, with what can be shown); the only files it writes are the PNG and
// the page named, each whole or not at all.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "capture_os.h"
#include "command_line.h"
#include "findings.h"
#include "output_file.h"
#include "page.h"
#include "panels.h"
#include "picture.h"
#include "standard_streams.h"
#include "text_output.h"

namespace {

constexpr int STATUS_INPUT = 1;              // a file could not be used, read or written
constexpr int STATUS_USAGE = 2;              // bad options
constexpr int STATUS_WARNING = 3;            // --strict, and the report holds a warning
constexpr std::uint32_t MAX_SIDE = 1000000;  // pixels a side: what libpng writes by default

constexpr cli::Program FFC_INSPECT{"ffc_inspect", cli::Program::Positionals::Anywhere,
                                   STATUS_USAGE};

// --help: this, the options of the table, then DETAILS.
const char* const ABOUT = R"(Usage: ffc_inspect [OPTIONS] CAPTURE [BACKGROUND]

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
)";
const char* const DETAILS = R"(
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

#ifdef _WIN32
// The zip for Windows carries the guide beside the exe; there is no man there.
#define WARNINGS_EXPLAINED "(INSPECTOR-GUIDE.txt, Warnings)"
const char* const MORE = "\nMore: INSPECTOR-GUIDE.txt, beside ffc_inspect.exe\n";
#else
#define WARNINGS_EXPLAINED "(man ffc_inspect, WARNINGS)"
const char* const MORE = "";
#endif

struct Options {
    std::vector<std::string> files;
    std::string png;
    std::string html;
    inspect::Layout layout;
    inspect::ColourMap palette = inspect::ColourMap::Gray;
    std::uint32_t scale = 1;
    bool strict = false;
    bool output_open = true;  // standard output was open when the inspector started
};

void fail_line(const std::string& message)
{
    std::string ignored;  // standard error is the last place to say anything
    inspect::put_text(stderr, "ffc_inspect: " + message + "\n", ignored);
}

// ---- the command line --------------------------------------------------------------------------

using cli::GO_ON;
using cli::Outcome;
using cli::Takes;

Outcome bad_value(const std::string& what)
{
    return cli::refuse(FFC_INSPECT, inspect::printable(what));
}

Outcome set_palette(Options& o, const std::string& v)
{
    if (v == "gray") {
        o.palette = inspect::ColourMap::Gray;
    } else if (v == "inferno") {
        o.palette = inspect::ColourMap::Inferno;
    } else {
        return bad_value("--palette " + v + ": not one of gray, inferno");
    }
    return GO_ON;
}

Outcome set_format(Options& o, const std::string& v)
{
    if (v == "u8") {
        o.layout.format = inspect::Layout::Format::U8;
    } else if (v == "u16le") {
        o.layout.format = inspect::Layout::Format::U16LE;
    } else if (v == "u16be") {
        o.layout.format = inspect::Layout::Format::U16BE;
    } else {
        return bad_value("--format " + v + ": not one of u8, u16le, u16be");
    }
    return GO_ON;
}

// A side of the layout, 1 to MAX_SIDE pixels.
Outcome set_side(const char* option, std::uint32_t& side, const std::string& v)
{
    std::uint64_t n = 0;
    if (!cli::parse_decimal(v, 1, MAX_SIDE, n)) {
        return bad_value(std::string(option) + " " + v + ": not a whole number from 1 to " +
                         std::to_string(MAX_SIDE));
    }
    side = static_cast<std::uint32_t>(n);
    return GO_ON;
}

Outcome print_usage(const Options& o);

const cli::Option<Options> OPTIONS[] = {
    {"--png", nullptr, Takes::Value, "FILE",
     [](Options& o, const std::string& v) {
         o.png = v;
         return GO_ON;
     },
     "draw the picture into FILE, an 8-bit gray PNG; with two files the\n"
     "hand, the background and the difference hand - background side by\n"
     "side, 4 white columns between them. Contrast is stretched from the\n"
     "1st percentile (black) to the 99th (white); hand and background share\n"
     "one stretch, so that equal values look equal. With --palette\n"
     "inferno the pictures are in colour, the difference in the diverging\n"
     "map coolwarm centred on zero."},
    {"--html", nullptr, Takes::Value, "FILE",
     [](Options& o, const std::string& v) {
         o.html = v;
         return GO_ON;
     },
     "write FILE, one self-contained HTML page (pictures embedded, no\n"
     "script, nothing fetched): the hand, the background and the\n"
     "difference, each with its colour scale in raw values, the header\n"
     "fields, statistics and a histogram of each file, the comparison with\n"
     "the changed rectangle drawn on the difference, and the warnings in\n"
     "words at the top " WARNINGS_EXPLAINED ", each file's\n"
     "modification time and the inspector's version. The difference is\n"
     "in coolwarm, centred on zero. A file that cannot be read or drawn\n"
     "is named by its reason among the warnings, the rest shown."},
    {"--palette", nullptr, Takes::Value, "P", set_palette,
     "colours of the hand and background pictures in the PNG and the\n"
     "page: gray or inferno (default gray)"},
    {"--width", nullptr, Takes::Value, "N",
     [](Options& o, const std::string& v) { return set_side("--width", o.layout.width, v); },
     "pixels per row (default 160)"},
    {"--height", nullptr, Takes::Value, "N",
     [](Options& o, const std::string& v) { return set_side("--height", o.layout.height, v); },
     "rows of pixels (default 120)"},
    {"--offset", nullptr, Takes::Value, "N",
     [](Options& o, const std::string& v) {
         if (!cli::parse_decimal(v, 0, inspect::MAX_LAYOUT_LEN, o.layout.offset)) {
             return bad_value("--offset " + v + ": not a byte count from 0 to " +
                              std::to_string(inspect::MAX_LAYOUT_LEN));
         }
         return GO_ON;
     },
     "bytes of the frame data to skip before the first pixel (default 0)"},
    {"--format", nullptr, Takes::Value, "F", set_format,
     "pixel format: u8, u16le or u16be (default u16le)"},
    {"--scale", nullptr, Takes::Value, "N",
     [](Options& o, const std::string& v) {
         std::uint64_t n = 0;
         if (!cli::parse_decimal(v, 1, 16, n)) {
             return bad_value("--scale " + v + ": not a whole number from 1 to 16");
         }
         o.scale = static_cast<std::uint32_t>(n);
         return GO_ON;
     },
     "draw each pixel as N x N in the PNG, 1 to 16 (default 1)"},
    {"--strict", nullptr, Takes::Nothing, nullptr,
     [](Options& o, const std::string&) {
         o.strict = true;
         return GO_ON;
     },
     "end with status 3 when the report holds a warning (the report,\n"
     "the PNG and the page are written all the same)"},
    {"--help", "-h", Takes::Nothing, nullptr,
     [](Options& o, const std::string&) { return print_usage(o); }, "print this text and exit"},
    {"--version", "-V", Takes::Nothing, nullptr,
     [](Options& o, const std::string&) -> Outcome {
         if (!o.output_open) {
             fail_line("cannot write to standard output: " + std::string(std::strerror(EBADF)));
             return STATUS_INPUT;
         }
         return cli::print_version(FFC_INSPECT, STATUS_INPUT);
     },
     "print the version and exit"},
};

constexpr int HELP_COLUMN = 13;

Outcome print_usage(const Options& o)
{
    if (!o.output_open) {
        fail_line("cannot write to standard output: " + std::string(std::strerror(EBADF)));
        return STATUS_INPUT;
    }
    std::fputs(ABOUT, stdout);
    cli::print_options(stdout, OPTIONS, HELP_COLUMN);
    std::fputs(DETAILS, stdout);
    std::fputs(MORE, stdout);
    return cli::printed(FFC_INSPECT, STATUS_INPUT);
}

// The options, or the status to exit with at once.
std::optional<int> parse_options(int argc, char** argv, Options& o)
{
    cli::Parsed parsed = cli::parse(FFC_INSPECT, OPTIONS, argc, argv, o);
    if (parsed.exit_status) {
        return parsed.exit_status;
    }
    o.files = std::move(parsed.words);
    if (o.files.empty()) {
        return cli::refuse(FFC_INSPECT,
                           "no capture file given (usage: ffc_inspect [OPTIONS] CAPTURE "
                           "[BACKGROUND]; see --help)");
    }
    if (o.files.size() > 2) {
        return cli::refuse(FFC_INSPECT, "at most two capture files, hand then background; got " +
                                            std::to_string(o.files.size()));
    }
    return std::nullopt;
}

// ---- files in and out --------------------------------------------------------------------------

// Writes text on standard output; false with the reason in error if it, or the flush, fails.
bool print(const std::string& text, std::string& error)
{
    std::string reason;
    if (!inspect::put_text(stdout, text, reason)) {
        error = "cannot write to standard output: " + reason;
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
        error = inspect::printable("cannot write " + why);
        return false;
    }
    std::string reason;
    if (!make(file, reason) && file.failure().empty()) {
        // Not a write: the encoder's own fault.
        error = inspect::printable("cannot write " + path + ": " + reason);
        return false;
    }
    if (!file.commit(why)) {  // says why a write failed, if one did
        error = inspect::printable("cannot write " + why);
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

// What the options ask of the files that the command line's checks alone decide (the layout,
// the PNG's size, the outputs apart from the captures and from each other): "" when they hold,
// else the error line.
std::string output_fault(const Options& o)
{
    const std::uint64_t count = o.files.size() == 2 ? 3 : 1;  // hand | background | difference
    const std::uint64_t drawn_width =
        (count * o.layout.width + (count - 1) * inspect::PANEL_GAP) * o.scale;
    const std::uint64_t drawn_height = std::uint64_t{o.layout.height} * o.scale;
    if (!o.png.empty() && (drawn_width > MAX_SIDE || drawn_height > MAX_SIDE)) {
        return "a picture of " + std::to_string(drawn_width) + "x" + std::to_string(drawn_height) +
               " pixels is too large for the PNG (at most " + std::to_string(MAX_SIDE) + " a side)";
    }
    for (const auto& [option, path] : {std::pair{"--png", o.png}, std::pair{"--html", o.html}}) {
        if (path.empty()) {
            continue;
        }
        for (const std::string& f : o.files) {
            if (inspect::same_file(f, path)) {
                return inspect::printable(std::string(option) + " " + path +
                                          " is the capture file " + f +
                                          "; refusing to overwrite it");
            }
        }
    }
    if (!o.png.empty() && !o.html.empty() &&
        (o.png == o.html || inspect::same_output(o.png, o.html))) {
        return inspect::printable("--png and --html name the same file " + o.png +
                                  (o.png == o.html ? "" : " (as " + o.html + ")"));
    }
    return "";
}

// Each file of the command line, read, and refused with its reason when it cannot be read or
// (when it is drawn or compared) does not fit the layout.
std::vector<inspect::PageFile> read_files(const Options& o)
{
    const bool fitted = !o.png.empty() || !o.html.empty() || o.files.size() == 2;
    std::vector<inspect::PageFile> files;
    for (const std::string& path : o.files) {
        inspect::PageFile f;
        f.name = inspect::printable(path);
        inspect::CaptureFile c;
        if (!inspect::load(path, c, f.refused)) {
            files.push_back(std::move(f));
            continue;
        }
        if (fitted) {
            inspect::layout_fits(c, o.layout, f.refused);
        }
        f.capture = std::move(c);
        files.push_back(std::move(f));
    }
    return files;
}

std::string report_text(const Options& o, const std::vector<inspect::CaptureFile>& captures,
                        const std::vector<inspect::Finding>& warned)
{
    std::string text;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        text += (i > 0 ? "\n" : "") + inspect::report(captures[i]);
    }
    if (captures.size() == 2) {
        text += "\n" + inspect::compare(captures[0], captures[1], o.layout);
    }
    text +=
        "\nwarnings: " + (warned.empty() ? std::string("none") : std::to_string(warned.size())) +
        "\n";
    for (const inspect::Finding& w : warned) {
        text += "  - " + w.sentence + "\n";
    }
    return text;
}

// The PNG of the options; false with the error line in error.
bool draw_png(const Options& o, const std::vector<inspect::CaptureFile>& captures,
              std::string& text, std::string& error)
{
    const inspect::Image picture = drawing(o, captures);
    const bool written = write_whole(
        o.png,
        [&](inspect::ByteSink& sink, std::string& why) {
            return inspect::write_png(sink, picture, o.scale, why);
        },
        error);
    if (!written) {
        return false;
    }
    text += "\npicture: " + inspect::printable(o.png) + ", " +
            std::to_string(picture.width * o.scale) + "x" +
            std::to_string(picture.height * o.scale) + " pixels (" +
            (captures.size() == 2 ? "hand | background | difference" : "one frame") + ")\n";
    return true;
}

// The page of the options; false with the error line in error.
bool write_page(const Options& o, const std::vector<inspect::PageFile>& files, std::string& error)
{
    std::string html;
    if (!inspect::page(files, o.layout, o.palette, "", html, error)) {
        error = "cannot make the page " + inspect::printable(o.html) + ": " + error;
        return false;
    }
    return write_whole(
        o.html,
        [&html](inspect::ByteSink& sink, std::string&) {
            return sink.write(reinterpret_cast<const std::uint8_t*>(html.data()), html.size());
        },
        error);
}

// A file could not be used: its one error line; and with --html, the page of what can be shown
// (the files that were read, the others by their reason), when the outputs are sound.
int refused_run(const Options& o, const std::vector<inspect::PageFile>& files,
                const std::string& reason)
{
    fail_line(reason);
    const bool any_read = std::any_of(files.begin(), files.end(),
                                      [](const inspect::PageFile& f) { return f.capture; });
    std::string error;
    if (o.html.empty() || !any_read || !output_fault(o).empty()) {
        return STATUS_INPUT;
    }
    if (!write_page(o, files, error)) {
        fail_line(error);
        return STATUS_INPUT;
    }
    if (o.output_open) {
        print("page: " + inspect::printable(o.html) +
                  " (what could be shown; its warnings say what could not)\n",
              error);
    }
    return STATUS_INPUT;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    o.output_open = open_closed_standard_streams();
    inspect::text_as_it_is();
    if (const std::optional<int> status = parse_options(argc, argv, o)) {
        return *status;
    }
    std::string error;
    const bool drawn = !o.png.empty() || !o.html.empty();
    if ((drawn || o.files.size() == 2) && !inspect::layout_possible(o.layout, error)) {
        fail_line(error);
        return STATUS_USAGE;
    }

    const std::vector<inspect::PageFile> files = read_files(o);
    // A file that cannot be read is named before one that does not fit the layout.
    for (const bool read : {false, true}) {
        for (const inspect::PageFile& f : files) {
            if (!f.refused.empty() && f.capture.has_value() == read) {
                return refused_run(o, files, f.refused);
            }
        }
    }
    std::vector<inspect::CaptureFile> captures;
    for (const inspect::PageFile& f : files) {
        captures.push_back(*f.capture);
    }
    const std::string fault = output_fault(o);
    if (!fault.empty()) {
        fail_line(fault);
        return STATUS_USAGE;
    }

    // The files are written before anything is printed, so that a file that cannot be written
    // ends the run with its error line alone.
    const std::vector<inspect::Finding> warned = inspect::findings(captures);
    std::string text = report_text(o, captures, warned);
    if (!o.png.empty() && !draw_png(o, captures, text, error)) {
        fail_line(error);
        return STATUS_INPUT;
    }
    if (!o.html.empty()) {
        if (!write_page(o, files, error)) {
            fail_line(error);
            return STATUS_INPUT;
        }
        text += "\npage: " + inspect::printable(o.html) + "\n";
    }
    if (!o.output_open) {
        fail_line("cannot write to standard output: " + std::string(std::strerror(EBADF)));
        return STATUS_INPUT;
    }
    if (!print(text, error)) {
        fail_line(error);
        return STATUS_INPUT;
    }
    return o.strict && !warned.empty() ? STATUS_WARNING : 0;
}
