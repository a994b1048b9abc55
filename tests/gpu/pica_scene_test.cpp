// Scenes through the whole road to the screen: GX queue, the real GX thread,
// walker, draw dispatch, clipper and rasteriser, a display transfer and the
// framebuffer taken at VBlank, compared with analytic pictures and with the
// exact reference rasteriser of the test tree. Every shape is asymmetric so
// that a flip or a turn shows.
#include <gtest/gtest.h>

#include <unistd.h>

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

#include "gpu/gsp_support.h"
#include "gpu/pica_support.h"
#include "gpu/pica/gpu_pool.h"
#include "gpu/pica_sw/pica_sw.h"
#include "support/pica_scene.h"

namespace {

using kdtest::PicaColour;
using kdtest::PicaList;
using kdtest::Picture;
using kdtest::Scene;

// The viewport's half sizes: powers of two, so window coordinates on 1/16
// steps come back exactly from clip space (and through float24).
constexpr float kHalfW = 128, kHalfH = 256;

// Attribute buffers (FCRAM) of the draws that read them; indices after the vertices.
constexpr uint32_t kSceneData = 0x14500000, kSceneDataPhys = 0x20500000, kIndexOffset = 0x8000;

struct PicaScene : kdtest::GspTest {
    kdtest::GxDriver game;
    void SetUp() override {
        kdtest::GspTest::SetUp();
        ASSERT_EQ(guest_memory_reserve(), 0);
        pica_test_reset();
        env_switch_test_override("TRV_RENDERER", "sw");
        pica_vk_test_reset();
        pica_vk_select_renderer();
        guest_zero_range(kdtest::kSceneColour, 0x400000);
        game.bind();
        game.start();
    }
    void TearDown() override {
        guest_zero_range(kdtest::kSceneColour, 0x400000);
        // The lists, sub-lists, texture sources and attribute buffers (FCRAM).
        guest_zero_range(kdtest::kSceneLists, 0x400000);
        pica_test_reset();
        kdtest::GspTest::TearDown();
    }
    Picture run(const Scene &s) {
        std::string problem;
        Picture p = kdtest::scene_run(game, s, &problem);
        EXPECT_EQ(problem, "");
        return p;
    }
};

// RGBA8 fill word: bytes A, B, G, R in memory.
uint32_t rgba_word(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return uint32_t{r} << 24 | uint32_t{g} << 16 | uint32_t{b} << 8 | a;
}

GxCommand fill32(uint32_t start, uint32_t end, uint32_t value) {
    return kdtest::gx_fill(start, value, end, 0, 0, 0, 0x200);
}

// A vertex in window coordinates with its colour and, for lit draws, the
// normal quaternion.
struct Vert {
    float x, y, depth;
    PicaColour c;
    std::array<float, 4> q{};
};

// Where a draw's vertices come from: immediate mode, or an attribute buffer
// read in order or through 8- or 16-bit indices.
enum class Source { kImmediate, kArrays, kIndexed8, kIndexed16 };

// One directional light, diffuse and ambient, no tables.
struct Light {
    uint8_t global[3], diffuse[3], ambient[3];
    float dir[3];
};

struct Draw {
    std::vector<Vert> v;
    uint32_t topology = 0;
    bool depth_test = false;
    const char *blend = nullptr; // JSON of the blend, else the flat state's
    uint32_t blend_regs = 0;
    uint32_t alpha_test = 0; // register 0x104
    uint32_t stencil = 0, stencil_ops = 0; // registers 0x105 and 0x106
    uint32_t mask = 0xF;                   // colour write mask, red in bit 0
    uint32_t fog = 0, fog_colour = 0;      // registers 0x0E0 and 0x0E1
    std::vector<uint32_t> fog_lut;
    const Light *light = nullptr;
    Source source = Source::kImmediate;
    std::vector<uint16_t> indices; // into v, for the indexed sources
};

uint32_t light_colour(const uint8_t c[3]) { return uint32_t{c[0]} << 20 | uint32_t{c[1]} << 10 | c[2]; }

uint16_t half_of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint32_t e = bits >> 23 & 0xFF;
    return static_cast<uint16_t>((bits >> 16 & 0x8000) | (e ? (e - 112) << 10 : 0) | (bits >> 13 & 0x3FF));
}

