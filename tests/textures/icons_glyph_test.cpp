// The second game's font pages found in guest memory, its icon textures
// redrawn, and its font pages patched, over fonts the test lays into guest
// memory itself.
#include <SDL_keycode.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/memory_regions.h"
#include "support/missing_device.h"
#include "support/shell_run.h"
#include "tests/kernel/svc_support.h"
#include "tests/support/glyph_fonts.h"
#include "tests/textures/icons_support.h"
#include "textures/icons/icon_raster.h"
#include "textures/icons/icons_glyph.h"
#include "textures/icons/icons_glyph_testing.h"

namespace kdtest {
namespace {

// Base for the tests here. Fonts, texture objects and the word table are written straight into
// guest memory, and time moves only when a test sets the ticks. A lookup by address and size scans
// the table when its rate limit allows and returns 256 plus the page's place in the list. Patching
// takes that number, or 128 to 133 for the six icon textures, and repaints a picture in place.
// Some tests call TearDown and SetUp again partway, so the two must stay a balanced pair.
struct IconsGlyph : IconsFixture {
    void SetUp() override {
        svc_kernel_fresh();
        IconsFixture::SetUp();
        kd_first_game.store(0);
        // In play: the bindings as they are, not the menus' positions.
        icons_set_layouts(0, 0);
        env_switch_test_override("TRV_YB_GLYPH_LIST", nullptr);
        env_switch_test_override("TRV_YB_GLYPH_TIME", nullptr);
        icons_glyph_test_reset();
        // The clock starts at 1000 in each test, so the later tick values are absolute and a first
        // scan made before the ticks move counts as made at 1000.
        icons_glyph_test_set_ticks(1000);
    }
    void TearDown() override {
        // The range covers the whole table of 155648 words, up to word 155647, which the scan
        // tests fill. A word left behind would show up as a font in the next test.
        guest_zero_range(kGlyphTable, 155648 * 4);
        // The font check maps and writes memory here, outside the linear heap, so it needs
        // clearing as well as the heap.
        guest_zero_range(0x08000000, 0x10000);
        guest_zero_range(kGlyphHeap, 0x04000000);
        {
            // The region list may only be replaced with the kernel lock held. Passing no regions
            // unmaps everything, so the next test starts with only what it maps itself.
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_region_replace_locked(nullptr, 0);
        }
        icons_glyph_test_reset();
        icons_glyph_test_set_ticks(0);
        IconsFixture::TearDown();
    }
    static void style(int32_t s) { icons_set_style(s); }
};

using Image = std::vector<uint8_t>;

// An asymmetric picture: every byte tells where it is.
Image pattern(uint32_t w, uint32_t h, uint8_t alpha = 0) {
    Image img(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &img[(static_cast<size_t>(y) * w + x) * 4];
            // The sums wrap at 256. Pixel (2, 1) gets 15, 8, 3 and, with the varying alpha, 17; at
            // x 40, y 0 the first byte is 280 - 256 = 24.
            p[0] = static_cast<uint8_t>(x * 7 + y);
            p[1] = static_cast<uint8_t>(y * 5 + 3);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = alpha ? alpha : static_cast<uint8_t>(x * 3 + y * 11);
        }
    return img;
}

// Rows are w pixels of four bytes with no padding. x must stay below w, or the address lands in
// the following row.
const uint8_t *pixel(const Image &img, uint32_t w, uint32_t x, uint32_t y) { return &img[(static_cast<size_t>(y) * w + x) * 4]; }
uint8_t *pixel(Image &img, uint32_t w, uint32_t x, uint32_t y) { return &img[(static_cast<size_t>(y) * w + x) * 4]; }

// ---- Font check ----

TEST_F(IconsGlyph, FontCheckFailsOnEachConditionAlone) {
    constexpr uint32_t F = 0x14100000;
    // The two +2440 rows place the font so that its start is mapped but its end is not: 0x14400800
    // + 2440 is 0x14401188, past the mapping's end at 0x14401000, and 0x17FFF800 + 2440 is
    // 0x18000188, past the heap.
    struct Row {
        const char *what;
        uint32_t font;
        std::function<void(uint32_t)> spoil;
        bool passes;
    } rows[] = {
        {"a whole font", F, [](uint32_t) {}, true},
        {"one page", F, [](uint32_t f) { glyph_put32(f + 4, 1); }, true},
        {"eight pages", F, [](uint32_t f) { glyph_put32(f + 4, 8); }, true},
        {"size 6", F, [](uint32_t f) { glyph_put16(f + 100, 6); }, true},
        {"size 96", F, [](uint32_t f) { glyph_put16(f + 100, 96); }, true},
        {"4095 extended glyphs", F, [](uint32_t f) { glyph_put32(f + 116, 4095); }, true},
        {"outside the linear heap", 0x08001000, [](uint32_t) { glyph_map(0x08000000, 0x4000); }, false},
        {"start not mapped", 0x14300000, [](uint32_t) {}, false},
        {"+2440 not mapped", 0x14400800, [](uint32_t) { glyph_map(0x14400000, 0x1000); }, false},
        {"+2440 past the heap", 0x17FFF800, [](uint32_t) { glyph_map(0x17FFF000, 0x1000); }, false},
        {"no pages", F, [](uint32_t f) { glyph_put32(f + 4, 0); }, false},
        {"nine pages", F, [](uint32_t f) { glyph_put32(f + 4, 9); }, false},
        {"size 5", F, [](uint32_t f) { glyph_put16(f + 100, 5); }, false},
        {"size 97", F, [](uint32_t f) { glyph_put16(f + 100, 97); }, false},
        {"no A record", F, [](uint32_t f) { glyph_put16(f + 970, 66); }, false},
        {"4096 extended glyphs", F, [](uint32_t f) { glyph_put32(f + 116, 4096); }, false},
        {"code table outside the heap", F,
         [](uint32_t f) {
             // The address is mapped first, so that the row fails for lying outside the heap and
             // not for being unmapped.
             glyph_map(0x08000000, 0x1000);
             glyph_put32(f + 120, 0x08000000);
         },
         false},
        {"code table not mapped", F, [](uint32_t f) { glyph_put32(f + 120, 0x14500000); }, false},
        {"records outside the heap", F,
         [](uint32_t f) {
             glyph_map(0x08000000, 0x1000);
             glyph_put32(f + 124, 0x08000000);
         },
         false},
        {"records not mapped", F, [](uint32_t f) { glyph_put32(f + 124, 0x14500000); }, false},
        {"records at 0", F, [](uint32_t f) { glyph_put32(f + 124, 0); }, false},
    };
    for (const Row &r : rows) {
        // A full reset for each row, because mappings and overwritten fields would otherwise carry
        // over and let a later row fail for an earlier row's reason.
        TearDown();
        SetUp();
        // Only fonts below 0x14300000 are mapped here. The rows above that are about mapping, so
        // they map what they need in their own spoil step, or nothing.
        if (r.font >= kGlyphHeap && r.font < 0x14300000)
            glyph_map(r.font, 0x4000);
        glyph_font(r.font, {1}, {});
        if (r.font != F) {
            // A font away from its tables: point them at mapped heap.
            glyph_map(0x14100000, 0x4000);
            glyph_put32(r.font + 120, 0x14101000);
            glyph_put32(r.font + 124, 0x14102000);
        }
        // Runs after the font and its tables are complete, so that its write is the last one and
        // is not overwritten by the layout.
        r.spoil(r.font);
        EXPECT_EQ(icons_glyph_find_font(r.font), r.passes) << r.what;
    }
}

// ---- Scan ----

// Font A: three pages, the second's texture object 0; font B: a page whose
// address word is neither VRAM nor FCRAM and one whose object is unmapped.
struct ScanScene {
    uint32_t a = 0x14100000, b = 0x14110000;
    ScanScene() {
        glyph_map(a, 0x4000);
        glyph_map(b, 0x4000);
        glyph_map(0x14200000, 0x1000);
        // The address word is physical. 0x18000000 in VRAM becomes 0x1F000000 in the list, and
        // 0x20001000 in FCRAM becomes 0x14001000.
        glyph_texture(0x14200000, 0x18000000, 256, 128);
        glyph_texture(0x14200100, 0x20001000, 128, 64);
        glyph_texture(0x14200200, 0x30000000, 64, 64);
        glyph_texture(0x14600000, 0x18100000, 64, 64); // not mapped
        glyph_font(a, {20, 21, 22}, {});
        glyph_font(b, {23, 24}, {});
        glyph_table_word(20, 0x14200000);
        glyph_table_word(21, 0);
        glyph_table_word(22, 0x14200100);
        glyph_table_word(23, 0x14200200);
        glyph_table_word(24, 0x14600000);
        glyph_table_word(5, a);
        glyph_table_word(6, 0x14200000); // a texture, not a font
        // A word that points nowhere useful: the scan has to pass over it and go on to the fonts
        // behind it.
        glyph_table_word(7, 0xDEADBEEF);
        glyph_table_word(30, b);
        glyph_table_word(155647, a); // the last word, the same font again
    }
};

TEST_F(IconsGlyph, ScanListsEachFontsPagesOnce) {
    ScanScene scene;
    // No scan has run yet, so this lookup triggers the first one, and 256 is the first entry of
    // the list it builds.
    EXPECT_EQ(icons_glyph_find_page(0x1F000000, 256, 128), 256);
    std::vector<GlyphPage> pages = icons_glyph_test_pages();
    ASSERT_EQ(pages.size(), 3u);
    // The last field is the page's number within its font, not its rank in the list: font a's
    // third page keeps index 2 although page 1 was left out. The page with the unknown address is
    // listed with address 0.
    const GlyphPage want[3] = {
        {0x1F000000, 256, 128, scene.a, 0},
        {0x14001000, 128, 64, scene.a, 2},
        {0, 64, 64, scene.b, 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[i].address, want[i].address) << i;
        EXPECT_EQ(pages[i].width, want[i].width) << i;
        EXPECT_EQ(pages[i].height, want[i].height) << i;
        EXPECT_EQ(pages[i].font, want[i].font) << i;
        EXPECT_EQ(pages[i].index, want[i].index) << i;
    }
    EXPECT_EQ(log(), "glyphs: 3 font pages with button icons\n");
    EXPECT_EQ(icons_glyph_find_page(0x14001000, 128, 64), 257);
    // Address 0 is no texture's.
    EXPECT_EQ(icons_glyph_find_page(0, 64, 64), 0);
    // The font with a missing page is satisfied by the two it has.
    uint32_t scans = icons_glyph_test_scans();
    // Eight seconds after the scan, so that no rate limit can be what holds the next one back: the
    // font counts as listed.
    icons_glyph_test_set_ticks(9000);
    icons_glyph_ensure_font(scene.a);
    EXPECT_EQ(icons_glyph_test_scans(), scans);
    // A rescan of the same length says nothing.
    icons_glyph_test_set_ticks(20000);
    // An address that is not listed, 19 seconds after the last scan, makes the lookup scan again.
    EXPECT_EQ(icons_glyph_find_page(0x12345600, 256, 256), 0);
    EXPECT_EQ(icons_glyph_test_scans(), scans + 1);
    // Reading the log also empties it, so this sees only what was written since the previous read.
    EXPECT_EQ(log(), "");
}

TEST_F(IconsGlyph, AFontOverwrittenSinceTheScanNoLongerMatches) {
    ScanScene scene;
    ASSERT_EQ(icons_glyph_find_page(0x1F000000, 256, 128), 256);
    // Clears the A record the font check relies on. The list still holds the page, so the 0 below
    // shows that a hit checks its font again before it counts.
    glyph_put16(scene.a + 970, 0);
    EXPECT_EQ(icons_glyph_find_page(0x1F000000, 256, 128), 0);
    // Freed: the region gone, the words left as they were.
    glyph_put16(scene.a + 970, 65);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_region_replace_locked(nullptr, 0);
    }
    EXPECT_EQ(icons_glyph_find_page(0x1F000000, 256, 128), 0);
}

// ---- Rate limits ----

TEST_F(IconsGlyph, LookupsRescanAtMostEvery500msEmptyAnd5sListed) {
    // The scan count is cumulative. With an empty list scans run at 1000, 1700 and 9000, and 9499
    // is 499 ms after the last of them, one short of the limit. The 32-wide lookup at 9000 uses up
    // nothing, since the 256-wide one at the same tick still scans.
    struct Step {
        uint32_t now, width;
        uint32_t scans_after;
    } empty[] = {
        {1000, 256, 1}, // the first lookup scans
        {1100, 256, 1}, // 100 ms later: not
        {1700, 256, 2}, // 600 ms later than the first: again
        {9000, 32, 2},  // a small texture never scans
        {9000, 256, 3},
        {9499, 64, 3},
    };
    for (const Step &s : empty) {
        icons_glyph_test_set_ticks(s.now);
        EXPECT_EQ(icons_glyph_find_page(0x1F000000, s.width, s.width), 0) << s.now;
        EXPECT_EQ(icons_glyph_test_scans(), s.scans_after) << s.now;
    }
    glyph_page_fixture();
    // One second after the scan at 9000. The list is still empty, so the 500 ms limit applies and
    // the new font is found.
    icons_glyph_test_set_ticks(10000);
    EXPECT_EQ(icons_glyph_find_page(0x1F000000, 256, 256), 256);
    EXPECT_EQ(icons_glyph_test_scans(), 4u);
    // The last scan was at 10000 and the list now has an entry, so the limit is 5000 ms: 14999 is
    // one short, 15000 scans, and 15001 counts from that new scan.
    struct Step listed[] = {{14999, 256, 4}, {15000, 256, 5}, {15001, 256, 5}};
    for (const Step &s : listed) {
        icons_glyph_test_set_ticks(s.now);
        // The address differs from the fixture's page on purpose: only a lookup that misses gets
        // as far as the rate limit.
        EXPECT_EQ(icons_glyph_find_page(0x1E000000, 256, 256), 0) << s.now;
        EXPECT_EQ(icons_glyph_test_scans(), s.scans_after) << s.now;
    }
}

// The ticks are 32 bits and wrap. Comparing them by size would put 0x200 before 0xFFFFFF00 and
// hold back the second scan; subtracting modulo 2^32 gives the true distance.
TEST_F(IconsGlyph, RateLimitsUseTheUnsignedTickDifference) {
    icons_glyph_test_set_ticks(0xFFFFFF00u);
    icons_glyph_find_page(0x1F000000, 256, 256);
    icons_glyph_test_set_ticks(0x00000010u); // 272 ms later, past the wrap
    icons_glyph_find_page(0x1F000000, 256, 256);
    EXPECT_EQ(icons_glyph_test_scans(), 1u);
    icons_glyph_test_set_ticks(0x00000200u); // 768 ms later
    icons_glyph_find_page(0x1F000000, 256, 256);
    EXPECT_EQ(icons_glyph_test_scans(), 2u);
}

// Ensuring a font scans only when one of its pages is not listed and at least 1000 ms have passed
// since the last scan. Each scan made this way raises the generation by one and logs a line, which
// the counts below follow through three fonts.
TEST_F(IconsGlyph, AssuranceRescansOncePerSecondAndBumpsTheGeneration) {
    GlyphPageFixture f = glyph_page_fixture();
    int32_t generation = icons_generation();
    icons_glyph_test_set_ticks(5000);
    icons_glyph_ensure_font(f.font);
    EXPECT_EQ(icons_glyph_test_scans(), 1u);
    EXPECT_EQ(icons_generation(), generation + 1);
    EXPECT_EQ(log(), "glyphs: 1 font pages with button icons\n"
                     "glyphs: a font the port writes icons in was not scanned: scanned again\n");
    // Listed now: nothing to do.
    icons_glyph_test_set_ticks(7000);
    icons_glyph_ensure_font(f.font);
    EXPECT_EQ(icons_glyph_test_scans(), 1u);

    // A second font loaded later, its page not listed yet.
    uint32_t g = 0x14120000;
    glyph_map(g, 0x4000);
    glyph_texture(0x14200100, 0x18040000, 128, 128);
    glyph_font(g, {41}, {});
    glyph_table_word(40, g);
    glyph_table_word(41, 0x14200100);
    // 2500 ms after the scan at 5000. A lookup would still have to wait for its five seconds, but
    // the assurance goes by its own shorter limit.
    icons_glyph_test_set_ticks(7500);
    icons_glyph_ensure_font(g);
    EXPECT_EQ(icons_glyph_test_scans(), 2u);
    icons_glyph_test_set_ticks(7600);
    icons_glyph_ensure_font(0x14130000); // no font there
    icons_glyph_ensure_font(g);
    EXPECT_EQ(icons_glyph_test_scans(), 2u);
    EXPECT_EQ(icons_generation(), generation + 2);
    // The second font's page takes the second place in the list, so 257.
    EXPECT_EQ(icons_glyph_find_page(0x1F040000, 128, 128), 257);

    // Within the second after a scan a missing page waits.
    uint32_t h = 0x14130000;
    glyph_map(h, 0x4000);
    glyph_texture(0x14200200, 0x18080000, 128, 128);
    glyph_font(h, {43}, {});
    glyph_table_word(42, h);
    glyph_table_word(43, 0x14200200);
    log();
    // 999 ms after the scan at 7500. The call does nothing and logs nothing, and the same call one
    // millisecond later scans.
    icons_glyph_test_set_ticks(8499);
    icons_glyph_ensure_font(h);
    EXPECT_EQ(icons_glyph_test_scans(), 2u);
    EXPECT_EQ(log(), "");
    icons_glyph_test_set_ticks(8500);
    icons_glyph_ensure_font(h);
    EXPECT_EQ(icons_glyph_test_scans(), 3u);
    EXPECT_EQ(icons_generation(), generation + 3);
}


// ---- Icon textures ----

// Where a picture differs from the one it started as.
size_t changed(const Image &a, const Image &b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        n += std::memcmp(&a[i], &b[i], 4) != 0;
    return n;
}

// Leaves alpha out of the comparison. It holds for painters that redraw an icon through its alpha
// and leave the colours as they were.
bool colours_kept(const Image &a, const Image &b) {
    for (size_t i = 0; i < a.size(); i += 4)
        if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2])
            return false;
    return true;
}

