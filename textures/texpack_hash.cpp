// CityHash64 1.1 and the legacy texture image it hashes for older packs.
#include "textures/texpack_hash.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "gpu/pica/pica_texture.h"

namespace {

// Computes the two hashes that pack files are named by. CityHash64 picks a routine by length and,
// above 64 bytes, runs a loop over 64-byte blocks. texpack_legacy_hash first builds an untiled
// image with its rows turned over, one legacy_pixel at a time, and passes that to CityHash64. The
// same pixel routine serves the dump through texpack_legacy_texel. The results have to stay the
// same bit for bit, since the names of existing pack files depend on them.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

// Little-endian loads, as the published values assume; the host is
// little-endian like the guest.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "CityHash64 loads its words little-endian");

// memcpy allows any alignment; the hash reads words at odd offsets.
uint64_t fetch64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t fetch32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Shift 0 is handled apart because v << 64 is undefined.
uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }

uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

uint64_t hash_len16(uint64_t u, uint64_t v, uint64_t mul) {
    uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

uint64_t hash_len16(uint64_t u, uint64_t v) { return hash_len16(u, v, 0x9ddfea08eb382d69ULL); }

uint64_t hash_len0to16(const uint8_t *s, uint64_t len) {
    // The two reads overlap below length 16: with 10 bytes they cover 0-7 and 2-9, so each byte
    // counts and none past the end is read.
    if (len >= 8) {
        uint64_t mul = k2 + len * 2;
        uint64_t a = fetch64(s) + k2;
        uint64_t b = fetch64(s + len - 8);
        uint64_t c = rotate(b, 37) * mul + a;
        uint64_t d = (rotate(a, 25) + b) * mul;
        return hash_len16(c, d, mul);
    }
    if (len >= 4) {
        uint64_t mul = k2 + len * 2;
        uint64_t a = fetch32(s);
        return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        // First, middle and last byte cover lengths 1 to 3: indexes 0, 0, 0, then 0, 1, 1, then 0,
        // 1, 2.
        uint32_t y = static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[len >> 1]) << 8);
        uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(s[len - 1]) << 2);
        return shift_mix(y * k2 ^ z * k0) * k2;
    }
    return k2;
}

// Reads from both ends so that they overlap instead of overrunning: at length 17 they start at 0,
// 8, 9 and 1.
uint64_t hash_len17to32(const uint8_t *s, uint64_t len) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = fetch64(s) * k1;
    uint64_t b = fetch64(s + 8);
    uint64_t c = fetch64(s + len - 8) * mul;
    uint64_t d = fetch64(s + len - 16) * k2;
    return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

// The same scheme with eight reads: at length 33 they start at 0, 8, 16, 24 and at 1, 9, 17, 25.
uint64_t hash_len33to64(const uint8_t *s, uint64_t len) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = fetch64(s) * k2;
    uint64_t b = fetch64(s + 8);
    uint64_t c = fetch64(s + len - 24);
    uint64_t d = fetch64(s + len - 32);
    uint64_t e = fetch64(s + 16) * k2;
    uint64_t f = fetch64(s + 24) * 9;
    uint64_t g = fetch64(s + len - 8);
    uint64_t h = fetch64(s + len - 16) * mul;
    uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
    uint64_t v = ((a + g) ^ d) + f + 1;
    uint64_t w = __builtin_bswap64((u + v) * mul) + h;
    uint64_t x = rotate(e + f, 42) + c;
    uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    uint64_t z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

// Folds 32 bytes into two seeds with adds and rotates alone; the multiplying is left to
// CityHash64's loop.
std::pair<uint64_t, uint64_t> weak_hash32(const uint8_t *s, uint64_t a, uint64_t b) {
    uint64_t w = fetch64(s), x = fetch64(s + 8), y = fetch64(s + 16), z = fetch64(s + 24);
    a += w;
    b = rotate(b + a + z, 21);
    uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

} // namespace

uint64_t CityHash64(const void *data, uint64_t len) {
    const uint8_t *s = static_cast<const uint8_t *>(data);
    if (len <= 16)
        return hash_len0to16(s, len);
    if (len <= 32)
        return hash_len17to32(s, len);
    if (len <= 64)
        return hash_len33to64(s, len);

    uint64_t x = fetch64(s + len - 40);
    uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
    uint64_t z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
    std::pair<uint64_t, uint64_t> v = weak_hash32(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = weak_hash32(s + len - 32, y + k1, x);
    x = x * k1 + fetch64(s);
    // The loop eats whole 64-byte blocks; the tail was folded in above.
    uint64_t left = (len - 1) & ~static_cast<uint64_t>(63);
    // left is at least 64 here, as len is over 64. Lengths 65 and 128 both run one block and 129
    // runs two; the second block of 128 is read only as the tail.
    do {
        x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
        y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + fetch64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        v = weak_hash32(s, v.second * k1, x + w.first);
        w = weak_hash32(s + 32, z + w.second, y + fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        left -= 64;
    } while (left != 0);
    return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z, hash_len16(v.second, w.second) + x);
}

TexpackRgb etc1_decode_block(uint64_t block, uint32_t x, uint32_t y) {
    // x and y wrap within the 4x4 block, so 5 reads column 1. Red is the texel's low byte.
    PicaTexel t = etc_pixel(etc_prepare(block), x & 3, y & 3);
    return {static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t >> 16)};
}

