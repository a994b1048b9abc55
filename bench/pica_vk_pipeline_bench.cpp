// The pipeline table's lookup per draw (one hash over the 176-byte key and,
// normally, one compare) beside a plain memcmp of 176 bytes; and, on
// lavapipe, the build of one specialised key whole and through library
// parts, and of its generic key.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"

namespace {

VkPipeline fake_build(const PipelineKey &) { return reinterpret_cast<VkPipeline>(uintptr_t{1}); }

std::vector<PipelineKey> keys(size_t n) {
    std::mt19937 rng(3);
    std::vector<PipelineKey> out(n);
    for (PipelineKey &k : out) {
        std::memset(&k, 0, sizeof k);
        k.vertex_module = rng();
        for (uint32_t &w : k.fs.w)
            w = rng() & 0xFF;
    }
    return out;
}

// 256 materials drawn in turn, as a scene does.
void BM_Lookup(benchmark::State &state) {
    pica_vk_test_set_pipeline_builder(fake_build);
    pica_vk_test_pipeline_table_reset();
    std::vector<PipelineKey> ks = keys(256);
    for (const PipelineKey &k : ks)
        pica_vk_pipeline_get(k, 1, 0);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pica_vk_pipeline_get(ks[i], 0, 0));
        i = (i + 1) & 255;
    }
    pica_vk_test_pipeline_table_reset();
    pica_vk_test_set_pipeline_builder(nullptr);
}

void BM_Memcmp176(benchmark::State &state) {
    std::vector<PipelineKey> ks = keys(256);
    std::vector<PipelineKey> copy = ks;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(&ks[i], &copy[i], sizeof(PipelineKey)));
        i = (i + 1) & 255;
    }
}

bool g_started = false;
bool start(int libraries) {
    if (g_started)
        return true;
    VkTestDeviceChoice c;
    c.pipeline_libraries = libraries;
    if (video_vk_test_register_device(c) != 0 || pica_vk_init() != 0)
        return false;
    g_started = true;
    return true;
}

void stop() {
    if (!g_started)
        return;
    pica_vk_test_pipeline_table_reset();
    pica_vk_test_teardown();
    video_vk_test_unregister_device();
    g_started = false;
}

PipelineKey specialised(uint32_t variant) {
    PipelineKey k;
    std::memset(&k, 0, sizeof k);
    k.vertex_module = reinterpret_cast<uint64_t>(pica_vk_state().vs_pass);
    k.write_mask = 0xF;
    k.depth_target = 1;
    k.fs.w[kScOn] = 1;
    k.fs.w[kScSrc0] = 0x0E0F0E0F;
    k.fs.w[kScCmb0] = 0x00010001;
    k.fs.w[kScSrc0 + 1] = variant;
    k.fs.w[kScLight] = 1;
    k.fs.w[kScLNum] = 1;
    return k;
}

// state.range(0): 0 the specialised key whole, 1 through library parts
// (a new fragment state each time: one part and the link), 2 the generic key.
void BM_Build(benchmark::State &state) {
    int mode = static_cast<int>(state.range(0));
    stop();
    if (!start(mode == 1)) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    if (mode == 1 && !g_vk_facts.pipeline_libraries) {
        state.SkipWithError("no pipeline libraries");
        stop();
        return;
    }
    PicaVkState &s = pica_vk_state();
    uint32_t variant = 0;
    for (auto _ : state) {
        PipelineKey k = specialised(++variant);
        if (mode == 2)
            std::memset(&k.fs, 0, sizeof k.fs);
        // A fresh cache each time: the driver's own cache would hide the build.
        state.PauseTiming();
        vkDestroyPipelineCache(s.device, s.pipeline_cache, nullptr);
        VkPipelineCacheCreateInfo pc{};
        pc.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        vkCreatePipelineCache(s.device, &pc, nullptr, &s.pipeline_cache);
        state.ResumeTiming();
        VkPipeline p = pica_vk_build_pipeline(k);
        state.PauseTiming();
        vkDestroyPipeline(s.device, p, nullptr);
        state.ResumeTiming();
    }
    stop();
}

} // namespace

BENCHMARK(BM_Lookup);
BENCHMARK(BM_Memcmp176);
BENCHMARK(BM_Build)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
