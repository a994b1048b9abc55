// One OpenGL-presented frame at 1280x720 and 1920x1080, nearest and FSR,
// beside a bare SDL_GL_SwapWindow loop on the same window. Runs on the
// offscreen SDL driver (OpenGL through EGL) unless SDL_VIDEODRIVER says
// otherwise; on llvmpipe the figures are the CPU's.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "video/gl/gl_video.h"
#include "video/video.h"

namespace {

std::vector<uint8_t> s_top(400 * 240 * 4), s_bottom(320 * 240 * 4);

void size_window(int w, int h) {
    SDL_SetWindowSize(video_window(), w, h);
    SDL_PumpEvents();
}

void BM_GlPresent(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    size_window(w, h);
    GlPresentFrame f{};
    f.width = w;
    f.height = h;
    f.top_pixels = s_top.data();
    f.bottom_pixels = s_bottom.data();
    video_layout_rects(w, h, &f.top_rect, &f.bottom_rect);
    f.filter = static_cast<int32_t>(state.range(2));
    f.sharpness = 0.25f;
    for (auto _ : state)
        gl_present(f);
    state.SetLabel(f.filter == kFilterFsr ? "fsr" : "nearest");
}

void BM_BareSwap(benchmark::State &state) {
    size_window(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        SDL_GL_SwapWindow(video_window());
}

BENCHMARK(BM_GlPresent)->Args({1280, 720, kFilterNearest})->Args({1280, 720, kFilterFsr})
    ->Args({1920, 1080, kFilterNearest})->Args({1920, 1080, kFilterFsr})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSwap)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    for (size_t i = 0; i < s_top.size(); ++i)
        s_top[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < s_bottom.size(); ++i)
        s_bottom[i] = static_cast<uint8_t>(i * 13);
    video_apply_setting("renderer", "opengl");
    if (video_init(1) != 0) {
        std::fprintf(stderr, "bench_gl_present: no OpenGL window\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
