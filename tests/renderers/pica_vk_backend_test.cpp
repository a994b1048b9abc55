// The renderer choice and the back-end entries with no GPU renderer behind
// them: the software renderer draws, every entry answers 0 or does nothing.
#include <gtest/gtest.h>

#include <string>

#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk_testing.h"

namespace {

// Pins down how the back end answers while no Vulkan renderer is active. The fixture clears the
// environment overrides and then resets the renderer state before and after each test, because the
// renderer choice and the settings outlive a single call. The choice test runs the shared check of
// the entries after each choice, so a declined GPU renderer must leave them inert whatever led to
// it. The other tests set one value and read it back through its getter.
struct PicaVkBackend : testing::Test {
    void SetUp() override {
        env_switch_test_clear();
        pica_vk_test_reset();
    }
    void TearDown() override {
        env_switch_test_clear();
        pica_vk_test_reset();
    }
};

// Every entry that could report GPU work, with neither renderer active.
void expect_nothing_done() {
    EXPECT_EQ(pica_vk_gpu_shading_ready(), 0);
    EXPECT_EQ(pica_vk_gpu_vertex_shading(), 0);
    // The size words hold the width in the low half and the height in the high half: 0x019000F0 is
    // 240 wide (0xF0) and 400 high (0x190).
    EXPECT_EQ(pica_vk_display_transfer(0x1F000000, 0x18000000, 0x019000F0, 0x019000F0, 0x1000), 0);
    EXPECT_EQ(pica_vk_screen_transfer(0x1F000000, 0x18000000, 0x019000F0, 0x019000F0, 0x1000), 0);
    // Line words count 16-byte units, with the gap in the high half: 0x10 is a 256-byte line
    // without a gap, so the size of 0x100 is exactly one line.
    EXPECT_EQ(pica_vk_texcopy_fill(0x1F000000, 0x18000000, 0x100, 0x10, 0x10), 0);
    EXPECT_EQ(pica_vk_texcopy(0x1F000000, 0x18000000, 0x100, 0x10, 0x10), 0);
    EXPECT_EQ(pica_vk_gpu_copies(), 0);
    EXPECT_EQ(pica_vk_map_picture_kept(), 0);
    // The disk caches' mark is kept whichever renderer draws: the previous
    // value comes back.
    pica_vk_test_reset_disk_caches();
    // The first call finds the mark cleared and sets it, so the second gets 1. The resets on both
    // sides let this pair hold again for the next row of the choice test.
    EXPECT_EQ(pica_vk_caches_dirty(), 0);
    EXPECT_EQ(pica_vk_caches_dirty(), 1);
    pica_vk_test_reset_disk_caches();
    EXPECT_EQ(pica_vk_pipeline_count(), 0);
    EXPECT_EQ(pica_vk_screen_cpu_copy(0x18000000, nullptr), 0);
    VkImageView view = nullptr;
    int w = -1, h = -1;
    EXPECT_EQ(pica_vk_screen_image(0x18000000, &view, &w, &h), 0);
    EXPECT_EQ(view, nullptr);
    // The rest return nothing; they must not touch anything either.
    pica_vk_draw(nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    pica_vk_end_list();
    pica_vk_fill(0x18000000, 0x18001000);
    pica_vk_invalidate_range(0x18000000, 0x18001000);
    pica_vk_drop_copies_inside(0x18000000, 0x18001000);
    pica_vk_drop_copies_overlapping(0x18000000, 0x18001000);
    pica_vk_writeback_range(0x18000000, 0x18001000);
    pica_vk_writeback_all();
    pica_vk_depth_read(0x18000000, 0x18001000);
    pica_vk_drop_screen_copies(0x18000000, 0x18001000);
    pica_vk_vblank();
    pica_vk_reset();
    pica_vk_screen_lock(1);
    pica_vk_screen_lock(0);
    pica_vk_saver_wait();
}

TEST_F(PicaVkBackend, TheChoiceFallsToTheSoftwareRendererOnce) {
    struct Row {
        const char *what;
        const char *renderer;
        const char *line;
    } rows[] = {
        {"unset", nullptr, "pica_vk: unavailable, using the software renderer\n"},
        {"any other value", "vk", "pica_vk: unavailable, using the software renderer\n"},
        {"sw", "sw", ""},
        {"only sw exactly", "sw ", "pica_vk: unavailable, using the software renderer\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Forgets the previous row's choice; without this the later rows would only see the
        // remembered answer.
        pica_vk_test_reset();
        env_switch_test_override("TRV_RENDERER", r.renderer);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pica_vk_select_renderer(), 0);
        // The second call must return the remembered choice silently: the captured text is
        // compared whole, so a repeated message would fail the row.
        EXPECT_EQ(pica_vk_select_renderer(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line) << "printed once, at the choice";
        expect_nothing_done();
    }
}

TEST_F(PicaVkBackend, SettingsAreStoredClamped) {
    // The factor is held to 1 to 10, so 15 is stored as 10 and -3 as 1. An anisotropy of 0 becomes
    // 1, while 16 is kept.
    struct Row {
        int factor, aniso, stored_factor, stored_aniso;
    } rows[] = {{0, 0, 1, 1}, {15, 8, 10, 8}, {-3, 2, 1, 2}, {10, 1, 10, 1}, {4, 16, 4, 16}};
    for (const Row &r : rows) {
        pica_vk_set_resolution(r.factor, r.aniso);
        EXPECT_EQ(pica_vk_resolution_factor(), r.stored_factor) << r.factor;
        EXPECT_EQ(pica_vk_aniso_level(), r.stored_aniso) << r.aniso;
    }
    pica_vk_set_preload(1);
    EXPECT_EQ(pica_vk_preload(), 1);
    pica_vk_set_preload(0);
    EXPECT_EQ(pica_vk_preload(), 0);
}

TEST_F(PicaVkBackend, TheStatisticsClockRunsOnlyWithGxStats) {
    EXPECT_EQ(pica_vk_stats_now(), 0);
    env_switch_test_override("TRV_GX_STATS", "1");
    // The override has to take effect even though the clock has already answered 0 once in this
    // test.
    int64_t a = pica_vk_stats_now();
    int64_t b = pica_vk_stats_now();
    EXPECT_GT(a, 0);
    // Two readings in a row may be equal, so only going backwards fails.
    EXPECT_GE(b, a);
}

TEST_F(PicaVkBackend, TheVulkan11FlagIsOffUntilSet) {
    EXPECT_EQ(pica_vk_vulkan11_mode(), 0);
    pica_vk_test_set_vulkan11_mode(1);
    EXPECT_EQ(pica_vk_vulkan11_mode(), 1);
    pica_vk_test_set_vulkan11_mode(0);
}

} // namespace
