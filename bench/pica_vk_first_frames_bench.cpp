// The first 600 frames of a run on the Vulkan renderer (lavapipe), a first
// run that starts with no disk caches beside a second that starts with what
// the first saved: draws drawn with a generic pipeline while their own was
// built, draws dropped for want of any, and the time from the renderer's
// start to the first frame in guest memory, to the first frame with no draw
// dropped, and to the first frame drawn wholly with its own pipelines. Frames are paced at 60 per second, as the
// game posts them. Run with LP_NUM_THREADS=4 and MESA_SHADER_CACHE_DISABLE=1
// so that only our own caches carry over. Needs a Vulkan driver.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "main/file_io.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk_testing.h"
#include "support/pica_list.h"
#include "video/video_vk_testing.h"

namespace {

constexpr uint32_t kW = 240, kH = 400; // 96000 pixels: never waited for
constexpr uint32_t kColourPhys = 0x18000000, kDepthPhys = 0x18100000, kTexturePhys = 0x18200000;
constexpr uint32_t kColour = 0x1F000000, kDepth = 0x1F100000, kTexture = 0x1F200000;
constexpr uint32_t kStates = 24, kDrawsPerState = 10;
constexpr int kFrames = 600;
constexpr auto kFramePeriod = std::chrono::microseconds(16667);

// One frame: kStates effects of three combiner stages over a 64 x 64
// texture, some blended, each drawn kDrawsPerState times.
std::vector<uint8_t> frame_list() {
    kdtest::PicaList l;
    l.flat_state(kW / 2.0f, kH / 2.0f, 0, 1);
    l.target(kColourPhys, kDepthPhys, kW, kH, 0, 3);
    l.write(0x114, 3).write(0x115, 3);
    l.write(0x107, 1 | 4 << 4 | 1 << 12 | 0xF00u);
    l.write(0x080, 1);
    l.write(0x085, kTexturePhys / 8);
    l.write(0x082, 64u << 16 | 64);
    l.write(0x083, 2u << 1 | 2u << 2);
    l.write(0x08E, 0);
    // Stages 3 to 5 pass the previous stage on.
    for (int t = 3; t < 6; ++t)
        l.tev_stage(t, 0x000F000F, 0, 0, 0, 0);
    // Stage 1's colour combiner: add, modulate, add signed, dot3, multiply
    // then add, add then multiply.
    static const uint32_t kSecond[6] = {2, 1, 3, 6, 8, 9};
    for (uint32_t s = 0; s < kStates; ++s) {
        // Stage 0: texture times the primary colour; stage 1 the previous
        // stage with a constant (and the primary colour); stage 2 keeps it or
        // modulates it by the primary colour; half the effects blend.
        l.tev_stage(0, 0x00030003, 0, 0x00010001, 0, 0);
        l.tev_stage(1, 0x00EF00EF, 0, kSecond[s % 6], 0xFF406080u + s, 0);
        l.tev_stage(2, 0x000F000F, 0, s / 6 % 2, 0, 0);
        if (s / 12) {
            l.write(0x100, 0xE40100); // blending: source alpha over
            l.write(0x101, 0x76760000);
        } else {
            l.write(0x100, 0xE40000);
        }
        for (uint32_t i = 0; i < kDrawsPerState; ++i) {
            uint32_t n = s * kDrawsPerState + i;
            float x0 = static_cast<float>(n % 16) * 14.0f, y0 = static_cast<float>(n / 16) * 24.0f;
            float z = 0.9f - 0.003f * static_cast<float>(n);
            const float corners[4][2] = {{x0, y0}, {x0 + 40, y0}, {x0, y0 + 50}, {x0 + 40, y0 + 50}};
            for (const auto &c : corners)
                l.immediate_vertex(c[0] / (kW / 2.0f) - 1, c[1] / (kH / 2.0f) - 1, -z, 1,
                                   {0.5f + 0.01f * static_cast<float>(s), 0.4f, 0.3f, 0.8f});
            l.end_immediate();
        }
    }
    return l.bytes();
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct RunFigures {
    uint64_t generic = 0, dropped = 0, draws = 0;
    double first_frame_ms = 0, complete_frame_ms = -1, whole_frame_ms = -1;
    double saved_keys = -1; // pipeline records in the shader file after the run
};

bool g_device = false;

void wait_preload() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pica_vk_test_preload_running() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One run from the renderer's start; false without a device.
bool one_run(RunFigures *out) {
    if (guest_memory_reserve() != 0)
        return false;
    if (!g_device) {
        VkTestDeviceChoice choice;
        if (video_vk_test_register_device(choice) != 0)
            return false;
        g_device = true;
        // The shader generator's compile threads keep this device for the
        // process: both runs share it, as one machine's two sessions would.
        vsgen_vk_test_set_library(KORDYN_SHADERC_PLUGIN, nullptr, 0);
    }
    pica_test_reset();
    vsgen_key_test_reset();
    pica_vk_test_reset();
    pica_vk_test_reset_disk_caches();
    pica_vk_set_preload(1);
    pica_vk_test_allow_saves(1);
    env_switch_test_override("TRV_RENDERER", nullptr);
    for (uint32_t i = 0; i < 64 * 64; ++i)
        std::memcpy(guest_base + kTexture + 4 * i, "\xff\x80\xc0\x40", 4);
    const std::vector<uint8_t> frame = frame_list();
    std::vector<uint8_t> list(frame.size());
    PicaVkDrawStats &ds = pica_vk_draw_stats();
    uint64_t generic0 = ds.generic, dropped0 = ds.dropped_no_pipeline, draws0 = g_vk_render_stats.draws;

    auto start = std::chrono::steady_clock::now();
    if (pica_vk_select_renderer() != 1)
        return false;
    for (int f = 0; f < kFrames; ++f) {
        std::this_thread::sleep_until(start + f * kFramePeriod);
        uint64_t g = ds.generic, d = ds.dropped_no_pipeline;
        // Colour and depth cleared by GX fills (depth to its far end), then the list.
        int32_t irq[2];
        gx_run_command(GxCommand{{kGxFill, kColour, 0x202040FF, kColour + kW * kH * 4, 0, 0, 0, 0x200}}, nullptr, irq);
        gx_run_command(GxCommand{{kGxFill, kDepth, 0x00FFFFFF, kDepth + kW * kH * 4, 0, 0, 0, 0x200}}, nullptr, irq);
        std::memcpy(list.data(), frame.data(), frame.size());
        pica_run_list(list.data(), 0x14000000, static_cast<uint32_t>(list.size()));
        pica_vk_writeback_all();
        gsp_state().frame.game_frames.fetch_add(1);
        if (f == 0)
            out->first_frame_ms = ms_since(start);
        if (out->complete_frame_ms < 0 && ds.dropped_no_pipeline == d)
            out->complete_frame_ms = ms_since(start);
        if (out->whole_frame_ms < 0 && ds.generic == g && ds.dropped_no_pipeline == d)
            out->whole_frame_ms = ms_since(start);
    }
    out->generic = ds.generic - generic0;
    out->dropped = ds.dropped_no_pipeline - dropped0;
    out->draws = g_vk_render_stats.draws - draws0;

    // The end of a session: the save in progress finishes, nothing more.
    wait_preload();
    pica_vk_saver_wait();
    std::string head;
    if (read_small_file("trv_shaders.bin", 84, false, &head) == FileRead::ok && head.size() == 84) {
        uint32_t pipes;
        std::memcpy(&pipes, head.data() + 80, sizeof pipes);
        out->saved_keys = pipes;
    }
    PicaVkState &st = pica_vk_state();
    vkDeviceWaitIdle(st.device);
    pica_vk_test_pipeline_table_reset();
    vsgen_vk_test_reset(st.device);
    pica_vk_test_teardown();
    pica_vk_test_allow_saves(0);
    pica_vk_test_reset();
    return true;
}

// The working directory both runs share, with the files the first saves.
struct CacheFolder {
    std::string path, old;
    CacheFolder() {
        char buf[4096];
        old = ::getcwd(buf, sizeof buf) ? buf : "/";
        char name[] = "/tmp/kordyn_first_frames_XXXXXX";
        if (::mkdtemp(name))
            path = name;
    }
    bool enter() { return !path.empty() && ::chdir(path.c_str()) == 0; }
    void leave() {
        if (::chdir(old.c_str()) != 0)
            std::perror("bench: chdir back");
    }
    ~CacheFolder() {
        for (const char *f : {"trv_shaders.bin", "trv_pipelines.bin"})
            std::remove((path + "/" + f).c_str());
        ::rmdir(path.c_str());
    }
};

CacheFolder &folder() {
    static CacheFolder f;
    return f;
}

int g_runs_done = 0;

void BM_FirstFrames(benchmark::State &state) {
    int run = static_cast<int>(state.range(0));
    if (!folder().enter())
        return state.SkipWithError("no temporary folder");
    RunFigures figures;
    bool ok = true;
    // The second run needs the first's files: made first when it runs alone.
    if (run == 1 || g_runs_done != 1) {
        for (const char *f : {"trv_shaders.bin", "trv_pipelines.bin"})
            std::remove(f);
        ok = one_run(&figures);
        g_runs_done = 1;
    }
    if (ok && run == 2) {
        figures = RunFigures{};
        ok = one_run(&figures);
        g_runs_done = 2;
    }
    folder().leave();
    if (!ok)
        return state.SkipWithError("no Vulkan device");
    for (auto _ : state)
        state.SetIterationTime(figures.first_frame_ms / 1000.0);
    state.counters["generic"] = static_cast<double>(figures.generic);
    state.counters["dropped"] = static_cast<double>(figures.dropped);
    state.counters["drawn"] = static_cast<double>(figures.draws);
    state.counters["first_frame_ms"] = figures.first_frame_ms;
    state.counters["complete_frame_ms"] = figures.complete_frame_ms;
    state.counters["whole_frame_ms"] = figures.whole_frame_ms;
    state.counters["saved_keys"] = figures.saved_keys;
}

BENCHMARK(BM_FirstFrames)
    ->ArgName("run")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
