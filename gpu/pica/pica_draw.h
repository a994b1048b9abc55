// The latest draw's colour and depth target, as the draw dispatch decoded it
// from the registers; read by the software renderer on the thread that runs
// command lists (and by the rasteriser's pool slices while it waits).
#pragma once

#include <cstdint>

struct PicaDrawTarget {
    uint32_t cull_mode;      // 0x040 bits 0-1
    uint32_t colour_format;  // 0x117 bits 16-18; 5-7 read as 0
    uint32_t depth_format;   // 0x116 bits 0-1
    uint32_t colour_address; // guest; 0 makes the target bad
    uint32_t depth_address;  // guest; 0 outside VRAM and FCRAM
    uint32_t width;          // 0x11E bits 0-10; 0 makes the target bad
    uint32_t height;         // 0x11E bits 12-21, plus 1
};

extern PicaDrawTarget g_pica_draw_target;
