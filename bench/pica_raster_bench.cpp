// Fill rate and triangle rate of the software rasteriser on the GPU worker
// pool at 1, 2, 4 and 8 threads, beside Mesa's llvmpipe (OpenGL through EGL's
// surfaceless platform, offscreen, LP_NUM_THREADS the same count) drawing the
// same triangles into a 240x400 framebuffer object. Fill cases: full-screen
// quads flat, nearest-textured, bilinear with three combiner stages, and
// depth-tested with blending; triangle cases: 10k triangles of about 10
// pixels and 100 large ones. The budget is about 48.6 M fragments/s (270,000
// pixels a frame over both screens, overdraw 3, 60 frames a second). The
// pool's size is fixed for a process, so each count runs in a child.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_pool_sizes.h"
#include "gpu/pica/gpu_pool.h"
#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/pica_sw_internal.h"
#include "kernel/guest_memory.h"
#include "support/mesa_gl.h"

namespace {

constexpr uint32_t kW = 240, kH = 400;
constexpr uint32_t kColour = 0x1F000000, kDepth = 0x1F100000, kTexture = 0x1F200000, kTexturePhys = 0x18200000;

enum Case { kFlat, kNearest, kBilinear3, kDepthBlend, kSmall, kLarge };

struct Tri {
    float x[3], y[3], z, u[3], v[3];
};

std::vector<Tri> triangles(Case c) {
    std::vector<Tri> out;
    auto quad = [&](float z) {
        out.push_back({{0, 240, 240}, {0, 0, 400}, z, {0, 1, 1}, {0, 0, 1}});
        out.push_back({{0, 240, 0}, {0, 400, 400}, z, {0, 1, 0}, {0, 1, 1}});
    };
    if (c == kSmall) {
        // 10k right triangles of legs 4.5: about 10 pixels each.
        for (int i = 0; i < 10000; i++) {
            float x = static_cast<float>((i * 7) % 230), y = static_cast<float>((i * 13) % 390);
            out.push_back({{x, x + 4.5f, x}, {y, y, y + 4.5f}, 0.5f, {0, 1, 0}, {0, 0, 1}});
        }
    } else if (c == kLarge) {
        for (int i = 0; i < 100; i++) {
            float s = static_cast<float>(i % 10) * 4;
            out.push_back({{s, 240 - s, s}, {s, s, 400 - s}, 0.5f, {0, 1, 0}, {0, 0, 1}});
        }
    } else {
        quad(0.5f);
    }
    return out;
}

// The registers of each case: RGBA8 colour, D24S8 depth, a 64x64 RGBA8 texture.
void set_registers(Case c) {
    pica_test_reset();
    uint32_t *r = g_pica.regs;
    r[0x113] = 0xF;
    r[0x107] = 0xF00;
    r[0x06D] = 1;
    r[0x082] = 64u << 16 | 64;
    r[0x085] = kTexturePhys / 8;
    r[0x08E] = 0;
    static const uint32_t kStage[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    for (int s = 1; s < 6; s++)
        r[kStage[s]] = 0x000F000F; // previous
    if (c == kNearest || c == kBilinear3) {
        r[0x080] = 1;
        r[kStage[0]] = 0x00030003; // texture 0
    }
    if (c == kBilinear3) {
        r[0x083] = 2; // linear
        r[kStage[1]] = 0xF | 0 << 4 | 0xF << 16 | 0 << 20; // previous, vertex colour
        r[kStage[1] + 2] = 1 | 1 << 16;                   // modulate
        r[kStage[2]] = 0xF | 0xE << 4 | 0xF << 16 | 0xE << 20;
        r[kStage[2] + 2] = 8 | 8 << 16; // add
        r[kStage[2] + 3] = 0x10101010;
    }
    if (c == kDepthBlend) {
        r[0x114] = 3;
        r[0x115] = 3;
        r[0x107] = 1 | 5 << 4 | 0xF00 | 1 << 12;
        r[0x100] = 1 << 8;
        r[0x101] = 6 << 16 | 7 << 20 | 1u << 24 | 0u << 28;
        // Depth 1 everywhere: every fragment passes "less or equal", then and
        // on every later round, so each one is blended and written.
        for (uint32_t i = 0; i < kW * kH; i++)
            std::memcpy(guest_base + kDepth + 4 * i, "\xFF\xFF\xFF\x00", 4);
    }
    g_pica_draw_target = {0, 0, 3, kColour, kDepth, kW, kH};
    pica_sw_prepare_draw();
}

void list_triangles(const std::vector<Tri> &tris) {
    g_sw_triangles.count = 0;
    SwVertex a{}, b{}, c{};
    // The clipper fills the list; window space with w = 1 comes straight through.
    for (const Tri &t : tris) {
        SwVertex *v[3] = {&a, &b, &c};
        for (int k = 0; k < 3; k++) {
            *v[k] = SwVertex{};
            v[k]->position[0] = t.x[k] / 120.0f - 1;
            v[k]->position[1] = t.y[k] / 200.0f - 1;
            v[k]->position[2] = -t.z;
            v[k]->position[3] = 1;
            v[k]->colour[0] = 1, v[k]->colour[1] = 0.5f, v[k]->colour[2] = 0.25f, v[k]->colour[3] = 0.5f;
            v[k]->tex0[0] = t.u[k], v[k]->tex0[1] = t.v[k];
        }
        pica_sw_clip_triangle(a, b, c);
    }
}

void set_viewport() {
    auto f24 = [](float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return (bits >> 31) << 23 | (((bits >> 23) & 0xFF) - 64) << 16 | (bits & 0x7FFFFF) >> 7;
    };
    g_pica.regs[0x041] = f24(120);
    g_pica.regs[0x043] = f24(200);
    g_pica.regs[0x04D] = f24(-1);
}

uint64_t pixels_of(Case c, size_t tris) {
    if (c == kSmall)
        return tris * 10;
    if (c == kLarge) {
        uint64_t sum = 0;
        for (int i = 0; i < 100; i++) {
            uint64_t s = static_cast<uint64_t>(i % 10) * 4;
            sum += (240 - 2 * s) * (400 - 2 * s) / 2;
        }
        return sum;
    }
    return kW * kH;
}

void BM_Kordyn(benchmark::State &state, Case c) {
    set_registers(c);
    set_viewport();
    std::vector<Tri> tris = triangles(c);
    list_triangles(tris);
    for (auto _ : state) {
        if (gpu_pool_threads() == 1)
            pica_sw_raster_slice(0, 1);
        else
            gpu_pool_run(pica_sw_raster_slice);
        benchmark::DoNotOptimize(guest_base + kColour);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels_of(c, tris.size())));
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(pixels_of(c, tris.size())) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tris"] = static_cast<double>(g_sw_triangles.count);
}

// llvmpipe through the OpenGL 2.1 fixed-function pipeline, the same
// triangles; the texture is made once.
kdtest::MesaGl *gl() {
    static kdtest::MesaGl *g = [] {
        std::string why;
        kdtest::MesaGl *r = kdtest::mesa_gl_open(kW, kH, &why);
        if (!r)
            return r;
        std::vector<uint8_t> texels(64 * 64 * 4);
        for (size_t i = 0; i < texels.size(); i++)
            texels[i] = static_cast<uint8_t>(i * 7);
        unsigned tex;
        r->GenTextures(1, &tex);
        r->BindTexture(0x0DE1, tex);
        r->TexImage2D(0x0DE1, 0, 0x8058, 64, 64, 0, 0x1908, 0x1401, texels.data());
        return r;
    }();
    return g;
}

void BM_Llvmpipe(benchmark::State &state, Case c) {
    if (!gl()) {
        state.SkipWithError("no Mesa OpenGL through EGL");
        return;
    }
    kdtest::MesaGl &g = *gl();
    std::vector<Tri> tris = triangles(c);
    std::vector<float> pos, uv, col;
    for (const Tri &t : tris)
        for (int k = 0; k < 3; k++) {
            pos.insert(pos.end(), {t.x[k] / 120.0f - 1, t.y[k] / 200.0f - 1, 2 * t.z - 1});
            uv.insert(uv.end(), {t.u[k], t.v[k]});
            col.insert(col.end(), {1, 0.5f, 0.25f, 0.5f});
        }
    g.EnableClientState(0x8074); // vertex array
    g.EnableClientState(0x8076); // colour array
    g.EnableClientState(0x8078); // texture coordinate array
    g.VertexPointer(3, 0x1406, 0, pos.data());
    g.ColorPointer(4, 0x1406, 0, col.data());
    g.TexCoordPointer(2, 0x1406, 0, uv.data());
    g.Disable(0x0DE1);
    g.Disable(0x0B71);
    g.Disable(0x0BE2);
    if (c == kNearest || c == kBilinear3) {
        g.Enable(0x0DE1);
        int filter = c == kNearest ? 0x2600 : 0x2601;
        g.TexParameteri(0x0DE1, 0x2801, filter);
        g.TexParameteri(0x0DE1, 0x2800, filter);
    }
    if (c == kDepthBlend) {
        g.Enable(0x0B71);
        g.DepthFunc(0x0203); // less or equal
        g.Enable(0x0BE2);
        g.BlendFunc(0x0302, 0x0303);
    }
    for (auto _ : state) {
        g.DrawArrays(0x0004, 0, static_cast<int>(pos.size() / 3));
        g.Finish();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels_of(c, tris.size())));
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(pixels_of(c, tris.size())) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

int run_child(int threads, int argc, char **argv) {
    setenv("TRV_GPU_THREADS", std::to_string(threads).c_str(), 1);
    setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    guest_memory_reserve();
    for (uint32_t i = 0; i < 64 * 64 * 4; i++)
        guest_base[kTexture + i] = static_cast<uint8_t>(i * 7);
    const struct {
        const char *name;
        Case c;
    } cases[] = {{"fill_flat", kFlat},         {"fill_nearest", kNearest}, {"fill_bilinear_3_stages", kBilinear3},
                 {"fill_depth_blend", kDepthBlend}, {"tris_10k_small", kSmall}, {"tris_100_large", kLarge}};
    std::string t = "/threads:" + std::to_string(threads);
    for (const auto &k : cases) {
        benchmark::RegisterBenchmark((std::string("kordyn/") + k.name + t).c_str(), BM_Kordyn, k.c)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("llvmpipe/") + k.name + t).c_str(), BM_Llvmpipe, k.c)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace

int main(int argc, char **argv) { return bench_run_pool_sizes(run_child, argc, argv); }
