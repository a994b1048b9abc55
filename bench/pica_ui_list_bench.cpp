// A 500-quad UI list drawn by the host (state saved and restored, quads
// batched, register writes made one by one) beside the same register writes
// as an ordinary game list through the walker, both through the software
// renderer on a 4-thread pool into a 240x400 target: what the host draw's
// state save, restore and batching cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "games/second/yb.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_host.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "kernel/guest_memory.h"
#include "renderers/pica_vk.h"
#include "support/pica_list.h"

namespace {

constexpr uint32_t kColourPhys = 0x18000000, kTexture = 0x1F300000, kTexturePhys = 0x18300000;
constexpr int kQuads = 500;

std::vector<AnarkQuad> g_quads(kQuads);
std::vector<QuadPlacement> g_placements(kQuads);
YbComposeLayout g_layout{};
std::vector<uint8_t> g_game_list;

void setup() {
    guest_memory_reserve();
    std::vector<uint8_t> white(8 * 8 * 4, 0xFF);
    guest_copy_to(kTexture, white.data(), white.size());
    pica_vk_select_renderer();
    g_pica.regs[0x112] = g_pica.regs[0x113] = 0xF;
    // A top-screen draw leaves the target the host draws restore.
    kdtest::PicaList top;
    top.target(kColourPhys, 0x18100000, 240, 400, 0, 3).draw_box({0, 0, 1, 1}, {0, 0, 0, 1}, 120, 200);
    top.write(0x228, 0).write(0x22E, 1);
    std::vector<uint8_t> bytes = top.bytes();
    pica_run_list(bytes.data(), 0x14000000, top.size());
    for (int i = 0; i < kQuads; i++) {
        float x = static_cast<float>((i * 37) % 220), y = static_cast<float>((i * 53) % 380);
        AnarkQuad &q = g_quads[static_cast<size_t>(i)];
        const float xs[4] = {x, x + 16, x + 16, x}, ys[4] = {y, y, y + 20, y + 20}, us[4] = {0, 1, 1, 0},
                    vs[4] = {0, 0, 1, 1};
        for (int k = 0; k < 4; k++)
            q.x[k] = xs[k], q.y[k] = ys[k], q.u[k] = us[k], q.v[k] = vs[k];
        q.r = q.g = q.b = 1;
        q.a = 0.75f;
        q.texture = kTexturePhys / 8;
        q.texture_size = 8u << 16 | 8;
        g_placements[static_cast<size_t>(i)].placed = 1;
    }
    g_layout.layer0 = {1, 1, 0, 0};
    // The game list: the host's own writes for the same quads, captured once.
    FILE *log = std::tmpfile();
    pica_test_set_write_log(log);
    pica_ui_state_setup();
    pica_draw_ui_quads(g_quads.data(), kQuads, g_placements.data(), 0, 1, 1, 0, 0);
    pica_test_set_write_log(nullptr);
    std::rewind(log);
    kdtest::PicaList list;
    uint32_t reg, value, mask;
    while (std::fscanf(log, "%x %x %x", &reg, &value, &mask) == 3)
        list.write(reg, value, mask);
    std::fclose(log);
    g_game_list = list.bytes();
}

void BM_HostUiList(benchmark::State &state) {
    for (auto _ : state)
        pica_draw_ui_list(g_quads.data(), kQuads, g_placements.data(), g_layout);
    state.SetItemsProcessed(state.iterations() * kQuads);
}

void BM_SameQuadsAsGameList(benchmark::State &state) {
    for (auto _ : state)
        pica_run_list(g_game_list.data(), 0x14000000, static_cast<uint32_t>(g_game_list.size()));
    state.SetItemsProcessed(state.iterations() * kQuads);
}

BENCHMARK(BM_HostUiList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameQuadsAsGameList)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    setenv("TRV_GPU_THREADS", "4", 1);
    setenv("TRV_RENDERER", "sw", 1);
    setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
