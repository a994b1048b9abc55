// The per-tile record of guest writes over GPU pictures: an overtaken tile's
// guest bytes are newer than the picture, and downloads and uploads respect
// that. Also where a 256-byte tile can be copied from on the GPU.
#include <cstring>
#include <type_traits>

#include "renderers/pica_vk/pica_vk_surface.h"

namespace {

// Tracks one overtaken bit per tile, kept in the surfaces and copy slots themselves. A guest write
// goes through a can_overtake query, which changes nothing, and then an overtake call, which
// repeats the checks and sets the bits. The all, any and hold_range queries read the bits back for
// a byte range, and pica_vk_find_tile_source weighs them against draw stamps to pick the newest
// image for a tile. Each range is clipped by overlap() first, and a range that misses the picture
// counts as nothing to do.
PicaVkCache g_cache;
static_assert(std::is_trivially_destructible_v<PicaVkCache>, "never destroyed");

constexpr uint32_t kBlock = 256;

// The part of [begin, end) inside [address, address + size), in 64 bits:
// an address plus a size may pass 2^32.
struct Overlap {
    uint64_t lo, hi;
    bool empty() const { return lo >= hi; }
};
// Half-open clip of the two ranges. When they do not meet, lo ends up at or past hi, so callers
// must test empty() before they take hi - 1 or subtract the base address.
Overlap overlap(uint64_t address, uint64_t size, uint32_t begin, uint32_t end) {
    Overlap o{begin > address ? begin : address, end < address + size ? end : address + size};
    return o;
}

bool bit(const uint8_t *bitmap, uint64_t i) { return bitmap[i / 8] >> (i & 7) & 1; }
void set_bit(uint8_t *bitmap, uint64_t i) { bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | 1u << (i & 7)); }

// A tile is 8x8 pixels, so its bytes depend on the format: 256 at 4 bytes a pixel, 192 at 3 and
// 128 at 2. Surface bits count these tiles, while slot bits count fixed 256-byte blocks.
uint64_t tile_bytes(const PicaVkSurface &s) { return 64ull * pica_vk_pixel_bytes(s.format, s.kind); }
uint64_t tile_count(const PicaVkSurface &s) { return static_cast<uint64_t>(s.width) * s.height / 64; }

// The slot's own checks before any bit is read or written.
bool slot_grid_ok(const PicaVkCopySlot &slot) {
    return slot.format == 0 && slot.width % 8 == 0 && slot.size != 0 && slot.size % kBlock == 0 &&
           !pica_vk_no_overtake();
}

// Besides the layout, this protects the divisions in pica_vk_find_tile_source: a held width that
// is a non-zero multiple of 8 and no larger than the slot's width means at least one tile per row.
bool slot_held_ok(const PicaVkCopySlot &slot) {
    return slot.format == 0 && slot.held_width && slot.held_height && slot.held_width % 8 == 0 &&
           slot.held_height % 8 == 0 && slot.held_width <= slot.width;
}

} // namespace

PicaVkCache &pica_vk_cache() { return g_cache; }

uint32_t pica_vk_pixel_bytes(uint32_t format, uint32_t kind) {
    static const uint32_t colour[5] = {4, 3, 2, 2, 2}, depth[4] = {2, 3, 3, 4};
    // Depth formats are masked to stay inside the table; colour formats past 4 count as 4 bytes.
    if (kind)
        return depth[format & 3];
    return format <= 4 ? colour[format] : 4;
}

uint64_t pica_vk_surface_bytes(const PicaVkSurface &s) {
    return static_cast<uint64_t>(s.width) * s.height * pica_vk_pixel_bytes(s.format, s.kind);
}

bool pica_vk_drawn_now(const PicaVkSurface &s) {
    const PicaVkState &st = pica_vk_state();
    return st.open && s.draw_sequence == st.sequence;
}

int pica_vk_surface_all_overtaken(const PicaVkSurface *s, uint32_t begin, uint32_t end) {
    Overlap o = overlap(s->address, pica_vk_surface_bytes(*s), begin, end);
    if (o.empty())
        return 1;
    // A picture with more tiles than the bitmap has bits is never marked, so it answers as not
    // overtaken.
    if (!s->overtaken_any || tile_count(*s) > kBitmapTiles)
        return 0;
    uint64_t tb = tile_bytes(*s);
    // A tile that is only partly in the range counts, hence the inclusive end from hi - 1. With
    // 256-byte tiles, offsets 100 to 300 test tiles 0 and 1.
    for (uint64_t t = (o.lo - s->address) / tb; t <= (o.hi - 1 - s->address) / tb; ++t)
        if (!bit(s->overtaken, t))
            return 0;
    return 1;
}

