// The CPU display transfer of the two screens' usual shapes: a 240x400 tiled
// RGBA8 screen to linear RGB8 (its fast path) and a 480x800 picture halved
// both ways, each beside memcpy of its output's size. Aim: within 3 times
// memcpy, both together well under 1 ms. The halving reads four times what
// it writes, so memcpy of its input's size runs beside it too.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "kernel/guest_memory.h"

namespace {

constexpr uint32_t kIn = 0x14000000;
constexpr uint32_t kOut = 0x18000000 + 0x07000000; // VRAM as the game sees it

void setup() {
    static bool done = [] {
        guest_memory_reserve();
        for (uint32_t k = 0; k < 480 * 800 * 4; k++)
            guest_base[kIn + k] = static_cast<uint8_t>(k * 31 + 7);
        return true;
    }();
    (void)done;
}

void BM_ScreenToRgb8(benchmark::State &state) {
    setup();
    for (auto _ : state) {
        gx_transfer_cpu(kIn, kOut, 400u << 16 | 240, 400u << 16 | 240, 1u << 12);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 240 * 400 * 3);
}

void BM_HalveBothWays(benchmark::State &state) {
    setup();
    for (auto _ : state) {
        gx_transfer_cpu(kIn, kOut, 800u << 16 | 480, 800u << 16 | 480, 0x20 | 2u << 24);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 240 * 400 * 4);
}

void BM_Memcpy(benchmark::State &state) {
    setup();
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::memcpy(guest_base + kOut, guest_base + kIn, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_ScreenToRgb8);
BENCHMARK(BM_Memcpy)->Arg(240 * 400 * 3);
BENCHMARK(BM_HalveBothWays);
BENCHMARK(BM_Memcpy)->Arg(240 * 400 * 4)->Arg(480 * 800 * 4);

} // namespace

BENCHMARK_MAIN();
