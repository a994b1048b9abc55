// Host callbacks that run at chosen guest addresses, just before the native
// function there. Registered from the main thread; read without a lock by the
// guest thread that holds the run token.
#pragma once

#include <atomic>
#include <cstdint>

#include "native/kd_abi.h"

typedef void (*HookFn)(GuestContext *ctx);

constexpr uint32_t kMaxHooks = 32;
constexpr uint32_t kNoFastHook = 0xFFFFFFFFu;

// Writers publish an entry's pc and fn, then the count (release), then the
// filter bit; readers load the filter, then the count (acquire), then entries.
struct HookTable {
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> pc[kMaxHooks];
    std::atomic<HookFn> fn[kMaxHooks];
    std::atomic<uint64_t> filter; // bit (pc >> 2) & 63 per registered pc
    std::atomic<HookFn> fast_fn;
    std::atomic<uint32_t> fast_pc; // kNoFastHook: none
};

extern HookTable g_hooks;

// 1 when registered; 0 for a null function or a full table (nothing changes).
int hook_add(uint32_t pc, HookFn fn);
// A null function switches the fast hook off.
void native_set_fast_hook(uint32_t pc, HookFn fn);
// Writes the call line and changes nothing.
void native_call_trace_hook(GuestContext *ctx);
// Registers the call-trace hooks that TRV_CALL_TRACE names; returns how many
// were registered. The loader calls it once the module is accepted.
int native_call_trace_register();

inline uint64_t hook_filter_bit(uint32_t pc) { return uint64_t{1} << ((pc >> 2) & 63); }

// For the run loop, in ARM state, before the native function at r15:
// the fast hook when its pc is r15. Returns true when it ran.
inline bool hook_run_fast(GuestContext *ctx) {
    uint32_t pc = g_hooks.fast_pc.load(std::memory_order_acquire);
    if (pc != ctx->r[15])
        return false;
    HookFn fn = g_hooks.fast_fn.load(std::memory_order_relaxed);
    if (fn)
        fn(ctx);
    return true;
}

void hook_run_table_slow(GuestContext *ctx);

// Every table entry for the current r15, in registration order, when its
// filter bit is set.
// True when the table was walked.
inline bool hook_run_table(GuestContext *ctx) {
    if (!(g_hooks.filter.load(std::memory_order_acquire) & hook_filter_bit(ctx->r[15])))
        return false;
    hook_run_table_slow(ctx);
    return true;
}

// For a hook that takes the place of the game's function: returns to lr (bit 0
// picks Thumb) and the run loop skips the function it looked up before the
// hooks, for this dispatch of the calling run only (a run nested inside the
// hook neither sees nor clears the request), then dispatches at the new r15.
// Without it a hook's change of r15 does not redirect the looked-up function.
void hook_end_call(GuestContext *ctx);

// Tests only: an empty table and no fast hook.
void hook_table_test_reset();
