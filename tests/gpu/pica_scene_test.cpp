// Scenes through the whole road to the screen: GX queue, the real GX thread,
// walker, draw dispatch, clipper and rasteriser, a display transfer and the
// framebuffer taken at VBlank, compared with analytic pictures and with the
// exact reference rasteriser of the test tree. Every shape is asymmetric so
// that a flip or a turn shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/scene_support.h"
#include "gpu/pica/gpu_pool.h"
#include "gpu/pica_sw/pica_sw.h"
#include "support/pica_scene.h"
#include "support/scene_draws.h"
#include "support/tiled_layout.h"

namespace {

// The draws and scenes are shared with the scene runner.
using namespace kdtest;

struct PicaScene : kdtest::SceneTest {
    Picture run(const Scene &s) {
        std::string problem;
        Picture p = kdtest::scene_run(game, s, &problem);
        EXPECT_EQ(problem, "");
        return p;
    }
};

std::string json_of(const std::vector<Draw> &draws, const std::vector<uint8_t> &clear, double depth_clear,
                    uint32_t width = 240, uint32_t height = 400) {
    char buf[512];
    std::string s = "{\"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
                    ", \"clear\": [" + std::to_string(clear[0]) + "," + std::to_string(clear[1]) + "," +
                    std::to_string(clear[2]) + "," + std::to_string(clear[3]) + "]";
    std::snprintf(buf, sizeof buf, ", \"depth_clear\": %.17g, \"draws\": [", depth_clear);
    s += buf;
    for (size_t i = 0; i < draws.size(); i++) {
        const Draw &d = draws[i];
        std::snprintf(buf, sizeof buf, "%s{\"hw\": %.9g, \"hh\": %.9g, \"topology\": %u, \"mask\": %u, ", i ? "," : "",
                      kHalfW, kHalfH, d.topology, d.mask);
        s += buf;
        if (d.depth_test)
            s += "\"depth\": {\"func\": 4, \"write\": 1}, ";
        if (d.blend)
            s += std::string("\"blend\": ") + d.blend + ", ";
        if (d.alpha_test & 1) {
            std::snprintf(buf, sizeof buf, "\"alpha_test\": {\"func\": %u, \"ref\": %u}, ", d.alpha_test >> 4 & 7,
                          d.alpha_test >> 8 & 255);
            s += buf;
        }
        if (d.stencil & 1) {
            std::snprintf(buf, sizeof buf,
                          "\"stencil\": {\"func\": %u, \"write_mask\": %u, \"ref\": %u, \"mask\": %u, \"fail\": %u, "
                          "\"zfail\": %u, \"pass\": %u}, ",
                          d.stencil >> 4 & 7, d.stencil >> 8 & 255, d.stencil >> 16 & 255, d.stencil >> 24,
                          d.stencil_ops & 7, d.stencil_ops >> 4 & 7, d.stencil_ops >> 8 & 7);
            s += buf;
        }
        if ((d.fog & 7) == 5) {
            s += "\"fog\": {\"flip\": " + std::to_string(d.fog >> 16 & 1) + ", \"colour\": [" +
                 std::to_string(d.fog_colour & 255) + "," + std::to_string(d.fog_colour >> 8 & 255) + "," +
                 std::to_string(d.fog_colour >> 16 & 255) + "], \"lut\": [";
            for (size_t k = 0; k < d.fog_lut.size(); k++)
                s += (k ? "," : "") + std::to_string(d.fog_lut[k]);
            s += "]}, ";
        }
        if (d.light) {
            const Light &g = *d.light;
            auto trio = [](const uint8_t c[3]) {
                return "[" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "]";
            };
            std::snprintf(buf, sizeof buf, "[%.9g, %.9g, %.9g]", static_cast<double>(g.dir[0]),
                          static_cast<double>(g.dir[1]), static_cast<double>(g.dir[2]));
            s += "\"light\": {\"global\": " + trio(g.global) + ", \"diffuse\": " + trio(g.diffuse) +
                 ", \"ambient\": " + trio(g.ambient) + ", \"dir\": " + buf + "}, ";
        }
        // The reference draws the vertices in the order the indices give.
        std::vector<Vert> order;
        if (d.source == Source::kIndexed8 || d.source == Source::kIndexed16)
            for (uint16_t k : d.indices)
                order.push_back(d.v[k]);
        else
            order = d.v;
        s += "\"vertices\": [";
        for (size_t k = 0; k < order.size(); k++) {
            const Vert &v = order[k];
            std::snprintf(buf, sizeof buf, "%s[%.9g, %.9g, %.9g, 1, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g]",
                          k ? "," : "", static_cast<double>(v.x / kHalfW - 1), static_cast<double>(v.y / kHalfH - 1),
                          static_cast<double>(-v.depth), v.c.r, v.c.g, v.c.b, v.c.a, v.q[0], v.q[1], v.q[2], v.q[3]);
            s += buf;
        }
        s += "]}";
    }
    return s + "]}";
}

// The reference's window image turned into the screen the transfer gives.
Picture expected_screen(const std::vector<Draw> &draws, const std::vector<uint8_t> &clear, double depth_clear) {
    std::vector<uint8_t> window = kdtest::reference_raster(json_of(draws, clear, depth_clear), 240 * 400 * 4);
    EXPECT_FALSE(window.empty()) << "the reference rasteriser failed";
    if (window.empty())
        return Picture(400, 240);
    return kdtest::lcd_from_window(window, 400);
}

TEST_F(PicaScene, S1FillsAndATransferGiveSolidScreensInPlace) {
    Scene s;
    // Blue everywhere, then the first 5 tile rows (window rows 399 down to 360) red.
    s.before.push_back(fill32(kdtest::kSceneColour, kdtest::kSceneColour + 240 * 400 * 4, rgba_word(0, 0, 255)));
    s.before.push_back(fill32(kdtest::kSceneColour, kdtest::kSceneColour + 240 * 40 * 4, rgba_word(255, 0, 0)));
    Picture got = run(s);
    Picture want(400, 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 400; x++)
            want.set(x, y, x < 40 ? 255 : 0, 0, x < 40 ? 0 : 255);
    EXPECT_EQ(kdtest::scene_compare("S1-fill", got, want), "");
}

TEST_F(PicaScene, S2TheBoxListGivesAnExactRectangle) {
    Scene s = scene_of({}, rgba_word(0, 0, 0));
    s.lists.push_back(PicaList()
                          .target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, 240, 400, 0, 3)
                          .draw_box({16, 48, 80, 304}, kGreen, kHalfW, kHalfH));
    Picture got = run(s);
    Draw d;
    d.v = {{16, 48, 0, kGreen}, {80, 48, 0, kGreen}, {80, 304, 0, kGreen},
           {16, 48, 0, kGreen}, {80, 304, 0, kGreen}, {16, 304, 0, kGreen}};
    EXPECT_EQ(kdtest::scene_compare("S2-box", got, expected_screen({d}, {0, 0, 0, 255}, 16777215)), "");
    // By hand as well: window x 16-79 and y 48-303 are screen y 160-223 and x 96-351.
    EXPECT_EQ(got.at(96, 160)[1], 255);
    EXPECT_EQ(got.at(351, 223)[1], 255);
    EXPECT_EQ(got.at(95, 160)[1], 0);
    EXPECT_EQ(got.at(96, 224)[1], 0);

