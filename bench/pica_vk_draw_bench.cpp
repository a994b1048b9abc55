// One fixed scene, 500 depth-tested, textured and lit draws of two
// triangles each through three combiner stages into a 400 x 240 target, in
// ms per list until its colour and depth are back in guest memory: the
// Vulkan renderer on lavapipe at factors 1 and 2, its vertex shading
// translated, on the GPU interpreter or on the CPU, beside the software
// renderer (TRV_GPU_THREADS, default 4; run with LP_NUM_THREADS=4 for
// lavapipe's side). Needs a Vulkan driver. Each row's label names its
// vertex shading, as the draw statistics show it, and a checksum of the
// written-back colour and depth; a row whose picture is not the software
// renderer's (within 2/255 a channel and 2 depth units) ends with an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk_testing.h"
#include "support/pica_list.h"
#include "video/video_vk_testing.h"

namespace {

constexpr uint32_t kW = 240, kH = 400; // the top screen's target as the game lays it
constexpr uint32_t kColourPhys = 0x18000000, kDepthPhys = 0x18100000, kTexturePhys = 0x18200000;
constexpr uint32_t kColour = 0x1F000000, kDepth = 0x1F100000, kTexture = 0x1F200000;
constexpr uint32_t kDraws = 500;

// One directional light in front, diffuse and ambient: colours as 10-bit
// fields, the direction as float16 (0, 0, 1).
void light(kdtest::PicaList &l) {
    l.write(0x08F, 1).write(0x1C6, 0).write(0x1C0, 0x04010040);
    l.write(0x1C2, 0).write(0x1C3, 9u << 4).write(0x1C4, 1u << 8 | 1u << 24).write(0x1D9, 0);
    l.burst(0x140, {0, 0, 0xC8320C8, 0x01E0781E, 0, 0x3C00}, true);
    l.write(0x149, 1);
}

std::vector<uint8_t> scene() {
    kdtest::PicaList l;
    // Position, colour, normal quaternion and texture coordinates straight through.
    l.pass_state(kW / 2.0f, kH / 2.0f, {0x03020100, 0x0B0A0908, 0x07060504, 0x1F1F0D0C}, 0, 1); // strips
    l.target(kColourPhys, kDepthPhys, kW, kH, 0, 3);
    l.write(0x100, 0xE40000);
    l.write(0x114, 3).write(0x115, 3);
    l.write(0x107, 1 | 4 << 4 | 1 << 12 | 0xF00u);
    // Unit 0: a 64 x 64 RGBA8 texture.
    l.write(0x080, 1);
    l.write(0x085, kTexturePhys / 8);
    l.write(0x082, 64u << 16 | 64);
    l.write(0x083, 2u << 1 | 2u << 2); // linear filters
    l.write(0x08E, 0);
    light(l);
    // The lit colour times the texture, plus the lit secondary colour, times
    // the vertex colour.
    l.tev_stage(0, 0x00310031, 0, 0x00010001, 0, 0);
    l.tev_stage(1, 0x002F002F, 0, 0x00020002, 0, 0);
    l.tev_stage(2, 0x000F000F, 0, 0x00010001, 0, 0);
    for (uint32_t i = 0; i < kDraws; ++i) {
        float x0 = static_cast<float>(i % 20) * 12.0f, y0 = static_cast<float>(i / 20) * 16.0f;
        float z = 0.9f - 0.0015f * static_cast<float>(i);
        const float corners[4][4] = {{x0, y0, 0, 0}, {x0 + 40, y0, 1, 0}, {x0, y0 + 50, 0, 1}, {x0 + 40, y0 + 50, 1, 1}};
        for (const auto &c : corners) {
            l.immediate_attribute(c[0] / (kW / 2.0f) - 1, c[1] / (kH / 2.0f) - 1, -z, 1);
            l.immediate_attribute(0.5f + 0.001f * static_cast<float>(i), 0.4f, 0.3f, 1);
            l.immediate_attribute(0, 0, 0, 1);
            l.immediate_attribute(c[2], c[3], 0, 1);
        }
        l.end_immediate();
    }
    return l.bytes();
}

const std::vector<uint8_t> &scene_bytes() {
    static const std::vector<uint8_t> bytes = scene();
    return bytes;
}

// The vertex shading of a Vulkan row, with the switches that choose it.
enum Shading { kCpu, kInterpreter, kTranslated };
const char *const kShadingNames[] = {"CPU", "GPU interpreter", "translated"};

// The renderer started again for each row: the shading switches are read at
// its start and at the translator's.
bool choose(int vulkan, int factor, int shading) {
    static int device = 0, started = 0;
    if (guest_memory_reserve() != 0)
        return false;
    if (started) {
        vsgen_vk_test_reset(pica_vk_state().device);
        pica_vk_test_teardown();
        started = 0;
    }
    pica_vk_test_reset();
    if (!vulkan) {
        env_switch_test_override("TRV_RENDERER", "sw");
        return pica_vk_select_renderer() == 0;
    }
    env_switch_test_override("TRV_RENDERER", nullptr);
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    env_switch_test_override("TRV_VK_CPU_VS", shading == kCpu ? "1" : nullptr);
    env_switch_test_override("TRV_VK_NO_VSGEN", shading == kInterpreter ? "1" : nullptr);
    // Translated before the first draw, so that no draw of the row falls back.
    env_switch_test_override("TRV_VSGEN_SYNC", shading == kTranslated ? "1" : nullptr);
    vsgen_vk_test_set_library(KORDYN_SHADERC_PLUGIN, nullptr, 0);
    pica_vk_set_resolution(factor, 1);
    VkTestDeviceChoice choice;
    if (!device && video_vk_test_register_device(choice) != 0)
        return false;
    device = 1;
    if (pica_vk_init() != 0)
        return false;
    started = 1;
    pica_vk_test_set_active(1);
    return pica_vk_select_renderer() == 1;
}

// A frame as a game draws it: colour and depth cleared by GX fills (the
// depth to its far end, so the draws pass their test), then the list, then
// both buffers back in guest memory.
void frame(std::vector<uint8_t> &list) {
    int32_t irq[2];
    gx_run_command(GxCommand{{kGxFill, kColour, 0x202040FF, kColour + kW * kH * 4, 0, 0, 0, 0x200}}, nullptr, irq);
    gx_run_command(GxCommand{{kGxFill, kDepth, 0x00FFFFFF, kDepth + kW * kH * 4, 0, 0, 0, 0x200}}, nullptr, irq);
    std::memcpy(list.data(), scene_bytes().data(), list.size());
    pica_run_list(list.data(), 0x14000000, static_cast<uint32_t>(list.size()));
    pica_vk_writeback_all();
}

// The written-back colour and depth buffers.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> p(2 * kW * kH * 4);
    std::memcpy(p.data(), guest_base + kColour, kW * kH * 4);
    std::memcpy(p.data() + kW * kH * 4, guest_base + kDepth, kW * kH * 4);
    return p;
}

