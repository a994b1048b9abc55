// The second game's font pages: found by scanning its resource table in guest
// memory, matched by the texture classification, kept current by the text
// drawing's font assurance.
#include <SDL_timer.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/guest_memory.h"
#include "kernel/memory_regions.h"
#include "textures/icons.h"
#include "textures/icons/icons_glyph.h"
#include "textures/icons/icons_glyph_internal.h"
#include "textures/icons/icons_glyph_testing.h"

namespace {

// A scan tries every word of the resource table as a font address and lists the pages of each font
// that passes the check. icons_glyph_find_page matches a texture against that list and returns 256
// plus the position, while icons_glyph_ensure_font rescans when a font about to be used has an
// unlisted page. Both hold the glyph mutex throughout and share last_scan, so a scan started by
// one also delays the other. A scan replaces the whole list, so a position is only meaningful for
// the list it came from.
constexpr uint32_t kLinearEnd = 0x17FFFFFF;
// Texture lookups retry quickly while no page is known and slowly once some are, since a miss is
// then usually just an ordinary texture.
constexpr uint32_t kRescanEmptyMs = 500;
constexpr uint32_t kRescanListedMs = 5000;
constexpr uint32_t kAssureRescanMs = 1000;

// Zero selects SDL's clock.
std::atomic<uint32_t> s_test_ticks{0};

bool mapped(uint32_t address) { return kernel_region_state(address) != 0; }

} // namespace

GlyphState &glyph_state() {
    static GlyphState *s = new GlyphState;
    return *s;
}

uint32_t glyph_read_u32(uint32_t address) {
    uint32_t v = 0;
    guest_copy_from(&v, address, sizeof v);
    return v;
}

uint16_t glyph_read_u16(uint32_t address) {
    uint16_t v = 0;
    guest_copy_from(&v, address, sizeof v);
    return v;
}

float glyph_read_f32(uint32_t address) {
    float v = 0;
    guest_copy_from(&v, address, sizeof v);
    return v;
}

bool glyph_linear_mapped(uint32_t address) {
    return address >= kLinearHeapBase && address <= kLinearEnd && mapped(address);
}

bool icons_glyph_find_font(uint32_t a) {
    if (!glyph_linear_mapped(a))
        return false;
    // In 64 bits: a near the top of the heap must fail, not wrap.
    uint64_t last = uint64_t{a} + 2440;
    // Both ends of the object are checked before any field is read.
    if (last > kLinearEnd || !glyph_linear_mapped(static_cast<uint32_t>(last)))
        return false;
    uint32_t pages = glyph_read_u32(a + kFontPageCount);
    // This limit also bounds the loops over the page slots, which start at offset 8 and are 4
    // bytes apart.
    if (pages < 1 || pages > kFontPages)
        return false;
    uint16_t size = glyph_read_u16(a + kFontSize);
    if (size < 6 || size > 96)
        return false;
    if (!mapped(a + 972))
        return false;
    // Offset 970 is byte 22 of record 33 in the 24-byte records from offset 156 (156 + 33 * 24 +
    // 22), and 65 is the code of 'A'. It is the strongest sign that the word really points at a
    // font.
    if (glyph_read_u16(a + 970) != 65)
        return false;
    if (glyph_read_u32(a + kFontExtendedCount) > 0xFFF)
        return false;
    if (!glyph_linear_mapped(glyph_read_u32(a + kFontCodeTable)))
        return false;
    return glyph_linear_mapped(glyph_read_u32(a + kFontRecords));
}

uint32_t glyph_translate(uint32_t word) {
    // The word counts units of 8 bytes. For example 0x04000000 becomes 0x20000000, which the
    // second range maps to 0x14000000. Anything outside both ranges gives 0, which match() never
    // accepts.
    uint32_t p = word * 8u;
    if (p >= 0x18000000u && p <= 0x185FFFFFu)
        return p + 0x07000000u;
    if (p >= 0x20000000u && p <= 0x27FFFFFFu)
        return p - 0x0C000000u;
    return 0;
}

namespace {

uint32_t table_word(uint32_t index) { return glyph_read_u32(kGlyphResourceTable + 4 * index); }

// The page j texture object of font f, 0 when it is not a usable object.
uint32_t page_object(uint32_t f, uint32_t j) {
    // The font stores table indices, not pointers. An index is 16 bits, so it stays below the
    // table's 155648 words.
    uint32_t t = table_word(glyph_read_u16(f + 8 + 4 * j));
    return glyph_linear_mapped(t) ? t : 0;
}

// Several table words can hold the same font address. This keeps its pages from being listed
// twice.
bool listed_font(const std::vector<GlyphPage> &pages, uint32_t font) {
    for (const GlyphPage &p : pages)
        if (p.font == font)
            return true;
    return false;
}

int32_t match(const GlyphState &s, uint32_t address, uint32_t width, uint32_t height) {
    for (size_t i = 0; i < s.pages.size(); ++i) {
        const GlyphPage &p = s.pages[i];
        // The font check comes last because it reads guest memory and takes the kernel mutex. It
        // is repeated for each candidate so that a page of a font since freed or overwritten does
        // not match.
        if (p.address != 0 && p.address == address && p.width == width && p.height == height && icons_glyph_find_font(p.font))
            return static_cast<int32_t>(256 + i);
    }
    return 0;
}

} // namespace

