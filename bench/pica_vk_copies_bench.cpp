// A TextureCopy-heavy frame on the Vulkan renderer: a 400 x 240 target drawn,
// its list ended, then copied whole into a copy, halved by a display
// transfer, and 64 of its tiles copied tile by tile, and the next list ended.
// With GPU copies beside TRV_VK_NO_GPUCOPY (every copy on the CPU after the
// target's download lands): ms per frame and the bytes read back from the
// GPU per frame. Needs a Vulkan driver (lavapipe).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"
#include "support/gx_copy_order.h"
#include "video/video_vk_testing.h"

namespace {

constexpr uint32_t kAt = 0x18000000, kCopy = 0x18100000, kHalf = 0x18180000, kTiles = 0x181C0000;
constexpr uint32_t kBytes = 400 * 240 * 4;

bool start(int no_gpucopy) {
    static int started = -1;
    if (started == no_gpucopy)
        return true;
    if (started >= 0) {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
    }
    if (guest_memory_reserve() != 0)
        return false;
    env_switch_test_override("TRV_VK_NO_GPUCOPY", no_gpucopy ? "1" : nullptr);
    pica_vk_test_reset();
    VkTestDeviceChoice choice;
    if (video_vk_test_register_device(choice) != 0 || pica_vk_init() != 0)
        return false;
    pica_vk_test_set_active(1);
    started = no_gpucopy;
    return true;
}

void BM_CopyFrame(benchmark::State &state) {
    if (!start(static_cast<int>(state.range(0))))
        return state.SkipWithError("no Vulkan device");
    for (uint32_t i = 0; i < kBytes; ++i)
        guest_base[kAt + i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    PicaVkSurface *t = pica_vk_surface_get(kAt, 400, 240, 0, 0);
    if (!t || pica_vk_surface_upload(t, 0) != 0)
        return state.SkipWithError("no target");
    const uint32_t row = (400 * 32 / 16);
    kdtest::gx_bytes_read_back() = 0;
    for (auto _ : state) {
        pica_vk_batch_open();
        t->draw_sequence = pica_vk_state().sequence; // drawn, as a draw marks it
        t->draw_stamp = ++pica_vk_cache().change_stamp;
        pica_vk_end_list();
        kdtest::gx_texcopy(kAt, kCopy, kBytes, row, row);
        kdtest::gx_transfer(kCopy, kHalf, 400 | 240u << 16, 400 | 240u << 16, 0x2000020);
        kdtest::gx_texcopy(kAt + 0x4000, kTiles, 0x4000, 0, 0);
        pica_vk_end_list();
    }
    pica_vk_gpu_idle();
    state.counters["read_back_bytes_per_frame"] = benchmark::Counter(
        static_cast<double>(kdtest::gx_bytes_read_back()) / static_cast<double>(state.iterations()));
}

// Argument: TRV_VK_NO_GPUCOPY (0 GPU copies, 1 the CPU's).
BENCHMARK(BM_CopyFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
