// Texture decode throughput (texels/s) per format and size: the tile
// decoder on one thread and split over 2, 4 and 8 threads, the per-texel
// path on the same textures, and memcpy of the decoded RGBA8 size as the
// floor of any decoder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"

namespace {

constexpr uint32_t kTex = 0x14000000;

void fill(uint32_t format, uint32_t side) {
    guest_memory_reserve();
    uint64_t bytes = pica_texture_bytes(format, side, side);
    uint32_t x = 12345;
    for (uint64_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        guest_base[kTex + i] = static_cast<uint8_t>(x >> 16);
    }
}

// Args: format, side, threads.
void BM_TileDecode(benchmark::State &state) {
    uint32_t format = static_cast<uint32_t>(state.range(0)), side = static_cast<uint32_t>(state.range(1));
    int threads = static_cast<int>(state.range(2));
    fill(format, side);
    std::vector<PicaTexel> out(size_t(side) * side);
    for (auto _ : state) {
        if (threads == 1) {
            pica_decode_tiles(guest_base + kTex, format, side, side, out.data(), 0, 1);
        } else {
            // Threads made per decode, as a pool would not: the figure is a floor.
            std::vector<std::thread> pool;
            for (int s = 1; s < threads; ++s)
                pool.emplace_back([&, s] { pica_decode_tiles(guest_base + kTex, format, side, side, out.data(), s, threads); });
            pica_decode_tiles(guest_base + kTex, format, side, side, out.data(), 0, threads);
            for (auto &t : pool)
                t.join();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * side);
}

void BM_PerTexelDecode(benchmark::State &state) {
    uint32_t format = static_cast<uint32_t>(state.range(0)), side = static_cast<uint32_t>(state.range(1));
    fill(format, side);
    std::vector<PicaTexel> out(size_t(side) * side);
    for (auto _ : state) {
        for (uint32_t r = 0; r < side; ++r)
            for (uint32_t c = 0; c < side; ++c)
                out[size_t(r) * side + c] = pica_texel_fetch(kTex, format, side, c, side - 1 - r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * side);
}

void BM_MemcpyDecodedSize(benchmark::State &state) {
    uint32_t side = static_cast<uint32_t>(state.range(1));
    std::vector<PicaTexel> src(size_t(side) * side, 0x12345678u), out(size_t(side) * side);
    for (auto _ : state) {
        std::memcpy(out.data(), src.data(), out.size() * sizeof(PicaTexel));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * side);
}

void formats_threads(benchmark::internal::Benchmark *b) {
    for (int64_t format = 0; format < 14; ++format)
        for (int64_t side : {256, 1024})
            for (int64_t threads : {1, 2, 4, 8})
                b->Args({format, side, threads});
}
void formats(benchmark::internal::Benchmark *b) {
    for (int64_t format = 0; format < 14; ++format)
        for (int64_t side : {256, 1024})
            b->Args({format, side});
}

BENCHMARK(BM_TileDecode)->Apply(formats_threads)->UseRealTime();
BENCHMARK(BM_PerTexelDecode)->Apply(formats);
BENCHMARK(BM_MemcpyDecodedSize)->Args({0, 256})->Args({0, 1024});

} // namespace

BENCHMARK_MAIN();
