// What the start-up, the main loop, the run loop, save states and input need
// of the first game's patches.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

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

// One placed rectangle of the first game's GUI, in GUI units (the 320 x 240
// bottom-screen canvas, y downwards).
struct KdGuiPiece {
    float rect[4];  // x, y, width, height
    float uv[4];    // u0, v0, u1, v1 in the sheet; 0 for an untextured box
    float color[4]; // r, g, b, a
    float clip[4];  // x0, y0, x1, y1; -1e9, -1e9, 1e9, 1e9 when nothing clips
    int32_t sheet;  // 0..4, -1 for an untextured box
    uint32_t mode;  // 1 for a mode-1 image and an icon inside a text
    uint32_t text;  // 1 for the glyph and icon pieces of a text
    uint32_t name_hash;
    uint32_t parent_hash;
    int32_t anchor; // 0 with the view, 1 left edge, 2 right edge, 3 both edges, 4 the panel group
    uint32_t group; // 0xB1E17D10 below that container, else 0
    uint32_t turn;  // quarter turns clockwise
};

// The first game's screen state: one process-wide record. Fields the GX thread,
// a hook or another thread reads are relaxed atomics of their width (a reader
// may see last frame's value); the rest belong to the main thread. Times are
// microseconds of the frame pass's clock, -1 meaning none.
struct KdScreenState {
    // Read by the per-game screen functions.
    std::atomic<uint8_t> in_play{0};
    std::atomic<uint8_t> bottom_shown{0};
    std::atomic<uint8_t> hold_strip{0};
    std::atomic<uint8_t> refresh_bottom{0};
    std::atomic<float> view_zoom{1.0f};
    std::atomic<float> view_aspect{16.0f / 9.0f};
    uint8_t panel_valid = 0;
    float panel_corners[4] = {0, 0, 0, 0};
    float panel_window[2] = {0, 0};
    const std::vector<KdGuiPiece> *touch_pieces = nullptr; // bottom to top
    float touch_box[4] = {0, 0, 0, 0};
    float touch_extra = 0;
    std::atomic<int32_t> bottom_draw_count{-1};
    std::atomic<uint8_t> backdrop_decision{0};
    std::atomic<uint8_t> backdrop_seen{0};

    // The frame pass's own.
    int64_t time_base = -1;
    int64_t last_frame_at = 0;
    uint32_t prev_buttons = 0;
    int64_t start_at = -1;
    int64_t start_seen = -1;
    int64_t r_held_since = -1;
    int64_t hold_release_at = -1;
    int64_t start_window_end = 0;
    uint8_t pause_by_start = 0;
    int64_t hud_hold_until = 0;
    uint8_t map_on = 0;
    int64_t map_until = 0;
    int64_t map_since = 0;
    uint8_t map_gave_up = 0;
    uint8_t map_over_view = 0;
    int64_t last_other_at = 0;
    uint8_t was_pause = 0;
    int64_t last_kind4_at = 0;
    int64_t hud_seen_at = -1000000000;
    uint8_t menu_layout = 1;
    float aspect_state = 0;
    float zoom_state = 1;
    float overlay_fade = 0;
    float hud_fade = 0, panel_fade = 0, fit_fade = 0, split_fade = 0, message_fade = 0;
    int64_t copy_seen_at = -1, copy_lost_at = -1, copy_back_at = -1;
    uint8_t message_up = 0;
    uint8_t fit_wanted = 0;
    uint8_t msg_seen = 0, msg_stopped = 0;
    float msg_top = 0;
    int32_t msg_page_state = 0;
    int64_t msg_page_changed_at = 0;
    float box_tracked[4] = {0, 0, 0, 0};
    float box_eased[4] = {0, 0, 0, 0};
    int64_t box_update_at = 0, box_zoom_at = 0;
    float box_zoom = 0;
    uint8_t backdrop_dropped = 0;

    // The in-play HUD's.
    float coil_fade = 0;
    float marker_drawn[2] = {125, 135};

    // The touch page scan's; the arrows' centres are read by the D-pad pages.
    std::atomic<uint8_t> pause_arrows_ready{0};
    std::atomic<int32_t> pause_tab_count{0};
    std::atomic<int32_t> pause_tab_active{-1};
    std::atomic<int32_t> pause_arrow1_centre[2] = {0, 0};
    std::atomic<int32_t> pause_arrow2_centre[2] = {0, 0};
    std::atomic<uint8_t> page_arrows_shown{0};
    std::atomic<uint8_t> hud_overlay_up{0};

