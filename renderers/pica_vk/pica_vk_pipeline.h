// The Vulkan renderer's pipelines: the 176-byte key built from the PICA
// registers at each draw, the fragment state that specialises the
// ubershader, and the process-wide table that finds or builds a pipeline for
// a key on the GX thread or on the compile threads.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int kFragmentStateWords = 38;

// Word i is specialization constant i of the fragment ubershader.
enum FragmentStateWord : int {
    kScOn = 0,
    kScSrc0 = 1,
    kScOps0 = 7,
    kScCmb0 = 13,
    kScScl0 = 19,
    kScBufCfg = 25,
    kScAlpha = 26,
    kScTexEn = 27,
    kScLight = 28,
    kScZBuf = 29,
    kScLc0 = 30,
    kScLc1 = 31,
    kScLNum = 32,
    kScLPerm = 33,
    kScLAbs = 34,
    kScLIn = 35,
    kScLScl = 36,
    kScLCfg = 37,
};

struct FragmentState {
    uint32_t w[kFragmentStateWords];
};

// Hashed and compared byte for byte, and stored in the shader cache file:
// every byte not named is 0, padding included.
struct PipelineKey {
    uint64_t vertex_module;
    uint32_t blend;
    uint8_t blend_enable;
    uint8_t write_mask;
    uint8_t depth_target;
    uint8_t gpu_vs;
    uint8_t no_frag_depth;
    uint8_t zero[3];
    FragmentState fs;
    uint32_t static_word;
};
static_assert(sizeof(PipelineKey) == 176);
static_assert(offsetof(PipelineKey, blend) == 8);
static_assert(offsetof(PipelineKey, blend_enable) == 12);
static_assert(offsetof(PipelineKey, write_mask) == 13);
static_assert(offsetof(PipelineKey, depth_target) == 14);
static_assert(offsetof(PipelineKey, gpu_vs) == 15);
static_assert(offsetof(PipelineKey, no_frag_depth) == 16);
static_assert(offsetof(PipelineKey, fs) == 20);
static_assert(offsetof(PipelineKey, static_word) == 172);

// Cull, depth and stencil state of a draw: baked into the static word in the
// static depth-stencil mode, else the draw's dynamic state.
struct PicaVkDepthStencil {
    VkCullModeFlags cull;
    VkCompareOp depth_compare;
    uint32_t depth_test, depth_write, stencil_test;
    VkCompareOp stencil_compare;
    uint32_t reference, compare_mask, write_mask;
    VkStencilOp fail, depth_fail, pass;
};

// What the key takes beside the registers.
struct PicaVkKeyModes {
    int depth_bound;         // a depth target is bound for the draw
    int depth_format_three;  // ... and it is of PICA depth format 3 (24 bits + stencil)
    int depth_has_stencil;   // the renderer's depth format has stencil
    int static_ds;           // the static depth-stencil mode
    int light_spec;          // lighting built into the specialization
    int cost_test;           // PicaVkCostTest
};

// Pure: from a register file and modes (the switches TRV_VK_NOSPEC and
// TRV_VK_NOCULL are read here).
void pica_vk_key_from_regs(const uint32_t *regs, const PicaVkKeyModes &modes, uint64_t vertex_module, int gpu_vs,
                           PipelineKey *out);
void pica_vk_depth_stencil_from_regs(const uint32_t *regs, const PicaVkKeyModes &modes, PicaVkDepthStencil *out);
uint32_t pica_vk_static_word(const PicaVkDepthStencil &ds);

// From the PICA registers, the bound targets and the renderer's modes.
void pica_vk_pipeline_key(PipelineKey *out, VkShaderModule vertex_module, int gpu_vs);
void pica_vk_cull_depth_stencil(PicaVkDepthStencil *out);

// ---- The pipeline table ----
constexpr uint32_t kPipelineEntriesMax = 16384;
constexpr uint32_t kPipelineSlots = 32768;

struct PipelineEntry {
    PipelineKey key;
    // Written by the compile and preload threads before `ready` (release);
    // the GX thread reads it only after seeing `ready` (acquire).
    VkPipeline pipeline;
    std::atomic<int> ready;
    // Set by whichever thread builds `pipeline`, so that it is built once.
    std::atomic<int> claimed;
    VkPipeline on_the_spot;
    int on_the_spot_tried; // a failed build is not tried again at every draw
    uint64_t last_use;
    int preload;
};