    // The letter F, drawn the same way.
    Scene f = scene_of(letter_f(kWhite), rgba_word(0, 0, 0));
    EXPECT_EQ(kdtest::scene_compare("S2-letter-f", run(f), expected_screen(letter_f(kWhite), {0, 0, 0, 255}, 16777215)),
              "");
}

TEST_F(PicaScene, S3VertexColoursAsAListAStripAndAFan) {
    // A right triangle in the corner and a lopsided quad, corners coloured.
    Vert tri[3] = {{0, 0, 0, kRed}, {64, 0, 0, kGreen}, {0, 96, 0, kBlue}};
    Vert q[4] = {{100.5f, 150.25f, 0, kRed}, {200, 160, 0, kGreen}, {180.75f, 350, 0, kBlue}, {110, 300.0625f, 0, kWhite}};
    Vert unused{230, 390, 0, kWhite};
    Draw corner;
    corner.v = {tri[0], tri[1], tri[2]};
    struct Row {
        const char *name;
        Draw quad;
    } rows[6];
    rows[0].name = "S3-list";
    rows[0].quad.v = {q[0], q[1], q[2], q[0], q[2], q[3]};
    rows[1].name = "S3-strip";
    rows[1].quad.topology = 1;
    rows[1].quad.v = {q[0], q[1], q[3], q[2]};
    rows[2].name = "S3-fan";
    rows[2].quad.topology = 2;
    rows[2].quad.v = {q[0], q[1], q[2], q[3]};
    // From attribute buffers: an indexed list sharing two corners; the strip
    // read in order; a fan through 16-bit indices into vertices stored out of
    // order among unused ones.
    rows[3].name = "S3-indexed-list";
    rows[3].quad.source = Source::kIndexed8;
    rows[3].quad.v = {q[0], q[1], q[2], q[3]};
    rows[3].quad.indices = {0, 1, 2, 0, 2, 3};
    rows[4].name = "S3-buffer-strip";
    rows[4].quad.source = Source::kArrays;
    rows[4].quad.topology = 1;
    rows[4].quad.v = {q[0], q[1], q[3], q[2]};
    rows[5].name = "S3-indexed-fan";
    rows[5].quad.source = Source::kIndexed16;
    rows[5].quad.topology = 2;
    rows[5].quad.v = {unused, q[3], q[0], unused, q[2], q[1]};
    rows[5].quad.indices = {2, 5, 4, 1};
    for (const Row &r : rows) {
        // The strip's diagonal differs, and so its colours inside.
        Picture want = expected_screen({corner, r.quad}, {0, 0, 0, 255}, 16777215);
        Picture got = run(scene_of({corner, r.quad}, rgba_word(0, 0, 0)));
        // Interpolated colours in float against exact fractions: within 1.
        EXPECT_EQ(kdtest::scene_compare(r.name, got, want, 1), "");
    }
}

