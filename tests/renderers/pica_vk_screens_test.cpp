// Screen slots on a windowless lavapipe device under the validation layer: a
// target's image filled with a known picture at the internal resolution is
// transferred into screen framebuffers; the slots, the bottom screen's CPU
// copies and the refusals are checked against pictures computed here. The
// last suite runs the two threads' sides without a GPU (for ThreadSanitizer).
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gsp_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_screens.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_targets.h"
#include "renderers/pica_vk_testing.h"
#include "support/harness.h"
#include "support/picture.h"
#include "support/xvfb_screen.h"
#include "ui/overlay_testing.h"
#include "ui/overlay_vulkan.h"
#include "video/video.h"
#include "video/video_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "video/window_support.h"
#include "support/missing_device.h"

namespace {

constexpr uint32_t kSrcA = 0x18000000, kSrcB = 0x18100000;
constexpr uint32_t kOutA = 0x18200000, kOutB = 0x18300000, kOutC = 0x18400000;
// RGB565 output, tiled RGBA8 input, nothing else.
constexpr uint32_t kTo565 = 2u << 12, kToRgb8 = 1u << 12;

uint32_t size_of(uint32_t w, uint32_t h) { return h << 16 | w; }

// The picture a target holds at the internal resolution, pixel (X, Y) of the
// image (rows from the top); `seed` tells two targets apart. Odd rows and
// columns differ, so a 1x picture scaled up cannot pass for it.
void internal_pixel(int seed, uint32_t X, uint32_t Y, uint8_t *o) {
    o[0] = static_cast<uint8_t>(X * 3 + (Y & 1) * 90 + seed * 40);
    o[1] = static_cast<uint8_t>(Y * 5 + (X & 1) * 60);
    o[2] = static_cast<uint8_t>(seed ? 200 - (X + Y) % 150 : (X * Y) % 211);
    o[3] = 255;
}

// An RGBA8 colour target of w x h at `address` whose image holds
// internal_pixel(seed), written straight into the image as a draw would.
PicaVkSurface *make_target(uint32_t address, uint32_t w, uint32_t h, int seed) {
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    PicaVkSurface *s = pica_vk_surface_get(address, w, h, 0, 0);
    EXPECT_NE(s, nullptr);
    if (!s)
        return nullptr;
    PicaVkState &st = pica_vk_state();
    pica_vk_batch_open();
    uint32_t W = w * f, H = h * f;
    VkBuffer buffer = VK_NULL_HANDLE;
    int64_t offset = -1;
    uint8_t *p = pica_vk_staging_alloc(static_cast<uint64_t>(W) * H * 4, &buffer, &offset);
    EXPECT_NE(p, nullptr);
    if (!p)
        return nullptr;
    for (uint32_t Y = 0; Y < H; ++Y)
        for (uint32_t X = 0; X < W; ++X)
            internal_pixel(seed, X, Y, p + (static_cast<size_t>(Y) * W + X) * 4);
    pica_vk_barrier_to_general(st.a, s->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy r{};
    r.bufferOffset = static_cast<VkDeviceSize>(offset);
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {W, H, 1};
    vkCmdCopyBufferToImage(st.a, buffer, s->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    pica_vk_memory_barrier(st.a, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT);
    s->synced = 1;
    s->bind_stamp = ++pica_vk_cache().bind_stamp;
    return s;
}

struct VkScreens : testing::Test {
    vktest::ValidationLog log;
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        pica_vk_test_reset();
        kd_test_reset_screen();
    }
    void TearDown() override {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        env_switch_test_clear();
        kd_test_reset_screen();
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    // The renderer started at factor f; false (skipped) without a device.
    bool start(int f) {
        pica_vk_set_resolution(f, 1);
        VkTestDeviceChoice choice;
        if (video_vk_test_register_device(choice) != 0)
            return false;
        testing::internal::CaptureStderr();
        int r = pica_vk_init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 0) << err;
        pica_vk_test_set_active(1);
        return r == 0;
    }
    void stop() {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_set_active(0);
    }
    PicaVkSurface *target(uint32_t address, uint32_t w, uint32_t h, int seed) {
        return make_target(address, w, h, seed);
    }
};

// The bottom screen's CPU copy expected from a target of height h: the
// framebuffer's 320 memory rows are the target's bottom 320 image rows, each
// 1x pixel the mean of its f x f block, turned upright (screen x = 319 - row,
// y = 239 - column).
kdtest::Picture expected_bottom(int seed, uint32_t h, uint32_t f) {
    kdtest::Picture p(320, 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            uint32_t col = 239 - static_cast<uint32_t>(y), row = (h - 320) + 319 - static_cast<uint32_t>(x);
            uint32_t sum[3] = {0, 0, 0};
            for (uint32_t dy = 0; dy < f; ++dy)
                for (uint32_t dx = 0; dx < f; ++dx) {
                    uint8_t o[4];
                    internal_pixel(seed, col * f + dx, row * f + dy, o);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += o[c];
                }
            uint32_t n = f * f;
            p.set(x, y, static_cast<uint8_t>((sum[0] + n / 2) / n), static_cast<uint8_t>((sum[1] + n / 2) / n),
                  static_cast<uint8_t>((sum[2] + n / 2) / n));
        }
    return p;
}

kdtest::Picture cpu_copy(uint32_t address, int *answer) {
    kdtest::Picture p(320, 240);
    *answer = pica_vk_screen_cpu_copy(address, p.rgba.data());
    return p;
}

int kept(uint32_t address, VkImageView *view = nullptr, int *w = nullptr, int *h = nullptr) {
    VkImageView v = VK_NULL_HANDLE;
    int a = 0, b = 0;
    std::lock_guard<std::mutex> hold(pica_vk_screen_mutex());
    int r = pica_vk_screen_image(address, &v, &a, &b);
    if (view)
        *view = v;
    if (w)
        *w = a;
    if (h)
        *h = b;
    return r;
}

TEST_F(VkScreens, TopTransferIsKeptAtTheInternalSizeWithoutACpuCopy) {
    for (int f : {1, 3}) {
        SCOPED_TRACE("factor " + std::to_string(f));
        if (!start(f))
            KDTEST_MISSING("no Vulkan device");
        ASSERT_NE(target(kSrcA, 240, 400, 0), nullptr);
        // A transfer of the top screen restarts the bottom screen's draw count.
        kd_screen_state().bottom_draw_count.store(5);
        EXPECT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 400), size_of(240, 400), kToRgb8), 1);
        EXPECT_EQ(kd_screen_state().bottom_draw_count.load(), -1);
        VkImageView view;
        int w = 0, h = 0;
        EXPECT_EQ(kept(kOutA, &view, &w, &h), 1);
        EXPECT_NE(view, VK_NULL_HANDLE);
        EXPECT_EQ(w, 240 * f);
        EXPECT_EQ(h, 400 * f);
        EXPECT_EQ(kept(kOutB), 0);
        pica_vk_wait_idle();
        int answer = -1;
        cpu_copy(kOutA, &answer);
        EXPECT_EQ(answer, 0) << "no bottom screen was ever transferred";
        // The idle wait took the slot's picture with it.
        EXPECT_EQ(kept(kOutA), 0);
        stop();
    }
}

