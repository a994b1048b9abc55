// A pipeline key made into a Vulkan pipeline: the full description, and the
// build, whole or linked from four library parts shared between keys. Runs
// on the GX thread and on the compile and preload threads at once; the part
// table has its own lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk.h"

namespace {

// Turns a PipelineKey into a VkPipeline. When libraries are usable, pica_vk_build_pipeline asks
// get_part for four parts, each found by the bytes of the key that matter to it, and link joins
// them; if a part or the link fails, it builds the whole pipeline from one description. Both ways
// start from pica_vk_pipeline_create_info, which build_part cuts down to its own share. Threads
// meet in the part table: the first to want a part claims its slot and builds outside the lock,
// and the others wait for the result. Each build raises a flag that the cache saver takes.
EnvSwitch s_trace{"TRV_VK_PIPE_TRACE"};

// A power of two, because probing wraps with a mask. Parts stop at three quarters of the slots, so
// a probe for a missing key is sure to reach an empty one.
constexpr uint32_t kPartSlots = 8192;
constexpr uint32_t kPartsMax = 6144;
// The longest part key, the fragment shader's: 2 single bytes and 152 of fragment state. It also
// fits the 8-bit length.
constexpr uint32_t kPartKeyMax = 154;

// A part's creation description. The validation layer reads it again when
// the parts are linked, so it lives as long as the part.
struct PartDescription {
    VkGraphicsPipelineCreateInfo ci;
    PicaVkPipelineStorage st;
    VkGraphicsPipelineLibraryCreateInfoEXT lib;
    VkPipelineDynamicStateCreateInfo dyn;
};

// A length of 0 marks a free slot. Kind, length and bytes are written under the lock when the slot
// is claimed and stay fixed while the part lives; the pipeline means something only once state is
// no longer 0.
struct Part {
    uint8_t kind, length;
    uint8_t bytes[kPartKeyMax];
    VkPipeline pipeline;
    int state; // 0 being built, 1 built, -1 failed
    PartDescription *description;
};

// The lock covers slots and count, and changed is signalled when a part's state leaves 0. Slots
// sit in a fixed array, so a pointer to one stays good while the lock is released.
struct Parts {
    std::mutex lock;
    std::condition_variable changed;
    Part slots[kPartSlots];
    uint32_t count;
};

// Never destroyed: detached compile threads use it to the end.
Parts &parts() {
    static Parts *p = new Parts();
    return *p;
}

std::atomic<int> g_cache_changed{0};
std::atomic<int> g_part_refusals{0};
std::atomic<int> g_link_refusals{0};

// Takes one of a test's refusals; the Vulkan call is then not made at all.
bool refused(std::atomic<int> &count) {
    // The second test settles a race: if two threads both see 1, one takes it and the other gets 0
    // back, which is no refusal. The count may then stand at -1, which the first test treats as
    // none left.
    return count.load(std::memory_order_relaxed) > 0 && count.fetch_sub(1, std::memory_order_relaxed) > 0;
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Values 0 to 14 are used as Vulkan's own numbering. 15 would select a second-source factor, which
// needs dual-source blending, so it becomes ONE.
VkBlendFactor factor(uint32_t v) { return v <= 14 ? static_cast<VkBlendFactor>(v) : VK_BLEND_FACTOR_ONE; }
VkBlendOp blend_op(uint32_t v) { return v <= 4 ? static_cast<VkBlendOp>(v) : VK_BLEND_OP_ADD; }

// Unpacks bits 8-19 of the static word, three bits a field: 0x700 compares with ALWAYS and keeps
// the value in every case. The masks and the reference stay 0 because they are dynamic state in
// both modes.
VkStencilOpState stencil_state(uint32_t w) {
    VkStencilOpState st{};
    st.compareOp = static_cast<VkCompareOp>((w >> 8) & 7);
    st.failOp = static_cast<VkStencilOp>((w >> 11) & 7);
    st.depthFailOp = static_cast<VkStencilOp>((w >> 14) & 7);
    st.passOp = static_cast<VkStencilOp>((w >> 17) & 7);
    return st;
}

struct PartSpec {
    const char *name;
    uint32_t seed;
    VkGraphicsPipelineLibraryFlagsEXT flag;
};
// Indexed by part kind, so the order must match the cases of part_key and build_part. The seeds
// differ so that equal bytes of different kinds start probing at different slots; the kind is
// compared as well.
const PartSpec kParts[4] = {
    {"vertex input", 0x811C9DC5u, VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT},
    {"vertex shader", 0x811C9DC4u, VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT},
    {"fragment shader", 0x811C9DC7u, VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT},
    {"blending", 0x811C9DC6u, VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT},
};

// The bytes must cover whatever in the PipelineKey can change this part, or two keys would share a
// wrong one. The numbers are offsets in PipelineKey: 14 depth_target, 15 gpu_vs, 16 no_frag_depth,
// 20 fs. Keys that differ only in blending share the first three parts and need just one new
// build. static_word is left out because libraries are off in the static mode.
uint32_t part_key(int kind, const PipelineKey &key, uint8_t *out) {
    const uint8_t *k = reinterpret_cast<const uint8_t *>(&key);
    switch (kind) {
    case 0:
        out[0] = k[15];
        return 1;
    case 1:
        std::memcpy(out, k, 8);
        out[8] = k[14];
        return 9;
    case 2:
        out[0] = k[16];
        out[1] = k[14];
        std::memcpy(out + 2, k + 20, 152);
        return 154;
    default:
        std::memcpy(out, k + 8, 6);
        out[6] = k[14];
        return 7;
    }
}

// Only the part's own states of the full description, and its dynamic states.
VkPipeline build_part(int kind, const PipelineKey &key, PartDescription *d) {
    PicaVkState &s = pica_vk_state();
    VkGraphicsPipelineCreateInfo &ci = d->ci;
    PicaVkPipelineStorage &st = d->st;
    pica_vk_pipeline_create_info(&ci, &st, key);
    VkGraphicsPipelineLibraryCreateInfoEXT &lib = d->lib;
    lib = {};
    lib.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT;
    lib.flags = kParts[kind].flag;
    // The attachment formats belong to the fragment parts; the validation
    // layer takes them in a pre-rasterization part as fragment state.
    lib.pNext = kind >= 2 ? const_cast<void *>(ci.pNext) : nullptr;
    // Comes after the line that reads ci.pNext: the other way round, the formats would be lost and
    // lib would point to itself.
    ci.pNext = &lib;
    ci.flags |= VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
    // Together the four lists name the same 13 states as the full description, each in the part
    // that owns it, so a linked pipeline takes the same dynamic state as a whole one.
    static const VkDynamicState kDyn[4][8] = {
        {},
        {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_CULL_MODE, VK_DYNAMIC_STATE_FRONT_FACE},
        {VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
         VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, VK_DYNAMIC_STATE_STENCIL_OP, VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
         VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE},
        {VK_DYNAMIC_STATE_BLEND_CONSTANTS},
    };
    static const uint32_t kDynCount[4] = {0, 4, 8, 1};
    VkPipelineDynamicStateCreateInfo &dyn = d->dyn;
    dyn = {};
    dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dyn.dynamicStateCount = kDynCount[kind];
    dyn.pDynamicStates = kDyn[kind];
    ci.pDynamicState = kDynCount[kind] ? &dyn : nullptr;
    ci.pVertexInputState = kind == 0 ? ci.pVertexInputState : nullptr;
    ci.pInputAssemblyState = kind == 0 ? ci.pInputAssemblyState : nullptr;
    ci.pViewportState = kind == 1 ? ci.pViewportState : nullptr;
    ci.pRasterizationState = kind == 1 ? ci.pRasterizationState : nullptr;
    ci.pMultisampleState = kind >= 2 ? ci.pMultisampleState : nullptr;
    ci.pDepthStencilState = kind == 2 ? ci.pDepthStencilState : nullptr;
    ci.pColorBlendState = kind == 3 ? ci.pColorBlendState : nullptr;
    if (kind == 1) {
        ci.stageCount = 1;
        ci.pStages = &st.stages[0];
    } else if (kind == 2) {
        ci.stageCount = 1;
        ci.pStages = &st.stages[1];
    } else {
        ci.stageCount = 0;
        ci.pStages = nullptr;
    }
    // These two parts have no shader and so need no layout. The two shader parts keep the
    // renderer's, which link() names again.
    if (kind == 0 || kind == 3)
        ci.layout = VK_NULL_HANDLE;
    VkPipeline p = VK_NULL_HANDLE;
    if (refused(g_part_refusals) ||
        vkCreateGraphicsPipelines(s.device, s.pipeline_cache, 1, &ci, nullptr, &p) != VK_SUCCESS)
        p = VK_NULL_HANDLE;
    return p;
}

// The part's pipeline, built here or by another thread; null gives up the
// libraries for this pipeline.
VkPipeline get_part(int kind, const PipelineKey &key) {
    // Looks the part up by linear probing and builds it only if no other thread has claimed it.
    Parts &pt = parts();
    uint8_t bytes[kPartKeyMax];
    uint32_t length = part_key(kind, key, bytes);
    uint32_t slot = pica_vk_fnv1a(bytes, length, kParts[kind].seed) & (kPartSlots - 1);
    Part *part = nullptr;
    {
        std::unique_lock<std::mutex> lock(pt.lock);
        for (;;) {
            Part &p = pt.slots[slot];
            if (p.length == 0)
                break;
            if (p.kind == kind && p.length == length && std::memcmp(p.bytes, bytes, length) == 0) {
                // Another thread may still be building this part. The wait gives up the lock, and
                // p stays valid because slots do not move.
                pt.changed.wait(lock, [&] { return p.state != 0; });
                // A failure is remembered: later keys that need this part get null at once instead
                // of trying the build again.
                return p.state == 1 ? p.pipeline : VK_NULL_HANDLE;
            }
            slot = (slot + 1) & (kPartSlots - 1);
        }
        // With the table full, a part already in it is still found above; only new ones are turned
        // away, and their pipelines are built whole.
        if (pt.count >= kPartsMax)
            return VK_NULL_HANDLE;
        part = &pt.slots[slot];
        part->kind = static_cast<uint8_t>(kind);
        part->length = static_cast<uint8_t>(length);
        std::memcpy(part->bytes, bytes, length);
        // State 0 publishes the claim before the lock is dropped, so a second thread with the same
        // key waits rather than building the part twice.
        part->state = 0;
        ++pt.count;
    }
    // The build runs without the lock, as it may take many milliseconds and other threads want
    // other parts meanwhile. The claimed slot is this thread's until state is set.
    int64_t start = now_us();
    PartDescription *description = new PartDescription{};
    VkPipeline p = build_part(kind, key, description);
    int64_t us = now_us() - start;
    if (!p)
        std::fprintf(stderr, "pica_vk: a pipeline part (%d) could not be built\n", kind);
    PicaVkPipelineStats &stats = pica_vk_pipeline_stats();
    stats.part_count[kind].fetch_add(1, std::memory_order_relaxed);
    stats.part_us[kind].fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
    if (env_switch_set(s_trace))
        std::fprintf(stderr, "vk: pipeline part: %s (%.0f ms)%s\n", kParts[kind].name, static_cast<double>(us) / 1e3,
                     kind == 1 && key.gpu_vs ? " (a GPU vertex shader)" : "");
    {
        // Pipeline, state and description change together under the lock, so a waiter that sees
        // state 1 also sees the pipeline. The description is kept after a failure too;
        // pica_vk_pipeline_parts_destroy frees it.
        std::lock_guard<std::mutex> lock(pt.lock);
        part->pipeline = p;
        part->state = p ? 1 : -1;
        part->description = description;
    }
    pt.changed.notify_all();
    return p;
}

bool libraries_on() {
    const PicaVkState &s = pica_vk_state();
    // In the static depth-stencil mode cull, depth and stencil are baked in from static_word, but
    // the part keys do not hold it and the parts declare those states dynamic.
    if (pica_vk_vulkan11_mode() || s.static_ds)
        return false;
    return g_vk_facts.pipeline_libraries != 0;
}

// All four parts must exist. They are neither used up nor owned by the result, so the same part
// can go into many pipelines. No link-time optimisation is asked for, which keeps this step short.
VkPipeline link(VkPipeline libs[4]) {
    PicaVkState &s = pica_vk_state();
    VkPipelineLibraryCreateInfoKHR li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR;
    li.libraryCount = 4;
    li.pLibraries = libs;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &li;
    ci.layout = s.layout;
    VkPipeline p = VK_NULL_HANDLE;
    if (refused(g_link_refusals) ||
        vkCreateGraphicsPipelines(s.device, s.pipeline_cache, 1, &ci, nullptr, &p) != VK_SUCCESS)
        p = VK_NULL_HANDLE;
    return p;
}

} // namespace

// *out holds pointers into *st, so both must stay in place until the Vulkan call is done. The key
// may go earlier, because its fragment state is copied into the storage.
void pica_vk_pipeline_create_info(VkGraphicsPipelineCreateInfo *out, PicaVkPipelineStorage *st,
                                  const PipelineKey &key) {
    PicaVkState &s = pica_vk_state();
    // Zeroing supplies the defaults the rest relies on: null pointers, disabled tests, and no
    // vertex input. It also wipes any description made in the same storage before.
    std::memset(static_cast<void *>(st), 0, sizeof *st);
    std::memcpy(&st->fs, &key.fs, sizeof st->fs);
    bool statik = s.static_ds != 0;

    // Constant i is the 4-byte word at offset 4 * i of fs, so constant 5 is read from byte 20.
    for (int i = 0; i < kFragmentStateWords; ++i)
        st->spec_entries[i] = {static_cast<uint32_t>(i), static_cast<uint32_t>(4 * i), 4};
    st->spec = {kFragmentStateWords, st->spec_entries, sizeof st->fs, &st->fs};
    for (VkPipelineShaderStageCreateInfo &stage : st->stages) {
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.pName = "main";
    }
    st->stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st->stages[0].module = reinterpret_cast<VkShaderModule>(key.vertex_module);
    st->stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st->stages[1].module = key.no_frag_depth ? s.fs_nodepth : s.fs_depth;
    st->stages[1].pSpecializationInfo = &st->spec;

    st->vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // With a GPU vertex shader both counts stay 0 and the pipeline reads no vertex buffer through
    // fixed-function input.
    if (!key.gpu_vs) {
        // The stride is the sum of the six attributes: 16 + 16 + 16 + 12 + 16 + 12 = 88, the last
        // one at 76. A change to the vertex layout must change the stride and the offsets
        // together.
        st->binding = {0, 88, VK_VERTEX_INPUT_RATE_VERTEX};
        const VkVertexInputAttributeDescription attrs[6] = {
            {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},  {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
            {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32}, {3, 0, VK_FORMAT_R32G32B32_SFLOAT, 48},
            {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 60}, {5, 0, VK_FORMAT_R32G32B32_SFLOAT, 76},
        };
        std::memcpy(st->attributes, attrs, sizeof attrs);
        st->vertex_input.vertexBindingDescriptionCount = 1;
        st->vertex_input.pVertexBindingDescriptions = &st->binding;
        st->vertex_input.vertexAttributeDescriptionCount = 6;
        st->vertex_input.pVertexAttributeDescriptions = st->attributes;
    }
    st->assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    st->assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    st->viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are given: viewport and scissor are dynamic in both modes, so their pointers
    // may be null.
    st->viewport.viewportCount = 1;
    st->viewport.scissorCount = 1;
    st->raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    st->raster.polygonMode = VK_POLYGON_MODE_FILL;
    st->raster.lineWidth = 1.0f;
    // Front face and cull mode count only in the static mode; otherwise both are dynamic and set
    // with the draws.
    st->raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    st->raster.cullMode = statik ? static_cast<VkCullModeFlags>(key.static_word & 3) : 0u;
    st->multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    st->multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    st->depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    if (statik) {
        // Bit 2 is the depth test, bit 3 depth writes, bits 4-6 the comparison and bit 7 the
        // stencil test; the cull mode above took bits 0-1. So 0x1C tests and writes depth with
        // LESS, with culling and stencil off.
        uint32_t w = key.static_word;
        st->depth_stencil.depthTestEnable = (w >> 2) & 1;
        st->depth_stencil.depthWriteEnable = (w >> 3) & 1;
        st->depth_stencil.depthCompareOp = static_cast<VkCompareOp>((w >> 4) & 7);
        st->depth_stencil.stencilTestEnable = (w >> 7) & 1;
        st->depth_stencil.front = stencil_state(w);
        st->depth_stencil.back = stencil_state(w);
    }

    // Colour equation in bits 0-2, alpha equation in bits 8-10, then four factors from bit 16 up.
    // 0x76760000 gives source factor 6 (SRC_ALPHA), destination factor 7 (ONE_MINUS_SRC_ALPHA) and
    // ADD for both colour and alpha.
    uint32_t bf = key.blend;
    st->attachment.blendEnable = key.blend_enable;
    st->attachment.srcColorBlendFactor = factor((bf >> 16) & 15);
    st->attachment.dstColorBlendFactor = factor((bf >> 20) & 15);
    st->attachment.colorBlendOp = blend_op(bf & 7);
    st->attachment.srcAlphaBlendFactor = factor((bf >> 24) & 15);
    st->attachment.dstAlphaBlendFactor = factor((bf >> 28) & 15);
    st->attachment.alphaBlendOp = blend_op((bf >> 8) & 7);
    st->attachment.colorWriteMask = key.write_mask;
    st->blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    st->blend.attachmentCount = 1;
    st->blend.pAttachments = &st->attachment;

    static const VkDynamicState kDynamic[13] = {
        VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,    VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,         VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, VK_DYNAMIC_STATE_STENCIL_OP,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    // Cull, front face, depth and the stencil operations are missing here since they are baked in.
    // A draw must set each state that is listed, or its result is undefined.
    static const VkDynamicState kStatic[6] = {VK_DYNAMIC_STATE_VIEWPORT,
                                              VK_DYNAMIC_STATE_SCISSOR,
                                              VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                                              VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
                                              VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
                                              VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    uint32_t dyn_count = statik ? 6 : 13;
    std::memcpy(st->dynamic, statik ? kStatic : kDynamic, dyn_count * sizeof(VkDynamicState));
    st->dynamic_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    st->dynamic_state.dynamicStateCount = dyn_count;
    st->dynamic_state.pDynamicStates = st->dynamic;

    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.stageCount = 2;
    ci.pStages = st->stages;
    ci.pVertexInputState = &st->vertex_input;
    ci.pInputAssemblyState = &st->assembly;
    ci.pViewportState = &st->viewport;
    ci.pRasterizationState = &st->raster;
    ci.pMultisampleState = &st->multisample;
    ci.pDepthStencilState = &st->depth_stencil;
    ci.pColorBlendState = &st->blend;
    ci.pDynamicState = &st->dynamic_state;
    ci.layout = s.layout;
    // Without a depth target the format must be UNDEFINED, to match a pass begun with no depth
    // attachment.
    VkFormat depth = key.depth_target ? s.depth.format : VK_FORMAT_UNDEFINED;
    int stencil = key.depth_target && s.depth.stencil;
    st->color_format = VK_FORMAT_R8G8B8A8_UNORM;
    if (pica_vk_vulkan11_mode()) {
        // The zeros for load and store need not match the pass a draw runs in: render pass
        // compatibility ignores those operations, while formats and sample counts must agree.
        ci.renderPass = vk_render_pass_get(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, 0, depth, stencil, 0, 0);
        ci.subpass = 0;
    } else {
        st->rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        st->rendering.colorAttachmentCount = 1;
        st->rendering.pColorAttachmentFormats = &st->color_format;
        st->rendering.depthAttachmentFormat = depth;
        st->rendering.stencilAttachmentFormat = stencil ? depth : VK_FORMAT_UNDEFINED;
        ci.pNext = &st->rendering;
    }
    *out = ci;
}

VkPipeline pica_vk_build_pipeline(const PipelineKey &key) {
    PicaVkState &s = pica_vk_state();
    int64_t start = now_us();
    VkPipeline p = VK_NULL_HANDLE;
    bool linked = false;
    if (libraries_on()) {
        VkPipeline libs[4] = {};
        bool all = true;
        // Stops at the first missing part. Those already built stay in the table for other keys.
        for (int kind = 0; kind < 4 && all; ++kind) {
            libs[kind] = get_part(kind, key);
            all = libs[kind] != VK_NULL_HANDLE;
        }
        if (all) {
            p = link(libs);
            if (p)
                linked = true;
            else
                std::fprintf(stderr, "pica_vk: a pipeline could not be linked from its parts\n");
        }
    }
    // Reached when libraries are off, a part is missing or the link failed. The local storage is
    // enough here, since Vulkan needs the description only during the call.
    if (!p) {
        VkGraphicsPipelineCreateInfo ci;
        PicaVkPipelineStorage st;
        pica_vk_pipeline_create_info(&ci, &st, key);
        if (vkCreateGraphicsPipelines(s.device, s.pipeline_cache, 1, &ci, nullptr, &p) != VK_SUCCESS) {
            p = VK_NULL_HANDLE;
            std::fprintf(stderr, "pica_vk: pipeline creation failed\n");
        }
        PicaVkPipelineStats &stats = pica_vk_pipeline_stats();
        stats.whole_count.fetch_add(1, std::memory_order_relaxed);
        // Measured from the start of the function, so a failed attempt with libraries is included
        // in the time, and a failed build is counted too.
        stats.whole_us.fetch_add(static_cast<uint64_t>(now_us() - start), std::memory_order_relaxed);
    }
    if (env_switch_set(s_trace)) {
        char line[640];
        int n = std::snprintf(line, sizeof line, "vk: pipeline (%.0f ms%s) vs %llx blend %x/%u cmask %x depth %u nd %u sc",
                              static_cast<double>(now_us() - start) / 1e3, linked ? ", linked" : "",
                              static_cast<unsigned long long>(key.vertex_module), key.blend, key.blend_enable,
                              key.write_mask, key.depth_target, key.no_frag_depth);
        // snprintf returns the length it wanted, so n is checked before each append. A word takes
        // at most 9 characters, a space and 8 digits, and the 12 bytes held back leave room for
        // the terminator.
        for (int i = 0; i < kFragmentStateWords && n > 0 && n < static_cast<int>(sizeof line) - 12; ++i)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %x", key.fs.w[i]);
        std::fprintf(stderr, "%s\n", line);
    }
    // Set after a failed build as well, because parts built on the way may have added to the
    // pipeline cache.
    g_cache_changed.store(1, std::memory_order_release);
    return p;
}

// Reads and clears in one step, so a build that ends just afterwards raises the flag again and is
// not lost.
int pica_vk_pipeline_cache_take_changed() { return g_cache_changed.exchange(0, std::memory_order_acq_rel); }
int pica_vk_pipeline_cache_changed() { return g_cache_changed.load(std::memory_order_acquire); }

// The count is of coming creation calls to refuse. A refused part stays failed in the table until
// the parts are destroyed, whereas a refused link affects only that one pipeline.
void pica_vk_test_refuse_pipeline_parts(int count) { g_part_refusals.store(count, std::memory_order_relaxed); }
void pica_vk_test_refuse_links(int count) { g_link_refusals.store(count, std::memory_order_relaxed); }

// No build may be running: a slot reset here could still belong to a thread in get_part. Without a
// device the handles are only dropped, but the descriptions are freed.
void pica_vk_pipeline_parts_destroy() {
    Parts &pt = parts();
    std::lock_guard<std::mutex> lock(pt.lock);
    VkDevice d = pica_vk_state().device;
    for (Part &p : pt.slots) {
        if (p.pipeline && d)
            vkDestroyPipeline(d, p.pipeline, nullptr);
        delete p.description;
        // Puts length back to 0, which makes the slot free, and clears remembered failures, so
        // those parts can be tried again.
        p = Part{};
    }
    pt.count = 0;
}
