// Stand-in for the overlay's Vulkan side: it records how it was started and
// draws nothing.
#include "video/overlay_vulkan.h"

namespace {
OverlayVulkanCalls s_calls; // main thread only
}

void overlay_init_vulkan(VkInstance, VkPhysicalDevice, VkDevice device, uint32_t family, VkQueue queue,
                         VkFormat format, uint32_t image_count, VkRenderPass render_pass) {
    ++s_calls.inits;
    s_calls.device = device;
    s_calls.family = family;
    s_calls.queue = queue;
    s_calls.format = format;
    s_calls.image_count = image_count;
    s_calls.render_pass = render_pass;
}
void overlay_draw_vulkan(VkCommandBuffer, int, int) { ++s_calls.draws; }
OverlayVulkanCalls overlay_test_vulkan_calls() { return s_calls; }
void overlay_test_vulkan_reset() { s_calls = OverlayVulkanCalls{}; }
