// Scenes through the whole road to the screen: GX queue, the real GX thread,
// walker, draw dispatch, clipper and rasteriser, a display transfer and the
// framebuffer taken at VBlank, compared with analytic pictures and with the
// exact reference rasteriser of the test tree. Every shape is asymmetric so
// that a flip or a turn shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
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
        guest_zero_range(kdtest::kSceneLists, 0x100000);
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

// A vertex in window coordinates with its colour.
struct Vert {
    float x, y, depth;
    PicaColour c;
};

struct Draw {
    std::vector<Vert> v;
    uint32_t topology = 0;
    bool depth_test = false;
    const char *blend = nullptr; // JSON of the blend, else the flat state's
    uint32_t blend_regs = 0;
    uint32_t alpha_test = 0; // register 0x104
};

// The flat shader's state, the target, then the draw's registers and vertices.
PicaList draw_list(const Draw &d, uint32_t width = 240, uint32_t height = 400) {
    PicaList l;
    l.flat_state(kHalfW, kHalfH, 0, d.topology);
    l.target(kdtest::kSceneColourPhys, kdtest::kSceneDepthPhys, width, height, 0, 3);
    l.write(0x107, 0xF00);
    l.write(0x100, 0xE40000); // no blending unless asked
    if (d.depth_test) {
        l.write(0x114, 3).write(0x115, 3);
        l.write(0x107, 1 | 4 << 4 | 0xF00 | 1 << 12); // less, write
    }
    if (d.blend) {
        l.write(0x100, 0xE40100);
        l.write(0x101, d.blend_regs);
    }
    l.write(0x104, d.alpha_test);
    for (const Vert &v : d.v)
        l.immediate_vertex(v.x / kHalfW - 1, v.y / kHalfH - 1, -v.depth, 1, v.c);
    return l.end_immediate();
}

std::string json_of(const std::vector<Draw> &draws, const std::vector<uint8_t> &clear, double depth_clear,
                    uint32_t width = 240, uint32_t height = 400) {
    char buf[256];
    std::string s = "{\"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
                    ", \"clear\": [" + std::to_string(clear[0]) + "," + std::to_string(clear[1]) + "," +
                    std::to_string(clear[2]) + "," + std::to_string(clear[3]) + "]";
    std::snprintf(buf, sizeof buf, ", \"depth_clear\": %.17g, \"draws\": [", depth_clear);
    s += buf;
    for (size_t i = 0; i < draws.size(); i++) {
        const Draw &d = draws[i];
        std::snprintf(buf, sizeof buf, "%s{\"hw\": %.9g, \"hh\": %.9g, \"topology\": %u, ", i ? "," : "", kHalfW,
                      kHalfH, d.topology);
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
        s += "\"vertices\": [";
        for (size_t k = 0; k < d.v.size(); k++) {
            const Vert &v = d.v[k];
            std::snprintf(buf, sizeof buf, "%s[%.9g, %.9g, %.9g, 1, %.9g, %.9g, %.9g, %.9g]", k ? "," : "",
                          static_cast<double>(v.x / kHalfW - 1), static_cast<double>(v.y / kHalfH - 1),
                          static_cast<double>(-v.depth), v.c.r, v.c.g, v.c.b, v.c.a);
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
    for (const Draw &d : draws)
        s.lists.push_back(draw_list(d));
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
    Draw corner;
    corner.v = {tri[0], tri[1], tri[2]};
    struct Row {
        const char *name;
        Draw quad;
    } rows[3];
    rows[0].name = "S3-list";
    rows[0].quad.v = {q[0], q[1], q[2], q[0], q[2], q[3]};
    rows[1].name = "S3-strip";
    rows[1].quad.topology = 1;
    rows[1].quad.v = {q[0], q[1], q[3], q[2]};
    rows[2].name = "S3-fan";
    rows[2].quad.topology = 2;
    rows[2].quad.v = {q[0], q[1], q[2], q[3]};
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
    std::vector<std::vector<Draw>> scenes = {letter_f(kWhite), {shaded}, {near, far}, {far, near},
                                             {quad(10, 10, 150, 250, kWhite), over}};
    uint64_t h = 1469598103934665603ull;
    for (const auto &draws : scenes) {
        Picture p = t.run(scene_of(draws, rgba_word(16, 32, 48)));
        for (uint8_t b : p.rgba)
            h = (h ^ b) * 1099511628211ull;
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
    EXPECT_EQ(read(path("4")), one);
    EXPECT_EQ(read(path("15")), one);
    if (parent) {
        unsetenv("KORDYN_TEST_HASH_RUN");
        std::filesystem::remove_all(dir);
    }
}

} // namespace
