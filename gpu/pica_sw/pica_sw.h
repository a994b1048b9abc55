// The software renderer's entries: CPU vertex shading (one vertex, or a slice
// of a draw's distinct vertices for the GPU worker pool), clipping into the
// draw's triangle list and rasterising it. Called by the draw dispatch on the
// thread that runs command lists, and by the pool's threads for the slices.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/pica_sw/sw_vertex.h"

// Three vertices in window space, in drawing order.
struct SwTriangle {
    SwVertex v[3];
};

// The draw's triangles, filled by the clipper and read by the rasteriser;
// emptied by the draw dispatch before it clips a draw.
struct SwTriangleList {
    SwTriangle *items;
    uint32_t count;
    uint32_t capacity;
};
extern SwTriangleList g_sw_triangles;

// The software renderer's counters for the main loop's statistics, never
// reset. The clipper's are written by the thread that runs lists, the pixel
// counts by every rasteriser slice, added at the end of each call.
struct SwStats {
    std::atomic<uint64_t> tris;       // given to the clipper
    std::atomic<uint64_t> drawn;      // with at least 3 vertices after clipping
    std::atomic<uint64_t> clipped[7]; // removed whole, by plane: x<w x>-w y<w y>-w z<0 z>-w w>0
    std::atomic<uint64_t> covered, zfail, afail, written;
};
extern SwStats g_sw_stats;

// What pica_sw_shade_slice shades: entry k loads vertex fetch[k] and lands
// in out[slots[k]]. Written by the dispatch before it posts the job.
struct SwShadeJob {
    const uint32_t *fetch;
    const uint32_t *slots;
    uint32_t count;
    SwVertex *out;
};
extern SwShadeJob g_sw_shade_job;

// Loads vertex `index`, runs the vertex program on it and maps its outputs.
SwVertex *pica_sw_shade_vertex(SwVertex *out, uint32_t index);
// Entries slice, slice + slices, ... of g_sw_shade_job.
void pica_sw_shade_slice(int slice, int slices);

// Clip-space triangle into the triangle list (0 to 8 triangles).
void pica_sw_clip_triangle(const SwVertex &a, const SwVertex &b, const SwVertex &c);
// The part of one triangle that falls into the slice.
void pica_sw_raster_triangle(const SwTriangle &t, int slice, int slices);
// Every listed triangle, in list order, as that slice.
void pica_sw_raster_slice(int slice, int slices);
