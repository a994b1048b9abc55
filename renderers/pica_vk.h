// The one set of renderer operations through which GX command processing,
// presentation, the start-up and the second game's screen code reach a GPU
// renderer. Each entry asks pica_gl_active first and forwards to the OpenGL
// renderer; otherwise it does the Vulkan work only while the Vulkan renderer
// is active, and returns 0 or does nothing when neither is.
#pragma once

#include <atomic>
#include <cstdint>

struct SwVertex;
typedef struct VkImageView_T *VkImageView;

// Written by the renderer's threads, read by the main loop: relaxed atomics.
struct VkRenderStats {
    std::atomic<uint64_t> draws, batches, target_uploads, texture_uploads, passes, passes_without_depth;
    std::atomic<uint64_t> gpu_us, gpu_us_with_depth, gpu_us_without_depth, fence_wait_us;
    std::atomic<uint64_t> vertices, indices;
};
extern VkRenderStats g_vk_render_stats;

// The renderer's cumulative times in ns for the GX statistics and the hitch
// line: added on the GX worker, read and reset by the main loop's report, so
// relaxed atomics. Waits by cause: textures and targets, GX commands, and the
// two of a reused set.
struct PicaVkGxTimes {
    std::atomic<int64_t> list_ns, draw_ns, texture_ns, flush_ns, gpu_wait_ns, writeback_ns, hash_ns, gpu_busy_ns;
    std::atomic<int64_t> wait_ns[4];
};
extern PicaVkGxTimes g_pica_vk_gx_times;

// Chooses the renderer on the first call (TRV_RENDERER=sw: the software
// renderer). 1 when the Vulkan or the OpenGL renderer is active, else 0.
int pica_vk_select_renderer();

// On the thread that runs GX commands, one at a time.
void pica_vk_draw(const SwVertex *vertices, const uint32_t *fetch, const uint32_t *slots, uint32_t unique,
                  const uint32_t *indices, uint32_t count, uint32_t topology);
// 1: the draw may go to the GPU with GPU vertex shading now.
int pica_vk_gpu_shading_ready();
// Nonzero: vertex shaders may run on the GPU at all.
int pica_vk_gpu_vertex_shading();
// Submits everything recorded so far.
void pica_vk_end_list();
void pica_vk_fill(uint32_t start, uint32_t end);
void pica_vk_invalidate_range(uint32_t start, uint32_t end);
void pica_vk_drop_copies_inside(uint32_t start, uint32_t end);
void pica_vk_drop_copies_overlapping(uint32_t start, uint32_t end);
void pica_vk_writeback_range(uint32_t start, uint32_t end);
void pica_vk_writeback_all();
void pica_vk_depth_read(uint32_t start, uint32_t end);
// Nonzero: done on the GPU; 0: the CPU does it.
int pica_vk_display_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                             uint32_t flags);
// Nonzero: the output screen's picture is held on the GPU for presentation.
int pica_vk_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                            uint32_t flags);
// Nonzero: a TextureCopy of one repeated word was handled.
int pica_vk_texcopy_fill(uint32_t input, uint32_t output, uint32_t size, uint32_t input_line, uint32_t output_line);
int pica_vk_texcopy(uint32_t input, uint32_t output, uint32_t size, uint32_t input_line, uint32_t output_line);
// Why the last pica_vk_texcopy left its copy to the CPU; "" when it gave none.
const char *pica_vk_texcopy_reason();
// Nonzero: GPU copies are in use, so a CPU copy writes targets back itself.
int pica_vk_gpu_copies();
void pica_vk_drop_screen_copies(uint32_t start, uint32_t end);
void pica_vk_vblank();
// After a state load: no GPU state from before it survives.
void pica_vk_reset();
// Monotonic nanoseconds, or 0 when statistics (TRV_GX_STATS) are off.
int64_t pica_vk_stats_now();
int pica_vk_map_picture_kept();
// Marks the disk caches changed; the previous mark.
int pica_vk_caches_dirty();

// Settings, callable before the renderer is chosen, from any thread: stored
// for both renderers (factor clamped to 1..10, level at least 1).
void pica_vk_set_resolution(int factor, int aniso);
void pica_vk_set_preload(int on);
int pica_vk_pipeline_count();
// Returns once no cache save is running, or after 5 s with one line.
void pica_vk_saver_wait();

// Presentation's side, under the screen-slot lock.
void pica_vk_screen_lock(int take);
int pica_vk_screen_cpu_copy(uint32_t address, uint8_t *rows);
int pica_vk_screen_image(uint32_t address, VkImageView *view, int *width, int *height);

// The content hash of the guest bytes [address, address + length), the part
// below 2^32; any thread.
uint64_t pica_vk_hash_range(uint32_t address, uint64_t length);

// The Vulkan renderer's start on the presenter's device: 0 on success, -1 when
// the software renderer must be used.
int pica_vk_init();
// The Vulkan 1.1 mode (render passes instead of dynamic rendering).
int pica_vk_vulkan11_mode();
