// The pipeline key's bytes from register files, as rows of literal register
// writes and the key bytes they must give.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "main/env_switch.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"

namespace {

// One register write. key_of() and the depth-stencil test index an array of 0x300 words with reg,
// so it must stay below that.
struct Write {
    uint32_t reg, value;
};

// An expected field of the key: size bytes from offset, read as a little-endian number. The size
// can be at most 8.
struct KeyBytes {
    uint32_t offset, size;
    uint64_t value;
};

// The usual modes of the rows: depth bound, lighting specialised, no cost test. The fourth value
// is 0, which leaves the static word zero; the depth-stencil tests set it to 1.
const PicaVkKeyModes kDepth{1, 1, 1, 0, 1, kCostNone};

// Copies into the low bytes of a zeroed 64-bit value, so on a little-endian host a short field
// compares directly with its number.
uint64_t bytes_at(const PipelineKey &k, uint32_t offset, uint32_t size) {
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&k) + offset, size);
    return v;
}

// Fragment-state word i sits at byte 20 + 4i.
constexpr uint32_t fs(int word) { return 20 + 4 * static_cast<uint32_t>(word); }

// A register file given as its nonzero writes, the modes, and the key bytes to check. Bytes that a
// row does not list are not compared, apart from the fixed ones tested for each row.
struct KeyRow {
    const char *name;
    std::vector<Write> writes;
    PicaVkKeyModes modes;
    std::vector<KeyBytes> expect;
};

// The switches can change the key, so overrides are cleared before and after each test and cannot
// leak into the next.
struct PicaVkKey : testing::Test {
    void SetUp() override { env_switch_test_clear(); }
    void TearDown() override { env_switch_test_clear(); }

    // Builds a key from a zeroed register file with the writes applied in order, so a later write
    // to the same register wins. The default vs is a pattern of distinct bytes that the rows' test
    // looks for in vertex_module.
    PipelineKey key_of(const std::vector<Write> &writes, const PicaVkKeyModes &modes, uint64_t vs = 0x1122334455667788,
                       int gpu_vs = 0) {
        std::vector<uint32_t> regs(0x300, 0);
        for (const Write &w : writes)
            regs[w.reg] = w.value;
        PipelineKey k;
        std::memset(&k, 0xCD, sizeof k); // every byte must be written
        pica_vk_key_from_regs(regs.data(), modes, vs, gpu_vs, &k);
        return k;
    }
};

