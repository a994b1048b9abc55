// Whole presentation ticks on lavapipe under the validation layer: known
// asymmetric guest framebuffers on both screens must land where the stacked
// layout puts them, read back from a private X server's screen (and from the
// TRV_TEST_SHOT screenshot), for the GPU presenter, the CPU presenter and the
// 1.1 mode; a resized window; the frame's failure answers through the result
// seam.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "games/first/kd_patches_testing.h"
#include "gpu/gsp/gsp_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "main/settings.h"
#include "support/harness.h"
#include "support/picture.h"
#include "support/xvfb_screen.h"
#include "ui/overlay_testing.h"
#include "video/gl/gl_internal.h"
#include "ui/overlay_vulkan.h"
#include "video/video.h"
#include "video/video_frame_internal.h"
#include "video/video_testing.h"
#include "video/video_vk_testing.h"
#include "vk_validation_check.h"
#include "window_support.h"

namespace {

// Puts known pixels into guest memory, runs real presentation ticks and compares what reaches the
// window with a picture worked out from the same formulas. write_framebuffers stores top_pixel and
// bottom_565 in the guest's layout, video_frame() presents them, and expected_picture scales the
// same two functions by plain integer arithmetic. The fixture opens SDL's video, then Vulkan, and
// only then posts the framebuffers. Much of the state is global to the process (settings,
// counters, environment, working folder), so cases have to undo what they set. The PresentHold
// tests need no window: they feed hold times straight into the smoothing step.
constexpr uint32_t kTop = 0x18200000, kBottom = 0x18300000;

// The top screen (RGB8): a gradient with a white block near its top-left
// corner and a red bar along its right edge.
void top_pixel(int x, int y, uint8_t *rgb) {
    // Both ranges are half open: the block covers x 20 to 99 and y 10 to 49. Being off centre, it
    // shows up a picture that is mirrored, turned or moved.
    if (x >= 20 && x < 100 && y >= 10 && y < 50) {
        rgb[0] = rgb[1] = rgb[2] = 255;
    } else if (x >= 380) {
        rgb[0] = 230, rgb[1] = 10, rgb[2] = 10;
    } else {
        // Red grows with x and green with y, so swapped axes change the colours as well. Integer
        // division keeps both below 200: y = 239 gives 199.
        rgb[0] = static_cast<uint8_t>(x * 200 / 400);
        rgb[1] = static_cast<uint8_t>(y * 200 / 240);
        rgb[2] = 60;
    }
}
// The bottom screen (RGB565 components): a green block low on the right.
void bottom_565(int x, int y, int *r5, int *g6, int *b5) {
    // The block lies in the opposite corner from the top screen's white one, so the two screens
    // cannot be mistaken for each other. Outside it the largest values are 319 * 31 / 320 = 30 and
    // 239 * 31 / 240 = 30, which fit the five bits of red and blue.
    if (x >= 250 && x < 300 && y >= 170 && y < 220)
        *r5 = 0, *g6 = 63, *b5 = 0;
    else
        *r5 = x * 31 / 320, *g6 = 8, *b5 = y * 31 / 240;
}

// The guest's image lies on its side: one stride holds one column of the upright picture, from its
// bottom pixel to its top one. The strides are therefore 240 * 3 = 720 and 240 * 2 = 480 bytes. On
// the top screen pixel (0, 239) is at offset 0, (0, 0) at 717 and (1, 239) at 720.
void write_framebuffers() {
    for (int x = 0; x < 400; ++x)
        for (int y = 0; y < 240; ++y) {
            uint8_t rgb[3];
            top_pixel(x, y, rgb);
            // The guest's RGB8 pixel is stored blue first, so the bytes are turned round before
            // the copy.
            uint8_t bgr[3] = {rgb[2], rgb[1], rgb[0]};
            guest_copy_to(kTop + x * 720 + (239 - y) * 3, bgr, 3);
        }
    for (int x = 0; x < 320; ++x)
        for (int y = 0; y < 240; ++y) {
            int r, g, b;
            bottom_565(x, y, &r, &g, &b);
            // Red takes the top five bits, green the middle six and blue the low five. The green
            // block is 63 << 5 = 0x07E0.
            uint16_t v = static_cast<uint16_t>(r << 11 | g << 5 | b);
            guest_copy_to(kBottom + x * 480 + (239 - y) * 2, &v, 2);
        }
    GspState &s = gsp_state();
    // Both framebuffer entries change under the state's mutex, so code that takes the same lock
    // sees the old pair or the new pair and no mixture.
    std::lock_guard<std::mutex> g(s.mutex);
    s.refresh = 0;
    // Address and stride come first and must agree with the copies above. The third value is the
    // format: the layout test looks for "format 2 at 18300000" in the log.
    s.framebuffers[0] = {kTop, 720, 1, 1, 0};
    s.framebuffers[1] = {kBottom, 480, 2, 1, 0};
}

// The stacked layout on a W x H canvas, by a plain nearest scaler.
kdtest::Picture expected_picture(int W, int H, ScreenRect top, ScreenRect bottom) {
    kdtest::Picture p(W, H);
    // Black goes down first because the screens need not cover the canvas: the stacked bottom
    // screen leaves 80 pixels bare on either side.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            p.set(x, y, 0, 0, 0);
    // Maps each canvas pixel back to a source pixel by integer division. With the bottom screen at
    // {80, 480, 640, 480}, canvas (620, 860) gives x = 540 * 320 / 640 = 270 and y = 380 * 240 /
    // 480 = 190, inside the green block. The bounds against W and H cut off whatever a rectangle
    // has beyond the canvas.
    auto place = [&](const ScreenRect &r, int sw, bool is_top) {
        int rx = static_cast<int>(r.x), ry = static_cast<int>(r.y), rw = static_cast<int>(r.width),
            rh = static_cast<int>(r.height);
        for (int y = ry; y < ry + rh && y < H; ++y)
            for (int x = rx; x < rx + rw && x < W; ++x) {
                int sx = (x - rx) * sw / rw, sy = (y - ry) * 240 / rh;
                if (is_top) {
                    uint8_t rgb[3];
                    top_pixel(sx, sy, rgb);
                    p.set(x, y, rgb[0], rgb[1], rgb[2]);
                } else {
                    int r5, g6, b5;
                    bottom_565(sx, sy, &r5, &g6, &b5);
                    // The components are widened by a plain shift, without filling the low bits,
                    // so full green is 63 << 2 = 252 and not 255.
                    p.set(x, y, static_cast<uint8_t>(r5 << 3), static_cast<uint8_t>(g6 << 2),
                          static_cast<uint8_t>(b5 << 3));
                }
            }
    };
    place(top, 400, true);
    place(bottom, 320, false);
    return p;
}

// The top-left width x height of a picture.
kdtest::Picture crop(const kdtest::Picture &p, int width, int height) {
    // The result has the asked size even when the source is smaller, and the loops stop at
    // whichever edge comes first, so the source is not read past its end. Alpha is not copied.
    kdtest::Picture out(width, height);
    for (int y = 0; y < height && y < p.height; ++y)
        for (int x = 0; x < width && x < p.width; ++x) {
            const uint8_t *q = p.at(x, y);
            out.set(x, y, q[0], q[1], q[2]);
        }
    return out;
}

// Has a Python script turn the PNG into raw RGBA bytes beside it and loads those. A failed
// conversion or a wrong size gives an empty picture, so callers must check the width before they
// read pixels.
kdtest::Picture read_png(const std::string &path, int width, int height) {
    std::string raw = path + ".raw";
    std::string cmd = std::string("python3 ") + KORDYN_SOURCE_DIR + "/tests/support/png_to_rgb.py --rgba '" + path +
                      "' '" + raw + "'";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string b = ss.str();
    kdtest::Picture p(width, height);
    // The size has to match exactly before the memcpy, which copies as many bytes as the file
    // held. An 800 x 960 shot must be 800 * 960 * 4 = 3072000 bytes.
    if (b.size() != p.rgba.size())
        return {};
    std::memcpy(p.rgba.data(), b.data(), b.size());
    return p;
}

// Keeps what a test changes outside itself: the display, the working folder and the count of
// presents at its start. SetUp and TearDown reset the same global modules, so a test neither
// inherits state nor leaves it behind.
class VideoFrameTest : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X server";
        ASSERT_EQ(guest_memory_reserve(), 0);
        const char *d = std::getenv("DISPLAY");
        display_ = d ? d : "";
        cwd_ = getcwd(nullptr, 0);
        gsp_test_reset();
        video_test_reset();
        video_test_reset_tick();
        video_vk_test_clear_answer();
        video_vk_test_reset_frame();
        video_queue_test_reset();
        overlay_test_reset();
        overlay_test_vulkan_reset();
        kd_test_reset_screen();
        // The counter of presents is not set back to zero here. Its present value is the base that
        // presented() subtracts.
        presented_ = g_present_stats.presented.load();
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped or failed SetUp too. An empty display_ means
        // SetUp stopped before it recorded anything, so there is nothing to undo.
        if (display_.empty())
            return;
        video_vk_test_reset_frame();
        // Vulkan's objects go while SDL's video is still open, because the surface belongs to a
        // window that the quits below take away.
        video_vk_test_destroy_all();
        env_switch_test_clear();
        video_test_reset();
        video_test_reset_tick();
        video_queue_test_reset();
        overlay_test_reset();
        overlay_test_vulkan_reset();
        {
            GspState &s = gsp_state();
            std::lock_guard<std::mutex> g(s.mutex);
            s.framebuffers[0] = s.framebuffers[1] = ScreenFramebuffer{};
        }
        // Both framebuffers lie in these 2 MB: the range starts at kTop, and kBottom is 0x100000
        // above it.
        guest_zero_range(kTop, 0x200000);
        // The starts take SDL's video too: let go of every hold on it.
        for (int i = 0; i < 16 && SDL_WasInit(SDL_INIT_VIDEO); ++i)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        // Cases may have pointed DISPLAY at a private X server that is gone by now, so the shared
        // one is put back for the next test.
        setenv("DISPLAY", display_.c_str(), 1);
        if (cwd_) {
            EXPECT_EQ(chdir(cwd_), 0);
            std::free(cwd_);
        }
    }
    // SDL's video on this display.
    void open_video(const std::string &display) {
        // SDL picks the X server from DISPLAY when its video opens, so the variable has to be set
        // first.
        setenv("DISPLAY", display.c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(kdtest::open_x11_video());
    }
    // Vulkan presentation in a window of the shared display, the screens posted.
    void start_shared(int width, int height) {
        open_video(display_);
        // The log of the start is captured so that it appears only as the message of a failed
        // start. Since the assertion ends just this method, callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        testing::internal::CaptureStderr();
        int r = video_vulkan_init(width, height, 0);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << err;
        write_framebuffers();
    }
    // One case of a table done: Vulkan, SDL's video and the folder let go.
    void end_case() {
        // Does between two cases what TearDown does after a test, but leaves the posted
        // framebuffers and the queue's state alone. A case has to call it while its TempTree still
        // exists, since the process may be working inside that folder.
        video_vk_test_reset_frame();
        video_vk_test_destroy_all();
        env_switch_test_clear();
        video_test_reset();
        video_test_reset_tick();
        overlay_test_vulkan_reset();
        // A new base, so that presented() counts from 0 in the next case.
        presented_ = g_present_stats.presented.load();
        // SDL counts the holds on a subsystem and each quit gives back one, so this repeats until
        // none is left. The limit of 16 keeps a count that does not fall from hanging the test.
        for (int i = 0; i < 16 && SDL_WasInit(SDL_INIT_VIDEO); ++i)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        ASSERT_EQ(chdir(cwd_), 0);
    }
    uint32_t presented() const { return g_present_stats.presented.load() - presented_; }

    std::string display_;
    // Allocated by getcwd and owned by the fixture; TearDown goes back to this folder and then
    // frees it.
    char *cwd_ = nullptr;
    uint32_t presented_ = 0;
};