TEST_F(VkScreens, TwoBottomFramebuffersInTurnKeepTheirOwnCopies) {
    for (int f : {1, 2}) {
        SCOPED_TRACE("factor " + std::to_string(f));
        if (!start(f))
            KDTEST_MISSING("no Vulkan device");
        // B is taller: its framebuffer is its bottom 320 rows.
        ASSERT_NE(target(kSrcA, 240, 320, 0), nullptr);
        ASSERT_NE(target(kSrcB, 240, 336, 1), nullptr);
        // Five transfers: the fifth reuses the first read-back, landing it,
        // and A is drawn anew before it, so the third's copy is older.
        const uint32_t order[5][3] = {{kSrcA, kOutA, 320}, {kSrcB, kOutB, 336}, {kSrcA, kOutA, 320},
                                      {kSrcB, kOutB, 336}, {kSrcA, kOutA, 320}};
        for (int i = 0; i < 5; ++i) {
            if (i == 4) {
                ASSERT_NE(target(kSrcA, 240, 320, 2), nullptr);
            }
            const uint32_t *t = order[i];
            ASSERT_EQ(pica_vk_screen_transfer(t[0], t[1], size_of(240, t[2]), size_of(240, 320), kTo565), 1);
        }
        EXPECT_EQ(pica_vk_test_screen_cursor(), 1u);
        pica_vk_wait_idle();
        const kdtest::Picture want_a = expected_bottom(2, 320, f), want_b = expected_bottom(1, 336, f);
        // Linear filtering rounds its own way: within 1/255.
        int tol = f == 1 ? 0 : 1;
        int answer = 0;
        std::string tag = "screens-bottom-f" + std::to_string(f);
        EXPECT_EQ(kdtest::compare_pictures(tag + "-a", cpu_copy(kOutA, &answer), want_a, tol), "");
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(kdtest::compare_pictures(tag + "-b", cpu_copy(kOutB, &answer), want_b, tol), "");
        EXPECT_EQ(answer, 1);
        // Another address: the newer copy, A's latest.
        EXPECT_EQ(kdtest::compare_pictures(tag + "-other", cpu_copy(kOutC, &answer), want_a, tol), "");
        EXPECT_EQ(answer, 1);
        stop();
    }
}

