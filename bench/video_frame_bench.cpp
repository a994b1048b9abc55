// The presentation tick on lavapipe under X (run it through an X server:
// DISPLAY must be set): a tick that presents nothing, both screens decoded,
// beside memcpy of the two pictures' 691,200 bytes; and a presented 1280x720
// frame beside a bare clear-and-present loop on the same swapchain. lavapipe
// draws on the CPU's threads, so each row also counts the whole process's CPU
// time per iteration (cpu_ms), which a busy machine disturbs less than the
// wall time.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/bench_cpu.h"
#include "gpu/gsp/gsp_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "video/video.h"
#include "video/video_testing.h"
#include "video/video_vk_internal.h"

namespace {

constexpr uint32_t kTop = 0x18200000, kBottom = 0x18300000;
double s_fixed_now = 1000.0;
double fixed_clock() { return s_fixed_now; }

void post_screens() {
    for (uint32_t i = 0; i < 400 * 720; ++i) {
        uint8_t b = static_cast<uint8_t>(i * 7);
        guest_copy_to(kTop + i, &b, 1);
    }
    for (uint32_t i = 0; i < 320 * 480; ++i) {
        uint8_t b = static_cast<uint8_t>(i * 13);
        guest_copy_to(kBottom + i, &b, 1);
    }
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.refresh = 0;
    s.framebuffers[0] = {kTop, 720, 1, 1, 0};
    s.framebuffers[1] = {kBottom, 480, 2, 1, 0};
    // A top frame was shown: no present for want of one.
    s.frame.game_frames.store(1);
}

void BM_TickPresentingNothing(benchmark::State &state) {
    env_switch_test_override("TRV_PRESENT_EVERY_TICK", nullptr);
    video_test_set_clock(fixed_clock);
    video_frame(); // the first tick presents; the clock then stands still
    uint32_t presented = g_present_stats.presented.load();
    {
        BenchCpuCounter cpu{state};
        for (auto _ : state)
            video_frame();
    }
    if (g_present_stats.presented.load() != presented)
        state.SkipWithError("a picture was presented");
    video_test_set_clock(nullptr);
}

void BM_MemcpyOfThePictures(benchmark::State &state) {
    std::vector<uint8_t> from(691200, 3), to(691200);
    BenchCpuCounter cpu{state};
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

void BM_PresentedFrame(benchmark::State &state) {
    env_switch_test_override("TRV_PRESENT_EVERY_TICK", "1");
    {
        BenchCpuCounter cpu{state};
        for (auto _ : state)
            video_frame();
        // The last frame's GPU work belongs to it.
        vkWaitForFences(g_vk.device, 1, &g_presenter.fence, VK_TRUE, UINT64_MAX);
    }
    env_switch_test_override("TRV_PRESENT_EVERY_TICK", nullptr);
}

// Acquire, clear the image, present, on the presenter's own objects.
void BM_BareClearAndPresent(benchmark::State &state) {
    VideoPresenter &p = g_presenter;
    BenchCpuCounter cpu{state};
    for (auto _ : state) {
        vkWaitForFences(g_vk.device, 1, &p.fence, VK_TRUE, UINT64_MAX);
        uint32_t index = 0;
        if (vkAcquireNextImageKHR(g_vk.device, g_swap.swapchain, UINT64_MAX, p.sem_acquire, VK_NULL_HANDLE,
                                  &index) < 0) {
            state.SkipWithError("no image");
            break;
        }
        vkResetFences(g_vk.device, 1, &p.fence);
        vkResetCommandBuffer(p.cmd, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(p.cmd, &bi);
        video_image_barrier(g_swap.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue c{{0, 0, 0, 1}};
        VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(p.cmd, g_swap.images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &r);
        video_image_barrier(g_swap.images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        vkEndCommandBuffer(p.cmd);
        VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &p.sem_acquire;
        si.pWaitDstStageMask = &stage;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &p.cmd;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &p.sem_done[index];
        vkQueueSubmit(g_vk.queue, 1, &si, p.fence);
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &p.sem_done[index];
        pi.swapchainCount = 1;
        pi.pSwapchains = &g_swap.swapchain;
        pi.pImageIndices = &index;
        vkQueuePresentKHR(g_vk.queue, &pi);
    }
    vkWaitForFences(g_vk.device, 1, &p.fence, VK_TRUE, UINT64_MAX);
}

BENCHMARK(BM_TickPresentingNothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyOfThePictures)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentedFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareClearAndPresent)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_video_frame: needs an X server (DISPLAY)\n");
        return 1;
    }
    if (guest_memory_reserve() != 0 || SDL_InitSubSystem(SDL_INIT_VIDEO) != 0 ||
        video_vulkan_init(1280, 720, 0) != 0) {
        std::fprintf(stderr, "bench_video_frame: no Vulkan presentation\n");
        return 1;
    }
    // Immediate presents where offered, so neither loop waits for a refresh.
    video_set_vsync(0);
    video_set_frame_rate(0);
    post_screens();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    video_close();
    return 0;
}
