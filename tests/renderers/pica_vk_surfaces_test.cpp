// Surfaces on a windowless lavapipe device under the validation layer: guest
// bytes uploaded, the target marked drawn as a draw marks it, the list ended
// and the download landed must give the same guest bytes back, for every
// colour and depth format, at factors 1 to 3, on each depth format lavapipe
// offers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "support/harness.h"
#include "support/tiled_layout.h"
#include "support/vk_renderer.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// The order of the steps in TearDown matters: the renderer goes before the device it runs on, and
// the log is read last, so that validation messages raised by the teardown itself also fail the
// test.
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
        // Covers the 4 MiB from 0x18000000. A test that writes further in this area has to clear
        // the rest itself.
        guest_zero_range(0x18000000, 0x400000);
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
};

using kdtest::tiled_pixel;

// One surface of the round trip. `kind` is 0 for colour and 1 for depth; `bytes` keeps what was
// uploaded, the base for what must come back.
struct Case {
    uint32_t address, width, height, format, kind;
    PicaVkSurface *s = nullptr;
    std::vector<uint8_t> bytes;
};

TEST_F(VkSurfaces, RoundTripEveryFormatFactorAndDepthFormat) {
    // The ways a picture can travel between guest memory and the GPU image. `switch_name` is null
    // where the path needs no switch beyond the depth format.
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
            // Switches set for the previous path would otherwise stay on and send this one down
            // the wrong route.
            env_switch_test_clear();
            env_switch_test_override("TRV_VK_DEPTH", depth);
            if (path.switch_name)
                env_switch_test_override(path.switch_name, "1");
            pica_vk_test_reset();
            pica_vk_set_resolution(path.factor, 1);
            VkTestDeviceChoice choice;
            if (video_vk_test_register_device(choice) != 0)
                KDTEST_MISSING("no Vulkan device");
            // Start-up text is captured because the reason for a failure decides whether this
            // combination is skipped or counted as an error.
            testing::internal::CaptureStderr();
            int started = pica_vk_init();
            std::string err = testing::internal::GetCapturedStderr();
            // A missing depth format is the one accepted reason for not starting. The device was
            // already registered, so it has to be unregistered before the next combination.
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
            // The surfaces lie 0x40000 bytes apart. The largest, D16 at 256 x 256, takes 0x20000
            // bytes, so none overlap, and all nine end within the range TearDown clears.
            uint32_t at = 0x18000000;
            // Colour formats 0..4, then depth 0..3 (D16 over every value).
            for (uint32_t kind = 0; kind < 2; ++kind)
                for (uint32_t format = 0; format < (kind ? 4u : 5u); ++format) {
                    Case c{at, 48, 24, format, kind, nullptr, {}};
                    // 256 x 256 gives 65536 pixels, one for each 16-bit depth value.
                    if (kind && format == 0)
                        c.width = c.height = 256;
                    cases.push_back(c);
                    at += 0x40000;
                }
            // The fixed seed gives the same bytes in every run, so a failure can be reproduced.
            std::mt19937 rng(99);
            for (Case &c : cases) {
                c.s = pica_vk_surface_get(c.address, c.width, c.height, c.format, c.kind);
                ASSERT_NE(c.s, nullptr);
                // A second lookup with the same five values must find the existing record and not
                // make another.
                EXPECT_EQ(pica_vk_surface_get(c.address, c.width, c.height, c.format, c.kind), c.s);
                uint64_t n = pica_vk_surface_bytes(*c.s);
                c.bytes.resize(n);
                for (uint64_t i = 0; i < n; ++i)
                    c.bytes[i] = static_cast<uint8_t>(rng());
                // Replaces the random bytes with every value once, low byte first: v = 0x1234 puts
                // 0x34 at byte 0x2468 and 0x12 at 0x2469.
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
                // The sequence ties the surface to the open batch, which is how the list end finds
                // the targets to download. The stamp is raised for each surface, so no two share
                // one.
                c.s->draw_sequence = st.sequence;
                c.s->draw_stamp = ++pica_vk_cache().change_stamp;
                c.s->read_by_game = c.kind;
                // With guest memory zeroed, the uploaded bytes can come back only through the
                // landing.
                std::memset(guest_base + c.address, 0, c.bytes.size());
            }
            // Read before the list ends, since ending it moves the renderer on to another batch.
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
                    // The download holds plain rows of R, G, B, A at the guest's size, whatever
                    // the factor, while guest memory is tiled and stores each pixel as A, B, G, R.
                    // Hence the stride of `rgba.width` and the reversed byte comparison.
                    const uint8_t *px = rgba.s->download + (y * rgba.width + x) * 4;
                    const uint8_t *g = rgba.bytes.data() + tiled_pixel(rgba.width, rgba.height, x, y) * 4;
                    ASSERT_TRUE(px[0] == g[3] && px[1] == g[2] && px[2] == g[1] && px[3] == g[0])
                        << "pixel " << x << "," << y;
                }
            for (const Case &c : cases) {
                // Starts from the uploaded bytes and changes only what the depth format in use
                // cannot carry exactly.
                std::vector<uint8_t> want = c.bytes;
                uint32_t bpp = pica_vk_pixel_bytes(c.format, c.kind);
                for (uint64_t p = 0; p < want.size() / bpp; ++p) {
                    uint8_t *w = want.data() + p * bpp;
                    // Every 4-, 5- and 6-bit colour value comes back as it was.
                    if (c.kind == 0)
                        continue;
                    uint32_t f = c.format & 3;
                    // Depth is little-endian in two bytes for D16 and three for the others. The
                    // third byte is read only when f is not 0, because at D16's last pixel it
                    // would lie past the end of the vector.
                    uint32_t v = w[0] | w[1] << 8 | (f ? w[2] << 16 : 0);
                    if (!st.depth.packed24 && f != 0) {
                        // Through a float, checked in double.
                        float d = static_cast<float>(static_cast<double>(v) / 16777215.0);
                        // Adding 0.5 makes the cast round to nearest. For v = 0x800000 the float
                        // is 0.5 + 2^-24, which times 16777215 gives about 8388608.49999994; with
                        // 0.5 added and the fraction cut, 8388608 comes back.
                        uint32_t back = static_cast<uint32_t>(static_cast<double>(d) * 16777215.0 + 0.5);
                        w[0] = static_cast<uint8_t>(back);
                        w[1] = static_cast<uint8_t>(back >> 8);
                        w[2] = static_cast<uint8_t>(back >> 16);
                    }
                    // A depth image without a stencil part has nowhere to keep the fourth byte of
                    // D24S8, so it is expected back as zero.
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
                        // The slack applies to the whole 24-bit value, not to single bytes,
                        // because one step can carry: 0x00FFFF and 0x010000 differ in all three.
                        // With 4 bytes per pixel, byte 42 belongs to the pixel at 40 and is depth
                        // (42 - 40 < 3); byte 43 is stencil and must match.
                        uint64_t p = i / bpp * bpp;
                        int32_t g = got[p] | got[p + 1] << 8 | got[p + 2] << 16;
                        int32_t w = want[p] | want[p + 1] << 8 | want[p + 2] << 16;
                        same = i - p < 3 && (g - w <= 2 && w - g <= 2);
                    }
                    // Counts every wrong byte but keeps the position of the first, so a broken
                    // format gives one message instead of thousands.
                    if (!same && bad++ == 0)
                        first = i;
                }
                EXPECT_EQ(bad, 0u) << "format " << c.format << (c.kind ? " depth" : " colour") << ": first at byte "
                                   << first << " got " << int(got[first]) << " want " << int(want[first]);
                // Landing must also refresh the stored hash, or the surface's own bytes would
                // later look like a write by the guest.
                EXPECT_EQ(c.s->hash, pica_vk_hash_range(c.address, want.size()));
            }
            // Every combination has its own device and renderer. The log is read inside the loop,
            // so a validation message is reported under the trace of the path that caused it.
            pica_vk_test_teardown();
            video_vk_test_unregister_device();
            pica_vk_test_set_active(0);
            EXPECT_EQ(log.new_text(), "");
        }
    // A device that offers a single depth format still runs all five paths, hence 5.
    EXPECT_GE(runs, 5) << "at least one depth format on every path";
}

