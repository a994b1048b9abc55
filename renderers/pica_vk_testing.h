// What tests may reach of the renderer choice and its stored settings.
#pragma once

#include <cstdint>

// The choice is made again at the next pica_vk_select_renderer; the settings
// go back to their defaults.
void pica_vk_test_reset();
int pica_vk_resolution_factor();
int pica_vk_aniso_level();
int pica_vk_preload();
// Makes the Vulkan 1.1 mode flag read as `on`.
void pica_vk_test_set_vulkan11_mode(int on);

// ---- The Vulkan renderer ----
#include <vulkan/vulkan.h>

// In place of vkWaitForFences, vkQueueWaitIdle and the 1 ms sleep of the
// waits' retries (null: the real ones).
using PicaVkWaitFencesFn = VkResult (*)(VkDevice, uint32_t, const VkFence *, VkBool32, uint64_t);
using PicaVkQueueWaitIdleFn = VkResult (*)(VkQueue);
using PicaVkSleepFn = void (*)(int64_t ns);
void pica_vk_test_set_waits(PicaVkWaitFencesFn fences, PicaVkQueueWaitIdleFn idle, PicaVkSleepFn sleep);
// In place of the texture packs the texture cache calls (null: the real
// ones); every member set.
#include "textures/texpack.h"
struct PicaVkPackFns {
    int (*active)();
    uint64_t (*lookup)(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key,
                       int32_t *pending);
    int (*query)(uint64_t pack, int want_handle, void **handle, const uint8_t **pixels, uint32_t *width,
                 uint32_t *height);
    void (*touch)(uint64_t pack);
    void (*set_callbacks)(TexpackUploadFn upload, TexpackReleaseFn release);
    void (*queue_dump)(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key);
    uint32_t (*dump_generation)();
};
void pica_vk_test_set_pack_fns(const PicaVkPackFns *fns);
// The next `count` image creations of the renderer fail.
void pica_vk_test_refuse_images(int count);
// The next `count` buffer creations of the renderer fail.
void pica_vk_test_refuse_buffers(int count);
// Arms the once-per-run "waiting again" line and the five failure lines.
void pica_vk_test_reset_waits();
// In place of the device's format features for the depth choice (null: the device's).
using PicaVkFormatPropsFn = void (*)(VkPhysicalDevice, VkFormat, VkFormatProperties *);
void pica_vk_test_set_format_properties(PicaVkFormatPropsFn fn);
// Waits for the device, destroys everything pica_vk_init made and clears the
// renderer's state, so that the next start begins from nothing.
void pica_vk_test_teardown();
// Marks the Vulkan renderer active (state 1) after a test started it with
// pica_vk_init, so the entries do its work; 0 makes it unchosen again.
void pica_vk_test_set_active(int on);
// Empties the surface cache's records (no image is destroyed).
void pica_vk_test_clear_cache();
// The "vk:" trace lines on or off, as TRV_VK_TRACE at the renderer choice.
void pica_vk_test_set_trace(int on);
// Forgets the TRV_VK_TRACE_AT window and the slow-list line count.
void pica_vk_test_reset_list_ends();
// Counts the surface dumps of this run from 0 again.
void pica_vk_test_reset_dumps();
// As if `count` surface dumps had been written this run.
void pica_vk_test_set_dumps(uint32_t count);

// ---- Pipelines ----
struct PipelineKey;
// In place of the Vulkan build of a key (null: the real one); any thread.
using PicaVkPipelineBuilder = VkPipeline (*)(const PipelineKey &key);
void pica_vk_test_set_pipeline_builder(PicaVkPipelineBuilder fn);
// The next `count` pipeline-library part builds fail, as a driver's would.
void pica_vk_test_refuse_pipeline_parts(int count);
// The next `count` links of four parts into a pipeline fail.
void pica_vk_test_refuse_links(int count);
// The next compile-thread start refuses the first `count` threads.
void pica_vk_test_refuse_compile_threads(int count);
int pica_vk_test_compile_threads();
// Preload threads still running or printing their last line.
int pica_vk_test_preload_running();
// Returns once nothing is queued or being built.
void pica_vk_test_pipeline_wait();
// How long emptying the pipeline table waits for running builds (0: 10 s).
void pica_vk_test_set_pipelines_quiet_ms(int ms);
// The slot where the key's entry is, -1 when it has none.
int pica_vk_test_pipeline_slot(const PipelineKey &key);
// Empties the table (after the queue is done); real pipelines and parts are
// destroyed while the renderer's device exists.
void pica_vk_test_pipeline_table_reset();

// ---- The draw ----
// In place of the steady clock the draw times its shader waits with, in ns
// (null: the real one).
using PicaVkClockFn = int64_t (*)();
void pica_vk_test_set_draw_clock(PicaVkClockFn fn);
// The once-per-run bloom line may be printed again.
void pica_vk_test_reset_draw_lines();

// ---- Button icons ----
// In place of the icon classification, patch and generation that the texture
// cache asks (a null entry, or null hooks: the real one). The hooks must
// outlive their use.
struct PicaVkIconHooks {
    int32_t (*classify)(const uint8_t *texels, uint32_t width, uint32_t height, uint32_t format);
    void (*patch)(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height);
    int32_t (*generation)();
};
void pica_vk_test_set_icon_hooks(const PicaVkIconHooks *hooks);

// ---- Disk caches ----
// The processor count the preload's thread choice sees (0: the machine's).
void pica_vk_test_set_cpu_count(int cpus);
// List ends ask for no save while off (the test program keeps its working
// directory clean: its disk-cache tests turn them on in a folder of their own).
void pica_vk_test_allow_saves(int on);
// After any save in progress: no request made yet, both changed marks clear.
void pica_vk_test_reset_disk_caches();

// ---- Screen slots ----
// In place of the GPU side of the screen slots (null: the real one), for
// tests without a device: make_image gives a slot its image (0 made), submit
// stands for the recording and the submission (1 submitted; host is the
// entry's 240 x 320 read-back to fill, null for a top screen), fence_status
// for vkGetFenceStatus of a read-back's fence.
struct PicaVkImage;
struct PicaVkScreenHooks {
    int (*make_image)(PicaVkImage *image, uint32_t width, uint32_t height);
    int (*submit)(int entry, uint32_t address, uint32_t width, uint32_t height, uint8_t *host);
    VkResult (*fence_status)(int entry);
};
void pica_vk_test_set_screen_hooks(const PicaVkScreenHooks *hooks);
// With the screen-slot lock held: the image of the valid slot kept for the
// framebuffer at address (in GENERAL, width x height at the factor); 0 without one.
int pica_vk_test_screen_slot_image(uint32_t address, VkImage *image, uint32_t *width, uint32_t *height);
// The next read-back entry (0..3).
uint32_t pica_vk_test_screen_cursor();
