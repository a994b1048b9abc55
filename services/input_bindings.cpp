// The binding tables, their defaults per game, the combos and the texts of
// the Controls page.
#include "services/input_bindings.h"

#include <SDL_keyboard.h>
#include <SDL_keycode.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "main/game_start.h"
#include "services/input_host.h"
#include "services/input_internal.h"
#include "services/input_testing.h"

// Keeps one keyboard or mouse code and one pad code for each slot, and answers which slot a code
// drives, what a slot holds and how either reads as text. A single BindingsState, built on first
// use, holds the tables and settings; other threads read it without a lock, so later access goes
// word by word through input_word and input_word_set. It starts with the first game's keys, and
// the second game gets its own through input_second_game_defaults. Rebinding goes through bind,
// which moves a code instead of copying it.
const char *const input_slot_names[kInputSlots] = {
    "A", "B", "X", "Y", "L", "R", "ZL", "ZR", "Start", "Select (settings)",
    "D-pad up", "D-pad down", "D-pad left", "D-pad right",
    "Circle Pad up", "Circle Pad down", "Circle Pad left", "Circle Pad right",
};
const char *const input_slot_keys[kInputSlots] = {
    "a", "b", "x", "y", "l", "r", "zl", "zr", "start", "select",
    "up", "down", "left", "right", "circle_up", "circle_down", "circle_left", "circle_right",
};
const uint32_t input_slot_bits[kInputSlots] = {
    0x1, 0x2, 0x400, 0x800, 0x200, 0x100, 0, 0, 0x8, 0x4, 0x40, 0x80, 0x20, 0x10, 0, 0, 0, 0,
};
const int32_t input_pad_fixed_map[12] = {1, 0, 3, 2, 4, 5, 9, 8, 10, 11, 12, 13};

namespace {

constexpr int32_t kFirstGameKeys[kInputSlots] = {
    SDLK_f, SDLK_SPACE, SDLK_r, SDLK_v, SDLK_q, SDLK_e, SDLK_LSHIFT, SDLK_c, SDLK_TAB, SDLK_BACKSPACE,
    SDLK_1, SDLK_4, SDLK_2, SDLK_3, SDLK_w, SDLK_s, SDLK_a, SDLK_d,
};
constexpr int32_t kSecondGameKeys[kInputSlots] = {
    SDLK_e, SDLK_SPACE, SDLK_r, SDLK_v, SDLK_LSHIFT, kMouseLeft, kMouseRight, SDLK_f, SDLK_ESCAPE,
    SDLK_BACKSPACE, SDLK_1, SDLK_4, SDLK_2, SDLK_3, SDLK_w, SDLK_s, SDLK_a, SDLK_d,
};
// Pad codes in slot order: slot A holds code 1, the button named B, and slot B holds code 0, so
// the pair follows position, not label.
constexpr int32_t kPadDefaults[kInputSlots] = {
    1, 0, 3, 2, 9, 10, 100, 101, 6, 4, 11, 12, 13, 14, -1, -1, -1, -1,
};

struct BindingsState {
    InputBindings tables;
    int32_t default_pads[kInputSlots];
    InputTuning tuning;
    int32_t right_stick_dpad;
};

// The lambda runs once and concurrent first callers wait for it, so its plain assignments need no
// atomics. The object is never deleted, so a thread still reading during exit does not meet a
// destroyed table.
BindingsState &bindings_state() {
    static BindingsState *s = [] {
        auto *b = new BindingsState{};
        for (int i = 0; i < kInputSlots; i++) {
            b->tables.keys[i] = kFirstGameKeys[i];
            b->tables.pads[i] = kPadDefaults[i];
            b->default_pads[i] = kPadDefaults[i];
        }
        // Masks use the bits of input_pad_code_bit: 0x410 is bits 4 and 10, Back and RB; 0x210 is
        // bits 4 and 9, Back and LB.
        b->tuning.quick_save_combo = 0x410;
        b->tuning.quick_load_combo = 0x210;
        b->tuning.trigger_press = 50;
        b->tuning.sticks_as_3ds = 1;
        b->tuning.aim_scale_sq = 1.0f;
        b->tuning.aim_scale = 1.0f;
        b->tuning.right_exponent = 2.0f;
        b->tuning.circle_deadzone = 0.05f;
        b->tuning.right_deadzone = 0.05f;
        return b;
    }();
    return *s;
}

bool slot_ok(int32_t slot) { return slot >= 0 && slot < kInputSlots; }

// Each word is stored whole, but the table does not change as one: another thread can see some
// slots new and some old.
void copy_table(int32_t *to, const int32_t *from) {
    for (int i = 0; i < kInputSlots; i++)
        input_word_set(to[i], input_word(from[i]));
}

int32_t first_slot(const int32_t *table, int32_t code) {
    for (int i = 0; i < kInputSlots; i++)
        if (input_word(table[i]) == code)
            return i;
    return -1;
}

void bind(int32_t *table, int32_t slot, int32_t code) {
    if (!slot_ok(slot))
        return;
    // Clearing comes before the store, or the loop would erase the new binding too. Nothing is
    // swapped: with the default pads, binding code 0 to slot A leaves slot B at -1 and code 1 in
    // no slot. A code of -1 simply unbinds the slot.
    for (int i = 0; i < kInputSlots; i++)
        if (input_word(table[i]) == code)
            input_word_set(table[i], int32_t{-1});
    input_word_set(table[slot], code);
    input_clear();
}

const char *mouse_name(int32_t code) {
    switch (code) {
    case kMouseLeft: return "Mouse Left";
    case kMouseMiddle: return "Mouse Middle";
    case kMouseRight: return "Mouse Right";
    case kMouse4: return "Mouse 4";
    case kMouse5: return "Mouse 5";
    case kWheelUp: return "Wheel Up";
    case kWheelDown: return "Wheel Down";
    default: return nullptr;
    }
}

} // namespace

