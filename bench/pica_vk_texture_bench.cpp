// The texture cache's hit on an unchanged texture beside a std::unordered_map
// lookup of a 64-bit key, and a soak of 10,000 distinct 64 x 64 textures
// that reports the device memory their entries hold (entries are never
// evicted). Needs a Vulkan driver (lavapipe).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_map>

#include "gpu/pica/pica_state.h"
#include "kernel/guest_memory.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_texture.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_testing.h"

namespace {

constexpr uint32_t kPhys = 0x20000000; // FCRAM, guest 0x14000000

bool start() {
    static int started = 0;
    if (started)
        return true;
    if (guest_memory_reserve() != 0)
        return false;
    pica_vk_test_reset();
    VkTestDeviceChoice choice;
    if (video_vk_test_register_device(choice) != 0 || pica_vk_init() != 0)
        return false;
    pica_vk_test_set_active(1);
    started = 1;
    return true;
}

void set_texture(uint32_t phys, uint32_t side, uint32_t format = 0) {
    g_pica.regs[0x085] = phys / 8;
    g_pica.regs[0x082] = side << 16 | side;
    g_pica.regs[0x08E] = format;
    g_pica.regs[0x084] = 0;
}

// The timed part of both hit rows: the 64 x 64 RGBA8 texture looked up
// once, then again and again.
void time_hits(benchmark::State &state) {
    set_texture(kPhys, 64);
    int full = 0;
    pica_vk_texture(0, &full);
    for (auto _ : state) {
        VkImageView view = pica_vk_texture(0, &full);
        benchmark::DoNotOptimize(view);
    }
}

void BM_TextureHit(benchmark::State &state) {
    if (!start())
        return state.SkipWithError("no Vulkan device");
    time_hits(state);
    pica_vk_end_list();
}

// The same hit with what a game's frame leaves around it: a thousand other
// entries, eight colour targets marked as waiting for their downloads and
// eight live copy slots elsewhere in memory, none over the texture.
void BM_TextureHitAmongOthers(benchmark::State &state) {
    if (!start())
        return state.SkipWithError("no Vulkan device");
    static int filled = 0;
    constexpr uint32_t kOthers = 1000, kOtherBytes = 32 * 32 * 2;
    constexpr uint32_t kOtherPhys = kPhys + 0x800000;
    if (!filled) {
        for (uint32_t i = 0; i < kOthers; ++i) {
            set_texture(kOtherPhys + i * kOtherBytes, 32, 4);
            int full = 0;
            if (!pica_vk_texture(0, &full) && full) {
                pica_vk_end_list();
                pica_vk_texture(0, &full);
            }
        }
        pica_vk_end_list();
        filled = 1;
    }
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < 8; ++i) {
        PicaVkSurface *s = pica_vk_surface_get(0x18000000 + i * 0x40000, 256, 256, 0, 0);
        if (!s)
            return state.SkipWithError("no surface");
        s->download_pending = 1;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        PicaVkCopySlot &slot = c.slots[i];
        slot.address = 0x14C00000 + i * 0x10000;
        slot.width = slot.height = 64;
        slot.size = 64 * 64 * 4;
        slot.live = slot.pending = 1;
    }
    time_hits(state);
    // Nothing was downloaded for them: the list end must not land it.
    for (uint32_t i = 0; i < 8; ++i)
        c.slots[i] = {};
    for (uint32_t i = 0; i < c.count; ++i)
        c.surfaces[i].download_pending = 0;
    pica_vk_end_list();
}

void BM_UnorderedMapLookup(benchmark::State &state) {
    std::unordered_map<uint64_t, uint64_t> map;
    std::mt19937_64 rng(7);
    uint64_t key = 0;
    for (int i = 0; i < 64; ++i) {
        key = rng();
        map[key] = static_cast<uint64_t>(i);
    }
    for (auto _ : state) {
        auto it = map.find(key);
        benchmark::DoNotOptimize(it);
    }
}

void BM_TextureSoak(benchmark::State &state) {
    if (!start())
        return state.SkipWithError("no Vulkan device");
    // RGBA4, so that all of them fit in FCRAM.
    constexpr uint32_t kCount = 10000, kBytes = 64 * 64 * 2;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kCount; ++i) {
            uint32_t phys = kPhys + 0x100000 + i * kBytes;
            std::memset(guest_base + phys - 0x0C000000, static_cast<int>(i), kBytes);
            set_texture(phys, 64, 4);
            int full = 0;
            if (!pica_vk_texture(0, &full) && full) {
                pica_vk_end_list();
                pica_vk_texture(0, &full);
            }
            if (i % 256 == 255)
                pica_vk_end_list();
        }
        pica_vk_end_list();
        pica_vk_gpu_idle();
    }
    uint32_t entries = 0;
    pica_vk_texture_entries(&entries);
    state.counters["entries"] = entries;
    state.counters["device_MiB"] = static_cast<double>(pica_vk_texture_memory()) / (1024.0 * 1024.0);
}

} // namespace

BENCHMARK(BM_TextureHit);
BENCHMARK(BM_TextureHitAmongOthers);
BENCHMARK(BM_UnorderedMapLookup);
BENCHMARK(BM_TextureSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
