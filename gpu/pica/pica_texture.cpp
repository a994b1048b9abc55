// Texel fetch and whole-texture decode of the PICA's tiled formats.
#include "gpu/pica/pica_texture.h"

#include <cstring>

#include "gpu/pica/gpu_pool.h"
#include "kernel/kernel.h"

namespace {

// Turns the PICA's tiled textures into linear RGBA texels, either one texel or quad at a time or a
// whole picture with its rows flipped. Both roads share the plain and ETC1 decoders, and templates
// fix the format at compile time. A whole decode checks the guest range first, then goes texel by
// texel for sizes that are not whole tiles, through the tile decoder on the calling thread for
// small pictures, or through the GPU pool for large ones. The pool's job travels in g_pending.
constexpr uint32_t kBits[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};
// A 128x128 texture is the first square power-of-two size to reach this and go to the pool.
constexpr uint32_t kPoolTexels = 16384;

// Red is the lowest byte and alpha the highest: opaque red is 0xFF0000FF.
constexpr PicaTexel rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// Truncating expansions (5-bit 4 is 32, 6-bit 16 is 64), as tables.
template <uint32_t N> struct Expand {
    uint8_t v[N + 1];
    constexpr Expand() : v() {
        for (uint32_t i = 0; i <= N; ++i)
            v[i] = static_cast<uint8_t>(i * 255 / N);
    }
};
constexpr Expand<31> kExpand5;
constexpr Expand<63> kExpand6;
// No bounds check here or in x6; callers mask the value to 5 or 6 bits first.
uint32_t x5(uint32_t v) { return kExpand5.v[v]; }
uint32_t x6(uint32_t v) { return kExpand6.v[v]; }

// Bits x0, y0, x1, y1, x2, y2 from bit 0 up.
constexpr uint32_t morton(uint32_t x, uint32_t y) {
    // (3, 1) gives 1 + 2 + 4 = 7: x0 in bit 0, y0 in bit 1, x1 in bit 2.
    return (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2 | (y & 4) << 3;
}

uint32_t load16(const uint8_t *p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint64_t load64(const uint8_t *p) {
    uint64_t v;
    // A copy, because p need not be aligned for a 64-bit read.
    std::memcpy(&v, p, 8);
    return v; // the host is little-endian like the guest
}

// One texel of formats 0-11 whose bytes start at p; odd picks the high
// nibble of the 4-bit formats.
[[gnu::always_inline]] inline PicaTexel decode_plain(uint32_t format, const uint8_t *p, bool odd) {
    switch (format) {
    case 0:
        // Memory holds alpha first and red last, the reverse of rgba's arguments.
        return rgba(p[3], p[2], p[1], p[0]);
    case 1:
        return rgba(p[2], p[1], p[0], 255);
    case 2: {
        uint32_t v = load16(p);
        return rgba(x5(v >> 11 & 31), x5(v >> 6 & 31), x5(v >> 1 & 31), (v & 1) ? 255 : 0);
    }
    case 3: {
        uint32_t v = load16(p);
        return rgba(x5(v >> 11 & 31), x6(v >> 5 & 63), x5(v & 31), 255);
    }
    case 4: {
        uint32_t v = load16(p);
        // Times 17 repeats the nibble, so 15 becomes 255 and 0 stays 0.
        return rgba((v >> 12 & 15) * 17, (v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17);
    }
    case 5:
        return rgba(p[1], p[1], p[1], p[0]);
    case 6:
        return rgba(p[1], p[0], 0, 255);
    case 7:
        return rgba(p[0], p[0], p[0], 255);
    case 8:
        return rgba(0, 0, 0, p[0]);
    case 9: {
        uint32_t i = (p[0] >> 4) * 17;
        return rgba(i, i, i, (p[0] & 15) * 17);
    }
    case 10: {
        uint32_t i = (odd ? p[0] >> 4 : p[0] & 15) * 17u;
        return rgba(i, i, i, 255);
    }
    case 11: {
        uint32_t a = (odd ? p[0] >> 4 : p[0] & 15) * 17u;
        return rgba(0, 0, 0, a);
    }
    default:
        // tile_rows<14> gets here without reading p, since the format has no bits.
        return kPicaTexelNoFormat;
    }
}

// Small and large step of each table; etc_prepare adds the negative pair.
constexpr int kEtcModifiers[8][2] = {{2, 8}, {5, 17}, {9, 29}, {13, 42}, {18, 60}, {24, 80}, {33, 106}, {47, 183}};

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// 5-bit replication, negative and above-31 values of a differential second
// colour included.
int rep5(int v) { return v * 8 | v >> 2; }

} // namespace

// Works out all eight colours of a block up front, four for each half, so that etc_pixel only has
// to look up an index. The high word holds the base colours, tables and flags, the low word the
// pixel indices.
EtcBlock etc_prepare(uint64_t word) {
    uint32_t hi = static_cast<uint32_t>(word >> 32);
    EtcBlock b{};
    b.indices = static_cast<uint32_t>(word);
    b.flip = hi & 1;
    int base[2][3];
    if (hi & 2) {
        for (int c = 0; c < 3; ++c) {
            int shift = 27 - 8 * c;
            int v = static_cast<int>(hi >> shift & 31);
            int d = static_cast<int>(hi >> (shift - 3) & 7);
            // Sign-extends three bits: 6 becomes -2.
            d = d >= 4 ? d - 8 : d;
            base[0][c] = rep5(v);
            // The sum may leave 0-31 and is not wrapped: 31 + 3 gives rep5(34) = 280, which the
            // clamp below brings back only after the modifier is added.
            base[1][c] = rep5(v + d);
        }
    } else {
        for (int c = 0; c < 3; ++c) {
            int shift = 28 - 8 * c;
            // Each byte carries both bases, the first half's in its high nibble.
            base[0][c] = static_cast<int>(hi >> shift & 15) * 17;
            base[1][c] = static_cast<int>(hi >> (shift - 4) & 15) * 17;
        }
    }
    uint32_t table[2] = {hi >> 5 & 7, hi >> 2 & 7};
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 4; ++i) {
            // Bit 0 of the index picks the step and bit 1 the sign, so table 0 runs 2, 8, -2, -8.
            int m = kEtcModifiers[table[s]][i & 1];
            if (i & 2)
                m = -m;
            // Alpha stays 0 so that callers can OR theirs in.
            b.colours[s][i] = rgba(clamp255(base[s][0] + m), clamp255(base[s][1] + m), clamp255(base[s][2] + m), 0);
        }
    }
    return b;
}

// Colour of pixel (x, y) of the block, alpha still 0.
PicaTexel etc_pixel(const EtcBlock &b, uint32_t x, uint32_t y) {
    // Pixels are numbered down the columns: (1, 2) is 6, with its low index bit at 6 and its high
    // bit at 22.
    uint32_t p = 4 * x + y;
    uint32_t index = (b.indices >> p & 1) | (b.indices >> (p + 16) & 1) << 1;
    // With flip the halves lie one above the other, otherwise side by side.
    uint32_t sub = b.flip ? (y >= 2) : (x >= 2);
    return b.colours[sub][index];
}

namespace {

// The inverse of morton: from a texel's place in the tile to its x and y.
struct Tables {
    uint8_t mx[64], my[64];
    Tables() {
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                mx[morton(x, y)] = static_cast<uint8_t>(x);
                my[morton(x, y)] = static_cast<uint8_t>(y);
            }
    }
};
const Tables &tables() {
    // Initialisation of a local static is thread-safe, so slices may ask for the tables at the
    // same time.
    static const Tables t;
    return t;
}

struct TileJob {
    const uint8_t *src;
    uint32_t width, height;
    PicaTexel *out;
    uint32_t slice, slices;
};

// The tile decoder for one format, so that the format's switch is decided
// once per texture instead of once per texel.
template <uint32_t F> void tile_rows(const TileJob &job) {
    const Tables &t = tables();
    const uint32_t width = job.width, tiles_x = width / 8, tiles_y = job.height / 8;
    // 32 bytes for a 4-bit format, 0 for one without bits, whose src is then never read.
    constexpr uint32_t kTileBytes = 64 * kBits[F] / 8;
    // Slices take interleaved tile rows: slice 1 of 4 does 1, 5, 9. They write separate output
    // rows and need no lock; slices must be at least 1, or the loop would not advance.
    for (uint32_t ty = job.slice; ty < tiles_y; ty += job.slices) {
        for (uint32_t tx = 0; tx < tiles_x; ++tx) {
            const uint8_t *tile = job.src + (static_cast<uint64_t>(ty) * tiles_x + tx) * kTileBytes;
            // Output row of texture row ty * 8 + y is height - 1 - ty * 8 - y.
            PicaTexel *corner = job.out + static_cast<uint64_t>(job.height - 1 - ty * 8) * width + tx * 8;
            // corner is the tile's row 0, the lowest in the output, so y moves backwards. The
            // signed 64-bit cast keeps that offset from wrapping as unsigned.
            auto put = [&](uint32_t x, uint32_t y, PicaTexel v) { corner[x - static_cast<int64_t>(y) * width] = v; };
            if constexpr (F == kPicaTexFormatEtc1 || F == kPicaTexFormatEtc1A4) {
                constexpr uint32_t kBlockBytes = F == kPicaTexFormatEtc1 ? 8 : 16;
                for (uint32_t n = 0; n < 4; ++n) {
                    const uint8_t *p = tile + n * kBlockBytes;
                    uint64_t alpha_word = 0;
                    if constexpr (F == kPicaTexFormatEtc1A4) {
                        // The alpha word comes before the colour word.
                        alpha_word = load64(p);
                        p += 8;
                    }
                    EtcBlock b = etc_prepare(load64(p));
                    // Blocks go left to right, then to the next pair: n = 2 starts at (0, 4).
                    uint32_t ox = (n & 1) * 4, oy = (n >> 1) * 4;
                    for (uint32_t y = 0; y < 4; ++y)
                        for (uint32_t x = 0; x < 4; ++x) {
                            // Alpha nibbles follow the same column order as the pixel indices.
                            uint32_t a = F == kPicaTexFormatEtc1
                                             ? 255
                                             : static_cast<uint32_t>(alpha_word >> (4 * (4 * x + y)) & 15) * 17;
                            put(ox + x, oy + y, etc_pixel(b, x, y) | a << 24);
                        }
                }
            } else {
                // At 4 bits, i = 5 reads byte 2 and, being odd, its high nibble.
                for (uint32_t i = 0; i < 64; ++i)
                    put(t.mx[i], t.my[i], decode_plain(F, tile + i * kBits[F] / 8, i & 1));
            }
        }
    }
}

struct PendingDecode {
    const uint8_t *src;
    uint32_t format, width, height;
    PicaTexel *out;
};
// Holds a single job, so two pooled decodes must not overlap.
PendingDecode g_pending;

} // namespace