int pica_vk_surface_any_overtaken(const PicaVkSurface *s, uint32_t begin, uint32_t end) {
    Overlap o = overlap(s->address, pica_vk_surface_bytes(*s), begin, end);
    if (o.empty() || !s->overtaken_any || tile_count(*s) > kBitmapTiles)
        return 0;
    uint64_t tb = tile_bytes(*s);
    for (uint64_t t = (o.lo - s->address) / tb; t <= (o.hi - 1 - s->address) / tb; ++t)
        if (bit(s->overtaken, t))
            return 1;
    return 0;
}

int pica_vk_surface_can_overtake(const PicaVkSurface *s, uint32_t begin, uint32_t end) {
    if (s->kind != 0 || pica_vk_no_overtake())
        return 0;
    uint64_t size = pica_vk_surface_bytes(*s), tb = tile_bytes(*s);
    Overlap o = overlap(s->address, size, begin, end);
    if (o.empty())
        return 1;
    // One bit speaks for a whole tile, so a write that covers part of a tile at either end cannot
    // be recorded. The ends are checked after clipping: a write that begins before the surface or
    // runs past it is fine there.
    return size % tb == 0 && (o.lo - s->address) % tb == 0 && (o.hi - s->address) % tb == 0 &&
                   tile_count(*s) <= kBitmapTiles
               ? 1
               : 0;
}

int pica_vk_surface_overtake(PicaVkSurface *s, uint32_t begin, uint32_t end) {
    if (!pica_vk_surface_can_overtake(s, begin, end))
        return 0;
    Overlap o = overlap(s->address, pica_vk_surface_bytes(*s), begin, end);
    if (o.empty())
        return 1;
    uint64_t tb = tile_bytes(*s);
    // Both ends lie on tile borders here, so the end is exclusive: offsets 0x100 to 0x300 with
    // 256-byte tiles mark tiles 1 and 2.
    for (uint64_t t = (o.lo - s->address) / tb; t < (o.hi - s->address) / tb; ++t)
        set_bit(s->overtaken, t);
    s->overtaken_any = 1;
    return 1;
}

int pica_vk_copy_can_overtake(const PicaVkCopySlot *slot, uint32_t begin, uint32_t end) {
    if (!slot_grid_ok(*slot))
        return 0;
    Overlap o = overlap(slot->address, slot->size, begin, end);
    if (o.empty())
        return 1;
    return (o.lo - slot->address) % kBlock == 0 && (o.hi - slot->address) % kBlock == 0 &&
                   slot->size < kCopyBitmapBytes + kBlock
               ? 1
               : 0;
}

int pica_vk_copy_overtake(PicaVkCopySlot *slot, uint32_t begin, uint32_t end) {
    if (!slot_grid_ok(*slot) || slot->size >= kCopyBitmapBytes + kBlock)
        return 0;
    Overlap o = overlap(slot->address, slot->size, begin, end);
    if (o.empty())
        return 1;
    if ((o.lo - slot->address) % kBlock != 0 || (o.hi - slot->address) % kBlock != 0)
        return 0;
    for (uint64_t i = (o.lo - slot->address) / kBlock; i < (o.hi - slot->address) / kBlock && i < kBitmapTiles; ++i)
        set_bit(slot->overtaken, i);
    slot->overtaken_any = 1;
    // Nothing left that guest memory lacks: the slot goes.
    uint32_t per_row = slot->width / 8, rows = slot->held_height / 8, cols = slot->held_width / 8;
    if (!rows || !cols)
        return 1;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) {
            uint64_t i = static_cast<uint64_t>(r) * per_row + c;
            if (i < kBitmapTiles && !bit(slot->overtaken, i))
                return 1;
        }
    slot->live = slot->pending = 0;
    // The marks go with the slot, so that none is left to describe what the slot holds next.
    pica_vk_copy_forget_overtaken(slot);
    return 1;
}

int pica_vk_copies_hold_range(uint32_t begin, uint32_t end) {
    for (const PicaVkCopySlot &slot : g_cache.slots) {
        if (!slot.live || !slot.pending)
            continue;
        Overlap o = overlap(slot.address, slot.size, begin, end);
        if (o.empty())
            continue;
        if (!slot.overtaken_any || slot.size >= kCopyBitmapBytes + kBlock)
            return 1;
        // A block past the bitmap cannot have been marked, so it counts as still held by the copy.
        for (uint64_t i = (o.lo - slot.address) / kBlock; i <= (o.hi - 1 - slot.address) / kBlock; ++i)
            if (i >= kBitmapTiles || !bit(slot.overtaken, i))
                return 1;
    }
    return 0;
}

