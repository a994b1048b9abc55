// The rasteriser against Mesa's llvmpipe drawing the same geometry offscreen:
// vertex-coloured triangles, depth-tested ones in either order, translucent
// blended quads and a stencil mask. Away from pixels whose centre lies exactly on an
// edge (llvmpipe's top-left rule leaves some of them out, ours takes them all)
// every channel agrees within 1/255.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/pica_sw_internal.h"
#include "gpu/pica_sw/sw_shader.h"
#include "kernel/guest_memory.h"
#include "support/mesa_gl.h"
#include "support/picture.h"

namespace {

constexpr int kW = 240, kH = 400;
constexpr uint32_t kColour = 0x1F000000, kDepth = 0x1F100000;

// Window coordinates (1/16 steps), depth 0..1 (smaller nearer), RGBA.
struct V {
    float x, y, depth, c[4];
};
struct Pass {
    std::vector<V> v; // triangle list
    bool depth = false, blend = false, min = false;
    uint32_t stencil = 0, stencil_ops = 0; // registers 0x105 and 0x106
    uint32_t mask = 0xF;                   // colour write mask, red in bit 0
};
struct CrossScene {
    const char *name;
    std::vector<Pass> passes;
};

std::vector<CrossScene> scenes() {
    auto quad = [](float x0, float y0, float x1, float y1, float d, std::initializer_list<float> c) {
        V a{x0, y0, d, {}}, b{x1, y0, d, {}}, e{x1, y1, d, {}}, f{x0, y1, d, {}};
        for (V *v : {&a, &b, &e, &f})
            std::copy(c.begin(), c.end(), v->c);
        return std::vector<V>{a, b, e, a, e, f};
    };
    Pass shaded;
    shaded.v = {{0, 0, 0.5f, {1, 0, 0, 1}},           {64, 0, 0.5f, {0, 1, 0, 1}},
                {0, 96, 0.5f, {0, 0, 1, 1}},          {100.5f, 150.25f, 0.5f, {1, 0, 0, 1}},
                {200, 160, 0.5f, {0, 1, 0, 0.5f}},    {180.75f, 350, 0.5f, {0, 0, 1, 1}},
                {100.5f, 150.25f, 0.5f, {1, 0, 0, 1}}, {180.75f, 350, 0.5f, {0, 0, 1, 1}},
                {110, 300.0625f, 0.5f, {1, 1, 1, 0.25f}}};
    Pass near, far;
    near.depth = far.depth = true;
    near.v = {{20, 40, 0.25f, {1, 0, 0, 1}}, {200, 80, 0.3f, {1, 0.5f, 0, 1}}, {60, 300, 0.2f, {1, 0, 0.5f, 1}}};
    far.v = {{40, 200, 0.75f, {0, 0, 1, 1}}, {220, 120, 0.1f, {0, 1, 1, 1}}, {180, 380, 0.75f, {0, 0, 1, 1}}};
    Pass base, over, least;
    base.v = quad(10, 10, 150, 250, 0.5f, {1, 1, 1, 1});
    over.v = quad(40, 60, 200, 200, 0.5f, {1, 0, 0, 0.5f});
    over.blend = true;
    least.v = quad(100, 150, 230, 390, 0.5f, {0, 0.25f, 1, 0.75f});
    least.blend = least.min = true;
    // An "L" and a box write 1 into the stencil and no colour; a quad draws
    // where it is not 1, a depth-tested one where it is (incrementing it),
    // and a third where the second drew.
    Pass bar, foot, box;
    bar.v = quad(30, 60, 60, 330, 0.5f, {1, 1, 1, 1});
    foot.v = quad(30, 60, 200, 100, 0.5f, {1, 1, 1, 1});
    box.v = quad(150, 250, 190, 300, 0.5f, {1, 1, 1, 1});
    for (Pass *p : {&bar, &foot, &box}) {
        p->mask = 0;
        p->stencil = 1 | 1 << 4 | 0xFF << 8 | 1 << 16 | 0xFFu << 24; // always, replace with 1
        p->stencil_ops = 2u << 8;
    }
    Pass outside, inside, again;
    outside.v = quad(0, 0, 240, 400, 0.75f, {0.25f, 0.5f, 1, 1});
    outside.stencil = 1 | 3 << 4 | 0 << 8 | 1 << 16 | 0xFFu << 24; // not equal, no writes
    inside.v = quad(20, 40, 180, 320, 0.25f, {1, 0, 0, 1});
    inside.depth = true;
    inside.stencil = 1 | 2 << 4 | 0xFF << 8 | 1 << 16 | 0xFFu << 24; // equal
    inside.stencil_ops = 0 | 0 << 4 | 3u << 8;                       // increment on pass
    again.v = quad(0, 200, 240, 400, 0.125f, {0, 1, 0, 1});
    again.stencil = 1 | 2 << 4 | 0 << 8 | 2 << 16 | 0xFFu << 24;
    return {{"shaded", {shaded}},
            {"near-first", {near, far}},
            {"far-first", {far, near}},
            {"blended", {base, over, least}},
            {"stencil", {bar, foot, box, outside, inside, again}}};
}

// Ours: clip space from the window coordinates, through the clipper.
std::vector<uint8_t> ours(const CrossScene &s) {
    pica_test_reset();
    pica_sw_test_reset();
    std::memset(guest_base + kColour, 0, kW * kH * 4);
    for (uint32_t i = 0; i < kW * kH; i++)
        std::memcpy(guest_base + kDepth + 4 * i, "\xFF\xFF\xFF\x00", 4);
    uint32_t *r = g_pica.regs;
    r[0x041] = 0x460000; // 128.0 as float24
    r[0x043] = 0x470000; // 256.0
    r[0x04D] = 0xBF0000; // -1.0
    r[0x06D] = 1;
    r[0x113] = 0xF;
    std::vector<uint8_t> out(kW * kH * 4);
    for (const Pass &p : s.passes) {
        r[0x107] = p.mask << 8 | (p.depth ? 1 | 4 << 4 | 1 << 12 : 0);
        r[0x114] = r[0x115] = p.depth || p.stencil ? 3 : 0;
        r[0x105] = p.stencil;
        r[0x106] = p.stencil_ops;
        r[0x100] = p.blend ? 1 << 8 : 0;
        r[0x101] = p.min ? 3 | 3 << 8 : 6 << 16 | 7 << 20 | 6u << 24 | 7u << 28;
        g_pica_draw_target = {0, 0, 3, kColour, kDepth, kW, kH};
        g_sw_triangles.count = 0;
        for (size_t k = 0; k + 2 < p.v.size(); k += 3) {
            SwVertex t[3] = {};
            for (int i = 0; i < 3; i++) {
                const V &v = p.v[k + i];
                t[i].position[0] = v.x / 128 - 1, t[i].position[1] = v.y / 256 - 1;
                t[i].position[2] = -v.depth, t[i].position[3] = 1;
                std::memcpy(t[i].colour, v.c, sizeof v.c);
            }
            pica_sw_clip_triangle(t[0], t[1], t[2]);
        }
        pica_sw_raster_slice(0, 1);
    }
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            const uint8_t *p = guest_base + kColour + 4 * uint64_t{sw_pixel_number(x, y, kW, kH)};
            uint8_t *o = &out[(static_cast<size_t>(y) * kW + x) * 4];
            o[0] = p[3], o[1] = p[2], o[2] = p[1], o[3] = p[0];
        }
    return out;
}