TEST_F(IconsGlyph, TheSixHashesGiveTheirKindsAndNothingElse) {
    // The order matters: the position in this array is the kind less 128.
    const uint64_t hashes[6] = {0x072225D0216AECA6ull, 0x5CFB2015A3331274ull, 0x4C149E588DFF20EDull,
                                0x482DC581AF3BACD2ull, 0xE94B6B081FE5855Bull, 0x0158AB7F77E5F8C6ull};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(icons_glyph_kind(hashes[i]), 128 + i) << i;
    EXPECT_EQ(icons_glyph_kind(0), 0);
    EXPECT_EQ(icons_glyph_kind(0x072225D0216AECA7ull), 0);
    // Replaces the hash of kind 130, so the hash it had before is no longer recognised.
    icons_glyph_test_set_hash(130, 0x1234);
    EXPECT_EQ(icons_glyph_kind(0x1234), 130);
    EXPECT_EQ(icons_glyph_kind(hashes[2]), 0);
}

// Each row binds the buttons, sets the style and says whether the icon must change. It stays as it
// is where the drawn letter already fits, such as A on pad A, or where the style has nothing to
// put in its place, such as an unbound R.
TEST_F(IconsGlyph, IconPaintersByStyle) {
    struct Row {
        const char *what;
        int32_t kind, style;
        std::function<void()> bind;
        bool changes;
        std::function<void(const Image &before, const Image &after)> check;
    } rows[] = {
        {"disc: xbox, A on pad A", 128, kIconStyleXbox, [] { pads(0, 1, 2, 3); }, false, nullptr},
        {"disc: xbox, A on pad Y", 128, kIconStyleXbox, [] { pads(3, 1, 2, 0); }, true,
         [](const Image &before, const Image &after) {
             EXPECT_TRUE(colours_kept(before, after));
             EXPECT_EQ(pixel(after, 32, 15, 18)[3], 255); // the Y's stem
             EXPECT_EQ(pixel(after, 32, 12, 19)[3], 0);   // the emptied disc
             EXPECT_EQ(pixel(after, 32, 1, 1)[3], pixel(before, 32, 1, 1)[3]);
         }},
        {"disc: nintendo", 130, kIconStyleNintendo, [] {}, false, nullptr},
        {"circle pad: keyboard A and D", 129, kIconStyleKeyboard,
         [] {
             // Left and right must both be bound for the keys to replace the ring. The next row
             // unbinds the right one and expects the ring to be drawn.
             key(kSlotCircleLeft, SDLK_a);
             key(kSlotCircleRight, SDLK_d);
         },
         true,
         [](const Image &, const Image &after) {
             EXPECT_EQ(pixel(after, 32, 15, 7)[3], 0); // no ring
             for (size_t i = 0; i < after.size(); i += 4)
                 ASSERT_EQ(after[i] | after[i + 1] | after[i + 2], 0);
         }},
        {"circle pad: keyboard, right unbound", 129, kIconStyleKeyboard,
         [] {
             key(kSlotCircleLeft, SDLK_a);
             key(kSlotCircleRight, -1);
         },
         true, [](const Image &, const Image &after) { EXPECT_EQ(pixel(after, 32, 15, 7)[3], 255); }},
        {"circle pad: no style", 129, kIconStyleNone, [] {}, true,
         [](const Image &, const Image &after) { EXPECT_EQ(pixel(after, 32, 15, 7)[3], 255); }},
        {"circle pad: playstation", 129, kIconStylePlayStation, [] {}, true,
         [](const Image &, const Image &after) { EXPECT_EQ(pixel(after, 32, 15, 7)[3], 255); }},
        {"coloured: nintendo", 131, kIconStyleNintendo, [] {}, false, nullptr},
        {"coloured: xbox, A on pad B", 131, kIconStyleXbox, [] { pads(1, 0, 2, 3); }, true,
         [](const Image &before, const Image &after) {
             EXPECT_EQ(pixel(after, 32, 6, 20)[3], 255);
             EXPECT_EQ(std::memcmp(pixel(after, 32, 5, 20), pixel(before, 32, 5, 20), 4), 0);
             // Points beside the repainted letter must keep all four bytes, so the coloured icon
             // is repainted around the letter only.
             EXPECT_EQ(std::memcmp(pixel(after, 32, 26, 6), pixel(before, 32, 26, 6), 4), 0);
         }},
        {"shoulder: keyboard, L on the wheel", 132, kIconStyleKeyboard, [] { key(kSlotL, 0x20000010); }, true,
         [](const Image &before, const Image &after) {
             EXPECT_TRUE(colours_kept(before, after));
             // The keyboard label replaces the whole picture, so even the corners, which started
             // at alpha 200, are empty.
             EXPECT_EQ(pixel(after, 32, 0, 0)[3], 0);
             EXPECT_EQ(pixel(after, 32, 31, 31)[3], 0);
         }},
        {"shoulder: nintendo", 132, kIconStyleNintendo, [] {}, false, nullptr},
        {"shoulder: playstation, R on R2", 133, kIconStylePlayStation, [] { pad(kSlotR, 101); }, true,
         [](const Image &before, const Image &after) {
             EXPECT_TRUE(colours_kept(before, after));
             // Outside the cleared box the old picture stays under the label.
             EXPECT_GE(pixel(after, 32, 2, 2)[3], pixel(before, 32, 2, 2)[3]);
             EXPECT_EQ(pixel(after, 32, 9, 8)[3], 0);
         }},
        {"shoulder: playstation, R unbound", 133, kIconStylePlayStation, [] { pad(kSlotR, -1); }, false, nullptr},
    };
    for (const Row &r : rows) {
        fresh();
        r.bind();
        style(r.style); // the style derives its words from the bindings
        // The constant alpha of 200 is neither 0 nor 255, so a check that finds one of those has
        // found something painted.
        Image before = pattern(32, 32, 200), after = before;
        icons_glyph_patch_page(r.kind, after.data(), 32, 32);
        EXPECT_EQ(changed(before, after) != 0, r.changes) << r.what;
        if (r.check)
            r.check(before, after);
        // For a row that changes nothing, an unchanged picture at another size would prove
        // nothing.
        if (!r.changes)
            continue;
        // Other sizes than square multiples of 32 stay; 64 x 64 is drawn at twice the size.
        for (auto [w, h] : {std::pair{48u, 48u}, std::pair{32u, 64u}}) {
            Image other = pattern(w, h, 200), copy = other;
            icons_glyph_patch_page(r.kind, copy.data(), w, h);
            EXPECT_EQ(changed(other, copy), 0u) << r.what << " " << w << "x" << h;
        }
        Image big = pattern(64, 64, 200), copy = big;
        icons_glyph_patch_page(r.kind, copy.data(), 64, 64);
        EXPECT_GT(changed(big, copy), changed(before, after)) << r.what;
    }
}

