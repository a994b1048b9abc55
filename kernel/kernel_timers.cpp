/*
 * Runs guest timers from a fixed table of slots and puts guest threads to sleep. The timer svcs
 * edit slots under the kernel lock, and one detached host thread does the firing: it passes over
 * the slots, then sleeps until the earliest due time or a signal on the condition variable. Code
 * that makes a slot due sooner must send that signal, or the thread sleeps past it. SleepThread
 * uses no slot: it gives up the run token, sleeps on the calling host thread and adds the elapsed
 * time to the idle counter if the caller is the frame thread.
 */
#include "kernel/kernel_timers.h"

#include "kernel/svc_sync.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_hang.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_token.h"
#include "kernel/kernel_wait.h"
#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "main/game_start.h"

namespace {

// Long sleeps are cut into 20 ms steps so that a stop request is seen between them: 50 ms runs as
// 20, 20 and 10.
constexpr int64_t kSleepChunkNs = 20000000;
constexpr uint64_t kDueMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Slots and the thread's condition variable are guarded by the kernel lock.
// Leaked: the timer thread runs until the process ends.
struct TimerState {
    TimerSlot slots[kTimerSlots];
    pthread_cond_t cond;
    bool thread_started;
};

TimerState &timers() {
    static TimerState *s = [] {
        TimerState *t = new TimerState{};
        kernel_cond_init_monotonic(&t->cond);
        return t;
    }();
    return *s;
}

// Written by guest threads, read by the main loop without a lock.
std::atomic<int32_t> g_frame_index{-1};
std::atomic<uint64_t> g_frame_idle_ns{0};

// Null means sleep_ns; svc_sleep_thread reads it once per call, so a change applies from the next
// sleep.
std::atomic<void (*)(int64_t)> g_sleep_fn{nullptr};

EnvSwitch s_trace_sleep{"TRV_TRACE_SLEEP"};

// Due times stay within i64 so that they convert to monotonic deadlines.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kDueMax - b ? kDueMax : a + b; }
// A negative first delay thus makes a timer due at once, and a negative interval makes it
// one-shot.
uint64_t nonneg(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

TimerSlot *slot_of(KernelObject *o) {
    // Free slots hold a null timer, so without this test a null object would match the first free
    // one.
    if (!o)
        return nullptr;
    for (TimerSlot &s : timers().slots)
        if (s.timer == o)
            return &s;
    return nullptr;
}

} // namespace

// ---- the timer thread ----

bool kernel_timer_pass_locked(TimerSlot *slots, int count, int64_t now_ns, uint64_t *earliest) {
    uint64_t now = nonneg(now_ns);
    bool any = false;
    uint64_t first = 0;
    for (int i = 0; i < count; i++) {
        TimerSlot &s = slots[i];
        if (!s.timer || !s.active)
            continue;
        if (now >= s.due) {
            if (s.interval) {
                // Behind by several periods: fire once, go on from now.
                uint64_t next = sat_add(s.due, s.interval);
                // With due 100 and interval 10: at now 105 the next due time is 110, on the old
                // grid; at now 135 it is 145, counted from now.
                s.due = sat_add(next < now ? now : s.due, s.interval);
            } else {
                s.active = 0;
            }
            // A pulse satisfies the waits pending now and leaves the flag clear.
            kernel_object_signal_locked(s.timer);
            // A one-shot that has just fired must not count towards the earliest due time.
            if (!s.active)
                continue;
        }
        if (!any || s.due < first)
            first = s.due;
        any = true;
    }
    if (any && earliest)
        *earliest = first;
    return any;
}

void *kernel_timer_thread(void *) {
    TimerState &st = timers();
    std::unique_lock<std::mutex> lock(kernel_lock());
    for (;;) {
        uint64_t earliest = 0;
        if (!kernel_timer_pass_locked(st.slots, kTimerSlots, kernel_time_ns(), &earliest)) {
            kernel_cond_wait(&st.cond, -1);
            continue;
        }
        // Time has moved on since the pass read the clock; a slot that came due meanwhile gets
        // another pass instead of a sleep.
        if (static_cast<int64_t>(earliest) <= kernel_time_ns())
            continue;
        int64_t due = static_cast<int64_t>(earliest < kDueMax ? earliest : kDueMax);
        kernel_cond_wait(&st.cond, kernel_mono_deadline(due));
    }
    return nullptr;
}

TimerSlot *kernel_timer_slots_locked() { return timers().slots; }

void kernel_timer_wake_locked() { pthread_cond_signal(&timers().cond); }

void kernel_timer_thread_start_locked() {
    TimerState &st = timers();
    if (st.thread_started)
        return;
    int err = kernel_start_detached(kernel_timer_thread, nullptr, 0);
    if (err != 0) {
        std::fprintf(stderr, "kernel: failed to start the timer thread (error %d)\n", err);
        return;
    }
    // Set only on success, so after a failed start the next call tries again.
    st.thread_started = true;
}

// ---- timer svcs ----

void svc_create_timer(GuestContext *ctx) {
    KernelObject *o = kernel_object_new(kObjTimer);
    o->reset_type = static_cast<int32_t>(ctx->r[1]);
    TimerState &st = timers();
    std::lock_guard<std::mutex> lock(kernel_lock());
    bool placed = false;
    for (TimerSlot &s : st.slots) {
        if (!s.timer) {
            // The slot starts inactive: the timer cannot fire until svc_set_timer gives it a due
            // time.
            s = TimerSlot{o, 0, 0, 0};
            placed = true;
            break;
        }
    }
    kernel_timer_thread_start_locked();
    ctx->r[1] = kernel_handle_new_locked(o);
    ctx->r[0] = placed ? 0 : kResultNoTimerSlot;
}

void svc_set_timer(GuestContext *ctx) {
    int64_t initial = svc_arg64(ctx->r[2], ctx->r[3]);
    // The interval's two halves arrive in r1 and r4, around the first delay in r2 and r3.
    int64_t interval = svc_arg64(ctx->r[1], ctx->r[4]);
    std::lock_guard<std::mutex> lock(kernel_lock());
    TimerSlot *s = slot_of(kernel_handle_get(ctx->r[0]));
    if (!s) {
        ctx->r[0] = kResultInvalidHandle;
        return;
    }
    s->active = 1;
    s->due = sat_add(nonneg(kernel_time_ns()), nonneg(initial));
    s->interval = nonneg(interval);
    // Setting the timer again drops an earlier signal, so a later wait needs a new firing.
    s->timer->signalled = 0;
    // The timer thread may be sleeping without a deadline or towards a later one; it has to work
    // out its sleep again.
    pthread_cond_signal(&timers().cond);
    ctx->r[0] = 0;
}

void svc_cancel_timer(GuestContext *ctx) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    KernelObject *o = kernel_handle_get(ctx->r[0]);
    if (!o) {
        ctx->r[0] = kResultInvalidHandle;
        return;
    }
    // Only the active mark goes: the timer keeps its slot and its signalled flag, and
    // svc_set_timer can start it again.
    if (TimerSlot *s = slot_of(o))
        s->active = 0;
    ctx->r[0] = 0;
}

