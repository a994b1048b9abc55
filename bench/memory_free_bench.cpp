// Freeing guest heap through ControlMemory, beside a plain memset of the same
// bytes in the same run (what the free did before it dropped pages): 256 MiB
// that the game had written, and 1 GiB it never touched; ms per free and the
// resident set after each.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "kernel/guest_memory.h"
#include "kernel/svc.h"
#include "native/context.h"
#include "support/proc_status.h"

namespace {

constexpr uint32_t kHeap = 0x08000000;
constexpr uint32_t kBytes = 256u << 20;
constexpr uint32_t kUntouchedBytes = 1u << 30;
constexpr int kRounds = 8;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long resident_mib() { return kdtest::proc_status_kib("VmRSS") / 1024; }

void commit_and_write() { std::memset(guest_base + kHeap, 0x5A, kBytes); }

void free_through_svc() {
    GuestContext ctx;
    native_context_init(&ctx, 0x00100000);
    ctx.r[0] = 1;
    ctx.r[1] = kHeap;
    ctx.r[3] = kBytes;
    svc_dispatch(&ctx, 0x01, 0);
}

void free_by_memset() { std::memset(guest_base + kHeap, 0, kBytes); }

void free_untouched_through_svc() {
    GuestContext ctx;
    native_context_init(&ctx, 0x00100000);
    ctx.r[0] = 1;
    ctx.r[1] = 0x40000000;
    ctx.r[3] = kUntouchedBytes;
    svc_dispatch(&ctx, 0x01, 0);
}

void free_untouched_by_memset() { std::memset(guest_base + 0x40000000, 0, kUntouchedBytes); }

// Before each memset round the pages are dropped again, so it starts from untouched ones.
void drop_untouched() { guest_zero_range(0x40000000, kUntouchedBytes); }

void nothing() {}

void row(const char *name, void (*free_fn)(), void (*prepare)() = commit_and_write) {
    double total = 0;
    long resident = 0;
    for (int i = 0; i < kRounds; i++) {
        prepare();
        double t0 = now_ms();
        free_fn();
        total += now_ms() - t0;
        resident = resident_mib();
    }
    std::printf("%-36s %8.2f ms per free, resident after %ld MiB\n", name, total / kRounds, resident);
}

} // namespace

int main() {
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench: cannot reserve the guest space\n");
        return 1;
    }
    row("256 MiB written: memset (old free)", free_by_memset);
    row("256 MiB written: ControlMemory", free_through_svc);
    guest_zero_range(kHeap, kBytes);
    row("1 GiB untouched: memset (old free)", free_untouched_by_memset, drop_untouched);
    drop_untouched();
    row("1 GiB untouched: ControlMemory", free_untouched_through_svc, nothing);
    return 0;
}
