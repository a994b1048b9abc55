// What the rest of the runtime needs of the second game's interface, screen,
// HUD and menu code.
#pragma once

#include <cstdint>

struct SingleFrame;
struct SwVertex;

// Interface middleware and hooks.
int yb_mouse_aim_setting();
void yb_sound_watchdog();

// Screen, HUD and menus.
void yb_buttons_to_touch(uint32_t *buttons, int32_t *circle_y, int32_t *touch_valid,
                         int32_t *touch_x, int32_t *touch_y);
void yb_install_screen_hooks();
// Every display transfer, before anything else (its input address and size word).
void video_on_screen_transfer(uint32_t input, uint32_t input_size);
int yb_mouse_may_aim();
// A notice waits for its button, so a click presses it.
int yb_notice_waiting();
// Whether the left-stick button (L3) is held: the mission log shows meanwhile.
void yb_l3_held(int held);
// The mission HUD changed what its touch screen shows less than 0.3 s ago.
int yb_hud_just_changed();
// A press of the mission HUD's log or map button for the next HID update.
void yb_hud_press_log();
void yb_hud_press_map();
float yb_state_view_aspect();
uint32_t yb_state_view_bits();
void yb_state_view_restore(uint32_t view_bits, float width_factor);
// 1: the pending draw is a full-screen 2D draw of the top screen that must be
// shaded on the CPU; only reads registers and game state.
int yb_draw_on_cpu();
// Classifies a 2D HUD draw from its CPU-shaded vertices (indexed by vertex-cache
// slot, slots[0..count) the distinct ones); may change the two scales and
// leaves the band that yb_ui_band gives.
void yb_ui(const SwVertex *vertices, const uint32_t *slots, uint32_t count, float *sx, float *sy);
// What the last yb_ui left: the half-width of the band the draw is kept to (in
// device units, 0 for none), the x offset per unit of w, the band's centre and
// the pivot of the horizontal scale.
struct YbUiBand {
    float half_width, x_offset, centre, pivot;
};
YbUiBand yb_ui_band();
// For the arm model's vertex shaders (by entry point) a value that widens
// their field of view, else 0; the view's field-of-view factor through factor.
float yb_arm_fov(uint32_t entry, float *factor);
// The view's width factor: below 1 for a view wider than the 3DS's, else 1
// (1 while nothing publishes one).
float yb_view_factor();

// The second game's answers to the per-game screen functions.
// The frame's view and touch-screen rectangles and quads for a w x h window.
void yb_screen_frame(const uint8_t *bottom_rgba, SingleFrame *frame, double now, float w, float h);
void yb_single_layout(float *view, float *touch, float w, float h);
// 1 when the window point was mapped to the touch screen ((-1, -1) swallows
// the click).
int yb_touch_point(int32_t *tx, int32_t *ty, int32_t wx, int32_t wy, int32_t ww, int32_t wh);
int yb_touch_shown();
// Shows or hides the touch screen in the single view.
void yb_touch_toggle();

// One textured quad of the touch screen's UI scene as the middleware walk
// gives it; corners 0-3 in top-screen target pixels.
struct AnarkQuad {
    float x[4], y[4], u[4], v[4];
    float r, g, b, a;
    uint32_t texture;        // texture address register value (physical / 8)
    uint32_t texture_size;   // register 0x082's value
    uint32_t texture_format; // register 0x08E's value
    uint32_t additive;
    uint32_t reference; // 1-based quad of the same walk (the layer-2 mask), 0 none
};

// Where the composition puts one quad (or one recorded draw) in the single view.
struct QuadPlacement {
    uint32_t placed;
    float dx, dy;
    uint32_t stage5;
    uint32_t clip;
    float clip_x0, clip_y0, clip_x1, clip_y1;
    uint32_t layer1;
    uint32_t map_picture;
    uint32_t layer2;
    float opacity;
    float vscale, vscale_centre;
    float scale, scale_cx, scale_cy;
    float alpha_override;
    uint32_t own_target; // recorded draws: drawn into their own target
};

struct YbColour {
    float r, g, b, a;
};
struct YbBox {
    float x0, y0, x1, y1;
};
struct YbTransform {
    float sx, sy, ox, oy;
};

constexpr int kYbBackdropBoxes = 24;
constexpr int kYbLayer2Boxes = 4;

// The composition's layout of a UI list; coordinates of the 240x400 target.
struct YbComposeLayout {
    YbTransform layer0;
    int32_t box_count;
    YbBox boxes[kYbBackdropBoxes];
    YbColour box_colour;
    struct {
        int32_t on;
        YbTransform transform;
        YbColour full_colour;
        YbBox box;
        YbColour box_colour;
    } layer1;
    struct {
        int32_t on;
        int32_t box_count;
        YbTransform transform;
        YbColour full_colour;
        YbBox boxes[kYbLayer2Boxes];
        YbColour box_colour;
    } layer2;
    int32_t scissor_on;
    int32_t scissor[4]; // x0, y0, x1, y1
    int32_t own_colour[kYbBackdropBoxes];
    YbColour own_colours[kYbBackdropBoxes];
};

// The touch screen's scene walked into quads for the calling thread; the count.
int32_t yb_anark_walk(AnarkQuad *out, int32_t capacity);
// The n-th (1-based) quad of the calling thread's last walk.
bool yb_anark_quad(uint32_t n, AnarkQuad *out);
// Places the quads in the single view; true when there is something to draw.
bool yb_compose(const AnarkQuad *quads, int32_t count, QuadPlacement *placements, YbComposeLayout *layout);
// The HUD is shown and replay is on.
bool yb_replay_hud();
// In a mission, the HUD's touch screen changed less than 0.5 s ago.
bool yb_touch_settling();
// The composition's 0.3 s hold of the HUD is running.
bool yb_hud_hold_active();
// Keeps the map picture (a colour target) on the GPU; nonzero when kept.
int32_t yb_map_keep_picture(uint32_t address, uint32_t width, uint32_t height);
// The kept map picture's drawn box (x0, y0, x1, y1).
bool yb_map_readback(float box[4]);
