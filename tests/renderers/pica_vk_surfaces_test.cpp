// Surfaces on a windowless lavapipe device under the validation layer: guest
// bytes uploaded, the target marked drawn as a draw marks it, the list ended
// and the download landed must give the same guest bytes back, for every
// colour and depth format, at factors 1 to 3, on each depth format lavapipe
// offers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"

namespace {

struct VkSurfaces : testing::Test {
    vktest::ValidationLog log;
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        pica_vk_test_reset();
    }
    void TearDown() override {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        env_switch_test_clear();
        guest_zero_range(0x18000000, 0x400000);
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
};

// The tiled layout written from its description: 8 x 8 tiles in rows from
// the bottom of the picture, pixels inside a tile in Morton order.
uint32_t morton(uint32_t x, uint32_t y) {
    uint32_t m = 0;
    for (int b = 0; b < 3; ++b)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return m;
}
uint32_t tiled_pixel(uint32_t width, uint32_t height, uint32_t x, uint32_t image_row) {
    uint32_t r = height - 1 - image_row;
    return ((r / 8) * (width / 8) + x / 8) * 64 + morton(x % 8, r % 8);
}

struct Case {
    uint32_t address, width, height, format, kind;
    PicaVkSurface *s = nullptr;
    std::vector<uint8_t> bytes;
};

TEST_F(VkSurfaces, RoundTripEveryFormatFactorAndDepthFormat) {
    struct Path {
        const char *what;
        int factor;
        const char *switch_name;
    } paths[] = {{"factor 1", 1, nullptr},
                 {"factor 2 through the 1x image", 2, nullptr},
                 {"factor 3 through the 1x image", 3, nullptr},
                 {"factor 3 replicated on the CPU", 3, "TRV_VK_CPU_UPSCALE"},
                 {"factor 2, depth read at full size", 2, "TRV_VK_NO_DEPTH_BLIT"}};
    const char *depths[] = {"d32s8", "d24s8", "d32"};
    int runs = 0;
    for (const char *depth : depths)
        for (const Path &path : paths) {
            SCOPED_TRACE(std::string(depth) + ", " + path.what);
            env_switch_test_clear();
            env_switch_test_override("TRV_VK_DEPTH", depth);
            if (path.switch_name)
                env_switch_test_override(path.switch_name, "1");
            pica_vk_test_reset();
            pica_vk_set_resolution(path.factor, 1);
            VkTestDeviceChoice choice;
            if (video_vk_test_register_device(choice) != 0)
                GTEST_SKIP() << "no Vulkan device";
            testing::internal::CaptureStderr();
            int started = pica_vk_init();
            std::string err = testing::internal::GetCapturedStderr();
            if (started != 0) {
                // lavapipe lacks this depth format
                EXPECT_NE(err.find("no depth format"), std::string::npos) << err;
                video_vk_test_unregister_device();
                continue;
            }
            pica_vk_test_set_active(1);
            ++runs;
            PicaVkState &st = pica_vk_state();
            std::vector<Case> cases;
            uint32_t at = 0x18000000;
            // Colour formats 0..4, then depth 0..3 (D16 over every value).
            for (uint32_t kind = 0; kind < 2; ++kind)
                for (uint32_t format = 0; format < (kind ? 4u : 5u); ++format) {
                    Case c{at, 48, 24, format, kind, nullptr, {}};
                    if (kind && format == 0)
                        c.width = c.height = 256;
                    cases.push_back(c);
                    at += 0x40000;
                }
            std::mt19937 rng(99);
            for (Case &c : cases) {
                c.s = pica_vk_surface_get(c.address, c.width, c.height, c.format, c.kind);
                ASSERT_NE(c.s, nullptr);
                EXPECT_EQ(pica_vk_surface_get(c.address, c.width, c.height, c.format, c.kind), c.s);
                uint64_t n = pica_vk_surface_bytes(*c.s);
                c.bytes.resize(n);
                for (uint64_t i = 0; i < n; ++i)
                    c.bytes[i] = static_cast<uint8_t>(rng());
                if (c.kind && c.format == 0)
                    for (uint32_t v = 0; v < 65536; ++v) {
                        c.bytes[2 * v] = static_cast<uint8_t>(v);
                        c.bytes[2 * v + 1] = static_cast<uint8_t>(v >> 8);
                    }
                std::memcpy(guest_base + c.address, c.bytes.data(), n);
                ASSERT_EQ(pica_vk_surface_upload(c.s, 0), 0);
                EXPECT_EQ(c.s->synced, 1u);
            }
            // Marked drawn as a draw marks its targets; depth read by the game.
            for (Case &c : cases) {
                c.s->draw_sequence = st.sequence;
                c.s->draw_stamp = ++pica_vk_cache().change_stamp;
                c.s->read_by_game = c.kind;
                std::memset(guest_base + c.address, 0, c.bytes.size());
            }
            int batch = st.current;
            pica_vk_end_list();
            for (Case &c : cases) {
                ASSERT_EQ(c.s->download_pending, 1u);
                EXPECT_EQ(c.s->download_batch, static_cast<uint32_t>(batch));
                pica_vk_land_download(c.s);
                EXPECT_EQ(c.s->download_pending, 0u);
            }
            // The read-back of RGBA8 rows from the top, against the layout
            // written here.
            const Case &rgba = cases[0];
            for (uint32_t y = 0; y < rgba.height; ++y)
                for (uint32_t x = 0; x < rgba.width; ++x) {
                    const uint8_t *px = rgba.s->download + (y * rgba.width + x) * 4;
                    const uint8_t *g = rgba.bytes.data() + tiled_pixel(rgba.width, rgba.height, x, y) * 4;
                    ASSERT_TRUE(px[0] == g[3] && px[1] == g[2] && px[2] == g[1] && px[3] == g[0])
                        << "pixel " << x << "," << y;
                }
            for (const Case &c : cases) {
                std::vector<uint8_t> want = c.bytes;
                uint32_t bpp = pica_vk_pixel_bytes(c.format, c.kind);
                for (uint64_t p = 0; p < want.size() / bpp; ++p) {
                    uint8_t *w = want.data() + p * bpp;
                    // Every 4-, 5- and 6-bit colour value comes back as it was.
                    if (c.kind == 0)
                        continue;
                    uint32_t f = c.format & 3;
                    uint32_t v = w[0] | w[1] << 8 | (f ? w[2] << 16 : 0);
                    if (!st.depth.packed24 && f != 0) {
                        // Through a float, checked in double.
                        float d = static_cast<float>(static_cast<double>(v) / 16777215.0);
                        uint32_t back = static_cast<uint32_t>(static_cast<double>(d) * 16777215.0 + 0.5);
                        w[0] = static_cast<uint8_t>(back);
                        w[1] = static_cast<uint8_t>(back >> 8);
                        w[2] = static_cast<uint8_t>(back >> 16);
                    }
                    if (f == 3 && !st.depth.stencil)
                        w[3] = 0;
                }
                const uint8_t *got = guest_base + c.address;
                // lavapipe blits D24 through floats: each blit may move the
                // low bits by one.
                bool d24_blits = c.kind && c.format != 0 && st.depth.packed24 && st.depth.blits && path.factor > 1;
                uint64_t bad = 0, first = 0;
                for (uint64_t i = 0; i < want.size(); ++i) {
                    bool same = got[i] == want[i];
                    if (!same && d24_blits) {
                        uint64_t p = i / bpp * bpp;
                        int32_t g = got[p] | got[p + 1] << 8 | got[p + 2] << 16;
                        int32_t w = want[p] | want[p + 1] << 8 | want[p + 2] << 16;
                        same = i - p < 3 && (g - w <= 2 && w - g <= 2);
                    }
                    if (!same && bad++ == 0)
                        first = i;
                }
                EXPECT_EQ(bad, 0u) << "format " << c.format << (c.kind ? " depth" : " colour") << ": first at byte "
                                   << first << " got " << int(got[first]) << " want " << int(want[first]);
                EXPECT_EQ(c.s->hash, pica_vk_hash_range(c.address, want.size()));
            }
            pica_vk_test_teardown();
            video_vk_test_unregister_device();
            pica_vk_test_set_active(0);
            EXPECT_EQ(log.new_text(), "");
        }
    EXPECT_GE(runs, 5) << "at least one depth format on every path";
}

} // namespace