TEST_F(IconsGlyph, KindsOutsideTheSixAndThePagesChangeNothing) {
    style(kIconStyleKeyboard);
    Image before = pattern(32, 32, 200);
    // 127 and 134 are the neighbours of the icon kinds 128 to 133. 256 and 300 are in the range of
    // the font pages, but no scan has run here, so no page stands behind them.
    for (int32_t kind : {1, 64, 127, 134, 200, 255, 256, 300}) {
        Image after = before;
        icons_glyph_patch_page(kind, after.data(), 32, 32);
        EXPECT_EQ(changed(before, after), 0u) << kind;
    }
}

// ---- Page patch ----

// The fixture's glyphs drawn as the game draws them: a white disc for the
// plain buttons, a green disc with a white letter block for the coloured
// ones, on an asymmetric background.
Image page_picture(const GlyphPageFixture &f, uint32_t side) {
    Image img = pattern(side, side);
    for (size_t i = 0; i < f.glyphs.size(); ++i) {
        const FixtureGlyph &g = f.glyphs[i];
        uint32_t x0 = static_cast<uint32_t>(g.u0 * side), y0 = static_cast<uint32_t>(g.v0 * side);
        uint32_t cell = static_cast<uint32_t>((g.u1 - g.u0) * side);
        float c = cell / 2.0f, r = 0.42f * cell;
        for (uint32_t y = 0; y < cell; ++y)
            for (uint32_t x = 0; x < cell; ++x) {
                uint8_t *p = pixel(img, side, x0 + x, y0 + y);
                float dx = x + 0.5f - c, dy = y + 0.5f - c;
                bool in = dx * dx + dy * dy < r * r;
                bool letter = i >= 10 && x >= cell * 3 / 8 && x < cell * 5 / 8 && y >= cell * 5 / 16 &&
                              y < cell * 11 / 16 && (x < cell * 7 / 16 || y < cell * 3 / 8 || y >= cell * 15 / 32);
                if (!in) {
                    // Only the alpha is cleared: the background colours stay beneath, so a painter
                    // that disturbs them is noticed.
                    p[3] = 0;
                } else if (i >= 10 && !letter) {
                    p[0] = 30, p[1] = 180, p[2] = 40, p[3] = 255;
                } else {
                    p[0] = p[1] = p[2] = p[3] = 255;
                }
            }
    }
    return img;
}

