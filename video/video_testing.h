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
