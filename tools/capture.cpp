// Capture files: loading, the per-file report, pixels under a layout, and the comparison of a
// hand and a background capture (capture.h).
#include "capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "capture_os.h"
#include "findings.h"
#include "printable.h"

namespace inspect {

namespace {

#ifdef _WIN32
// MinGW's printf attribute checks against the system's C library, which knows no %zu; the
// vsnprintf that C++ calls there is MinGW's own, which does.
#define PRINTF_STRING_FORMAT gnu_printf
#else
#define PRINTF_STRING_FORMAT printf
#endif
std::string printf_string(const char* format, ...)
    __attribute__((format(PRINTF_STRING_FORMAT, 1, 2)));

std::string printf_string(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

}  // namespace

std::string too_large(const std::string& name, const std::string& size)
{
    return printf_string(
        "%s: %s bytes, far more than a capture (%zu bytes) or any layout can use; the inspector "
        "reads at most %zu",
        name.c_str(), size.c_str(), CAPTURE_LEN, MAX_FILE_LEN);
}

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += printf_string(i == 0 ? "%02X" : " %02X", bytes[i]);
    }
    return out;
}

}  // namespace

bool CaptureFile::has_marker() const
{
    return std::equal(FRAME_MAGIC, FRAME_MAGIC + 4, bytes.begin());
}

std::uint32_t CaptureFile::counter() const
{
    return static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8U |
           static_cast<std::uint32_t>(bytes[6]) << 16U |
           static_cast<std::uint32_t>(bytes[7]) << 24U;
}

std::string printable(const std::string& text)
{
    std::string out(printable_room(text.size()), '\0');
    out.resize(make_printable(text.data(), text.size(), &out[0], out.size()));
    return out;
}

bool decode(const std::string& given_name, std::vector<std::uint8_t> bytes, CaptureFile& out,
            std::string& error)
{
    const std::string name = printable(given_name);
    if (bytes.size() < FRAME_HEADER_LEN) {
        error = printf_string("%s: %zu bytes, shorter than the %zu-byte frame header of a capture",
                              name.c_str(), bytes.size(), FRAME_HEADER_LEN);
        return false;
    }
    if (bytes.size() > MAX_FILE_LEN) {
        error = too_large(name, std::to_string(bytes.size()));
        return false;
    }
    out.path = name;
    out.bytes = std::move(bytes);
    return true;
}

bool load(const std::string& path, CaptureFile& out, std::string& error)
{
    const std::string shown = printable(path);
    std::vector<std::uint8_t> bytes;
    std::int64_t modified_ns = 0;
    FileIdentity identity;
    if (!read_capture_file(path, shown, bytes, modified_ns, identity, error) ||
        !decode(path, std::move(bytes), out, error)) {
        return false;
    }
    out.modified_ns = modified_ns;
    out.identity = identity;
    return true;
}

const char* format_name(Layout::Format format)
{
    switch (format) {
        case Layout::Format::U8: return "u8";
        case Layout::Format::U16LE: return "u16le";
        case Layout::Format::U16BE: return "u16be";
    }
    return "?";
}

std::uint64_t Layout::bytes() const
{
    const std::uint64_t per_pixel = format == Format::U8 ? 1 : 2;
    const std::uint64_t pixels = std::uint64_t{width} * height;  // < 2^64 for 32-bit sides
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (pixels > (most - std::min(offset, most)) / per_pixel) {
        return most;  // more than any file: saturated instead of wrapped round
    }
    return offset + pixels * per_pixel;
}

std::string Layout::describe() const
{
    return printf_string("%ux%u %s at offset %llu", width, height, format_name(format),
                         static_cast<unsigned long long>(offset));
}

bool layout_possible(const Layout& layout, std::string& error)
{
    if (layout.width == 0 || layout.height == 0) {
        error = "the layout " + layout.describe() + " has no pixels";
        return false;
    }
    if (layout.bytes() > MAX_LAYOUT_LEN) {
        error = printf_string(
            "the layout %s needs %llu frame bytes, more than any file the inspector reads holds "
            "(at most %zu)",
            layout.describe().c_str(), static_cast<unsigned long long>(layout.bytes()),
            MAX_LAYOUT_LEN);
        return false;
    }
    return true;
}

bool layout_fits(const CaptureFile& capture, const Layout& layout, std::string& error)
{
    if (!layout_possible(layout, error)) {
        return false;
    }
    if (layout.bytes() > capture.frame_len()) {
        error = printf_string("%s: the layout %s needs %llu frame bytes, the file holds %zu",
                              capture.path.c_str(), layout.describe().c_str(),
                              static_cast<unsigned long long>(layout.bytes()), capture.frame_len());
        return false;
    }
    return true;
}