// Formats 14 and 15 give 0, and so a byte size of 0.
uint32_t pica_texture_bits(uint32_t format) { return kBits[format & 15]; }

uint64_t pica_texture_bytes(uint32_t format, uint32_t width, uint32_t height) {
    // Divides last, so that 4-bit formats do not lose their half bytes.
    return static_cast<uint64_t>(width) * height * pica_texture_bits(format) / 8;
}

namespace {

// Finds one texel's address directly, without decoding its tile. Nothing here checks x, y or the
// memory behind base.
template <uint32_t F> [[gnu::always_inline]] inline PicaTexel fetch_format(const uint8_t *base, uint32_t width, uint32_t x, uint32_t y) {
    if constexpr (F >= kPicaTexFormatCount) {
        return kPicaTexelNoFormat;
    } else if constexpr (F >= kPicaTexFormatEtc1) {
        uint64_t tile = static_cast<uint64_t>(y / 8) * (width / 8) + x / 8;
        // Four blocks per tile: texel (5, 6) of tile 0 lies in block 2 + 1 = 3.
        uint64_t block = 4 * tile + ((y & 7) >= 4 ? 2 : 0) + ((x & 7) >= 4 ? 1 : 0);
        uint32_t bx = x & 3, by = y & 3;
        if constexpr (F == kPicaTexFormatEtc1)
            return etc_pixel(etc_prepare(load64(base + block * 8)), bx, by) | 0xFF000000u;
        const uint8_t *p = base + block * 16;
        uint32_t alpha = static_cast<uint32_t>(load64(p) >> (4 * (4 * bx + by)) & 15) * 17;
        return etc_pixel(etc_prepare(load64(p + 8)), bx, by) | alpha << 24;
    } else {
        // Whole tile rows, then 64 texels per tile, then the place inside it: (10, 9) at width 32
        // is 256 + 64 + 6 = 326.
        uint64_t index =
            static_cast<uint64_t>(y & ~7u) * width + static_cast<uint64_t>(x & ~7u) * 8 + morton(x & 7, y & 7);
        // The other terms are even, so bit 0 of index is that of x and picks the nibble.
        return decode_plain(F, base + index * kBits[F] / 8, index & 1);
    }
}

// Four texels with x varying first: out[1] is (x[1], y[0]) and out[2] is (x[0], y[1]).
template <uint32_t F>
void fetch_quad(const uint8_t *base, uint32_t width, const uint32_t x[2], const uint32_t y[2], PicaTexel out[4]) {
    out[0] = fetch_format<F>(base, width, x[0], y[0]);
    out[1] = fetch_format<F>(base, width, x[1], y[0]);
    out[2] = fetch_format<F>(base, width, x[0], y[1]);
    out[3] = fetch_format<F>(base, width, x[1], y[1]);
}

// Sixteen entries, one for each value that `format & 15` can take; kFetch follows the same rule.
constexpr PicaTexelQuad kQuad[16] = {
    fetch_quad<0>,  fetch_quad<1>,  fetch_quad<2>,  fetch_quad<3>,  fetch_quad<4>,  fetch_quad<5>,
    fetch_quad<6>,  fetch_quad<7>,  fetch_quad<8>,  fetch_quad<9>,  fetch_quad<10>, fetch_quad<11>,
    fetch_quad<12>, fetch_quad<13>, fetch_quad<14>, fetch_quad<15>,
};

constexpr PicaTexelFetch kFetch[16] = {
    fetch_format<0>,  fetch_format<1>,  fetch_format<2>,  fetch_format<3>,  fetch_format<4>,  fetch_format<5>,
    fetch_format<6>,  fetch_format<7>,  fetch_format<8>,  fetch_format<9>,  fetch_format<10>, fetch_format<11>,
    fetch_format<12>, fetch_format<13>, fetch_format<14>, fetch_format<15>,
};

} // namespace

