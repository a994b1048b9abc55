// The Vulkan draw: its pure pieces as tables (triangle lists, scissor,
// bloom, the direct attribute form and its fall-backs), then on a windowless
// lavapipe device under the validation layer the same command lists drawn
// by the software renderer and by the Vulkan renderer, their guest colour
// and depth bytes compared; the block reuse, the kick and the write-back
// and invalidation entries; the shader-stall count, the bloom line and the
// generic stand-in for pipelines still being built.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/sw_vertex.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "kernel/guest_memory.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_targets.h"
#include "renderers/pica_vk_testing.h"
#include "support/pica_list.h"
#include "support/picture.h"
#include "support/scene_ranges.h"
#include "support/shell_run.h"
#include "support/harness.h"
#include "services/mods.h"
#include "textures/texpack_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

using kdtest::PicaColour;
using kdtest::PicaList;

TEST(VkDrawLists, TrianglesOfEachTopology) {
    struct Row {
        const char *what;
        uint32_t topology, n;
        std::vector<uint32_t> want;
    } rows[] = {
        {"strip of 4", 1, 4, {0, 1, 2, 2, 1, 3}},
        {"strip of 5: parity again", 1, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {"fan of 5", 2, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"list of 7: two triangles", 0, 7, {0, 1, 2, 3, 4, 5}},
        {"geometry drawn as a list", 3, 6, {0, 1, 2, 3, 4, 5}},
        {"two vertices: nothing", 1, 2, {}},
        {"list of 2: nothing", 0, 2, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint32_t> out(3 * r.n + 3, 0xDEAD);
        uint32_t k = pica_vk_triangle_list(r.topology, r.n, out.data());
        out.resize(k);
        EXPECT_EQ(out, r.want);
    }
}

TEST(VkDrawLists, ViewportAndScissorFromTheRegisters) {
    uint32_t r[0x300] = {};
    r[0x041] = kdtest::f24_from_float(32); // half width
    r[0x043] = kdtest::f24_from_float(64);
    r[0x068] = 0x3FFu | 5u << 16;          // x = -1, y = 5
    float vp[6];
    pica_vk_viewport_from_regs(r, 2, vp);
    EXPECT_EQ(vp[0], -2.0f);
    EXPECT_EQ(vp[1], 10.0f);
    EXPECT_EQ(vp[2], 128.0f);
    EXPECT_EQ(vp[3], 256.0f);
    EXPECT_EQ(vp[4], 0.0f);
    EXPECT_EQ(vp[5], 1.0f);
    struct Row {
        const char *what;
        uint32_t mode, from, to, factor;
        PicaVkScissor want;
    } rows[] = {
        {"off: the whole target", 0, 0x00050004, 0x00100010, 1, {0, 0, 64, 128}},
        {"off at factor 3", 0, 0, 0, 3, {0, 0, 192, 384}},
        {"inclusive ends", 1, 0x00050004, 0x00100010, 1, {4, 5, 13, 12}},
        {"at factor 2", 3, 0x00050004, 0x00100010, 2, {8, 10, 26, 24}},
        {"ends clamped to the target", 1, 0x00000000, 0x03FF03FF, 1, {0, 0, 64, 128}},
        {"x2 before x1: width 0", 1, 0x00050020, 0x00100010, 1, {32, 5, 0, 12}},
        {"y2 before y1: height 0", 1, 0x00300004, 0x00100010, 1, {4, 48, 13, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        r[0x065] = row.mode;
        r[0x066] = row.from;
        r[0x067] = row.to;
        PicaVkScissor s = pica_vk_scissor_from_regs(r, 64, 128, row.factor);
        EXPECT_EQ(s.x, row.want.x);
        EXPECT_EQ(s.y, row.want.y);
        EXPECT_EQ(s.width, row.want.width);
        EXPECT_EQ(s.height, row.want.height);
    }
}

TEST(VkDrawLists, BloomDarkensTheGlowStagesConstant) {
    // Unit 1 at VRAM physical 0x18010000 = guest 0x1F010000; stage 2
    // modulates texture 1 (source 4) by the constant (14), stage 3 adds.
    auto regs = [] {
        std::vector<uint32_t> r(0x300, 0);
        r[0x080] = 2;
        r[0x095] = 0x18010000 / 8;
        r[0x0D0] = 14u << 4 | 4;
        r[0x0D2] = 1;
        r[0x0D3] = 0x80FF7F01; // A, B, G, R bytes from the top
        r[0x0D8 + 2] = 2;
        return r;
    };
    const uint32_t listed[] = {0x1F000000, 0x1F010000};
    struct Row {
        const char *what;
        float bloom;
        int edit; // 0 none, 1 sources swapped, 2 next stage replaces, 3 unit off, 4 not listed
        uint32_t want;
    } rows[] = {
        {"half: 255 -> 128, 127 -> 64, 1 -> 1, alpha kept", 0.5f, 0, 0x80804001},
        {"either order of the sources", 0.5f, 1, 0x80804001},
        {"negative is 0", -1.0f, 0, 0x80000000},
        {"a replacing next stage keeps it", 0.5f, 2, 0x80FF7F01},
        {"a disabled unit keeps it", 0.5f, 3, 0x80FF7F01},
        {"a texture no transfer collected keeps it", 0.5f, 4, 0x80FF7F01},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint32_t> r = regs();
        if (row.edit == 1)
            r[0x0D0] = 4u << 4 | 14;
        if (row.edit == 2)
            r[0x0D8 + 2] = 0;
        if (row.edit == 3)
            r[0x080] = 1;
        uint32_t address = 0;
        int stage = -1;
        int changed =
            pica_vk_bloom_apply(r.data(), row.bloom, row.edit == 4 ? listed : listed + 1, 1, &address, &stage);
        EXPECT_EQ(r[0x0D3], row.want);
        if (row.want != 0x80FF7F01) {
            EXPECT_EQ(changed, 1);
            EXPECT_EQ(address, 0x1F010000u);
            EXPECT_EQ(stage, 2);
        } else {
            EXPECT_EQ(changed, 0);
        }
    }
}

TEST(VkDrawLists, DirectAttributesAndTheirFallBacks) {
    float defaults[16][4];
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 4; ++c)
            defaults[i][c] = static_cast<float>(10 * i + c);
    // Buffer 0: position (float x4) at +0 and colour (u8 x4) at +16, stride
    // 20; buffer 2: a short pair, stride 4, at an address of its own.
    const PicaFetchRecord good[3] = {{0x14500000, 20, 3, 4, 0, 0},
                                     {0x14500010, 20, 1, 4, 1, 0},
                                     {0x14600002, 4, 2, 2, 2, 2}};
    PicaVkAttributePlan p;
    ASSERT_EQ(pica_vk_attribute_plan(good, 3, defaults, 3, 10, 13, 4, &p), 0);
    ASSERT_EQ(p.ranges, 2u);
    // Buffer 0: [20*10 + 0x14500000, 20*13 + 0x14500010 + 4).
    EXPECT_EQ(p.start[0], 0x14500000u + 200);
    EXPECT_EQ(p.length[0], 80u);
    EXPECT_EQ(p.offset[0], 0u);
    // Buffer 2: [0x14600002 + 40, + 4*3 + 4) widened to 4-byte bounds.
    EXPECT_EQ(p.start[1], 0x14600028u);
    EXPECT_EQ(p.length[1], 20u);
    EXPECT_EQ(p.offset[1], 80u);
    EXPECT_EQ(p.total, 100u);
    // fa: the element of vertex `min` within the block.
    EXPECT_EQ(p.fa[0][0], 0u);
    EXPECT_EQ(p.fa[0][1], 20u);
    EXPECT_EQ(p.fa[0][2], 0x143u);
    EXPECT_EQ(p.fa[1][0], 16u);
    EXPECT_EQ(p.fa[1][2], 0x141u);
    EXPECT_EQ(p.fa[2][0], 80u + 2);
    EXPECT_EQ(p.fa[2][2], 0x122u);
    EXPECT_EQ(p.fa[3][2], 0u) << "no attribute there";
    EXPECT_EQ(p.fdef[2][1], 21.0f);
    EXPECT_EQ(p.fdef[3][3], 1.0f) << "beyond the inputs: (0, 0, 0, 1)";
    EXPECT_EQ(p.fdef[3][0], 0.0f);

    struct Row {
        const char *what;
        PicaFetchRecord rec[2];
        int count;
        uint32_t min, max, unique;
    } rows[] = {
        {"odd stride for shorts", {{0x14500000, 5, 2, 2, 0, 0}}, 1, 0, 3, 4},
        {"odd address for shorts", {{0x14500001, 4, 2, 2, 0, 0}}, 1, 0, 3, 4},
        {"float at an address not a multiple of 4", {{0x14500002, 8, 3, 1, 0, 0}}, 1, 0, 3, 4},
        {"an attribute seen twice", {{0x14500000, 8, 3, 1, 0, 0}, {0x14500004, 8, 3, 1, 0, 1}}, 2, 0, 3, 4},
        {"span above unique x 4 + 64", {{0x14500000, 4, 3, 1, 0, 0}}, 1, 0, 4 * 4 + 64, 4},
        {"a range past 2^32", {{0xFFFFFF00, 255, 3, 4, 0, 0}}, 1, 0, 3, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(pica_vk_attribute_plan(r.rec, r.count, defaults, 2, r.min, r.max, r.unique, &p), -1);
    }
    const PicaFetchRecord edge[1] = {{0x14500000, 4, 3, 1, 0, 0}};
    EXPECT_EQ(pica_vk_attribute_plan(edge, 1, defaults, 1, 0, 4 * 4 + 63, 4, &p), 0) << "a span of exactly 4 u + 64";
}

// ---- On the device ----

constexpr uint32_t kW = 64, kH = 128;
constexpr float kHalfW = kW / 2, kHalfH = kH / 2;
constexpr uint32_t kColour = 0x1F000000, kColourPhys = 0x18000000;
constexpr uint32_t kDepth = 0x1F100000, kDepthPhys = 0x18100000;
constexpr uint32_t kData = 0x14500000, kDataPhys = 0x20500000;
constexpr uint32_t kBytes = kW * kH * 4;

struct Vert {
    float x, y, depth; // window coordinates, depth 0..1
    PicaColour c;
    float u = 0, v = 0;
};

constexpr uint32_t kTexture = 0x1F200000, kTexturePhys = 0x18200000;

enum class Source { kImmediate, kArrays };

struct SceneDraw {
    std::vector<Vert> v;
    uint32_t topology = 0;
    bool depth_test = false;
    Source source = Source::kImmediate;
    bool textured = false; // unit 0's RGBA8 texture times the vertex colour
    uint32_t texture_side = 64;
};

// The pass-through shader, the target, a depth test when asked, the vertices.
void add_draw(PicaList &l, const SceneDraw &d, uint32_t data_at) {
    if (d.textured)
        l.pass_state(kHalfW, kHalfH, {0x03020100, 0x0B0A0908, 0x1F1F0D0C}, 0, d.topology);
    else
        l.flat_state(kHalfW, kHalfH, 0, d.topology);
    l.target(kColourPhys, kDepthPhys, kW, kH, 0, 3);
    l.write(0x100, 0xE40000);
    l.write(0x107, 0xF00u);
    if (d.depth_test) {
        l.write(0x114, 3).write(0x115, 3);
        l.write(0x107, 1 | 4 << 4 | 1 << 12 | 0xF00u); // less, write
    }
    if (d.textured) {
        l.write(0x080, 1).write(0x085, kTexturePhys / 8).write(0x082, d.texture_side << 16 | d.texture_side).write(0x083, 0);
        l.write(0x08E, 0);
        l.tev_stage(0, 0x00030003, 0, 0x00010001, 0, 0); // texture 0 times the primary colour
    }
    auto attributes = [&](const Vert &v) {
        std::vector<float> a{v.x / kHalfW - 1, v.y / kHalfH - 1, -v.depth, 1, v.c.r, v.c.g, v.c.b, v.c.a};
        if (d.textured)
            a.insert(a.end(), {v.u, v.v, 0, 1});
        return a;
    };
    if (d.source == Source::kImmediate) {
        for (const Vert &v : d.v) {
            std::vector<float> a = attributes(v);
            for (size_t k = 0; k < a.size(); k += 4)
                l.immediate_attribute(a[k], a[k + 1], a[k + 2], a[k + 3]);
        }
        l.end_immediate();
        return;
    }
    std::vector<float> data;
    for (const Vert &v : d.v) {
        std::vector<float> a = attributes(v);
        data.insert(data.end(), a.begin(), a.end());
    }
    guest_copy_to(data_at, data.data(), data.size() * 4);
    if (d.textured)
        l.attribute_buffers(kDataPhys + (data_at - kData), 0xFFF, 2u << 28, {{0, 0x210, 48u << 16 | 3u << 28}});
    else
        l.attribute_buffers(kDataPhys + (data_at - kData), 0xFF, 1u << 28, {{0, 0x10, 32u << 16 | 2u << 28}});
    l.draw_arrays(static_cast<uint32_t>(d.v.size()));
}

PicaList scene_draw(const SceneDraw &d, uint32_t data_at) {
    PicaList l;
    add_draw(l, d, data_at);
    return l;
}

// Every draw in one list, each with its attributes 4 KiB after the last.
PicaList scene_list(const std::vector<SceneDraw> &draws) {
    PicaList l;
    uint32_t at = kData;
    for (const SceneDraw &d : draws) {
        add_draw(l, d, at);
        at += 0x1000;
    }
    return l;
}

void run(const PicaList &l) {
    std::vector<uint8_t> copy = l.bytes();
    pica_run_list(copy.data(), 0x14000000, l.size());
}

// Guest bytes before the scene: an asymmetric colour ramp, depth far with
// stencil 0x5A.
void put_targets() {
    std::vector<uint8_t> c(kBytes), z(kBytes);
    for (uint32_t i = 0; i < kW * kH; ++i) {
        c[4 * i + 0] = 0xFF;
        c[4 * i + 1] = static_cast<uint8_t>(i / 64);
        c[4 * i + 2] = 0x30;
        c[4 * i + 3] = static_cast<uint8_t>(i);
        z[4 * i + 0] = z[4 * i + 1] = z[4 * i + 2] = 0xFF;
        z[4 * i + 3] = 0x5A;
    }
    guest_copy_to(kColour, c.data(), c.size());
    guest_copy_to(kDepth, z.data(), z.size());
}

std::vector<uint8_t> read(uint32_t at) {
    std::vector<uint8_t> out(kBytes);
    guest_copy_from(out.data(), at, out.size());
    return out;
}

// Pixel centres within 1/8 pixel of an edge of a triangle of the scene: the
// two rasterisation rules may differ there.
std::vector<uint8_t> edge_mask(const std::vector<SceneDraw> &draws, uint32_t factor) {
    std::vector<uint8_t> mask(kW * kH, 0);
    for (const SceneDraw &d : draws) {
        std::vector<uint32_t> t(3 * d.v.size() + 3);
        uint32_t n = pica_vk_triangle_list(d.topology, static_cast<uint32_t>(d.v.size()), t.data());
        for (uint32_t k = 0; k + 2 < n; k += 3)
            for (int e = 0; e < 3; ++e) {
                const Vert &a = d.v[t[k + e]], &b = d.v[t[k + (e + 1) % 3]];
                double dx = b.x - a.x, dy = b.y - a.y, len = std::sqrt(dx * dx + dy * dy);
                for (uint32_t y = 0; y < kH; ++y)
                    for (uint32_t x = 0; x < kW; ++x) {
                        // At factor f every sample of the pixel counts.
                        double reach = 0.125 + (factor > 1 ? 0.5 : 0.0);
                        double px = x + 0.5, py = y + 0.5;
                        double t0 = ((px - a.x) * dx + (py - a.y) * dy) / (len * len);
                        double cx = a.x + dx * std::fmin(1, std::fmax(0, t0)) - px;
                        double cy = a.y + dy * std::fmin(1, std::fmax(0, t0)) - py;
                        if (std::sqrt(cx * cx + cy * cy) <= reach)
                            mask[y * kW + x] = 1;
                    }
            }
    }
    // And where two depth-tested draws cross: each side of the line is the
    // nearer one, and at factor f the pixel's samples take either.
    struct Plane {
        size_t draw;
        double x[3], y[3], a, b, c; // depth = a x + b y + c
    };
    std::vector<Plane> planes;
    for (size_t i = 0; i < draws.size(); ++i) {
        const SceneDraw &d = draws[i];
        if (!d.depth_test)
            continue;
        std::vector<uint32_t> t(3 * d.v.size() + 3);
        uint32_t n = pica_vk_triangle_list(d.topology, static_cast<uint32_t>(d.v.size()), t.data());
        for (uint32_t k = 0; k + 2 < n; k += 3) {
            Plane p{i, {}, {}, 0, 0, 0};
            double z[3];
            for (int e = 0; e < 3; ++e) {
                const Vert &v = d.v[t[k + e]];
                p.x[e] = v.x, p.y[e] = v.y, z[e] = v.depth;
            }
            double ux = p.x[1] - p.x[0], uy = p.y[1] - p.y[0], wx = p.x[2] - p.x[0], wy = p.y[2] - p.y[0];
            double det = ux * wy - uy * wx;
            if (det == 0)
                continue;
            p.a = ((z[1] - z[0]) * wy - (z[2] - z[0]) * uy) / det;
            p.b = ((z[2] - z[0]) * ux - (z[1] - z[0]) * wx) / det;
            p.c = z[0] - p.a * p.x[0] - p.b * p.y[0];
            planes.push_back(p);
        }
    }
    auto inside = [](const Plane &p, double px, double py) {
        double s[3];
        for (int e = 0; e < 3; ++e) {
            int f = (e + 1) % 3;
            s[e] = (p.x[f] - p.x[e]) * (py - p.y[e]) - (p.y[f] - p.y[e]) * (px - p.x[e]);
        }
        return (s[0] >= 0 && s[1] >= 0 && s[2] >= 0) || (s[0] <= 0 && s[1] <= 0 && s[2] <= 0);
    };
    double reach = 0.125 + (factor > 1 ? 0.5 : 0.0);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            double px = x + 0.5, py = y + 0.5;
            for (size_t i = 0; i < planes.size() && !mask[y * kW + x]; ++i)
                for (size_t j = i + 1; j < planes.size(); ++j) {
                    const Plane &p = planes[i], &q = planes[j];
                    if (p.draw == q.draw || !inside(p, px, py) || !inside(q, px, py))
                        continue;
                    double dz = (p.a - q.a) * px + (p.b - q.b) * py + (p.c - q.c);
                    if (std::fabs(dz) <= reach * std::hypot(p.a - q.a, p.b - q.b)) {
                        mask[y * kW + x] = 1;
                        break;
                    }
                }
        }
    return mask;
}

// Memory pixel of window (x, y).
uint32_t pixel_at(uint32_t x, uint32_t y) { return pica_vk_tiled_offset(kW, x, kH - 1 - y); }

// The 24-bit depth of window pixel (x, y) in D24S8 bytes.
uint32_t depth_at(const std::vector<uint8_t> &m, uint32_t x, uint32_t y) {
    const uint8_t *q = &m[4 * pixel_at(x, y)];
    return q[0] | q[1] << 8 | q[2] << 16;
}

kdtest::Picture colour_picture(const std::vector<uint8_t> &m) {
    kdtest::Picture p(kW, kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint8_t *q = &m[4 * pixel_at(x, y)];
            p.set(static_cast<int>(x), static_cast<int>(kH - 1 - y), q[3], q[2], q[1], q[0]);
        }
    return p;
}

// A GX memory fill of both targets as the GX thread does it: the write-back
// entries around the bytes written.
void fill_targets(bool vulkan) {
    const uint8_t colour[4] = {0xFF, 0x60, 0x40, 0x20}, depth[4] = {0x00, 0x00, 0xC0, 0x33};
    if (vulkan) {
        pica_vk_invalidate_range(kColour, kColour + kBytes);
        pica_vk_invalidate_range(kDepth, kDepth + kBytes);
    }
    for (uint32_t i = 0; i < kBytes; i += 4) {
        guest_copy_to(kColour + i, colour, 4);
        guest_copy_to(kDepth + i, depth, 4);
    }
    if (vulkan) {
        pica_vk_fill(kColour, kColour + kBytes);
        pica_vk_fill(kDepth, kDepth + kBytes);
    }
}

struct VkDraw : testing::Test {
    vktest::ValidationLog log;
    bool with_fill = false;
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        pica_test_reset();
        pica_vk_test_reset();
        pica_vk_targets_test_reset();
    }
    void TearDown() override {
        PicaVkState &s = pica_vk_state();
        if (s.device) {
            vkDeviceWaitIdle(s.device);
            vsgen_vk_test_reset(s.device);
            pica_vk_test_pipeline_table_reset();
        }
        vsgen_vk_test_set_library(nullptr, nullptr, 0);
        vsgen_key_test_reset();
        pica_vk_test_set_draw_clock(nullptr);
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        pica_vk_targets_test_reset();
        pica_test_reset();
        env_switch_test_clear();
        guest_zero_range(kColour, 0x200000);
        guest_zero_range(kData, 0x10000);
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    bool start(int vulkan11 = 0) {
        VkTestDeviceChoice choice;
        choice.vulkan11 = vulkan11;
        if (video_vk_test_register_device(choice) != 0)
            return false;
        testing::internal::CaptureStderr();
        int started = pica_vk_init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, 0) << err;
        pica_vk_test_set_active(1);
        return started == 0;
    }
    // What a start made undone, for another start within the test.
    void stop() {
        vkDeviceWaitIdle(pica_vk_state().device);
        vsgen_vk_test_reset(pica_vk_state().device);
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        pica_vk_targets_test_reset();
    }
    // CPU-shaded draws, every pipeline compiled at once.
    bool start_cpu_shaded() {
        env_switch_test_override("TRV_VK_CPU_VS", "1");
        env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
        return start();
    }
    // The software renderer's bytes of the scene.
    void software(const std::vector<SceneDraw> &draws, std::vector<uint8_t> *colour, std::vector<uint8_t> *depth) {
        // The renderer's reset takes the factor back to 1; the Vulkan run
        // that follows wants its own.
        int factor = pica_vk_resolution_factor();
        env_switch_test_override("TRV_RENDERER", "sw");
        pica_vk_test_reset();
        ASSERT_EQ(pica_vk_select_renderer(), 0);
        put_targets();
        if (with_fill)
            fill_targets(false);
        run(scene_list(draws));
        *colour = read(kColour);
        *depth = read(kDepth);
        pica_test_reset();
        vsgen_key_test_reset();
        pica_vk_test_reset();
        pica_vk_set_resolution(factor, 1);
        env_switch_test_override("TRV_RENDERER", nullptr);
    }
    // The same on the Vulkan renderer, written back.
    void vulkan(const std::vector<SceneDraw> &draws, std::vector<uint8_t> *colour, std::vector<uint8_t> *depth) {
        // The targets' records first: the game reads this depth buffer back.
        g_pica.regs[0x11D] = kColourPhys / 8;
        g_pica.regs[0x11C] = kDepthPhys / 8;
        g_pica.regs[0x11E] = kW | (kH - 1) << 12;
        g_pica.regs[0x117] = 0;
        g_pica.regs[0x116] = 3;
        ASSERT_EQ(pica_vk_bind_targets(), 0);
        ASSERT_NE(pica_vk_cache().depth, nullptr);
        pica_vk_cache().depth->read_by_game = 1;
        pica_vk_end_list();
        put_targets();
        if (with_fill)
            fill_targets(true);
        run(scene_list(draws));
        pica_vk_writeback_all();
        *colour = read(kColour);
        *depth = read(kDepth);
    }
    // Within 2/255 per channel and 2 units of 24-bit depth off the edges.
    // Above the first factor a written-back depth is one sample of its
    // pixel. Through the 1x image at an odd factor it is the centre's, the
    // 1x depth itself; at an even factor no sample lies on the centre: the
    // one taken lies 1 / (2 factor) of a pixel off it in x and in y, so it
    // may differ by that much of the 1x picture's slope, as in the
    // differential scenes. A full-size read takes the top-left sample.
    bool depth_off_centre = false;
    // Between the software and the Vulkan run (the guest's texture back),
    // and before each further Vulkan run.
    std::function<void()> before_vulkan;
    int vulkan_runs = 1;
    void compare(const std::string &name, const std::vector<SceneDraw> &draws, uint32_t factor, int tolerance,
                 bool with_depth = true, size_t min_colours = 4) {
        std::vector<uint8_t> sc, sd, vc, vd;
        put_targets();
        const std::vector<uint8_t> initial = read(kColour);
        software(draws, &sc, &sd);
        for (int run = 0; run < vulkan_runs; ++run) {
            if (before_vulkan)
                before_vulkan();
            vulkan(draws, &vc, &vd);
        }
        ASSERT_FALSE(HasFatalFailure());
        std::vector<uint8_t> mask = edge_mask(draws, factor);
        long depth_bad = 0, covered = 0;
        uint32_t worst = 0;
        std::string first;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                uint32_t o = 4 * pixel_at(x, y);
                if (mask[y * kW + x]) {
                    std::memcpy(&vc[o], &sc[o], 4); // the compared pictures agree there
                    continue;
                }
                if (sd[o] != 0xFF || sd[o + 1] != 0xFF)
                    ++covered;
                uint32_t zs = depth_at(sd, x, y), zv = depth_at(vd, x, y), lo = zs, hi = zs;
                if (depth_off_centre) {
                    // The top-left sample lies under a pixel off the centre
                    // in each axis: allow the 1x picture's step to the
                    // nearer neighbour in each, either way (one side may
                    // be another draw's or the clear's).
                    auto step = [&](uint32_t nx, uint32_t ny) {
                        uint32_t z = depth_at(sd, nx, ny);
                        return z > zs ? z - zs : zs - z;
                    };
                    uint32_t sx = std::min(x ? step(x - 1, y) : 0xFFFFFFu, x + 1 < kW ? step(x + 1, y) : 0xFFFFFFu);
                    uint32_t sy = std::min(y ? step(x, y - 1) : 0xFFFFFFu, y + 1 < kH ? step(x, y + 1) : 0xFFFFFFu);
                    lo = zs - std::min(zs, sx + sy);
                    hi = zs + sx + sy;
                } else if (factor % 2 == 0) {
                    double room = kdtest::depth_off_centre_room(
                        [&](uint32_t nx, uint32_t ny) { return depth_at(sd, nx, ny); }, x, y, kW, kH,
                        0.5 / factor);
                    auto whole = static_cast<uint32_t>(std::ceil(room));
                    lo = zs - std::min(zs, whole);
                    hi = zs + whole;
                }
                uint32_t dz = zv < lo ? lo - zv : zv > hi ? zv - hi : 0;
                worst = dz > worst ? dz : worst;
                // Float interpolation on the GPU, a float between the
                // interpolation and the write on the CPU: a unit of 24-bit
                // depth is about one float step near 1.
                if (dz > 2 || sd[o + 3] != vd[o + 3]) {
                    if (!depth_bad++)
                        first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(zs) + " against " +
                                std::to_string(zv) + " stencil " + std::to_string(sd[o + 3]) + "/" +
                                std::to_string(vd[o + 3]);
                }
            }
        EXPECT_EQ(kdtest::compare_pictures(name, colour_picture(vc), colour_picture(sc), tolerance, true), "");
        std::vector<uint32_t> colours;
        for (size_t o = 0; o < sc.size(); o += 4)
            if (std::memcmp(&sc[o], &initial[o], 4) != 0)
                colours.push_back(sc[o] | sc[o + 1] << 8 | sc[o + 2] << 16 | uint32_t{sc[o + 3]} << 24);
        std::sort(colours.begin(), colours.end());
        colours.erase(std::unique(colours.begin(), colours.end()), colours.end());
        EXPECT_GE(colours.size(), min_colours) << "colours the scene drew";
        if (with_depth) {
            EXPECT_EQ(depth_bad, 0) << "first at " << first << ", the worst " << worst;
        }
        EXPECT_GT(covered, 0) << "the scene drew nothing in depth";
    }
};

const PicaColour kRed{1, 0.1f, 0.2f, 1}, kGreen{0.1f, 0.9f, 0.3f, 0.8f}, kBlue{0.2f, 0.3f, 1, 1};

// Two overlapping depth-tested draws, a strip and a fan, and an
// asymmetric list: nothing mirrors into itself.
std::vector<SceneDraw> depth_scene(Source source) {
    SceneDraw strip;
    strip.topology = 1;
    strip.depth_test = true;
    strip.source = source;
    strip.v = {{3.3f, 7.1f, 0.3f, kRed}, {50.7f, 11.2f, 0.6f, kGreen}, {9.4f, 97.9f, 0.4f, kBlue},
               {41.9f, 120.6f, 0.9f, kRed}};
    SceneDraw fan;
    fan.topology = 2;
    fan.depth_test = true;
    fan.source = source;
    fan.v = {{30.2f, 60.3f, 0.2f, kGreen}, {60.6f, 30.1f, 0.8f, kBlue}, {61.3f, 90.4f, 0.5f, kRed},
             {20.1f, 110.7f, 0.7f, kGreen}, {5.3f, 70.2f, 0.1f, kBlue}};
    SceneDraw list;
    list.source = source;
    list.depth_test = true;
    list.v = {{40.1f, 2.2f, 0.05f, kBlue}, {62.7f, 3.9f, 0.05f, kBlue}, {55.2f, 25.3f, 0.05f, kGreen}};
    return {strip, fan, list};
}

TEST_F(VkDraw, CpuShadedDrawsGiveTheSoftwareRenderersBytes) {
    env_switch_test_override("TRV_VK_CPU_VS", "1");
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_SYNC", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    for (Source s : {Source::kArrays, Source::kImmediate}) {
        SCOPED_TRACE(s == Source::kImmediate ? "immediate" : "arrays");
        compare("vk-draw-cpu", depth_scene(s), 1, 2);
    }
    // Over targets the GX fill cleared: the clear lands on the GPU.
    with_fill = true;
    compare("vk-draw-cpu-fill", depth_scene(Source::kArrays), 1, 2);
    EXPECT_GE(g_vk_render_stats.draws.load(), 6u);
}

