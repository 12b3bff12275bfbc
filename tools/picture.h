// Pictures of captures as 8-bit gray: contrast by percentile stretch, panels side by side,
// enlargement, and the PNG file (written with libpng).
#ifndef TOOLS_PICTURE_H
#define TOOLS_PICTURE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace inspect {

constexpr double STRETCH_LOW = 0.01;    // this share of the pixels goes black ...
constexpr double STRETCH_HIGH = 0.99;   // ... and the pixels above this share white
constexpr std::uint32_t PANEL_GAP = 4;  // white columns between panels side by side
constexpr std::uint8_t GAP_GRAY = 255;

// The values that go black and white: the STRETCH_LOW and STRETCH_HIGH percentiles of all the
// values of the pictures given together.
struct Stretch {
    std::int32_t black = 0;
    std::int32_t white = 1;
};
Stretch percentile_stretch(const std::vector<const std::vector<std::int32_t>*>& pictures);
std::vector<std::uint8_t> to_gray(const std::vector<std::int32_t>& values, Stretch stretch);

struct Gray {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // row by row
};

// Panels of the same size in a row, PANEL_GAP columns of GAP_GRAY between them.
Gray side_by_side(const std::vector<std::vector<std::uint8_t>>& panels, std::uint32_t width,
                  std::uint32_t height);
// Each pixel as a factor x factor block.
Gray enlarge(const Gray& picture, std::uint32_t factor);

// Writes picture as an 8-bit gray PNG into file, opened for writing; on failure returns false
// with libpng's reason in error.
bool write_png(std::FILE* file, const Gray& picture, std::string& error);

}  // namespace inspect

#endif
