// Pictures of captures: contrast by percentile stretch to 256 levels, levels through a colour map
// (gray, or a table of palettes.h), panels side by side, and the PNG (written with libpng).
#ifndef TOOLS_PICTURE_H
#define TOOLS_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"
#include "palettes.h"

namespace inspect {

constexpr double STRETCH_LOW = 0.01;    // this share of the pixels goes black ...
constexpr double STRETCH_HIGH = 0.99;   // ... and the pixels above this share white
constexpr std::uint32_t PANEL_GAP = 4;  // white columns between panels side by side
constexpr std::uint8_t GAP_GRAY = 255;

// The values that go to the lowest and the highest level: the STRETCH_LOW and STRETCH_HIGH
// percentiles of all the values of the pictures given together.
struct Stretch {
    std::int32_t black = 0;
    std::int32_t white = 1;
};
Stretch percentile_stretch(const std::vector<const std::vector<std::int32_t>*>& pictures);
// Levels 0 (black and below) to 255 (white and above).
std::vector<std::uint8_t> to_gray(const std::vector<std::int32_t>& values, Stretch stretch);
// Levels centred on zero: -extent at 0, zero at 128 (the middle), extent and above at 255.
std::vector<std::uint8_t> to_diverging(const std::vector<std::int32_t>& values,
                                       std::int32_t extent);

// How levels become colours: gray (the level itself), or one of the tables.
enum class ColourMap { Gray, Inferno, Coolwarm };
Rgb colour_of(ColourMap map, std::uint8_t level);
const char* map_name(ColourMap map);

// A picture: 8-bit gray (channels 1) or 8-bit RGB (channels 3), row by row.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 1;
    std::vector<std::uint8_t> pixels;
};
// Levels of a width x height picture through a map: gray stays one channel, a table gives RGB.
Image coloured(const std::vector<std::uint8_t>& levels, std::uint32_t width, std::uint32_t height,
               ColourMap map);

// Panels of the same size in a row, PANEL_GAP columns of GAP_GRAY between them; RGB when any
// panel is.
Image side_by_side(const std::vector<Image>& panels);

// Encodes picture as a PNG, each pixel drawn as factor x factor, into sink as the bytes come;
// on failure returns false with the reason (the sink's own when a write failed) in error.
bool write_png(ByteSink& sink, const Image& picture, std::uint32_t factor, std::string& error);

}  // namespace inspect

#endif
