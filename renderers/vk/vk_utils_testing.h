// What tests may reach of the shared Vulkan helpers.
#pragma once

#include "renderers/vk/vk_utils.h"

#include <cstdint>

// Forgets the registered layouts and the push mode (objects are not freed:
// their device is the test's).
void vk_push_test_reset();
int vk_push_test_layout_count();
// Destroys the cached render passes and framebuffers on the given device.
void vk_render_pass_test_reset(VkDevice device);
uint32_t vk_render_pass_test_count();
uint32_t vk_framebuffer_test_count();
// The next `count` framebuffer lookups fail as if none could be made.
void vk_framebuffer_test_refuse(int count);

// The report's sources, in place of the driver's: a fault description and the
// queue's checkpoint markers (either may be null / 0).
struct VkDiagTestSource {
    const char *fault_text;
    const uint32_t *checkpoints;
    uint32_t checkpoint_count;
};
void vk_diag_test_set_source(const VkDiagTestSource *source);
// Arms the once-per-run report again and forgets the targets.
void vk_diag_test_reset();
