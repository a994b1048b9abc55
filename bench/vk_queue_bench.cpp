// GX-thread seconds spent waiting for the shared Vulkan queue per second of
// small submissions, while another thread presents a 1920 x 1080 FIFO
// swapchain (as the main thread does): with parking, with
// TRV_GX_SUBMIT_WAIT, and with no presenter at all. Needs an X server and a
// Vulkan driver (lavapipe: about 7 ms a present).
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "main/env_switch.h"
#include "video/video.h"
#include "video/video_vk_internal.h"

namespace {

// Filled in once by record_present_buffers before a benchmark or presenter thread runs, then used
// by every run without being recorded again.
VkCommandPool s_pool;
// s_present_cmd and s_done are indexed by swapchain image, so g_swap.count must not exceed 8.
VkCommandBuffer s_gx_cmd, s_present_cmd[8];
VkSemaphore s_acquired, s_done[8];

// Each swapchain image only moves to the present layout: the present is the
// queue time being measured against.
void record_present_buffers() {
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = g_vk.queue_family;
    vkCreateCommandPool(g_vk.device, &pci, nullptr, &s_pool);
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = s_pool;
    cai.commandBufferCount = 1;
    vkAllocateCommandBuffers(g_vk.device, &cai, &s_gx_cmd);
    cai.commandBufferCount = g_swap.count;
    vkAllocateCommandBuffers(g_vk.device, &cai, s_present_cmd);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Lets a buffer be submitted again while an earlier submission of it is still pending;
    // s_gx_cmd goes out about every 200 µs with no fence to wait on.
    bi.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    // Left empty, so a submission carries no GPU work and its cost is the queue itself.
    vkBeginCommandBuffer(s_gx_cmd, &bi);
    vkEndCommandBuffer(s_gx_cmd);
    for (uint32_t i = 0; i < g_swap.count; ++i) {
        vkBeginCommandBuffer(s_present_cmd[i], &bi);
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        // UNDEFINED is valid whatever layout the image is in, so one recording serves both the
        // first present of an image and every later one.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = g_swap.images[i];
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(s_present_cmd[i], VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
        vkEndCommandBuffer(s_present_cmd[i]);
    }
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // One acquire semaphore is enough, because present_once waits for the submission that consumed
    // it before acquiring again.
    vkCreateSemaphore(g_vk.device, &si, nullptr, &s_acquired);
    // One per image, since a present signals no fence: only acquiring the same image again shows
    // that its semaphore is free for reuse.
    for (uint32_t i = 0; i < g_swap.count; ++i)
        vkCreateSemaphore(g_vk.device, &si, nullptr, &s_done[i]);
}

// One present holding the queue, as the presentation tick does.
void present_once(VkFence fence) {
    // Waits before the queue is taken, so the previous frame's GPU work does not lengthen the
    // hold.
    vkWaitForFences(g_vk.device, 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(g_vk.device, 1, &fence);
    // The acquire lies inside the hold too, so blocking for a free FIFO image also keeps the queue
    // from the submitting thread.
    video_present_take_queue();
    uint32_t index = 0;
    vkAcquireNextImageKHR(g_vk.device, g_swap.swapchain, UINT64_MAX, s_acquired, VK_NULL_HANDLE, &index);
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &s_acquired;
    si.pWaitDstStageMask = &stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &s_present_cmd[index];
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &s_done[index];
    vkQueueSubmit(g_vk.queue, 1, &si, fence);
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &s_done[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_swap.swapchain;
    pi.pImageIndices = &index;
    vkQueuePresentKHR(g_vk.queue, &pi);
    video_present_give_queue();
}

// range(0): 0 no presenter, 1 presenting with parking, 2 presenting with
// TRV_GX_SUBMIT_WAIT.
void BM_GxSubmitWhilePresenting(benchmark::State &state) {
    int kind = static_cast<int>(state.range(0));
    env_switch_test_override("TRV_GX_SUBMIT_WAIT", kind == 2 ? "1" : nullptr);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> presents{0};
    std::thread presenter;
    if (kind != 0) {
        // Set before the presenter thread starts and cleared only after it is joined, so it does
        // not change during a present.
        video_set_present_holds_queue(true);
        presenter = std::thread([&] {
            VkFence fence;
            VkFenceCreateInfo fi{};
            fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
            // Starts signalled, or the first wait in present_once, which comes before any
            // submission, would never return.
            fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
            vkCreateFence(g_vk.device, &fi, nullptr, &fence);
            // A present each 1/60 s tick, the main loop sleeping between.
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                present_once(fence);
                presents.fetch_add(1);
                // Steps from the last deadline, not from the current time, so a late present does
                // not shift the schedule: sleep_until returns at once for a deadline already past,
                // and the loop catches up.
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
            }
            // A fence must not be destroyed while a submission that signals it is pending.
            vkWaitForFences(g_vk.device, 1, &fence, VK_TRUE, UINT64_MAX);
            vkDestroyFence(g_vk.device, fence, nullptr);
        });
    }
    uint32_t held = 0;
    double wait_s = 0;
    // These values are thrown away; the call after the loop overwrites both variables and supplies
    // the counters.
    video_queue_take_stats(&held, &wait_s);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        video_gx_submit(1, &s_gx_cmd, VK_NULL_HANDLE);
        // Small submissions arrive spaced out, as a command list's batches do.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Includes the 200 µs sleeps, so wait_s_per_s is a share of wall time: 0.3 s of waiting in a 3
    // s run gives 0.1.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read while the presenter is still running, so its shutdown does not enter the figures.
    video_queue_take_stats(&held, &wait_s);
    stop = true;
    if (presenter.joinable())
        presenter.join();
    video_set_present_holds_queue(false);
    video_device_wait();
    env_switch_test_clear();
    state.counters["wait_s_per_s"] = wait_s / seconds;
    state.counters["held"] = held;
    state.counters["presents_per_s"] = static_cast<double>(presents.load()) / seconds;
    state.SetLabel(kind == 0 ? "no presenter" : kind == 1 ? "parking" : "TRV_GX_SUBMIT_WAIT");
}

// The loop mostly sleeps or blocks, so CPU time would hardly advance; wall time makes MinTime mean
// about 180 presenter ticks.
BENCHMARK(BM_GxSubmitWhilePresenting)->Arg(0)->Arg(1)->Arg(2)->MinTime(3.0)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_vk_queue: needs an X server\n");
        return 1;
    }
    SDL_Init(SDL_INIT_VIDEO);
    video_apply_setting("renderer", "vulkan");
    if (video_vulkan_init(1920, 1080, 0) != 0) {
        std::fprintf(stderr, "bench_vk_queue: no Vulkan presentation\n");
        return 1;
    }
    // Needs the device and swapchain images from video_vulkan_init, and must come before the
    // benchmarks, which submit these buffers.
    record_present_buffers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
