/*
 * Creates and signals the guest's mutexes, semaphores, events and arbiters, and runs the waits on
 * them. A wait resolves its handles under the kernel lock, registers the guest thread, then loops:
 * test the objects, acquire when ready, otherwise sleep until woken or out of time. The release
 * and signal svcs change objects under the same lock and wake the waiters, which test again for
 * themselves, so a wake-up is a hint and not a grant. Pulse counts noted before the loop show
 * which pulses came during the wait.
 */
#include "kernel/svc_sync.h"

#include <cstdio>
#include <mutex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_timers.h"
#include "kernel/kernel_wait.h"
#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "net/uds.h"

namespace {

EnvSwitch s_trace_sleep_wait1{"TRV_TRACE_SLEEP"};

// Kernel lock held: the new object's handle (aborts when the table is full).
uint32_t create_locked(KernelObject *o) { return kernel_handle_new_locked(o); }

// The common end of the create svcs. The object must be filled in before it gets here, since other
// threads can reach it once it has a handle. Takes the kernel lock, so the caller must not hold
// it.
void answer_new(GuestContext *ctx, KernelObject *o) {
    uint32_t h;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        h = create_locked(o);
    }
    ctx->r[0] = 0;
    ctx->r[1] = h;
}

// In the log lines -1 stands for a host thread that is no guest thread.
int thread_index(const GuestThread *t) { return t ? t->index : -1; }
int thread_priority(const GuestThread *t) { return t ? t->priority.load() : -1; }

} // namespace

double kernel_tick_seconds() { return static_cast<double>(kernel_tick()) / static_cast<double>(kGuestTickHz); }

// A zero return means the deadline has passed, and the wait loops turn it into kResultTimeout. Any
// other value only means that the objects are worth another look.
int kernel_sync_sleep(GuestThread *t, int64_t deadline) {
    // A signal marked this waiter ready, but its wait goes on: the less
    // urgent threads it kept from the token may take it again.
    if (t && t->ready.exchange(0))
        kernel_signal_ready_waiters();
    // The clock starts after the signalling above, so only the wait itself counts as idle time.
    int64_t start = kernel_time_ns();
    int woken = kernel_wait(deadline);
    kernel_frame_idle_add(t, kernel_time_ns() - start);
    return woken;
}

// A host thread (null) is not held back, nor is a thread at run depth 2 or more, nor the thread
// that holds the token.
bool kernel_sync_held_by_pause(const GuestThread *t) {
    KernelSched &s = kernel_sched();
    // The holder is still running its svc: the pause has not been reached.
    return t && s.paused && t->run_depth.load() <= 1 && s.holder.load() != t;
}

// ---- objects ----

void svc_create_mutex(GuestContext *ctx) {
    KernelObject *o = kernel_object_new(kObjMutex);
    // A nonzero r1 makes the creator the first owner with one lock taken, so it owes one release.
    if (ctx->r[1] != 0) {
        o->owner = kernel_current_thread();
        o->lock_count = 1;
    }
    answer_new(ctx, o);
}

void svc_release_mutex(GuestContext *ctx) {
    GuestThread *t = kernel_current_thread();
    std::lock_guard<std::mutex> lock(kernel_lock());
    KernelObject *o = kernel_handle_get(ctx->r[0]);
    if (!o) {
        ctx->r[0] = kResultInvalidHandle;
        return;
    }
    // Only the owner can release. For another thread, or an object that is no mutex, nothing
    // changes and the answer is still 0.
    if (o->type == kObjMutex && t && o->owner == t) {
        // Locks nest: with a count of 2 the first release leaves 1 and keeps the owner, and the
        // second reaches 0, clears the owner and wakes the waiters.
        o->lock_count -= 1;
        if (o->lock_count <= 0) {
            o->lock_count = 0;
            o->owner = nullptr;
            kernel_object_wake_waiters(o);
        }
    }
    ctx->r[0] = 0;
}

void svc_create_semaphore(GuestContext *ctx) {
    KernelObject *o = kernel_object_new(kObjSemaphore);
    // A maximum below the count is the game's business.
    o->count = static_cast<int32_t>(ctx->r[1]);
    o->max_count = static_cast<int32_t>(ctx->r[2]);
    answer_new(ctx, o);
}

void svc_release_semaphore(GuestContext *ctx) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    KernelObject *o = kernel_handle_get(ctx->r[1]);
    // A live handle of another type answers 0 with a previous count of 0; only a handle that names
    // nothing is an error.
    if (!o || o->type != kObjSemaphore) {
        ctx->r[0] = o ? 0 : kResultInvalidHandle;
        ctx->r[1] = 0;
        return;
    }
    int32_t before = o->count;
    // Added in 64 bits so that a large release cannot overflow before the cap. With count 2,
    // release 5 and maximum 4 the sum 7 becomes 4, and r1 returns the old 2.
    int64_t after = static_cast<int64_t>(before) + static_cast<int32_t>(ctx->r[2]);
    if (after > o->max_count)
        after = o->max_count;
    o->count = static_cast<int32_t>(after);
    kernel_object_wake_waiters(o);
    ctx->r[0] = 0;
    ctx->r[1] = static_cast<uint32_t>(before);
}

