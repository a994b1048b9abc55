// Texel fetch and whole-texture decode against a reference decoder written
// here from the format facts, ETC1 against etc1tool, and large decodes on the
// GPU worker pool against one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pica/gpu_pool.h"
#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "support/harness.h"

namespace {

// The fixture tests copy their texture here with put() and pass this same guest address to the
// decoder.
constexpr uint32_t kTex = 0x14200000; // FCRAM

// Base for the tests that decode from guest memory. A texture goes in through put(), the decoder
// reads it by guest address, and TearDown zeroes the range the test wrote, so the next test starts
// from zero bytes at kTex.
struct PicaTexture : testing::Test {
    void SetUp() override { ASSERT_EQ(guest_memory_reserve(), 0); }
    void TearDown() override { std::memset(guest_base + kTex, 0, used); }
    // Copies without clearing, so a shorter texture leaves the tail of the one before it behind
    // it. A test that decodes more bytes than it puts would read that tail.
    void put(const std::vector<uint8_t> &bytes) {
        std::memcpy(guest_base + kTex, bytes.data(), bytes.size());
        used = std::max(used, bytes.size());
    }
    // The largest size put so far, not the last one: after puts of 256, 512 and 8 bytes TearDown
    // still has to clear 512. googletest builds a new fixture for each test, so it starts at 0
    // again.
    size_t used = 0;
};

// Red is the lowest byte and alpha the highest. The channels aren't masked, so a value above 255
// would spill into the next channel; callers pass 0-255.
uint32_t pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// Morton index by walking the three bit pairs.
uint32_t ref_morton(uint32_t x, uint32_t y) {
    // Bits of x go to the even positions and bits of y to the odd ones, for coordinates 0-7. For x
    // = 3, y = 5 the x bits give 1 + 4 and the y bits give 2 + 32, so the index is 39.
    uint32_t m = 0;
    for (int bit = 0; bit < 3; ++bit) {
        m |= ((x >> bit) & 1u) << (2 * bit);
        m |= ((y >> bit) & 1u) << (2 * bit + 1);
    }
    return m;
}

// Indexed by format number, so callers must deal with formats 14 and 15 before they look here. The
// two ETC1 entries are averages: a 4x4 block of 8 bytes is 4 bits a texel, and 16 bytes with alpha
// is 8.
const int kBitsPerTexel[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};

// ETC1 from the published block: bytes b[0..7] in the published order.
uint32_t ref_etc1(const uint8_t b[8], int px, int py) {
    // A row is picked by the table number and a column by the two index bits, high bit first.
    // Columns 0 and 1 therefore add, and 2 and 3 subtract: index 2 in table 0 is -2.
    static const int mods[8][4] = {{2, 8, -2, -8},     {5, 17, -5, -17},   {9, 29, -9, -29},
                                   {13, 42, -13, -42}, {18, 60, -18, -60}, {24, 80, -24, -80},
                                   {33, 106, -33, -106}, {47, 183, -47, -183}};
    bool diff = b[3] & 2, flip = b[3] & 1;
    // The flip bit turns the split: set, the sub-blocks are rows 0-1 and 2-3; clear, they are
    // columns 0-1 and 2-3.
    int second = flip ? py >= 2 : px >= 2;
    int col[3];
    for (int c = 0; c < 3; ++c) {
        if (diff) {
            int base = b[c] >> 3;
            // A three-bit two's complement number: 3 stays 3, 4 becomes -4 and 7 becomes -1.
            int delta = b[c] & 7;
            if (delta > 3)
                delta -= 8;
            int v = second ? base + delta : base;
            // For 31 this is 248 + 7 = 255. For a negative v the sum and the OR differ: -4 gives
            // -32 + -1 = -33 here but -32 | -1 = -1 below, and the rows of the out-of-range test
            // expect the OR.
            col[c] = (v << 3) + (v >> 2); // the low bits don't overlap for 0-31
            if (v < 0 || v > 31)
                col[c] = v * 8 | v >> 2;
        } else {
            // Individual mode has a separate 4-bit colour for each half, the high nibble for the
            // first. Repeating the nibble is the same as multiplying by 17.
            int v = second ? (b[c] & 15) : (b[c] >> 4);
            col[c] = v << 4 | v;
        }
    }
    // The first half's table sits in bits 5-7 and the second's in bits 2-4. Control 0xE2 means
    // table 7 for the first half and table 0 for the second.
    int table = second ? (b[3] >> 2) & 7 : (b[3] >> 5) & 7;
    // Pixels are numbered down the columns, so (2, 0) is pixel 8. Its low index bit is bit 8 of
    // the word and its high one bit 24, which is bit 0 of b[4].
    int p = px * 4 + py;
    uint32_t idx_word = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    int msb = (idx_word >> (p + 16)) & 1, lsb = (idx_word >> p) & 1;
    int m = mods[table][msb * 2 + lsb];
    uint32_t out[3];
    // The clamp comes after the modifier, so a colour outside 0-255 can still be pulled back into
    // range by it. It also keeps negative sums out of pack().
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<uint32_t>(std::clamp(col[c] + m, 0, 255));
    // Alpha is left 0 for the caller to OR in, as it isn't part of the colour block.
    return pack(out[0], out[1], out[2], 0);
}

// Texel (x, y) of a texture held in `mem`.
uint32_t ref_texel(const std::vector<uint8_t> &mem, int fmt, uint32_t w, uint32_t x, uint32_t y) {
    // This must come before any use of kBitsPerTexel, which has no entry for these formats. No
    // memory is read for them.
    if (fmt >= 14)
        return pack(255, 0, 255, 255);
    if (fmt >= 12) {
        // Tiles run left to right, then by rows of 8, with four blocks to a tile. Inside a tile
        // the blocks go left, right, then the next pair: texel (5, 6) is in block 3.
        uint32_t tile = (y / 8) * (w / 8) + x / 8;
        uint32_t sub = (x % 8) / 4 + 2 * ((y % 8) / 4);
        size_t bs = fmt == 12 ? 8 : 16;
        size_t at = (tile * 4 + sub) * bs;
        uint32_t alpha = 255;
        if (fmt == 13) {
            // The alpha word is little-endian and comes before the colour block. Its nibbles
            // follow the same column order as the colour indices: pixel (1, 2) is nibble 6, bits
            // 24-27. Times 17 spreads 0-15 over 0-255.
            uint64_t aw = 0;
            for (int i = 7; i >= 0; --i)
                aw = aw << 8 | mem[at + i];
            alpha = ((aw >> (4 * (4 * (x % 4) + y % 4))) & 15) * 17;
            at += 8;
        }
        uint8_t pub[8];
        // The colour block lies in memory as one reversed 8-byte word, while ref_etc1 takes the
        // published order, so byte 7 becomes byte 0.
        for (int i = 0; i < 8; ++i)
            pub[i] = mem[at + 7 - i];
        return ref_etc1(pub, x % 4, y % 4) | alpha << 24;
    }
    uint32_t tiles_per_row = w / 8;
    uint32_t index = ((y / 8) * tiles_per_row + (x / 8)) * 64 + ref_morton(x % 8, y % 8);
    // With such a width the raw width is the stride, not a whole number of tiles. In a texture 12
    // wide, the tile at y = 8 starts at texel 8 * 12 = 96. For multiples of 8 both formulas give
    // the same index.
    if (w % 8)
        index = (y - y % 8) * w + (x - x % 8) * 8 + ref_morton(x % 8, y % 8);
    // In the 4-bit formats two texels share a byte: texels 4 and 5 both give offset 2, and the
    // parity of the index then picks the nibble.
    size_t off = size_t(index) * kBitsPerTexel[fmt] / 8;
    const uint8_t *p = &mem[off];
    // The second byte is read only for formats that have one. The last texel of an 8-bit texture
    // is the last byte of mem, so an unconditional p[1] would run past the vector.
    uint32_t h = p[0] | (kBitsPerTexel[fmt] >= 16 ? uint32_t(p[1]) << 8 : 0);
    // The division truncates, which isn't the same as repeating the bits: 4 becomes 1020 / 31 =
    // 32, where replication would give 33. A decoder that replicates fails the comparisons.
    auto e5 = [](uint32_t v) { return v * 255 / 31; };
    auto e6 = [](uint32_t v) { return v * 255 / 63; };
    uint32_t nib = (index % 2) ? p[0] >> 4 : p[0] & 15;
    // Channels are listed from the highest byte or bits down, since alpha, where stored, is
    // lowest. The default is format 11 alone, as 12 and up have returned by now.
    switch (fmt) {
    case 0: return pack(p[3], p[2], p[1], p[0]);
    case 1: return pack(p[2], p[1], p[0], 255);
    case 2: return pack(e5(h >> 11), e5((h >> 6) & 31), e5((h >> 1) & 31), (h & 1) * 255);
    case 3: return pack(e5(h >> 11), e6((h >> 5) & 63), e5(h & 31), 255);
    case 4: return pack((h >> 12) * 17, ((h >> 8) & 15) * 17, ((h >> 4) & 15) * 17, (h & 15) * 17);
    case 5: return pack(p[1], p[1], p[1], p[0]);
    case 6: return pack(p[1], p[0], 0, 255);
    case 7: return pack(p[0], p[0], p[0], 255);
    case 8: return pack(0, 0, 0, p[0]);
    case 9: return pack((p[0] >> 4) * 17, (p[0] >> 4) * 17, (p[0] >> 4) * 17, (p[0] & 15) * 17);
    case 10: return pack(nib * 17, nib * 17, nib * 17, 255);
    default: return pack(0, 0, 0, nib * 17);
    }
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failing texture can be made
    // again from its seed.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

size_t texture_size(int fmt, uint32_t w, uint32_t h) {
    // Sides are rounded up to whole tiles because the texels of a partial tile are spread over its
    // 64 places. A 12x20 texture needs the bytes of 16x24. The magenta formats get a token 64
    // bytes.
    uint32_t pw = (w + 7) & ~7u, ph = (h + 7) & ~7u;
    return fmt >= 14 ? 64 : size_t(pw) * ph * kBitsPerTexel[fmt] / 8;
}

// Expected values here are written out by hand and don't go through ref_texel, so they hold
// independently of the reference decoder.
TEST_F(PicaTexture, EdgeRows) {
    // RGBA8 stored A, B, G, R; texel (0, 0) is output row 7.
    std::vector<uint8_t> rgba8(8 * 8 * 4, 0);
    rgba8[0] = 0x11, rgba8[1] = 0x22, rgba8[2] = 0x33, rgba8[3] = 0x44;
    put(rgba8);
    std::vector<uint32_t> out(64);
    pica_texture_decode(kTex, 0, 8, 8, out.data());
    EXPECT_EQ(out[7 * 8 + 0], pack(0x44, 0x33, 0x22, 0x11));
    EXPECT_EQ(pica_texel_fetch(kTex, 0, 8, 0, 0), pack(0x44, 0x33, 0x22, 0x11));

    // I8 holding its own index: texel (x, y) reads the index it lives at.
    std::vector<uint8_t> ramp(16 * 16);
    // 16 x 16 is 256 texels, so each index fits its byte exactly once and the value read names the
    // texel's place in memory.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint8_t>(i);
    put(ramp);
    // At width 16 there are two tiles to a row, so (8, 0) opens tile 1 at index 64 and (0, 8)
    // opens tile 2 at 128. The other rows stay within the first tile.
    struct Row {
        uint32_t x, y, index;
    } rows[] = {{1, 0, 1}, {0, 1, 2}, {7, 7, 63}, {8, 0, 64}, {0, 8, 128}, {2, 0, 4}, {0, 2, 8}};
    for (const Row &r : rows)
        EXPECT_EQ(pica_texel_fetch(kTex, 7, 16, r.x, r.y) & 0xFF, r.index) << r.x << "," << r.y;

    // One texel of row y = 0 in a texture 8 wide, with the few bytes that decide it. The bytes are
    // in memory order, so 0x41, 0x08 is the halfword 0x0841.
    struct Pixel {
        int fmt;
        std::vector<uint8_t> bytes;
        uint32_t x, expect;
    } pixels[] = {
        {3, {0xFF, 0xFF}, 0, pack(255, 255, 255, 255)},
        {3, {0x41, 0x08}, 0, pack(8, 8, 8, 255)},
        {2, {0x09, 0x21}, 0, pack(32, 32, 32, 255)},   // R = G = B = 4, A = 1
        {3, {0x00, 0x02}, 0, pack(0, 64, 0, 255)},     // G = 16
        {10, {0xA3}, 0, pack(0x33, 0x33, 0x33, 255)},  // even index: low nibble
        {10, {0xA3}, 1, pack(0xAA, 0xAA, 0xAA, 255)},  // odd index: high nibble
        {11, {0xA3}, 1, pack(0, 0, 0, 0xAA)},
        {6, {0x12, 0x34}, 0, pack(0x34, 0x12, 0, 255)}, // green then red
        {5, {0x12, 0x34}, 0, pack(0x34, 0x34, 0x34, 0x12)},
        {14, {0}, 3, pack(255, 0, 255, 255)},
        {15, {0}, 0, pack(255, 0, 255, 255)},
    };
    for (const Pixel &p : pixels) {
        // The 512 zero bytes also overwrite the 256-byte ramp left from above, so only the row's
        // own bytes are nonzero.
        std::vector<uint8_t> buf(512, 0);
        std::copy(p.bytes.begin(), p.bytes.end(), buf.begin());
        put(buf);
        EXPECT_EQ(pica_texel_fetch(kTex, p.fmt, 8, p.x, 0), p.expect) << "format " << p.fmt;
    }

    // Format 14 through the per-texel path.
    std::vector<uint32_t> magenta(64, 0);
    pica_texture_decode(kTex, 14, 8, 8, magenta.data());
    for (uint32_t v : magenta)
        ASSERT_EQ(v, pack(255, 0, 255, 255));
}

TEST_F(PicaTexture, EveryFormatMatchesTheReference) {
    // Whole-tile sizes, sides that aren't multiples of 8, sides smaller than a tile, and a pair
    // around the pool's limit: 120x128 is 15360 texels and 128x128 is 16384.
    struct Size {
        uint32_t w, h;
    } sizes[] = {{8, 8}, {16, 8}, {8, 24}, {64, 32}, {256, 16}, {4, 4}, {12, 20}, {1, 3}, {120, 128}, {128, 128}};
    uint32_t seed = 1;
    for (int fmt = 0; fmt < 16; ++fmt)
        for (const Size &s : sizes) {
            // A new seed for each format and size, with the padding of partial tiles filled too,
            // so a read from the wrong place in the tile gives random bytes and not zeros.
            std::vector<uint8_t> mem = random_bytes(texture_size(fmt, s.w, s.h), seed++);
            put(mem);
            // A fill that isn't zero makes a texel the decoder skipped stand out from one it
            // decoded as black and transparent.
            std::vector<uint32_t> out(size_t(s.w) * s.h, 0xDEADBEEF);
            ASSERT_EQ(pica_texture_decode(kTex, fmt, s.w, s.h, out.data()), 0);
            for (uint32_t r = 0; r < s.h; ++r)
                for (uint32_t c = 0; c < s.w; ++c) {
                    // The image comes out upside down: output row r holds texture row h - 1 - r.
                    // Both the single fetch and the whole decode are held to the same reference
                    // value.
                    uint32_t want = ref_texel(mem, fmt, s.w, c, s.h - 1 - r);
                    ASSERT_EQ(pica_texel_fetch(kTex, fmt, s.w, c, s.h - 1 - r), want)
                        << "format " << fmt << " " << s.w << "x" << s.h << " at " << c << "," << s.h - 1 - r;
                    ASSERT_EQ(out[size_t(r) * s.w + c], want)
                        << "format " << fmt << " " << s.w << "x" << s.h << " row " << r << " column " << c;
                }
        }
}

TEST_F(PicaTexture, TileDecoderEqualsPerTexelPathAndSlices) {
    // Calls the tile decoder directly, which works only for whole tiles, hence sides that are
    // multiples of 8. Heights 136 and 200 are 17 and 25 tile rows, which four slices can't share
    // evenly, and height 8 is a single tile row.
    for (int fmt = 0; fmt < 16; ++fmt) // 14 and 15: magenta both ways
        for (auto [w, h] : {std::pair{8u, 8u}, {256u, 256u}, {40u, 8u}, {8u, 136u}, {96u, 200u}}) {
            std::vector<uint8_t> mem = random_bytes(texture_size(fmt, w, h), 100u + fmt + w);
            put(mem);
            std::vector<uint32_t> per_texel(size_t(w) * h), one(size_t(w) * h), four(size_t(w) * h);
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c)
                    per_texel[size_t(r) * w + c] = pica_texel_fetch(kTex, fmt, w, c, h - 1 - r);
            pica_decode_tiles(guest_base + kTex, fmt, w, h, one.data(), 0, 1);
            std::vector<std::thread> threads;
            // The four slices write into one vector at the same time, so they must cover the image
            // without overlapping. The slice number is captured by value because the loop changes
            // it while the threads run.
            for (int s = 0; s < 4; ++s)
                threads.emplace_back([&, s] { pica_decode_tiles(guest_base + kTex, fmt, w, h, four.data(), s, 4); });
            // All slices must be done before the image is compared, and before the vectors that
            // the threads hold by reference go away.
            for (auto &t : threads)
                t.join();
            ASSERT_EQ(one, per_texel) << "format " << fmt << " " << w << "x" << h;
            ASSERT_EQ(four, per_texel) << "format " << fmt << " " << w << "x" << h;
        }
}

// Both sizes read the same tile, and the 4x4 one sees only its first quarter. The formats cover
// 32, 16, 8 and 4 bits a texel and both block formats.
TEST_F(PicaTexture, SmallTextureIsTheCornerOfTheLargerOne) {
    for (int fmt : {0, 3, 7, 10, 12, 13}) {
        std::vector<uint8_t> mem = random_bytes(texture_size(fmt, 8, 8), 7u + fmt);
        put(mem);
        std::vector<uint32_t> small(16), large(64);
        pica_texture_decode(kTex, fmt, 4, 4, small.data());
        pica_texture_decode(kTex, fmt, 8, 8, large.data());
        // The flip uses each image's own height, so texel (0, 0) is entry 12 of the small image
        // and entry 56 of the large one.
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                EXPECT_EQ(small[(3 - y) * 4 + x], large[(7 - y) * 8 + x]) << "format " << fmt;
    }
}

TEST_F(PicaTexture, EmptyAndOutOfRangeTextures) {
    // A marker that neither call with a zero side may touch; the out-of-range call afterwards must
    // replace all of it.
    std::vector<uint32_t> out(64, 0x12345678);
    pica_texture_decode(kTex, 0, 0, 8, out.data());
    pica_texture_decode(kTex, 0, 8, 0, out.data());
    EXPECT_EQ(out[0], 0x12345678u);
    // A texture running past the top of the guest space reads nothing.
    pica_texture_decode(0xFFFFFF80u, 0, 8, 8, out.data());
    // The 256 bytes cross 2^32 after 128, so the first 32 texels still have addresses in the
    // space. They must be 0 as well as the rest.
    for (uint32_t v : out)
        ASSERT_EQ(v, 0u);
}

TEST_F(PicaTexture, Etc1QuartersAndDifferentialOutsideRange) {
    // Four solid blocks in individual mode, colours 1..4 x 17, modifier +2.
    std::vector<uint8_t> mem(32, 0);
    for (int n = 0; n < 4; ++n) {
        // Both nibbles are equal, so the two halves of a block have the same colour. Control and
        // index bytes of 0 mean individual mode, table 0, index 0: 17 + 2 = 19 for the first
        // block.
        uint8_t v = static_cast<uint8_t>((n + 1) * 0x11);
        uint8_t pub[8] = {v, v, v, 0, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i)
            mem[n * 8 + i] = pub[7 - i];
    }
    put(mem);
    std::vector<uint32_t> out(64);
    pica_texture_decode(kTex, 12, 8, 8, out.data());
    // Undoes the vertical flip, so the four checks below can name texels by texture coordinates.
    // They hit blocks 0 to 3 in memory order.
    auto at = [&](uint32_t x, uint32_t y) { return out[(7 - y) * 8 + x] & 0xFF; };
    EXPECT_EQ(at(0, 0), 17u + 2);
    EXPECT_EQ(at(5, 1), 34u + 2);
    EXPECT_EQ(at(2, 6), 51u + 2);
    EXPECT_EQ(at(7, 7), 68u + 2);

    // Differential second colours outside 0-31 are replicated as they are
    // and clamped after the modifier (etc1tool wraps them instead).
    struct Row {
        uint8_t base_delta; // 5-bit base, 3-bit delta
        uint8_t control;    // tables, diff, flip
        uint8_t idx_msb;    // high index bits of pixels 15..8 (bit 0: pixel (2, 0))
        uint32_t second;    // red of pixel (2, 0), in the second sub-block
    } rows[] = {
        {0x04, 0xE2, 0x00, 1},   // 0 - 4 = -4 becomes -32 | -1 = -1; table 0, +2
        {0x04, 0xFE, 0x00, 46},  // the same with table 7: -1 + 47
        {0xFB, 0x02, 0x00, 255}, // 31 + 3 = 34 becomes 280; + 2, clamped
        {0xFB, 0x02, 0x01, 255}, // index 2 (-2): 278, clamped
        {0x0C, 0x02, 0x01, 0},   // 1 - 4 = -3 becomes -24 | -1 = -1; -2, clamped
    };
    for (const Row &r : rows) {
        // The low index bytes are 0, so pixel (2, 0) has index 0 or 2 depending on bit 0 of
        // idx_msb. All three channels get the same base and delta, which is why red alone is
        // compared.
        uint8_t pub[8] = {r.base_delta, r.base_delta, r.base_delta, r.control, r.idx_msb, 0, 0, 0};
        std::vector<uint8_t> block(8);
        for (int i = 0; i < 8; ++i)
            block[i] = pub[7 - i];
        put(block);
        // One 8-byte block is enough although the width says 8: texel (2, 0) lies in the first
        // block of the tile.
        uint32_t red = pica_texel_fetch(kTex, 12, 8, 2, 0) & 0xFF;
        EXPECT_EQ(red, r.second) << std::hex << int(r.base_delta) << " " << int(r.control);
        EXPECT_EQ(red, ref_etc1(pub, 2, 0) & 0xFF);
    }
}

// A PKM file of the blocks (published byte order) for a w x h picture.
std::vector<uint8_t> pkm(uint32_t w, uint32_t h, const std::vector<std::array<uint8_t, 8>> &blocks) {
    std::vector<uint8_t> f = {'P', 'K', 'M', ' ', '1', '0', 0, 0};
    // Big-endian padded width and height, then the real ones. Both pairs are the same here, so w
    // and h must be multiples of 4.
    for (uint32_t v : {w, h, w, h}) {
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v));
    }
    for (const auto &b : blocks)
        f.insert(f.end(), b.begin(), b.end());
    return f;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next command opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}