bool start_renderer() { return kdtest::start_vk_renderer(); }

void fill_pattern(uint32_t address, uint64_t n, uint8_t seed) {
    // The `i >> 8` term sets one 256-byte tile apart from the next. Since 256 * 7 is a multiple of
    // 256, i * 7 alone would repeat in every tile and a misplaced tile would go unnoticed; with
    // it, byte 256 is seed + 1 where byte 0 is seed.
    for (uint64_t i = 0; i < n; ++i)
        guest_base[address + i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
}

// Stands in for a draw that has `s` as its target. The batch is opened first so that the sequence
// taken belongs to the batch the next list end closes; a sequence read earlier could name one
// already ended.
void mark_drawn(PicaVkSurface *s) {
    pica_vk_batch_open();
    s->draw_sequence = pica_vk_state().sequence;
    s->draw_stamp = ++pica_vk_cache().change_stamp;
}

// A colour surface at `at` over guest memory filled with the pattern,
// uploaded and drawn in a list that has ended; *want holds the pattern.
// Null after a failure.
PicaVkSurface *drawn_surface(uint32_t at, uint32_t w, uint32_t h, uint8_t seed, std::vector<uint8_t> *want) {
    // Format 0 of kind 0 has four bytes per pixel.
    const uint32_t n = w * h * 4;
    PicaVkSurface *s = pica_vk_surface_get(at, w, h, 0, 0);
    EXPECT_NE(s, nullptr);
    if (!s)
        return nullptr;
    fill_pattern(at, n, seed);
    // Copied before the upload, so the expected bytes owe nothing to the renderer.
    want->assign(guest_base + at, guest_base + at + n);
    int uploaded = pica_vk_surface_upload(s, 0);
    EXPECT_EQ(uploaded, 0);
    if (uploaded != 0)
        return nullptr;
    mark_drawn(s);
    // Ending the list records the download but does not write to guest memory. The caller can
    // therefore change that memory first and land the picture afterwards.
    pica_vk_end_list();
    return s;
}

TEST_F(VkSurfaces, ALandingKeepsTheOvertakenTile) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    // 64 x 32 pixels make 8 x 4 tiles, each 8 x 8 pixels of 4 bytes, so 256 bytes a tile and 32
    // tiles in all.
    const uint32_t at = 0x18000000, n = 64 * 32 * 4;
    std::vector<uint8_t> want;
    PicaVkSurface *s = drawn_surface(at, 64, 32, 1, &want);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->download_pending, 1u);
    // The guest writes tile 5 after the picture was drawn, and clears the rest.
    std::memset(guest_base + at, 0, n);
    // Tile 5 covers bytes 1280 to 1535. The same bytes go into `want`, since the landing must skip
    // this tile while it restores the 31 others.
    std::memset(guest_base + at + 5 * 256, 0xC5, 256);
    std::memset(want.data() + 5 * 256, 0xC5, 256);
    ASSERT_EQ(pica_vk_surface_overtake(s, at + 5 * 256, at + 6 * 256), 1);
    pica_vk_land_download(s);
    EXPECT_EQ(std::memcmp(guest_base + at, want.data(), n), 0);
    // The mark has done its work once the landing is over; left set, it would hold tile 5 back
    // from later downloads too.
    EXPECT_EQ(s->overtaken_any, 0u);
    EXPECT_EQ(s->hash, pica_vk_hash_range(at, n));
}

