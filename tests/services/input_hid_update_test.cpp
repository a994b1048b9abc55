// The per-tick HID update against the HID block as the game reads it:
// scripted events and ticks on a fake clock, the decoded newest entries
// after each tick.
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <functional>
#include <string>
#include <vector>

#include "input_support.h"
#include "services/system_services.h"
#include "services/system_services_testing.h"
#include "kernel/state_io.h"
#include "sysservices_support.h"

namespace {

using kdtest::HidBlock;
using InputHid = kdtest::InputFixture;

// One update and what the block must hold after it. events runs before the update, and the state
// it leaves (held keys, stick positions, bindings) carries on into the later ticks, so a row has
// to be read together with the rows above it.
struct Tick {
    // Seconds on the fake input clock, and the spacing matters. With averaging on, ticks 1/120 s
    // apart turn -154 followed by 1 into (-154 + 1) / 2, cut to -76, while ticks 1/60 s apart
    // report the plain 1.
    double at;
    std::function<void()> events;
    // The word is compared whole, so a row must also list the Circle Pad's direction bits and
    // 0x100000 for a touch.
    uint32_t buttons;
    // Circle Pad position, with 156 as full deflection. A stick at 20000, 30000 is longer than
    // full scale (about 36056 against 32767), so the result keeps its angle at length 156: 20000 /
    // 36056 * 156 gives 87 and 30000 / 36056 * 156 gives 130.
    int16_t x, y;
    // Rows that stop after y expect no touch and zero coordinates: a release must not leave the
    // old position behind.
    uint32_t touch_valid = 0;
    // Screen pixels, x below 320 and y below 240. The touch script moves in a straight line
    // between its points: halfway from 100,50 at 0.125 s to 200,150 at 0.375 s, the tick at 0.25 s
    // expects 150,100. From the last point it stays put until the script's lift at 0.5 s.
    uint16_t touch_x = 0, touch_y = 0;
};

// A run of ticks that starts from a fresh state. setup runs once, ahead of the first tick.
struct Sequence {
    const char *name;
    // Goes into kd_first_game before setup runs: 1 for the first game, 0 for the second, where the
    // arrow keys drive the right stick instead of the Circle Pad.
    int first_game;
    std::function<void()> setup;
    std::vector<Tick> ticks;
};

void press(int32_t code) { input_key_event(code, 1); }
void release(int32_t code) { input_key_event(code, 0); }
// For ticks without new input, which check what a held button or the passing of time does alone.
void none() {}

// What the replaced game hooks saw and answer.
uint32_t g_paging_seen = 0;
// Packs both arguments of hooks_pages(): the flags in the low byte, the touch switch from bit 8
// up. It lives outside the function because the hook lambda captures nothing.
int32_t g_page_flags = 0;

// Installs a pause-page hook that answers with these flags and, if touch is set, a touch at 33,44.
// hooks_pages(0, 1) stores 0x100: the low byte hands back flags 0, and the bit above it makes the
// hook return 1. flags must stay within 0xFF or it would turn the touch on.
void hooks_pages(int32_t flags, int touch) {
    g_page_flags = flags | (touch << 8);
    input_hooks().pause_dpad_pages = [](uint32_t *, uint32_t paging, int32_t *page_flags, int32_t *,
                                        int32_t *, int32_t *tx, int32_t *ty) {
        g_paging_seen = paging;
        *page_flags = g_page_flags & 0xFF;
        // tx and ty are written only together with the 1, so an answer of 0 leaves them as the
        // caller had them.
        if (g_page_flags >> 8) {
            *tx = 33;
            *ty = 44;
            return 1;
        }
        return 0;
    };
}

// Direction bits that follow the Circle Pad's final position, separate from the D-pad's 0x10 to
// 0x80. Down appears at y -41 and not yet at -40.
constexpr uint32_t kUp = 0x40000000, kDown = 0x80000000, kLeft = 0x20000000, kRight = 0x10000000;
// One frame at 60 updates a second, far enough apart that the two-sample averaging does not set
// in.
constexpr double kT = 1.0 / 60;

// The right stick takes a D-pad direction at 16000 and, once it has one, keeps or changes it down
// to 11000: 15999 gives nothing, 16000 gives 0x10, 11000 upward after that still gives 0x40, and
// 10999 lets go. Mouse aim scales by 156, so 0.5 and -0.75 become 78 and -117; a key pressed
// during the aim shows once the aim ends.
std::vector<Sequence> sequences() {
    return {
        {"opposite keys leave the stick in charge", 1, [] { input_set_left_stick(32767, 0); },
         {
             {1.0, [] { press(SDLK_a); }, kLeft, -156, 0},
             {1.0 + kT, [] { press(SDLK_d); }, kRight, 156, 0},
             {1.0 + 2 * kT, [] { release(SDLK_a); }, kRight, 156, 0},
             {1.0 + 3 * kT, [] { input_set_left_stick(0, 0); }, kRight, 156, 0},
             {1.0 + 4 * kT, [] { release(SDLK_d); }, 0, 0, 0},
             // A pad direction against a key direction cancels the same way.
             {1.0 + 5 * kT,
              [] {
                  // The stick was centred two ticks earlier, so when the pad's right cancels the a
                  // key's left, nothing is left to move the Circle Pad. With the stick still at
                  // full right this row would read 156, as the second tick does.
                  input_bind_pad(kSlotCircleRight, 15);
                  press(SDLK_a);
                  input_pad_event(15, 1);
              },
              0, 0, 0},
         }},
        {"w and Up in the first game", 1, none,
         {
             {1.0, [] { press(SDLK_w); }, kUp, 0, 156},
             {1.0 + kT, [] { press(SDLK_UP); }, kUp, 0, 156},
             {1.0 + 2 * kT, [] { release(SDLK_w); }, kUp, 0, 156},
             {1.0 + 3 * kT, [] { press(SDLK_w); release(SDLK_UP); }, kUp, 0, 156},
             {1.0 + 4 * kT, [] { release(SDLK_w); }, 0, 0, 0},
         }},
        {"three taps one after another, the fourth dropped", 1,
         [] {
             // Queued together before the first update, but played one at a time with a gap
             // between them: A shows at 1.000 and 1.020 and is gone by 1.051, B shows at 1.102, X
             // at 1.204. The queue takes three, so the ticks up to 1.500 wait in vain for Y.
             input_tap(kSlotA);
             input_tap(kSlotB);
             input_tap(kSlotX);
             input_tap(kSlotY);
         },
         {
             {1.000, none, 0x1, 0, 0},
             {1.020, none, 0x1, 0, 0},
             {1.051, none, 0, 0, 0},
             {1.070, none, 0, 0, 0},
             {1.102, none, 0x2, 0, 0},
             {1.153, none, 0, 0, 0},
             {1.204, none, 0x400, 0, 0},
             {1.230, none, 0x400, 0, 0},
             {1.255, none, 0, 0, 0},
             {1.310, none, 0, 0, 0},
             {1.500, none, 0, 0, 0},
         }},
        {"keys beat the stick on both axes", 1, [] { input_set_left_stick(20000, 30000); },
         {
             {1.0, none, kRight | kUp, 87, 130},
             {1.0 + kT, [] { press(SDLK_s); }, kDown, 0, -156},
             {1.0 + 2 * kT, [] { release(SDLK_s); }, kRight | kUp, 87, 130},
         }},
        {"the down bit needs y below -40", 1, [] { input_set_left_stick(0, -9620); },
         {
             {1.0, none, 0, 0, -40},
             {1.0 + kT, [] { input_set_left_stick(0, -9820); }, kDown, 0, -41},
         }},
        {"mouse aim takes the Circle Pad and adds L", 1,
         [] { input_set_mouse_aim(1, 1, 0.5f, -0.75f); },
         {
             {1.0, none, 0x200 | 0x800 | kRight | kDown, 78, -117},
             {1.0 + kT, [] { press(SDLK_w); }, 0x200 | 0x800 | kRight | kDown, 78, -117},
             {1.0 + 2 * kT, [] { input_set_mouse_aim(0, 0, 0, 0); }, kUp, 0, 156},
         }},
        {"ZL and ZR never reach the block", 1,
         [] {
             // Keys, pad events and triggers are held down together, so the single tick expecting
             // 0 covers the three routes at once.
             press(SDLK_LSHIFT);
             press(SDLK_c);
             input_pad_event(100, 1);
             input_pad_event(101, 1);
             input_set_trigger(0, 1);
             input_set_trigger(1, 1);
         },
         {{1.0, none, 0, 0, 0}}},
        {"pad buttons through the pad table", 1, none,
         {
             {1.0, [] { input_pad_event(0, 1); }, 0x2, 0, 0},
             {1.0 + kT, [] { input_pad_event(1, 1); input_pad_event(6, 1); }, 0x1 | 0x2 | 0x8, 0, 0},
             {1.0 + 2 * kT, [] { input_pad_release_all(); input_pad_event(21, 1); }, 0, 0, 0},
             {1.0 + 3 * kT, [] { input_pad_event(11, 1); }, 0x40, 0, 0},
         }},
        {"the right stick as the D-pad", 1, [] { input_set_right_stick_dpad(1); },
         {
             {1.0, [] { input_set_right_stick(15999, 0); }, 0, 0, 0},
             {1.0 + kT, [] { input_set_right_stick(16000, -3000); }, 0x10, 0, 0},
             {1.0 + 2 * kT, [] { input_set_right_stick(-2000, 11000); }, 0x40, 0, 0},
             {1.0 + 3 * kT, [] { input_set_right_stick(10999, 0); }, 0, 0, 0},
             {1.0 + 4 * kT, [] { input_set_right_stick(0, -16000); }, 0x80, 0, 0},
             // Its pad D-pad drives the Circle Pad now.
             {1.0 + 5 * kT, [] { input_set_right_stick(0, 0); input_pad_event(13, 1); }, kLeft, -156, 0},
         }},
        {"sticks as 3DS: ticks 1/120 s apart average two samples", 1,
         [] { input_set_aim_tuning(1, 1, 0, 0, 2); input_set_left_stick(-32767, 0); },
         {
             {1.0, none, kLeft, -154, 0},
             {1.0 + 1.0 / 120, [] { input_set_left_stick(213, 0); }, kLeft, -76, 0},
             {1.0 + 2.0 / 120, none, 0, 1, 0},
             {1.0 + 3.0 / 120, [] { input_set_left_stick(0, 32767); }, kUp, 0, 77},
         }},
        {"sticks as 3DS: ticks 1/60 s apart do not average", 1,
         [] { input_set_aim_tuning(1, 1, 0, 0, 2); input_set_left_stick(-32767, 0); },
         {
             {1.0, none, kLeft, -154, 0},
             {1.0 + kT, [] { input_set_left_stick(213, 0); }, 0, 1, 0},
             {1.0 + 2 * kT, [] { input_set_left_stick(0, 32767); }, kUp, 0, 154},
         }},
        {"a held-back first game writes nothing but the touch", 1,
         [] {
             // Key and stick are set before the hold and not sent again. The second tick still
             // shows them, so holding back hides the input without dropping it, and the pressed
             // bits come on the tick where the hold ends.
             press(SDLK_f);
             input_set_left_stick(32767, 0);
             kdtest::InputHookAnswers::held_back() = 1;
         },
         {
             {1.0, [] { input_touch(1, 10, 20); }, 0x100000, 0, 0, 1, 10, 20},
             {1.0 + kT, [] { kdtest::InputHookAnswers::held_back() = 0; }, 0x1 | 0x100000 | kRight,
              156, 0, 1, 10, 20},
         }},
        {"touch: outside the screen is a release", 1, none,
         {
             {1.0, [] { input_touch(1, 319, 239); }, 0x100000, 0, 0, 1, 319, 239},
             {1.0 + kT, [] { input_touch(1, 320, 5); }, 0, 0, 0},
             {1.0 + 2 * kT, [] { input_touch(1, 5, 6); }, 0x100000, 0, 0, 1, 5, 6},
             {1.0 + 3 * kT, [] { input_touch(1, 5, 240); }, 0, 0, 0},
         }},
        {"the touch script", 1,
         [] { env_switch_test_override("TRV_TEST_TOUCH", "0.125:100:50,0.375:200:150,0.5:-"); },
         {
             {4.0, none, 0, 0, 0},
             {4.125, none, 0x100000, 0, 0, 1, 100, 50},
             {4.25, none, 0x100000, 0, 0, 1, 150, 100},
             {4.4375, none, 0x100000, 0, 0, 1, 200, 150},
             {4.5, none, 0, 0, 0},
             // The host touch stands again once the script has nothing.
             {4.625, [] { input_touch(1, 7, 8); }, 0x100000, 0, 0, 1, 7, 8},
         }},
        {"page arrows take the Circle Pad's left and right", 1,
         [] { input_hooks().page_arrows_take_circle = [] { return 1; }; },
         {
             {1.0, [] { press(SDLK_d); }, 0x10, 0, 0},
             {1.0 + kT, [] { press(SDLK_w); }, 0x10 | kUp, 0, 156},
         }},
        {"pause pages own the directions and zero the Circle Pad", 1, [] { hooks_pages(0x2, 0); },
         {{1.0, [] { press(SDLK_w); press('1'); press('f'); }, 0x1, 0, 0}}},
        {"pause pages rebuild the Circle Pad from the bound keys", 1, [] { hooks_pages(0x1, 0); },
         {
             {1.0, [] { press(SDLK_UP); press(SDLK_d); }, kRight, 156, 0},
             {1.0 + kT, [] { release(SDLK_d); input_set_left_stick(0, -32767); }, kDown, 0, -156},
         }},
        {"pause pages keep the Circle Pad with bit 0x4", 1, [] { hooks_pages(0x4, 0); },
         {{1.0, [] { press(SDLK_UP); press(SDLK_d); }, kRight | kUp, 156, 156}}},
        {"a pause page's tap touches", 1, [] { hooks_pages(0, 1); input_touch(1, 1, 2); },
         {{1.0, none, 0x100000, 0, 0, 1, 33, 44}}},
        {"the trigger's touch", 1,
         [] {
             // Stands in for the game's rule that a button can act as a touch. It sees the buttons
             // already decoded for this update: the e key gives the 0x100 it looks for.
             input_hooks().trigger_touch = [](uint32_t buttons, int32_t *x, int32_t *y) {
                 if (!(buttons & 0x100))
                     return 0;
                 *x = 55;
                 *y = 66;
                 return 1;
             };
             // The script touches 1,1 from its start, so the second tick has two touches to choose
             // from. It expects 55,66: the hook's answer wins over the script's.
             env_switch_test_override("TRV_TEST_TOUCH", "0:1:1");
         },
         {
             {1.0, none, 0x100000, 0, 0, 1, 1, 1},
             {1.0 + kT, [] { press('e'); }, 0x100 | 0x100000, 0, 0, 1, 55, 66},
         }},
        {"the second game's buttons to touch", 0,
         [] {
             // Needed for the keys below: under these defaults r gives 0x400 and s pulls the
             // Circle Pad down.
             input_second_game_defaults(0);
             input_hooks().buttons_to_touch = [](uint32_t *buttons, int32_t *circle_y, int32_t *valid,
                                                 int32_t *x, int32_t *y) {
                 // The hook may rewrite what it is given. In the first tick it swallows 0x400 and
                 // replaces the -156 of the s key with 30. The row expects no kDown, although the
                 // hook does not clear that bit, because the direction bits are worked out from y
                 // after the hook, and 30 is too small to set one.
                 if (*buttons & 0x400) {
                     *buttons &= ~0x400u;
                     *valid = 1;
                     *x = 300;
                     *y = 200;
                     *circle_y = 30;
                 }
             };
         },
         {
             {1.0, [] { press('r'); press('s'); }, 0x100000, 0, 30, 1, 300, 200},
             {1.0 + kT, [] { release('r'); }, kDown, 0, -156},
         }},
        // A press and release between two updates is held for the next one.
        {"a key tapped between two updates", 1, none,
         {
             {1.0, [] { press(SDLK_f); release(SDLK_f); }, 0x1, 0, 0},
             {1.0 + kT, none, 0, 0, 0},
             {1.0 + 2 * kT, [] { press(SDLK_f); }, 0x1, 0, 0},
             {1.0 + 3 * kT, none, 0x1, 0, 0}, // a held key is unchanged
             // Let go and pressed again: the new press still shows, once.
             {1.0 + 4 * kT, [] { release(SDLK_f); press(SDLK_f); release(SDLK_f); }, 0x1, 0, 0},
             {1.0 + 5 * kT, none, 0, 0, 0},
             // A key held across an update and let go is a release, not a tap.
             {1.0 + 6 * kT, [] { press(SDLK_SPACE); }, 0x2, 0, 0},
             {1.0 + 7 * kT, [] { release(SDLK_SPACE); }, 0, 0, 0},
         }},
        {"a pad button tapped between two updates", 1, none,
         {
             {1.0, [] { input_pad_event(0, 1); input_pad_event(0, 0); }, 0x2, 0, 0},
             {1.0 + kT, none, 0, 0, 0},
             {1.0 + 2 * kT, [] { input_pad_event(6, 1); input_pad_event(6, 0); input_pad_event(1, 1); },
              0x1 | 0x8, 0, 0},
             {1.0 + 3 * kT, none, 0x1, 0, 0},
         }},
        {"a touch tapped between two updates", 1, none,
         {
             {1.0, [] { input_touch(1, 30, 40); input_touch(0, 0, 0); }, 0x100000, 0, 0, 1, 30, 40},
             {1.0 + kT, none, 0, 0, 0},
             // Down, dragged and up in one tick: where the touch was last.
             {1.0 + 2 * kT, [] { input_touch(1, 10, 10); input_touch(1, 50, 60); input_touch(0, 0, 0); },
              0x100000, 0, 0, 1, 50, 60},
             {1.0 + 3 * kT, [] { input_touch(1, 70, 80); }, 0x100000, 0, 0, 1, 70, 80},
             {1.0 + 4 * kT, none, 0x100000, 0, 0, 1, 70, 80},
             {1.0 + 5 * kT, [] { input_touch(0, 0, 0); }, 0, 0, 0},
         }},
        {"the second game's arrows drive the right stick, not the Circle Pad", 0,
         [] { input_second_game_defaults(0); },
         {
             {1.0, [] { press(SDLK_UP); press(SDLK_RETURN); }, 0x1, 0, 0},
             {1.0 + kT, [] { press(SDLK_w); }, 0x1 | kUp, 0, 156},
         }},
    };
}

// The hook is the only writer of g_paging_seen, so the value shows what the update passed to it.
// Up adds 0x40 and pad button 12 adds 0x80, while the a key adds nothing.
TEST_F(InputHid, PagingDirectionsHandedToThePausePages) {
    hooks_pages(0, 0);
    press(SDLK_UP); // the first game's own arrow: a paging direction
    press(SDLK_a);  // a bound key: not one
    input_pad_event(12, 1); // the D-pad's down bit
    update_at(1.0);
    EXPECT_EQ(g_paging_seen, 0x40u | 0x80u);
    // Nothing is released here. The value can fall to 0 only if the hook is called again while the
    // game is held back, this time with no directions.
    kdtest::InputHookAnswers::held_back() = 1;
    update_at(1.1);
    EXPECT_EQ(g_paging_seen, 0u);
}

TEST_F(InputHid, BlockSequences) {
    for (const Sequence &seq : sequences()) {
        SCOPED_TRACE(seq.name);
        // The sequences count on this to drop the hooks, bindings, script overrides and held keys
        // of the one before.
        fresh();
        // Has to come before setup, so that what setup calls already finds the right game.
        kd_first_game.store(seq.first_game);
        seq.setup();
        // Starts at 0, so in the first tick each expected button also counts as newly pressed.
        uint32_t before = 0;
        int n = 0;
        for (const Tick &t : seq.ticks) {
            SCOPED_TRACE("tick " + std::to_string(n++));
            t.events();
            HidBlock h = update_at(t.at);
            // The same state is stored twice, as the newest ring entry and as a copy outside the
            // ring, and both are checked against the row.
            const kdtest::HidPadEntry &e = h.newest_pad();
            EXPECT_EQ(e.buttons, t.buttons);
            EXPECT_EQ(e.x, t.x);
            EXPECT_EQ(e.y, t.y);
            // Edges come from comparing with the tick before: going from kLeft to kRight expects
            // pressed kRight and released kLeft.
            EXPECT_EQ(e.pressed, t.buttons & ~before);
            EXPECT_EQ(e.released, before & ~t.buttons);
            EXPECT_EQ(h.buttons, t.buttons);
            EXPECT_EQ(h.x, t.x);
            EXPECT_EQ(h.y, t.y);
            const kdtest::HidTouchEntry &touch = h.newest_touch();
            EXPECT_EQ(touch.valid, t.touch_valid);
            EXPECT_EQ(touch.x, t.touch_x);
            EXPECT_EQ(touch.y, t.touch_y);
            EXPECT_EQ(h.touch_newest.valid, t.touch_valid);
            EXPECT_EQ(h.touch_newest.x, t.touch_x);
            EXPECT_EQ(h.touch_newest.y, t.touch_y);
            // Taken from the table and not from the block, so one wrong tick does not spoil the
            // edges expected in the next.
            before = t.buttons;
        }
    }
}

TEST_F(InputHid, RingsTicksAndThePressedBitOfAHeldButton) {
    // Both rings start from index 0 as the HID service leaves them, so the
    // first update writes entry 1 and the eighth wraps to 0.
    press(SDLK_f);
    uint64_t last_tick = 0, tick_before = 0;
    // Seventeen updates take the eight-entry rings through two wraps, at 8 and 16, and one step
    // beyond.
    for (int n = 1; n <= 17; n++) {
        SCOPED_TRACE("update " + std::to_string(n));
        // The kernel clock is separate from the input clock given to update_at(), and moves on
        // each round so that the stored ticks can be told apart. The cast is needed because 3 *
        // 1000000000 no longer fits an int.
        kernel_clock_test_freeze(int64_t{n} * 1000000000);
        uint64_t tick_now = kernel_tick();
        ASSERT_EQ(signalled(), 0);
        HidBlock h = update_at(1.0 + n * kT);
        EXPECT_EQ(signalled(), 1);
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            // Cleared by hand, so the next round's 1 can come only from its own update.
            event->signalled = 0;
        }
        EXPECT_EQ(h.pad_index, uint32_t(n & 7));
        EXPECT_EQ(h.touch_index, uint32_t(n & 7));
        // The tick pair changes only when the index wraps to 0. At update 8 the newer tick is that
        // of update 8 and the older is 0; at update 16 they are those of 16 and 8.
        if ((n & 7) == 0) {
            tick_before = last_tick;
            last_tick = tick_now;
        }
        EXPECT_EQ(h.pad_tick, last_tick);
        EXPECT_EQ(h.pad_tick_before, tick_before);
        EXPECT_EQ(h.touch_tick, last_tick);
        EXPECT_EQ(h.touch_tick_before, tick_before);
        EXPECT_EQ(h.newest_pad().buttons, 0x1u);
        // Held through all seventeen updates, the key counts as pressed in the first one alone.
        EXPECT_EQ(h.newest_pad().pressed, n == 1 ? 0x1u : 0u);
        EXPECT_EQ(h.newest_pad().released, 0u);
    }
    // If the kernel tick had stayed 0, the tick comparisons above would have passed without
    // proving anything.
    ASSERT_NE(last_tick, 0u);
    release(SDLK_f);
    HidBlock h = update_at(2.0);
    EXPECT_EQ(h.newest_pad().buttons, 0u);
    EXPECT_EQ(h.newest_pad().released, 0x1u);
    // The fields the layout leaves to others stay untouched.
    for (uint32_t at : {0x14u, 0x18u, 0x24u, 0xBCu})
        EXPECT_EQ(kdtest::le(h.bytes.data() + at, 4), 0u) << at;
    for (size_t at = 0x108; at < 0x2B0; at++)
        ASSERT_EQ(h.bytes[at], 0) << at;
}