std::vector<uint8_t> read_file(const std::string &path) {
    // A file that can't be opened gives an empty vector; the size checks after each read in the
    // test turn that into a failure.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// True only when the command exits with status 0. It goes through the shell, so the builtin
// "command -v" works as a test for an installed tool.
bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Ends in a space so that arguments can be appended directly. Given a PNG and a raw name it writes
// plain RGB bytes; with --write and a size it goes the other way.
const std::string kPng = std::string("python3 ") + KORDYN_SOURCE_DIR + "/tests/support/png_to_rgb.py ";

// The blocks in raster order into 3DS tiles, alpha words before each when
// alphas is not empty.
std::vector<uint8_t> to_tiles(uint32_t w, uint32_t h, const std::vector<std::array<uint8_t, 8>> &blocks,
                              const std::vector<uint64_t> &alphas) {
    std::vector<uint8_t> mem;
    // Only whole tiles are written, so w and h must be multiples of 8.
    for (uint32_t ty = 0; ty < h / 8; ++ty)
        for (uint32_t tx = 0; tx < w / 8; ++tx)
            for (uint32_t n = 0; n < 4; ++n) {
                uint32_t bx = tx * 2 + n % 2, by = ty * 2 + n / 2;
                // k is the block's place in raster order, which indexes both blocks and alphas. At
                // width 32, tile (1, 0) with n = 2 is block column 2, row 1, so k = 1 * 8 + 2 =
                // 10.
                size_t k = size_t(by) * (w / 4) + bx;
                if (!alphas.empty())
                    for (int i = 0; i < 8; ++i)
                        mem.push_back(static_cast<uint8_t>(alphas[k] >> (8 * i)));
                for (int i = 7; i >= 0; --i)
                    mem.push_back(blocks[k][i]);
            }
    return mem;
}

TEST_F(PicaTexture, Etc1AgainstEtc1tool) {
    // Under CI a missing tool is a failure, so such a run can't pass with this comparison left
    // out; elsewhere the test is skipped.
    if (!run("command -v etc1tool")) {
        if (std::getenv("CI"))
            FAIL() << "etc1tool is not installed: tools/install-deps installs it";
        GTEST_SKIP() << "etc1tool is not installed (tools/install-deps)";
    }
    kdtest::TempTree tree;
    const std::string dir = tree.path() + "/";
    // 8 x 6 blocks, or 4 x 3 tiles. The sides are multiples of 8 as to_tiles needs, and unequal,
    // so swapped axes don't go unnoticed.
    const uint32_t w = 32, h = 24;
    std::mt19937 rng(29);

    // Random blocks whose differential second colour stays in 0-31, then
    // blocks etc1tool made from an asymmetric picture.
    std::vector<std::array<uint8_t, 8>> random_blocks;
    for (uint32_t k = 0; k < (w / 4) * (h / 4); ++k) {
        std::array<uint8_t, 8> b;
        for (auto &v : b)
            v = static_cast<uint8_t>(rng());
        // Only differential blocks have a delta that can leave 0-31. There etc1tool and the
        // decoder disagree, so 0xFB (31 + 3 = 34) is changed to 0xF8, where both halves are 31.
        if (b[3] & 2)
            for (int c = 0; c < 3; ++c) {
                int base = b[c] >> 3, d = b[c] & 7;
                int sd = d > 3 ? d - 8 : d;
                if (base + sd < 0 || base + sd > 31)
                    b[c] = static_cast<uint8_t>(base << 3); // delta 0
            }
        random_blocks.push_back(b);
    }
    std::vector<uint8_t> picture(w * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &picture[(y * w + x) * 3];
            bool inside = x < 20 && y < 8 + x / 2; // a slanted shape in one corner
            p[0] = static_cast<uint8_t>(inside ? 230 : x * 7);
            p[1] = static_cast<uint8_t>(y * 10);
            p[2] = static_cast<uint8_t>((x * y) & 0xFF);
        }
    write_file(dir + "pic.raw", picture);
    ASSERT_TRUE(run(kPng + "--write 32 24 " + dir + "pic.raw " + dir + "pic.png"));
    ASSERT_TRUE(run("etc1tool " + dir + "pic.png --encode -o " + dir + "pic.pkm"));
    std::vector<uint8_t> made = read_file(dir + "pic.pkm");
    // 16 header bytes and 48 blocks of 8 make 400. This also catches a file that couldn't be read.
    ASSERT_EQ(made.size(), 16 + (w / 4) * (h / 4) * 8u);
    std::vector<std::array<uint8_t, 8>> encoded_blocks;
    for (size_t k = 16; k < made.size(); k += 8) {
        std::array<uint8_t, 8> b;
        std::copy(made.begin() + long(k), made.begin() + long(k) + 8, b.begin());
        encoded_blocks.push_back(b);
    }

    for (const auto *blocks : {&random_blocks, &encoded_blocks}) {
        // The same blocks take two routes: as a PKM file through etc1tool to a PNG and raw RGB,
        // and below as 3DS tiles through the decoder. The raw RGB has the top row first.
        write_file(dir + "in.pkm", pkm(w, h, *blocks));
        ASSERT_TRUE(run("etc1tool " + dir + "in.pkm --decode -o " + dir + "out.png"));
        ASSERT_TRUE(run(kPng + dir + "out.png " + dir + "out.raw"));
        std::vector<uint8_t> oracle = read_file(dir + "out.raw");
        ASSERT_EQ(oracle.size(), size_t(w) * h * 3);

        // One random word for each block, in the raster order that to_tiles and the alpha check
        // below both use.
        std::vector<uint64_t> alphas;
        for (size_t k = 0; k < blocks->size(); ++k)
            alphas.push_back(uint64_t(rng()) << 32 | rng());
        for (int fmt : {12, 13}) {
            put(to_tiles(w, h, *blocks, fmt == 13 ? alphas : std::vector<uint64_t>{}));
            std::vector<uint32_t> out(w * h);
            pica_texture_decode(kTex, fmt, w, h, out.data());
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t v = out[(h - 1 - y) * w + x]; // flipped back: memory row y
                    const uint8_t *o = &oracle[(y * w + x) * 3];
                    ASSERT_EQ(v & 0xFFFFFF, pack(o[0], o[1], o[2], 0))
                        << "format " << fmt << " at " << x << "," << y;
                    // The alpha is worked out from the word itself, since etc1tool gives only
                    // colour. Format 12 has no alpha words in memory and must come out opaque.
                    uint64_t aw = alphas[(y / 4) * (w / 4) + x / 4];
                    uint32_t a = fmt == 12 ? 255 : ((aw >> (4 * (4 * (x % 4) + y % 4))) & 15) * 17;
                    ASSERT_EQ(v >> 24, a);
                }
        }
    }
}