TEST_F(PicaScene, S5DepthTestedTrianglesInEitherOrderGiveOnePicture) {
    Draw near, far;
    near.depth_test = far.depth_test = true;
    near.v = {{20, 40, 0.25f, kRed}, {200, 80, 0.25f, kRed}, {60, 300, 0.25f, kRed}};
    far.v = {{40, 200, 0.75f, kBlue}, {220, 120, 0.75f, kBlue}, {180, 380, 0.75f, kBlue}};
    Picture want = expected_screen({near, far}, {0, 0, 0, 255}, 16777215);
    Picture a = run(scene_of({near, far}, rgba_word(0, 0, 0)));
    Picture b = run(scene_of({far, near}, rgba_word(0, 0, 0)));
    EXPECT_EQ(kdtest::scene_compare("S5-near-first", a, want), "");
    EXPECT_EQ(kdtest::scene_compare("S5-far-first", b, want), "");
}

// Sloped, overlapping, depth-tested triangles from float attribute buffers
// (the depths the reference reads): every pixel's depth is the exact one of
// its centre within a unit, as the depth stays a float between the
// interpolation and the write (half a float step at most), and the colours
// the reference's. Depth pictures carry the three bytes as red, green, blue.
TEST_F(PicaScene, SlopedDepthIsTheExactDepthOfEachCentreWithinAUnit) {
    Draw rising, falling;
    rising.depth_test = falling.depth_test = true;
    rising.source = falling.source = Source::kArrays;
    rising.v = {{30, 60, 0.02f, kRed}, {160, 80.5f, 0.55f, kGreen}, {50.25f, 200, 0.97f, kBlue}};
    falling.topology = 1;
    falling.v = {{20, 250, 0.9f, kWhite}, {180, 170.0625f, 0.13f, kRed}, {90, 330, 0.61f, kGreen},
                 {190.5f, 310, 0.3f, kBlue}};
    std::vector<uint32_t> want_depth;
    std::vector<uint8_t> window = kdtest::reference_raster(json_of({rising, falling}, {0, 0, 0, 255}, 16777215),
                                                           240 * 400 * 4, &want_depth);
    ASSERT_FALSE(window.empty()) << "the reference rasteriser failed";
    Picture got = run(scene_of({rising, falling}, rgba_word(0, 0, 0)));
    EXPECT_EQ(kdtest::scene_compare("sloped-depth-colour", got, kdtest::lcd_from_window(window, 400)), "");
    std::vector<uint8_t> stored(240 * 400 * 4);
    guest_copy_from(stored.data(), kdtest::kSceneDepth, stored.size());
    Picture actual(240, 400), expected(240, 400);
    long off = 0, drawn = 0;
    int worst = 0;
    for (uint32_t y = 0; y < 400; y++)
        for (uint32_t x = 0; x < 240; x++) {
            const uint8_t *p = &stored[static_cast<size_t>(kdtest::tiled_pixel(240, 400, x, y)) * 4];
            int a = p[0] | p[1] << 8 | p[2] << 16, e = static_cast<int>(want_depth[y * 240 + x]);
            drawn += e != 0xFFFFFF;
            worst = std::max(worst, std::abs(a - e));
            if (std::abs(a - e) > 1)
                off++;
            else
                a = e;
            int row = static_cast<int>(399 - y);
            actual.set(static_cast<int>(x), row, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                       static_cast<uint8_t>(a));
            expected.set(static_cast<int>(x), row, static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8),
                         static_cast<uint8_t>(e));
        }
    EXPECT_EQ(off, 0) << "the worst " << worst << " units";
    EXPECT_EQ(kdtest::scene_compare("sloped-depth", actual, expected), "");
    EXPECT_GT(drawn, 10000);
}

