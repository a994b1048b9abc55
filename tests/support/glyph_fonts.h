// Second-game fonts laid into guest memory from the game's own layouts: the
// resource table, font objects with their "A" record, extended code tables
// and glyph records, texture objects with size and address words, and the
// kernel regions that make them mapped. Needs the guest space reserved and
// a fresh region list.
#pragma once

#include <cstdint>
#include <vector>

namespace kdtest {

constexpr uint32_t kGlyphTable = 0x866288;
constexpr uint32_t kGlyphHeap = 0x14000000;

struct FixtureGlyph {
    uint16_t code;
    float u0, v0, u1, v1;
    uint8_t page;
};

void glyph_put32(uint32_t address, uint32_t v);
void glyph_put16(uint32_t address, uint16_t v);
void glyph_putf(uint32_t address, float v);
// Mapped as linear-heap memory.
void glyph_map(uint32_t address, uint32_t size);
void glyph_table_word(uint32_t index, uint32_t word);
// A texture object at `object` whose texels are at physical address `phys`.
void glyph_texture(uint32_t object, uint32_t phys, uint32_t width, uint32_t height);
// A font object at `font` (its code table at +0x1000, records at +0x2000,
// all inside 0x4000 bytes the caller maps) whose page j is resource table
// entry pages[j]. Codes below 128 go to the font's own records.
void glyph_font(uint32_t font, const std::vector<uint16_t> &pages, const std::vector<FixtureGlyph> &glyphs);

// One font at 0x14100000 with page 0 a 256 x 256 texture in VRAM (guest
// 0x1F000000), holding every button glyph of the game on a grid of 32 x 32
// cells; the table entry of the font is word 10, of the page 11.
struct GlyphPageFixture {
    uint32_t font = 0x14100000;
    uint32_t page_address = 0x1F000000;
    std::vector<FixtureGlyph> glyphs;
};
GlyphPageFixture glyph_page_fixture(uint32_t cell = 32, uint32_t side = 256);

} // namespace kdtest
