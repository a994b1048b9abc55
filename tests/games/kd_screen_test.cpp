// The per-game screen functions over the first game's screen state as the
// frame pass leaves it, and the second game's least answers.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "games/second/yb_testing.h"
#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "main/settings.h"

namespace {

// Drives the kd screen functions through shared state: a test fills KdScreenState, the published
// settings and the kd_first_game switch, calls an entry and compares rectangles, scales or touch
// points with worked numbers. That state is global to the process, so the fixture saves the switch
// and two settings, starts from reset state with the first game chosen, and restores them
// afterwards. Storing 0 in kd_first_game makes the same entries give the second game's answers.
// Touch pieces are held by pointer to a test's own vector, so a test clears the pointer before it
// ends.
struct KdScreen : testing::Test {
    int game = 0;
    bool wide = true;
    float panel_scale = 1;
    // The old values are read before the stores overwrite them. Widescreen on and a panel scale of
    // 1 are the baseline that tests not setting them rely on.
    void SetUp() override {
        game = kd_first_game.load();
        wide = g_published_settings.widescreen.load();
        panel_scale = g_published_settings.panel_scale.load();
        kd_first_game.store(1);
        g_published_settings.widescreen.store(true);
        g_published_settings.panel_scale.store(1);
        kd_test_reset_screen();
        kd_test_input_reset();
        yb_test_screen_reset();
    }
    // GoogleTest runs this after a failed ASSERT too, so a test that returns early still leaves
    // the switch and the settings as it found them.
    void TearDown() override {
        kd_test_reset_screen();
        kd_test_input_reset();
        yb_test_screen_reset();
        kd_first_game.store(game);
        g_published_settings.widescreen.store(wide);
        g_published_settings.panel_scale.store(panel_scale);
    }
};

// Copies four floats into a vector so that EXPECT_EQ compares and prints the values; two bare
// arrays would be compared by address. The comparison is exact, so expected rectangles must be
// whole pixels.
std::vector<float> v4(const float *p) { return {p[0], p[1], p[2], p[3]}; }

// Returns what work writes to stderr. GoogleTest allows one stderr capture at a time, so work must
// not start its own.
template <typename F> std::string stderr_of(F &&work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// The view is the largest rectangle of the given aspect centred in the window, and the panel is a
// 4:3 rectangle centred on it. At 1000 x 1000 and 16:9 the view is 562.5 high, giving 219 to 781;
// a panel 562 high is 749 wide, giving 125 to 874. A panel_scale of 0.1 is raised to 0.3: 0.3 *
// 1080 = 324 high and 432 wide, so 744 to 1176 across and 378 to 702 down.
TEST_F(KdScreen, PanelLayout) {
    struct Row {
        const char *name;
        float w, h, aspect, panel_scale;
        // Left, top, right, bottom. The last row's panel runs to 800 in a window 600 wide: its
        // left edge is held at the view's, but its right edge is not cut.
        std::vector<float> view, panel; // corners
    } rows[] = {
        {"1920 x 1080 at 16:9", 1920, 1080, 16.0f / 9, 1, {0, 0, 1920, 1080}, {240, 0, 1680, 1080}},
        {"a square window: limited by the width", 1000, 1000, 16.0f / 9, 1, {0, 219, 1000, 781},
         {125, 219, 874, 781}},
        {"a wide window: limited by the height", 1000, 480, 16.0f / 9, 1, {73, 0, 926, 480}, {179, 0, 819, 480}},
        {"panel_scale 0.1 takes 0.3 of the height", 1920, 1080, 16.0f / 9, 0.1f, {0, 0, 1920, 1080},
         {744, 378, 1176, 702}},
        {"panel_scale 2 takes the whole height", 1920, 1080, 16.0f / 9, 2, {0, 0, 1920, 1080}, {240, 0, 1680, 1080}},
        {"panel_scale not a number takes the smallest", 1920, 1080, 16.0f / 9,
         std::numeric_limits<float>::quiet_NaN(), {0, 0, 1920, 1080}, {744, 378, 1176, 702}},
        {"a panel wider than the view starts at its left edge", 600, 600, 1, 1, {0, 0, 600, 600},
         {0, 0, 800, 600}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The aspect and the scale come from shared state, not from arguments, so both are stored
        // before the layout call.
        kd_screen_state().view_aspect.store(r.aspect);
        g_published_settings.panel_scale.store(r.panel_scale);
        float view[4], panel[4];
        kd_panel_layout(r.w, r.h, view, panel);
        EXPECT_EQ(v4(view), r.view);
        EXPECT_EQ(v4(panel), r.panel);
        // The single view's rectangles are the same as x, y, width, height.
        float vr[4], br[4];
        // No placed panel is recorded after the reset, so this call computes the panel and must
        // agree with kd_panel_layout.
        kd_single_layout(vr, br, r.w, r.h);
        EXPECT_EQ(v4(vr), (std::vector<float>{view[0], view[1], view[2] - view[0], view[3] - view[1]}));
        EXPECT_EQ(v4(br), (std::vector<float>{panel[0], panel[1], panel[2] - panel[0], panel[3] - panel[1]}));
    }
}

// With panel_valid set, the recorded corners replace the computed panel. They were recorded for a
// 1000 x 500 window, so in 2000 x 1000 they double: 100, 50, 500, 350 becomes x 200, y 100, width
// 800, height 600. The view is still computed: 1000 * 16 / 9 gives 1777 wide, starting at 111.
TEST_F(KdScreen, SingleLayoutScalesThePlacedPanelToTheWindow) {
    KdScreenState &s = kd_screen_state();
    s.panel_valid = 1;
    s.panel_corners[0] = 100, s.panel_corners[1] = 50, s.panel_corners[2] = 500, s.panel_corners[3] = 350;
    s.panel_window[0] = 1000, s.panel_window[1] = 500;
    float view[4], bottom[4];
    kd_single_layout(view, bottom, 2000, 1000);
    EXPECT_EQ(v4(view), (std::vector<float>{111, 0, 1777, 1000}));
    // Width and height are differences of the scaled corners: 1000 - 200 and 700 - 100.
    EXPECT_EQ(v4(bottom), (std::vector<float>{200, 100, 800, 600}));
    // A window size of 0 recorded: the computed panel again.
    s.panel_window[1] = 0;
    kd_single_layout(view, bottom, 1920, 1080);
    EXPECT_EQ(v4(bottom), (std::vector<float>{240, 0, 1440, 1080}));
}

// Pins the answers the entries give from reset state, before anything has been placed or
// published.
TEST_F(KdScreen, BeforeAnyFramePass) {
    EXPECT_EQ(kd_single_bottom_shown(), 0);
    EXPECT_EQ(kd_in_play(), 0);
    float sx = 0, sy = 0;
    kd_view_scale(&sx, &sy);
    EXPECT_EQ(sx, 1);
    // The game's picture is 5:3, as the 3DS's top screen is 400 x 240, and the view is 16:9: (5/3)
    // / (16/9) = 0.9375.
    EXPECT_EQ(sy, 0.9375f);
    // Values no mapping could produce, since touch points are clamped to 0 or more. They show that
    // a refusal leaves the outputs alone.
    int32_t tx = -5, ty = -5;
    EXPECT_EQ(kd_single_touch_point(&tx, &ty, 100, 100, 1920, 1080), 0);
    EXPECT_EQ(tx, -5);
    // The frame: the view alone, no bottom rectangle, no quads.
    SingleFrame f{};
    kd_screen_frame(nullptr, 0, &f, 1.0, 1000, 1000);
    // A SingleFrame holds x, y, width and height, so the view's corners 219 and 781 appear here as
    // y 219 and height 562.
    EXPECT_EQ(v4(f.view), (std::vector<float>{0, 219, 1000, 562}));
    EXPECT_EQ(v4(f.bottom), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(f.quads, nullptr);
    EXPECT_EQ(f.quad_count, 0);
}

// Without widescreen the view is compared with 5:3: an aspect of 1.6 gives sx = 1.6 / (5/3) =
// 0.96, and 2 gives sy = (5/3) / 2. With widescreen sy is 5/3 over the aspect but stops at 0.9375,
// and below 16:9 sx shrinks instead: 1.6 / (16/9) = 0.9. The view scale multiplies both by the
// zoom; the squeeze scale leaves the zoom out.
TEST_F(KdScreen, ViewAndSqueezeScales) {
    struct Row {
        const char *name;
        bool widescreen;
        float aspect, zoom;
        float sx, sy; // without the zoom
    } rows[] = {
        {"16:9", true, 16.0f / 9, 1, 1, 0.9375f},
        {"32:9", true, 32.0f / 9, 0.8f, 1, 0.46875f},
        {"1.6", true, 1.6f, 0.8f, 0.9f, 0.9375f},
        {"1.6 without widescreen", false, 1.6f, 1.25f, 0.96f, 1},
        {"2 without widescreen", false, 2, 1.25f, 1, 5.0f / 6},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_published_settings.widescreen.store(r.widescreen);
        kd_screen_state().view_aspect.store(r.aspect);
        kd_screen_state().view_zoom.store(r.zoom);
        float sx = 0, sy = 0;
        kd_view_scale(&sx, &sy);
        // The product may round differently from the code's own order of operations, so the
        // comparison allows a few units in the last place.
        EXPECT_FLOAT_EQ(sx, r.zoom * r.sx);
        EXPECT_FLOAT_EQ(sy, r.zoom * r.sy);
        kd_squeeze_scale(&sx, &sy);
        EXPECT_FLOAT_EQ(sx, r.sx);
        EXPECT_FLOAT_EQ(sy, r.sy);
    }
}

// Five pieces under the panel's picture at (100, 20), one GUI unit a pixel,
// 40 units wider than the 3DS's bottom screen; a sixth piece on top in some rows.
TEST_F(KdScreen, TouchPointWalksThePiecesFromTheTop) {
    // Builds a piece with equal red, green and blue, so bright alone decides whether it counts as
    // dark; its alpha stays 1.
    auto piece = [](float x, float y, float w, float h, int32_t anchor, uint32_t parent = 0, uint32_t text = 0,
                    float bright = 1) {
        KdGuiPiece p{};
        p.rect[0] = x, p.rect[1] = y, p.rect[2] = w, p.rect[3] = h;
        p.color[0] = p.color[1] = p.color[2] = bright, p.color[3] = 1;
        p.anchor = anchor;
        p.parent_hash = parent;
        p.text = text;
        return p;
    };
    // Later entries lie on top, so the walk starts at the back. The last piece covers the others
    // and has a skipped parent: if it decided, the right column's point at 400 would give 300
    // instead of 260.
    const std::vector<KdGuiPiece> base = {
        piece(0, 0, 100, 240, 1),   // left column: offset 0, window x 100..200
        piece(220, 0, 100, 240, 2), // right column: offset 40, window x 360..460
        piece(100, 0, 120, 240, 0), // middle, centred: offset 20, window x 220..340
        piece(0, 0, 320, 240, 3),   // both edges: never decides
        piece(0, 0, 320, 240, 1, 0xBD85581Fu),
    };
    struct Row {
        const char *name;
        bool top;
        KdGuiPiece top_piece;
        int32_t wx, wy;
        // tx is wx - 100 - offset, clamped to 0..319, and ty is wy - 20, clamped to 0..239. The
        // offset comes from the deciding piece's anchor: 0 for left, 40 for right, 20 for centred.
        // For the right column, 400 - 100 - 40 = 260. With no piece under the point the centred
        // offset applies: 210 - 100 - 20 = 90.
        int32_t tx, ty;
    } rows[] = {
        {"the left column", false, {}, 150, 100, 50, 80},
        {"the right column", false, {}, 400, 100, 260, 80},
        {"the middle", false, {}, 300, 100, 180, 80},
        {"between pieces: centred", false, {}, 210, 100, 90, 80},
        {"left of the panel", false, {}, 50, 100, 0, 80},
        {"below the panel: no piece, centred", false, {}, 150, 300, 30, 239},
        {"above the panel: no piece, centred", false, {}, 150, 5, 30, 0},
        {"right of everything: centred, clamped", false, {}, 900, 100, 319, 80},
        {"a piece under 0x0CCA487F is skipped", true, piece(0, 0, 320, 240, 1, 0x0CCA487Fu), 400, 100, 260, 80},
        {"a piece under 0xA87D80B9 is skipped", true, piece(0, 0, 320, 240, 1, 0xA87D80B9u), 400, 100, 260, 80},
        {"a piece under 0xBD85581F is skipped", true, piece(0, 0, 320, 240, 1, 0xBD85581Fu), 400, 100, 260, 80},
        {"another parent decides", true, piece(0, 0, 320, 240, 1, 0x12345678u), 400, 100, 300, 80},
        {"a text's piece under a skipped parent decides", true, piece(0, 0, 320, 240, 1, 0x0CCA487Fu, 1), 400, 100,
         300, 80},
        {"the dark backdrop is skipped", true, piece(0, 0, 300, 220, 1, 0x7D14C5DBu, 0, 0.05f), 300, 100, 180, 80},
        {"a bright backdrop decides", true, piece(0, 0, 300, 220, 1, 0x7D14C5DBu, 0, 0.5f), 300, 100, 200, 80},
        {"a dark backdrop 299 wide decides", true, piece(0, 0, 299, 220, 1, 0x7D14C5DBu, 0, 0.05f), 300, 100, 200,
         80},
        {"a dark backdrop 219 high decides", true, piece(0, 0, 300, 219, 1, 0x7D14C5DBu, 0, 0.05f), 300, 100, 200,
         80},
        {"anchor 4 counts as centred", true, piece(0, 0, 320, 240, 4), 150, 100, 30, 80},
    };
    KdScreenState &s = kd_screen_state();
    s.panel_window[0] = 1000, s.panel_window[1] = 500;
    // The box runs from y 20 to 260, and those 240 pixels hold the 240 units of the bottom
    // screen's height, hence one unit a pixel.
    s.touch_box[0] = 100, s.touch_box[1] = 20, s.touch_box[2] = 500, s.touch_box[3] = 260;
    s.touch_extra = 40;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy for each row, so one row's extra piece does not cover the next row's
        // pieces.
        std::vector<KdGuiPiece> pieces = base;
        if (r.top)
            pieces.push_back(r.top_piece);
        s.touch_pieces = &pieces;
        int32_t tx = -1, ty = -1;
        ASSERT_EQ(kd_single_touch_point(&tx, &ty, r.wx, r.wy, 1000, 500), 1);
        EXPECT_EQ(tx, r.tx);
        EXPECT_EQ(ty, r.ty);
        // A window twice the recorded size maps the same point at twice the place.
        ASSERT_EQ(kd_single_touch_point(&tx, &ty, r.wx * 2, r.wy * 2, 2000, 1000), 1);
        EXPECT_EQ(tx, r.tx);
        EXPECT_EQ(ty, r.ty);
    }
    // The last row's vector died with the loop, and the state outlives this test.
    s.touch_pieces = nullptr;
}

// Each row spoils one input of an otherwise mappable touch, so a refusal can be traced to that
// input. The entry must return 0 and leave tx as it was.
TEST_F(KdScreen, TouchPointRefusesWhatItCannotMap) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char *name;
        float extra, window_w, box_y1;
        bool pieces;
        int32_t ww, wh;
    } rows[] = {
        {"no extra width", 0, 1000, 260, true, 1000, 500},
        {"extra width not a number", nan, 1000, 260, true, 1000, 500},
        {"no pieces placed", 40, 1000, 260, false, 1000, 500},
        {"no recorded window", 40, 0, 260, true, 1000, 500},
        {"a window of no width", 40, 1000, 260, true, 0, 500},
        {"a window of negative height", 40, 1000, 260, true, 1000, -1},
        {"a picture area of no height", 40, 1000, 20, true, 1000, 500},
    };
    const std::vector<KdGuiPiece> pieces(1);
    KdScreenState &s = kd_screen_state();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        s.touch_extra = r.extra;
        s.touch_pieces = r.pieces ? &pieces : nullptr;
        s.panel_window[0] = r.window_w, s.panel_window[1] = 500;
        // With box_y1 at 20 the top and bottom edges meet, which would otherwise mean dividing by
        // a height of 0.
        s.touch_box[0] = 100, s.touch_box[1] = 20, s.touch_box[3] = r.box_y1;
        int32_t tx = -1, ty = -1;
        EXPECT_EQ(kd_single_touch_point(&tx, &ty, 150, 100, r.ww, r.wh), 0);
        EXPECT_EQ(tx, -1);
    }
    s.touch_pieces = nullptr;
}

