// CityHash64 against an outside implementation and the published 1.1 values;
// the legacy image against a reader written from the format tables.
#include "textures/texpack_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"
#include "texpack_support.h"

// libfarmhash's "na" hash is CityHash 1.1 for inputs of 0 to 32 bytes.
namespace farmhashna {
// The declaration is written by hand, so its parameter types must match the library's definition.
// They are part of the mangled name, and a mismatch there ends in a link error.
uint64_t Hash64(const char *s, size_t len);
}

namespace {

using texpack_test::pattern_bytes;

// CityHash64 takes different paths by length (nothing, a few bytes, up to 16, up to 32), so the
// test walks each length from 0 to 32 with five byte patterns instead of sampling. The zero and
// all-ones patterns catch mixing steps that cancel out, and bytes with the high bit set catch sign
// extension.
TEST(TexpackHash, CityHashMatchesFarmhashUpTo32Bytes) {
    struct Pattern {
        const char *name;
        uint8_t (*byte)(size_t i);
    };
    const Pattern patterns[] = {
        {"zero", [](size_t) -> uint8_t { return 0; }},
        {"ones", [](size_t) -> uint8_t { return 0xFF; }},
        {"ramp", [](size_t i) -> uint8_t { return static_cast<uint8_t>((i * 7 + 3) & 0xFF); }},
        {"high bits", [](size_t i) -> uint8_t { return static_cast<uint8_t>(0x80 | (i * 37)); }},
        {"mixed", [](size_t i) -> uint8_t { return static_cast<uint8_t>((i * 0x9E3779B9u) >> 13); }},
    };
    for (const Pattern &p : patterns) {
        for (size_t len = 0; len <= 32; len++) {
            // One byte more than needed keeps data() pointing at real storage when len is 0.
            std::vector<uint8_t> bytes(len + 1);
            for (size_t i = 0; i < len; i++)
                bytes[i] = p.byte(i);
            uint64_t theirs = farmhashna::Hash64(reinterpret_cast<const char *>(bytes.data()), len);
            EXPECT_EQ(CityHash64(bytes.data(), len), theirs) << p.name << " length " << len;
        }
    }
}

// Lengths above 32 have no second implementation to compare with here, so they are held against
// fixed values. The lengths sit on both sides of 64 and 128, where the 64-byte block loop starts
// and takes another round.
TEST(TexpackHash, CityHashPublishedValues) {
    struct Case {
        size_t length;
        uint64_t hash;
    };
    const Case cases[] = {
        {0, 0x9AE16A3B2F90404FULL},   {33, 0x0D861240F8A6C64BULL},  {40, 0x9FF6339213D1F513ULL},
        {63, 0x4195AF3F87CE359CULL},  {64, 0x1CCEFEA99389AE75ULL},  {65, 0xACF6A69F1F078342ULL},
        {100, 0x90D13909657DCF12ULL}, {127, 0x851A2C52E0E0C4DFULL}, {128, 0x899E1A09ACBBA491ULL},
        {129, 0x511FB0CF56A6E561ULL}, {200, 0x6099C264B552B496ULL}, {256, 0xFCFDBB47AB698BFDULL},
        {300, 0x04954D84A69F0EA2ULL}, {1024, 0xDFC12D3B9DAE5EB1ULL},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = pattern_bytes(c.length);
        EXPECT_EQ(CityHash64(bytes.data(), c.length), c.hash) << "length " << c.length;
    }
}

} // namespace

// ---- The legacy image, against a reader written from the format tables ----

