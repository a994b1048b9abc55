// The Vulkan presenter: device, swapchain, the queue it shares with the PICA
// renderer, and the blocks each frame is recorded from. Presentation and the
// renderer's start call it; the GX worker only submits and waits.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct SDL_Window;

// One process-wide record, written by video_vulkan_init, cleared by
// video_vulkan_teardown.
struct VideoVulkanDevice {
    VkInstance instance;
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;
    VkSurfaceKHR surface;
    SDL_Window *window;
};
extern VideoVulkanDevice g_vk;

// Written once by the start, read-only afterwards (the renderer reads them on
// the GX worker after its own start, which the main thread runs).
struct VideoVulkanFacts {
    int vk13_mode, render_pass_mode, renderer_allowed, gpu_presenter;
    int colorspace_ext, hdr_metadata_ext, store_op_none, pipeline_libraries;
    uint32_t driver_id;
    int push_descriptors;
};
extern VideoVulkanFacts g_vk_facts;

// An image the presenter owns; all zero is none.
struct PresenterImage {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    int32_t width, height;
    int32_t format;
};

// 0, or -1 with the message and the reason written.
int vk_image_create(PresenterImage *image, int width, int height, VkFormat format, VkImageUsageFlags usage);
void vk_image_release(PresenterImage *image);
// kind 0: alpha blend keeping the source alpha; 1: accumulating alpha; 2: none.
// fragment_constant, when not -1, is the fragment stage's specialisation
// constant 0 (an int).
VkPipeline video_build_pipeline(const uint32_t *vertex, size_t vertex_size, const uint32_t *fragment,
                                size_t fragment_size, VkFormat format, VkPipelineLayout layout, int blend_kind,
                                int fragment_constant = -1);

// The first memory type of the device allowed by bits with all of flags; -1 none.
int video_memory_type(uint32_t bits, VkMemoryPropertyFlags flags);

// 0, or -1 when there is no device or the renderer may not use it.
int video_vulkan_device(VkPhysicalDevice *physical, VkDevice *device, VkQueue *queue, uint32_t *family);

// ---- Swapchain ----
void video_surface_formats(VkFormat *format, VkColorSpaceKHR *color_space, VkFormat *hdr10, VkFormat *scrgb);
void video_check_hdr();
VkPresentModeKHR video_present_mode();
int video_make_swapchain();
int video_recreate_swapchain();

// ---- The shared queue ----
// The GX worker's vkQueueSubmit; count <= 2 while presenting holds the queue
// may be parked and submitted by the holder.
VkResult video_gx_submit(uint32_t count, const VkCommandBuffer *buffers, VkFence fence);
// Caller holds the queue mutex and the held-submission mutex.
void video_queue_submit_held();
void video_queue_lock();
void video_queue_unlock();
bool video_queue_fence_held(VkFence fence);
void video_queue_flush_fence(VkFence fence);
void video_device_wait();
// The retrying wait every Vulkan wait shares, the presenter's and the
// renderer's: VK_TIMEOUT and -3 are asked again (one "waiting again" line in a
// run), VK_INCOMPLETE after its failure line; from the 1001st retry, and for
// VK_INCOMPLETE always, each retry sleeps 1 ms. Other failures are written
// (five lines in a run, all waits together) and returned, VK_ERROR_DEVICE_LOST
// with the GPU-lost report. name is the call's name in the lines.
using VideoWaitTry = VkResult (*)(void *context);
VkResult video_wait_retrying(const char *name, VideoWaitTry attempt, void *context);
// Tests only, the renderer's included: in place of the retries' sleep (null:
// a real one; the sleeps are counted either way), and the "waiting again"
// line and the five failure lines armed again.
using VideoWaitSleepFn = void (*)(int64_t ns);
void video_wait_test_set_sleep(VideoWaitSleepFn fn);
void video_wait_test_reset();
// Presentation's side: take the queue (held work first), give it back (held
// work again). The main thread sets present_holds_queue each frame.
void video_present_take_queue();
void video_present_give_queue();
void video_set_present_holds_queue(bool on);
// The GX thread's held count and queue-wait seconds since the last call.
void video_queue_take_stats(uint32_t *held, double *wait_s);

// ---- Presenter passes ----
void video_draw_pass(VkPipeline pipeline, VkImageView view, int tex_width, int tex_height, VkImageLayout layout,
                     int rotate, int target_width, int target_height, float x, float y, float w, float h, int shown,
                     int filter, int alpha, const float *extra, int colors);
// One 4-vertex draw with the presenter's sampler over view at binding 0 and
// the block as push constants, with the bound pipeline.
void video_draw_sampled(VkPipelineLayout layout, VkImageView view, VkImageLayout image_layout, const void *block,
                        uint32_t size);
void video_begin_pass(VkImageView view, VkFormat format, int width, int height, VkAttachmentLoadOp load,
                      float clear_alpha);
void video_begin_image_pass(PresenterImage *image, VkAttachmentLoadOp load, float clear_alpha);
void video_end_pass();
void video_upload_image(PresenterImage *image, VkDeviceSize offset);
void video_copy_image(PresenterImage *dst, const PresenterImage *src, int first_column, int *valid);
PresenterImage *present_screen_from_gpu(int slot, uint32_t address, uint32_t format, int use_gpu, int screen_width);
struct ScreenRect;
void video_fsr_easu_pass(int slot, const PresenterImage *source, ScreenRect *rect);
PresenterImage *video_gui_sheet_image(int sheet);