TEST_F(VkSurfaces, PartialUploadsBringInOnlyTheOvertakenTiles) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    const uint32_t at = 0x18000000, n = 400 * 240 * 4;
    std::vector<uint8_t> want;
    PicaVkSurface *s = drawn_surface(at, 400, 240, 3, &want);
    ASSERT_NE(s, nullptr);
    // The bottom two tile rows (50 tiles each) written by the guest.
    const uint32_t rows = 2 * 50 * 256;
    fill_pattern(at, rows, 200);
    std::memcpy(want.data(), guest_base + at, rows);
    ASSERT_EQ(pica_vk_surface_overtake(s, at, at + rows), 1);
    // The trace makes the upload report how many runs it took, which the returned 0 alone does not
    // tell.
    pica_vk_test_set_trace(1);
    testing::internal::CaptureStderr();
    // The 1 asks for the overtaken tiles only. The result is 0 when that was done and -2 when the
    // surface does not qualify, as in the cases further down.
    ASSERT_EQ(pica_vk_surface_upload(s, 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    pica_vk_test_set_trace(0);
    EXPECT_NE(err.find("vk: target 18000000 400x240: 1 runs of tiles from guest memory, the rest of its image kept "
                       "(its download not landed)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(s->download_pending, 1u) << "its download stays pending";
    // Drawn again, downloaded and landed over a cleared range: the GPU
    // picture holds the guest's new rows and the old rest.
    mark_drawn(s);
    pica_vk_end_list();
    std::memset(guest_base + at, 0, n);
    pica_vk_land_download(s);
    EXPECT_EQ(std::memcmp(guest_base + at, want.data(), n), 0);

    // 512 x 72 with every other tile overtaken: 288 runs.
    PicaVkSurface *many = pica_vk_surface_get(0x18200000, 512, 72, 0, 0);
    ASSERT_NE(many, nullptr);
    // 512 x 72 is 64 x 9 = 576 tiles. Taking every second one leaves no two adjacent, so no runs
    // can be joined, and the partial upload is turned down with that many.
    for (uint32_t t = 0; t < 64 * 9; t += 2)
        ASSERT_EQ(pica_vk_surface_overtake(many, 0x18200000 + t * 256, 0x18200000 + (t + 1) * 256), 1);
    EXPECT_EQ(pica_vk_surface_upload(many, 1), -2);
    // Partial uploads are turned down for a depth target as well.
    PicaVkSurface *depth = pica_vk_surface_get(0x18300000, 64, 32, 3, 1);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(pica_vk_surface_upload(depth, 1), -2);
    // 60 pixels are seven and a half tiles, so this picture has no whole number of tiles in a row
    // and is turned down too.
    PicaVkSurface *odd = pica_vk_surface_get(0x18380000, 60, 32, 0, 0);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(pica_vk_surface_upload(odd, 1), -2);
    pica_vk_end_list();
}

TEST_F(VkSurfaces, EvictionTakesTheLeastRecentlyBoundAndSparesTheBatchsDraws) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    PicaVkCache &c = pica_vk_cache();
    // Fills every record. The rising `bound_sequence` makes the order of eviction known: without
    // the changes below, record 0 would be the next to go.
    for (uint32_t i = 0; i < kSurfaceCount; ++i) {
        PicaVkSurface *s = pica_vk_surface_get(0x18000000 + i * 0x1000, 8, 8, 0, 0);
        ASSERT_NE(s, nullptr);
        s->bound_sequence = 100 + i;
    }
    EXPECT_EQ(c.count, kSurfaceCount);
    // Surfaces 9 and 4 tie for the smallest; the earlier one goes.
    c.surfaces[9].bound_sequence = 3;
    c.surfaces[4].bound_sequence = 3;
    PicaVkSurface *s = pica_vk_surface_get(0x19000000, 16, 8, 0, 0);
    EXPECT_EQ(s, &c.surfaces[4]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->address, 0x19000000u);
    // The reused record must not inherit the 3 of the surface it replaced, or the newcomer would
    // be first in line for the next eviction.
    EXPECT_EQ(s->bound_sequence, 0u);
    // The current targets and what the open batch drew are spared.
    for (PicaVkSurface &v : c.surfaces)
        v.draw_sequence = pica_vk_state().sequence;
    c.surfaces[20].draw_sequence = 0;
    c.color = &c.surfaces[20];
    EXPECT_EQ(pica_vk_surface_get(0x19100000, 8, 8, 0, 0), nullptr);
    c.color = nullptr;
    EXPECT_EQ(pica_vk_surface_get(0x19100000, 8, 8, 0, 0), &c.surfaces[20]);
    // A range past 2^32 makes no record.
    EXPECT_EQ(pica_vk_surface_get(0xFFFFF000u, 64, 64, 0, 0), nullptr);
    pica_vk_end_list();
    // A reset after a state load lets nothing land and empties the cache.
    c.surfaces[7].draw_sequence = pica_vk_state().sequence;
    pica_vk_batch_open();
    // Set after the batch is open, so that the next list end takes record 7 for a target it must
    // download.
    c.surfaces[7].draw_sequence = pica_vk_state().sequence;
    pica_vk_end_list();
    ASSERT_EQ(c.surfaces[7].download_pending, 1u);
    // Stands for memory filled by the loaded state. These 256 bytes are the whole 8 x 8 surface
    // whose download is still pending.
    std::memset(guest_base + 0x18000000 + 7 * 0x1000, 0x3C, 256);
    pica_vk_reset();
    EXPECT_EQ(c.count, 0u);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(guest_base[0x18000000 + 7 * 0x1000 + i], 0x3C) << "nothing landed over the loaded bytes";
    // One round more than there are batches, so each one is used again after the reset, among them
    // the one that held the dropped download.
    for (int i = 0; i < kBatchCount + 1; ++i) {
        pica_vk_batch_open();
        pica_vk_end_list();
    }
}

TEST_F(VkSurfaces, FillsSetTheClearOfTargetsWhollyInside) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    // The two targets lie 0x10000 apart, so the wide fill around `b` further down does not reach
    // `a`.
    const uint32_t a = 0x18000000, b = 0x18010000;
    PicaVkSurface *colour = pica_vk_surface_get(a, 8, 8, 0, 0); // 256 bytes
    PicaVkSurface *depth = pica_vk_surface_get(b, 8, 8, 3, 1);  // D24S8, 256 bytes
    ASSERT_TRUE(colour && depth);
    for (uint32_t i = 0; i < 256; i += 4) {
        const uint8_t rgba8[4] = {0x40, 0x30, 0x20, 0x10}; // A, B, G, R
        // The low three bytes are the largest 24-bit depth, the fourth is the stencil.
        const uint8_t d24s8[4] = {0xFF, 0xFF, 0xFF, 0x7E};
        std::memcpy(guest_base + a + i, rgba8, 4);
        std::memcpy(guest_base + b + i, d24s8, 4);
    }
    // One byte short of the target: left alone.
    pica_vk_fill(a, a + 255);
    EXPECT_EQ(colour->clear_pending, 0u);
    pica_vk_fill(a, a + 256);
    EXPECT_EQ(colour->clear_pending, 1u);
    // The clear colour is in R, G, B, A order, the reverse of guest memory, so the first entry is
    // the pixel's last byte.
    EXPECT_EQ(colour->clear_value[0], 0x10);
    EXPECT_EQ(colour->clear_value[1], 0x20);
    EXPECT_EQ(colour->clear_value[2], 0x30);
    EXPECT_EQ(colour->clear_value[3], 0x40);
    // The fill leaves the record in step with guest memory, flag and hash both, though no upload
    // was called.
    EXPECT_EQ(colour->synced, 1u);
    EXPECT_EQ(colour->hash, pica_vk_hash_range(a, 256));
    EXPECT_EQ(depth->clear_pending, 0u);
    // The range may be larger than the target: this one starts 0x100 before it and ends well past
    // its 256 bytes.
    pica_vk_fill(b - 0x100, b + 0x1000);
    EXPECT_EQ(depth->clear_pending, 1u);
    // A depth clear is kept as raw bytes: a float in the first four, then the stencil. 0xFFFFFF /
    // 16777215 gives exactly 1.0.
    float d;
    std::memcpy(&d, depth->clear_value, 4);
    EXPECT_EQ(d, 1.0f);
    EXPECT_EQ(depth->clear_value[4], 0x7E) << "the stencil byte of D24S8";
    pica_vk_end_list();
}

TEST_F(VkSurfaces, DroppingCopySlots) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    PicaVkCache &c = pica_vk_cache();
    const uint32_t at = 0x18000000;
    // Three slots written by hand: `inside` covers at to at + 0x100, `sticks_out` runs on from
    // there to at + 0x201, and `apart` starts at + 0x1000, beyond both ranges dropped below.
    PicaVkCopySlot &inside = c.slots[0], &sticks_out = c.slots[1], &apart = c.slots[2];
    inside = {};
    inside.address = at;
    inside.size = 0x100;
    sticks_out = inside;
    sticks_out.address = at + 0x100;
    sticks_out.size = 0x101;
    apart = inside;
    apart.address = at + 0x1000;
    for (PicaVkCopySlot *s : {&inside, &sticks_out, &apart}) {
        s->live = s->pending = 1;
        s->overtaken_any = 1;
        s->overtaken[0] = 1;
        s->held_hash_valid = 1;
    }
    // The range ends at + 0x200, one byte before `sticks_out` does, so only `inside` lies wholly
    // within it.
    pica_vk_drop_copies_inside(at, at + 0x200);
    EXPECT_EQ(inside.pending, 0u);
    EXPECT_EQ(inside.live, 1u) << "only its pending content is given up";
    EXPECT_EQ(inside.overtaken_any | inside.overtaken[0], 0u);
    EXPECT_EQ(sticks_out.pending, 1u) << "one byte outside the range";
    // A single byte, the last one of `sticks_out`. Overlap is the stronger call: it ends the slot
    // itself and its held hash, where the call above leaves the slot live.
    pica_vk_drop_copies_overlapping(at + 0x200, at + 0x201);
    EXPECT_EQ(sticks_out.live, 0u);
    EXPECT_EQ(sticks_out.held_hash_valid, 0u);
    EXPECT_EQ(inside.live, 1u);
    EXPECT_EQ(apart.live, 1u);
    EXPECT_EQ(apart.pending, 1u);
    // These slots were never made by the renderer, so they are wiped before the teardown can come
    // across them.
    std::memset(static_cast<void *>(c.slots), 0, sizeof c.slots);
}

