// The video unit's own state, shared by its start, its settings and its
// layouts; the main thread alone changes it.
#pragma once

#include <cstdint>

#include "services/input_pads.h"

struct SDL_Window;

struct VideoState {
    SDL_Window *window = nullptr;
    int opengl = 0;          // set once gl_video_init succeeded
    int display_line = 0;    // the display line was written once
    int in_play = 0;
    char vulkan_reason[256] = {};
    char gl_reason[256] = {};
    // Layout notice.
    char notice[64] = {};
    int notice_changed = 0;
    double notice_until = 0;
    PadSnapshot pad_tick = {{-1, -1, -1, -1}, {}, {}, {}, -1, 0, {}}; // the tick's copy of the snapshot
};
extern VideoState g_video;

// The base window size of the layout in force, before the scale (the single
// layout's width comes already scaled).
void video_base_size(int scale, int *width, int *height);
const char *video_layout_text(int layout);
// Performance-counter seconds.
double video_now();