bool pica_vk_surface_holds_texture(const PicaVkSurface *s, uint32_t address, uint32_t width, uint32_t height,
                                   uint32_t texture_format, uint32_t levels) {
    // Equal widths are required because tiles run row by row: another width would put the same
    // bytes at other places in the picture.
    if (pica_vk_no_overtake() || s->kind != 0 || s->format != 0 || s->window || texture_format != 0 || levels != 1 ||
        width != s->width || address < s->address)
        return false;
    // Bytes in one row of tiles: 8 lines of width pixels at 4 bytes each, so 8192 for a width of
    // 256. The texture must begin on such a row. A zero width is turned away before the modulo.
    uint64_t row = static_cast<uint64_t>(s->width) * 32;
    uint64_t offset = address - s->address;
    return row && offset % row == 0 &&
           offset + static_cast<uint64_t>(width) * height * 4 <= pica_vk_surface_bytes(*s);
}

void pica_vk_copy_forget_overtaken(PicaVkCopySlot *slot) {
    std::memset(slot->overtaken, 0, sizeof slot->overtaken);
    slot->overtaken_any = 0;
}

// Gives 1 with *out filled, 0 when no GPU picture has the tile, and -1 when one covers it but
// cannot serve as the source. After 0 or -1, *out must not be used as a source, since it may be
// untouched or hold a dropped candidate.
int pica_vk_find_tile_source(uint32_t address, PicaVkTileSource *out) {
    bool found = false;
    for (uint32_t i = 0; i < g_cache.count; ++i) {
        const PicaVkSurface &s = g_cache.surfaces[i];
        uint64_t size = pica_vk_surface_bytes(s);
        if (s.window || address < s.address || address >= s.address + size)
            continue;
        bool drawn = pica_vk_drawn_now(s);
        if ((!drawn && !s.download_pending) || s.kind != 0)
            continue;
        uint32_t offset = address - s.address;
        if (s.format != 0 || s.width % 8 || s.height % 8 || offset % kBlock)
            return -1;
        // A surface drawn in the open sequence is taken without looking at its marks; they count
        // only for one that waits for its download.
        if (!drawn && pica_vk_surface_any_overtaken(&s, address, address + kBlock))
            continue;
        if (found && !pica_vk_newer(s.draw_stamp, out->stamp))
            continue;
        // Tile rows run upwards in the image: the first row in memory is its last 8 lines. At
        // 64x64, offset 0x900 is tile 9, so column 1 and row 1, which gives x 8 and y 64 - 8 - 8 =
        // 48.
        uint32_t t = offset / kBlock, per_row = s.width / 8;
        *out = {s.image.image, 8 * (t % per_row), s.height - 8 * (t / per_row) - 8, s.draw_stamp};
        found = true;
    }
    if (!found)
        out->stamp = 0;
    // Copies compete with the surface found above and replace it only when their stamp is newer.
    for (const PicaVkCopySlot &slot : g_cache.slots) {
        if (!slot.live || !slot.pending || !slot.image.image || address < slot.address ||
            address >= static_cast<uint64_t>(slot.address) + slot.size || !slot_held_ok(slot))
            continue;
        uint32_t offset = address - slot.address;
        if (offset % kBlock || slot.width % 8)
            return -1;
        uint32_t t = offset / kBlock, per_row = slot.width / 8, row = t / per_row, col = t % per_row;
        if (row >= slot.held_height / 8 || col >= slot.held_width / 8)
            continue;
        if (slot.overtaken_any && offset < kCopyBitmapBytes && bit(slot.overtaken, t))
            continue;
        if (found && !pica_vk_newer(slot.stamp, out->stamp))
            continue;
        *out = {slot.image.image, 8 * col, slot.height - 8 * row - 8, slot.stamp};
        found = true;
    }
    // Depth pictures the game reads are never a source themselves, but a busy one that is newer
    // than the best candidate, or the only one, makes the answer -1 so that older bytes are not
    // copied.
    for (uint32_t i = 0; i < g_cache.count; ++i) {
        const PicaVkSurface &s = g_cache.surfaces[i];
        if (s.kind != 1 || s.window || !s.read_by_game || address < s.address ||
            address >= s.address + pica_vk_surface_bytes(s))
            continue;
        bool busy = s.download_pending || pica_vk_drawn_now(s);
        if (busy && (!found || pica_vk_newer(s.draw_stamp, out->stamp)))
            return -1;
    }
    return found ? 1 : 0;
}

// Only forgets the entries: the Vulkan images they name are not destroyed.
void pica_vk_test_clear_cache() { std::memset(static_cast<void *>(&g_cache), 0, sizeof g_cache); }
