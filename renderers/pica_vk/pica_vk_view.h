// The single-screen view's changes to the Vulkan draw of both games: clip
// scales for the first game's wider view and zoom, its bottom backdrop
// dropped, the second game's HUD squeezed and its partial viewports pulled
// toward the centre line. Called by the draw recording on the GX thread.
#pragma once

#include <cstdint>

#include "gpu/pica/pica_state.h"

struct SwVertex;

// One draw's values; all neutral (scales 1, the rest 0) outside the single
// layout.
struct PicaVkView {
    float sx, sy;          // clip-space scales of x and y
    float arm, arm_factor; // the second game's arm model: its value and the view's field-of-view factor
    float band;            // A: half-width of the HUD band in device units, 0 for none
    float x_offset;        // X: x offset per unit of w
    float centre;          // C: the band's centre
    float pivot;           // B: pivot of the HUD's horizontal scale
    int single;            // the single layout was in use for this draw
    int world;             // the draw is the world's own (kept in place)
};

// Before anything else of a draw: fills `view` from the registers and
// uniforms of `pica` and the per-game answers. vertices is null for GPU
// vertex shading, else indexed by vertex-cache slot with slots[0..unique) the
// distinct vertices' slots; index_count is the draw's primitive stream length.
// Nonzero when the draw is to be dropped (the first game's bottom backdrop).
int pica_vk_view_prepare(const PicaState &pica, const SwVertex *vertices, const uint32_t *slots, uint32_t unique,
                         uint32_t index_count, PicaVkView *view);

// The VsDraw block's `xf`: sx, sy, arm value, arm factor.
void pica_vk_view_xf(const PicaVkView &view, float xf[4]);

// The CPU-shaded vertices as copied into the vertex ring (in place).
void pica_vk_view_move_vertices(const PicaVkView &view, SwVertex *vertices, uint32_t count);

// After the draw computed its viewport {x, y, width, height, 0, 1} and
// scissor (target pixels at the resolution factor): the sub-viewport squeeze
// and the HUD band change the viewport's y and height and the scissor's rows
// (its y and height). Prints the sub-viewport line of TRV_YB_SUBVP_LOG.
void pica_vk_view_rects(const PicaState &pica, const PicaVkView &view, uint32_t factor, float viewport[6],
                        int32_t *scissor_y, uint32_t *scissor_height);
