// Inside the input mapping: the one input record, its lock, the games' hooks
// it calls and its clock.
#pragma once

#include <cstdint>
#include <mutex>

#include "kernel/kernel.h"

constexpr int kHeldKeys = 24;
constexpr int32_t kTapCode = 0x2FFFFFFF;
constexpr int kPadCodeBytes = 21;
constexpr int kFixedBytes = 12;
constexpr int kMaxTaps = 3;

struct HeldKey {
    int32_t code; // 0: free entry
    int32_t target;
    int32_t layer; // 1 bound keys, the second game's fixed keys, taps; 2 the first game's fixed keys
};

// Directions in the order of the Circle Pad slots.
enum : int { kDirUp = 0, kDirDown, kDirLeft, kDirRight };

struct InputState {
    HeldKey keys[kHeldKeys];
    uint32_t key_buttons;
    int32_t key_zl, key_zr; // key_zr also read without the lock
    int32_t key_circle[4];  // OR of the layers held per direction
    int32_t key_stick_x, key_stick_y;

    uint8_t pad_bytes[kPadCodeBytes]; // target + 1, 0 released
    uint8_t fixed_bytes[kFixedBytes];
    uint8_t trigger_bytes[2];
    uint32_t pad_buttons;
    int32_t pad_circle[4];

    uint32_t rstick_dpad;
    int32_t left_x, left_y, right_x, right_y;
    int32_t trigger_held[2]; // [1] also read without the lock
    int32_t touch_down, touch_x, touch_y;
    // Pressed since the last HID update: a press and release between two
    // updates (a tap-to-click, a quick key tap) still reaches the game as
    // held for one update, the touch at the point it was last at. The
    // update clears them.
    uint32_t pressed_buttons;
    int32_t touch_pressed;
    int32_t zl_pressed, zr_pressed; // the same for the Circle Pad Pro's report
    int32_t hold_y, aim;
    float aim_x, aim_y;
    int32_t raw_aim;

    int32_t taps[kMaxTaps];
    int32_t tap_count;
    int32_t tap_held;
    double next_tap;

    float motion_x, motion_y;
    double last_motion;

    int32_t hist_x[2], hist_y[2]; // [0] the newer sample
    double hist_t[2];             // -1.0: none

    uint32_t prev_buttons;
    KernelObject *block;
    KernelObject *pad_event;
    int hid_target_calls;
    int32_t traced_x, traced_y;
};

// The record and the input lock. Made once and never destroyed: the guest
// threads' hooks may still call in while exit() runs.
InputState &input_state();
std::mutex &input_lock();

// The games' hooks the mapping calls; tests replace entries.
struct InputHooks {
    void (*buttons_to_touch)(uint32_t *buttons, int32_t *circle_y, int32_t *touch_valid,
                             int32_t *touch_x, int32_t *touch_y);
    int (*menus_layout)();
    int (*swap_face_buttons)();
    int (*held_back)();
    int (*page_arrows_take_circle)();
    int (*pause_dpad_pages)(uint32_t *buttons, uint32_t paging_directions, int32_t *page_flags,
                            int32_t *circle_x, int32_t *circle_y, int32_t *touch_x, int32_t *touch_y);
    int (*trigger_touch)(uint32_t buttons, int32_t *touch_x, int32_t *touch_y);
};
InputHooks &input_hooks();

// Seconds on the performance counter, and SDL's milliseconds / 1000 for the
// test switches' windows.
struct InputClock {
    double (*now)();
    double (*seconds_since_start)();
};
InputClock &input_clock();

// Lock held.
void input_keys_recompute();
void input_pad_recompute();
void input_clear_locked();
void input_free_key(InputState &s, int32_t code, int *last_freed, int32_t *freed_target);
// Stores {code, target, layer} into `at`, else the first free entry; false
// when the table is full.
bool input_store_key(InputState &s, int at, int32_t code, int32_t target, int32_t layer);

// The left stick as a Circle Pad sample (lock held, history updated).
void input_circle_from_stick(InputState &s, double now, int32_t *x, int32_t *y);

// The TRV_TEST_TOUCH script.
struct TouchStep {
    double time;
    int32_t release;
    int32_t x, y;
};
constexpr int kTouchSteps = 256;
struct TouchScript {
    TouchStep steps[kTouchSteps];
    int count;
};
// Stops at the first malformed step; never reads past the text's end.
void touch_script_parse(const char *text, TouchScript *out);
// 1 with the point when the script touches at script time t.
int touch_script_point(const TouchScript &script, double t, int32_t *x, int32_t *y);

// The numbers of a "%f,%f,..." switch text: fields whose bit in int_mask is
// set are decimal integers. Returns how many were read before the first
// mismatch.
int input_scan_numbers(const char *text, double *out, int max, uint32_t int_mask);
// The time of a script step: a number of at most 63 characters up to a
// colon, which is consumed; false, p unchanged, for anything else.
bool input_read_time(const char *&p, double *out);
// The same up to `end`; with ',' the text's end closes the number too.
bool input_read_number_until(const char *&p, char end, double *out);
// A decimal integer at p (blanks and a sign allowed), saturating; p moves
// past it. False, p unchanged, when no digit is there.
bool input_read_int(const char *&p, int32_t *out);

// TRV_INPUT_TRACE.
bool input_trace_on();
// TRV_TEST_PAD is set: only the virtual test pad opens.
bool input_test_pad_set();

// The controller test switches' texts (no SDL in them, so they fuzz alone).
// TRV_TEST_LOOK: segments from:to:x speed:y speed (seconds, pixels per second).
struct LookSegment {
    double from, to, speed_x, speed_y;
};
constexpr int kLookSegments = 64;
struct LookScript {
    LookSegment segments[kLookSegments];
    int count;
};
// Stops at the first malformed segment.
void look_script_parse(const char *text, LookScript *out);
// The motion of script time (t0, t1] into the fractional sums; the whole
// pixels are taken out into dx and dy.
void look_script_advance(const LookScript &script, double t0, double t1, double *sum_x, double *sum_y,
                         int32_t *dx, int32_t *dy);

constexpr int kPadScriptAxes = 6;
// TRV_TEST_PAD: the state bits the script holds at script time t, and the
// six axes of a state.
uint32_t test_pad_state(const char *script, double t);
void test_pad_axes(uint32_t state, int16_t axes[kPadScriptAxes]);