PicaTexelFetch pica_texel_fetcher(uint32_t format) { return kFetch[format & 15]; }
PicaTexelQuad pica_texel_quad_fetcher(uint32_t format) { return kQuad[format & 15]; }

// Has no range check of its own; pica_texture_decode makes one before looping over it.
PicaTexel pica_texel_fetch(uint32_t address, uint32_t format, uint32_t width, uint32_t x, uint32_t y) {
    return kFetch[format & 15](guest_base + address, width, x, y);
}

// Writes only whole 8x8 tiles and checks no range, so both sides must be multiples of 8 and src
// must cover the texture. The picture is complete once each slice from 0 to slices - 1 has run.
void pica_decode_tiles(const uint8_t *src, uint32_t format, uint32_t width, uint32_t height, PicaTexel *out,
                       int slice, int slices) {
    const TileJob job{src, width, height, out, static_cast<uint32_t>(slice), static_cast<uint32_t>(slices)};
    switch (format) {
    case 0: tile_rows<0>(job); break;
    case 1: tile_rows<1>(job); break;
    case 2: tile_rows<2>(job); break;
    case 3: tile_rows<3>(job); break;
    case 4: tile_rows<4>(job); break;
    case 5: tile_rows<5>(job); break;
    case 6: tile_rows<6>(job); break;
    case 7: tile_rows<7>(job); break;
    case 8: tile_rows<8>(job); break;
    case 9: tile_rows<9>(job); break;
    case 10: tile_rows<10>(job); break;
    case 11: tile_rows<11>(job); break;
    case 12: tile_rows<12>(job); break;
    case 13: tile_rows<13>(job); break;
    default: tile_rows<14>(job); break; // no format: magenta, as the per-texel path
    }
}

