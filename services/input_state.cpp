// The held host input: keyboard and mouse keys, pad buttons, sticks, touch,
// taps and mouse motion, kept behind the input lock.
#include <SDL_keycode.h>
#include <SDL_timer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_host.h"
#include "services/input_testing.h"
#include "textures/texpack.h"

namespace {

// Each key or pad press stores the target its code resolves to at that moment, and the held words
// are then rebuilt from all stored records. A release therefore undoes what the press did, even if
// the bindings changed in between. The rebuild also latches newly set bits in the pressed fields,
// so a short press outlives its release. Event functions take the input lock themselves, while the
// recompute functions and those handed an InputState expect the caller to hold it.
EnvSwitch s_trace{"TRV_INPUT_TRACE"};

double perf_seconds() {
    static const double frequency = static_cast<double>(SDL_GetPerformanceFrequency());
    return static_cast<double>(SDL_GetPerformanceCounter()) / frequency;
}

double sdl_seconds() { return SDL_GetTicks64() / 1000.0; }

void state_start(InputState &s) {
    s = InputState{};
    // A negative time marks an empty history slot. Zero would pass for a real sample when
    // input_circle_from_stick averages.
    s.hist_t[0] = s.hist_t[1] = -1.0;
}

// The test covers the whole range, so a new mouse code must lie between kMouseLeft and kWheelDown
// to be kept out of the menus' layout.
bool is_mouse_code(int32_t code) { return code >= kMouseLeft && code <= kWheelDown; }

// The fixed keys of an unbound code; -1 for nothing.
int32_t fixed_key_target(int32_t code, bool first_game) {
    // The arrows drive the circle directions in the first game. In the second they become stick
    // targets, which input_keys_recompute sums into key_stick_x and key_stick_y.
    switch (code) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return kSlotA;
    case SDLK_UP: return first_game ? kSlotCircleUp : kTargetStickUp;
    case SDLK_DOWN: return first_game ? kSlotCircleDown : kTargetStickDown;
    case SDLK_LEFT: return first_game ? kSlotCircleLeft : kTargetStickLeft;
    case SDLK_RIGHT: return first_game ? kSlotCircleRight : kTargetStickRight;
    case kMouseLeft: return kSlotR;
    case kMouseRight: return kSlotZL;
    case kMouse4:
    case kMouse5: return kSlotZR;
    case kWheelUp:
    case kWheelDown: return kSlotX;
    default: return -1;
    }
}

// The menus' layout: its own keys first, mouse inputs never.
int32_t menus_key_target(int32_t code, int32_t *layer) {
    *layer = 1;
    // These win over the user's bindings, so the menus can be worked whatever the keys are bound
    // to.
    switch (code) {
    case SDLK_e: return kSlotR;
    case SDLK_ESCAPE: return kSlotB;
    case SDLK_SPACE:
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return kSlotA;
    case SDLK_q: return kSlotL;
    default: break;
    }
    // This has to come before the binding lookup, or a mouse button with a binding would act in
    // the menus.
    if (is_mouse_code(code))
        return -1;
    int32_t slot = input_key_slot(code);
    if (slot >= 0)
        return slot;
    *layer = 2;
    // Only codes without a binding get here. Layer 2 keeps these arrows apart from bound circle
    // directions in key_circle.
    switch (code) {
    case SDLK_UP: return kSlotCircleUp;
    case SDLK_DOWN: return kSlotCircleDown;
    case SDLK_LEFT: return kSlotCircleLeft;
    case SDLK_RIGHT: return kSlotCircleRight;
    default: return -1;
    }
}

// Resolves a press to a target, or -1. A binding goes before the fixed keys, and the layer matters
// only for circle targets, where input_keys_recompute stores it.
int32_t key_target(int32_t code, int32_t *layer) {
    bool first = kd_first_game.load() != 0;
    if (!first && input_hooks().menus_layout())
        return menus_key_target(code, layer);
    int32_t slot = input_key_slot(code);
    *layer = 1;
    if (slot >= 0)
        return slot;
    *layer = first ? 2 : 1;
    return fixed_key_target(code, first);
}

