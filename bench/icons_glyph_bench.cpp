// The second game's 1024 x 1024 font page with all fifteen button glyphs
// patched in the keyboard style (ms per page), beside pica_texture_decode of
// the same page's A8 texels, and one full scan of the resource table (ms).
// Medians of repeated runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "support/glyph_fonts.h"
#include "textures/icons.h"
#include "textures/icons/icons_glyph.h"
#include "textures/icons/icons_glyph_internal.h"

namespace {

constexpr uint32_t kSide = 1024;
constexpr uint32_t kTex = 0x18000000; // the fixture page's physical address

void keyboard_style() {
    const int32_t keys[14] = {'j', ' ', '7', 'k', 'q', 'e', 'z', 'c', -1, -1, 'w', 's', 'a', 'd'};
    for (int i = 0; i < 14; ++i)
        input_word_set(input_key_bindings()[i], keys[i]);
    // Set before any benchmark runs, because the style and bindings are shared state that the
    // patching reads.
    icons_set_layouts(0, 0);
    icons_set_style(kIconStyleKeyboard);
}

// Every cell a green button with a white block for a label.
std::vector<uint8_t> page_picture(const kdtest::GlyphPageFixture &f) {
    // Starts as all zeros, so whatever lies outside the buttons stays fully transparent.
    std::vector<uint8_t> img(size_t{kSide} * kSide * 4, 0);
    for (const kdtest::FixtureGlyph &g : f.glyphs) {
        // The fixture gives glyph corners as fractions of the page, so a cell 0.125 wide is 128
        // pixels here.
        uint32_t x0 = static_cast<uint32_t>(g.u0 * kSide), y0 = static_cast<uint32_t>(g.v0 * kSide);
        uint32_t cell = static_cast<uint32_t>((g.u1 - g.u0) * kSide);
        // An eighth of the cell is left empty on each side: a 128-pixel cell is painted from 16 to
        // 111.
        for (uint32_t y = cell / 8; y < cell * 7 / 8; ++y)
            for (uint32_t x = cell / 8; x < cell * 7 / 8; ++x) {
                uint8_t *p = &img[(size_t{y0 + y} * kSide + x0 + x) * 4];
                // Both bounds are exclusive, so in a 128-pixel cell the white block covers 49 to
                // 79 each way.
                bool white = x > cell * 3 / 8 && x < cell * 5 / 8 && y > cell * 3 / 8 && y < cell * 5 / 8;
                p[0] = white ? 255 : 30, p[1] = white ? 255 : 180, p[2] = white ? 255 : 40, p[3] = 255;
            }
    }
    return img;
}

kdtest::GlyphPageFixture g_fixture;
int32_t g_kind = 0;

void BM_PatchPage(benchmark::State &state) {
    std::vector<uint8_t> fresh = page_picture(g_fixture), img = fresh;
    for (auto _ : state) {
        state.PauseTiming();
        // The patch writes into the image in place, so each pass starts from the untouched
        // picture. The copy is kept out of the measured time.
        std::memcpy(img.data(), fresh.data(), img.size());
        state.ResumeTiming();
        icons_glyph_patch_page(g_kind, img.data(), kSide, kSide);
        benchmark::DoNotOptimize(img.data());
    }
    // The last pass leaves its result in the image. If it still equals the original, the time
    // measured was for no work.
    if (img == fresh)
        state.SkipWithError("nothing was patched");
}

void BM_DecodePage(benchmark::State &state) {
    std::vector<uint8_t> a8(size_t{kSide} * kSide);
    for (size_t i = 0; i < a8.size(); ++i)
        a8[i] = static_cast<uint8_t>(i * 13);
    // The decoder takes a guest address rather than a pointer, so the texels must be in guest
    // memory first.
    std::memcpy(guest_base + kTex, a8.data(), a8.size());
    std::vector<PicaTexel> out(size_t{kSide} * kSide);
    for (auto _ : state) {
        pica_texture_decode(kTex, 8, kSide, kSide, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Scan(benchmark::State &state) {
    GlyphState &s = glyph_state();
    for (auto _ : state) {
        // Taken inside the loop, so each measured pass includes locking and unlocking.
        std::lock_guard<std::mutex> guard(s.lock);
        icons_glyph_scan(s);
        benchmark::DoNotOptimize(s.pages.data());
    }
    // Repeated scans must still end with the fixture's single page, neither losing it nor adding
    // it again.
    if (s.pages.size() != 1)
        state.SkipWithError("the page was not found");
}

} // namespace

int main(int argc, char **argv) {
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench: no guest memory\n");
        return 1;
    }
    kd_first_game.store(0);
    keyboard_style();
    g_fixture = kdtest::glyph_page_fixture(128, kSide);
    // A table like the game's: most words point into the heap at objects
    // that are not fonts.
    kdtest::glyph_map(0x14800000, 0x100000);
    // Offsets step by 32 bytes and wrap at 1 MiB, so every pointer stays inside the region mapped
    // above: index 100 gives 0x14800640, and index 65536 is back at 0x14800000.
    for (uint32_t i = 100; i < 155648; i += 2)
        kdtest::glyph_table_word(i, 0x14800000 + (i * 16) % 0x100000);
    // The kind found here is what BM_PatchPage passes on, so the lookup has to succeed before the
    // benchmarks run.
    g_kind = icons_glyph_find_page(g_fixture.page_address, kSide, kSide);
    if (g_kind != 256) {
        std::fprintf(stderr, "bench: the fixture page was not found\n");
        return 1;
    }
    auto ms = [](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    };
    benchmark::RegisterBenchmark("icons_glyph_patch_page/keyboard_1024x1024", BM_PatchPage)->Apply(ms);
    benchmark::RegisterBenchmark("pica_texture_decode/A8_1024x1024", BM_DecodePage)->Apply(ms);
    benchmark::RegisterBenchmark("icons_glyph_scan/resource_table", BM_Scan)->Apply(ms);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