// The pass-through shader's state, the target, then the draw's registers and vertices.
PicaList draw_list(const Draw &d, uint32_t data_at = kSceneData, uint32_t width = 240, uint32_t height = 400) {
    PicaList l;
    if (d.light)
        l.pass_state(kHalfW, kHalfH, {0x03020100, 0x0B0A0908, 0x07060504}, 0, d.topology);
    else
        l.flat_state(kHalfW, kHalfH, 0, d.topology);
    l.target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, width, height, 0, 3);
    l.write(0x107, d.mask << 8);
    l.write(0x100, 0xE40000); // no blending unless asked
    if (d.depth_test || d.stencil) {
        l.write(0x114, 3).write(0x115, 3);
        l.write(0x107, (d.depth_test ? 1 | 4 << 4 | 1 << 12 : 0) | d.mask << 8); // less, write
    }
    l.write(0x105, d.stencil).write(0x106, d.stencil_ops);
    if (d.blend) {
        l.write(0x100, 0xE40100);
        l.write(0x101, d.blend_regs);
    }
    l.write(0x104, d.alpha_test);
    if (!d.fog_lut.empty()) {
        l.write(0x0E6, 0);
        l.burst(0x0E8, d.fog_lut);
        l.write(0x0E1, d.fog_colour).write(0x0E0, d.fog);
    }
    if (d.light) {
        const Light &g = *d.light;
        l.write(0x08F, 1).write(0x1C6, 0).write(0x1C0, light_colour(g.global));
        l.write(0x1C2, 0).write(0x1C3, 9u << 4).write(0x1C4, 1u << 8 | 1u << 24).write(0x1D9, 0);
        l.burst(0x140, {0, 0, light_colour(g.diffuse), light_colour(g.ambient),
                        uint32_t{half_of(g.dir[1])} << 16 | half_of(g.dir[0]), half_of(g.dir[2])},
                true);
        l.write(0x149, 1);
        l.tev_stage(0, 0x00010001, 0, 0, 0, 0); // the primary colour
    }
    auto attributes = [&](const Vert &v) {
        std::vector<float> a = {v.x / kHalfW - 1, v.y / kHalfH - 1, -v.depth, 1, v.c.r, v.c.g, v.c.b, v.c.a};
        if (d.light)
            a.insert(a.end(), v.q.begin(), v.q.end());
        return a;
    };
    if (d.source == Source::kImmediate) {
        for (const Vert &v : d.v) {
            std::vector<float> a = attributes(v);
            for (size_t k = 0; k < a.size(); k += 4)
                l.immediate_attribute(a[k], a[k + 1], a[k + 2], a[k + 3]);
        }
        return l.end_immediate();
    }
    // Interleaved float vectors; the indices after them.
    std::vector<float> data;
    for (const Vert &v : d.v) {
        std::vector<float> a = attributes(v);
        data.insert(data.end(), a.begin(), a.end());
    }
    EXPECT_LE(data.size() * 4, kIndexOffset) << "the vertices run into the indices";
    guest_copy_to(data_at, data.data(), data.size() * 4);
    uint32_t n = d.light ? 3 : 2;
    l.attribute_buffers(kSceneDataPhys + (data_at - kSceneData), (1u << (4 * n)) - 1, (n - 1) << 28,
                        {{0, n == 3 ? 0x210u : 0x10u, 16 * n << 16 | n << 28}});
    if (d.source == Source::kArrays)
        return l.draw_arrays(static_cast<uint32_t>(d.v.size()));
    bool wide = d.source == Source::kIndexed16;
    std::vector<uint8_t> raw;
    for (uint16_t i : d.indices) {
        raw.push_back(static_cast<uint8_t>(i));
        if (wide)
            raw.push_back(static_cast<uint8_t>(i >> 8));
    }
    guest_copy_to(data_at + kIndexOffset, raw.data(), raw.size());
    return l.draw_indexed(static_cast<uint32_t>(d.indices.size()), kIndexOffset, wide);
}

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

