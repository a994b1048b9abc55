// The content hash of guest memory against its literals and against an
// implementation in Python written from the algorithm alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "support/harness.h"

namespace {

// Each test writes known bytes straight into guest memory, at this base or at the very top of the
// 32-bit space, and hashes them through pica_vk_hash_range. The results are held against a
// literal, a formula, each other or a script run as a separate process. The fixture reserves guest
// memory before each test and zeroes the window at the base afterwards, so a test that writes
// elsewhere has to clean up itself.
constexpr uint32_t kBase = 0x14000000;

struct PicaVkHash : testing::Test {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
    }
    // 0x40000 bytes is the largest span a test fills from kBase. Clearing the switches also drops
    // the TRV_GX_STATS override set by the statistics test.
    void TearDown() override {
        guest_zero_range(kBase, 0x40000);
        env_switch_test_clear();
    }
};

TEST_F(PicaVkHash, LiteralsOfTheFormat) {
    std::memcpy(guest_base + kBase, "abc", 3);
    EXPECT_EQ(pica_vk_hash_range(kBase, 3), 0xC3061E8EF94ED889ull);
    // Length 0: only the lanes' starting values, A holding the length 0.
    const uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full, c = 0x165667B19E3779F9ull,
                   d = 0x27D4EB2F165667C5ull;
    // The products wrap modulo 2^64, as the hash's own 64-bit arithmetic must for the two to
    // agree.
    EXPECT_EQ(pica_vk_hash_range(kBase, 0),
              a ^ (b * 0x9E3779B97F4A7C15ull) ^ (c * 0xC2B2AE3D27D4EB4Full) ^ (d * 0x165667B19E3779F9ull));
}

// The ranges share a start and differ only in how many zeros follow the seven letters, so the hash
// has to depend on the length as well as the bytes.
TEST_F(PicaVkHash, TrailingZerosChangeTheHash) {
    std::memset(guest_base + kBase, 0, 128);
    std::memcpy(guest_base + kBase, "texture", 7);
    // Lengths that end inside the tail, on a block's end and past it.
    const uint32_t lengths[] = {7, 8, 31, 32, 33, 64, 96, 128};
    for (uint32_t i = 0; i < 8; ++i)
        for (uint32_t j = i + 1; j < 8; ++j)
            EXPECT_NE(pica_vk_hash_range(kBase, lengths[i]), pica_vk_hash_range(kBase, lengths[j]))
                << lengths[i] << " and " << lengths[j];
}

TEST_F(PicaVkHash, RangesPastTheGuestSpaceHashOnlyWhatLiesBelow) {
    const uint32_t top = 0xFFFFFFF0u;
    for (int i = 0; i < 16; ++i)
        guest_base[top + i] = static_cast<uint8_t>(0xA0 + i);
    // Only 16 bytes lie between 0xFFFFFFF0 and 2^32, so the far longer request must be cut to
    // those 16 instead of wrapping round to address 0.
    EXPECT_EQ(pica_vk_hash_range(top, 0x10000000), pica_vk_hash_range(top, 16));
    EXPECT_EQ(pica_vk_hash_range(top, 16), pica_vk_hash_bytes(guest_base + top, 16));
    // TearDown clears only the window at kBase, which these bytes lie outside.
    guest_zero_range(top, 16);
}

TEST_F(PicaVkHash, RandomRangesEqualTheIndependentImplementation) {
    // The standard fixes this generator's output for a given seed, so a failing range comes back
    // on every run.
    std::mt19937 rng(20261228);
    const uint32_t span = 0x40000;
    for (uint32_t i = 0; i < span; ++i)
        guest_base[kBase + i] = static_cast<uint8_t>(rng());
    std::vector<std::pair<uint32_t, uint32_t>> ranges = {{0, 0}, {1, 1}, {3, 31}, {5, 32}, {7, 33}, {0, 100000}};
    for (int i = 0; i < 60; ++i) {
        uint32_t length = rng() % 100001;
        // With length at most 100000 the divisor is at least 162144, never zero, and offset +
        // length stays below span.
        uint32_t offset = rng() % (span - length);
        ranges.push_back({offset, length});
    }
    kdtest::TempTree tree;
    tree.write_file("data.bin", std::string(reinterpret_cast<const char *>(guest_base + kBase), span));
    std::ostringstream lines;
    for (auto &r : ranges)
        lines << r.first << ' ' << r.second << '\n';
    tree.write_file("ranges.txt", lines.str());
    auto run = kdtest::run_process("/usr/bin/python3",
                                   {std::string(KORDYN_SOURCE_DIR) + "/tests/support/content_hash.py",
                                    tree.path() + "/data.bin", tree.path() + "/ranges.txt"},
                                   {{"PATH", "/usr/bin:/bin"}}, "/");
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream expected(run.out);
    for (auto &r : ranges) {
        std::string want;
        ASSERT_TRUE(std::getline(expected, want));
        // Sixteen hex digits and the terminator; leading zeros are kept because the comparison is
        // between strings.
        char got[17];
        std::snprintf(got, sizeof got, "%016llx",
                      static_cast<unsigned long long>(pica_vk_hash_range(kBase + r.first, r.second)));
        EXPECT_EQ(want, got) << "offset " << r.first << " length " << r.second;
    }
}

TEST_F(PicaVkHash, StatisticsGetItsTimeOnlyWithGxStats) {
    int64_t before = g_pica_vk_gx_times.hash_ns.load();
    pica_vk_hash_range(kBase, 0x40000);
    EXPECT_EQ(g_pica_vk_gx_times.hash_ns.load(), before);
    env_switch_test_override("TRV_GX_STATS", "1");
    pica_vk_hash_range(kBase, 0x40000);
    EXPECT_GT(g_pica_vk_gx_times.hash_ns.load(), before);
    // The counter is global to the process, so the time added here is taken out again.
    g_pica_vk_gx_times.hash_ns.store(before);
}

} // namespace
