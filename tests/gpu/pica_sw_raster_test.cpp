// The clipper and the rasteriser on hand-built vertices and registers, read
// back through a decoder of the tiled layout written here from the format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/pica_sw_internal.h"
#include "gpu/pica_sw/sw_shader.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"

namespace {

// The buffers are 2 MiB apart, and TearDown clears the first 1 MiB of each, so a test that writes
// elsewhere has to clean up after itself.
constexpr uint32_t kColour = 0x1F000000, kDepth = 0x1F200000; // VRAM
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Morton order inside an 8x8 tile: x bits at 0, 2, 4 and the bottom-first
// row's bits at 1, 3, 5.
uint32_t tiled(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // Rows are counted from the top in memory, so window row 0 is the last one. For (0, 0) in 240
    // x 400, r is 399: 49 whole tile rows of 8 x 240 pixels make 94080, and row 7 inside the tile
    // sets bits 1, 3 and 5, 42 more, which gives 94122.
    uint32_t r = h - 1 - y;
    uint32_t m = 0;
    for (int b = 0; b < 3; b++)
        m |= ((x >> b) & 1) << (2 * b) | ((r >> b) & 1) << (2 * b + 1);
    // The result counts pixels, not bytes, and the width has to be a multiple of 8 for the tile
    // rows to line up.
    return (r / 8) * 8 * w + (x / 8) * 64 + m;
}

SwVertex clip_vertex(float x, float y, float z, float w) {
    SwVertex v{};
    v.position[0] = x, v.position[1] = y, v.position[2] = z, v.position[3] = w;
    v.colour[3] = 1;
    return v;
}

// A window-space vertex (q = 1) with a colour.
SwVertex win(float x, float y, float z = 0.5f, float r = 1, float g = 1, float b = 1, float a = 1) {
    // The rasteriser takes 1/w in position[3] and attributes already multiplied by it. With q = 1
    // the colours can be given as they are.
    SwVertex v = clip_vertex(x, y, z, 1);
    v.colour[0] = r, v.colour[1] = g, v.colour[2] = b, v.colour[3] = a;
    return v;
}

// A copy of the running totals in g_sw_stats. Those keep growing over a test, so the tests take a
// snapshot before and after a draw and compare the difference.
struct Counters {
    uint64_t tris, drawn, clipped[7], covered, zfail, afail, written;
};
Counters counters() {
    Counters c{};
    c.tris = g_sw_stats.tris, c.drawn = g_sw_stats.drawn;
    for (int i = 0; i < 7; i++)
        c.clipped[i] = g_sw_stats.clipped[i];
    c.covered = g_sw_stats.covered, c.zfail = g_sw_stats.zfail, c.afail = g_sw_stats.afail;
    c.written = g_sw_stats.written;
    return c;
}

struct PicaSwRaster : testing::Test {
    // Kept equal to the bound target by target(), because pixel() and depth_pixel() compute
    // addresses from them.
    uint32_t width = 16, height = 16;
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        pica_test_reset();
        pica_sw_test_reset();
        g_sw_triangles.count = 0;
        target(16, 16, 0, 3);
        g_pica.regs[0x113] = 0xF;
        g_pica.regs[0x107] = 0xF00; // all colour channels
    }
    void TearDown() override {
        // Guest memory outlives the fixture, and many tests read a zero byte as "not drawn".
        std::memset(guest_base + kColour, 0, 0x100000);
        std::memset(guest_base + kDepth, 0, 0x100000);
        // Only the count goes back to 0. The storage and its capacity stay for later tests, which
        // is why the growth test needs a process of its own.
        g_sw_triangles.count = 0;
        // Switched off here as well, so that a test that ends early cannot make the clipper fail
        // in the next one.
        pica_sw_clip_test_fail_growth(false);
        env_switch_test_clear();
        pica_sw_test_reset();
        pica_test_reset();
    }
    void target(uint32_t w, uint32_t h, uint32_t colour_format, uint32_t depth_format, uint32_t depth = kDepth) {
        width = w, height = h;
        // Binds the target and derives the per-draw state from it. Tests change registers
        // afterwards without preparing again, so the rasteriser has to read those at draw time;
        // the cull mode and the draw number live in g_sw_draw and are set there directly.
        g_pica_draw_target = {0, colour_format, depth_format, kColour, depth, w, h};
        pica_sw_prepare_draw();
    }
    // Viewport of the target's size, depth z' = z.
    void viewport() {
        g_pica.regs[0x041] = 0x3F0000 | 0; // set below
        // Float24 has one sign bit, seven exponent bits with bias 63 and 16 mantissa bits. For 8.0
        // the exponent 130 becomes 66 and the result is 0x420000; -1.0 gives 0xBF0000. Exponents
        // that do not fit are not checked.
        auto f24 = [](float v) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            uint32_t sign = bits >> 31, exp = bits >> 23 & 0xFF, man = bits & 0x7FFFFF;
            // Zero and denormals become a signed zero; rebiasing their exponent field would wrap
            // below zero.
            if (exp == 0)
                return sign << 23;
            return sign << 23 | (exp - 127 + 63) << 16 | man >> 7;
        };
        g_pica.regs[0x041] = f24(static_cast<float>(width) / 2);
        g_pica.regs[0x043] = f24(static_cast<float>(height) / 2);
        // Visible clip z runs from 0 down to -w, so a scale of -1 with offset 0 gives window
        // depths from 0 to 1.
        g_pica.regs[0x04D] = f24(-1.0f);
        g_pica.regs[0x04E] = f24(0.0f);
    }
    void draw(const SwVertex &a, const SwVertex &b, const SwVertex &c) {
        SwTriangle t{{a, b, c}};
        // Slice 0 of 1 covers all the rows. The triangle goes straight to the rasteriser, past the
        // clipper, so its vertices are window coordinates.
        pica_sw_raster_triangle(t, 0, 1);
    }
    uint8_t *pixel(uint32_t x, uint32_t y, uint32_t bytes) {
        return guest_base + kColour + static_cast<uint64_t>(tiled(x, y, width, height)) * bytes;
    }
    uint8_t *depth_pixel(uint32_t x, uint32_t y, uint32_t bytes) {
        return guest_base + kDepth + static_cast<uint64_t>(tiled(x, y, width, height)) * bytes;
    }
    // Red byte of RGBA8 pixels, row by row from the top, '#' for nonzero.
    std::string red_rows() {
        std::string s;
        for (uint32_t y = height; y-- > 0;) {
            // RGBA8 is stored as alpha, blue, green, red, which puts red in byte 3. Rows are
            // emitted from the highest y down so that the text looks like the picture.
            for (uint32_t x = 0; x < width; x++)
                s += pixel(x, y, 4)[3] ? '#' : '.';
            s += '\n';
        }
        return s;
    }
    void full_quad(float z, float r, float g, float b, float a) {
        float w = static_cast<float>(width), h = static_cast<float>(height);
        draw(win(0, 0, z, r, g, b, a), win(w, 0, z, r, g, b, a), win(w, h, z, r, g, b, a));
        draw(win(0, 0, z, r, g, b, a), win(w, h, z, r, g, b, a), win(0, h, z, r, g, b, a));
    }
};

