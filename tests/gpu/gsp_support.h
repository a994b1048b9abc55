// What the graphics-service tests share: a fresh kernel and service, the GX
// driver bound to the test's thread, and an observer that records every
// popped command.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gsp/gsp_testing.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/kernel_workers.h"
#include "kernel/svc_support.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "native/hooks.h"
#include "renderers/pica_vk_testing.h"
#include "services/service_table.h"
#include "support/gx_driver.h"

namespace kdtest {

inline void gsp_fresh() {
    gx_test_set_observer(nullptr);
    gsp_test_reset();
    svc_kernel_fresh();
    service_unhandled_test_reset();
    hook_table_test_reset();
    pica_vk_test_reset();
}

struct GspTest : testing::Test {
    void SetUp() override { gsp_fresh(); }
    void TearDown() override {
        gx_test_set_observer(nullptr);
        gsp_test_reset();
        env_switch_test_clear();
        kernel_trace_set(false);
        kernel_test_bind_current(nullptr);
        hook_table_test_reset();
    }
};

// After a trigger with nothing queued: true once the GX thread has taken the
// wake and sleeps until the next one. Having run nothing, it does not spin, so
// with the mutex held here it is inside its wait.
inline bool gx_thread_sleeps() {
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.thread_started && s.gx_pending == 0 && s.gx_busy == 0 && s.spin_deadline == 0;
}

// Starts the GX thread with an empty trigger and waits until it sleeps, so the
// next trigger finds it idle and may run its commands itself: a GX thread still
// starting up would otherwise take them while the trigger leaves the run token.
inline bool gx_thread_settled(GxDriver &game) {
    game.trigger();
    return eventually(gx_thread_sleeps);
}

// One popped command as the observer saw it.
struct Seen {
    uint32_t id;
    uint32_t word1, word2;
    std::thread::id runner;
    std::vector<uint8_t> copy; // empty: no host copy
    bool had_copy;
    uint32_t irq_count_before; // thread 0's interrupt count when it ran
    const char *gx_activity;   // the GX thread's activity slot meanwhile
};

// The observer's record; `hold` runs inside the observer (to sleep or block).
struct ObserverLog {
    std::mutex lock;
    std::vector<Seen> seen;
    std::function<void(const GxCommand &)> hold;
    uint32_t irq_header_at = 0; // 0: not read
};

inline ObserverLog &observer_log() {
    static ObserverLog *log = new ObserverLog();
    return *log;
}

inline void record_command(const GxCommand &cmd, const uint8_t *copy) {
    ObserverLog &log = observer_log();
    Seen s{gx_command_id(cmd), cmd.w[1], cmd.w[2], std::this_thread::get_id(), {}, copy != nullptr, 0,
           g_activity[1].text.load()};
    if (copy && gx_command_id(cmd) == kGxList)
        s.copy.assign(copy, copy + cmd.w[2]);
    std::function<void(const GxCommand &)> hold;
    {
        std::lock_guard<std::mutex> g(log.lock);
        if (log.irq_header_at)
            s.irq_count_before = (__atomic_load_n(reinterpret_cast<uint32_t *>(guest_base + log.irq_header_at),
                                                  __ATOMIC_ACQUIRE) >>
                                  8) &
                                 0xFF;
        log.seen.push_back(std::move(s));
        hold = log.hold;
    }
    if (hold)
        hold(cmd);
}

inline void observe_commands(uint32_t irq_header_at = 0, std::function<void(const GxCommand &)> hold = nullptr) {
    ObserverLog &log = observer_log();
    {
        std::lock_guard<std::mutex> g(log.lock);
        log.seen.clear();
        log.hold = std::move(hold);
        log.irq_header_at = irq_header_at;
    }
    gx_test_set_observer(record_command);
}

inline std::vector<Seen> seen_commands() {
    ObserverLog &log = observer_log();
    std::lock_guard<std::mutex> g(log.lock);
    return log.seen;
}

// A one-shot gate the observer can wait behind.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, reached = false;
    void wait() {
        std::unique_lock<std::mutex> l(m);
        reached = true;
        cv.notify_all();
        cv.wait(l, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    bool was_reached() {
        std::lock_guard<std::mutex> l(m);
        return reached;
    }
};

} // namespace kdtest
