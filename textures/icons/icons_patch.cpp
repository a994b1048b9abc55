// Recognition of the icon textures and the redrawing of the first game's icon
// sheets: face artwork moved to match the pad bindings, PlayStation symbols
// and keyboard letters written onto the buttons.
#include "textures/icons/icons_patch.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "services/input_round.h"
#include "textures/icons.h"
#include "textures/icons/icon_raster.h"
#include "textures/icons/icons_glyph.h"
#include "textures/icons/icons_patch_testing.h"
#include "textures/texpack_hash.h"

namespace {

// Recognises textures that hold button icons and redraws the first game's icon sheets in their
// RGBA pixels. icons_classify_texture turns size, format and hash, or the guest address, into a
// kind, with 0 for no icon; icons_patch_texture takes that kind and edits the pixels in place,
// handing glyph kinds on. A sheet patch saves the face cells, moves them by the button map, then
// draws symbols or key letters, and does the shoulder and D-pad cells last. Threads share one
// state object: its lock guards the miss lists, while the hash overrides are atomics.
struct Cell {
    int32_t x, y; // top-left in sheet texels; -1, -1 for none
    bool present() const { return x >= 0 && y >= 0; }
};

// Cells are given in the sheet's own texels and are scaled by cell_block when the image is larger.
struct IconSheet {
    uint64_t hash; // CityHash64 of the texels as the game stores them
    uint32_t width, height, format;
    Cell face[4];     // A, B, X, Y
    Cell shoulder[2]; // L, R
    Cell dpad[4];     // up, down, left, right
};

constexpr Cell kNone{-1, -1};
// The block is a face cell with a border of one texel on each side, 13 + 2 = 15. The D-pad drawing
// relies on this relation.
constexpr int32_t kFaceSide = 13, kShoulderWidth = 18, kBlockSide = 15;

// The order is part of the interface: row k is kind k + 1. Face cells must stay in the order of
// the two-bit map fields, and an absent cell is skipped when patching.
const IconSheet kSheets[3] = {
    {0x5223C28BC4470EB0ull, 512, 256, 5, {{23, 204}, {87, 143}, {25, 221}, {105, 139}}, {{2, 226}, {63, 159}},
     {kNone, kNone, kNone, kNone}},
    {0xB0F410A02C69F9ABull, 1024, 512, 7, {{706, 66}, {691, 66}, {706, 51}, {691, 51}}, {{720, 66}, {720, 51}},
     {{676, 66}, {661, 66}, {661, 51}, {676, 51}}},
    {0x6EFC9BD1FD290C7Aull, 512, 256, 0, {{415, 46}, {426, 31}, kNone, kNone}, {kNone, kNone},
     {kNone, kNone, kNone, kNone}},
};
// The menus-only sheet is drawn with the menu map and symbols.
constexpr int32_t kMenuSheetKind = 3;

// Indexed by the low four bits of the format. Entries 14 and 15 are 0, so such a texture has a
// length of zero bytes.
constexpr uint32_t kBitsPerTexel[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};
constexpr size_t kSheetMissesMax = 32, kGlyphMissesMax = 256;

// The misses already reported under TRV_KD_TRACE; they are only ever added
// to, by whichever uploading thread sees a new one first.
struct IconsPatchState {
    // Guards both lists and their counts. The atomics below are read without it, so hashing a
    // texture takes no lock.
    std::mutex lock;
    uint64_t sheet_misses[kSheetMissesMax];
    size_t sheet_count = 0;
    uint64_t glyph_misses[kGlyphMissesMax];
    size_t glyph_count = 0;
    std::atomic<IconsHashFn> hash{nullptr};
    std::atomic<uint64_t> test_hash[3] = {};
};

IconsPatchState &state() {
    // Never destroyed: upload threads may still classify while exit() runs.
    static IconsPatchState *s = new IconsPatchState;
    return *s;
}

uint64_t hash_bytes(const uint8_t *bytes, uint64_t length) {
    // A test may install its own hash function; null means CityHash64.
    if (IconsHashFn fn = state().hash.load(std::memory_order_relaxed))
        return fn(bytes, static_cast<size_t>(length));
    return CityHash64(bytes, length);
}

uint64_t texel_bytes(uint32_t width, uint32_t height, uint32_t format) {
    // The cast widens the product to 64 bits before it is formed. A 32x32 texture of format 11 has
    // 4 bits a texel and so 512 bytes.
    return static_cast<uint64_t>(width) * height * kBitsPerTexel[format & 15] / 8;
}

// True when the hash is new and the list had room for it.
bool claim_miss(uint64_t *list, size_t &count, size_t capacity, uint64_t hash) {
    // The list and count passed in must belong to state(), since it is its lock that guards them
    // here.
    std::lock_guard<std::mutex> hold(state().lock);
    for (size_t i = 0; i < count; ++i)
        if (list[i] == hash)
            return false;
    // A full list drops new misses instead of replacing old ones, so a hash is not reported twice,
    // but later ones go unreported.
    if (count >= capacity)
        return false;
    list[count++] = hash;
    return true;
}

// The texels must lie within guest memory, because the result is their distance from its base cut
// to 32 bits.
uint32_t guest_address_of(const uint8_t *texels) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(texels) - reinterpret_cast<uintptr_t>(guest_base));
}

