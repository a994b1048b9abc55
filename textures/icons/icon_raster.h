// How much of a pixel the strokes of an icon canvas cover, as a count of the
// 4 x 4 samples inside it, and the pixel rules the icon painters turn that
// count into colour with. Strokes have round ends and joins: a sample is
// covered when it is nearer than the half width to a segment, a ring or the
// rounded-rectangle outline.
#pragma once

#include <cstdint>

#include "textures/icons/icon_shape.h"

// 0..16 for pixel (px, py), given as floats holding whole numbers. Builds the
// canvas's cache first when it is not built or was built for another half
// width; strokes added after that first call are not seen.
int icon_canvas_coverage(IconCanvas &canvas, float px, float py, float half_width);

// c x 255 / 16 rounded down: 0, 15, 31, ... 239, 255.
inline int icon_coverage_alpha(int c) { return c * 255 / 16; }

// The painters' pixel rules on an RGBA8 pixel (colour bytes first).
void icon_pixel_alpha_over(uint8_t *p, int c);  // alpha = max(alpha, A(c))
void icon_pixel_alpha_clear(uint8_t *p, int c); // alpha = A(c)
void icon_pixel_white_over(uint8_t *p, int c);  // colour toward white by c / 16
void icon_pixel_white(uint8_t *p, int c);       // (255, 255, 255, A(c))
void icon_pixel_black(uint8_t *p, int c);       // (0, 0, 0, A(c))
