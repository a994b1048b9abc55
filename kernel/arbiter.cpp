/*
 * Puts guest threads to sleep on a word of guest memory and wakes them when its address is
 * signalled. svc_arbitrate_address either signals, or compares the word with a value and, when it
 * is less, enters a waiter record from its own stack in a fixed table and sleeps. A signal marks
 * records as woken, which is how a sleeper tells its own wake-up from another. The kernel lock
 * guards the table and the records; each thread also has an atomic arbiter_wait, which
 * state_arbiter_addresses reads without using the records.
 */
#include "kernel/arbiter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_wait.h"
#include "kernel/svc_sync.h"
#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "main/text_number.h"

namespace {

EnvSwitch s_trace_sleep_arb{"TRV_TRACE_SLEEP"};
EnvSwitch s_trace_arb{"TRV_TRACE_ARB"};

// Only the first calls go to kernel_trace, counted over all threads.
constexpr uint32_t kTracedCalls = 20;

// Guarded by the kernel lock; leaked with the process.
struct ArbiterTable {
    // Points at records on the stacks of sleeping calls, so each must be taken out before its call
    // returns.
    ArbiterWaiter *slot[kArbiterSlots];
};

ArbiterTable &arbiters() {
    static ArbiterTable *t = new ArbiterTable{};
    return *t;
}

std::atomic<uint32_t> g_calls{0};

// A whole-u32 hexadecimal address; -1 for none, 0, or a wider number.
int64_t parse_hex_address(const char *text) {
    uint64_t v = 0;
    if (!text || !read_hex_u64(text, &v) || v == 0 || v > 0xFFFFFFFFu)
        return -1;
    return static_cast<int64_t>(v);
}

// TRV_TRACE_ARB as an address, -1 for off; the text is cached by the switch.
int64_t trace_address() { return parse_hex_address(env_switch_text(s_trace_arb)); }

int32_t read_word(uint32_t address) {
    int32_t v;
    // Copied with memcpy because a guest address need not be aligned for a host int32_t.
    std::memcpy(&v, guest_base + address, sizeof v); // the reservation's tail covers the top
    return v;
}

void write_word(uint32_t address, int32_t v) { std::memcpy(guest_base + address, &v, sizeof v); }

// Kernel lock held: wakes up to `value` waiters of the address in slot order,
// every one of them when value is negative.
void signal_locked(uint32_t address, int32_t value) {
    // The loop limits only positive values, so without this a value of 0 would wake everyone.
    if (value == 0)
        return;
    KernelSched &s = kernel_sched();
    int woken = 0;
    // With value 2 and waiters of the address in slots 0, 3 and 5, slots 0 and 3 are woken and 5
    // sleeps on.
    for (ArbiterWaiter *w : arbiters().slot) {
        if (value > 0 && woken >= value)
            break;
        // A woken record stays in the table until its thread has run. Skipping it keeps a second
        // signal from spending its count on the same waiter.
        if (!w || w->address != address || w->woken)
            continue;
        w->woken = 1;
        if (w->thread)
            w->thread->arbiter_wait.store(0);
        if (!w->thread) {
            // Waiters without a guest thread share one condition, so all of them are woken and
            // each checks its own record.
            pthread_cond_broadcast(&s.host_cond);
        } else if (s.waiting[w->thread->index]) {
            // As for objects: ready at once, so priorities decide who runs next.
            w->thread->ready.store(1);
            pthread_cond_signal(&s.cond[w->thread->index]);
        }
        woken++;
    }
}

// Kernel lock held.
int slot_insert_locked(ArbiterWaiter *w) {
    ArbiterTable &t = arbiters();
    for (int i = 0; i < kArbiterSlots; i++) {
        if (!t.slot[i]) {
            t.slot[i] = w;
            return i;
        }
    }
    // The calling thread can't go on without a slot, so a full table ends the process.
    std::fputs("kernel: arbiter waiter table full\n", stderr);
    std::fflush(stderr);
    std::abort();
}

void slot_remove_locked(int i, ArbiterWaiter *w) {
    // A state load may have emptied the table meanwhile.
    if (arbiters().slot[i] == w)
        arbiters().slot[i] = nullptr;
}

} // namespace