// The whole-texture decode on the GPU worker pool: which textures go to the
// pool, seen in the pool's own job generation, and that the pool's image is
// the one-thread image, texel for texel. The pool's size is fixed for a
// process, so each size runs in a child.
constexpr uint32_t kPoolTex = 0x14400000; // FCRAM, apart from the fixture's
// Fills the output before a decode: left inside the image it shows a skipped texel, and changed in
// the guard words it shows a write past the end.
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr size_t kGuard = 16; // words past the image that nothing may write

struct PoolRow {
    uint32_t format, width, height;
    bool pool; // decoded by the pool when it has more than one thread
};

// 16384 texels and up with sides that are multiples of 8 go to the pool;
// tile rows that no slice count divides, one tile column, one tile row.
std::vector<PoolRow> pool_rows() {
    std::vector<PoolRow> out;
    // The limit is tested from both sides: 128x128 and 16x1024 are exactly 16384 texels, while
    // 2040x8 is 16320, one tile short.
    const struct {
        uint32_t width, height;
        bool pool;
    } sizes[] = {{128, 128, true}, {120, 128, false}, {256, 256, true}, {256, 64, true},  {64, 256, true},
                 {200, 96, true},  {96, 200, true},   {136, 248, true}, {16, 1024, true}, {2040, 8, false},
                 {8, 256, false},  {256, 8, false},   {64, 255, false}};
    for (uint32_t format = 0; format < kPicaTexFormatCount; ++format)
        for (const auto &s : sizes)
            out.push_back({format, s.width, s.height, s.pool});
    // The per-texel path, whatever the size.
    out.push_back({3, 130, 130, false});
    // Big enough and made of whole tiles, so only the format number keeps these two off the pool.
    out.push_back({14, 128, 128, false});
    out.push_back({15, 256, 256, false});
    return out;
}