// A strip of two textured triangles whose nearest texels come from an
// asymmetric texture, over a flat triangle.
std::vector<SceneDraw> textured_scene(Source source) {
    std::vector<uint8_t> t(64 * 64 * 4);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>((i * 37 + (i >> 7) * 11) ^ (i >> 3));
    for (size_t i = 3; i < t.size(); i += 4)
        t[i - 3] = 0xFF; // alpha (byte 0 of each texel) opaque
    guest_copy_to(kTexture, t.data(), t.size());
    SceneDraw quad;
    quad.topology = 1;
    quad.depth_test = true;
    quad.textured = true;
    quad.source = source;
    const PicaColour white{1, 1, 1, 1}, tint{0.9f, 0.6f, 1, 1};
    quad.v = {{4.2f, 6.3f, 0.5f, white, 0.013f, 0.021f},
              {60.1f, 3.7f, 0.5f, tint, 0.93f, 0.017f},
              {2.9f, 121.4f, 0.5f, tint, 0.031f, 0.97f},
              {61.7f, 125.2f, 0.5f, white, 0.955f, 0.981f}};
    std::vector<SceneDraw> scene = depth_scene(source);
    scene.resize(1);
    scene.push_back(quad);
    return scene;
}

TEST_F(VkDraw, TexturedDrawsOnEitherShading) {
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_SYNC", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // Most of the target's 8192 pixels show a texel of their own.
    compare("vk-draw-textured-gpu", textured_scene(Source::kArrays), 1, 2, true, 2000);
    compare("vk-draw-textured-gpu-immediate", textured_scene(Source::kImmediate), 1, 2, true, 2000);
    guest_zero_range(kTexture, 64 * 64 * 4);
}