// Counts the non-zero texels of a 32x32 texture for the trace: 1024 whole bytes in format 8, or
// two half-bytes in each of 512 bytes in format 11. Other formats give -1, which the trace prints
// as it is.
int count_not_clear(const uint8_t *texels, uint32_t format) {
    int n = 0;
    if (format == 8) {
        for (int i = 0; i < 1024; ++i)
            n += texels[i] != 0;
    } else if (format == 11) {
        for (int i = 0; i < 512; ++i)
            n += (texels[i] & 0x0F) != 0, n += (texels[i] >> 4) != 0;
    } else {
        return -1;
    }
    return n;
}

int32_t classify_first_game(const uint8_t *texels, uint32_t width, uint32_t height, uint32_t format) {
    IconsPatchState &s = state();
    for (int32_t k = 0; k < 3; ++k) {
        const IconSheet &row = kSheets[k];
        // Size and format are compared first, so other textures are not hashed at all. No two rows
        // share all three, so at most one hash is computed per call.
        if (row.width != width || row.height != height || row.format != format)
            continue;
        uint64_t hash = hash_bytes(texels, texel_bytes(width, height, format));
        // A test hash of 0 means none is set, and the table's hash counts.
        uint64_t stand_in = s.test_hash[k].load(std::memory_order_relaxed);
        if (hash == (stand_in ? stand_in : row.hash))
            return k + 1;
        // The trace switch is tested first, so without tracing a miss is neither stored nor locked
        // for.
        if (icons_trace() && claim_miss(s.sheet_misses, s.sheet_count, kSheetMissesMax, hash))
            std::fprintf(stderr, "kd: not icon sheet %zu: %ux%u fmt %d hash %016llx\n", static_cast<size_t>(k + 1),
                         width, height, static_cast<int>(format), static_cast<unsigned long long>(hash));
    }
    return 0;
}

int32_t classify_second_game(const uint8_t *texels, uint32_t width, uint32_t height, uint32_t format) {
    IconsPatchState &s = state();
    if (width == 32 && height == 32 && (format == 8 || format == 11 || format == 13)) {
        uint64_t hash = hash_bytes(texels, texel_bytes(32, 32, format));
        // A texture of icon size that matches no hash is not yet ruled out: it goes on to the page
        // search below.
        if (int32_t kind = icons_glyph_kind(hash))
            return kind;
        if (icons_trace() && claim_miss(s.glyph_misses, s.glyph_count, kGlyphMissesMax, hash))
            std::fprintf(stderr,
                         "kd: not an icon: %ux%u fmt %d at %08x hash %016llx, %d texels not clear, dumped as "
                         "%016llX\n",
                         32u, 32u, static_cast<int>(format), guest_address_of(texels),
                         static_cast<unsigned long long>(hash), count_not_clear(texels, format),
                         static_cast<unsigned long long>(
                             texpack_legacy_hash_checked(texels, 32, 32, static_cast<int32_t>(format))));
    }
    // Font pages are recognised by guest address and size, not by their contents.
    return icons_glyph_find_page(guest_address_of(texels), width, height);
}

// ---- Patching ----

// The patch image: RGBA8, bottom row first. Blocks are addressed in pixels
// from the image's top-left and read or written top row first.
struct Image {
    uint8_t *pixels;
    uint32_t width, height;
};

struct Block {
    int64_t x, y, w, h; // pixels, from the top-left
};

// Must hold before read_block or write_block is called, as row_at checks nothing. The signed
// 64-bit fields let a block that starts left of or above the image be seen as negative.
bool fits(const Image &img, const Block &b) {
    return b.x >= 0 && b.y >= 0 && b.w > 0 && b.h > 0 && b.x + b.w <= img.width && b.y + b.h <= img.height;
}