// The one-thread image: the tile decoder as slice 0 of 1, or the per-texel
// fetch where the tile decoder does not apply.
std::vector<PicaTexel> one_thread(const PoolRow &row) {
    std::vector<PicaTexel> out(size_t(row.width) * row.height);
    // The same conditions the tile decoder needs. Rows that fail one of them are built texel by
    // texel, with the same vertical flip.
    if (row.width % 8 == 0 && row.height % 8 == 0 && row.format < kPicaTexFormatCount) {
        pica_decode_tiles(guest_base + kPoolTex, row.format, row.width, row.height, out.data(), 0, 1);
        return out;
    }
    for (uint32_t r = 0; r < row.height; ++r)
        for (uint32_t c = 0; c < row.width; ++c)
            out[size_t(r) * row.width + c] = pica_texel_fetch(kPoolTex, row.format, row.width, c, row.height - 1 - r);
    return out;
}

std::string describe(const PoolRow &row) {
    return "format " + std::to_string(row.format) + " " + std::to_string(row.width) + "x" +
           std::to_string(row.height);
}

// An empty text when every row went where it should and matched.
std::string decode_rows(int threads) {
    uint32_t seed = 7;
    for (const PoolRow &row : pool_rows()) {
        std::vector<uint8_t> bytes = random_bytes(texture_size(static_cast<int>(row.format), row.width, row.height),
                                                  seed++);
        std::memcpy(guest_base + kPoolTex, bytes.data(), bytes.size());
        // The expected image is made before the job counter is read, so nothing it does can count
        // as a job of the decode under test.
        std::vector<PicaTexel> want = one_thread(row);
        std::vector<PicaTexel> got(want.size() + kGuard, kSentinel);
        uint32_t before = gpu_pool_generation();
        pica_texture_decode(kPoolTex, row.format, row.width, row.height, got.data());
        // An unsigned difference, right even if the counter wraps between the two reads. A pool
        // decode must be exactly one job, and with one thread there must be none.
        uint32_t jobs = gpu_pool_generation() - before;
        uint32_t want_jobs = row.pool && threads > 1 ? 1 : 0;
        if (jobs != want_jobs)
            return describe(row) + ": " + std::to_string(jobs) + " pool jobs, expected " +
                   std::to_string(want_jobs);
        for (size_t i = 0; i < want.size(); ++i)
            if (got[i] != want[i]) {
                char text[96];
                std::snprintf(text, sizeof text, ": row %zu column %zu is %08x, one thread gives %08x",
                              i / row.width, i % row.width, got[i], want[i]);
                return describe(row) + text;
            }
        for (size_t i = want.size(); i < got.size(); ++i)
            if (got[i] != kSentinel)
                return describe(row) + ": a texel written past the image";
    }
    return "";
}

