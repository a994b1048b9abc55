// The single view's changes to the Vulkan draw, over register files written
// here, the first game's screen state and zoom ring as the frame pass and the
// camera hook leave them, and the second game's scripted answers: scales, the
// bottom backdrop, the HUD squeeze and band, the sub-viewport squeeze and its
// log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_camera.h"
#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "games/second/yb_testing.h"
#include "gpu/pica_sw/sw_vertex.h"
#include "main/env_switch.h"
#include "gpu/gx.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "renderers/pica_vk/pica_vk_view.h"
#include "renderers/pica_vk/pica_vk_view_testing.h"
#include "tests/support/harness.h"
#include "tests/support/pica_list.h"

namespace {

using kdtest::f24_from_float;
using kdtest::lines_of;

// Fixture that drives the view's two steps, prepare and rectangles, on registers held in a
// PicaState of its own. The layout flag, the game number, the published settings and the view's
// memory of earlier draws are globals shared by the whole process, so they are reset around each
// test. Within one test that memory carries over from draw to draw, and several tests depend on
// it.
struct PicaVkViewTest : testing::Test {
    std::unique_ptr<PicaState> pica = std::make_unique<PicaState>();
    int saved_single = 0, saved_game = 0;
    bool saved_wide = true;

    // The three shared values are read before reset_all, which may change them. The single layout
    // and the widescreen setting are then switched on as the default for each test; the game
    // number is left to the tests that depend on it.
    void SetUp() override {
        saved_single = kd_single_active();
        saved_game = kd_first_game.load();
        saved_wide = g_published_settings.widescreen.load();
        reset_all();
        kd_single_set(1);
        g_published_settings.widescreen.store(true);
    }
    // The reset comes before the restores, so nothing it clears can undo a restored value for the
    // tests that run afterwards.
    void TearDown() override {
        reset_all();
        kd_single_set(saved_single);
        kd_first_game.store(saved_game);
        g_published_settings.widescreen.store(saved_wide);
    }
    static void reset_all() {
        env_switch_test_clear();
        kd_test_reset_screen();
        kd_test_input_reset();
        yb_test_reset();
        yb_test_screen_reset();
        pica_vk_view_test_reset();
    }
    // The first game's view as the frame pass publishes it, and the zoom the
    // camera hook recorded two frames ago and now.
    static void first_game_view(float view_zoom, float view_aspect, float camera_zoom) {
        kd_screen_state().view_zoom.store(view_zoom);
        kd_screen_state().view_aspect.store(view_aspect);
        uint32_t now = gx_game_frames();
        kd_zoom_sample_add(camera_zoom, now - 2);
        kd_zoom_sample_add(camera_zoom, now);
    }