TEST_F(VkScreens, AFillOverAKeptScreenHidesItAndTheNextTransferReusesItsImage) {
    if (!start(2))
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NE(target(kSrcA, 240, 400, 0), nullptr);
    const uint32_t kFbBytes = 240 * 400 * 3;
    std::memset(guest_base + kOutA, 0x5A, kFbBytes);
    // Through the GX commands, as the game sends them.
    GxCommand transfer{{kGxDisplayTransfer, kSrcA, kOutA, size_of(240, 400), size_of(240, 400), kToRgb8, 0, 0}};
    int32_t irq[2];
    gx_run_command(transfer, nullptr, irq);
    VkImageView first = VK_NULL_HANDLE, again = VK_NULL_HANDLE;
    ASSERT_EQ(kept(kOutA, &first), 1);
    // Kept, not converted into guest memory.
    std::vector<uint8_t> untouched(kFbBytes, 0x5A);
    EXPECT_EQ(std::memcmp(guest_base + kOutA, untouched.data(), kFbBytes), 0);
    // Past the end of the framebuffer nothing is hidden.
    pica_vk_drop_screen_copies(kOutA + kFbBytes, kOutA + kFbBytes + 0x100);
    EXPECT_EQ(kept(kOutA), 1);
    GxCommand fill{{kGxFill, kOutA + 0x1000, 0, kOutA + 0x2000, 0, 0, 0, 0}};
    gx_run_command(fill, nullptr, irq);
    EXPECT_EQ(kept(kOutA), 0);
    gx_run_command(transfer, nullptr, irq);
    ASSERT_EQ(kept(kOutA, &again), 1);
    EXPECT_EQ(again, first);
    std::memset(guest_base + kOutA, 0, kFbBytes);
}