TEST_F(PicaSwRaster, TiledAddressingStartsFromTheBottomRow) {
    EXPECT_EQ(sw_pixel_number(0, 0, 240, 400), 94122u);
    // Steps of 7 and 5 share no factor with 8, so the samples pass through all 64 positions inside
    // a tile.
    for (uint32_t y = 0; y < 400; y += 7)
        for (uint32_t x = 0; x < 240; x += 5)
            ASSERT_EQ(sw_pixel_number(x, y, 240, 400), tiled(x, y, 240, 400)) << x << "," << y;
}

TEST_F(PicaSwRaster, AnAsymmetricTriangleLandsRightSideUp) {
    // A right triangle in the lower-left corner, its right angle at (0, 0):
    // window y grows upwards, row 0 is the bottom row.
    draw(win(0, 0), win(8, 0), win(0, 8));
    // The hypotenuse passes through pixel centres, as in 7.5 + 0.5 = 8, and those pixels are
    // drawn: row 0 gets 8 pixels, row 7 gets 1, and together they make 36.
    EXPECT_EQ(red_rows(), "................\n"
                          "................\n"
                          "................\n"
                          "................\n"
                          "................\n"
                          "................\n"
                          "................\n"
                          "................\n"
                          "#...............\n"
                          "##..............\n"
                          "###.............\n"
                          "####............\n"
                          "#####...........\n"
                          "######..........\n"
                          "#######.........\n"
                          "########........\n");
}

TEST_F(PicaSwRaster, PixelsOnASharedEdgeBelongToBothTriangles) {
    // The diagonal x + y = 8 passes through pixel centres (x + 0.5, 7.5 - x).
    draw(win(0, 0, 0.5f, 1, 0, 0), win(8, 0, 0.5f, 1, 0, 0), win(0, 8, 0.5f, 1, 0, 0));
    // Taken after the first triangle, so the 36 counts the second one alone.
    Counters before = counters();
    draw(win(8, 0, 0.5f, 0, 1, 0), win(8, 8, 0.5f, 0, 1, 0), win(0, 8, 0.5f, 0, 1, 0));
    Counters after = counters();
    EXPECT_EQ(after.covered - before.covered, 36u); // 28 inside plus the 8 on the edge
    for (uint32_t x = 0; x < 8; x++)
        EXPECT_EQ(pixel(x, 7 - x, 4)[2], 255) << x; // green drawn over the edge pixels
    // A pixel inside the first triangle only: it must still be pure red, which shows that the
    // second draw stayed on its side of the diagonal.
    EXPECT_EQ(pixel(0, 0, 4)[3], 255);
    EXPECT_EQ(pixel(0, 0, 4)[2], 0);
}

TEST_F(PicaSwRaster, ZeroAreaAndCullingDrawNothing) {
    struct Row {
        const char *name;
        uint32_t cull;
        bool flip;
        uint64_t covered;
    } rows[] = {
        {"no culling, positive", 0, false, 36}, {"no culling, negative", 0, true, 36},
        {"mode 1 drops positive", 1, false, 0}, {"mode 1 keeps negative", 1, true, 36},
        {"mode 2 drops negative", 2, true, 0},  {"mode 2 keeps positive", 2, false, 36},
        {"mode 3 draws both", 3, true, 36},
    };
    for (const Row &r : rows) {
        // Written past the registers, straight into the prepared draw state, and so in force until
        // it is set again. That is why it goes back to 0 before the next check.
        g_sw_draw.cull_mode = r.cull;
        Counters before = counters();
        if (r.flip)
            draw(win(0, 0), win(0, 8), win(8, 0));
        else
            draw(win(0, 0), win(8, 0), win(0, 8));
        EXPECT_EQ(counters().covered - before.covered, r.covered) << r.name;
    }
    g_sw_draw.cull_mode = 0;
    Counters before = counters();
    // Three points on the line y = x: the area is zero, and no pixel counts as covered even though
    // the line runs through pixel centres.
    draw(win(0, 0), win(4, 4), win(8, 8));
    EXPECT_EQ(counters().covered, before.covered);
}

TEST_F(PicaSwRaster, TheScissorIsInclusiveAndClampedToTheTarget) {
    target(400, 16, 0, 3);
    g_pica.regs[0x065] = 1;
    // Each corner holds x in the low half and y in the high half. The right edge of 500 lies past
    // the 400-pixel target and is cut to 399, which leaves 10 columns by 2 rows.
    g_pica.regs[0x066] = 390 | 2 << 16;
    g_pica.regs[0x067] = 500 | 3 << 16;
    Counters before = counters();
    // Large enough to cover the whole target, so the scissor alone decides what is drawn.
    draw(win(-100, -100), win(1000, -100), win(-100, 1000));
    // x 390-399, y 2-3.
    EXPECT_EQ(counters().covered - before.covered, 20u);
    EXPECT_EQ(pixel(399, 3, 4)[3], 255);
    EXPECT_EQ(pixel(389, 3, 4)[3], 0);
    EXPECT_EQ(pixel(395, 4, 4)[3], 0);
}

TEST_F(PicaSwRaster, NonFiniteOrHugeWindowCoordinatesAreSafe) {
    Counters before = counters();
    draw(win(kNaN, 0), win(8, 0), win(0, 8));
    draw(win(kInf, 0), win(8, 0), win(0, 8));
    EXPECT_EQ(counters().covered, before.covered);
    // These coordinates are huge but finite, so the triangle is drawn, limited to the 16 x 16 =
    // 256 pixels of the target.
    draw(win(-1e30f, -1e30f), win(1e30f, -1e30f), win(-1e30f, 1e30f));
    EXPECT_EQ(counters().covered - before.covered, 256u);
}

