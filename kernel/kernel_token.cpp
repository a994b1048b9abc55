#include "kernel/kernel_token.h"

#include <atomic>
#include <mutex>

#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"

namespace {

bool more_urgent(const GuestThread *u, const GuestThread *t) {
    return u->priority.load(std::memory_order_relaxed) < t->priority.load(std::memory_order_relaxed);
}

// Another thread is inside take and more urgent than t.
bool urgent_ready_other(const KernelSched &s, const GuestThread *t) {
    for (const auto &slot : s.threads) {
        const GuestThread *u = slot.load(std::memory_order_relaxed);
        if (u && u != t && u->ready.load(std::memory_order_relaxed) && more_urgent(u, t))
            return true;
    }
    return false;
}

// The pause keeps every thread outside a nested run away from the token.
bool held_by_pause(const KernelSched &s, const GuestThread *t) {
    return s.paused && t->run_depth.load() <= 1;
}

// Makes the holder end its slice at the next block boundary.
void ask_holder_to_yield(GuestThread *h) {
    h->yield_request.store(1);
    // The run loop reads the budget between blocks without the lock.
    std::atomic_ref<uint64_t>(h->ctx.budget).store(0, std::memory_order_relaxed);
}

// Waiters woken during the pause left their objects alone and sleep again;
// each looks once more now (a wake without cause is harmless).
void wake_waiters_held_by_pause(KernelSched &s) {
    for (int i = 0; i < kMaxGuestThreads; i++)
        if (s.waiting[i])
            pthread_cond_signal(&s.cond[i]);
}

} // namespace

void kernel_signal_ready_waiters() {
    KernelSched &s = kernel_sched();
    for (int i = 0; i < kMaxGuestThreads; i++) {
        GuestThread *t = s.threads[i].load(std::memory_order_relaxed);
        if (t && t->ready.load(std::memory_order_relaxed) && s.waiting[i])
            pthread_cond_signal(&s.cond[i]);
    }
}

void kernel_token_release() {
    KernelSched &s = kernel_sched();
    s.holder.store(nullptr);
    kernel_signal_ready_waiters();
    if (s.paused)
        pthread_cond_broadcast(&s.pause_cond);
}

void kernel_token_take(GuestThread *t) {
    KernelSched &s = kernel_sched();
    if (s.holder.load() == t)
        return;
    t->ready.store(1);
    GuestThread *h = s.holder.load();
    bool behind_lower = h && more_urgent(t, h);
    if (behind_lower)
        ask_holder_to_yield(h);

    int64_t wait_start = -1;
    if (h || urgent_ready_other(s, t)) {
        wait_start = kernel_time_ns();
        kernel_evtrace(kEvTokenWait, h ? static_cast<uint32_t>(h->index) : 255u, 0);
    }

    if (!t->stop_requested.load()) {
        while (s.holder.load() || urgent_ready_other(s, t) || held_by_pause(s, t)) {
            s.waiting[t->index] = 1;
            kernel_cond_wait(&s.cond[t->index], -1);
            s.waiting[t->index] = 0;
            if (t->stop_requested.load())
                break;
        }
    }

    if (wait_start >= 0) {
        kernel_evtrace(kEvTokenWaitEnd, 0, 0);
        int64_t waited = kernel_time_ns() - wait_start;
        if (behind_lower) {
            s.stats.behind_lower_count++;
            s.stats.behind_lower_ns += waited;
        } else {
            s.stats.other_count++;
            s.stats.other_ns += waited;
        }
    }

    t->ready.store(0);
    if (!t->stop_requested.load()) {
        s.holder.store(t);
    } else {
        // This thread stood in the way of less urgent ones that are waiting.
        kernel_signal_ready_waiters();
    }
}

bool kernel_token_yield(GuestThread *t) {
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    bool gave_up = false;
    if (s.holder.load() == t && (held_by_pause(s, t) || urgent_ready_other(s, t))) {
        kernel_token_release();
        gave_up = true;
    }
    kernel_token_take(t);
    return gave_up;
}

void kernel_token_leave(const char *activity) {
    GuestThread *t = t_current_thread;
    if (!t)
        return;
    t->activity_text.store(activity);
    std::lock_guard<std::mutex> lock(kernel_lock());
    if (kernel_sched().holder.load() == t)
        kernel_token_release();
}

void kernel_token_reenter() {
    GuestThread *t = t_current_thread;
    if (!t)
        return;
    t->activity_text.store(nullptr);
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    if (t->stop_requested.load()) {
        // Back from host work while a load is under way: the context is not
        // ours to touch until the stop is lifted. Parked here (2), the record
        // is replaced by the load, since returning into the old service call
        // would write its results over the restored context.
        t->parked = 2;
        s.stopped_count += 1;
        pthread_cond_broadcast(&s.pause_cond);
        while (t->stop_requested.load() && !t->exit_requested.load()) {
            s.waiting[t->index] = 1;
            kernel_cond_wait(&s.cond[t->index], -1);
            if (!t->exit_requested.load())
                s.waiting[t->index] = 0;
        }
        if (t->exit_requested.load()) {
            // Abandoned: never runs again, and sleeps away from the index's
            // condition variable and waiting flag, which its successor uses.
            static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
            for (;;)
                pthread_cond_wait(&never, kernel_lock().native_handle());
        }
        t->parked = 0;
    }
    kernel_token_take(t);
}

GuestThread *kernel_token_holder() { return kernel_sched().holder.load(); }

int kernel_pause_guest(int ms) {
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    s.paused = 1;
    int64_t deadline = mono_now_ns() + static_cast<int64_t>(ms) * 1000000;
    for (;;) {
        bool nested = false;
        for (const auto &slot : s.threads) {
            const GuestThread *t = slot.load(std::memory_order_relaxed);
            if (t && !t->finished.load() && t->run_depth.load() >= 2)
                nested = true;
        }
        if (GuestThread *h = s.holder.load())
            ask_holder_to_yield(h);
        else if (!nested)
            return 0;
        int64_t now = mono_now_ns();
        if (now >= deadline)
            break;
        int64_t until = now + 2000000;
        kernel_cond_wait(&s.pause_cond, until < deadline ? until : deadline);
    }
    s.paused = 0;
    kernel_signal_ready_waiters();
    wake_waiters_held_by_pause(s);
    return -1;
}

void kernel_resume_guest() {
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    s.paused = 0;
    kernel_signal_ready_waiters();
    wake_waiters_held_by_pause(s);
}

bool kernel_guest_paused() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return kernel_sched().paused != 0;
}

TokenWaitStats kernel_token_wait_stats_take() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    TokenWaitStats out = kernel_sched().stats;
    kernel_sched().stats = {};
    return out;
}
