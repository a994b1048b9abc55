// The icon style chosen from the pad or KD_BUTTON_ICONS, the words derived
// from the bindings for it, the layout flags and the answers the input
// mapping, presentation and the first game act on.
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <string>

#include "icons_support.h"
#include "ui/overlay.h"

namespace {

using IconsStyle = kdtest::IconsFixture;
using IconsDerive = kdtest::IconsFixture;
using IconsLayout = kdtest::IconsFixture;
using IconsAnswers = kdtest::IconsFixture;

// Covers the order of precedence: a recognised KD_BUTTON_ICONS value wins outright, then a missing
// pad means the keyboard, and only then does the pad's type decide. So "keyboard" with a type 3
// pad stays on the keyboard, while the same pad with nothing forced gives PlayStation. Type 99,
// which no style claims, falls back to Xbox.
TEST_F(IconsStyle, ChosenByTheForcedValueOrThePad) {
    struct Row {
        const char *forced; // nullptr: unset
        int from_pad;
        int32_t type;
        int32_t style;
        const char *line;
    } rows[] = {
        {nullptr, 0, 0, kIconStyleKeyboard, "keyboard"},
        {nullptr, 0, 7, kIconStyleKeyboard, "keyboard"}, // no pad: its type means nothing
        {nullptr, 1, 0, kIconStyleXbox, "Xbox"},
        {nullptr, 1, 1, kIconStyleXbox, "Xbox"},
        {nullptr, 1, 2, kIconStyleXbox, "Xbox"},
        {nullptr, 1, 3, kIconStylePlayStation, "PlayStation"},
        {nullptr, 1, 4, kIconStylePlayStation, "PlayStation"},
        {nullptr, 1, 5, kIconStyleNintendo, "Nintendo"},
        {nullptr, 1, 6, kIconStyleXbox, "Xbox"},
        {nullptr, 1, 7, kIconStylePlayStation, "PlayStation"},
        {nullptr, 1, 8, kIconStyleXbox, "Xbox"},
        {nullptr, 1, 10, kIconStyleXbox, "Xbox"},
        {nullptr, 1, 11, kIconStyleNintendo, "Nintendo"},
        {nullptr, 1, 12, kIconStyleNintendo, "Nintendo"},
        {nullptr, 1, 13, kIconStyleNintendo, "Nintendo"},
        {nullptr, 1, 14, kIconStyleXbox, "Xbox"},
        {nullptr, 1, 99, kIconStyleXbox, "Xbox"},
        {"ps", 1, 0, kIconStylePlayStation, "PlayStation"},
        {"playstation", 0, 0, kIconStylePlayStation, "PlayStation"},
        {"xbox", 0, 0, kIconStyleXbox, "Xbox"},
        {"xbox", 1, 13, kIconStyleXbox, "Xbox"},
        {"nintendo", 1, 3, kIconStyleNintendo, "Nintendo"},
        {"keyboard", 1, 3, kIconStyleKeyboard, "keyboard"},
        // Exact and case-sensitive: these force nothing, the pad decides.
        {"PS", 1, 0, kIconStyleXbox, "Xbox"},
        {"PS", 0, 0, kIconStyleKeyboard, "keyboard"},
        {"Xbox", 1, 7, kIconStylePlayStation, "PlayStation"},
        {"ps ", 1, 0, kIconStyleXbox, "Xbox"},
        {"", 1, 5, kIconStyleNintendo, "Nintendo"},
    };
    for (const Row &r : rows) {
        // Each row needs its own reset because the variable is read once and then kept; without it
        // the first forced value would answer for the rows after it. The reset also drops captured
        // stderr, so the log check sees this row's pick alone.
        fresh();
        env_switch_test_override("KD_BUTTON_ICONS", r.forced);
        icons_pick_style(r.from_pad, r.type);
        const std::string why = std::string(r.forced ? r.forced : "(unset)") + " pad " +
                                std::to_string(r.from_pad) + " type " + std::to_string(r.type);
        EXPECT_EQ(icons_style(), r.style) << why;
        // The comparison relies on the order of the style constants: none and keyboard come before
        // Xbox, and PlayStation and Nintendo after it.
        EXPECT_EQ(icons_style_is_pad(), r.style >= kIconStyleXbox ? 1 : 0) << why;
        // The reset leaves no style set, so even a pick that lands on the keyboard counts as a
        // change and writes its line.
        EXPECT_EQ(log(), std::string("kd: buttons: ") + r.line + "\n") << why;
    }
}

// Two halves split by a reset. The first shows that the value read by the first pick outlives a
// later override; the second shows that the generation and the log follow the resulting style, not
// the pad type passed in.
TEST_F(IconsStyle, TheVariableIsReadOnceAndALineOnlyOnAChange) {
    env_switch_test_override("KD_BUTTON_ICONS", "ps");
    icons_pick_style(0, 0);
    EXPECT_EQ(icons_style(), kIconStylePlayStation);
    // Changed later in the process: the first reading stays.
    env_switch_test_override("KD_BUTTON_ICONS", "xbox");
    icons_pick_style(1, 0);
    EXPECT_EQ(icons_style(), kIconStylePlayStation);
    EXPECT_EQ(log(), "kd: buttons: PlayStation\n");

    fresh();
    icons_pick_style(1, 0);
    const int32_t generation = icons_generation();
    // Types 0 and 2 both resolve to Xbox, so these two picks leave the style as it was. Of the
    // five picks after the reset, three change it, which gives the three lines expected below.
    icons_pick_style(1, 2);
    icons_pick_style(1, 0);
    EXPECT_EQ(icons_generation(), generation) << "the same style again bumps nothing";
    icons_pick_style(1, 4);
    icons_pick_style(0, 0);
    EXPECT_EQ(log(), "kd: buttons: Xbox\nkd: buttons: PlayStation\nkd: buttons: keyboard\n");
}

TEST_F(IconsStyle, TheFirstPickFillsTheOverlaysNameSlotsOnce) {
    // The slots are process-wide, so these checks hold only if the fixture's reset empties them
    // again after other tests have picked a style.
    EXPECT_EQ(overlay_key_names_fn.load(), nullptr);
    EXPECT_EQ(overlay_button_name_fn.load(), nullptr);
    EXPECT_EQ(overlay_role_name_fn.load(), nullptr);
    icons_pick_style(1, 3);
    ASSERT_NE(overlay_key_names_fn.load(), nullptr);
    ASSERT_NE(overlay_button_name_fn.load(), nullptr);
    ASSERT_NE(overlay_role_name_fn.load(), nullptr);
    EXPECT_STREQ(overlay_key_names_fn.load()(102), "T");
    EXPECT_STREQ(overlay_button_name_fn.load()(kSlotZL), "L2");
    EXPECT_STREQ(overlay_role_name_fn.load()(3), "Triangle");
    // Emptying one slot by hand makes a refill visible: if a later pick stored the functions
    // again, the slot would no longer be null.
    overlay_role_name_fn.store(nullptr);
    icons_pick_style(0, 0);
    EXPECT_EQ(overlay_role_name_fn.load(), nullptr) << "filled on the first pick only";
}

// Fields of a face map, slot A first.
uint32_t map_of(uint32_t a, uint32_t b, uint32_t x, uint32_t y) { return a | b << 2 | x << 4 | y << 6; }
// Three bits a slot instead of the face map's two, since a field has to tell four symbols and 0,
// no symbol, apart. Slot A is in bits 0 to 2 and slot Y in bits 9 to 11.
uint32_t symbols_of(uint32_t a, uint32_t b, uint32_t x, uint32_t y) { return a | b << 3 | x << 6 | y << 9; }
// Packs one character a byte, the first in the lowest: letters('Q', 'E') is 0x4551. A zero byte
// stands for no letter. The casts through uint8_t keep a negative char from sign-extending into
// the bytes above it.
uint32_t letters(char a, char b = 0, char c = 0, char d = 0) {
    return static_cast<uint8_t>(a) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Each row sets up bindings and flags, applies a style and checks the whole derived set. For Xbox
// a field is the slot's pad code, so pads 1, 0, 3, 2 give 0xB1 in play; in the menus' layout A and
// B are fixed at 0 and 1, giving 0xB4. For Nintendo the codes swap in pairs, 0 with 1 and 2 with
// 3, so the same pads give the identity 0xE4. A slot bound outside the four face buttons keeps its
// own index.
TEST_F(IconsDerive, WordsByStyleLayoutAndBindings) {
    // What the first application of each style writes (none: nothing changed).
    const char *const kStyleLines[5] = {"", "kd: buttons: keyboard\n", "kd: buttons: Xbox\n",
                                        "kd: buttons: PlayStation\n", "kd: buttons: Nintendo\n"};
    struct Keys {
        int32_t slot, code;
    };
    struct Row {
        const char *what;
        int32_t style;
        int icons_layout, option, first_game;
        int32_t pads[4];
        Keys keys[6]; // slot -1 ends
        // The letter words hold a key only when one character can show it: Return, the semicolon
        // and an unbound slot leave a zero byte. Space is kept for the face slots but dropped for
        // the shoulders and the d-pad, as the last two rows show.
        uint32_t icon_map, menu_map, icon_symbols, menu_symbols, face, shoulder, dpad;
        int32_t fingerprint; // checked when not 0
    } rows[] = {
        {"none", kIconStyleNone, 0, 0, 1, {1, 0, 3, 2}, {{-1, 0}}, 0xE4, 0xE4, 0, 0, 0, 0, 0, 0},
        {"xbox in play", kIconStyleXbox, 0, 0, 1, {1, 0, 3, 2}, {{-1, 0}},
         map_of(1, 0, 3, 2), map_of(0, 1, 3, 2), 0, 0, 0, 0, 0, 0},
        {"xbox, icons in the menus' layout", kIconStyleXbox, 1, 0, 1, {1, 0, 3, 2}, {{-1, 0}},
         map_of(0, 1, 3, 2), map_of(0, 1, 3, 2), 0, 0, 0, 0, 0, 0},
        {"xbox, Nintendo menus", kIconStyleXbox, 1, 1, 1, {1, 0, 3, 2}, {{-1, 0}},
         map_of(1, 0, 3, 2), map_of(1, 0, 3, 2), 0, 0, 0, 0, 0, 0},
        {"xbox, A on a shoulder keeps its field", kIconStyleXbox, 0, 0, 1, {9, 0, 2, 3}, {{-1, 0}},
         map_of(0, 0, 2, 3), map_of(0, 1, 2, 3), 0, 0, 0, 0, 0, 0},
        {"nintendo, mirrored letters", kIconStyleNintendo, 1, 0, 1, {0, 1, 2, 3}, {{-1, 0}},
         map_of(1, 0, 3, 2), map_of(1, 0, 3, 2), 0, 0, 0, 0, 0, 0},
        {"nintendo, the default pads", kIconStyleNintendo, 0, 0, 1, {1, 0, 3, 2}, {{-1, 0}},
         0xE4, 0xE4, 0, 0, 0, 0, 0, 0},
        {"playstation in play", kIconStylePlayStation, 0, 0, 1, {1, 0, 3, 2}, {{-1, 0}}, 0xE4, 0xE4,
         symbols_of(kIconCircle, kIconCross, kIconTriangle, kIconSquare),
         symbols_of(kIconCross, kIconCircle, kIconTriangle, kIconSquare), 0, 0, 0, 0},
        {"playstation, faces on shoulders", kIconStylePlayStation, 0, 0, 1, {9, 10, 9, 10}, {{-1, 0}}, 0xE4,
         0xE4, 0, symbols_of(kIconCross, kIconCircle, 0, 0), 0, 0, 0, 0},
        {"keyboard, the first game's keys", kIconStyleKeyboard, 1, 0, 1, {1, 0, 3, 2}, {{-1, 0}}, 0xE4, 0xE4, 0,
         0, letters('F', ' ', 'R', 'V'), letters('Q', 'E'), letters('1', '4', '2', '3'), 0x6043AA98},
        {"keyboard, second game in play", kIconStyleKeyboard, 0, 0, 0, {1, 0, 3, 2}, {{-1, 0}}, 0xE4, 0xE4, 0,
         0, letters('E', ' ', 'R', 'V'), 0, letters('1', '4', '2', '3'), 0},
        {"keyboard, second game's menu keys", kIconStyleKeyboard, 1, 0, 0, {1, 0, 3, 2}, {{-1, 0}}, 0xE4, 0xE4,
         0, 0, letters(' ', 0, 'R', 'V'), letters('Q', 'E'), letters('1', '4', '2', '3'),
         static_cast<int32_t>(0xE17940FAu)},
        {"keyboard, names longer than one character", kIconStyleKeyboard, 0, 0, 1, {1, 0, 3, 2},
         {{kSlotA, SDLK_RETURN}, {kSlotB, SDLK_7}, {kSlotY, SDLK_SEMICOLON}, {kSlotL, 0x20000001},
          {kSlotDpadUp, SDLK_SPACE}, {kSlotDpadDown, SDLK_z}},
         0xE4, 0xE4, 0, 0, letters(0, '7', 'R', 0), letters(0, 'E'), letters(0, 'Z', '2', '3'), 0},
        {"keyboard, unbound", kIconStyleKeyboard, 0, 0, 1, {1, 0, 3, 2},
         {{kSlotA, -1}, {kSlotX, SDLK_SPACE}, {kSlotR, SDLK_SPACE}, {-1, 0}},
         0xE4, 0xE4, 0, 0, letters(0, ' ', ' ', 'V'), letters('Q', 0), letters('1', '4', '2', '3'), 0},
    };
    for (const Row &r : rows) {
        fresh();
        // The game and its default bindings go in first, so that the row's own pads and keys have
        // the last word.
        kd_first_game.store(r.first_game);
        if (!r.first_game)
            input_second_game_defaults(0);
        pads(r.pads[0], r.pads[1], r.pads[2], r.pads[3]);
        // A row that fills six entries ends with the array. Shorter rows need the -1, because the
        // entries after it are zero-filled and would otherwise bind slot 0 to key code 0.
        for (const Keys &k : r.keys) {
            if (k.slot < 0)
                break;
            key(k.slot, k.code);
        }
        // Set while there is no style yet, when the flags and the option derive nothing. The
        // generation is therefore still 1 when the style is applied, and that one call accounts
        // for the step to 2 checked below.
        icons_set_layouts(1, r.icons_layout);
        icons_set_nintendo_menus(r.option);
        // Discards what the setup may have written, so the next reading holds only the style's own
        // line.
        log();
        icons_set_style(r.style);
        const IconState &st = icons_state();
        EXPECT_EQ(st.style.load(), r.style) << r.what;
        EXPECT_EQ(st.icon_map.load(), r.icon_map) << r.what;
        EXPECT_EQ(icons_face_map(), r.icon_map) << r.what;
        EXPECT_EQ(st.menu_icon_map.load(), r.menu_map) << r.what;
        EXPECT_EQ(st.icon_symbols.load(), r.icon_symbols) << r.what;
        EXPECT_EQ(st.menu_symbols.load(), r.menu_symbols) << r.what;
        EXPECT_EQ(st.face_keys.load(), r.face) << r.what;
        EXPECT_EQ(st.shoulder_keys.load(), r.shoulder) << r.what;
        EXPECT_EQ(st.dpad_keys.load(), r.dpad) << r.what;
        // A keyboard row with fingerprint 0 is not checked for it at all; for the other styles the
        // word has to be 0, since no keys are shown.
        if (r.fingerprint) {
            EXPECT_EQ(st.key_fingerprint.load(), r.fingerprint) << r.what;
        } else if (r.style != kIconStyleKeyboard) {
            EXPECT_EQ(st.key_fingerprint.load(), 0) << r.what;
        }
        // Style 0 over style 0 with nothing derived changes nothing.
        EXPECT_EQ(icons_generation(), r.style == kIconStyleNone ? 1 : 2) << r.what;
        const int32_t generation = icons_generation();
        EXPECT_EQ(log(), kStyleLines[r.style]) << r.what;
        icons_set_style(r.style);
        EXPECT_EQ(icons_generation(), generation) << r.what << ": re-applied";
        EXPECT_EQ(log(), "") << r.what << ": re-applied";
    }
}

// A new binding reaches the icons only when the words are derived again, which re-applying the
// same style does. The mask 3 picks slot A's two bits: 1 with the default pad code 1, then 0 once
// A is on code 0. However many words or fields differ, one derivation moves the generation by one.
TEST_F(IconsDerive, RebindingSlotAInPlayBumpsOnce) {
    icons_set_layouts(0, 0);
    icons_set_style(kIconStyleXbox);
    EXPECT_EQ(icons_face_map() & 3, 1u);
    const int32_t generation = icons_generation();
    input_bind_pad(kSlotA, 0); // takes pad code 0 away from B
    icons_set_style(kIconStyleXbox);
    EXPECT_EQ(icons_face_map() & 3, 0u);
    EXPECT_EQ(icons_generation(), generation + 1);
    // The icons in the menus' layout: field 0 stays 0 whatever A is on.
    icons_set_layouts(0, 1);
    for (int32_t code : {0, 1, 3, 9}) {
        input_bind_pad(kSlotA, code);
        icons_set_style(kIconStyleXbox);
        EXPECT_EQ(icons_face_map() & 3, 0u) << code;
    }
}

// The generation moves when a derived word differs, not on each call, and the key fingerprint is
// one of those words. That is how a key change with no letter to show still gets noticed.
// icons_bump_generation moves it with no change of words.
TEST_F(IconsDerive, TheGenerationFollowsEveryWordAndOnlyGrows) {
    icons_set_style(kIconStyleKeyboard);
    int32_t generation = icons_generation();
    // A key no icon shows: the fingerprint ignores Start and Select.
    key(kSlotStart, SDLK_k);
    icons_set_style(kIconStyleKeyboard);
    EXPECT_EQ(icons_generation(), generation);
    // ZL has no letter but is in the fingerprint.
    key(kSlotZL, SDLK_LCTRL);
    icons_set_style(kIconStyleKeyboard);
    EXPECT_EQ(icons_generation(), generation + 1);
    generation = icons_generation();
    icons_bump_generation();
    EXPECT_EQ(icons_generation(), generation + 1);
}

TEST_F(IconsLayout, OnlyTheIconsFlagReDerives) {
    icons_set_style(kIconStyleXbox);
    icons_set_layouts(1, 0);
    ASSERT_EQ(icons_face_map(), map_of(1, 0, 3, 2));
    const int32_t generation = icons_generation();
    // Bindings change unseen; the menus flag alone re-derives nothing.
    pads(0, 1, 2, 3);
    icons_set_layouts(0, 0);
    EXPECT_EQ(icons_menus_layout(), 0);
    EXPECT_EQ(icons_face_map(), map_of(1, 0, 3, 2));
    EXPECT_EQ(icons_generation(), generation);
    // The icons flag has to flip and flip back: it is already 0, and setting it to 0 again would
    // not derive. On the way back the new pads 0, 1, 2, 3 show up in the play map.
    icons_set_layouts(0, 1);
    icons_set_layouts(0, 0);
    EXPECT_EQ(icons_face_map(), map_of(0, 1, 2, 3));
    EXPECT_GT(icons_generation(), generation);
    // Nothing without a style.
    fresh();
    icons_set_layouts(1, 0);
    icons_set_layouts(0, 1);
    EXPECT_EQ(icons_generation(), 1);
    EXPECT_EQ(icons_face_map(), kIconIdentityMap);
}

TEST_F(IconsLayout, TheTraceLineOnlyOnAChange) {
    icons_set_layouts(0, 1);
    EXPECT_EQ(log(), "") << "no trace without TRV_KD_TRACE";
    // The switch works even though a layout call has already run without it, unlike
    // KD_BUTTON_ICONS, whose first reading stays. The first call after this repeats the current
    // flags and so writes nothing.
    env_switch_test_override("TRV_KD_TRACE", "1");
    icons_set_layouts(0, 1);
    icons_set_layouts(1, 0);
    icons_set_layouts(0, 0);
    // Flags are reduced to on or off before they are compared. So 5 and 7 count as a change from 0
    // and 0, but the following 1 and 1 do not, leaving three lines for five calls.
    icons_set_layouts(5, 7); // any nonzero is on
    icons_set_layouts(1, 1);
    EXPECT_EQ(log(), "kd: buttons: menus' layout, icons play\n"
                     "kd: buttons: play layout, icons play\n"
                     "kd: buttons: menus' layout, icons menus'\n");
}

// A reset leaves the icons in the menus' layout, so the option shows in the face map at once: A
// and B trade fields while X and Y stay. Setting the same value again must not move the
// generation.
TEST_F(IconsLayout, TheNintendoOptionReDerivesOnAChange) {
    icons_set_style(kIconStyleXbox);
    ASSERT_EQ(icons_face_map(), map_of(0, 1, 3, 2));
    const int32_t generation = icons_generation();
    icons_set_nintendo_menus(1);
    EXPECT_EQ(icons_nintendo_menus(), 1);
    EXPECT_EQ(icons_face_map(), map_of(1, 0, 3, 2));
    EXPECT_EQ(icons_generation(), generation + 1);
    icons_set_nintendo_menus(1);
    EXPECT_EQ(icons_generation(), generation + 1);
    icons_set_nintendo_menus(0);
    EXPECT_EQ(icons_face_map(), map_of(0, 1, 3, 2));
}

// Confirm and back are pad codes: 0 south, 1 east, 2 west, 3 north. Without the option they are 0
// and 1, or 1 and 0 for Nintendo, whatever the bindings. With it they follow slots A and B: A off
// the face buttons gives confirm 1, and a back that is off them or equal to confirm takes 0, or 1
// if confirm is 0. So A on 9 with B on 1 gives confirm 1 and back 0.
TEST_F(IconsAnswers, SwapConfirmAndBackByArrangementAndOption) {
    struct Row {
        const char *what;
        const char *forced;
        int from_pad;
        int32_t type;
        int option, menus;
        int32_t a, b; // pad codes of slots A and B
        // The swap is expected only in a menu, with an arrangement other than Nintendo's and the
        // option off; in play the bindings apply as they are.
        int swap, confirm, back;
    } rows[] = {
        {"xbox pad in a menu", nullptr, 1, 0, 0, 1, 1, 0, 1, 0, 1},
        {"xbox pad in play", nullptr, 1, 0, 0, 0, 1, 0, 0, 0, 1},
        {"keyboard", nullptr, 0, 0, 0, 1, 1, 0, 1, 0, 1},
        {"Joy-Con pair in a menu", nullptr, 1, 13, 0, 1, 1, 0, 0, 1, 0},
        {"Switch Pro pad", nullptr, 1, 5, 0, 1, 1, 0, 0, 1, 0},
        {"forced xbox with a Switch pad", "xbox", 1, 5, 0, 1, 1, 0, 1, 0, 1},
        {"forced xbox with a Switch pad in play", "xbox", 1, 5, 0, 0, 1, 0, 0, 0, 1},
        {"forced nintendo, no pad", "nintendo", 0, 0, 0, 1, 1, 0, 0, 1, 0},
        {"option: A west, B on a shoulder", nullptr, 1, 0, 1, 1, 2, 9, 0, 2, 0},
        {"option: A on a shoulder, B east", nullptr, 1, 0, 1, 1, 9, 1, 0, 1, 0},
        {"option: both south", nullptr, 1, 0, 1, 1, 0, 0, 0, 0, 1},
        {"option: A north, B west", nullptr, 1, 0, 1, 1, 3, 2, 0, 3, 2},
        {"option: A unbound, B unbound", nullptr, 1, 0, 1, 1, -1, -1, 0, 1, 0},
        {"option with a Switch pad", nullptr, 1, 12, 1, 1, 0, 1, 0, 0, 1},
    };
    for (const Row &r : rows) {
        fresh();
        env_switch_test_override("KD_BUTTON_ICONS", r.forced);
        pad(kSlotA, r.a);
        pad(kSlotB, r.b);
        icons_pick_style(r.from_pad, r.type);
        icons_set_nintendo_menus(r.option);
        icons_set_layouts(r.menus, 1);
        EXPECT_EQ(icons_swap_face_buttons(), r.swap) << r.what;
        EXPECT_EQ(icons_overlay_style(), r.confirm) << r.what;
        EXPECT_EQ(icons_remap_style(), r.back) << r.what;
    }
}

// The arrangement is the answer of whichever reads KD_BUTTON_ICONS first.
TEST_F(IconsAnswers, TheSwapReadsTheVariableBeforeAnyPick) {
    env_switch_test_override("KD_BUTTON_ICONS", "nintendo");
    EXPECT_EQ(icons_swap_face_buttons(), 0);
    EXPECT_EQ(icons_overlay_style(), 1);
    // Unset before the pick, and the pick passes a pad type that would give Xbox. Nintendo can
    // then only come from the value the swap query read and kept.
    env_switch_test_override("KD_BUTTON_ICONS", nullptr);
    icons_pick_style(1, 0);
    EXPECT_EQ(icons_style(), kIconStyleNintendo);
}

// The answer runs the face map backwards: it is the face slot whose icon shows the button this
// input is bound to. With A on pad code 1, in play slot A's icon shows 1, so the answer is 0; in
// the menus' layout slot B's icon shows it, so the answer is 1. A result of -1 means the input is
// on no face button, and -2 that the style is not a pad's.
TEST_F(IconsAnswers, FaceSlotOfAnInput) {
    struct Row {
        const char *what;
        int32_t style;
        int icons_layout, option;
        uint32_t slot;
        int32_t answer, out;
    } rows[] = {
        {"keyboard", kIconStyleKeyboard, 0, 0, kSlotA, -2, -1},
        {"no style", kIconStyleNone, 0, 0, kSlotA, -2, -1},
        {"a shoulder", kIconStyleXbox, 0, 0, kSlotL, -1, 9},
        {"a trigger", kIconStylePlayStation, 0, 0, kSlotZL, -1, 100},
        {"past the slots", kIconStyleXbox, 0, 0, 18, -1, -1},
        {"A in play", kIconStyleXbox, 0, 0, kSlotA, 0, 1},
        {"B in play", kIconStyleXbox, 0, 0, kSlotB, 1, 0},
        {"A, icons in the menus' layout", kIconStyleXbox, 1, 0, kSlotA, 1, 1},
        {"B, icons in the menus' layout", kIconStyleXbox, 1, 0, kSlotB, 0, 0},
        {"X, icons in the menus' layout", kIconStyleXbox, 1, 0, kSlotX, 2, 3},
        {"A, Nintendo menus", kIconStyleXbox, 1, 1, kSlotA, 0, 1},
        {"A, nintendo style", kIconStyleNintendo, 1, 0, kSlotA, 0, 1},
    };
    for (const Row &r : rows) {
        fresh();
        icons_set_layouts(1, r.icons_layout);
        icons_set_nintendo_menus(r.option);
        icons_set_style(r.style);
        // A value no row expects, so a path that forgets to write the output fails. The output is
        // the pad code itself, given even when the answer is -1 for a shoulder or trigger, and -1
        // when there is none to give.
        int32_t out = 77;
        EXPECT_EQ(icons_face_slot(r.slot, &out), r.answer) << r.what;
        EXPECT_EQ(out, r.out) << r.what;
    }
    // The output pointer is optional. This runs on the state left by the table's last row,
    // Nintendo style, where slot A answers 0.
    EXPECT_EQ(icons_face_slot(kSlotA, nullptr), 0);
}

// These queries return the code an icon stands for under the current layout, which can differ from
// the stored binding: A is bound to 1 but reads 0 in the menus' layout. Slots outside 0 to 17 give
// -1.
TEST_F(IconsAnswers, BindingsAsTheIconsShowThem) {
    icons_set_style(kIconStyleXbox);
    EXPECT_EQ(icons_pad_binding(kSlotA), 0) << "the menus' layout: A reads south";
    EXPECT_EQ(icons_pad_binding(kSlotB), 1);
    EXPECT_EQ(icons_pad_binding(kSlotX), 3);
    EXPECT_EQ(icons_pad_binding(18), -1);
    EXPECT_EQ(icons_pad_binding(-1), -1);
    icons_set_layouts(1, 0);
    EXPECT_EQ(icons_pad_binding(kSlotA), 1);
    icons_set_layouts(1, 1);
    icons_set_nintendo_menus(1);
    EXPECT_EQ(icons_pad_binding(kSlotA), 1);
    // Turned off again so that the next answer comes from the Nintendo style alone. It is the pad
    // code 1, not the map's field, which is 0 for slot A in that style.
    icons_set_nintendo_menus(0);
    icons_set_style(kIconStyleNintendo);
    EXPECT_EQ(icons_pad_binding(kSlotA), 1);

    // With the second game running, the key depends on the icons flag as well: Space while the
    // icons use the menus' layout, E once they use the play layout. The fixture puts the saved
    // game flag back afterwards.
    kd_first_game.store(0);
    input_second_game_defaults(0);
    EXPECT_EQ(icons_key_binding(kSlotA), SDLK_SPACE) << "the second game's menu key";
    icons_set_layouts(1, 0);
    EXPECT_EQ(icons_key_binding(kSlotA), SDLK_e);
    EXPECT_EQ(icons_key_binding(18), -1);
}

} // namespace
