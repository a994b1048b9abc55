// The host's UI list in pictures: the game's full-screen draw of shader 133
// runs on the real GX thread and draws the scripted list into the top
// screen's target through the software renderer; the screen is compared with
// a picture drawn here from the shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "games/second/yb_testing.h"
#include "gpu/gsp_support.h"
#include "gpu/pica/pica_host.h"
#include "gpu/pica_support.h"
#include "main/game_start.h"
#include "support/pica_scene.h"
#include "support/picture.h"

namespace {

using kdtest::PicaList;
using kdtest::Picture;
using kdtest::Scene;

constexpr uint32_t kWhiteTexture = 0x1F300000, kWhiteTexturePhys = 0x18300000;

struct PicaHostScene : kdtest::GspTest {
    kdtest::GxDriver game;
    void SetUp() override {
        kdtest::GspTest::SetUp();
        ASSERT_EQ(guest_memory_reserve(), 0);
        pica_test_reset();
        yb_test_reset();
        kd_first_game.store(0);
        env_switch_test_override("TRV_RENDERER", "sw");
        pica_vk_test_reset();
        pica_vk_select_renderer();
        guest_zero_range(kdtest::kSceneColour, 0x400000);
        std::vector<uint8_t> white(8 * 8 * 4, 0xFF);
        guest_copy_to(kWhiteTexture, white.data(), white.size());
        game.bind();
        game.start();
    }
    void TearDown() override {
        guest_zero_range(kdtest::kSceneColour, 0x400000);
        guest_zero_range(kdtest::kSceneLists, 0x100000);
        yb_test_reset();
        pica_test_reset();
        kdtest::GspTest::TearDown();
    }
};

// The game's list: its target, then its full-screen 2D draw (shader 133, no
// depth test, a 240x400 viewport) with no vertices of its own.
PicaList full_screen_draw() {
    PicaList l;
    l.flat_state(120, 200);
    l.target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, 240, 400, 0, 3);
    l.write(0x2CB, 133);
    l.burst(0x2CC, {0x4C00007F, 0x4C20107F, 0x88000000});
    l.write(0x2BA, 0x7FFF0000 | 133);
    l.write(0x107, 0x700);
    return l.draw_arrays(0);
}

AnarkQuad quad(const float xs[4], const float ys[4], float r, float g, float b, float a) {
    AnarkQuad q{};
    const float us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
    for (int k = 0; k < 4; k++) {
        q.x[k] = xs[k];
        q.y[k] = ys[k];
        q.u[k] = us[k];
        q.v[k] = vs[k];
    }
    q.r = r, q.g = g, q.b = b, q.a = a;
    q.texture = kWhiteTexturePhys / 8;
    q.texture_size = 8u << 16 | 8;
    return q;
}

