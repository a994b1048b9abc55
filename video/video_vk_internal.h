// The Vulkan presenter's own state and the pure decisions its start and its
// swapchain are made of. Main thread only, except where marked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "renderers/vk/vk_utils.h"
#include "video/video_vk.h"

// ---- Pure decisions over plain records ----

// What the start learns of one physical device.
struct VkDeviceRecord {
    char name[256];
    VkPhysicalDeviceType type;
    uint32_t api_version, vendor_id, driver_version;
    int family;         // first graphics family that can present; -1 none
    uint32_t driver_id; // from the driver properties; 0 when not asked or not said
    uint64_t device_local_bytes;
    uint64_t host_visible_local_heap; // largest heap behind a device-local, host-visible type; 0 none
};

// The chosen index, or -1 ("no Vulkan device can present" written). Lists
// every device when there are two or more. override_text: TRV_VK_DEVICE.
int video_choose_device(const VkDeviceRecord *devices, uint32_t count, const char *override_text);
// VkDriverId, with ARM and Qualcomm known by vendor when the driver says nothing.
uint32_t video_driver_id(const VkDeviceRecord &device);
void video_driver_version_text(uint32_t vendor, uint32_t version, char *out, size_t size);
// ", Resizable BAR on (...)" and the others; "" for a GPU that is not discrete.
void video_bar_suffix(const VkDeviceRecord &device, char *out, size_t size);
void video_device_summary(const VkDeviceRecord &device, char *out, size_t size);

struct VkModeInput {
    uint32_t device_api, instance_api;
    int features2_found, dynamic_rendering, demote;
    int vk11_forced;     // TRV_VK11=1
    int no_vulkan_13;    // TRV_NO_VULKAN=13
    int fallback;        // renderer "auto"
    int push_offered;
};
struct VkModeDecision {
    int vk13_mode, render_pass_mode, renderer_allowed;
    int try_opengl; // result 1 of the start
    char line[320]; // the decision's log line, "" for the 1.3 mode
    char reason[64];
};
VkModeDecision video_decide_mode(const VkModeInput &in);

// kind texts: "yes", "no (TRV_VK_GPL=0)" ...; gpl_env: -1 unset, else its number.
int video_choose_pipeline_libraries(int both_offered, int feature, int fast_linking, long long gpl_env,
                                    uint32_t driver_id, const char **text);

struct SurfaceChoice {
    VkFormat format;
    VkColorSpaceKHR color_space;
    VkFormat hdr10, scrgb; // VK_FORMAT_UNDEFINED when not offered
};
SurfaceChoice video_pick_surface_formats(const VkSurfaceFormatKHR *formats, uint32_t count);
// The UNORM twin of an sRGB swapchain format.
VkFormat video_presenter_format_of(VkFormat format);
bool video_format_is_bgr(VkFormat format);
int video_hdr_available(int colorspace_ext, const SurfaceChoice &s, int render_pass_mode);
VkPresentModeKHR video_choose_present_mode(bool vsync, int frame_rate, int refresh, const VkPresentModeKHR *modes,
                                           uint32_t count);
// Each eye's size for a stereo mode; *halved when mode 2 took half the height.
void video_eye_size(int stereo_mode, uint32_t width, uint32_t height, uint32_t *eye_width, uint32_t *eye_height,
                    int *halved);
const char *video_present_mode_name(VkPresentModeKHR mode);
// The swapchain's HDR metadata: BT.2020 primaries, D65 white, the peak as the
// highest and content levels, the paper white as the frame average.
VkHdrMetadataEXT video_hdr_metadata(float peak, float paper);

// ---- The presenter's objects ----

