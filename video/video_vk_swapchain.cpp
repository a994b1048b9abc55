// The presenter's swapchain: surface format and HDR, present mode, size, the
// images drawn into before a swapchain image, and its re-creation.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <cstdio>

#include "main/activity.h"
#include "main/settings.h"
#include "ui/overlay.h"
#include "video/shaders/embedded_shader.h"
#include "video/video.h"
#include "video/video_internal.h"
#include "video/video_vk_internal.h"

namespace {

VkSurfaceCapsEditFn s_edit_caps = nullptr; // tests only
PFN_vkCreateSwapchainKHR s_create = nullptr; // tests only

// Errors are negative and give an empty list. VK_INCOMPLETE is positive, so a surface with more
// than 64 formats is judged by the 64 that were read.
void read_formats(SurfaceChoice *out) {
    uint32_t n = 64;
    VkSurfaceFormatKHR formats[64];
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.physical, g_vk.surface, &n, formats) < 0)
        n = 0;
    *out = video_pick_surface_formats(formats, n);
}

// The HDR levels in force: the settings' own when above 0, else the display's.
void hdr_levels(float *peak, float *paper, bool *display) {
    // Each level falls back by itself, but display is true only when both do. Settings of 0 and
    // 250 give the display's peak, a paper white of 250 and display false.
    float sp = 0, sw = 0;
    settings_hdr(&sp, &sw);
    *display = sp <= 0 && sw <= 0;
    *peak = sp > 0 ? sp : g_video_settings.hdr_peak.load(std::memory_order_relaxed);
    *paper = sw > 0 ? sw : g_video_settings.hdr_paper.load(std::memory_order_relaxed);
}

// Goes through all 8 slots and not g_swap.count, which already belongs to the new swapchain when
// video_make_swapchain calls this. Cleared slots make a second call harmless.
void destroy_views() {
    for (uint32_t i = 0; i < 8; ++i) {
        if (!g_swap.views[i])
            continue;
        // Must come before the destruction, while the handle still names this view.
        if (g_vk_facts.render_pass_mode)
            vk_framebuffer_forget_view(g_swap.views[i]);
        vkDestroyImageView(g_vk.device, g_swap.views[i], nullptr);
        g_swap.views[i] = VK_NULL_HANDLE;
    }
}

// Reports the failed call and gives the -1 that the steps below return, so each can fail in one
// statement.
int fail(const char *call, VkResult r) {
    video_vk_fail(call, r);
    return -1;
}

// The first supported mode in this order wins: a surface offering pre-multiplied and inherit gets
// pre-multiplied. Opaque is also the answer when none of the four bits is set.
VkCompositeAlphaFlagBitsKHR composite_alpha(VkCompositeAlphaFlagsKHR supported) {
    const VkCompositeAlphaFlagBitsKHR order[] = {
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
        VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR};
    for (VkCompositeAlphaFlagBitsKHR a : order)
        if (supported & a)
            return a;
    return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

// Makes the mapped buffer that pictures are copied from when the GPU presenter is off. It holds 4
// bytes a pixel, so 1280x720 takes 3,686,400 bytes.
int make_cpu_stage() {
    static const HostBufferCalls calls = {"vkCreateBuffer(dev, &bi, NULL, &stage)",
                                          "vkAllocateMemory(dev, &mai, NULL, &stage_mem)",
                                          "vkBindBufferMemory(dev, stage, stage_mem, 0)",
                                          "vkMapMemory(dev, stage_mem, 0, stage_size, 0, (void **)&stage_ptr)"};
    VideoSwapchain &s = g_swap;
    // The old buffer has the old window's size, so it is freed and not reused.
    video_host_buffer_free(&s.stage, &s.stage_memory, &s.stage_ptr);
    // The cast comes first so that the whole product is computed in 64 bits.
    VkDeviceSize size = static_cast<VkDeviceSize>(s.width) * s.height * 4;
    return video_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &calls, &s.stage, &s.stage_memory,
                             &s.stage_ptr);
}

// Does nothing unless the extension is on and its function was found. It reads g_swap.swapchain,
// so the new handle must be stored there first.
void set_hdr_metadata(float peak, float paper) {
    auto set = reinterpret_cast<PFN_vkSetHdrMetadataEXT>(vkGetDeviceProcAddr(g_vk.device, "vkSetHdrMetadataEXT"));
    if (!g_vk_facts.hdr_metadata_ext || !set)
        return;
    VkHdrMetadataEXT md = video_hdr_metadata(peak, paper);
    set(g_vk.device, 1, &g_swap.swapchain, &md);
}

} // namespace

