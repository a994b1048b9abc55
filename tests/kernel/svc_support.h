// What the svc tests share: a fresh kernel (threads, handles, regions, heap
// tops, timers, clock), contexts for direct svc calls, and small readers of
// kernel state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/kernel_timers.h"
#include "kernel/memory_regions.h"
#include "kernel/svc.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "native/context.h"

namespace kdtest {

// Passed to kernel_clock_test_freeze in place of a time; the lowest int64_t is far from any
// plausible clock reading.
constexpr int64_t kClockRuns = std::numeric_limits<int64_t>::min();

// Has to return void because ASSERT_EQ does a plain return on failure. That ends only this helper,
// with none of the resets below done, and the caller carries on.
inline void svc_kernel_fresh() {
    ASSERT_EQ(guest_memory_reserve(), 0);
    kernel_test_reset();
    kernel_timers_test_reset();
    svc_test_reset();
    kernel_clock_start();
    kernel_clock_test_freeze(kClockRuns);
    kernel_clock_set_offset_ns(0);
    kernel_sleep_test_set(nullptr);
    kernel_trace_set(false);
    env_switch_test_clear();
    // Taken only now, for the two _locked calls that end the function; the resets above run
    // without it.
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_region_replace_locked(nullptr, 0);
    kernel_heap_tops_locked() = {kHeapBase, kLinearHeapBase};
}

// Values fill the registers from r0 up: {5, 7} gives r[0] = 5 and r[1] = 7, and the rest keep what
// native_context_init set. The list must not be longer than the register array.
inline GuestContext svc_context(std::initializer_list<uint32_t> regs) {
    GuestContext ctx;
    native_context_init(&ctx, 0x00100000);
    int i = 0;
    for (uint32_t v : regs)
        ctx.r[i++] = v;
    return ctx;
}

inline GuestThread *svc_thread_record(int priority = 0x30) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    GuestThread *t = kernel_thread_new();
    t->priority.store(priority);
    native_context_init(&t->ctx, 0x00100000);
    // The thread-local address is derived from the index, which exists only once kernel_thread_new
    // has run.
    t->ctx.tpidruro = thread_local_address(t->index);
    return t;
}

inline KernelHeapTops heap_tops() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return kernel_heap_tops_locked();
}

// Pointer and count are read under one lock, so they belong together, and the returned copy can be
// compared after the lock is gone.
inline std::vector<MemoryRegion> regions() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    const MemoryRegion *r = kernel_regions_locked();
    return std::vector<MemoryRegion>(r, r + kernel_region_count_locked());
}

} // namespace kdtest

// Regions compare and print as their four fields.
inline bool operator==(const MemoryRegion &a, const MemoryRegion &b) {
    return a.address == b.address && a.size == b.size && a.permission == b.permission &&
           a.state == b.state;
}

// GoogleTest finds PrintTo through the argument's namespace, so it stands at global scope beside
// MemoryRegion and not in kdtest.
inline void PrintTo(const MemoryRegion &r, std::ostream *os) {
    *os << std::hex << "{" << r.address << ", " << r.size << ", " << r.permission << ", "
        << r.state << "}";
}