TEST_F(PicaSwRaster, WritesEachColourFormatInItsLayout) {
    // Components are rounded to the nearest step: 0.498 x 255 + 0.5 = 127.49 is stored as 127. In
    // format 2 the fields 31, 16, 8 and 1 pack to 0xFC11, which lies in memory as 0x11, 0xFC. The
    // two alphas of that format sit on either side of its one-bit threshold.
    struct Row {
        uint32_t format;
        float r, g, b, a;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {0, 1.0f, 0.5f, 0.25f, 0.498f, {127, 64, 128, 255}},
        {1, 1.0f, 0.5f, 0.25f, 1, {64, 128, 255}},              // B, G, R
        {2, 1.0f, 0.5f, 0.25f, 0.5f, {0x11, 0xFC}},              // 31, 16, 8, alpha 1
        {2, 1.0f, 0.5f, 0.25f, 0.498f, {0x10, 0xFC}},            // alpha 0
        {3, 1.0f, 0.5f, 0.25f, 1, {0x08, 0xFC}},                 // 31, 32, 8
        {4, 1.0f, 0.5f, 0.25f, 0.5f, {0x48, 0xF8}},              // 15, 8, 4, 8
    };
    for (const Row &r : rows) {
        uint32_t bytes = static_cast<uint32_t>(r.bytes.size());
        // The format decides the bytes per pixel, so the target is bound again for each row, and
        // the buffer is cleared afterwards because the next format reads the same addresses
        // differently.
        target(16, 16, r.format, 3);
        draw(win(0, 0, 0.5f, r.r, r.g, r.b, r.a), win(8, 0, 0.5f, r.r, r.g, r.b, r.a),
             win(0, 8, 0.5f, r.r, r.g, r.b, r.a));
        std::vector<uint8_t> got(pixel(1, 1, bytes), pixel(1, 1, bytes) + bytes);
        EXPECT_EQ(got, r.bytes) << "format " << r.format << " alpha " << r.a;
        std::memset(guest_base + kColour, 0, 4096);
    }
}

TEST_F(PicaSwRaster, AlphaTestAtTheReference) {
    // The comparison uses the rounded 8-bit alpha: 0.5 becomes 128 and passes, 0.498 becomes 127
    // and fails.
    g_pica.regs[0x104] = 1 | 6 << 4 | 127 << 8; // greater than 127
    Counters before = counters();
    draw(win(0, 0, 0.5f, 1, 1, 1, 0.5f), win(8, 0, 0.5f, 1, 1, 1, 0.5f), win(0, 8, 0.5f, 1, 1, 1, 0.5f));
    Counters mid = counters();
    EXPECT_EQ(mid.written - before.written, 36u);
    EXPECT_EQ(mid.afail, before.afail);
    // Drawn in a different corner of the target, so the pixels written before play no part.
    draw(win(8, 8, 0.5f, 1, 1, 1, 0.498f), win(16, 8, 0.5f, 1, 1, 1, 0.498f), win(8, 16, 0.5f, 1, 1, 1, 0.498f));
    Counters after = counters();
    EXPECT_EQ(after.written, mid.written);
    EXPECT_EQ(after.afail - mid.afail, 36u);
}

TEST_F(PicaSwRaster, EarlyDepthTestFailsEqualDepthBeforeTheAlphaTest) {
    g_pica.regs[0x114] = 3;
    g_pica.regs[0x115] = 3;
    g_pica.regs[0x06D] = 1;
    g_pica.regs[0x107] = 1 | 4 << 4 | 0xF00 | 1 << 12; // less, write depth
    g_pica.regs[0x104] = 1 | 0 << 4;                   // alpha: never
    target(16, 16, 0, 2);                              // D24, so no stencil
    // A depth of 0x800000 / 16777215 is stored as this same number, so the "less" test compares
    // equal values and fails.
    uint32_t stored = 0x800000;                        // depth 0.50000003
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++)
            std::memcpy(depth_pixel(x, y, 3), &stored, 3);
    float z = static_cast<float>(0x800000) / 16777215.0f;
    Counters before = counters();
    draw(win(0, 0, z), win(8, 0, z), win(0, 8, z));
    Counters after = counters();
    // The alpha test would reject these pixels too. Only the order of the tests puts all 36 under
    // zfail and leaves afail alone.
    EXPECT_EQ(after.zfail - before.zfail, 36u);
    EXPECT_EQ(after.afail, before.afail);
    // Nearer passes depth and then fails alpha: nothing written.
    draw(win(0, 0, 0.25f), win(8, 0, 0.25f), win(0, 8, 0.25f));
    // The nearer triangle shows the other half: it gets past the depth test, and then the alpha
    // test takes the 36 pixels.
    EXPECT_EQ(counters().afail - after.afail, 36u);
    EXPECT_EQ(pixel(1, 1, 4)[3], 0);
}

TEST_F(PicaSwRaster, DepthFormatsAndTheStencilByte) {
    g_pica.regs[0x114] = 3;
    g_pica.regs[0x115] = 3;
    g_pica.regs[0x06D] = 1;
    g_pica.regs[0x107] = 1 | 1 << 4 | 0xF00 | 1 << 12; // always, write depth
    struct Row {
        uint32_t format;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {0, {0x00, 0x40}},             // 0.25 x 65535 + 0.5 = 16384.25
        {1, {0x00, 0x00, 0x40}},       // 0.25 x 16777215 + 0.5 = 4194304.25
        {3, {0x00, 0x00, 0x40, 0xAB}}, // byte 3 left alone
    };
    for (const Row &r : rows) {
        target(16, 16, 0, r.format);
        uint32_t bytes = static_cast<uint32_t>(r.bytes.size());
        // Puts a known stencil value beside the depth, so that a write of all four bytes would be
        // noticed.
        if (r.format == 3)
            depth_pixel(1, 1, 4)[3] = 0xAB;
        draw(win(0, 0, 0.25f), win(8, 0, 0.25f), win(0, 8, 0.25f));
        std::vector<uint8_t> got(depth_pixel(1, 1, bytes), depth_pixel(1, 1, bytes) + bytes);
        EXPECT_EQ(got, r.bytes) << "format " << r.format;
        std::memset(guest_base + kDepth, 0, 4096);
    }
}

// The stored value of depth d by the format's rule, exact: d x 2^24 needs
// 48 bits, so the products are exact in double.
uint32_t stored_depth(double d, uint32_t format) {
    // Scale, add a half and floor: 0.75 in 24 bits is 12582911.25 + 0.5, stored as 12582911.
    return static_cast<uint32_t>(std::floor(d * (format == 0 ? 65535.0 : 16777215.0) + 0.5));
}