void video_surface_formats(VkFormat *format, VkColorSpaceKHR *color_space, VkFormat *hdr10, VkFormat *scrgb) {
    SurfaceChoice s;
    read_formats(&s);
    *format = s.format;
    *color_space = s.color_space;
    *hdr10 = s.hdr10;
    *scrgb = s.scrgb;
}

void video_check_hdr() {
    SurfaceChoice s;
    read_formats(&s);
    int available = video_hdr_available(g_vk_facts.colorspace_ext, s, g_vk_facts.render_pass_mode);
    // With the same availability and levels already stored there is nothing to announce, so
    // repeated calls neither print nor touch the overlay.
    if (available == g_swap.hdr_available && g_swap.display_peak == 1000.0f && g_swap.display_paper == 200.0f)
        return;
    std::fprintf(stderr,
                 "video: HDR %s (display peak %.0f nits, SDR white %.0f nits; swapchain HDR10 %s, scRGB %s)\n",
                 available ? "possible" : "not available", 1000.0, 200.0,
                 s.hdr10 != VK_FORMAT_UNDEFINED ? "yes" : "no", s.scrgb != VK_FORMAT_UNDEFINED ? "yes" : "no");
    g_swap.hdr_available = available;
    g_swap.display_peak = 1000.0f;
    g_swap.display_paper = 200.0f;
    // hdr_levels reads these two whenever the settings leave a level at 0.
    g_video_settings.hdr_peak.store(1000.0f, std::memory_order_relaxed);
    g_video_settings.hdr_paper.store(200.0f, std::memory_order_relaxed);
    overlay_set_hdr(available, 1000.0f, 200.0f);
}

// Chosen anew at each call from the current settings and display refresh. A failed query passes an
// empty list on, and at most 16 modes are looked at.
VkPresentModeKHR video_present_mode() {
    bool vsync = g_video_settings.vsync.load(std::memory_order_relaxed);
    int fps = g_video_settings.frame_rate.load(std::memory_order_relaxed);
    uint32_t n = 16;
    VkPresentModeKHR modes[16];
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.physical, g_vk.surface, &n, modes) < 0)
        n = 0;
    return video_choose_present_mode(vsync, fps, video_display_refresh(), modes, n);
}

namespace {

// Shared by the picture and interface images, which are drawn into, sampled and copied from. The
// second eye's image is made without the copy usage.
const VkImageUsageFlags kPictureUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

// Step 1: what the surface offers; it must take copies.
int read_caps(VkSurfaceCapabilitiesKHR *caps) {
    VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.physical, g_vk.surface, caps);
    if (r != VK_SUCCESS)
        return fail("vkGetPhysicalDeviceSurfaceCapabilitiesKHR(phys, surf, &caps)", r);
    // Runs before the check below, so a test can also take the copy usage away.
    if (s_edit_caps)
        s_edit_caps(caps);
    if (!(caps->supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        std::fprintf(stderr, "video: swapchain cannot be a copy target\n");
        std::snprintf(g_video.vulkan_reason, sizeof g_video.vulkan_reason, "swapchain cannot be a copy target");
        return -1;
    }
    return 0;
}

// The swapchain to be made.
struct SwapchainPlan {
    VkFormat format;
    VkColorSpaceKHR color_space;
    int hdr_output; // 0 off, 1 HDR10, 2 scRGB
    VkExtent2D extent;
    uint32_t count;
    VkPresentModeKHR mode;
};

// Step 2: the format, HDR10 or scRGB when HDR output is wanted and offered.
void choose_format(SwapchainPlan *plan) {
    const VideoVulkanFacts &f = g_vk_facts;
    SurfaceChoice sc;
    read_formats(&sc);
    plan->format = sc.format;
    plan->color_space = sc.color_space;
    plan->hdr_output = 0;
    float sp = 0, sw = 0;
    // All four are needed: HDR on in the settings, availability of exactly 2, the GPU presenter
    // and vk13_mode. Should one be missing, hdr_output stays 0.
    if (settings_hdr(&sp, &sw) && g_swap.hdr_available == 2 && f.gpu_presenter && f.vk13_mode) {
        if (sc.hdr10 != VK_FORMAT_UNDEFINED) {
            plan->hdr_output = 1, plan->format = sc.hdr10;
            plan->color_space = VK_COLOR_SPACE_HDR10_ST2084_EXT;
        } else if (sc.scrgb != VK_FORMAT_UNDEFINED) {
            // scRGB is linear and goes above 1.0 for highlights, which takes a floating-point
            // format.
            plan->hdr_output = 2, plan->format = VK_FORMAT_R16G16B16A16_SFLOAT;
            plan->color_space = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
        }
    }
}

// Step 3: the surface's extent, or the drawable size when it leaves it open.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR &caps) {
    VkExtent2D extent = caps.currentExtent;
    // Vulkan's special value for a surface whose size follows the swapchain, so the window has to
    // be asked.
    if (extent.width == 0xFFFFFFFFu) {
        int w = 0, h = 0;
        SDL_Vulkan_GetDrawableSize(g_vk.window, &w, &h);
        // Sizes below zero become 0, which video_make_swapchain treats as a minimised window.
        extent = {static_cast<uint32_t>(w > 0 ? w : 0), static_cast<uint32_t>(h > 0 ? h : 0)};
    }
    return extent;
}

