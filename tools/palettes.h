// The colour maps of ffc_inspect's pictures: 256 entries each, index 0 for the lowest level.
// The tables are data (palettes.cpp, written from matplotlib's published tables).
#ifndef TOOLS_PALETTES_H
#define TOOLS_PALETTES_H

#include <cstdint>

namespace inspect {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

// Sequential, perceptually uniform: dark (low) to bright (high).
extern const Rgb INFERNO[256];
// Diverging: blue (below zero) through neutral gray (zero, entries 127 and 128) to red (above).
extern const Rgb COOLWARM[256];

}  // namespace inspect

#endif
