// Render passes and framebuffers for the Vulkan 1.1 mode, made on first use
// and kept for the run.
#include "renderers/vk/vk_utils.h"
#include "renderers/vk/vk_utils_testing.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// Makes render passes and framebuffers on demand, keeps them in one locked PassCache and begins
// passes on command buffers. vk_framebuffer_set_device must come first, since nothing can be
// created without a device. vk_render_pass_get then finds or builds a pass by its PassKey, and
// vk_framebuffer_get finds or builds the framebuffer for that pass and its views and begins the
// pass. vk_framebuffer_forget_view drops the framebuffers of a view that is going away, and
// vk_render_pass_release_all empties the cache and forgets the device.
struct PassKey {
    VkFormat color;
    VkSampleCountFlagBits samples;
    // The load and store operations are kept as plain ints and cast back to the Vulkan enums in
    // make_pass, so they must hold valid enum values.
    int color_load;
    VkFormat depth;
    int stencil, depth_load, depth_store;
    // The layout of the colour image only; the depth image is taken to be in GENERAL.
    VkImageLayout layout;
    // The defaulted comparison covers each member, so a field added to the key separates cached
    // passes without further work.
    bool operator==(const PassKey &) const = default;
};

// One cached framebuffer with the values that identify it. extent packs the width in the low 32
// bits and the height in the high 32: 400 x 240 is 0x000000F000000190. depth is null for a pass
// without a depth attachment.
struct Framebuffer {
    VkRenderPass pass;
    VkImageView color, depth;
    uint64_t extent;
    VkFramebuffer fb;
};

// Shared by the presenter and the renderer's worker.
struct PassCache {
    std::mutex lock;
    VkDevice device = VK_NULL_HANDLE;
    // keys[i] describes passes[i], and only the first count entries are valid.
    PassKey keys[32] = {};
    VkRenderPass passes[32] = {};
    uint32_t count = 0;
    std::vector<Framebuffer> framebuffers;
};
PassCache &cache() {
    static PassCache *c = new PassCache; // used by threads up to the exit
    return *c;
}

std::atomic<int> g_framebuffer_refusals{0};

// Called with the cache lock held. Gives null on failure and stores nothing itself.
VkRenderPass make_pass(VkDevice device, const PassKey &k) {
    VkAttachmentDescription att[2] = {};
    att[0].format = k.color;
    att[0].samples = k.samples;
    att[0].loadOp = static_cast<VkAttachmentLoadOp>(k.color_load);
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The same layout before and after means the pass changes no layout: the image must already be
    // in k.layout when the pass begins, and is still in it afterwards.
    att[0].initialLayout = k.layout;
    att[0].finalLayout = k.layout;
    VkAttachmentReference color_ref{0, k.layout};
    VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_GENERAL};
    uint32_t n = 1;
    if (k.depth != VK_FORMAT_UNDEFINED) {
        att[1].format = k.depth;
        att[1].samples = k.samples;
        att[1].loadOp = static_cast<VkAttachmentLoadOp>(k.depth_load);
        att[1].storeOp = static_cast<VkAttachmentStoreOp>(k.depth_store);
        // Stencil follows the depth operations when the key asks for it; otherwise its contents
        // are neither loaded nor kept.
        att[1].stencilLoadOp = k.stencil ? att[1].loadOp : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        att[1].stencilStoreOp = k.stencil ? att[1].storeOp : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        att[1].initialLayout = VK_IMAGE_LAYOUT_GENERAL;
        att[1].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        n = 2;
    }
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &color_ref;
    sub.pDepthStencilAttachment = n == 2 ? &depth_ref : nullptr;
    // Barriers outside the pass order everything; these keep the pass's own
    // accesses after and before them.
    VkSubpassDependency deps[2] = {};
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
    deps[0].srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    deps[0].dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // The copy keeps the access masks, so earlier writes are also made visible to reads and writes
    // after the pass; only the subpasses and stages are turned round.
    deps[1] = deps[0];
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkRenderPassCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    ci.attachmentCount = n;
    ci.pAttachments = att;
    ci.subpassCount = 1;
    ci.pSubpasses = &sub;
    ci.dependencyCount = 2;
    ci.pDependencies = deps;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(device, &ci, nullptr, &pass) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pass;
}

} // namespace

void vk_framebuffer_set_device(VkDevice device) {
    PassCache &c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    c.device = device;
}

VkRenderPass vk_render_pass_get(VkFormat color, VkSampleCountFlagBits samples, int color_load, VkFormat depth,
                                int stencil, int depth_load, int depth_store, VkImageLayout layout) {
    PassCache &c = cache();
    PassKey k{color, samples, color_load, depth, stencil ? 1 : 0, depth_load, depth_store, layout};
    // Without depth these fields mean nothing. Clearing them lets calls that differ only there
    // share one pass instead of filling several of the 32 places.
    if (depth == VK_FORMAT_UNDEFINED)
        k.stencil = k.depth_load = k.depth_store = 0;
    std::lock_guard<std::mutex> g(c.lock);
    for (uint32_t i = 0; i < c.count; ++i)
        if (c.keys[i] == k)
            return c.passes[i];
    // Nothing is evicted, since handles given out earlier may still be in use. A 33rd different
    // key therefore fails, as does any new key while no device is set.
    VkRenderPass pass = c.count < 32 && c.device != VK_NULL_HANDLE ? make_pass(c.device, k) : VK_NULL_HANDLE;
    if (pass == VK_NULL_HANDLE) {
        std::fprintf(stderr, "video: render pass creation failed\n");
        return VK_NULL_HANDLE;
    }
    // Only a pass that was made is entered, so a failed key is tried afresh at the next call.
    c.keys[c.count] = k;
    c.passes[c.count++] = pass;
    return pass;
}

