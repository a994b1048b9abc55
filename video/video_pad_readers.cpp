// The controller snapshot's readers, the sticks' hand-over to the 3DS input
// and the second game's mouse routing.
#include <SDL.h>

#include <cmath>

#include "games/second/yb.h"
#include "native/native_setters.h"
#include "services/input_bindings.h"
#include "services/input_host.h"
#include "services/input_pads.h"
#include "video/video.h"
#include "video/video_input.h"
#include "video/video_input_internal.h"
#include "video/video_internal.h"

namespace {

// The active slot of a copy, or -1 when there is none or it is empty.
int active_slot(const PadSnapshot &s) {
    int slot = video_input_state().active;
    // The slot comes from the live input state but its id from the copy, so a slot that was empty
    // when the snapshot was taken yields -1.
    return slot >= 0 && slot < kPadSlots && s.id[slot] >= 0 ? slot : -1;
}

// Marks motion events that still steer the view while test_look is set; video_route_mouse compares
// it with the event's mouse id.
constexpr int32_t kSyntheticMouse = 0x7E57;

} // namespace

// Readers work on this copy after the lock is released, so axes and buttons of one call belong to
// the same moment. Without a mutex the snapshot is copied unlocked.
PadSnapshot video_pad_snapshot_copy() {
    if (g_pad_snapshot_mutex)
        SDL_LockMutex(g_pad_snapshot_mutex);
    PadSnapshot copy = g_pad_snapshot;
    if (g_pad_snapshot_mutex)
        SDL_UnlockMutex(g_pad_snapshot_mutex);
    return copy;
}

bool video_pad_connected() {
    return video_input_state().active >= 0 || g_video.pad_tick.joystick_id >= 0;
}

// Fills left x, left y, right x, right y, with up positive, where SDL counts down as positive. A
// raw -32768 gives a magnitude just above 1. On false, out is left untouched.
bool video_pad_sticks(float out[4]) {
    PadSnapshot s = video_pad_snapshot_copy();
    int slot = active_slot(s);
    if (slot < 0)
        return false;
    const int16_t *a = s.axes[slot];
    out[0] = static_cast<float>(a[0]) / 32767.0f;
    out[1] = static_cast<float>(-static_cast<int32_t>(a[1])) / 32767.0f;
    out[2] = static_cast<float>(a[2]) / 32767.0f;
    out[3] = static_cast<float>(-static_cast<int32_t>(a[3])) / 32767.0f;
    return true;
}

bool video_pad_any_button() {
    PadSnapshot s = video_pad_snapshot_copy();
    int slot = active_slot(s);
    return slot >= 0 && s.buttons[slot] != 0;
}

// Gives each pressed button the bit of its pad code and adds the two triggers as if they were
// buttons.
uint32_t video_pad_buttons() {
    PadSnapshot s = video_pad_snapshot_copy();
    int slot = active_slot(s);
    if (slot < 0)
        return 0;
    uint32_t bits = 0;
    for (uint32_t n = 0; n < static_cast<uint32_t>(kPadButtons); ++n)
        if (s.buttons[slot] & (1u << n))
            bits |= input_pad_code_bit(n);
    // The setting is a percentage of full travel: 50 gives 16383, and the trigger counts from
    // 16384 on.
    const int32_t threshold = input_trigger_press() * 32767 / 100;
    if (s.axes[slot][4] > threshold)
        bits |= input_pad_code_bit(kPadLeftTrigger);
    if (s.axes[slot][5] > threshold)
        bits |= input_pad_code_bit(kPadRightTrigger);
    return bits;
}

void video_apply_sticks() {
    const VideoInputState &st = video_input_state();
    int32_t left[2] = {0, 0}, right[2] = {0, 0};
    // Reads the live input state rather than the snapshot; an active controller slot goes before
    // the plain joystick.
    if (st.active >= 0 && st.active < kPadSlots) {
        const int16_t *a = st.axes[st.active];
        left[0] = a[0];
        left[1] = -static_cast<int32_t>(a[1]);
        right[0] = a[2];
        right[1] = -static_cast<int32_t>(a[3]);
    } else if (g_video.pad_tick.joystick_id >= 0) {
        const int n = g_video.pad_tick.joystick_axis_count;
        const int16_t *a = st.joystick_axes;
        // With six axes or more the right stick is read from axes 3 and 4; with fewer, from 2 and
        // 3, and an axis the device lacks stays 0.
        if (n >= 6) {
            left[0] = a[0];
            left[1] = -static_cast<int32_t>(a[1]);
            right[0] = a[3];
            right[1] = -static_cast<int32_t>(a[4]);
        } else {
            if (n >= 1)
                left[0] = a[0];
            if (n >= 2)
                left[1] = -static_cast<int32_t>(a[1]);
            if (n >= 3)
                right[0] = a[2];
            if (n >= 4)
                right[1] = -static_cast<int32_t>(a[3]);
        }
    } else {
        // With no device nothing is handed over, so the zeros above do not overwrite values set
        // elsewhere.
        return;
    }
    input_set_left_stick(left[0], left[1]);
    input_set_right_stick(right[0], right[1]);
    native_set_right_stick(right[0], right[1]);
}

// Returns true when the event was used up here, false when it is left to the caller.
bool video_route_mouse(const SDL_Event &e, bool over_touch) {
    const bool captured = g_mouse_capture.captured != 0;
    switch (e.type) {
    case SDL_MOUSEMOTION:
        if (!captured)
            return false;
        // Real motion is swallowed during a test, so it cannot disturb the scripted look.
        if (g_mouse_capture.test_look && e.motion.which != kSyntheticMouse)
            return true;
        input_mouse_motion(static_cast<float>(e.motion.xrel), static_cast<float>(e.motion.yrel));
        return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        const int32_t code = 0x20000000 | e.button.button;
        if (down) {
            // Comes before the aiming test, so a click answers a waiting notice even where the
            // mouse may not aim.
            if (e.button.button == SDL_BUTTON_LEFT && !captured && yb_notice_waiting()) {
                input_tap(kSlotA);
                return true;
            }
            // Only presses are turned away. A release goes on to the bindings, or a key pressed
            // before the state changed would stay held.
            if (!captured && (!yb_mouse_may_aim() || over_touch))
                return false;
        }
        // While captured, a click with no binding is used up as well.
        return input_key_event(code, down ? 1 : 0) >= 0 || captured;
    }
    case SDL_MOUSEWHEEL: {
        float &sum = video_input_state().wheel_sum;
        if (!yb_mouse_may_aim()) {
            // Drops a partial turn, so it does not count once aiming is allowed again.
            sum = 0;
            return false;
        }
        float y = e.wheel.preciseY;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
            y = -y;
        sum += y;
        // Fine wheels send fractions: three events of 0.4 reach 1.2 and make one tap. The sum then
        // restarts at 0, so the rest is dropped and a large single step is also one tap.
        if (std::fabs(sum) < 1.0f)
            return true;
        const int32_t slot = input_key_slot(sum > 0 ? kWheelUp : kWheelDown);
        sum = 0;
        input_tap(slot >= 0 ? slot : kSlotX);
        return true;
    }
    default:
        return false;
    }
}

double video_seconds() { return video_now(); }
