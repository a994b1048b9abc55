// The one Vulkan queue shared by presentation (main thread) and the PICA
// renderer (GX worker). Lock order: the queue mutex before the held-submission
// mutex; a GX submission holds the second and only tries the first.
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "main/activity.h"
#include "main/env_switch.h"
#include "ui/overlay.h"
#include "video/gl/gl_video.h"
#include "video/video.h"
#include "video/video_internal.h"
#include "video/video_vk_internal.h"

namespace {

// A game submission put aside because the queue was busy. The handles are copied into the entry,
// since the caller's array need not outlive the call, and the fence reaches Vulkan only when the
// entry is flushed.
struct HeldSubmission {
    VkCommandBuffer buffers[2];
    uint32_t count;
    VkFence fence;
};

// Made once and never destroyed: the GX thread may still submit at exit.
struct QueueState {
    std::mutex queue;
    std::mutex held_lock;
    HeldSubmission held[64] = {};
    uint32_t held_count = 0; // under held_lock
    const char *gx_prev = nullptr; // the GX thread's text before video_queue_lock; its own
};
QueueState &qs() {
    static QueueState *s = new QueueState;
    return *s;
}

EnvSwitch s_submit_wait{"TRV_GX_SUBMIT_WAIT"};

// Only a hint: it lets video_gx_submit put work aside instead of blocking. The mutexes guard the
// data itself, so relaxed access is enough.
std::atomic<bool> g_present_holds{false};
std::atomic<uint32_t> g_held_total{0};
std::atomic<double> g_wait_s{0};
std::atomic<int> g_held_failures{0};
std::atomic<int> g_wait_failures{0};
std::atomic<bool> g_wait_again_said{false};
std::atomic<uint32_t> g_wait_sleeps{0};
// Null in these three means the real call; tests put their own functions here.
std::atomic<VkSubmitFn> g_submit{nullptr};
std::atomic<VkWaitIdleFn> g_wait_idle{nullptr};
std::atomic<VideoWaitSleepFn> g_wait_sleep{nullptr};

// The caps every Vulkan wait shares.
constexpr uint32_t kWaitRetriesAtOnce = 1000;
constexpr int kWaitFailureLines = 5;
constexpr int64_t kWaitSleepNs = 1000000;

void wait_sleep() {
    g_wait_sleeps.fetch_add(1, std::memory_order_relaxed);
    if (VideoWaitSleepFn f = g_wait_sleep.load(std::memory_order_relaxed))
        f(kWaitSleepNs);
    else
        std::this_thread::sleep_for(std::chrono::nanoseconds(kWaitSleepNs));
}

// The queue mutex must be held, because Vulkan leaves it to the program to keep two threads off
// one VkQueue.
VkResult submit(VkQueue q, uint32_t n, const VkSubmitInfo *si, VkFence fence) {
    VkSubmitFn f = g_submit.load(std::memory_order_relaxed);
    return f ? f(q, n, si, fence) : vkQueueSubmit(q, n, si, fence);
}

// A failed exchange reloads cur, so the sum is made again from the newest total. With 0.5 read and
// 0.25 to add, a reset to 0 in between gives 0.25, not 0.75.
void add_wait(double s) {
    double cur = g_wait_s.load(std::memory_order_relaxed);
    while (!g_wait_s.compare_exchange_weak(cur, cur + s, std::memory_order_relaxed)) {
    }
}

// The queue mutex is held: wait for it, held work out first.
void lock_for_gx() {
    QueueState &s = qs();
    const char *prev = activity_set(1, "waiting for the Vulkan queue (presenting uses it too)");
    double t0 = video_now();
    // The held-submission mutex must be free here: the presenter takes it while owning the queue,
    // so blocking with it held would deadlock both threads.
    s.queue.lock();
    s.gx_prev = prev;
    {
        std::lock_guard<std::mutex> g(s.held_lock);
        // Held work is older than whatever the caller is about to submit, so it goes first to keep
        // the game's order.
        video_queue_submit_held();
    }
    add_wait(video_now() - t0);
    activity_set(1, "using the Vulkan queue");
}

void unlock_for_gx() {
    QueueState &s = qs();
    // Read before the unlock, because the next lock_for_gx overwrites it.
    const char *prev = s.gx_prev;
    {
        std::lock_guard<std::mutex> g(s.held_lock);
        video_queue_submit_held();
        // Released while the held-submission mutex is still owned. Otherwise a submission could be
        // put aside between the flush and the unlock, and stay there until somebody next took the
        // queue.
        s.queue.unlock();
    }
    activity_set(1, prev);
}

} // namespace

