// Host threads that stand in for guest threads: each is bound to a record of
// the thread table and runs the kernel operations the test posts to it, in
// order. Whenever one of them comes out of an operation holding the run token
// it appends its tag to an order log in guest memory, as guest code would.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_run.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/kernel_token.h"
#include "kernel/kernel_wait.h"
#include "native/context.h"
#include "native/native_run.h"

namespace kdtest {

// The order log: a count word, then one word per entry.
constexpr uint32_t kOrderLog = 0x08000000;

inline void order_log_clear() {
    for (uint32_t i = 0; i < 64; i++)
        guest_write32(nullptr, kOrderLog + 4 * i, 0);
}

inline void order_log_append(char tag) {
    uint32_t n = guest_read32(nullptr, kOrderLog) + 1;
    guest_write32(nullptr, kOrderLog + 4 * n, static_cast<uint32_t>(tag));
    guest_write32(nullptr, kOrderLog, n);
}

inline std::string order_log() {
    std::string s;
    uint32_t n = guest_read32(nullptr, kOrderLog);
    for (uint32_t i = 1; i <= n && i < 64; i++)
        s += static_cast<char>(guest_read32(nullptr, kOrderLog + 4 * i));
    return s;
}

// Polls `done` until it holds; false after `limit_s` (a generous bound: the
// condition is caused by the test, never by a timing guess).
inline bool eventually(const std::function<bool()> &done, double limit_s = 20) {
    int64_t end = mono_now_ns() + static_cast<int64_t>(limit_s * 1e9);
    while (!done()) {
        if (mono_now_ns() > end)
            return false;
        sched_yield();
        sleep_ns(20000);
    }
    return true;
}

// Fresh kernel state and guest memory for the order log.
inline void kernel_fresh() {
    ASSERT_EQ(guest_memory_reserve(), 0);
    kernel_test_reset();
    kernel_clock_start();
    order_log_clear();
}

inline GuestThread *new_thread_record(int priority) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    GuestThread *t = kernel_thread_new();
    t->priority.store(priority);
    return t;
}

// Sets the stop request (or lifts it) and wakes the thread, as a state load does.
inline void request_stop(GuestThread *t, bool on, bool exit = false) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    t->stop_requested.store(on ? 1 : 0);
    if (exit)
        t->exit_requested.store(1);
    kernel_thread_signal(t);
}

enum class Op { Take, Yield, Leave, Reenter, Depth, Wait, Run };

class Worker {
public:
    Worker(char tag, int priority) : tag_(tag), t_(new_thread_record(priority)) {
        th_ = std::thread([this] { loop(); });
    }
    ~Worker() {
        {
            std::lock_guard<std::mutex> l(m_);
            quit_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    GuestThread *thread() const { return t_; }
    char tag() const { return tag_; }

    void post(Op op, int64_t arg = 0) {
        {
            std::lock_guard<std::mutex> l(m_);
            q_.push_back({op, arg});
            pending_++;
        }
        cv_.notify_all();
    }
    bool idle() {
        std::lock_guard<std::mutex> l(m_);
        return pending_ == 0;
    }
    // Idle, or asleep inside the kernel.
    bool settled() { return idle() || kernel_test_sleeping(t_); }
    int last_wait_result() {
        std::lock_guard<std::mutex> l(m_);
        return wait_result_;
    }

private:
    void loop() {
        kernel_test_bind_current(t_);
        for (;;) {
            std::pair<Op, int64_t> job;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return quit_ || !q_.empty(); });
                if (q_.empty())
                    return;
                job = q_.front();
                q_.pop_front();
            }
            int wait_result = run(job.first, job.second);
            std::lock_guard<std::mutex> l(m_);
            if (job.first == Op::Wait)
                wait_result_ = wait_result;
            pending_--;
        }
    }

    int run(Op op, int64_t arg) {
        int result = 0;
        switch (op) {
        case Op::Take: {
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_token_take(t_);
            break;
        }
        case Op::Yield:
            kernel_token_yield(t_);
            break;
        case Op::Leave:
            kernel_token_leave("in a test's host work");
            return 0;
        case Op::Reenter:
            kernel_token_reenter();
            break;
        case Op::Depth:
            kernel_run_depth_add(static_cast<int>(arg));
            return 0;
        case Op::Wait: {
            std::lock_guard<std::mutex> lock(kernel_lock());
            return kernel_wait(arg);
        }
        case Op::Run:
            native_run(&t_->ctx);
            break;
        }
        if (kernel_token_holder() == t_)
            order_log_append(tag_);
        return result;
    }

    char tag_;
    GuestThread *t_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<Op, int64_t>> q_;
    int pending_ = 0;
    int wait_result_ = -100;
    bool quit_ = false;
    std::thread th_;
};

} // namespace kdtest
