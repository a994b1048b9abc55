// The presentation tick's own records: the present decision, the automatic
// layout's gameplay detection, the canvases, the screens' CPU pictures and
// the frame that Vulkan or OpenGL draws from. Main thread only.
// Lock order while a frame is drawn: the renderer's screen-slot lock, then
// the shared queue lock, then the held-submission lock.
#pragma once

#include <cstdint>

#include "games/first/kd_patches.h"
#include "gpu/gx.h"
#include "video/video.h"

// ---- The present decision: a step function of now ----

// What the last present saw.
struct PresentMarks {
    double last_time = 0; // 0: none yet
    uint32_t top = 0, bottom = 0;
    int overlay = 0, notice = 0;
};
// What this tick sees.
struct PresentNow {
    double now;
    int every_tick;     // TRV_PRESENT_EVERY_TICK
    int remade;         // swapchain_remade
    int overlay_shown;  // open, or this is the launcher
    int notice_new;
    int notice_visible;
    uint32_t top, bottom; // the GX side's framebuffer counters
};
bool video_present_due(const PresentMarks &marks, const PresentNow &now);
// The bookkeeping of a due picture, done before it is drawn: the gaps into
// the statistics, the marks stored.
void video_present_note(PresentMarks *marks, const PresentNow &now);

// ---- The automatic layout's gameplay detection ----

struct GameplayState {
    double timer = -1; // unset while negative
    double last_input = 0;
    uint32_t previous = 0;
};
// One tick (only while the layout is "auto"): held 3DS bits, any host input
// held, a click on the touch area this tick; in_play is set or cleared.
void video_gameplay_step(GameplayState *state, int *in_play, uint32_t held, int any_held, int touch_click,
                         double now);

// ---- Canvases ----

// The window canvas of the mouse mapping under a stereo mode; letterbox: mode 2
// halved the height too.
void video_window_canvas(int stereo, int window_width, int window_height, uint32_t swap_width,
                         uint32_t swap_height, int *width, int *height, int *letterbox);

// ---- The screens' CPU pictures ----

constexpr int kTopBytes = 400 * 240 * 4, kBottomBytes = 320 * 240 * 4;
constexpr uint8_t kNoScreenGrey = 40;

// Fills out (width x 240 RGBA, rows from the top) from the guest framebuffer;
// false (and the grey picture) for an invalid record, a format without
// pixels, address 0 or columns that would run past the 4 GiB space.
bool video_decode_screen(const ScreenFramebuffer &fb, int width, uint8_t *out);

struct ScreenPictures {
    uint8_t top[kTopBytes];
    uint8_t bottom[kBottomBytes];
    ScreenFramebuffer top_fb, bottom_fb;
    int bottom_read_back; // this tick's bottom came from the renderer
    int logged_format = -1, logged_read_back = -1;
};
extern ScreenPictures g_screens;
// Step 7: the records taken and both pictures filled.
void video_read_screens();

// ---- The frame to draw ----

struct TickFrame {
    int layout;           // in use, 0..5
    ScreenRect top, bottom;
    SingleFrame single;
    double now;
};
// The placement of the layout in use on a canvas, with the single flag, the
// per-game screen pass and the hints rectangle.
void video_place_frame(int width, int height, double now, TickFrame *frame);
// The layout in use: the setting, or for "auto" the gameplay choice.
int video_layout_in_use();

// The notice: text set (a pointer into g_video.notice) and visible now.
const char *video_notice_text();
bool video_notice_visible(double now);

// Vulkan step 12: the checks, the frame, its submission and present. 0 stops
// the main loop.
int video_vk_present(double now);

// The notice's CPU picture (240 s x 22 s RGBA) filled and its text drawn at
// scale s; clears the new-text mark.
const uint8_t *video_notice_redraw(int scale);
int video_notice_width();
int video_notice_height();
