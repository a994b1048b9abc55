// The notice text: white anti-aliased ASCII drawn into an RGBA image. The
// presentation tick draws its notices with it; tests read single glyphs.
#pragma once

#include <cstdint>

constexpr int kFontFirst = 32, kFontLast = 126;

// Draws text at x, y (top-left of the first cell) into rgba (width x height,
// rows from the top, 4 bytes a pixel). scale 1..4 picks cells of 8s x 16s;
// bytes outside 32..126 draw as '?'. Pixels outside the image are left out;
// colour blends towards white by the coverage, alpha takes the larger value.
void video_draw_text(uint8_t *rgba, int width, int height, int x, int y, const char *text, int scale);
// The coverage cell of a byte at a scale (8s x 16s bytes, rows from the top):
// '?' for bytes outside 32..126, null for a scale outside 1..4.
const uint8_t *video_font_glyph(int scale, unsigned char c);
