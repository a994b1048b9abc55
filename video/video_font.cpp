// The notice text's drawing over the glyph tables made at build time.
#include "video/video_font.h"

#include <cstddef>

// One table per scale, a coverage byte for each pixel, with the glyphs in byte order from
// kFontFirst.
extern const uint8_t video_font_cells_1[];
extern const uint8_t video_font_cells_2[];
extern const uint8_t video_font_cells_3[];
extern const uint8_t video_font_cells_4[];

const uint8_t *video_font_glyph(int scale, unsigned char c) {
    static const uint8_t *const kTables[4] = {video_font_cells_1, video_font_cells_2, video_font_cells_3,
                                              video_font_cells_4};
    if (scale < 1 || scale > 4)
        return nullptr;
    // Replaced before the subtraction below, which would otherwise point outside the table.
    if (c < kFontFirst || c > kFontLast)
        c = '?';
    // At scale 2 a cell takes 16 x 32 = 512 bytes, so 'A' (65) starts at 33 x 512 = 16896.
    const size_t cell = static_cast<size_t>(8 * scale) * static_cast<size_t>(16 * scale);
    return kTables[scale - 1] + static_cast<size_t>(c - kFontFirst) * cell;
}

void video_draw_text(uint8_t *rgba, int width, int height, int x, int y, const char *text, int scale) {
    if (!rgba || !text || width <= 0 || height <= 0 || scale < 1 || scale > 4)
        return;
    const int cw = 8 * scale, ch = 16 * scale;
    for (const char *p = text; *p; ++p, x += cw) {
        if (x >= width)
            break; // every later cell lies further right
        // Only a cell wholly left of the image is skipped; one cut by the edge goes on to the test
        // of each pixel.
        if (x + cw <= 0)
            continue;
        const uint8_t *glyph = video_font_glyph(scale, static_cast<unsigned char>(*p));
        for (int j = 0; j < ch; ++j) {
            const int py = y + j;
            if (py < 0 || py >= height)
                continue;
            for (int i = 0; i < cw; ++i) {
                const int px = x + i;
                const unsigned e = glyph[j * cw + i];
                if (e == 0 || px < 0 || px >= width)
                    continue;
                const size_t at = static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(px);
                uint8_t *d = rgba + at * 4;
                // Coverage 128 over a value of 100 gives (128 x 255 + 100 x 127) / 255 = 177.
                // Coverage 255 gives pure white.
                for (int k = 0; k < 3; ++k)
                    d[k] = static_cast<uint8_t>((e * 255u + d[k] * (255u - e)) / 255u);
                // Taking the larger value keeps text visible on a clear background without
                // thinning an opaque one.
                if (d[3] < e)
                    d[3] = static_cast<uint8_t>(e);
            }
        }
    }
}
