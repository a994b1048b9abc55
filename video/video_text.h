// White text into an RGBA image (the notice), with the notice's bitmap font.
#pragma once

#include <cstdint>

// Cells of 8 s x 16 s pixels, s in 1..4; pixels outside the image are left.
void video_draw_text(uint8_t *rgba, int width, int height, int x, int y, const char *text, int scale);