// Window-space pixels whose centre lies inside or on the edges of a
// triangle with vertices on 1/16 steps, from edge functions in integers at
// 32 steps a pixel.
std::vector<bool> covered_pixels(const SwTriangle &t, uint32_t w, uint32_t h) {
    // Exact integers avoid rounding in the reference itself: a vertex at 21.0625 becomes 674, and
    // the centre of pixel x is 32x + 16.
    int64_t px[3], py[3];
    for (int k = 0; k < 3; k++) {
        px[k] = std::lround(t.v[k].position[0] * 32);
        py[k] = std::lround(t.v[k].position[1] * 32);
    }
    auto edge = [&](int i, int j, int64_t X, int64_t Y) { return (px[i] - X) * (py[j] - Y) - (py[i] - Y) * (px[j] - X); };
    std::vector<bool> out(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            int64_t X = x * 32 + 16, Y = y * 32 + 16;
            int64_t e0 = edge(1, 2, X, Y), e1 = edge(2, 0, X, Y), e2 = edge(0, 1, X, Y);
            // Both sign patterns are accepted, so the winding does not matter, and a zero counts
            // as inside, which matches the rasteriser's rule for pixels on an edge.
            out[static_cast<size_t>(y) * w + x] = (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
        }
    return out;
}

TEST_F(PicaSwRaster, AFlatTriangleWritesItsExactDepthOnEveryPixel) {
    g_pica.regs[0x114] = 3;
    g_pica.regs[0x115] = 3;
    g_pica.regs[0x107] = 1 | 1 << 4 | 0xF00 | 1 << 12; // always, write depth
    // 0x1.388038p-1 x 65535 is 39999.499: a float product rounds it up to
    // 39999.5 and the write to 40000.
    const float kNearHalf = 0x1.388038p-1f;
    struct Row {
        const char *what;
        uint32_t format;
        // q is 1/w, so q = 0.5 with by_w doubles the depth, 0.3 to 0.6. The last row has q = 0.25
        // without by_w, and there q must not touch the depth.
        float z, q;
        bool by_w; // register 0x06D bit 0 clear: depth times w
        double depth;
    } rows[] = {
        {"D16 just below a half unit", 0, kNearHalf, 1, false, kNearHalf},
        {"D16 times w of 1", 0, 0.3f, 1, true, 0.3f},
        {"D24 at 0.75", 1, 0.75f, 1, false, 0.75f},
        {"D24 at 0.3, times w of 1", 2, 0.3f, 1, true, 0.3f},
        {"D24 at 0.3 times w of 2", 1, 0.3f, 0.5f, true, 2.0 * 0.3f},
        {"D24S8 at 0.05", 3, 0.05f, 1, false, 0.05f},
        {"D24S8 just below a half unit of D16", 3, kNearHalf, 0.25f, false, kNearHalf},
    };
    // Asymmetric, each winding: the second is the first's mirror image in time.
    const float tri[3][2] = {{1.5f, 2.25f}, {21.0625f, 4.5f}, {6.75f, 14.875f}};
    for (const Row &r : rows)
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (reversed ? ", reversed" : ""));
            target(24, 16, 0, r.format);
            g_pica.regs[0x06D] = r.by_w ? 0 : 1;
            uint32_t bytes = r.format == 0 ? 2 : r.format == 3 ? 4 : 3;
            // A background that is not zero shows a stray write outside the triangle. Four bytes a
            // pixel cover the largest format.
            std::memset(guest_base + kDepth, 0xA5, 24 * 16 * 4);
            SwTriangle t;
            for (int k = 0; k < 3; k++) {
                // Taking the vertices backwards reverses the winding, and the expected pixels and
                // depth stay the same.
                t.v[k] = win(tri[reversed ? 2 - k : k][0], tri[reversed ? 2 - k : k][1], r.z);
                t.v[k].position[3] = r.q;
            }
            pica_sw_raster_triangle(t, 0, 1);
            std::vector<bool> inside = covered_pixels(t, 24, 16);
            uint32_t want = stored_depth(r.depth, r.format), drawn = 0, wrong = 0;
            std::string first;
            for (uint32_t y = 0; y < 16; y++)
                for (uint32_t x = 0; x < 24; x++) {
                    const uint8_t *p = depth_pixel(x, y, bytes);
                    uint32_t got = p[0] | p[1] << 8 | (bytes > 2 ? p[2] << 16 : 0);
                    uint32_t clear = bytes == 2 ? 0xA5A5 : 0xA5A5A5;
                    bool in = inside[y * 24 + x];
                    drawn += in;
                    // Pixels inside must hold the exact value and pixels outside the background;
                    // with D24S8 the stencil byte must survive in both.
                    if (got != (in ? want : clear) || (bytes == 4 && p[3] != 0xA5)) {
                        if (!wrong++)
                            first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got);
                    }
                }
            EXPECT_EQ(wrong, 0u) << "want " << want << ", the first at " << first;
            // Guards against a reference that covers nothing, which would let an empty drawing
            // pass.
            EXPECT_GT(drawn, 80u);
        }
}

TEST_F(PicaSwRaster, StencilOperationsOnD24S8) {
    g_pica.regs[0x114] = 3;
    g_pica.regs[0x115] = 3;
    struct Row {
        const char *name;
        uint32_t op;
        uint8_t stored, want;
    } rows[] = {
        {"increment stays at 255", 3, 255, 255}, {"increment with wrap", 6, 255, 0},
        {"decrement stays at 0", 4, 0, 0},       {"decrement with wrap", 7, 0, 255},
        {"replace", 2, 9, 0x5A},                 {"invert", 5, 0x0F, 0xF0},
        {"zero", 1, 77, 0},                      {"keep", 0, 77, 77},
    };
    for (const Row &r : rows) {
        // Always passes, reference 0x5A, write mask 0xFF; the pass operation.
        g_pica.regs[0x105] = 1 | 1 << 4 | 0xFF << 8 | 0x5A << 16 | 0xFFu << 24;
        // The operation for a pass sits at bit 8 and the one for a failed stencil test at bit 0,
        // which the part after the loop uses.
        g_pica.regs[0x106] = r.op << 8;
        // Set anew for each row, because the previous draw changed this byte.
        depth_pixel(1, 1, 4)[3] = r.stored;
        draw(win(0, 0), win(8, 0), win(0, 8));
        EXPECT_EQ(depth_pixel(1, 1, 4)[3], r.want) << r.name;
    }
    // A failing test takes the fail operation and draws nothing; the write
    // mask keeps the other bits.
    g_pica.regs[0x105] = 1 | 0 << 4 | 0x0F << 8 | 0x5A << 16 | 0xFFu << 24;
    g_pica.regs[0x106] = 2;
    // The rows above drew on this pixel, so it has to be cleared before "draws nothing" can be
    // checked.
    std::memset(guest_base + kColour, 0, 4096);
    depth_pixel(1, 1, 4)[3] = 0xC3;
    draw(win(0, 0), win(8, 0), win(0, 8));
    EXPECT_EQ(depth_pixel(1, 1, 4)[3], 0xCA);
    EXPECT_EQ(pixel(1, 1, 4)[3], 0);
    // Stencil on D24 is not active: the fragment is drawn.
    target(16, 16, 0, 2);
    draw(win(0, 0), win(8, 0), win(0, 8));
    EXPECT_EQ(pixel(1, 1, 4)[3], 255);
}

TEST_F(PicaSwRaster, ADepthBufferOutsideGuestMemoryIsNotUsed) {
    g_pica.regs[0x114] = 3;
    g_pica.regs[0x115] = 3;
    g_pica.regs[0x107] = 1 | 0 << 4 | 0xF00 | 1 << 12; // never passes, write depth
    uint8_t low[64];
    // A copy of the first bytes of guest memory, where a depth buffer at address 0 would land if
    // it were used.
    std::memcpy(low, guest_base, sizeof low);
    target(16, 16, 0, 3, 0);
    Counters before = counters();
    // The depth function never passes, so drawn pixels and an unchanged zfail show that the depth
    // test was skipped rather than passed.
    draw(win(0, 0), win(8, 0), win(0, 8));
    EXPECT_EQ(counters().zfail, before.zfail);
    EXPECT_EQ(pixel(1, 1, 4)[3], 255);
    EXPECT_EQ(std::memcmp(low, guest_base, sizeof low), 0);
}