void svc_arbitrate_address(GuestContext *ctx) {
    uint32_t handle = ctx->r[0];
    uint32_t address = ctx->r[1];
    uint32_t type = ctx->r[2];
    int32_t value = static_cast<int32_t>(ctx->r[3]);
    int64_t timeout = svc_arg64(ctx->r[4], ctx->r[5]);
    uint32_t lr = ctx->r[14];
    GuestThread *t = kernel_current_thread();

    // Off is -1, which no address equals once it is widened from 32 unsigned bits.
    if (trace_address() == static_cast<int64_t>(address))
        std::fprintf(stderr, "arb: [k%d] type=%u value=%d *addr=%d count/ns=%lld lr=%08x\n", t ? t->index : -1,
                     type, value, read_word(address), static_cast<long long>(timeout), lr);
    if (g_calls.fetch_add(1, std::memory_order_relaxed) < kTracedCalls)
        kernel_trace("ArbitrateAddress h=%x addr=%08x type=%u value=%d *addr=%d lr=%08x", handle, address, type,
                     value, read_word(address), lr);

    bool waited = false;
    double start = 0;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        if (type == kArbSignal) {
            signal_locked(address, value);
            ctx->r[0] = 0;
        } else {
            int32_t word = read_word(address);
            // A signed comparison: with value 1, a word of 1 returns at once, while a word of 0
            // waits and the decrementing types leave it at -1.
            if (word >= value) {
                ctx->r[0] = 0;
            } else {
                // Compared and written under one hold of the kernel lock, so two arbitrating
                // threads can't both act on the same old word. The subtraction is unsigned so that
                // the lowest int32_t wraps without undefined behaviour.
                if (type == kArbDecrementAndWaitIfLess || type == kArbDecrementAndWaitIfLessTimeout)
                    write_word(address, static_cast<int32_t>(static_cast<uint32_t>(word) - 1u));
                waited = true;
                if (env_switch_set(s_trace_sleep_arb))
                    start = kernel_tick_seconds();
                ArbiterWaiter w{address, 0, t};
                int slot = slot_insert_locked(&w);
                if (t) {
                    t->arbiter_waiter = &w;
                    // The set bit 32 marks a wait, so even address 0 differs from no wait: address
                    // 0x1000 is stored as 0x100001000. Only the decrementing types publish it.
                    if (type == kArbDecrementAndWaitIfLess || type == kArbDecrementAndWaitIfLessTimeout)
                        t->arbiter_wait.store(uint64_t{1} << 32 | address);
                }
                // Types 1 and 2 wait without a limit; huge time-outs mean the same.
                int64_t deadline = type >= kArbWaitIfLessTimeout ? kernel_deadline_after(timeout) : -1;
                // A sleep can end without a signal for this record, so the thread sleeps again
                // until woken is set or the deadline passes.
                for (;;) {
                    if (w.woken) {
                        ctx->r[0] = 0;
                        break;
                    }
                    if (!kernel_sync_sleep(t, deadline)) {
                        ctx->r[0] = kResultTimeout;
                        break;
                    }
                }
                // Both ways out of the loop come through here, still under the lock, before the
                // record goes out of scope.
                slot_remove_locked(slot, &w);
                if (t) {
                    t->arbiter_waiter = nullptr;
                    t->arbiter_wait.store(0);
                }
            }
        }
    }
    // Printed after the lock is released, so the output doesn't hold up other threads.
    if (waited && env_switch_set(s_trace_sleep_arb)) {
        double now = kernel_tick_seconds();
        std::fprintf(stderr, "arbw: [k%d] t=%s waited=%s addr=%08x type=%u lr=%08x\n", t ? t->index : -1,
                     fixed_text(start, 4).s, fixed_text(now - start, 4).s, address, type, lr);
    }
}

// Fills in at most max addresses and returns how many. Two threads waiting on one address give it
// twice.
int state_arbiter_addresses(uint32_t *addresses, int max) {
    int n = 0;
    for (int i = 0; i < kMaxGuestThreads && n < max; i++) {
        GuestThread *t = kernel_thread_at(i);
        // Only the thread record's atomic: a timed wait may end meanwhile,
        // and its waiter record with it.
        uint64_t wait = t ? t->arbiter_wait.load() : 0;
        if (wait >> 32)
            addresses[n++] = static_cast<uint32_t>(wait);
    }
    return n;
}

// The caller holds the kernel lock. Sleepers are not woken, and a signal no longer finds them;
// slot_remove_locked allows for their slot being empty or reused.
void kernel_arbiter_clear_locked() {
    for (ArbiterWaiter *&w : arbiters().slot) {
        if (w && w->thread)
            w->thread->arbiter_wait.store(0);
        w = nullptr;
    }
}

int kernel_arbiter_test_waiters() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    int n = 0;
    for (ArbiterWaiter *w : arbiters().slot)
        n += w != nullptr;
    return n;
}

// Also restarts the count of traced calls.
void kernel_arbiter_test_reset() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_arbiter_clear_locked();
    g_calls.store(0);
}