uint64_t checksum(const std::vector<uint8_t> &bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

// The software renderer's picture, drawn once for the rows to compare with.
std::vector<uint8_t> &reference() {
    static std::vector<uint8_t> *r = new std::vector<uint8_t>;
    return *r;
}

// Empty when `got` is the reference within 2/255 a channel and 2 units of
// 24-bit depth; else the first difference. Both buffers are tiled alike, so
// byte i is the same pixel on both sides.
std::string difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    if (got.size() != want.size())
        return "a picture of another size";
    const size_t colour_bytes = kW * kH * 4;
    for (size_t o = 0; o < got.size(); o += 4) {
        const uint8_t *a = &got[o], *b = &want[o];
        char line[160];
        if (o < colour_bytes) {
            for (int c = 0; c < 4; c++)
                if (std::abs(int(a[c]) - int(b[c])) > 2) {
                    std::snprintf(line, sizeof line, "colour byte %zu is %d, the software renderer's %d", o + c,
                                  a[c], b[c]);
                    return line;
                }
        } else {
            int32_t za = a[0] | a[1] << 8 | a[2] << 16, zb = b[0] | b[1] << 8 | b[2] << 16;
            if (std::abs(za - zb) > 2 || a[3] != b[3]) {
                std::snprintf(line, sizeof line,
                              "depth at byte %zu is %d (stencil %d), the software renderer's %d (%d)",
                              o - colour_bytes, za, a[3], zb, b[3]);
                return line;
            }
        }
    }
    return "";
}