TEST_F(PicaSwRaster, FogUsesTheTableByDepth) {
    g_pica.regs[0x06D] = 1;
    g_pica.regs[0x0E1] = 0x0000FF; // fog red
    // Entry 127: base 0, slope +1000 over the entry; others base 2047 (colour unchanged).
    for (uint32_t i = 0; i < 128; i++)
        g_pica.fog_lut[i] = 2047u << 13;
    // The base sits at bit 13 and the slope below it. At z = 1 the factor is 1000 / 2047 = 0.4885:
    // blue keeps 0.4885 x 255, rounded to 125, and the fog's red supplies the other 0.5115,
    // rounded to 130.
    g_pica.fog_lut[127] = 0 << 13 | 1000;
    // For z = 0 the factor is 1023 / 2047, just under a half, hence 128 red and 127 blue. The
    // flipped row reads entry 127 instead, so the two cases cannot be confused.
    g_pica.fog_lut[0] = 1023u << 13;
    struct Row {
        const char *name;
        uint32_t fog;
        float z;
        uint8_t red, blue;
    } rows[] = {
        // z = 1: entry 127 with fraction 1, factor 1000 / 2047.
        {"z 1 at the last entry", 5, 1.0f, 130, 125},
        {"flip makes z 0 use 1 - z", 5 | 1 << 16, 0.0f, 130, 125},
        {"z 0 without the flip", 5, 0.0f, 128, 127},
        {"another mode does nothing", 4, 1.0f, 0, 255},
    };
    for (const Row &r : rows) {
        g_pica.regs[0x0E0] = r.fog;
        draw(win(0, 0, r.z, 0, 0, 1), win(8, 0, r.z, 0, 0, 1), win(0, 8, r.z, 0, 0, 1));
        EXPECT_EQ(pixel(1, 1, 4)[3], r.red) << r.name;
        EXPECT_EQ(pixel(1, 1, 4)[1], r.blue) << r.name;
    }
}

TEST_F(PicaSwRaster, BlendEquationsAndFactors) {
    struct Row {
        const char *name;
        // Equations sit at bits 0 (colour) and 8 (alpha); the source and destination factors sit
        // at 16 and 20 for colour, 24 and 28 for alpha. The first row computes 0.8 x 0.5 + 0.4 x
        // 0.5 = 0.6, stored as 153, with alpha 0.5 x 1 + 1 x 0, stored as 128. Results outside 0
        // to 1 are clamped, as 0.8 + 0.4 shows.
        uint32_t function;
        uint8_t red, alpha;
    } rows[] = {
        // Source (0.8, a 0.5) over destination (0.4, a 1).
        {"add, source alpha and one minus", 0 | 0 << 8 | 6 << 16 | 7 << 20 | 1u << 24 | 0u << 28, 153, 128},
        {"min ignores the factors", 3 | 3 << 8 | 0 << 16 | 0 << 20, 102, 128},
        {"max ignores the factors", 4 | 4 << 8 | 0 << 16 | 0 << 20, 204, 255},
        {"equation 6 adds", 6 | 6 << 8 | 1 << 16 | 1 << 20 | 1u << 24 | 1u << 28, 255, 255},
        {"source minus destination", 1 | 1 << 8 | 1 << 16 | 1 << 20 | 1u << 24 | 1u << 28, 102, 0},
        {"destination minus source", 2 | 2 << 8 | 1 << 16 | 1 << 20 | 1u << 24 | 1u << 28, 0, 128},
        {"constant colour and alpha", 0 | 0 << 8 | 10 << 16 | 0 << 20 | 12u << 24 | 0u << 28, 102, 64},
    };
    g_pica.regs[0x100] = 1 << 8;
    g_pica.regs[0x103] = 0x80000080; // constant red 0.502, alpha 0.502
    for (const Row &r : rows) {
        // Each draw replaces the destination, so it is restored for every row; only pixel (1, 1)
        // is checked.
        for (uint32_t y = 0; y < 4; y++)
            for (uint32_t x = 0; x < 4; x++) {
                uint8_t *p = pixel(x, y, 4);
                p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 102; // 0.4
            }
        g_pica.regs[0x101] = r.function;
        draw(win(0, 0, 0.5f, 0.8f, 0, 0, 0.5f), win(8, 0, 0.5f, 0.8f, 0, 0, 0.5f), win(0, 8, 0.5f, 0.8f, 0, 0, 0.5f));
        EXPECT_EQ(pixel(1, 1, 4)[3], r.red) << r.name;
        EXPECT_EQ(pixel(1, 1, 4)[0], r.alpha) << r.name;
    }
    SwColor s{{0.25f, 0.5f, 0.75f, 0.5f}}, d{{0.1f, 0.2f, 0.3f, 0.75f}}, k{{0.6f, 0.7f, 0.8f, 0.9f}};
    // The arguments are the factor number and the component, with 3 for alpha. Factor 14 limits
    // the colours to the smaller of source alpha and one minus destination alpha, but is 1 for
    // alpha itself.
    EXPECT_FLOAT_EQ(pica_sw_blend_factor(14, 0, s, d, k), 0.25f); // min(0.5, 1 - 0.75)
    EXPECT_FLOAT_EQ(pica_sw_blend_factor(14, 3, s, d, k), 1.0f);
    EXPECT_FLOAT_EQ(pica_sw_blend_factor(15, 1, s, d, k), 1.0f);
    EXPECT_FLOAT_EQ(pica_sw_blend_factor(2, 3, s, d, k), 0.5f); // colour factors take alpha for alpha
    EXPECT_FLOAT_EQ(pica_sw_blend_factor(11, 2, s, d, k), 1.0f - 0.8f);
    EXPECT_FLOAT_EQ(pica_sw_blend_factor(9, 0, s, d, k), 0.25f);
}

TEST_F(PicaSwRaster, WriteMaskKeepsStoredComponents) {
    uint8_t *p = pixel(1, 1, 4);
    p[0] = 0x33, p[1] = 0x44, p[2] = 0x55, p[3] = 0x66;
    // Bits 8 to 11 enable red, green, blue and alpha. Bit 11 is clear, so the stored alpha of 0x33
    // has to survive.
    g_pica.regs[0x107] = 0x700; // red, green, blue
    draw(win(0, 0, 0.5f, 1, 1, 1, 1), win(8, 0, 0.5f, 1, 1, 1, 1), win(0, 8, 0.5f, 1, 1, 1, 1));
    EXPECT_EQ(p[0], 0x33);
    EXPECT_EQ(p[1], 255);
    // The second draw writes zeros over the first one's 255, so the green left at 255 shows that
    // the mask held.
    g_pica.regs[0x107] = 0x100; // red only
    draw(win(0, 0, 0.5f, 0, 0, 0, 0), win(8, 0, 0.5f, 0, 0, 0, 0), win(0, 8, 0.5f, 0, 0, 0, 0));
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(p[2], 255);
}