namespace {

// Stored bits per texel, indexed by format number. For the two block formats it is an average:
// format 12 spends 8 bytes on 16 texels, which is 4 bits, and format 13 spends 16 bytes, which is
// 8.
constexpr uint32_t kBitsPerTexel[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
// Bytes per texel in the legacy image. Formats 0 to 4 keep their stored size, and from 5 on texels
// are expanded to RGBA8, hence 4.
constexpr uint32_t kLegacyBytes[14] = {4, 3, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4};

// ETC1 as the OES_compressed_ETC1_RGB8_texture text gives it.
void reference_etc1(uint64_t word, uint32_t x, uint32_t y, uint8_t rgb[3]) {
    static const int table[8][2] = {{2, 8}, {5, 17}, {9, 29}, {13, 42}, {18, 60}, {24, 80}, {33, 106}, {47, 183}};
    bool diff = word >> 33 & 1, flip = word >> 32 & 1;
    // With flip set the block splits into an upper and a lower half, otherwise into a left and a
    // right one. The half picks both the base colour and the modifier table row.
    bool second = flip ? y >= 2 : x >= 2;
    int base[3];
    const int red = 59, green = 51, blue = 43; // top bit of each 5-bit field
    const int fields[3] = {red, green, blue};
    for (int c = 0; c < 3; c++) {
        if (!diff) {
            // For red the shift is 60 in the first half and 56 in the second. Multiplying the
            // 4-bit value by 17 repeats the nibble, so 0xA becomes 0xAA.
            int shift = second ? fields[c] - 3 : fields[c] + 1; // 4-bit fields at 63, 59 / 55, 51 / 47, 43
            int v = static_cast<int>(word >> shift & 15);
            base[c] = v * 17;
        } else {
            int v = static_cast<int>(word >> (fields[c]) & 31);
            if (second) {
                // The three bits below the 5-bit field are a signed step in two's complement: 5
                // becomes -3, 3 stays 3.
                int d = static_cast<int>(word >> (fields[c] - 3) & 7);
                if (d >= 4)
                    d -= 8;
                v += d;
            }
            // The sum is widened without being clamped first. Red 31 plus 3 gives 34 and widens to
            // 280, and 0 minus 4 gives -1; only the clamp after the modifier brings such values
            // back to 0..255. Clamping here as well would change the results for these blocks.
            base[c] = (v << 3) | (v >> 2);
        }
    }
    int code = static_cast<int>(second ? word >> 34 & 7 : word >> 37 & 7);
    // Texels are numbered down the columns, so x 1, y 2 is number 6: its low index bit is bit 6 of
    // the word and its high bit, the sign, is bit 22.
    uint32_t i = 4 * x + y;
    int lsb = static_cast<int>(word >> i & 1), msb = static_cast<int>(word >> (16 + i) & 1);
    int m = table[code][lsb];
    if (msb)
        m = -m;
    for (int c = 0; c < 3; c++) {
        int v = base[c] + m;
        rgb[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Reads eight bytes with p[0] lowest, whatever the byte order of the host, so {1, 0, 0, 0, 0, 0,
// 0, 0} gives 1.
uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Pixel (x, y) of a tile, y as stored; RGBA8 or the stored bytes.
std::vector<uint8_t> reference_pixel(const uint8_t *tile, uint32_t format, uint32_t x, uint32_t y) {
    // Morton order: the bits of x go to the even positions and those of y to the odd ones. Texel
    // (3, 5) is 5 + 34 = 39.
    static const uint32_t mx[8] = {0, 1, 4, 5, 16, 17, 20, 21}, my[8] = {0, 2, 8, 10, 32, 34, 40, 42};
    if (format >= 12) {
        uint32_t block_size = format == 12 ? 8 : 16;
        // A tile holds four 4x4 blocks, row by row. Texel (5, 2) lies in block 1, which starts at
        // byte 8 in format 12 and byte 16 in format 13.
        const uint8_t *block = tile + ((y / 4) * 2 + x / 4) * block_size;
        uint8_t a = 255;
        if (format == 13) {
            // Format 13 puts 64 bits of alpha before the colour block, one nibble per texel and
            // also down the columns: (1, 2) is nibble 6, a shift of 24.
            a = static_cast<uint8_t>((le64(block) >> (4 * (4 * (x % 4) + (y % 4))) & 15) * 17);
            block += 8;
        }
        uint8_t rgb[3];
        reference_etc1(le64(block), x % 4, y % 4, rgb);
        return {rgb[0], rgb[1], rgb[2], a};
    }
    uint32_t m = mx[x] + my[y];
    if (kBitsPerTexel[format] == 4) {
        // Two texels share a byte and the even one has the low nibble, so Morton index 5 is the
        // high nibble of byte 2.
        uint8_t n = static_cast<uint8_t>((m % 2 ? tile[m / 2] >> 4 : tile[m / 2] & 15) * 17);
        return format == 10 ? std::vector<uint8_t>{n, n, n, 255} : std::vector<uint8_t>{0, 0, 0, n};
    }
    uint32_t size = kBitsPerTexel[format] / 8;
    const uint8_t *p = tile + m * size;
    switch (format) {
    // In the two-channel formats the last channel comes first in memory: p[0] is alpha here, and
    // green in format 6.
    case 5: return {p[1], p[1], p[1], p[0]};
    case 6: return {p[1], p[0], 0, 255};
    case 7: return {p[0], p[0], p[0], 255};
    case 8: return {0, 0, 0, p[0]};
    case 9: return {uint8_t((p[0] >> 4) * 17), uint8_t((p[0] >> 4) * 17), uint8_t((p[0] >> 4) * 17), uint8_t((p[0] & 15) * 17)};
    // Formats 0 to 4 are not decoded; their stored bytes go into the image as they are, which is
    // why kLegacyBytes differs for them.
    default: return std::vector<uint8_t>(p, p + size);
    }
}

std::vector<uint8_t> reference_image(const std::vector<uint8_t> &bytes, uint32_t w, uint32_t h, uint32_t format) {
    uint32_t bpp = kLegacyBytes[format];
    std::vector<uint8_t> image(size_t{w} * h * bpp, 0);
    // Without a whole tile in either direction there is nothing to untile, and the image stays
    // zero at its full size. The input is not read.
    if (w < 8 || h < 8)
        return image;
    uint32_t tile_bytes = 64 * kBitsPerTexel[format] / 8;
    for (uint32_t ty = 0; ty < h / 8; ty++)
        for (uint32_t tx = 0; tx < w / 8; tx++)
            for (uint32_t y = 0; y < 8; y++)
                for (uint32_t x = 0; x < 8; x++) {
                    std::vector<uint8_t> px =
                        reference_pixel(bytes.data() + (ty * (w / 8) + tx) * tile_bytes, format, x, y);
                    // Rows are written bottom up: in a 16-high texture the first row in memory
                    // becomes row 15. When h is not a multiple of 8, the rows left at zero are
                    // therefore the first ones.
                    uint32_t row = h - 1 - (8 * ty + y);
                    std::copy(px.begin(), px.end(), image.begin() + (size_t{row} * w + 8 * tx + x) * bpp);
                }
    return image;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t &v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

TEST(TexpackLegacyHash, EveryFormatMatchesTheTablesAndTheGpuFetch) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    const uint32_t address = 0x1F000000;
    for (uint32_t format = 0; format < 14; format++) {
        std::vector<uint8_t> bytes = random_bytes(16 * 16 * kBitsPerTexel[format] / 8, 100 + format);
        std::vector<uint8_t> image = reference_image(bytes, 16, 16, format);
        EXPECT_EQ(texpack_legacy_hash(bytes.data(), 16, 16, static_cast<int32_t>(format)),
                  CityHash64(image.data(), image.size()))
            << "format " << format;
        EXPECT_EQ(texpack_legacy_hash_checked(bytes.data(), 16, 16, static_cast<int32_t>(format)),
                  CityHash64(image.data(), image.size()));
        // Formats 0 to 4 hold raw bytes in the legacy image, which cannot be compared with a
        // decoded RGBA8 texel.
        if (format < 5)
            continue;
        // The decoded formats agree with the sampler's own texel fetch.
        std::memcpy(guest_base + address, bytes.data(), bytes.size());
        for (uint32_t y = 0; y < 16; y++)
            for (uint32_t x = 0; x < 16; x++) {
                PicaTexel t = pica_texel_fetch(address, format, 16, x, y);
                // The image is upside down relative to guest memory, so row y of the fetch is row
                // 15 - y here.
                const uint8_t *px = image.data() + (size_t{15 - y} * 16 + x) * 4;
                uint32_t mine = px[0] | px[1] << 8 | px[2] << 16 | uint32_t{px[3]} << 24;
                ASSERT_EQ(mine, t) << "format " << format << " texel " << x << "," << y;
            }
        guest_zero_range(address, static_cast<uint32_t>(bytes.size()));
    }
}

TEST(TexpackLegacyHash, EdgeCases) {
    // An 8x8 RGBA8 texture of the bytes 0..255: Morton order untiled, the
    // first memory row last.
    std::vector<uint8_t> ramp(256);
    for (int i = 0; i < 256; i++)
        ramp[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> image(256);
    const uint32_t mx[8] = {0, 1, 4, 5, 16, 17, 20, 21}, my[8] = {0, 2, 8, 10, 32, 34, 40, 42};
    // The expected image is built without reference_pixel, so a mistake shared by the reference
    // and the code would still show. The texel with Morton index m holds the bytes 4m to 4m + 3,
    // so each one is distinct.
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++)
            std::memcpy(&image[((7 - y) * 8 + x) * 4], &ramp[(mx[x] + my[y]) * 4], 4);
    EXPECT_EQ(texpack_legacy_hash(ramp.data(), 8, 8, 0), CityHash64(image.data(), image.size()));

    // Sides below 8 hash a zero image of their size.
    std::vector<uint8_t> zeros(4 * 16 * 4, 0);
    std::vector<uint8_t> junk = random_bytes(64, 7);
    // Both shapes have 64 texels, so one buffer of 256 zero bytes serves for both. The junk input
    // proves that its texels do not reach the hash.
    EXPECT_EQ(texpack_legacy_hash(junk.data(), 4, 16, 7), CityHash64(zeros.data(), zeros.size()));
    EXPECT_EQ(texpack_legacy_hash(junk.data(), 16, 4, 0), CityHash64(zeros.data(), zeros.size()));

    // 16x12: the first 4 rows zero, the last 8 from the first tile row.
    std::vector<uint8_t> bytes = random_bytes(16 * 12 * 4, 9);
    std::vector<uint8_t> want(16 * 12 * 4, 0);
    std::vector<uint8_t> top = reference_image(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16 * 8 * 4), 16, 8, 0);
    // 12 / 8 gives one whole tile row. It fills the lower 8 rows after the flip, so it is copied
    // in past 4 rows of 16 texels, at byte 256.
    std::copy(top.begin(), top.end(), want.begin() + 4 * 16 * 4);
    EXPECT_EQ(texpack_legacy_hash(bytes.data(), 16, 12, 0), CityHash64(want.data(), want.size()));

    // The same bytes as I8 and A8: different legacy images, one new hash.
    std::vector<uint8_t> grey = random_bytes(64, 11);
    // A byte v becomes {v, v, v, 255} in format 7 and {0, 0, 0, v} in format 8.
    EXPECT_NE(texpack_legacy_hash(grey.data(), 8, 8, 7), texpack_legacy_hash(grey.data(), 8, 8, 8));

    // Not a format: 0, and the data is not read.
    EXPECT_EQ(texpack_legacy_hash_checked(nullptr, 64, 64, 14), 0u);
    EXPECT_EQ(texpack_legacy_hash_checked(nullptr, 64, 64, -1), 0u);

    // A block of zero bits: base 0, table 0, index 0 -> +2.
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 4; x++) {
            TexpackRgb c = etc1_decode_block(0, x, y);
            EXPECT_EQ(c.r, 2);
            EXPECT_EQ(c.g, 2);
            EXPECT_EQ(c.b, 2);
        }
}

// Differential blocks whose second colour leaves 0..31 included.
TEST(TexpackLegacyHash, Etc1BlockDecodeMatchesTheStandard) {
    std::mt19937_64 rng(42);
    for (int n = 0; n < 4000; n++) {
        uint64_t word = rng();
        // 0xFB is 11111 011, red 31 with a step of +3, and 0x04 is 00000 100, red 0 with a step of
        // -4. Bit 33 turns on differential mode, without which these bits would be two plain 4-bit
        // values. Random words would seldom go this far out.
        if (n < 64) // red 31 plus +3, red 0 minus 4: both out of range
            word = (word & ~(0xFFull << 56)) | (n % 2 ? 0xFBull << 56 : 0x04ull << 56) | 1ull << 33;
        for (uint32_t y = 0; y < 4; y++)
            for (uint32_t x = 0; x < 4; x++) {
                uint8_t want[3];
                reference_etc1(word, x, y, want);
                TexpackRgb got = etc1_decode_block(word, x, y);
                ASSERT_EQ(got.r, want[0]) << std::hex << word << " " << x << "," << y;
                ASSERT_EQ(got.g, want[1]) << std::hex << word;
                ASSERT_EQ(got.b, want[2]) << std::hex << word;
            }
    }
}

} // namespace