// One start of the presenter and the picture it must give. The rectangles are checked against
// video_layout_rects as well as used for drawing, except that a stereo case takes its picture from
// expected_stereo.
struct PictureCase {
    const char *name; // also the pictures' file names
    // A null name means that no extra switch is set for the case.
    const char *env_name, *env_value;
    // The value g_vk_facts must hold after the start. It also decides whether a screenshot and
    // overlay draws are demanded or forbidden.
    int gpu_presenter;
    int layout, width, height;
    ScreenRect top, bottom;
    int filter = kFilterNearest;
    int stereo = 0;        // side by side at full width: both eyes letterboxed
    double min_psnr = 0;   // 0: every pixel within 3; else the PSNR (dB) at least
};

// PSNR of the colour channels, in dB.
double psnr(const kdtest::Picture &a, const kdtest::Picture &b) {
    // Sizes that differ, or an empty picture, give 0 dB, so a failed read falls below any positive
    // threshold.
    if (a.width != b.width || a.height != b.height || a.width == 0)
        return 0;
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c) {
                double d = static_cast<double>(a.at(x, y)[c]) - b.at(x, y)[c];
                sum += d * d;
            }
    double mse = sum / (3.0 * a.width * a.height);
    // Equal pictures have no error to divide by and get a fixed 99 dB. Every channel off by 3
    // gives an mse of 9 and about 38.6 dB; the 24 dB asked of the FSR case allows a root mean
    // square error of about 16.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The record is changed and published under one hold of the store's mutex, so another writer that
