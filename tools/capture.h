// Capture files of usb_ffc as the inspector reads them: a 28-byte frame header (marker, frame
// counter, 20 further bytes), then the frame data, 38428 bytes in a whole capture. Loading,
// the per-file report, the picture under a pixel layout and the comparison of two captures.
#ifndef TOOLS_CAPTURE_H
#define TOOLS_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inspect {

constexpr std::size_t FRAME_HEADER_LEN = 28;
constexpr std::size_t FRAME_SAVE_LEN = 38428;
constexpr std::size_t CAPTURE_LEN = FRAME_HEADER_LEN + FRAME_SAVE_LEN;  // 38456
constexpr std::uint8_t FRAME_MAGIC[4] = {0x1B, 0xB1, 0xB1, 0x1B};
// The most bytes the inspector takes from one file, about a hundred captures: what it holds in
// memory stays bounded whatever it is given, and no layout of the options needs more.
constexpr std::size_t MAX_FILE_LEN = 4U << 20U;  // 4194304
constexpr std::size_t MAX_LAYOUT_LEN = MAX_FILE_LEN - FRAME_HEADER_LEN;

// A frame whose data ends in at least this many zero bytes is short or missing: the frame read
// delivered less than a frame, and the capture file holds zeros where the rest would be. A frame
// of the module has none of that: every pixel is a 16-bit word far from zero (the emulated
// module's are 6992..9587 over 10000 frames, so no two zero bytes ever stand together, and a
// frame never ends in one), and a dead pixel or two of a real sensor are 2 or 4 bytes. 64 bytes
// (32 pixels) is more than the 28 bytes after the 160 x 120 picture, which a module may leave
// zero, and no more than the smallest bulk packet (64 bytes at full speed), so that a frame read
// that ends a packet early shows.
constexpr std::size_t SHORT_FRAME_ZEROS = 64;

// The most milliseconds the hand capture's file can be older than the background's when one run
// of usb_ffc wrote both: the 3000 ms wait between them, then the background capture's header
// search (at most 20 reads of 1000 ms) and frame read (1000 ms), 24000 ms in all when every read
// runs into its time-out (a module that sends nothing: measured 24.03 s), and 6000 ms for the
// hand file's flush to the disk and a loaded machine. Written by one run, the background is never
// the older of the two.
constexpr std::int64_t PAIR_MAX_APART_MS = 30000;

// Which file a capture came from (device and inode): two names of one file have the same.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode;
    }
};

struct CaptureFile {
    // The name as the report and the page print it: the path given, control bytes and malformed
    // UTF-8 escaped (printable.h), so that a name cannot forge a line of the report.
    std::string path;
    std::vector<std::uint8_t> bytes;  // the whole file, at least FRAME_HEADER_LEN bytes
    // The file's modification time in nanoseconds since the epoch, when it came from a file.
    std::optional<std::int64_t> modified_ns;
    std::optional<FileIdentity> identity;  // when it came from a file

    bool has_marker() const;
    std::uint32_t counter() const;  // header bytes 4..7, little-endian
    const std::uint8_t* frame() const { return bytes.data() + FRAME_HEADER_LEN; }
    std::size_t frame_len() const { return bytes.size() - FRAME_HEADER_LEN; }
};

// A path or other text from outside as the inspector prints it (printable.h).
std::string printable(const std::string& text);

// A capture of the bytes of a file named name: refused with a one-line reason in error when it
// is shorter than a frame header or longer than MAX_FILE_LEN. The whole decoding of a capture
// file is this and the functions below; it touches nothing but its arguments.
bool decode(const std::string& name, std::vector<std::uint8_t> bytes, CaptureFile& out,
            std::string& error);

// Reads and decodes the regular file at path, without blocking on anything else (a FIFO, a
// device) and without reading more than MAX_FILE_LEN + 1 bytes; on failure returns false with a
// one-line reason in error.
bool load(const std::string& path, CaptureFile& out, std::string& error);

// How pixels sit in the frame data: offset bytes skipped, then width x height pixels, row by
// row, each a byte or a 16-bit word.
struct Layout {
    enum class Format { U8, U16LE, U16BE };
    std::uint32_t width = 160;
    std::uint32_t height = 120;
    std::uint64_t offset = 0;
    Format format = Format::U16LE;

    std::uint64_t bytes() const;  // frame bytes the layout needs, offset included (saturated)
    std::string describe() const;
};

const char* format_name(Layout::Format format);

// Whether a layout can fit any file the inspector reads (at least one pixel, bytes() <=
// MAX_LAYOUT_LEN), and whether it also fits the frame data of this capture; false with a
// one-line reason in error when not. picture(), difference(), compare() and page() take only a
// layout that fits.
bool layout_possible(const Layout& layout, std::string& error);
bool layout_fits(const CaptureFile& capture, const Layout& layout, std::string& error);

// The pixels of a capture under a layout that fits its frame data (bytes() <= frame_len()).
std::vector<std::int32_t> picture(const CaptureFile& capture, const Layout& layout);

// The frame bytes as 16-bit little-endian words, as the report gives them.
struct FrameStats {
    std::size_t frame_bytes = 0;
    std::size_t words = 0;  // whole words; an odd last byte is left out
    unsigned low = 0;
    unsigned high = 0;
    double mean = 0;
    std::size_t zero_bytes = 0;
    std::size_t data_end = 0;  // frame bytes up to the last one that is not zero
    bool all_zero() const;     // a frame of zero bytes only (and at least one)
    // Not all zero, but ending in at least SHORT_FRAME_ZEROS zero bytes.
    bool short_frame() const;
};
FrameStats frame_stats(const CaptureFile& capture);

// Where hand - background changed: the pixels that moved by more than a quarter of the largest
// change (threshold), and the rectangle x0..x1, y0..y1 that holds them (changed > 0 only).
struct Difference {
    std::vector<std::int32_t> values;  // hand - background, pixel by pixel
    std::int32_t low = 0;
    std::int32_t high = 0;
    double mean = 0;
    std::int32_t largest = 0;  // the largest change either way
    std::int32_t threshold = 0;
    std::size_t changed = 0;
    std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
// The layout must fit both.
Difference difference(const CaptureFile& hand, const CaptureFile& background, const Layout& layout);

// A modification time as the report and the page give it: local time to the millisecond, with
// its offset from UTC, e.g. "2026-12-18 21:53:02.997 +0000".
std::string time_text(std::int64_t ns);

// What is wrong with the times of a hand and a background capture in words (the background
// older than the hand, or the two further apart than one run can make them), or "" when they
// can be one run's pair or a time is not known.
std::string pair_time_fault(const CaptureFile& hand, const CaptureFile& background);

// Which of a pair has no frame header, and so no counter: "either file", "the hand", "the
// background"; nullptr when both have one.
const char* without_header(const CaptureFile& hand, const CaptureFile& background);

// How far apart one run's pair was modified, as the report and the page give it ("3.019 s
// apart, ..."): both times known, and no time fault (pair_time_fault()).
std::string apart_text(const CaptureFile& hand, const CaptureFile& background);

// The report of one file: several lines, each ending with a line feed.
std::string report(const CaptureFile& capture);

// The comparison of a hand and a background capture; the layout must fit both.
std::string compare(const CaptureFile& hand, const CaptureFile& background, const Layout& layout);

}  // namespace inspect

#endif