// A draw is dropped when it is a backdrop candidate among the first two and nothing else was drawn
// before it. So 0, 1, 1 drops nothing, although its second draw is a candidate, and 1, 0, 1 drops
// the first alone.
TEST_F(KdScreen, BottomBackdropIsDroppedOnlyAtTheFirstTwoDrawsOutOfPlay) {
    struct Row {
        const char *name;
        int first_game, in_play;
        std::vector<int> candidates, dropped;
    } rows[] = {
        {"the backdrop out of play: the first two go", 1, 0, {1, 1, 1, 1}, {1, 1, 0, 0}},
        {"in play nothing goes", 1, 1, {1, 1, 1}, {0, 0, 0}},
        {"another draw first: nothing goes", 1, 0, {0, 1, 1}, {0, 0, 0}},
        {"a backdrop then another draw", 1, 0, {1, 0, 1}, {1, 0, 0}},
        {"the second game: never", 0, 0, {1, 1, 1}, {0, 0, 0}},
    };
    KdScreenState &s = kd_screen_state();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kd_first_game.store(r.first_game);
        s.in_play.store(static_cast<uint8_t>(r.in_play));
        // Twice: a draw into another target restarts the count.
        for (int round = 0; round < 2; round++) {
            kd_bottom_draws_reset();
            std::vector<int> got;
            for (int c : r.candidates)
                got.push_back(kd_skip_bottom_backdrop(c));
            EXPECT_EQ(got, r.dropped) << "round " << round;
            if (r.first_game) {
                // The flag follows the first draw: it is set exactly when that draw was dropped.
                // The second game's row is left out of this check.
                EXPECT_EQ(s.backdrop_seen.load(), r.dropped[0]);
            }
        }
    }
}

