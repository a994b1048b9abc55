// What the window tests share: SDL's X11 video on the display in DISPLAY,
// and the OpenGL window's framebuffer read back after a swap.
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "support/picture.h"
#include "video/gl/gl_internal.h"

namespace kdtest {

// Xvfb resets when its last client leaves and turns connections away
// meanwhile; the previous test's close may have been that client, and SDL
// then falls back to a driver without Vulkan.
inline void open_x11_video() {
    for (int i = 0; i < 300; ++i) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
            const char *driver = SDL_GetCurrentVideoDriver();
            if (driver && std::strcmp(driver, "x11") == 0)
                break;
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
        SDL_Delay(10);
    }
    const char *driver = SDL_GetCurrentVideoDriver();
    ASSERT_STREQ(driver ? driver : "", "x11") << SDL_GetError();
}

// The window's own framebuffer read back with glReadPixels (bottom row
// first, turned here) after the swap: llvmpipe's swap copies the back buffer
// out and keeps it, and unlike the X server's copy of the window it cannot be
// hidden by another test's window on the same display.
inline Picture read_gl_window(int w, int h) {
    Picture rows(w, h), p(w, h);
    g_gl.glFinish();
    g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    g_gl.glReadBuffer(GL_BACK);
    g_gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    g_gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rows.rgba.data());
    for (int y = 0; y < h; ++y)
        std::copy(rows.at(0, h - 1 - y), rows.at(0, h - 1 - y) + w * 4, p.at(0, y));
    return p;
}

} // namespace kdtest