// llvmpipe's picture, window row 0 first as glReadPixels gives it.
std::vector<uint8_t> mesa(const CrossScene &s, std::string *why) {
    kdtest::MesaGl *gl = kdtest::mesa_gl_open(kW, kH, why);
    if (!gl)
        return {};
    gl->Viewport(0, 0, 256, 512);
    gl->ClearColor(0, 0, 0, 0);
    gl->ClearDepth(0); // ours keeps 1 - z: nearer is greater here
    gl->ClearStencil(0);
    gl->Clear(0x4000 | 0x100 | 0x400);
    gl->EnableClientState(0x8074);
    gl->EnableClientState(0x8076);
    for (const Pass &p : s.passes) {
        std::vector<float> pos, col;
        for (const V &v : p.v) {
            // Window depth (z + 1) / 2 here is 1 - depth, so "greater" is our "less".
            pos.insert(pos.end(), {v.x / 128 - 1, v.y / 256 - 1, 1 - 2 * v.depth});
            col.insert(col.end(), v.c, v.c + 4);
        }
        if (p.depth) {
            gl->Enable(0x0B71);
            gl->DepthFunc(0x0204); // greater
        } else {
            gl->Disable(0x0B71);
        }
        if (p.blend) {
            gl->Enable(0x0BE2);
            gl->BlendEquation(p.min ? 0x8007 : 0x8006);
            gl->BlendFunc(0x0302, 0x0303);
        } else {
            gl->Disable(0x0BE2);
        }
        // The stencil functions and operations in the same order as the registers'.
        static const unsigned kFunc[8] = {0x0200, 0x0207, 0x0202, 0x0205, 0x0201, 0x0203, 0x0204, 0x0206};
        static const unsigned kOp[8] = {0x1E00, 0, 0x1E01, 0x1E02, 0x1E03, 0x150A, 0x8507, 0x8508};
        if (p.stencil & 1) {
            gl->Enable(0x0B90);
            gl->StencilFunc(kFunc[p.stencil >> 4 & 7], static_cast<int>(p.stencil >> 16 & 255), p.stencil >> 24);
            gl->StencilMask(p.stencil >> 8 & 255);
            gl->StencilOp(kOp[p.stencil_ops & 7], kOp[p.stencil_ops >> 4 & 7], kOp[p.stencil_ops >> 8 & 7]);
        } else {
            gl->Disable(0x0B90);
        }
        gl->ColorMask(p.mask & 1, p.mask >> 1 & 1, p.mask >> 2 & 1, p.mask >> 3 & 1);
        gl->VertexPointer(3, 0x1406, 0, pos.data());
        gl->ColorPointer(4, 0x1406, 0, col.data());
        gl->DrawArrays(0x0004, 0, static_cast<int>(p.v.size()));
    }
    std::vector<uint8_t> out(kW * kH * 4);
    gl->ReadPixels(0, 0, kW, kH, 0x1908, 0x1401, out.data());
    gl->Finish();
    return out;
}

