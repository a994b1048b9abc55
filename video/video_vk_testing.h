// What tests may reach of the Vulkan presenter.
#pragma once

#include "video/video_vk_internal.h"

// video_vulkan_init runs for real again (video_test_set_vulkan_answer made it
// answer instead).
void video_vk_test_clear_answer();

// In place of the renderer's kept screen images.
using VideoScreenSourceFn = int (*)(uint32_t address, VkImageView *view, int *width, int *height);
void video_vk_test_set_screen_source(VideoScreenSourceFn fn);

// A windowless lavapipe device registered as the presenter's device, for the
// renderer's and the passes' tests, with chosen facts. 0, or -1 (no device:
// the caller skips).
struct VkTestDeviceChoice {
    int vulkan11 = 0;           // the 1.1 mode with render passes
    int pipeline_libraries = 0; // enable them when offered
    int push_descriptors = 1;
};
int video_vk_test_register_device(const VkTestDeviceChoice &choice);
// Makes the presenter's command pool, buffer, fence, sampler, layouts and the
// pipelines scale_rgba, easu and scale for format; 0 or -1.
int video_vk_test_make_presenter(VkFormat format);
// Destroys what the test device and presenter made, and clears the records.
void video_vk_test_unregister_device();
// Destroys everything a real start made (device and instance too), closes the
// window and clears the records: the next test starts from nothing.
void video_vk_test_destroy_all();

// The frame's fence wait, acquisition, submissions and present as a test
// chooses: called with the call and the driver's answer (VK_SUCCESS before
// the calls other than the present), it returns the answer to use. A failing
// answer for those stands in for the call; VK_SUBOPTIMAL_KHR for the
// acquisition takes a real image. kFrameCallSubmitInstead is the submission
// that takes the place of a failed frame's.
enum VkFrameCall {
    kFrameCallFenceWait = 0,
    kFrameCallAcquire,
    kFrameCallPresent,
    kFrameCallSubmit,
    kFrameCallSubmitInstead
};
using VkFrameResultFn = VkResult (*)(VkFrameCall call, VkResult driver);
void video_vk_test_set_frame_results(VkFrameResultFn fn);
// Releases the frame's own images and buffers and forgets its state.
void video_vk_test_reset_frame();
// As an acquisition answering VK_ERROR_SURFACE_LOST_KHR would.
void video_vk_test_surface_lost();
// One present's hold (seconds) through the smoothing and its lines.
void video_vk_test_note_hold(double hold);