// The VBlank lands only downloads whose batch is done; a fence the presenter
// still holds back (its submission parked) is not.
TEST_F(VkSurfaces, TheVBlankLandsOnlyFinishedDownloads) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    const uint32_t at = 0x18000000, n = 16 * 16 * 4;
    PicaVkSurface *s = pica_vk_surface_get(at, 16, 16, 0, 0);
    ASSERT_NE(s, nullptr);
    fill_pattern(at, n, 9);
    std::vector<uint8_t> want(guest_base + at, guest_base + at + n);
    ASSERT_EQ(pica_vk_surface_upload(s, 0), 0);
    mark_drawn(s);
    // Presentation holds the queue from another thread: the list end's
    // submission of two command buffers is parked.
    std::mutex m;
    std::condition_variable cv;
    // Steps of the handshake, guarded by `m`: 1, the presenter holds the queue; 2, it may give it
    // back; 3, it has done so.
    int step = 0;
    std::thread presenter([&] {
        video_present_take_queue();
        std::unique_lock<std::mutex> g(m);
        step = 1;
        cv.notify_all();
        // The predicate guards against spurious wake-ups, and against a notification sent before
        // the wait began.
        cv.wait(g, [&] { return step == 2; });
        video_present_give_queue();
        step = 3;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        // The list must not end before the queue is really taken, or the submission would go
        // straight through and nothing would be parked.
        cv.wait(g, [&] { return step == 1; });
    }
    video_set_present_holds_queue(true);
    pica_vk_end_list();
    video_set_present_holds_queue(false);
    ASSERT_EQ(s->download_pending, 1u);
    ASSERT_TRUE(video_queue_fence_held(pica_vk_state().batches[s->download_batch].fence));
    // Zeroed, so that the comparison at the end proves the second VBlank landed the picture.
    std::memset(guest_base + at, 0, n);
    pica_vk_vblank();
    EXPECT_EQ(s->download_pending, 1u) << "a held fence counts as not done";
    {
        std::unique_lock<std::mutex> g(m);
        step = 2;
        cv.notify_all();
        // Waits until the queue is back, as the parked submission cannot reach the GPU before that
        // and its fence would never signal.
        cv.wait(g, [&] { return step == 3; });
    }
    presenter.join();
    VkFence fence = pica_vk_state().batches[s->download_batch].fence;
    // At most ten seconds, in nanoseconds. The wait makes sure the fence is done, so the next
    // VBlank has no excuse not to land the download.
    ASSERT_EQ(vkWaitForFences(g_vk.device, 1, &fence, VK_TRUE, 10000000000ull), VK_SUCCESS);
    pica_vk_vblank();
    EXPECT_EQ(s->download_pending, 0u);
    EXPECT_EQ(std::memcmp(guest_base + at, want.data(), n), 0);
}

