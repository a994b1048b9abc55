// What the main loop, the start-up and save states need of the GPU renderers.
#pragma once

#include <cstdint>

struct VkRenderStats {
    uint64_t draws, batches, target_uploads, texture_uploads, passes, passes_without_depth;
    uint64_t gpu_us, gpu_us_with_depth, gpu_us_without_depth, fence_wait_us;
    uint64_t vertices, indices;
};
extern VkRenderStats g_vk_render_stats;

int pica_vk_pipeline_count();
void pica_vk_reset();
void pica_vk_saver_wait();
void pica_vk_set_preload(int on);