TEST_F(VkScreens, RefusedTransfersAreLeftToTheCpu) {
    if (!start(1))
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NE(target(kSrcA, 240, 320, 0), nullptr);
    struct Row {
        const char *what;
        uint32_t in, in_size, out_size, flags;
    } rows[] = {
        {"vertical flip", kSrcA, size_of(240, 320), size_of(240, 320), kTo565 | 1},
        {"linear input", kSrcA, size_of(240, 320), size_of(240, 320), kTo565 | 2},
        {"a plain copy", kSrcA, size_of(240, 320), size_of(240, 320), kTo565 | 8},
        {"RGB565 input", kSrcA, size_of(240, 320), size_of(240, 320), kTo565 | 2u << 8},
        {"scaled down", kSrcA, size_of(240, 320), size_of(240, 320), kTo565 | 1u << 24},
        {"RGBA8 output", kSrcA, size_of(240, 320), size_of(240, 320), 0},
        {"RGB5A1 output", kSrcA, size_of(240, 320), size_of(240, 320), 3u << 12},
        {"narrower output", kSrcA, size_of(240, 320), size_of(232, 320), kTo565},
        {"taller output", kSrcA, size_of(240, 320), size_of(240, 328), kTo565},
        {"no target there", kSrcB, size_of(240, 320), size_of(240, 320), kTo565},
        {"no rows", kSrcA, size_of(240, 320), size_of(240, 0), kTo565},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(pica_vk_screen_transfer(r.in, kOutA, r.in_size, r.out_size, r.flags), 0);
        EXPECT_EQ(kept(kOutA), 0);
    }
    // Only the scaled one joined the glow pass's textures, once.
    EXPECT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 320), size_of(240, 320), kTo565 | 2u << 24), 0);
    ASSERT_EQ(pica_vk_bloom().count, 1u);
    EXPECT_EQ(pica_vk_bloom().address[0], kOutA);
    // A refusal still hides what was kept there.
    ASSERT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 320), size_of(240, 320), kTo565), 1);
    EXPECT_EQ(kept(kOutA), 1);
    EXPECT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 320), size_of(240, 320), kTo565 | 1), 0);
    EXPECT_EQ(kept(kOutA), 0);
}

TEST_F(VkScreens, SixteenSlotsHoldingOtherScreensRefuseTheSeventeenth) {
    if (!start(1))
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NE(target(kSrcA, 240, 400, 0), nullptr);
    for (uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(pica_vk_screen_transfer(kSrcA, kOutA + i * 0x10000, size_of(240, 400), size_of(240, 400), kToRgb8),
                  1)
            << i;
    // Hidden slots keep their images: still no room.
    pica_vk_drop_screen_copies(kOutA, kOutA + 0x10000);
    EXPECT_EQ(pica_vk_screen_transfer(kSrcA, kOutC + 0x100000, size_of(240, 400), size_of(240, 400), kToRgb8), 0);
    // The same address and size finds its own slot.
    EXPECT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 400), size_of(240, 400), kToRgb8), 1);
    EXPECT_EQ(kept(kOutA), 1);
}

// A state load resets the renderer: neither a kept screen nor a texture cut
// from a target before it may serve afterwards, even where the same target
// comes back in the same record.
TEST_F(VkScreens, AResetLeavesNoKeptScreenNorTargetView) {
    if (!start(1))
        KDTEST_MISSING("no Vulkan device");
    PicaVkSurface *t = target(kSrcA, 240, 400, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 400), size_of(240, 400), kToRgb8), 1);
    pica_vk_test_set_trace(1);
    auto cuts = [](const std::string &err) {
        size_t n = 0;
        for (size_t at = err.find("vk: texture "); at != std::string::npos; at = err.find("vk: texture ", at + 1))
            ++n;
        return n;
    };
    testing::internal::CaptureStderr();
    // Cut while a list is being recorded, as a draw asks for it.
    pica_vk_batch_open();
    EXPECT_NE(pica_vk_texture_from_target(t, kSrcA, 240, 8), VK_NULL_HANDLE);
    pica_vk_end_list();
    pica_vk_reset();
    EXPECT_EQ(kept(kOutA), 0);
    PicaVkSurface *again = target(kSrcA, 240, 400, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(pica_vk_texture_from_target(again, kSrcA, 240, 8), VK_NULL_HANDLE);
    pica_vk_end_list();
    std::string err = testing::internal::GetCapturedStderr();
    pica_vk_test_set_trace(0);
    EXPECT_EQ(cuts(err), 2u) << "cut again after the reset: " << err;
}

