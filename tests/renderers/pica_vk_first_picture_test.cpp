// A picture drawn once, in the first frame, and never again, as a title card
// or a loading screen is: one command list on the whole GX road (the game's
// GX driver, the real GX thread, a display transfer into the bottom screen,
// the posted framebuffer taken at VBlank), into targets at and above the
// size whose pipelines are compiled at once, while no pipeline of its state
// has been built. The Vulkan renderer's presented bottom screen (the slot's
// read-back, and a window on a private X server) must show what the
// software renderer draws from the same lists.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "games/first/kd_patches_testing.h"
#include "gpu/gsp_support.h"
#include "gpu/gx.h"
#include "gpu/pica/pica_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk_testing.h"
#include "support/harness.h"
#include "support/picture.h"
#include "support/scene_draws.h"
#include "support/xvfb_screen.h"
#include "ui/overlay_testing.h"
#include "ui/overlay_vulkan.h"
#include "video/video.h"
#include "video/video_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "video/window_support.h"

namespace {

using kdtest::Draw;
using kdtest::PicaColour;
using kdtest::Picture;
using kdtest::Source;
using kdtest::Vert;

// Specialised pipelines are held back on the compile threads for the whole
// test, so every draw finds neither its own pipeline nor, at first, its
// generic stand-in. A fault must not hang the run: the gate opens by itself.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
};
Gate g_gate;

VkPipeline gated_build(const PipelineKey &key) {
    if (key.fs.w[kScOn] == 1) {
        std::unique_lock<std::mutex> lock(g_gate.m);
        g_gate.cv.wait_for(lock, std::chrono::seconds(120), [] { return g_gate.open; });
    }
    return pica_vk_build_pipeline(key);
}

void open_gate(bool open) {
    {
        std::lock_guard<std::mutex> lock(g_gate.m);
        g_gate.open = open;
    }
    g_gate.cv.notify_all();
}

// Window coordinates of each topology's shape; none is symmetric, so a flip
// or a turn shows, and no outer edge passes exactly through a pixel centre,
// where the two renderers' tie rules may differ.
std::vector<Vert> shape(uint32_t topology, PicaColour c) {
    auto v = [&](float x, float y) { return Vert{x, y, 0.5f, c}; };
    if (topology == 1) // a strip of four triangles rising to the right
        return {v(20.5625f, 30.6875f), v(40.0625f, 150.9375f), v(90.4375f, 40.0625f),
                v(120.3125f, 230.1875f), v(200.6875f, 80.9375f), v(210.4375f, 300.8125f)};
    if (topology == 2) // a fan round a corner near the lower left
        return {v(30.3125f, 40.9375f), v(210.3125f, 60.3125f), v(190.0625f, 170.0625f), v(120.4375f, 290.4375f),
                v(40.3125f, 250.3125f)};
    // A list: a wide triangle low down and a tall thin one on the right.
    return {v(20.5f, 20.25f), v(170.75f, 30.5f), v(40.25f, 120.75f),
            v(150.25f, 140.5f), v(220.75f, 150.25f), v(200.5f, 310.75f)};
}

struct Row {
    const char *name;
    Source source;
    uint32_t topology;
    uint32_t height; // the target's: 240 x 320 is exactly the compile-at-once size, 240 x 400 above it
};

const Row kRows[] = {
    {"immediate-list-320", Source::kImmediate, 0, 320},  {"immediate-strip-320", Source::kImmediate, 1, 320},
    {"immediate-fan-320", Source::kImmediate, 2, 320},   {"arrays-list-320", Source::kArrays, 0, 320},
    {"arrays-strip-320", Source::kArrays, 1, 320},       {"arrays-fan-320", Source::kArrays, 2, 320},
    {"indexed-list-320", Source::kIndexed16, 0, 320},    {"indexed-strip-320", Source::kIndexed16, 1, 320},
    {"indexed-fan-320", Source::kIndexed16, 2, 320},     {"immediate-list-400", Source::kImmediate, 0, 400},
    {"immediate-strip-400", Source::kImmediate, 1, 400}, {"immediate-fan-400", Source::kImmediate, 2, 400},
    {"arrays-list-400", Source::kArrays, 0, 400},        {"arrays-strip-400", Source::kArrays, 1, 400},
    {"arrays-fan-400", Source::kArrays, 2, 400},         {"indexed-list-400", Source::kIndexed8, 0, 400},
    {"indexed-strip-400", Source::kIndexed8, 1, 400},    {"indexed-fan-400", Source::kIndexed8, 2, 400},
};

