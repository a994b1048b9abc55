// Display settings by key, the setters, the error box text, the screens'
// rectangles, the automatic factor and the layout cycling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "main/game_start.h"
#include "renderers/pica_gl_testing.h"
#include "video/video.h"
#include "video/video_testing.h"

namespace {

// Settings are process-wide globals, so they are reset on both sides of each test. The screen
// state is put back only afterwards, for the test below that writes a panel into it.
class VideoSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { video_test_reset(); }
    void TearDown() override {
        video_test_reset();
        kd_test_reset_screen();
    }
};

// One row applies key=value to freshly reset settings, then checks the return value and one field.
// The field need not share the key's name: resolution=0 is checked once through resolution_auto
// and once through resolution. In a rejected row the expected number is the reset value, as with
// fsr_sharpness=2.5, which returns -1 and leaves 0.25.
struct KeyCase {
    const char *key, *value;
    int result;
    // After applying: the word checked and its value.
    const char *field;
    double expected;
};

// Brings settings of different types to one double so a single table can check them all. An
// unlisted name gives -999, which no row expects, so a misspelt field fails instead of passing
// unnoticed.
double field_value(const char *field) {
    const VideoSettings &s = g_video_settings;
    std::string f = field;
    if (f == "layout") return s.layout;
    if (f == "filter") return s.filter;
    if (f == "aspect") return s.aspect;
    if (f == "fullscreen") return s.fullscreen;
    if (f == "fullscreen_kind") return s.fullscreen_kind;
    if (f == "auto_gameplay") return s.auto_gameplay;
    if (f == "renderer") return s.renderer;
    if (f == "window_aspect") return s.window_aspect;
    if (f == "fsr_sharpness") return s.fsr_sharpness;
    if (f == "resolution") return s.resolution;
    if (f == "resolution_auto") return s.resolution_auto;
    if (f == "aniso") return s.aniso;
    if (f == "vsync") return s.vsync;
    if (f == "select_layout") return s.select_layout;
    // A string cannot go into the double, so its length stands in: 127 for the longest accepted
    // name, 0 where a rejected one left the field empty.
    if (f == "gpu_driver") return std::strlen(s.gpu_driver);
    return -999;
}