TEST_F(PicaVkKey, RowsOfRegistersGiveTheirBytes) {
    // Many rows write all ones, so the expected value is the mask of the bits that are kept:
    // 0x12345678 in 0x0F8 leaves 0x02340678 under 0x0FFF0FFF. 0xBF0000 is -1 in the PICA's 24-bit
    // float: sign set, exponent 63 equal to the bias, mantissa zero. Light registers lie 16 apart,
    // so lights 2 and 5 use 0x149 + 32 and 0x149 + 80; the low four bits of 0x13 and 0x2F land in
    // nibbles 2 and 5, giving 0x00F00300.
    const KeyRow rows[] = {
        {"blend mode off ignores the blend function", {{0x100, 0xE4}, {0x101, 0x76760101}}, kDepth,
         {{8, 4, 0}, {12, 1, 0}}},
        {"blend mode on keeps the function", {{0x100, 0x100}, {0x101, 0x76760101}}, kDepth,
         {{8, 4, 0x76760101}, {12, 1, 1}}},
        {"write mask needs colour access", {{0x107, 0xF00}, {0x113, 0}}, kDepth, {{13, 1, 0}}},
        {"write mask from 0x107", {{0x107, 0xA00}, {0x113, 0xF}}, kDepth, {{13, 1, 0xA}}},
        {"no depth target", {}, {0, 0, 1, 0, 1, kCostNone}, {{14, 1, 0}}},
        {"w-buffer with scale -1 and offset 0 drops the depth output",
         {{0x06D, 1}, {0x04D, 0xBF0000}, {0x04E, 0}}, kDepth, {{16, 1, 1}, {fs(kScZBuf), 4, 1}}},
        {"a depth offset keeps it", {{0x06D, 1}, {0x04D, 0xBF0000}, {0x04E, 0x10}}, kDepth, {{16, 1, 0}}},
        {"nofragdepth cost test", {}, {1, 1, 1, 0, 1, kCostNoFragDepth}, {{16, 1, 1}}},
        {"tev words keep only what the shader reads",
         {{0x0C0, 0xFFFFFFFF}, {0x0C1, 0xFFFFFFFF}, {0x0C2, 0xFFFFFFFF}, {0x0C4, 0xFFFFFFFF}, {0x0F8, 0x12345678}},
         kDepth,
         {{fs(kScOn), 4, 1},
          {fs(kScSrc0), 4, 0x0FFF0FFF},
          {fs(kScOps0), 4, 0x00777FFF},
          {fs(kScCmb0), 4, 0x000F000F},
          {fs(kScScl0), 4, 0x00030003},
          {fs(kScSrc0 + 5), 4, 0x02340678}}},
        {"buffer config and alpha function", {{0x0E0, 0xFFFFFFFF}, {0x104, 0xFFFF}}, kDepth,
         {{fs(kScBufCfg), 4, 0x0001FF07}, {fs(kScAlpha), 4, 0x71}}},
        {"border flags only of enabled units",
         {{0x080, 0xFFFFFFFA}, {0x083, 0x1100}, {0x093, 0x1100}, {0x09B, 0x0100}}, kDepth,
         {{fs(kScTexEn), 4, 0x2002 | 1u << 18 | 1u << 19}}},
        {"notex cost test", {{0x080, 7}}, {1, 1, 1, 0, 1, kCostNoTex}, {{fs(kScTexEn), 4, 0}}},
        {"lighting off by 0x1C6", {{0x08F, 1}, {0x1C6, 1}, {0x1C3, 0xFFFF}}, kDepth,
         {{fs(kScLight), 4, 0}, {fs(kScLc0), 4, 0}, {fs(kScLNum), 4, 0}}},
        {"nolight cost test", {{0x08F, 1}}, {1, 1, 1, 0, 1, kCostNoLight}, {{fs(kScLight), 4, 0}}},
        {"lighting not specialised", {{0x08F, 1}, {0x1C3, 0xFFFF}, {0x1C2, 3}}, {1, 1, 1, 0, 0, kCostNone},
         {{fs(kScLight), 4, 1}, {fs(kScLNum), 4, 0x80000000}, {fs(kScLc0), 4, 0}, {fs(kScLPerm), 4, 0}}},
        // cfg 9 offers no table; two lights (ids 2 and 5) with their spots on.
        {"cfg 9 with two spot lights",
         {{0x08F, 1}, {0x1C3, 0x90}, {0x1C2, 1}, {0x1D9, 0x52}, {0x1C4, 0}, {0x1D0, 0xFFFFFFFF},
          {0x1D1, 0xFFFFFFFF}, {0x1D2, 0xFFFFFFFF}, {0x149 + 32, 0x13}, {0x149 + 80, 0x2F}},
         kDepth,
         {{fs(kScLc1), 4, 0},
          {fs(kScLNum), 4, 1},
          {fs(kScLPerm), 4, 0x52},
          {fs(kScLAbs), 4, 0x00000200},
          {fs(kScLIn), 4, 0x00000700},
          {fs(kScLScl), 4, 0x00000700},
          {fs(kScLCfg), 4, 0x00F00300},
          {fs(kScLc0), 4, 0x90}}},
        {"cfg 9 with the spots' disable bits set keeps only their bits",
         {{0x08F, 1}, {0x1C3, 0x90}, {0x1C2, 1}, {0x1D9, 0x52}, {0x1C4, 0xFFFFFFFF}, {0x1D1, 0xFFFFFFFF}}, kDepth,
         {{fs(kScLc1), 4, (1u << 10) | (1u << 13) | (1u << 26) | (1u << 29)}, {fs(kScLIn), 4, 0}}},
        // cfg 4 offers D0, D1, RB, RG and RR; D0 disabled; one light (id 0)
        // with its spot on; bump mode 3 widens mask0.
        {"cfg 4 masks", {{0x08F, 1}, {0x1C3, 0x3000004F}, {0x1C4, 0x10000}, {0x1D1, 0xFFFFFFFF}}, kDepth,
         {{fs(kScLc1), 4, 0x10000}, {fs(kScLIn), 4, 0x07770770}, {fs(kScLc0), 4, 0x30000040}}},
        // cfg 1 offers FR and RR; the fresnel selector bits join mask0.
        {"fresnel adds its selector bits", {{0x08F, 1}, {0x1C3, 0x1F}, {0x1C4, 0xFFFFFFFF & ~0x00380100u},
                                            {0x1D1, 0xFFFFFFFF}}, kDepth,
         {{fs(kScLc0), 4, 0x1C}, {fs(kScLIn), 4, 0x07007700}, {fs(kScLc1), 4, 0x01000000}}},
    };
    for (const KeyRow &row : rows) {
        PipelineKey k = key_of(row.writes, row.modes);
        for (const KeyBytes &b : row.expect)
            EXPECT_EQ(bytes_at(k, b.offset, b.size), b.value) << row.name << ": bytes at " << b.offset;
        // The fixed head and the zero bytes.
        EXPECT_EQ(k.vertex_module, 0x1122334455667788u) << row.name;
        // Bytes 17 to 19 lie between the last head field and the fragment state. They must be zero
        // and not the 0xCD fill, or equal states could give keys that differ as bytes.
        EXPECT_EQ(bytes_at(k, 17, 3), 0u) << row.name;
        EXPECT_EQ(k.static_word, 0u) << row.name << ": dynamic mode";
    }
}

