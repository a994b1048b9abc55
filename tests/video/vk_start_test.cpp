// The whole Vulkan start on lavapipe in the shared X server, under the
// validation layer: default mode, the 1.1 mode, CPU scaling, no push
// descriptors, and a resized window.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "main/activity.h"
#include "main/env_switch.h"
#include "main/settings.h"
#include "renderers/vk/vk_utils_testing.h"
#include "ui/overlay_testing.h"
#include "ui/overlay_vulkan.h"
#include "video/video.h"
#include "video/video_testing.h"
#include "video/video_vk_testing.h"
#include "support/proc_status.h"
#include "vk_validation_check.h"
#include "window_support.h"

namespace {

class VkStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X server";
        video_test_reset();
        video_vk_test_clear_answer();
        video_queue_test_reset();
        overlay_test_reset();
        overlay_test_vulkan_reset();
        ASSERT_NO_FATAL_FAILURE(kdtest::open_x11_video());
    }
    void TearDown() override {
        video_swapchain_test_edit_caps(nullptr);
        video_swapchain_test_set_create(nullptr);
        video_vk_test_destroy_all();
        env_switch_test_clear();
        video_test_reset();
        overlay_test_reset();
        overlay_test_vulkan_reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    // One start with these switches; the log in err.
    int start(std::initializer_list<std::pair<const char *, const char *>> env, std::string *err, int fallback = 0) {
        for (auto &e : env)
            env_switch_test_override(e.first, e.second);
        testing::internal::CaptureStderr();
        int r = video_vulkan_init(640, 480, fallback);
        *err = testing::internal::GetCapturedStderr();
        return r;
    }
    static bool has(const std::string &err, const char *line) { return err.find(line) != std::string::npos; }
};

TEST_F(VkStart, DefaultModeOnLavapipe) {
    vktest::ValidationLog log;
    std::string err;
    ASSERT_EQ(start({}, &err), 0) << err;
    EXPECT_TRUE(has(err, "video: Vulkan device llvmpipe (LLVM 15.0.6, 256 bits) (software, ")) << err;
    EXPECT_TRUE(has(err, "video: depth left alone by passes that don't use it: no (loaded and stored)\n")) << err;
    EXPECT_TRUE(has(err, "video: pipelines built from parts (graphics pipeline libraries): no (whole pipelines with "
                         "this driver)\n"))
        << err;
    EXPECT_TRUE(has(err, "video: robust buffer access on\n")) << err;
    EXPECT_TRUE(has(err, "video: presenting with Vulkan\n")) << err;
    EXPECT_TRUE(has(err, "video: swapchain 640x480, 4 images (at least 3), FIFO\n")) << err;
    EXPECT_TRUE(has(err, "video: HDR not available (display peak 1000 nits, SDR white 200 nits; swapchain HDR10 "
                         "no, scRGB no)\n"))
        << err;
    EXPECT_FALSE(has(err, "push descriptors:")) << err;
    EXPECT_EQ(g_vk_facts.vk13_mode, 1);
    EXPECT_EQ(g_vk_facts.gpu_presenter, 1);
    EXPECT_EQ(g_vk_facts.push_descriptors, 1);
    EXPECT_EQ(vk_push_test_layout_count(), 3); // play, play_kd, play_hdr
    VkPhysicalDevice pd;
    VkDevice d;
    VkQueue q;
    uint32_t fam = 99;
    EXPECT_EQ(video_vulkan_device(&pd, &d, &q, &fam), 0);
    EXPECT_EQ(d, g_vk.device);
    OverlayVulkanCalls o = overlay_test_vulkan_calls();
    EXPECT_EQ(o.inits, 1);
    EXPECT_EQ(o.device, g_vk.device);
    EXPECT_EQ(o.render_pass, VK_NULL_HANDLE);
    EXPECT_EQ(o.image_count, 4u);
    EXPECT_EQ(o.format, g_presenter.format);
    EXPECT_EQ(overlay_test_calls().set_hdr, 1);
    EXPECT_EQ(overlay_test_calls().hdr_mode, 0);
    EXPECT_EQ(g_swap.swapchain_bgr, g_presenter.format == VK_FORMAT_B8G8R8A8_UNORM ? 1 : 0);
    // A resized window makes the swapchain again at the new size.
    SDL_SetWindowSize(video_window(), 500, 400);
    SDL_PumpEvents();
    for (int i = 0; i < 200 && g_swap.width != 500; ++i) {
        testing::internal::CaptureStderr();
        g_swap.remade = 0;
        ASSERT_EQ(video_recreate_swapchain(), 0);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_swap.remade, 1);
        if (g_swap.width != 500)
            SDL_Delay(5), SDL_PumpEvents();
    }
    EXPECT_EQ(g_swap.width, 500u);
    EXPECT_EQ(g_swap.height, 400u);
    EXPECT_TRUE(has(err, "video: swapchain 500x400, ")) << err;
    EXPECT_EQ(g_swap.picture.width, 500);
    EXPECT_EQ(log.new_text(), "");
}