Scene scene_of(const std::vector<Draw> &draws, uint32_t clear, uint32_t depth_clear = 0x00FFFFFF) {
    Scene s;
    s.before.push_back(fill32(kdtest::kSceneColour, kdtest::kSceneColour + 240 * 400 * 4, clear));
    s.before.push_back(fill32(kdtest::kSceneDepth, kdtest::kSceneDepth + 240 * 400 * 4, depth_clear));
    // Each draw's attribute buffers in a place of their own.
    for (size_t i = 0; i < draws.size(); i++)
        s.lists.push_back(draw_list(draws[i], kSceneData + 0x10000 * static_cast<uint32_t>(i)));
    return s;
}

const PicaColour kRed{1, 0, 0, 1}, kGreen{0, 1, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};

// An "F" of three boxes as triangle pairs.
std::vector<Draw> letter_f(PicaColour c) {
    const float boxes[3][4] = {{40, 100, 56, 300}, {40, 284, 140, 300}, {40, 200, 110, 216}};
    std::vector<Draw> out;
    for (const auto &b : boxes) {
        Draw d;
        d.v = {{b[0], b[1], 0, c}, {b[2], b[1], 0, c}, {b[2], b[3], 0, c},
               {b[0], b[1], 0, c}, {b[2], b[3], 0, c}, {b[0], b[3], 0, c}};
        out.push_back(d);
    }
    return out;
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

// A stencil mask: an "L" and a small box write 1 into the stencil and
// nothing into the colour; a full quad then draws only where the stencil is
// not 1, and a second quad only inside the mask where its depth passes.
std::vector<Draw> stencil_scene() {
    auto quad = [](float x0, float y0, float x1, float y1, float depth, PicaColour c) {
        Draw d;
        d.v = {{x0, y0, depth, c}, {x1, y0, depth, c}, {x1, y1, depth, c},
               {x0, y0, depth, c}, {x1, y1, depth, c}, {x0, y1, depth, c}};
        return d;
    };
    // Always passes; reference 1, masks 0xFF; replace on pass.
    const uint32_t write_one = 1 | 1 << 4 | 0xFF << 8 | 1 << 16 | 0xFFu << 24, replace = 2u << 8;
    std::vector<Draw> out;
    for (Draw d : {quad(30, 60, 60, 330, 0.5f, kWhite), quad(30, 60, 200, 100, 0.5f, kWhite),
                   quad(150, 250, 190, 300, 0.5f, kWhite)}) {
        d.mask = 0;
        d.stencil = write_one;
        d.stencil_ops = replace;
        out.push_back(d);
    }
    Draw outside = quad(0, 0, 240, 400, 0.75f, {0.25f, 0.5f, 1, 1});
    outside.stencil = 1 | 3 << 4 | 0 << 8 | 1 << 16 | 0xFFu << 24; // not equal, no stencil writes
    Draw inside = quad(20, 40, 180, 320, 0.25f, kRed);
    inside.depth_test = true;
    inside.stencil = 1 | 2 << 4 | 0xFF << 8 | 1 << 16 | 0xFFu << 24; // equal; increment where it draws
    inside.stencil_ops = 0 | 0 << 4 | 3u << 8;
    // Inside the mask again: only where the stencil is 2 now, so where the red quad drew.
    Draw again = quad(0, 200, 240, 400, 0.125f, kGreen);
    again.stencil = 1 | 2 << 4 | 0 << 8 | 2 << 16 | 0xFFu << 24;
    out.push_back(outside);
    out.push_back(inside);
    out.push_back(again);
    return out;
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

// A fog table falling evenly from 1 at depth 0 to just below 0 at depth 1:
// entry i starts at 2047 - 16 i and adds -16 over the entry.
std::vector<uint32_t> fog_ramp_table() {
    std::vector<uint32_t> lut;
    for (uint32_t i = 0; i < 128; i++)
        lut.push_back((2047 - 16 * i) << 13 | (0x2000 - 16));
    return lut;
}

// A white right triangle fogged orange by its depth, which grows up the
// window, and a blue box whose depth grows to the right, fogged by 1 - z.
std::vector<Draw> fog_scene() {
    PicaColour cyan{0, 0.75f, 1, 1};
    Draw ramp;
    ramp.v = {{10, 0, 0, kWhite}, {230, 0, 0, kWhite}, {10, 400, 1, kWhite}};
    ramp.fog = 5;
    ramp.fog_colour = 220 | 120 << 8 | 40 << 16;
    ramp.fog_lut = fog_ramp_table();
    Draw flipped;
    flipped.v = {{130, 240, 0, cyan}, {230, 240, 1, cyan}, {230, 390, 1, cyan},
                 {130, 240, 0, cyan}, {230, 390, 1, cyan}, {130, 390, 0, cyan}};
    flipped.fog = 5 | 1 << 16;
    flipped.fog_colour = 40 | 40 << 8 | 40 << 16;
    flipped.fog_lut = fog_ramp_table();
    return {ramp, flipped};
}

// The front half of a sphere as an indexed list: rings of 16 vertices at
// polar angles k x 90 / 8 degrees round the centre, each with the
// quaternion that turns (0, 0, 1) into its normal.
Draw sphere_draw(const Light *light) {
    const float cx = 120, cy = 210, radius = 96;
    const int rings = 8, segments = 16;
    const double pi = std::acos(-1.0);
    Draw d;
    d.light = light;
    d.source = Source::kIndexed16;
    auto vertex = [&](double theta, double phi) {
        double nx = std::sin(theta) * std::cos(phi), ny = std::sin(theta) * std::sin(phi), nz = std::cos(theta);
        double qx = -ny, qy = nx, qw = 1 + nz, len = std::sqrt(qx * qx + qy * qy + qw * qw);
        // On 1/16 steps, for the exact reference.
        auto step = [](double v) { return static_cast<float>(std::round(v * 16) / 16); };
        Vert v{step(cx + radius * nx), step(cy + radius * ny), 0, kWhite};
        v.q = {static_cast<float>(qx / len), static_cast<float>(qy / len), 0, static_cast<float>(qw / len)};
        return v;
    };
    d.v.push_back(vertex(0, 0));
    for (int k = 1; k <= rings; k++)
        for (int j = 0; j < segments; j++)
            d.v.push_back(vertex(pi / 2 * k / rings, 2 * pi * j / segments));
    auto at = [&](int ring, int j) {
        return static_cast<uint16_t>(ring == 0 ? 0 : 1 + (ring - 1) * segments + j % segments);
    };
    for (int j = 0; j < segments; j++)
        d.indices.insert(d.indices.end(), {at(0, 0), at(1, j), at(1, j + 1)});
    for (int k = 1; k < rings; k++)
        for (int j = 0; j < segments; j++)
            d.indices.insert(d.indices.end(),
                             {at(k, j), at(k + 1, j), at(k + 1, j + 1), at(k, j), at(k + 1, j + 1), at(k, j + 1)});
    return d;
}

// Light from the window's upper left, in front: the lit side shows a flip or a turn.
const Light kSphereLight = {{10, 10, 10}, {200, 180, 120}, {20, 20, 40}, {-0.5f, 0.75f, 1}};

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

// A texture in each of the 14 formats, made here from the format table:
// its stored bytes, and the colours they must decode to, memory texel (x, y)
// at (y x width + x) x 4 (y counts rows as stored).
constexpr uint32_t kTexture = 0x1F300000, kTexturePhys = 0x18300000, kTextureSource = 0x14400000;
constexpr int kTexW = 32, kTexH = 24;

struct Texture {
    std::vector<uint8_t> bytes, rgba;
};

// Morton order inside an 8x8 tile: x bits at 0, 2, 4, y bits at 1, 3, 5.
uint32_t texel_index(uint32_t x, uint32_t y, uint32_t width) {
    uint32_t m = 0;
    for (int b = 0; b < 3; b++)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return (y & ~7u) * width + (x & ~7u) * 8 + m;
}

// Ramps that differ along x and y, and an alpha with a hard step.
std::array<uint8_t, 4> source_texel(int x, int y) {
    return {static_cast<uint8_t>(x * 8 + 3), static_cast<uint8_t>(255 - y * 10),
            static_cast<uint8_t>((x * y * 7) & 255), static_cast<uint8_t>(x < 8 ? 255 : (x * 5 + y * 9) & 255)};
}

bool make_texture(uint32_t format, Texture *t) {
    static const int kBits[12] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4};
    t->rgba.assign(kTexW * kTexH * 4, 0);
    if (format >= 12) {
        std::vector<uint8_t> rgb, blocks, decoded;
        for (int y = 0; y < kTexH; y++)
            for (int x = 0; x < kTexW; x++) {
                std::array<uint8_t, 4> c = source_texel(x, y);
                rgb.insert(rgb.end(), c.begin(), c.begin() + 3);
            }
        if (!kdtest::etc1tool_encode(rgb, kTexW, kTexH, &blocks, &decoded))
            return false;
        uint32_t block_bytes = format == 12 ? 8 : 16;
        t->bytes.assign(kTexW * kTexH / 16 * block_bytes, 0);
        for (int by = 0; by < kTexH / 4; by++)
            for (int bx = 0; bx < kTexW / 4; bx++) {
                // Tiles of four blocks: (x 0-3, y 0-3), (4-7, 0-3), (0-3, 4-7), (4-7, 4-7).
                uint32_t tile = static_cast<uint32_t>((by / 2) * (kTexW / 8) + bx / 2);
                uint32_t n = static_cast<uint32_t>((bx & 1) + 2 * (by & 1));
                uint8_t *dst = &t->bytes[(4 * tile + n) * block_bytes];
                const uint8_t *src = &blocks[static_cast<size_t>(by * (kTexW / 4) + bx) * 8];
                uint64_t alpha = 0;
                for (int p = 0; p < 16; p++) { // p = 4 x column + row
                    int x = bx * 4 + p / 4, y = by * 4 + p % 4;
                    uint64_t a4 = source_texel(x, y)[3] >> 4;
                    alpha |= a4 << (4 * p);
                    uint8_t *e = &t->rgba[static_cast<size_t>(y * kTexW + x) * 4];
                    const uint8_t *d = &decoded[static_cast<size_t>(y * kTexW + x) * 3];
                    e[0] = d[0], e[1] = d[1], e[2] = d[2];
                    e[3] = format == 12 ? 255 : static_cast<uint8_t>(a4 * 17);
                }
                if (format == 13) {
                    for (int k = 0; k < 8; k++)
                        dst[k] = static_cast<uint8_t>(alpha >> (8 * k));
                    dst += 8;
                }
                // The published block is big-endian; the PICA reads it as a little-endian word.
                for (int k = 0; k < 8; k++)
                    dst[k] = src[7 - k];
            }
        return true;
    }
    int bits = kBits[format];
    t->bytes.assign(static_cast<size_t>(kTexW * kTexH * bits / 8), 0);
    for (int y = 0; y < kTexH; y++)
        for (int x = 0; x < kTexW; x++) {
            std::array<uint8_t, 4> c = source_texel(x, y);
            uint32_t r = c[0], g = c[1], b = c[2], a = c[3];
            uint32_t word = 0, i4 = r >> 4, a4 = a >> 4;
            std::array<uint32_t, 4> want{};
            switch (format) {
            case 0: word = a | b << 8 | g << 16 | r << 24, want = {r, g, b, a}; break;
            case 1: word = b | g << 8 | r << 16, want = {r, g, b, 255}; break;
            case 2:
                word = (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | (a >= 128 ? 1 : 0);
                want = {(r >> 3) * 255 / 31, (g >> 3) * 255 / 31, (b >> 3) * 255 / 31, a >= 128 ? 255u : 0u};
                break;
            case 3:
                word = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
                want = {(r >> 3) * 255 / 31, (g >> 2) * 255 / 63, (b >> 3) * 255 / 31, 255};
                break;
            case 4:
                word = (r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | a4;
                want = {(r >> 4) * 17, (g >> 4) * 17, (b >> 4) * 17, a4 * 17};
                break;
            case 5: word = a | r << 8, want = {r, r, r, a}; break;
            case 6: word = g | r << 8, want = {r, g, 0, 255}; break;
            case 7: word = r, want = {r, r, r, 255}; break;
            case 8: word = a, want = {0, 0, 0, a}; break;
            case 9: word = i4 << 4 | a4, want = {i4 * 17, i4 * 17, i4 * 17, a4 * 17}; break;
            case 10: word = i4, want = {i4 * 17, i4 * 17, i4 * 17, 255}; break;
            default: word = a4, want = {0, 0, 0, a4 * 17}; break;
            }
            uint32_t index = texel_index(static_cast<uint32_t>(x), static_cast<uint32_t>(y), kTexW);
            if (bits == 4) {
                // An odd index is the high nibble.
                t->bytes[index / 2] |= static_cast<uint8_t>(word << (index & 1 ? 4 : 0));
            } else {
                for (int k = 0; k < bits / 8; k++)
                    t->bytes[index * static_cast<uint32_t>(bits / 8) + static_cast<uint32_t>(k)] =
                        static_cast<uint8_t>(word >> (8 * k));
            }
            for (int k = 0; k < 4; k++)
                t->rgba[static_cast<size_t>(y * kTexW + x) * 4 + static_cast<size_t>(k)] =
                    static_cast<uint8_t>(want[static_cast<size_t>(k)]);
        }
    return true;
}

// The texture drawn 1:1 twice with nearest sampling, its colour at window
// (16, 40) and its alpha as grey beside it; the texture is copied into VRAM
// by a GX DMA from where the game left it.
constexpr int kColourQuadX = 16, kAlphaQuadX = 16 + kTexW + 24, kQuadY = 40;

Scene texture_scene(uint32_t format, const Texture &t) {
    guest_copy_to(kTextureSource, t.bytes.data(), t.bytes.size());
    Scene s = scene_of({}, rgba_word(0, 0, 64));
    s.before.push_back(kdtest::gx_dma(kTextureSource, kTexture, static_cast<uint32_t>(t.bytes.size())));
    PicaList l;
    l.pass_state(kHalfW, kHalfH, {0x03020100, 0x0B0A0908, 0x1F1F0D0C});
    l.target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, 240, 400, 0, 3);
    l.write(0x107, 0xF00).write(0x100, 0xE40000);
    l.write(0x080, 1).write(0x082, uint32_t{kTexW} << 16 | kTexH).write(0x083, 0);
    l.write(0x085, kTexturePhys / 8).write(0x08E, format);
    for (int quad = 0; quad < 2; quad++) {
        // Colour: texture 0's rgb and alpha; alpha: its alpha in all three.
        l.tev_stage(0, 0x00030003, quad == 0 ? 0u : 2u, 0, 0, 0);
        float x0 = quad == 0 ? kColourQuadX : kAlphaQuadX, x1 = x0 + kTexW, y0 = kQuadY, y1 = kQuadY + kTexH;
        const float corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x1, y1, 1, 1},
                                     {x0, y0, 0, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
        for (const auto &c : corners) {
            l.immediate_attribute(c[0] / kHalfW - 1, c[1] / kHalfH - 1, 0, 1);
            l.immediate_attribute(1, 1, 1, 1);
            l.immediate_attribute(c[2], c[3], 0, 1);
        }
        l.end_immediate();
    }
    s.lists.push_back(l);
    return s;
}

// Window pixel (x0 + i, y0 + j) shows the texel at t = (j + 0.5) / height:
// memory row height - 1 - j.
Picture texture_expected(const Texture &t) {
    std::vector<uint8_t> window(240 * 400 * 4, 0);
    for (size_t p = 0; p < window.size(); p += 4)
        window[p + 2] = 64, window[p + 3] = 255;
    for (int j = 0; j < kTexH; j++)
        for (int i = 0; i < kTexW; i++) {
            const uint8_t *e = &t.rgba[static_cast<size_t>((kTexH - 1 - j) * kTexW + i) * 4];
            uint8_t *c = &window[(static_cast<size_t>(kQuadY + j) * 240 + static_cast<size_t>(kColourQuadX + i)) * 4];
            uint8_t *a = &window[(static_cast<size_t>(kQuadY + j) * 240 + static_cast<size_t>(kAlphaQuadX + i)) * 4];
            c[0] = e[0], c[1] = e[1], c[2] = e[2];
            a[0] = a[1] = a[2] = e[3];
        }
    return kdtest::lcd_from_window(window, 400);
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

// The scenes drawn again, every screen folded into one FNV-1a hash.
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
    auto fold = [&h](const Picture &p) {
        for (uint8_t b : p.rgba)
            h = (h ^ b) * 1099511628211ull;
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