TEST_F(VkScreens, DepthReadByTheGameIsMarkedOnce) {
    if (!start(1))
        KDTEST_MISSING("no Vulkan device");
    PicaVkSurface *d16 = pica_vk_surface_get(0x18000000, 64, 32, 0, 1);
    PicaVkSurface *d24s8 = pica_vk_surface_get(0x18010000, 64, 32, 3, 1);
    PicaVkSurface *colour = pica_vk_surface_get(0x18020000, 64, 32, 0, 0);
    ASSERT_TRUE(d16 && d24s8 && colour);
    pica_vk_test_set_trace(1);
    testing::internal::CaptureStderr();
    // D16 ends at +0x1000: its last byte read, the D24S8 one only touched
    // at its end.
    pica_vk_depth_read(0x18000FFF, 0x18010000);
    pica_vk_depth_read(0x18011FFF, 0x18030000);
    pica_vk_depth_read(0x18000000, 0x18030000);
    std::string err = testing::internal::GetCapturedStderr();
    pica_vk_test_set_trace(0);
    EXPECT_EQ(d16->read_by_game, 1u);
    EXPECT_EQ(d24s8->read_by_game, 1u);
    EXPECT_EQ(colour->read_by_game, 0u);
    EXPECT_EQ(err, "vk: depth 18000000 64x32 is read by the game: written back from now on\n"
                   "vk: depth 18010000 64x32 is read by the game: written back from now on\n");
}

// ---- In a window: what the presenter shows of the kept screens ----

void set_framebuffers(ScreenFramebuffer top, ScreenFramebuffer bottom) {
    GspState &g = gsp_state();
    std::lock_guard<std::mutex> hold(g.mutex);
    g.refresh = 0;
    g.framebuffers[0] = top;
    g.framebuffers[1] = bottom;
}