TEST_F(VideoSettingsTest, EveryKeyAcceptsAndRejectsItsValues) {
    // These sit on both sides of the length limit: 127 characters are accepted, 128 are not. The
    // rows below keep only c_str() pointers, so both strings must outlive the table.
    const std::string long_driver(127, 'd'), too_long(128, 'd');
    const KeyCase cases[] = {
        {"layout", "stacked", 0, "layout", 0},     {"layout", "auto", 0, "layout", 6},
        {"layout", "single", 0, "layout", 5},      {"layout", "Stacked", -1, "layout", 0},
        {"layout", "", -1, "layout", 0},           {"filter", "fxaa", 0, "filter", 4},
        {"filter", "fsr", 0, "filter", 3},         {"filter", "bicubic", -1, "filter", 0},
        {"aspect", "stretch", 0, "aspect", 2},     {"aspect", "integer", 0, "aspect", 1},
        {"aspect", "fill", -1, "aspect", 0},       {"fullscreen", "exclusive", 0, "fullscreen_kind", 2},
        {"fullscreen", "exclusive", 0, "fullscreen", 2}, {"fullscreen", "off", 0, "fullscreen_kind", 1},
        {"fullscreen", "on", -1, "fullscreen", 0}, {"auto_gameplay", "single", 0, "auto_gameplay", 5},
        {"auto_gameplay", "auto", -1, "auto_gameplay", 2}, {"renderer", "opengl", 0, "renderer", 2},
        {"renderer", "vulkan", 0, "renderer", 1},  {"renderer", "metal", -1, "renderer", 0},
        {"window_aspect", "2:1", 0, "window_aspect", 2.0}, {"window_aspect", "3", 0, "window_aspect", 3.0},
        {"window_aspect", "16:9", 0, "window_aspect", 16.0 / 9.0}, {"window_aspect", "1:2", -1, "window_aspect", 16.0 / 9.0},
        {"window_aspect", "5:1", -1, "window_aspect", 16.0 / 9.0}, {"window_aspect", "4:0", -1, "window_aspect", 16.0 / 9.0},
        {"window_aspect", "wide", -1, "window_aspect", 16.0 / 9.0}, {"window_aspect", "4:1", 0, "window_aspect", 4.0},
        {"fsr_sharpness", "1.5", 0, "fsr_sharpness", 1.5}, {"fsr_sharpness", "2", 0, "fsr_sharpness", 2.0},
        {"fsr_sharpness", "2.5", -1, "fsr_sharpness", 0.25}, {"fsr_sharpness", "1x", -1, "fsr_sharpness", 0.25},
        {"fsr_sharpness", "-0.5", -1, "fsr_sharpness", 0.25}, {"resolution", "4", 0, "resolution", 4},
        {"resolution", "10", 0, "resolution", 10}, {"resolution", "0", 0, "resolution_auto", 1},
        {"resolution", "0", 0, "resolution", 1},   {"resolution", "11", -1, "resolution", 1},
        {"resolution", "-1", -1, "resolution", 1}, {"resolution", "3x", -1, "resolution", 1},
        {"aniso", "8", 0, "aniso", 8},             {"aniso", "16", 0, "aniso", 16},
        {"aniso", "3", -1, "aniso", 1},            {"aniso", "x", -1, "aniso", 1},
        {"aniso", "4x", -1, "aniso", 1},           {"window_aspect", "2,5:1", -1, "window_aspect", 16.0 / 9.0},
        {"window_aspect", "2:", -1, "window_aspect", 16.0 / 9.0}, {"window_aspect", "2:1x", -1, "window_aspect", 16.0 / 9.0},
        {"show_fps", "whatever", -1, "layout", 0}, {"show_fps", "yes", 0, "layout", 0},
        {"vsync", "on", 0, "vsync", 1},            {"vsync", "off", 0, "vsync", 0},
        {"vsync", "no", 0, "vsync", 0},            {"vsync", "false", 0, "vsync", 0},
        {"vsync", "0", 0, "vsync", 0},             {"vsync", "maybe", -1, "vsync", 1},
        {"vsync", "ON", -1, "vsync", 1},           {"vsync", "", -1, "vsync", 1},
        {"select_layout", "settings", 0, "select_layout", 2}, {"select_layout", "on", 0, "select_layout", 1},
        {"select_layout", "yes", 0, "select_layout", 1}, {"select_layout", "off", 0, "select_layout", 0},
        {"select_layout", "xyz", -1, "select_layout", 2}, {"draw_distance", "3", 0, "layout", 0},
        {"draw_distance", "5", -1, "layout", 0},   {"draw_distance", "0", -1, "layout", 0},
        {"draw_distance", "3x", -1, "layout", 0},  {"free_look", "maybe", -1, "layout", 0},
        {"free_look", "on", 0, "layout", 0},       {"gpu_driver", long_driver.c_str(), 0, "gpu_driver", 127},
        {"gpu_driver", too_long.c_str(), -1, "gpu_driver", 0}, {"gpu_driver", "a/b", -1, "gpu_driver", 0},
        {"no_such_key", "1", -1, "layout", 0},     {"Layout", "side", -1, "layout", 0},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value).substr(0, 20));
        // Resetting for every row keeps the rows independent of their order and makes the reset
        // value the right expectation after a rejection.
        video_test_reset();
        // A rejected value must leave a value set before it alone.
        EXPECT_EQ(video_apply_setting(c.key, c.value), c.result);
        // The tolerance is for fractions such as 16.0 / 9.0. Whole-number fields still have to
        // match exactly, since the nearest wrong value is 1 away.
        EXPECT_NEAR(field_value(c.field), c.expected, 1e-5);
    }
}

TEST_F(VideoSettingsTest, EveryKnownKeySaysWhatItAccepts) {
    // The display keys the command line hands over; a rejection names what
    // the key takes, so every one of them needs that text.
    const char *const keys[] = {"layout",     "filter",     "aspect", "fullscreen", "auto_gameplay", "renderer",
                                "window_aspect", "fsr_sharpness", "resolution", "aniso", "show_fps", "vsync",
                                "select_layout", "draw_distance", "free_look", "gpu_driver"};
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        const char *accepted = video_setting_accepted(key);
        // Has to be an ASSERT: strlen on a null pointer below would crash the test program instead
        // of failing one key.
        ASSERT_NE(accepted, nullptr);
        EXPECT_GT(std::strlen(accepted), 3u);
    }
    // Null marks a key that does not exist, which lets a caller tell an unknown key from a known
    // key with a bad value. Keys are case-sensitive, and a null key is answered rather than read.
    EXPECT_EQ(video_setting_accepted("no_such_key"), nullptr);
    EXPECT_EQ(video_setting_accepted("Layout"), nullptr);
    EXPECT_EQ(video_setting_accepted(nullptr), nullptr);
}