void svc_create_event(GuestContext *ctx) {
    KernelObject *o = kernel_object_new(kObjEvent);
    o->reset_type = static_cast<int32_t>(ctx->r[1]);
    answer_new(ctx, o);
}

void svc_signal_event(GuestContext *ctx) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    KernelObject *o = kernel_handle_get(ctx->r[0]);
    if (!o) {
        ctx->r[0] = kResultInvalidHandle;
        return;
    }
    kernel_object_signal_locked(o);
    ctx->r[0] = 0;
}

void svc_clear_event(GuestContext *ctx) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    KernelObject *o = kernel_handle_get(ctx->r[0]);
    if (!o) {
        ctx->r[0] = kResultInvalidHandle;
        return;
    }
    // Clears the flag alone; the pulse count that running waits compare against stays as it is.
    o->signalled = 0;
    ctx->r[0] = 0;
}

void svc_create_address_arbiter(GuestContext *ctx) { answer_new(ctx, kernel_object_new(kObjArbiter)); }

// ---- waits ----

void svc_wait_synchronization1(GuestContext *ctx) {
    uint32_t handle = ctx->r[0];
    int64_t timeout = svc_arg64(ctx->r[2], ctx->r[3]);
    uint32_t lr = ctx->r[14];
    GuestThread *t = kernel_current_thread();

    bool trace = env_switch_set(s_trace_sleep_wait1);
    double trace_start = trace ? kernel_tick_seconds() : 0;
    // This lookup only decides whether a log line is printed. The wait resolves the handle again
    // under the lock.
    int kind = uds_wait_kind(kernel_handle_get(handle));
    double uds_start = kind ? kernel_tick_seconds() : 0;

    uint32_t result;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        KernelObject *o = kernel_handle_get(handle);
        if (!o) {
            result = kResultInvalidHandle;
        } else {
            KernelObject *list[1] = {o};
            // Registered before the first test, so the entry is in place if the loop sleeps. Each
            // way out of the loop leads to the matching unregister below.
            if (t)
                kernel_wait_register(t, list, 1);
            // Noted at the start, so a pulse from before this svc does not satisfy the wait.
            uint32_t pulses = o->pulses;
            // Fixed once before the loop: a wake-up that finds nothing ready does not lengthen the
            // time-out.
            int64_t deadline = kernel_deadline_after(timeout);
            for (;;) {
                // Test and acquire happen under one hold of the lock, so of two threads woken for
                // the same object the later one sees it as the first left it, and sleeps again if
                // it is not ready.
                if (!kernel_sync_held_by_pause(t) && kernel_object_ready_since(o, t, pulses)) {
                    kernel_object_acquire(o, t);
                    result = 0;
                    break;
                }
                // A time-out of 0 is a poll: one test and no sleep.
                if (timeout == 0 || !kernel_sync_sleep(t, deadline)) {
                    result = kResultTimeout;
                    break;
                }
            }
            if (t)
                kernel_wait_unregister(t);
        }
    }
    ctx->r[0] = result;

    if (kind) {
        double waited = kernel_tick_seconds() - uds_start;
        // The time-out is cut from nanoseconds to whole milliseconds, so 2500000 prints as 2 and
        // -1 as 0.
        std::fprintf(stderr, "uds: [k%d prio %d] waited %s s on the %s event, timeout %lld ms -> %08x lr %08x\n",
                     thread_index(t), thread_priority(t), fixed_text(waited, 3).s,
                     kind == 1 ? "status" : "bind", static_cast<long long>(timeout / 1000000), result, lr);
    }
    if (trace) {
        double waited = kernel_tick_seconds() - trace_start;
        std::fprintf(stderr, "wait1: [k%d] t=%s waited=%s h=%x ns=%lld lr=%08x\n", thread_index(t),
                     fixed_text(trace_start, 4).s, fixed_text(waited, 4).s, handle,
                     static_cast<long long>(timeout), lr);
    }
}

