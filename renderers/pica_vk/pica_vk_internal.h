// The Vulkan PICA renderer's own records: images, rings, the twelve batches
// and the renderer-wide state. Everything here runs on the thread that runs
// GX commands (or on the state loader while that thread is idle), one at a
// time, so only the fields other threads read are atomics.
// Lock order: the screen-slot mutex, then the shared queue lock.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "renderers/vk/vk_utils.h"

// A view only for images that are sampled, stored or drawn into.
struct PicaVkImage {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
};

// Host-visible, coherent and mapped for its whole life; `used` is the next
// free offset, back to 0 when its batch begins.
struct PicaVkRing {
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint8_t *mapped;
    uint64_t capacity, used;
};

struct PicaVkBuffer {
    VkBuffer buffer;
    VkDeviceMemory memory;
};

enum PicaVkRingKind : int {
    kRingVertex,
    kRingIndex,
    kRingUniform,
    kRingLookup,
    kRingStaging,
    kRingDownload,
    kRingAttributes,
    kRingProgram,
    kRingCount
};

constexpr int kBatchCount = 12;
constexpr int kPairsPerBatch = 32;
// Start and end of the batch, then one pair per timed pass.
constexpr uint32_t kBatchQueries = 98;
constexpr uint32_t kTimedPasses = (kBatchQueries - 2) / 2;
constexpr uint32_t kRetiredImagesMax = 512;
constexpr uint32_t kBigStagingMax = 8;
constexpr uint32_t kRetiredBuffersMax = 64;

struct PicaVkBatch {
    // 32 pairs {A, B}: A takes what must come before the pair's draws, B the
    // draws and the copies among them; a pair goes out A then B.
    VkCommandBuffer cmd[2 * kPairsPerBatch];
    VkFence fence;
    int in_flight;
    VkQueryPool queries;
    uint8_t timed_passes;
    uint8_t timed_kind[kTimedPasses];
    PicaVkRing rings[kRingCount];
    PicaVkImage retired[kRetiredImagesMax];
    uint32_t retired_count;
    // Past 512 the list goes on here, doubling: the batch's recorded
    // commands may still name every one of them.
    PicaVkImage *more;
    uint32_t more_count, more_capacity;
    PicaVkBuffer big[kBigStagingMax];
    uint32_t big_count;
    PicaVkBuffer retired_buffers[kRetiredBuffersMax];
    uint32_t retired_buffer_count;
    // Downloads that did not fit the download ring, released with the batch.
    PicaVkRing extra_downloads[kBigStagingMax];
    uint32_t extra_download_count;
    VkPushFramePools pools;
    uint32_t uses;
};

// The GPU cost tests of TRV_VK_DBG; the picture is wrong under each.
enum PicaVkCostTest : int { kCostNone, kCostScissor, kCostNoDraw, kCostHalf, kCostSimpleFs, kCostNoLight, kCostNoTex,
                            kCostNoFragDepth };

struct PicaVkDepthChoice {
    VkFormat format;
    int stencil, packed24, blits;
    VkImageAspectFlags aspect;
};

// The second game's map picture held on the GPU; its kept flag is read by
// the map code through pica_vk_map_picture_kept.
struct PicaVkMapPicture {
    PicaVkImage image;
    int kept;
};

// What a batch did since it began, for the slow-list line.
struct PicaVkBatchCounts {
    uint32_t pipelines, shaders, textures, target_uploads;
    double pipelines_ms, shaders_ms, textures_ms, target_uploads_ms;
    uint64_t draws, passes;
};

struct PicaVkState {
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    uint32_t family;
    int started;

    // Modes settled by the start (the 1.1 mode is pica_vk_vulkan11_mode,
    // which the shader generator's threads read).
    int static_ds, no_gpu_interp, gpu_vs, light_spec, cost_test;
    PicaVkDepthChoice depth;
    float timestamp_period;
    int diag_markers;

    VkCommandPool pool;
    PicaVkBatch batches[kBatchCount];
    int current;  // 0..11
    int pair;     // 0..31
    VkCommandBuffer a, b;
    VkFence fence;
    int open;
    int dyn_state_valid;
    uint32_t sequence;   // batch begins; part of the checkpoint markers
    uint32_t submitted;  // batches submitted; compared by signed difference
    int64_t lut_generation, program_generation;

    VkFence writeback_fence;
    VkCommandBuffer writeback_cmd;
    VkFence readback_fence[4];
    VkCommandBuffer readback_cmd[4];

    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkPipelineCache pipeline_cache;
    // Pass-through and interpreter vertex shaders; the ubershader with and
    // without its depth output (both the flat-colour one under "simplefs").
    VkShaderModule vs_pass, vs_interp, fs_depth, fs_nodepth;
    PicaVkImage white;

    // Since the open batch began: the work noted on the GX thread, and the
    // counters the slow-list line takes the growth of.
    double batch_start_ms;
    PicaVkBatchCounts work;
    uint64_t draws_at_start, passes_at_start, shader_us_at_start;
    uint32_t shaders_at_start;