TEST_F(InputHid, NothingIsWrittenUntilTheBlockIsMapped) {
    press(SDLK_f);
    // The pattern runs from 0xF00 to 0x12FF. A block written at 0xFFF would end at 0x12AE, inside
    // it, so a stray write there shows.
    std::memset(guest_base + 0xF00, 0xAB, 0x400);
    // 0 and 0xFFF both count as not mapped; the block is first written once its address is 0x1000.
    for (uint32_t address : {0u, 0xFFFu}) {
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            block->block_address = address;
        }
        update_at(1.0);
        EXPECT_EQ(signalled(), 0) << address;
        for (uint32_t at = 0xF00; at < 0x1300; at++)
            ASSERT_EQ(guest_base[at], 0xAB) << at;
    }
    // A tap while nothing is mapped is not kept for the first written update.
    input_touch(1, 5, 5);
    input_touch(0, 0, 0);
    // The address is still 0xFFF here. This update uses up the tap without writing it anywhere.
    update_at(1.05);
    // Clears the pattern over the whole block, so that the values read below come from the one
    // update that follows.
    std::memset(guest_base + 0x1000, 0, 0x2B0);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        block->block_address = 0x1000;
    }
    HidBlock h = update_at(1.1);
    (void)h;
    kdtest::HidBlock at = kdtest::read_hid_block(0x1000);
    // An index of 1 means the three updates before the mapping did not move the ring on. The f key
    // still shows because it is held, unlike the tapped touch.
    EXPECT_EQ(at.pad_index, 1u);
    EXPECT_EQ(at.newest_pad().buttons, 0x1u);
    EXPECT_EQ(at.newest_touch().valid, 0u);
    EXPECT_EQ(signalled(), 1);
    std::memset(guest_base + 0xF00, 0, 0x400);
}