// The first three channels together name each pixel of the 2048 x 512 slot: low bits of x, low
// bits of y, then the high bits of both. For x = 1300, y = 300 they are 0x14, 0x2C and 0x15, and
// the fourth is 4200 cut to a byte, 0x68. A pixel written to the wrong place therefore shows.
uint8_t slot_pattern(uint32_t x, uint32_t y, int c) {
    switch (c) {
    case 0: return static_cast<uint8_t>(x);
    case 1: return static_cast<uint8_t>(y);
    case 2: return static_cast<uint8_t>(x >> 8 | (y >> 8) << 4 | (x < 700 && y < 100 ? 0x80 : 0));
    default: return static_cast<uint8_t>(x * 3 + y);
    }
}

// A 2048 x 512 copy slot is twice the alias picture's width: it goes back
// in pieces, every held pixel at its tiled place, the overtaken block kept.
TEST_F(VkSurfaces, ACopySlotWiderThanTheAliasIsWrittenBackInPieces) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    PicaVkState &st = pica_vk_state();
    const uint32_t at = 0x18000000, w = 2048, h = 512, size = w * h * 4;
    PicaVkCopySlot &slot = pica_vk_cache().slots[2];
    slot = {};
    // Needs both transfer uses: this test copies the pattern into the image, and the write-back
    // reads it out.
    ASSERT_EQ(pica_vk_image_create(&slot.image, w, h, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    pica_vk_batch_open();
    // The copy below names the GENERAL layout, so the new image has to be moved to it first, in
    // the same command buffer.
    pica_vk_barrier_to_general(st.a, slot.image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBuffer buffer;
    int64_t offset;
    uint8_t *p = pica_vk_staging_alloc(size, &buffer, &offset);
    ASSERT_NE(p, nullptr);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                p[(static_cast<uint64_t>(y) * w + x) * 4 + c] = slot_pattern(x, y, c);
    // The row length and image height left at zero tell Vulkan that the rows are tightly packed,
    // which is how the pattern was written.
    VkBufferImageCopy region{};
    region.bufferOffset = static_cast<VkDeviceSize>(offset);
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(st.a, buffer, slot.image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    // Fills the slot in as a copy made by the open batch would be. `made_sequence` is what shows
    // the write-back that the commands filling the image have not been submitted yet.
    slot.address = at;
    slot.width = w;
    slot.height = h;
    slot.size = size;
    slot.live = slot.pending = 1;
    slot.held_width = w;
    slot.held_height = h;
    slot.made_sequence = st.sequence;
    std::memset(guest_base + at, 0, size);
    // Made in the open batch: without leave to end the list it stays pending.
    pica_vk_copy_writeback(&slot, 0);
    EXPECT_EQ(slot.pending, 1u);
    EXPECT_EQ(guest_base[at + 3], 0);
    // The guest writes block 4100 (in the second piece) meanwhile.
    const uint32_t block = 4100;
    std::memset(guest_base + at + block * 256, 0xEE, 256);
    ASSERT_EQ(pica_vk_copy_overtake(&slot, at + block * 256, at + (block + 1) * 256), 1);
    uint32_t submitted = st.submitted;
    pica_vk_copy_writeback(&slot, 1);
    EXPECT_EQ(st.submitted - submitted, 1u) << "the list was ended first";
    EXPECT_EQ(slot.pending, 0u);
    EXPECT_EQ(slot.overtaken_any, 0u);
    // Stops after five failures; a wrong layout would otherwise report up to a million pixels.
    uint64_t bad = 0;
    for (uint32_t y = 0; y < h && bad < 5; ++y)
        for (uint32_t x = 0; x < w && bad < 5; ++x) {
            uint32_t px = tiled_pixel(w, h, x, y);
            const uint8_t *g = guest_base + at + px * 4;
            // `px` counts pixels in tiled order, so its byte offset divided by 256 is the number
            // of its block. There the guest's 0xEE must still stand.
            if (px * 4 / 256 == block) {
                if (g[0] != 0xEE || g[3] != 0xEE)
                    ADD_FAILURE() << "overtaken block written at " << x << "," << y, ++bad;
                continue;
            }
            // Guest order is A, B, G, R, so the channels are compared in reverse.
            if (g[0] != slot_pattern(x, y, 3) || g[1] != slot_pattern(x, y, 2) || g[2] != slot_pattern(x, y, 1) ||
                g[3] != slot_pattern(x, y, 0))
                ADD_FAILURE() << "pixel " << x << "," << y, ++bad;
        }
    EXPECT_EQ(slot.hash, pica_vk_hash_range(at, size));
    EXPECT_EQ(slot.held_hash_valid, 1u);
    // The image may still be named by submitted commands, so it is retired and not destroyed on
    // the spot. The slot is then emptied so that nothing refers to it any more.
    pica_vk_retire(&slot.image);
    slot = {};
}

std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string out;
    // Two digits and the terminating zero.
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// The dumps go to the working folder: a fresh one for the test's length.
struct InTempFolder {
    kdtest::TempTree tree;
    char old_cwd[4096];
    InTempFolder() {
        EXPECT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        EXPECT_EQ(chdir(tree.path().c_str()), 0);
    }
    // The body of a destructor runs before the members are destroyed, so the process has left the
    // folder by the time `tree` goes.
    ~InTempFolder() { EXPECT_EQ(chdir(old_cwd), 0); }
};

TEST_F(VkSurfaces, SurfaceDumpsOfTheChosenColourTargets) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    InTempFolder folder;
    kdtest::TempTree &tree = folder.tree;
    pica_vk_test_reset_dumps();
    env_switch_test_override("TRV_VK_DUMPSURF", "all");
    const uint32_t w = 16, h = 8;
    PicaVkSurface *main_ram = pica_vk_surface_get(0x1E000000, w, h, 0, 0);
    PicaVkSurface *vram = pica_vk_surface_get(0x1F000000, w, h, 0, 0);
    PicaVkSurface *depth = pica_vk_surface_get(0x1E100000, w, h, 3, 1);
    ASSERT_TRUE(main_ram && vram && depth);
    // Marked as read by the game, as in the round trip, so that depth takes part in the landings
    // and the absence of its dump means something.
    depth->read_by_game = 1;
    // One full round for all three targets. Every upload comes before the first mark, and a single
    // list end then covers the three draws.
    auto land_all = [&] {
        for (PicaVkSurface *s : {main_ram, vram, depth}) {
            // The seed comes from the address (0xE0, 0xF0 and 0xE1), so the three pictures differ
            // and a dump of the wrong target would be noticed.
            fill_pattern(s->address, pica_vk_surface_bytes(*s), static_cast<uint8_t>(s->address >> 20));
            ASSERT_EQ(pica_vk_surface_upload(s, 0), 0);
        }
        for (PicaVkSurface *s : {main_ram, vram, depth})
            mark_drawn(s);
        pica_vk_end_list();
        for (PicaVkSurface *s : {main_ram, vram, depth})
            pica_vk_land_download(s);
    };
    land_all();
    EXPECT_TRUE(tree.exists("surf_1e000000.ppm"));
    EXPECT_TRUE(tree.exists("surf_1e000000_a.pgm"));
    EXPECT_FALSE(tree.exists("surf_1f000000.ppm")) << "VRAM is left out of \"all\"";
    EXPECT_FALSE(tree.exists("surf_1e100000.ppm")) << "depth is never dumped";
    // No temporary name may be left beside the finished file.
    EXPECT_FALSE(tree.exists("surf_1e000000.ppm.tmp"));
    // The files' rows are memory rows from the bottom of the picture.
    std::vector<uint8_t> rgb, alpha;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) {
            // File row 0 is y = 7, the bottom row of the 8. Colour goes to the .ppm as R, G, B,
            // and the alpha byte to a file of its own.
            const uint8_t *g = guest_base + 0x1E000000 + tiled_pixel(w, h, x, h - 1 - r) * 4;
            rgb.insert(rgb.end(), {g[3], g[2], g[1]});
            alpha.push_back(g[0]);
        }
    // A separate reader parses the files, so their headers are checked as well as the pixels. It
    // runs in the root folder, which is why the paths are absolute.
    auto run = kdtest::run_process("/usr/bin/python3",
                                   {std::string(KORDYN_SOURCE_DIR) + "/tests/support/read_pnm.py",
                                    tree.path() + "/surf_1e000000.ppm", tree.path() + "/surf_1e000000_a.pgm"},
                                   {{"PATH", "/usr/bin:/bin"}}, "/");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "P6 16 8 255 " + hex_of(rgb) + "\nP5 16 8 255 " + hex_of(alpha) + "\n");

    // Numbered from the run's first dump, five at most.
    pica_vk_test_reset_dumps();
    // A target that "all" leaves out is still dumped when its address is named, in hex without a
    // prefix.
    env_switch_test_override("TRV_VK_DUMPSURF", "1f000000");
    env_switch_test_override("TRV_VK_DUMPSURF_SEQ", "5");
    for (int i = 0; i < 7; ++i)
        land_all();
    // Seven landings with a limit of 5 leave the numbers 000 to 004; 005 and 006 must not exist.
    for (int i = 0; i < 7; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "surf_1f000000_%03d_16x8.ppm", i);
        EXPECT_EQ(tree.exists(name), i < 5) << name;
    }
    EXPECT_FALSE(tree.exists("surf_1e000000_000_16x8.ppm")) << "only the named address";
    pica_vk_test_reset_dumps();
}