// The lines of text that begin with `prefix`.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// At factor 2 in an 800 x 960 window, stacked and nearest: both screens are
// shown at twice their size, which is exactly the renderer's kept pictures
// turned upright, finer than any 1x picture. Guest memory under both
// framebuffers stays zero, so a decoded picture would be black.
TEST(VkScreensWindow, KeptScreensAreShownAtTheInternalResolution) {
    const char *d = std::getenv("DISPLAY");
    if (!d)
        GTEST_SKIP() << "no X server";
    const std::string display = d;
    ASSERT_EQ(guest_memory_reserve(), 0);
    char *cwd = getcwd(nullptr, 0);
    gsp_test_reset();
    video_test_reset();
    video_test_reset_tick();
    video_vk_test_clear_answer();
    video_vk_test_reset_frame();
    video_queue_test_reset();
    overlay_test_reset();
    overlay_test_vulkan_reset();
    kd_test_reset_screen();
    kd_test_reset_screen();
    pica_vk_test_reset();
    vktest::ValidationLog log;
    for (const char *vk11 : {"0", "1"}) {
        SCOPED_TRACE(std::string("TRV_VK11=") + vk11);
        kdtest::XvfbScreen x(800, 960);
        ASSERT_TRUE(x.ok()) << x.why();
        setenv("DISPLAY", x.display().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(kdtest::open_x11_video());
        kdtest::TempTree tree;
        ASSERT_EQ(chdir(tree.path().c_str()), 0);
        env_switch_test_override("TRV_PRESENT_EVERY_TICK", "1");
        if (vk11[0] == '1')
            env_switch_test_override("TRV_VK11", "1");
        g_video_settings.layout.store(kLayoutStacked);
        g_video_settings.filter.store(kFilterNearest);
        testing::internal::CaptureStderr();
        int r = video_vulkan_init(800, 960, 0);
        pica_vk_set_resolution(2, 1);
        int started = r == 0 ? pica_vk_init() : -1;
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << err;
        ASSERT_EQ(started, 0) << err;
        ASSERT_EQ(g_vk_facts.gpu_presenter, 1);
        ASSERT_EQ(g_vk_facts.renderer_allowed, 1);
        ASSERT_EQ(g_vk_facts.render_pass_mode, vk11[0] == '1' ? 1 : 0);
        pica_vk_test_set_active(1);

        ASSERT_NE(make_target(kSrcA, 240, 400, 0), nullptr);
        ASSERT_NE(make_target(kSrcB, 240, 320, 1), nullptr);
        ASSERT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 400), size_of(240, 400), kToRgb8), 1);
        ASSERT_EQ(pica_vk_screen_transfer(kSrcB, kOutB, size_of(240, 320), size_of(240, 320), kTo565), 1);
        set_framebuffers({kOutA, 720, 1, 1, 0}, {kOutB, 480, 2, 1, 0});
        // The bottom read-back done before the first tick asks for it.
        video_queue_lock();
        vkQueueWaitIdle(g_vk.queue);
        video_queue_unlock();

        kdtest::Picture want(800, 960);
        for (int y = 0; y < 960; ++y)
            for (int X = 0; X < 800; ++X) {
                uint8_t o[4] = {0, 0, 0, 255};
                if (y < 480)
                    internal_pixel(0, static_cast<uint32_t>(479 - y), static_cast<uint32_t>(799 - X), o);
                else if (X >= 80 && X < 720)
                    internal_pixel(1, static_cast<uint32_t>(959 - y), static_cast<uint32_t>(719 - X), o);
                want.set(X, y, o[0], o[1], o[2]);
            }
        testing::internal::CaptureStderr();
        kdtest::Picture screen;
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(video_frame(), 1);
            SDL_Delay(10);
            screen = x.read();
            if (screen.width == 800 && kdtest::diff_pictures(screen, want, 0, false).bad == 0)
                break;
        }
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kdtest::compare_pictures(std::string("screens-window-factor2-vk11-") + vk11, screen, want, 0), "");
        EXPECT_EQ(lines_with(err, "video: the bottom screen:"),
                  std::vector<std::string>{
                      "video: the bottom screen: format 2 at 18300000, its pixels read back from the GPU's copy"})
            << err;

        // The bottom screen in RGBA8: never the renderer's copy.
        set_framebuffers({kOutA, 720, 1, 1, 0}, {kOutB, 960, 0, 1, 0});
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(video_frame(), 1);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_with(err, "video: the bottom screen:"),
                  std::vector<std::string>{
                      "video: the bottom screen: format 0 at 18300000, its pixels decoded from guest memory"})
            << err;
        EXPECT_EQ(g_present_stats.present_failures.load(), 0u);

        pica_vk_test_teardown();
        pica_vk_test_set_active(0);
        video_vk_test_reset_frame();
        video_vk_test_destroy_all();
        env_switch_test_clear();
        for (int i = 0; i < 16 && SDL_WasInit(SDL_INIT_VIDEO); ++i)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        EXPECT_EQ(chdir(cwd), 0);
        video_test_reset();
        video_test_reset_tick();
        pica_vk_test_reset();
    }
    std::free(cwd);
    set_framebuffers({}, {});
    video_test_reset();
    video_test_reset_tick();
    video_queue_test_reset();
    overlay_test_reset();
    overlay_test_vulkan_reset();
    kd_test_reset_screen();
    pica_vk_test_reset();
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(log.new_text(), "") << "validation messages";
}

// ---- Without a GPU: the presenter's side against the GX side's ----

std::atomic<int> g_made{0};
int fake_image(PicaVkImage *image, uint32_t, uint32_t) {
    int n = ++g_made;
    image->image = reinterpret_cast<VkImage>(static_cast<uintptr_t>(0x1000 + n));
    image->view = reinterpret_cast<VkImageView>(static_cast<uintptr_t>(0x2000 + n));
    return 0;
}
std::atomic<uint32_t> g_submits{0};
// Each bottom read-back one value throughout: a torn copy would mix two.
int fake_submit(int, uint32_t, uint32_t, uint32_t, uint8_t *host) {
    uint32_t n = ++g_submits;
    if (host)
        std::memset(host, static_cast<int>(n & 0x7F) + 1, kBottomCopyBytes);
    return 1;
}
// Bit e set: read-back e has finished.
std::atomic<uint32_t> g_ready_mask{0xF};
VkResult fake_status(int e) { return g_ready_mask.load() >> e & 1 ? VK_SUCCESS : VK_NOT_READY; }
VkResult fake_wait(VkDevice, uint32_t, const VkFence *, VkBool32, uint64_t) { return VK_SUCCESS; }

