// Descriptor pushes, or sets from per-batch pools standing in for them.
#include "renderers/vk/vk_utils.h"
#include "renderers/vk/vk_utils_testing.h"

#include <cstdio>
#include <mutex>

namespace {

// Binds descriptors through the push-descriptor extension, or through ordinary sets when that is
// not to be had. vk_push_init picks the way, and vk_push_register_layout records which set layout
// belongs to a pipeline layout, which the sets need. vk_push_descriptors then either pushes
// directly or allocates a set from the caller's pools, writes it and binds it; vk_push_frame_reset
// makes those pools usable again. The shared PushState is read and changed under its lock, while
// the pools belong to the caller and are not locked here.
struct LayoutPair {
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
};

// The presenter (main thread) and the renderer (GX worker) both push.
struct PushState {
    std::mutex lock;
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    LayoutPair pairs[16] = {};
    int pair_count = 0;
};
PushState &push_state() {
    static PushState *s = new PushState; // threads may push at exit
    return *s;
}

// Takes the lock itself, so the caller must not hold it: the mutex is not recursive. The first
// match wins, and null means the layout was not registered.
VkDescriptorSetLayout set_layout_of(PushState &s, VkPipelineLayout layout) {
    std::lock_guard<std::mutex> g(s.lock);
    for (int i = 0; i < s.pair_count; ++i)
        if (s.pairs[i].layout == layout)
            return s.pairs[i].set_layout;
    return VK_NULL_HANDLE;
}

VkDescriptorPool make_pool(VkDevice device, uint32_t sets) {
    const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                      VK_DESCRIPTOR_TYPE_SAMPLER,                VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                      VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
                                      VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER,   VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    VkDescriptorPoolSize sizes[8];
    // Each of the eight types gets room for 8 descriptors per set: a pool of 64 sets holds 512 of
    // each type.
    for (int i = 0; i < 8; ++i)
        sizes[i] = {types[i], sets * 8};
    VkDescriptorPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = sets;
    ci.poolSizeCount = 8;
    ci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(device, &ci, nullptr, &pool) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pool;
}

} // namespace

void vk_push_init(VkDevice device, int use_push) {
    PushState &s = push_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.device = device;
    s.push = nullptr;
    if (use_push)
        s.push = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    if (!s.push)
        std::fprintf(stderr, "video: no push descriptors: descriptor sets stand in for them\n");
}

int vk_push_available() {
    PushState &s = push_state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.push != nullptr;
}

void vk_push_register_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout) {
    PushState &s = push_state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.pair_count >= 16) {
        std::fprintf(stderr, "video: too many push descriptor layouts\n");
        return;
    }
    // The set layout is kept as a bare handle and used for later allocations, so it has to live
    // until the pair is unregistered.
    s.pairs[s.pair_count++] = {layout, set_layout};
}

void vk_push_unregister_layout(VkPipelineLayout layout) {
    PushState &s = push_state();
    std::lock_guard<std::mutex> g(s.lock);
    for (int i = 0; i < s.pair_count; ++i)
        if (s.pairs[i].layout == layout) {
            // The last pair moves into the gap, so the order is not kept. If the removed pair is
            // the last, it is copied onto itself and then cleared.
            s.pairs[i] = s.pairs[--s.pair_count];
            s.pairs[s.pair_count] = {};
            return;
        }
}

void vk_push_descriptors(VkPushFramePools *pools, VkCommandBuffer cmd, VkPipelineBindPoint bind_point,
                         VkPipelineLayout layout, uint32_t set, uint32_t count, const VkWriteDescriptorSet *writes) {
    PushState &s = push_state();
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDevice device;
    {
        // Copied out so that the lock is not held while recording, and because set_layout_of takes
        // it again below.
        std::lock_guard<std::mutex> g(s.lock);
        push = s.push;
        device = s.device;
    }
    if (push) {
        push(cmd, bind_point, layout, set, count, writes);
        return;
    }
    VkDescriptorSetLayout set_layout = set_layout_of(s, layout);
    if (!pools || set_layout == VK_NULL_HANDLE || device == VK_NULL_HANDLE)
        return;
    VkDescriptorSet ds = VK_NULL_HANDLE;
    // The first round tries the newest pool. If that has no room, or there is no pool yet, one is
    // added and the second round allocates from it. A failure there ends the loop with ds still
    // null.
    for (int attempt = 0; attempt < 2 && ds == VK_NULL_HANDLE; ++attempt) {
        if (pools->count > 0) {
            VkDescriptorSetAllocateInfo ai{};
            ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            ai.descriptorPool = pools->pools[pools->count - 1];
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = &set_layout;
            if (vkAllocateDescriptorSets(device, &ai, &ds) == VK_SUCCESS)
                break;
            ds = VK_NULL_HANDLE;
        }
        if (pools->count >= VkPushFramePools::kMaxPools)
            break;
        // Each new pool twice the last: a busy batch settles on a few pools.
        VkDescriptorPool pool = make_pool(device, 64u << pools->count);
        if (pool == VK_NULL_HANDLE)
            break;
        // The first three pools made from an empty start hold 64, 128 and 256 sets.
        pools->pools[pools->count++] = pool;
    }
    if (ds == VK_NULL_HANDLE) {
        std::fprintf(stderr, "video: descriptor set allocation failed\n");
        return;
    }
    VkWriteDescriptorSet local[16];
    uint32_t n = count < 16 ? count : 16;
    for (uint32_t i = 0; i < n; ++i) {
        local[i] = writes[i];
        local[i].dstSet = ds;
    }
    // The set has to be written before it is bound, as an ordinary set must not change once a
    // command buffer uses it.
    vkUpdateDescriptorSets(device, n, local, 0, nullptr);
    vkCmdBindDescriptorSets(cmd, bind_point, layout, set, 1, &ds, 0, nullptr);
}

// The GPU must have finished the command buffers that bound sets from these pools, because the
// reset takes all of those sets back at once.
void vk_push_frame_reset(VkPushFramePools *pools) {
    PushState &s = push_state();
    VkDevice device;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // With real pushes no sets were allocated, so there is nothing to reset.
        if (s.push)
            return;
        device = s.device;
    }
    if (!pools || device == VK_NULL_HANDLE)
        return;
    for (uint32_t i = 0; i < pools->count; ++i)
        vkResetDescriptorPool(device, pools->pools[i], 0);
    // The biggest pool stays in use; the smaller ones are not needed again.
    if (pools->count > 1) {
        for (uint32_t i = 0; i + 1 < pools->count; ++i)
            vkDestroyDescriptorPool(device, pools->pools[i], nullptr);
        pools->pools[0] = pools->pools[pools->count - 1];
        // Starting at 1 also clears the slot the kept pool came from, so its handle stands only in
        // slot 0.
        for (uint32_t i = 1; i < VkPushFramePools::kMaxPools; ++i)
            pools->pools[i] = VK_NULL_HANDLE;
        pools->count = 1;
    }
}

void vk_push_test_reset() { vk_push_forget(); }

void vk_push_forget() {
    PushState &s = push_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.device = VK_NULL_HANDLE;
    s.push = nullptr;
    s.pair_count = 0;
}

int vk_push_test_layout_count() {
    PushState &s = push_state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.pair_count;
}