// Codes 0 to 20 index pad_bytes directly and the two triggers have bytes of their own. Other codes
// give null, and input_pad_event then ignores the event.
uint8_t *pad_byte(InputState &s, uint32_t code) {
    if (code <= 20)
        return &s.pad_bytes[code];
    if (code == kPadLeftTrigger)
        return &s.trigger_bytes[0];
    if (code == kPadRightTrigger)
        return &s.trigger_bytes[1];
    return nullptr;
}

const char *face_name(int32_t target) {
    switch (target) {
    case kSlotA: return "A";
    case kSlotB: return "B";
    case -1: return "nothing";
    default: return "another button";
    }
}

} // namespace

// The state is allocated once and never deleted, so code still running while statics are destroyed
// at exit finds it alive. The lock, hooks and clock below are held the same way.
InputState &input_state() {
    static InputState *s = [] {
        auto *st = new InputState;
        state_start(*st);
        return st;
    }();
    return *s;
}

std::mutex &input_lock() {
    static std::mutex *m = new std::mutex;
    return *m;
}

// The initialisation is positional, so this order must follow the members of InputHooks.
InputHooks input_default_hooks() {
    return InputHooks{yb_buttons_to_touch,    icons_menus_layout, icons_swap_face_buttons,
                      kd_input_held_back,     kd_page_arrows_take_circle,
                      kd_pause_dpad_pages,    kd_trigger_touch};
}

InputHooks &input_hooks() {
    static InputHooks *h = new InputHooks(input_default_hooks());
    return *h;
}

InputClock input_default_clock() { return InputClock{perf_seconds, sdl_seconds}; }

InputClock &input_clock() {
    static InputClock *c = new InputClock(input_default_clock());
    return *c;
}

bool input_trace_on() { return env_switch_on(s_trace); }

void input_test_reset() {
    input_bindings_test_reset();
    input_hooks() = input_default_hooks();
    input_clock() = input_default_clock();
    std::lock_guard<std::mutex> lock(input_lock());
    state_start(input_state());
}

// Leaves both outputs untouched when the code is not held, so callers preset them to -1. Code 0
// means an empty slot and never matches.
void input_free_key(InputState &s, int32_t code, int *last_freed, int32_t *freed_target) {
    for (int i = 0; i < kHeldKeys; i++) {
        if (s.keys[i].code != 0 && s.keys[i].code == code) {
            *last_freed = i;
            *freed_target = s.keys[i].target;
            s.keys[i] = HeldKey{};
        }
    }
}

// A slot index from input_free_key is reused, and a negative one means the first empty slot. With
// every slot taken the key is not recorded and the result is false.
bool input_store_key(InputState &s, int at, int32_t code, int32_t target, int32_t layer) {
    if (at < 0) {
        for (int i = 0; i < kHeldKeys && at < 0; i++)
            if (s.keys[i].code == 0)
                at = i;
        if (at < 0)
            return false;
    }
    s.keys[at] = HeldKey{code, target, layer};
    return true;
}

