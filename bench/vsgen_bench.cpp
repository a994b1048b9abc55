// Vertex-shader translation: generation time and text size for 50- and
// 500-instruction programs in both forms, beside one shader-key call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "gpu/pica_vsgen/vsgen.h"

namespace {

// A program of `n` words: arithmetic with IFs, CALLs and a LOOP every so
// often, all structured-friendly.
void make_program(uint32_t n) {
    memset(&g_pica, 0, sizeof g_pica);
    uint32_t *w = g_pica.shader_memory;
    for (uint32_t i = 0; i < kPicaProgramWords; i++)
        w[i] = 0x21u << 26; // NOP
    for (uint32_t i = 0; i < n; i++) {
        uint32_t op = (i * 7) % 16;
        w[i] = (op << 26) | ((16 + i % 16) << 21) | ((0x20 + i % 96) << 12) | ((i % 16) << 7) | (i % 8);
    }
    for (uint32_t i = 10; i + 12 < n; i += 40) {
        w[i] = (0x27u << 26) | ((i + 6) << 10) | 4;       // IFU: then 5, else 4
        w[i + 20] = (0x29u << 26) | ((i + 28) << 10);     // LOOP over 8 words
        w[i + 30] = (0x24u << 26) | ((3000 + i) << 10) | 6; // CALL
    }
    w[n] = 0x22u << 26; // END
    for (uint32_t i = 0; i < kPicaDescriptorWords; i++)
        w[kPicaProgramWords + i] = 0x0F | (0x1Bu << 5) | (0x1Bu << 14) | (0x1Bu << 23) | ((i & 1) << 4);
    g_pica.regs[0x202] = 7u << 28;
    g_pica.regs[0x2BB] = 0x76543210;
    g_pica.regs[0x2BD] = 0x1F;
    g_pica.regs[0x04F] = 5;
    g_pica.regs[0x050] = 0x03020100;
    g_pica.regs[0x051] = 0x0B0A0908;
    g_pica.regs[0x052] = 0x0D0C1F1F;
    g_pica.shader_generation++;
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