TEST_F(VkStart, Modes) {
    struct Case {
        const char *name;
        std::initializer_list<std::pair<const char *, const char *>> env;
        int fallback, result;
        const char *line;
        int render_pass_mode, gpu_presenter, device;
    } cases[] = {
        {"TRV_VK11=1", {{"TRV_VK11", "1"}}, 1, 0,
         "video: Vulkan 1.3 without 1.3's dynamic rendering (1) and demote to helper (1): the Vulkan 1.1 mode "
         "(render passes; push "
         "descriptors yes)\n",
         1, 1, 0},
        {"TRV_NO_VULKAN=13", {{"TRV_NO_VULKAN", "13"}}, 0, 0,
         "video: GPU presenter unavailable, scaling on the CPU (nearest)\n", 0, 0, -1},
        {"TRV_NO_VULKAN=13 auto", {{"TRV_NO_VULKAN", "13"}}, 1, 1, ": trying OpenGL\n", 0, 0, -1},
        {"TRV_VK_NO_PUSH=1", {{"TRV_VK_NO_PUSH", "1"}}, 0, 0,
         "video: no push descriptors: descriptor sets stand in for them\n", 0, 1, 0},
        {"TRV_VK_GPL=1", {{"TRV_VK_GPL", "1"}}, 0, 0,
         "video: pipelines built from parts (graphics pipeline libraries): yes\n", 0, 1, 0},
        {"TRV_VK_DEVICE names nothing", {{"TRV_VK_DEVICE", "no such gpu"}}, 0, 0, "video: presenting with Vulkan\n",
         0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vktest::ValidationLog log;
        std::string err;
        int r = start(c.env, &err, c.fallback);
        EXPECT_EQ(r, c.result) << err;
        EXPECT_TRUE(has(err, c.line)) << err;
        if (r == 0) {
            EXPECT_EQ(g_vk_facts.render_pass_mode, c.render_pass_mode);
            EXPECT_EQ(g_vk_facts.gpu_presenter, c.gpu_presenter);
            VkPhysicalDevice pd;
            VkDevice d;
            VkQueue q;
            uint32_t fam;
            EXPECT_EQ(video_vulkan_device(&pd, &d, &q, &fam), c.device);
            OverlayVulkanCalls o = overlay_test_vulkan_calls();
            EXPECT_EQ(o.inits, c.gpu_presenter);
            EXPECT_EQ(o.render_pass != VK_NULL_HANDLE, c.render_pass_mode == 1 && c.gpu_presenter == 1);
            EXPECT_TRUE(has(err, "video: presenting with Vulkan\n")) << err;
        } else {
            EXPECT_STREQ(g_video.vulkan_reason, "Vulkan 1.3, without 1.3");
        }
        EXPECT_EQ(log.new_text(), "");
        video_vk_test_destroy_all();
        env_switch_test_clear();
        overlay_test_vulkan_reset();
        video_test_reset();
    }
}

void publish_stereo(int mode) {
    std::lock_guard<std::mutex> g(settings_store_mutex());
    settings_store_record().stereo = mode;
    settings_publish(settings_store_record());
}

// Side by side at half width: the eye size, the swapchain views and the
// output pipeline, kept while the format stays; then off again.
TEST_F(VkStart, StereoOutputAcrossRemakes) {
    vktest::ValidationLog log;
    float depth;
    int swap;
    const int old = settings_stereo(&depth, &swap);
    publish_stereo(2);
    std::string err;
    int r = start({}, &err);
    if (r != 0)
        publish_stereo(old);
    ASSERT_EQ(r, 0) << err;
    EXPECT_TRUE(has(err, "video: stereoscopic 3D: side by side at half width, each eye 320x240 (the window's "
                         "picture at half size, in the middle of its half)\n"))
        << err;
    EXPECT_EQ(video_stereo_mode(), 2);
    EXPECT_EQ(g_swap.picture.width, 320);
    EXPECT_EQ(g_swap.eye.height, 240);
    EXPECT_EQ(g_swap.interface.width, 320);
    for (uint32_t i = 0; i < g_swap.count; ++i)
        EXPECT_NE(g_swap.views[i], VK_NULL_HANDLE);
    VkPipeline output = g_swap.hdr_pipeline;
    EXPECT_NE(output, VK_NULL_HANDLE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_recreate_swapchain(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_swap.hdr_pipeline, output); // the same format keeps it
    publish_stereo(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_recreate_swapchain(), 0);
    err = testing::internal::GetCapturedStderr();
    publish_stereo(old);
    EXPECT_TRUE(has(err, "video: stereoscopic 3D off\n")) << err;
    EXPECT_EQ(video_stereo_mode(), 0);
    EXPECT_EQ(g_swap.eye.image, VK_NULL_HANDLE);
    EXPECT_EQ(g_swap.picture.width, 640);
    EXPECT_EQ(log.new_text(), "");
}

// V-Sync and the frame rate remake the swapchain when its present mode
// changes (V-Sync always).
TEST_F(VkStart, VsyncAndFrameRateRemakeTheSwapchain) {
    std::string err;
    ASSERT_EQ(start({}, &err), 0) << err;
    g_swap.remade = 0;
    video_set_frame_rate(120); // Xvfb reports no refresh rate: still FIFO with V-Sync, or mailbox when offered
    int remade_by_rate = g_swap.remade;
    VkPresentModeKHR mode = g_swap.present_mode;
    EXPECT_EQ(remade_by_rate, mode != VK_PRESENT_MODE_FIFO_KHR ? 1 : 0);
    g_swap.remade = 0;
    testing::internal::CaptureStderr();
    video_set_vsync(0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_swap.remade, 1);
    EXPECT_NE(g_swap.present_mode, VK_PRESENT_MODE_FIFO_KHR) << err; // lavapipe offers immediate and mailbox
    video_set_vsync(1);
    video_set_frame_rate(60);
}

TEST_F(VkStart, CloseWaitsAndStopsTheOverlay) {
    std::string err;
    ASSERT_EQ(start({}, &err), 0) << err;
    testing::internal::CaptureStderr();
    video_close();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(overlay_test_calls().shutdown, 1);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    // The device stays for the process's end; the test's clean-up frees it.
    EXPECT_NE(g_vk.device, VK_NULL_HANDLE);
}

// A minimised window (extent 0) keeps the old swapchain; a surface that
// cannot be a copy target gives none.
TEST_F(VkStart, SurfaceEdges) {
    vktest::ValidationLog log;
    std::string err;
    ASSERT_EQ(start({}, &err), 0) << err;
    VkSwapchainKHR before = g_swap.swapchain;
    video_swapchain_test_edit_caps([](VkSurfaceCapabilitiesKHR *c) { c->currentExtent = {0, 0}; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_recreate_swapchain(), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_swap.swapchain, before);
    EXPECT_EQ(g_swap.width, 640u);
    EXPECT_EQ(err.find("video: swapchain "), std::string::npos) << err;
    video_swapchain_test_edit_caps(
        [](VkSurfaceCapabilitiesKHR *c) { c->supportedUsageFlags &= ~VK_IMAGE_USAGE_TRANSFER_DST_BIT; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_recreate_swapchain(), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "video: swapchain cannot be a copy target\n");
    EXPECT_EQ(g_swap.swapchain, before);
    // More images than the record holds: the new swapchain replaced the old
    // one, whose images are gone, so none are left on record.
    video_swapchain_test_edit_caps([](VkSurfaceCapabilitiesKHR *c) { c->minImageCount = 8; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_recreate_swapchain(), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "video: vkGetSwapchainImagesKHR(dev, swap, &sc_count, sc_images) failed (5)\n");
    EXPECT_EQ(g_swap.count, 0u);
    video_swapchain_test_edit_caps(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_recreate_swapchain(), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_swap.count, 4u) << err;
    EXPECT_EQ(log.new_text(), "");
}

std::atomic<int> g_creates{0};
std::atomic<int> g_create_answer{VK_SUCCESS};
// The first call answers g_create_answer, later ones go to the driver.
VkResult VKAPI_CALL create_once(VkDevice d, const VkSwapchainCreateInfoKHR *ci, const VkAllocationCallbacks *a,
                                VkSwapchainKHR *out) {
    if (g_creates.fetch_add(1) == 0 && g_create_answer.load() != VK_SUCCESS)
        return static_cast<VkResult>(g_create_answer.load());
    return vkCreateSwapchainKHR(d, ci, a, out);
}

// The window in use at the first swapchain: its surface again, one more
// try. Any other failure keeps the old swapchain.
TEST_F(VkStart, SwapchainCreationFailures) {
    vktest::ValidationLog log;
    g_creates = 0;
    g_create_answer = VK_ERROR_NATIVE_WINDOW_IN_USE_KHR;
    video_swapchain_test_set_create(create_once);
    std::string err;
    ASSERT_EQ(start({}, &err), 0) << err;
    EXPECT_EQ(g_creates.load(), 2);
    EXPECT_TRUE(has(err, "video: vkCreateSwapchainKHR: the window is in use (images 4 of 3-")) << err;
    EXPECT_TRUE(has(err, "): its surface again\n")) << err;
    EXPECT_TRUE(has(err, "video: swapchain 640x480, 4 images (at least 3), FIFO\n")) << err;
    VkSwapchainKHR before = g_swap.swapchain;
    g_creates = 0;
    g_create_answer = VK_ERROR_OUT_OF_HOST_MEMORY;
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_recreate_swapchain(), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "video: vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-1)\n");
    EXPECT_STREQ(g_video.vulkan_reason, "vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-1)");
    EXPECT_EQ(g_swap.swapchain, before);
    video_swapchain_test_set_create(nullptr);
    EXPECT_EQ(log.new_text(), "");
}

std::atomic<const char *> g_idle_activity{nullptr};
VkResult VKAPI_CALL idle_noting_activity(VkDevice d) {
    g_idle_activity = g_activity[0].text.load();
    return vkDeviceWaitIdle(d);
}

// A start that fails after its device was made (the first swapchain is
// refused) leaves no device beside the OpenGL presenter that follows: the
// teardown destroys what was made on it, the device and the instance (the
// validation layer names any object left on a destroyed device, and a live
// device at the instance's end), and lavapipe's threads for it end.
TEST_F(VkStart, AStartFailingAfterTheDeviceDestroysTheDeviceAndTheInstance) {
    vktest::ValidationLog log;
    long threads_before = kdtest::proc_status_kib("Threads");
    g_creates = 0;
    g_create_answer = VK_ERROR_OUT_OF_HOST_MEMORY;
    video_swapchain_test_set_create(create_once);
    std::string err;
    ASSERT_EQ(start({}, &err), -1) << err;
    EXPECT_TRUE(has(err, "video: vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-1)\n")) << err;
    ASSERT_NE(g_vk.device, VK_NULL_HANDLE);
    long threads_started = kdtest::proc_status_kib("Threads");
    video_swapchain_test_set_create(nullptr);
    // The teardown's device wait is named, for the watchdog's report.
    g_idle_activity = nullptr;
    video_queue_test_set_functions(nullptr, idle_noting_activity);
    testing::internal::CaptureStderr();
    video_vulkan_teardown();
    err = testing::internal::GetCapturedStderr();
    video_queue_test_set_functions(nullptr, nullptr);
    EXPECT_EQ(err, "");
    ASSERT_NE(g_idle_activity.load(), nullptr);
    EXPECT_STREQ(g_idle_activity.load(), "waiting for the GPU before closing Vulkan");
    EXPECT_EQ(g_vk.device, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk.instance, VK_NULL_HANDLE);
    EXPECT_EQ(video_window(), nullptr);
    EXPECT_EQ(vk_push_test_layout_count(), 0);
    EXPECT_EQ(vk_render_pass_test_count(), 0u);
    // Lavapipe's device runs threads of its own; they end with it.
    long threads_after = kdtest::proc_status_kib("Threads");
    EXPECT_GT(threads_started, threads_before);
    EXPECT_LE(threads_after, threads_before);
    EXPECT_EQ(log.new_text(), "");
    // A second start on the same process runs as the first.
    ASSERT_EQ(start({}, &err), 0) << err;
    EXPECT_EQ(log.new_text(), "");
}

TEST_F(VkStart, NoVulkanAndTeardown) {
    std::string err;
    EXPECT_EQ(start({{"TRV_NO_VULKAN", "1"}}, &err), -1);
    EXPECT_STREQ(g_video.vulkan_reason, "TRV_NO_VULKAN=1");
    EXPECT_EQ(video_window(), nullptr);
    env_switch_test_clear();
    // A start that fails after the instance (a zero-size window is refused by
    // nothing, so ask for a device that cannot exist through the mode row):
    // teardown leaves no window, surface or instance.
    ASSERT_EQ(start({{"TRV_NO_VULKAN", "13"}}, &err, 1), 1) << err;
    EXPECT_NE(video_window(), nullptr);
    video_vulkan_teardown();
    EXPECT_EQ(video_window(), nullptr);
    EXPECT_EQ(g_vk.instance, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk.surface, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk_facts.renderer_allowed, 0);
}

} // namespace
