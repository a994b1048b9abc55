// Wake-ups through the kernel against the host's own condition variables.
//  1. Signal to run: a priority-48 thread's SignalEvent until the priority-16
//     waiter is back from its WaitSynchronization1 holding the token, against
//     one pthread condition-variable wake between two host threads (same core
//     and cross core). Median and p99.
//  2. Round trips per second of two equal-priority threads alternating through
//     two events, against a condition-variable ping-pong.
// Aim: within 2x the raw one-way wake, and at least half the raw ping-pong.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_run.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/kernel_token.h"
#include "native/context.h"

namespace {

// Times the passing of control between two threads, through kernel events and then through a mutex
// with a condition variable. Each kernel test resets the kernel, makes two thread records and
// binds one to a new host thread and the other to the calling thread. svc loads a record's
// registers and enters the kernel directly, so no guest code runs. Both kernel tests poll
// kernel_test_sleeping so that the first signal finds its waiter asleep. main reserves guest
// memory and starts the kernel clock before either test.
constexpr int kWakes = 3000;
constexpr int kRoundTrips = 20000;

// A CPU number outside the host's range leaves the thread's affinity as it is, so pin(1) does
// nothing on a host with one CPU.
void pin(int cpu) {
    if (cpu < 0 || cpu >= cpu_count())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Samples come in as nanoseconds and must not be empty. For 3,000 of them the median is index 1500
// and p99 is index 2970.
void report(const char *name, std::vector<int64_t> ns) {
    std::sort(ns.begin(), ns.end());
    std::printf("%-44s median %8.2f us   p99 %8.2f us\n", name, ns[ns.size() / 2] / 1e3,
                ns[ns.size() * 99 / 100] / 1e3);
}

GuestThread *record(int priority) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    GuestThread *t = kernel_thread_new();
    t->priority.store(priority);
    native_context_init(&t->ctx, 0x00100000);
    // Each record gets the thread-local address that belongs to its own index, so two records do
    // not share one.
    t->ctx.tpidruro = thread_local_address(t->index);
    return t;
}

void take(GuestThread *t) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_token_take(t);
}

// All three registers are rewritten on every call, so nothing an earlier call left in them carries
// over. For a wait, r2 and r3 are the low and high halves of the time-out: 0xFFFFFFFF and
// 0x7FFFFFFF make the largest signed 64-bit value.
void svc(GuestThread *t, uint32_t number, uint32_t r0, uint32_t r2 = 0, uint32_t r3 = 0) {
    t->ctx.r[0] = r0;
    t->ctx.r[2] = r2;
    t->ctx.r[3] = r3;
    svc_enter(&t->ctx, number, 0x00100000);
}

// ---- 1. signal to run ----

std::vector<int64_t> kernel_signal_to_run() {
    kernel_test_reset();
    GuestThread *low = record(48), *high = record(16);
    uint32_t event = kernel_handle_new(kernel_object_new(kObjEvent));
    std::atomic<int64_t> start{0};
    std::vector<int64_t> out;
    out.reserve(kWakes);
    std::thread waiter([&] {
        kernel_test_bind_current(high);
        take(high);
        // The 3,001 waits match the 3,000 signals of the loop below plus the one after it; the
        // first return is not recorded.
        for (int i = 0; i <= kWakes; i++) {
            svc(high, 0x24, event, 0xFFFFFFFF, 0x7FFFFFFF); // WaitSynchronization1, no time-out
            if (i > 0)
                out.push_back(mono_now_ns() - start.load());
        }
        kernel_token_leave("done");
    });
    kernel_test_bind_current(low);
    for (int i = 0; i < kWakes; i++) {
        // A signal sent before the waiter sleeps would let its wait return without a wake, which
        // is not what is being timed.
        while (!kernel_test_sleeping(high))
            sched_yield();
        take(low);
        // Stamped once the token is held, so the cost of taking it stays out of the sample.
        start.store(mono_now_ns());
        svc(low, 0x18, event); // SignalEvent; the yield hands the token over
        kernel_token_leave("between signals");
    }
    while (!kernel_test_sleeping(high))
        sched_yield();
    svc(low, 0x18, event);
    kernel_token_leave("done");
    waiter.join();
    // The calling thread is bound again to a new record by the next kernel test, so it must not
    // stay tied to this one.
    kernel_test_bind_current(nullptr);
    return out;
}

