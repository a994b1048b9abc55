// The names of pad buttons, the menus' roles and the keys in the icon style.
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <string>
#include <thread>

#include "icons_support.h"

namespace {

using IconsNames = kdtest::IconsFixture;
using IconsKeyNames = kdtest::IconsFixture;

struct CodeNames {
    int32_t code;
    const char *xbox, *playstation, *nintendo;
};
// The codes with empty names lie at the edges of the named ranges: 15 follows the D-pad, 99 and
// 102 surround the triggers, and -1 is an unbound slot. They expect an empty string, and
// EXPECT_STREQ would not accept null in its place.
const CodeNames kCodes[] = {
    {0, "A", "Cross", "B"},
    {1, "B", "Circle", "A"},
    {2, "X", "Square", "Y"},
    {3, "Y", "Triangle", "X"},
    {4, "View", "Create", "-"},
    {5, "Guide", "PS", "Home"},
    {6, "Menu", "Options", "+"},
    {7, "LS", "L3", "LS"},
    {8, "RS", "R3", "RS"},
    {9, "LB", "L1", "L"},
    {10, "RB", "R1", "R"},
    {11, "D-pad up", "D-pad up", "D-pad up"},
    {12, "D-pad down", "D-pad down", "D-pad down"},
    {13, "D-pad left", "D-pad left", "D-pad left"},
    {14, "D-pad right", "D-pad right", "D-pad right"},
    {100, "LT", "L2", "ZL"},
    {101, "RT", "R2", "ZR"},
    {15, "", "", ""},
    {20, "", "", ""},
    {99, "", "", ""},
    {102, "", "", ""},
    {-1, "", "", ""},
};

// Any style other than PlayStation or Nintendo falls through to the Xbox names, so the loop over
// the styles expects "A" for code 0 even with no style set.
const char *column(const CodeNames &c, int32_t style) {
    return style == kIconStylePlayStation ? c.playstation : style == kIconStyleNintendo ? c.nintendo : c.xbox;
}

TEST_F(IconsNames, PadCodesByStyle) {
    for (int32_t style = kIconStyleNone; style <= kIconStyleNintendo; ++style) {
        icons_set_style(style);
        for (const CodeNames &c : kCodes)
            EXPECT_STREQ(icons_button_name(c.code), column(c, style)) << "style " << style << " code " << c.code;
    }
}

// In the menus the slot's role can outrank its binding: A bound to code 3 reads "A" there but "Y"
// in play. Turning on the Nintendo menus, or using the Nintendo style, brings the binding's name
// back. A binding that is no pad button, such as 200, gives an empty name.
TEST_F(IconsNames, TheButtonBoundToASlot) {
    struct Row {
        const char *what;
        int32_t style;
        int menus, option;
        int32_t slot, code;
        const char *name;
    } rows[] = {
        {"ZL on the left trigger", kIconStylePlayStation, 0, 0, kSlotZL, 100, "L2"},
        {"ZL on a stick direction", kIconStylePlayStation, 0, 0, kSlotZL, 200, ""},
        {"ZL unbound", kIconStylePlayStation, 0, 0, kSlotZL, -1, ""},
        {"A in a menu reads south", kIconStyleXbox, 1, 0, kSlotA, 3, "A"},
        {"B in a menu reads east", kIconStyleXbox, 1, 0, kSlotB, 9, "B"},
        {"X on south in a menu: taken by A", kIconStyleXbox, 1, 0, kSlotX, 0, ""},
        {"A in play", kIconStyleXbox, 0, 0, kSlotA, 3, "Y"},
        {"A with the Nintendo menus", kIconStyleXbox, 1, 1, kSlotA, 3, "Y"},
        {"A under nintendo names the binding", kIconStyleNintendo, 1, 0, kSlotA, 3, "X"},
        {"keyboard names as xbox", kIconStyleKeyboard, 0, 0, kSlotStart, 6, "Menu"},
        {"past the slots", kIconStyleXbox, 0, 0, 18, 0, ""},
    };
    for (const Row &r : rows) {
        fresh();
        // The last row asks for a slot past the table, so nothing may be bound for it; just the
        // lookup has to cope with the number.
        if (r.slot < kInputSlots)
            pad(r.slot, r.code);
        icons_set_layouts(r.menus, 1);
        icons_set_nintendo_menus(r.option);
        icons_set_style(r.style);
        EXPECT_STREQ(icons_pad_button_name(static_cast<uint32_t>(r.slot)), r.name) << r.what;
    }
}

// Roles 0 to 9 stay the same whatever slots A and B hold; only 10 and 11 can depend on them. With
// the option on under PlayStation, A on code 2 makes confirm "Square", while 9 on B is a shoulder
// and back is expected as "Cross". With both slots on 0 under Xbox, back reads "B", not a second
// "A". Role 12 is the first without a name.
TEST_F(IconsNames, RolesByStyleAndOption) {
    struct Row {
        int32_t style;
        int option;
        int32_t a, b;
        const char *names[13];
    } rows[] = {
        {kIconStyleXbox, 0, 1, 0,
         {"A", "B", "X", "Y", "LB", "RB", "LS", "View", "Left stick", "D-pad", "A", "B", ""}},
        {kIconStylePlayStation, 0, 1, 0,
         {"Cross", "Circle", "Square", "Triangle", "L1", "R1", "L3", "Create", "Left stick", "D-pad", "Cross",
          "Circle", ""}},
        {kIconStyleNintendo, 0, 1, 0,
         {"B", "A", "Y", "X", "L", "R", "LS", "-", "Left stick", "D-pad", "A", "B", ""}},
        {kIconStyleKeyboard, 0, 1, 0,
         {"A", "B", "X", "Y", "LB", "RB", "LS", "View", "Left stick", "D-pad", "A", "B", ""}},
        // The option: confirm and back from slots A and B.
        {kIconStylePlayStation, 1, 2, 9,
         {"Cross", "Circle", "Square", "Triangle", "L1", "R1", "L3", "Create", "Left stick", "D-pad", "Square",
          "Cross", ""}},
        {kIconStyleNintendo, 1, 9, 1,
         {"B", "A", "Y", "X", "L", "R", "LS", "-", "Left stick", "D-pad", "A", "B", ""}},
        {kIconStyleXbox, 1, 0, 0,
         {"A", "B", "X", "Y", "LB", "RB", "LS", "View", "Left stick", "D-pad", "A", "B", ""}},
    };
    for (const Row &r : rows) {
        fresh();
        pad(kSlotA, r.a);
        pad(kSlotB, r.b);
        icons_set_nintendo_menus(r.option);
        icons_set_style(r.style);
        for (uint32_t role = 0; role < 13; ++role)
            EXPECT_STREQ(icons_role_name(role), r.names[role]) << "style " << r.style << " option " << r.option
                                                                << " role " << role;
        EXPECT_STREQ(icons_role_name(1000), "");
    }
}

// Roles 10 and 11 follow the style; the overlay's confirm button follows the
// pad that was picked.
TEST_F(IconsNames, TheConfirmRoleFollowsTheStyleNotThePad) {
    env_switch_test_override("KD_BUTTON_ICONS", "playstation");
    icons_pick_style(1, 13);
    EXPECT_STREQ(icons_role_name(10), "Cross");
    EXPECT_EQ(icons_overlay_style(), 0);
    fresh();
    icons_pick_style(1, 13);
    // Changing the style after the pick separates the two sources: role 10 turns to "A", while the
    // overlay still answers for the picked pad.
    icons_set_style(kIconStyleXbox);
    EXPECT_STREQ(icons_role_name(10), "A");
    EXPECT_EQ(icons_overlay_style(), 1) << "the Switch pad's east button";
}

TEST_F(IconsKeyNames, KeysOfTheSlots) {
    struct Row {
        const char *what;
        int32_t slot, code;
        const char *name;
    } rows[] = {
        {"Return", kSlotA, SDLK_RETURN, "Enter"},
        {"Escape", kSlotB, SDLK_ESCAPE, "Esc"},
        {"a letter", kSlotX, SDLK_g, "G"},
        {"Backspace", kSlotSelect, SDLK_BACKSPACE, "Backspace"},
        {"a mouse button", kSlotR, 0x20000001, "Mouse Left"},
        {"the wheel", kSlotL, 0x20000011, "Wheel Down"},
        {"unbound", kSlotY, -1, ""},
    };
    for (const Row &r : rows) {
        fresh();
        key(r.slot, r.code);
        EXPECT_EQ(icons_key_name(r.slot), r.name) << r.what;
        // For codes below 18 the second lookup takes the slot number itself, so both calls must
        // agree.
        EXPECT_STREQ(icons_key_names(static_cast<uint32_t>(r.slot)), r.name) << r.what;
    }
    EXPECT_EQ(icons_key_name(18), "");
    EXPECT_EQ(icons_key_name(-1), "");
}

// Code 100 joins the four directions in the order up, left, down, right. Four single letters run
// together as "WASD"; otherwise spaces separate them, and an unbound direction leaves its empty
// place, which is why "W  S D" has two spaces. Codes 101, 103 and 104 add the fixed keys after a
// slash, even when the bound key is the same, as in "Enter / Enter".
TEST_F(IconsKeyNames, TheOverlaysCodes) {
    struct Row {
        const char *what;
        int32_t up, down, left, right, a, b;
        const char *c100, *c101, *c103, *c104;
    } rows[] = {
        {"WASD", SDLK_w, SDLK_s, SDLK_a, SDLK_d, SDLK_RETURN, SDLK_ESCAPE, "WASD", "WASD / arrows",
         "Enter / Enter", "Esc / Esc"},
        {"the arrows", SDLK_UP, SDLK_DOWN, SDLK_LEFT, SDLK_RIGHT, SDLK_f, SDLK_SPACE, "Up Left Down Right",
         "Up Left Down Right / arrows", "F / Enter", "Space / Esc"},
        {"none bound", -1, -1, -1, -1, -1, -1, "arrows", "arrows", "Enter", "Esc"},
        {"a gap keeps its place", SDLK_w, SDLK_s, -1, SDLK_RIGHT, SDLK_f, SDLK_SPACE, "W  S Right",
         "W  S Right / arrows", "F / Enter", "Space / Esc"},
        {"one letter missing", SDLK_w, SDLK_s, -1, SDLK_d, SDLK_f, SDLK_SPACE, "W  S D", "W  S D / arrows",
         "F / Enter", "Space / Esc"},
    };
    for (const Row &r : rows) {
        fresh();
        key(kSlotCircleUp, r.up);
        key(kSlotCircleDown, r.down);
        key(kSlotCircleLeft, r.left);
        key(kSlotCircleRight, r.right);
        key(kSlotA, r.a);
        key(kSlotB, r.b);
        EXPECT_STREQ(icons_key_names(100), r.c100) << r.what;
        EXPECT_STREQ(icons_key_names(101), r.c101) << r.what;
        EXPECT_STREQ(icons_key_names(102), "T") << r.what;
        EXPECT_STREQ(icons_key_names(103), r.c103) << r.what;
        EXPECT_STREQ(icons_key_names(104), r.c104) << r.what;
    }
    // 18 is the first code past the slots, and 99 and 105 lie on either side of the joined names.
    for (uint32_t code : {18u, 99u, 105u, 0xFFFFFFFFu})
        EXPECT_STREQ(icons_key_names(code), "") << code;
    // An empty side drops the slash too; this is how unbound keys come out as plain "arrows".
    EXPECT_EQ(icons_join_keys("", "arrows"), "arrows");
    EXPECT_EQ(icons_join_keys("Q", "E"), "Q / E");
}

// The second game's menu keys show while the icons follow the menus' layout.
TEST_F(IconsKeyNames, TheSecondGamesMenuKeys) {
    kd_first_game.store(0);
    input_second_game_defaults(0);
    EXPECT_STREQ(icons_key_names(103), "Space / Enter");
    EXPECT_STREQ(icons_key_names(104), "Esc / Esc");
    // Leaving the menus' layout switches both codes from the menu keys to the keys used in play,
    // so confirm changes from Space to E and back from Esc to Space.
    icons_set_layouts(0, 0);
    EXPECT_STREQ(icons_key_names(103), "E / Enter");
    EXPECT_STREQ(icons_key_names(104), "Space / Esc");
}

TEST_F(IconsKeyNames, EachThreadKeepsItsOwnText) {
    // The pointer is kept across the other thread's calls on purpose: a buffer shared between
    // threads would now read "WASD".
    const char *mine = icons_key_names(102);
    std::string theirs;
    std::thread other([&theirs] {
        // The text is copied into a std::string because the pointer may not outlive the thread
        // that got it. The join below makes the copy safe to read.
        for (int i = 0; i < 3; ++i)
            theirs = icons_key_names(100);
    });
    other.join();
    EXPECT_STREQ(mine, "T") << "another thread's calls leave this one's text alone";
    EXPECT_EQ(theirs, "WASD");
    const char *again = icons_key_names(100);
    EXPECT_STREQ(again, "WASD");
}

} // namespace