// The sequence limit: the switch's decimal value when above 1, else 300
// files in the run. The count starts just below the limit so that the run
// stays short.
TEST_F(VkSurfaces, NumberedSurfaceDumpsStopAtTheirLimit) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    InTempFolder folder;
    kdtest::TempTree &tree = folder.tree;
    const uint32_t w = 8, h = 8, at = 0x1E200000;
    PicaVkSurface *s = pica_vk_surface_get(at, w, h, 0, 0);
    ASSERT_NE(s, nullptr);
    env_switch_test_override("TRV_VK_DUMPSURF", "1e200000");
    // Values that are not above 1, empty or not a number fall back to 300; 2 and 1000 are taken as
    // they stand.
    struct Row {
        const char *seq;
        uint32_t limit;
    } rows[] = {{"1", 300}, {"0", 300}, {"", 300}, {"many", 300}, {"2", 2}, {"1000", 1000}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("TRV_VK_DUMPSURF_SEQ=\"") + r.seq + "\"");
        env_switch_test_override("TRV_VK_DUMPSURF_SEQ", r.seq);
        // Starts two below the limit, so three landings try the last two allowed numbers and the
        // first refused one: 298, 299 and 300 for a limit of 300.
        pica_vk_test_set_dumps(r.limit - 2);
        for (int i = 0; i < 3; ++i) {
            fill_pattern(at, pica_vk_surface_bytes(*s), static_cast<uint8_t>(i));
            ASSERT_EQ(pica_vk_surface_upload(s, 0), 0);
            mark_drawn(s);
            pica_vk_end_list();
            pica_vk_land_download(s);
        }
        // Colour and alpha share the number, so both must stop at the same point. The width in
        // %03u is a minimum: 1000 is written with all four digits.
        for (uint32_t n = r.limit - 2; n <= r.limit; ++n) {
            char name[64];
            std::snprintf(name, sizeof name, "surf_1e200000_%03u_8x8.ppm", n);
            EXPECT_EQ(tree.exists(name), n < r.limit) << name;
            std::snprintf(name, sizeof name, "surf_1e200000_%03u_8x8_a.pgm", n);
            EXPECT_EQ(tree.exists(name), n < r.limit) << name;
        }
    }
    pica_vk_test_reset_dumps();
}