// A 16 x 16 RGBA8 texture of the bytes (i x 7 + 3) & 0xFF: by the published
// CityHash 1.1 table its new hash is DFC12D3B9DAE5EB1, so the pack file's
// name comes from no code under test. The pack's picture is PIL's; the
// software renderer draws it from a guest texture the test tiles from it.
struct VkDrawPack : VkDraw {
    kdtest::TempTree tree;
    std::string folder;
    std::vector<uint8_t> png; // RGBA8 rows top first, as PIL reads them
    int first_game = 0;
    // As the first game, whose start-up dumps nothing by default.
    void SetUp() override {
        VkDraw::SetUp();
        texpack_test_reset();
        texpack_test_set_hardware_threads(16);
        first_game = kd_first_game.exchange(1);
    }
    void TearDown() override {
        texpack_test_reset();
        kd_first_game.store(first_game);
        texpack_test_set_hardware_threads(0);
        guest_zero_range(kTexture, 16 * 16 * 4);
        VkDraw::TearDown();
    }
    static std::vector<uint8_t> game_texels() {
        std::vector<uint8_t> b(16 * 16 * 4);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
        return b;
    }
    // Writes the pack with PIL; false when PIL is missing.
    bool make_pack() {
        folder = tree.path() + "/pack/";
        std::string out;
        int rc = kdtest::run_shell(
            "mkdir -p '" + folder + "' && /usr/bin/python3 -c \"import sys\n"
            "from PIL import Image\n"
            "im = Image.new('RGBA', (16, 16))\n"
            "for y in range(16):\n"
            "    for x in range(16):\n"
            "        im.putpixel((x, y), (250, 240, 20, 255) if x < 5 and y < 3 else (x * 16, 255 - y * 16, (x * y) % 256, 255))\n"
            "im.save(sys.argv[1])\n"
            "open(sys.argv[2], 'wb').write(im.tobytes())\" '" +
                folder + "tex1_16x16_DFC12D3B9DAE5EB1_0.png' '" + tree.path() + "/png.rgba'",
            &out);
        if (rc != 0)
            return false;
        tree.write_file("pack/pack.json", "{\"use_new_hash\": true}");
        std::string raw = tree.read_file("png.rgba");
        png.assign(raw.begin(), raw.end());
        return png.size() == 16 * 16 * 4;
    }
    // The PNG as the guest's RGBA8 texture. Pack pixels lie as decoded
    // textures do, bottom row first, and the flipped read puts the file's
    // last row first: so file row y is the texture's row y as stored. Each
    // texel is stored A, B, G, R.
    std::vector<uint8_t> png_as_texels() const {
        std::vector<uint8_t> t(16 * 16 * 4);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                uint32_t m = 0;
                for (int b = 0; b < 3; b++)
                    m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
                uint32_t at = ((y & ~7u) * 16 + (x & ~7u) * 8 + m) * 4;
                const uint8_t *p = &png[(size_t{y} * 16 + x) * 4];
                t[at] = p[3];
                t[at + 1] = p[2];
                t[at + 2] = p[1];
                t[at + 3] = p[0];
            }
        return t;
    }
    std::vector<SceneDraw> scene() const {
        std::vector<SceneDraw> draws = textured_scene(Source::kArrays);
        draws.back().texture_side = 16;
        return draws;
    }
};

