// The icon style, the words derived from the bindings for it, the layout
// flags and the answers the input mapping and presentation act on.
#include <cstdio>
#include <cstring>

#include "main/env_switch.h"
#include "services/input_bindings.h"
#include "textures/icons.h"
#include "textures/icons/icons_internal.h"
#include "ui/overlay.h"

namespace {

// Turns the device last used into a button style and, from the current bindings, into packed words
// that say which button or key to draw for each slot. icons_pick_style chooses the style;
// icons_set_style derives the words, stores them in the shared IconState atomics and raises the
// generation when something differs. The layout and option setters run icons_set_style again, so
// the words follow them. The confirm, back and slot queries don't use the packed words: they read
// the flags and bindings at the moment of the call.
EnvSwitch s_forced{"KD_BUTTON_ICONS"};
EnvSwitch s_trace{"TRV_KD_TRACE"};

const char *style_name(int32_t style) {
    switch (style) {
    case kIconStyleKeyboard: return "keyboard";
    case kIconStyleXbox: return "Xbox";
    case kIconStylePlayStation: return "PlayStation";
    case kIconStyleNintendo: return "Nintendo";
    default: return "unknown";
    }
}

// Exact and case-sensitive: "PS" or "Xbox" force nothing.
int32_t parse_forced(const char *text) {
    if (!text)
        return 0;
    if (std::strcmp(text, "xbox") == 0)
        return kIconStyleXbox;
    if (std::strcmp(text, "playstation") == 0 || std::strcmp(text, "ps") == 0)
        return kIconStylePlayStation;
    if (std::strcmp(text, "nintendo") == 0)
        return kIconStyleNintendo;
    if (std::strcmp(text, "keyboard") == 0)
        return kIconStyleKeyboard;
    return 0;
}

// Whichever caller comes first reads the variable; all share the value.
int32_t forced_style() {
    IconState &st = icons_state();
    int32_t v = st.forced_style.load();
    // -1 means the variable has not been parsed yet, while 0 is a real answer: nothing is forced.
    if (v >= 0)
        return v;
    int32_t expected = -1;
    // If another thread stored its answer first, this exchange fails and the value parsed here is
    // dropped; the load below returns the winner's.
    st.forced_style.compare_exchange_strong(expected, parse_forced(env_switch_text(s_forced)));
    return st.forced_style.load();
}

bool switch_pad(int32_t type) { return type == 5 || type == 11 || type == 12 || type == 13; }

int32_t style_of_pad(int32_t type) {
    if (type == 3 || type == 4 || type == 7)
        return kIconStylePlayStation;
    if (switch_pad(type))
        return kIconStyleNintendo;
    // A type in neither list, 0 included, gets the Xbox style.
    return kIconStyleXbox;
}

// A forced Nintendo style, or an unforced (or keyboard-forced) Switch pad.
bool nintendo_arrangement() {
    int32_t forced = forced_style();
    if (forced == kIconStyleNintendo)
        return true;
    // pad_type keeps the last pad an unforced pick stored. A change to the keyboard leaves it
    // alone, so a Switch pad's arrangement outlasts a key press.
    return (forced == 0 || forced == kIconStyleKeyboard) && switch_pad(icons_state().pad_type.load());
}

// Replaces field i of a word made of equal fields, field 0 lowest. The value is not masked, so it
// must fit in `bits` or it spills into the next field. With bits 3, i 2 and value 4 the mask is
// 0x1C0 and 0x100 is put in.
uint32_t set_field(uint32_t word, int bits, int i, uint32_t value) {
    const uint32_t mask = ((1u << bits) - 1) << (bits * i);
    return (word & ~mask) | (value << (bits * i));
}

// 'A'-'Z' or '0'-'9' when the key's name is that one character, else 0.
uint32_t key_letter(int32_t key) {
    const char *name = input_code_name(key);
    if (!name || !name[0] || name[1])
        return 0;
    const char c = name[0];
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? static_cast<uint8_t>(c) : 0;
}

// One complete set of words. A field the style doesn't use keeps its default, so storing the set
// also clears what the previous style left there.
struct Derived {
    uint32_t icon_map = kIconIdentityMap, menu_icon_map = kIconIdentityMap;
    uint32_t icon_symbols = 0, menu_symbols = 0;
    uint32_t face_keys = 0, shoulder_keys = 0, dpad_keys = 0;
    int32_t fingerprint = 0;
};

// Face positions the slots 0..3 sit on: the map's fields, or the symbols.
void derive_pad_face(bool positional, bool symbols, uint32_t *word) {
    for (int i = 0; i < 4; ++i) {
        // A slot bound to something other than a face button keeps its starting field. Symbols
        // hold the code plus one, so 0 can mean no symbol, and therefore need three bits. Slot 1
        // on code 2 gives 3 << 3 = 0x18 as a symbol and 2 << 2 = 8 in a map.
        const int32_t c = input_pad_binding(i, positional ? 1 : 0);
        if (!icons_is_face(c))
            continue;
        *word = symbols ? set_field(*word, 3, i, static_cast<uint32_t>(c) + 1)
                        : set_field(*word, 2, i, static_cast<uint32_t>(c));
    }
}

void derive_keyboard(bool icons_layout, Derived &d) {
    const int flag = icons_layout ? 1 : 0;
    // The order counts in the hash, so changing this list changes every fingerprint. It also
    // notices a rebinding between two keys without a letter, which would leave the words below the
    // same.
    static const int32_t kFingerprintSlots[12] = {6, 7, 0, 1, 2, 3, 4, 5, 10, 11, 12, 13};
    uint32_t h = 0;
    for (int32_t slot : kFingerprintSlots)
        h = h * 31u + static_cast<uint32_t>(input_key_binding(slot, flag));
    d.fingerprint = static_cast<int32_t>(h);
    for (int i = 0; i < 4; ++i) {
        const int32_t key = input_key_binding(i, flag);
        uint32_t c = key_letter(key);
        // The space bar has no letter or digit, so it is let in by its code, and for the face
        // slots only. Keys A and space on slots 0 and 1 give 0x2041.
        if (!c && key == 32)
            c = ' ';
        d.face_keys |= c << (8 * i);
    }
    // Relies on the second shoulder slot directly following kSlotL; the d-pad loop likewise needs
    // four consecutive slots.
    for (int i = 0; i < 2; ++i)
        d.shoulder_keys |= key_letter(input_key_binding(kSlotL + i, flag)) << (8 * i);
    for (int i = 0; i < 4; ++i)
        d.dpad_keys |= key_letter(input_key_binding(kSlotDpadUp + i, flag)) << (8 * i);
}

Derived derive(int32_t style) {
    const IconState &st = icons_state();
    const bool icons_layout = st.icons_layout.load() != 0;
    const bool option = st.nintendo_menus.load() != 0;
    Derived d;
    switch (style) {
    case kIconStyleXbox:
        // Flag 1 reads the menus' layout and flag 0 the play layout. The icon map follows the
        // icons layout, the menu map uses the menus' one, and the option puts both on the play
        // layout.
        derive_pad_face(icons_layout && !option, false, &d.icon_map);
        derive_pad_face(!option, false, &d.menu_icon_map);
        break;
    case kIconStyleNintendo:
        // The Switch's letters sit mirrored: south shows B, east A, west Y, north X.
        for (int i = 0; i < 4; ++i) {
            static const uint32_t kMirror[4] = {1, 0, 3, 2};
            // Both maps use the play binding whatever the layout flags say, so they come out equal
            // here. A slot on code 0 gets field value 1, and one on code 1 gets 0.
            const int32_t c = input_pad_binding(i, 0);
            if (!icons_is_face(c))
                continue;
            d.icon_map = set_field(d.icon_map, 2, i, kMirror[c]);
            d.menu_icon_map = set_field(d.menu_icon_map, 2, i, kMirror[c]);
        }
        break;
    case kIconStylePlayStation:
        derive_pad_face(icons_layout && !option, true, &d.icon_symbols);
        derive_pad_face(!option, true, &d.menu_symbols);
        break;
    case kIconStyleKeyboard: derive_keyboard(icons_layout, d); break;
    default: break;
    }
    return d;
}

// Stores in any case and tells whether the old value differed. Callers join the results with |=,
// which doesn't short-circuit; with || the stores after the first change would be skipped.
template <typename T> bool exchange_changed(std::atomic<T> &word, T value) { return word.exchange(value) != value; }

} // namespace