// The generic ubershader variant of a key: every FragmentState word 0, the
// rest kept.
void pica_vk_generic_key(const PipelineKey &key, PipelineKey *out);
// 32-bit FNV-1a with the offset basis replaced by `seed`.
uint32_t pica_vk_fnv1a(const uint8_t *bytes, size_t length, uint32_t seed);
// Where a key's table entry is looked for first (not the parts' FNV-1a).
uint32_t pica_vk_key_hash(const PipelineKey &key);
// TRV_VK_PIPE_THREADS: 3 below 1 or when not a number, at most 16.
int pica_vk_pipe_thread_count();
// Find or add; null only when the table is full. build_now builds before
// returning; otherwise a new entry is queued, at the front when urgent.
PipelineEntry *pica_vk_pipeline_get(const PipelineKey &key, int build_now, int urgent);
// For an entry whose queued build is not done, when the draw may not wait
// for it: a second pipeline of the same key, built now on the GX thread the
// first time (null when that build failed).
VkPipeline pica_vk_pipeline_on_the_spot(PipelineEntry *entry);
// The entry's own pipeline, waited for when it is not ready: built now on
// the calling (GX) thread unless a compile or preload thread has begun it,
// under the GX activity text; null when the build failed.
VkPipeline pica_vk_pipeline_wait(PipelineEntry *entry);
// 1 when the key's pipeline, or for a specialised key its generic stand-in,
// can be bound now.
int pica_vk_pipeline_ready(const PipelineKey &key);
// The same answer without adding, queueing or counting a use of anything.
int pica_vk_pipeline_ready_now(const PipelineKey &key);
VkPipeline pica_vk_build_pipeline(const PipelineKey &key);
// A saved key for the preload: a new entry (preload state 1, use counter
// untouched, nothing queued) and its index; -1 when the key is present or
// the table full.
int pica_vk_pipeline_preload_add(const PipelineKey &key);
// GX thread, or before the preload threads run.
const PipelineEntry *pica_vk_pipeline_entry(int index);
// Entries made so far.
int pica_vk_pipeline_entries();
// Set by every build, for the disk-cache saver.
int pica_vk_pipeline_cache_take_changed();
int pica_vk_pipeline_cache_changed();

// The preload of saved keys: the list of entry indices is set before the
// threads start; each thread is counted in before it starts. start_ns: on
// the steady clock, when the reading of the saved keys began.
void pica_vk_preload_set(const uint32_t *list, uint32_t length, uint32_t vertex_shaders, int64_t start_ns);
void pica_vk_preload_begin_thread();
// Takes back the count of a thread that could not be created.
void pica_vk_preload_cancel_thread();
void *pica_vk_preload_thread(void *);
void *pica_vk_pipeline_thread(void *);

// The on-the-spot and per-part build statistics.
struct PicaVkPipelineStats {
    std::atomic<uint64_t> on_spot_count, on_spot_us, whole_count, whole_us;
    std::atomic<uint64_t> part_count[4], part_us[4];
};
PicaVkPipelineStats &pica_vk_pipeline_stats();

// Fills a complete graphics-pipeline description. The arrays it points into
// live in `storage`, which must outlive the description's use.
struct PicaVkPipelineStorage {
    VkPipelineShaderStageCreateInfo stages[2];
    VkSpecializationMapEntry spec_entries[kFragmentStateWords];
    VkSpecializationInfo spec;
    VkVertexInputBindingDescription binding;
    VkVertexInputAttributeDescription attributes[6];
    VkPipelineVertexInputStateCreateInfo vertex_input;
    VkPipelineInputAssemblyStateCreateInfo assembly;
    VkPipelineViewportStateCreateInfo viewport;
    VkPipelineRasterizationStateCreateInfo raster;
    VkPipelineMultisampleStateCreateInfo multisample;
    VkPipelineDepthStencilStateCreateInfo depth_stencil;
    VkPipelineColorBlendAttachmentState attachment;
    VkPipelineColorBlendStateCreateInfo blend;
    VkDynamicState dynamic[13];
    VkPipelineDynamicStateCreateInfo dynamic_state;
    VkFormat color_format;
    VkPipelineRenderingCreateInfo rendering;
    FragmentState fs;
};
void pica_vk_pipeline_create_info(VkGraphicsPipelineCreateInfo *out, PicaVkPipelineStorage *storage,
                                  const PipelineKey &key);
// Destroys every library part (tests, with the renderer's device alive).
void pica_vk_pipeline_parts_destroy();
// Empties the pipeline table, destroying its pipelines and parts; before the
// device goes.
void pica_vk_pipelines_destroy();

// ---- One queued draw, bound and drawn when the queue is replayed ----
struct PicaVkSurface;

struct PicaVkBufferRange {
    VkBuffer buffer;
    uint64_t offset, size;
};

// Ranges in order: Draw block, LUT block, VsDraw block, program, attributes.
enum PicaVkDrawRange : int { kRangeDraw, kRangeLut, kRangeVsDraw, kRangeProgram, kRangeAttributes, kRangeCount };

struct PicaVkDraw {
    PicaVkSurface *color;
    PicaVkSurface *depth; // or null
    VkPipeline pipeline;
    float viewport[6];    // x, y, width, height, 0, 1
    int32_t scissor_x, scissor_y;
    uint32_t scissor_w, scissor_h;
    float blend_constants[4];
    VkCullModeFlags cull;
    VkCompareOp depth_compare;
    uint8_t depth_test, depth_write, gpu_vs, stencil_test, stencil_reference, stencil_compare_mask,
        stencil_write_mask;
    VkCompareOp stencil_compare;
    VkStencilOp fail, depth_fail, pass;
    PicaVkBufferRange ranges[kRangeCount];
    VkDescriptorImageInfo textures[3];
    uint64_t vertex_offset;
    uint64_t index_offset;
    uint32_t index_count;
};

// Records one draw on the current draw command buffer; *last is the
// pipeline bound last on it (in and out).
void pica_vk_bind_and_draw(const PicaVkDraw &draw, VkPipeline *last);
