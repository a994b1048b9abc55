// What the presentation stages should give, worked out on the CPU from the
// stages' descriptions, and the test pictures they are run on.
#pragma once

#include <cstdint>
#include <string>

#include "support/picture.h"

namespace kdtest {

// An asymmetric picture: gradients plus an "L" that shows flips and turns.
Picture pattern_picture(int w, int h, int seed);
Picture flat_picture(int w, int h, uint8_t r, uint8_t g, uint8_t b);

// The picture as an LCD framebuffer stores it (240 lines per screen
// column): screen pixel (x, y) of a w x h screen is texel (h-1-y, w-1-x).
Picture lcd_of(const Picture &upright);

// The colour controls: rgb x brightness, contrast about 0.5, saturation
// about the luma, clamped.
Picture expected_colour_controls(const Picture &src, float brightness, float contrast, float saturation);

float smoothstep(float a, float b, float x);
uint8_t to_byte(float v);

// SMPTE ST 2084 from its published constants, nits to code value.
double pq_encode(double nits);

// One GUI quad over a whole target of the source's size, source rectangle
// 0..1: the picture the quad stage gives (alpha included).
struct QuadCase {
    const char *name;
    int feather; // flags.x
    int circle;  // flags.y
    int turn;    // flags.z
    float mode;  // style.w
    float color[4];
    float key_low = 0, key_high = 0; // style.y and style.z
};
Picture expected_quad(const Picture &src, const QuadCase &c);

// FSR's small golden test: the 16 x 12 source (an "F", a stepped diagonal,
// a soft spot) and what EASU to 40 x 30 then RCAS at 0.25 stops gave, as a
// person looked at it (tests/video/fsr_golden.ppm; empty when missing).
Picture fsr_golden_source();
Picture fsr_golden();

} // namespace kdtest