IconState &icons_state() {
    // Never deleted, so it can still be used while static destructors run.
    static IconState *state = new IconState;
    return *state;
}

bool icons_trace() { return env_switch_set(s_trace); }

void icons_pick_style(int from_pad, int32_t pad_type) {
    IconState &st = icons_state();
    // The exchange lets just one caller install the overlay's name functions.
    if (st.name_slots_filled.exchange(1) == 0) {
        overlay_key_names_fn.store(icons_key_names);
        overlay_button_name_fn.store(icons_pad_button_name);
        overlay_role_name_fn.store(icons_role_name);
    }
    const int32_t forced = forced_style();
    int32_t style = kIconStyleKeyboard;
    if (forced >= kIconStyleKeyboard && forced <= kIconStyleNintendo) {
        style = forced;
    } else if (from_pad) {
        st.pad_type.store(pad_type);
        style = style_of_pad(pad_type);
    }
    icons_set_style(style);
}

void icons_set_style(int32_t style) {
    IconState &st = icons_state();
    // Derived in full before the first store. Calling this with the current style is how changed
    // bindings or flags reach the words; if nothing differs, the generation stays put.
    const Derived d = derive(style);
    const int32_t old_style = st.style.exchange(style);
    bool changed = old_style != style;
    changed |= exchange_changed(st.icon_map, d.icon_map);
    changed |= exchange_changed(st.menu_icon_map, d.menu_icon_map);
    changed |= exchange_changed(st.icon_symbols, d.icon_symbols);
    changed |= exchange_changed(st.menu_symbols, d.menu_symbols);
    changed |= exchange_changed(st.face_keys, d.face_keys);
    changed |= exchange_changed(st.shoulder_keys, d.shoulder_keys);
    changed |= exchange_changed(st.dpad_keys, d.dpad_keys);
    changed |= exchange_changed(st.key_fingerprint, d.fingerprint);
    // After the last store: a texture redrawn for the new generation sees
    // the whole new set.
    if (changed)
        st.generation.fetch_add(1);
    if (old_style != style)
        std::fprintf(stderr, "kd: buttons: %s\n", style_name(style));
}

