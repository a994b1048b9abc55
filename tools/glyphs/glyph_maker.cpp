// Build-time tool: rasterises printable ASCII from a TrueType font into the
// notice text's four cell sizes and writes them as a C++ source of byte
// tables. Usage: glyph_maker <font.ttf> <out.cpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace {

// 95 characters from space to tilde; character c has its cell at index c - 32, so 'A' (65) is cell
// 33.
constexpr int kFirst = 32, kLast = 126, kGlyphs = kLast - kFirst + 1;

std::vector<unsigned char> read_file(const char *path) {
    std::vector<unsigned char> bytes;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return bytes;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

// One cell size: the font's ascent-to-descent fills the cell's height; a glyph
// wider than the cell is squeezed sideways so that no column is lost.
std::vector<unsigned char> rasterise(const stbtt_fontinfo &font, int cell_w, int cell_h) {
    // Zeroed, because pixels no glyph covers are never written. The cells follow one another by
    // character, each stored row by row: 95 * 8 * 16 = 12160 bytes at the smallest size.
    std::vector<unsigned char> out(static_cast<size_t>(kGlyphs) * cell_w * cell_h, 0);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
    // The descent is negative, so the difference is the full height. With ascent 1900, descent
    // -500 and a 16-pixel cell the scale is 16 / 2400, and the baseline is 12.67 + 0.5, cut to row
    // 13.
    const float scale = static_cast<float>(cell_h) / static_cast<float>(ascent - descent);
    const int baseline = static_cast<int>(static_cast<float>(ascent) * scale + 0.5f);
    for (int c = kFirst; c <= kLast; ++c) {
        int glyph = stbtt_FindGlyphIndex(&font, c);
        int advance = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(&font, glyph, &advance, &bearing);
        int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
        if (!stbtt_GetGlyphBox(&font, glyph, &bx0, &by0, &bx1, &by1))
            continue; // the space
        float sx = scale;
        const int ink = bx1 - bx0;
        // One column is kept spare because the bitmap box rounds outward to whole pixels. In an
        // 8-pixel cell, ink 10 pixels wide is squeezed to 7; the vertical scale stays, so heights
        // still match between glyphs.
        if (ink > 0 && static_cast<float>(ink) * sx > static_cast<float>(cell_w - 1))
            sx = static_cast<float>(cell_w - 1) / static_cast<float>(ink);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&font, glyph, sx, scale, &x0, &y0, &x1, &y1);
        const int w = x1 - x0, h = y1 - y0;
        if (w <= 0 || h <= 0)
            continue;
        std::vector<unsigned char> bitmap(static_cast<size_t>(w) * h, 0);
        stbtt_MakeGlyphBitmap(&font, bitmap.data(), w, h, w, sx, scale, glyph);
        // Centred in the cell by its ink; rows from the baseline.
        const int left = (cell_w - w) / 2;
        unsigned char *cell = out.data() + static_cast<size_t>(c - kFirst) * cell_w * cell_h;
        for (int j = 0; j < h; ++j) {
            // y0 counts downwards from the baseline and is negative above it: baseline 13 and y0
            // -9 start at row 4. A row outside the cell would land in another glyph's cell.
            int row = baseline + y0 + j;
            if (row < 0 || row >= cell_h)
                continue;
            for (int i = 0; i < w; ++i) {
                int col = left + i;
                if (col >= 0 && col < cell_w)
                    cell[row * cell_w + col] = bitmap[static_cast<size_t>(j) * w + i];
            }
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "glyph_maker: usage: glyph_maker <font.ttf> <out.cpp>\n");
        return 2;
    }
    // stb keeps a pointer into these bytes, so ttf must live as long as font is used.
    std::vector<unsigned char> ttf = read_file(argv[1]);
    stbtt_fontinfo font;
    if (ttf.empty() || !stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
        std::fprintf(stderr, "glyph_maker: error: %s is no readable TrueType font\n", argv[1]);
        return 1;
    }
    // Written beside the target and renamed only after a good close, so a failed write leaves an
    // earlier output as it was.
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "glyph_maker: error: cannot write %s\n", tmp.c_str());
        return 1;
    }
    std::fprintf(f, "// Made by tools/glyphs/glyph_maker from %s.\n#include <cstdint>\n\n", argv[1]);
    for (int s = 1; s <= 4; ++s) {
        std::vector<unsigned char> cells = rasterise(font, 8 * s, 16 * s);
        // A const array at namespace scope has internal linkage in C++; declaring it extern first
        // lets other sources link to it.
        std::fprintf(f, "extern const uint8_t video_font_cells_%d[%zu];\n", s, cells.size());
        std::fprintf(f, "const uint8_t video_font_cells_%d[%zu] = {\n", s, cells.size());
        for (size_t i = 0; i < cells.size(); ++i)
            std::fprintf(f, "%u%s", cells[i], (i + 1) % 32 == 0 ? ",\n" : ",");
        std::fprintf(f, "};\n\n");
    }
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "glyph_maker: error: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