namespace {

// Kernel lock held. The wait of WaitSynchronizationN on the resolved objects:
// the result code, and in *index the acquired object's index (wait any), 0
// (wait all) or 0xFFFFFFFF (time-out).
uint32_t wait_objects_locked(GuestThread *t, KernelObject *const *objects, int n, bool wait_all,
                             int64_t timeout, uint32_t *index) {
    // A pulse since the wait began counts for this wait only.
    uint32_t pulses[kWaitHandlesMax];
    for (int i = 0; i < n; i++)
        pulses[i] = objects[i]->pulses;
    int64_t deadline = kernel_deadline_after(timeout);
    for (;;) {
        if (!kernel_sync_held_by_pause(t)) {
            if (wait_all) {
                // Nothing is acquired until each object has proved ready in the same pass, so a
                // wait for all never sleeps holding some of them. With no handles it succeeds at
                // once.
                bool all = true;
                for (int i = 0; i < n && all; i++)
                    all = kernel_object_ready_since(objects[i], t, pulses[i]);
                if (all) {
                    for (int i = 0; i < n; i++)
                        kernel_object_acquire(objects[i], t);
                    *index = 0;
                    return 0;
                }
            } else {
                // The lowest ready index wins: if objects 1 and 3 are ready, 1 is acquired and 3
                // is left alone. With no handles there is nothing to find, and the wait runs to
                // its time-out.
                for (int i = 0; i < n; i++) {
                    if (kernel_object_ready_since(objects[i], t, pulses[i])) {
                        kernel_object_acquire(objects[i], t);
                        *index = static_cast<uint32_t>(i);
                        return 0;
                    }
                }
            }
        }
        if (timeout == 0 || !kernel_sync_sleep(t, deadline)) {
            *index = 0xFFFFFFFFu;
            return kResultTimeout;
        }
    }
}

// Under the kernel lock: resolves the handles (the first that names no
// object fails the svc before anything is registered) and waits.
uint32_t wait_handles(GuestThread *t, const uint32_t *handles, int n, bool wait_all, int64_t timeout,
                      uint32_t *index) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    KernelObject *objects[kWaitHandlesMax] = {};
    for (int i = 0; i < n; i++) {
        objects[i] = kernel_handle_get(handles[i]);
        if (!objects[i]) {
            *index = 0;
            return kResultInvalidHandle;
        }
    }
    if (t)
        kernel_wait_register(t, objects, static_cast<uint32_t>(n));
    uint32_t result = wait_objects_locked(t, objects, n, wait_all, timeout, index);
    // Success and time-out both come back here, so the registration does not outlast the svc.
    if (t)
        kernel_wait_unregister(t);
    return result;
}

// Shows the first two handles at most, with 0 in place of one that was not given.
void trace_wait_n(int n, uint32_t wait_all, const uint32_t *handles, int64_t timeout, uint32_t lr) {
    kernel_trace("WaitSynchronizationN n=%d all=%u h0=%x h1=%x ns=%lld lr=%08x", n, wait_all,
                 n > 0 ? handles[0] : 0u, n > 1 ? handles[1] : 0u, static_cast<long long>(timeout), lr);
}

// The local-wireless objects among the handles, OR-ed (bit 0 status, bit 1 bind).
int wireless_kinds(const uint32_t *handles, int n) {
    // Used for logging alone; handles that name no wireless object must add 0 here.
    int kinds = 0;
    for (int i = 0; i < n; i++)
        kinds |= uds_wait_kind(kernel_handle_get(handles[i]));
    return kinds;
}

void log_wireless_wait_n(const GuestThread *t, double start, int n, int kinds, int64_t timeout,
                         uint32_t result, uint32_t index, uint32_t lr) {
    double waited = kernel_tick_seconds() - start;
    // The kinds are split back into their bits: 3 prints as status 1 bind 1, and 2 as status 0
    // bind 1.
    std::fprintf(stderr,
                 "uds: [k%d prio %d] waited %s s on %d handles (status %d bind %d) timeout %lld ms -> %08x "
                 "index %d lr %08x\n",
                 thread_index(t), thread_priority(t), fixed_text(waited, 3).s, n, kinds & 1, (kinds >> 1) & 1,
                 static_cast<long long>(timeout / 1000000), result, static_cast<int>(index), lr);
}

} // namespace

void svc_wait_synchronization_n(GuestContext *ctx) {
    int32_t count = static_cast<int32_t>(ctx->r[2]);
    // Keeps n within the fixed arrays: -1 becomes 0 and 100 becomes 64. Handles past the 64th are
    // ignored.
    int n = count < 0 ? 0 : (count > kWaitHandlesMax ? kWaitHandlesMax : count);
    uint32_t wait_all = ctx->r[3];
    // The low half is in r0 and the high half in r4, because r1 to r3 carry the handle list, the
    // count and the wait-all flag.
    int64_t timeout = svc_arg64(ctx->r[0], ctx->r[4]);
    uint32_t lr = ctx->r[14];
    GuestThread *t = kernel_current_thread();

    // Zero past the top of the space: such a handle names no object.
    uint32_t handles[kWaitHandlesMax] = {};
    if (n > 0)
        guest_copy_from(handles, ctx->r[1], static_cast<uint64_t>(n) * 4);
    trace_wait_n(n, wait_all, handles, timeout, lr);
    int kinds = wireless_kinds(handles, n);
    double uds_start = kinds ? kernel_tick_seconds() : 0;

    uint32_t index = 0;
    uint32_t result = wait_handles(t, handles, n, wait_all != 0, timeout, &index);
    ctx->r[0] = result;
    ctx->r[1] = index;
    if (kinds)
        log_wireless_wait_n(t, uds_start, n, kinds, timeout, result, index, lr);
}