TEST_F(VkDrawPack, APackImageReplacesTheGameTexture) {
    if (!make_pack())
        KDTEST_MISSING("python3 with PIL");
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync" : "through the workers");
        texpack_test_reset();
        env_switch_test_override("TRV_TEXPACK_SYNC", sync ? "1" : nullptr);
        env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
        env_switch_test_override("TRV_VK_SYNC", "1");
        testing::internal::CaptureStderr();
        ASSERT_EQ(texpack_load_pack(folder.c_str()), 0);
        texpack_startup();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "kd: texture pack " + folder + ": 1 textures (new hash)\n");
        if (!start())
            KDTEST_MISSING("no Vulkan device");
        const std::vector<uint8_t> game = game_texels(), replaced = png_as_texels();
        const std::vector<SceneDraw> draws = scene(); // writes a texture of its own first
        guest_copy_to(kTexture, replaced.data(), replaced.size());
        // The first draw asks, the workers load (and make the record), the
        // next draws show it.
        before_vulkan = [&] {
            guest_copy_to(kTexture, game.data(), game.size());
            texpack_test_wait_idle();
        };
        vulkan_runs = 3;
        compare(sync ? "vk-draw-pack-sync" : "vk-draw-pack-workers", draws, 1, 2, true, 16);
        uint32_t files, loaded, unreadable;
        texpack_stats(&files, &loaded, &unreadable);
        EXPECT_EQ(loaded, 1u);
        texpack_test_reset(); // while the device that made its records is there
        stop();
    }
}

TEST_F(VkDrawPack, WithoutAPackTheGameTextureShows) {
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_SYNC", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    const std::vector<uint8_t> game = game_texels();
    const std::vector<SceneDraw> draws = scene();
    guest_copy_to(kTexture, game.data(), game.size());
    compare("vk-draw-pack-none", draws, 1, 2, true, 16);
}

// With dumping on, the texture the renderer samples is offered once per
// generation: one file, its pixels the texture's texels in stored row order
// (R, G, B, A from the stored A, B, G, R), counted again but not rewritten
// after a switch off and on.
TEST_F(VkDrawPack, TheSampledTextureIsDumpedOncePerGeneration) {
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_SYNC", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    std::string root = tree.path() + "/user/";
    mods_set_roots(root.c_str(), (root + "kd/settings.ini").c_str(), tree.path().c_str());
    testing::internal::CaptureStderr();
    texpack_set_dumping(true);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string dumps = mods_dump_folder();
    EXPECT_EQ(err, "kd: dumping textures to " + dumps + "\n");
    const std::vector<uint8_t> game = game_texels();
    const std::vector<SceneDraw> draws = scene();
    guest_copy_to(kTexture, game.data(), game.size());
    auto pngs = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dumps))
            if (e.path().extension() == ".png")
                names.push_back(e.path().string());
        return names;
    };
    compare("vk-draw-dump", draws, 1, 2, true, 16);
    compare("vk-draw-dump", draws, 1, 2, true, 16);
    texpack_test_wait_idle();
    std::vector<std::string> files = pngs();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(texpack_dumped_count(), 1u);
    EXPECT_NE(files[0].find("tex1_16x16_"), std::string::npos) << files[0];
    EXPECT_NE(files[0].find("_0_mip0.png"), std::string::npos) << files[0];
    auto written = std::filesystem::last_write_time(files[0]);

    testing::internal::CaptureStderr();
    texpack_set_dumping(false);
    texpack_set_dumping(true);
    (void)testing::internal::GetCapturedStderr();
    compare("vk-draw-dump", draws, 1, 2, true, 16);
    texpack_test_wait_idle();
    EXPECT_EQ(texpack_dumped_count(), 2u) << "offered again, found on disk";
    EXPECT_EQ(pngs().size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(files[0]), written);

    std::string out;
    int rc = kdtest::run_shell("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
                               "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" '" +
                                   files[0] + "'",
                               &out);
    if (rc != 0)
        KDTEST_MISSING("python3 with PIL");
    std::vector<uint8_t> want(16 * 16 * 4);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint32_t m = 0;
            for (int b = 0; b < 3; b++)
                m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
            const uint8_t *t = &game[((y & ~7u) * 16 + (x & ~7u) * 8 + m) * 4];
            uint8_t *p = &want[(y * 16 + x) * 4];
            p[0] = t[3], p[1] = t[2], p[2] = t[1], p[3] = t[0];
        }
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), want);
    mods_set_roots(nullptr, nullptr, nullptr);
}

TEST_F(VkDraw, GpuShadingOnTheInterpreterAndOnTranslatedShaders) {
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_SYNC", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NE(pica_vk_gpu_vertex_shading(), 0);
    ASSERT_EQ(pica_vk_gpu_shading_ready(), 1) << "the interpreter is there";
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    uint64_t direct = ds.direct.load(), fetched = ds.cpu_fetch.load();
    // Immediate vertices: the CPU fetch form on either shader.
    compare("vk-draw-gpu-immediate", depth_scene(Source::kImmediate), 1, 2);
    EXPECT_GT(ds.cpu_fetch.load(), fetched);
    // The translated shader, made on this thread for this device.
    env_switch_test_override("TRV_VSGEN_SYNC", "1");
    vsgen_vk_test_set_library(KORDYN_SHADERC_PLUGIN, nullptr, 0);
    vsgen_vk_test_reset();
    uint64_t queued = vsgen_vk_test_jobs_queued();
    compare("vk-draw-gpu-arrays", depth_scene(Source::kArrays), 1, 2);
    ASSERT_NE(vsgen_vk_shader(pica_vk_state().device), nullptr) << "the translated shader was made";
    EXPECT_EQ(vsgen_vk_test_jobs_queued(), queued) << "nothing for the compile threads (they keep their first device)";
    EXPECT_GT(ds.direct.load(), direct) << "arrays of a translated shader read their attributes directly";
    env_switch_test_override("TRV_VK_CPU_FETCH", "1");
    compare("vk-draw-gpu-cpu-fetch", depth_scene(Source::kArrays), 1, 2);
}

