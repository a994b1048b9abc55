// The software renderer's fragment colour: texture sampling, the six-stage
// texture combiner and per-fragment lighting, read from the PICA register
// file. Called by the rasteriser's pool slices concurrently; they only read
// PicaState and guest memory.
#pragma once

#include <cstdint>

#include "gpu/pica/pica_texture.h"

// Red, green, blue, alpha, nominally 0..1.
struct SwColor {
    float c[4];
};

// Four floats, one per colour component, in one register: GCC and Clang
// round each lane exactly as the same scalar operation.
typedef float SwLanes __attribute__((vector_size(16)));
typedef int32_t SwLaneMask __attribute__((vector_size(16)));
inline SwLanes sw_lanes(const SwColor &c) { return SwLanes{c.c[0], c.c[1], c.c[2], c.c[3]}; }
inline SwColor sw_color(SwLanes v) { return {{v[0], v[1], v[2], v[3]}}; }
// sw_clamp01 on each lane.
inline SwLanes sw_clamp01(SwLanes v) {
    const SwLanes zero = {0, 0, 0, 0}, one = {1, 1, 1, 1};
    SwLanes r = v > zero ? v : zero;
    return r > one ? one : r;
}

// A float made a table or texel index: NaN gives 0 with fraction 0, values
// beyond the int range clamp to it (fraction 0); otherwise floor and the
// remainder. Every float that becomes an index goes through here.
struct SwIndex {
    int32_t i;
    float frac;
};
inline SwIndex sw_float_index(float v) {
    if (v != v)
        return {0, 0.0f};
    // 2^31 as a float; the largest float below it converts exactly.
    if (v >= 2147483648.0f)
        return {INT32_MAX, 0.0f};
    if (v < -2147483648.0f)
        return {INT32_MIN, 0.0f};
    // floor without a library call: truncation, one down below zero; an
    // integral value (-0 included) is its own floor.
    float t = static_cast<float>(static_cast<int32_t>(v));
    float f = t == v ? v : t > v ? t - 1.0f : t;
    return {static_cast<int32_t>(f), v - f};
}
// To 0..1, NaN to 0.
inline float sw_clamp01(float v) { return !(v > 0.0f) ? 0.0f : v > 1.0f ? 1.0f : v; }

// Unit 0-2's colour at (s, t); opaque white for a unit without a usable
// texture.
SwColor pica_sw_sample(int unit, float s, float t);

// A texture unit's registers decoded and its range checked once per draw, so
// a fragment's sample does neither.
struct SwTexUnit {
    const uint8_t *base; // host address of the texture
    PicaTexelFetch fetch;
    PicaTexelQuad quad;
    uint32_t address, format, width, height, wrap_s, wrap_t;
    uint32_t mask_s, mask_t; // size - 1 when a power of two, else 0
    float fw, fh;
    bool linear, usable;
    SwColor border;
};
void sw_texture_unit(int unit, SwTexUnit *out);
SwLanes sw_sample(const SwTexUnit &u, float s, float t);

// The TEV inputs of one fragment.
struct SwTevInputs {
    SwColor texture[3];
    SwColor primary;   // fragment lighting's primary colour
    SwColor secondary; // and its secondary colour
    SwColor vertex;
};
SwColor pica_sw_tev_source(uint32_t source, const SwTevInputs &in, const SwColor &previous, const SwColor &buffer,
                           const SwColor &constant);
SwColor pica_sw_tev(const SwTevInputs &in);

// The combiner's registers decoded once per draw: sources and operands as
// numbers, constants as floats, stages that only pass the previous result on
// marked, so a fragment runs only the arithmetic.
struct SwTevSlots;
struct SwTevStage {
    SwLanes scale; // colour scale in lanes 0-2, alpha scale in lane 3
    // The arithmetic, chosen for the stage's operation and operands.
    void (*run)(const SwTevStage &st, SwLanes constant, SwTevSlots &s);
    uint8_t csrc[3], asrc[3], cmod[3], amod[3];
    uint8_t cop, aop;     // 0-9 by the operation table, kSwTevDot for 6 and 7
    uint8_t cargs, aargs; // operands the operation reads
    bool pass;
    bool plain; // operands are their sources and one operation serves both
};
constexpr uint8_t kSwTevDot = 10;
struct SwTevProgram {
    SwTevStage stage[6];
    SwLanes constant[6];
    SwLanes buffer;         // register 0x0FD
    SwLaneMask to_buffer[4]; // stages 0-3: lanes written into the buffer
    bool uses_buffer;
    uint32_t sources;   // bit per source number some stage reads
    uint8_t active[6];  // the stages that do not pass, in order
    uint32_t active_count;
};
void sw_tev_compile(SwTevProgram *p);
// The work area of one fragment: index = TEV source number. The caller fills
// 0-5 (vertex, primary, secondary, textures); 6-12 stay transparent black.
struct SwTevSlots {
    SwLanes v[16];
};
void sw_tev_slots_init(SwTevSlots *s);
SwLanes sw_tev_run(const SwTevProgram &p, SwTevSlots &s);

// Register 0x08F bit 0 set and 0x1C6 bit 0 clear.
bool fragment_lighting_on();
// LUT `lut` (0-23) at the index byte with linear interpolation to the next
// entry by `fraction`.
float lut_lookup(uint32_t lut, uint32_t index, float fraction);
// One fragment's primary and secondary colours. quat is x, y, z, w.
void fragment_light(const SwColor texture[3], const float quat[4], const float view[3], SwColor *primary,
                    SwColor *secondary);
