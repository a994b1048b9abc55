// Stand-in until the GPU renderers land.
#include "renderers/pica_vk.h"

VkRenderStats g_vk_render_stats;

int pica_vk_pipeline_count() { return 0; }
void pica_vk_reset() {}
void pica_vk_saver_wait() {}
void pica_vk_set_preload(int) {}