std::vector<std::int32_t> picture(const CaptureFile& capture, const Layout& layout)
{
    const std::size_t count = std::size_t{layout.width} * layout.height;
    std::vector<std::int32_t> pixels(count);
    const std::uint8_t* at = capture.frame() + layout.offset;
    for (std::size_t i = 0; i < count; ++i) {
        switch (layout.format) {
            case Layout::Format::U8: pixels[i] = at[i]; break;
            case Layout::Format::U16LE: pixels[i] = at[2 * i] | at[2 * i + 1] << 8; break;
            case Layout::Format::U16BE: pixels[i] = at[2 * i] << 8 | at[2 * i + 1]; break;
        }
    }
    return pixels;
}

bool FrameStats::all_zero() const
{
    return zero_bytes > 0 && zero_bytes == frame_bytes;
}

bool FrameStats::short_frame() const
{
    return data_end > 0 && frame_bytes - data_end >= SHORT_FRAME_ZEROS;
}

FrameStats frame_stats(const CaptureFile& c)
{
    FrameStats s;
    s.frame_bytes = c.frame_len();
    s.words = c.frame_len() / 2;
    if (s.words > 0) {
        s.low = 65535;
        double sum = 0;
        for (std::size_t i = 0; i < s.words; ++i) {
            const unsigned w = c.frame()[2 * i] | c.frame()[2 * i + 1] << 8U;
            s.low = std::min(s.low, w);
            s.high = std::max(s.high, w);
            sum += w;
        }
        s.mean = sum / static_cast<double>(s.words);
    }
    s.zero_bytes = static_cast<std::size_t>(std::count(c.frame(), c.frame() + c.frame_len(), 0));
    s.data_end = c.frame_len();
    while (s.data_end > 0 && c.frame()[s.data_end - 1] == 0) {
        --s.data_end;
    }
    return s;
}

std::string time_text(std::int64_t ns)
{
    std::int64_t seconds = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {  // before 1970: the second before, and the rest after it
        --seconds;
        rest += 1000000000;
    }
    char date[64];
    char zone[16];
    if (!local_time_text(static_cast<std::time_t>(seconds), date, sizeof date, zone, sizeof zone)) {
        return printf_string("%lld.%03lld s after the epoch", static_cast<long long>(seconds),
                             static_cast<long long>(rest / 1000000));
    }
    return printf_string("%s.%03lld %s", date, static_cast<long long>(rest / 1000000), zone);
}

std::string pair_time_fault(const CaptureFile& hand, const CaptureFile& background)
{
    if (!hand.modified_ns || !background.modified_ns) {
        return "";
    }
    const std::int64_t apart_ns = *background.modified_ns - *hand.modified_ns;
    const std::string times = "the hand modified " + time_text(*hand.modified_ns) +
                              ", the background " + time_text(*background.modified_ns);
    if (apart_ns < 0) {
        return times + ": the background is the older of the two, and one run writes it " +
               "3 s after the hand.";
    }
    if (apart_ns > PAIR_MAX_APART_MS * 1000000) {
        return times + printf_string(
                           ": %.3f s apart, more than one run makes (at most %lld s: "
                           "the 3 s wait, the frame reads and header search, the "
                           "writing of the files).",
                           static_cast<double>(apart_ns) / 1e9,
                           static_cast<long long>(PAIR_MAX_APART_MS / 1000));
    }
    return "";
}

const char* without_header(const CaptureFile& hand, const CaptureFile& background)
{
    if (hand.has_marker() && background.has_marker()) {
        return nullptr;
    }
    if (!hand.has_marker() && !background.has_marker()) {
        return "either file";
    }
    return hand.has_marker() ? "the background" : "the hand";
}

std::string apart_text(const CaptureFile& hand, const CaptureFile& background)
{
    return printf_string("%.3f s apart, the background after the hand: one run's pair",
                         static_cast<double>(*background.modified_ns - *hand.modified_ns) / 1e9);
}