// The row's one list over a dark clear, transferred into the bottom screen.
kdtest::Scene scene_of_row(const Row &r) {
    Draw d;
    d.topology = r.topology;
    d.source = r.source;
    d.v = shape(r.topology, PicaColour{0.9f, 0.6f, 0.2f, 1});
    if (r.source == Source::kIndexed8 || r.source == Source::kIndexed16) {
        // The vertices stored back to front, the indices putting them in order.
        std::vector<Vert> stored(d.v.rbegin(), d.v.rend());
        for (size_t i = 0; i < d.v.size(); ++i)
            d.indices.push_back(static_cast<uint16_t>(d.v.size() - 1 - i));
        d.v = stored;
    }
    kdtest::Scene s;
    uint32_t bytes = 240 * r.height * 4;
    s.before.push_back(kdtest::fill32(kdtest::kSceneColour, kdtest::kSceneColour + bytes,
                                      kdtest::rgba_word(0x20, 0x30, 0x60)));
    s.before.push_back(kdtest::fill32(kdtest::kSceneDepth, kdtest::kSceneDepth + bytes, 0x00FFFFFF));
    s.lists.push_back(kdtest::draw_list(d, kdtest::kSceneData, 240, r.height));
    s.in_height = r.height;
    s.out_width = 240;
    s.out_height = 320;
    s.screen = 1;
    return s;
}

struct VkFirstPicture : kdtest::GspTest {
    vktest::ValidationLog log;
    void SetUp() override {
        GspTest::SetUp();
        ASSERT_EQ(guest_memory_reserve(), 0);
        pica_test_reset();
        clear_guest();
    }
    void TearDown() override {
        open_gate(true);
        if (pica_vk_state().device)
            pica_vk_test_pipeline_wait();
        // Built for real: destroyed with the table once the builder is gone.
        pica_vk_test_set_pipeline_builder(nullptr);
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        open_gate(false);
        clear_guest();
        pica_test_reset();
        GspTest::TearDown();
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    static void clear_guest() {
        guest_zero_range(kdtest::kSceneColour, 0x400000);
        guest_zero_range(kdtest::kSceneLists, 0x400000);
        guest_zero_range(kdtest::kSceneData, 0x20000);
    }
};

// The software renderer's bottom screen for every row, in order.
void software_screens(kdtest::GxDriver &game, std::vector<Picture> *expected) {
    env_switch_test_override("TRV_RENDERER", "sw");
    pica_vk_test_reset();
    ASSERT_EQ(pica_vk_select_renderer(), 0);
    for (const Row &r : kRows) {
        std::string problem;
        VkFirstPicture::clear_guest();
        expected->push_back(kdtest::scene_run(game, scene_of_row(r), &problem));
        ASSERT_EQ(problem, "") << r.name;
    }
    env_switch_test_override("TRV_RENDERER", nullptr);
    pica_vk_test_reset();
}

// The row's list on the Vulkan renderer, then only VBlanks, as a game
// showing a still picture; the draw is counted, never dropped.
void vulkan_row(kdtest::GxDriver &game, const Row &r) {
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    uint64_t draws = g_vk_render_stats.draws, dropped = ds.dropped_no_pipeline, generic = ds.generic;
    std::string problem;
    VkFirstPicture::clear_guest();
    kdtest::scene_run(game, scene_of_row(r), &problem);
    ASSERT_EQ(problem, "");
    for (int v = 0; v < 3; ++v)
        gx_vblank();
    ASSERT_EQ(gx_wait_idle(20000), 0);
    gx_unlock();
    pica_vk_wait_idle();
    EXPECT_EQ(ds.dropped_no_pipeline.load(), dropped) << "no draw lost for want of a pipeline";
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1);
    EXPECT_EQ(ds.generic.load(), generic + 1) << "drawn with the generic stand-in";
}

TEST_F(VkFirstPicture, APictureDrawnOnceIsPresentedAsTheSoftwareRendererDrawsIt) {
    kdtest::GxDriver game;
    game.bind();
    game.start();
    std::vector<Picture> expected;
    ASSERT_NO_FATAL_FAILURE(software_screens(game, &expected));

    // Then the Vulkan renderer, the same lists in the same order.
    VkTestDeviceChoice choice;
    if (video_vk_test_register_device(choice) != 0) {
        if (std::getenv("CI"))
            FAIL() << "no Vulkan device";
        GTEST_SKIP() << "no Vulkan device";
    }
    pica_vk_test_set_pipeline_builder(gated_build);
    testing::internal::CaptureStderr();
    int gpu = pica_vk_select_renderer();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(gpu, 1) << err;
    PicaVkPipelineStats &ps = pica_vk_pipeline_stats();
    uint64_t spot = ps.on_spot_count;
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const Row &r = kRows[i];
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(vulkan_row(game, r));
        Picture screen(320, 240);
        ASSERT_EQ(pica_vk_screen_cpu_copy(kdtest::kSceneScreen, screen.rgba.data()), 1);
        EXPECT_EQ(kdtest::scene_compare(std::string("vk-first-picture-") + r.name, screen, expected[i], 2), "");
    }
    // Every row shares one generic key: it was built at once for the first
    // draw only, its own pipelines never.
    EXPECT_EQ(ps.on_spot_count.load(), spot + 1);
}

