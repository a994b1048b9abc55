// The controller snapshot that the controller scan writes and the tick reads,
// with the SDL mutex they share. Only its reset is here so far; the readers
// come with the controllers.
#pragma once

#include <cstdint>

struct SDL_mutex;

struct PadSnapshot {
    int32_t slot_ids[4];
    int16_t left_x, left_y, right_x, right_y;
    int16_t trigger_left, trigger_right;
    uint32_t buttons;
    void *joystick; // SDL_Joystick, none when null
};

extern PadSnapshot g_pad_snapshot;      // behind g_pad_snapshot_mutex
extern PadSnapshot g_pad_snapshot_tick; // the tick's copy, main thread only
extern SDL_mutex *g_pad_snapshot_mutex;

// Four slot ids -1, sticks, triggers and buttons 0, no joystick; makes the
// mutex the first time.
void pad_snapshot_reset();