struct Rect {
    uint32_t x0, y0, x1, y1;
};
// Adding a half before the cut rounds to the nearest pixel, so a fraction that falls a hair short
// in float does not lose a column. The right and bottom edges are exclusive.
Rect rect_of(const FixtureGlyph &g, uint32_t side) {
    return {static_cast<uint32_t>(g.u0 * side + 0.5f), static_cast<uint32_t>(g.v0 * side + 0.5f),
            static_cast<uint32_t>(g.u1 * side + 0.5f), static_cast<uint32_t>(g.v1 * side + 0.5f)};
}
size_t changed_in(const Image &a, const Image &b, uint32_t side, Rect r) {
    size_t n = 0;
    for (uint32_t y = r.y0; y < r.y1; ++y)
        for (uint32_t x = r.x0; x < r.x1; ++x)
            n += std::memcmp(pixel(a, side, x, y), pixel(b, side, x, y), 4) != 0;
    return n;
}

// Adds the standard font page, already found, so that kind is the number to patch with. The scan's
// log line is dropped here and the tests see only their own.
struct IconsGlyphPage : IconsGlyph {
    GlyphPageFixture f;
    int32_t kind = 0;
    void SetUp() override {
        IconsGlyph::SetUp();
        f = glyph_page_fixture();
        kind = icons_glyph_find_page(f.page_address, 256, 256);
        log();
    }
    // Patches a copy at `side`; the changed pixels per glyph (all outside
    // the glyph rectangles must stay byte-equal).
    std::vector<size_t> patch(uint32_t side, Image *out = nullptr) {
        Image before = page_picture(f, side), after = before;
        icons_glyph_patch_page(kind, after.data(), side, side);
        std::vector<size_t> per;
        size_t inside = 0;
        for (const FixtureGlyph &g : f.glyphs) {
            per.push_back(changed_in(before, after, side, rect_of(g, side)));
            inside += per.back();
        }
        // The changes within the glyphs must add up to those of the whole picture, so one stray
        // pixel breaks the equality. This relies on the glyph rectangles not overlapping, as a
        // shared pixel would count twice.
        EXPECT_EQ(changed(before, after), inside) << "a pixel outside the glyphs changed";
        if (out)
            *out = after;
        return per;
    }
};

