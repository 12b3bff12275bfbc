// Pixel layout of the emulated module's frame bodies (frames.cpp).
#ifndef EMU_FRAMES_H
#define EMU_FRAMES_H

#include <cstdint>

#include "module.h"

namespace emu {

constexpr int PICTURE_WIDTH = 160;
constexpr int PICTURE_HEIGHT = 120;  // 160 x 120 x 2 bytes = 38400 of the 38428
constexpr int PALM_LIFT = 1500;      // how much brighter the palm is than the background

std::uint16_t background_level(int x, int y);

}  // namespace emu

#endif