// Step 4: the swapchain made in place of the old one, once more on a new
// surface when the window is in use; 0, or -1 with the old one kept.
int create(const VkSurfaceCapabilitiesKHR &caps, const SwapchainPlan &plan, VkSwapchainKHR *made) {
    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.minImageCount = plan.count;
    ci.imageFormat = plan.format;
    ci.imageColorSpace = plan.color_space;
    ci.imageExtent = plan.extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = composite_alpha(caps.supportedCompositeAlpha);
    ci.presentMode = plan.mode;
    ci.clipped = VK_TRUE;
    VkSwapchainKHR old = g_swap.swapchain;
    for (int attempt = 0;; ++attempt) {
        // Set inside the loop because a second attempt has a new surface.
        ci.surface = g_vk.surface;
        ci.oldSwapchain = old;
        VkResult r = (s_create ? s_create : vkCreateSwapchainKHR)(g_vk.device, &ci, nullptr, made);
        if (r == VK_SUCCESS)
            break;
        *made = VK_NULL_HANDLE;
        // Only the first attempt, without an old swapchain, may go on to the retry. A surface must
        // not be destroyed while a swapchain made from it exists, so with an old one this is a
        // plain failure.
        if (r != VK_ERROR_NATIVE_WINDOW_IN_USE_KHR || old != VK_NULL_HANDLE || attempt != 0)
            return fail("vkCreateSwapchainKHR(dev, &ci, NULL, &swap)", r);
        std::fprintf(stderr,
                     "video: vkCreateSwapchainKHR: the window is in use (images %u of %u-%u, %ux%u, format %d, "
                     "color space %d, usage %#x of %#x, transform %#x of %#x, alpha %#x, present mode %d): its "
                     "surface again\n",
                     plan.count, caps.minImageCount, caps.maxImageCount, plan.extent.width, plan.extent.height,
                     static_cast<int>(plan.format), static_cast<int>(plan.color_space),
                     static_cast<unsigned>(ci.imageUsage), static_cast<unsigned>(caps.supportedUsageFlags),
                     static_cast<unsigned>(caps.currentTransform), static_cast<unsigned>(caps.supportedTransforms),
                     static_cast<unsigned>(ci.compositeAlpha), static_cast<int>(plan.mode));
        vkDestroySurfaceKHR(g_vk.instance, g_vk.surface, nullptr);
        g_vk.surface = VK_NULL_HANDLE;
        if (!SDL_Vulkan_CreateSurface(g_vk.window, g_vk.instance, &g_vk.surface)) {
            // Leaves no stale handle behind, as the earlier surface is already destroyed.
            g_vk.surface = VK_NULL_HANDLE;
            std::fprintf(stderr, "video: surface: %s\n", SDL_GetError());
            std::snprintf(g_video.vulkan_reason, sizeof g_video.vulkan_reason, "surface: %s", SDL_GetError());
            return -1;
        }
    }
    // Destroyed only after the new one exists, since the creation call was given it as
    // oldSwapchain.
    if (old)
        vkDestroySwapchainKHR(g_vk.device, old, nullptr);
    return 0;
}