    // The bottom-screen reading's; the kind and page are read by the scanner
    // threads and the cheats.
    std::atomic<int32_t> bottom_kind{0};
    std::atomic<int32_t> bottom_page{0};
    int32_t seen_kind = -1, seen_kind_frames = 0;
    int64_t seen_kind_since = 0;
    int32_t seen_page = -1, seen_page_frames = 0;
    int64_t seen_page_since = 0;
    float bottom_peak = 0;
    uint8_t bottom_black = 0;
    float boxed_rect[4] = {0, 0, 0, 0};
    int64_t full_seen_time = 0;
    std::atomic<uint32_t> slots_lit{0};
    int64_t slot_lit_since[3] = {-1, -1, -1};
    int64_t slot_dark_since[3] = {-1, -1, -1};
    uint32_t slots_logged = 0;
    std::atomic<int32_t> beam{-1};
    std::atomic<uint8_t> coil_sphere{0};
    int32_t logged_beam = -2, logged_coil = -2;
    int32_t missile_slot = -1;
    uint32_t missile_slots = 0;
    float marker[2] = {125, 135};
    float marker_candidate[2] = {0, 0};
    int64_t marker_candidate_since = -1;
    float edge_colours[4][3] = {};
    uint8_t opened_by_start = 0, over_play = 0;
    std::atomic<uint8_t> over_play_shown{0};
    int32_t pending_trigger = 0;
};

// The touch-screen cursor's published values, each written with an atomic
// exchange and read with plain atomic loads.
struct KdCursorShared {
    std::atomic<uint8_t> cursor_on{0};
    std::atomic<uint8_t> cursor_on_copy{0};
    std::atomic<uint8_t> held_back{0};
    std::atomic<uint8_t> touch_held{0};
    std::atomic<int32_t> touch_x{0}, touch_y{0};
    std::atomic<int64_t> release_until{0}; // steady-clock nanoseconds
    std::atomic<int32_t> button_rect[4] = {0, 0, 0, 0};
    std::atomic<int32_t> cursor_px{0}, cursor_py{0};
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
// A GUI sheet's RGBA pixels; its version id, 0 when not ready or empty.
uint32_t kd_gui_sheet(int sheet, const uint8_t **pixels, int *width, int *height);
int kd_trigger_touch(uint32_t buttons, int32_t *touch_x, int32_t *touch_y);

// The per-game screen functions: presentation, the renderers, input and the
// second game's screen code ask these whichever game runs; for the second game
// each hands the question to its own yb_* answer. The GX thread calls only
// kd_single_active, kd_in_play, kd_view_scale, kd_squeeze_scale,
// kd_bottom_draws_reset, kd_skip_bottom_backdrop and kd_camera_zoom. None
// blocks or allocates.

// Whether the single view is shown this frame; kept between frames.
void kd_single_set(int on);
int kd_single_active();
// For the single view at a window of w x h: the view and the bottom screen's
// rectangles (x, y, width, height).
void kd_single_layout(float *view, float *bottom, float w, float h);
// The first game's view and panel corners (x0, y0, x1, y1) for a w x h window.
void kd_panel_layout(float w, float h, float view[4], float panel[4]);
int kd_single_bottom_shown();
// 1 when the window point maps to the touch screen, with the touch point in
// 0..319 x 0..239.
int kd_single_touch_point(int32_t *tx, int32_t *ty, int32_t wx, int32_t wy, int32_t ww, int32_t wh);
int kd_in_play();
// Keep showing the held copy of the bottom screen's right strip this frame.
int kd_hold_bottom_strip();
// Refresh the held copy of the whole bottom screen this frame.
int kd_refresh_bottom_copy();
// Factors for the clip-space x and y of the top screen's depth-tested draws.
void kd_view_scale(float *sx, float *sy);
// The same without the zoom, for the 2D HUD draws.
void kd_squeeze_scale(float *sx, float *sy);
// Restarts the count of draws into the bottom screen.
void kd_bottom_draws_reset();
// Nonzero when the draw into the bottom screen is to be dropped (the first
// game's backdrop quad while not in play); candidate says it looks like one.
int kd_skip_bottom_backdrop(int candidate);
// The touch key.
void kd_touch_toggle();
// The per-game screen pass of each drawn frame: fills frame (cleared by the
// caller) for a window of width x height; bottom_rgba is 320 x 240 RGBA.
void kd_screen_frame(const uint8_t *bottom_rgba, uint32_t buttons, SingleFrame *frame, double now, int width,
                     int height);

// The picture's zoom for a draw whose perspective projection has the focal
// scale focal (1 / tan of half its angle); 1 when not zoomed.
float kd_camera_zoom(float focal);
// Kaeda's normalised screen point (-1..1, y up); 0 when there is none.
int kd_aim_screen_point(float *x, float *y);

// The touch-screen cursor.
int kd_touch_cursor_on();
void kd_cursor_switch(int on);
// Once per tick: the stick input for the touch-screen cursor.
void kd_touch_cursor_frame(int held, float x, float y);
void kd_touch_cursor_move(int dx, int dy);
void kd_touch_cursor_press(int down);
void kd_touch_cursor_off();
// which: 0 ZL pressed, 1 ZR pressed or a wheel step down, 2 a wheel step up.
void kd_trigger_press(int which);
void kd_trigger_held(int which, int held);