void BM_Scene(benchmark::State &state) {
    int vulkan = static_cast<int>(state.range(0)), factor = static_cast<int>(state.range(1));
    int shading = vulkan ? static_cast<int>(state.range(2)) : kCpu;
    std::vector<uint8_t> list = scene_bytes();
    if (reference().empty()) {
        if (!choose(0, 1, kCpu))
            return state.SkipWithError("the software renderer was not chosen");
        for (uint32_t i = 0; i < 64 * 64; ++i)
            std::memcpy(guest_base + kTexture + 4 * i, "\xff\x80\xc0\x40", 4);
        frame(list);
        reference() = picture();
    }
    if (!choose(vulkan, factor, shading))
        return state.SkipWithError("no Vulkan device");
    for (uint32_t i = 0; i < 64 * 64; ++i)
        std::memcpy(guest_base + kTexture + 4 * i, "\xff\x80\xc0\x40", 4);
    // Pipelines and textures made before the clock runs. The GPU writes
    // depth back once the game has read it: marked so after the first
    // frame, as a transfer of it would, so every timed frame writes it back
    // as the software renderer's does.
    frame(list);
    if (vulkan)
        pica_vk_depth_read(kDepth, kDepth + kW * kH * 4);
    frame(list);
    const PicaVkDrawStats &d = pica_vk_draw_stats();
    const uint64_t gpu0 = d.direct.load(std::memory_order_relaxed) + d.cpu_fetch.load(std::memory_order_relaxed);
    for (auto _ : state)
        frame(list);
    // The row drew with the shading it names and the software picture.
    if (vulkan) {
        uint64_t gpu = d.direct.load(std::memory_order_relaxed) + d.cpu_fetch.load(std::memory_order_relaxed) - gpu0;
        // The translator's counters start again with the row.
        bool translated = g_vs_compile_counts.compiled.load(std::memory_order_relaxed) > 0;
        int seen = gpu == 0 ? kCpu : translated ? kTranslated : kInterpreter;
        if (seen != shading)
            return state.SkipWithError((std::string("the draws' vertex shading was ") + kShadingNames[seen] +
                                        ", not " + kShadingNames[shading])
                                           .c_str());
    }
    std::vector<uint8_t> got = picture();
    // A picture at all: most of the target drawn over the fills.
    uint32_t drawn = 0;
    for (size_t o = 0; o < size_t{kW} * kH * 4; o += 4)
        drawn += std::memcmp(&got[o], "\xff\x40\x20\x20", 4) != 0;
    if (drawn < kW * kH / 2)
        return state.SkipWithError("the scene drew over less than half of the target");
    std::string off = difference(got, reference());
    if (!off.empty())
        return state.SkipWithError(("another picture than the software renderer's: " + off).c_str());
    char label[96];
    std::snprintf(label, sizeof label, "%s, picture %016llx", kShadingNames[shading],
                  static_cast<unsigned long long>(checksum(got)));
    state.SetLabel(label);
}

BENCHMARK(BM_Scene)
    ->ArgNames({"vulkan", "factor", "shading"})
    ->Args({0, 1, kCpu})
    ->Args({1, 1, kTranslated})
    ->Args({1, 1, kInterpreter})
    ->Args({1, 1, kCpu})
    ->Args({1, 2, kTranslated})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
