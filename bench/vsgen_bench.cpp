// Vertex-shader translation: generation time and text size for 50- and
// 500-instruction programs in both forms, beside one shader-key call.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "gpu/pica/pica_state.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "vs_bench_program.h"

namespace {

// A program of `n` words: every opcode below 0x10 (in the order i * 7 mod 16)
// with IFs, CALLs and a LOOP every so often, all structured-friendly.
void make_program(uint32_t n) {
    static const uint32_t kOps[] = {0x0, 0x7, 0xE, 0x5, 0xC, 0x3, 0xA, 0x1, 0x8, 0xF, 0x6, 0xD, 0x4, 0xB, 0x2, 0x9};
    bench_vs_program(n, kOps, true, 5);
}

void BM_Structured(benchmark::State &state) {
    make_program(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        if (vsgen_emit_structured() != 0)
            state.SkipWithError("not structured");
        benchmark::DoNotOptimize(vsgen_text());
    }
    state.counters["text_bytes"] = static_cast<double>(vsgen_text_size());
}
BENCHMARK(BM_Structured)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_Dispatcher(benchmark::State &state) {
    make_program(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        vsgen_emit_dispatcher();
        benchmark::DoNotOptimize(vsgen_text());
    }
    state.counters["text_bytes"] = static_cast<double>(vsgen_text_size());
}
BENCHMARK(BM_Dispatcher)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// The usual case: the program is unchanged, so only the registers are mixed.
void BM_ShaderKey(benchmark::State &state) {
    make_program(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(vsgen_shader_key());
}
BENCHMARK(BM_ShaderKey)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// After a program change: the memory hash is computed again.
void BM_ShaderKeyNewProgram(benchmark::State &state) {
    make_program(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        g_pica.shader_generation++;
        benchmark::DoNotOptimize(vsgen_shader_key());
    }
}
BENCHMARK(BM_ShaderKeyNewProgram)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
