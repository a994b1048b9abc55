// OpenGL presentation's state record, shared by its start and its present.
#pragma once

#include <SDL.h>

#include "video/gl/gl_functions.h"
#include "video/gl/gl_video.h"

constexpr int kGlRingSize = 65536;

struct GlState {
    SDL_Window *window = nullptr;
    SDL_GLContext main = nullptr, renderer = nullptr, compile = nullptr;
    bool renderer_made_current = false, compile_made_current = false;
    bool overlay_started = false;
    int version = 0;
    GLuint vao = 0, fbo_a = 0, fbo_b = 0, ubo = 0;
    int ring_offset = 0, ring_alignment = 16, ring_restarts = 0;
    GLuint present = 0, kd = 0, fsr_easu = 0, fsr_rcas = 0;
    // present with its filter fixed (by filter number 0..4; 0 where none was
    // made): the screens' draws.
    GLuint present_filtered[5] = {};
    const char *fsr_version_text = nullptr;
    GlTexture cpu_top, cpu_bottom, notice, renderer_top, renderer_bottom, fsr_top, fsr_bottom, output;
    GlTexture held_whole, held_strip;
    int held_whole_valid = 0, held_strip_valid = 0;
    GlTexture sheets[5];
    uint32_t sheet_version[5] = {};
    uint32_t sheet_uploads[5] = {};
    int quads_drawn = 0, blits_to_window = 0;
};
// Main thread only, except the two context flags set by their threads'
// make-current calls before the main thread reads them at shutdown.
extern GlState g_gl_state;

// Sizes the texture (making it first); true when it was (re)allocated.
bool gl_size_texture(GlTexture &t, int width, int height);
// Pushes one block into the uniform ring and binds it at binding point 0.
void gl_ring_push(const void *data, int size);
