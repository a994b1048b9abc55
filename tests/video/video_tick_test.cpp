// The presentation tick's decisions without a window: the present rule over a
// fake clock, the automatic layout's gameplay detection, the canvases and the
// mouse fold, the five framebuffer decodings and the bottom read-back choice.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "games/first/kd_patches_testing.h"
#include "gpu/gsp/gsp_testing.h"
#include "main/game_start.h"
#include "kernel/guest_memory.h"
#include "ui/overlay_testing.h"
#include "video/video_frame_internal.h"
#include "video/video_internal.h"
#include "video/video_testing.h"
#include "video/video_vk_internal.h"

namespace {

// ---- The present decision ----

// A tick: the inputs that change, over a quiet default.
struct DecisionRow {
    const char *name;
    double now;
    int every_tick, remade, overlay, notice_new, notice_visible;
    uint32_t top, bottom;
    bool due;
};

TEST(PresentDecision, EachRuleOnItsOwn) {
    // The marks of a present at t = 10 s with counters 5 and 7.
    PresentMarks quiet;
    quiet.last_time = 10.0;
    quiet.top = 5;
    quiet.bottom = 7;
    const DecisionRow rows[] = {
        {"nothing changed", 10.05, 0, 0, 0, 0, 0, 5, 7, false},
        {"every tick switch", 10.05, 1, 0, 0, 0, 0, 5, 7, true},
        {"swapchain remade", 10.05, 0, 1, 0, 0, 0, 5, 7, true},
        {"overlay shown now", 10.05, 0, 0, 1, 0, 0, 5, 7, true},
        {"new notice text", 10.05, 0, 0, 0, 1, 1, 5, 7, true},
        {"notice became visible", 10.05, 0, 0, 0, 0, 1, 5, 7, true},
        {"no top frame yet", 10.05, 0, 0, 0, 0, 0, 0, 7, true},
        {"new top frame", 10.05, 0, 0, 0, 0, 0, 6, 7, true},
        {"new bottom frame", 10.05, 0, 0, 0, 0, 0, 5, 8, true},
        {"just under 0.1 s", 10.0999, 0, 0, 0, 0, 0, 5, 7, false},
        {"0.1 s passed", 10.1001, 0, 0, 0, 0, 0, 5, 7, true},
    };
    for (const DecisionRow &r : rows) {
        PresentNow n{r.now, r.every_tick, r.remade, r.overlay, r.notice_new, r.notice_visible, r.top, r.bottom};
        EXPECT_EQ(video_present_due(quiet, n), r.due) << r.name;
    }
    PresentMarks overlay_was = quiet;
    overlay_was.overlay = 1;
    EXPECT_TRUE(video_present_due(overlay_was, PresentNow{10.05, 0, 0, 0, 0, 0, 5, 7})) << "overlay shown last time";
    PresentMarks notice_was = quiet;
    notice_was.notice = 1;
    EXPECT_TRUE(video_present_due(notice_was, PresentNow{10.05, 0, 0, 0, 0, 0, 5, 7})) << "notice went away";
}

// Ticks of 1/64 s (exact in binary, so 0.1 s falls between ticks 6 and 7) driven through the rule and its bookkeeping: the times at
// which a picture was due.
std::vector<int> run_ticks(int count, const std::function<PresentNow(int tick, double now)> &input) {
    PresentMarks marks;
    std::vector<int> due;
    for (int i = 0; i < count; ++i) {
        double now = 64.0 + i / 64.0;
        PresentNow n = input(i, now);
        if (video_present_due(marks, n)) {
            video_present_note(&marks, n);
            due.push_back(i);
        }
    }
    return due;
}

TEST(PresentDecision, OverTicks) {
    g_present_stats.shortest_interval_s.store(0);
    g_present_stats.longest_interval_s.store(0);
    // Before the first top frame: every tick.
    auto before = run_ticks(5, [](int, double now) { return PresentNow{now, 0, 0, 0, 0, 0, 0, 0}; });
    EXPECT_EQ(before, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(g_present_stats.shortest_interval_s.load(), 1 / 64.0);
    g_present_stats.shortest_interval_s.store(0);
    g_present_stats.longest_interval_s.store(0);
    // Nothing changing: the first tick, then once 0.1 s has passed (7 ticks).
    auto idle = run_ticks(40, [](int, double now) { return PresentNow{now, 0, 0, 0, 0, 0, 3, 1}; });
    EXPECT_EQ(idle, (std::vector<int>{0, 7, 14, 21, 28, 35}));
    EXPECT_EQ(g_present_stats.longest_interval_s.load(), 7 / 64.0);
    EXPECT_EQ(g_present_stats.shortest_interval_s.load(), 7 / 64.0);
    // A notice set at tick 3 (new text) that shows for 1.5 s (96 ticks), with
    // the game's counters quiet: presents at 3 and at 99, when it went away,
    // beyond the 0.1 s ones.
    double set_at = 64.0 + 3 / 64.0;
    auto notice = run_ticks(120, [&](int i, double now) {
        return PresentNow{now, 0, 0, 0, i == 3, i >= 3 && now < set_at + 1.5, 3, 1};
    });
    std::vector<int> expected = {0, 3, 10, 17, 24, 31, 38, 45, 52, 59, 66, 73, 80, 87, 94, 99, 106, 113};
    EXPECT_EQ(notice, expected);
    // The overlay open from tick 2 to 4: every tick while shown and the one after.
    auto overlay = run_ticks(8, [](int i, double now) { return PresentNow{now, 0, 0, i >= 2 && i <= 4, 0, 0, 3, 1}; });
    EXPECT_EQ(overlay, (std::vector<int>{0, 2, 3, 4, 5}));
    g_present_stats.shortest_interval_s.store(0);
    g_present_stats.longest_interval_s.store(0);
}

// ---- Gameplay detection ----

struct GameplayTick {
    double at;
    uint32_t held;
    int any, touch;
};
struct GameplayRow {
    const char *name;
    std::vector<GameplayTick> ticks;
    int in_play;
};

TEST(GameplayDetection, Rows) {
    constexpr uint32_t kRight = 0x10, kStart = 0x8, kSelect = 0x4;
    const GameplayRow rows[] = {
        {"1.1 s of input keeps the stacked screens", {{0, kRight, 1, 0}, {1.1, kRight, 1, 0}}, 0},
        {"1.2 s of input enters", {{0, kRight, 1, 0}, {0.6, kRight, 1, 0}, {1.2, kRight, 1, 0}}, 1},
        {"one idle tick restarts the count",
         {{0, kRight, 1, 0}, {0.6, 0, 0, 0}, {0.7, kRight, 1, 0}, {1.3, kRight, 1, 0}},
         0},
        {"Start newly pressed leaves",
         {{0, kRight, 1, 0}, {1.2, kRight, 1, 0}, {1.3, kRight | kStart, 1, 0}},
         0},
        {"Select newly pressed leaves", {{0, kRight, 1, 0}, {1.2, kRight, 1, 0}, {1.3, kSelect, 1, 0}}, 0},
        {"Start held while entering does not leave",
         {{0, kStart, 1, 0}, {1.2, kStart, 1, 0}, {1.3, kStart, 1, 0}, {2.0, kStart, 1, 0}},
         1},
        {"a touch click leaves", {{0, kRight, 1, 0}, {1.2, kRight, 1, 0}, {1.3, 0, 0, 1}}, 0},
        {"8.0 s without input stays", {{0, kRight, 1, 0}, {1.2, kRight, 1, 0}, {9.2, 0, 0, 0}}, 1},
        {"just over 8 s leaves", {{0, kRight, 1, 0}, {1.2, kRight, 1, 0}, {9.2001, 0, 0, 0}}, 0},
        {"a key held from the host counts as input", {{0, 0, 1, 0}, {1.2, 0, 1, 0}}, 1},
    };
    for (const GameplayRow &r : rows) {
        GameplayState s;
        int in_play = 0;
        for (const GameplayTick &t : r.ticks)
            video_gameplay_step(&s, &in_play, t.held, t.any, t.touch, 50.0 + t.at);
        EXPECT_EQ(in_play, r.in_play) << r.name;
    }
}

// ---- Canvases and the mouse fold ----

TEST(Canvases, EyeAndWindow) {
    struct Row {
        int stereo;
        uint32_t sw, sh;
        uint32_t eye_w, eye_h;
        int halved;
    };
    const Row eyes[] = {
        {2, 1920, 1080, 960, 540, 1}, {2, 3840, 1080, 1920, 1080, 0}, {1, 1920, 1080, 1920, 1080, 0},
        {0, 800, 960, 800, 960, 0},   {2, 1, 1, 1, 1, 0},
    };
    for (const Row &r : eyes) {
        uint32_t w = 0, h = 0;
        int halved = -1;
        video_eye_size(r.stereo, r.sw, r.sh, &w, &h, &halved);
        EXPECT_EQ(w, r.eye_w) << r.stereo << " " << r.sw << "x" << r.sh;
        EXPECT_EQ(h, r.eye_h) << r.stereo << " " << r.sw << "x" << r.sh;
        EXPECT_EQ(halved, r.halved);
    }
    struct Window {
        int stereo, ww, wh, w, h, letterbox;
    };
    const Window windows[] = {
        {2, 1920, 1080, 960, 540, 1}, {2, 3840, 1080, 1920, 1080, 0}, {1, 1920, 1080, 1920, 1080, 0},
        {0, 1920, 1080, 1920, 1080, 0},
    };
    for (const Window &r : windows) {
        int w = 0, h = 0, letterbox = -1;
        video_window_canvas(r.stereo, r.ww, r.wh, static_cast<uint32_t>(r.ww), static_cast<uint32_t>(r.wh), &w, &h,
                            &letterbox);
        EXPECT_EQ(w, r.w) << r.stereo << " " << r.ww;
        EXPECT_EQ(h, r.h) << r.stereo << " " << r.ww;
        EXPECT_EQ(letterbox, r.letterbox) << r.stereo << " " << r.ww;
    }
}

// ---- Screen decoding ----

class ScreenDecode : public testing::Test {
protected:
    static constexpr uint32_t kAddress = 0x18100000;
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        gsp_test_reset();
        video_test_reset_screens();
        guest_zero_range(kAddress, 0x100000);
    }
    void TearDown() override {
        guest_zero_range(kAddress, 0x100000);
        {
            GspState &s = gsp_state();
            std::lock_guard<std::mutex> g(s.mutex);
            s.framebuffers[0] = s.framebuffers[1] = ScreenFramebuffer{};
        }
        video_test_reset_screens();
        video_test_set_screen_copies(nullptr, nullptr);
    }
    static void post(int screen, uint32_t address, uint32_t stride, uint32_t format) {
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> g(s.mutex);
        s.refresh = 0;
        s.framebuffers[screen] = {address, stride, format, 1, 0};
    }
    // Pixel (x, y) of a width-wide picture, y from the top.
    static std::vector<int> at(const uint8_t *pic, int width, int x, int y) {
        const uint8_t *p = pic + (static_cast<size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

TEST_F(ScreenDecode, FiveFormats) {
    struct Row {
        const char *name;
        uint32_t format;
        std::vector<uint8_t> bytes; // of one pixel, in memory order
        std::vector<int> rgba;
    };
    const Row rows[] = {
        {"RGBA8 with alpha 0 stays opaque", 0, {0x00, 0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 255}},
        {"RGB8", 1, {0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 255}},
        {"RGB565 white", 2, {0xFF, 0xFF}, {248, 252, 248, 255}},
        {"RGB565 green only", 2, {0xE0, 0x07}, {0, 252, 0, 255}},
        {"RGB5A1 red, alpha bit clear", 3, {0x00, 0xF8}, {248, 0, 0, 255}},
        {"RGB5A1 blue", 3, {0x3E, 0x00}, {0, 0, 248, 255}},
        {"RGBA4 0xF00F", 4, {0x0F, 0xF0}, {255, 0, 0, 255}},
        {"RGBA4 0x0A50", 4, {0x50, 0x0A}, {0, 170, 85, 255}},
    };
    static uint8_t pic[kTopBytes];
    for (const Row &r : rows) {
        uint32_t bpp = static_cast<uint32_t>(r.bytes.size());
        // Column 7, the row third from the top: memory row 239 - 2.
        uint32_t stride = 240 * bpp;
        guest_zero_range(kAddress, 400 * stride);
        guest_copy_to(kAddress + 7 * stride + (239 - 2) * bpp, r.bytes.data(), bpp);
        ScreenFramebuffer fb{kAddress, 0, r.format, 1, 0};
        ASSERT_TRUE(video_decode_screen(fb, 400, pic)) << r.name;
        EXPECT_EQ(at(pic, 400, 7, 2), r.rgba) << r.name;
        EXPECT_EQ(at(pic, 400, 2, 7), (std::vector<int>{0, 0, 0, 255})) << r.name << ": the transposed place";
        EXPECT_EQ(at(pic, 400, 7, 237), (std::vector<int>{0, 0, 0, 255})) << r.name << ": the flipped row";
    }
}

TEST_F(ScreenDecode, ColumnsStrideAndRefusals) {
    static uint8_t pic[kBottomBytes];
    // A stride wider than a column: column x starts at x * stride, its first
    // pixel is the screen's bottom row.
    const uint32_t stride = 240 * 3 + 32;
    for (int x = 0; x < 320; ++x)
        for (int row = 0; row < 240; ++row) {
            uint8_t px[3] = {static_cast<uint8_t>(row), static_cast<uint8_t>(x & 255), static_cast<uint8_t>(x >> 8)};
            guest_copy_to(kAddress + x * stride + row * 3, px, 3);
        }
    ScreenFramebuffer fb{kAddress, stride, 1, 1, 0};
    ASSERT_TRUE(video_decode_screen(fb, 320, pic));
    EXPECT_EQ(at(pic, 320, 0, 239), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(at(pic, 320, 300, 0), (std::vector<int>{1, 300 & 255, 239, 255}));
    EXPECT_EQ(at(pic, 320, 17, 100), (std::vector<int>{0, 17, 139, 255}));
    // Refusals give the grey picture, never what was there before.
    const ScreenFramebuffer refused[] = {
        {kAddress, stride, 1, 0, 0},          // invalid
        {kAddress, stride, 5, 1, 0},          // no pixel size
        {kAddress, stride, 7, 1, 0},
        {0, stride, 1, 1, 0},                 // address 0
        {0xFFFF0000u, 0x1000, 1, 1, 0},       // columns past 4 GiB
        {kAddress, 0x0FFFFFFF, 2, 1, 0},
    };
    for (const ScreenFramebuffer &r : refused) {
        std::memset(pic, 0x77, sizeof pic);
        EXPECT_FALSE(video_decode_screen(r, 320, pic)) << r.address << " " << r.format << " " << r.stride;
        EXPECT_EQ(at(pic, 320, 0, 0), (std::vector<int>{40, 40, 40, 255}));
        EXPECT_EQ(at(pic, 320, 319, 239), (std::vector<int>{40, 40, 40, 255}));
    }
    // The last byte of the space is still readable: the span ends at 2^32.
    ScreenFramebuffer edge{static_cast<uint32_t>((1ull << 32) - 320ull * 480), 480, 2, 1, 0};
    EXPECT_TRUE(video_decode_screen(edge, 320, pic));
}

int g_copies = 0;
int copy_ok(uint32_t, uint8_t *rows) {
    ++g_copies;
    for (int i = 0; i < kBottomBytes; i += 4)
        rows[i] = 9, rows[i + 1] = 8, rows[i + 2] = 7, rows[i + 3] = 255;
    return 1;
}
int copy_fails(uint32_t, uint8_t *) {
    ++g_copies;
    return 0;
}

// A tick whose screen bytes and record did not change keeps the picture; a
// single changed byte, another format or another address decodes again, a
// read-back bottom screen in between included.
TEST_F(ScreenDecode, EveryTickShowsTheBytesOfThatTick) {
    VideoVulkanFacts saved = g_vk_facts;
    g_vk_facts.gpu_presenter = g_vk_facts.renderer_allowed = 1;
    constexpr uint32_t kOther = kAddress + 0x80000;
    const uint8_t red[3] = {0x00, 0x00, 0xFF}, blue[3] = {0xFF, 0x00, 0x00};
    // Top: column 3, row 4 from the top; bottom: column 5, row 5.
    const uint32_t top_at = 3 * 720 + (239 - 4) * 3, bottom_at = 5 * 720 + (239 - 5) * 3;
    guest_copy_to(kAddress + top_at, red, 3);
    guest_copy_to(kOther + bottom_at, red, 3);
    post(0, kAddress, 0, 1);
    post(1, kOther, 0, 1);
    testing::internal::CaptureStderr();
    video_read_screens();
    EXPECT_EQ(at(g_screens.top, 400, 3, 4), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(at(g_screens.bottom, 320, 5, 5), (std::vector<int>{255, 0, 0, 255}));
    video_read_screens();
    EXPECT_EQ(at(g_screens.top, 400, 3, 4), (std::vector<int>{255, 0, 0, 255}));
    guest_copy_to(kAddress + top_at, blue, 3);
    guest_copy_to(kOther + bottom_at, blue, 1); // one byte: blue added to red
    video_read_screens();
    EXPECT_EQ(at(g_screens.top, 400, 3, 4), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(at(g_screens.bottom, 320, 5, 5), (std::vector<int>{255, 0, 255, 255}));
    // The same bytes read as RGBA8: a new record decodes them again.
    post(0, kAddress, 0, 0);
    video_read_screens();
    EXPECT_EQ(at(g_screens.top, 400, 3, 4), (std::vector<int>{0, 0, 0, 255}));
    // The bottom screen read back once, then decoded from unchanged bytes:
    // the decoded picture comes back, not the read-back one.
    video_test_set_screen_copies(copy_ok, nullptr);
    video_read_screens();
    EXPECT_EQ(g_screens.bottom_read_back, 1);
    EXPECT_EQ(at(g_screens.bottom, 320, 5, 5), (std::vector<int>{9, 8, 7, 255}));
    video_test_set_screen_copies(copy_fails, nullptr);
    video_read_screens();
    EXPECT_EQ(g_screens.bottom_read_back, 0);
    EXPECT_EQ(at(g_screens.bottom, 320, 5, 5), (std::vector<int>{255, 0, 255, 255}));
    // Another address with other bytes.
    post(1, kAddress, 0, 1);
    video_read_screens();
    EXPECT_EQ(at(g_screens.bottom, 320, 5, 5), (std::vector<int>{0, 0, 0, 255}));
    testing::internal::GetCapturedStderr();
    g_vk_facts = saved;
}

TEST_F(ScreenDecode, BottomReadBackChoiceAndItsLine) {
    VideoVulkanFacts saved = g_vk_facts;
    int opengl = g_video.opengl;
    struct Row {
        const char *name;
        int opengl, gpu_presenter, allowed;
        uint32_t format;
        ScreenCopyFn vk, gl;
        int copies, read_back;
    };
    const Row rows[] = {
        {"GPU presenter, renderer allowed, RGB565", 0, 1, 1, 2, copy_ok, copy_fails, 1, 1},
        {"GPU presenter, renderer not allowed", 0, 1, 0, 2, copy_ok, copy_fails, 0, 0},
        {"CPU presenter", 0, 0, 1, 1, copy_ok, copy_fails, 0, 0},
        {"RGBA8 is never read back", 0, 1, 1, 0, copy_ok, copy_fails, 0, 0},
        {"a failed copy decodes", 0, 1, 1, 1, copy_fails, copy_ok, 1, 0},
        {"OpenGL asks its own renderer", 1, 0, 0, 1, copy_fails, copy_ok, 1, 1},
    };
    for (const Row &r : rows) {
        g_vk_facts.gpu_presenter = r.gpu_presenter;
        g_vk_facts.renderer_allowed = r.allowed;
        g_video.opengl = r.opengl;
        video_test_set_screen_copies(r.vk, r.gl);
        video_test_reset_screens();
        video_test_set_screen_copies(r.vk, r.gl);
        post(1, kAddress, 0, r.format);
        g_copies = 0;
        testing::internal::CaptureStderr();
        video_read_screens();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_copies, r.copies) << r.name;
        EXPECT_EQ(g_screens.bottom_read_back, r.read_back) << r.name;
        char line[160];
        std::snprintf(line, sizeof line, "video: the bottom screen: format %u at %08x, its pixels %s\n", r.format,
                      kAddress, r.read_back ? "read back from the GPU's copy" : "decoded from guest memory");
        EXPECT_EQ(err, line) << r.name;
        EXPECT_EQ(at(g_screens.bottom, 320, 5, 5), r.read_back ? (std::vector<int>{9, 8, 7, 255})
                                                               : (std::vector<int>{0, 0, 0, 255}))
            << r.name;
    }
    // From a read-back RGB565 screen to RGBA8: one line, then none.
    g_video.opengl = 0;
    g_vk_facts.gpu_presenter = g_vk_facts.renderer_allowed = 1;
    video_test_reset_screens();
    video_test_set_screen_copies(copy_ok, nullptr);
    post(1, kAddress, 0, 2);
    testing::internal::CaptureStderr();
    video_read_screens();
    video_read_screens();
    post(1, kAddress, 0, 0);
    video_read_screens();
    video_read_screens();
    std::string err = testing::internal::GetCapturedStderr();
    char expected[320];
    std::snprintf(expected, sizeof expected,
                  "video: the bottom screen: format 2 at %08x, its pixels read back from the GPU's copy\n"
                  "video: the bottom screen: format 0 at %08x, its pixels decoded from guest memory\n",
                  kAddress, kAddress);
    EXPECT_EQ(err, expected);
    // An invalid record: grey, and nothing written.
    {
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> g(s.mutex);
        s.framebuffers[1].valid = 0;
    }
    testing::internal::CaptureStderr();
    video_read_screens();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(at(g_screens.bottom, 320, 5, 5), (std::vector<int>{40, 40, 40, 255}));
    EXPECT_EQ(at(g_screens.top, 400, 5, 5), (std::vector<int>{40, 40, 40, 255}));
    g_vk_facts = saved;
    g_video.opengl = opengl;
}

} // namespace

namespace {

// ---- Layout in use and the single view's hand-over ----

// Each game's view: the first game's at its eased aspect (16:9 before any
// frame pass), the second game's the whole window; neither has a bottom
// rectangle or quads until its screen composition lands.
TEST(LayoutChoice, SingleViewHandsOverItsRectangles) {
    struct GameBack {
        int game = kd_first_game.load();
        ~GameBack() { kd_first_game.store(game); }
    } game_back;
    struct Row {
        const char *name;
        int first_game;
        int width, height;
        std::vector<float> view;
    } rows[] = {
        {"first game, a window taller than 16:9", 1, 800, 600, {0, 75, 800, 450}},
        {"first game, a window wider than 16:9", 1, 1000, 480, {73, 0, 853, 480}},
        {"second game", 0, 800, 600, {0, 0, 800, 600}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        video_test_reset();
        overlay_test_reset();
        kd_test_reset_screen();
        kd_first_game.store(r.first_game);
        g_video_settings.layout.store(kLayoutSingle);
        TickFrame f{};
        video_place_frame(r.width, r.height, 1.0, &f);
        EXPECT_EQ(f.layout, kLayoutSingle);
        EXPECT_EQ((std::vector<float>{f.top.x, f.top.y, f.top.width, f.top.height}), r.view);
        EXPECT_EQ(f.top.shown, 1);
        EXPECT_EQ(f.bottom.shown, 0);
        EXPECT_EQ(f.single.quad_count, 0);
        EXPECT_EQ(kd_single_active(), 1);
        OverlayStubCalls o = overlay_test_calls();
        EXPECT_EQ(o.hints_set, 1);
        EXPECT_EQ((std::vector<float>(o.hints, o.hints + 4)), (std::vector<float>{0, 0, 0, 0}));
        // Any other layout: the screen pass still runs, but no hints, no
        // quads, the single flag cleared.
        const int others[] = {kLayoutStacked, kLayoutSide, kLayoutAuto};
        for (int layout : others) {
            g_video_settings.layout.store(layout);
            g_video.in_play = 0;
            video_place_frame(r.width, r.height, 2.0, &f);
            EXPECT_EQ(f.layout, layout == kLayoutAuto ? kLayoutStacked : layout);
            EXPECT_EQ(f.single.view[2], r.view[2]) << layout;
            EXPECT_EQ(f.single.quad_count, 0) << layout;
            EXPECT_EQ(kd_single_active(), 0) << layout;
            EXPECT_EQ(overlay_test_calls().hints_set, 0) << layout;
            EXPECT_EQ(f.bottom.shown, 1) << layout;
        }
        // "auto" in gameplay shows the auto_gameplay layout.
        g_video_settings.layout.store(kLayoutAuto);
        g_video_settings.auto_gameplay.store(kLayoutSingle);
        g_video.in_play = 1;
        video_place_frame(r.width, r.height, 3.0, &f);
        EXPECT_EQ(f.layout, kLayoutSingle);
        EXPECT_EQ(kd_single_active(), 1);
    }
    kd_test_reset_screen();
    overlay_test_reset();
    video_test_reset();
}

} // namespace
