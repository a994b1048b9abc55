// Freeing guest heap through ControlMemory, beside a plain memset of the same
// bytes in the same run (what the free did before it dropped pages).
//  - The crossing: per size, the free alone and the free followed by the
//    guest writing the range again, by memset, by dropping the pages, and
//    through ControlMemory (which picks one by kGuestZeroDropBytes); medians
//    of several rounds.
//  - 256 MiB that the game had written, and 1 GiB it never touched: ms per
//    free and the resident set after each.
#include <sys/mman.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_median.h"
#include "kernel/guest_memory.h"
#include "kernel/svc.h"
#include "native/context.h"
#include "support/proc_status.h"

namespace {

constexpr uint32_t kHeap = 0x08000000;
constexpr uint32_t kBytes = 256u << 20;
constexpr uint32_t kUntouched = 0x40000000;
constexpr uint32_t kUntouchedBytes = 1u << 30;
constexpr int kRounds = 9;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long resident_mib() { return kdtest::proc_status_kib("VmRSS") / 1024; }

void control_memory_free(uint32_t address, uint32_t size) {
    GuestContext ctx;
    native_context_init(&ctx, 0x00100000);
    ctx.r[0] = 1;
    ctx.r[1] = address;
    ctx.r[3] = size;
    svc_dispatch(&ctx, 0x01, 0);
}

void memset_free(uint32_t address, uint32_t size) { std::memset(guest_base + address, 0, size); }

// The other side of the threshold, whatever the size (the range is page-aligned here).
void drop_free(uint32_t address, uint32_t size) { madvise(guest_base + address, size, MADV_DONTNEED); }

using FreeFn = void (*)(uint32_t, uint32_t);

struct FreeCost {
    double free_ms;  // the free alone, what the guest waits for in the svc
    double reuse_ms; // the free and the guest's next write of the range, which
                     // faults dropped pages back in
};

FreeCost free_cost(FreeFn free_fn, uint32_t size) {
    std::vector<double> alone, reuse;
    for (int i = 0; i < kRounds + 1; i++) {
        std::memset(guest_base + kHeap, 0x5A, size);
        double t0 = now_ms();
        free_fn(kHeap, size);
        double t1 = now_ms();
        std::memset(guest_base + kHeap, 0x5A, size);
        if (i > 0) { // the first round warms up
            alone.push_back(t1 - t0);
            reuse.push_back(now_ms() - t0);
        }
    }
    return {bench_spread(alone).median, bench_spread(reuse).median};
}

void crossing() {
    std::printf("%-10s %24s %24s %24s\n", "ms, median", "memset: free, + write", "drop: free, + write",
                "ControlMemory: free, + write");
    for (uint32_t size : {256u << 10, 1u << 20, 4u << 20, 6u << 20, 8u << 20, 12u << 20, 16u << 20, 32u << 20}) {
        char name[48];
        std::snprintf(name, sizeof name, "%u KiB", size >> 10);
        FreeCost m = free_cost(memset_free, size);
        FreeCost d = free_cost(drop_free, size);
        FreeCost c = free_cost(control_memory_free, size);
        std::printf("%-10s %11.4f %12.4f %11.4f %12.4f %11.4f %12.4f\n", name, m.free_ms, m.reuse_ms, d.free_ms,
                    d.reuse_ms, c.free_ms, c.reuse_ms);
    }
    memset_free(kHeap, 32u << 20);
}

void commit_and_write() { std::memset(guest_base + kHeap, 0x5A, kBytes); }
void free_written_by_memset() { memset_free(kHeap, kBytes); }
void free_written_by_svc() { control_memory_free(kHeap, kBytes); }
void free_untouched_by_memset() { memset_free(kUntouched, kUntouchedBytes); }
void free_untouched_by_svc() { control_memory_free(kUntouched, kUntouchedBytes); }
// Before each memset round the pages are dropped again, so it starts from untouched ones.
void drop_untouched() { guest_zero_range(kUntouched, kUntouchedBytes); }
void nothing() {}

void row(const char *name, void (*free_fn)(), void (*prepare)()) {
    std::vector<double> ms;
    long resident = 0;
    for (int i = 0; i < kRounds; i++) {
        prepare();
        double t0 = now_ms();
        free_fn();
        ms.push_back(now_ms() - t0);
        resident = resident_mib();
    }
    BenchSpread s = bench_spread(ms);
    std::printf("%-36s %8.2f ms per free (median, %.2f to %.2f), resident after %ld MiB\n", name, s.median,
                s.low, s.high, resident);
}

} // namespace

int main() {
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench: cannot reserve the guest space\n");
        return 1;
    }
    std::printf("ControlMemory drops pages from %llu KiB on\n",
                static_cast<unsigned long long>(kGuestZeroDropBytes >> 10));
    crossing();
    row("256 MiB written: memset (old free)", free_written_by_memset, commit_and_write);
    row("256 MiB written: ControlMemory", free_written_by_svc, commit_and_write);
    guest_zero_range(kHeap, kBytes);
    row("1 GiB untouched: memset (old free)", free_untouched_by_memset, drop_untouched);
    drop_untouched();
    row("1 GiB untouched: ControlMemory", free_untouched_by_svc, nothing);
    return 0;
}
