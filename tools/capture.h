// Capture files of usb_ffc as the inspector reads them: a 28-byte frame header (marker, frame
// counter, 20 further bytes), then the frame data, 38428 bytes in a whole capture. Loading,
// the per-file report, the picture under a pixel layout and the comparison of two captures.
#ifndef TOOLS_CAPTURE_H
#define TOOLS_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace inspect {

constexpr std::size_t HEADER_LEN = 28;
constexpr std::size_t FRAME_LEN = 38428;
constexpr std::size_t CAPTURE_LEN = HEADER_LEN + FRAME_LEN;  // 38456
constexpr std::uint8_t MARKER[4] = {0x1B, 0xB1, 0xB1, 0x1B};

struct Capture {
    std::string path;
    std::vector<std::uint8_t> bytes;  // the whole file, at least HEADER_LEN bytes

    bool has_marker() const;
    std::uint32_t counter() const;  // header bytes 4..7, little-endian
    const std::uint8_t* frame() const { return bytes.data() + HEADER_LEN; }
    std::size_t frame_len() const { return bytes.size() - HEADER_LEN; }
};

// Reads the file at path; on failure returns false with a one-line reason in error.
bool load(const std::string& path, Capture& out, std::string& error);

// How pixels sit in the frame data: offset bytes skipped, then width x height pixels, row by
// row, each a byte or a 16-bit word.
struct Layout {
    enum class Format { U8, U16LE, U16BE };
    std::uint32_t width = 160;
    std::uint32_t height = 120;
    std::uint64_t offset = 0;
    Format format = Format::U16LE;

    std::uint64_t bytes() const;  // frame bytes the layout needs, offset included
    std::string describe() const;
};

const char* format_name(Layout::Format format);

// The pixels of a capture under a layout that fits its frame data (bytes() <= frame_len()).
std::vector<std::int32_t> picture(const Capture& capture, const Layout& layout);

// The report of one file: several lines, each ending with a line feed.
std::string report(const Capture& capture);

// The comparison of a hand and a background capture; the layout must fit both.
std::string compare(const Capture& hand, const Capture& background, const Layout& layout);

}  // namespace inspect

#endif