// Step 5: the new swapchain's images (at most 8).
int take_images(VkSwapchainKHR made) {
    VideoSwapchain &s = g_swap;
    // The old images went with the old swapchain.
    s.count = 0;
    // The first call asks only for the number, so that too many images are refused before anything
    // is written to the array of 8.
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(g_vk.device, made, &n, nullptr);
    if (n > 8)
        return fail("vkGetSwapchainImagesKHR(dev, swap, &sc_count, sc_images)", VK_INCOMPLETE);
    VkResult r = vkGetSwapchainImagesKHR(g_vk.device, made, &n, s.images);
    if (r != VK_SUCCESS)
        return fail("vkGetSwapchainImagesKHR(dev, swap, &sc_count, sc_images)", r);
    // Set only after success; a failure above leaves the count at 0, and no loop then uses stale
    // images.
    s.count = n;
    return 0;
}

// Step 6: the swapchain's line.
void log_swapchain(const VkSurfaceCapabilitiesKHR &caps, int hdr_output, float peak, float paper, bool display) {
    const VideoSwapchain &s = g_swap;
    char hdr_text[128] = "";
    if (hdr_output)
        std::snprintf(hdr_text, sizeof hdr_text, ", HDR on (%s, highlights %.0f nits, paper white %.0f nits%s)",
                      hdr_output == 1 ? "HDR10" : "scRGB", static_cast<double>(peak), static_cast<double>(paper),
                      display ? ": the display's" : "");
    std::fprintf(stderr, "video: swapchain %ux%u, %u images (at least %u), %s%s\n", s.width, s.height, s.count,
                 caps.minImageCount, video_present_mode_name(s.present_mode), hdr_text);
}

// Step 8: the picture image, and the second eye's with stereo output; the
// stereo mode in use is published.
int make_eye_images(int *stereo_out) {
    VideoSwapchain &s = g_swap;
    // All three depend on the window size and are released before new ones are made. The GPU must
    // be done with them, which video_recreate_swapchain sees to by waiting first.
    vk_image_release(&s.picture);
    vk_image_release(&s.eye);
    vk_image_release(&s.interface);
    float depth = 0;
    int swap_eyes = 0;
    int stereo = g_vk_facts.renderer_allowed ? settings_stereo(&depth, &swap_eyes) : 0;
    // An unknown mode counts as off.
    if (stereo < 0 || stereo > 2)
        stereo = 0;
    int halved = 0;
    video_eye_size(stereo, s.width, s.height, &s.eye_width, &s.eye_height, &halved);
    VkFormat pf = g_presenter.format;
    int ew = static_cast<int>(s.eye_width), eh = static_cast<int>(s.eye_height);
    if (vk_image_create(&s.picture, ew, eh, pf, kPictureUsage) != 0)
        return -1;
    if (stereo) {
        if (vk_image_create(&s.eye, ew, eh, pf, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) !=
            0)
            return -1;
        std::fprintf(stderr, "video: stereoscopic 3D: side by side at %s width, each eye %ux%u%s\n",
                     stereo == 2 ? "half" : "full", s.eye_width, s.eye_height,
                     halved ? " (the window's picture at half size, in the middle of its half)" : "");
    } else if (s.stereo_prev > 0) {
        // Printed only on the change from on to off, as stereo_prev is 0 from then on.
        std::fprintf(stderr, "video: stereoscopic 3D off\n");
    }
    s.stereo_prev = stereo;
    // Reached only once the images exist, so a failed creation leaves the earlier mode published.
    g_stereo_mode.store(stereo, std::memory_order_relaxed);
    *stereo_out = stereo;
    return 0;
}

// Step 9: the interface image, a view per swapchain image and the output
// pipeline for this format (kept across re-creations at the same format).
int make_output_pass(int hdr_output) {
    VideoSwapchain &s = g_swap;
    if (vk_image_create(&s.interface, static_cast<int>(s.eye_width), static_cast<int>(s.eye_height),
                        g_presenter.format, kPictureUsage) != 0)
        return -1;
    // If one view fails, those already made stay in their slots and destroy_views removes them at
    // the next re-creation.
    for (uint32_t i = 0; i < s.count; ++i) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = s.images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = s.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkResult r = vkCreateImageView(g_vk.device, &vi, nullptr, &s.views[i]);
        if (r != VK_SUCCESS) {
            s.views[i] = VK_NULL_HANDLE;
            return fail("vkCreateImageView(dev, &vi, NULL, &sc_views[i])", r);
        }
    }
    // The pipeline depends on the swapchain's format and not on its size, so a resize alone keeps
    // it.
    if (s.hdr_pipeline && s.hdr_pipeline_format == s.format)
        return 0;
    if (s.hdr_pipeline)
        vkDestroyPipeline(g_vk.device, s.hdr_pipeline, nullptr);
    const EmbeddedShader *vs = video_shader("present.vert"), *fs = video_shader("hdr.frag");
    // A missing shader gives a null pipeline, handled below like a failed build.
    s.hdr_pipeline = vs && fs ? video_build_pipeline(reinterpret_cast<const uint32_t *>(vs->spirv), vs->spirv_size,
                                                      reinterpret_cast<const uint32_t *>(fs->spirv), fs->spirv_size,
                                                      s.format, g_presenter.play_hdr, 2)
                              : VK_NULL_HANDLE;
    // After a failure the pipeline is null, so the next call does not return early and tries the
    // build again.
    s.hdr_pipeline_format = s.hdr_pipeline ? s.format : VK_FORMAT_UNDEFINED;
    if (!s.hdr_pipeline) {
        std::fprintf(stderr, "video: %s pipeline failed\n", hdr_output ? "HDR" : "stereoscopic 3D");
        return -1;
    }
    return 0;
}

} // namespace