int32_t icons_style() { return icons_state().style.load(); }

int icons_style_is_pad() {
    const int32_t s = icons_style();
    // The range test needs the pad styles to stay consecutive in the enum.
    return s >= kIconStyleXbox && s <= kIconStyleNintendo ? 1 : 0;
}

uint32_t icons_face_map() { return icons_state().icon_map.load(); }

void icons_set_layouts(int menus_layout, int icons_layout) {
    IconState &st = icons_state();
    // Brought to 0 or 1 first, so that 1 followed by 2 doesn't count as a change.
    const int32_t m = menus_layout ? 1 : 0, i = icons_layout ? 1 : 0;
    const bool menus_changed = st.menus_layout.exchange(m) != m;
    const bool icons_changed = st.icons_layout.exchange(i) != i;
    if (!menus_changed && !icons_changed)
        return;
    if (icons_trace())
        std::fprintf(stderr, "kd: buttons: %s layout, icons %s\n", m ? "menus'" : "play", i ? "menus'" : "play");
    const int32_t style = st.style.load();
    // derive reads only the icons layout, so a change of the menus' layout alone needs no new
    // words. Before any style is picked there is nothing to refresh: the first pick reads the
    // flags itself.
    if (style != kIconStyleNone && icons_changed)
        icons_set_style(style);
}

int icons_menus_layout() { return icons_state().menus_layout.load(); }

void icons_set_nintendo_menus(int on) {
    IconState &st = icons_state();
    const int32_t v = on ? 1 : 0;
    if (st.nintendo_menus.exchange(v) == v)
        return;
    const int32_t style = st.style.load();
    if (style != kIconStyleNone)
        icons_set_style(style);
}

int icons_nintendo_menus() { return icons_state().nintendo_menus.load(); }

int icons_swap_face_buttons() {
    const IconState &st = icons_state();
    // Either condition already settles confirm and back by itself, so no swap is reported on top
    // of it.
    if (nintendo_arrangement() || st.nintendo_menus.load())
        return 0;
    return st.menus_layout.load();
}