    // The width sits in the low bits and the height minus one from bit 12, so 240 x 400 is stored
    // as 240 | 399 << 12. Height must be at least 1, or the subtraction wraps.
    void target(uint32_t width, uint32_t height) { pica->regs[0x11E] = width | (height - 1) << 12; }
    // Half sizes and the corner, as the game writes them.
    void viewport(float half_width, float half_height, int32_t x, int32_t y) {
        pica->regs[0x041] = f24_from_float(half_width);
        pica->regs[0x043] = f24_from_float(half_height);
        pica->regs[0x068] = (static_cast<uint32_t>(x) & 0x3FF) | (static_cast<uint32_t>(y) & 0x3FF) << 16;
    }
    void depth_test(bool on) { pica->regs[0x107] = on ? 1 : 0; }
    void uniform(int i, float x, float y, float z, float w) {
        float *c = pica->uniforms[i];
        c[0] = x, c[1] = y, c[2] = z, c[3] = w;
    }
    // A perspective projection of the whole top screen: c[1].x = -scale,
    // c[2] its depth terms, c[3] = (0, 0, -1, 0).
    void world_projection(float scale, float z, float w) {
        uniform(1, -scale, 0, 0, 0);
        uniform(2, 0, 0, z, w);
        uniform(3, 0, 0, -1, 0);
    }
    void full_top_screen() {
        target(240, 400);
        viewport(120, 200, 0, 0);
    }
    // Runs the view's first step on the current registers and returns the answers for one draw. A
    // null vertices pointer stands for a draw shaded on the GPU. The default of 6 indices is also
    // the count a backdrop quad has. The step's return value, 1 when the draw is to be dropped,
    // goes to dropped if the caller asks for it.
    PicaVkView prepare(const SwVertex *vertices = nullptr, const std::vector<uint32_t> &slots = {},
                       uint32_t index_count = 6, int *dropped = nullptr) {
        PicaVkView v;
        // Filling the struct with 0xCD makes a field that prepare leaves unwritten fail the
        // comparisons with 0 and 1, where zeroed memory would hide it.
        std::memset(&v, 0xCD, sizeof v);
        int k = pica_vk_view_prepare(*pica, vertices, slots.data(), static_cast<uint32_t>(slots.size()),
                                     index_count, &v);
        if (dropped)
            *dropped = k;
        return v;
    }
    // The rectangle step on a whole-target viewport and scissor at factor 1.
    void rects_of(const PicaVkView &v) {
        float vp[6] = {0, 0, 240, 400, 0, 1};
        int32_t sc_y = 0;
        uint32_t sc_h = 400;
        pica_vk_view_rects(*pica, v, 1, vp, &sc_y, &sc_h);
    }
    // A world draw with these terms, so that later draws can be told apart.
    void draw_world(float scale, float z, float w) {
        full_top_screen();
        depth_test(true);
        world_projection(scale, z, w);
        prepare();
    }
};

TEST_F(PicaVkViewTest, OutsideTheSingleLayoutNothingChanges) {
    kd_single_set(0);
    // Answers that would show: a dropped backdrop, scales 1.5 and 0.5, zoom 2.
    first_game_view(1.5f, 25.0f / 9.0f, 2.0f);
    kd_screen_state().bottom_draw_count.store(7);
    yb_test_set_width_factor(0.5f);
    YbViewAnswers yb;
    yb.band = {0.5f, 0.25f, 0.25f, 0.1f};
    yb.arm = 3, yb.arm_factor = 0.5f;
    yb_test_set_view(yb);
    yb_test_set_draw_on_cpu(1);
    kd_first_game.store(0);

    struct Row {
        const char *name;
        uint32_t width, height;
        float half_height;
        int32_t y;
        bool depth;
    } rows[] = {
        {"perspective world draw", 240, 400, 200, 0, true},
        {"bottom-screen backdrop", 240, 320, 160, 0, false},
        {"partial viewport", 240, 400, 100, 200, true},
        {"2D draw", 240, 400, 200, 0, false},
    };
    SwVertex vertices[2] = {};
    // The first vertex has a nonzero x and w, so a stray scale or offset would alter its bytes; a
    // vertex of zeros would come through both unchanged.
    vertices[0].position[0] = 0.5f, vertices[0].position[3] = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        target(r.width, r.height);
        viewport(120, r.half_height, 0, r.y);
        depth_test(r.depth);
        world_projection(2, 1, 1);
        // These are the texture registers of the backdrop quad, set for each row. With the 6
        // indices passed below, the 240 x 320 row is therefore a full match for the backdrop, and
        // the layout alone keeps it from being counted or dropped.
        pica->regs[0x080] = 1, pica->regs[0x082] = 0x4000200, pica->regs[0x08E] = 7;
        int dropped = -1;
        PicaVkView v = prepare(vertices, {0, 1}, 6, &dropped);
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(v.single, 0);
        EXPECT_EQ(v.sx, 1);
        EXPECT_EQ(v.sy, 1);
        EXPECT_EQ(v.arm, 0);
        EXPECT_EQ(v.arm_factor, 0);
        EXPECT_EQ(v.band, 0);
        EXPECT_EQ(v.x_offset, 0);
        EXPECT_EQ(v.centre, 0);
        SwVertex moved[2];
        std::memcpy(moved, vertices, sizeof moved);
        pica_vk_view_move_vertices(v, moved, 2);
        EXPECT_EQ(std::memcmp(moved, vertices, sizeof moved), 0);
        // The viewport array holds x, y, width, height and then the depth range 0 to 1. For the
        // partial row that is 0, 200, 240, 200, and it has to come back untouched.
        float vp[6] = {0, static_cast<float>(r.y), 240, 2 * r.half_height, 0, 1};
        int32_t sc_y = 0;
        uint32_t sc_h = r.height;
        pica_vk_view_rects(*pica, v, 1, vp, &sc_y, &sc_h);
        EXPECT_EQ(vp[1], static_cast<float>(r.y));
        EXPECT_EQ(vp[3], 2 * r.half_height);
        EXPECT_EQ(sc_y, 0);
        EXPECT_EQ(sc_h, r.height);
    }
    // The bottom screen's count was neither restarted nor advanced.
    EXPECT_EQ(kd_screen_state().bottom_draw_count.load(), 7);
    YbViewCalls calls = yb_test_view_calls();
    EXPECT_EQ(calls.ui, 0);
    EXPECT_EQ(calls.arm, 0);
}