// Slivers and edges that rise by 1/16 or 1/8 across the whole target, where
// the rasteriser narrows each row to the columns an edge can cover: every
// pixel the exact reference covers is drawn, and no other. Centres lie on
// some of the edges; one triangle runs past the target's right side.
TEST_F(PicaScene, ThinTrianglesAndNearlyFlatEdgesCoverExactlyWhatTheReferenceCovers) {
    PicaColour yellow{1, 1, 0, 1}, cyan{0, 1, 1, 1};
    auto tri = [](float ax, float ay, float bx, float by, float cx, float cy, PicaColour c) {
        Draw d;
        d.v = {{ax, ay, 0, c}, {bx, by, 0, c}, {cx, cy, 0, c}};
        return d;
    };
    std::vector<Draw> draws = {
        tri(2, 10, 238, 10.0625f, 2, 10.5f, kRed),          // bottom edge rises 1/16
        tri(2, 30.5f, 238, 30, 238, 30.625f, kGreen),        // and one falling 1/2, clockwise
        tri(1.5f, 50.5f, 239.5f, 50.625f, 120.5f, 51.5f, kBlue), // centres on the first edge's ends
        tri(5, 60, 5.0625f, 390, 6, 390, kWhite),            // tall and 1/16 to 1 wide
        tri(12.5f, 70, 12.5f, 380, 12.4375f, 200, yellow),   // centres on the whole left edge
        tri(0.5f, 100.5f, 250, 101, 120.25f, 100.8125f, cyan), // past the right side
        tri(20, 150.5f, 230, 150.5f, 20, 150.625f, kRed),    // a row of centres on the flat edge
        tri(30, 170, 31, 360, 29.9375f, 171, kGreen),        // steep and thin both ways
    };
    Picture want = expected_screen(draws, {0, 0, 0, 255}, 16777215);
    Picture got = run(scene_of(draws, rgba_word(0, 0, 0)));
    EXPECT_EQ(kdtest::scene_compare("thin-triangles", got, want), "");
}

