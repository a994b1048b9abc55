// Stand-ins until the presentation tick and Vulkan presentation land: the
// tick presents nothing, Vulkan never presents (so OpenGL does).
#include <SDL.h>

#include "video/video.h"
#include "video/video_testing.h"

MouseCaptureState g_mouse_capture;
PresentStats g_present_stats;

namespace {
VulkanStubCalls s_vulkan; // main thread only
int s_vulkan_answer = -1;
} // namespace

void video_close() {}
// Presents nothing yet, but a closed window (or SIGTERM, which SDL turns
// into a quit event) still ends the loop.
int video_frame() {
    if (!video_window())
        return 1;
    SDL_Event e;
    int open = 1;
    while (SDL_PollEvent(&e))
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
            open = 0;
    return open;
}

int video_vulkan_init(int, int, int fallback) {
    ++s_vulkan.inits;
    s_vulkan.last_fallback = fallback;
    return s_vulkan_answer;
}
void video_vulkan_teardown() { ++s_vulkan.teardowns; }

VulkanStubCalls video_test_vulkan_calls() { return s_vulkan; }
void video_test_set_vulkan_answer(int answer) {
    s_vulkan_answer = answer;
    s_vulkan = VulkanStubCalls{};
}
