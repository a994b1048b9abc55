// The binding tables, their names and texts, the combos and the key and pad
// lookups of the input mapping.
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <string>
#include <vector>

#include "input_support.h"

namespace {

using InputBindingsTest = kdtest::InputFixture;
using kdtest::InputHookAnswers;

// Checks the input mapping from its default tables up to the bits and flags that held input
// produces. keys and pads copy the live binding tables into vectors, so a whole table can be
// compared at once with the expected ones below. The tests then change bindings, combos, hook
// answers or the game flag and look at names, lookups and held state. That state is shared by the
// calls under test, so loops over rows that change it call fresh() before each row.
std::vector<int32_t> keys() {
    const int32_t *k = input_key_bindings();
    return std::vector<int32_t>(k, k + kInputSlots);
}
std::vector<int32_t> pads() {
    const int32_t *p = input_pad_bindings();
    return std::vector<int32_t>(p, p + kInputSlots);
}

// The position in the list is the slot number, in the order of the names table in the first test.
// The D-pad slots run up, down, left, right, which is why the digits read 1, 4, 2, 3.
const std::vector<int32_t> kFirstKeys = {'f', ' ', 'r', 'v', 'q', 'e', SDLK_LSHIFT, 'c', '\t', '\b',
                                         '1', '4', '2', '3', 'w', 's', 'a', 'd'};
// Same slot order for the second game. 0x20000001 and 0x20000003 are mouse codes, named Mouse Left
// and Mouse Right further down, and 27 is Escape.
const std::vector<int32_t> kSecondKeys = {'e', ' ', 'r', 'v', SDLK_LSHIFT, 0x20000001, 0x20000003,
                                          'f', 27, '\b', '1', '4', '2', '3', 'w', 's', 'a', 'd'};
// Slot A holds code 1, which is the pad button named B, and slot B holds code 0, named A; X and Y
// are crossed the same way. 100 and 101 are the triggers, and -1 means that the Circle Pad slots
// have no button.
const std::vector<int32_t> kPads = {1, 0, 3, 2, 9, 10, 100, 101, 6, 4, 11, 12, 13, 14, -1, -1, -1, -1};

TEST_F(InputBindingsTest, SlotsAndTheDefaultTablesOfBothGames) {
    const char *names[] = {"A", "B", "X", "Y", "L", "R", "ZL", "ZR", "Start", "Select (settings)",
                           "D-pad up", "D-pad down", "D-pad left", "D-pad right", "Circle Pad up",
                           "Circle Pad down", "Circle Pad left", "Circle Pad right"};
    const char *stems[] = {"a", "b", "x", "y", "l", "r", "zl", "zr", "start", "select", "up",
                           "down", "left", "right", "circle_up", "circle_down", "circle_left",
                           "circle_right"};
    // ZL, ZR and the four Circle Pad slots have no bit, so input_held_bits cannot show them; the
    // later tests ask input_zr_held and input_circle_pad_held instead.
    const uint32_t bits[] = {0x1, 0x2, 0x400, 0x800, 0x200, 0x100, 0, 0, 0x8, 0x4,
                             0x40, 0x80, 0x20, 0x10, 0, 0, 0, 0};
    for (int i = 0; i < kInputSlots; i++) {
        EXPECT_STREQ(input_slot_name(i), names[i]);
        EXPECT_STREQ(input_slot_key(i), stems[i]);
        EXPECT_EQ(input_slot_bits[i], bits[i]) << i;
    }
    // 18 is the first number past the slots. Bad slots must give an empty string rather than a
    // null pointer, because EXPECT_STREQ tells the two apart.
    for (int32_t bad : {-1, 18, 1000}) {
        EXPECT_STREQ(input_slot_name(bad), "");
        EXPECT_STREQ(input_slot_key(bad), "");
    }
    // Maps an index of input_pad_fixed_map to a slot: index 6 gives slot 9 (Select) and index 7
    // gives slot 8 (Start). Slots 6 and 7, ZL and ZR, do not occur, so index 8 already stands for
    // D-pad up.
    const int32_t fixed[] = {1, 0, 3, 2, 4, 5, 9, 8, 10, 11, 12, 13};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(input_pad_fixed_map[i], fixed[i]) << i;

    EXPECT_EQ(keys(), kFirstKeys);
    EXPECT_EQ(pads(), kPads);
    // With the second game running and the first game's keys still in the table, the query answers
    // 1. Once the second game's own keys are loaded it answers 0.
    kd_first_game.store(0);
    EXPECT_EQ(input_keys_are_default(), 1);
    // The argument says whether the first game is running: 1 leaves the tables alone, 0 puts in
    // the second game's.
    input_second_game_defaults(1);
    EXPECT_EQ(keys(), kFirstKeys);
    input_second_game_defaults(0);
    EXPECT_EQ(keys(), kSecondKeys);
    std::vector<int32_t> second_pads = kPads;
    // The second game exchanges R and ZR on the pad: slot 5 goes from 10 (RB) to 101 (RT), and
    // slot 7 the other way.
    second_pads[5] = 101;
    second_pads[7] = 10;
    EXPECT_EQ(pads(), second_pads);
    EXPECT_EQ(input_keys_are_default(), 0);

    // The default pad table took the second game's changes too.
    input_bind_pad(kSlotA, 7);
    input_default_pads();
    EXPECT_EQ(pads(), second_pads);
    input_bind_key(kSlotA, 'z');
    input_default_keys();
    EXPECT_EQ(keys(), kSecondKeys);
    // input_default_keys picks its table by the game flag at the time of the call, so changing the
    // flag is enough to get the first game's keys back.
    kd_first_game.store(1);
    input_default_keys();
    EXPECT_EQ(keys(), kFirstKeys);
    EXPECT_EQ(input_keys_are_default(), 0); // only the second game asks
}

TEST_F(InputBindingsTest, BindingMovesTheCodeAndReleasesHeldInput) {
    // The key holds A (0x1) and pad code 0 holds B (0x2), which together make 0x3. Both sources
    // are held so that the bind below can be seen to release the pad button as well as the key.
    input_key_event('f', 1);
    input_pad_event(0, 1);
    ASSERT_EQ(input_held_bits(), 0x3u);
    // A code belongs to one slot at a time. Moving 'f' to B empties A, and the space key that B
    // had before is left without a slot.
    input_bind_key(kSlotB, 'f');
    EXPECT_EQ(input_key_bindings()[kSlotA], -1);
    EXPECT_EQ(input_key_bindings()[kSlotB], 'f');
    EXPECT_EQ(input_key_slot('f'), kSlotB);
    EXPECT_EQ(input_key_slot(' '), -1);
    EXPECT_EQ(input_held_bits(), 0u);
    EXPECT_EQ(input_any_held(), 0);

    input_bind_pad(kSlotStart, 0);
    EXPECT_EQ(input_pad_bindings()[kSlotB], -1);
    EXPECT_EQ(input_pad_slot(0), kSlotStart);
    // Slots outside 0 to 17 must be turned down before the code is taken from its owner, otherwise
    // X would lose code 3 here.
    input_bind_pad(-1, 3);
    input_bind_pad(18, 3);
    EXPECT_EQ(input_pad_slot(3), kSlotX);
}

TEST_F(InputBindingsTest, BindingTexts) {
    // change runs on a fresh state before the text is read. size is what the call is told about
    // the buffer: 6 leaves room for the five characters of "Key F" and the terminator, so the
    // gamepad part is dropped.
    struct Row {
        const char *what;
        std::function<void()> change;
        int32_t slot;
        const char *text;
        uint64_t size = 128;
    };
    std::vector<Row> rows = {
        {"key and pad", [] {}, kSlotA, "Key F, Gamepad B"},
        {"named keys", [] {}, kSlotZL, "Key Left Shift, Gamepad LT"},
        {"triggers", [] {}, kSlotZR, "Key C, Gamepad RT"},
        {"key alone", [] {}, kSlotCircleUp, "Key W"},
        {"mouse without Key", [] { input_bind_key(kSlotR, 0x20000001); }, kSlotR, "Mouse Left, Gamepad RB"},
        {"wheel", [] { input_bind_key(kSlotX, 0x20000011); }, kSlotX, "Wheel Down, Gamepad Y"},
        {"pad alone", [] { input_bind_key(kSlotStart, -1); }, kSlotStart, "Gamepad Start"},
        {"nothing", [] { input_bind_key(kSlotCircleDown, -1); }, kSlotCircleDown, "Not set"},
        {"a key SDL cannot name", [] { input_bind_key(kSlotY, 0); }, kSlotY, "Key ?, Gamepad X"},
        {"outside the slots", [] {}, 18, "Not set"},
        {"below the slots", [] {}, -1, "Not set"},
        {"cut to the buffer", [] {}, kSlotA, "Key F", 6},
        {"right stick as D-pad, no pad code", [] { input_set_right_stick_dpad(1); }, kSlotCircleUp,
         "Key W, Gamepad D-pad up"},
        {"right stick as D-pad, the D-pad code", [] { input_set_right_stick_dpad(1); }, kSlotDpadUp,
         "Key 1, Gamepad right stick up"},
        {"right stick as D-pad, a button on the D-pad slot",
         [] {
             // While the right stick acts as the D-pad, the pad's own D-pad moves to the Circle
             // Pad slots. A D-pad slot with some other button therefore lists both that button and
             // the stick direction.
             input_set_right_stick_dpad(1);
             input_bind_pad(kSlotDpadRight, 0);
         },
         kSlotDpadRight, "Key 3, Gamepad A / right stick right"},
        {"right stick as D-pad, a button on a Circle Pad slot",
         [] {
             // The mirror case: a Circle Pad slot lists its bound button first, then the D-pad
             // direction that now drives it.
             input_set_right_stick_dpad(1);
             input_bind_pad(kSlotCircleLeft, 2);
         },
         kSlotCircleLeft, "Key A, Gamepad X / D-pad left"},
        {"right stick as D-pad leaves other slots", [] { input_set_right_stick_dpad(1); }, kSlotL,
         "Key Q, Gamepad LB"},
        {"right stick as D-pad with neither", [] {
             // With the key removed and no button bound, the redirected D-pad direction is all
             // that is left, so the text is not "Not set".
             input_set_right_stick_dpad(1);
             input_bind_key(kSlotCircleDown, -1);
         },
         kSlotCircleDown, "Gamepad D-pad down"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        row.change();
        char buf[128];
        // Filling the buffer with 'x' makes a missing terminator show up, since leftover zeros
        // would otherwise end the string by luck.
        std::memset(buf, 'x', sizeof buf);
        input_binding_text(row.slot, buf, row.size);
        EXPECT_STREQ(buf, row.text);
    }
    EXPECT_STREQ(input_code_name(0x20000003), "Mouse Right");
    EXPECT_STREQ(input_code_name(-5), "");
    EXPECT_STREQ(input_code_name(SDLK_BACKSPACE), "Backspace");
}

TEST_F(InputBindingsTest, PadNamesBitsAndCombos) {
    const char *names[] = {"A", "B", "X", "Y", "Back", "Guide", "Start", "L3", "R3", "LB", "RB",
                           "D-pad up", "D-pad down", "D-pad left", "D-pad right", "Share",
                           "Paddle 1", "Paddle 2", "Paddle 3", "Paddle 4", "Touchpad"};
    // Codes 0 to 20 use the bit of their own number. The triggers, 100 and 101, cannot be shifted
    // that way and take bits 24 and 25.
    for (uint32_t c = 0; c <= 20; c++) {
        EXPECT_STREQ(input_pad_button_name(c), names[c]);
        EXPECT_EQ(input_pad_code_bit(c), 1u << c);
    }
    EXPECT_STREQ(input_pad_button_name(100), "LT");
    EXPECT_STREQ(input_pad_button_name(101), "RT");
    // An unknown code still gets a general name, but its bit is 0, so it cannot become part of a
    // combo mask.
    EXPECT_STREQ(input_pad_button_name(21), "button");
    EXPECT_EQ(input_pad_code_bit(100), 0x1000000u);
    EXPECT_EQ(input_pad_code_bit(101), 0x2000000u);
    EXPECT_EQ(input_pad_code_bit(21), 0u);
    EXPECT_EQ(input_pad_code_bit(102), 0u);

    struct Row {
        // Names come out in rising bit order: 0x3000001 has bits 0, 24 and 25 and reads "A + LT +
        // RT". "Back + RB" is nine characters long, so a size of 10 holds it, while 9 drops the
        // whole second name along with its plus sign.
        uint32_t mask;
        uint64_t size;
        const char *text;
    };
    const Row rows[] = {
        {0x410, 64, "Back + RB"},
        {0x3000001, 64, "A + LT + RT"},
        {0x100000, 64, "Touchpad"},
        {0, 64, ""},
        {0x410, 10, "Back + RB"},
        {0x410, 9, "Back"},
        {0x1000810, 12, "Back + LT"}, // "R3" does not fit, the shorter name after it does
        {0x410, 1, ""},
    };
    EXPECT_EQ(input_combo(0), 0x410u);
    EXPECT_EQ(input_combo(1), 0x210u);
    char buf[64];
    input_combo_text(1, buf, sizeof buf);
    EXPECT_STREQ(buf, "Back + LB");
    for (const Row &row : rows) {
        input_set_combo(0, row.mask);
        std::memset(buf, 'x', sizeof buf);
        input_combo_text(0, buf, row.size);
        EXPECT_STREQ(buf, row.text) << std::hex << row.mask << " in " << row.size;
    }
    input_combo_text(2, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(input_combo(2), 0u);
    EXPECT_EQ(input_combo(-1), 0u);

    // Two combos may not share a mask. Setting the second to 0x410 clears the first, so the latest
    // choice wins.
    input_set_combo(0, 0x410);
    input_set_combo(1, 0x410);
    EXPECT_EQ(input_combo(0), 0u);
    EXPECT_EQ(input_combo(1), 0x410u);
    // An empty mask means no combo and may stand in both places. Index 2 is outside the two
    // combos, so setting it must change neither.
    input_set_combo(0, 0);
    input_set_combo(1, 0);
    EXPECT_EQ(input_combo(1), 0u);
    input_set_combo(2, 0x1);
    EXPECT_EQ(input_combo(0), 0u);

    // The press point is kept between 10 and 90 percent: 5 becomes 10, 95 becomes 90, and values
    // already in the range stay as they are.
    for (auto [in, stored] : {std::pair{5, 10}, {95, 90}, {10, 10}, {90, 90}, {33, 33}, {-40, 10}}) {
        input_set_trigger_press(in);
        EXPECT_EQ(input_trigger_press(), stored) << in;
    }
}

TEST_F(InputBindingsTest, PadCodeSlotsAndShownBindings) {
    struct Row {
        int swap, dpad;
        uint32_t code;
        int32_t slot;
    };
    // swap exchanges codes 0 and 1 only, and dpad sends codes 11 to 14 to the Circle Pad slots.
    // 0xFFFFFFFF is -1 as an unsigned number, the same value that unbound slots hold, so a plain
    // table search would wrongly find a Circle Pad slot for it.
    const Row rows[] = {
        {0, 0, 1, kSlotA},      {0, 0, 0, kSlotB},       {0, 0, 3, kSlotX},
        {0, 0, 9, kSlotL},      {0, 0, 100, kSlotZL},    {0, 0, 11, kSlotDpadUp},
        {0, 0, 15, -1},         {0, 0, 200, -1},         {0, 0, 0xFFFFFFFF, -1},
        {1, 0, 1, kSlotB},      {1, 0, 0, kSlotA},       {1, 0, 3, kSlotX},
        {1, 0, 14, kSlotDpadRight},
        {0, 1, 11, kSlotCircleUp}, {0, 1, 14, kSlotCircleRight}, {0, 1, 10, kSlotR},
        {1, 1, 12, kSlotCircleDown},
    };
    for (const Row &r : rows) {
        InputHookAnswers::swap() = r.swap;
        input_set_right_stick_dpad(r.dpad);
        EXPECT_EQ(input_pad_code_slot(r.code), r.slot)
            << "swap " << r.swap << " dpad " << r.dpad << " code " << r.code;
    }
    // A code found in the A or B slot gives nothing while the swap is on.
    input_set_right_stick_dpad(0);
    input_bind_pad(kSlotA, 7);
    InputHookAnswers::swap() = 0;
    EXPECT_EQ(input_pad_code_slot(7), kSlotA);
    InputHookAnswers::swap() = 1;
    EXPECT_EQ(input_pad_code_slot(7), -1);

    fresh();
    struct Shown {
        int32_t slot, positional, code;
    };
    // With positional set, the codes of A and B change places: slot 0 gives 1 without it and 0
    // with it. X keeps its code 3 either way, and unbound or bad slots give -1.
    const Shown shown[] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}, {2, 1, 3}, {7, 0, 101},
                           {14, 0, -1}, {18, 0, -1}, {-1, 1, -1}};
    for (const Shown &s : shown)
        EXPECT_EQ(input_pad_binding(s.slot, s.positional), s.code) << s.slot << "/" << s.positional;
    // Code 0 now sits in X instead of B. The plain lookup returns it, but the positional one gives
    // -1 for a face button code found in a slot where it does not belong.
    input_bind_pad(kSlotX, 0);
    EXPECT_EQ(input_pad_binding(kSlotX, 0), 0);
    EXPECT_EQ(input_pad_binding(kSlotX, 1), -1);

    EXPECT_EQ(input_key_binding(kSlotA, 1), 'f'); // the first game has no menus' layout
    kd_first_game.store(0);
    input_second_game_defaults(0);
    // In the second game, a second argument of 1 asks for the layout used in menus and 0 for the
    // bound keys. Slot A is the space key in menus but 'e' in play.
    const int32_t menus[] = {' ', 27, 'r', 'v', 'q', 'e', 0x20000003};
    for (int32_t slot = 0; slot < 7; slot++) {
        EXPECT_EQ(input_key_binding(slot, 1), menus[slot]) << slot;
        EXPECT_EQ(input_key_binding(slot, 0), kSecondKeys[slot]) << slot;
    }
    EXPECT_EQ(input_key_binding(18, 0), -1);
}

TEST_F(InputBindingsTest, KeyEventTargets) {
    struct Row {
        int first_game, menus;
        int32_t code;
        int32_t target;
    };
    // Return, the arrows and the mouse codes reach targets although the first game's table does
    // not list them. For the second game the menu flag decides: 'e' is A in play and R in menus,
    // and the arrows are stick targets in play but Circle Pad slots in menus.
    const Row rows[] = {
        {1, 0, 'f', kSlotA},           {1, 0, SDLK_RETURN, kSlotA},   {1, 0, SDLK_KP_ENTER, kSlotA},
        {1, 0, SDLK_UP, kSlotCircleUp}, {1, 0, SDLK_RIGHT, kSlotCircleRight},
        {1, 0, 0x20000001, kSlotR},    {1, 0, 0x20000003, kSlotZL},   {1, 0, 0x20000004, kSlotZR},
        {1, 0, 0x20000005, kSlotZR},   {1, 0, 0x20000010, kSlotX},    {1, 0, 0x20000011, kSlotX},
        {1, 0, 0x20000002, -1},        {1, 0, 'z', -1},
        {1, 1, 'e', kSlotR}, // the menus' layout is the second game's
        {0, 0, SDLK_UP, kTargetStickUp}, {0, 0, SDLK_DOWN, kTargetStickDown},
        {0, 0, SDLK_LEFT, kTargetStickLeft}, {0, 0, SDLK_RIGHT, kTargetStickRight},
        {0, 0, 0x20000001, kSlotR},    {0, 0, 0x20000003, kSlotZL},   {0, 0, 0x20000004, kSlotZR},
        {0, 0, 'e', kSlotA},           {0, 0, SDLK_ESCAPE, kSlotStart}, {0, 0, 'q', -1},
        {0, 1, 'e', kSlotR},           {0, 1, SDLK_ESCAPE, kSlotB},   {0, 1, ' ', kSlotA},
        {0, 1, SDLK_RETURN, kSlotA},   {0, 1, 'q', kSlotL},           {0, 1, 'r', kSlotX},
        {0, 1, 0x20000001, -1},        {0, 1, 0x20000010, -1},        {0, 1, SDLK_UP, kSlotCircleUp},
        {0, 1, 'z', -1},
    };
    for (const Row &r : rows) {
        fresh();
        kd_first_game.store(r.first_game);
        // Passing the flag on loads the second game's tables for rows with 0 and keeps the first
        // game's for rows with 1.
        input_second_game_defaults(r.first_game);
        InputHookAnswers::menus() = r.menus;
        EXPECT_EQ(input_key_event(r.code, 1), r.target)
            << "game " << (r.first_game ? 1 : 2) << " menus " << r.menus << " code " << std::hex << r.code;
        // A release reports the target of the key that was held. The second release finds no held
        // entry any more and gives -1.
        EXPECT_EQ(input_key_event(r.code, 0), r.target);
        EXPECT_EQ(input_key_event(r.code, 0), -1);
    }
}

TEST_F(InputBindingsTest, HeldKeysKeepOneEntryPerKeyAndAtMost24) {
    // Key repeat sends a press again without a release. If that added a second entry, the single
    // release would leave A held.
    input_key_event('f', 1);
    input_key_event('f', 1);
    input_key_event('f', 0);
    EXPECT_EQ(input_held_bits(), 0u);
    EXPECT_EQ(input_any_held(), 0);

    // 24 keys that map to something, then one more.
    const int32_t codes[] = {' ', 'r', 'v', 'q', 'e', SDLK_LSHIFT, 'c', '\t', '\b', '1', '4', '2',
                             '3', 'w', 's', 'a', 'd', SDLK_RETURN, SDLK_KP_ENTER, SDLK_UP,
                             SDLK_DOWN, SDLK_LEFT, SDLK_RIGHT, 0x20000004};
    for (int32_t c : codes)
        input_key_event(c, 1);
    EXPECT_EQ(input_key_event('f', 1), kSlotA); // mapped, but not stored
    // Return and keypad Enter also map to A, so both must be released before the A bit can show
    // whether 'f' was stored. Their release also frees two entries.
    input_key_event(SDLK_RETURN, 0);
    input_key_event(SDLK_KP_ENTER, 0);
    EXPECT_EQ(input_held_bits() & 0x1, 0u);
    // The earlier press was not stored, so this release has nothing to remove. The next press
    // finds a free entry and does hold A.
    EXPECT_EQ(input_key_event('f', 0), -1);
    EXPECT_EQ(input_key_event('f', 1), kSlotA);
    EXPECT_EQ(input_held_bits() & 0x1, 0x1u);
    EXPECT_EQ(input_any_held(), 1);
    input_clear();
    EXPECT_EQ(input_held_bits(), 0u);
    EXPECT_EQ(input_any_held(), 0);
}

TEST_F(InputBindingsTest, PadEventsFixedMapAndWhatIsHeld) {
    // Neither codes without a bit nor indexes outside the twelve of the fixed map may leave
    // anything held.
    input_pad_event(21, 1);
    input_pad_event(99, 1);
    input_pad_event(102, 1);
    input_pad_event_fixed(12, 1);
    input_pad_event_fixed(-1, 1);
    EXPECT_EQ(input_any_held(), 0);

    struct Row {
        int swap, dpad;
        int32_t index;
        uint32_t bits;
        int circle;
    };
    // Index 0 leads to slot B and so gives 0x2; with the swap on it gives 0x1. With dpad set,
    // index 8 is D-pad up sent to the Circle Pad: no button bit, but the Circle Pad counts as
    // held.
    const Row rows[] = {
        {0, 0, 0, 0x2, 0}, {0, 0, 1, 0x1, 0}, {1, 0, 0, 0x1, 0}, {1, 0, 1, 0x2, 0},
        {0, 0, 2, 0x800, 0}, {0, 0, 6, 0x4, 0}, {0, 0, 7, 0x8, 0}, {0, 0, 8, 0x40, 0},
        {0, 0, 11, 0x10, 0}, {0, 1, 8, 0, 1}, {0, 1, 10, 0, 1},
    };
    for (const Row &r : rows) {
        fresh();
        InputHookAnswers::swap() = r.swap;
        input_set_right_stick_dpad(r.dpad);
        input_pad_event_fixed(r.index, 1);
        EXPECT_EQ(input_held_bits(), r.bits) << r.index;
        EXPECT_EQ(input_circle_pad_held(), r.circle) << r.index;
        EXPECT_EQ(input_any_held(), 1);
        input_pad_event_fixed(r.index, 0);
        EXPECT_EQ(input_held_bits(), 0u);
        EXPECT_EQ(input_any_held(), 0);
    }

    // Unbound buttons hold nothing; sticks count past 6000.
    fresh();
    input_pad_event(15, 1);
    EXPECT_EQ(input_any_held(), 0);
    // The limit itself does not count, in either direction: 6000 and -6000 are still at rest, and
    // -6001 is the first value that is held.
    input_set_left_stick(6000, -6000);
    EXPECT_EQ(input_any_held(), 0);
    EXPECT_EQ(input_circle_pad_held(), 0);
    input_set_left_stick(0, -6001);
    EXPECT_EQ(input_any_held(), 1);
    EXPECT_EQ(input_circle_pad_held(), 1);
    input_set_left_stick(0, 0);
    // The right stick counts as held input but must not be taken for the Circle Pad, which only
    // the left stick moves here.
    input_set_right_stick(6001, 0);
    EXPECT_EQ(input_any_held(), 1);
    EXPECT_EQ(input_circle_pad_held(), 0);
    input_set_right_stick(0, 0);
    input_set_trigger(1, 1);
    EXPECT_EQ(input_any_held(), 1);
    EXPECT_EQ(input_zr_held(), 1);
    input_set_trigger(1, 0);
    EXPECT_EQ(input_zr_held(), 0);
    // ZR is held through the trigger flag or through the key bound to it, so both ways are tried
    // separately.
    input_key_event('c', 1);
    EXPECT_EQ(input_zr_held(), 1);
    input_key_event('c', 0);
    input_pad_event(101, 1); // the trigger's pad code is not the ZR flag
    EXPECT_EQ(input_zr_held(), 0);
    EXPECT_EQ(input_any_held(), 1);

    // Gives L (0x200) and Y (0x800) together. Pad code 101 is still held from above, but its slot
    // is ZR, which has no bit, so the sum stays 0xA00.
    input_set_mouse_aim(1, 1, 0, 0);
    EXPECT_EQ(input_held_bits(), 0xA00u);

    // Turning the right stick's D-pad off drops the direction it held.
    fresh();
    input_set_right_stick_dpad(1);
    // Positive y is up, which the stick turns into the D-pad up bit. The stick is not moved again
    // before the mode is switched off, so the switch itself has to clear the bit.
    input_set_right_stick(0, 20000);
    EXPECT_EQ(input_held_bits(), 0x40u);
    EXPECT_EQ(input_right_stick_dpad(), 1);
    input_set_right_stick_dpad(0);
    EXPECT_EQ(input_held_bits(), 0u);
    EXPECT_EQ(input_right_stick_dpad(), 0);
    // A setting other than zero is stored as 1, so the getter gives back 1 and not 7.
    input_set_right_stick_dpad(7);
    EXPECT_EQ(input_right_stick_dpad(), 1);
}

TEST_F(InputBindingsTest, TriggerHysteresis) {
    // 50 %: threshold 16383, kept while above 9829.
    struct Step {
        int32_t value, state;
    };
    // The steps depend on each other, because the state carries over. 9830 stays pressed since the
    // trigger was already down, while 12000, although higher, stays released because it comes
    // after a release and is below 16383.
    const Step steps[] = {{16383, 0}, {16384, 1}, {9830, 1}, {9829, 0}, {12000, 0}, {32767, 1}, {-5, 0}};
    int32_t state = 0;
    for (const Step &s : steps) {
        // The caller owns the state, and the call both reads and updates it; the return value and
        // the stored state must agree after each step.
        EXPECT_EQ(input_trigger_pressed(1, s.value, &state), s.state) << s.value;
        EXPECT_EQ(state, s.state);
    }
    // 10 percent of 32767 is 3276, and the release point is about 60 percent of that, 1965. Both
    // limits are exclusive: 3277 is the first value that presses and 1965 the first that lets go.
    input_set_trigger_press(10); // 3276, kept above 1965
    state = 0;
    EXPECT_EQ(input_trigger_pressed(0, 3277, &state), 1);
    EXPECT_EQ(input_trigger_pressed(0, 1966, &state), 1);
    EXPECT_EQ(input_trigger_pressed(0, 1965, &state), 0);
}

} // namespace