// takes it cannot slip in between. The value outlives a case, so whoever sets a mode has to
// publish 0 again.
void publish_stereo(int mode) {
    std::lock_guard<std::mutex> g(settings_store_mutex());
    settings_store_record().stereo = mode;
    settings_publish(settings_store_record());
}

// Each eye of stereo mode 2 on 800 x 960: a 400 x 480 canvas shown in the
// middle half of the height of its half of the window.
kdtest::Picture expected_stereo() {
    // Half the window is 400 x 960 and the eye's canvas 400 x 480, which leaves (960 - 480) / 2 =
    // 240 black rows above and below. Inside an eye both screens are at their own size.
    const kdtest::Picture eye =
        expected_picture(400, 480, ScreenRect{0, 0, 400, 240, 1}, ScreenRect{40, 240, 320, 240, 1});
    kdtest::Picture p(800, 960);
    for (int y = 0; y < 960; ++y)
        for (int x = 0; x < 800; ++x) {
            if (y < 240 || y >= 720) {
                p.set(x, y, 0, 0, 0);
                continue;
            }
            // The remainder repeats one picture for both eyes: window pixels (50, 250) and (450,
            // 250) both show eye pixel (50, 10), which is in the white block.
            const uint8_t *q = eye.at(x % 400, y - 240);
            p.set(x, y, q[0], q[1], q[2]);
        }
    return p;
}