// Scales of draws into the whole top screen, each after the rows before it
// (the shadow rows compare with the last perspective world draw).
TEST_F(PicaVkViewTest, ScalesOfTopScreenDraws) {
    kd_first_game.store(1);
    // Zoom 1.25 at 25:9 scales by 1.25 and 1.25 x (5/3) / (25/9) = 0.75.
    first_game_view(1.25f, 25.0f / 9.0f, 2.0f);
    enum Kind { kPlain, kShadow };
    // The order of the rows matters. The perspective row with scale 1000 is the one that gets
    // remembered. The three rows after it use scale 4 but lack the depth test or the full
    // viewport, so they must not replace it; if one did, the shadow rows near 1000 would stop
    // matching. A matching shadow pass gets the camera zoom 2 on both axes without the view's 1.25
    // and 0.75, while the world itself gets both: 2.5 and 1.5.
    struct Row {
        const char *name;
        Kind kind;
        bool depth;
        float half_width, half_height;
        float c1x;    // -c[1].x
        float c3[4];
        float sx, sy;
    } rows[] = {
        {"shadow pass before any world draw", kShadow, true, 120, 200, 3, {0, 0, -1, 0}, 1, 1},
        {"depth-tested, not perspective: the view scales only", kPlain, true, 120, 200, 3, {0, 0, -1, 0.5f}, 1.25f,
         0.75f},
        {"c[3] almost (0, 0, -1, 0) is not perspective", kPlain, true, 120, 200, 3, {0, 0, -0.999f, 0}, 1.25f,
         0.75f},
        {"perspective: view scales times the zoom", kPlain, true, 120, 200, 1000, {0, 0, -1, 0}, 2.5f, 1.5f},
        {"perspective without the depth test", kPlain, false, 120, 200, 4, {0, 0, -1, 0}, 1, 1},
        {"perspective in a partial viewport", kPlain, true, 120, 100, 4, {0, 0, -1, 0}, 1, 1},
        {"perspective in a narrower viewport", kPlain, true, 100, 200, 4, {0, 0, -1, 0}, 1, 1},
        {"shadow pass with the world's scale: the zoom", kShadow, true, 120, 200, 1000, {0, 0, -1, 0}, 2, 2},
        {"shadow pass 0.05% off the world's scale", kShadow, true, 120, 200, 1000.5f, {0, 0, -1, 0}, 2, 2},
        {"shadow pass 0.1% off the world's scale", kShadow, true, 120, 200, 1001, {0, 0, -1, 0}, 1, 1},
        {"shadow pass 0.1% under the world's scale", kShadow, true, 120, 200, 999, {0, 0, -1, 0}, 1, 1},
        {"shadow pass without the depth test", kShadow, false, 120, 200, 1000, {0, 0, -1, 0}, 1, 1},
        {"shadow pass, not perspective", kShadow, true, 120, 200, 1000, {0, 0, -1, 1}, 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        target(240, 400);
        viewport(r.half_width, r.half_height, 0, 0);
        depth_test(r.depth);
        // The two values differ in the low two bits alone, 3 for the shadow pass and 0 for a plain
        // draw, so the upper bits have no part in the choice.
        pica->regs[0x100] = r.kind == kShadow ? 0xE7 : 0xE4;
        uniform(1, -r.c1x, 0, 0, 0);
        // The depth terms are the same in every row, so a shadow row that fails to match does so
        // because of c[1].x, c[3] or the depth test.
        uniform(2, 0, 0, -1.5f, -2.5f);
        uniform(3, r.c3[0], r.c3[1], r.c3[2], r.c3[3]);
        PicaVkView v = prepare();
        EXPECT_EQ(v.single, 1);
        EXPECT_FLOAT_EQ(v.sx, r.sx);
        EXPECT_FLOAT_EQ(v.sy, r.sy);
        float xf[4];
        // The same scales must reach the four numbers handed to the draw: xf holds sx, sy and then
        // the two arm values, which stay 0 in this game.
        pica_vk_view_xf(v, xf);
        EXPECT_FLOAT_EQ(xf[0], r.sx);
        EXPECT_FLOAT_EQ(xf[1], r.sy);
        EXPECT_EQ(xf[2], 0);
        EXPECT_EQ(xf[3], 0);
    }
    // The first game has no arm model.
    EXPECT_EQ(yb_test_view_calls().arm, 0);
}

TEST_F(PicaVkViewTest, SecondGameArmFieldOfViewGoesIntoXf) {
    kd_first_game.store(0);
    YbViewAnswers yb;
    yb.arm = 0.75f, yb.arm_factor = 1.5f;
    yb_test_set_view(yb);
    full_top_screen();
    depth_test(true);
    // The upper half is filled with other bits to show that they are masked off before the second
    // game is asked: it must see 0x0123.
    pica->regs[0x2BA] = 0x7FFF0123; // entry point in bits 0-15
    uniform(3, 0, 0, 0, 1);         // an orthographic arm pass is asked too
    PicaVkView v = prepare();
    float xf[4];
    pica_vk_view_xf(v, xf);
    EXPECT_EQ(xf[0], 1);
    EXPECT_EQ(xf[1], 1);
    EXPECT_EQ(xf[2], 0.75f);
    EXPECT_EQ(xf[3], 1.5f);
    YbViewCalls calls = yb_test_view_calls();
    EXPECT_EQ(calls.arm, 1);
    EXPECT_EQ(calls.arm_entry, 0x0123u);

    // Without the depth test the arm is not asked.
    depth_test(false);
    // The second prepare overwrites the whole struct, so arm must be written back to 0 here. The
    // call count staying at 1 shows that the question itself was skipped, not just its answer.
    v = prepare();
    EXPECT_EQ(v.arm, 0);
    EXPECT_EQ(yb_test_view_calls().arm, 1);
}

TEST_F(PicaVkViewTest, BottomBackdropCandidate) {
    // The size register holds 0x400 in its upper half and 0x200 in its lower, 1024 and 512. The
    // second row sets bits outside the fields that count: 0x1007 still has bit 0 for unit 0,
    // 0xF4008200 still gives 0x400 and 0x200, and 0x37 still ends in format 7. Each later row
    // breaks a single condition.
    struct Row {
        const char *name;
        uint32_t indices, unit_enable, size, format;
        int candidate;
    } rows[] = {
        {"the backdrop quad", 6, 1, 0x4000200, 7, 1},
        {"other bits of the enables and size ignored", 6, 0x1007, 0xF4008200, 0x37, 1},
        {"four indices", 4, 1, 0x4000200, 7, 0},
        {"twelve indices", 12, 1, 0x4000200, 7, 0},
        {"unit 0 off", 6, 6, 0x4000200, 7, 0},
        {"512 x 512", 6, 1, 0x2000200, 7, 0},
        {"1024 x 1024", 6, 1, 0x4000400, 7, 0},
        {"format 6", 6, 1, 0x4000200, 6, 0},
    };
    kd_first_game.store(1);
    // Out of play the game's backdrop is dropped; in play nothing is.
    for (int skip = 0; skip < 2; skip++) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (skip ? ", out of play" : ", in play"));
            // The screen state is reset for every row so that each draw is the first since a
            // restart. The single layout is set again afterwards, in case the reset cleared it.
            kd_test_reset_screen();
            kd_single_set(1);
            kd_screen_state().in_play.store(skip ? 0 : 1);
            target(240, 320);
            viewport(120, 160, 0, 0);
            pica->regs[0x080] = r.unit_enable;
            pica->regs[0x082] = r.size;
            pica->regs[0x08E] = r.format;
            int dropped = -1;
            prepare(nullptr, {}, r.indices, &dropped);
            // Counted as the first draw after a restart.
            EXPECT_EQ(kd_screen_state().bottom_draw_count.load(), 0);
            EXPECT_EQ(kd_screen_state().backdrop_seen.load(), skip && r.candidate ? 1 : 0);
            EXPECT_EQ(dropped, skip && r.candidate ? 1 : 0);
        }
    }
    // Any other colour buffer restarts the count instead.
    kd_test_reset_screen();
    kd_single_set(1);
    // Neither side may be compared alone: 240 x 400 shares the bottom screen's width, and 320 x
    // 240 has its two sides swapped. Each one must turn the planted 5 back into -1.
    const uint32_t others[][2] = {{240, 400}, {320, 240}, {256, 256}};
    for (const auto &o : others) {
        kd_screen_state().bottom_draw_count.store(5);
        target(o[0], o[1]);
        int dropped = -1;
        prepare(nullptr, {}, 6, &dropped);
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(kd_screen_state().bottom_draw_count.load(), -1);
    }
}