TEST_F(VkDraw, TheVulkan11ModeAndFactorTwo) {
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_SYNC", "1");
    {
        SCOPED_TRACE("1.1 mode");
        if (!start(1))
            KDTEST_MISSING("no Vulkan device");
        ASSERT_EQ(pica_vk_vulkan11_mode(), 1);
        compare("vk-draw-vk11", depth_scene(Source::kArrays), 1, 2);
    }
    stop();
    {
        SCOPED_TRACE("factor 2");
        pica_vk_set_resolution(2, 1);
        ASSERT_TRUE(start());
        // Colour averaged down from four samples: a little more room.
        compare("vk-draw-factor2", depth_scene(Source::kImmediate), 2, 4);
    }
}

// Depth drawn above the first factor and read back through the 1x depth
// image or at full size: the sloped draws of the scene, off their edges,
// against the software renderer's 1x depth.
struct DepthRow {
    const char *name;
    int factor;
    bool full_size;
};
void PrintTo(const DepthRow &row, std::ostream *os) { *os << row.name; }

struct VkDrawDepth : VkDraw, testing::WithParamInterface<DepthRow> {};

TEST_P(VkDrawDepth, WrittenBackFromTheInternalResolution) {
    const DepthRow &row = GetParam();
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_SYNC", "1");
    if (row.full_size)
        env_switch_test_override("TRV_VK_NO_DEPTH_BLIT", "1");
    depth_off_centre = row.full_size;
    pica_vk_set_resolution(row.factor, 1);
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    EXPECT_EQ(pica_vk_state().depth.blits, row.full_size ? 0 : 1);
    compare(std::string("vk-draw-depth-") + row.name, depth_scene(Source::kImmediate),
            static_cast<uint32_t>(row.factor), 4);
}

INSTANTIATE_TEST_SUITE_P(VkDraw, VkDrawDepth,
                         testing::Values(DepthRow{"factor2_through_1x", 2, false},
                                         DepthRow{"factor2_full_size", 2, true},
                                         DepthRow{"factor3_through_1x", 3, false},
                                         DepthRow{"factor3_full_size", 3, true}),
                         [](const testing::TestParamInfo<DepthRow> &info) { return std::string(info.param.name); });

// The scene's state from a list whose draw has no vertices to draw, then
// CPU-shaded draws handed straight to the renderer, all in one batch.
struct DirectDraws {
    std::vector<SwVertex> v = std::vector<SwVertex>(3);
    uint32_t fetch[3] = {0, 1, 2}, slots[3] = {0, 1, 2}, index[3] = {0, 1, 2};
    DirectDraws() {
        SceneDraw d;
        d.v = {{3.3f, 7.1f, 0.3f, kRed}};
        run(scene_draw(d, kData));
        for (int i = 0; i < 3; ++i) {
            v[i] = {};
            v[i].position[0] = i == 1 ? 0.5f : -0.5f;
            v[i].position[1] = i == 2 ? 0.7f : -0.6f;
            v[i].position[2] = -0.5f;
            v[i].position[3] = 1;
            v[i].colour[0] = v[i].colour[3] = 1;
        }
    }
    void draw() { pica_vk_draw(v.data(), fetch, slots, 3, index, 3, 0); }
};

TEST_F(VkDraw, BlocksAreSharedWithinABatchAndTheKickSubmits) {
    env_switch_test_override("TRV_VK_CPU_VS", "1");
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_KICK", "60");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    put_targets();
    DirectDraws dd;
    PicaVkState &st = pica_vk_state();
    uint64_t draws = g_vk_render_stats.draws.load();
    dd.draw();
    ASSERT_EQ(g_vk_render_stats.draws.load(), draws + 1);
    const PicaVkRing &uniform = st.batches[st.current].rings[kRingUniform];
    EXPECT_EQ(uniform.used, 2304u) << "one Draw block";
    dd.draw();
    EXPECT_EQ(uniform.used, 2304u) << "the second draw shares it";
    g_pica.regs[0x103] = 0x01020304; // blend colour
    dd.draw();
    EXPECT_EQ(uniform.used, 256u * 9 + 2304) << "a changed register: a block of its own, 256-aligned";
    pica_vk_end_list();
    g_pica.regs[0x103] = 0;
    dd.draw();
    EXPECT_EQ(st.batches[st.current].rings[kRingUniform].used, 2304u) << "the next batch uploads it again";
    pica_vk_end_list();

    // The 60th draw marks a kick, the 240th submits the pair at once.
    for (int i = 1; i <= 240; ++i) {
        dd.draw();
        if (i == 59) {
            EXPECT_EQ(pica_vk_kick_pending(), 0);
        }
        if (i == 60) {
            EXPECT_EQ(pica_vk_kick_pending(), 1);
            EXPECT_EQ(st.pair, 0) << "only marked";
        }
        if (i == 239) {
            EXPECT_EQ(st.pair, 0);
        }
    }
    EXPECT_EQ(st.pair, 1) << "submitted at the 240th";
    EXPECT_EQ(pica_vk_kick_pending(), 0);
    pica_vk_end_list();
    env_switch_test_override("TRV_VK_KICK", "0");
    for (int i = 1; i <= 300; ++i)
        dd.draw();
    EXPECT_EQ(st.pair, 0) << "0 turns the kick off";
    pica_vk_end_list();
}

TEST_F(VkDraw, SmallTargetsCompileAtOnceLargeOnesWait) {
    env_switch_test_override("TRV_VK_CPU_VS", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    put_targets();
    DirectDraws dd;
    PicaVkPipelineStats &ps = pica_vk_pipeline_stats();
    uint64_t draws = g_vk_render_stats.draws.load(), spot = ps.on_spot_count.load();
    dd.draw();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1) << "64 x 128, first frame: compiled at once";
    EXPECT_EQ(ps.on_spot_count.load(), spot + 1);
    pica_vk_end_list();
    // 240 x 400 = 96000 pixels, and a state no pipeline has yet: its own is
    // queued, not waited for; the draw waits for the generic stand-in instead.
    g_pica.regs[0x11E] = 240 | (400 - 1) << 12;
    g_pica.regs[0x107] = 0xE00; // red not written: another key
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    uint64_t generic = ds.generic.load(), dropped = ds.dropped_no_pipeline.load();
    testing::internal::CaptureStderr();
    dd.draw();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 2) << "drawn with the stand-in";
    EXPECT_EQ(ds.generic.load(), generic + 1);
    EXPECT_EQ(ds.dropped_no_pipeline.load(), dropped);
    EXPECT_EQ(ps.on_spot_count.load(), spot + 2) << "the stand-in compiled at once";
    EXPECT_EQ(err.find("draw"), std::string::npos) << err;
    pica_vk_test_pipeline_wait();
    dd.draw();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 3) << "drawn once the compile threads made its own";
    EXPECT_EQ(ds.generic.load(), generic + 1);
    EXPECT_EQ(ps.on_spot_count.load(), spot + 2);
    pica_vk_end_list();
}

// ---- Shader stalls, the bloom line and the generic stand-in ----

// A clock that moves by g_fake_step at every reading: each timed wait lasts
// that long.
std::atomic<int64_t> g_fake_now{0}, g_fake_step{0};
int64_t fake_clock() { return g_fake_now.fetch_add(g_fake_step.load()) + g_fake_step.load(); }

TEST_F(VkDraw, WaitsForTheTranslatedShaderAbove500usAreStalls) {
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NE(pica_vk_gpu_vertex_shading(), 0);
    put_targets();
    SceneDraw d;
    d.source = Source::kArrays;
    d.v = {{3.3f, 7.1f, 0.3f, kRed}, {50.7f, 11.2f, 0.6f, kGreen}, {9.4f, 97.9f, 0.4f, kBlue}};
    pica_vk_test_set_draw_clock(fake_clock);
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    struct Row {
        const char *what;
        int64_t wait_ns;
        uint64_t stalls;
    } rows[] = {
        {"exactly 0.5 ms: not a stall", 500000, 0},
        {"just above", 500001, 1},
        {"2 ms", 2000000, 1},
        {"nothing to wait for", 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g_fake_step = r.wait_ns;
        uint64_t stalls = ds.shader_stalls.load(), ns = ds.shader_stall_ns.load(), draws = g_vk_render_stats.draws;
        run(scene_draw(d, kData));
        ASSERT_EQ(g_vk_render_stats.draws.load(), draws + 1) << "drawn on the GPU's vertex shading";
        EXPECT_EQ(ds.shader_stalls.load(), stalls + r.stalls);
        EXPECT_EQ(ds.shader_stall_ns.load(), ns + r.stalls * static_cast<uint64_t>(r.wait_ns));
    }
    pica_vk_end_list();
    // CPU-shaded vertices never wait for a translated shader.
    env_switch_test_override("TRV_VK_CPU_VS", "1");
    stop();
    ASSERT_TRUE(start());
    ASSERT_EQ(pica_vk_gpu_vertex_shading(), 0);
    g_fake_step = 5000000;
    uint64_t stalls = ds.shader_stalls.load(), draws = g_vk_render_stats.draws;
    run(scene_draw(d, kData));
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1);
    EXPECT_EQ(ds.shader_stalls.load(), stalls);
    pica_vk_end_list();
}

// Unit 0 reads a texture a halving display transfer made; stage 0 modulates
// it by the constant colour, stage 1 adds the primary colour: a glow pass.
void glow_state(uint32_t constant) {
    g_pica.regs[0x080] = 1;
    g_pica.regs[0x085] = kTexturePhys / 8;
    g_pica.regs[0x082] = 64u << 16 | 64;
    g_pica.regs[0x083] = 0;
    g_pica.regs[0x08E] = 0;
    g_pica.regs[0x0C0] = 14u << 4 | 3 | (14u << 4 | 3) << 16;
    g_pica.regs[0x0C1] = 0;
    g_pica.regs[0x0C2] = 1 | 1u << 16; // modulate
    g_pica.regs[0x0C3] = constant;
    g_pica.regs[0x0C8] = 15u | 0u << 4 | (15u | 0u << 4) << 16;
    g_pica.regs[0x0CA] = 2 | 2u << 16; // add
}

// Register 0x0C3 as the queued Draw block holds it.
uint32_t constant_in_draw_block() {
    PicaVkState &st = pica_vk_state();
    const PicaVkRing &u = st.batches[st.current].rings[kRingUniform];
    uint32_t word;
    std::memcpy(&word, u.mapped + 4 * (0x0C3 - 0x40), 4);
    return word;
}