int g_idle_waits = 0;
// Put in place of the renderer's own idle wait. It counts the call and still waits, so behaviour
// is unchanged if one does happen.
VkResult counted_idle(VkQueue q) {
    ++g_idle_waits;
    return vkQueueWaitIdle(q);
}

// 513 images retired in one open batch whose commands name them: the GPU is
// not made idle, and every one is freed once the batch's fence is done.
TEST_F(VkSurfaces, RetirementsPastFiveHundredTwelveWaitForTheirBatch) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    PicaVkState &st = pica_vk_state();
    pica_vk_test_set_waits(nullptr, counted_idle, nullptr);
    g_idle_waits = 0;
    pica_vk_batch_open();
    // Kept because `st.current` moves on with each list end, while the checks below need this
    // batch.
    int index = st.current;
    for (int i = 0; i < 513; ++i) {
        PicaVkImage im{};
        ASSERT_EQ(pica_vk_image_create(&im, 8, 8, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                       VK_IMAGE_ASPECT_COLOR_BIT),
                  0);
        // The barrier goes into one command buffer of the batch and the clear into the other, so
        // both name the image. Destroying it before they have run would raise a validation
        // message, which TearDown turns into a failure.
        pica_vk_barrier_to_general(st.a, im.image, VK_IMAGE_ASPECT_COLOR_BIT);
        VkClearColorValue colour{};
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(st.b, im.image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
        pica_vk_retire(&im);
        // Retiring takes the handle over, so the caller's copy is emptied and cannot be freed
        // twice.
        EXPECT_EQ(im.image, VK_NULL_HANDLE);
    }
    EXPECT_EQ(g_idle_waits, 0);
    // A batch keeps its retired images in two counts; the sum is checked, so the test does not
    // depend on how they are split.
    EXPECT_EQ(st.batches[index].retired_count + st.batches[index].more_count, 513u);
    // Twelve list ends bring the batch back: its fence is waited for and
    // its images go.
    for (int i = 0; i < kBatchCount; ++i) {
        pica_vk_batch_open();
        pica_vk_end_list();
    }
    EXPECT_EQ(g_idle_waits, 0);
    EXPECT_EQ(st.batches[index].retired_count + st.batches[index].more_count, 0u);
    // The hooks outlive the batch work above, so the real waits are put back for later tests.
    pica_vk_test_set_waits(nullptr, nullptr, nullptr);
}