// Submits at once when the queue is free, puts the work aside when the presenter has it, and
// otherwise blocks. VK_SUCCESS for work put aside means only that it was stored; a later failure
// is printed by the flush and not returned.
VkResult video_gx_submit(uint32_t count, const VkCommandBuffer *buffers, VkFence fence) {
    QueueState &s = qs();
    bool wait_always = env_switch_set(s_submit_wait);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = count;
    si.pCommandBuffers = buffers;
    VkResult r;
    // Taken before the try, so that the queue's owner cannot do its last flush between a failed
    // try and the storing of the entry.
    s.held_lock.lock();
    if (s.queue.try_lock()) {
        video_queue_submit_held();
        r = submit(g_vk.queue, 1, &si, fence);
        s.queue.unlock();
        s.held_lock.unlock();
    } else if (!wait_always && count <= 2 && g_present_holds.load(std::memory_order_relaxed) &&
               s.held_count < 64) {
        // The 64th entry goes to held[63] and makes the count 64; the next submission then takes
        // the blocking path.
        HeldSubmission &h = s.held[s.held_count++];
        h.buffers[0] = count > 0 ? buffers[0] : VK_NULL_HANDLE;
        h.buffers[1] = count > 1 ? buffers[1] : VK_NULL_HANDLE;
        h.count = count;
        h.fence = fence;
        g_held_total.fetch_add(1, std::memory_order_relaxed);
        s.held_lock.unlock();
        return VK_SUCCESS;
    } else {
        // lock_for_gx takes this mutex itself, and std::mutex cannot be locked twice by one
        // thread.
        s.held_lock.unlock();
        lock_for_gx();
        r = submit(g_vk.queue, 1, &si, fence);
        unlock_for_gx();
    }
    if (r == VK_ERROR_DEVICE_LOST)
        vk_report_device_lost("a submission of the game's");
    return r;
}

// Needs both mutexes held by the caller. Entries go out oldest first, and a failed one is dropped,
// not tried again.
void video_queue_submit_held() {
    QueueState &s = qs();
    for (uint32_t i = 0; i < s.held_count; ++i) {
        HeldSubmission &h = s.held[i];
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = h.count;
        si.pCommandBuffers = h.buffers;
        VkResult r = submit(g_vk.queue, 1, &si, h.fence);
        if (r == VK_SUCCESS)
            continue;
        if (g_held_failures.fetch_add(1, std::memory_order_relaxed) < 5)
            std::fprintf(stderr, "pica_vk: submit failed (%d)\n", static_cast<int>(r));
        if (r == VK_ERROR_DEVICE_LOST)
            vk_report_device_lost("a held submission of the game's");
        // The renderer's fence waits must still end.
        if (h.fence)
            submit(g_vk.queue, 0, nullptr, h.fence);
    }
    s.held_count = 0;
}

void video_queue_lock() { lock_for_gx(); }
void video_queue_unlock() { unlock_for_gx(); }

// True means Vulkan has not been given the fence yet, so a wait on it could not end before a
// flush. Null never matches, although entries may carry a null fence.
bool video_queue_fence_held(VkFence fence) {
    if (fence == VK_NULL_HANDLE)
        return false;
    QueueState &s = qs();
    std::lock_guard<std::mutex> g(s.held_lock);
    for (uint32_t i = 0; i < s.held_count; ++i)
        if (s.held[i].fence == fence)
            return true;
    return false;
}

void video_queue_flush_fence(VkFence fence) {
    if (!video_queue_fence_held(fence))
        return;
    // Taking the queue is what flushes. If another thread flushed since the check, this pair finds
    // nothing to do.
    video_queue_lock();
    video_queue_unlock();
}

// Returns with the queue mutex owned and the other one free, so the GX thread can still put work
// aside. The same thread must call video_present_give_queue.
void video_present_take_queue() {
    QueueState &s = qs();
    s.queue.lock();
    std::lock_guard<std::mutex> g(s.held_lock);
    video_queue_submit_held();
}