TEST_F(PicaSwRaster, PerspectiveCorrectColour) {
    // q (1/w) of 1 at the left and 1/3 at the right: colour stored times q.
    SwVertex a = win(0, 0, 0.5f, 0, 0, 0), b = win(16, 0, 0.5f, 1, 0, 0), c = win(0, 16, 0.5f, 0, 0, 0);
    b.position[3] = 1.0f / 3;
    // Colour 1 times q, as the rasteriser expects its attributes.
    b.colour[0] = 1.0f / 3;
    b.colour[3] = 1.0f / 3;
    draw(a, b, c);
    // At (x + 0.5, 0.5), weights ~ (1 - u, u, 0) with u = (x + 0.5) / 16 ...
    for (uint32_t x : {3u, 7u, 11u}) {
        double u = (x + 0.5) / 16, v = 0.5 / 16;
        double w1 = u, w0 = 1 - u - v;
        // Interpolated colour over interpolated q. At x = 3 that is 0.0729 / 0.854 = 0.085, about
        // 22 of 255, where a plain linear blend would give about 56.
        double red = (w1 / 3) / (w0 + v + w1 / 3);
        EXPECT_NEAR(pixel(x, 0, 4)[3], static_cast<int>(red * 255 + 0.5), 1) << x;
    }
}