// Each case has its own X server, folder and presenter. Switches and settings are put in place
// before video_vulkan_init, because the choice of presenter is asserted right after it.
TEST_F(VideoFrameTest, BothScreensWhereTheLayoutPutsThem) {
    // Both screens are at twice their size: 400 x 240 becomes 800 x 480 and 320 x 240 becomes 640
    // x 480, centred at x = (800 - 640) / 2 = 80.
    const ScreenRect stacked_top{0, 0, 800, 480, 1}, stacked_bottom{80, 480, 640, 480, 1};
    const PictureCase cases[] = {
        {"stacked-gpu", nullptr, nullptr, 1, kLayoutStacked, 800, 960, stacked_top, stacked_bottom},
        {"stacked-cpu", "TRV_NO_VULKAN", "13", 0, kLayoutStacked, 800, 960, stacked_top, stacked_bottom},
        {"stacked-vk11", "TRV_VK11", "1", 1, kLayoutStacked, 800, 960, stacked_top, stacked_bottom},
        {"side-gpu", nullptr, nullptr, 1, kLayoutSide, 1440, 480, {0, 0, 800, 480, 1}, {800, 0, 640, 480, 1}},
        {"side-cpu", "TRV_NO_VULKAN", "13", 0, kLayoutSide, 1440, 480, {0, 0, 800, 480, 1}, {800, 0, 640, 480, 1}},
        {"stacked-fsr", nullptr, nullptr, 1, kLayoutStacked, 800, 960, stacked_top, stacked_bottom, kFilterFsr, 0, 24},
        {"stereo-full-width", nullptr, nullptr, 1, kLayoutStacked, 800, 960, stacked_top, stacked_bottom,
         kFilterNearest, 2, 40},
    };
    for (const PictureCase &c : cases) {
        SCOPED_TRACE(c.name);
        const kdtest::Picture expected =
            c.stereo ? expected_stereo() : expected_picture(c.width, c.height, c.top, c.bottom);
        kdtest::XvfbScreen x(c.width, c.height);
        ASSERT_TRUE(x.ok()) << x.why();
        open_video(x.display());
        kdtest::TempTree tree;
        // The screenshot is written to the relative path user/shots, so the working folder has to
        // be the case's own tree.
        ASSERT_EQ(chdir(tree.path().c_str()), 0);
        // Made before the start, so that messages from creating the device and swapchain count
        // too.
        vktest::ValidationLog log;
        if (c.env_name)
            env_switch_test_override(c.env_name, c.env_value);
        // Without this a tick with nothing new to show may present nothing, and the loop below
        // relies on repeated presents.
        env_switch_test_override("TRV_PRESENT_EVERY_TICK", "1");
        env_switch_test_override("TRV_TEST_SHOT", "0");
        g_video_settings.layout.store(c.layout);
        g_video_settings.filter.store(c.filter);
        publish_stereo(c.stereo);
        testing::internal::CaptureStderr();
        int r = video_vulkan_init(c.width, c.height, 0);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << err;
        ASSERT_EQ(g_vk_facts.gpu_presenter, c.gpu_presenter);
        write_framebuffers();
        // The layout is checked apart from the pixels, so a wrong rectangle can be told from a
        // wrong drawing.
        ScreenRect t{}, b{};
        video_layout_rects(c.width, c.height, &t, &b);
        EXPECT_EQ((std::vector<float>{t.x, t.y, t.width, t.height}),
                  (std::vector<float>{c.top.x, c.top.y, c.top.width, c.top.height}));
        EXPECT_EQ((std::vector<float>{b.x, b.y, b.width, b.height}),
                  (std::vector<float>{c.bottom.x, c.bottom.y, c.bottom.width, c.bottom.height}));
        testing::internal::CaptureStderr();
        kdtest::Picture screen;
        // A present reaches the X screen some time after the tick returns, so the case ticks and
        // reads again until the picture fits, at most 100 times with 10 ms between. Running out is
        // no failure in itself: the checks below judge the last picture read.
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(video_frame(), 1);
            SDL_Delay(10);
            screen = crop(x.read(), c.width, c.height);
            if (c.min_psnr ? psnr(screen, expected) >= c.min_psnr
                           : kdtest::diff_pictures(screen, expected, 3, false).bad == 0)
                break;
        }
        err = testing::internal::GetCapturedStderr();
        // Published before the checks, so that an assertion that ends the test there does not
        // leave stereo on for later tests.
        publish_stereo(0);
        if (c.min_psnr) {
            // Filtered or rescaled pixels differ too much from the nearest scaler for a limit per
            // pixel, so the average error decides. The comparison after << runs only when the
            // check fails.
            EXPECT_GE(psnr(screen, expected), c.min_psnr)
                << kdtest::compare_pictures(std::string("video-frame-") + c.name, screen, expected, 255);
        } else {
            EXPECT_EQ(kdtest::compare_pictures(std::string("video-frame-") + c.name, screen, expected, 3), "");
        }
        // The pixel reads below need a picture of the full size.
        ASSERT_EQ(screen.width, c.width);
        if (c.stereo) {
            // No shot of a stereo picture; both eyes show the top's block.
            EXPECT_EQ(err.find("TRV_TEST_SHOT"), std::string::npos) << err;
            // No tick has run since 0 was published above, and the mode is still expected to be 2.
            EXPECT_EQ(video_stereo_mode(), 2);
            EXPECT_EQ(g_swap.eye_width, 400u);
            EXPECT_EQ(g_swap.eye_height, 480u);
            EXPECT_EQ(log.new_text(), "");
            ASSERT_NO_FATAL_FAILURE(end_case());
            continue;
        }
        // Two places by hand: the top's white block, the bottom's green one.
        auto rgb = [&](int px, int py) { return std::vector<int>(screen.at(px, py), screen.at(px, py) + 3); };
        // At twice the size this is top pixel (50, 25), inside the white block.
        EXPECT_EQ(rgb(100, 50), (std::vector<int>{255, 255, 255}));
        // Offset (540, 380) in the bottom screen is its pixel (270, 190), inside the green block.
        // These two fixed values do not go through expected_picture, so a mistake shared with it
        // would still show.
        EXPECT_EQ(rgb(static_cast<int>(c.bottom.x) + 540, static_cast<int>(c.bottom.y) + 380),
                  (std::vector<int>{0, 252, 0}));
        // The number of ticks depends on how soon the picture matched, so only a lower bound is
        // known.
        EXPECT_GE(presented(), 1u);
        EXPECT_EQ(g_present_stats.present_failures.load(), 0u);
        char shot_line[96];
        std::snprintf(shot_line, sizeof shot_line, "video: TRV_TEST_SHOT: user/shots/shot_0.png written (%dx%d)\n",
                      c.width, c.height);
        if (c.gpu_presenter) {
            EXPECT_NE(err.find(shot_line), std::string::npos) << err;
            kdtest::Picture shot = read_png(tree.path() + "/user/shots/shot_0.png", c.width, c.height);
            if (c.min_psnr)
                EXPECT_GE(psnr(shot, expected), c.min_psnr);
            else
                EXPECT_EQ(kdtest::compare_pictures(std::string("video-shot-") + c.name, shot, expected, 3), "");
            // The overlay is drawn exactly once for each present. Both counts start from zero in
            // each case because end_case resets them together.
            EXPECT_EQ(overlay_test_vulkan_calls().draws, static_cast<int>(presented()));
        } else {
            // The CPU presenter draws no overlay and takes no shot.
            EXPECT_EQ(err.find("TRV_TEST_SHOT"), std::string::npos) << err;
            EXPECT_EQ(overlay_test_vulkan_calls().draws, 0);
        }
        EXPECT_NE(err.find("video: the bottom screen: format 2 at 18300000, its pixels decoded from guest memory\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(log.new_text(), "");
        ASSERT_NO_FATAL_FAILURE(end_case());
    }
}


// The OpenGL hand-off: the same screens through gl_present on llvmpipe.
TEST_F(VideoFrameTest, OpenGlShowsBothScreensWhereTheLayoutPutsThem) {
    struct GlCase {
        const char *name;
        int layout, scale, width, height;
        ScreenRect top, bottom;
    };
    // The window follows from the layout and the scale: stacked at 2 is 400 * 2 by 480 * 2, side
    // by side at 1 is 400 + 320 by 240.
    const GlCase cases[] = {
        {"stacked-gl", kLayoutStacked, 2, 800, 960, {0, 0, 800, 480, 1}, {80, 480, 640, 480, 1}},
        {"side-gl", kLayoutSide, 1, 720, 240, {0, 0, 400, 240, 1}, {400, 0, 320, 240, 1}},
    };
    for (const GlCase &c : cases) {
        SCOPED_TRACE(c.name);
        const kdtest::Picture expected = expected_picture(c.width, c.height, c.top, c.bottom);
        open_video(display_);
        video_test_set_vulkan_answer(-1);
        ASSERT_EQ(video_apply_setting("renderer", "opengl"), 0);
        g_video_settings.layout.store(c.layout);
        testing::internal::CaptureStderr();
        int r = video_init(c.scale);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << err;
        // Without this a start that chose another renderer could go on to the picture checks.
        ASSERT_TRUE(video_is_opengl());
        write_framebuffers();
        env_switch_test_override("TRV_PRESENT_EVERY_TICK", "1");
        testing::internal::CaptureStderr();
        ASSERT_EQ(video_frame(), 1);
        // Read straight after a single tick, with no retries, so the first present must already be
        // complete. That is also why the counts below are exact.
        kdtest::Picture screen = kdtest::read_gl_window(c.width, c.height);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kdtest::compare_pictures(std::string("video-frame-") + c.name, screen, expected, 3), "");
        EXPECT_EQ(presented(), 1u);
        EXPECT_EQ(overlay_test_calls().draw_gl, 1);
        video_test_close();
        env_switch_test_clear();
        video_test_reset();
        video_test_reset_tick();
        overlay_test_reset();
        presented_ = g_present_stats.presented.load();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

// A resize re-creates the swapchain in the tick, before the overlay's
// actions, and presenting goes on at the new size.
TEST_F(VideoFrameTest, ResizeRemakesTheSwapchainAndPresentingGoesOn) {
    vktest::ValidationLog log;
    ASSERT_NO_FATAL_FAILURE(start_shared(640, 480));
    std::string err;
    ASSERT_EQ(video_frame(), 1);
    EXPECT_EQ(presented(), 1u);
    SDL_SetWindowSize(video_window(), 500, 400);
    testing::internal::CaptureStderr();
    // The window system carries out the new size in its own time, so ticks go on until the
    // swapchain follows, for at most 200 rounds. If it never does, the width check below fails.
    for (int i = 0; i < 200 && g_swap.width != 500; ++i) {
        SDL_Delay(5);
        ASSERT_EQ(video_frame(), 1);
    }
    // The tick after the re-creation presents at once: the swapchain was made again.
    uint32_t before = presented();
    ASSERT_EQ(video_frame(), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_swap.width, 500u);
    EXPECT_EQ(g_swap.height, 400u);
    EXPECT_NE(err.find("video: swapchain 500x400, "), std::string::npos) << err;
    EXPECT_GE(presented(), before + 1) << err;
    EXPECT_EQ(g_present_stats.present_failures.load(), 0u);
    EXPECT_EQ(log.new_text(), "");
}

// Presents held back by TRV_PRESENT_HOLD_MS: once the smoothed hold passes
// 2 ms the GX thread is told to keep its small submissions.
TEST_F(VideoFrameTest, TheSmoothedHoldTellsTheGxThreadToKeepItsSubmissions) {
    ASSERT_NO_FATAL_FAILURE(start_shared(320, 240));
    std::string err;
    env_switch_test_override("TRV_PRESENT_EVERY_TICK", "1");
    env_switch_test_override("TRV_PRESENT_HOLD_MS", "6");
    testing::internal::CaptureStderr();
    int set_after = -1;
    // Each tick presents once, so the index plus one is the number of presents the flag needed. It
    // stays -1 if the flag never comes, which the lower bound below catches.
    for (int i = 0; i < 60 && set_after < 0; ++i) {
        ASSERT_EQ(video_frame(), 1);
        if (video_queue_test_holds())
            set_after = i + 1;
    }
    err = testing::internal::GetCapturedStderr();
    // 6 ms x (1 - 0.95^n) passes 2 ms at the ninth present (sooner only
    // when presenting itself is slow).
    EXPECT_GE(set_after, 1);
    EXPECT_LE(set_after, 9);
    EXPECT_NE(err.find("the GX thread's submissions are kept meanwhile\n"), std::string::npos) << err;
    // First and last occurrence at the same place mean that the line was not printed twice.
    EXPECT_EQ(err.find("video: presenting holds the queue "), err.rfind("video: presenting holds the queue ")) << err;
    EXPECT_EQ(err.find("wait for it"), std::string::npos) << err;
}

// A notice on a 960-pixel-high canvas: 480 x 44 at y = 12, centred, its
// backdrop blended over the top screen; the CPU presenter shows none.
TEST_F(VideoFrameTest, TheNoticeSitsTwelvePixelsFromTheTop) {
    // The presenters share the rules for when a notice asks for a present, so both go through the
    // tick checks; only the GPU presenter's pixels are looked at.
    for (int cpu = 0; cpu < 2; ++cpu) {
        SCOPED_TRACE(cpu ? "CPU presenter" : "GPU presenter");
        kdtest::TempTree tree;
        ASSERT_EQ(chdir(tree.path().c_str()), 0);
        vktest::ValidationLog log;
        if (cpu)
            env_switch_test_override("TRV_NO_VULKAN", "13");
        env_switch_test_override("TRV_TEST_SHOT", "0");
        ASSERT_NO_FATAL_FAILURE(start_shared(800, 960));
        // A clock that stands still, and a top frame already shown: only the
        // notice asks for a picture.
        video_test_set_clock([] { return 500.0; });
        gsp_state().frame.game_frames.store(1);
        std::snprintf(g_video.notice, sizeof g_video.notice, "%s", "Layout: stacked");
        g_video.notice_changed = 1;
        // 30 s after the fixed clock, so the notice cannot run out between the two ticks.
        g_video.notice_until = 530.0;
        testing::internal::CaptureStderr();
        ASSERT_EQ(video_frame(), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_video.notice_changed, 0);
        // With the mark taken, a quiet tick presents nothing.
        uint32_t shown = presented();
        // If the first tick had left notice_changed set, this one would present again.
        ASSERT_EQ(video_frame(), 1);
        EXPECT_EQ(presented(), shown);
        // The clock and the frame count are global and go back before the checks, so that a failed
        // one does not leave time standing still for later tests.
        video_test_set_clock(nullptr);
        gsp_state().frame.game_frames.store(0);
        if (!cpu) {
            kdtest::Picture shot = read_png(tree.path() + "/user/shots/shot_0.png", 800, 960);
            ASSERT_EQ(shot.width, 800) << err;
            const kdtest::Picture plain =
                expected_picture(800, 960, ScreenRect{0, 0, 800, 480, 1}, ScreenRect{80, 480, 640, 480, 1});
            const double a = 0xD2 / 255.0;
            const int backdrop[3] = {0x10, 0x18, 0x20};
            struct Spot {
                int x, y;
                bool inside;
            };
            // The box spans x 160 to 639, since (800 - 480) / 2 = 160, and y 12 to 55. The spots
            // are two opposite corners, one place inside, and one pixel beyond each of the four
            // edges, so a shift by a single pixel is caught.
            const Spot spots[] = {{160, 12, true},  {639, 55, true},  {200, 30, true}, {159, 30, false},
                                  {640, 30, false}, {400, 11, false}, {400, 56, false}};
            for (const Spot &sp : spots) {
                const uint8_t *got = shot.at(sp.x, sp.y), *under = plain.at(sp.x, sp.y);
                for (int ch = 0; ch < 3; ++ch) {
                    // Ordinary blending with 0.5 added to round. At (160, 12) the top screen's red
                    // is 40, so the result is 16 * 0.824 + 40 * 0.176 = 20.2, stored as 20.
                    int want = sp.inside ? static_cast<int>(backdrop[ch] * a + under[ch] * (1 - a) + 0.5) : under[ch];
                    EXPECT_NEAR(got[ch], want, 2) << sp.x << "," << sp.y << " channel " << ch;
                }
            }
        }
        EXPECT_EQ(log.new_text(), "");
        ASSERT_NO_FATAL_FAILURE(end_case());
    }
}

// The smoothing itself, over chosen hold times: the first report only once
// the flag is set, then one line per change.
TEST(PresentHold, SmoothedOverPresents) {
    video_vk_test_reset_frame();
    video_queue_test_reset();
    testing::internal::CaptureStderr();
    // An average of 1 ms holds cannot rise above 1 ms, so it stays under the 2 ms limit however
    // many are noted.
    for (int i = 0; i < 5; ++i)
        video_vk_test_note_hold(0.001);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(video_queue_test_holds());
    // Starts the average from zero again; what the 1 ms holds left in it would make the flag come
    // earlier than the eighth present.
    video_vk_test_reset_frame();
    int set_at = 0;
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 8 && !set_at; ++i) {
        video_vk_test_note_hold(0.006);
        if (video_queue_test_holds())
            set_at = i;
    }
    std::string err = testing::internal::GetCapturedStderr();
    // 6 ms x (1 - 0.95^8) = 2.02 ms.
    EXPECT_EQ(set_at, 8);
    EXPECT_EQ(err, "video: presenting holds the queue 2.0 ms a frame: the GX thread's submissions are kept "
                   "meanwhile\n");
    // Cleared only below 1.5 ms: 2.02 ms x 0.95^6 = 1.49 ms.
    testing::internal::CaptureStderr();
    int cleared_at = 0;
    // The seventh and eighth rounds are only slack. After five empty holds the average is still
    // 2.02 x 0.95^5 = 1.56 ms, so clearing at five or earlier would mean a wrong limit.
    for (int i = 1; i <= 8 && !cleared_at; ++i) {
        video_vk_test_note_hold(0.0);
        if (!video_queue_test_holds())
            cleared_at = i;
    }
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cleared_at, 6);
    EXPECT_EQ(err, "video: presenting holds the queue 1.5 ms a frame: the GX thread's submissions wait for it\n");
    video_vk_test_reset_frame();
    video_queue_test_reset();
}