TEST_F(IconsGlyphPage, TheFontPageIsListed) { EXPECT_EQ(kind, 256); }

TEST_F(IconsGlyphPage, GlyphsByStyle) {
    // Positions in the fixture's glyph list, which has 15 entries.
    enum { kFace = 0, kShoulder = 4, kZL = 6, kStickL = 8, kStickR = 9, kColouredA = 10 };
    style(kIconStyleNone);
    for (size_t n : patch(256))
        EXPECT_EQ(n, 0u) << "no style";
    style(kIconStyleNintendo);
    std::vector<size_t> nintendo = patch(256);
    for (size_t i = 0; i < 15; ++i)
        EXPECT_EQ(nintendo[i] != 0, i == kStickL || i == kStickR) << "nintendo " << i;

    style(kIconStyleXbox);
    pads(0, 1, 2, 3);
    // Set again after the pads, since a style takes its words from the bindings in force when it
    // is set. Without this the patch would draw the earlier ones.
    style(kIconStyleXbox);
    EXPECT_EQ(patch(256)[kColouredA], 0u) << "A on pad A";
    pads(2, 1, 0, 3);
    style(kIconStyleXbox);
    Image x;
    std::vector<size_t> on_x = patch(256, &x);
    EXPECT_GT(on_x[kColouredA], 0u) << "A on pad X";
    // The disc's edge keeps its green.
    Rect a = rect_of(f.glyphs[kColouredA], 256);
    // Five columns into a 32-wide cell this point lies 10.5 from the centre, within the disc's
    // 13.44 and left of the letter, which starts at column 12. It was green before and must stay
    // so.
    const uint8_t *edge = pixel(x, 256, a.x0 + 5, a.y0 + 16);
    EXPECT_EQ(edge[1], 180);
    EXPECT_GT(on_x[kFace], 0u);

    key(kSlotZL, SDLK_q);
    style(kIconStyleKeyboard);
    Image q;
    patch(256, &q);
    Rect zl = rect_of(f.glyphs[kZL], 256);
    // The cap's outline at its left edge, the middle of the cap empty.
    EXPECT_GT(pixel(q, 256, zl.x0 + 2, zl.y0 + 16)[3], 128);
    key(kSlotZL, SDLK_e);
    style(kIconStyleKeyboard);
    Image e;
    patch(256, &e);
    EXPECT_GT(changed_in(q, e, 256, zl), 0u) << "Q and E differ";
    key(kSlotZL, 0x20000003);
    style(kIconStyleKeyboard);
    Image mouse;
    patch(256, &mouse);
    // Columns 20 and 11 mirror each other about the cell's middle, so the two checks compare the
    // same spot on the right and the left button.
    EXPECT_GT(pixel(mouse, 256, zl.x0 + 20, zl.y0 + 9)[3], 128) << "the right button filled";
    EXPECT_LT(pixel(mouse, 256, zl.x0 + 11, zl.y0 + 9)[3], 128) << "the left one not";
    (void)kShoulder;
}