// A register file with its expected Vulkan depth and stencil state, and the same state packed into
// the key's static word.
struct DsRow {
    const char *name;
    std::vector<Write> writes;
    PicaVkKeyModes modes;
    uint32_t test, write, stencil;
    VkCompareOp compare;
    uint32_t static_word;
};

// Checks the depth-stencil state and the static word from the same registers, so the two
// derivations cannot drift apart unnoticed.
TEST_F(PicaVkKey, DepthStencilAndTheStaticWord) {
    const PicaVkKeyModes st{1, 1, 1, 1, 1, kCostNone};
    // In the static word the top bit is set throughout, bits 0 and 1 are the cull mode, 4 the
    // depth test, 8 the depth write, and the compare operation starts at bit 4. In the first row
    // the test is off but writing is on; Vulkan writes depth only with the test enabled, so it
    // becomes a test that always passes: 4 | 8 | 7 << 4. In the stencil row 0x71 holds function 7,
    // which is Vulkan's operation 6, and the nibbles 0, 1, 2 of 0x106 go to bits 11, 14 and 17.
    const DsRow rows[] = {
        {"writes without the test", {{0x107, 0x1000}, {0x115, 2}}, st, 1, 1, 0, VK_COMPARE_OP_ALWAYS,
         0x80000000u | 4 | 8 | (7u << 4)},
        {"test less, no write", {{0x107, 0x41}, {0x114, 1}}, st, 1, 0, 0, VK_COMPARE_OP_LESS, 0x80000000u | 4 | (1u << 4)},
        {"no depth access", {{0x107, 0x1041}}, st, 0, 0, 0, VK_COMPARE_OP_LESS, 0x80000000u},
        {"no depth target", {{0x107, 0x1041}, {0x115, 3}, {0x105, 1}}, {0, 0, 1, 1, 1, kCostNone}, 0, 0, 0,
         VK_COMPARE_OP_LESS, 0x80000000u},
        {"stencil: equal, replace on pass, cull back",
         {{0x040, 1}, {0x107, 0x71}, {0x115, 3}, {0x105, 0xFF80FF21}, {0x106, 0x210}}, st, 1, 0, 1,
         VK_COMPARE_OP_GREATER_OR_EQUAL,
         0x80000000u | 2 | 4 | (6u << 4) | 0x80 | (2u << 8) | (0u << 11) | (1u << 14) | (2u << 17)},
        {"stencil needs depth format 3", {{0x107, 0x71}, {0x115, 3}, {0x105, 0x21}}, {1, 0, 1, 1, 1, kCostNone}, 1, 0,
         0, VK_COMPARE_OP_GREATER_OR_EQUAL, 0x80000000u | 4 | (6u << 4)},
        {"cull front", {{0x040, 2}}, st, 0, 0, 0, VK_COMPARE_OP_NEVER, 0x80000001u},
    };
    for (const DsRow &row : rows) {
        std::vector<uint32_t> regs(0x300, 0);
        for (const Write &w : row.writes)
            regs[w.reg] = w.value;
        PicaVkDepthStencil ds;
        pica_vk_depth_stencil_from_regs(regs.data(), row.modes, &ds);
        EXPECT_EQ(ds.depth_test, row.test) << row.name;
        EXPECT_EQ(ds.depth_write, row.write) << row.name;
        EXPECT_EQ(ds.stencil_test, row.stencil) << row.name;
        EXPECT_EQ(ds.depth_compare, row.compare) << row.name;
        // Without depth access the structure still reports the compare operation, LESS in the
        // third row, while the static word leaves it out, so equal drawing gives equal keys.
        PipelineKey k = key_of(row.writes, row.modes);
        EXPECT_EQ(k.static_word, row.static_word) << row.name;
        EXPECT_EQ(k.depth_target, row.modes.depth_bound) << row.name;
    }
    // Reference and masks, and the write mask only with stencil write access.
    std::vector<uint32_t> regs(0x300, 0);
    // The bytes from the top are the compare mask 0xA5, the reference 0xC3 and the write mask
    // 0x7F; the low bit enables the test.
    regs[0x105] = 0xA5C37F01;
    regs[0x115] = 1;
    PicaVkDepthStencil ds;
    pica_vk_depth_stencil_from_regs(regs.data(), st, &ds);
    EXPECT_EQ(ds.reference, 0xC3u);
    EXPECT_EQ(ds.compare_mask, 0xA5u);
    EXPECT_EQ(ds.write_mask, 0x7Fu);
    // Read access alone, through 0x114, must not let the stencil change, so the write mask becomes
    // 0 although 0x105 still says 0x7F.
    regs[0x115] = 0;
    regs[0x114] = 3;
    pica_vk_depth_stencil_from_regs(regs.data(), st, &ds);
    EXPECT_EQ(ds.write_mask, 0u);
}