namespace {

// Each entry spreads the three bits of its index over alternate places: x 5 gives 17, y 3 gives
// 10, and their sum 27 is the texel's place in the tile.
constexpr uint8_t kMortonX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr uint8_t kMortonY[8] = {0, 2, 8, 10, 32, 34, 40, 42};

// Bytes per pixel of the legacy image: formats 0-4 keep their stored texel.
uint32_t legacy_bytes_per_pixel(int32_t format) {
    static constexpr uint8_t kBytes[14] = {4, 3, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    return kBytes[format];
}

void put_rgba(uint8_t *out, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    out[0] = static_cast<uint8_t>(r);
    out[1] = static_cast<uint8_t>(g);
    out[2] = static_cast<uint8_t>(b);
    out[3] = static_cast<uint8_t>(a);
}

// Texel (x, y) of one tile (y as stored) into its legacy pixel.
void legacy_pixel(const uint8_t *tile, int32_t format, uint32_t x, uint32_t y, uint8_t *out) {
    if (format == 12 || format == 13) {
        uint32_t block_bytes = format == 12 ? 8 : 16;
        // A tile holds four 4x4 blocks, left to right and then down: x 5, y 2 is in block 1 and x
        // 1, y 6 in block 2.
        const uint8_t *block = tile + ((y / 4) * 2 + x / 4) * block_bytes;
        uint32_t bx = x % 4, by = y % 4;
        uint32_t alpha = 255;
        if (format == 13) {
            // The alpha word comes before the colour block and runs down the columns: bx 2, by 1
            // is nibble 9, bits 36 to 39. Times 17 takes 15 to 255.
            alpha = static_cast<uint32_t>(fetch64(block) >> (4 * (4 * bx + by)) & 15) * 17;
            block += 8;
        }
        TexpackRgb c = etc1_decode_block(fetch64(block), bx, by);
        put_rgba(out, c.r, c.g, c.b, alpha);
        return;
    }
    uint32_t m = kMortonX[x] + kMortonY[y];
    uint32_t bits = pica_texture_bits(static_cast<uint32_t>(format));
    if (bits == 4) {
        // Two texels share a byte, the even one in the low half: m 5 is the high half of byte 2.
        uint32_t nibble = (m & 1 ? tile[m / 2] >> 4 : tile[m / 2] & 15) * 17u;
        if (format == 10)
            put_rgba(out, nibble, nibble, nibble, 255);
        else
            put_rgba(out, 0, 0, 0, nibble);
        return;
    }
    const uint8_t *p = tile + m * (bits / 8);
    switch (format) {
    case 5:
        put_rgba(out, p[1], p[1], p[1], p[0]);
        break;
    case 6:
        put_rgba(out, p[1], p[0], 0, 255);
        break;
    case 7:
        put_rgba(out, p[0], p[0], p[0], 255);
        break;
    case 8:
        put_rgba(out, 0, 0, 0, p[0]);
        break;
    case 9: {
        uint32_t i = (p[0] >> 4) * 17u;
        put_rgba(out, i, i, i, (p[0] & 15) * 17u);
        break;
    }
    default:
        // The stored size has to match legacy_bytes_per_pixel, the step between pixels, or
        // neighbours would overlap or leave gaps.
        std::memcpy(out, p, bits / 8);
        break;
    }
}

} // namespace

uint64_t texpack_legacy_hash(const uint8_t *data, uint32_t width, uint32_t height, int32_t format) {
    // The format has to be 0 to 13 already, because it indexes a 14-entry table without a test.
    uint32_t bpp = legacy_bytes_per_pixel(format);
    uint64_t size = uint64_t{width} * height * bpp;
    if (size > SIZE_MAX)
        return 0;
    // Zeroed: rows and columns outside whole tiles stay 0.
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[size]());
    if (!image && size)
        return 0;
    if (width >= 8 && height >= 8) {
        uint64_t tile_bytes = 64ull * pica_texture_bits(static_cast<uint32_t>(format)) / 8;
        uint32_t tiles_x = width / 8, tiles_y = height / 8;
        for (uint32_t ty = 0; ty < tiles_y; ty++)
            for (uint32_t tx = 0; tx < tiles_x; tx++) {
                const uint8_t *tile = data + (uint64_t{ty} * tiles_x + tx) * tile_bytes;
                for (uint32_t y = 0; y < 8; y++) {
                    // Turns the rows over: at height 64 the first stored row goes to row 63 and
                    // the last to row 0.
                    uint64_t row = height - 1 - (8 * ty + y);
                    uint8_t *line = image.get() + row * width * bpp;
                    for (uint32_t x = 0; x < 8; x++)
                        legacy_pixel(tile, format, x, y, line + (8ull * tx + x) * bpp);
                }
            }
    }
    return CityHash64(image.get(), size);
}

uint64_t texpack_legacy_hash_checked(const uint8_t *data, uint32_t width, uint32_t height, int32_t format) {
    // Keeps a format outside the table from reaching the unchecked routine; 0 is also what that
    // one returns when memory runs out.
    if (format < 0 || format > 13)
        return 0;
    return texpack_legacy_hash(data, width, height, format);
}

// Formats 5 to 13 fill all four bytes with RGBA8; lower ones leave the raw stored texel in out.
void texpack_legacy_texel(const uint8_t *tile, int32_t format, uint32_t x, uint32_t y, uint8_t out[4]) {
    legacy_pixel(tile, format, x, y, out);
}
