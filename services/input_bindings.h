// The keyboard and pad binding tables of the 3DS's controls, the names and
// texts the Controls page and the button icons show, the quick-save and
// quick-load combos and the two controls settings. The overlay, the icons and
// presentation read these from their own threads.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kInputSlots = 18;

// Slot numbers the input mapping names.
enum : int32_t {
    kSlotA = 0, kSlotB, kSlotX, kSlotY, kSlotL, kSlotR, kSlotZL, kSlotZR, kSlotStart, kSlotSelect,
    kSlotDpadUp, kSlotDpadDown, kSlotDpadLeft, kSlotDpadRight,
    kSlotCircleUp, kSlotCircleDown, kSlotCircleLeft, kSlotCircleRight,
};

// Mouse inputs share the keyboard table with codes of their own.
enum : int32_t {
    kMouseLeft = 0x20000001, kMouseMiddle = 0x20000002, kMouseRight = 0x20000003,
    kMouse4 = 0x20000004, kMouse5 = 0x20000005, kWheelUp = 0x20000010, kWheelDown = 0x20000011,
};

// The analog triggers' pad codes beside SDL's controller buttons 0..20.
enum : uint32_t { kPadLeftTrigger = 100, kPadRightTrigger = 101 };

// Codes by slot, -1 = unbound. Other threads read and write single words, so
// every access goes through input_word / input_word_set.
struct InputBindings {
    int32_t keys[kInputSlots];
    int32_t pads[kInputSlots];
};

// The input settings words, read without the input lock (same access rule).
struct InputTuning {
    uint32_t quick_save_combo;
    uint32_t quick_load_combo;
    int32_t trigger_press; // percent, 10..90
    int32_t sticks_as_3ds;
    float aim_scale_sq;    // left by input_right_stick
    float aim_scale;
    float right_exponent;
    float circle_deadzone;
    float right_deadzone;
};

template <typename T> inline T input_word(const T &word) {
    return std::atomic_ref<T>(const_cast<T &>(word)).load(std::memory_order_relaxed);
}
template <typename T> inline void input_word_set(T &word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

InputBindings &input_bindings();
InputTuning &input_tuning();

extern const char *const input_slot_names[kInputSlots];
extern const char *const input_slot_keys[kInputSlots];
extern const uint32_t input_slot_bits[kInputSlots]; // 0: no 3DS bit
// Plain joystick buttons 0..7 and hat up, down, left, right to slots.
extern const int32_t input_pad_fixed_map[12];

// "" outside 0..17.
const char *input_slot_name(int32_t slot);
const char *input_slot_key(int32_t slot);
// "button" for codes without a name.
const char *input_pad_button_name(uint32_t code);
// Mouse names, "" for a negative code, else SDL's key name.
const char *input_code_name(int32_t code);

int32_t *input_key_bindings();
int32_t *input_pad_bindings();
// The running game's default keys into the keyboard table.
void input_default_keys();
// 1 when the second game runs with the first game's default keys.
int32_t input_keys_are_default();
void input_default_pads();
// The second game's keyboard table and pad changes; nothing when first_game is set.
void input_second_game_defaults(int32_t first_game);

// First slot holding the code, or -1.
int32_t input_key_slot(int32_t code);
int32_t input_pad_slot(int32_t code);
// The slot a pad code drives now, after the right-stick D-pad setting and the
// face-button swap; -1 for none.
int32_t input_pad_code_slot(uint32_t code);
// The codes the icons show for a slot; -1 outside 0..17.
int32_t input_pad_binding(int32_t slot, int32_t positional);
int32_t input_key_binding(int32_t slot, int32_t menus);

// Moves the code into the slot (it leaves every other slot), then releases
// all held input. Nothing for a slot outside 0..17.
void input_bind_key(int32_t slot, int32_t code);
void input_bind_pad(int32_t slot, int32_t code);
// The Controls page's text for a slot ("Not set" outside 0..17).
void input_binding_text(int32_t slot, char *buf, uint64_t size);

// 1 << code for 0..20, 0x1000000 and 0x2000000 for the triggers, else 0.
uint32_t input_pad_code_bit(uint32_t code);
// which: 0 quick save, 1 quick load.
uint32_t input_combo(int32_t which);
// A nonzero mask equal to the other combo takes it away from the other.
void input_set_combo(int32_t which, uint32_t mask);
// The mask's button names joined by " + "; names that do not fit are left out.
void input_combo_text(int32_t which, char *buf, uint64_t size);

// Setting also drops the right stick's D-pad bits (takes the input lock).
void input_set_right_stick_dpad(int32_t flag);
int32_t input_right_stick_dpad();
// Clamped to 10..90.
void input_set_trigger_press(int32_t percent);
int32_t input_trigger_press();
