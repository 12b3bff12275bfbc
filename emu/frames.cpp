// The synthetic picture in the frame bodies of the emulated module: 160 x 120 pixels of 16-bit
// little-endian words (38400 bytes) from the first byte of the body, then 28 seeded bytes to
// fill the 38428. A smooth background, a little seeded noise, and in the frames that show it a
// brighter palm with four fingers and a thumb, where a hand held in front of the lens would be.
#include "frames.h"

#include <cmath>

namespace emu {

std::uint64_t mix(std::uint64_t x);

namespace {

// Inside the palm: an ellipse for the hand, rounded rectangles for the fingers and the thumb.
bool in_palm(int x, int y)
{
    const double px = (x - 80.0) / 26.0;
    const double py = (y - 78.0) / 30.0;
    if (px * px + py * py <= 1.0) {
        return true;
    }
    const int finger_x[4] = {60, 73, 86, 99};
    const int finger_top[4] = {26, 18, 20, 30};
    for (int f = 0; f < 4; ++f) {
        if (x >= finger_x[f] - 5 && x <= finger_x[f] + 5 && y >= finger_top[f] && y <= 70) {
            return true;
        }
    }
    // The thumb, slanting out to the left.
    const double t = (y - 70.0) / 25.0;
    return t >= 0.0 && t <= 1.0 && x >= 38 + 10 * t && x <= 50 + 10 * t;
}

}  // namespace

std::uint16_t background_level(int x, int y)
{
    return static_cast<std::uint16_t>(7000.0 + 6.0 * x + 4.0 * y +
                                      120.0 * std::sin(x / 25.0) * std::cos(y / 30.0));
}

Bytes frame_body(const FrameStream& stream, std::uint32_t index)
{
    Bytes body(stream.body_len, 0);
    const bool palm = static_cast<int>(index) < stream.palm_frames;
    const std::uint64_t base = mix(stream.seed ^ (0x424FULL << 40U) ^ index);
    std::size_t at = 0;
    for (int y = 0; y < PICTURE_HEIGHT; ++y) {
        for (int x = 0; x < PICTURE_WIDTH; ++x) {
            const std::uint64_t noise = mix(base + at) % 17U;
            int level = background_level(x, y) + static_cast<int>(noise) - 8;
            if (palm && in_palm(x, y)) {
                level += PALM_LIFT;
            }
            if (at + 1 < body.size()) {
                body[at] = static_cast<std::uint8_t>(level & 0xFF);
                body[at + 1] = static_cast<std::uint8_t>((level >> 8) & 0xFF);
            }
            at += 2;
        }
    }
    for (; at < body.size(); ++at) {
        body[at] = static_cast<std::uint8_t>(mix(base + at));
    }
    return body;
}

}  // namespace emu