void pica_decode_slice(int slice, int slices) {
    const PendingDecode &d = g_pending;
    pica_decode_tiles(d.src, d.format, d.width, d.height, d.out, slice, slices);
}

// Returns 0 on every path, so the result does not tell a cleared picture from a decoded one.
int pica_texture_decode(uint32_t address, uint32_t format, uint32_t width, uint32_t height, PicaTexel *out) {
    if (width == 0 || height == 0)
        return 0;
    // Must come before the format comparison below, which would otherwise see the unused high
    // bits.
    format &= 15;
    uint64_t texels = static_cast<uint64_t>(width) * height;
    // Reads of odd sides reach the tiles that hold their last texels.
    uint64_t bytes = pica_texture_bytes(format, (width + 7) & ~7u, (height + 7) & ~7u);
    if (guest_range_clamp(address, bytes) < bytes) {
        // A texture not wholly in range becomes transparent black throughout, not a partial
        // decode.
        std::memset(out, 0, texels * sizeof(PicaTexel));
        return 0;
    }
    bool tiled = width % 8 == 0 && height % 8 == 0 && format < kPicaTexFormatCount;
    if (!tiled) {
        // The same flip as in tile_rows: output row 0 is the texture's last row.
        for (uint32_t r = 0; r < height; ++r)
            for (uint32_t c = 0; c < width; ++c)
                out[static_cast<uint64_t>(r) * width + c] = pica_texel_fetch(address, format, width, c, height - 1 - r);
        return 0;
    }
    const uint8_t *src = guest_base + address;
    if (texels < kPoolTexels) {
        pica_decode_tiles(src, format, width, height, out, 0, 1);
        return 0;
    }
    // A pool of one thread runs the one slice here.
    g_pending = {src, format, width, height, out};
    gpu_pool_run(pica_decode_slice);
    return 0;
}
