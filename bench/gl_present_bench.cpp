// One OpenGL-presented frame at 1280x720 and 1920x1080, nearest and FSR,
// beside a floor that does the same work by hand on the same window: the two
// screen uploads, one blit of a screen to the whole window, the swap. The
// difference is what gl_present adds. Runs on the offscreen SDL driver
// (OpenGL through EGL) unless SDL_VIDEODRIVER says otherwise; on llvmpipe the
// figures are the CPU's, so each row also counts the whole process's CPU time
// per frame (cpu_ms), which a busy machine disturbs less than the wall time.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_cpu.h"
#include "video/gl/gl_functions.h"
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
    {
        BenchCpuCounter cpu{state, [] { g_gl.glFinish(); }};
        for (auto _ : state)
            gl_present(f);
    }
    state.SetLabel(f.filter == kFilterFsr ? "fsr" : "nearest");
}

// The floor: what any presenter of these screens must do.
void BM_Floor(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    size_window(w, h);
    GLuint tex[2], fb = 0;
    g_gl.glGenTextures(2, tex);
    const int sizes[2][2] = {{400, 240}, {320, 240}};
    for (int i = 0; i < 2; ++i) {
        g_gl.glBindTexture(GL_TEXTURE_2D, tex[i]);
        g_gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sizes[i][0], sizes[i][1], 0, GL_RGBA, GL_UNSIGNED_BYTE,
                          nullptr);
    }
    g_gl.glGenFramebuffers(1, &fb);
    g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    g_gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[0], 0);
    g_gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    const uint8_t *pixels[2] = {s_top.data(), s_bottom.data()};
    {
        BenchCpuCounter cpu{state, [] { g_gl.glFinish(); }};
        for (auto _ : state) {
            for (int i = 0; i < 2; ++i) {
                g_gl.glBindTexture(GL_TEXTURE_2D, tex[i]);
                g_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sizes[i][0], sizes[i][1], GL_RGBA, GL_UNSIGNED_BYTE,
                                     pixels[i]);
            }
            g_gl.glBlitFramebuffer(0, 0, 400, 240, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            SDL_GL_SwapWindow(video_window());
        }
    }
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    g_gl.glDeleteFramebuffers(1, &fb);
    g_gl.glDeleteTextures(2, tex);
}

BENCHMARK(BM_GlPresent)->Args({1280, 720, kFilterNearest})->Args({1280, 720, kFilterFsr})
    ->Args({1920, 1080, kFilterNearest})->Args({1920, 1080, kFilterFsr})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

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