// Two targets in the cache (A 240 x 320, B 240 x 400) with no images: the
// hooks stand for everything the GPU would do.
struct PicaVkScreenThreads : testing::Test {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        static const PicaVkScreenHooks hooks{fake_image, fake_submit, fake_status};
        pica_vk_test_set_screen_hooks(&hooks);
        pica_vk_test_set_waits(fake_wait, nullptr, nullptr);
        pica_vk_test_clear_cache();
        pica_vk_test_set_active(1);
        PicaVkCache &c = pica_vk_cache();
        for (uint32_t i = 0; i < 2; ++i) {
            PicaVkSurface &s = c.surfaces[c.count++];
            s.address = i ? kSrcB : kSrcA;
            s.width = 240;
            s.height = i ? 400 : 320;
            s.synced = 1;
        }
        g_submits = 0;
        g_ready_mask = 0xF;
    }
    void TearDown() override {
        pica_vk_screens_destroy();
        pica_vk_test_set_active(0);
        pica_vk_test_clear_cache();
        pica_vk_test_set_waits(nullptr, nullptr, nullptr);
        pica_vk_test_set_screen_hooks(nullptr);
        kd_test_reset_screen();
    }
};

TEST_F(PicaVkScreenThreads, ThePresenterReadsSlotsWhileScreensAreTransferred) {
    std::atomic<bool> done{false};
    std::thread gx([&] {
        for (int i = 0; i < 400; ++i) {
            pica_vk_screen_transfer(kSrcA, i & 1 ? kOutB : kOutA, size_of(240, 320), size_of(240, 320), kTo565);
            pica_vk_screen_transfer(kSrcB, kOutC, size_of(240, 400), size_of(240, 400), kToRgb8);
            if (i % 50 == 0)
                pica_vk_drop_screen_copies(kOutC, kOutC + 4);
        }
        done = true;
    });
    std::vector<uint8_t> rows(320 * 240 * 4);
    int copies = 0, images = 0;
    while (!done) {
        pica_vk_screen_lock(1);
        VkImageView view;
        int w = 0, h = 0;
        if (pica_vk_screen_image(kOutC, &view, &w, &h)) {
            ++images;
            EXPECT_EQ(h, 400);
        }
        pica_vk_screen_lock(0);
        if (pica_vk_screen_cpu_copy(kOutA, rows.data())) {
            ++copies;
            for (size_t p = 0; p < 320 * 240; ++p)
                if (rows[p * 4] != rows[0] || rows[p * 4 + 3] != 255) {
                    ADD_FAILURE() << "a torn copy at pixel " << p;
                    break;
                }
        }
    }
    gx.join();
    EXPECT_EQ(g_submits.load(), 800u);
    EXPECT_EQ(pica_vk_screen_cpu_copy(kOutB, rows.data()), 1);
    RecordProperty("copies", copies);
    RecordProperty("images", images);
}

// A later read-back that finished never lands before an earlier one of the
// same screen: the copy would go back in time when the earlier one lands.
TEST_F(PicaVkScreenThreads, ReadBacksLandInTheOrderTheyWereSubmitted) {
    std::vector<uint8_t> rows(320 * 240 * 4);
    ASSERT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 320), size_of(240, 320), kTo565), 1); // 1 in 0
    ASSERT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 320), size_of(240, 320), kTo565), 1); // 2 in 1
    g_ready_mask = 0x2;
    EXPECT_EQ(pica_vk_screen_cpu_copy(kOutA, rows.data()), 0) << "nothing landed while the first still runs";
    g_ready_mask = 0xF;
    ASSERT_EQ(pica_vk_screen_cpu_copy(kOutA, rows.data()), 1);
    EXPECT_EQ(rows[0], 2 + 1) << "the second transfer's copy";
    // Entries 2, 3 and 0 again: the fifth transfer lands nothing newer than
    // what entry 0 held before it.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pica_vk_screen_transfer(kSrcA, kOutA, size_of(240, 320), size_of(240, 320), kTo565), 1);
    ASSERT_EQ(pica_vk_screen_cpu_copy(kOutA, rows.data()), 1);
    EXPECT_EQ(rows[0], 5 + 1);
}

} // namespace
