// OpenGL presentation: the 3.3 core context with the two shared contexts of
// the OpenGL renderer, the passes' programs and the per-frame present. All on
// the main thread, except the two make-current calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "games/first/kd_patches.h"
#include "video/video.h"

struct SDL_Window;

struct GlTexture {
    uint32_t name = 0; // 0 none
    int32_t width = 0;
    int32_t height = 0;
};

// The input of one presented frame.
struct GlPresentFrame {
    int32_t width, height;          // drawable pixels
    const uint8_t *top_pixels;      // 400 x 240 RGBA
    const uint8_t *bottom_pixels;   // 320 x 240 RGBA
    ScreenRect top_rect, bottom_rect;
    int32_t filter;                 // UpscaleFilter
    float sharpness;                // RCAS stops
    const SingleFrame *single;      // first game's single view, or null
    const uint8_t *text_pixels;     // notice image, or null
    int32_t text_width, text_height;
    int32_t show_text;
    uint32_t top_address, bottom_address; // renderer images by framebuffer address
};

// 0 or -1 with the reason.
int gl_video_init(SDL_Window *window, char *reason, size_t size);
void gl_present(const GlPresentFrame &frame);
void gl_video_shutdown();
void gl_set_swap_interval(int interval);
// For the GX thread and the renderer's program compiler: 0 or -1.
int gl_make_renderer_current();
int gl_make_compile_current();
// TRV_GL_DEBUG is set (any value): a debug context and its messages.
bool gl_debug_requested();
// major x 10 + minor.
int gl_version();
bool gl_has_extension(const char *name);

// Shader building, shared with the OpenGL renderer. A version line replaces
// the source's own first line.
uint32_t gl_compile_shader(const char *name, uint32_t type, const char *version_line, const char *source);
uint32_t gl_link_program(const char *name, uint32_t vertex, uint32_t fragment);
uint32_t gl_build_program(const char *name, const char *version_line, const char *vertex_source,
                          const char *fragment_source);
// As gl_build_program, with block "P" at binding 0 and "tex" on unit 0.
uint32_t gl_build_pass_program(const char *name, const char *version_line, const char *vertex_source,
                               const char *fragment_source);

// One pass into the bound framebuffer: block P from the arguments, pushed
// into the uniform ring; a 4-vertex strip.
void gl_draw_pass(uint32_t program, const GlTexture &texture, int filter, int alpha, const float *extra,
                  int rotate, int target_width, int target_height, float x, float y, float w, float h, int shown,
                  int colours);
// Copies source columns x0.. of every row into destination (sized to the
// source); valid is set.
void gl_copy_texture(GlTexture &destination, int *valid, const GlTexture &source, int x0);
