// Font pages patched on two uploading threads while a third runs the text
// drawing's font assurance, whose scans replace the page list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/memory_regions.h"
#include "tests/kernel/svc_support.h"
#include "tests/support/glyph_fonts.h"
#include "tests/textures/icons_support.h"
#include "textures/icons/icons_glyph.h"
#include "textures/icons/icons_glyph_testing.h"

namespace kdtest {
namespace {

// SetUp rebuilds the kernel state before the base fixture and selects the second game in play.
// TearDown wipes the glyph table and heap and empties the region list, so no later test finds this
// one's fonts; that replacement runs under the kernel lock.
struct IconsGlyphThreads : IconsFixture {
    void SetUp() override {
        svc_kernel_fresh();
        IconsFixture::SetUp();
        kd_first_game.store(0);
        icons_set_layouts(0, 0);
        icons_glyph_test_reset();
    }
    void TearDown() override {
        guest_zero_range(kGlyphTable, 155648 * 4);
        guest_zero_range(kGlyphHeap, 0x00400000);
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_region_replace_locked(nullptr, 0);
        }
        icons_glyph_test_reset();
        icons_glyph_test_set_ticks(0);
        IconsFixture::TearDown();
    }
};

// The row number, i >> 10, is added because 1024 * 31 is a multiple of 256: without it all the
// rows would be identical. Byte 0 is 0, byte 1024 is 1.
std::vector<uint8_t> page_picture() {
    std::vector<uint8_t> img(256 * 256 * 4);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
    return img;
}

TEST_F(IconsGlyphThreads, PatchesWhileAssuranceRescans) {
    GlyphPageFixture f = glyph_page_fixture();
    icons_set_style(kIconStyleKeyboard);
    icons_glyph_test_set_ticks(1000);
    ASSERT_EQ(icons_glyph_find_page(f.page_address, 256, 256), 256);
    std::vector<uint8_t> want = page_picture();
    icons_glyph_patch_page(256, want.data(), 256, 256);
    // The expected picture is made before any thread starts. Had the patch changed nothing here,
    // the comparison in the uploaders would pass without proving anything.
    ASSERT_NE(want, page_picture());

    // A second font that comes and goes: each assurance past a second
    // rescans and the list changes length.
    uint32_t g = 0x14120000;
    glyph_map(g, 0x4000);
    glyph_map(0x14210000, 0x1000);
    glyph_texture(0x14210000, 0x18040000, 128, 128);
    glyph_font(g, {41}, {});
    glyph_table_word(41, 0x14210000);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    auto uploader = [&] {
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> img = page_picture();
            int32_t kind = icons_glyph_find_page(f.page_address, 256, 256);
            icons_glyph_patch_page(kind, img.data(), 256, 256);
            if (kind != 256 || img != want)
                wrong.fetch_add(1);
        }
    };
    std::thread scanner([&] {
        uint32_t now = 2000;
        // Even passes clear word 40 and odd ones point it at the second font, while the clock
        // moves on 1000 ticks each time.
        for (int i = 0; i < 40 && !stop.load(); ++i, now += 1000) {
            glyph_table_word(40, i % 2 ? g : 0);
            icons_glyph_test_set_ticks(now);
            icons_glyph_ensure_font(g);
        }
    });
    std::thread a(uploader), b(uploader);
    a.join();
    b.join();
    // Raised once both uploaders are done, so the scans overlap them for up to 40 passes.
    stop.store(true);
    scanner.join();
    EXPECT_EQ(wrong.load(), 0);
    // Fewer than two scans would mean the page list was hardly replaced under the uploaders.
    EXPECT_GE(icons_glyph_test_scans(), 2u);
}

} // namespace
} // namespace kdtest
