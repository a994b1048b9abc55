// Inside the presentation tick's input side: the one state record of the
// controllers, combos and pointer routing (main thread only), and the seams
// tests replace: the clock, the sleep, the quick save and load and the
// button icons' style and layout answers.
#pragma once

#include <cstdint>

#include "services/input_pads.h"
#include "video/video_tick.h"

union SDL_Event;
struct SDL_Cursor;

struct VideoInputState {
    // Controllers: the previous tick's copy (the current one is g_video.pad_tick).
    PadSnapshot previous = {{-1, -1, -1, -1}, {}, {}, {}, -1, 0, {}};
    int16_t axes[kPadSlots][kPadAxes] = {};
    int16_t joystick_axes[kPadAxes] = {};
    int32_t active = -1; // slot 0..3
    int32_t dropped = 0;
    int32_t combo_trigger[2] = {0, 0};
    int32_t game_trigger[2] = {0, 0};
    // Combos.
    int32_t combo_pad = -1; // instance id whose buttons are counted
    uint32_t held_bits = 0;
    uint32_t fired = 0; // bit 0 quick save, bit 1 quick load
    int32_t select_pending = 0, select_cancelled = 0;
    // The right stick's click.
    int32_t click_pending = 0, click_tilted = 0, click_lines = 0;
    double click_time = 0;
    // First game's mouse.
    float pointer_x = 0, pointer_y = 0;
    int32_t fire = 0, aim = 0;
    float aim_dir_x = 1, aim_dir_y = 0;
    double last_motion = 0;
    int32_t cursor_shown = -1, cursor_cross = -1, grab = -1;
    SDL_Cursor *crosshair = nullptr, *default_cursor = nullptr;
    // Wheels: the first game's steps and the second game's accumulator.
    float wheel_steps = 0;
    double last_wheel = -1e9;
    float wheel_sum = 0;
    int32_t left_alt_alone = 0;
    int32_t touch_clicked = 0;
};
VideoInputState &video_input_state();
// The scan's snapshot, copied under its mutex (unlocked before video start).
PadSnapshot video_pad_snapshot_copy();

struct VideoInputSeams {
    double (*now)();
    void (*sleep_ms)(double ms);
    void (*quick_save)();
    void (*quick_load)();
    void (*pick_style)(int from_pad, int32_t pad_type);
    int (*style_is_pad)();
    int (*menus_layout)();
    int (*overlay_style)();
    int (*remap_style)();
};
VideoInputSeams &video_input_seams();
// The real clock, sleep, states and icons.
VideoInputSeams video_default_seams();

// Steps of the event loop, one file each side.
// Before the overlay: the stereo fold and the second game's mouse-use
// detection (mouse motion and buttons).
void video_mouse_prepare(SDL_Event &event, const TickGeometry &geometry);
// After the overlay declined them.
void video_route_wheel(const SDL_Event &event);
void video_route_pointer(const SDL_Event &event, const TickGeometry &geometry);
void video_route_key(const SDL_Event &event);
// After the events: the first game's aim, cursor and grab, or the second
// game's capture.
void video_mouse_after_events(const TickGeometry &geometry);

// The second game runs (any program that is not the first game).
bool second_game();
// A ZL or ZR press or release (down 0/1) handed to the game: to the input
// side's trigger when as_trigger (a key bound to it is held by the key table
// instead), and to the first game's trigger state with its choice press.
void video_trigger_to_game(int32_t right, int32_t down, bool as_trigger);

// Tests: the whole input side back to its start (switches read again).
void video_input_test_reset();
void video_test_switches_reset();