// Pixel centres exactly on an edge of a triangle that covers them.
std::vector<bool> on_edges(const CrossScene &s) {
    std::vector<bool> out(kW * kH, false);
    for (const Pass &p : s.passes)
        for (size_t k = 0; k + 2 < p.v.size(); k += 3) {
            const V &a = p.v[k], &b = p.v[k + 1], &c = p.v[k + 2];
            for (int y = 0; y < kH; y++)
                for (int x = 0; x < kW; x++) {
                    double px = x + 0.5, py = y + 0.5;
                    double e[3] = {(b.x - px) * (c.y - py) - (b.y - py) * (c.x - px),
                                   (c.x - px) * (a.y - py) - (c.y - py) * (a.x - px),
                                   (a.x - px) * (b.y - py) - (a.y - py) * (b.x - px)};
                    bool pos = e[0] >= 0 && e[1] >= 0 && e[2] >= 0, neg = e[0] <= 0 && e[1] <= 0 && e[2] <= 0;
                    if ((pos || neg) && (e[0] == 0 || e[1] == 0 || e[2] == 0))
                        out[static_cast<size_t>(y) * kW + x] = true;
                }
        }
    return out;
}

kdtest::Picture picture(const std::vector<uint8_t> &rgba) {
    kdtest::Picture p(kW, kH);
    for (int y = 0; y < kH; y++) // top row first for a person
        std::memcpy(p.at(0, y), &rgba[static_cast<size_t>(kH - 1 - y) * kW * 4], kW * 4);
    return p;
}

TEST(PicaMesaCross, ColoursAgreeWithLlvmpipeAwayFromEdges) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    // EGL spoils later GLX contexts of the process: Mesa draws in a child,
    // which runs the test again from the start and leaves its pictures here.
    bool parent = std::getenv("KORDYN_TEST_MESA_RUN") == nullptr;
    if (parent)
        setenv("KORDYN_TEST_MESA_RUN", std::to_string(getpid()).c_str(), 1);
    std::string dir = std::string(KORDYN_BUILD_DIR) + "/test-pictures/mesa-" + std::getenv("KORDYN_TEST_MESA_RUN");
    std::filesystem::create_directories(dir);
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string why;
            for (const CrossScene &s : scenes()) {
                std::vector<uint8_t> m = mesa(s, &why);
                if (m.empty())
                    break;
                std::ofstream(dir + "/" + s.name + ".raw", std::ios::binary)
                    .write(reinterpret_cast<const char *>(m.data()), static_cast<std::streamsize>(m.size()));
            }
            std::ofstream(dir + "/why") << why;
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
    std::ifstream why_in(dir + "/why");
    std::string why((std::istreambuf_iterator<char>(why_in)), {});
    for (const CrossScene &s : scenes()) {
        std::ifstream in(dir + "/" + s.name + ".raw", std::ios::binary);
        std::vector<uint8_t> m((std::istreambuf_iterator<char>(in)), {});
        if (m.size() != static_cast<size_t>(kW) * kH * 4) {
            ADD_FAILURE() << s.name << ": no llvmpipe picture (" << why << ")";
            continue;
        }
        std::vector<uint8_t> o = ours(s);
        std::vector<bool> skip = on_edges(s);
        for (size_t i = 0; i < skip.size(); i++)
            if (skip[i])
                std::memcpy(&m[4 * i], &o[4 * i], 4);
        EXPECT_EQ(kdtest::compare_pictures(std::string("mesa-") + s.name, picture(o), picture(m), 1, true), "");
    }
    if (parent) {
        unsetenv("KORDYN_TEST_MESA_RUN");
        std::filesystem::remove_all(dir);
    }
    pica_test_reset();
    pica_sw_test_reset();
    g_sw_triangles.count = 0;
    std::memset(guest_base + kColour, 0, kW * kH * 4);
    std::memset(guest_base + kDepth, 0, kW * kH * 4);
}

} // namespace