TEST_F(PicaSwRaster, ANearestTexturedQuadShowsTheTextureOneToOne) {
    // An 8x8 texture at VRAM + 3 MiB, Morton inside the tile; t = 0 is the
    // last row in memory, so picture row j (from the bottom) is memory row 7 - j.
    constexpr uint32_t kTexGuest = 0x1F300000, kTexPhys = 0x18300000;
    auto colour_of = [](uint32_t i, uint32_t j) {
        return std::vector<uint8_t>{static_cast<uint8_t>(30 * i + 7), static_cast<uint8_t>(31 * j),
                                    static_cast<uint8_t>((i * j * 5) & 255)};
    };
    struct Row {
        const char *name;
        uint32_t format, bytes;
    } rows[] = {{"RGBA8", 0, 4}, {"I8", 7, 1}};
    for (const Row &r : rows) {
        for (uint32_t j = 0; j < 8; j++)
            for (uint32_t i = 0; i < 8; i++) {
                // tiled() already turns the rows over, so j = 0 lands in the last row in memory,
                // where t = 0 reads.
                uint8_t *t = guest_base + kTexGuest + tiled(i, j, 8, 8) * r.bytes; // memory row 7 - j
                std::vector<uint8_t> c = colour_of(i, j);
                if (r.format == 0)
                    t[0] = 255, t[1] = c[2], t[2] = c[1], t[3] = c[0];
                else
                    t[0] = c[0];
            }
        g_pica.regs[0x080] = 1;
        g_pica.regs[0x082] = 8u << 16 | 8;
        g_pica.regs[0x083] = 0;
        g_pica.regs[0x085] = kTexPhys / 8;
        g_pica.regs[0x08E] = r.format;
        g_pica.regs[0x0C0] = 0x00030003; // texture 0, replace
        // The other five stages have to pass stage 0's result on unchanged, or the pixels would
        // not equal the texels.
        for (uint32_t stage : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
            g_pica.regs[stage] = 0x000F000F;
        auto v = [](float x, float y, float s, float t) {
            SwVertex w = win(x, y);
            w.tex0[0] = s, w.tex0[1] = t;
            return w;
        };
        // The quad is 8 pixels wide and high, so the centre of pixel 4 + i falls in the middle of
        // texel i. Its corner at (4, 5) is off the 8 x 8 grid, so an error in the target's tiling
        // cannot hide behind the same error in the texture's.
        draw(v(4, 5, 0, 0), v(12, 5, 1, 0), v(12, 13, 1, 1));
        draw(v(4, 5, 0, 0), v(12, 13, 1, 1), v(4, 13, 0, 1));
        for (uint32_t j = 0; j < 8; j++)
            for (uint32_t i = 0; i < 8; i++) {
                const uint8_t *p = pixel(4 + i, 5 + j, 4);
                std::vector<uint8_t> c = colour_of(i, j);
                // The one-byte format repeats its value in red, green and blue, so only the red of
                // colour_of matters there.
                std::vector<uint8_t> want = r.format == 0 ? c : std::vector<uint8_t>{c[0], c[0], c[0]};
                EXPECT_EQ((std::vector<uint8_t>{p[3], p[2], p[1]}), want) << r.name << " texel " << i << "," << j;
            }
        EXPECT_EQ(pixel(3, 5, 4)[3], 0) << r.name;
        EXPECT_EQ(pixel(4, 13, 4)[3], 0) << r.name;
        std::memset(guest_base + kColour, 0, 4096);
    }
    // The texture begins just past the part of the depth area that TearDown clears, so it is
    // removed here: 8 x 8 texels of up to 4 bytes.
    std::memset(guest_base + kTexGuest, 0, 256);
}

TEST_F(PicaSwRaster, SlicesDealOutEightRowBands) {
    target(16, 32, 0, 3);
    g_sw_triangles.count = 0;
    SwTriangle t{{win(0, 0), win(64, 0), win(0, 64)}};
    // Slice 1 of 3 owns every third band of eight rows, counted from window row 0. In 32 rows the
    // bands belong to slices 0, 1, 2, 0, so only rows 8 to 15 are drawn.
    pica_sw_raster_triangle(t, 1, 3);
    for (uint32_t y = 0; y < 32; y++)
        EXPECT_EQ(pixel(0, y, 4)[3], (y / 8) % 3 == 1 ? 255 : 0) << y;
}

TEST_F(PicaSwRaster, ShowSevenColoursDepthTestedDrawsByTheirNumber) {
    env_switch_test_override("TRV_SW_SHOW", "7");
    // The depth test is on and always passes, which makes this a depth-tested draw without losing
    // pixels.
    g_pica.regs[0x107] = 1 | 1 << 4 | 0xF00;
    g_sw_draw.counter = 5;
    draw(win(0, 0), win(8, 0), win(0, 8));
    // The product wraps at 32 bits: for draw 5 it is 0x17156075, which gives red 0x17, green 0x15
    // and blue 0x60. The low byte is dropped and alpha is 255.
    uint32_t h = 5u * 0x9E3779B1u;
    const uint8_t *p = pixel(1, 1, 4);
    EXPECT_EQ(p[3], h >> 24);
    EXPECT_EQ(p[2], h >> 16 & 255);
    EXPECT_EQ(p[1], h >> 8 & 255);
    EXPECT_EQ(p[0], 255);
}

// The clipper.

struct PicaSwClip : PicaSwRaster {
    void SetUp() override {
        // The base set-up has to come first: it resets the registers and sets the width and height
        // that viewport() reads.
        PicaSwRaster::SetUp();
        viewport();
    }
};

TEST_F(PicaSwClip, WhollyOutsideIsCountedByPlane) {
    // Each row fails a single plane, so exactly one counter may move. A vertex on a plane is
    // inside, so the all-zero row gets past planes 0 to 5 and is refused by the w plane. A
    // comparison with NaN is false, which makes it fail at plane 0.
    struct Row {
        const char *name;
        SwVertex a, b, c;
        int plane;
    } rows[] = {
        {"x > w", clip_vertex(2, 0, -0.5f, 1), clip_vertex(3, 0, -0.5f, 1), clip_vertex(2, 1, -0.5f, 1), 0},
        {"x < -w", clip_vertex(-2, 0, -0.5f, 1), clip_vertex(-3, 0, -0.5f, 1), clip_vertex(-2, 1, -0.5f, 1), 1},
        {"y > w", clip_vertex(0, 2, -0.5f, 1), clip_vertex(0, 3, -0.5f, 1), clip_vertex(1, 2, -0.5f, 1), 2},
        {"y < -w", clip_vertex(0, -2, -0.5f, 1), clip_vertex(0, -3, -0.5f, 1), clip_vertex(1, -2, -0.5f, 1), 3},
        {"z > 0", clip_vertex(0, 0, 0.5f, 1), clip_vertex(0.5f, 0, 0.5f, 1), clip_vertex(0, 0.5f, 0.5f, 1), 4},
        {"z < -w", clip_vertex(0, 0, -2, 1), clip_vertex(0.5f, 0, -2, 1), clip_vertex(0, 0.5f, -2, 1), 5},
        {"w <= 0", clip_vertex(0, 0, 0, 0), clip_vertex(0, 0, 0, 0), clip_vertex(0, 0, 0, 0), 6},
        {"NaN is outside", clip_vertex(kNaN, 0, -0.5f, 1), clip_vertex(kNaN, 0, -0.5f, 1),
         clip_vertex(kNaN, 0, -0.5f, 1), 0},
    };
    for (const Row &r : rows) {
        Counters before = counters();
        pica_sw_clip_triangle(r.a, r.b, r.c);
        Counters after = counters();
        for (int p = 0; p < 7; p++)
            EXPECT_EQ(after.clipped[p] - before.clipped[p], p == r.plane ? 1u : 0u) << r.name << " plane " << p;
        EXPECT_EQ(after.tris - before.tris, 1u) << r.name;
        EXPECT_EQ(after.drawn, before.drawn) << r.name;
        EXPECT_EQ(g_sw_triangles.count, 0u) << r.name;
    }
}

TEST_F(PicaSwClip, MapsToWindowCoordinatesWithoutAFlip) {
    // The origin is two signed 10-bit fields, so -3 is stored as 0x3FD.
    g_pica.regs[0x068] = 2 | (0x3FFu & static_cast<uint32_t>(-3)) << 16; // origin (2, -3)
    SwVertex a = clip_vertex(-0.5f, -0.5f, -0.5f, 2), b = clip_vertex(0.5f, -0.5f, -1, 2),
             c = clip_vertex(-0.5f, 0.5f, -0.5f, 2);
    a.colour[0] = 0.5f;
    a.tex0[1] = 4;
    pica_sw_clip_triangle(a, b, c);
    ASSERT_EQ(g_sw_triangles.count, 1u);
    const SwVertex &v = g_sw_triangles.items[0].v[0];
    // x / w is -0.25, which the viewport of half width 8 maps to 6, and the origin moves it to 8.
    // In the same way y becomes 3. A flip would show in the third vertex, whose y comes out as 7.
    EXPECT_FLOAT_EQ(v.position[0], (-0.25f + 1) * 8 + 2);
    EXPECT_FLOAT_EQ(v.position[1], (-0.25f + 1) * 8 - 3);
    EXPECT_FLOAT_EQ(v.position[2], 0.25f); // 0 + (-0.5 / 2) x -1
    EXPECT_FLOAT_EQ(v.position[3], 0.5f);
    // The clipper multiplies attributes by 1/w = 0.5, the form the rasteriser's perspective
    // division needs, and leaves 1/w itself in position[3].
    EXPECT_FLOAT_EQ(v.colour[0], 0.25f);
    EXPECT_FLOAT_EQ(v.tex0[1], 2.0f);
    EXPECT_FLOAT_EQ(g_sw_triangles.items[0].v[2].position[1], (0.25f + 1) * 8 - 3);
}

TEST_F(PicaSwClip, OnThePlaneIsInsideAndAVertexAtWZeroMakesAQuadrilateral) {
    // Each vertex lies on one or more planes, x = w, y = w, z = -w or z = 0, and none is cut, so
    // the triangle stays whole.
    pica_sw_clip_triangle(clip_vertex(1, 1, -1, 1), clip_vertex(-1, 1, 0, 1), clip_vertex(1, -1, -0.5f, 1));
    EXPECT_EQ(g_sw_triangles.count, 1u);
    g_sw_triangles.count = 0;
    Counters before = counters();
    // Cutting off the corner at w = 0 leaves four vertices and so two triangles. The drawn counter
    // goes up by one because it counts the triangles that came in, not the pieces.
    pica_sw_clip_triangle(clip_vertex(0, 0, 0, 0), clip_vertex(0.5f, 0, -0.5f, 1), clip_vertex(0, 0.5f, -0.5f, 1));
    EXPECT_EQ(g_sw_triangles.count, 2u);
    EXPECT_EQ(counters().drawn - before.drawn, 1u);
}

TEST_F(PicaSwClip, CrossingZZeroCutsThereAtTheDepthOffset) {
    g_pica.regs[0x04E] = 0x3E0000; // offset 0.5 as float24
    // Two vertices are beyond z = 0, so the cut keeps one corner. The new vertices have z / w = 0,
    // and their depth is the offset alone.
    pica_sw_clip_triangle(clip_vertex(0, 0, -0.5f, 1), clip_vertex(0.5f, 0, 0.5f, 1), clip_vertex(0, 0.5f, 0.5f, 1));
    ASSERT_EQ(g_sw_triangles.count, 1u);
    const SwTriangle &t = g_sw_triangles.items[0];
    EXPECT_NEAR(t.v[1].position[2], 0.5f, 1e-6);
    EXPECT_NEAR(t.v[2].position[2], 0.5f, 1e-6);
}

TEST_F(PicaSwClip, FiveVerticesFanIntoThreeTriangles) {
    // Corner (1.5, 1.5) beyond both x < w and y < w: cut off into two edges.
    SwVertex a = clip_vertex(-0.5f, -0.5f, -0.5f, 1);
    pica_sw_clip_triangle(a, clip_vertex(1.5f, 0.5f, -0.5f, 1), clip_vertex(0.5f, 1.5f, -0.5f, 1));
    // A polygon of n vertices becomes n - 2 triangles, so five give three. They share the first
    // vertex, and each one starts where the last one ended, which the comparisons below check.
    ASSERT_EQ(g_sw_triangles.count, 3u);
    const SwTriangle *t = g_sw_triangles.items;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(std::memcmp(&t[i].v[0], &t[0].v[0], sizeof(SwVertex)), 0);
    EXPECT_EQ(std::memcmp(&t[0].v[2], &t[1].v[1], sizeof(SwVertex)), 0);
    EXPECT_EQ(std::memcmp(&t[1].v[2], &t[2].v[1], sizeof(SwVertex)), 0);
}

TEST_F(PicaSwClip, QuaternionsTurnIntoTheFirstVertexsHemisphere) {
    SwVertex a = clip_vertex(0, 0, -0.5f, 1), b = clip_vertex(0.5f, 0, -0.5f, 1), c = clip_vertex(0, 0.5f, -0.5f, 1);
    a.quaternion[0] = 1;
    // The dot product with the first quaternion is -0.5, so this one is negated. Both signs mean
    // the same rotation, but blending across opposite signs would run through values near zero.
    b.quaternion[0] = -0.5f, b.quaternion[3] = 0.25f;
    c.quaternion[1] = 1; // dot exactly 0
    SwVertex b_copy = b;
    pica_sw_clip_triangle(a, b, c);
    ASSERT_EQ(g_sw_triangles.count, 1u);
    const SwTriangle &t = g_sw_triangles.items[0];
    EXPECT_FLOAT_EQ(t.v[1].quaternion[0], 0.5f);
    EXPECT_FLOAT_EQ(t.v[1].quaternion[3], -0.25f);
    EXPECT_FLOAT_EQ(t.v[2].quaternion[1], 1.0f);
    EXPECT_EQ(std::memcmp(&b, &b_copy, sizeof b), 0); // the caller's record is left alone
}

TEST_F(PicaSwClip, TheListGrowsByDoublingAndADrawIsDroppedWhenItCannot) {
    SwVertex a = clip_vertex(0, 0, -0.5f, 1), b = clip_vertex(0.5f, 0, -0.5f, 1), c = clip_vertex(0, 0.5f, -0.5f, 1);
    // In a fresh process, so the list starts from nothing.
    std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style runs the child as a fresh start of the test program, so it does not
    // inherit a list that earlier tests have grown. The flag is global, so the old value is put
    // back afterwards.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool fresh = g_sw_triangles.capacity == 0;
            for (int i = 0; i < 4096; i++) {
                // Numbers each triangle, with w = 1 leaving the value unchanged. After the 4097th
                // triangle doubles the list from 4096 to 8192, the numbers show that the earlier
                // items were carried over.
                a.colour[0] = static_cast<float>(i);
                pica_sw_clip_triangle(a, b, c);
            }
            bool first = g_sw_triangles.capacity == 4096;
            pica_sw_clip_triangle(a, b, c);
            bool kept = true;
            for (int i = 0; i < 4096; i++)
                kept = kept && g_sw_triangles.items[i].v[0].colour[0] == static_cast<float>(i);
            std::fprintf(stderr, "fresh %d first %d count %u capacity %u kept %d\n", fresh, first,
                         g_sw_triangles.count, g_sw_triangles.capacity, kept);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "fresh 1 first 1 count 4097 capacity 8192 kept 1\n");
    GTEST_FLAG_SET(death_test_style, style);

    // Growth that fails drops the draw with one line, the draw's later
    // triangles included.
    pica_sw_clip_triangle(a, b, c);
    g_sw_triangles.count = g_sw_triangles.capacity;
    pica_sw_clip_test_fail_growth(true);
    testing::internal::CaptureStderr();
    pica_sw_clip_triangle(a, b, c);
    // Growth would work again from here, so a count of 0 after the next triangle shows that the
    // draw stays dropped once it has failed.
    pica_sw_clip_test_fail_growth(false);
    pica_sw_clip_triangle(a, b, c);
    std::string err = testing::internal::GetCapturedStderr();
    // The reported number is the full list plus the one triangle that did not fit, hence capacity
    // + 1.
    EXPECT_EQ(g_sw_triangles.count, 0u);
    EXPECT_EQ(err, "sw: no memory for the triangle list: a draw of " + std::to_string(g_sw_triangles.capacity + 1) +
                       " triangles dropped\n");
}

