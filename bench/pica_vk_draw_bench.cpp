// One fixed scene, 500 depth-tested, textured and lit draws of two
// triangles each through three combiner stages into a 400 x 240 target, in
// ms per list until its pixels are back in guest memory: the Vulkan renderer
// on lavapipe at factors 1 and 2 beside the software renderer
// (TRV_GPU_THREADS, default 4; run with LP_NUM_THREADS=4 for lavapipe's
// side). Needs a Vulkan driver.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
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

bool choose(int vulkan, int factor) {
    static int device = 0;
    if (guest_memory_reserve() != 0)
        return false;
    pica_vk_test_reset();
    if (!vulkan) {
        env_switch_test_override("TRV_RENDERER", "sw");
        return pica_vk_select_renderer() == 0;
    }
    env_switch_test_override("TRV_RENDERER", nullptr);
    env_switch_test_override("TRV_VK_SYNC_PIPES", "1");
    pica_vk_set_resolution(factor, 1);
    if (!device) {
        VkTestDeviceChoice choice;
        if (video_vk_test_register_device(choice) != 0 || pica_vk_init() != 0)
            return false;
        device = 1;
    }
    pica_vk_test_set_active(1);
    return pica_vk_select_renderer() == 1;
}

void BM_Scene(benchmark::State &state) {
    int vulkan = static_cast<int>(state.range(0)), factor = static_cast<int>(state.range(1));
    if (!choose(vulkan, factor))
        return state.SkipWithError("no Vulkan device");
    for (uint32_t i = 0; i < 64 * 64; ++i)
        std::memcpy(guest_base + kTexture + 4 * i, "\xff\x80\xc0\x40", 4);
    std::vector<uint8_t> list = scene_bytes();
    // A frame as a game draws it: colour and depth cleared by GX fills (the
    // depth to its far end, so the draws pass their test), then the list.
    auto frame = [&] {
        int32_t irq[2];
        gx_run_command(GxCommand{{kGxFill, kColour, 0x202040FF, kColour + kW * kH * 4, 0, 0, 0, 0x200}}, nullptr, irq);
        gx_run_command(GxCommand{{kGxFill, kDepth, 0x00FFFFFF, kDepth + kW * kH * 4, 0, 0, 0, 0x200}}, nullptr, irq);
        std::memcpy(list.data(), scene_bytes().data(), list.size());
        pica_run_list(list.data(), 0x14000000, static_cast<uint32_t>(list.size()));
        pica_vk_writeback_all();
    };
    // Pipelines and textures made before the clock runs.
    frame();
    for (auto _ : state)
        frame();
}

BENCHMARK(BM_Scene)
    ->ArgNames({"vulkan", "factor"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
