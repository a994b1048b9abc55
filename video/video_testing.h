// What tests may reach of the video unit.
#pragma once

#include "video/video_internal.h"

// Puts every setting back to its value at start and clears the state.
void video_test_reset();
// Closes what video_init opened (OpenGL and the window).
void video_test_close();

// The Vulkan stand-in's calls and its answer (-1 until set).
struct VulkanStubCalls {
    int inits = 0, teardowns = 0, last_fallback = -1;
};
VulkanStubCalls video_test_vulkan_calls();
void video_test_set_vulkan_answer(int answer);

// In place of the renderers' bottom read-backs (null: the renderer's).
using ScreenCopyFn = int (*)(uint32_t address, uint8_t *rows);
void video_test_set_screen_copies(ScreenCopyFn vk_copy, ScreenCopyFn gl_copy);
// Forgets the seams, the bottom screen's logged pair and the tick's state.
void video_test_reset_screens();
void video_test_reset_tick();
// In place of the performance-counter clock for the tick (null: the real one).
void video_test_set_clock(double (*now)());