    // Scratch of pica_vk_gather_tiles.
    uint8_t *scratch;
    size_t scratch_size, scratch_used;

    PicaVkMapPicture map_picture;

    // Copy slots go back to guest memory through this 1024 x 1024 picture.
    PicaVkImage alias;
    PicaVkRing alias_readback;
    int alias_used;
    uint32_t alias_count;
};

// Plain data, never destroyed: GX work may still call in at exit.
PicaVkState &pica_vk_state();
// The screen-slot mutex: the presenter takes it before the queue lock.
std::mutex &pica_vk_screen_mutex();

// The renderer's trace flag ("vk:" lines), set at the renderer choice.
int pica_vk_tracing();
// The requested factor and anisotropic level.
int pica_vk_resolution_factor();
int pica_vk_aniso_level();

// ---- Resources, batches and waits ----
int pica_vk_image_create(PicaVkImage *image, uint32_t width, uint32_t height, uint32_t levels, VkFormat format,
                         VkImageUsageFlags usage, VkImageAspectFlags aspect);
// Destroys at once (the GPU must be done with it); the record is zeroed.
void pica_vk_image_destroy(PicaVkImage *image);
int pica_vk_buffer_create(PicaVkRing *ring, uint64_t size, VkBufferUsageFlags usage, int cached);
void pica_vk_batch_begin();
// Begins the current batch when none is open.
void pica_vk_batch_open();
void pica_vk_submit_partial();
void pica_vk_batch_release(PicaVkBatch *batch);
// Null when the ring is full or the batch holds 8 dedicated buffers; *offset
// is -1 for a full ring.
uint8_t *pica_vk_staging_alloc(uint64_t size, VkBuffer *buffer, int64_t *offset);
void pica_vk_barrier_to_general(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect);
void pica_vk_memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                            VkPipelineStageFlags dst_stage, VkAccessFlags dst_access);
void pica_vk_wait_fence(VkFence fence);
void pica_vk_wait_idle();
// Waits for the queue and releases every batch.
void pica_vk_gpu_idle();
// Hands an image to the current batch, destroyed once that batch is done;
// the caller's record is zeroed.
void pica_vk_retire(PicaVkImage *image);

// Colour: R, G, B, A bytes; depth: the value in [0, 1].
struct PicaVkClear {
    uint8_t rgba[4];
    float depth;
};
void pica_vk_pixel_to_clear(uint32_t format, int is_depth, const uint8_t *pixel, PicaVkClear *out);
void pica_vk_gather_tiles(const uint8_t *bitmap, uint32_t address, uint32_t total, uint32_t chunk);

// The map picture's kept flag; the second game's map code fills the image
// and sets it.
int pica_vk_map_kept();
void pica_vk_map_picture_set_kept(int kept);

// The disk-cache saver's hand-off: its thread clears busy and notifies.
struct PicaVkSaver {
    std::mutex lock;
    std::condition_variable done;
    int busy;
};
PicaVkSaver &pica_vk_saver();
// The exit's wait for a save in progress.
constexpr int kSaverExitWaitMs = 5000;
// 0 once no save runs, within ms; else one line and -1.
int pica_vk_saver_wait_for(int ms);

// The Vulkan side of pica_vk_reset.
void pica_vk_renderer_reset();

// ---- End of a list ----
// Submits the open batch and moves to the next; nothing when none is open.
void pica_vk_flush();

// Work done on the GX thread while the batch was open: pipelines built there,
// texture uploads and target uploads, each with its time.
enum PicaVkWork : int { kWorkPipeline, kWorkTextureUpload, kWorkTargetUpload };
void pica_vk_batch_note(int work, int64_t ns);
// The open batch's counts so far; vertex shaders are those the shader
// generator made meanwhile, with their compile time.
PicaVkBatchCounts pica_vk_batch_counts();
// One line for a list of 50 ms or more, 100 in a run at most.
void pica_vk_slow_list(double elapsed_ms, const PicaVkBatchCounts &counts);
// The TRV_VK_TRACE_AT window at a list end (text: the switch, null unset).
void pica_vk_trace_at_step(const char *text, double now_s);
// 1 while that window is open.
int pica_vk_trace_window();

// ---- Start ----
// The depth format from the three candidates' optimal-tiling features (in
// the order D32_SFLOAT_S8_UINT, D24_UNORM_S8_UINT, D32_SFLOAT), with its
// lines; -1 with the failure line when none will do. depth_text:
// TRV_VK_DEPTH (null when unset).
int pica_vk_choose_depth(const VkFormatFeatureFlags features[3], const char *depth_text, int no_d32s8,
                         int no_depth_blit, PicaVkDepthChoice *out);

// ---- Content hash ----
uint64_t pica_vk_hash_bytes(const uint8_t *bytes, uint64_t length);
