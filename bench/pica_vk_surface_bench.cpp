// Target uploads and download landings in MB of guest bytes a second, for a
// 400 x 240 RGBA8 colour target and a D24S8 depth target at factors 1 and 3,
// beside memcpy of the same guest bytes. Needs a Vulkan driver (lavapipe).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/guest_memory.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_testing.h"

namespace {

// Times the copies of one 400 x 240 target between guest memory and the device. Each Vulkan
// benchmark reads a surface kind and a factor from its arguments, has start() ready a device for
// that factor, then has target() get the surface and fill its guest bytes before the timed loop.
// All of them use the same guest range at kAt.
constexpr uint32_t kAt = 0x18000000;

// Google Benchmark may call a function several times to settle its iteration count; calls with an
// unchanged factor return at once, and only a new factor tears the device down and builds it
// again.
bool start(int factor) {
    static int started = 0;
    if (started == factor)
        return true;
    if (started) {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
    }
    if (guest_memory_reserve() != 0)
        return false;
    pica_vk_test_reset();
    pica_vk_set_resolution(factor, 1);
    VkTestDeviceChoice choice;
    if (video_vk_test_register_device(choice) != 0 || pica_vk_init() != 0)
        return false;
    pica_vk_test_set_active(1);
    started = factor;
    return true;
}

PicaVkSurface *target(uint32_t kind) {
    PicaVkSurface *s = pica_vk_surface_get(kAt, 400, 240, kind ? 3 : 0, kind);
    // The cast keeps the low byte: i = 20 gives 260, stored as 4.
    for (uint32_t i = 0; i < 400 * 240 * 4; ++i)
        guest_base[kAt + i] = static_cast<uint8_t>(i * 13);
    return s;
}

void BM_Upload(benchmark::State &state) {
    if (!start(static_cast<int>(state.range(1))))
        return state.SkipWithError("no Vulkan device");
    PicaVkSurface *s = target(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        pica_vk_surface_upload(s, 0);
        pica_vk_end_list(); // the staging ring is the batch's
    }
    // Runs after the timed loop, so this last wait is not counted.
    pica_vk_gpu_idle();
    // Guest bytes, 384,000 an iteration at either factor, so the rates at 1 and 3 compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 400 * 240 * 4);
}

void BM_Land(benchmark::State &state) {
    if (!start(static_cast<int>(state.range(1))))
        return state.SkipWithError("no Vulkan device");
    PicaVkSurface *s = target(static_cast<uint32_t>(state.range(0)));
    s->read_by_game = 1;
    pica_vk_surface_upload(s, 0);
    for (auto _ : state) {
        state.PauseTiming();
        pica_vk_batch_open();
        // Marks the surface as drawn in the batch just opened, so the open must come first.
        s->draw_sequence = pica_vk_state().sequence;
        pica_vk_end_list();
        pica_vk_gpu_idle(); // lands it; timed below instead
        // Set again so that the timed call has a landing to do.
        s->download_pending = 1;
        state.ResumeTiming();
        pica_vk_land_download(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 400 * 240 * 4);
}

void BM_Memcpy(benchmark::State &state) {
    if (guest_memory_reserve() != 0)
        return state.SkipWithError("no guest memory");
    std::vector<uint8_t> out(400 * 240 * 4);
    for (auto _ : state) {
        std::memcpy(out.data(), guest_base + kAt, out.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 400 * 240 * 4);
}

// Arguments: kind (0 colour RGBA8, 1 depth D24S8), factor.
BENCHMARK(BM_Upload)->Args({0, 1})->Args({1, 1})->Args({0, 3})->Args({1, 3})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Land)->Args({0, 1})->Args({1, 1})->Args({0, 3})->Args({1, 3})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
