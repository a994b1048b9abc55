// ns per dispatch of the run loop over the fixture's ring of trivial
// functions, beside a plain loop of indirect calls through the same
// functions. Extra rows: a hook filter-bit collision (the table is walked)
// and the fast hook at a ring address.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_fixture.h"
#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "native/context.h"
#include "native/hooks.h"
#include "native/native_loader.h"
#include "native/native_run.h"

namespace {

std::map<std::string, uint32_t> g_symbols;
constexpr int kRing = 8;
constexpr uint32_t kRounds = 1000;

bool setup() {
    static bool ok = bench_load_fixture_program(g_symbols);
    return ok;
}

GuestContext ring_context() {
    GuestContext ctx;
    native_context_init(&ctx, g_symbols["chain0"]);
    ctx.r[13] = 0x0FFFF000;
    ctx.r[14] = KD_RETURN_TO_HOST;
    ctx.r[0] = 0;
    ctx.r[1] = kRounds * kRing;
    return ctx;
}

void BM_RunLoopDispatch(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("fixture program not found");
        return;
    }
    for (auto _ : state) {
        GuestContext ctx = ring_context();
        native_run(&ctx);
        benchmark::DoNotOptimize(ctx.r[0]);
    }
    state.SetItemsProcessed(state.iterations() * kRounds * kRing);
}

void BM_IndirectCalls(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("fixture program not found");
        return;
    }
    NativeFn ring[kRing];
    for (int i = 0; i < kRing; i++)
        ring[i] = native_lookup(g_symbols["chain" + std::to_string(i)], 0);
    for (auto _ : state) {
        GuestContext ctx = ring_context();
        for (uint32_t i = 0; i < kRounds * kRing; i++)
            ring[i % kRing](&ctx);
        benchmark::DoNotOptimize(ctx.r[0]);
    }
    state.SetItemsProcessed(state.iterations() * kRounds * kRing);
}

void nothing(GuestContext *) {}

void BM_RunLoopFilterCollision(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("fixture program not found");
        return;
    }
    // 256 bytes away shares chain0's filter bit, so every chain0 dispatch
    // walks the table and finds nothing.
    hook_table_test_reset();
    hook_add(g_symbols["chain0"] + 256, nothing);
    for (auto _ : state) {
        GuestContext ctx = ring_context();
        native_run(&ctx);
    }
    hook_table_test_reset();
    state.SetItemsProcessed(state.iterations() * kRounds * kRing);
}

void BM_RunLoopFastHook(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("fixture program not found");
        return;
    }
    hook_table_test_reset();
    native_set_fast_hook(g_symbols["chain3"], nothing);
    for (auto _ : state) {
        GuestContext ctx = ring_context();
        native_run(&ctx);
    }
    hook_table_test_reset();
    state.SetItemsProcessed(state.iterations() * kRounds * kRing);
}

BENCHMARK(BM_RunLoopDispatch);
BENCHMARK(BM_IndirectCalls);
BENCHMARK(BM_RunLoopFilterCollision);
BENCHMARK(BM_RunLoopFastHook);

} // namespace

BENCHMARK_MAIN();
