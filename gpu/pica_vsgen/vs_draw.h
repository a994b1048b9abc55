// The uniform block every GPU road of the vertex shader reads: the generated
// shaders, the GPU interpreter shader and the draws that fill it byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// std140: every member is a vec4 or an array of vec4, so no padding appears.
struct VsDraw {
    float c[96][4];      // float uniforms c0-c95
    uint32_t ib[4];      // x: bool uniforms; y-w: interpreter only
    uint32_t iu[4];      // integer uniforms i0-i3
    uint32_t perm[4];    // w: OpenGL, this draw's first word in the raw buffer
    uint32_t omap[2][4]; // interpreter only
    uint32_t fa[12][4];  // fetch: byte offset, stride, format
    float fdef[12][4];   // the value of an attribute not read from the raw data
    float xf[4];         // x, y scale; z near-plane factor; w its distance
};

static_assert(offsetof(VsDraw, c) == 0);
static_assert(offsetof(VsDraw, ib) == 1536);
static_assert(offsetof(VsDraw, iu) == 1552);
static_assert(offsetof(VsDraw, perm) == 1568);
static_assert(offsetof(VsDraw, omap) == 1584);
static_assert(offsetof(VsDraw, fa) == 1616);
static_assert(offsetof(VsDraw, fdef) == 1808);
static_assert(offsetof(VsDraw, xf) == 2000);
static_assert(sizeof(VsDraw) == 2016);

// Bits of a fetch format word (fa[i][2]).
constexpr uint32_t kVsFetchFromRaw = 0x100;