struct Window {
    std::vector<uint8_t> rgba = std::vector<uint8_t>(240 * 400 * 4);
    void set(int x, int y, const uint8_t c[3]) {
        uint8_t *p = &rgba[(static_cast<size_t>(y) * 240 + static_cast<size_t>(x)) * 4];
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
    void box(int x0, int y0, int x1, int y1, const uint8_t c[3]) {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                set(x, y, c);
    }
};

TEST_F(PicaHostScene, TheUiListDrawsBackdropShadowLayersInOrderAndClippedQuads) {
    // Layer 0: a half-transparent green quad over its shadow, one quad clipped
    // away, and a diamond clipped by x <= 200 into a pentagon.
    const float q1x[4] = {20, 80, 80, 20}, q1y[4] = {40, 40, 140, 140};
    const float q2x[4] = {20, 60, 60, 20}, q2y[4] = {200, 200, 240, 240};
    const float dx[4] = {180, 220, 180, 140}, dy[4] = {100, 140, 180, 140};
    std::vector<AnarkQuad> quads = {quad(q1x, q1y, 0, 1, 0, 0.5f), quad(q2x, q2y, 1, 1, 1, 1),
                                    quad(dx, dy, 1, 1, 1, 1)};
    std::vector<QuadPlacement> ps(3);
    for (auto &p : ps)
        p.placed = 1;
    ps[0].opacity = 1;
    ps[1].clip = 1;
    ps[1].clip_x0 = 100, ps[1].clip_x1 = 240, ps[1].clip_y1 = 400;
    ps[2].clip = 1;
    ps[2].clip_x1 = 200, ps[2].clip_y1 = 400;
    YbComposeLayout layout{};
    layout.layer0 = {1, 1, 0, 0};
    layout.box_count = 2;
    layout.boxes[0] = {10, 300, 100, 380};
    layout.box_colour = {0, 0, 1, 1};
    layout.boxes[1] = {150, 20, 230, 60};
    layout.own_colour[1] = 1;
    layout.own_colours[1] = {1, 0, 0, 1};
    layout.layer2.on = 1;
    layout.layer2.transform = {1, 1, 0, 0};
    layout.layer2.box_count = 1;
    layout.layer2.boxes[0] = {100, 200, 200, 260};
    layout.layer2.box_colour = {1, 1, 0, 1};
    layout.layer1.on = 1;
    layout.layer1.transform = {1, 1, 0, 0};
    layout.layer1.box = {150, 230, 220, 290};
    layout.layer1.box_colour = {1, 0, 1, 1};
    yb_test_set_walk(quads);
    yb_test_set_compose(true, ps, layout);
    yb_test_set_flags(true, false, true);

    Scene s;
    s.before.push_back(kdtest::gx_fill(kdtest::kSceneColour, 0x404040FF, kdtest::kSceneColour + 240 * 400 * 4, 0, 0,
                                       0, 0x200));
    s.lists.push_back(full_screen_draw());
    std::string problem;
    Picture got = kdtest::scene_run(game, s, &problem);
    ASSERT_EQ(problem, "");

    Window w;
    const uint8_t clear[3] = {0x40, 0x40, 0x40};
    w.box(0, 0, 240, 400, clear);
    const uint8_t blue[3] = {0, 0, 255}, red[3] = {255, 0, 0}, half_green[3] = {0, 128, 0}, white[3] = {255, 255, 255},
                  yellow[3] = {255, 255, 0}, magenta[3] = {255, 0, 255};
    w.box(10, 300, 100, 380, blue);
    w.box(150, 20, 230, 60, red);
    w.box(20, 40, 80, 140, half_green);
    w.box(100, 200, 200, 260, yellow);
    w.box(150, 230, 220, 290, magenta);
    // The pentagon: pixel centres inside the diamond and left of x = 200;
    // centres within a pixel of its slanted edges may go either way.
    std::vector<bool> either(240 * 400, false);
    for (int y = 90; y < 190; y++)
        for (int x = 130; x < 230; x++) {
            float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
            float d = std::fabs(cx - 180) + std::fabs(cy - 140);
            if (d <= 40 && cx <= 200)
                w.set(x, y, white);
            if (std::fabs(d - 40) < 1.5f && cx <= 201)
                either[static_cast<size_t>(y) * 240 + static_cast<size_t>(x)] = true;
        }
    Picture want = kdtest::lcd_from_window(w.rgba, 400);
    // Screen (x, y) is window (239 - y, 399 - x).
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 400; x++)
            if (either[static_cast<size_t>(399 - x) * 240 + static_cast<size_t>(239 - y)])
                std::memcpy(want.at(x, y), got.at(x, y), 4);
    EXPECT_EQ(kdtest::scene_compare("host-ui-list", got, want, 2), "");
    // By hand: layer 1's magenta over layer 2's yellow at window (160, 240),
    // the yellow alone at (110, 210), and the clipped-away quad's place.
    EXPECT_EQ(got.at(399 - 240, 239 - 160)[1], 0);
    EXPECT_EQ(got.at(399 - 210, 239 - 110)[2], 0);
    EXPECT_EQ(got.at(399 - 220, 239 - 40)[0], 0x40);
}

} // namespace