// The first call sees the reset answers, with the cursor off, and asks for 1; the second sees it
// on and asks for 0. The direction comes from the input side's answer, not from a flag kept by the
// toggle.
TEST_F(KdScreen, TouchToggleSwitchesTheCursorTheOtherWay) {
    kd_touch_toggle();
    KdInputAnswers on;
    on.cursor_on = 1;
    kd_test_set_input(on);
    kd_touch_toggle();
    EXPECT_EQ(kd_test_input_calls(), (std::vector<std::string>{"kd_cursor_switch 1", "kd_cursor_switch 0"}));
}

TEST_F(KdScreen, SecondGameGetsItsOwnAnswers) {
    kd_first_game.store(0);
    // State the first game would answer from.
    KdScreenState &s = kd_screen_state();
    s.in_play.store(1);
    s.bottom_shown.store(1);
    // If this zoom leaked into the second game, the scales below would be halved instead of 1.
    s.view_zoom.store(0.5f);
    const std::vector<KdGuiPiece> pieces(1);
    s.touch_pieces = &pieces;
    s.touch_extra = 40;
    s.panel_window[0] = 1000, s.panel_window[1] = 500;
    // Gives the picture area a height. With the pieces, the extra width and the recorded window,
    // no refusal of the first game applies, so the 0 from the touch call must come from the choice
    // of game.
    s.touch_box[3] = 240;

    float view[4], bottom[4];
    kd_single_layout(view, bottom, 1280, 720);
    EXPECT_EQ(v4(view), (std::vector<float>{0, 0, 1280, 720}));
    EXPECT_EQ(v4(bottom), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(kd_single_bottom_shown(), 0);
    EXPECT_EQ(kd_in_play(), 0);
    int32_t tx = -1, ty = -1;
    EXPECT_EQ(kd_single_touch_point(&tx, &ty, 100, 100, 1000, 500), 0);
    float sx = 0, sy = 0;
    kd_view_scale(&sx, &sy);
    EXPECT_EQ(sx, 1);
    EXPECT_EQ(sy, 1);
    kd_squeeze_scale(&sx, &sy);
    EXPECT_EQ(sx, 1);
    EXPECT_EQ(sy, 1); // nothing published yet
    // The second game's squeeze takes its height factor from this published value and keeps sx at
    // 1.
    yb_test_set_width_factor(0.75f);
    kd_squeeze_scale(&sx, &sy);
    EXPECT_EQ(sx, 1);
    EXPECT_EQ(sy, 0.75f);
    kd_bottom_draws_reset();
    EXPECT_EQ(kd_skip_bottom_backdrop(1), 0);
    SingleFrame f{};
    kd_screen_frame(nullptr, 0, &f, 1.0, 1280, 720);
    EXPECT_EQ(v4(f.view), (std::vector<float>{0, 0, 1280, 720}));
    EXPECT_EQ(v4(f.bottom), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(f.quad_count, 0);

    // Here the toggle keeps its own shown state and reports each change, so two calls print both
    // lines. The input side is not called, as the empty call list confirms.
    std::string out = stderr_of([] {
        kd_touch_toggle();
        kd_touch_toggle();
    });
    EXPECT_EQ(out, "screen: the touch screen shown (T / right stick)\nscreen: the touch screen hidden again\n");
    EXPECT_TRUE(kd_test_input_calls().empty());
    s.touch_pieces = nullptr;
}

// The second game's answers never reach into the game's memory: with its
// code and data pages unreadable every entry still runs.
TEST_F(KdScreen, SecondGameEntriesTouchNoGuestMemory) {
    // guest_base must point at reserved memory before the address below is formed from it.
    ASSERT_EQ(guest_memory_reserve(), 0);
    kd_first_game.store(0);
    uint8_t *low = guest_base + 0x100000;
    const size_t span = 0x08000000 - 0x100000;
    // From here a read or write in the range ends the process with a fault, so reaching the second
    // mprotect is the main proof.
    ASSERT_EQ(mprotect(low, span, PROT_NONE), 0);
    float view[4], bottom[4], sx, sy;
    int32_t tx, ty;
    SingleFrame f{};
    kd_single_set(1);
    int active = kd_single_active();
    kd_single_layout(view, bottom, 800, 480);
    int shown = kd_single_bottom_shown();
    int mapped = kd_single_touch_point(&tx, &ty, 10, 10, 800, 480);
    // The answers are gathered in variables and compared later: a failed ASSERT here would return
    // with the pages still unreadable and break later tests.
    int play = kd_in_play() + kd_hold_bottom_strip() + kd_refresh_bottom_copy();
    kd_view_scale(&sx, &sy);
    kd_squeeze_scale(&sx, &sy);
    kd_bottom_draws_reset();
    int skip = kd_skip_bottom_backdrop(1);
    std::string out = stderr_of([] { kd_touch_toggle(); });
    kd_screen_frame(nullptr, 0, &f, 1.0, 800, 480);
    // Access comes back before the first check of the results.
    ASSERT_EQ(mprotect(low, span, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(shown + mapped + play + skip, 0);
    EXPECT_EQ(f.view[2], 800);
    EXPECT_NE(out, "");
}

} // namespace
