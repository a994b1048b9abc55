// Texture decode throughput (texels/s) per format at 256x256 and 1024x1024:
// the whole-texture decode on the GPU worker pool of 1, 2, 4 and 8 threads,
// beside memcpy of the decoded RGBA8 size as the floor of any decoder; with
// one thread also the per-texel path on the same textures, against which the
// tile decoder is the fast road. The pool's size is fixed for a process, so
// each count runs in a child of its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_pool_sizes.h"
#include "gpu/pica/gpu_pool.h"
#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"

namespace {

constexpr uint32_t kTex = 0x14000000;

void fill(uint32_t format, uint32_t side) {
    uint64_t bytes = pica_texture_bytes(format, side, side);
    uint32_t x = 12345;
    for (uint64_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        guest_base[kTex + i] = static_cast<uint8_t>(x >> 16);
    }
}

// Args: format, side. The pool_jobs counter is the share of decodes the
// pool's workers took part in.
void BM_Decode(benchmark::State &state) {
    uint32_t format = static_cast<uint32_t>(state.range(0)), side = static_cast<uint32_t>(state.range(1));
    fill(format, side);
    std::vector<PicaTexel> out(size_t(side) * side);
    uint32_t before = gpu_pool_generation();
    for (auto _ : state) {
        pica_texture_decode(kTex, format, side, side, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    uint32_t jobs = gpu_pool_generation() - before;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * side);
    state.counters["threads"] = gpu_pool_threads();
    state.counters["pool_jobs"] = static_cast<double>(jobs) / static_cast<double>(state.iterations());
}

void BM_PerTexel(benchmark::State &state) {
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

// Arg: side.
void BM_MemcpyDecodedSize(benchmark::State &state) {
    uint32_t side = static_cast<uint32_t>(state.range(0));
    std::vector<PicaTexel> src(size_t(side) * side, 0x12345678u), out(size_t(side) * side);
    for (auto _ : state) {
        std::memcpy(out.data(), src.data(), out.size() * sizeof(PicaTexel));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * side);
}

void formats(benchmark::internal::Benchmark *b) {
    for (int64_t format = 0; format < kPicaTexFormatCount; ++format)
        for (int64_t side : {256, 1024})
            b->Args({format, side});
}

int run_child(int threads, int argc, char **argv) {
    setenv("TRV_GPU_THREADS", std::to_string(threads).c_str(), 1);
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench: no guest memory\n");
        return 1;
    }
    std::string suffix = "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), BM_MemcpyDecodedSize)->Arg(256)->Arg(1024);
    benchmark::RegisterBenchmark(("decode" + suffix).c_str(), BM_Decode)->Apply(formats)->UseRealTime();
    if (threads == 1)
        benchmark::RegisterBenchmark("per_texel", BM_PerTexel)->Apply(formats);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace

int main(int argc, char **argv) { return bench_run_pool_sizes(run_child, argc, argv); }
