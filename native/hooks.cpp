/*
 * Runs host callbacks whose registered guest address equals r15. Registration appends a table
 * entry and sets a filter bit for its address, which the inline check in the header tests before
 * the walk here. The single fast hook uses neither table nor filter, and TRV_CALL_TRACE can fill
 * entries with a hook that prints registers.
 */
#include "native/hooks.h"

#include "main/text_number.h"

#include <cstdio>

#include "main/env_switch.h"

HookTable g_hooks = {{0}, {}, {}, {0}, {nullptr}, {kNoFastHook}};

namespace {
EnvSwitch s_call_trace{"TRV_CALL_TRACE"};
}

int hook_add(uint32_t pc, HookFn fn) {
    uint32_t n = g_hooks.count.load(std::memory_order_relaxed);
    if (!fn || n >= kMaxHooks)
        return 0;
    g_hooks.pc[n].store(pc, std::memory_order_relaxed);
    g_hooks.fn[n].store(fn, std::memory_order_relaxed);
    // Stored after the slot is filled, so a reader that acquires the new count cannot see a
    // half-written entry.
    g_hooks.count.store(n + 1, std::memory_order_release);
    g_hooks.filter.fetch_or(hook_filter_bit(pc), std::memory_order_release);
    return 1;
}

void native_set_fast_hook(uint32_t pc, HookFn fn) {
    g_hooks.fast_fn.store(fn, std::memory_order_relaxed);
    g_hooks.fast_pc.store(fn ? pc : kNoFastHook, std::memory_order_release);
}

void hook_run_table_slow(GuestContext *ctx) {
    // The count and r15 are read again each round: a hook may register
    // another or move r15.
    for (uint32_t i = 0; i < g_hooks.count.load(std::memory_order_acquire); i++) {
        // The filter only narrows: 0x1000 and 0x1100 both give bit 0, so the full address must be
        // compared here.
        if (g_hooks.pc[i].load(std::memory_order_relaxed) != ctx->r[15])
            continue;
        HookFn fn = g_hooks.fn[i].load(std::memory_order_relaxed);
        if (fn)
            fn(ctx);
    }
}

void native_call_trace_hook(GuestContext *ctx) {
    std::fprintf(stderr, "call %08x r0=%08x r1=%08x r2=%08x r3=%08x lr=%08x\n", ctx->r[15],
                 ctx->r[0], ctx->r[1], ctx->r[2], ctx->r[3], ctx->r[14]);
}

namespace {


} // namespace

int native_call_trace_register() {
    const char *p = env_switch_text(s_call_trace);
    if (!p)
        return 0;
    int added = 0;
    uint32_t pc;
    while (*p && read_hex_u32(p, &pc)) {
        // An address listed twice takes two slots and prints twice; a full table adds 0.
        added += hook_add(pc, native_call_trace_hook);
        if (*p == ',')
            p++;
    }
    return added;
}

void hook_table_test_reset() {
    g_hooks.count.store(0);
    for (uint32_t i = 0; i < kMaxHooks; i++) {
        g_hooks.pc[i].store(0);
        g_hooks.fn[i].store(nullptr);
    }
    g_hooks.filter.store(0);
    native_set_fast_hook(0, nullptr);
}