TEST_F(PicaVkViewTest, HudDrawsAskTheSecondGame) {
    kd_first_game.store(0);
    YbViewAnswers yb;
    yb.ui_scales = 1, yb.ui_sx = 0.5f, yb.ui_sy = 0.8f;
    // The four values are band, x offset, centre and pivot, in that order. They all differ, so a
    // mix-up between two fields would show in the checks below.
    yb.band = {0.5f, 0.125f, -0.25f, 0.375f};
    yb_test_set_view(yb);
    full_top_screen();
    SwVertex vertices[8] = {};
    // The HUD question needs three things at once: no depth test, vertices shaded on the CPU and a
    // second game that claims the draw. The first row has all of them, and each later row takes
    // one away.
    struct Row {
        const char *name;
        bool depth, cpu_vertices;
        int on_cpu;
        bool asked;
    } rows[] = {
        {"a 2D draw shaded on the CPU", false, true, 1, true},
        {"not a HUD draw", false, true, 0, false},
        {"shaded on the GPU", false, false, 1, false},
        {"depth-tested", true, true, 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        yb_test_set_draw_on_cpu(r.on_cpu);
        depth_test(r.depth);
        uniform(3, 0, 0, 0, 1);
        // The call counter keeps running across the rows, so each row looks at the difference it
        // made.
        int before = yb_test_view_calls().ui;
        PicaVkView v = prepare(r.cpu_vertices ? vertices : nullptr, {5, 2, 7});
        YbViewCalls calls = yb_test_view_calls();
        EXPECT_EQ(calls.ui - before, r.asked ? 1 : 0);
        if (r.asked) {
            // The slots must be passed on in the order of the draw, not sorted; 5, 2, 7 would
            // reveal a sort.
            EXPECT_EQ(calls.ui_slots, (std::vector<uint32_t>{5, 2, 7}));
            EXPECT_EQ(v.sx, 0.5f);
            EXPECT_EQ(v.sy, 0.8f);
            EXPECT_EQ(v.band, 0.5f);
            EXPECT_EQ(v.x_offset, 0.125f);
            EXPECT_EQ(v.centre, -0.25f);
            EXPECT_EQ(v.pivot, 0.375f);
        } else {
            EXPECT_EQ(v.band, 0);
            EXPECT_EQ(v.x_offset, 0);
            EXPECT_EQ(v.centre, 0);
            EXPECT_EQ(v.pivot, 0);
        }
    }
}

TEST_F(PicaVkViewTest, VertexMoves) {
    // Offsets, centre and pivot are in units of w, since the vertices are still in clip space. x
    // becomes x * sx + x_offset * w, and y becomes pivot * w + sy * (y - pivot * w) + centre * w.
    // For the first row, with w 2, x is 0.25 + 0.5 = 0.75 and y is -0.5 + 0.75 * -0.25 + 1 =
    // 0.3125. z and w stay as they are.
    struct Row {
        const char *name;
        float sx, sy, x_offset, centre, pivot;
        float in[4], out[4];
    } rows[] = {
        {"all four", 0.5f, 0.75f, 0.25f, 0.5f, -0.25f, {0.5f, -0.75f, 0.3f, 2}, {0.75f, 0.3125f, 0.3f, 2}},
        {"scales only", 2, 0.5f, 0, 0, 0, {0.25f, 0.5f, -0.5f, 1}, {0.5f, 0.25f, -0.5f, 1}},
        {"offset and centre at w 4", 1, 1, -0.125f, 0.25f, 0, {0, 0, 0, 4}, {-0.5f, 1, 0, 4}},
        {"pivot around the scale", 1, 0.5f, 0, 0, 0.5f, {0, 1, 0, 1}, {0, 0.75f, 0, 1}},
        {"neutral values leave the pivot alone", 1, 1, 0, 0, 0.5f, {0.1f, 0.2f, 0.3f, 0.4f},
         {0.1f, 0.2f, 0.3f, 0.4f}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Positional order: sx, sy, the two arm values, band, x offset, centre, pivot and the two
        // flags. A field inserted into the struct would shift the values here and in the band
        // test.
        PicaVkView v{r.sx, r.sy, 0, 0, 0, r.x_offset, r.centre, r.pivot, 1, 0};
        SwVertex vertices[2];
        for (int k = 0; k < 2; k++) {
            float fields[22];
            // Every float gets a value of its own within the vertex, so a write to any field past
            // the position changes the bytes compared at the end. The first four are then replaced
            // by the row's position.
            for (int i = 0; i < 22; i++)
                fields[i] = static_cast<float>(i) * 0.5f + 10.0f * static_cast<float>(k);
            std::memcpy(&vertices[k], fields, sizeof fields);
            std::memcpy(vertices[k].position, r.in, sizeof r.in);
        }
        SwVertex before[2];
        std::memcpy(before, vertices, sizeof before);
        pica_vk_view_move_vertices(v, vertices, 2);
        for (int k = 0; k < 2; k++) {
            for (int i = 0; i < 4; i++)
                EXPECT_FLOAT_EQ(vertices[k].position[i], r.out[i]) << "vertex " << k << " component " << i;
            // Nothing past the position moves.
            EXPECT_EQ(std::memcmp(reinterpret_cast<const char *>(&vertices[k]) + 16,
                                  reinterpret_cast<const char *>(&before[k]) + 16, sizeof(SwVertex) - 16),
                      0);
        }
    }
}

TEST_F(PicaVkViewTest, WorldDrawsAreToldByTheirProjection) {
    full_top_screen();
    depth_test(true);
    // This draw fills the whole top screen with the depth test on, so its c[2] terms -1.25 and
    // -2.5 are remembered, and it already counts as the world itself.
    world_projection(4, -1.25f, -2.5f);
    EXPECT_EQ(prepare().world, 1);
    // The tolerance is relative and applies to both depth terms: half of 1e-4 off still matches,
    // twice 1e-4 off does not, even when the other term is exact. Matching terms are not enough
    // without a perspective c[3] and the depth test.
    struct Row {
        const char *name;
        float z, w;
        float c3w;
        bool depth;
        int world;
    } rows[] = {
        {"the same terms", -1.25f, -2.5f, 0, true, 1},
        {"within 1e-4 of both", -1.25f * (1 + 0.5e-4f), -2.5f * (1 - 0.5e-4f), 0, true, 1},
        {"z 2e-4 off", -1.25f * (1 + 2e-4f), -2.5f, 0, true, 0},
        {"w 2e-4 off", -1.25f, -2.5f * (1 - 2e-4f), 0, true, 0},
        {"not perspective", -1.25f, -2.5f, 1, true, 0},
        {"without the depth test", -1.25f, -2.5f, 0, false, 0},
    };
    // Told in a partial viewport too, where the terms are not remembered.
    viewport(120, 100, 0, 200);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        depth_test(r.depth);
        uniform(2, 0, 0, r.z, r.w);
        uniform(3, 0, 0, -1, r.c3w);
        EXPECT_EQ(prepare().world, r.world);
    }
}

TEST_F(PicaVkViewTest, NoWorldBeforeAPerspectiveWorldDraw) {
    target(240, 400);
    viewport(120, 100, 0, 200);
    depth_test(true);
    // Without a separate sign that a world draw has been seen, this draw would pass for the world,
    // because it is perspective, depth-tested and equal in both terms.
    world_projection(4, 0, 0); // zero terms match the zero remembered ones
    EXPECT_EQ(prepare().world, 0);
}

// A world draw outside the single layout is not remembered: neither the
// shadow pass's zoom nor the world's own sub-viewports follow from it.
TEST_F(PicaVkViewTest, WorldOutsideTheSingleLayoutIsForgotten) {
    kd_first_game.store(0);
    first_game_view(1, 16.0f / 9.0f, 2.0f);
    yb_test_set_width_factor(0.5f);
    kd_single_set(0);
    // Everything about this draw would make it the remembered world except the layout, which is
    // off while it is prepared.
    draw_world(4, -1, -2);
    kd_single_set(1);

    pica->regs[0x100] = 3; // shadow pass with the world's scale
    PicaVkView v = prepare();
    EXPECT_EQ(v.sx, 1);
    EXPECT_EQ(v.sy, 1);
    EXPECT_EQ(v.world, 0);

    pica->regs[0x100] = 0;
    // The registers still hold the world's projection, yet the draw is not told as the world. That
    // also shows that the shadow pass just prepared, which covered the whole screen with the same
    // projection, was not remembered in its place.
    viewport(120, 100, 0, 100);
    v = prepare();
    EXPECT_EQ(v.world, 0);
    float vp[6] = {0, 100, 240, 200, 0, 1};
    int32_t sc_y = 0;
    uint32_t sc_h = 400;
    pica_vk_view_rects(*pica, v, 1, vp, &sc_y, &sc_h);
    // Squeezed as an ordinary sub-viewport at factor 0.5: the top goes from 100 to 200 + 0.5 *
    // (100 - 200) = 150 and the height from 200 to 100.
    EXPECT_FLOAT_EQ(vp[1], 150);
    EXPECT_FLOAT_EQ(vp[3], 100);
}

// The second game's partial viewports of the top screen, squeezed toward the
// centre line y = 200.
TEST_F(PicaVkViewTest, SubViewportSqueeze) {
    // With s the resolution factor, a row y moves to 200 * s + f * (y - 200 * s) and a height is
    // multiplied by f. Half height 50 at y 0 with f 0.5 gives 100 and 50. An enabled scissor moves
    // by its two edges, each rounded: rows 101 to 250 with f 0.6 have the edges 101 and 251, which
    // go to 140.6 and 230.6, so 141 and a height of 90. With the scissor off its rectangle stays
    // whole.
    struct Row {
        const char *name;
        int first_game;
        bool single, world;
        uint32_t width, height;
        float half_height;
        int32_t y;
        float f;
        uint32_t factor;
        uint32_t scissor_on;
        uint32_t y1, y2; // scissor rows as registered
        float vp_y, vp_h;
        int32_t sc_y;
        uint32_t sc_h;
    } rows[] = {
        {"hh 100 at y 200, f 0.75", 0, true, false, 240, 400, 100, 200, 0.75f, 1, 0, 0, 0, 200, 150, 0, 400},
        {"the same at factor 2", 0, true, false, 240, 400, 100, 200, 0.75f, 2, 0, 0, 0, 400, 300, 0, 800},
        {"hh 50 at y 0, f 0.5", 0, true, false, 240, 400, 50, 0, 0.5f, 1, 0, 0, 0, 100, 50, 0, 400},
        {"scissor rows 100..299", 0, true, false, 240, 400, 100, 100, 0.75f, 1, 1, 100, 299, 125, 150, 125, 150},
        {"scissor rows at factor 3", 0, true, false, 240, 400, 100, 100, 0.75f, 3, 3, 100, 299, 375, 450, 375, 450},
        {"scissor end clamped to 399", 0, true, false, 240, 400, 100, 100, 0.75f, 1, 1, 0, 1023, 125, 150, 50, 300},
        {"rounded scissor rows", 0, true, false, 240, 400, 100, 100, 0.6f, 1, 1, 101, 250, 140, 120, 141, 90},
        {"the whole screen stays", 0, true, false, 240, 400, 200, 0, 0.75f, 1, 1, 100, 299, 0, 400, 100, 200},
        {"f 1 changes nothing", 0, true, false, 240, 400, 100, 200, 1, 1, 1, 100, 299, 200, 200, 100, 200},
        {"the world stays in place", 0, true, true, 240, 400, 100, 200, 0.75f, 1, 1, 100, 299, 200, 200, 100, 200},
        {"the first game", 1, true, false, 240, 400, 100, 200, 0.75f, 1, 1, 100, 299, 200, 200, 100, 200},
        {"another target", 0, true, false, 240, 320, 100, 60, 0.75f, 1, 1, 100, 299, 60, 200, 100, 200},
        {"outside the single layout", 0, false, false, 240, 400, 100, 200, 0.75f, 1, 1, 100, 299, 200, 200, 100,
         200},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the remembered world, so a row without one cannot inherit it from an earlier row.
        // The draw that sets it up again must come before the row's own target and viewport,
        // because draw_world overwrites both.
        pica_vk_view_test_reset();
        kd_first_game.store(r.first_game);
        kd_single_set(r.single ? 1 : 0);
        yb_test_set_width_factor(r.f);
        if (r.world)
            draw_world(4, -1, -2);
        target(r.width, r.height);
        viewport(120, r.half_height, 0, r.y);
        depth_test(true);
        uniform(3, 0, 0, 0, 1);
        // The depth terms left by draw_world are still in c[2], so restoring a perspective c[3] is
        // enough to make this draw match the world.
        if (r.world)
            uniform(3, 0, 0, -1, 0);
        pica->regs[0x065] = r.scissor_on;
        pica->regs[0x066] = r.y1 << 16;
        pica->regs[0x067] = 239 | r.y2 << 16;
        PicaVkView v = prepare();
        ASSERT_EQ(v.world, r.world ? 1 : 0);
        // What the draw computed before the view had its say.
        float s = static_cast<float>(r.factor);
        float vp[6] = {0, static_cast<float>(r.y) * s, 240 * s, 2 * r.half_height * s, 0, 1};
        int32_t sc_y = 0;
        uint32_t sc_h = r.height * r.factor;
        if (r.scissor_on) {
            // Registered rows are inclusive and may lie beyond the target, so the end is clamped
            // to the last row before the height is taken: 0 to 1023 on 400 rows becomes 0 to 399,
            // a height of 400.
            uint32_t y2 = std::min(r.y2, r.height - 1);
            sc_y = static_cast<int32_t>(r.y1 * r.factor);
            sc_h = (y2 - r.y1 + 1) * r.factor;
        }
        pica_vk_view_rects(*pica, v, r.factor, vp, &sc_y, &sc_h);
        EXPECT_FLOAT_EQ(vp[1], r.vp_y);
        EXPECT_FLOAT_EQ(vp[3], r.vp_h);
        EXPECT_EQ(vp[0], 0);
        EXPECT_EQ(vp[2], 240 * s);
        EXPECT_EQ(vp[4], 0);
        EXPECT_EQ(vp[5], 1);
        EXPECT_EQ(sc_y, r.sc_y);
        EXPECT_EQ(sc_h, r.sc_h);
    }
}

TEST_F(PicaVkViewTest, HudBandLimitsTheScissorRows) {
    // The band is a half height around the centre in the viewport's -1 to 1 range, and it is cut
    // against the scissor. Band 0.25 at centre 0.25 on 400 rows has its middle at (1 + 0.25) / 2 *
    // 400 = 250 and reaches 50 to each side, so rows 200 to 299 remain. Without common rows the
    // height becomes 0 and the start stays inside the scissor. Band 0 means no limit, whatever the
    // centre is.
    struct Row {
        const char *name;
        float band, centre;
        float half_height;
        int32_t y;
        uint32_t factor;
        int32_t sc_y;
        uint32_t sc_h; // the scissor as the draw computed it
        int32_t out_y;
        uint32_t out_h;
    } rows[] = {
        {"A 0.5, C 0 keeps rows 100..299", 0.5f, 0, 200, 0, 1, 0, 400, 100, 200},
        {"the same at factor 2", 0.5f, 0, 200, 0, 2, 0, 800, 200, 400},
        {"a band off the centre", 0.25f, 0.25f, 200, 0, 1, 0, 400, 200, 100},
        {"a narrower scissor stays", 0.5f, 0, 200, 0, 1, 150, 100, 150, 100},
        {"overlapping the scissor's start", 0.5f, 0, 200, 0, 1, 50, 100, 100, 50},
        {"no rows in common", 0.25f, -0.5f, 200, 0, 1, 300, 100, 300, 0},
        {"a moved viewport", 0.5f, 0, 100, 100, 1, 0, 400, 150, 100},
        {"a band past the top clamps to the scissor", 1, 0.5f, 200, 0, 1, 0, 400, 100, 300},
        {"no band", 0, 0.5f, 200, 0, 1, 0, 400, 0, 400},
    };
    target(240, 400);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        viewport(120, r.half_height, 0, r.y);
        PicaVkView v{1, 1, 0, 0, r.band, 0, r.centre, 0, 1, 0};
        float s = static_cast<float>(r.factor);
        float vp[6] = {0, static_cast<float>(r.y) * s, 240 * s, 2 * r.half_height * s, 0, 1};
        int32_t sc_y = r.sc_y;
        uint32_t sc_h = r.sc_h;
        pica_vk_view_rects(*pica, v, r.factor, vp, &sc_y, &sc_h);
        EXPECT_EQ(sc_y, r.out_y);
        EXPECT_EQ(sc_h, r.out_h);
        // The band narrows the scissor and leaves the viewport alone; moving the viewport would
        // shift the picture instead of cutting it.
        EXPECT_EQ(vp[1], static_cast<float>(r.y) * s);
        EXPECT_EQ(vp[3], 2 * r.half_height * s);
    }
}