TEST_F(InputHid, TheTraceLinesOfPadsSticksTouchAndTheCirclePad) {
    env_switch_test_override("TRV_INPUT_TRACE", "1");
    std::string out = kdtest::stderr_of([&] {
        input_pad_event(0, 1);
        // Has no line in the expected text: button traces appear here for pad buttons 0 and 1.
        input_pad_event(2, 1);
        kdtest::InputHookAnswers::swap() = 1;
        input_pad_event(1, 1);
        kdtest::InputHookAnswers::swap() = 0;
        // Moving A to button 5 leaves pad B without a slot, which the trace calls nothing. Binding
        // X to button 0 below makes pad A another button, as the trace names just A and B.
        input_bind_pad(kSlotA, 5);
        input_pad_event(1, 1);
        input_bind_pad(kSlotX, 0);
        input_pad_event(0, 1);
        input_set_left_stick(32767, -5);
        input_touch(1, 12, 34);
        input_touch(0, 12, 34);
        update_at(1.0);
        // The Circle Pad has not moved since the update before, so this one prints no line.
        update_at(1.0 + kT);
        input_set_left_stick(0, 0);
        update_at(1.0 + 2 * kT);
    });
    EXPECT_EQ(out, "input: pad A -> 3DS B\n"
                   "input: pad B -> 3DS B\n"
                   "input: pad B -> 3DS nothing\n"
                   "input: pad A -> 3DS another button\n"
                   "input: pad left stick 32767,-5\n"
                   "input: touch down 12,34\n"
                   "input: touch up 12,34\n"
                   "input: circle pad 156, 0\n"
                   "input: pad left stick 0,0\n"
                   "input: circle pad 0, 0\n");
}

