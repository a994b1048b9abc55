// What tests may reach of OpenGL presentation.
#pragma once

#include "video/gl/gl_video.h"

struct GlVideoTestView {
    uint32_t present, kd, fsr_easu, fsr_rcas;
    uint32_t output_fbo;        // framebuffer A
    uint32_t output_texture;
    int ring_alignment;
    int ring_offset;
    int ring_restarts;          // times the ring was orphaned mid-frame
    int renderer_context;       // nonzero when it was made
    int compile_context;
    uint32_t sheet_uploads[5];  // uploads of each GUI sheet so far
    int quads_drawn;            // GUI quads drawn by the last present
    int blits_to_window;        // final flips by the last present
    const char *fsr_version_text;
};
GlVideoTestView gl_video_test_view();
// Reads back a texture's level 0 as RGBA rows, bottom row of GL first.
bool gl_video_test_read_texture(uint32_t texture, int width, int height, uint8_t *rgba);
