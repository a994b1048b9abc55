// The host's controllers and mouse at the input edge: once per tick on the
// main thread presentation calls the controller scan, the mouse capture and
// the TRV_TEST_PAD script; the scan publishes a snapshot that presentation's
// controller queries read under the snapshot mutex.
// Lock order: SDL's joystick lock, then the snapshot mutex.
#pragma once

#include <cstdint>

struct SDL_mutex;
typedef struct _SDL_Joystick SDL_Joystick;

constexpr int kPadSlots = 4;
constexpr int kPadAxes = 6;
constexpr int kPadButtons = 21;
constexpr int kPadSeenMax = 16;
constexpr int kControllerDescriptionBytes = 200;

struct PadSnapshot {
    int32_t id[kPadSlots];   // instance ids, -1 empty
    int32_t type[kPadSlots]; // SDL game-controller types
    int16_t axes[kPadSlots][kPadAxes];
    uint32_t buttons[kPadSlots]; // bit n: SDL game-controller button n
    int32_t joystick_id;         // the plain joystick, -1 none
    int32_t joystick_axis_count;
    int16_t joystick_axes[kPadAxes];
};
static_assert(sizeof(PadSnapshot) == 116);

// Starts with empty ids. The mutex is presentation's (made at video start);
// while it is null the snapshot is copied unlocked.
extern PadSnapshot g_pad_snapshot;
extern SDL_mutex *g_pad_snapshot_mutex;

// Opens new controllers (four game controllers, or one plain joystick while
// nothing else is open), closes detached ones, publishes the snapshot.
void input_pad_scan();
// "%04x:%04x, <connection>, <gyro>" into out (200 bytes at most).
void input_controller_description(SDL_Joystick *joystick, int32_t has_gyro, char *out);
// Relative mouse mode while the second game lets the mouse aim, input let go
// when the window loses focus, the idle cursor hide, TRV_TEST_LOOK motions.
void input_mouse_capture_frame();
// Drives the virtual "TRV_TEST_PAD" controller from the TRV_TEST_PAD script.
void input_test_pad_script();

// The type's name for the open line; "?" outside 0..13.
const char *input_controller_type_name(int32_t type);