int32_t icons_confirm_code(bool nintendo) {
    if (!icons_state().nintendo_menus.load())
        return nintendo ? 1 : 0;
    // With the option on, confirm is the button slot A has in play, and `nintendo` plays no part.
    // A binding that is not a face button falls back to code 1.
    const int32_t a = input_word(input_pad_bindings()[kSlotA]);
    return icons_is_face(a) ? a : 1;
}

int32_t icons_back_code(bool nintendo, int32_t confirm) {
    if (!icons_state().nintendo_menus.load())
        return nintendo ? 0 : 1;
    const int32_t b = input_word(input_pad_bindings()[kSlotB]);
    if (icons_is_face(b) && b != confirm)
        return b;
    // Keeps back apart from confirm. If A and B are both on code 1, confirm is 1 and back becomes
    // 0; if confirm is 0, back becomes 1.
    return confirm == 0 ? 1 : 0;
}

// Despite its name this returns a button code, the one that confirms; icons_remap_style returns
// the one that goes back.
int icons_overlay_style() { return icons_confirm_code(nintendo_arrangement()); }

int icons_remap_style() {
    const bool nintendo = nintendo_arrangement();
    return icons_back_code(nintendo, icons_confirm_code(nintendo));
}

// Finds which face slot's picture shows the button that `slot` has in play. Returns -2 when the
// style is not a pad's, and -1 for a slot out of range, a button that is not a face button or no
// match. `out` may be null; otherwise it gets the play binding even if that is no face button, or
// -1 if none was read.
int32_t icons_face_slot(uint32_t slot, int32_t *out) {
    int32_t ignored = -1;
    int32_t &code = out ? *out : ignored;
    code = -1;
    const IconState &st = icons_state();
    const int32_t style = st.style.load();
    if (style < kIconStyleXbox || style > kIconStyleNintendo)
        return -2;
    if (slot >= static_cast<uint32_t>(kInputSlots))
        return -1;
    const int32_t c = input_pad_binding(static_cast<int32_t>(slot), 0);
    code = c;
    if (!icons_is_face(c))
        return -1;
    // The search must use the layout derive used for the icon map. If slot 0 is on code 1 in play
    // and the menus' layout has code 1 on slot 1, the answer is 1. With duplicates the lowest slot
    // wins.
    const int flag = style != kIconStyleNintendo && !st.nintendo_menus.load() && st.icons_layout.load() ? 1 : 0;
    for (int32_t k = 0; k < 4; ++k)
        if (input_pad_binding(k, flag) == c)
            return k;
    return -1;
}

int32_t icons_pad_binding(int32_t slot) {
    if (slot < 0 || slot >= kInputSlots)
        return -1;
    const IconState &st = icons_state();
    // The same choice of layout as for the icon map, so a prompt and its texture agree.
    if (st.style.load() == kIconStyleNintendo || st.nintendo_menus.load())
        return input_pad_binding(slot, 0);
    return input_pad_binding(slot, st.icons_layout.load());
}

// The Nintendo option has no say over keys, as in derive_keyboard.
int32_t icons_key_binding(int32_t slot) { return input_key_binding(slot, icons_state().icons_layout.load()); }

int32_t icons_generation() { return icons_state().generation.load(); }

// Raises the number though no word changed, for a redraw icons_set_style would not cause.
void icons_bump_generation() { icons_state().generation.fetch_add(1); }

void icons_test_reset() {
    IconState &st = icons_state();
    st.style.store(kIconStyleNone);
    // Makes the next forced_style parse the variable again.
    st.forced_style.store(-1);
    st.pad_type.store(0);
    st.menus_layout.store(1);
    st.icons_layout.store(1);
    st.nintendo_menus.store(0);
    st.icon_map.store(kIconIdentityMap);
    st.menu_icon_map.store(kIconIdentityMap);
    st.icon_symbols.store(0);
    st.menu_symbols.store(0);
    st.face_keys.store(0);
    st.shoulder_keys.store(0);
    st.dpad_keys.store(0);
    st.key_fingerprint.store(0);
    st.generation.store(1);
    // Must go back to 0 together with the pointers below, or the next pick would leave them null.
    st.name_slots_filled.store(0);
    overlay_key_names_fn.store(nullptr);
    overlay_button_name_fn.store(nullptr);
    overlay_role_name_fn.store(nullptr);
}