// Runs in the child and reports through its exit status and stderr. The thread count must be set
// before anything asks for the pool, whose size can't change afterwards.
[[noreturn]] void pool_child(const char *value, int want) {
    env_switch_test_override("TRV_GPU_THREADS", value);
    std::string problem;
    if (guest_memory_reserve() != 0)
        problem = "no guest memory";
    else if (gpu_pool_threads() != want)
        problem = "pool of " + std::to_string(gpu_pool_threads());
    else
        problem = decode_rows(want);
    std::fprintf(stderr, "%s\n", problem.empty() ? "decodes ok" : problem.c_str());
    std::fflush(stderr);
    // Ends the process without running static destructors or exit handlers, so nothing is torn
    // down under pool threads. The message is flushed first because _Exit needn't do it.
    std::_Exit(problem.empty() ? 0 : 1);
}

TEST(PicaTexturePool, LargeTexturesGoToThePoolWithTheOneThreadImage) {
    // In this style googletest starts the test binary afresh for the child instead of only
    // forking, so no pool made by an earlier test is carried into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *value;
        int want;
    } pools[] = {{"1", 1}, {"2", 2}, {"3", 3}, {"8", 8}};
    for (const auto &p : pools) {
        SCOPED_TRACE(std::string("TRV_GPU_THREADS=") + p.value);
        EXPECT_EXIT(pool_child(p.value, p.want), testing::ExitedWithCode(0), "decodes ok");
    }
}

} // namespace
