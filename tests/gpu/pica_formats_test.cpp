// The PICA's float formats over every bit pattern, against a formula written
// apart from the bit rebuild, and float16 also against GCC's _Float16.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "gpu/pica/pica_state.h"

namespace {

struct Format {
    const char *name;
    int mbits, ebits;
    float (*convert)(uint32_t);
};

// sign x 2^(e - bias) x (1 + m / 2^mbits); e = 0 is a normal number too;
// the all-ones exponent is infinity or a NaN that carries the mantissa.
float by_formula(uint32_t v, int mbits, int ebits) {
    int bias = (1 << (ebits - 1)) - 1;
    uint32_t sign = (v >> (mbits + ebits)) & 1;
    int e = static_cast<int>((v >> mbits) & ((1u << ebits) - 1));
    uint32_t m = v & ((1u << mbits) - 1);
    float s = sign ? -1.0f : 1.0f;
    if (e == 0 && m == 0)
        return s * 0.0f;
    if (e == (1 << ebits) - 1) {
        if (m == 0)
            return s * INFINITY;
        // NaN: IEEE quiet NaN bits with the mantissa at the top.
        return std::bit_cast<float>(sign << 31 | 0x7F800000u | m << (23 - mbits));
    }
    return s * std::ldexp(1.0f + std::ldexp(static_cast<float>(m), -mbits), e - bias);
}

TEST(PicaFormats, EveryPatternMatchesTheFormula) {
    const Format formats[] = {
        {"float24", 16, 7, pica_f24_to_f32},
        {"float20", 12, 7, pica_f20_to_f32},
        {"float16", 10, 5, pica_f16_to_f32},
    };
    for (const Format &f : formats) {
        uint32_t count = 1u << (1 + f.mbits + f.ebits);
        uint32_t wrong = 0;
        for (uint32_t v = 0; v < count; v++) {
            uint32_t got = std::bit_cast<uint32_t>(f.convert(v));
            uint32_t want = std::bit_cast<uint32_t>(by_formula(v, f.mbits, f.ebits));
            if (got != want && wrong++ < 5)
                ADD_FAILURE() << f.name << " " << std::hex << v << ": " << got << " instead of " << want;
            // Bits above the format's width are ignored.
            if (v % 4099 == 0) {
                EXPECT_EQ(std::bit_cast<uint32_t>(f.convert(v | 0xFF000000u | count)), got) << f.name << " " << v;
            }
        }
        EXPECT_EQ(wrong, 0u) << f.name;
    }
}

TEST(PicaFormats, Float16AgainstTheCompiler) {
    for (uint32_t v = 0; v < 0x10000; v++) {
        uint32_t e = (v >> 10) & 31;
        if (e == 0)
            continue; // the compiler has denormals there, the PICA does not
        uint16_t half = static_cast<uint16_t>(v);
        _Float16 h = std::bit_cast<_Float16>(half);
        float want = static_cast<float>(h);
        float got = pica_f16_to_f32(v);
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << std::hex << v;
            ASSERT_EQ(std::signbit(got), std::signbit(want)) << std::hex << v;
        } else {
            ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << std::hex << v;
        }
    }
}

TEST(PicaFormats, NamedValues) {
    EXPECT_EQ(pica_f24_to_f32(0x3F0000), 1.0f);
    EXPECT_EQ(std::bit_cast<uint32_t>(pica_f24_to_f32(0x800000)), 0x80000000u);
    // Exponent 0 with a mantissa is normal: 2^-63 x (1 + 2^-16).
    EXPECT_EQ(pica_f24_to_f32(0x000001), std::ldexp(1.0f + std::ldexp(1.0f, -16), -63));
    EXPECT_TRUE(std::isinf(pica_f24_to_f32(0x7F0000)));
    EXPECT_EQ(std::bit_cast<uint32_t>(pica_f24_to_f32(0x7F1234)), 0x7F800000u | 0x1234u << 7);
    EXPECT_EQ(pica_f20_to_f32(0x3F000), 1.0f);
    EXPECT_EQ(pica_f16_to_f32(0x3C00), 1.0f);
    EXPECT_EQ(pica_f16_to_f32(0xC000), -2.0f);
}

TEST(PicaFormats, Float24QuadrupleTakesWFromTheFirstWord) {
    // x = 1.0 (0x3F0000), y = 2.0 (0x400000), z = -0.5 (0xBE0000), w = 3.0 (0x408000),
    // packed most significant first: w z y x.
    const uint32_t words[3] = {0x408000BEu, 0x00004000u, 0x003F0000u};
    float v[4];
    pica_f24x4_unpack(words, v);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 2.0f);
    EXPECT_EQ(v[2], -0.5f);
    EXPECT_EQ(v[3], 3.0f);
}

TEST(PicaFormats, PhysicalToGuest) {
    struct Row {
        uint32_t phys, guest;
    };
    const Row rows[] = {
        {0x18000000, 0x1F000000}, {0x185FFFFF, 0x1F5FFFFF}, {0x18600000, 0},          {0x17FFFFFF, 0},
        {0x20000000, 0x14000000}, {0x27FFFFFF, 0x1BFFFFFF}, {0x28000000, 0},          {0x1FFFFFFF, 0},
        {0x00000000, 0},          {0xFFFFFFFF, 0},          {0x20001230, 0x14001230},
    };
    for (const Row &r : rows)
        EXPECT_EQ(pica_phys_to_guest(r.phys), r.guest) << std::hex << r.phys;
}

} // namespace