TEST_F(VkDraw, BloomDarkensTheGlowPassAndSaysSoOnce) {
    if (!start_cpu_shaded())
        KDTEST_MISSING("no Vulkan device");
    const Settings saved = GetSettings();
    put_targets();
    std::vector<uint8_t> white(64 * 64 * 4, 0xFF);
    guest_copy_to(kTexture, white.data(), white.size());
    DirectDraws dd;
    pica_vk_test_reset_draw_lines();
    pica_vk_bloom_test_reset();
    glow_state(0x80FF7F01);
    struct Row {
        const char *what;
        float bloom;
        bool listed;
        uint32_t want;
        const char *line;
    } rows[] = {
        {"bloom off at 1.0", 1.0f, true, 0x80FF7F01, ""},
        {"not a transfer's picture", 0.5f, false, 0x80FF7F01, ""},
        {"half: the first time with its line", 0.5f, true, 0x80804001,
         "pica_vk: bloom at 50% (glow pass: texture 1f200000, combiner stage 0)\n"},
        {"the next draw: no line", 0.5f, true, 0x80804001, ""},
        {"another strength: still none", 0.25f, true, 0x80402000, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Settings s = saved;
        s.bloom = r.bloom;
        SetSettings(s);
        pica_vk_bloom_test_reset();
        if (r.listed)
            pica_vk_bloom_add(kTexture);
        uint64_t draws = g_vk_render_stats.draws.load();
        testing::internal::CaptureStderr();
        dd.draw();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1);
        EXPECT_EQ(err, r.line);
        EXPECT_EQ(constant_in_draw_block(), r.want) << "the copy the shader reads";
        EXPECT_EQ(g_pica.regs[0x0C3], 0x80FF7F01u) << "the register file keeps the game's value";
        pica_vk_end_list(); // each row's block at the start of a batch
    }
    SetSettings(saved);
    pica_vk_bloom_test_reset();
    guest_zero_range(kTexture, white.size());
}

// Pipeline builds on the compile threads wait while the gate is shut;
// builds on the test's own thread (on the spot) never do.
struct BuildGate {
    std::mutex m;
    std::condition_variable cv;
    bool hold_specialised = true, hold_generic = false;
    std::thread::id test_thread;
};
BuildGate *g_gate = nullptr;

bool is_generic(const PipelineKey &k) {
    for (uint32_t w : k.fs.w)
        if (w)
            return false;
    return true;
}

VkPipeline gated_build(const PipelineKey &key) {
    BuildGate &g = *g_gate;
    if (std::this_thread::get_id() != g.test_thread) {
        std::unique_lock<std::mutex> lock(g.m);
        // A fault in the draw must not hang the run: the gate opens by itself.
        g.cv.wait_for(lock, std::chrono::seconds(30),
                      [&] { return !(is_generic(key) ? g.hold_generic : g.hold_specialised); });
    }
    return pica_vk_build_pipeline(key);
}

struct VkDrawGeneric : VkDraw {
    BuildGate gate;
    std::vector<VkPipeline> drawn;
    static VkDrawGeneric *self;
    void SetUp() override {
        VkDraw::SetUp();
        gate.test_thread = std::this_thread::get_id();
        g_gate = &gate;
        self = this;
        env_switch_test_override("TRV_VK_CPU_VS", "1");
    }
    void TearDown() override {
        open(true, true);
        if (pica_vk_state().device)
            pica_vk_test_pipeline_wait();
        // Built for real: destroyed with the table once the builder is gone.
        pica_vk_test_set_pipeline_builder(nullptr);
        pica_vk_set_bind_and_draw(nullptr);
        g_gate = nullptr;
        self = nullptr;
        VkDraw::TearDown();
    }
    bool begin() {
        if (!start())
            return false;
        pica_vk_test_set_pipeline_builder(gated_build);
        pica_vk_set_bind_and_draw([](const PicaVkDraw &d, VkPipeline *last) {
            self->drawn.push_back(d.pipeline);
            pica_vk_bind_and_draw(d, last);
        });
        return true;
    }
    void open(bool specialised, bool generic) {
        {
            std::lock_guard<std::mutex> lock(gate.m);
            gate.hold_specialised = !specialised;
            gate.hold_generic = !generic;
        }
        gate.cv.notify_all();
    }
    // The key of the draw about to be made, and its generic stand-in.
    static void keys(PipelineKey *key, PipelineKey *generic) {
        ASSERT_EQ(pica_vk_bind_targets(), 0);
        pica_vk_pipeline_key(key, pica_vk_state().vs_pass, 0);
        ASSERT_EQ(key->fs.w[kScOn], 1u) << "the fragment state is in use";
        std::memcpy(generic, key, sizeof *key);
        std::memset(&generic->fs, 0, sizeof generic->fs);
    }
    // The generic stand-in made now, on this thread.
    static VkPipeline ready_generic(const PipelineKey &generic) {
        PipelineEntry *g = pica_vk_pipeline_get(generic, 1, 0);
        EXPECT_TRUE(g && g->ready.load() && g->pipeline);
        return g ? g->pipeline : VK_NULL_HANDLE;
    }
};
VkDrawGeneric *VkDrawGeneric::self = nullptr;

void step_frames(uint32_t n) { gsp_state().frame.game_frames.fetch_add(n); }

// R, G and B of window pixel (x, y) of a 240 x 400 target (R the top byte).
uint32_t big_pixel(uint32_t x, uint32_t y) {
    uint32_t word;
    guest_copy_from(&word, kColour + 4 * pica_vk_tiled_offset(240, x, 399 - y), 4);
    return word >> 8;
}

TEST_F(VkDrawGeneric, ALargeTargetDrawsWithTheGenericPipelineWhileItsOwnIsBuilt) {
    if (!begin())
        KDTEST_MISSING("no Vulkan device");
    DirectDraws dd;
    g_pica.regs[0x11E] = 240 | (400 - 1) << 12; // 96000 pixels: never waited for
    g_pica.regs[0x107] = 0xD00;                 // a key of its own
    PipelineKey key, generic;
    keys(&key, &generic);
    VkPipeline stand_in = ready_generic(generic);
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    PicaVkPipelineStats &ps = pica_vk_pipeline_stats();
    uint64_t draws = g_vk_render_stats.draws, subs = ds.generic, spot = ps.on_spot_count;
    drawn.clear();
    testing::internal::CaptureStderr();
    dd.draw();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1);
    EXPECT_EQ(ds.generic.load(), subs + 1) << "counted as substituted";
    EXPECT_EQ(ps.on_spot_count.load(), spot) << "its own pipeline not built on the spot";
    EXPECT_EQ(err.find("draw"), std::string::npos) << err;
    PipelineEntry *own = pica_vk_pipeline_get(key, 0, 0);
    ASSERT_NE(own, nullptr) << "its own is queued";
    EXPECT_EQ(own->ready.load(), 0);
    pica_vk_end_list();
    pica_vk_writeback_all();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], stand_in) << "replayed with the generic pipeline";
    // The ubershader draws the triangle as the specialised one would: red
    // inside (the 64 x 128 viewport's lower left), not beside it.
    EXPECT_EQ(big_pixel(20, 40), 0xFF0000u) << std::hex << big_pixel(20, 40);
    EXPECT_NE(big_pixel(60, 120), 0xFF0000u) << "beside the triangle";

    // Once built, its own pipeline takes over and nothing is substituted.
    open(true, true);
    pica_vk_test_pipeline_wait();
    ASSERT_EQ(own->ready.load(), 1);
    subs = ds.generic;
    drawn.clear();
    dd.draw();
    pica_vk_end_list();
    EXPECT_EQ(ds.generic.load(), subs);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], own->pipeline);
    guest_zero_range(kColour, 240 * 400 * 4);
}

// A large target drawn before any pipeline of its key is ready: the draw
// waits for the generic stand-in rather than being lost, and only once.
TEST_F(VkDrawGeneric, WithoutAReadyGenericPipelineTheDrawWaitsForIt) {
    if (!begin())
        KDTEST_MISSING("no Vulkan device");
    open(false, false);
    DirectDraws dd;
    g_pica.regs[0x11E] = 240 | (400 - 1) << 12;
    g_pica.regs[0x107] = 0xB00;
    PipelineKey key, generic;
    keys(&key, &generic);
    ASSERT_EQ(pica_vk_test_pipeline_slot(generic), -1) << "no stand-in yet";
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    PicaVkPipelineStats &ps = pica_vk_pipeline_stats();
    uint64_t draws = g_vk_render_stats.draws, subs = ds.generic, dropped = ds.dropped_no_pipeline;
    uint64_t spot = ps.on_spot_count;
    drawn.clear();
    testing::internal::CaptureStderr();
    dd.draw();
    dd.draw();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 2) << "both drawn";
    EXPECT_EQ(ds.dropped_no_pipeline.load(), dropped);
    EXPECT_EQ(ds.generic.load(), subs + 2);
    EXPECT_EQ(ps.on_spot_count.load(), spot + 1) << "the stand-in built at once, for the first draw only";
    EXPECT_EQ(err.find("draw"), std::string::npos) << err;
    PipelineEntry *g = pica_vk_pipeline_get(generic, 0, 0);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->ready.load(), 1);
    PipelineEntry *own = pica_vk_pipeline_get(key, 0, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->ready.load(), 0) << "its own still waits at the gate";
    pica_vk_end_list();
    pica_vk_writeback_all();
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0], g->pipeline);
    EXPECT_EQ(drawn[1], g->pipeline);
    EXPECT_EQ(big_pixel(20, 40), 0xFF0000u) << std::hex << big_pixel(20, 40);
    EXPECT_NE(big_pixel(60, 120), 0xFF0000u) << "beside the triangle";
    guest_zero_range(kColour, 240 * 400 * 4);
}