TEST_F(PicaScene, S6TranslucentQuadsBlendAndTheAlphaTest) {
    PicaColour half_red{1, 0, 0, 0.5f}, faint{0, 1, 0.5f, 0.25f}, quarter_blue{0, 0, 1, 0.75f};
    auto quad = [](float x0, float y0, float x1, float y1, PicaColour c) {
        Draw d;
        d.v = {{x0, y0, 0, c}, {x1, y0, 0, c}, {x1, y1, 0, c}, {x0, y0, 0, c}, {x1, y1, 0, c}, {x0, y1, 0, c}};
        return d;
    };
    Draw base = quad(10, 10, 150, 250, kWhite);
    Draw over = quad(40, 60, 200, 200, half_red);
    over.blend = "{\"rgb_eq\": 0, \"a_eq\": 0, \"src_rgb\": 6, \"dst_rgb\": 7, \"src_a\": 1, \"dst_a\": 0}";
    over.blend_regs = 0 | 0 << 8 | 6 << 16 | 7 << 20 | 1u << 24 | 0u << 28;
    Draw least = quad(100, 150, 230, 390, quarter_blue);
    least.blend = "{\"rgb_eq\": 3, \"a_eq\": 4, \"src_rgb\": 1, \"dst_rgb\": 1, \"src_a\": 1, \"dst_a\": 1}";
    least.blend_regs = 3 | 4 << 8 | 1 << 16 | 1 << 20 | 1u << 24 | 1u << 28;
    Draw reject = quad(0, 300, 90, 390, faint); // alpha 64 fails "greater than 100"
    reject.alpha_test = 1 | 6 << 4 | 100 << 8;
    Draw pass = quad(20, 320, 60, 360, half_red); // alpha 128 passes it
    pass.alpha_test = 1 | 6 << 4 | 100 << 8;
    std::vector<Draw> draws = {base, over, least, reject, pass};
    Picture got = run(scene_of(draws, rgba_word(16, 32, 48)));
    EXPECT_EQ(kdtest::scene_compare("S6-blend", got, expected_screen(draws, {16, 32, 48, 255}, 16777215), 1), "");
}

TEST_F(PicaScene, S6AStencilMaskThroughAScene) {
    std::vector<Draw> draws = stencil_scene();
    Picture got = run(scene_of(draws, rgba_word(16, 32, 48)));
    EXPECT_EQ(kdtest::scene_compare("S6-stencil", got, expected_screen(draws, {16, 32, 48, 255}, 16777215)), "");
    // By hand (window (x, y) is screen (399 - y, 239 - x)): the L's bar is
    // red below the green quad and green inside it; beside the bar, blue.
    EXPECT_EQ(got.at(399 - 150, 239 - 45)[0], 255);
    EXPECT_EQ(got.at(399 - 250, 239 - 45)[1], 255);
    EXPECT_EQ(got.at(399 - 150, 239 - 100)[2], 255);
    EXPECT_EQ(got.at(399 - 150, 239 - 100)[0], 64);
}

TEST_F(PicaScene, S7AFogRampAndALitSphere) {
    std::vector<Draw> fog = fog_scene();
    Picture got = run(scene_of(fog, rgba_word(0, 0, 0)));
    // Fog factors interpolated in floats against exact fractions: within 1.
    EXPECT_EQ(kdtest::scene_compare("S7-fog", got, expected_screen(fog, {0, 0, 0, 255}, 16777215), 1), "");
    // By hand: the factor is (2047 - 2048 z) / 2047 with z = (y + 0.5) / 400
    // at window row y, here on the triangle's left edge.
    for (int y : {2, 150, 390}) {
        double z = (y + 0.5) / 400, f = (2047 - 2048 * z) / 2047;
        EXPECT_NEAR(got.at(399 - y, 239 - 12)[2], 255 * f + 40 * (1 - f), 1) << y;
        EXPECT_NEAR(got.at(399 - y, 239 - 12)[0], 255 * f + 220 * (1 - f), 1) << y;
    }

    std::vector<Draw> sphere = {sphere_draw(&kSphereLight)};
    Picture lit = run(scene_of(sphere, rgba_word(0, 0, 0)));
    EXPECT_EQ(kdtest::scene_compare("S7-lit-sphere", lit, expected_screen(sphere, {0, 0, 0, 255}, 16777215), 1),
              "");
    // Brighter towards the light (window up and left) than away from it.
    const uint8_t *towards = lit.at(399 - 270, 239 - 70), *away = lit.at(399 - 150, 239 - 170);
    EXPECT_GT(towards[0], away[0] + 60);
}

TEST_F(PicaScene, TheScreenShownBySetBufferSwapOrByThePostedInfoIsTheSame) {
    Picture want = expected_screen(letter_f(kWhite), {0, 0, 0, 255}, 16777215);
    Scene posted = scene_of(letter_f(kWhite), rgba_word(0, 0, 0));
    EXPECT_EQ(kdtest::scene_compare("S2-letter-f-posted", run(posted), want), "");
    // Into another framebuffer, so the one taken before cannot stand in for it.
    Scene swapped = posted;
    swapped.buffer_swap = true;
    swapped.screen_address = kdtest::kSceneScreen2;
    EXPECT_EQ(kdtest::scene_compare("S2-letter-f-swapped", run(swapped), want), "");
    // And the posted info again, back at the first framebuffer.
    guest_zero_range(kdtest::kSceneScreen, 240 * 400 * 3);
    EXPECT_EQ(kdtest::scene_compare("S2-letter-f-posted-again", run(posted), want), "");
}

