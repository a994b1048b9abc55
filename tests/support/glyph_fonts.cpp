/*
 * Writes font, texture and resource-table structures field by field into guest memory. The parts
 * are linked through the table: its words hold object addresses, while a font names its pages by
 * table index. glyph_page_fixture puts the whole chain together, mapping the regions before it
 * fills them, and returns the glyph list so that a test can compare against it.
 */
#include "tests/support/glyph_fonts.h"

#include <algorithm>
#include <cstring>

#include "kernel/guest_memory.h"
#include "kernel/memory_regions.h"

namespace kdtest {

void glyph_put32(uint32_t address, uint32_t v) { guest_copy_to(address, &v, 4); }
void glyph_put16(uint32_t address, uint16_t v) { guest_copy_to(address, &v, 2); }
void glyph_putf(uint32_t address, float v) { guest_copy_to(address, &v, 4); }

void glyph_map(uint32_t address, uint32_t size) { kernel_region_add(address, size, 3, kMemStateContinuous); }

void glyph_table_word(uint32_t index, uint32_t word) { glyph_put32(kGlyphTable + 4 * index, word); }

// Width goes in the upper half of the size word, so 256 x 256 is 0x01000100. The address is stored
// in units of 8 bytes, so `phys` must be a multiple of 8: 0x18000000 becomes 0x03000000.
void glyph_texture(uint32_t object, uint32_t phys, uint32_t width, uint32_t height) {
    glyph_put32(object + 24, (width << 16) | height);
    glyph_put32(object + 36, phys / 8);
}

namespace {
// Records are 24 bytes long. Bytes 16 to 20 are not written and keep what guest memory held.
void record(uint32_t at, const FixtureGlyph &g) {
    glyph_putf(at, g.u0);
    glyph_putf(at + 4, g.v0);
    glyph_putf(at + 8, g.u1);
    glyph_putf(at + 12, g.v1);
    uint8_t page = g.page;
    guest_copy_to(at + 21, &page, 1);
    glyph_put16(at + 22, g.code);
}
} // namespace

void glyph_font(uint32_t font, const std::vector<uint16_t> &pages, const std::vector<FixtureGlyph> &glyphs) {
    glyph_put32(font + 4, static_cast<uint32_t>(pages.size()));
    // Entries are 4 bytes apart but only their first halfword is written. There is room for 23
    // pages; a 24th would land on the field at +100.
    for (size_t j = 0; j < pages.size(); ++j)
        glyph_put16(font + 8 + 4 * static_cast<uint32_t>(j), pages[j]);
    glyph_put16(font + 100, 24);
    // Slot 33 is 65 - 32. It is written before the loop, so an "A" among `glyphs` replaces this
    // blank record.
    record(font + 156 + 33 * 24, {65, 0, 0, 0, 0, 0}); // "A"
    std::vector<FixtureGlyph> extended;
    for (const FixtureGlyph &g : glyphs) {
        if (g.code >= 32 && g.code < 128)
            record(font + 156 + (g.code - 32u) * 24, g);
        else
            extended.push_back(g);
    }
    // Code i and record i belong together, so sorting comes before both tables are written. Codes
    // below 32 end up here too.
    std::sort(extended.begin(), extended.end(),
              [](const FixtureGlyph &a, const FixtureGlyph &b) { return a.code < b.code; });
    glyph_put32(font + 116, static_cast<uint32_t>(extended.size()));
    glyph_put32(font + 120, font + 0x1000);
    glyph_put32(font + 124, font + 0x2000);
    // The 0x4000-byte object has room for 341 extended records from +0x2000 on.
    for (size_t i = 0; i < extended.size(); ++i) {
        glyph_put16(font + 0x1000 + 2 * static_cast<uint32_t>(i), extended[i].code);
        record(font + 0x2000 + 24 * static_cast<uint32_t>(i), extended[i]);
    }
}

GlyphPageFixture glyph_page_fixture(uint32_t cell, uint32_t side) {
    GlyphPageFixture f;
    const uint16_t codes[15] = {0x00B5, 0x0183, 0x02A3, 0x266A, 0x0279, 0x0287, 0x049B, 0x0460,
                                0x02A4, 0x05D0, 0x0466, 0x046E, 0x0472, 0x0496, 0x0498};
    // `side` must be at least two cells, because the grid divides by per_row - 1. With the
    // defaults there are 7 usable columns, so glyph 14 is at cell (1, 3) with u0 = 0.125 and v0 =
    // 0.375.
    uint32_t per_row = side / cell;
    for (uint32_t i = 0; i < 15; ++i) {
        // Cells from (1, 1) on, so that the page's first row and column stay
        // outside every glyph.
        uint32_t cx = 1 + i % (per_row - 1), cy = 1 + i / (per_row - 1);
        float s = static_cast<float>(side);
        f.glyphs.push_back({codes[i], static_cast<float>(cx * cell) / s, static_cast<float>(cy * cell) / s,
                            static_cast<float>((cx + 1) * cell) / s, static_cast<float>((cy + 1) * cell) / s, 0});
    }
    glyph_map(f.font, 0x4000);
    glyph_map(0x14200000, 0x1000);
    glyph_texture(0x14200000, 0x18000000, side, side);
    glyph_font(f.font, {11}, f.glyphs);
    // Word 11 must match the page list {11} given to the font above, since the font reaches its
    // texture through that index.
    glyph_table_word(10, f.font);
    glyph_table_word(11, 0x14200000);
    return f;
}

} // namespace kdtest
