// The Vulkan renderer's start on the presenter's device, and its reset after
// a state load.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_disk_cache.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_sampler.h"
#include "renderers/pica_vk/pica_vk_screens.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_texture.h"
#include "renderers/pica_vk_testing.h"
#include "video/shaders/embedded_shader.h"
#include "video/video_vk.h"

namespace {

// Builds the renderer's Vulkan objects on a device that presentation owns, takes them down again,
// and empties the picture caches after a state load. pica_vk_init fetches the device and runs
// start, which creates things in order of need: modes and depth format first, then command
// buffers, layouts, shader modules, pipeline cache, rings and the white texture. Any failing step
// returns -1 and leaves its leftovers in the one shared state, where destroy_all finds them by
// their non-null handles and then zeroes everything. A reset keeps the device objects and drops
// the cached pictures and the open batch.
EnvSwitch s_static_ds{"TRV_VK_STATIC_DS"};
EnvSwitch s_gpu_interp{"TRV_VK_GPU_INTERP"};
EnvSwitch s_depth{"TRV_VK_DEPTH"};
EnvSwitch s_no_d32s8{"TRV_VK_NO_D32S8"};
EnvSwitch s_no_depth_blit{"TRV_VK_NO_DEPTH_BLIT"};
EnvSwitch s_dbg{"TRV_VK_DBG"};
EnvSwitch s_light_spec{"TRV_VK_LIGHT_SPEC"};
EnvSwitch s_cpu_vs{"TRV_VK_CPU_VS"};

constexpr uint32_t kDriverQualcomm = 8;  // VK_DRIVER_ID_QUALCOMM_PROPRIETARY
constexpr uint32_t kDriverArm = 9;       // VK_DRIVER_ID_ARM_PROPRIETARY
constexpr uint64_t kMiB = 1024 * 1024;

// Static storage starts as all zero bytes, which here means "nothing created": each handle is null
// and started is 0. destroy_all brings it back to exactly that, so a new field must be valid as
// zero bytes.
PicaVkState g_state;
static_assert(std::is_trivially_copyable_v<PicaVkState> && std::is_trivially_destructible_v<PicaVkState>,
              "cleared with memset, and never destroyed");

// Read by the shader generator's compile threads.
std::atomic<int> g_vulkan11{0};
// Holds 0 or 1, as the setter folds any nonzero value to 1. The reset and the teardown both put it
// back to 0 together with the map picture they drop.
std::atomic<int> g_map_kept{0};
// Null means the driver is asked. A replacement has to be in place before pica_vk_init, because
// start reads the depth formats once and keeps the choice.
std::atomic<PicaVkFormatPropsFn> g_format_props{nullptr};

// Allocated at the first call and not freed, so a thread still running while the process exits
// cannot lock a destroyed mutex. The language makes the first call itself thread-safe.
std::mutex &screen_mutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

// Size and usage of one ring; make_rings creates a ring of each kind for every batch.
struct RingSpec {
    uint64_t size;
    VkBufferUsageFlags usage;
};

// A name's position plus one is its cost test number, so "scissor" is 1 and "simplefs" is 4. The
// order has to agree with the kCost constants, and the loop in cost_test counts seven names.
const char *const kCostNames[] = {"scissor", "nodraw", "half", "simplefs", "nolight", "notex", "nofragdepth"};

// The hook is loaded once into a local, so the pointer that was tested is the pointer that gets
// called, even if another thread changes it in between.
void format_properties(VkPhysicalDevice pd, VkFormat f, VkFormatProperties *out) {
    PicaVkFormatPropsFn fn = g_format_props.load(std::memory_order_relaxed);
    if (fn)
        fn(pd, f, out);
    else
        vkGetPhysicalDeviceFormatProperties(pd, f, out);
}

// The fence starts unsignalled: waiting on it before a submission has used it would block. On
// failure the handle is null, which destroy_all skips.
int make_fence(VkDevice d, VkFence *fence) {
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(d, &fi, nullptr, fence) != VK_SUCCESS) {
        *fence = VK_NULL_HANDLE;
        return -1;
    }
    return 0;
}