TEST_F(InputHid, AStateLoadReTargetsTheWriterToTheRestoredBlock) {
    kdtest::services_fresh();
    // Clears the writer's target, so that the later check cannot pass on one left over from the
    // fixture.
    input_hid_target_test_reset();
    // Words 3 and 4 of the reply are the handles of the block and of the pad event.
    std::vector<uint32_t> reply = kdtest::send("hid:USER", {0x000A0000});
    KernelObject *hid_block = kernel_handle_get(reply[3]);
    KernelObject *pad_event = kernel_handle_get(reply[4]);
    ASSERT_NE(hid_block, nullptr);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        hid_block->block_address = 0x10080000;
    }
    std::memset(guest_base + 0x10080000, 0, 0x2B0);
    StateWriter w{};
    services_state_save(&w);
    // Copied out because the writer's buffer is given back on the next line.
    std::vector<uint8_t> bytes(w.data, w.data + w.size);
    state_writer_free(&w);

    // Somewhere else meanwhile; the load hands the saved objects back.
    input_set_hid_target(block, event);
    services_test_reset();
    StateReader r{bytes.data(), bytes.size(), 0, 0};
    services_state_load(&r);
    ASSERT_EQ(r.damaged, 0u);
    KernelObject *now_block = nullptr, *now_event = nullptr;
    input_hid_target_test_read(&now_block, &now_event);
    EXPECT_EQ(now_block, hid_block);
    EXPECT_EQ(now_event, pad_event);

    press(SDLK_f);
    update_at(1.0);
    EXPECT_EQ(kdtest::read_hid_block(0x10080000).newest_pad().buttons, 0x1u);
    // The fixture's own block and event must stay untouched: the update goes to the restored pair
    // alone.
    EXPECT_EQ(kdtest::read_hid_block(kdtest::kHidAt).pad_index, 0u);
    std::lock_guard<std::mutex> lock(kernel_lock());
    EXPECT_EQ(pad_event->signalled, 1);
    EXPECT_EQ(event->signalled, 0);
}

} // namespace