uint8_t *row_at(const Image &img, int64_t x, int64_t y) {
    // Turns the row around: in an image 512 high, y = 0 from the top is the last row in memory,
    // 511.
    return img.pixels + (static_cast<size_t>(img.height - 1 - y) * img.width + static_cast<size_t>(x)) * 4;
}

void read_block(const Image &img, const Block &b, std::vector<uint8_t> &out) {
    out.resize(static_cast<size_t>(b.w * b.h) * 4);
    for (int64_t r = 0; r < b.h; ++r)
        std::memcpy(&out[static_cast<size_t>(r * b.w) * 4], row_at(img, b.x, b.y + r), static_cast<size_t>(b.w) * 4);
}

void write_block(const Image &img, const Block &b, const std::vector<uint8_t> &in) {
    for (int64_t r = 0; r < b.h; ++r)
        std::memcpy(row_at(img, b.x, b.y + r), &in[static_cast<size_t>(r * b.w) * 4], static_cast<size_t>(b.w) * 4);
}

// With g = 4, a 13x13 cell at 23, 204 becomes a 52x52 block at 92, 816.
Block cell_block(Cell c, uint32_t g, int32_t w, int32_t h) {
    return {int64_t{c.x} * g, int64_t{c.y} * g, int64_t{w} * g, int64_t{h} * g};
}

// What a redraw writes: a letter of the stroke font or a PlayStation symbol.
struct Glyph {
    int character = 0; // with symbol 0
    uint32_t symbol = 0;
};

void add_glyph(IconCanvas &c, const Glyph &glyph, float g) {
    float cx = c.centre_x, cy = c.centre_y;
    if (glyph.symbol == 0) {
        // A letter starts 2 units left of and 3 above the centre, which centres a shape of 4 by 6
        // units. With g = 48 the unit is 4, so the letter is half as high as the cell.
        float u = g / 12;
        icon_canvas_glyph(c, glyph.character, cx - 2 * u, cy - 3 * u, u);
        return;
    }
    // Any symbol other than the three named becomes a triangle, so the caller must refuse larger
    // values first. The triangle sits slightly below the centre.
    if (glyph.symbol == kIconCross)
        icon_canvas_cross(c, cx, cy, 0.2f * g);
    else if (glyph.symbol == kIconCircle)
        c.rings.push_back(0.225f * g);
    else if (glyph.symbol == kIconSquare)
        icon_canvas_square(c, cx, cy, 0.2f * g);
    else
        icon_canvas_triangle(c, cx, cy + 0.03f * g, 0.27f * g);
}

// Brightness is the smaller of red and alpha, so a transparent pixel counts as dark even when its
// red is 255.
int texel_v(const uint8_t *p) { return p[0] < p[3] ? p[0] : p[3]; }

// The button's disc is filled with its lightest colour, which erases the old
// mark, and the glyph is drawn in its darkest colour, clipped to the disc.
// False when the cell is too small or too flat to find a disc in: it keeps
// its pixels.
bool redraw(const std::vector<uint8_t> &src, int32_t w, int32_t h, const Glyph &glyph, std::vector<uint8_t> &out) {
    if (w <= 7 || h <= 7)
        return false;
    const uint8_t *fill = nullptr, *ink = nullptr;
    int most = -1, least = 256;
    // The colours are sought in the middle half, away from the rim and the corners: for a side of
    // 13 that is 3 to 9.
    for (int32_t y = h / 4; y <= h - h / 4 - 1; ++y)
        for (int32_t x = w / 4; x <= w - w / 4 - 1; ++x) {
            const uint8_t *p = &src[(static_cast<size_t>(y) * w + x) * 4];
            int v = texel_v(p);
            if (v > most)
                most = v, fill = p;
            if (v < least)
                least = v, ink = p;
        }
    // Lightest and darkest must differ by at least 64, or there is no old mark to take an ink
    // colour from.
    if (!fill || most - least <= 63)
        return false;
    float g = static_cast<float>(w < h ? w : h);
    IconCanvas canvas;
    canvas.centre_x = static_cast<float>(w) / 2;
    canvas.centre_y = static_cast<float>(h) / 2;
    add_glyph(canvas, glyph, g);
    // This is the half-width of the strokes, and symbols are drawn a little thicker than letters.
    float t = (glyph.symbol ? 0.068f : 0.062f) * g;
    // fill and ink point into src and are read until the end, so out must be a different vector.
    out = src;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t *line = &src[static_cast<size_t>(y) * w * 4];
        int32_t first = -1, last = -1;
        // Finds the disc's extent in this row from the first and last pixel of at least half the
        // highest brightness.
        for (int32_t x = 0; x < w; ++x)
            if (2 * texel_v(line + x * 4) >= most) {
                if (first < 0)
                    first = x;
                last = x;
            }
        // The two end pixels keep their colour, which preserves the disc's edge. In a row without
        // bright pixels both ends are -1 and the loop does not run.
        for (int32_t x = first + 1; x < last; ++x) {
            int count = icon_canvas_coverage(canvas, static_cast<float>(x), static_cast<float>(y), t);
            uint8_t *o = &out[(static_cast<size_t>(y) * w + x) * 4];
            // Coverage counts in sixteenths, and 0 gives the plain fill colour, which is what
            // erases the old mark. With fill 200, ink 40 and a count of 4 the result is 160. Alpha
            // is blended as well.
            for (int i = 0; i < 4; ++i)
                o[i] = static_cast<uint8_t>(round_half_away(fill[i] + (ink[i] - fill[i]) * (count / 16.0)));
        }
    }
    return true;
}