// A timer's signal is the object's own flag, as an event's is.
void svc_clear_timer(GuestContext *ctx) { svc_clear_event(ctx); }

void svc_get_system_tick(GuestContext *ctx) {
    uint64_t t = kernel_tick();
    ctx->r[0] = static_cast<uint32_t>(t);
    ctx->r[1] = static_cast<uint32_t>(t >> 32);
}

// ---- sleep and the frame thread ----

void kernel_frame_idle_add(const GuestThread *t, int64_t ns) {
    // The index starts at -1, so nothing is counted until svc_sleep_thread has recognised the
    // frame thread.
    if (t && ns > 0 && t->index == g_frame_index.load(std::memory_order_relaxed))
        g_frame_idle_ns.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

int32_t kernel_frame_thread_index() { return g_frame_index.load(std::memory_order_relaxed); }
uint64_t kernel_frame_thread_idle_ns() { return g_frame_idle_ns.load(std::memory_order_relaxed); }

void svc_sleep_thread(GuestContext *ctx) {
    int64_t ns = svc_arg64(ctx->r[0], ctx->r[1]);
    GuestThread *t = kernel_current_thread();
    uint32_t lr = ctx->r[14];
    if (env_switch_set(s_trace_sleep)) {
        double secs = static_cast<double>(kernel_tick()) / static_cast<double>(kGuestTickHz);
        std::fprintf(stderr, "sleep: [k%d] t=%s ns=%lld lr=%08x\n", t ? t->index : -1,
                     fixed_text(secs, 4).s, static_cast<long long>(ns), lr);
    }
    // The frame thread is recognised by its return address: whichever thread sleeps from the frame
    // limiter's call is recorded. An address of 0 turns this off.
    uint32_t limiter = g_game_start.frame_limiter_return;
    if (t && limiter != 0 && limiter == lr)
        g_frame_index.store(t->index, std::memory_order_relaxed);

    int64_t start = kernel_time_ns();
    if (t) {
        std::lock_guard<std::mutex> lock(kernel_lock());
        // Other guest threads can run during the sleep only if the token is free. It is not taken
        // back here, as with kernel_wait.
        if (kernel_token_holder() == t)
            kernel_token_release();
    }
    if (ns <= 0) {
        sched_yield();
    } else {
        void (*sleep)(int64_t) = g_sleep_fn.load(std::memory_order_relaxed);
        if (!sleep)
            sleep = sleep_ns;
        while (ns > 0) {
            if (t && t->stop_requested.load())
                break;
            int64_t step = ns < kSleepChunkNs ? ns : kSleepChunkNs;
            sleep(step);
            ns -= step;
        }
    }
    // Counts the time measured, not the time asked for, so a sleep cut short by a stop adds only
    // what it lasted.
    kernel_frame_idle_add(t, kernel_time_ns() - start);
}

void kernel_sleep_test_set(void (*fn)(int64_t)) { g_sleep_fn.store(fn); }

void kernel_timers_test_reset() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    for (TimerSlot &s : timers().slots)
        s = TimerSlot{};
    g_frame_index.store(-1);
    g_frame_idle_ns.store(0);
}
