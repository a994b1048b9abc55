// Button icons: which controller family the game's prompts show (the icon
// style), the face-button maps, symbols and key letters derived from the
// bindings, and the names of the controls in that style. Presentation, the
// input mapping, the overlay, the games' screen code and the renderers'
// upload paths all ask here, so prompts, names and the buttons that act agree.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// 0 none (nothing patched), 1 keyboard, 2 xbox, 3 playstation, 4 nintendo;
// 2..4 are the pad styles.
enum IconStyle : int32_t {
    kIconStyleNone = 0,
    kIconStyleKeyboard = 1,
    kIconStyleXbox = 2,
    kIconStylePlayStation = 3,
    kIconStyleNintendo = 4,
};

// Face map: four 2-bit fields, field i the face slot (0 A, 1 B, 2 X, 3 Y)
// whose artwork face slot i shows.
constexpr uint32_t kIconIdentityMap = 0xE4;
// Symbol word: four 3-bit fields, field i for face slot i.
enum : uint32_t { kIconKeep = 0, kIconCross = 1, kIconCircle = 2, kIconSquare = 3, kIconTriangle = 4 };

// Every field its own atomic word and no lock: the renderers' threads read
// them on their upload paths while the main thread re-derives. Derived words
// are stored one by one and the generation is raised after the last store,
// so a reader that saw a new generation reads the complete new set. Made
// once and never destroyed: upload threads may still read it while exit()
// runs.
struct IconState {
    std::atomic<int32_t> style{kIconStyleNone};
    std::atomic<int32_t> forced_style{-1}; // KD_BUTTON_ICONS: -1 not read yet, 0 none, else 1..4
    std::atomic<int32_t> pad_type{0};      // SDL controller type of the last pad, unforced
    std::atomic<int32_t> menus_layout{1};  // the game shows a menu
    std::atomic<int32_t> icons_layout{1};  // on-screen icons follow the menus' layout
    std::atomic<int32_t> nintendo_menus{0};
    std::atomic<uint32_t> icon_map{kIconIdentityMap};
    std::atomic<uint32_t> menu_icon_map{kIconIdentityMap}; // icons only ever shown in menus
    std::atomic<uint32_t> icon_symbols{0};
    std::atomic<uint32_t> menu_symbols{0};
    std::atomic<uint32_t> face_keys{0};     // bytes A, B, X, Y: 'A'-'Z', '0'-'9', ' ' or 0
    std::atomic<uint32_t> shoulder_keys{0}; // bytes L, R
    std::atomic<uint32_t> dpad_keys{0};     // bytes up, down, left, right
    std::atomic<int32_t> key_fingerprint{0};
    std::atomic<int32_t> generation{1};     // only grows
    std::atomic<int32_t> name_slots_filled{0};
};
IconState &icons_state();

// ---- Style ----
// Presentation, whenever the device the player uses changes: a pad with its
// SDL controller type, or (0, 0) for keyboard, mouse or no pad.
void icons_pick_style(int from_pad, int32_t pad_type);
// Applies a style and re-derives every word from the current bindings; one
// generation bump when any word changed.
void icons_set_style(int32_t style);
int32_t icons_style();
int icons_style_is_pad();
// The icon map word (icons that follow the icons-layout flag).
uint32_t icons_face_map();
// TRV_KD_TRACE is set (read once).
bool icons_trace();

// ---- Layout flags and the Nintendo menu option ----
// Every frame from the games' screen code; re-derives only when the icons
// flag changes.
void icons_set_layouts(int menus_layout, int icons_layout);
int icons_menus_layout();
void icons_set_nintendo_menus(int on);
int icons_nintendo_menus();

// ---- What the input mapping, presentation and the overlay act on ----
// The positional flag the input mapping uses for pad events now.
int icons_swap_face_buttons();
// Pad codes 0..3 of the buttons that confirm and go back in menus.
int icons_overlay_style();
int icons_remap_style();
// The face slot whose sheet cell the first game draws for `slot`: -2 outside
// the pad styles, -1 when none; *out gets the slot's pad code (-1 first).
int32_t icons_face_slot(uint32_t slot, int32_t *out);
// The codes as the icons show them; -1 outside 0..17.
int32_t icons_pad_binding(int32_t slot);
int32_t icons_key_binding(int32_t slot);

// ---- Generation ----
int32_t icons_generation();
void icons_bump_generation();

// ---- Names ----
// The pad control bound to a slot, in the style's words; "" above 17.
const char *icons_pad_button_name(uint32_t slot);
// Roles 0..11 (10 confirms, 11 goes back in menus); "" above.
const char *icons_role_name(uint32_t role);
// The style's name of a pad code; "" outside 0..14, 100, 101.
const char *icons_button_name(int32_t code);
// The key bound to a slot ("Enter", "Esc" for Return, Escape); "" unbound.
std::string icons_key_name(int32_t slot);
// name alone when text is empty, else text + " / " + name.
std::string icons_join_keys(const std::string &text, const std::string &name);
// The overlay's key texts by code (0..17 the slots, 100..104 the Circle Pad
// and the menus' keys); valid until this thread's next call.
const char *icons_key_names(uint32_t code);

// Tests only: the record back to its start values (KD_BUTTON_ICONS read
// again). Not while another thread reads it.
void icons_test_reset();