uint32_t glyph_ticks() {
    uint32_t t = s_test_ticks.load(std::memory_order_relaxed);
    return t ? t : SDL_GetTicks();
}

void icons_glyph_scan(GlyphState &s) {
    ++s.scans;
    // Built aside so the old list is still there for the count comparison at the end.
    std::vector<GlyphPage> pages;
    // One copy of the table: the words are read as one range, zeros where
    // the space ends.
    std::vector<uint32_t> words(kGlyphResourceWords, 0);
    // Before the guest's space is reserved (a texture classified outside a
    // running game) there is no table: the words stay zero.
    if (guest_base)
        guest_copy_from(words.data(), kGlyphResourceTable, uint64_t{kGlyphResourceWords} * 4);
    for (uint32_t w : words) {
        if (!icons_glyph_find_font(w) || listed_font(pages, w))
            continue;
        uint32_t count = glyph_read_u32(w + kFontPageCount);
        for (uint32_t j = 0; j < count; ++j) {
            uint32_t t = page_object(w, j);
            if (!t)
                continue;
            // Width is in the high half and height in the low half, 11 bits each: 0x01000080 is
            // 256 wide and 128 high.
            uint32_t size = glyph_read_u32(t + 24);
            // A page whose address cannot be translated is still listed with address 0. The font's
            // own page number is stored because skipped objects make it differ from the list
            // position.
            pages.push_back({glyph_translate(glyph_read_u32(t + 36)), (size >> 16) & 0x7FF, size & 0x7FF, w, j});
        }
    }
    if (pages.size() != s.pages.size())
        std::fprintf(stderr, "glyphs: %zu font pages with button icons\n", pages.size());
    s.pages = std::move(pages);
}

int32_t icons_glyph_find_page(uint32_t address, uint32_t width, uint32_t height) {
    GlyphState &s = glyph_state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (int32_t kind = match(s, address, width, height))
        return kind;
    // Small textures never start a scan, which would copy over 600 KB of guest memory.
    if (width < 64 || height < 64)
        return 0;
    uint32_t now = glyph_ticks();
    uint32_t wait = s.pages.empty() ? kRescanEmptyMs : kRescanListedMs;
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x100 is 512.
    if (s.last_scan != 0 && now - s.last_scan < wait)
        return 0;
    // Set before scanning, so a scan that finds nothing is rate limited too.
    s.last_scan = now;
    icons_glyph_scan(s);
    return match(s, address, width, height);
}

void icons_glyph_ensure_font(uint32_t f) {
    GlyphState &s = glyph_state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!icons_glyph_find_font(f))
        return;
    uint32_t count = glyph_read_u32(f + kFontPageCount);
    bool missing = false;
    for (uint32_t j = 0; j < count && j < kFontPages && !missing; ++j) {
        uint32_t t = page_object(f, j);
        // The scan skips unusable objects as well, so counting them as missing would cause a
        // rescan every second without end.
        if (!t)
            continue;
        uint32_t address = glyph_translate(glyph_read_u32(t + 36));
        bool found = false;
        for (const GlyphPage &p : s.pages)
            found = found || (p.address == address && p.font == f);
        missing = !found;
    }
    if (!missing)
        return;
    uint32_t now = glyph_ticks();
    if (s.last_scan != 0 && now - s.last_scan < kAssureRescanMs)
        return;
    s.last_scan = now;
    icons_glyph_scan(s);
    // Bumped only once the new list is in place, and only on this path; a scan from
    // icons_glyph_find_page leaves the generation alone.
    icons_bump_generation();
    std::fprintf(stderr, "glyphs: a font the port writes icons in was not scanned: scanned again\n");
}

void icons_glyph_test_set_ticks(uint32_t now) { s_test_ticks.store(now, std::memory_order_relaxed); }

std::vector<GlyphPage> icons_glyph_test_pages() {
    GlyphState &s = glyph_state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The copy is made while the lock is still held, so the caller can read it freely during later
    // scans.
    return s.pages;
}

uint32_t icons_glyph_test_scans() {
    GlyphState &s = glyph_state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.scans;
}
