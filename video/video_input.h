// What the overlay, the second game's aim hooks and the presentation tick ask
// of the controllers and the pointer: the controller snapshot's readers, the
// sticks' hand-over, the second game's mouse routing and the seconds clock.
#pragma once

#include <cstdint>

union SDL_Event;

// A game controller slot is active or a plain joystick is open (tick copy).
bool video_pad_connected();
// The active controller's (left x, -left y, right x, -right y) / 32767; false
// with nothing written when no slot is active or the slot is empty.
bool video_pad_sticks(float out[4]);
// The active controller holds any button.
bool video_pad_any_button();
// The active controller's held buttons and triggers as combo bits; 0 when none.
uint32_t video_pad_buttons();
// The tick copy's sticks (active controller, else the plain joystick) to the
// 3DS input; nothing with neither.
void video_apply_sticks();
// One SDL mouse event for the second game; over_touch: the pointer lies in the
// bottom screen's rectangle. True when the event was taken.
bool video_route_mouse(const SDL_Event &event, bool over_touch);
// SDL's performance counter in seconds.
double video_seconds();

// A mouse press reached the touch mapping inside the bottom rectangle this
// tick (the automatic layout's return to the stacked screens).
int video_touch_clicked();
void video_touch_click_clear();