// Needs the input lock. Starting from zero each time means that with two keys on one button,
// releasing one leaves the button held.
void input_keys_recompute() {
    InputState &s = input_state();
    uint32_t buttons = 0;
    int32_t zl = 0, zr = 0, sx = 0, sy = 0, circle[4] = {};
    for (const HeldKey &k : s.keys) {
        if (k.code == 0)
            continue;
        switch (k.target) {
        case kSlotZL: zl = 1; break;
        case kSlotZR: zr = 1; break;
        case kSlotCircleUp:
        case kSlotCircleDown:
        case kSlotCircleLeft:
        // The layers are combined as bits, so a bound key and a fixed arrow on the same direction
        // give 3.
        case kSlotCircleRight: circle[k.target - kSlotCircleUp] |= k.layer; break;
        // Opposite keys cancel out. Two keys on one direction give 2, which input_right_stick
        // brings back to length 1.
        case kTargetStickUp: sy += 1; break;
        case kTargetStickDown: sy -= 1; break;
        case kTargetStickLeft: sx -= 1; break;
        case kTargetStickRight: sx += 1; break;
        default:
            if (k.target >= 0 && k.target < kInputSlots)
                buttons |= input_slot_bits[k.target];
            break;
        }
    }
    // Latches only bits that were not held before: with 0x1 held and 0x3 now, 0x2 is added. This
    // must run before key_buttons is overwritten below, or no press would be seen.
    s.pressed_buttons |= buttons & ~s.key_buttons;
    s.zl_pressed |= zl & ~s.key_zl;
    s.zr_pressed |= zr & ~input_word(s.key_zr);
    s.key_buttons = buttons;
    s.key_zl = zl;
    input_word_set(s.key_zr, zr);
    std::memcpy(s.key_circle, circle, sizeof circle);
    s.key_stick_x = sx;
    s.key_stick_y = sy;
}

// Needs the input lock. The three byte arrays share one encoding, 0 for nothing and target + 1
// otherwise, so they are joined and read in one loop.
void input_pad_recompute() {
    InputState &s = input_state();
    uint8_t bytes[kPadCodeBytes + kFixedBytes + 2];
    std::memcpy(bytes, s.pad_bytes, kPadCodeBytes);
    std::memcpy(bytes + kPadCodeBytes, s.fixed_bytes, kFixedBytes);
    std::memcpy(bytes + kPadCodeBytes + kFixedBytes, s.trigger_bytes, 2);
    uint32_t buttons = 0;
    int32_t circle[4] = {};
    for (uint8_t b : bytes) {
        if (b == 0)
            continue;
        int32_t target = b - 1;
        // Pad directions carry no layer, just 1 for held. The subtraction relies on the four
        // circle slots being consecutive.
        if (target >= kSlotCircleUp && target <= kSlotCircleRight)
            circle[target - kSlotCircleUp] = 1;
        else if (target < kInputSlots)
            buttons |= input_slot_bits[target];
    }
    s.pressed_buttons |= buttons & ~s.pad_buttons;
    s.pad_buttons = buttons;
    std::memcpy(s.pad_circle, circle, sizeof circle);
}

// Returns the target of the press, or on release the target stored when the key went down, with -1
// for none.
int32_t input_key_event(int32_t code, int32_t down) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    int32_t target = -1, layer = 1;
    if (down)
        target = key_target(code, &layer);
    int last = -1;
    int32_t freed_target = -1;
    // A repeated down for a held code is freed and stored again in the same slot before the single
    // recompute. The code thus never takes two slots, and an unchanged target latches no second
    // press.
    input_free_key(s, code, &last, &freed_target);
    // Code 0 is refused because a slot holding it would count as empty.
    if (down && target >= 0 && code != 0)
        input_store_key(s, last, code, target, layer);
    input_keys_recompute();
    return down ? target : freed_target;
}

void input_pad_event(uint32_t code, int32_t down) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    uint8_t *byte = pad_byte(s, code);
    if (!byte)
        return;
    // Stored as target + 1 below, so -1 becomes 0. A release and a press of an unbound button both
    // leave the byte empty.
    int32_t target = -1;
    if (down) {
        target = input_pad_code_slot(code);
        if (code <= 1 && input_trace_on())
            std::fprintf(stderr, "input: pad %s -> 3DS %s\n", code == 0 ? "A" : "B", face_name(target));
    }
    *byte = static_cast<uint8_t>(target + 1);
    input_pad_recompute();
}

void input_pad_event_fixed(int32_t index, int32_t down) {
    if (index < 0 || index >= kFixedBytes)
        return;
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    int32_t target = -1;
    if (down) {
        target = input_pad_fixed_map[index];
        // With the swap hook on, indices 0 and 1 become slots 0 and 1 themselves instead of going
        // through the fixed map.
        if (index <= 1 && input_hooks().swap_face_buttons())
            target = index;
        // While the right stick acts as the D-pad, index 8 gives kSlotCircleUp and the following
        // indices the slots after it.
        if (index >= 8 && input_right_stick_dpad())
            target = kSlotCircleUp + (index - 8);
    }
    s.fixed_bytes[index] = static_cast<uint8_t>(target + 1);
    input_pad_recompute();
}

