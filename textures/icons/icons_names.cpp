// The names of the controls in the current icon style: pad buttons, the
// menus' roles and the keyboard keys, for the overlay's help texts and the
// first game's on-screen texts.
#include <cstring>

#include "services/input_bindings.h"
#include "textures/icons.h"
#include "textures/icons/icons_internal.h"

namespace {

enum Column { kXbox = 0, kPlayStation = 1, kNintendo = 2 };

// Keyboard and no style name pad buttons as an Xbox pad does.
Column column() {
    switch (icons_style()) {
    case kIconStylePlayStation: return kPlayStation;
    case kIconStyleNintendo: return kNintendo;
    default: return kXbox;
    }
}

// Pad codes 0..10; 11..14 and the triggers apart.
const char *const kButtonNames[11][3] = {
    {"A", "Cross", "B"},      {"B", "Circle", "A"}, {"X", "Square", "Y"}, {"Y", "Triangle", "X"},
    {"View", "Create", "-"},  {"Guide", "PS", "Home"}, {"Menu", "Options", "+"},
    {"LS", "L3", "LS"},       {"RS", "R3", "RS"},   {"LB", "L1", "L"},    {"RB", "R1", "R"},
};
const char *const kDpadNames[4] = {"D-pad up", "D-pad down", "D-pad left", "D-pad right"};
const char *const kTriggerNames[2][3] = {{"LT", "L2", "ZL"}, {"RT", "R2", "ZR"}};

// Roles 0..7 by pad code; 8 and 9 name the same in every style.
const int32_t kRoleCodes[8] = {0, 1, 2, 3, 9, 10, 7, 4};

bool nintendo_style() { return icons_style() == kIconStyleNintendo; }

std::string join_blank(const std::string names[4]) {
    std::string out = names[0];
    for (int i = 1; i < 4; ++i)
        out += " " + names[i];
    return out;
}

// Circle Pad up, left, down, right: WASD written together, other names
// joined by blanks.
std::string circle_keys() {
    const std::string names[4] = {icons_key_name(kSlotCircleUp), icons_key_name(kSlotCircleLeft),
                                  icons_key_name(kSlotCircleDown), icons_key_name(kSlotCircleRight)};
    bool all_one = true, all_empty = true;
    for (const std::string &n : names) {
        all_one &= n.size() == 1;
        all_empty &= n.empty();
    }
    if (all_empty)
        return "";
    if (all_one)
        return names[0] + names[1] + names[2] + names[3];
    return join_blank(names);
}

} // namespace

const char *icons_button_name(int32_t code) {
    const Column c = column();
    if (code >= 0 && code <= 10)
        return kButtonNames[code][c];
    if (code >= 11 && code <= 14)
        return kDpadNames[code - 11];
    if (code == static_cast<int32_t>(kPadLeftTrigger) || code == static_cast<int32_t>(kPadRightTrigger))
        return kTriggerNames[code - static_cast<int32_t>(kPadLeftTrigger)][c];
    return "";
}

const char *icons_pad_button_name(uint32_t slot) {
    if (slot >= static_cast<uint32_t>(kInputSlots))
        return "";
    const IconState &st = icons_state();
    const int flag = !nintendo_style() && !st.nintendo_menus.load() && st.menus_layout.load() ? 1 : 0;
    return icons_button_name(input_pad_binding(static_cast<int32_t>(slot), flag));
}

const char *icons_role_name(uint32_t role) {
    if (role < 8)
        return icons_button_name(kRoleCodes[role]);
    if (role == 8)
        return "Left stick";
    if (role == 9)
        return "D-pad";
    // These two follow the style alone, not the recorded pad.
    const bool nintendo = nintendo_style();
    const int32_t confirm = icons_confirm_code(nintendo);
    if (role == 10)
        return icons_button_name(confirm);
    if (role == 11)
        return icons_button_name(icons_back_code(nintendo, confirm));
    return "";
}

std::string icons_key_name(int32_t slot) {
    const int32_t key = icons_key_binding(slot);
    if (key < 0)
        return "";
    const char *name = input_code_name(key);
    if (!name)
        return "";
    if (std::strcmp(name, "Return") == 0)
        return "Enter";
    if (std::strcmp(name, "Escape") == 0)
        return "Esc";
    return name;
}

std::string icons_join_keys(const std::string &text, const std::string &name) {
    return text.empty() ? name : text + " / " + name;
}

const char *icons_key_names(uint32_t code) {
    // Per thread: the overlay and the first game's texts may ask from
    // different threads, each keeping its pointer until its next call.
    thread_local std::string text;
    if (code < static_cast<uint32_t>(kInputSlots)) {
        text = icons_key_name(static_cast<int32_t>(code));
    } else {
        switch (code) {
        case 100: {
            text = circle_keys();
            if (text.empty())
                text = "arrows";
            break;
        }
        case 101: text = icons_join_keys(circle_keys(), "arrows"); break;
        case 102: text = "T"; break;
        case 103: text = icons_join_keys(icons_key_name(kSlotA), "Enter"); break;
        case 104: text = icons_join_keys(icons_key_name(kSlotB), "Esc"); break;
        default: text.clear(); break;
        }
    }
    return text.c_str();
}