InputBindings &input_bindings() { return bindings_state().tables; }
InputTuning &input_tuning() { return bindings_state().tuning; }

const char *input_slot_name(int32_t slot) { return slot_ok(slot) ? input_slot_names[slot] : ""; }
const char *input_slot_key(int32_t slot) { return slot_ok(slot) ? input_slot_keys[slot] : ""; }

const char *input_pad_button_name(uint32_t code) {
    static const char *const names[21] = {
        "A", "B", "X", "Y", "Back", "Guide", "Start", "L3", "R3", "LB", "RB",
        "D-pad up", "D-pad down", "D-pad left", "D-pad right", "Share",
        "Paddle 1", "Paddle 2", "Paddle 3", "Paddle 4", "Touchpad",
    };
    if (code <= 20)
        return names[code];
    if (code == kPadLeftTrigger)
        return "LT";
    if (code == kPadRightTrigger)
        return "RT";
    return "button";
}

const char *input_code_name(int32_t code) {
    if (const char *m = mouse_name(code))
        return m;
    if (code < 0)
        return "";
    return SDL_GetKeyName(static_cast<SDL_Keycode>(code));
}

int32_t *input_key_bindings() { return bindings_state().tables.keys; }
int32_t *input_pad_bindings() { return bindings_state().tables.pads; }

void input_default_keys() {
    copy_table(input_key_bindings(), kd_first_game.load() ? kFirstGameKeys : kSecondGameKeys);
}

int32_t input_keys_are_default() {
    if (kd_first_game.load())
        return 0;
    // The comparison is with the first game's table, which bindings_state starts with, not with
    // the running game's own defaults. One changed slot is enough for 0.
    const int32_t *keys = input_key_bindings();
    for (int i = 0; i < kInputSlots; i++)
        if (input_word(keys[i]) != kFirstGameKeys[i])
            return 0;
    return 1;
}

void input_default_pads() { copy_table(input_pad_bindings(), bindings_state().default_pads); }

void input_second_game_defaults(int32_t first_game) {
    if (first_game)
        return;
    BindingsState &b = bindings_state();
    copy_table(b.tables.keys, kSecondGameKeys);
    // R gets the right trigger and ZR gets code 10, RB, the reverse of kPadDefaults. default_pads
    // changes along with the live table, or a later input_default_pads would bring the first
    // game's layout back.
    for (int32_t *table : {b.tables.pads, b.default_pads}) {
        input_word_set(table[kSlotR], int32_t{kPadRightTrigger});
        input_word_set(table[kSlotZR], int32_t{10});
    }
}

