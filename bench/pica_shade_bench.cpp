// Vertices per second through CPU vertex shading of a transform shader
// (4 DP4, 3 MOV, END) on the GPU worker pool at 1, 2, 4 and 8 threads, for
// 10k and 60k vertices, beside the cost of an empty pool job at the same
// count. The budget is 1.8 M vertices/s: 30k vertices a frame at 60 frames a
// second. The pool's size is fixed for a process, so each count runs in a
// child of its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_pool_sizes.h"
#include "gpu/pica/gpu_pool.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "kernel/kernel.h"

namespace {

constexpr uint32_t kDataGuest = 0x14200000;
constexpr uint32_t kVerticesMax = 60000;

uint32_t op2(uint32_t op, uint32_t dest, uint32_t src1, uint32_t src2, uint32_t d) {
    return op << 26 | dest << 21 | src1 << 12 | src2 << 7 | d;
}

// v0 = three floats, v1 = four unsigned bytes, 16 bytes a vertex; o0 the
// transformed position, o1 the colour, o2 the texture coordinates.
void set_up() {
    guest_memory_reserve();
    pica_test_reset();
    uint32_t *r = g_pica.regs;
    const uint32_t kIdentity = 0x1B << 5, kDescs[5] = {0xF | kIdentity, 0x8 | kIdentity, 0x4 | kIdentity,
                                                        0x2 | kIdentity, 0x1 | kIdentity};
    uint32_t program[8];
    for (uint32_t row = 0; row < 4; row++)
        program[row] = op2(0x02, 0x00, 0x20 + row, 0x00, row + 1); // DP4 o0.c = c_row . v0
    program[4] = op2(0x13, 0x01, 0x01, 0, 0);                      // MOV o1 = v1
    program[5] = op2(0x13, 0x02, 0x00, 0, 0);                      // MOV o2 = v0
    program[6] = op2(0x13, 0x10, 0x00, 0, 0);                      // MOV r0 = v0
    program[7] = 0x22u << 26;                                      // END
    std::memcpy(g_pica.shader_memory, program, sizeof program);
    std::memcpy(g_pica.shader_memory + kPicaProgramWords, kDescs, sizeof kDescs);
    const float m[4][4] = {{1.5f, 0.25f, 0, 0.1f}, {-0.5f, 2, 0.5f, 0}, {0, 0.125f, -1, 3}, {0.01f, 0.02f, 0.3f, 1}};
    std::memcpy(g_pica.uniforms, m, sizeof m);
    r[0x2BA] = 0x7FFF0000;
    r[0x2BB] = 0x10;
    r[0x2BD] = 7;
    r[0x04F] = 3;
    r[0x050] = 0x03020100;
    r[0x051] = 0x0B0A0908;
    r[0x052] = 0x0F0E0D0C;
    r[0x200] = 0x20200000 / 8;
    r[0x201] = 0xB | 0xD << 4;
    r[0x202] = 0x10000000;
    r[0x204] = 0x10;
    r[0x205] = 16u << 16 | 2u << 28;
    std::vector<uint8_t> data(16 * kVerticesMax);
    for (uint32_t i = 0; i < kVerticesMax; i++) {
        const float p[3] = {static_cast<float>(i % 97) - 48, static_cast<float>(i % 89) * 0.5f, 3};
        std::memcpy(data.data() + 16 * i, p, 12);
        data[16 * i + 12] = static_cast<uint8_t>(i);
    }
    guest_copy_to(kDataGuest, data.data(), data.size());
}

std::vector<uint32_t> g_numbers(kVerticesMax);
std::vector<SwVertex> g_out(kVerticesMax);

void BM_Shade(benchmark::State &state) {
    uint32_t n = static_cast<uint32_t>(state.range(0));
    g_sw_shade_job = {g_numbers.data(), g_numbers.data(), n, g_out.data()};
    for (auto _ : state) {
        gpu_pool_run(pica_sw_shade_slice);
        benchmark::DoNotOptimize(g_out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.counters["threads"] = gpu_pool_threads();
}

void empty_job(int, int) {}

void BM_EmptyJob(benchmark::State &state) {
    for (auto _ : state)
        gpu_pool_run(empty_job);
    state.counters["threads"] = gpu_pool_threads();
}

int run_child(int threads, int argc, char **argv) {
    setenv("TRV_GPU_THREADS", std::to_string(threads).c_str(), 1);
    set_up();
    for (uint32_t i = 0; i < kVerticesMax; i++)
        g_numbers[i] = i;
    std::string shade = "shade/threads:" + std::to_string(threads), empty = "empty_job/threads:" +
                                                                               std::to_string(threads);
    benchmark::RegisterBenchmark(shade.c_str(), BM_Shade)->Arg(10000)->Arg(60000)->UseRealTime();
    benchmark::RegisterBenchmark(empty.c_str(), BM_EmptyJob)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace

int main(int argc, char **argv) { return bench_run_pool_sizes(run_child, argc, argv); }
