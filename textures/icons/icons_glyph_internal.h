// Inside the second game's glyph support: the page list and its lock, the
// font check and the guest reads that the page patch shares with the scan.
//
// Lock order: the glyph mutex, then the kernel mutex (the region test takes it
// inside every font check); no kernel path takes the glyph mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

struct GlyphPage {
    uint32_t address; // the texels' guest address, 0 when it has none
    uint32_t width, height;
    uint32_t font;
    uint32_t index; // the page's place within its font
};

constexpr uint32_t kGlyphResourceTable = 0x866288;
constexpr uint32_t kGlyphResourceWords = 155648;

// Font object layout.
constexpr uint32_t kFontPageCount = 4;
constexpr uint32_t kFontPages = 8;
constexpr uint32_t kFontSize = 100;
constexpr uint32_t kFontExtendedCount = 116;
constexpr uint32_t kFontCodeTable = 120;
constexpr uint32_t kFontRecords = 124;
constexpr uint32_t kFontAsciiRecords = 156;
constexpr uint32_t kGlyphRecordBytes = 24;

struct GlyphState {
    std::mutex lock; // the glyph mutex
    std::vector<GlyphPage> pages;
    uint32_t last_scan = 0; // ms; 0 = no scan yet
    std::unordered_set<uint32_t> listed; // page addresses already listed
    uint32_t scans = 0;                  // for tests
};
// Made once and never destroyed: a renderer's upload or the GX thread can
// still be inside a lookup while the process ends.
GlyphState &glyph_state();

// Guest reads that give zeros past the top of the space.
uint32_t glyph_read_u32(uint32_t address);
uint16_t glyph_read_u16(uint32_t address);
float glyph_read_f32(uint32_t address);
// In the linear heap and in a mapped region.
bool glyph_linear_mapped(uint32_t address);
// True when a is the address of a font object the pages can be read from.
bool icons_glyph_find_font(uint32_t a);
// The guest address of a texture's physical address word, 0 for none.
uint32_t glyph_translate(uint32_t word);
// Rebuilds the page list; the glyph mutex is held.
void icons_glyph_scan(GlyphState &s);
// The clock the rate limits read (SDL's milliseconds unless a test set one).
uint32_t glyph_ticks();

// The page patch of a font page kind (256 and above).
void icons_glyph_patch_font_page(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height);

struct IconCanvas;
// A label at glyph scale s without length scaling: n x 4s + (n - 1) x 1.5s
// wide, glyphs 5.5s apart, centred on (cx, cy).
void glyph_label(IconCanvas &canvas, const char *label, size_t n, float cx, float cy, float s);

// The disc and shoulder painters of the icon textures.
void icons_glyph_paint_disc(uint8_t *pixels, uint32_t width, uint32_t height, int32_t slot);
void icons_glyph_paint_shoulder(uint8_t *pixels, uint32_t width, uint32_t height, int32_t slot);

// One button glyph of the font pages, a constant row.
struct IconGlyph {
    uint16_t code;
    int32_t kind; // 0 face button, 1 shoulder or trigger, 2 stick, 3 coloured button
    int32_t slot; // -1 for the sticks
    char letter;  // the stick's, or the one the coloured glyph shows; 0 none
};
// Repaints the coloured button glyph in [x0, x1) x [y0, y1) of an image
// `width` wide.
void icons_glyph_paint_cell(uint8_t *pixels, uint32_t width, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                            const IconGlyph &row, int32_t style);