TEST_F(IconsGlyphPage, TwiceTheSizeAndOtherShapes) {
    style(kIconStyleKeyboard);
    std::vector<size_t> one = patch(256), two = patch(512);
    for (size_t i = 0; i < 15; ++i)
        EXPECT_EQ(one[i] != 0, two[i] != 0) << i;
    // The page is listed as 256 x 256. Twice that in both directions is drawn; uneven scaling, one
    // and a half times and half the size are refused.
    for (auto [w, h] : {std::pair{512u, 256u}, std::pair{384u, 384u}, std::pair{128u, 128u}}) {
        Image before = pattern(w, h), after = before;
        icons_glyph_patch_page(kind, after.data(), w, h);
        EXPECT_EQ(changed(before, after), 0u) << w << "x" << h;
    }
}

TEST_F(IconsGlyphPage, BadRecordsAreSkipped) {
    style(kIconStyleKeyboard);
    // Every extended record broken one way: reversed, past 1, NaN, another page.
    uint32_t records = f.font + 0x2000;
    const float nan = std::nanf("");
    for (uint32_t i = 0; i < 15; ++i) {
        // A record takes 24 bytes and starts with u0, v0, u1 and v1 as floats; the byte at +21 is
        // its page. They are broken after the scan, so the patch has to read and check them itself
        // each time.
        uint32_t at = records + 24 * i;
        switch (i % 4) {
        case 0: glyph_putf(at, 1.0f); break;         // u0 not below u1
        case 1: glyph_putf(at + 12, 1.5f); break;    // v1 past 1
        case 2: glyph_putf(at + 4, nan); break;      // NaN
        default: {
            uint8_t other = 1;
            guest_copy_to(at + 21, &other, 1);       // another page
        }
        }
    }
    for (size_t n : patch(256))
        EXPECT_EQ(n, 0u);
    // A font overwritten since the scan: nothing at all.
    glyph_font(f.font, {11}, f.glyphs);
    glyph_put16(f.font + 970, 0);
    for (size_t n : patch(256))
        EXPECT_EQ(n, 0u);
}

