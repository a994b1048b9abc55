// Vulkan modules of generated shaders on lavapipe: the per-draw cost of
// vsgen_vk_shader on a memo hit and on a search among 1,000 cache entries,
// beside one std::unordered_map lookup of a 64-bit key; and the compile time
// per shader at O0 and O2 for 50- and 500-instruction programs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "main/env_switch.h"
#include "support/lavapipe.h"
#include "vs_bench_program.h"

namespace {

VkDevice device() {
    static const kdtest::Lavapipe l = kdtest::make_lavapipe_device();
    return l.device;
}

// n words cycling through eight arithmetic opcodes, with an IF, a LOOP and a
// CALL every 40, then END.
void make_program(uint32_t n) {
    static const uint32_t kOps[] = {0x00, 0x01, 0x02, 0x08, 0x0C, 0x0D, 0x13, 0x09};
    bench_vs_program(n, kOps, false, 3);
}

bool start(benchmark::State &state, const char *opt) {
    if (!device()) {
        state.SkipWithError("no lavapipe device");
        return false;
    }
    vsgen_vk_test_set_library(KORDYN_SHADERC_PLUGIN, nullptr, 0);
    vsgen_vk_test_reset();
    env_switch_test_override("TRV_VSGEN_SYNC", "1");
    env_switch_test_override("TRV_VSGEN_OPT", opt);
    return true;
}

// The generator on and the first shader of a 50-word program compiled.
bool first_module(benchmark::State &state) {
    if (!start(state, "0"))
        return false;
    make_program(50);
    if (!vsgen_vk_shader(device())) {
        state.SkipWithError("no module");
        return false;
    }
    return true;
}

void BM_MemoHit(benchmark::State &state) {
    if (!first_module(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(vsgen_vk_shader(device()));
    vsgen_vk_test_reset();
}
BENCHMARK(BM_MemoHit)->Unit(benchmark::kNanosecond);

// Two shaders that differ in one output-map register, appended after 1,000
// others, drawn in turn: every call misses the memo and searches the cache.
void BM_CacheSearch1000(benchmark::State &state) {
    if (!first_module(state))
        return;
    uint64_t key, size;
    const uint8_t *spirv;
    vsgen_cache_get(0, &key, &spirv, &size);
    std::vector<uint8_t> copy(spirv, spirv + size);
    for (uint64_t k = 1; k <= 1000; k++)
        vsgen_cache_module(device(), key ^ (k << 40), copy.data(), copy.size());
    for (uint32_t map : {0x0D0C1F1Fu, 0x0D0C0E1Fu}) {
        g_pica.regs[0x052] = map;
        vsgen_vk_shader(device());
    }
    uint32_t flip = 0;
    for (auto _ : state) {
        g_pica.regs[0x052] = (flip ^= 1) ? 0x0D0C1F1Fu : 0x0D0C0E1Fu;
        benchmark::DoNotOptimize(vsgen_vk_shader(device()));
    }
    state.counters["entries"] = vsgen_cache_count();
    vsgen_vk_test_reset();
}
BENCHMARK(BM_CacheSearch1000)->Unit(benchmark::kNanosecond);

void BM_UnorderedMapLookup(benchmark::State &state) {
    std::unordered_map<uint64_t, void *> map;
    for (uint64_t k = 1; k <= 1002; k++)
        map[k * 0x9E3779B97F4A7C15ull] = nullptr;
    uint64_t k = 1001 * 0x9E3779B97F4A7C15ull;
    for (auto _ : state)
        benchmark::DoNotOptimize(map.find(k));
}
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kNanosecond);

// Generation, compile and module creation of one new shader on the drawing
// thread (TRV_VSGEN_SYNC), at optimisation level 0 or 2.
void BM_Compile(benchmark::State &state) {
    const char *opt = state.range(1) ? "2" : "0";
    if (!start(state, opt))
        return;
    make_program(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        vsgen_vk_test_reset();
        state.ResumeTiming();
        if (!vsgen_vk_shader(device()))
            state.SkipWithError("compile failed");
    }
    vsgen_vk_test_reset();
}
BENCHMARK(BM_Compile)->Args({50, 0})->Args({50, 2})->Args({500, 0})->Args({500, 2})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
