// The one window: Vulkan presentation first, OpenGL 3.3 when Vulkan cannot
// present, the same for the game and the launcher.
#include <SDL.h>

#include <cstdio>

#include "main/activity.h"
#include "main/game_start.h"
#include "ui/overlay.h"
#include "video/gl/gl_video.h"
#include "services/input_pads.h"
#include "video/video.h"
#include "video/video_internal.h"
#include "video/video_testing.h"
#include "video/video_vk_internal.h"

namespace {

// Opens the program's single window and decides which graphics API presents into it. video_init
// starts SDL, prepares the controller snapshot, then tries Vulkan, OpenGL 3.3 and, in one case,
// Vulkan again, undoing each failed attempt before the next. Afterwards g_video.opengl and a
// non-null g_swap.swapchain tell the two setters which side to update. A setter stores its value
// first, because the apply step reads the settings record again.
uint32_t fullscreen_flag(int kind) {
    return kind == kFullscreenExclusive ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
}

// Interval 1 needs all three conditions: vsync on, a rate of 60 or less, and launcher mode. With
// vsync at 120 fps, or outside launcher mode, the interval is 0.
void set_gl_swap_interval() {
    const VideoSettings &s = g_video_settings;
    bool on = s.vsync.load(std::memory_order_relaxed) && s.frame_rate.load(std::memory_order_relaxed) <= 60 &&
              overlay_launcher_mode();
    gl_set_swap_interval(on ? 1 : 0);
}

// OpenGL failed (or never started): nothing of it may stay.
void drop_gl_window() {
    // Runs before the window is destroyed because the GL context belongs to that window. It is
    // also reached when no window could be created.
    gl_video_shutdown();
    if (g_video.window)
        SDL_DestroyWindow(g_video.window);
    g_video.window = nullptr;
    g_video.opengl = 0;
}

} // namespace

SDL_Window *video_window() { return g_video.window; }

void video_set_frame_rate(int fps) {
    bool swapchain = g_swap.swapchain != VK_NULL_HANDLE;
    // Sampled before the store so the two modes can be compared; without a swapchain the FIFO
    // value is only a filler and is never compared.
    VkPresentModeKHR before = swapchain ? video_present_mode() : VK_PRESENT_MODE_FIFO_KHR;
    g_video_settings.frame_rate.store(fps, std::memory_order_relaxed);
    if (g_video.opengl)
        set_gl_swap_interval();
    if (swapchain && video_present_mode() != before)
        video_recreate_swapchain();
}

void video_set_vsync(int on) {
    g_video_settings.vsync.store(on != 0, std::memory_order_relaxed);
    if (g_video.opengl)
        set_gl_swap_interval();
    // Unlike the frame rate, this rebuilds the swapchain on each call, even when the value is
    // unchanged.
    if (g_swap.swapchain != VK_NULL_HANDLE)
        video_recreate_swapchain();
}

int video_init(int scale) {
    // Both hints precede SDL_Init. The first makes SDL name buttons by position instead of label;
    // the second stops the event pump from updating joysticks, so that needs an explicit call.
    SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "0");
    SDL_SetHint("SDL_AUTO_UPDATE_JOYSTICKS", "0");
    uint32_t systems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
    if (!g_game_start.input_off)
        systems |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
    if (SDL_Init(systems) != 0) {
        std::fprintf(stderr, "video: SDL_Init: %s\n", SDL_GetError());
        return -1;
    }
    if (!g_pad_snapshot_mutex) {
        // Made once and never destroyed: the controller scan shares it.
        const PadSnapshot empty = {{-1, -1, -1, -1}, {}, {}, {}, -1, 0, {}};
        // Written without a lock, since the mutex that guards it does not exist yet.
        g_pad_snapshot = empty;
        g_video.pad_tick = empty;
        g_pad_snapshot_mutex = SDL_CreateMutex();
    }
    int width = 0, height = 0;
    video_base_size(scale, &width, &height);

    int renderer = g_video_settings.renderer.load(std::memory_order_relaxed);
    // Stays -1 when Vulkan is not tried; 0 means it presents, and 1 is remembered for the second
    // attempt at the end.
    int vulkan = -1;
    if (renderer != kRendererOpenGl) {
        vulkan = video_vulkan_init(width, height, renderer == kRendererAuto ? 1 : 0);
        activity_set(0, nullptr);
        if (vulkan == 0)
            return 0;
        video_vulkan_teardown();
        // An explicit Vulkan choice ends here; only the automatic setting falls through to OpenGL.
        if (renderer == kRendererVulkan)
            return -1;
    }

    // SDL reads these attributes when it creates the window and context, so they must all be set
    // before SDL_CreateWindow.
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    if (gl_debug_requested())
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_DEBUG_FLAG);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

    int fs = g_video_settings.fullscreen.load(std::memory_order_relaxed);
    uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    // Kept hidden until fullscreen is applied, so no windowed frame flashes up first.
    if (fs != kFullscreenOff)
        flags |= SDL_WINDOW_HIDDEN;
    g_video.window = SDL_CreateWindow("Vorrak Apex: Cohort Strike", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      width, height, flags);
    bool ok = false;
    if (!g_video.window) {
        std::snprintf(g_video.gl_reason, sizeof g_video.gl_reason, "%s", SDL_GetError());
        std::fprintf(stderr, "video: OpenGL window: %s\n", g_video.gl_reason);
    } else {
        SDL_SetWindowMinimumSize(g_video.window, 320, 240);
        if (fs != kFullscreenOff) {
            SDL_SetWindowFullscreen(g_video.window, fullscreen_flag(fs));
            if (g_video.display_line)
                video_log_display();
            SDL_ShowWindow(g_video.window);
            SDL_RaiseWindow(g_video.window);
        }
        if (gl_video_init(g_video.window, g_video.gl_reason, sizeof g_video.gl_reason) != 0) {
            std::fprintf(stderr, "video: OpenGL: %s\n", g_video.gl_reason);
        } else {
            ok = true;
        }
    }
    if (ok) {
        g_video.opengl = 1;
        set_gl_swap_interval();
        overlay_set_hdr(0, g_video_settings.hdr_peak.load(std::memory_order_relaxed),
                        g_video_settings.hdr_paper.load(std::memory_order_relaxed));
        if (g_video_settings.resolution_auto.load(std::memory_order_relaxed)) {
            int dw = 0, dh = 0;
            // Asks for pixels, which can exceed the window size on a high-DPI display.
            SDL_GL_GetDrawableSize(g_video.window, &dw, &dh);
            video_auto_resolution(dw, dh);
        }
        std::fprintf(stderr, "video: presenting with OpenGL\n");
        video_log_display();
        return 0;
    }

    // The OpenGL window must be gone before Vulkan makes its second attempt.
    drop_gl_window();
    if (vulkan == 1) {
        // Vulkan offered a mode without dynamic rendering: take it now.
        int again = video_vulkan_init(width, height, 0);
        activity_set(0, nullptr);
        if (again == 0)
            return 0;
        video_vulkan_teardown();
    }
    return -1;
}

void video_test_close() { drop_gl_window(); }