TEST_F(IconsGlyphPage, ListingOnceAndTimingLines) {
    style(kIconStyleKeyboard);
    env_switch_test_override("TRV_YB_GLYPH_LIST", "1");
    log();
    patch(256);
    std::string first = log();
    // One line per glyph of the page. The second patch below adds none, as a page is listed once.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 15);
    EXPECT_NE(first.find("glyphs: font 14100000 page 0 (1f000000): 00b5 at 0.125 0.125 0.250 0.250\n"),
              std::string::npos)
        << first;
    patch(256);
    EXPECT_EQ(log(), "");
    env_switch_test_override("TRV_YB_GLYPH_LIST", nullptr);
    env_switch_test_override("TRV_YB_GLYPH_TIME", "1");
    patch(256);
    std::string small = log();
    EXPECT_EQ(std::count(small.begin(), small.end(), '\n'), 1) << small;
    EXPECT_EQ(small.rfind("glyphs: page 1f000000 at 256x256 patched in ", 0), 0u) << small;
    patch(1024);
    std::string big = log();
    // At four times the size there is one line for the page and one for each of the 15 icons. The
    // icon measures 128 because its 32-pixel cell grew with the page.
    EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 16) << big;
    EXPECT_NE(big.find("glyphs:   icon 049b (kind 1) 128x128: "), std::string::npos) << big;
}