// The pool must exist first. The buffers belong to it and go when it is destroyed, which is why
// destroy_all does not free them one by one.
int make_buffers(PicaVkState &s, uint32_t count, VkCommandBuffer *out) {
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = s.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = count;
    return vkAllocateCommandBuffers(s.device, &ai, out) == VK_SUCCESS ? 0 : -1;
}

void modes(PicaVkState &s) {
    int vk11 = g_vk_facts.render_pass_mode ? 1 : 0;
    // Has to be stored before make_modules runs, since that picks between the two variants of each
    // shader by this flag.
    g_vulkan11.store(vk11, std::memory_order_relaxed);
    uint32_t driver = g_vk_facts.driver_id;
    if (vk11)
        s.static_ds = 1;
    else if (env_switch_set(s_static_ds))
        s.static_ds = env_switch_int(s_static_ds, 0) != 0;
    else
        s.static_ds = driver == kDriverArm;
    // The interpreter stays on unless the switch is set and reads as 0; leaving it unset is the
    // same as on.
    s.no_gpu_interp = env_switch_set(s_gpu_interp) && env_switch_int(s_gpu_interp, 1) == 0;
    if (s.static_ds && !vk11)
        std::fprintf(stderr, "pica_vk: depth and stencil state in the pipelines (not dynamic state)\n");
    if (s.no_gpu_interp)
        std::fprintf(stderr, "pica_vk: vertex shaders not yet translated run on the CPU (no GPU interpreter)\n");
}

// Makes the one descriptor set layout and the pipeline layout over it. Bindings 0 to 4 are seen by
// fragment shaders and 5 to 7 by vertex shaders; the numbers are a contract with the shaders, so
// both sides change together.
int make_layouts(PicaVkState &s) {
    const VkShaderStageFlags frag = VK_SHADER_STAGE_FRAGMENT_BIT, vert = VK_SHADER_STAGE_VERTEX_BIT;
    const VkDescriptorSetLayoutBinding bindings[8] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, frag, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, frag, nullptr},
        {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, frag, nullptr},
        {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, frag, nullptr},
        {4, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, frag, nullptr},
        {5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, vert, nullptr},
        {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vert, nullptr},
        {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vert, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // The flag changes how the set is used: its descriptors are pushed into the command buffer,
    // and Vulkan then forbids allocating sets of this layout from a pool. It must therefore follow
    // the same test as the code that binds.
    if (vk_push_available())
        dci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    dci.bindingCount = 8;
    dci.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(s.device, &dci, nullptr, &s.set_layout) != VK_SUCCESS) {
        // After a failed create the handle's value cannot be relied on, so it is set to null here;
        // destroy_all would otherwise destroy garbage.
        s.set_layout = VK_NULL_HANDLE;
        return -1;
    }
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &s.set_layout;
    if (vkCreatePipelineLayout(s.device, &pli, nullptr, &s.layout) != VK_SUCCESS) {
        s.layout = VK_NULL_HANDLE;
        return -1;
    }
    // Registered once both layouts exist. destroy_all undoes this before destroying the layout, so
    // a stale handle is not left registered.
    vk_push_register_layout(s.layout, s.set_layout);
    return 0;
}

// Builds a module from a shader embedded under that name. An unknown name and a driver failure
// both give -1 with *out null, so the caller may store the result without a check of its own.
int make_module(VkDevice device, const char *name, VkShaderModule *out) {
    const EmbeddedShader *sh = pica_vk_shader(name);
    *out = VK_NULL_HANDLE;
    if (!sh)
        return -1;
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants this size in bytes, although pCode points to 32-bit words; the embedded data
    // has to be 4-byte aligned and a multiple of 4 long.
    ci.codeSize = sh->spirv_size;
    ci.pCode = reinterpret_cast<const uint32_t *>(sh->spirv);
    if (vkCreateShaderModule(device, &ci, nullptr, out) != VK_SUCCESS) {
        *out = VK_NULL_HANDLE;
        return -1;
    }
    return 0;
}

