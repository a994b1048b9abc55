// The software renderer's fragment colour: texture sampling, the six-stage
// texture combiner and per-fragment lighting, read from the PICA register
// file. Called by the rasteriser's pool slices concurrently; they only read
// PicaState and guest memory.
#pragma once

#include <cstdint>

// Red, green, blue, alpha, nominally 0..1.
struct SwColor {
    float c[4];
};

// A float made a table or texel index: NaN gives 0 with fraction 0, values
// beyond the int range clamp to it (fraction 0); otherwise floor and the
// remainder. Every float that becomes an index goes through here.
struct SwIndex {
    int32_t i;
    float frac;
};
SwIndex sw_float_index(float v);
// To 0..1, NaN to 0.
inline float sw_clamp01(float v) { return !(v > 0.0f) ? 0.0f : v > 1.0f ? 1.0f : v; }

// Unit 0-2's colour at (s, t); opaque white for a unit without a usable
// texture.
SwColor pica_sw_sample(int unit, float s, float t);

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

// Register 0x08F bit 0 set and 0x1C6 bit 0 clear.
bool fragment_lighting_on();
// LUT `lut` (0-23) at the index byte with linear interpolation to the next
// entry by `fraction`.
float lut_lookup(uint32_t lut, uint32_t index, float fraction);
// One fragment's primary and secondary colours. quat is x, y, z, w.
void fragment_light(const SwColor texture[3], const float quat[4], const float view[3], SwColor *primary,
                    SwColor *secondary);