// The table above rejects values only over reset settings, where keeping the old value and falling
// back to the default look alike. Starting from 2:1 separates them: a fall-back would show 16:9.
TEST_F(VideoSettingsTest, RejectedValueKeepsTheEarlierOne) {
    ASSERT_EQ(video_apply_setting("window_aspect", "2:1"), 0);
    EXPECT_EQ(video_apply_setting("window_aspect", "1:2"), -1);
    EXPECT_FLOAT_EQ(g_video_settings.window_aspect.load(), 2.0f);
    ASSERT_EQ(video_apply_setting("gpu_driver", "radv"), 0);
    EXPECT_EQ(video_apply_setting("gpu_driver", "../lib"), -1);
    EXPECT_STREQ(g_video_settings.gpu_driver, "radv");
}

// Both keys must reach the OpenGL renderer's stored values as well as the settings, and this has
// to work with no window open.
TEST_F(VideoSettingsTest, ResolutionAndAnisoReachTheOpenGlRenderer) {
    ASSERT_EQ(video_apply_setting("resolution", "7"), 0);
    ASSERT_EQ(video_apply_setting("aniso", "4"), 0);
    EXPECT_EQ(pica_gl_test_stored().factor, 7);
    EXPECT_EQ(pica_gl_test_stored().aniso, 4);
    EXPECT_EQ(video_resolution(), 7);
    // The setter clamps where the key refuses: 25 becomes 10 here, while resolution=11 in the
    // table returns -1.
    video_set_resolution(25);
    EXPECT_EQ(video_resolution(), 10);
    EXPECT_EQ(pica_gl_test_stored().factor, 10);
}

// The setter takes any of these numbers and goes down to the nearest of 1, 2, 4, 8 and 16, so 7
// gives 4 and 15 gives 8. Values outside are pulled in: 0 gives 1, 99 gives 16. The key is
// stricter and rejects 3.
TEST_F(VideoSettingsTest, AnisoSetterRoundsDown) {
    const int cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {7, 4}, {8, 8}, {15, 8}, {16, 16}, {99, 16}};
    for (const auto &c : cases) {
        video_set_aniso(c[0]);
        EXPECT_EQ(video_aniso(), c[1]) << c[0];
        EXPECT_EQ(pica_gl_test_stored().aniso, c[1]);
    }
}

TEST_F(VideoSettingsTest, ResolutionZeroSwitchesToAutomaticAndDerivesAtOnce) {
    // No window: the stacked base size 400 x 480 gives a top 240 high -> 1;
    // start from 5 so the derivation shows.
    video_set_resolution(5);
    video_set_resolution(0);
    // In automatic mode the getter reports the choice, 0, while the settings field holds the
    // factor in use, here 1. Code that needs a factor to draw with cannot take it from the getter.
    EXPECT_EQ(video_resolution(), 0);
    EXPECT_TRUE(g_video_settings.resolution_auto.load());
    EXPECT_EQ(g_video_settings.resolution.load(), 1);
    // The key alone does not derive it.
    video_set_resolution(5);
    ASSERT_EQ(video_apply_setting("resolution", "0"), 0);
    EXPECT_EQ(g_video_settings.resolution.load(), 5);
}

TEST_F(VideoSettingsTest, WindowErrorText) {
    const std::string head =
        "kordyn could not open its window: it needs a graphics driver\nwith Vulkan or OpenGL 3.3, and this "
        "computer has none that can show one.\n\nInstall your system's Vulkan or OpenGL driver (Mesa's for AMD "
        "and\nIntel graphics, or NVIDIA's own).\n\n";
    // The tail shows how missing parts are filled in: no Vulkan reason reads "unknown", the OpenGL
    // part appears only when it has text, and missing details become "the log". Null and empty
    // count the same for the reasons.
    struct Case {
        const char *vk, *gl, *details, *tail;
    } cases[] = {
        {"", "", nullptr, "Reason: unknown\nDetails: the log"},
        {"", "OpenGL 3.3: no context", "user/logs/a.log", "Reason: unknown; OpenGL: OpenGL 3.3: no context\nDetails: user/logs/a.log"},
        {"no device", "", "", "Reason: no device\nDetails: the log"},
        {nullptr, nullptr, "user/logs", "Reason: unknown\nDetails: user/logs"},
    };
    for (const Case &c : cases) {
        char out[1536];
        video_window_error_text(c.vk, c.gl, c.details, out, sizeof out);
        EXPECT_EQ(std::string(out), head + c.tail);
    }
    // Long reasons are cut at 1535 characters.
    std::string big(3000, 'r');
    // Larger than the text limit on purpose, so the cut at 1535 comes from the function itself and
    // not from the size passed in.
    char out[2048];
    video_window_error_text(big.c_str(), big.c_str(), big.c_str(), out, sizeof out);
    EXPECT_EQ(std::strlen(out), 1535u);
    // rfind with position 0 can match only at the start, so this is a prefix test: the advice
    // survives whole and only the reasons are cut.
    EXPECT_EQ(std::string(out).rfind(head, 0), 0u);
}