TEST_F(PicaSwClip, SampleAndRejectionLinesAreLimited) {
    env_switch_test_override("TRV_SW_SAMPLE", "1");
    testing::internal::CaptureStderr();
    // Ten identical triangles beyond x = w, more than either limit allows: six position samples
    // and eight rejections get printed. Each line shows the first two vertices, and p0 is the
    // plane that refused them.
    for (int i = 0; i < 10; i++)
        pica_sw_clip_triangle(clip_vertex(2, 0, -0.5f, 1), clip_vertex(3, 0.5f, -0.5f, 1), clip_vertex(2, 1, -0.5f, 1));
    std::string err = testing::internal::GetCapturedStderr();
    size_t pos = 0, samples = 0, rejects = 0;
    // Stepping one character past each match keeps find from returning the same line again.
    while ((pos = err.find("sw: pos (2 0 -0.5 1) (3 0.5 -0.5 1)\n", pos)) != std::string::npos)
        samples++, pos++;
    pos = 0;
    while ((pos = err.find("sw: rejected p0 (2 0 -0.5 1) (3 0.5 -0.5 1)\n", pos)) != std::string::npos)
        rejects++, pos++;
    EXPECT_EQ(samples, 6u);
    EXPECT_EQ(rejects, 8u);
}

TEST_F(PicaSwClip, ANonFiniteWindowCoordinateIsNotDrawn) {
    // An infinite viewport scale makes x infinite only after clipping, so the triangle passes all
    // the planes and has to be dropped at the window mapping. It counts as received but not as
    // drawn.
    g_pica.regs[0x041] = 0x7F0000; // infinity as float24
    Counters before = counters();
    pica_sw_clip_triangle(clip_vertex(0, 0, -0.5f, 1), clip_vertex(0.5f, 0, -0.5f, 1), clip_vertex(0, 0.5f, -0.5f, 1));
    Counters after = counters();
    EXPECT_EQ(g_sw_triangles.count, 0u);
    EXPECT_EQ(after.tris - before.tris, 1u);
    EXPECT_EQ(after.drawn, before.drawn);
}

} // namespace
