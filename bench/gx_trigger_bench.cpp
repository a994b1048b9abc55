// Trigger-to-done time of a queue holding one GX command: run by the
// triggering thread itself (inline) and by the GX thread (TRV_GX_NO_INLINE),
// beside a bare condition-variable ping-pong between two threads, the floor
// of any hand-over to another thread. Mean and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/gsp/gsp_testing.h"
#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/svc.h"
#include "main/env_switch.h"
#include "support/gx_driver.h"

namespace {

void report(benchmark::State &state, std::vector<int64_t> &ns) {
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    double sum = 0;
    for (int64_t v : ns)
        sum += static_cast<double>(v);
    state.counters["mean_us"] = sum / static_cast<double>(ns.size()) / 1e3;
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1e3;
}

void trigger_to_done(benchmark::State &state, const char *no_inline) {
    guest_memory_reserve();
    gx_test_set_observer(nullptr);
    gsp_test_reset();
    kernel_test_reset();
    svc_test_reset();
    kernel_clock_start();
    env_switch_test_override("TRV_GX_NO_INLINE", no_inline);
    kdtest::GxDriver game;
    game.bind();
    game.start();
    game.trigger(); // the GX thread is started outside the timing
    std::vector<int64_t> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        int64_t start = mono_now_ns();
        game.queue(kdtest::gx_flush());
        game.trigger();
        ns.push_back(mono_now_ns() - start);
    }
    report(state, ns);
    gsp_test_reset();
    env_switch_test_clear();
    kernel_test_bind_current(nullptr);
}

void BM_TriggerInline(benchmark::State &state) { trigger_to_done(state, nullptr); }
void BM_TriggerThroughGxThread(benchmark::State &state) { trigger_to_done(state, "1"); }

// One round trip: the waker hands a turn over and waits for it to come back.
void BM_CondVarPingPong(benchmark::State &state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; // 1: the other thread's turn
    bool quit = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return turn == 1 || quit; });
            if (quit)
                return;
            turn = 0;
            cv.notify_all();
        }
    });
    std::vector<int64_t> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        int64_t start = mono_now_ns();
        std::unique_lock<std::mutex> l(m);
        turn = 1;
        cv.notify_all();
        cv.wait(l, [&] { return turn == 0; });
        ns.push_back(mono_now_ns() - start);
    }
    {
        std::lock_guard<std::mutex> l(m);
        quit = true;
    }
    cv.notify_all();
    other.join();
    report(state, ns);
}

BENCHMARK(BM_TriggerInline)->Iterations(20000);
BENCHMARK(BM_TriggerThroughGxThread)->Iterations(20000);
BENCHMARK(BM_CondVarPingPong)->Iterations(20000);

} // namespace

BENCHMARK_MAIN();
