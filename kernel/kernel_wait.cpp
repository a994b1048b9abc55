#include "kernel/kernel_wait.h"

#include <cstdint>
#include <limits>

#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_token.h"

int64_t kernel_deadline_from(int64_t now, int64_t timeout_ns) {
    if (timeout_ns < 0)
        return -1;
    // Games pass time-outs near INT64_MAX to mean forever.
    if (now >= 0 && timeout_ns > std::numeric_limits<int64_t>::max() - now)
        return -1;
    return now + timeout_ns;
}

int64_t kernel_deadline_after(int64_t timeout_ns) {
    return kernel_deadline_from(kernel_time_ns(), timeout_ns);
}

int kernel_wait(int64_t deadline) {
    KernelSched &s = kernel_sched();
    GuestThread *t = t_current_thread;
    if (t) {
        if (s.holder.load() == t)
            kernel_token_release();
        if (t->stop_requested.load())
            return 0;
    }
    kernel_evtrace(kEvKernelWait, 0, 0);
    pthread_cond_t *cond = t ? &s.cond[t->index] : &s.host_cond;
    if (t)
        s.waiting[t->index] = 1;
    int result;
    if (deadline < 0) {
        kernel_cond_wait(cond, -1);
        result = 1;
    } else if (kernel_time_ns() >= deadline) {
        result = 0;
    } else {
        bool timed_out = kernel_cond_wait(cond, kernel_mono_deadline(deadline));
        result = !timed_out || kernel_time_ns() < deadline ? 1 : 0;
    }
    if (t) {
        s.waiting[t->index] = 0;
        if (t->stop_requested.load())
            return 0;
    }
    return result;
}

void kernel_wait_register(GuestThread *t, KernelObject *const *objects, uint32_t count) {
    KernelSched &s = kernel_sched();
    s.wait_list[t->index] = count ? objects : nullptr;
    s.wait_count[t->index] = objects ? count : 0;
}

void kernel_wait_unregister(GuestThread *t) { kernel_wait_register(t, nullptr, 0); }

uint32_t kernel_wake_mask(KernelObject *object) {
    KernelSched &s = kernel_sched();
    uint32_t mask = 0;
    for (int i = 0; i < kMaxGuestThreads; i++) {
        if (!s.waiting[i] || !s.threads[i].load(std::memory_order_relaxed))
            continue;
        for (uint32_t k = 0; k < s.wait_count[i]; k++) {
            if (s.wait_list[i][k] == object) {
                mask |= 1u << i;
                break;
            }
        }
    }
    return mask;
}

void kernel_object_wake_waiters(KernelObject *object) {
    KernelSched &s = kernel_sched();
    uint32_t mask = kernel_wake_mask(object);
    for (int i = 0; i < kMaxGuestThreads; i++) {
        if (!(mask & (1u << i)))
            continue;
        // Ready from this moment, so that the signaller's yield after its svc
        // hands the token to a more urgent waiter before it runs on. A waiter
        // that finds its objects taken clears the flag before it sleeps again.
        if (GuestThread *t = s.threads[i].load(std::memory_order_relaxed))
            t->ready.store(1);
        pthread_cond_signal(&s.cond[i]);
    }
    // Callers without a guest thread have no list; they re-test on any wake.
    pthread_cond_broadcast(&s.host_cond);
}