TEST_F(VideoSettingsTest, SingleWindowAtScaleTwoIs853By480) {
    ASSERT_EQ(video_apply_setting("layout", "single"), 0);
    int w = 0, h = 0;
    // The single view is 16:9 on a height of 240 per scale step: 480 * 16 / 9 = 853.3, cut to 853.
    // Side by side adds the two widths: (400 + 320) * 2 = 1440.
    video_base_size(2, &w, &h);
    EXPECT_EQ(w, 853);
    EXPECT_EQ(h, 480);
    ASSERT_EQ(video_apply_setting("layout", "side"), 0);
    video_base_size(2, &w, &h);
    EXPECT_EQ(w, 1440);
    EXPECT_EQ(h, 480);
}

// Rectangles are written x, y, width, height, shown. The factors fit the top rectangle's height
// over 240, rounded to nearest and at least 1: 540 gives 2.25 and so 2, 1080 gives 4.5 and so 5,
// 100 gives 1.
struct GeometryCase {
    const char *layout, *aspect;
    int w, h;
    ScreenRect top, bottom;
    int factor;
};

TEST_F(VideoSettingsTest, LayoutGeometry) {
    // In the first row 1080 / 480 gives scale 2.25, so the top is 900 x 540, centred at (1920 -
    // 900) / 2 = 510. "integer" lowers that to 2 and leaves 60 pixels above, but a scale below 1,
    // as in 300 x 200, stays fractional. "large" draws the bottom screen at 0.4 of the top's
    // scale, with their lower edges level. The last row shows that a hidden screen still gets a
    // rectangle, even one wider than the window.
    const GeometryCase cases[] = {
        {"stacked", "keep", 1920, 1080, {510, 0, 900, 540, 1}, {600, 540, 720, 540, 1}, 2},
        {"stacked", "integer", 1920, 1080, {560, 60, 800, 480, 1}, {640, 540, 640, 480, 1}, 2},
        {"large", "keep", 1920, 1080, {0, 128.57f, 1371.43f, 822.86f, 1}, {1371.43f, 540, 548.57f, 411.43f, 1}, 3},
        {"side", "stretch", 1000, 1000, {0, 0, 555.56f, 1000, 1}, {555.56f, 0, 444.44f, 1000, 1}, 4},
        {"stacked", "integer", 300, 200, {66.67f, 0, 166.67f, 100, 1}, {83.33f, 100, 133.33f, 100, 1}, 1},
        {"bottom", "keep", 1440, 1080, {0, 0, 1800, 1080, 0}, {0, 0, 1440, 1080, 1}, 5},
    };
    for (const GeometryCase &c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.aspect + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        video_test_reset();
        ASSERT_EQ(video_apply_setting("layout", c.layout), 0);
        ASSERT_EQ(video_apply_setting("aspect", c.aspect), 0);
        ScreenRect top{}, bottom{};
        video_layout_rects(c.w, c.h, &top, &bottom);
        const ScreenRect *got[2] = {&top, &bottom}, *want[2] = {&c.top, &c.bottom};
        for (int i = 0; i < 2; ++i) {
            // The expected numbers are written to two decimals, so 0.01 is as close as they can be
            // held.
            EXPECT_NEAR(got[i]->x, want[i]->x, 0.01) << i;
            EXPECT_NEAR(got[i]->y, want[i]->y, 0.01) << i;
            EXPECT_NEAR(got[i]->width, want[i]->width, 0.01) << i;
            EXPECT_NEAR(got[i]->height, want[i]->height, 0.01) << i;
            EXPECT_EQ(got[i]->shown, want[i]->shown) << i;
        }
        // No row sets a resolution, so the factor moves away from the reset value by this call
        // alone.
        video_auto_resolution(c.w, c.h);
        EXPECT_EQ(g_video_settings.resolution.load(), c.factor);
        if (c.factor != 1) { // 1 is the factor before: nothing to hand on
            EXPECT_EQ(pica_gl_test_stored().factor, c.factor);
        }
    }
}