// The glyph for a letter byte of a key-letter word; false when it has none.
bool letter_glyph(uint32_t letter, Glyph &glyph) {
    glyph = {static_cast<int>(letter), 0};
    // A byte without strokes is refused, and the callers then leave that cell alone. The glyph has
    // been overwritten by then, whatever the result.
    return !icon_shape(glyph.character).empty();
}

} // namespace

int32_t icons_classify_texture(const uint8_t *texels, uint32_t width, uint32_t height, uint32_t format) {
    if (!texels)
        return 0;
    // The two games have separate tests, and the first game's kinds are not sought while the
    // second runs.
    if (kd_first_game.load(std::memory_order_relaxed))
        return classify_first_game(texels, width, height, format);
    return classify_second_game(texels, width, height, format);
}

void icons_patch_texture(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height) {
    if (kind >= kIconKindGlyphFirst) {
        icons_glyph_patch_page(kind, pixels, width, height);
        return;
    }
    if (kind < 1 || kind > 3 || !pixels)
        return;
    const IconSheet &sheet = kSheets[kind - 1];
    // The image must be the sheet at a whole scale, with both sides enlarged alike: 1536x768
    // passes for 512x256 with g = 3. The lower bound also rejects a width of 0, which the modulo
    // would let through.
    if (width < sheet.width || width % sheet.width != 0 ||
        uint64_t{sheet.width} * height != uint64_t{sheet.height} * width)
        return;
    uint32_t g = width / sheet.width;
    IconState &st = icons_state();
    bool menu = kind == kMenuSheetKind;
    // Each setting is loaded once, so a change made meanwhile by another thread cannot give
    // different cells different values of it.
    uint32_t map = (menu ? st.menu_icon_map : st.icon_map).load(std::memory_order_relaxed);
    uint32_t symbols = (menu ? st.menu_symbols : st.icon_symbols).load(std::memory_order_relaxed);
    uint32_t face_keys = st.face_keys.load(std::memory_order_relaxed);
    uint32_t shoulder_keys = st.shoulder_keys.load(std::memory_order_relaxed);
    uint32_t dpad_keys = st.dpad_keys.load(std::memory_order_relaxed);
    if (map == kIconIdentityMap && symbols == 0 && face_keys == 0 && shoulder_keys == 0 && dpad_keys == 0)
        return;

    Image img{pixels, width, height};
    bool has[4];
    Block face[4];
    std::vector<uint8_t> saved[4];
    // The cells present are saved before the first is written, because the map may swap them and a
    // later cell would otherwise copy artwork already replaced.
    for (int i = 0; i < 4; ++i) {
        face[i] = cell_block(sheet.face[i], g, kFaceSide, kFaceSide);
        has[i] = sheet.face[i].present() && fits(img, face[i]);
        if (has[i])
            read_block(img, face[i], saved[i]);
    }
    for (int i = 0; i < 4; ++i) {
        if (!has[i])
            continue;
        // Two bits per cell name the source of its artwork. A map of 0xE1 reads 1, 0, 2, 3 from
        // the lowest bits up and so swaps A and B. If the sheet lacks the source cell, the cell
        // gets its own pixels back.
        uint32_t s = (map >> (2 * i)) & 3;
        write_block(img, face[i], saved[has[s] ? s : i]);
    }

    int32_t side = kFaceSide * static_cast<int32_t>(g);
    std::vector<uint8_t> drawn;
    if (symbols != 0 || face_keys != 0)
        for (int i = 0; i < 4; ++i) {
            if (!has[i])
                continue;
            Glyph glyph;
            // Three bits per cell choose a symbol, which takes precedence over the key letter.
            // With 0 the cell's byte of face_keys is used instead.
            uint32_t symbol = (symbols >> (3 * i)) & 7;
            if (symbol == 0) {
                if (!letter_glyph((face_keys >> (8 * i)) & 0xFF, glyph))
                    continue;
            } else if (symbol <= kIconTriangle) {
                glyph.symbol = symbol;
            } else {
                continue;
            }
            // The source is the cell's own saved artwork, not what the map moved there, so a
            // button with a drawn glyph keeps its own colours.
            if (redraw(saved[i], side, side, glyph, drawn))
                write_block(img, face[i], drawn);
        }

    std::vector<uint8_t> source;
    if (shoulder_keys != 0)
        for (int i = 0; i < 2; ++i) {
            Glyph glyph;
            Block b = cell_block(sheet.shoulder[i], g, kShoulderWidth, kFaceSide);
            // The fit is tested before the cell is read, and a shoulder without a letter is passed
            // over.
            if (!sheet.shoulder[i].present() || !fits(img, b) || !letter_glyph((shoulder_keys >> (8 * i)) & 0xFF, glyph))
                continue;
            read_block(img, b, source);
            if (redraw(source, static_cast<int32_t>(b.w), static_cast<int32_t>(b.h), glyph, drawn))
                write_block(img, b, drawn);
        }

    // The D-pad cells get the A button's artwork with their own letter, its
    // one-texel border included.
    Block a_block{face[0].x - g, face[0].y - g, int64_t{kBlockSide} * g, int64_t{kBlockSide} * g};
    // The A cell supplies both disc and border, so without it, or with its border reaching outside
    // the image, no D-pad cell is drawn.
    if (dpad_keys == 0 || !has[0] || !fits(img, a_block))
        return;
    std::vector<uint8_t> border, current;
    // The faces may have been redrawn by now, but just the border of this copy is used; its middle
    // is overwritten below.
    read_block(img, a_block, border);
    for (int k = 0; k < 4; ++k) {
        Glyph glyph;
        Block cell = cell_block(sheet.dpad[k], g, kFaceSide, kFaceSide);
        Block around{cell.x - g, cell.y - g, a_block.w, a_block.h};
        if (!sheet.dpad[k].present() || !fits(img, around) || !letter_glyph((dpad_keys >> (8 * k)) & 0xFF, glyph))
            continue;
        // Starts from the A artwork as saved before the map moved anything.
        if (!redraw(saved[0], side, side, glyph, drawn))
            continue;
        read_block(img, cell, current);
        // A cell that already equals the result is left as it is, its border included.
        if (current == drawn)
            continue;
        std::vector<uint8_t> composed = border;
        // The drawn face goes g pixels in from the left and top of the border block. With g = 2, a
        // face of 26 pixels sits at 2, 2 in a block of 30.
        for (int32_t r = 0; r < side; ++r)
            std::memcpy(&composed[(static_cast<size_t>(r + g) * a_block.w + g) * 4], &drawn[static_cast<size_t>(r) * side * 4],
                        static_cast<size_t>(side) * 4);
        write_block(img, around, composed);
    }
}

void icons_test_set_hash(IconsHashFn fn) { state().hash.store(fn, std::memory_order_relaxed); }

// Kinds outside 1 to 3 are ignored, and a hash of 0 brings the table's own back.
void icons_test_set_sheet_hash(int32_t kind, uint64_t hash) {
    if (kind >= 1 && kind <= 3)
        state().test_hash[kind - 1].store(hash, std::memory_order_relaxed);
}

void icons_test_reset_traces() {
    IconsPatchState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Resetting the counts is enough, since the searches stop at them and old entries are
    // overwritten.
    s.sheet_count = 0;
    s.glyph_count = 0;
}

IconsTraceCounts icons_test_trace_counts() {
    IconsPatchState &s = state();
    // Both counts are read under one hold of the lock, so they belong to the same moment.
    std::lock_guard<std::mutex> hold(s.lock);
    return {s.sheet_count, s.glyph_count};
}