// Builds one key before and one after setting both overrides, from registers that switch on
// blending, lighting and culling.
TEST_F(PicaVkKey, SwitchesZeroTheFragmentStateAndTheCull) {
    const std::vector<Write> writes = {{0x0C0, 0x1234}, {0x08F, 1}, {0x1C3, 0x10}, {0x040, 1}, {0x100, 0x100},
                                       {0x101, 0x5}};
    const PicaVkKeyModes st{1, 1, 1, 1, 1, kCostNone};
    PipelineKey plain = key_of(writes, st);
    env_switch_test_override("TRV_VK_NOSPEC", "1");
    env_switch_test_override("TRV_VK_NOCULL", "1");
    PipelineKey k = key_of(writes, st);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&k);
    // The fragment state fills bytes 20 to 171, that is 38 words, and must be entirely zero.
    // ASSERT stops at the first wrong byte instead of reporting up to 152 of them.
    for (int i = 20; i < 172; ++i)
        ASSERT_EQ(b[i], 0) << "byte " << i;
    // The 20 bytes ahead of the fragment state are untouched by either switch.
    EXPECT_EQ(std::memcmp(&k, &plain, 20), 0);
    EXPECT_EQ(k.static_word, plain.static_word & ~3u);
    // Shows that the plain key did cull, 2 being Vulkan's back-face bit; otherwise the comparison
    // before it would hold even if the switch did nothing.
    EXPECT_EQ(plain.static_word & 3u, 2u);
}

} // namespace