// Three 1024 x 1024 targets are 12 MiB of downloads in an 8 MiB ring: the
// third gets a buffer of its own, and all three land.
TEST_F(VkSurfaces, DownloadsBeyondTheRingStillLand) {
    if (!start_renderer())
        KDTEST_MISSING("no Vulkan device");
    // 4 MiB each, so the three targets lie end to end from 0x18000000 to 0x18C00000.
    const uint32_t n = 1024 * 1024 * 4;
    std::vector<PicaVkSurface *> targets;
    std::vector<std::vector<uint8_t>> want;
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t at = 0x18000000 + i * n;
        PicaVkSurface *s = pica_vk_surface_get(at, 1024, 1024, 0, 0);
        ASSERT_NE(s, nullptr);
        fill_pattern(at, n, static_cast<uint8_t>(i * 50));
        want.emplace_back(guest_base + at, guest_base + at + n);
        ASSERT_EQ(pica_vk_surface_upload(s, 0), 0);
        pica_vk_end_list(); // each upload fills half the staging ring
        targets.push_back(s);
    }
    // All three are marked in the same batch, so a single list end has to find room for every
    // download.
    for (PicaVkSurface *s : targets)
        mark_drawn(s);
    testing::internal::CaptureStderr();
    pica_vk_end_list();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no target is left out";
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(targets[i]->download_pending, 1u) << i;
        std::memset(guest_base + targets[i]->address, 0, n);
        pica_vk_land_download(targets[i]);
        EXPECT_EQ(std::memcmp(guest_base + targets[i]->address, want[i].data(), n), 0) << "target " << i;
    }
    EXPECT_EQ(targets[2]->extra_download, 0);
    // TearDown clears only the first 4 MiB of the 12 used here.
    guest_zero_range(0x18000000, 3 * n);
}

// A drawn target whose download cannot be recorded is said not written
// back, one line each, and nothing of it lands later: without its 1x image
// at factor 2, and with the download ring full and no buffer of its own.
TEST_F(VkSurfaces, DownloadsThatCannotBeRecordedAreSaidNotWrittenBack) {
    const struct {
        const char *what;
        int factor;
        bool ring_full;
        const char *line;
    } rows[] = {
        {"no 1x image", 2, false, "pica_vk: target 18000000 64x32 not written back (no 1x image)\n"},
        {"ring full", 1, true, "pica_vk: download ring full, target 18000000 not written back\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The factor is set before the renderer starts, and put back on every way out of the loop
        // body, the skip included, as the fixture does not restore it.
        pica_vk_set_resolution(row.factor, 1);
        if (!start_renderer()) {
            pica_vk_set_resolution(1, 1);
            GTEST_SKIP() << "no Vulkan device";
        }
        const uint32_t at = 0x18000000, n = 64 * 32 * 4;
        std::vector<uint8_t> want;
        PicaVkSurface *s = drawn_surface(at, 64, 32, 3, &want);
        ASSERT_NE(s, nullptr);
        // The first round must succeed: it shows the target can be downloaded, and at factor 2 it
        // creates the 1x image that is then taken away.
        pica_vk_land_download(s);
        ASSERT_EQ(s->low.image != VK_NULL_HANDLE, row.factor > 1) << "made by the first download";
        // Drawn again, and its 1x image gone (as a reset leaves it), or the
        // batch's ring used up.
        pica_vk_retire(&s->low);
        mark_drawn(s);
        // Looked up after `mark_drawn` has opened the batch, so this is the ring the coming list
        // end will use.
        PicaVkState &st = pica_vk_state();
        PicaVkRing &ring = st.batches[st.current].rings[kRingDownload];
        if (row.ring_full)
            ring.used = ring.capacity;
        // Each row blocks its own way out: a refused image keeps the 1x image from being made
        // again, a refused buffer keeps the full ring from being bypassed.
        pica_vk_test_refuse_images(row.ring_full ? 0 : 1);
        pica_vk_test_refuse_buffers(row.ring_full ? 1 : 0);
        std::memset(guest_base + at, 0x5A, n);
        testing::internal::CaptureStderr();
        pica_vk_end_list();
        std::string text = testing::internal::GetCapturedStderr();
        pica_vk_test_refuse_images(0);
        pica_vk_test_refuse_buffers(0);
        EXPECT_EQ(text, row.line);
        EXPECT_EQ(s->download_pending, 0u);
        // Lets all submitted work finish first, so that a late write to guest memory would show in
        // the comparison.
        pica_vk_gpu_idle();
        EXPECT_EQ(std::vector<uint8_t>(guest_base + at, guest_base + at + n), std::vector<uint8_t>(n, 0x5A))
            << "nothing landed over the guest's bytes";
        // The next row needs a renderer started at another factor. The steps follow the order of
        // TearDown, which runs them once more after the last row.
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        pica_vk_set_resolution(1, 1);
    }
}

} // namespace