std::vector<int64_t> raw_wake(int cpu_a, int cpu_b) {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false, asleep = false;
    int64_t start = 0;
    std::vector<int64_t> out;
    out.reserve(kWakes);
    std::thread waiter([&] {
        pin(cpu_b);
        for (int i = 0; i < kWakes; i++) {
            std::unique_lock<std::mutex> l(m);
            // Set under the mutex, which is next released inside cv.wait. When the other thread
            // can lock m and sees asleep true, this thread is therefore already waiting.
            asleep = true;
            cv.wait(l, [&] { return flag; });
            out.push_back(mono_now_ns() - start);
            flag = false;
        }
    });
    pin(cpu_a);
    for (int i = 0; i < kWakes; i++) {
        for (;;) {
            std::lock_guard<std::mutex> l(m);
            if (asleep)
                break;
        }
        std::lock_guard<std::mutex> l(m);
        // Cleared before the wake, so the next round cannot pass its poll on a stale value; the
        // waiter sets it again only after using up the flag.
        asleep = false;
        // A plain integer is enough here, since start is written and read with m held.
        start = mono_now_ns();
        flag = true;
        cv.notify_one();
    }
    waiter.join();
    pin(-1);
    return out;
}

// ---- 2. ping-pong ----

double kernel_ping_pong() {
    kernel_test_reset();
    GuestThread *a = record(48), *b = record(48);
    uint32_t e1 = kernel_handle_new(kernel_object_new(kObjEvent));
    uint32_t e2 = kernel_handle_new(kernel_object_new(kObjEvent));
    std::thread other([&] {
        kernel_test_bind_current(b);
        take(b);
        for (int i = 0; i < kRoundTrips; i++) {
            svc(b, 0x24, e1, 0xFFFFFFFF, 0x7FFFFFFF);
            svc(b, 0x18, e2);
        }
        kernel_token_leave("done");
    });
    kernel_test_bind_current(a);
    // Waits until b sleeps on e1, which keeps thread start-up out of the timed part.
    while (!kernel_test_sleeping(b))
        sched_yield();
    take(a);
    int64_t t0 = mono_now_ns();
    for (int i = 0; i < kRoundTrips; i++) {
        // One round trip is two handovers: e1 wakes b, and b's signal of e2 wakes a.
        svc(a, 0x18, e1);
        svc(a, 0x24, e2, 0xFFFFFFFF, 0x7FFFFFFF);
    }
    int64_t t1 = mono_now_ns();
    kernel_token_leave("done");
    other.join();
    kernel_test_bind_current(nullptr);
    // Nanoseconds become seconds first: 20,000 round trips in 100 ms give 200,000 per second.
    return kRoundTrips / ((t1 - t0) / 1e9);
}

double raw_ping_pong() {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    std::thread other([&] {
        for (int i = 0; i < kRoundTrips; i++) {
            std::unique_lock<std::mutex> l(m);
            // The turn value, not the notification, carries the state. If turn is already 1 when
            // this thread arrives, the wait returns at once and no wake is lost.
            cv.wait(l, [&] { return turn == 1; });
            turn = 0;
            cv.notify_all();
        }
    });
    int64_t t0 = mono_now_ns();
    for (int i = 0; i < kRoundTrips; i++) {
        std::unique_lock<std::mutex> l(m);
        turn = 1;
        cv.notify_all();
        cv.wait(l, [&] { return turn == 0; });
    }
    int64_t t1 = mono_now_ns();
    other.join();
    return kRoundTrips / ((t1 - t0) / 1e9);
}

} // namespace

int main() {
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench: the guest space could not be reserved\n");
        return 1;
    }
    kernel_clock_start();
    report("kernel: SignalEvent to the waiter's run", kernel_signal_to_run());
    report("raw: condition-variable wake, same core", raw_wake(0, 0));
    report("raw: condition-variable wake, cross core", raw_wake(0, 1));
    double k = kernel_ping_pong(), r = raw_ping_pong();
    std::printf("%-44s %10.0f round trips/s\n", "kernel: two events, equal priorities", k);
    std::printf("%-44s %10.0f round trips/s\n", "raw: condition-variable ping-pong", r);
    std::printf("ping-pong ratio kernel/raw %.2f (aim >= 0.5)\n", k / r);
    return 0;
}
