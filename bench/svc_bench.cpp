// Two numbers for the kernel's svc path and timers, each beside what the host
// gives for the same job in this binary:
//  - ns per svc of the fixture's `ticks` loop (GetSystemTick with no other
//    guest thread), against one uncontended mutex lock and unlock plus one
//    clock_gettime; aim 2 to 4 times that sum, well under 1 us;
//  - lateness of a 16.67 ms periodic kernel timer as seen by a thread in the
//    wait primitive, against clock_nanosleep's lateness at the same period;
//    median and p99 (aim under 1 ms and 3 ms).
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel.h"
#include "bench/bench_fixture.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/kernel_timers.h"
#include "kernel/kernel_token.h"
#include "kernel/kernel_wait.h"
#include "main/game_start.h"
#include "native/context.h"
#include "native/native_loader.h"
#include "native/native_run.h"

namespace {

// Loads the fixture program, then times its svc loop and a periodic kernel timer, each followed by
// a host baseline. The symbol map filled by load_program gives ns_per_svc, word and set_word their
// guest addresses, so main loads the program first and calls kernel_init before thread records or
// timers are made. Work for the kernel runs on a host thread bound to a fresh GuestThread record,
// and results come back through captured locals that are read only after the join.
std::map<std::string, uint32_t> g_symbols;

bool load_program() { return bench_load_fixture_program(g_symbols); }

// The label must exist in the fixture: operator[] would insert a missing one with address 0.
uint32_t word(const char *label) { return guest_read32(nullptr, g_symbols[label]); }
void set_word(const char *label, uint32_t v) { guest_write32(nullptr, g_symbols[label], v); }

double ns_per_svc() {
    GuestThread *t;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        t = kernel_thread_new();
        t->priority.store(0x30);
        native_context_init(&t->ctx, g_symbols["ticks"]);
        t->ctx.r[13] = 0x0FFF0000;
        // r14 is the ARM link register, so this is the address the guest loop returns to when it
        // ends.
        t->ctx.r[14] = KD_RETURN_TO_HOST;
    }
    // Cleared before the guest thread starts: the stop word ends the loop, and the count is the
    // divisor of the result.
    set_word("ticks_stop", 0);
    set_word("tick_count", 0);
    double result = 0;
    std::thread guest([&] {
        kernel_test_bind_current(t);
        {
            // The lock is dropped at the end of this block, so the timed run holds the token but
            // not kernel_lock.
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_token_take(t);
        }
        int64_t start = mono_now_ns();
        native_run(&t->ctx);
        int64_t took = mono_now_ns() - start;
        // Loop overhead is included in the figure. A run of 500 ms with a count of 2,000,000 would
        // give 250 ns.
        result = static_cast<double>(took) / word("tick_count");
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_token_release();
    });
    sleep_ns(500000000);
    set_word("ticks_stop", 1);
    guest.join();
    return result;
}

double ns_per_lock_and_clock() {
    std::mutex m;
    const int n = 5000000;
    timespec ts{};
    int64_t start = mono_now_ns();
    for (int i = 0; i < n; i++) {
        m.lock();
        m.unlock();
        clock_gettime(CLOCK_MONOTONIC, &ts);
    }
    return static_cast<double>(mono_now_ns() - start) / n;
}

struct Spread {
    double median_ms, p99_ms;
};

// Takes its own copy to sort, and the list must not be empty. With 180 samples the median is index
// 90 and p99 is index 178, the second largest.
Spread spread(std::vector<int64_t> late) {
    std::sort(late.begin(), late.end());
    return {late[late.size() / 2] / 1e6, late[late.size() * 99 / 100] / 1e6};
}

constexpr int64_t kPeriod = 16666667;
constexpr int kSamples = 180;

Spread timer_lateness() {
    GuestContext c;
    native_context_init(&c, 0);
    c.r[1] = kResetOneShot;
    svc_create_timer(&c);
    uint32_t handle = c.r[1];
    KernelObject *timer = kernel_handle_get(handle);
    GuestThread *w;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        w = kernel_thread_new();
    }
    std::vector<int64_t> late;
    std::thread waiter([&] {
        kernel_test_bind_current(w);
        KernelObject *list[1] = {timer};
        GuestContext s;
        native_context_init(&s, 0);
        s.r[0] = handle;
        // The period goes in twice, through r1 and r2; 16,666,667 fits in 32 bits, so the casts
        // lose nothing.
        s.r[1] = static_cast<uint32_t>(kPeriod);
        s.r[2] = static_cast<uint32_t>(kPeriod);
        svc_set_timer(&s);
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_wait_register(w, list, 1);
        TimerSlot *slots = kernel_timer_slots_locked();
        TimerSlot *slot = nullptr;
        // The sampling loop reads its deadlines from the slot that holds this timer, so the timer
        // has to be set before this search.
        for (int i = 0; i < kTimerSlots; i++)
            if (slots[i].timer == timer)
                slot = &slots[i];
        while (static_cast<int>(late.size()) < kSamples) {
            // Read before the wait, so that the lateness is taken against the deadline now
            // pending.
            int64_t due = static_cast<int64_t>(slot->due);
            while (!timer->signalled)
                kernel_wait(-1);
            late.push_back(kernel_time_ns() - due);
            // Uses up the one-shot signal; if signalled stayed set, the next round would pass
            // without waiting.
            kernel_object_acquire(timer, w);
        }
        kernel_wait_unregister(w);
        slot->active = 0;
    });
    waiter.join();
    return spread(late);
}

Spread nanosleep_lateness() {
    std::vector<int64_t> late;
    int64_t due = mono_now_ns();
    for (int i = 0; i < kSamples; i++) {
        // Deadlines are absolute and built from the one before, so a late wake does not push later
        // ones back.
        due += kPeriod;
        timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        // An interrupted sleep is retried with the same absolute deadline, which needs no
        // remaining time worked out.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        late.push_back(mono_now_ns() - due);
    }
    return spread(late);
}

} // namespace

int main() {
    if (!load_program()) {
        std::fprintf(stderr, "bench: the fixture program is missing (build the fixtures)\n");
        return 1;
    }
    kernel_init();
    double svc = ns_per_svc();
    double base = ns_per_lock_and_clock();
    std::printf("svc GetSystemTick (ticks): %.1f ns per svc; lock+unlock+clock_gettime %.1f ns "
                "(ratio %.2f; aim 2 to 4, under 1000 ns)\n",
                svc, base, svc / base);
    Spread k = timer_lateness();
    Spread h = nanosleep_lateness();
    std::printf("16.67 ms periodic timer lateness: median %.3f ms, p99 %.3f ms "
                "(aim under 1 and 3)\n",
                k.median_ms, k.p99_ms);
    std::printf("clock_nanosleep lateness:         median %.3f ms, p99 %.3f ms\n", h.median_ms,
                h.p99_ms);
    return 0;
}