TEST_F(PicaScene, S8AListThatJumpsToASubList) {
    // The sub-list in FCRAM draws the box; the queued list sets the target and jumps.
    constexpr uint32_t kSubGuest = 0x14300000, kSubPhys = 0x20300000;
    PicaList sub;
    sub.draw_box({16, 48, 80, 304}, kGreen, kHalfW, kHalfH);
    guest_copy_to(kSubGuest, sub.words().data(), sub.size());
    Scene s = scene_of({}, rgba_word(0, 0, 0));
    s.lists.push_back(PicaList()
                          .target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, 240, 400, 0, 3)
                          .jump(0, kSubPhys, sub.size()));
    Picture got = run(s);
    guest_zero_range(kSubGuest, sub.size());
    Draw d;
    d.v = {{16, 48, 0, kGreen}, {80, 48, 0, kGreen}, {80, 304, 0, kGreen},
           {16, 48, 0, kGreen}, {80, 304, 0, kGreen}, {16, 304, 0, kGreen}};
    EXPECT_EQ(kdtest::scene_compare("S8-sub-list", got, expected_screen({d}, {0, 0, 0, 255}, 16777215)), "");
}

TEST_F(PicaScene, S9AFourHundredAndEightyByEightHundredTargetHalvedByTheTransfer) {
    Scene s;
    s.before.push_back(fill32(kdtest::kSceneColour, kdtest::kSceneColour + 480 * 800 * 4, rgba_word(0, 0, 0)));
    // An L: a tall bar and a foot, on even coordinates so halving keeps them sharp.
    PicaList l;
    l.target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, 480, 800, 0, 3);
    l.draw_box({100, 200, 140, 700}, kRed, 256, 512);
    l.target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, 480, 800, 0, 3);
    l.draw_box({100, 200, 400, 240}, kRed, 256, 512);
    s.lists.push_back(l);
    s.in_width = s.out_width = 480, s.in_height = s.out_height = 800; // the output size before halving
    s.transfer_extra = 2u << 24;
    Picture got = run(s);
    std::vector<uint8_t> window(240 * 400 * 4, 0);
    for (int y = 0; y < 400; y++)
        for (int x = 0; x < 240; x++) {
            bool on = (x >= 50 && x < 70 && y >= 100 && y < 350) || (x >= 50 && x < 200 && y >= 100 && y < 120);
            window[(static_cast<size_t>(y) * 240 + x) * 4] = on ? 255 : 0;
        }
    EXPECT_EQ(kdtest::scene_compare("S9-halved", got, kdtest::lcd_from_window(window, 400)), "");
}

TEST_F(PicaScene, S4EveryTextureFormatShowsItselfOneToOne) {
    static const char *kNames[14] = {"RGBA8", "RGB8", "RGB5A1", "RGB565", "RGBA4", "IA8",   "RG8",
                                     "I8",    "A8",   "IA4",    "I4",     "A4",    "ETC1", "ETC1A4"};
    for (uint32_t format = 0; format < 14; format++) {
        SCOPED_TRACE(kNames[format]);
        Texture t;
        ASSERT_TRUE(make_texture(format, &t)) << "etc1tool (package etc1tool) is needed";
        Picture got = run(texture_scene(format, t));
        EXPECT_EQ(kdtest::scene_compare(std::string("S4-") + kNames[format], got, texture_expected(t)), "");
    }
}

