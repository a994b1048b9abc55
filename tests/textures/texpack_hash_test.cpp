// CityHash64 against an outside implementation and the published 1.1 values.
#include "textures/texpack_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// libfarmhash's "na" hash is CityHash 1.1 for inputs of 0 to 32 bytes.
namespace farmhashna {
uint64_t Hash64(const char *s, size_t len);
}

namespace {

std::vector<uint8_t> pattern_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return b;
}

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
            std::vector<uint8_t> bytes(len + 1);
            for (size_t i = 0; i < len; i++)
                bytes[i] = p.byte(i);
            uint64_t theirs = farmhashna::Hash64(reinterpret_cast<const char *>(bytes.data()), len);
            EXPECT_EQ(CityHash64(bytes.data(), len), theirs) << p.name << " length " << len;
        }
    }
}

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