// A hold that hovers at 2 ms for 25 s of 60 presents a second, through the
// smoothing step with the presents' own clock: one line when the flag is set,
// none while it hovers, one when the hold has clearly dropped.
TEST(PresentHold, AHoldHoveringAtTheThresholdReportsOnce) {
    video_vk_test_reset_frame();
    video_queue_test_reset();
    // A fixed seed makes the noise the same in every run. The unsigned multiplication is meant to
    // wrap.
    uint32_t noise = 12345;
    auto hold_at = [&](double base) {
        noise = noise * 1103515245u + 12345u;
        // The remainder is 0 to 1000, so the offset is -500 to 500 microseconds.
        return base + (static_cast<int>((noise >> 16) % 1001) - 500) * 1e-6; // base +- 0.5 ms
    };
    testing::internal::CaptureStderr();
    const double frame = 1.0 / 60;
    double t = 0;
    int flips = 0;
    bool held = false;
    for (; t < 25.0; t += frame) {
        // The hold grows from 1.6 ms to 2.4 ms and back, twice.
        double phase = std::fmod(t, 12.5) / 12.5;
        // A triangle: phase 0 gives 1.6 ms, 0.25 gives 2.0, 0.5 gives 2.4, and then back down. It
        // crosses 2 ms in both directions, so only the gap between the setting and clearing limits
        // keeps the flag from changing again.
        double base = 0.0016 + 0.0008 * (phase < 0.5 ? phase * 2 : 2 - phase * 2);
        video_vk_test_note_hold(hold_at(base));
        if (video_queue_test_holds() != held) {
            held = !held;
            ++flips;
        }
    }
    // The end is fixed once, 2 s after the hovering part, which is about 120 presents. By then the
    // old average has faded and the value lies near 0.5 ms, well below the clearing limit.
    for (double end = t + 2.0; t < end; t += frame)
        video_vk_test_note_hold(hold_at(0.0005));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(video_queue_test_holds());
    size_t lines = 0;
    // Stepping one past each match keeps find from returning the same line for ever.
    for (size_t p = 0; (p = err.find("video: presenting holds the queue ", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_NE(err.find("submissions are kept meanwhile\n"), std::string::npos) << err;
    EXPECT_NE(err.find("submissions wait for it\n"), std::string::npos) << err;
    EXPECT_EQ(flips, 1); // set once while hovering, never cleared there
    video_vk_test_reset_frame();
    video_queue_test_reset();
}

// The answers the next tick will get, kept at file level so that frame_results can read them. The
// test sets all five before each tick.
VkResult g_fence = VK_SUCCESS, g_acquire = VK_SUCCESS, g_present = VK_SUCCESS;
VkResult g_submit = VK_SUCCESS, g_submit_instead = VK_SUCCESS;
// Stands between the frame and the driver's results. The fence wait, the acquisition and both
// submissions answer with the chosen value whatever the driver said; in the default branch the
// driver's own result passes through unless a failure is chosen.
VkResult frame_results(VkFrameCall call, VkResult driver) {
    switch (call) {
    case kFrameCallFenceWait: return g_fence;
    case kFrameCallAcquire: return g_acquire;
    case kFrameCallSubmit: return g_submit;
    case kFrameCallSubmitInstead: return g_submit_instead;
    default: return g_present != VK_SUCCESS ? g_present : driver;
    }
}

// The rows run in order on one window and build on each other: the row after "surface lost"
// expects the recovery, and the "next frame" rows show that a failure left nothing held. A row
// added or moved changes what its neighbours test.
TEST_F(VideoFrameTest, FailureAnswersOfTheFrame) {
    vktest::ValidationLog log;
    ASSERT_NO_FATAL_FAILURE(start_shared(640, 480));
    std::string err;
    env_switch_test_override("TRV_PRESENT_EVERY_TICK", "1");
    video_vk_test_set_frame_results(frame_results);
    struct Row {
        const char *name;
        VkResult fence, acquire, present;
        // How much each counter grows during the row's single tick, not totals.
        uint32_t presented, acquire_failures, present_failures;
        const char *line; // in the tick's log, or null
        VkResult submit = VK_SUCCESS, instead = VK_SUCCESS;
    };
    const Row rows[] = {
        {"all well", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"fence wait fails", VK_ERROR_OUT_OF_HOST_MEMORY, VK_SUCCESS, VK_SUCCESS, 0, 0, 0,
         "video: vkWaitForFences failed (-1)\n"},
        {"out of date acquisition", VK_SUCCESS, VK_ERROR_OUT_OF_DATE_KHR, VK_SUCCESS, 0, 1, 0,
         "video: swapchain 640x480, "},
        {"suboptimal acquisition draws", VK_SUCCESS, VK_SUBOPTIMAL_KHR, VK_SUCCESS, 1, 0, 0, nullptr},
        {"suboptimal present fails and remakes", VK_SUCCESS, VK_SUCCESS, VK_SUBOPTIMAL_KHR, 0, 0, 1,
         "video: swapchain 640x480, "},
        {"surface lost", VK_SUCCESS, VK_ERROR_SURFACE_LOST_KHR, VK_SUCCESS, 0, 1, 0, nullptr},
        {"recovered at the next presented tick", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0,
         "video: the window's surface again (presentable 1)\n"},
        // A failed submission after the acquisition: the image goes back with
        // a new swapchain, and the acquisition's semaphore is waited on, so
        // the next frames (more than the swapchain could lend) present.
        {"a failed submission gives its image back", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 0, 0, 1,
         "video: swapchain 640x480, ", VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"next frame 1", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"next frame 2", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"next frame 3", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"next frame 4", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"the submission in its place fails too", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 0, 0, 1,
         "video: the frame's submission failed, and so did the one in its place (-2): the acquisition's "
         "semaphore and the frame fence are made again\n",
         VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"next frame 5", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"next frame 6", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"next frame 7", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
        {"next frame 8", VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, 1, 0, 0, nullptr},
    };
    for (const Row &row : rows) {
        g_fence = row.fence, g_acquire = row.acquire, g_present = row.present;
        g_submit = row.submit, g_submit_instead = row.instead;
        uint32_t p0 = presented(), a0 = g_present_stats.acquire_failures.load(),
                 f0 = g_present_stats.present_failures.load();
        testing::internal::CaptureStderr();
        // A frame that fails still answers 1, so a lost image or surface does not look like the
        // end of the program.
        EXPECT_EQ(video_frame(), 1) << row.name;
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(presented() - p0, row.presented) << row.name << "\n" << err;
        EXPECT_EQ(g_present_stats.acquire_failures.load() - a0, row.acquire_failures) << row.name;
        EXPECT_EQ(g_present_stats.present_failures.load() - f0, row.present_failures) << row.name;
        // A null line means the log is not checked, not that it has to be empty.
        if (row.line) {
            EXPECT_NE(err.find(row.line), std::string::npos) << row.name << "\n" << err;
        }
        // A suboptimal acquisition still gives an image to draw on, so it is not expected in
        // last_error.
        if (row.acquire != VK_SUCCESS && row.acquire != VK_SUBOPTIMAL_KHR) {
            EXPECT_EQ(g_present_stats.last_error.load(), row.acquire) << row.name;
        }
        if (row.submit != VK_SUCCESS) {
            EXPECT_EQ(g_present_stats.last_error.load(), row.submit) << row.name;
        }
    }
    g_fence = g_acquire = g_present = g_submit = g_submit_instead = VK_SUCCESS;
    // One check for all the rows: the recovery paths too must leave the validation layer with
    // nothing to report.
    EXPECT_EQ(log.new_text(), "");
}

} // namespace