struct VideoPresenter {
    VkFormat format = VK_FORMAT_UNDEFINED; // presenter colour format
    PresenterImage screen[2] = {};         // CPU top and bottom screens
    VkBuffer upload = VK_NULL_HANDLE;
    VkDeviceMemory upload_memory = VK_NULL_HANDLE;
    uint8_t *upload_ptr = nullptr;
    VkSampler linear = VK_NULL_HANDLE;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE, dsl_hdr = VK_NULL_HANDLE;
    VkPipelineLayout play = VK_NULL_HANDLE, play_kd = VK_NULL_HANDLE, play_hdr = VK_NULL_HANDLE;
    VkPipeline scale = VK_NULL_HANDLE, easu = VK_NULL_HANDLE, rcas = VK_NULL_HANDLE, scale_rgba = VK_NULL_HANDLE,
               quad = VK_NULL_HANDLE, quad_accumulate = VK_NULL_HANDLE, scale_accumulate = VK_NULL_HANDLE;
    // scale with its filter fixed (by the shader's filter number 0..4; null
    // where none was made): the screens' draws.
    VkPipeline scale_filtered[5] = {};
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkSemaphore sem_acquire = VK_NULL_HANDLE;
    VkSemaphore sem_done[8] = {};
    VkFence fence = VK_NULL_HANDLE;
    VkPushFramePools pools;
    // Pass blocks.
    PresenterImage gpu_screen[3] = {};
    PresenterImage fsr[3] = {};
    PresenterImage sheets[5] = {};
    VkBuffer sheet_stage[5] = {};
    VkDeviceMemory sheet_stage_memory[5] = {};
    uint32_t sheet_version[5] = {};
    int overlay_started = 0;
};
extern VideoPresenter g_presenter;

constexpr VkDeviceSize kUploadBytes = 1029120;
constexpr VkDeviceSize kUploadBottom = 384000, kUploadNotice = 691200;

struct VideoSwapchain {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkColorSpaceKHR color_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    uint32_t width = 0, height = 0, count = 0;
    VkImage images[8] = {};
    VkImageView views[8] = {};
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    int swapchain_bgr = 0;
    int remade = 1;
    int hdr_available = 0;
    int hdr_output = 0;
    float display_peak = 0, display_paper = 0; // the levels last handed on; 0 before the first check
    int stereo_prev = -1;
    uint32_t eye_width = 0, eye_height = 0;
    PresenterImage picture = {}, eye = {}, interface = {};
    VkPipeline hdr_pipeline = VK_NULL_HANDLE;
    VkFormat hdr_pipeline_format = VK_FORMAT_UNDEFINED;
    // CPU path.
    VkBuffer stage = VK_NULL_HANDLE;
    VkDeviceMemory stage_memory = VK_NULL_HANDLE;
    uint8_t *stage_ptr = nullptr;
};
extern VideoSwapchain g_swap;
// Read by the GX thread's VBlank (stereo depth), so an atomic.
extern std::atomic<int> g_stereo_mode;

// Writes "video: %s failed (%d)" and leaves "%s failed (%d)" as the reason.
void video_vk_fail(const char *call, VkResult r);
// A buffer in host-visible, host-coherent memory, mapped. calls name the four
// steps in a failure's message (null: no message). 0 or -1; a failure frees
// what was made.
struct HostBufferCalls {
    const char *create, *allocate, *bind, *map;
};
int video_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, const HostBufferCalls *calls, VkBuffer *buffer,
                      VkDeviceMemory *memory, uint8_t **mapped);
void video_host_buffer_free(VkBuffer *buffer, VkDeviceMemory *memory, uint8_t **mapped);
// Destroys the presenter's objects and the swapchain's views and staging
// (not the swapchain, the device or the instance); the device is idle.
void video_vk_destroy_objects();
// Zeroes the presenter, swapchain and device records and the facts.
void video_vk_clear_state();

// A barrier on the presenter's command buffer: all commands on both sides,
// colour aspect, one level and layer, access masks from the layouts.
void video_image_barrier(VkImage image, VkImageLayout from, VkImageLayout to);

// ---- Test seams ----
using VkSubmitFn = VkResult (*)(VkQueue, uint32_t, const VkSubmitInfo *, VkFence);
using VkWaitIdleFn = VkResult (*)(VkDevice);
void video_queue_test_set_functions(VkSubmitFn submit, VkWaitIdleFn wait_idle);
// Forgets the once-per-run flags, counters, statistics and TRV_GX_SUBMIT_WAIT.
void video_queue_test_reset();
uint32_t video_queue_test_held_count();
// present_holds_queue as the GX thread reads it.
bool video_queue_test_holds();
// The 1 ms sleeps of the waits' retries since the last reset.
uint32_t video_device_wait_test_sleeps();

// Changes what the surface reports before the swapchain is made (null: as is).
using VkSurfaceCapsEditFn = void (*)(VkSurfaceCapabilitiesKHR *caps);
void video_swapchain_test_edit_caps(VkSurfaceCapsEditFn fn);
// In place of vkCreateSwapchainKHR (null: the driver's).
void video_swapchain_test_set_create(PFN_vkCreateSwapchainKHR fn);
