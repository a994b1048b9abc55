// What the clipper and the rasteriser of this folder share with each other
// and with their tests: the draw's prepared target, the framebuffer access
// and the blend factor table.
#pragma once

#include <cstdint>

#include "gpu/pica_sw/pica_sw_fragment.h"

// TRV_SW_SAMPLE is set (one switch for the shader's and the clipper's lines).
bool sw_sample_on();

// The draw's colour and depth buffers as the rasteriser uses them, made from
// PicaDrawTarget once per draw (before its first triangle is listed) with
// each buffer's range checked then, so no pixel needs a check of its own.
struct SwDraw {
    uint8_t *colour;       // host pointer, null: nothing is drawn
    uint8_t *depth;        // null: no depth buffer in use
    uint32_t width, height;
    uint32_t colour_format; // 0-4
    uint32_t depth_format;  // 0-3
    uint32_t cull_mode;
    uint32_t counter;       // the draw dispatch's draw number
};
extern SwDraw g_sw_draw;
// Fills g_sw_draw from g_pica_draw_target; the clipper calls it when it lists
// a draw's first triangle.
void pica_sw_prepare_draw();

// Pixel number of window pixel (x, y) in a bottom-row-first tiled buffer.
uint32_t sw_pixel_number(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

SwColor pica_sw_read_color(uint32_t x, uint32_t y);
float pica_sw_read_depth(uint32_t x, uint32_t y);
// Applies stencil operation `op` (0-7) to the stored byte and writes the
// bits of `write_mask`.
void pica_sw_write_stencil(uint32_t x, uint32_t y, uint32_t op, uint8_t stored, uint8_t ref, uint8_t write_mask);
// Factor `factor` (0-15) for component 0-2 (red, green, blue) or 3 (alpha).
float pica_sw_blend_factor(uint32_t factor, int component, const SwColor &src, const SwColor &dst,
                           const SwColor &constant);

// Tests: the sample, rejection and no-memory lines may be printed again.
void pica_sw_clip_test_reset();
// Tests: the triangle list's next growth fails, as if memory ran out.
void pica_sw_clip_test_fail_growth(bool fail);
