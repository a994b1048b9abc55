// The 3DS's tiled picture layout written from its description, for tests to
// check the renderer's uploads, downloads and copies against: 8 x 8 tiles in
// rows from the bottom of the picture, pixels inside a tile in Morton order.
#pragma once

#include <cstdint>

namespace kdtest {

inline uint32_t morton(uint32_t x, uint32_t y) {
    uint32_t m = 0;
    for (int b = 0; b < 3; ++b)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return m;
}

// The pixel index of (x, image row counted from the top).
inline uint32_t tiled_pixel(uint32_t width, uint32_t height, uint32_t x, uint32_t image_row) {
    uint32_t r = height - 1 - image_row;
    return ((r / 8) * (width / 8) + x / 8) * 64 + morton(x % 8, r % 8);
}

} // namespace kdtest
