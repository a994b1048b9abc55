// The C++ twins of the passes' parameter blocks (std140 and push constants
// agree on these layouts: four 16-byte vectors, or five).
#pragma once

#include <cstddef>
#include <cstdint>

struct PresentBlock {
    float dst[4];    // x0, y0, x1, y1 in normalised device coordinates
    float src[4];    // texture width, height, output pixels per texel in x, y
    int32_t mode[4]; // filter, alpha blend, rotate, colour controls
    float extra[4];  // the pass's own parameters
};
static_assert(sizeof(PresentBlock) == 64);
static_assert(offsetof(PresentBlock, dst) == 0);
static_assert(offsetof(PresentBlock, src) == 16);
static_assert(offsetof(PresentBlock, mode) == 32);
static_assert(offsetof(PresentBlock, extra) == 48);

struct GuiQuadBlock {
    float dst[4];
    float src[4];     // u0, v0, u1, v1 of the screen-oriented source
    float style[4];   // opacity, parameter 1, parameter 2, mode
    int32_t flags[4]; // feather and hard edges, circle radius, quarter turns, 0
    float color[4];
};
static_assert(sizeof(GuiQuadBlock) == 80);
static_assert(offsetof(GuiQuadBlock, dst) == 0);
static_assert(offsetof(GuiQuadBlock, src) == 16);
static_assert(offsetof(GuiQuadBlock, style) == 32);
static_assert(offsetof(GuiQuadBlock, flags) == 48);
static_assert(offsetof(GuiQuadBlock, color) == 64);