// The same on the presenter's own device in a window of a private X
// server, stacked at 1x with nearest scaling: the bottom screen is the
// window's lower 320 x 240 (from x = 40), pixel for pixel.
TEST_F(VkFirstPicture, APictureDrawnOnceIsShownInTheWindow) {
    kdtest::XvfbScreen x(400, 480);
    if (!x.ok()) {
        if (std::getenv("CI"))
            FAIL() << x.why();
        GTEST_SKIP() << x.why();
    }
    kdtest::GxDriver game;
    game.bind();
    game.start();
    std::vector<Picture> expected;
    ASSERT_NO_FATAL_FAILURE(software_screens(game, &expected));

    // Everything the window changes is put back however the test ends.
    struct Window {
        std::string display;
        char *cwd = getcwd(nullptr, 0);
        kdtest::TempTree tree;
        Window() {
            const char *d = std::getenv("DISPLAY");
            display = d ? d : "";
            video_test_reset();
            video_test_reset_tick();
            video_vk_test_clear_answer();
            video_vk_test_reset_frame();
            video_queue_test_reset();
            overlay_test_reset();
            overlay_test_vulkan_reset();
            kd_test_reset_screen();
            kd_test_reset_screen();
        }
        ~Window() {
            open_gate(true);
            if (pica_vk_state().device)
                pica_vk_test_pipeline_wait();
            pica_vk_test_set_pipeline_builder(nullptr);
            pica_vk_test_teardown();
            pica_vk_test_set_active(0);
            video_vk_test_reset_frame();
            video_vk_test_destroy_all();
            for (int i = 0; i < 16 && SDL_WasInit(SDL_INIT_VIDEO); ++i)
                SDL_QuitSubSystem(SDL_INIT_VIDEO);
            if (cwd && chdir(cwd) != 0)
                std::perror("chdir back");
            std::free(cwd);
            video_test_reset();
            video_test_reset_tick();
            video_queue_test_reset();
            overlay_test_reset();
            overlay_test_vulkan_reset();
            kd_test_reset_screen();
            pica_vk_test_reset();
            if (display.empty())
                unsetenv("DISPLAY");
            else
                setenv("DISPLAY", display.c_str(), 1);
        }
    } window;
    setenv("DISPLAY", x.display().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(kdtest::open_x11_video());
    ASSERT_EQ(chdir(window.tree.path().c_str()), 0);
    env_switch_test_override("TRV_PRESENT_EVERY_TICK", "1");
    g_video_settings.layout.store(kLayoutStacked);
    g_video_settings.filter.store(kFilterNearest);
    pica_vk_set_resolution(1, 1);
    pica_vk_test_set_pipeline_builder(gated_build);
    testing::internal::CaptureStderr();
    int r = video_vulkan_init(400, 480, 0);
    int gpu = r == 0 ? pica_vk_select_renderer() : -1;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << err;
    ASSERT_EQ(gpu, 1) << err;

    for (size_t i = 0; i < std::size(kRows); ++i) {
        const Row &row = kRows[i];
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(vulkan_row(game, row));
        Picture shown(320, 240);
        testing::internal::CaptureStderr();
        for (int tick = 0; tick < 100; ++tick) {
            ASSERT_EQ(video_frame(), 1);
            SDL_Delay(10);
            Picture screen = x.read();
            if (screen.width != 400 || screen.height != 480)
                continue;
            for (int y = 0; y < 240; ++y)
                for (int X = 0; X < 320; ++X) {
                    const uint8_t *p = screen.at(40 + X, 240 + y);
                    shown.set(X, y, p[0], p[1], p[2]);
                }
            if (kdtest::diff_pictures(shown, expected[i], 2, false).bad == 0)
                break;
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(kdtest::scene_compare(std::string("vk-first-picture-window-") + row.name, shown, expected[i], 2),
                  "");
    }
    EXPECT_EQ(g_present_stats.present_failures.load(), 0u);
}

} // namespace