int32_t input_key_slot(int32_t code) { return first_slot(input_key_bindings(), code); }
int32_t input_pad_slot(int32_t code) { return first_slot(input_pad_bindings(), code); }

int32_t input_pad_code_slot(uint32_t code) {
    // Codes 11 to 14 and the Circle Pad slots share the order up, down, left, right, so code 12
    // gives 14 + 1 = 15, Circle Pad down, whatever the table holds.
    if (input_right_stick_dpad() && code >= 11 && code <= 14)
        return kSlotCircleUp + static_cast<int32_t>(code - 11);
    bool swap = input_hooks().swap_face_buttons() != 0;
    // With the swap on, codes 0 and 1 are slots A and B by number. The test after the lookup then
    // hides A and B from other codes, so neither slot has a second source.
    if (swap && code <= 1)
        return static_cast<int32_t>(code);
    // The cast would make such a code negative, and 0xFFFFFFFF would become -1 and match the first
    // unbound slot.
    if (code > 0x7FFFFFFFu)
        return -1;
    int32_t slot = input_pad_slot(static_cast<int32_t>(code));
    if (swap && (slot == kSlotA || slot == kSlotB))
        return -1;
    return slot;
}

int32_t input_pad_binding(int32_t slot, int32_t positional) {
    if (!slot_ok(slot))
        return -1;
    if (positional && slot <= kSlotB)
        return slot;
    int32_t code = input_word(input_pad_bindings()[slot]);
    // Codes 0 and 1 already stand for slots A and B in this mode, so another slot bound to one of
    // them reports nothing.
    if (positional && (code == 0 || code == 1))
        return -1;
    return code;
}

int32_t input_key_binding(int32_t slot, int32_t menus) {
    if (!slot_ok(slot))
        return -1;
    if (menus && !kd_first_game.load()) {
        switch (slot) {
        case kSlotA: return SDLK_SPACE;
        case kSlotB: return SDLK_ESCAPE;
        case kSlotL: return SDLK_q;
        case kSlotR: return SDLK_e;
        default: break;
        }
    }
    return input_word(input_key_bindings()[slot]);
}

void input_bind_key(int32_t slot, int32_t code) { bind(input_key_bindings(), slot, code); }
void input_bind_pad(int32_t slot, int32_t code) { bind(input_pad_bindings(), slot, code); }

void input_binding_text(int32_t slot, char *buf, uint64_t size) {
    if (!buf || size == 0)
        return;
    if (!slot_ok(slot)) {
        std::snprintf(buf, size, "%s", "Not set");
        return;
    }
    char key[160] = "";
    int32_t code = input_word(input_key_bindings()[slot]);
    if (code >= 0) {
        const char *m = mouse_name(code);
        const char *sdl = m ? nullptr : SDL_GetKeyName(static_cast<SDL_Keycode>(code));
        if (m)
            std::snprintf(key, sizeof key, "%s", m);
        else if (code >= kMouseLeft && code <= kWheelDown)
            std::snprintf(key, sizeof key, "%s", sdl ? sdl : "");
        else
            std::snprintf(key, sizeof key, "Key %s", sdl && sdl[0] ? sdl : "?");
    }

    static const char *const dirs[4] = {"up", "down", "left", "right"};
    char pad[160] = "";
    int32_t p = input_word(input_pad_bindings()[slot]);
    const char *name = p >= 0 ? input_pad_button_name(static_cast<uint32_t>(p)) : "";
    bool directional = slot >= kSlotDpadUp;
    if (input_right_stick_dpad() && directional) {
        // Both groups of four share one order, so the low two bits of the distance from slot 10
        // pick the word: slot 15 gives 5 & 3 = 1, "down".
        const char *d = dirs[(slot - kSlotDpadUp) & 3];
        // Codes 11 to 14 drive the Circle Pad while the setting is on, so a binding to them is not
        // shown. D-pad up bound to 11 reads "Gamepad right stick up"; bound to 9 it reads "Gamepad
        // LB / right stick up".
        bool shown = p >= 0 && !(p >= 11 && p <= 14);
        const char *fmt = slot < kSlotCircleUp ? "Gamepad %s%sright stick %s" : "Gamepad %s%sD-pad %s";
        std::snprintf(pad, sizeof pad, fmt, shown ? name : "", shown ? " / " : "", d);
    } else if (p >= 0) {
        std::snprintf(pad, sizeof pad, "Gamepad %s", name);
    }

    if (!key[0] && !pad[0])
        std::snprintf(buf, size, "%s", "Not set");
    else
        std::snprintf(buf, size, "%s%s%s", key, key[0] && pad[0] ? ", " : "", pad);
}