int vk_framebuffer_get(VkCommandBuffer cmd, VkRenderPass pass, VkImageView color, VkImageView depth,
                       uint64_t extent, const VkClearValue *clear) {
    // The first check keeps the counter from falling at each normal call. The second decides
    // between threads racing for the last refusal: one sees 1 and refuses, the other sees 0 and
    // goes on, and the -1 left behind counts as none.
    if (g_framebuffer_refusals.load(std::memory_order_relaxed) > 0 &&
        g_framebuffer_refusals.fetch_sub(1, std::memory_order_relaxed) > 0)
        return -1;
    PassCache &c = cache();
    VkFramebuffer fb = VK_NULL_HANDLE;
    uint32_t width = static_cast<uint32_t>(extent & 0xFFFFFFFFu), height = static_cast<uint32_t>(extent >> 32);
    {
        std::lock_guard<std::mutex> g(c.lock);
        for (const Framebuffer &f : c.framebuffers)
            if (f.pass == pass && f.color == color && f.depth == depth && f.extent == extent) {
                fb = f.fb;
                break;
            }
        // Creation stays under the lock, so two threads asking for the same framebuffer cannot
        // both make one.
        if (fb == VK_NULL_HANDLE && c.device != VK_NULL_HANDLE) {
            VkImageView views[2] = {color, depth};
            VkFramebufferCreateInfo ci{};
            ci.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
            ci.renderPass = pass;
            ci.attachmentCount = depth != VK_NULL_HANDLE ? 2 : 1;
            ci.pAttachments = views;
            ci.width = width;
            ci.height = height;
            ci.layers = 1;
            if (vkCreateFramebuffer(c.device, &ci, nullptr, &fb) != VK_SUCCESS)
                fb = VK_NULL_HANDLE;
            else
                c.framebuffers.push_back({pass, color, depth, extent, fb});
        }
    }
    if (fb == VK_NULL_HANDLE) {
        std::fprintf(stderr, "video: framebuffer creation failed\n");
        return -1;
    }
    VkClearValue values[2] = {};
    // clear[1] is read only with a depth view, so a caller without one may pass a single value.
    // With a null clear the values are zero, which matters only to attachments whose load
    // operation is a clear.
    if (clear) {
        values[0] = clear[0];
        if (depth != VK_NULL_HANDLE)
            values[1] = clear[1];
    }
    VkRenderPassBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    bi.renderPass = pass;
    bi.framebuffer = fb;
    bi.renderArea = {{0, 0}, {width, height}};
    bi.clearValueCount = depth != VK_NULL_HANDLE ? 2 : 1;
    bi.pClearValues = values;
    // After a return of 0 the command buffer is inside the pass and the caller has to end it.
    // After -1 no pass was begun.
    vkCmdBeginRenderPass(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
    return 0;
}

void vk_framebuffer_forget_view(VkImageView view) {
    // Framebuffers without depth store a null view, so letting null through would destroy all of
    // those.
    if (view == VK_NULL_HANDLE)
        return;
    PassCache &c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    for (size_t i = 0; i < c.framebuffers.size();) {
        if (c.framebuffers[i].color == view || c.framebuffers[i].depth == view) {
            // The GPU must be done with the framebuffer by now, as nothing here waits for it.
            vkDestroyFramebuffer(c.device, c.framebuffers[i].fb, nullptr);
            // The last entry fills the gap and i stays put, so the moved entry is checked as well.
            c.framebuffers[i] = c.framebuffers.back();
            c.framebuffers.pop_back();
        } else {
            ++i;
        }
    }
}

void vk_render_pass_test_reset(VkDevice device) { vk_render_pass_release_all(device); }

void vk_render_pass_release_all(VkDevice device) {
    PassCache &c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    // With a null device the handles are dropped without being destroyed. In either case the
    // device is forgotten, so vk_framebuffer_set_device is needed before anything new can be made.
    if (device != VK_NULL_HANDLE) {
        for (const Framebuffer &f : c.framebuffers)
            vkDestroyFramebuffer(device, f.fb, nullptr);
        for (uint32_t i = 0; i < c.count; ++i)
            vkDestroyRenderPass(device, c.passes[i], nullptr);
    }
    c.framebuffers.clear();
    c.count = 0;
    c.device = VK_NULL_HANDLE;
}

uint32_t vk_render_pass_test_count() {
    PassCache &c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    return c.count;
}

// The refusals come before the lookup, so they hit cached framebuffers too.
void vk_framebuffer_test_refuse(int count) { g_framebuffer_refusals.store(count, std::memory_order_relaxed); }

uint32_t vk_framebuffer_test_count() {
    PassCache &c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    return static_cast<uint32_t>(c.framebuffers.size());
}
