// What the start-up, the main loop, the run loop, save states and input need
// of the first game's patches.
#pragma once

#include <cstdint>

#include "native/kd_abi.h"

// One rectangle drawn over the single view, after the view, in list order.
struct KdQuad {
    float x, y, w, h;  // window pixels from the top-left corner
    float src[4];      // u0, v0, u1, v1
    float style[4];    // opacity, parameter 1, parameter 2, mode
    int32_t feather;   // bits 0-7 soft edge in percent; 0x100 left, 0x200 top, 0x400 right, 0x800 bottom hard
    int32_t circle;    // round mask radius in percent, 0 none
    uint32_t source;   // 0 bottom screen, 1 held strip copy, 2 held whole copy, 3 GUI sheet
    int32_t sheet;     // 0..4 for source 3
    float color[4];
    uint32_t turn;     // quarter turns clockwise of src
};

// What the frame pass hands presentation for the single view.
struct SingleFrame {
    float view[4];     // x, y, width, height
    float bottom[4];
    const KdQuad *quads;
    int32_t quad_count;
};

void kd_apply_extras();
void kd_camera_frame(double now);
void kd_cheats_frame(double now);
int kd_input_held_back();
void kd_install_hooks();
// 0 when it handled the trap at r15, -1 when the word there is not its trap.
int kd_limiter_trap(GuestContext *ctx);
int kd_page_arrows_take_circle();
int kd_pause_dpad_pages(uint32_t *buttons, uint32_t paging_directions, int32_t *page_flags,
                        int32_t *circle_x, int32_t *circle_y, int32_t *touch_x, int32_t *touch_y);
int kd_state_loaded();
// For the single view at a drawable of w x h: the view and the bottom screen's
// rectangles (x, y, width, height).
void kd_single_layout(float *view, float *bottom, float w, float h);
int kd_single_bottom_shown();
// Keep showing the held copy of the bottom screen's right strip this frame.
int kd_hold_bottom_strip();
// Refresh the held copy of the whole bottom screen this frame.
int kd_refresh_bottom_copy();
// A GUI sheet's RGBA pixels; its version id, 0 when not ready or empty.
uint32_t kd_gui_sheet(int sheet, const uint8_t **pixels, int *width, int *height);
int kd_trigger_touch(uint32_t buttons, int32_t *touch_x, int32_t *touch_y);

// Input for the first game (the second game answers through its own code).
// 1 when the window point hits the bottom screen of the single view, with the
// touch point in 0..319 x 0..239.
int kd_single_touch_point(int32_t *tx, int32_t *ty, int32_t wx, int32_t wy, int32_t ww, int32_t wh);
int kd_in_play();
// Kaeda's normalised screen point (-1..1, y up); 0 when there is none.
int kd_aim_screen_point(float *x, float *y);
void kd_view_scale(float *sx, float *sy);
// Restarts the count of draws into the bottom screen.
void kd_bottom_draws_reset();
// Nonzero when the draw into the bottom screen is to be dropped (the first
// game's backdrop quad while not in play); candidate says it looks like one.
int kd_skip_bottom_backdrop(int candidate);
// The zoom factor for the renderers, 1 when not zoomed.
float kd_camera_zoom();
// The touch key.
void kd_touch_toggle();
int kd_touch_cursor_on();
// Once per tick: the stick input for the touch-screen cursor.
void kd_touch_cursor_frame(int held, float x, float y);
void kd_touch_cursor_move(int dx, int dy);
void kd_touch_cursor_press(int down);
void kd_touch_cursor_off();
// which: 0 ZL pressed, 1 ZR pressed or a wheel step down, 2 a wheel step up.
void kd_trigger_press(int which);
void kd_trigger_held(int which, int held);
// Whether the single-screen view is shown this frame; kept between frames.
void kd_single_set(int on);
int kd_single_active();
// The per-game screen pass of each drawn frame: fills frame (cleared by the
// caller) for a canvas of width x height; bottom_rgba is 320 x 240 RGBA.
void kd_screen_frame(const uint8_t *bottom_rgba, uint32_t buttons, SingleFrame *frame, double now, int width,
                     int height);