uint32_t input_pad_code_bit(uint32_t code) {
    if (code <= 20)
        return 1u << code;
    // Codes 100 and 101 are too large to shift by, so the triggers take bits 24 and 25, above the
    // button bits.
    if (code == kPadLeftTrigger)
        return 0x1000000;
    if (code == kPadRightTrigger)
        return 0x2000000;
    return 0;
}

uint32_t input_combo(int32_t which) {
    InputTuning &t = input_tuning();
    if (which == 0)
        return input_word(t.quick_save_combo);
    if (which == 1)
        return input_word(t.quick_load_combo);
    return 0;
}

void input_set_combo(int32_t which, uint32_t mask) {
    if (which < 0 || which > 1)
        return;
    InputTuning &t = input_tuning();
    uint32_t &mine = which == 0 ? t.quick_save_combo : t.quick_load_combo;
    uint32_t &other = which == 0 ? t.quick_load_combo : t.quick_save_combo;
    // Only an exact match counts, so 0x10 may stand beside 0x410. Zero is exempt because both
    // combos may be empty at once.
    if (mask != 0 && input_word(other) == mask)
        input_word_set(other, 0u);
    input_word_set(mine, mask);
}

void input_combo_text(int32_t which, char *buf, uint64_t size) {
    if (!buf || size == 0)
        return;
    buf[0] = 0;
    uint32_t mask = input_combo(which);
    uint64_t used = 0;
    auto add = [&](uint32_t code) {
        const char *name = input_pad_button_name(code);
        const char *sep = used ? " + " : "";
        uint64_t need = std::strlen(sep) + std::strlen(name);
        // The extra byte is for the terminator. 0x410 gives "Back + RB", which needs 10 bytes;
        // with 9, the second name makes 4 + 5 + 1 = 10, so only "Back" stays.
        if (used + need + 1 > size)
            return;
        std::snprintf(buf + used, size - used, "%s%s", sep, name);
        used += need;
    };
    for (uint32_t code = 0; code <= 20; code++)
        if (mask & (1u << code))
            add(code);
    if (mask & 0x1000000)
        add(kPadLeftTrigger);
    if (mask & 0x2000000)
        add(kPadRightTrigger);
}

void input_set_right_stick_dpad(int32_t flag) {
    // compose reads rstick_dpad under this lock; clearing it keeps a direction the stick was
    // holding from staying pressed. The flag is still stored atomically, because
    // input_right_stick_dpad reads it without the lock.
    std::lock_guard<std::mutex> lock(input_lock());
    input_word_set(bindings_state().right_stick_dpad, flag ? 1 : 0);
    input_state().rstick_dpad = 0;
}

int32_t input_right_stick_dpad() { return input_word(bindings_state().right_stick_dpad); }

void input_set_trigger_press(int32_t percent) {
    input_word_set(input_tuning().trigger_press, percent < 10 ? 10 : percent > 90 ? 90 : percent);
}

int32_t input_trigger_press() { return input_word(input_tuning().trigger_press); }

// Repeats the starting values of bindings_state, so a changed default must be changed in both
// places. Held input is not released here.
void input_bindings_test_reset() {
    BindingsState &b = bindings_state();
    copy_table(b.tables.keys, kFirstGameKeys);
    copy_table(b.tables.pads, kPadDefaults);
    copy_table(b.default_pads, kPadDefaults);
    InputTuning &t = b.tuning;
    input_word_set(t.quick_save_combo, 0x410u);
    input_word_set(t.quick_load_combo, 0x210u);
    input_word_set(t.trigger_press, int32_t{50});
    input_word_set(t.sticks_as_3ds, int32_t{1});
    input_word_set(t.aim_scale_sq, 1.0f);
    input_word_set(t.aim_scale, 1.0f);
    input_word_set(t.right_exponent, 2.0f);
    input_word_set(t.circle_deadzone, 0.05f);
    input_word_set(t.right_deadzone, 0.05f);
    input_word_set(b.right_stick_dpad, int32_t{0});
}