// The scenes drawn again, every screen and the guest colour and depth
// buffers behind it folded into one FNV-1a hash.
uint64_t all_scenes_hash(PicaScene &t) {
    auto quad = [](float x0, float y0, float x1, float y1, PicaColour c) {
        Draw d;
        d.v = {{x0, y0, 0, c}, {x1, y0, 0, c}, {x1, y1, 0, c}, {x0, y0, 0, c}, {x1, y1, 0, c}, {x0, y1, 0, c}};
        return d;
    };
    Draw shaded;
    shaded.v = {{0, 0, 0, kRed}, {239, 3, 0, kGreen}, {17.5f, 399, 0, kBlue}};
    Draw near, far;
    near.depth_test = far.depth_test = true;
    near.v = {{20, 40, 0.25f, kRed}, {200, 80, 0.25f, kRed}, {60, 300, 0.25f, kRed}};
    far.v = {{40, 200, 0.75f, kBlue}, {220, 120, 0.75f, kBlue}, {180, 380, 0.75f, kBlue}};
    Draw over = quad(40, 60, 200, 200, {1, 0, 0, 0.5f});
    over.blend = "";
    over.blend_regs = 0 | 0 << 8 | 6 << 16 | 7 << 20 | 1u << 24 | 0u << 28;
    Draw fan;
    fan.source = Source::kIndexed16;
    fan.topology = 2;
    fan.v = {{0, 0, 0, kWhite}, {110, 300.0625f, 0, kWhite}, {100.5f, 150.25f, 0, kRed},
             {180.75f, 350, 0, kBlue}, {200, 160, 0, kGreen}};
    fan.indices = {2, 4, 3, 1};
    std::vector<std::vector<Draw>> scenes = {letter_f(kWhite), {shaded}, {near, far}, {far, near},
                                             {quad(10, 10, 150, 250, kWhite), over}, {fan}, stencil_scene(),
                                             fog_scene(), {sphere_draw(&kSphereLight)}};
    uint64_t h = 1469598103934665603ull;
    auto fold_bytes = [&h](const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes)
            h = (h ^ b) * 1099511628211ull;
    };
    // The transfer carries no depth and no alpha: a thread count that
    // changed only those shows in the buffers themselves.
    auto fold = [&](const Picture &p) {
        fold_bytes(p.rgba);
        std::vector<uint8_t> buffer(240 * 400 * 4);
        for (uint32_t address : {kdtest::kSceneColour, kdtest::kSceneDepth}) {
            guest_copy_from(buffer.data(), address, buffer.size());
            fold_bytes(buffer);
        }
    };
    for (const auto &draws : scenes)
        fold(t.run(scene_of(draws, rgba_word(16, 32, 48))));
    // Textures: one of 32, one of 4 bits a texel and the compressed one with alpha.
    for (uint32_t format : {0u, 10u, 13u}) {
        Texture tex;
        if (!make_texture(format, &tex))
            return 0;
        fold(t.run(texture_scene(format, tex)));
    }
    return h;
}

TEST_F(PicaScene, TheSameBytesOnOneFourAndFifteenThreads) {
    // A threadsafe child runs the test again from the start: a fixed folder.
    // The parent's pid names it; the children inherit the variable.
    bool parent = std::getenv("KORDYN_TEST_HASH_RUN") == nullptr;
    if (parent)
        setenv("KORDYN_TEST_HASH_RUN", std::to_string(getpid()).c_str(), 1);
    std::string dir = std::string(KORDYN_BUILD_DIR) + "/test-pictures/threads-" + std::getenv("KORDYN_TEST_HASH_RUN");
    std::filesystem::create_directories(dir);
    auto path = [&](const char *threads) { return dir + "/hash-" + threads; };
    auto read = [](const std::string &p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *threads : {"1", "4", "15"}) {
        // The pool's size is fixed when it starts: each count in a process of its own.
        EXPECT_EXIT(
            {
                env_switch_test_override("TRV_GPU_THREADS", threads);
                uint64_t h = all_scenes_hash(*this);
                bool sized = gpu_pool_threads() == std::atoi(threads);
                std::ofstream(path(threads)) << h << (sized ? "" : " wrong size");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
    GTEST_FLAG_SET(death_test_style, style);
    std::string one = read(path("1"));
    EXPECT_NE(one, "");
    EXPECT_NE(one, "0") << "a texture could not be made (etc1tool)";
    EXPECT_EQ(read(path("4")), one);
    EXPECT_EQ(read(path("15")), one);
    if (parent) {
        unsetenv("KORDYN_TEST_HASH_RUN");
        std::filesystem::remove_all(dir);
    }
}

} // namespace