// Loads four modules, each in the plain or the vk11 variant. When one fails, those already made
// stay in the state for destroy_all.
int make_modules(PicaVkState &s) {
    bool vk11 = g_vulkan11.load(std::memory_order_relaxed) != 0;
    const char *names[4][2] = {{"pica_pass.vert", "pica_pass.vert.vk11"},
                               {"pica_interp.vert", "pica_interp.vert.vk11"},
                               {"pica_uber.frag", "pica_uber.frag.vk11"},
                               {"pica_uber_nofd.frag", "pica_uber_nofd.frag.vk11"}};
    // Row i of names fills place i here, so the two lists must keep the same order.
    VkShaderModule *out[4] = {&s.vs_pass, &s.vs_interp, &s.fs_depth, &s.fs_nodepth};
    for (int i = 0; i < 4; ++i)
        if (make_module(s.device, names[i][vk11 ? 1 : 0], out[i]) != 0)
            return -1;
    return 0;
}

// Only an exact name selects a test; other text leaves kCostNone without a message. It must run
// before start looks at cost_test to swap the fragment shaders.
void cost_test(PicaVkState &s) {
    const char *text = env_switch_text(s_dbg);
    s.cost_test = kCostNone;
    if (!text)
        return;
    for (int i = 0; i < 7; ++i)
        if (std::strcmp(text, kCostNames[i]) == 0) {
            // "half" is at index 2 and becomes 3; the shift by one keeps 0 from naming a test.
            s.cost_test = i + 1;
            std::fprintf(stderr, "pica_vk: TRV_VK_DBG=%s: a GPU cost test, the picture is wrong\n", kCostNames[i]);
            return;
        }
}

// TRV_VK_LIGHT_SPEC wins when set. Without it lighting is built into the shaders on all drivers
// but Qualcomm's, so TRV_VK_LIGHT_SPEC=1 on that driver turns it back on.
void lighting(PicaVkState &s) {
    bool set = env_switch_set(s_light_spec);
    s.light_spec = set ? env_switch_int(s_light_spec, 0) != 0 : g_vk_facts.driver_id != kDriverQualcomm;
    if (!s.light_spec)
        std::fprintf(stderr, "pica_vk: lighting read from the registers, not built into each material's shader%s\n",
                     set ? " (TRV_VK_LIGHT_SPEC=0)" : " (Qualcomm's Adreno driver; TRV_VK_LIGHT_SPEC=1 builds it in)");
}

