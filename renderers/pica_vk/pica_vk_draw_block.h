// The fragment ubershader's Draw uniform block (std140) as the draw fills it:
// the registers 0x040-0x1DF and the light values decoded on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>

struct PicaVkDrawBlock {
    uint32_t r[104][4];   // register i at r[(i - 0x40) >> 2][(i - 0x40) & 3]
    float lpos[8][4];     // light positions
    float lspot[8][4];    // spot directions
    float latt[8][4];     // x distance-attenuation bias, y scale
    float misc[4];        // x depth scale, y depth offset
    uint8_t reserved[240];
};
static_assert(offsetof(PicaVkDrawBlock, r) == 0);
static_assert(offsetof(PicaVkDrawBlock, lpos) == 1664);
static_assert(offsetof(PicaVkDrawBlock, lspot) == 1792);
static_assert(offsetof(PicaVkDrawBlock, latt) == 1920);
static_assert(offsetof(PicaVkDrawBlock, misc) == 2048);
static_assert(sizeof(PicaVkDrawBlock) == 2304);
