// Host threads that stand in for guest threads and issue real svcs through
// svc_enter, one job at a time, as guest code would: each job writes its
// registers, runs the svc (which ends with the token's yield, so the thread
// holds the token afterwards), appends the worker's tag to the order log, and
// gives the token up again so that the scene can go on.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_run.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/kernel_token.h"
#include "kernel_workers.h"
#include "native/context.h"

namespace kdtest {

// The address every scene svc claims to come from.
constexpr uint32_t kSceneSvcAddress = 0x00100100;

class SvcWorker {
public:
    SvcWorker(char tag, int priority) : tag_(tag) {
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            t_ = kernel_thread_new();
            t_->priority.store(priority);
            native_context_init(&t_->ctx, 0x00100000);
            t_->ctx.tpidruro = thread_local_address(t_->index);
        }
        th_ = std::thread([this] { loop(); });
    }
    ~SvcWorker() {
        {
            std::lock_guard<std::mutex> l(m_);
            quit_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    SvcWorker(const SvcWorker &) = delete;
    SvcWorker &operator=(const SvcWorker &) = delete;

    GuestThread *thread() const { return t_; }

    // Takes the token first (as a running guest thread holds it), then the svc.
    void svc(uint32_t number, std::initializer_list<uint32_t> regs) {
        GuestContext in{};
        int i = 0;
        for (uint32_t v : regs)
            in.r[i++] = v;
        post([this, number, in] {
            {
                std::lock_guard<std::mutex> lock(kernel_lock());
                kernel_token_take(t_);
            }
            for (int k = 0; k < 6; k++)
                t_->ctx.r[k] = in.r[k];
            svc_enter(&t_->ctx, number, kSceneSvcAddress);
            {
                std::lock_guard<std::mutex> l(m_);
                out_ = t_->ctx;
            }
            if (kernel_token_holder() == t_)
                order_log_append(tag_);
            kernel_token_leave("between the scene's svcs");
            t_->activity_text.store(nullptr);
        });
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> l(m_);
            q_.push_back(std::move(job));
            pending_++;
        }
        cv_.notify_all();
    }
    bool idle() {
        std::lock_guard<std::mutex> l(m_);
        return pending_ == 0;
    }
    // The registers after the last svc.
    uint32_t r(int i) {
        std::lock_guard<std::mutex> l(m_);
        return out_.r[i];
    }
    bool sleeping() { return kernel_test_sleeping(t_); }

private:
    void loop() {
        kernel_test_bind_current(t_);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return quit_ || !q_.empty(); });
                if (q_.empty())
                    return;
                job = std::move(q_.front());
                q_.pop_front();
            }
            job();
            std::lock_guard<std::mutex> l(m_);
            pending_--;
        }
    }

    char tag_;
    GuestThread *t_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    int pending_ = 0;
    bool quit_ = false;
    GuestContext out_{};
    std::thread th_;
};

} // namespace kdtest
