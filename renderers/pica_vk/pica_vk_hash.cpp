// The content hash by which the renderer notices that the game changed the
// bytes under a texture, a target or a copy; also the key texture packs see.
#include <cstring>

#include "kernel/kernel.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"

namespace {

constexpr uint64_t kP = 0x100000001B3ull;
constexpr uint64_t kK0 = 0x9E3779B97F4A7C15ull, kK1 = 0xC2B2AE3D27D4EB4Full, kK2 = 0x165667B19E3779F9ull,
                   kK3 = 0x27D4EB2F165667C5ull;

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline uint64_t mix(uint64_t lane, uint64_t word) {
    lane = (lane ^ word) * kP;
    return lane ^ (lane >> 29);
}

} // namespace

uint64_t pica_vk_hash_bytes(const uint8_t *bytes, uint64_t length) {
    // Four lanes with no dependency between them, so a block costs one
    // multiply's latency, not four.
    uint64_t a = length ^ kK0, b = kK1, c = kK2, d = kK3;
    const uint8_t *p = bytes;
    for (uint64_t blocks = length / 32; blocks; --blocks, p += 32) {
        a = mix(a, load64(p));
        b = mix(b, load64(p + 8));
        c = mix(c, load64(p + 16));
        d = mix(d, load64(p + 24));
    }
    uint64_t h = a ^ (b * kK0) ^ (c * kK1) ^ (d * kK2);
    for (uint64_t i = 0, tail = length % 32; i < tail; ++i)
        h = (h ^ p[i]) * kP;
    return h;
}

uint64_t pica_vk_hash_range(uint32_t address, uint64_t length) {
    int64_t start = pica_vk_stats_now();
    // Read in place; past 2^32 lies host memory, not the guest's.
    uint64_t n = guest_range_clamp(address, length);
    uint64_t h = pica_vk_hash_bytes(guest_base + address, n);
    if (start)
        g_pica_vk_gx_times.hash_ns.fetch_add(pica_vk_stats_now() - start, std::memory_order_relaxed);
    return h;
}
