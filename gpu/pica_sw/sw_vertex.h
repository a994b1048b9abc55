// The CPU-shaded vertex record: what the vertex shader's outputs become for
// the clipper, the rasteriser and the GPU renderers, which read it byte for
// byte, so its layout is fixed here.
#pragma once

#include <cstddef>

struct SwVertex {
    float position[4]; // x, y, z, w
    float colour[4];   // r, g, b, a, each in 0..1
    float tex0[2];
    float tex1[2];
    float tex2[2];
    float tex0_w;
    float quaternion[4]; // normal quaternion x, y, z, w
    float view[3];
};

static_assert(sizeof(SwVertex) == 88, "22 floats");
static_assert(offsetof(SwVertex, position) == 0);
static_assert(offsetof(SwVertex, colour) == 16);
static_assert(offsetof(SwVertex, tex0) == 32);
static_assert(offsetof(SwVertex, tex1) == 40);
static_assert(offsetof(SwVertex, tex2) == 48);
static_assert(offsetof(SwVertex, tex0_w) == 56);
static_assert(offsetof(SwVertex, quaternion) == 60);
static_assert(offsetof(SwVertex, view) == 76);