// A key saved by an earlier session, not built yet: without a ready
// stand-in the draw waits for the key itself (the preload would build it
// anyway), with one it draws with the stand-in.
TEST_F(VkDrawGeneric, ASavedKeyNotYetBuiltIsWaitedForUnlessItsStandInIsReady) {
    if (!begin())
        GTEST_SKIP() << "no Vulkan device";
    DirectDraws dd;
    g_pica.regs[0x11E] = 240 | (400 - 1) << 12;
    const struct {
        uint32_t reg107; // a key of its own per row
        bool stand_in_ready;
    } rows[] = {{0x300, false}, {0x500, true}};
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.stand_in_ready ? "stand-in ready" : "no stand-in");
        g_pica.regs[0x107] = r.reg107;
        PipelineKey key, generic;
        keys(&key, &generic);
        int index = pica_vk_pipeline_preload_add(key);
        ASSERT_GE(index, 0);
        VkPipeline stand_in = r.stand_in_ready ? ready_generic(generic) : VK_NULL_HANDLE;
        uint64_t subs = ds.generic, dropped = ds.dropped_no_pipeline;
        drawn.clear();
        dd.draw();
        pica_vk_end_list();
        const PipelineEntry *own = pica_vk_pipeline_entry(index);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(ds.dropped_no_pipeline.load(), dropped);
        if (r.stand_in_ready) {
            EXPECT_EQ(drawn[0], stand_in);
            EXPECT_EQ(ds.generic.load(), subs + 1);
            EXPECT_EQ(own->ready.load(), 0) << "left to the preload";
        } else {
            EXPECT_EQ(own->ready.load(), 1);
            EXPECT_EQ(drawn[0], own->pipeline);
            EXPECT_EQ(ds.generic.load(), subs);
        }
    }
    pica_vk_writeback_all();
    guest_zero_range(kColour, 240 * 400 * 4);
}

// The stand-in already taken by a compile thread: the draw waits for that
// build (under the GX activity text) instead of building it a second time.
TEST_F(VkDrawGeneric, AStandInBeingBuiltElsewhereIsWaitedFor) {
    if (!begin())
        GTEST_SKIP() << "no Vulkan device";
    open(false, false);
    DirectDraws dd;
    g_pica.regs[0x11E] = 240 | (400 - 1) << 12;
    g_pica.regs[0x107] = 0x900;
    PipelineKey key, generic;
    keys(&key, &generic);
    PipelineEntry *g = pica_vk_pipeline_get(generic, 0, 1);
    ASSERT_NE(g, nullptr);
    // A compile thread holds it at the gate.
    for (int i = 0; i < 30000 && !g->claimed.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g->claimed.load(), 1);
    PicaVkPipelineStats &ps = pica_vk_pipeline_stats();
    uint64_t draws = g_vk_render_stats.draws, spot = ps.on_spot_count;
    std::atomic<bool> saw_wait{false};
    std::thread opener([&] {
        // The gate opens once the draw says what it waits for.
        for (int i = 0; i < 30000; ++i) {
            const char *t = g_activity[1].text.load();
            if (t && std::string(t) == "compiling a pipeline it needs at once") {
                saw_wait = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        open(false, true);
    });
    drawn.clear();
    dd.draw();
    opener.join();
    EXPECT_TRUE(saw_wait.load());
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1);
    EXPECT_EQ(ps.on_spot_count.load(), spot) << "built once, by the compile thread";
    ASSERT_EQ(g->ready.load(), 1);
    pica_vk_end_list();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], g->pipeline);
    EXPECT_NE(g_activity[1].text.load() ? std::string(g_activity[1].text.load()) : std::string(),
              "compiling a pipeline it needs at once")
        << "the activity is put back";
    pica_vk_writeback_all();
    guest_zero_range(kColour, 240 * 400 * 4);
}

TEST_F(VkDrawGeneric, ASmallTargetDrawnIn8ConsecutiveFramesStopsCompilingAtOnce) {
    if (!begin())
        KDTEST_MISSING("no Vulkan device");
    DirectDraws dd; // 64 x 128: small enough to wait for
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    PicaVkPipelineStats &ps = pica_vk_pipeline_stats();
    struct Row {
        const char *what;
        uint32_t frames; // game frames passed before the draw
        bool generic;    // else compiled at once
    } rows[] = {
        {"after a gap: frame 1 of a run", 2, false},
        {"frame 2", 1, false},
        {"frame 3", 1, false},
        {"frame 4", 1, false},
        {"frame 5", 1, false},
        {"frame 6", 1, false},
        {"frame 7", 1, false},
        {"frame 8: drawn every frame, no more waiting", 1, true},
        {"frame 8 again: the same frame", 0, true},
        {"frame 9", 1, true},
        {"a frame left out starts the run again", 2, false},
    };
    // A new key at every row: its colour write mask.
    uint32_t mask = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        step_frames(r.frames);
        mask = (mask + 1) % 15; // 0xF (all written) is another test's key
        g_pica.regs[0x107] = mask << 8;
        PipelineKey key, generic;
        keys(&key, &generic);
        VkPipeline stand_in = r.generic ? ready_generic(generic) : VK_NULL_HANDLE;
        uint64_t draws = g_vk_render_stats.draws, subs = ds.generic, spot = ps.on_spot_count;
        drawn.clear();
        dd.draw();
        pica_vk_end_list();
        EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1);
        EXPECT_EQ(ds.generic.load(), subs + (r.generic ? 1 : 0));
        EXPECT_EQ(ps.on_spot_count.load(), spot + (r.generic ? 0 : 1));
        PipelineEntry *own = pica_vk_pipeline_get(key, 0, 0);
        ASSERT_NE(own, nullptr);
        ASSERT_EQ(drawn.size(), 1u);
        if (r.generic) {
            EXPECT_EQ(drawn[0], stand_in);
            EXPECT_EQ(own->ready.load(), 0) << "queued, not waited for";
        } else {
            EXPECT_EQ(own->ready.load(), 1);
            EXPECT_EQ(drawn[0], own->pipeline) << "compiled at once and drawn with";
            EXPECT_NE(drawn[0], VK_NULL_HANDLE);
        }
    }
}

TEST_F(VkDraw, DrawsWithoutATriangleOrTargetAreDroppedSilently) {
    env_switch_test_override("TRV_VK_CPU_VS", "1");
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    SceneDraw two;
    two.v = {{3.3f, 7.1f, 0.3f, kRed}, {50.7f, 11.2f, 0.6f, kGreen}};
    uint64_t draws = g_vk_render_stats.draws.load();
    testing::internal::CaptureStderr();
    run(scene_draw(two, kData));
    SceneDraw list = two;
    list.topology = 0;
    run(scene_draw(list, kData));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws);
    EXPECT_EQ(err.find("pica_vk:"), std::string::npos) << err;
    pica_vk_end_list();
}

// Submissions as the shared queue sends them, counted on their way to the
// driver.
std::atomic<int> g_submissions{0};
VkResult counting_submit(VkQueue q, uint32_t n, const VkSubmitInfo *si, VkFence fence) {
    g_submissions.fetch_add(1, std::memory_order_relaxed);
    return vkQueueSubmit(q, n, si, fence);
}

TEST_F(VkDraw, TheKicksSubmissionsAreCountedWhereTheQueueSendsThem) {
    env_switch_test_override("TRV_VK_KICK", "60");
    if (!start_cpu_shaded())
        KDTEST_MISSING("no Vulkan device");
    put_targets();
    DirectDraws dd;
    pica_vk_end_list();
    video_queue_test_set_functions(counting_submit, nullptr);
    g_submissions = 0;
    for (int i = 1; i <= 240; ++i) {
        dd.draw();
        if (i == 60) {
            EXPECT_EQ(pica_vk_kick_pending(), 1) << "the 60th only marks it";
        }
        if (i == 239) {
            EXPECT_EQ(g_submissions.load(), 0) << "nothing sent before the 240th";
        }
    }
    EXPECT_EQ(g_submissions.load(), 1) << "the 240th sends the pair";
    pica_vk_end_list();
    EXPECT_EQ(g_submissions.load(), 2) << "and the list end the rest";
    env_switch_test_override("TRV_VK_KICK", "0");
    g_submissions = 0;
    for (int i = 1; i <= 300; ++i)
        dd.draw();
    EXPECT_EQ(g_submissions.load(), 0) << "0 turns the kick off";
    pica_vk_end_list();
    EXPECT_EQ(g_submissions.load(), 1);
    video_queue_test_set_functions(nullptr, nullptr);
}

TEST_F(VkDraw, GpuShadedDrawsShareTheirVsDrawBlockWithinABatch) {
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    put_targets();
    // The state and attributes of a drawn list, then the same draw handed on
    // for GPU shading (no vertices), all in one batch.
    SceneDraw d;
    d.source = Source::kArrays;
    d.v = {{3.3f, 7.1f, 0.3f, kRed}, {50.7f, 11.2f, 0.6f, kGreen}, {9.4f, 97.9f, 0.4f, kBlue}};
    run(scene_draw(d, kData));
    pica_vk_end_list();
    const uint32_t fetch[3] = {0, 1, 2}, slots[3] = {0, 1, 2}, index[3] = {0, 1, 2};
    auto draw = [&] { pica_vk_draw(nullptr, fetch, slots, 3, index, 3, 0); };
    PicaVkState &st = pica_vk_state();
    auto used = [&] { return st.batches[st.current].rings[kRingUniform].used; };
    uint64_t draws = g_vk_render_stats.draws.load();
    draw();
    ASSERT_EQ(g_vk_render_stats.draws.load(), draws + 1);
    // The VsDraw block (2048 bytes) first, then the Draw block at 2048.
    EXPECT_EQ(used(), 2048u + 2304) << "one VsDraw and one Draw block";
    draw();
    EXPECT_EQ(used(), 2048u + 2304) << "the identical draw shares both";
    g_pica.uniforms[95][0] = 0.25f; // a uniform only: a VsDraw block of its own
    draw();
    EXPECT_EQ(used(), 2048u + 2304 + 2048) << "the Draw block is still shared";
    pica_vk_end_list();
    draw();
    EXPECT_EQ(st.batches[st.current].rings[kRingUniform].used, 2048u + 2304) << "the next batch uploads both again";
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 4);
    pica_vk_end_list();
    g_pica.uniforms[95][0] = 0;
}

