// The content hash of guest memory in bytes a second, over one 4 MiB range
// (a large target or copy) and over 256-byte ranges (one RGBA8 tile), side by
// side with memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernel/guest_memory.h"
#include "renderers/pica_vk.h"

namespace {

constexpr uint32_t kBase = 0x18000000;
constexpr uint32_t kBig = 4u << 20;

void fill() {
    static bool done = false;
    if (done)
        return;
    if (guest_memory_reserve() != 0)
        std::abort();
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kBig + 4096; ++i)
        guest_base[kBase + i] = static_cast<uint8_t>(rng());
    done = true;
}

void BM_Hash(benchmark::State &state) {
    fill();
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t count = kBig / size;
    for (auto _ : state)
        for (uint32_t i = 0; i < count; ++i)
            benchmark::DoNotOptimize(pica_vk_hash_range(kBase + i * size, size));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * size);
}

void BM_Memcpy(benchmark::State &state) {
    fill();
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t count = kBig / size;
    std::vector<uint8_t> out(size);
    for (auto _ : state)
        for (uint32_t i = 0; i < count; ++i) {
            std::memcpy(out.data(), guest_base + kBase + i * size, size);
            benchmark::ClobberMemory();
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * size);
}

BENCHMARK(BM_Hash)->Arg(kBig)->Arg(256);
BENCHMARK(BM_Memcpy)->Arg(kBig)->Arg(256);

} // namespace

BENCHMARK_MAIN();
