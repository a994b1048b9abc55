// Vulkan helpers shared by the presenter and the PICA renderer: descriptor
// pushes (or sets standing in for them), the render-pass and framebuffer
// caches of the render-pass mode, and what the GPU-lost report needs.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// ---- Descriptor pushes ----

// One batch's descriptor pools, used only without push descriptors: a set is
// taken from the newest pool and a bigger pool is added when it runs dry.
struct VkPushFramePools {
    static constexpr uint32_t kMaxPools = 16;
    VkDescriptorPool pools[kMaxPools] = {};
    uint32_t count = 0;
};

// use_push: take vkCmdPushDescriptorSetKHR from the device (its extension is
// enabled); otherwise descriptor sets stand in, with a line saying so.
void vk_push_init(VkDevice device, int use_push);
int vk_push_available();
// At most 16 pairs; the set layout is what a stand-in set is made from.
void vk_push_register_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout);
// Before the layout is destroyed: its pair goes, the others stay.
void vk_push_unregister_layout(VkPipelineLayout layout);
// Before the device goes: forgets it and the registered layouts (a later
// device's layouts may come back with the same handle values).
void vk_push_forget();
void vk_push_descriptors(VkPushFramePools *pools, VkCommandBuffer cmd, VkPipelineBindPoint bind_point,
                         VkPipelineLayout layout, uint32_t set, uint32_t count, const VkWriteDescriptorSet *writes);
// Before the batch's command buffer is recorded again: its sets are free.
void vk_push_frame_reset(VkPushFramePools *pools);

// ---- Render passes and framebuffers (the Vulkan 1.1 mode) ----

// Load kinds are VkAttachmentLoadOp values, store kinds VkAttachmentStoreOp
// values. The renderer's images stay in GENERAL; the presenter's passes run
// on images it has just moved to the colour-attachment layout, so the layout
// the pass expects is part of the key. At most 32 passes; null on failure.
VkRenderPass vk_render_pass_get(VkFormat color, VkSampleCountFlagBits samples, int color_load, VkFormat depth,
                                int stencil, int depth_load, int depth_store,
                                VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL);

void vk_framebuffer_set_device(VkDevice device);
// Before the device goes: destroys the cached passes and framebuffers made on
// it and empties the cache.
void vk_render_pass_release_all(VkDevice device);
// Begins the render pass on cmd over the whole extent (height << 32 | width)
// with the cached framebuffer of these views, made on first use. clear holds
// the colour's and, with a depth view, the depth's clear values (may be null).
// 0, or -1 when no framebuffer could be made (nothing was begun).
int vk_framebuffer_get(VkCommandBuffer cmd, VkRenderPass pass, VkImageView color, VkImageView depth,
                       uint64_t extent, const VkClearValue *clear);
// Before the view is destroyed: the framebuffers that use it go first.
void vk_framebuffer_forget_view(VkImageView view);

// ---- Diagnostics and the GPU-lost report ----

void vk_diag_check_extensions(const VkExtensionProperties *extensions, uint32_t count, int *fault,
                              int *checkpoints);
void vk_diag_init(VkDevice device, VkQueue queue, int fault, int checkpoints);
// Writes a 32-bit checkpoint marker into a command buffer; null unless the
// checkpoint extension is on. Marker kinds in the high byte.
using VkDiagMarkerFn = void (*)(VkCommandBuffer cmd, uint32_t marker);
VkDiagMarkerFn vk_diag_marker();
constexpr uint32_t kDiagUploadBegun = 0x1000000, kDiagDrawBegun = 0x2000000, kDiagBatchEnded = 0x4000000,
                   kDiagCopyWriteback = 0x5000000, kDiagScreenReadback = 0x6000000;
// Remembers a render target for the report (the last 64, only with
// checkpoints on).
void vk_diag_note_target(uint32_t pass_id, uint32_t color_address, uint32_t width, uint32_t height,
                         uint32_t format, uint32_t depth_address, uint32_t factor);
// Once per run: what the GPU was doing when `seen_by` saw it lost.
void vk_report_device_lost(const char *seen_by);
