// ns per register write of a 16 KiB list of non-draw writes with every debug
// switch off, beside a plain loop that stores the same words into an array,
// the floor of any register file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_testing.h"
#include "kernel/guest_memory.h"
#include "renderers/pica_vk.h"
#include "support/pica_list.h"

namespace {

constexpr uint32_t kListBytes = 16 * 1024;

// Single writes to fixed-function registers without side effects, most
// with every byte, some with a partial mask, as a game's state lists look.
kdtest::PicaList state_list() {
    kdtest::PicaList l;
    for (uint32_t i = 0; l.size() < kListBytes; i++) {
        uint32_t reg = 0x040 + (i * 7) % 0x1C0; // 0x040-0x1FF
        if (reg == 0x0E6 || (reg >= 0x0E8 && reg <= 0x0EF) || reg >= 0x1C5)
            reg = 0x100;
        l.write(reg, i * 2654435761u, i % 8 == 0 ? 0x3 : 0xF);
    }
    return l;
}

void BM_PicaListWrites(benchmark::State &state) {
    guest_memory_reserve();
    pica_test_reset();
    pica_vk_select_renderer();
    kdtest::PicaList l = state_list();
    std::vector<uint8_t> copy = l.bytes();
    for (auto _ : state)
        pica_run_list(copy.data(), 0x14000000, l.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (l.size() / 8));
    state.counters["ns_per_write"] = benchmark::Counter(static_cast<double>(state.iterations()) * (l.size() / 8),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainStores(benchmark::State &state) {
    kdtest::PicaList l = state_list();
    std::vector<uint32_t> words = l.words();
    static uint32_t regs[0x300];
    for (auto _ : state) {
        for (size_t i = 0; i + 1 < words.size(); i += 2)
            regs[words[i + 1] & 0x2FF] = words[i];
        benchmark::DoNotOptimize(regs);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (l.size() / 8));
    state.counters["ns_per_write"] = benchmark::Counter(static_cast<double>(state.iterations()) * (l.size() / 8),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PicaListWrites);
BENCHMARK(BM_PlainStores);

} // namespace

BENCHMARK_MAIN();
