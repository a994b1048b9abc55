// Workers wait for a new job generation, so a broadcast that comes before a
// worker waits is not lost; the last worker to finish wakes the caller.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "gpu/pica/gpu_pool.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"

namespace {

constexpr int kThreadsDefault = 4;
constexpr int kThreadsMax = 32;

EnvSwitch s_threads{"TRV_GPU_THREADS"};

struct GpuPool {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable done;
    uint32_t generation = 0;
    GpuJob job = nullptr;
    int pending = 0;
    std::atomic<int> threads{0}; // 0 until started; fixed afterwards
    std::mutex start_mutex;
    int fail_from = 0; // tests: creation of this worker and later ones fails
};

// Made once and never destroyed: the detached workers wait on it until the
// process is gone.
GpuPool &pool() {
    static GpuPool *p = new GpuPool;
    return *p;
}

void *gpu_worker_main(void *arg) {
    int number = reinterpret_cast<intptr_t>(arg);
    kernel_helper_thread_begin();
    GpuPool &p = pool();
    uint32_t seen = 0;
    for (;;) {
        GpuJob job;
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.work.wait(lock, [&] { return p.generation != seen; });
            seen = p.generation;
            job = p.job;
        }
        job(number, p.threads.load(std::memory_order_relaxed));
        std::lock_guard<std::mutex> lock(p.mutex);
        if (--p.pending == 0)
            p.done.notify_one();
    }
    return nullptr;
}

int start_pool(GpuPool &p) {
    long long wanted = env_switch_int(s_threads, kThreadsDefault);
    int count = wanted < 1 ? 1 : wanted > kThreadsMax ? kThreadsMax : static_cast<int>(wanted);
    int started = 1; // the caller is slice 0
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (int number = 1; number < count; number++) {
        pthread_t thread;
        bool refused = p.fail_from > 0 && number >= p.fail_from;
        if (refused || pthread_create(&thread, &attr, gpu_worker_main,
                                      reinterpret_cast<void *>(static_cast<intptr_t>(number))) != 0)
            break;
        started++;
    }
    pthread_attr_destroy(&attr);
    // A worker that never started would keep every job's pending count above
    // 0 for ever: the pool is the threads that did start.
    if (started < count)
        std::fprintf(stderr, "pica: %d of %d GPU worker threads started\n", started, count);
    return started;
}

} // namespace

int gpu_pool_threads() {
    GpuPool &p = pool();
    int n = p.threads.load(std::memory_order_acquire);
    if (n > 0)
        return n;
    std::lock_guard<std::mutex> guard(p.start_mutex);
    n = p.threads.load(std::memory_order_relaxed);
    if (n == 0) {
        n = start_pool(p);
        p.threads.store(n, std::memory_order_release);
    }
    return n;
}

void gpu_pool_run(GpuJob job) {
    int n = gpu_pool_threads();
    if (n == 1) {
        job(0, 1);
        return;
    }
    GpuPool &p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.generation++;
        p.job = job;
        p.pending = n - 1;
    }
    p.work.notify_all();
    job(0, n);
    std::unique_lock<std::mutex> lock(p.mutex);
    p.done.wait(lock, [&] { return p.pending == 0; });
}

uint32_t gpu_pool_generation() {
    GpuPool &p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.generation;
}

void gpu_pool_test_fail_creation_from(int number) {
    std::lock_guard<std::mutex> guard(pool().start_mutex);
    pool().fail_from = number;
}
