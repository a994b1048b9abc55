// Stand-ins until the Vulkan renderer lands: its start fails, so the software
// renderer draws.
#include "renderers/pica_vk.h"
#include "renderers/pica_vk_testing.h"

#include <atomic>

VkRenderStats g_vk_render_stats;
PicaVkGxTimes g_pica_vk_gx_times;

namespace {
std::atomic<int> g_vulkan11{0};
}

int pica_vk_init() { return -1; }
int pica_vk_vulkan11_mode() { return g_vulkan11.load(std::memory_order_relaxed); }
void pica_vk_test_set_vulkan11_mode(int on) { g_vulkan11.store(on, std::memory_order_relaxed); }