// Sticks, trigger_held and presses already latched keep their values.
void input_pad_release_all() {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    std::memset(s.pad_bytes, 0, sizeof s.pad_bytes);
    std::memset(s.fixed_bytes, 0, sizeof s.fixed_bytes);
    std::memset(s.trigger_bytes, 0, sizeof s.trigger_bytes);
    input_pad_recompute();
}

void input_set_left_stick(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(input_lock());
    if (input_trace_on())
        std::fprintf(stderr, "input: pad left stick %d,%d\n", x, y);
    input_state().left_x = x;
    input_state().left_y = y;
}

void input_set_right_stick(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    s.right_x = x;
    s.right_y = y;
    if (!input_right_stick_dpad()) {
        s.rstick_dpad = 0;
        return;
    }
    // Widened to 64 bits because the absolute value of INT32_MIN does not fit in 32.
    int64_t ax = std::llabs(int64_t{x}), ay = std::llabs(int64_t{y});
    int64_t m = ax > ay ? ax : ay;
    // A direction starts at 16000 and lasts until the stick falls below 11000, so a stick resting
    // near one threshold does not flicker. At 12000 a held direction stays, but none begins. A tie
    // between the axes goes to the vertical one.
    int64_t threshold = s.rstick_dpad ? 11000 : 16000;
    if (m < threshold)
        s.rstick_dpad = 0;
    else if (ay < ax)
        s.rstick_dpad = x > 0 ? 0x10 : 0x20;
    else
        s.rstick_dpad = y > 0 ? 0x40 : 0x80;
}

void input_set_trigger(int32_t right, int32_t held) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    int32_t &word = s.trigger_held[right ? 1 : 0];
    // Compares with the old word, so it has to precede the write below. Repeated held calls latch
    // nothing new.
    if (held && !input_word(word))
        (right ? s.zr_pressed : s.zl_pressed) = 1;
    input_word_set(word, held ? 1 : 0);
}

// Takes no lock, so the two words can come from different moments.
int32_t input_zr_held() {
    InputState &s = input_state();
    return input_word(s.trigger_held[1]) || input_word(s.key_zr) ? 1 : 0;
}

int32_t input_trigger_pressed(int32_t, int32_t value, int32_t *state) {
    // Turns a percentage into axis units: 50 gives 16383. A held trigger lets go only at three
    // fifths of that, 9829 or less, so small wobbles do not repeat the press.
    int32_t threshold = input_trigger_press() * 32767 / 100;
    int32_t pressed = *state ? value > threshold * 3 / 5 : value > threshold;
    *state = pressed ? 1 : 0;
    return *state;
}

void input_touch(int32_t down, uint32_t x, uint32_t y) {
    std::lock_guard<std::mutex> lock(input_lock());
    if (input_trace_on())
        std::fprintf(stderr, "input: touch %s %d,%d\n", down ? "down" : "up", static_cast<int>(x),
                     static_cast<int>(y));
    InputState &s = input_state();
    // The coordinates are unsigned, so a negative one arrives as a huge number and fails here. A
    // down outside 320 by 240 counts as up.
    if (down && x < 320 && y < 240) {
        s.touch_x = static_cast<int32_t>(x);
        s.touch_y = static_cast<int32_t>(y);
        s.touch_down = 1;
        s.touch_pressed = 1;
    } else {
        // touch_pressed and the last point stay, so a quick touch leaves its mark after the finger
        // lifts.
        s.touch_down = 0;
    }
}

void input_set_mouse_aim(int32_t hold_y, int32_t aim, float aim_x, float aim_y) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    s.hold_y = hold_y ? 1 : 0;
    s.aim = aim ? 1 : 0;
    s.aim_x = aim_x;
    s.aim_y = aim_y;
}