TEST_F(PicaVkViewTest, SubViewportLogPrintsEachKeyOnce) {
    kd_first_game.store(0);
    env_switch_test_override("TRV_YB_SUBVP_LOG", "1");
    yb_test_set_width_factor(0.75f);
    draw_world(4, -1, -2);

    // The second row repeats shader and depth bit with another viewport and must print nothing, so
    // size and position are printed but are not part of the key. The whole-screen draw and the
    // other target are no sub-viewports and print nothing either, which also keeps them from using
    // up keys.
    struct Draw {
        uint32_t entry;
        bool depth, world;
        float half_width, half_height;
        int32_t x, y;
        uint32_t target_height;
    } draws[] = {
        {0x123, true, false, 120, 100, 0, 200, 400},
        {0x123, true, false, 100, 50, -8, 20, 400},  // the same key again
        {0x123, false, false, 120, 100, 0, 200, 400}, // depth bit differs
        {0x045, true, true, 120, 100, 0, 200, 400},   // the world's
        {0x046, true, false, 120, 200, 0, 0, 400},    // the whole screen
        {0x047, true, false, 120, 100, 0, 0, 320},    // another target
    };
    testing::internal::CaptureStderr();
    for (const Draw &d : draws) {
        target(240, d.target_height);
        viewport(d.half_width, d.half_height, d.x, d.y);
        depth_test(d.depth);
        // The upper half is filler again: the log must print the entry as three hex digits, 123,
        // without it.
        pica->regs[0x2BA] = 0xABCD0000 | d.entry;
        // A w of 0 makes the projection perspective, and with the depth terms left by draw_world
        // the draw is then told as the world's; a w of 1 rules that out.
        uniform(3, 0, 0, -1, d.world ? 0.0f : 1.0f);
        PicaVkView v = prepare();
        rects_of(v);
    }
    std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "subvp: shader 123 vp 240x200 at 0,200 depth 1: squeezed",
                         "subvp: shader 123 vp 240x200 at 0,200 depth 0: squeezed",
                         "subvp: shader 045 vp 240x200 at 0,200 depth 1: the world's (kept in place)",
                     }));

    // 64 keys at most, however many draws follow.
    testing::internal::CaptureStderr();
    target(240, 400);
    viewport(120, 100, 0, 200);
    depth_test(true);
    uniform(3, 0, 0, 0, 1);
    // These 128 draws each bring a new key, but three of the 64 places were taken by the lines
    // above. That leaves 61, so the last one printed is 0x200 + 60 = 0x23c.
    for (uint32_t entry = 0x200; entry < 0x280; entry++) {
        pica->regs[0x2BA] = entry;
        PicaVkView v = prepare();
        rects_of(v);
    }
    lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(lines.front(), "subvp: shader 200 vp 240x200 at 0,200 depth 1: squeezed");
    EXPECT_EQ(lines.back(), "subvp: shader 23c vp 240x200 at 0,200 depth 1: squeezed");
}

// The same kind of partial viewport goes through both steps with no override of the switch, and
// stderr must stay empty.
TEST_F(PicaVkViewTest, SubViewportLogNeedsItsSwitch) {
    kd_first_game.store(0);
    target(240, 400);
    viewport(120, 100, 0, 200);
    testing::internal::CaptureStderr();
    PicaVkView v = prepare();
    rects_of(v);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
