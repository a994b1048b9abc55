// Host input to the 3DS's controls: presentation and the controllers code
// feed keyboard, mouse, pad and touch events into one record behind the input
// lock; the main loop turns it into the game's HID shared memory every tick
// and the Circle Pad Pro reads the right stick from here.
// Lock order: the input lock, then the kernel lock (a leaf).
#pragma once

#include <cstdint>

// Targets beyond the binding slots: the key-stick directions, reached only by
// the second game's arrow keys.
constexpr int32_t kTargetStickUp = 18, kTargetStickDown = 19, kTargetStickLeft = 20,
                  kTargetStickRight = 21;

// Once per tick on the main thread: the held host input into the game's HID
// shared memory, then the pad event.
void hid_update_frame();

// A key or mouse button (wheel codes too). Returns the target it drives (a
// slot, 18..21), -1 for nothing; a release returns what the key drove.
int32_t input_key_event(int32_t code, int32_t down);
// Controller button 0..20 or trigger 100/101 through the pad bindings.
void input_pad_event(uint32_t code, int32_t down);
// Plain joystick button 0..7 or hat direction 8..11 through the fixed map.
void input_pad_event_fixed(int32_t index, int32_t down);
void input_pad_release_all();
// SDL units, y positive upwards.
void input_set_left_stick(int32_t x, int32_t y);
void input_set_right_stick(int32_t x, int32_t y);
// right: 1 right trigger (ZR), 0 left (ZL).
void input_set_trigger(int32_t right, int32_t held);
// No lock: for the second game's screen code.
int32_t input_zr_held();
// Analog trigger with hysteresis; *state is the pressed flag. No lock.
int32_t input_trigger_pressed(int32_t which, int32_t value, int32_t *state);
// Touch-screen pixels; outside 320 x 240 is a release.
void input_touch(int32_t down, uint32_t x, uint32_t y);
void input_set_mouse_aim(int32_t hold_y, int32_t aim, float aim_x, float aim_y);
// Queues a short press of the target; at most 3 wait.
void input_tap(int32_t target);
void input_mouse_motion(float dx, float dy);
// Takes and clears the motion sums; 1 when either is nonzero.
int32_t input_mouse_take(float *x, float *y);
// Releases all held input; the right stick, the aim vector and the last
// written button word stay.
void input_clear();
int32_t input_circle_pad_held();
// 1 while any key, pad button or trigger is held or a stick is past 6000.
int32_t input_any_held();
uint32_t input_held_bits();
// Right stick and ZL/ZR for the Circle Pad Pro report.
void input_right_stick(float *x, float *y, int32_t *zl, int32_t *zr);
void input_aim_scale(float *scale, float *scale_sq);
// TRV_INPUT_TRACE is on.
bool input_trace_on();
void input_set_aim_tuning(int32_t raw_aim, int32_t sticks_as_3ds, float circle_dz, float right_dz,
                          float exponent);