void input_tap(int32_t target) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    // Taps beyond kMaxTaps are dropped.
    if (s.tap_count < kMaxTaps)
        s.taps[s.tap_count++] = target;
}

void input_mouse_motion(float dx, float dy) {
    double now = input_clock().now();
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    // Motion left over from before a pause is discarded: after a last motion at 10.0 s, one at
    // 10.3 s starts from zero.
    if (now - s.last_motion > 0.25) {
        s.motion_x = 0;
        s.motion_y = 0;
    }
    s.motion_x += dx;
    s.motion_y += dy;
    s.last_motion = now;
}

// Hands over the motion summed since the last take and empties it, so each movement is used once.
// Motion older than a quarter second is reported as zero.
int32_t input_mouse_take(float *x, float *y) {
    double now = input_clock().now();
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    if (now - s.last_motion > 0.25) {
        *x = 0;
        *y = 0;
    } else {
        *x = s.motion_x;
        *y = s.motion_y;
    }
    s.motion_x = 0;
    s.motion_y = 0;
    return *x != 0 || *y != 0 ? 1 : 0;
}

// The caller holds the input lock, which is not recursive; input_clear is the variant that takes
// it.
void input_clear_locked() {
    InputState &s = input_state();
    std::memset(s.keys, 0, sizeof s.keys);
    s.tap_count = 0;
    s.tap_held = 0;
    std::memset(s.pad_bytes, 0, sizeof s.pad_bytes);
    std::memset(s.fixed_bytes, 0, sizeof s.fixed_bytes);
    std::memset(s.trigger_bytes, 0, sizeof s.trigger_bytes);
    // The held words are derived from the records emptied above, so these two calls bring them to
    // zero.
    input_keys_recompute();
    input_pad_recompute();
    // The recomputes only ever add to the pressed fields, so presses already latched must be
    // cleared by hand.
    s.pressed_buttons = 0;
    s.touch_pressed = 0;
    s.zl_pressed = 0;
    s.zr_pressed = 0;
    input_word_set(s.trigger_held[0], 0);
    input_word_set(s.trigger_held[1], 0);
    s.motion_x = 0;
    s.motion_y = 0;
    s.rstick_dpad = 0;
    s.left_x = 0;
    s.left_y = 0;
    s.touch_down = 0;
    s.hold_y = 0;
    s.aim = 0;
}

void input_clear() {
    std::lock_guard<std::mutex> lock(input_lock());
    input_clear_locked();
}

int32_t input_circle_pad_held() {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    for (int d = 0; d < 4; d++)
        if (s.key_circle[d] || s.pad_circle[d])
            return 1;
    // The stick must pass 6000 of 32767, about 18 percent, on one axis; exactly 6000 is not
    // enough.
    return std::llabs(int64_t{s.left_x}) > 6000 || std::llabs(int64_t{s.left_y}) > 6000 ? 1 : 0;
}

// Touch, mouse motion and queued taps are not looked at. A pad button bound to nothing has an
// empty byte and does not count either.
int32_t input_any_held() {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    for (const HeldKey &k : s.keys)
        if (k.code != 0)
            return 1;
    for (uint8_t b : s.pad_bytes)
        if (b)
            return 1;
    for (uint8_t b : s.fixed_bytes)
        if (b)
            return 1;
    if (s.trigger_bytes[0] || s.trigger_bytes[1] || s.trigger_held[0] || s.trigger_held[1])
        return 1;
    for (int32_t v : {s.left_x, s.left_y, s.right_x, s.right_y})
        if (v > 6000 || v < -6000)
            return 1;
    return 0;
}

// Merges what is held now from keys, pad, right-stick D-pad and mouse aiming. Latched presses are
// not included.
uint32_t input_held_bits() {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    return s.key_buttons | s.pad_buttons | s.rstick_dpad | (s.hold_y ? 0x800u : 0u) |
           (s.aim ? 0x200u : 0u);
}