TEST_F(VkDraw, DrawsWithoutTrianglesOrATargetRecordNothingAndSayNothing) {
    if (!start_cpu_shaded())
        KDTEST_MISSING("no Vulkan device");
    put_targets();
    DirectDraws dd;
    pica_vk_end_list();
    dd.draw(); // the batch open, its blocks made
    ASSERT_EQ(pica_vk_queued_draws(), 1u);
    struct Row {
        const char *what;
        uint32_t count, topology;
        uint32_t colour_reg, size_reg; // 0: the scene's
    } rows[] = {
        {"a list of 2", 2, 0, 0, 0},
        {"a strip of 2", 2, 1, 0, 0},
        {"a fan of 2", 2, 2, 0, 0},
        {"a list of 1", 1, 0, 0, 0},
        {"colour address 0", 3, 0, 0xFFFFFFFF, 0},
        {"colour outside guest memory (I/O)", 3, 0, 0x10000000 / 8, 0},
        {"a target 0 pixels wide", 3, 0, 0, 0 | (kH - 1) << 12},
    };
    PicaVkState &st = pica_vk_state();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t keep_colour = g_pica.regs[0x11D], keep_size = g_pica.regs[0x11E];
        if (r.colour_reg)
            g_pica.regs[0x11D] = r.colour_reg == 0xFFFFFFFF ? 0 : r.colour_reg;
        if (r.size_reg)
            g_pica.regs[0x11E] = r.size_reg;
        uint64_t draws = g_vk_render_stats.draws.load(), vertices = g_vk_render_stats.vertices.load();
        uint64_t rings[kRingCount];
        for (int k = 0; k < kRingCount; ++k)
            rings[k] = st.batches[st.current].rings[k].used;
        testing::internal::CaptureStderr();
        pica_vk_draw(dd.v.data(), dd.fetch, dd.slots, 3, dd.index, r.count, r.topology);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "");
        EXPECT_EQ(g_vk_render_stats.draws.load(), draws);
        EXPECT_EQ(g_vk_render_stats.vertices.load(), vertices);
        EXPECT_EQ(pica_vk_queued_draws(), 1u) << "nothing queued";
        for (int k = 0; k < kRingCount; ++k)
            EXPECT_EQ(st.batches[st.current].rings[k].used, rings[k]) << "ring " << k;
        g_pica.regs[0x11D] = keep_colour;
        g_pica.regs[0x11E] = keep_size;
    }
    // The same draw with its three vertices and target is recorded.
    uint64_t draws = g_vk_render_stats.draws.load();
    dd.draw();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1);
    EXPECT_EQ(pica_vk_queued_draws(), 2u);
    pica_vk_end_list();
}

TEST_F(VkDraw, ADrawTooBigForAnEmptyBatchIsDroppedWithALine) {
    if (!start_cpu_shaded())
        KDTEST_MISSING("no Vulkan device");
    put_targets();
    DirectDraws dd;
    pica_vk_end_list();
    // A strip of 90000 positions over three vertices: 269994 indices, more
    // than the 1 MiB index ring holds even when empty.
    std::vector<uint32_t> strip(90000);
    for (size_t i = 0; i < strip.size(); ++i)
        strip[i] = static_cast<uint32_t>(i % 3);
    uint64_t draws = g_vk_render_stats.draws.load();
    PicaVkState &st = pica_vk_state();
    testing::internal::CaptureStderr();
    pica_vk_draw(dd.v.data(), dd.fetch, dd.slots, 3, strip.data(), static_cast<uint32_t>(strip.size()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pica_vk: draw does not fit an empty batch, dropped\n");
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws);
    EXPECT_EQ(pica_vk_queued_draws(), 0u);
    EXPECT_LE(st.batches[st.current].rings[kRingIndex].used, 1u << 20);
    dd.draw();
    EXPECT_EQ(g_vk_render_stats.draws.load(), draws + 1) << "the next draw is drawn";
    EXPECT_EQ(pica_vk_queued_draws(), 1u);
    pica_vk_end_list();
}

// The scene's counts by hand: a strip of 4 (4 vertices, 2 triangles), a fan
// of 5 (5, 3) and a list of 3 (3, 1), into one pair of targets: one pass.
TEST_F(VkDraw, RenderStatsCountTheScenesDrawsVerticesIndicesPassesAndGpuTime) {
    if (!start_cpu_shaded())
        KDTEST_MISSING("no Vulkan device");
    PicaVkState &st = pica_vk_state();
    VkRenderStats &rs = g_vk_render_stats;
    put_targets();
    run(scene_list(depth_scene(Source::kArrays))); // targets and pipelines made
    pica_vk_end_list();
    uint64_t draws = rs.draws.load(), vertices = rs.vertices.load(), indices = rs.indices.load();
    uint64_t passes = rs.passes.load(), gpu = rs.gpu_us.load();
    run(scene_list(depth_scene(Source::kArrays)));
    pica_vk_end_list();
    EXPECT_EQ(rs.draws.load() - draws, 3u);
    EXPECT_EQ(rs.vertices.load() - vertices, 4u + 5 + 3);
    EXPECT_EQ(rs.indices.load() - indices, 6u + 9 + 3);
    EXPECT_EQ(rs.passes.load() - passes, 1u);
    // A batch's GPU time is read when the batch comes round again.
    for (int i = 0; i < kBatchCount; ++i) {
        run(scene_list(depth_scene(Source::kArrays)));
        pica_vk_end_list();
    }
    EXPECT_EQ(rs.draws.load() - draws, 3u * (kBatchCount + 1));
    EXPECT_EQ(rs.passes.load() - passes, 1u + kBatchCount);
    if (st.batches[0].queries) {
        EXPECT_GT(rs.gpu_us.load(), gpu) << "the timestamps gave a time";
    }
}

// ---- Write-back and invalidation ----

// Over the guest bytes of put_targets, the whole target drawn in kRed in
// one list; its colour record, whose download is then pending.
PicaVkSurface *drawn_red_target() {
    SceneDraw d;
    d.v = {{0, 0, 0.3f, kRed}, {64, 0, 0.3f, kRed}, {0, 128, 0.3f, kRed}, {64, 128, 0.3f, kRed}};
    d.topology = 1;
    put_targets();
    run(scene_draw(d, kData));
    pica_vk_end_list();
    PicaVkCache &c = pica_vk_cache();
    PicaVkSurface *s = nullptr;
    for (uint32_t i = 0; i < c.count; ++i)
        if (c.surfaces[i].address == kColour && !c.surfaces[i].kind)
            s = &c.surfaces[i];
    return s;
}

TEST_F(VkDraw, WriteBackAndInvalidation) {
    env_switch_test_override("TRV_VK_CPU_VS", "1");
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkCache &c = pica_vk_cache();
    auto pending_target = [&] {
        PicaVkSurface *s = drawn_red_target();
        EXPECT_NE(s, nullptr);
        EXPECT_TRUE(s && s->download_pending);
        return s;
    };
    const std::vector<uint8_t> before = [] {
        put_targets();
        return read(kColour);
    }();
    {
        SCOPED_TRACE("an exact fill drops the download unwritten");
        PicaVkSurface *s = pending_target();
        ASSERT_NE(s, nullptr);
        pica_vk_invalidate_range(kColour, kColour + kBytes);
        EXPECT_EQ(s->download_pending, 0u);
        pica_vk_writeback_all();
        EXPECT_EQ(read(kColour), before) << "nothing was written";
    }
    {
        SCOPED_TRACE("a write-back of a range lands it");
        PicaVkSurface *s = pending_target();
        ASSERT_NE(s, nullptr);
        pica_vk_writeback_range(kColour + 16, kColour + 32);
        EXPECT_EQ(s->download_pending, 0u);
        std::vector<uint8_t> now = read(kColour);
        EXPECT_EQ(now[3], 0xFF);
        EXPECT_LT(now[2], 0x30);
        EXPECT_EQ(c.reason, 0) << "the reason is put back";
    }
    {
        SCOPED_TRACE("nothing pending: nothing recorded");
        pica_vk_end_list();
        PicaVkState &st = pica_vk_state();
        uint32_t submitted = st.submitted, sequence = st.sequence;
        pica_vk_writeback_all();
        EXPECT_EQ(st.submitted, submitted);
        EXPECT_EQ(st.sequence, sequence);
        EXPECT_EQ(st.open, 0);
    }
}

// A fill over part of a target with a download pending: the download lands
// first where the write cannot be recorded in the target's tiles, else it
// stays pending and later lands around the bytes the fill wrote.
TEST_F(VkDraw, AFillOverPartOfATargetLandsItFirstUnlessItsTilesRecordTheWrite) {
    if (!start_cpu_shaded())
        KDTEST_MISSING("no Vulkan device");
    // kRed in memory order A, B, G, R.
    const int red[4] = {255, 51, 26, 255};
    const uint8_t fill[4] = {0x44, 0x33, 0x22, 0x11};
    struct Row {
        const char *what;
        uint32_t end;
        const char *no_overtake;
        bool lands_first;
    } rows[] = {
        {"not on a tile boundary: landed first", kBytes / 2 + 100, nullptr, true},
        {"tiles, with TRV_VK_NO_OVERTAKE=1: landed first", kBytes / 2 + 256, "1", true},
        {"whole tiles: recorded, still pending", kBytes / 2 + 256, nullptr, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        env_switch_test_override("TRV_VK_NO_OVERTAKE", r.no_overtake);
        put_targets();
        const std::vector<uint8_t> before = read(kColour);
        PicaVkSurface *s = drawn_red_target();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->download_pending);
        // The GX fill: the entry, the bytes, the GPU side told.
        pica_vk_invalidate_range(kColour, kColour + r.end);
        std::vector<uint8_t> now = read(kColour);
        if (r.lands_first) {
            EXPECT_EQ(s->download_pending, 0u);
            int off = 0;
            for (uint32_t i = 0; i < kBytes; ++i)
                off += std::abs(now[i] - red[i % 4]) > 1;
            EXPECT_EQ(off, 0) << "bytes not the download's";
        } else {
            EXPECT_EQ(s->download_pending, 1u);
            EXPECT_EQ(s->overtaken_any, 1);
            EXPECT_EQ(now, before) << "nothing landed yet";
        }
        for (uint32_t i = 0; i < r.end; i += 4)
            guest_copy_to(kColour + i, fill, std::min<uint32_t>(4, r.end - i));
        pica_vk_fill(kColour, kColour + r.end);
        pica_vk_writeback_all();
        EXPECT_EQ(s->download_pending, 0u);
        // Either way: the fill's bytes over its range, the picture after it.
        now = read(kColour);
        int wrong_fill = 0, wrong_picture = 0;
        for (uint32_t i = 0; i < kBytes; ++i) {
            if (i < r.end)
                wrong_fill += now[i] != fill[i % 4];
            else
                wrong_picture += std::abs(now[i] - red[i % 4]) > 1;
        }
        EXPECT_EQ(wrong_fill, 0);
        EXPECT_EQ(wrong_picture, 0);
    }
    env_switch_test_override("TRV_VK_NO_OVERTAKE", nullptr);
}

} // namespace