void video_present_give_queue() {
    QueueState &s = qs();
    std::lock_guard<std::mutex> g(s.held_lock);
    video_queue_submit_held();
    s.queue.unlock();
}

void video_set_present_holds_queue(bool on) { g_present_holds.store(on, std::memory_order_relaxed); }

// Each call returns what gathered since the last one, as the exchange also sets the total to zero.
void video_queue_take_stats(uint32_t *held, double *wait_s) {
    *held = g_held_total.exchange(0, std::memory_order_relaxed);
    *wait_s = g_wait_s.exchange(0, std::memory_order_relaxed);
}

// Success, a lost device and other plain failures end the loop; a timeout,
// VK_ERROR_INITIALIZATION_FAILED and VK_INCOMPLETE repeat it. Retries 1 to 1000 after a timeout
// follow at once, and from 1001 on each sleeps 1 ms first.
VkResult video_wait_retrying(const char *name, VideoWaitTry attempt, void *context) {
    uint32_t retries = 0;
    for (;;) {
        VkResult r = attempt(context);
        if (r == VK_SUCCESS)
            return r;
        bool again = r == VK_TIMEOUT || r == VK_ERROR_INITIALIZATION_FAILED;
        if (again) {
            // The exchange lets one thread alone print this, once for all waits together.
            if (!g_wait_again_said.exchange(true))
                std::fprintf(stderr, "video: %s returned %d: waiting again (Mali drivers do this)\n", name,
                             static_cast<int>(r));
        } else {
            if (g_wait_failures.fetch_add(1, std::memory_order_relaxed) < kWaitFailureLines)
                std::fprintf(stderr, "video: %s failed (%d)\n", name, static_cast<int>(r));
            if (r == VK_ERROR_DEVICE_LOST) {
                vk_report_device_lost(name);
                return r;
            }
            if (r != VK_INCOMPLETE)
                return r;
        }
        // Without a limit: such a driver finishes later, and giving up would
        // free what the GPU still reads. VK_INCOMPLETE is no answer a wait
        // should give, so it never spins.
        if (++retries > kWaitRetriesAtOnce || r == VK_INCOMPLETE)
            wait_sleep();
    }
}

// Callers here own the queue meanwhile, since vkDeviceWaitIdle allows no other thread to use the
// device's queues.
void video_device_wait() {
    video_wait_retrying(
        "vkDeviceWaitIdle",
        [](void *) {
            VkWaitIdleFn f = g_wait_idle.load(std::memory_order_relaxed);
            return f ? f(g_vk.device) : vkDeviceWaitIdle(g_vk.device);
        },
        nullptr);
}

void video_close() {
    if (g_vk.device) {
        // This also submits held work, so the wait below covers it before the overlay is shut
        // down.
        video_present_take_queue();
        video_device_wait();
        video_present_give_queue();
        if (g_vk_facts.gpu_presenter)
            overlay_shutdown();
    }
    if (g_video.opengl)
        gl_video_shutdown();
    SDL_Quit();
}

void video_queue_test_set_functions(VkSubmitFn submit_fn, VkWaitIdleFn wait_idle) {
    g_submit.store(submit_fn, std::memory_order_relaxed);
    g_wait_idle.store(wait_idle, std::memory_order_relaxed);
}

// Drops held entries without submitting them. The replacement functions stay set.
void video_queue_test_reset() {
    QueueState &s = qs();
    {
        std::lock_guard<std::mutex> g(s.held_lock);
        s.held_count = 0;
    }
    g_present_holds.store(false);
    g_held_total.store(0);
    g_wait_s.store(0);
    g_held_failures.store(0);
    video_wait_test_reset();
    s_submit_wait.state.store(0);
}

uint32_t video_queue_test_held_count() {
    QueueState &s = qs();
    std::lock_guard<std::mutex> g(s.held_lock);
    return s.held_count;
}

bool video_queue_test_holds() { return g_present_holds.load(); }

uint32_t video_device_wait_test_sleeps() { return g_wait_sleeps.load(); }

void video_wait_test_set_sleep(VideoWaitSleepFn fn) { g_wait_sleep.store(fn, std::memory_order_relaxed); }

void video_wait_test_reset() {
    g_wait_failures.store(0);
    g_wait_again_said.store(false);
    g_wait_sleeps.store(0);
}
