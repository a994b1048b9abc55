// What the Vulkan presenter needs of the settings overlay's Vulkan side
// (a stand-in in overlay_stub.cpp until the overlay lands).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// render_pass: the presenter format's pass in the Vulkan 1.1 mode, else null.
void overlay_init_vulkan(VkInstance instance, VkPhysicalDevice physical, VkDevice device, uint32_t family,
                         VkQueue queue, VkFormat format, uint32_t image_count, VkRenderPass render_pass);
void overlay_draw_vulkan(VkCommandBuffer cmd, int width, int height);

// Tests: the stand-in's record of its last start.
struct OverlayVulkanCalls {
    int inits = 0, draws = 0;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t image_count = 0;
    VkRenderPass render_pass = VK_NULL_HANDLE;
};
OverlayVulkanCalls overlay_test_vulkan_calls();
void overlay_test_vulkan_reset();