// Runs the numbered steps in order and returns 0 or -1. Nothing in g_swap changes until create has
// succeeded, so a failed query or a minimised window leaves the old description whole.
int video_make_swapchain() {
    VideoSwapchain &s = g_swap;
    VkSurfaceCapabilitiesKHR caps;
    if (read_caps(&caps) != 0)
        return -1;
    SwapchainPlan plan{};
    choose_format(&plan);
    plan.extent = choose_extent(caps);
    // A minimised window keeps the old swapchain.
    if (plan.extent.width == 0 || plan.extent.height == 0)
        return 0;
    // One image above the minimum, within the surface's limit; a maximum of 0 means no limit. A
    // minimum of 2 with maximum 0 gives 3, while a minimum and maximum of 3 stay at 3.
    plan.count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && plan.count > caps.maxImageCount)
        plan.count = caps.maxImageCount;
    plan.mode = video_present_mode();
    VkSwapchainKHR made = VK_NULL_HANDLE;
    if (create(caps, plan, &made) != 0)
        return -1;
    // Stored at once, because create has destroyed the old swapchain: even if a later step fails,
    // g_swap must name the one that exists.
    s.swapchain = made;
    s.format = plan.format;
    s.color_space = plan.color_space;
    s.width = plan.extent.width;
    s.height = plan.extent.height;
    s.present_mode = plan.mode;
    s.hdr_output = plan.hdr_output;
    if (take_images(made) != 0)
        return -1;
    float peak = 0, paper = 0;
    bool display = false;
    hdr_levels(&peak, &paper, &display);
    log_swapchain(caps, plan.hdr_output, peak, paper, display);
    // 7.
    s.swapchain_bgr = video_format_is_bgr(plan.format) ? 1 : 0;
    destroy_views();
    // Without the GPU presenter only the copy buffer is needed, and the eye images and output pass
    // are skipped.
    if (!g_vk_facts.gpu_presenter)
        return make_cpu_stage(); // 11.
    int stereo = 0;
    if (make_eye_images(&stereo) != 0)
        return -1;
    // Plain output needs neither the interface image nor the views and pipeline of the output
    // pass.
    if (!stereo && !plan.hdr_output)
        return 0;
    if (make_output_pass(plan.hdr_output) != 0)
        return -1;
    // 10.
    if (plan.hdr_output) {
        set_hdr_metadata(peak, paper);
        std::fprintf(stderr, "video: HDR output (%s)\n", plan.hdr_output == 1 ? "HDR10" : "scRGB");
    }
    return 0;
}

// Called with the queue free, since it takes the queue itself. The wait lets the GPU finish with
// the old images before they are replaced.
int video_recreate_swapchain() {
    const char *prev = activity_set(0, "remaking the swapchain");
    video_present_take_queue();
    video_device_wait();
    // Given back before the rebuild, so the GX thread can submit again while the swapchain is
    // made.
    video_present_give_queue();
    int r = video_make_swapchain();
    // Set whatever the result, so also after a failure or when a minimised window kept its old
    // swapchain.
    g_swap.remade = 1;
    activity_set(0, prev);
    return r;
}

// Null puts the normal behaviour back, here and in the setter below.
void video_swapchain_test_edit_caps(VkSurfaceCapsEditFn fn) { s_edit_caps = fn; }
void video_swapchain_test_set_create(PFN_vkCreateSwapchainKHR fn) { s_create = fn; }
