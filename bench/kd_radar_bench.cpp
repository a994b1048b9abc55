// The first game's radar scan over a 64 MiB heap region that holds no radar,
// beside memchr for a byte that never occurs in the same memory (the
// bandwidth floor): bytes per second, medians of several rounds.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/bench_median.h"
#include "games/first/kd_patches_readers.h"
#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/memory_regions.h"

namespace {

constexpr uint32_t kHeap = 0x08000000;
constexpr uint32_t kBytes = 64u << 20;
constexpr int kRounds = 9;
constexpr uint8_t kAbsent = 0xEC; // the radar class word's low byte

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

int main() {
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench_kd_radar: cannot reserve guest memory\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(kernel_lock());
        MemoryRegion heap{kHeap, kBytes, 3, 5};
        kernel_region_replace_locked(&heap, 1);
    }
    // Words of a game heap, none of them the class word: no byte is kAbsent.
    uint8_t *p = guest_base + kHeap;
    uint32_t x = 12345;
    for (uint32_t i = 0; i < kBytes; i++) {
        x = x * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>(x >> 16);
        p[i] = b == kAbsent ? 0 : b;
    }
    std::vector<double> scan, floor;
    for (int r = 0; r < kRounds; r++) {
        double t0 = now_s();
        uint32_t found = kd_scan_radar();
        double t1 = now_s();
        const void *hit = std::memchr(p, kAbsent, kBytes);
        double t2 = now_s();
        if (found || hit) {
            std::fprintf(stderr, "bench_kd_radar: the heap holds what it must not\n");
            return 1;
        }
        scan.push_back(kBytes / (t1 - t0) / 1e6);
        floor.push_back(kBytes / (t2 - t1) / 1e6);
    }
    BenchSpread s = bench_spread(scan), f = bench_spread(floor);
    std::printf("kd_scan_radar over 64 MiB: %.0f MB/s median (spread %.0f%%)\n", s.median, s.percent());
    std::printf("memchr of an absent byte:  %.0f MB/s median (spread %.0f%%)\n", f.median, f.percent());
    return 0;
}
