// The first game's 1024 x 512 icon sheet redrawn in the keyboard style, as
// the sheet itself and as a 4x pack image, in ms per call, beside the
// upload path's other cost for it: pica_texture_decode of the same sheet's
// texels. Medians of repeated runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "support/icon_sheets.h"
#include "textures/icons.h"
#include "textures/icons/icons_patch.h"

namespace {

constexpr uint32_t kTex = 0x18000000;

void keyboard_style() {
    const int32_t keys[14] = {'j', ' ', '7', 'k', 'q', 'e', -1, -1, -1, -1, 'w', 's', 'a', 'd'};
    for (int i = 0; i < 14; ++i)
        input_word_set(input_key_bindings()[i], keys[i]);
    icons_set_layouts(0, 0);
    icons_set_style(kIconStyleKeyboard);
}

// Arg: the scale g.
void BM_PatchKind2(benchmark::State &state) {
    uint32_t g = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> fresh = kdtest::patch_image(kdtest::make_sheet(2), g), img = fresh;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(img.data(), fresh.data(), img.size());
        state.ResumeTiming();
        icons_patch_texture(2, img.data(), 1024 * g, 512 * g);
        benchmark::DoNotOptimize(img.data());
    }
    if (img == fresh)
        state.SkipWithError("nothing was patched");
}

void BM_DecodeKind2(benchmark::State &state) {
    std::vector<uint8_t> texels = kdtest::pica_texels(kdtest::make_sheet(2), 7);
    std::memcpy(guest_base + kTex, texels.data(), texels.size());
    std::vector<PicaTexel> out(1024 * 512);
    for (auto _ : state) {
        pica_texture_decode(kTex, 7, 1024, 512, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

int main(int argc, char **argv) {
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench: no guest memory\n");
        return 1;
    }
    kd_first_game.store(1);
    keyboard_style();
    auto ms = [](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    };
    benchmark::RegisterBenchmark("icons_patch_texture/kind2", BM_PatchKind2)->Arg(1)->Arg(4)->Apply(ms);
    benchmark::RegisterBenchmark("pica_texture_decode/kind2_I8_1024x512", BM_DecodeKind2)->Apply(ms);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