TEST_F(IconsGlyphPage, SmallColouredGlyphsStay) {
    // Coloured cells of 8 x 8: under 12 they stay, the plain ones of 8 are drawn.
    TearDown();
    SetUp();
    // SetUp has already laid the font with its larger cells, so its memory is cleared before the
    // one with cells of 8 goes in.
    guest_zero_range(f.font, 0x4000);
    f = glyph_page_fixture(8, 256);
    // 59 seconds after SetUp's scan, so that no rate limit plays a part in the lookup.
    icons_glyph_test_set_ticks(60000);
    kind = icons_glyph_find_page(f.page_address, 256, 256);
    ASSERT_EQ(kind, 256);
    key(kSlotA, SDLK_q);
    style(kIconStyleKeyboard);
    std::vector<size_t> per = patch(256);
    for (size_t i = 0; i < 15; ++i)
        EXPECT_EQ(per[i] != 0, i < 10) << i;

    // An ink span of 7 across: left alone, one of 8 repainted.
    for (int span : {7, 8}) {
        Image cell(20 * 20 * 4, 0), before;
        // The span is the last inked column less the first, so 7 fills columns 2 to 9 and 8 fills
        // columns 2 to 10. The height spans 12 in both cases, which leaves the width to decide.
        for (int y = 2; y <= 2 + 12; ++y)
            for (int x = 2; x <= 2 + span; ++x) {
                uint8_t *p = pixel(cell, 20, x, y);
                bool white = x >= 4 && x <= span && y >= 5 && y <= 11;
                p[0] = white ? 255 : 30, p[1] = white ? 255 : 180, p[2] = white ? 255 : 40, p[3] = 255;
            }
        before = cell;
        IconGlyph row{0x0466, 3, 0, 'A'};
        icons_glyph_paint_cell(cell.data(), 20, 0, 0, 20, 20, row, kIconStyleKeyboard);
        EXPECT_EQ(changed(before, cell) != 0, span == 8) << span;
    }
}

// The keyboard's movement keys in place of the Circle Pad glyph, against
// Cairo's coverage of the four caps as laid out for a 64 x 64 cell.
TEST_F(IconsGlyph, MovementKeysMatchCairosCoverage) {
    std::string probe;
    if (access("/usr/bin/python3", X_OK) != 0 || run_shell("/usr/bin/python3 -c 'import cairo'", &probe) != 0)
        KDTEST_MISSING("python3-cairo is missing");
    GlyphPageFixture f = glyph_page_fixture(64, 512);
    ASSERT_EQ(icons_glyph_find_page(f.page_address, 512, 512), 256);
    style(kIconStyleKeyboard);
    // A patterned background instead of drawn glyphs: the check below wants white even where the
    // coverage is 0, so the painter has to overwrite the whole cell, colours included.
    Image img = pattern(512, 512);
    icons_glyph_patch_page(256, img.data(), 512, 512);
    Rect r = rect_of(f.glyphs[8], 512);
    ASSERT_EQ(r.x1 - r.x0, 64u);

    // For the 64-pixel cell the stroke is 4.48 wide and each cap reaches 8.64 from its centre. The
    // centres are one at the top, (32, 21.76), and three in a row below it at y 42.24.
    const double m = 64, c = 32, st = std::max(1.0, 0.07 * m), k = 0.135 * m;
    char dir[] = "/tmp/kd_glyph_cairo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/scene.txt";
    {
        // The stream lives in its own block, so the file is flushed and closed before the script
        // opens it.
        std::ofstream out(in);
        // The default of six digits would round the coordinates and shift the reference a little.
        out.precision(9);
        out << "size 64 64\nhalf " << st / 2 << "\n";
        const double caps[4][2] = {{c, c - 0.16 * m}, {c - 0.32 * m, c + 0.16 * m}, {c, c + 0.16 * m},
                                   {c + 0.32 * m, c + 0.16 * m}};
        for (const auto &cap : caps)
            for (double y = cap[1] - k + st / 2; y <= cap[1] + k - 0.4 * st; y += st / 2)
                out << "seg " << cap[0] - k + st / 2 << " " << y << " " << cap[0] + k - st / 2 << " " << y << "\n";
    }
    std::string text;
    int rc = run_shell("/usr/bin/python3 " KORDYN_SOURCE_DIR "/tests/support/icon_coverage_reference.py " + in, &text);
    // Cleaned up before the result is checked, because a failing ASSERT leaves the test at once.
    // The file goes first, as rmdir only removes an empty directory.
    std::remove(in.c_str());
    rmdir(dir);
    ASSERT_EQ(rc, 0) << text;
    std::vector<int> want;
    std::istringstream words(text);
    // Stops at the first word that is not a number, so an error text in the output leaves too few
    // values and the size check below catches it.
    for (int v; words >> v;)
        want.push_back(v);
    ASSERT_EQ(want.size(), 64u * 64u);
    int off = 0, covered = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t *p = pixel(img, 512, r.x0 + x, r.y0 + y);
            // The reference lists the cell row by row, so (x, y) of the cell is entry y * 64 + x.
            int w = want[y * 64 + x];
            covered += w > 0;
            // White with the coverage as alpha, within two samples of Cairo's.
            if (p[0] != 255 || p[1] != 255 || p[2] != 255 || std::abs(p[3] - icon_coverage_alpha(w)) > 32)
                ++off;
        }
    EXPECT_EQ(off, 0);
    // Guards against an empty reference, which a blank cell would match. Four caps of about 17 by
    // 16 pixels cover around 1000, well above 400.
    EXPECT_GT(covered, 400);
}

} // namespace
} // namespace kdtest