TEST_F(VideoSettingsTest, AutoLayoutFollowsPlayAndSingleAsksTheGame) {
    ASSERT_EQ(video_apply_setting("layout", "auto"), 0);
    ScreenRect top{}, bottom{};
    video_layout_rects(400, 480, &top, &bottom);
    EXPECT_FLOAT_EQ(bottom.x, 40); // stacked while not in play
    video_set_in_play(1);
    // 560 x 240 fits "large" at scale 1: 400 for the top plus 320 * 0.4 = 160 for the bottom,
    // which therefore starts at x 400.
    video_layout_rects(560, 240, &top, &bottom);
    EXPECT_FLOAT_EQ(bottom.x, 400); // auto_gameplay: large
    EXPECT_FLOAT_EQ(bottom.width, 160);
    video_set_in_play(0);

    // The first game's view at 16:9 and the panel its frame pass placed for a
    // window of 853 x 480.
    struct GameBack {
        int game = kd_first_game.load();
        ~GameBack() { kd_first_game.store(game); }
    } game_back;
    kd_first_game.store(1);
    KdScreenState &s = kd_screen_state();
    s.panel_valid = 1;
    // Left, top, right and bottom edges, not a size: the rectangle expected below is 120 - 50 = 70
    // wide and 140 - 60 = 80 high.
    const float corners[4] = {50, 60, 120, 140};
    std::copy(corners, corners + 4, s.panel_corners);
    s.panel_window[0] = 853, s.panel_window[1] = 480;
    ASSERT_EQ(video_apply_setting("layout", "single"), 0);
    video_layout_rects(853, 480, &top, &bottom);
    EXPECT_FLOAT_EQ(top.x, 0);
    EXPECT_FLOAT_EQ(top.width, 853);
    // 853 * 9 / 16 = 479.8, cut to whole pixels, so the view is one pixel short of the window.
    EXPECT_FLOAT_EQ(top.height, 479);
    EXPECT_EQ(top.shown, 1);
    EXPECT_FLOAT_EQ(bottom.x, 50);
    EXPECT_FLOAT_EQ(bottom.y, 60);
    EXPECT_FLOAT_EQ(bottom.width, 70);
    EXPECT_FLOAT_EQ(bottom.height, 80);
    // Place and visibility are separate: the panel already has its rectangle, but it counts as
    // shown only once bottom_shown is set.
    EXPECT_EQ(bottom.shown, 0);
    s.bottom_shown.store(1);
    video_layout_rects(853, 480, &top, &bottom);
    EXPECT_EQ(bottom.shown, 1);
    // The second game: the whole window, no touch screen yet.
    kd_first_game.store(0);
    video_layout_rects(853, 480, &top, &bottom);
    EXPECT_EQ((std::vector<float>{top.x, top.y, top.width, top.height}), (std::vector<float>{0, 0, 853, 480}));
    EXPECT_EQ(bottom.width, 0);
    EXPECT_EQ(bottom.shown, 0);
}

// Starts from the stacked layout the reset leaves. Seven steps visit the other six layouts and
// return to it.
TEST_F(VideoSettingsTest, CyclingShowsEachNoticeAndWrapsToStacked) {
    const char *notices[] = {"Layout: side by side", "Layout: large top",  "Layout: top only",
                             "Layout: bottom only",  "Layout: single screen", "Layout: auto",
                             "Layout: stacked"};
    const char *texts[] = {"side", "large", "top", "bottom", "single", "auto", "stacked"};
    for (int i = 0; i < 7; ++i) {
        testing::internal::CaptureStderr();
        // Taken before the call, so the difference below is the notice's 1.5 s plus the short time
        // the call itself needs.
        double before = video_now();
        video_cycle_layout();
        std::string err = testing::internal::GetCapturedStderr();
        // Compares everything captured, so a step must write this one line and nothing more.
        EXPECT_EQ(err, std::string("trv: layout ") + texts[i] + "\n");
        int changed = 0;
        double until = 0;
        EXPECT_STREQ(video_layout_notice(&changed, &until), notices[i]);
        EXPECT_EQ(changed, 1);
        EXPECT_NEAR(until - before, 1.5, 0.1);
        // Reading the notice clears its changed flag, so the same text is reported as new only
        // once. The end time may be left out with a null pointer.
        video_layout_notice(&changed, nullptr);
        EXPECT_EQ(changed, 0);
    }
    EXPECT_EQ(g_video_settings.layout.load(), kLayoutStacked);
}

} // namespace