// Creates every ring of every batch and stops at the first failure, leaving the ones made for
// destroy_all. It needs the depth choice, because that decides the size of the download ring.
int make_rings(PicaVkState &s) {
    // Widened to 64 bits before it is squared. A factor of 4 without depth blits gives 8,388,608 +
    // 16 * 960,000 = 23,748,608 bytes of download ring.
    uint64_t f = static_cast<uint64_t>(pica_vk_resolution_factor());
    // Without depth blits depth is read back at the full factor.
    uint64_t download = 8 * kMiB + (s.depth.blits ? 0 : f * f * 960000);
    // Indexed by the ring constants, so a new ring needs its entry at the matching place.
    // kRingDownload has to land on the TRANSFER_DST entry, and it is the one ring created with the
    // last argument true.
    const RingSpec specs[kRingCount] = {
        {4 * kMiB, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT},   {1 * kMiB, VK_BUFFER_USAGE_INDEX_BUFFER_BIT},
        {2 * kMiB, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT},  {1 * kMiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
        {8 * kMiB, VK_BUFFER_USAGE_TRANSFER_SRC_BIT},    {download, VK_BUFFER_USAGE_TRANSFER_DST_BIT},
        {4 * kMiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},  {1 * kMiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
    };
    for (PicaVkBatch &batch : s.batches)
        for (int r = 0; r < kRingCount; ++r)
            if (pica_vk_buffer_create(&batch.rings[r], specs[r].size, specs[r].usage, r == kRingDownload) != 0)
                return -1;
    return 0;
}

// Also decides where vertex shaders run: setting TRV_VK_CPU_VS to whatever value clears gpu_vs.
// The query pools are optional, so nothing here can make the start fail.
void timestamps(PicaVkState &s) {
    s.gpu_vs = !env_switch_set(s_cpu_vs);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(s.physical, &props);
    // Nanoseconds per timestamp tick, needed to turn query differences into time.
    s.timestamp_period = props.limits.timestampPeriod;
    // Without this limit the device does not promise timestamps on its graphics queues. The query
    // pools then stay null and no batch is timed.
    if (!props.limits.timestampComputeAndGraphics)
        return;
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kBatchQueries;
    for (PicaVkBatch &batch : s.batches)
        if (vkCreateQueryPool(s.device, &qi, nullptr, &batch.queries) != VK_SUCCESS)
            batch.queries = VK_NULL_HANDLE; // that batch goes untimed
}

// Makes a 1x1 opaque white image. It records into the current command buffer and takes its pixel
// from staging, so it can run only after the command buffers and the rings exist.
int white_texture(PicaVkState &s) {
    pica_vk_batch_open();
    if (pica_vk_image_create(&s.white, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0)
        return -1;
    // The image goes to the GENERAL layout before the copy, and the copy names that same layout.
    pica_vk_barrier_to_general(s.a, s.white.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBuffer buffer = VK_NULL_HANDLE;
    int64_t offset = -1;
    uint8_t *p = pica_vk_staging_alloc(4, &buffer, &offset);
    if (!p)
        return -1;
    // Four bytes of 0xFF are one R8G8B8A8 pixel with each channel, alpha included, at 1.0.
    std::memset(p, 0xFF, 4);
    VkBufferImageCopy region{};
    region.bufferOffset = static_cast<VkDeviceSize>(offset);
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {1, 1, 1};
    vkCmdCopyBufferToImage(s.a, buffer, s.white.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    pica_vk_flush();
    return 0;
}

// Everything the start made; the device is presentation's.
void destroy_all(PicaVkState &s) {
    // A null device means nothing was created on it, and only the heap blocks below are left to
    // free. With a device, each handle may still be null, as a start can fail at any step.
    VkDevice d = s.device;
    if (d) {
        // Presentation may be submitting on the shared queue meanwhile.
        pica_vk_wait_idle();
        for (PicaVkBatch &batch : s.batches) {
            pica_vk_batch_release(&batch);
            for (PicaVkRing &r : batch.rings) {
                if (r.buffer)
                    vkDestroyBuffer(d, r.buffer, nullptr);
                if (r.memory)
                    vkFreeMemory(d, r.memory, nullptr);
            }
            if (batch.fence)
                vkDestroyFence(d, batch.fence, nullptr);
            if (batch.queries)
                vkDestroyQueryPool(d, batch.queries, nullptr);
            for (uint32_t i = 0; i < batch.pools.count; ++i)
                vkDestroyDescriptorPool(d, batch.pools.pools[i], nullptr);
        }
        for (VkFence f : s.readback_fence)
            if (f)
                vkDestroyFence(d, f, nullptr);
        if (s.writeback_fence)
            vkDestroyFence(d, s.writeback_fence, nullptr);
        // This frees the command buffers of the batches, the write-back and the read-backs along
        // with the pool. The wait above makes sure that none of them is still executing.
        if (s.pool)
            vkDestroyCommandPool(d, s.pool, nullptr);
        pica_vk_screens_destroy();
        PicaVkCache &c = pica_vk_cache();
        for (PicaVkSurface &sf : c.surfaces) {
            pica_vk_image_destroy(&sf.image);
            pica_vk_image_destroy(&sf.low);
        }
        for (PicaVkCopySlot &slot : c.slots)
            pica_vk_image_destroy(&slot.image);
        // Comes after the loops over surfaces and slots, since clearing first would lose the
        // handles of images that still have to be destroyed.
        std::memset(static_cast<void *>(&c), 0, sizeof c);
        pica_vk_textures_destroy();
        pica_vk_copies_destroy();
        pica_vk_passes_destroy();
        pica_vk_samplers_destroy();
        pica_vk_image_destroy(&s.white);
        pica_vk_image_destroy(&s.alias);
        if (s.alias_readback.buffer)
            vkDestroyBuffer(d, s.alias_readback.buffer, nullptr);
        if (s.alias_readback.memory)
            vkFreeMemory(d, s.alias_readback.memory, nullptr);
        pica_vk_image_destroy(&s.map_picture.image);
        pica_vk_pipelines_destroy();
        if (s.pipeline_cache)
            vkDestroyPipelineCache(d, s.pipeline_cache, nullptr);
        // "simplefs" puts one module in both fragment places.
        if (s.fs_nodepth == s.fs_depth)
            s.fs_nodepth = VK_NULL_HANDLE;
        for (VkShaderModule m : {s.vs_pass, s.vs_interp, s.fs_depth, s.fs_nodepth})
            if (m)
                vkDestroyShaderModule(d, m, nullptr);
        if (s.layout) {
            // Starts on the same device register it again.
            vk_push_unregister_layout(s.layout);
            vkDestroyPipelineLayout(d, s.layout, nullptr);
        }
        if (s.set_layout)
            vkDestroyDescriptorSetLayout(d, s.set_layout, nullptr);
    }
    // Outside the device test because these are plain heap blocks. The clearing below nulls the
    // pointers, so a second teardown frees nothing twice.
    std::free(s.scratch);
    for (PicaVkBatch &batch : s.batches)
        std::free(batch.more);
    std::memset(static_cast<void *>(&s), 0, sizeof s);
    pica_vk_draw_forget();
    g_vulkan11.store(0, std::memory_order_relaxed);
    g_map_kept.store(0, std::memory_order_relaxed);
}

// Returns -1 at the first step that fails and cleans up nothing itself; pica_vk_init hands the
// half-built state to destroy_all.
int start(PicaVkState &s) {
    modes(s);

    VkFormatFeatureFlags features[3];
    // Same order as the candidate table in pica_vk_choose_depth, which matches the features by
    // index alone.
    const VkFormat candidates[3] = {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT};
    for (int i = 0; i < 3; ++i) {
        VkFormatProperties fp{};
        format_properties(s.physical, candidates[i], &fp);
        features[i] = fp.optimalTilingFeatures;
    }
    // Has to come before make_rings, which sizes the download ring by whether depth can be
    // blitted.
    if (pica_vk_choose_depth(features, env_switch_text(s_depth), env_switch_set(s_no_d32s8),
                             env_switch_set(s_no_depth_blit), &s.depth) != 0)
        return -1;

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets a single command buffer be reset on its own. The reset after a state load relies on
    // this to discard what an open batch has recorded.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = s.family;
    if (vkCreateCommandPool(s.device, &pci, nullptr, &s.pool) != VK_SUCCESS) {
        s.pool = VK_NULL_HANDLE;
        return -1;
    }
    // Two buffers for each pair: the first pair of a batch is cmd[0] and cmd[1], as the
    // assignments below show.
    for (PicaVkBatch &batch : s.batches)
        if (make_buffers(s, 2 * kPairsPerBatch, batch.cmd) != 0 || make_fence(s.device, &batch.fence) != 0)
            return -1;
    // These five fields describe one position, batch 0 and its pair 0, and have to change
    // together; recording goes through the handles and not through the indexes.
    s.current = 0;
    s.pair = 0;
    s.a = s.batches[0].cmd[0];
    s.b = s.batches[0].cmd[1];
    s.fence = s.batches[0].fence;
    if (make_fence(s.device, &s.writeback_fence) != 0 || make_buffers(s, 1, &s.writeback_cmd) != 0)
        return -1;
    for (int i = 0; i < 4; ++i)
        if (make_fence(s.device, &s.readback_fence[i]) != 0 || make_buffers(s, 1, &s.readback_cmd[i]) != 0)
            return -1;

    if (make_layouts(s) != 0)
        return -1;
    if (make_modules(s) != 0)
        return -1;
    cost_test(s);
    // Puts one flat shader in both fragment places. The two normal modules are destroyed only once
    // the flat one exists, so if it cannot be built the start goes on with the normal ones.
    if (s.cost_test == kCostSimpleFs) {
        VkShaderModule flat = VK_NULL_HANDLE;
        if (make_module(s.device, "pica_flat.frag", &flat) == 0) {
            vkDestroyShaderModule(s.device, s.fs_depth, nullptr);
            vkDestroyShaderModule(s.device, s.fs_nodepth, nullptr);
            s.fs_depth = flat;
            s.fs_nodepth = flat;
        }
    }
    lighting(s);
    if (pica_vk_disk_cache_make_pipeline_cache(s) != 0)
        return -1;
    if (make_rings(s) != 0)
        return -1;
    timestamps(s);
    s.diag_markers = vk_diag_marker() != nullptr;
    if (white_texture(s) != 0)
        return -1;
    pica_vk_register_pack_callbacks();
    pica_vk_disk_cache_preload(s);
    std::fprintf(stderr, "pica_vk: hardware renderer on%s\n",
                 g_vulkan11.load(std::memory_order_relaxed)
                     ? " (Vulkan 1.1: render passes, depth and stencil state in the pipelines)"
                     : "");
    return 0;
}

} // namespace

PicaVkState &pica_vk_state() { return g_state; }
std::mutex &pica_vk_screen_mutex() { return screen_mutex(); }

// Relaxed order is enough: the flag stands alone, and no other data is published through it.
int pica_vk_vulkan11_mode() { return g_vulkan11.load(std::memory_order_relaxed); }
// Lasts until the next start or teardown, both of which store the flag anew.
void pica_vk_test_set_vulkan11_mode(int on) { g_vulkan11.store(on, std::memory_order_relaxed); }

// Takes the first usable format in the order D32S8, D24S8, D32, or only the named one if
// depth_text gives a name. If D32S8 cannot be an attachment and D24S8 can, with both transfer
// bits, the pick is index 1. When nothing fits it returns -1 and leaves *out untouched.
int pica_vk_choose_depth(const VkFormatFeatureFlags features[3], const char *depth_text, int no_d32s8,
                         int no_depth_blit, PicaVkDepthChoice *out) {
    struct Candidate {
        VkFormat format;
        const char *name;
        int stencil, packed24;
    };
    static const Candidate kCandidates[3] = {{VK_FORMAT_D32_SFLOAT_S8_UINT, "d32s8", 1, 0},
                                             {VK_FORMAT_D24_UNORM_S8_UINT, "d24s8", 1, 1},
                                             {VK_FORMAT_D32_SFLOAT, "d32", 0, 0}};
    auto usable = [&](int i) {
        VkFormatFeatureFlags f = features[i];
        if (!(f & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
            return false;
        // The packed format must also be copyable in both directions, since depth goes up from
        // buffers and comes back into them. For the two others this test is not made.
        const VkFormatFeatureFlags transfer = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
        return !kCandidates[i].packed24 || (f & transfer) == transfer;
    };
    int pick = -1;
    bool named = depth_text && *depth_text;
    // no_d32s8 starts the search at index 1. Naming "d32s8" at the same time therefore finds
    // nothing and fails.
    for (int i = no_d32s8 ? 1 : 0; i < 3 && pick < 0; ++i)
        if ((!named || std::strcmp(depth_text, kCandidates[i].name) == 0) && usable(i))
            pick = i;
    const char *why = depth_text ? " (TRV_VK_DEPTH)" : "";
    if (pick < 0) {
        std::fprintf(stderr, "pica_vk: no depth format for the targets%s\n", why);
        return -1;
    }
    const Candidate &c = kCandidates[pick];
    if (c.packed24)
        std::fprintf(stderr, "pica_vk: depth targets in D24_UNORM_S8_UINT%s\n",
                     depth_text ? " (TRV_VK_DEPTH)" : " (no D32_SFLOAT_S8_UINT)");
    if (!c.stencil)
        std::fprintf(stderr, "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n");
    out->format = c.format;
    out->stencil = c.stencil;
    out->packed24 = c.packed24;
    // Vulkan rejects an aspect that the format does not have, so the stencil bit is added only for
    // formats with stencil. Barriers and blits of depth surfaces use this value.
    out->aspect = c.stencil ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
    const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    // Both directions are needed, as depth is blitted up after an upload and down before a
    // read-back. Without blits those steps work at the full factor on the CPU side.
    out->blits = (features[pick] & blit) == blit && !no_depth_blit;
    return 0;
}

// Does nothing and returns 0 when already started. A failed start leaves zeroed state, so a later
// call would begin from the beginning.
int pica_vk_init() {
    PicaVkState &s = pica_vk_state();
    if (s.started)
        return 0;
    // On failure the device fields may be partly written, so the state is cleared. destroy_all is
    // not needed there because nothing has been created yet.
    if (video_vulkan_device(&s.physical, &s.device, &s.queue, &s.family) != 0) {
        std::memset(static_cast<void *>(&s), 0, sizeof s);
        return -1;
    }
    if (start(s) != 0) {
        // The software renderer draws for the rest of the run: nothing of
        // this start is needed again.
        destroy_all(s);
        return -1;
    }
    // Set last, so pica_vk_renderer_reset ignores a renderer that is not complete.
    s.started = 1;
    return 0;
}

// Empties the cache but leaves the renderer running. The GPU is brought to idle before the images
// are retired, and again before the surface records are cleared, so work recorded against them has
// finished with them.
void pica_vk_surfaces_drop_all() {
    PicaVkCache &c = pica_vk_cache();
    pica_vk_gpu_idle();
    for (uint32_t i = 0; i < c.count; ++i) {
        pica_vk_retire(&c.surfaces[i].image);
        pica_vk_retire(&c.surfaces[i].low);
    }
    pica_vk_target_views_drop();
    pica_vk_copies_drop();
    pica_vk_gpu_idle();
    std::memset(static_cast<void *>(c.surfaces), 0, sizeof c.surfaces);
    c.count = 0;
    // Both point into the array just cleared; left alone, they would name empty records as the
    // current targets.
    c.color = c.depth = nullptr;
    pica_vk_wait_idle();
    // The slots have no count, so all of them are visited. Only the records are cleared: the
    // cache's stamps keep their values, unlike in destroy_all.
    for (PicaVkCopySlot &slot : c.slots) {
        pica_vk_retire(&slot.image);
        slot = {};
    }
}

// The order matters: queued draws go first, then the open batch, then the pending marks, and only
// then the surfaces. In another order old drawing could be submitted or old pictures written over
// the restored memory.
void pica_vk_renderer_reset() {
    PicaVkState &s = pica_vk_state();
    if (!s.started)
        return;
    // An open batch belongs to the state the load replaces, and submitted
    // later it would name the images retired below: drop it unsubmitted.
    int dropped = s.open;
    // Its queued draws name surfaces cleared below.
    pica_vk_passes_destroy();
    if (s.open) {
        // Discards the recorded commands of both buffers. With open at 0 the next user starts a
        // new batch instead of adding to this one.
        vkResetCommandBuffer(s.a, 0);
        vkResetCommandBuffer(s.b, 0);
        s.open = 0;
    }
    // Guest memory was restored before this: landing a download now would
    // write pictures from before the load over it.
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i)
        c.surfaces[i].download_pending = 0;
    pica_vk_surfaces_drop_all();
    pica_vk_retire(&s.map_picture.image);
    s.map_picture = {};
    g_map_kept.store(0, std::memory_order_relaxed);
    // Every texture is hashed again at its next use.
    pica_vk_textures_reset(dropped);
    ++s.submitted;
}

int pica_vk_map_kept() { return g_map_kept.load(std::memory_order_relaxed); }
void pica_vk_map_picture_set_kept(int kept) { g_map_kept.store(kept ? 1 : 0, std::memory_order_relaxed); }

PicaVkSaver &pica_vk_saver() {
    // Never destroyed: the saver thread is detached.
    static PicaVkSaver *saver = new PicaVkSaver{{}, {}, 0};
    return *saver;
}

void pica_vk_test_set_format_properties(PicaVkFormatPropsFn fn) { g_format_props.store(fn); }

// Leaves the state zeroed with started at 0, so a test can call pica_vk_init again.
void pica_vk_test_teardown() { destroy_all(pica_vk_state()); }