std::string report(const CaptureFile& c)
{
    // Which faults the lines below remark on is the table's to say (findings.h).
    const std::vector<Finding> found = file_findings(c, "capture");
    std::string out = c.path + "\n";
    out += printf_string("  size        %zu bytes (%zu header + %zu frame)\n", c.bytes.size(),
                         FRAME_HEADER_LEN, c.frame_len());
    if (has_finding(found, "wrong-size")) {
        out += printf_string(
            "  WARNING     not %zu bytes: not a whole capture (the tool writes %zu header + %zu "
            "frame bytes)\n",
            CAPTURE_LEN, FRAME_HEADER_LEN, FRAME_SAVE_LEN);
    }
    out += "  marker      " + hex(c.bytes.data(), 4) +
           (has_finding(found, "marker-absent") ? ": ABSENT (a frame header starts 1B B1 B1 1B)\n"
                                                : ": present\n");
    out += printf_string("  counter     %u\n", c.counter());
    out += "  header 8-27 " + hex(c.bytes.data() + 8, 20) + "\n";

    const FrameStats stats = frame_stats(c);
    if (stats.words == 0) {
        out += printf_string("  frame u16le no whole word (%zu frame bytes)\n", c.frame_len());
    } else {
        out += printf_string("  frame u16le min %u  max %u  mean %.1f  (%zu words%s)\n", stats.low,
                             stats.high, stats.mean, stats.words,
                             c.frame_len() % 2 != 0 ? "; the last byte is left out" : "");
    }
    out += printf_string("  zero bytes  %zu of %zu%s\n", stats.zero_bytes, c.frame_len(),
                         has_finding(found, "all-zero")
                             ? ": the frame is all zero, the module sent no frame data"
                             : "");
    if (has_finding(found, "short-frame")) {
        out += printf_string(
            "  WARNING     frame data ends after %zu of %zu bytes; the rest is zero (a short or "
            "missing frame)\n",
            stats.data_end, c.frame_len());
    }
    if (c.modified_ns) {
        out += "  modified    " + time_text(*c.modified_ns) + "\n";
    }
    return out;
}

std::string compare(const CaptureFile& hand, const CaptureFile& background, const Layout& layout)
{
    const std::vector<Finding> found = pair_findings(hand, background);
    std::string out = hand.path + " - " + background.path + "\n";
    if (has_finding(found, "same-file")) {
        out += "  WARNING     one file given twice: nothing to compare\n";
        return out;
    }
    if (const char* missing = without_header(hand, background)) {
        out += std::string("  counters    none to compare: no frame header in ") + missing + "\n";
    } else if (has_finding(found, "same-counter")) {
        out += printf_string(
            "  counters    %u and %u: THE SAME, both files hold one frame (a fault of the frame "
            "stream)\n",
            hand.counter(), background.counter());
    } else {
        out += printf_string("  counters    %u and %u: different frames\n", hand.counter(),
                             background.counter());
    }

    if (has_finding(found, "wrong-order")) {
        out += "  WARNING     given in the wrong order? " + pair_time_fault(hand, background) +
               " The background holds the earlier frame: the other way round they are one "
               "run's pair.\n";
    } else if (has_finding(found, "not-one-run")) {
        out += "  WARNING     not one run's pair: " + pair_time_fault(hand, background) + "\n";
    } else if (hand.modified_ns && background.modified_ns) {
        out += "  modified    " + apart_text(hand, background) + "\n";
    }
    const Difference d = difference(hand, background, layout);
    out += printf_string("  difference  %s: min %d  max %d  mean %.1f\n", layout.describe().c_str(),
                         d.low, d.high, d.mean);
    if (d.largest == 0) {
        out += "  changed     none: the two pictures are identical\n";
        return out;
    }
    out += printf_string(
        "  changed     %zu pixels by more than %d (a quarter of the largest change), in x %u..%u, "
        "y %u..%u\n",
        d.changed, d.threshold, d.x0, d.x1, d.y0, d.y1);
    return out;
}

Difference difference(const CaptureFile& hand, const CaptureFile& background, const Layout& layout)
{
    Difference d;
    d.values = picture(hand, layout);
    const std::vector<std::int32_t> b = picture(background, layout);
    if (b.empty()) {
        return d;  // a layout without pixels; none that fits
    }
    double sum = 0;
    d.low = d.values[0] - b[0];
    d.high = d.low;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::int32_t v = d.values[i] - b[i];
        d.values[i] = v;
        d.low = std::min(d.low, v);
        d.high = std::max(d.high, v);
        sum += v;
        d.largest = std::max(d.largest, std::abs(v));
    }
    d.mean = sum / static_cast<double>(b.size());
    if (d.largest == 0) {
        return d;
    }

    // Where the picture changed: the pixels that moved by more than a quarter of the largest
    // change, and the rectangle that holds them.
    d.threshold = d.largest / 4;
    d.x0 = layout.width;
    d.y0 = layout.height;
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            if (std::abs(d.values[std::size_t{y} * layout.width + x]) > d.threshold) {
                ++d.changed;
                d.x0 = std::min(d.x0, x);
                d.x1 = std::max(d.x1, x);
                d.y0 = std::min(d.y0, y);
                d.y1 = std::max(d.y1, y);
            }
        }
    }
    return d;
}

}  // namespace inspect
