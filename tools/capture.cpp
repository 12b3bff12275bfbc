// Capture files: loading, the per-file report, pixels under a layout, and the comparison of a
// hand and a background capture (capture.h).
#include "capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace inspect {

namespace {

std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string printf_string(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += printf_string(i == 0 ? "%02X" : " %02X", bytes[i]);
    }
    return out;
}

}  // namespace

bool Capture::has_marker() const
{
    return std::equal(MARKER, MARKER + 4, bytes.begin());
}

std::uint32_t Capture::counter() const
{
    return static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8U |
           static_cast<std::uint32_t>(bytes[6]) << 16U |
           static_cast<std::uint32_t>(bytes[7]) << 24U;
}

bool load(const std::string& path, Capture& out, std::string& error)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    out.path = path;
    out.bytes.clear();
    std::uint8_t block[65536];
    for (;;) {
        const std::size_t got = std::fread(block, 1, sizeof block, file.get());
        out.bytes.insert(out.bytes.end(), block, block + got);
        if (got < sizeof block) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (out.bytes.size() < HEADER_LEN) {
        error = printf_string("%s: %zu bytes, shorter than the %zu-byte frame header of a capture",
                              path.c_str(), out.bytes.size(), HEADER_LEN);
        return false;
    }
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
    return offset + std::uint64_t{width} * height * per_pixel;
}

std::string Layout::describe() const
{
    return printf_string("%ux%u %s at offset %llu", width, height, format_name(format),
                         static_cast<unsigned long long>(offset));
}

std::vector<std::int32_t> picture(const Capture& capture, const Layout& layout)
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

std::string report(const Capture& c)
{
    std::string out = c.path + "\n";
    out += printf_string("  size        %zu bytes (%zu header + %zu frame)\n", c.bytes.size(),
                         HEADER_LEN, c.frame_len());
    if (c.bytes.size() != CAPTURE_LEN) {
        out += printf_string(
            "  WARNING     not %zu bytes: not a whole capture (the tool writes %zu header + %zu "
            "frame bytes)\n",
            CAPTURE_LEN, HEADER_LEN, FRAME_LEN);
    }
    out += "  marker      " + hex(c.bytes.data(), 4) +
           (c.has_marker() ? ": present\n" : ": ABSENT (a frame header starts 1B B1 B1 1B)\n");
    out += printf_string("  counter     %u\n", c.counter());
    out += "  header 8-27 " + hex(c.bytes.data() + 8, 20) + "\n";

    const std::size_t words = c.frame_len() / 2;
    if (words == 0) {
        out += printf_string("  frame u16le no whole word (%zu frame bytes)\n", c.frame_len());
    } else {
        unsigned low = 65535;
        unsigned high = 0;
        double sum = 0;
        for (std::size_t i = 0; i < words; ++i) {
            const unsigned w = c.frame()[2 * i] | c.frame()[2 * i + 1] << 8U;
            low = std::min(low, w);
            high = std::max(high, w);
            sum += w;
        }
        out += printf_string("  frame u16le min %u  max %u  mean %.1f  (%zu words%s)\n", low, high,
                             sum / static_cast<double>(words), words,
                             c.frame_len() % 2 != 0 ? "; the last byte is left out" : "");
    }
    const std::size_t zeros =
        static_cast<std::size_t>(std::count(c.frame(), c.frame() + c.frame_len(), 0));
    out += printf_string("  zero bytes  %zu of %zu%s\n", zeros, c.frame_len(),
                         zeros == c.frame_len() && zeros > 0
                             ? ": the frame is all zero, the module sent no frame data"
                             : "");
    return out;
}

std::string compare(const Capture& hand, const Capture& background, const Layout& layout)
{
    std::string out = hand.path + " - " + background.path + "\n";
    if (hand.counter() != background.counter()) {
        out += printf_string("  counters    %u and %u: different frames\n", hand.counter(),
                             background.counter());
    } else {
        out += printf_string(
            "  counters    %u and %u: THE SAME, both files hold one frame (a fault of the frame "
            "stream)\n",
            hand.counter(), background.counter());
    }

    const std::vector<std::int32_t> a = picture(hand, layout);
    const std::vector<std::int32_t> b = picture(background, layout);
    std::int32_t low = a[0] - b[0];
    std::int32_t high = low;
    double sum = 0;
    std::int32_t largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::int32_t d = a[i] - b[i];
        low = std::min(low, d);
        high = std::max(high, d);
        sum += d;
        largest = std::max(largest, std::abs(d));
    }
    out += printf_string("  difference  %s: min %d  max %d  mean %.1f\n", layout.describe().c_str(),
                         low, high, sum / static_cast<double>(a.size()));
    if (largest == 0) {
        out += "  changed     none: the two pictures are identical\n";
        return out;
    }

    // Where the picture changed: the pixels that moved by more than a quarter of the largest
    // change, and the rectangle that holds them.
    const std::int32_t threshold = largest / 4;
    std::size_t changed = 0;
    std::uint32_t x0 = layout.width, x1 = 0, y0 = layout.height, y1 = 0;
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            const std::size_t i = std::size_t{y} * layout.width + x;
            if (std::abs(a[i] - b[i]) > threshold) {
                ++changed;
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
    }
    out += printf_string(
        "  changed     %zu pixels by more than %d (a quarter of the largest change), in x %u..%u, "
        "y %u..%u\n",
        changed, threshold, x0, x1, y0, y1);
    return out;
}

}  // namespace inspect
