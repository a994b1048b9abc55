// What the rest of the runtime needs of the second game's interface, screen,
// HUD and menu code.
#pragma once

#include <cstdint>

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
