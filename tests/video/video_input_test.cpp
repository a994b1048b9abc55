// The presentation tick's input side: the controller snapshot readers, the
// combos, the controller, keyboard and mouse routing against the stand-ins'
// call logs and the input record, the notice font and the test switches.
// Events go through SDL's own queue (SDL_PushEvent) on the dummy drivers.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../services/input_support.h"
#include "../services/sysservices_support.h"
#include "games/first/kd_patches_testing.h"
#include "games/second/yb_testing.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_host.h"
#include "services/input_pads.h"
#include "support/harness.h"
#include "ui/overlay.h"
#include "ui/overlay_testing.h"
#include "video/video.h"
#include "video/video_font.h"
#include "video/video_input.h"
#include "video/video_input_internal.h"
#include "video/video_internal.h"
#include "video/video_test_switches.h"
#include "video/video_testing.h"
#include "video/video_tick.h"

namespace {

// Function-local statics reached through references, so that the seams' lambdas, which capture
// nothing, and the test bodies share one state. The values live as long as the process, which is
// why reset_all has to put each of them back.
struct Fake {
    // Seconds. The clock moves when a test adds to it and not by itself, so hold times and the 0.2
    // s limits come out exact.
    static double &now() {
        static double t = 100.0;
        return t;
    }
    static int &saves() {
        static int n = 0;
        return n;
    }
    static int &loads() {
        static int n = 0;
        return n;
    }
    // The lengths in milliseconds that were asked for, in call order. Nothing really waits.
    static std::vector<double> &sleeps() {
        static std::vector<double> v;
        return v;
    }
    // The icons' answers: the style picks in order ("1 3": from a pad of
    // type 3), and the menus layout the keys see.
    static std::vector<std::string> &picks() {
        static std::vector<std::string> v;
        return v;
    }
    // Written by the pick_style seam and read back by the style_is_pad seam, so the code under
    // test sees its own last choice.
    static int &style_is_pad() {
        static int v = 0;
        return v;
    }
    static int &menus_layout() {
        static int v = 0;
        return v;
    }
};

// Keeps the calls' order and duplicates, so callers can check the sequence as well as the count.
// rfind from position 0 matches at the start only, and a longer name that begins with the prefix
// counts too.
std::vector<std::string> with_prefix(const std::vector<std::string> &calls, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &c : calls)
        if (c.rfind(prefix, 0) == 0)
            out.push_back(c);
    return out;
}

// Stacked layout in a 400 x 480 window: top 0,0 400x240, bottom 40,240 320x240.
TickGeometry stacked() {
    TickGeometry g;
    g.window_width = 400;
    g.window_height = 480;
    // The SDL size equals the window size, so an event's x and y are window pixels as they stand.
    // The stereo rows widen only this SDL width.
    g.sdl_width = 400;
    g.sdl_height = 480;
    g.top = {0, 0, 400, 240, 1};
    g.bottom = {40, 240, 320, 240, 1};
    return g;
}

struct TickInput : kdtest::InputFixture {
    std::string old_driver;
    bool had_driver = false;

    void SetUp() override {
        kdtest::InputFixture::SetUp();
        const char *driver = std::getenv("SDL_VIDEODRIVER");
        had_driver = driver != nullptr;
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        old_driver = driver ? driver : "";
        // Has to come before SDL_Init, which reads the driver's name when it starts the video
        // part.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        // Pumping the event queue then no longer polls real joysticks, so a controller plugged
        // into the test machine adds no events of its own.
        SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_VIDEO), 0) << SDL_GetError();
        // Drops what starting SDL queued by itself, so that the first events() of a test sees the
        // test's own events.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        reset_all();
        // The second game is the default here, and a test of the first stores 1. reset_all does
        // not assign it itself, so a test can choose the game once before a loop of rows.
        kd_first_game.store(0);
    }
    void TearDown() override {
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        reset_all();
        // These globals outlive the fixture, and a later test would otherwise start with this
        // one's Select setting, input switch or controllers.
        g_video_settings.select_layout.store(2);
        g_game_start.input_off = false;
        g_pad_snapshot = PadSnapshot{{-1, -1, -1, -1}, {}, {}, {}, -1, 0, {}};
        SDL_Quit();
        // Unset and empty are different states of the variable, so had_driver decides between
        // putting the old text back and removing it.
        if (had_driver)
            setenv("SDL_VIDEODRIVER", old_driver.c_str(), 1);
        else
            unsetenv("SDL_VIDEODRIVER");
        kdtest::InputFixture::TearDown();
    }
    // Also called between the rows of a test to give each a fresh start. It does not itself assign
    // the pad snapshot, select_layout, input_off or the combos, so a row that needs other values
    // of those sets them after the call.
    void reset_all() {
        video_input_test_reset();
        overlay_test_input_reset();
        overlay_test_set_launcher(false);
        kd_test_input_reset();
        yb_test_input_reset();
        g_mouse_capture = MouseCaptureState{};
        Fake::now() = 100.0;
        Fake::saves() = 0;
        Fake::loads() = 0;
        Fake::sleeps().clear();
        Fake::picks().clear();
        Fake::style_is_pad() = 0;
        Fake::menus_layout() = 0;
        VideoInputSeams &seams = video_input_seams();
        seams.now = [] { return Fake::now(); };
        // Records the wait instead of making it, so the stall tests run at once and can check the
        // exact length.
        seams.sleep_ms = [](double ms) { Fake::sleeps().push_back(ms); };
        seams.quick_save = [] { ++Fake::saves(); };
        seams.quick_load = [] { ++Fake::loads(); };
        // Any non-zero from_pad is recorded as 1, so the expected texts are fixed: "1 3" for a pad
        // of type 3, "0 0" for the keyboard.
        seams.pick_style = [](int from_pad, int32_t type) {
            Fake::style_is_pad() = from_pad ? 1 : 0;
            Fake::picks().push_back(std::to_string(from_pad ? 1 : 0) + " " + std::to_string(type));
        };
        seams.style_is_pad = [] { return Fake::style_is_pad(); };
        seams.menus_layout = [] { return Fake::menus_layout(); };
        seams.overlay_style = [] { return 0; };
        seams.remap_style = [] { return 1; };
    }

    // Two controllers in the snapshot; the tick copies it (input off for the
    // copy only, so that no real scan replaces it).
    void controllers(int32_t a = 7, int32_t b = -1) {
        // Slot 0 gets id 7 and type 3 unless told otherwise, and an id of -1 marks an empty slot.
        // The types 3 and 4 differ so that a style pick shows which slot it came from.
        g_pad_snapshot = PadSnapshot{{a, b, -1, -1}, {3, 4, 0, 0}, {}, {}, -1, 0, {}};
        tick_snapshot();
    }
    // Changing g_pad_snapshot alone does not tell the tick that a pad came or went; this call
    // does. The old input_off value is put back afterwards, so a test that runs with input off
    // stays that way.
    void tick_snapshot() {
        const bool off = g_game_start.input_off;
        g_game_start.input_off = true;
        video_tick_controllers();
        g_game_start.input_off = off;
    }
    // The pad is the controller's id, such as 7, and not its slot. As with the other helpers here,
    // the event only waits in the queue until events() runs, so several pushes before one events()
    // fall into the same tick.
    static void button(int32_t pad, int code, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = pad;
        e.cbutton.button = static_cast<Uint8>(code);
        e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
        SDL_PushEvent(&e);
    }
    // The value must fit in 16 signed bits, -32768 to 32767, or the cast changes it.
    static void axis(int32_t pad, int a, int value) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = pad;
        e.caxis.axis = static_cast<Uint8>(a);
        e.caxis.value = static_cast<Sint16>(value);
        SDL_PushEvent(&e);
    }
    // Only the key code and the modifiers are filled in and the scancode stays 0, so these tests
    // cover routing by key code. A held key is a first press followed by presses with repeat set.
    static void key(SDL_Keycode sym, bool down, bool repeat = false, uint16_t mod = 0) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        e.key.repeat = repeat ? 1 : 0;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        SDL_PushEvent(&e);
    }
    static void click(int x, int y, bool down, int b = SDL_BUTTON_LEFT) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = static_cast<Uint8>(b);
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = x;
        e.button.y = y;
        SDL_PushEvent(&e);
    }
    static void wheel(float y) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.preciseY = y;
        // The cast cuts towards zero, so a step of 0.4 has y 0 and shows only in preciseY. The
        // fractional wheel tests therefore depend on preciseY being read.
        e.wheel.y = static_cast<Sint32>(y);
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
    }
    // Routes the queued events in order. The result is 1, or 0 when a quit event ended the tick
    // early.
    static int events(const TickGeometry &g = stacked()) { return video_tick_events(g); }
    // The game's ZL and ZR as the Circle Pad Pro side holds them.
    static std::pair<int32_t, int32_t> zl_zr() {
        // The call fills all four values; the stick's x and y are needed as arguments only and are
        // thrown away.
        float x = 0, y = 0;
        int32_t zl = 0, zr = 0;
        input_right_stick(&x, &y, &zl, &zr);
        return {zl, zr};
    }
    // Returns a copy taken under the lock, so one result is consistent but does not follow later
    // events: call it again after each tick. The caller must not hold input_lock() already, since
    // a std::mutex cannot be locked twice by one thread.
    static InputState touch() {
        std::lock_guard<std::mutex> lock(input_lock());
        return input_state();
    }
};

// ---- Snapshot readers and sticks ----

TEST_F(TickInput, PadButtonsGiveBitsForButtonsAndTriggersPastTheThreshold) {
    controllers();
    // trigger_press 50 %: the threshold is 16383; the value itself is not past it.
    struct Row {
        // In bits, 0x1000000 stands for the left trigger and 0x2000000 for the right. In the
        // second row the left sits exactly on 16383 and gives no bit, while the right at 16384 is
        // one past it and does.
        uint32_t buttons;
        int16_t left, right;
        uint32_t bits;
    } rows[] = {
        {0x1, 20000, 20000, 0x1 | 0x1000000 | 0x2000000},
        {0x1, 16383, 16384, 0x1 | 0x2000000},
        {(1u << 4) | (1u << 20), 0, 32767, (1u << 4) | (1u << 20) | 0x2000000},
        {0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        // Written straight into the global snapshot without a new tick_snapshot(): the readers
        // look at the live buttons and axes.
        g_pad_snapshot.buttons[0] = r.buttons;
        g_pad_snapshot.axes[0][4] = r.left;
        g_pad_snapshot.axes[0][5] = r.right;
        EXPECT_EQ(video_pad_buttons(), r.bits) << std::hex << r.buttons;
        EXPECT_EQ(video_pad_any_button(), r.buttons != 0);
    }
    // Filled with 9, a value no stick can give, so an entry left unwritten would show.
    float sticks[4] = {9, 9, 9, 9};
    g_pad_snapshot.axes[0][0] = 32767;
    g_pad_snapshot.axes[0][1] = -32767;
    g_pad_snapshot.axes[0][2] = 0;
    g_pad_snapshot.axes[0][3] = 32767;
    ASSERT_TRUE(video_pad_sticks(sticks));
    // The sticks are scaled by 32767 and their y is flipped, because SDL's y grows downwards and
    // here up is positive: -32767 becomes 1 and 32767 becomes -1.
    EXPECT_FLOAT_EQ(sticks[0], 1);
    EXPECT_FLOAT_EQ(sticks[1], 1);
    EXPECT_FLOAT_EQ(sticks[2], 0);
    EXPECT_FLOAT_EQ(sticks[3], -1);
    // The slot emptied since the tick's copy: nothing written.
    g_pad_snapshot.id[0] = -1;
    float untouched[4] = {5, 5, 5, 5};
    EXPECT_FALSE(video_pad_sticks(untouched));
    EXPECT_EQ(untouched[0], 5);
    EXPECT_EQ(video_pad_buttons(), 0u);
}

TEST_F(TickInput, AJoystickOfOneToSixAxesGivesTheSticksOfItsTable) {
    // Axis i holds (i + 1) * 100, so each expected number names the axis it came from, negated for
    // y. With four or five axes the right stick is axes 2 and 3 (300, 400); with six it moves to 3
    // and 4 (400, 500).
    struct Row {
        int axes;
        int32_t lx, ly, rx, ry;
    } rows[] = {
        {1, 100, 0, 0, 0},          {2, 100, -200, 0, 0},     {3, 100, -200, 300, 0},
        {4, 100, -200, 300, -400},  {5, 100, -200, 300, -400}, {6, 100, -200, 400, -500},
    };
    for (const Row &r : rows) {
        reset_all();
        g_pad_snapshot = PadSnapshot{{-1, -1, -1, -1}, {}, {}, {}, 42, r.axes, {100, 200, 300, 400, 500, 600}};
        tick_snapshot();
        // Both sticks start at 1, so an axis the joystick lacks has to be written as 0 and cannot
        // pass by being left alone.
        input_set_left_stick(1, 1);
        input_set_right_stick(1, 1);
        video_apply_sticks();
        InputState s = touch();
        EXPECT_EQ(s.left_x, r.lx) << r.axes;
        EXPECT_EQ(s.left_y, r.ly) << r.axes;
        EXPECT_EQ(s.right_x, r.rx) << r.axes;
        EXPECT_EQ(s.right_y, r.ry) << r.axes;
    }
    // -32768 negated is 32768, not a wrapped -32768.
    reset_all();
    g_pad_snapshot = PadSnapshot{{-1, -1, -1, -1}, {}, {}, {}, 42, 2, {0, -32768}};
    tick_snapshot();
    video_apply_sticks();
    EXPECT_EQ(touch().left_y, 32768);
}

TEST_F(TickInput, TheActiveRoleGoesToAButtonNotToDrift) {
    controllers(7, 8);
    // The first pad found becomes the active one and picks the icons once, by its type 3; the
    // second pad causes no pick of its own.
    EXPECT_EQ(Fake::picks(), (std::vector<std::string>{"1 3"}));
    EXPECT_TRUE(video_pad_connected());
    // One axis just under the limit and one exactly on it in the other direction. Neither is
    // beyond 16000, so a drifting stick cannot take the role.
    axis(8, SDL_CONTROLLER_AXIS_LEFTX, 15999);
    axis(8, SDL_CONTROLLER_AXIS_LEFTY, -16000);
    events();
    // active is a slot index and not a controller id: pad 7 sits in slot 0 and pad 8 in slot 1.
    EXPECT_EQ(video_input_state().active, 0);
    // Pressed and released within one tick: the press by itself moves the role, even though
    // nothing is held at the end.
    button(8, SDL_CONTROLLER_BUTTON_A, true);
    button(8, SDL_CONTROLLER_BUTTON_A, false);
    events();
    EXPECT_EQ(video_input_state().active, 1);
    // Beyond 16000 takes it back.
    axis(7, SDL_CONTROLLER_AXIS_RIGHTX, 16001);
    events();
    EXPECT_EQ(video_input_state().active, 0);
    // The active pad unplugged: the sticks and pad input go, the other takes over.
    input_pad_event(SDL_CONTROLLER_BUTTON_B, 1);
    EXPECT_NE(input_held_bits(), 0u);
    g_pad_snapshot.id[0] = -1;
    // The lost pad is noticed here, when the tick copies the snapshot, and no release event is
    // needed for the held bits to go.
    tick_snapshot();
    EXPECT_EQ(video_input_state().active, 1);
    EXPECT_EQ(input_held_bits(), 0u);
    // Both gone: keyboard icons.
    Fake::picks().clear();
    g_pad_snapshot.id[1] = -1;
    tick_snapshot();
    // Only the last change is left in the list, since it was cleared while pad 8 was still
    // connected.
    EXPECT_EQ(Fake::picks(), (std::vector<std::string>{"0 0"}));
    EXPECT_FALSE(video_pad_connected());
}

// Unplugged with a trigger pulled: the game lets go of ZL, and the next
// controller's first pull is a press again.
TEST_F(TickInput, APadUnpluggedWithATriggerPulledLetsGoOfIt) {
    // With 0, Select neither opens the overlay nor steps the layout, so it cannot mix into a test
    // about something else.
    g_video_settings.select_layout.store(0);
    controllers(7);
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000);
    events();
    ASSERT_EQ(zl_zr().first, 1);
    g_pad_snapshot.id[0] = -1;
    tick_snapshot();
    EXPECT_EQ(zl_zr().first, 0);
    EXPECT_EQ(input_any_held(), 0);
    // The new pad lands in the same slot under another id. If the slot still remembered its
    // trigger as pulled, the 30000 below would be no new press and ZL would stay 0.
    controllers(9);
    axis(9, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000);
    events();
    EXPECT_EQ(zl_zr().first, 1);
}

// ---- Combos ----

// Quick save is Back (4) + right shoulder (10), quick load Back + left shoulder (9).
TEST_F(TickInput, ACombosFiresOnceOnTheCompletingPressInEveryOrder) {
    g_video_settings.select_layout.store(0);
    const std::vector<int> buttons = {4, 10, 0};
    // Combo 0 is quick save and combo 1 quick load; the mask has one bit for each button number.
    input_set_combo(0, (1u << 4) | (1u << 10) | (1u << 0));
    std::vector<int> order = buttons;
    // next_permutation ends once it reaches the last order, so it visits all of them only when
    // started from the sorted one: here 3! = 6 orders of 0, 4 and 10.
    std::sort(order.begin(), order.end());
    do {
        // The combo was set before the loop and has to survive this reset.
        reset_all();
        controllers();
        std::string out = kdtest::stderr_of([&] {
            for (size_t i = 0; i < order.size(); ++i) {
                button(7, order[i], true);
                // One tick for each press, so that the check below sees the count stay 0 for the
                // first two buttons and become 1 on the third.
                events();
                EXPECT_EQ(Fake::saves(), i + 1 == order.size() ? 1 : 0);
            }
        });
        EXPECT_EQ(out, "native: quick save (gamepad combo)\n");
        // The game lost the others and never saw the completing one.
        EXPECT_EQ(input_held_bits(), 0u) << order[0] << order[1] << order[2];
        // Held: nothing more; a release and a press again fire again.
        button(7, order[0], false);
        button(7, order[0], true);
        events();
        // One save from the loop above and one from the new press. The other two buttons were
        // never released, so they still count towards the combo although the game has lost them.
        EXPECT_EQ(Fake::saves(), 2);
        EXPECT_EQ(Fake::loads(), 0);
    } while (std::next_permutation(order.begin(), order.end()));
    // The bindings are global, so the default combos are put back for the tests that rely on them.
    input_bindings_test_reset();
}

TEST_F(TickInput, NoComboFiresWhileTheOverlayIsOpenACaptureRunsInTheLauncherOrWithInputOff) {
    g_video_settings.select_layout.store(0);
    for (int why = 0; why < 4; ++why) {
        reset_all();
        controllers();
        if (why == 0)
            overlay_test_set_open(1);
        if (why == 1)
            overlay_test_set_capture(1);
        if (why == 2)
            overlay_test_set_launcher(true);
        if (why == 3)
            g_game_start.input_off = true;
        // Back and the left shoulder are the default quick load, so each round would fire if its
        // reason did not hold it back.
        button(7, 4, true);
        button(7, 9, true);
        events();
        EXPECT_EQ(Fake::saves() + Fake::loads(), 0) << why;
        // Put back by hand in each round, because reset_all does not assign it.
        g_game_start.input_off = false;
    }
    // Nothing fired meanwhile: once it is back, the next completing press fires.
    overlay_test_set_launcher(false);
    // Back (4) is still down from the last round, which ran with input off. One new press of the
    // shoulder is therefore enough, which shows that held buttons are followed even while no combo
    // may fire.
    button(7, 9, false);
    button(7, 9, true);
    events();
    EXPECT_EQ(Fake::loads(), 1);
}

TEST_F(TickInput, SelectInAComboSavesWithoutTheOverlayAndAloneOpensItOnRelease) {
    // Back belongs to both default combos, so its press may be the start of one and cannot open
    // the overlay yet. The choice falls on its release, and a combo that fired in between cancels
    // it.
    g_video_settings.select_layout.store(2);
    controllers();
    button(7, 4, true); // Back is Select
    events();
    EXPECT_TRUE(overlay_test_input_calls().empty() ||
                with_prefix(overlay_test_input_calls(), "overlay_toggle").empty());
    button(7, 10, true);
    events();
    EXPECT_EQ(Fake::saves(), 1);
    // The shoulder goes first, so Back is released last and alone, the case closest to a plain
    // Select click.
    button(7, 10, false);
    button(7, 4, false);
    events();
    EXPECT_TRUE(with_prefix(overlay_test_input_calls(), "overlay_toggle").empty());
    EXPECT_EQ(overlay_is_open(), 0);

    button(7, 4, true);
    events();
    EXPECT_EQ(overlay_is_open(), 0);
    button(7, 4, false);
    events();
    EXPECT_EQ(with_prefix(overlay_test_input_calls(), "overlay_toggle").size(), 1u);
    EXPECT_EQ(overlay_is_open(), 1);
}

TEST_F(TickInput, TriggerCombosGoThroughTheHysteresis) {
    g_video_settings.select_layout.store(0);
    // Quick load becomes both triggers together, with no button in it.
    input_set_combo(1, 0x1000000 | 0x2000000);
    controllers();
    // Threshold 16383; released below 60 % of it (9829).
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000);
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    events();
    EXPECT_EQ(Fake::loads(), 1);
    // Dipping under the threshold but above the release point is no release.
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 12000);
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    events();
    EXPECT_EQ(Fake::loads(), 1);
    // 5000 is below 9829 and so a real release. The next 20000 is a new press, and with the left
    // trigger still at 20000 it completes the combo again.
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 5000);
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    events();
    EXPECT_EQ(Fake::loads(), 2);

    // A trigger the game took as ZL before the combo completed is let go.
    reset_all();
    controllers();
    input_set_combo(0, (1u << 9) | 0x1000000);
    // The trigger comes first and in a tick of its own, so the game already holds ZL when the
    // shoulder completes the combo. Without an explicit release ZL would stay held.
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000);
    events();
    float x = 0, y = 0;
    int32_t zl = 0, zr = 0;
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zl, 1);
    button(7, 9, true);
    events();
    EXPECT_EQ(Fake::saves(), 1);
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zl, 0);
    EXPECT_EQ(input_any_held(), 0);
    input_bindings_test_reset();
}

// A held trigger keeps sending its pressure: the one that completed a combo,
// and the others of it, stay from the game until they are let go.
TEST_F(TickInput, TriggersOfAFiredComboStayFromTheGameWhileHeld) {
    g_video_settings.select_layout.store(0);
    input_set_combo(1, 0x1000000 | 0x2000000);
    controllers();
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000);
    events();
    // The left one reaches the game before the combo is whole: the report
    // between the two presses holds it.
    EXPECT_EQ(zl_zr(), std::make_pair(1, 0));
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    events();
    ASSERT_EQ(Fake::loads(), 1);
    // Taken after the combo fired, so a press the left trigger had already logged counts in the
    // baseline and only later ones would raise it.
    const size_t presses = with_prefix(kd_test_input_calls(), "kd_trigger_press").size();
    // The pressure wanders, dipping under the press point and back.
    for (int v : {21000, 15000, 26000}) {
        // 15000 is under the press point of 16383 but above the release point of 9829, so the way
        // back up to 26000 is no new press and the triggers stay with the combo.
        axis(7, SDL_CONTROLLER_AXIS_TRIGGERLEFT, v);
        axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, v);
        events();
    }
    EXPECT_EQ(zl_zr(), std::make_pair(0, 0));
    EXPECT_EQ(with_prefix(kd_test_input_calls(), "kd_trigger_press").size(), presses);
    EXPECT_EQ(Fake::loads(), 1);
    // Let go, a trigger alone reaches the game again.
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
    events();
    axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    events();
    EXPECT_EQ(zl_zr().second, 1);
    const auto after = with_prefix(kd_test_input_calls(), "kd_trigger_press");
    ASSERT_EQ(after.size(), presses + 1);
    EXPECT_EQ(after.back(), "kd_trigger_press 1");
    input_bindings_test_reset();
}

// ---- Controller routing ----

TEST_F(TickInput, SelectRoutesByTheSelectLayoutSetting) {
    // Backspace is Select in the second game's keys; Back (4) on the pad;
    // the plain joystick's button 6.
    struct Row {
        // mode is the select_layout value: 2 opens the settings, 1 steps the layout, 0 does
        // nothing. The same mode 1 steps the layout for a pad or a joystick but not for the key.
        const char *what;
        int mode;
        int source; // 0 key, 1 pad, 2 joystick
        int wants_text;
        int toggles, cycles;
    } rows[] = {
        {"key, settings", 2, 0, 0, 1, 0},
        {"key, settings, a text field has the focus", 2, 0, 1, 0, 0},
        {"key, cycle", 1, 0, 0, 0, 0},
        {"pad, settings", 2, 1, 0, 1, 0},
        {"pad, cycle", 1, 1, 0, 0, 1},
        {"pad, off", 0, 1, 0, 0, 0},
        {"joystick, settings", 2, 2, 0, 1, 0},
        {"joystick, cycle", 1, 2, 0, 0, 1},
        {"joystick, off", 0, 2, 0, 0, 0},
    };
    // Kept and put back at the end, since the layout is a global setting and the F9 test depends
    // on where it starts.
    const int layout = g_video_settings.layout.load();
    for (const Row &r : rows) {
        reset_all();
        g_video_settings.select_layout.store(r.mode);
        g_video_settings.layout.store(kLayoutStacked);
        // Select alone, in neither combo, acts on its press.
        input_set_combo(0, (1u << 9) | (1u << 10));
        input_set_combo(1, 0);
        if (r.wants_text) {
            // A text field can have the focus only in an open overlay, so both are set. Backspace
            // then belongs to the text and must not close it.
            overlay_test_set_open(1);
            overlay_test_set_wants_text(1);
        }
        // The controller and the plain joystick are both connected in every row, so it is the
        // event's own id, 7 or 42, that decides the route.
        g_pad_snapshot = PadSnapshot{{7, -1, -1, -1}, {3, 0, 0, 0}, {}, {}, 42, 2, {}};
        tick_snapshot();
        std::string out = kdtest::stderr_of([&] {
            if (r.source == 0) {
                key(SDLK_BACKSPACE, true);
                key(SDLK_BACKSPACE, false);
            } else if (r.source == 1) {
                button(7, 4, true);
                button(7, 4, false);
            } else {
                SDL_Event e{};
                e.type = SDL_JOYBUTTONDOWN;
                e.jbutton.which = 42;
                e.jbutton.button = 6;
                SDL_PushEvent(&e);
                // SDL_PushEvent copies the event into the queue, so the same variable can be
                // changed and pushed again.
                e.type = SDL_JOYBUTTONUP;
                SDL_PushEvent(&e);
            }
            events();
        });
        EXPECT_EQ(static_cast<int>(with_prefix(overlay_test_input_calls(), "overlay_toggle").size()), r.toggles)
            << r.what;
        // One step from the stacked layout is the side layout, so a second step by mistake would
        // also be seen here.
        EXPECT_EQ(g_video_settings.layout.load(), r.cycles ? kLayoutSide : kLayoutStacked) << r.what;
        EXPECT_EQ(kdtest::count_of(out, "trv: layout side"), r.cycles) << r.what;
    }
    g_video_settings.layout.store(layout);
    input_bindings_test_reset();
}

TEST_F(TickInput, InputOffKeepsControllerEventsFromTheGame) {
    g_video_settings.select_layout.store(0);
    controllers();
    g_game_start.input_off = true;
    button(7, SDL_CONTROLLER_BUTTON_A, true);
    axis(7, SDL_CONTROLLER_AXIS_LEFTX, 30000);
    events();
    EXPECT_EQ(input_held_bits(), 0u);
    EXPECT_EQ(touch().left_x, 0);
    g_game_start.input_off = false;
    // Events that came while input was off were dropped and not kept for later, so both have to be
    // sent again before the game gets them.
    button(7, SDL_CONTROLLER_BUTTON_A, true);
    axis(7, SDL_CONTROLLER_AXIS_LEFTX, 30000);
    events();
    EXPECT_EQ(input_held_bits() & 0x2u, 0x2u); // pad A is the 3DS B
    EXPECT_EQ(touch().left_x, 30000);
}

TEST_F(TickInput, TheRightStickClickIsTheTouchKeyOnlyWhenShortAndStill) {
    g_video_settings.select_layout.store(0);
    kd_first_game.store(1);
    controllers();
    struct Row {
        // held is in seconds, and 0.4 itself is already too long. The tilts are 12000 before the
        // press and -11001 between press and release; either one spoils the click, on whichever
        // axis and in whichever direction.
        double held;
        int tilt_before, tilt_during;
        const char *line;
    } rows[] = {
        {0.1, 0, 0, nullptr},
        {0.4, 0, 0, "held 0.4 s or more"},
        {0.1, 12000, 0, "the stick tilted meanwhile"},
        {0.1, 0, -11001, "the stick tilted meanwhile"},
    };
    for (const Row &r : rows) {
        // Only the game's call log is cleared between the rows. A full reset_all is not used here,
        // and the count of written lines runs on into the limit check below.
        kd_test_input_reset();
        axis(7, SDL_CONTROLLER_AXIS_RIGHTX, r.tilt_before);
        button(7, SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
        // The press has to be handled before the clock moves on, because the hold is measured
        // between the two ticks.
        events();
        if (r.tilt_during) {
            axis(7, SDL_CONTROLLER_AXIS_RIGHTY, r.tilt_during);
            // Back at the centre before the release, so the tilt has to be remembered from the
            // time in between; a look at the stick on release would miss it.
            axis(7, SDL_CONTROLLER_AXIS_RIGHTY, 0);
        }
        Fake::now() += r.held;
        button(7, SDL_CONTROLLER_BUTTON_RIGHTSTICK, false);
        std::string out = kdtest::stderr_of([] { events(); });
        // Centred again, so that this row's tilt does not count as the next row's tilt before the
        // press.
        axis(7, SDL_CONTROLLER_AXIS_RIGHTX, 0);
        events();
        if (!r.line) {
            EXPECT_EQ(kd_test_input_calls(), (std::vector<std::string>{"kd_touch_toggle"}));
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(with_prefix(kd_test_input_calls(), "kd_touch_toggle").empty()) << r.line;
            EXPECT_EQ(out, std::string("input: the right stick's click left out (") + r.line +
                               "): not a click of it, such as a trackpad's press while the finger moves\n");
        }
    }
    // Ten lines at most.
    std::string out = kdtest::stderr_of([&] {
        // Each click lasts a full second and would write a line. The limit of ten counts the three
        // rows above, so 10 - 3 = 7 of these twelve are written.
        for (int i = 0; i < 12; ++i) {
            button(7, SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
            events();
            Fake::now() += 1;
            button(7, SDL_CONTROLLER_BUTTON_RIGHTSTICK, false);
            events();
        }
    });
    EXPECT_EQ(kdtest::count_of(out, "left out"), 7); // three were written above
}

TEST_F(TickInput, PlainJoystickButtonsAboveSevenAndAxesFromSixAreIgnored) {
    g_video_settings.select_layout.store(0);
    g_pad_snapshot = PadSnapshot{{-1, -1, -1, -1}, {}, {}, {}, 42, 8, {}};
    tick_snapshot();
    SDL_Event e{};
    e.type = SDL_JOYBUTTONDOWN;
    e.jbutton.which = 42;
    e.jbutton.button = 8;
    SDL_PushEvent(&e);
    // Pushed after button 8 in the same tick, which shows that the dropped button does not stop
    // the ones behind it.
    e.jbutton.button = 0;
    SDL_PushEvent(&e);
    SDL_Event a{};
    a.type = SDL_JOYAXISMOTION;
    a.jaxis.which = 42;
    a.jaxis.axis = 6;
    a.jaxis.value = 30000;
    SDL_PushEvent(&a);
    events();
    // Button 0 goes through the fixed table (to B); 8 is dropped.
    EXPECT_EQ(input_held_bits(), 0x2u);
    // The record has six entries, 0 to 5, so axis 6 would be one past its end. None of the six may
    // have taken the 30000 either.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(video_input_state().joystick_axes[i], 0);
}

TEST_F(TickInput, AQuitEventEndsTheTickAndTheRestStaysQueued) {
    key(SDLK_F5, true);
    SDL_Event q{};
    q.type = SDL_QUIT;
    SDL_PushEvent(&q);
    // Queued behind the quit event. The first tick returns 0 before it gets here, and the second
    // finds it and loads.
    key(SDLK_F8, true);
    EXPECT_EQ(events(), 0);
    EXPECT_EQ(Fake::saves(), 1);
    EXPECT_EQ(Fake::loads(), 0);
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(Fake::loads(), 1);
}

// ---- Mouse ----

TEST_F(TickInput, MouseRoutingRows) {
    kd_first_game.store(1);
    // tx and ty are the click less the bottom rectangle's corner (40, 240): 100, 300 gives 60, 60,
    // and 359, 479 gives 319, 239, the last touch point. fire is read from hold_y.
    struct Row {
        const char *what;
        int stereo, in_play;
        int x, y;
        int touch_down;
        int32_t tx, ty;
        int fire;
    } rows[] = {
        {"a click in the bottom rectangle touches", 0, 0, 100, 300, 1, 60, 60, 0},
        {"the bottom rectangle's last pixel", 0, 0, 359, 479, 1, 319, 239, 0},
        {"a click in the top rectangle out of play is no touch", 0, 0, 100, 100, 0, 0, 0, 0},
        {"a click in the top rectangle in play fires", 0, 1, 100, 100, 0, 0, 0, 1},
        {"a click in the bottom rectangle in play still touches", 0, 1, 100, 300, 1, 60, 60, 0},
        {"the right eye's half maps like the left (full width)", 2, 0, 500, 300, 1, 60, 60, 0},
        {"the right eye's half maps like the left (half width)", 1, 0, 450, 300, 1, 60, 60, 0},
    };
    for (const Row &r : rows) {
        reset_all();
        // The touch and the mouse aim of the row before are cleared by hand, so that a row that
        // expects neither cannot fail on something left over.
        input_touch(0, 0, 0);
        input_set_mouse_aim(0, 0, 1, 0);
        KdInputAnswers k;
        k.in_play = r.in_play;
        kd_test_set_input(k);
        TickGeometry g = stacked();
        g.stereo_mode = r.stereo;
        if (r.stereo) {
            // The event range is now twice the window's 400, so x from 400 on is the right eye. In
            // full width 500 - 400 = 100; in half width 450 - 400 = 50, doubled to 100. Both then
            // touch at 100 - 40 = 60.
            g.sdl_width = 800;
        }
        click(r.x, r.y, true);
        // The events come first and video_tick_mouse follows in the same tick; touch and fire are
        // read only after both have run.
        events(g);
        video_tick_mouse(g);
        InputState s = touch();
        EXPECT_EQ(s.touch_down, r.touch_down) << r.what;
        if (r.touch_down) {
            EXPECT_EQ(s.touch_x, r.tx) << r.what;
            EXPECT_EQ(s.touch_y, r.ty) << r.what;
            EXPECT_EQ(video_touch_clicked(), 1) << r.what;
        }
        EXPECT_EQ(s.hold_y, r.fire) << r.what;
        click(r.x, r.y, false);
        events(g);
        video_tick_mouse(g);
        EXPECT_EQ(touch().touch_down, 0) << r.what;
        EXPECT_EQ(touch().hold_y, 0) << r.what;
    }
}

TEST_F(TickInput, TouchPointsAreTruncatedAndAHiddenBottomReleases) {
    kd_first_game.store(1);
    TickGeometry g = stacked();
    // Twice the size of the 320 x 240 touch screen, so odd offsets fall between two points: 11 -
    // 10 = 1 is 0.5 and becomes 0, 649 - 10 = 639 is 319.5 and becomes 319, which stays in range.
    g.bottom = {10, 20, 640, 480, 1};
    struct Row {
        int x, y;
        int32_t tx, ty;
    } rows[] = {{11, 21, 0, 0}, {12, 22, 1, 1}, {649, 499, 319, 239}, {331, 261, 160, 120}};
    for (const Row &r : rows) {
        // No release between the rows: a further press while touching moves the point.
        click(r.x, r.y, true);
        events(g);
        InputState s = touch();
        EXPECT_EQ(s.touch_down, 1) << r.x;
        EXPECT_EQ(s.touch_x, r.tx) << r.x;
        EXPECT_EQ(s.touch_y, r.ty) << r.y;
    }
    // A drag with the left button held keeps touching; a hidden rectangle lets go.
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    m.motion.x = 171;
    m.motion.y = 261;
    // The mask says that the left button is down during the motion, which makes it a drag. (171 -
    // 10) / 2 is 80.5, cut to 80.
    m.motion.state = SDL_BUTTON_LMASK;
    SDL_PushEvent(&m);
    events(g);
    EXPECT_EQ(touch().touch_x, 80);
    // The pointer is still at the same place with the button down; only the rectangle is gone, and
    // that alone has to end the touch.
    g.bottom.shown = 0;
    SDL_PushEvent(&m);
    events(g);
    EXPECT_EQ(touch().touch_down, 0);
}

TEST_F(TickInput, TheSingleLayoutAsksTheGameForTheTouchPoint) {
    kd_first_game.store(1);
    KdInputAnswers k;
    // x, y, width and height in the window. The click at 680, 60 is 80 of 160 across and 60 of 120
    // down, the middle, so it touches at 160, 120.
    k.single_bottom[0] = 600;
    k.single_bottom[1] = 0;
    k.single_bottom[2] = 160;
    k.single_bottom[3] = 120;
    kd_test_set_input(k);
    TickGeometry g = stacked();
    g.layout = kLayoutSingle;
    // The window's bottom rectangle lies elsewhere: only the game's answer
    // maps this point.
    g.bottom = {0, 240, 400, 240, 1};
    click(680, 60, true);
    events(g);
    EXPECT_EQ(touch().touch_down, 1);
    EXPECT_EQ(touch().touch_x, 160);
    EXPECT_EQ(touch().touch_y, 120);
}

TEST_F(TickInput, TheFirstGamesAimFollowsThePointerBeyondThreePixels) {
    kd_first_game.store(1);
    KdInputAnswers k;
    k.in_play = 1;
    k.aim_ok = 1; // Kaeda at the view's centre
    kd_test_set_input(k);
    TickGeometry g = stacked();
    click(300, 120, true, SDL_BUTTON_RIGHT); // 100 px right of 200,120
    events(g);
    // events() takes in where the pointer is, and this call works out the aim from it, so the aim
    // is read only after both.
    video_tick_mouse(g);
    InputState s = touch();
    EXPECT_EQ(s.aim, 1);
    EXPECT_FLOAT_EQ(s.aim_x, 1);
    EXPECT_FLOAT_EQ(s.aim_y, 0);
    // 2 px from the point: the direction stays.
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    // Straight above the aim point 200, 120 and 2 px away. A new direction would be 0, 1, so an
    // aim_x of 1 shows that the old one was kept.
    m.motion.x = 200;
    m.motion.y = 118;
    SDL_PushEvent(&m);
    events(g);
    video_tick_mouse(g);
    EXPECT_FLOAT_EQ(touch().aim_x, 1);
    // Above the point: up is positive.
    m.motion.y = 20;
    SDL_PushEvent(&m);
    events(g);
    video_tick_mouse(g);
    EXPECT_FLOAT_EQ(touch().aim_x, 0);
    EXPECT_FLOAT_EQ(touch().aim_y, 1);
    // Out of play the marks go.
    k.in_play = 0;
    kd_test_set_input(k);
    // No event came in between: the mouse tick asks the game by itself and drops the aim, although
    // the right button was never released.
    video_tick_mouse(g);
    EXPECT_EQ(touch().aim, 0);
}

TEST_F(TickInput, WheelStepsOfBothGames) {
    // Second game: 0.4 three times is one tap on the third, then the sum restarts.
    YbInputAnswers y;
    y.may_aim = 1;
    yb_test_set_input(y);
    // The sum goes 0.4, 0.8, 1.2, so the third event passes a whole step and taps once.
    for (int i = 0; i < 3; ++i) {
        wheel(0.4f);
        events();
        EXPECT_EQ(touch().tap_count, i == 2 ? 1 : 0) << i;
    }
    EXPECT_EQ(touch().taps[0], kSlotX); // wheel up is unbound: X
    // The 0.2 beyond the step is dropped and not carried into the next one.
    EXPECT_EQ(video_input_state().wheel_sum, 0.0f);
    y.may_aim = 0;
    yb_test_set_input(y);
    wheel(0.8f);
    // While the game does not let the player aim, wheel movement is not gathered, so 0.8 cannot
    // turn into a tap later.
    events();
    EXPECT_EQ(video_input_state().wheel_sum, 0.0f);

    // First game: one choice press per whole step, at most every 0.2 s.
    kd_first_game.store(1);
    // Traced in time: the step down presses 1 at once. The step up 0.125 s later is inside the 0.2
    // s and is lost. At 0.25 s two halves make one step up, which presses 2.
    wheel(-1);
    events();
    Fake::now() += 0.125;
    wheel(1);
    events();
    Fake::now() += 0.125;
    wheel(0.5f);
    wheel(0.5f);
    events();
    EXPECT_EQ(with_prefix(kd_test_input_calls(), "kd_trigger_press"),
              (std::vector<std::string>{"kd_trigger_press 1", "kd_trigger_press 2"}));
}

TEST_F(TickInput, AClickWhileANoticeWaitsPressesAOnce) {
    YbInputAnswers y;
    // SetUp leaves the second game selected, so it is this answer that the click is checked
    // against.
    y.notice_waiting = 1;
    yb_test_set_input(y);
    click(100, 100, true);
    events();
    EXPECT_EQ(touch().tap_count, 1);
    EXPECT_EQ(touch().taps[0], kSlotA);
    EXPECT_EQ(touch().touch_down, 0);
}

TEST_F(TickInput, TheSecondGamesCursorComesBackAfterTwelvePixels) {
    g_mouse_capture.hidden_by_motion = 1;
    // A second ago, well beyond the 0.2 s in which motion is ignored, so the movements below
    // count.
    g_mouse_capture.last_capture_change = Fake::now() - 1;
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    // The distance is the sum of both axes without their signs: 5 + 5 = 10 is not enough, and the
    // 3 after it makes 13. Opposite signs must not cancel out.
    m.motion.xrel = 5;
    m.motion.yrel = -5;
    SDL_PushEvent(&m);
    events();
    EXPECT_EQ(g_mouse_capture.hidden_by_motion, 1);
    m.motion.xrel = 3;
    m.motion.yrel = 0;
    SDL_PushEvent(&m);
    events();
    EXPECT_EQ(g_mouse_capture.hidden_by_motion, 0);
    // Within 0.2 s of a capture change the motion does not count.
    g_mouse_capture.hidden_pad_used = 1;
    // The sum starts at 0 again, so the 13 px from above cannot help here; the 50 px below would
    // be enough if they counted.
    g_mouse_capture.motion_since_hidden = 0;
    g_mouse_capture.last_capture_change = Fake::now() - 0.1;
    m.motion.xrel = 50;
    SDL_PushEvent(&m);
    events();
    EXPECT_EQ(g_mouse_capture.hidden_pad_used, 1);
}

// ---- Keys ----

TEST_F(TickInput, FunctionKeysActOncePerPress) {
    // One real press and two repeats from the key being held, which must give a single save.
    key(SDLK_F5, true);
    key(SDLK_F5, true, true);
    key(SDLK_F5, true, true);
    key(SDLK_F5, false);
    key(SDLK_F8, true);
    key(SDLK_F8, false);
    events();
    EXPECT_EQ(Fake::saves(), 1);
    EXPECT_EQ(Fake::loads(), 1);

    // The line expected below names the side layout, which follows the stacked one, so this test
    // needs the stacked layout at its start. Tests that change the layout have to put it back for
    // that reason.
    const int layout = g_video_settings.layout.load();
    std::string out = kdtest::stderr_of([] {
        key(SDLK_F9, true);
        key(SDLK_F9, true, true);
        events();
    });
    EXPECT_EQ(out, "trv: layout side\n");
    // Seven layouts, numbered 0 to 6, with a step from the last back to the first. The repeat adds
    // no second step.
    EXPECT_EQ(g_video_settings.layout.load(), (layout + 1) % 7);
    g_video_settings.layout.store(layout);

    key(SDLK_F11, true);
    key(SDLK_F11, false);
    // Return with Alt does the same as F11, so the two presses switch full screen on and then off
    // again.
    key(SDLK_RETURN, true, false, KMOD_LALT);
    events();
    EXPECT_EQ(with_prefix(overlay_test_input_calls(), "overlay_set_fullscreen"),
              (std::vector<std::string>{"overlay_set_fullscreen 1", "overlay_set_fullscreen 0"}));
    EXPECT_EQ(video_fullscreen(), 0);

    // F1 toggles the overlay on presses only, and never reaches it as an event.
    overlay_test_input_reset();
    key(SDLK_F1, true);
    key(SDLK_F1, true, true);
    key(SDLK_F1, false);
    events();
    EXPECT_EQ(with_prefix(overlay_test_input_calls(), "overlay_toggle").size(), 1u);
    EXPECT_EQ(with_prefix(overlay_test_input_calls(), "overlay_input").size(), 0u);
}

TEST_F(TickInput, TheTouchCursorTakesKeysAndLetsReleasesThrough) {
    kd_first_game.store(1);
    key(SDLK_r, true); // X in the first game's keys
    events();
    EXPECT_EQ(input_held_bits(), 0x400u);
    KdInputAnswers k;
    k.cursor_on = 1;
    kd_test_set_input(k);
    key(SDLK_v, true); // Y: nothing
    // The key went down before the cursor came on, so its release still has to reach the game;
    // otherwise X would stay held for as long as the cursor is up.
    key(SDLK_r, false);
    key(SDLK_DOWN, true);
    // Repeats move the cursor again, so a held arrow travels, while the repeated Return below
    // gives no second press.
    key(SDLK_DOWN, true, true);
    key(SDLK_DOWN, true, true);
    key(SDLK_RETURN, true);
    key(SDLK_RETURN, true, true);
    key(SDLK_RETURN, false);
    key(SDLK_SPACE, true); // B switches it off
    events();
    EXPECT_EQ(input_held_bits(), 0u);
    EXPECT_EQ(kd_test_input_calls(),
              (std::vector<std::string>{"kd_touch_cursor_move 0 1", "kd_touch_cursor_move 0 1",
                                        "kd_touch_cursor_move 0 1", "kd_touch_cursor_press 1",
                                        "kd_touch_cursor_press 0", "kd_touch_cursor_off"}));
}

TEST_F(TickInput, LeftAltAloneTapsBOnlyWithTheMenusLayout) {
    struct Row {
        int menus;
        bool other_key;
        // Alt counts as B only when it goes down and up with no other key between; the third row
        // presses Q in the meantime and so uses it as a modifier.
        int taps;
    } rows[] = {{1, false, 1}, {0, false, 0}, {1, true, 0}};
    for (const Row &r : rows) {
        reset_all();
        input_clear();
        {
            // Kept in a scope of its own so that the lock is released before touch() takes it
            // again further down; locking it twice would hang.
            std::lock_guard<std::mutex> lock(input_lock());
            input_state().tap_count = 0;
        }
        Fake::menus_layout() = r.menus;
        key(SDLK_LALT, true);
        if (r.other_key)
            key(SDLK_q, true);
        key(SDLK_LALT, false);
        events();
        EXPECT_EQ(touch().tap_count, r.taps) << r.menus << r.other_key;
    }
}

TEST_F(TickInput, TheSecondGamesHudKeysWhileItJustChanged) {
    YbInputAnswers y;
    y.hud_just_changed = 1;
    yb_test_set_input(y);
    // M is unbound in the second game's keys; J is too.
    key(SDLK_m, true);
    // A held M asks for the map once, so the repeat adds no call. J asks for the log and also
    // holds L3 from its press to its release, which gives the calls 1 and 0.
    key(SDLK_m, true, true);
    key(SDLK_j, true);
    key(SDLK_j, false);
    events();
    EXPECT_EQ(yb_test_input_calls(), (std::vector<std::string>{"yb_hud_press_map", "yb_l3_held 1",
                                                               "yb_hud_press_log", "yb_l3_held 0"}));
}

// ---- Font ----

TEST(NoticeFont, ByteTwoHundredDrawsTheQuestionMark) {
    for (int s = 1; s <= 4; ++s) {
        // A glyph is 8 by 16 pixels times the scale, with one byte of ink for each pixel, so scale
        // 2 has 16 * 32 = 512 bytes.
        const size_t cell = static_cast<size_t>(8 * s) * static_cast<size_t>(16 * s);
        const uint8_t *q = video_font_glyph(s, '?');
        EXPECT_EQ(std::memcmp(video_font_glyph(s, 200), q, cell), 0) << s;
        EXPECT_EQ(std::memcmp(video_font_glyph(s, 10), q, cell), 0) << s;
        // Without this check the comparisons above would also pass if every character drew the
        // same picture.
        EXPECT_NE(std::memcmp(video_font_glyph(s, 'A'), q, cell), 0) << s;
        // The space is empty; 'L' has ink at its bottom left and none at its top right.
        const uint8_t *space = video_font_glyph(s, ' ');
        EXPECT_TRUE(std::all_of(space, space + cell, [](uint8_t v) { return v == 0; }));
        const uint8_t *l = video_font_glyph(s, 'L');
        const int w = 8 * s, h = 16 * s;
        int bottom_left = 0, top_right = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                if (j >= h / 2 && i < w / 2)
                    bottom_left += l[j * w + i];
                if (j < h * 3 / 8 && i >= w * 3 / 4)
                    top_right += l[j * w + i];
            }
        // More ink than 4 * s fully covered pixels, 1020 at scale 1. The sum allows soft edges,
        // where a test of single pixels would not.
        EXPECT_GT(bottom_left, 255 * s * 4) << s;
        EXPECT_EQ(top_right, 0) << s;
    }
    // Scales run from 1 to 4, and one outside them gives a null pointer, so a caller has to check
    // the scale or the result.
    EXPECT_EQ(video_font_glyph(0, 'A'), nullptr);
    EXPECT_EQ(video_font_glyph(5, 'A'), nullptr);
}

TEST(NoticeFont, TextBlendsTowardsWhiteAndIsClippedToTheImage) {
    const int W = 20, H = 20;
    std::vector<uint8_t> img(W * H * 4);
    // Four different values for a pixel, so channels in the wrong order would show, as would an
    // alpha that is overwritten instead of raised.
    for (size_t i = 0; i < img.size(); i += 4) {
        img[i] = 10;
        img[i + 1] = 100;
        img[i + 2] = 200;
        img[i + 3] = 40;
    }
    // "H\310" at (-3, 10): the 'H' is cut on the left and bottom, the second
    // cell draws '?' cut at the bottom.
    std::vector<uint8_t> out = img;
    // Octal 310 is 200, a byte without a glyph of its own. The 'H' loses its columns 0 to 2 and
    // fills x 0 to 4, the '?' fills x 5 to 12, and only 10 of the 16 rows fit above the bottom
    // edge.
    video_draw_text(out.data(), W, H, -3, 10, "H\310", 1);
    int changed = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t *o = &out[(y * W + x) * 4];
            int e = 0;
            if (y >= 10) {
                // Back from the image to the text: x + 3 undoes the start at -3, so 0 to 7 is the
                // first cell and 8 to 15 the second.
                const int gx = x + 3;
                if (gx < 8)
                    e = video_font_glyph(1, 'H')[(y - 10) * 8 + gx];
                else if (gx < 16)
                    e = video_font_glyph(1, '?')[(y - 10) * 8 + gx - 8];
            }
            // Ink e mixes the old colour towards 255 in whole numbers: e = 128 over 10 gives
            // (32640 + 1270) / 255 = 132. With e = 0 the pixel keeps its value, and alpha only
            // ever rises, to the larger of 40 and e.
            const int r = (e * 255 + 10 * (255 - e)) / 255, g = (e * 255 + 100 * (255 - e)) / 255,
                      b = (e * 255 + 200 * (255 - e)) / 255, a = std::max(40, e);
            ASSERT_EQ(o[0], r) << x << "," << y;
            ASSERT_EQ(o[1], g) << x << "," << y;
            ASSERT_EQ(o[2], b) << x << "," << y;
            ASSERT_EQ(o[3], a) << x << "," << y;
            changed += e > 0;
        }
    // The comparison above would also pass with empty glyphs, so some pixels must really have
    // changed.
    EXPECT_GT(changed, 10);
    // Wholly outside: nothing at all, and no write past the image.
    std::vector<uint8_t> same = img;
    // Outside on the right, above and on the left in turn. At scale 2 a cell is 32 rows high, so
    // from -40 it ends at -8, still above the image.
    video_draw_text(same.data(), W, H, 25, 0, "W", 2);
    video_draw_text(same.data(), W, H, 0, -40, "W", 2);
    video_draw_text(same.data(), W, H, -100, 0, "WW", 1);
    EXPECT_EQ(same, img);
}

// ---- Test switches ----

struct Switches : TickInput {
    void TearDown() override {
        // Before the base class's part, so that no switch of this test is still set when the next
        // one starts.
        env_switch_test_clear();
        TickInput::TearDown();
    }
    // Empties the queue, so each call gives just what was pushed since the last one.
    static std::vector<SDL_Event> queued() {
        std::vector<SDL_Event> out;
        SDL_Event e;
        while (SDL_PollEvent(&e))
            out.push_back(e);
        return out;
    }
};

TEST_F(Switches, TestMouseScriptPushesMotionsBeforeEachPressAndRelease) {
    // Each entry is seconds:x:y:action, where action 1 presses, 0 releases, 10 turns the wheel up
    // and 11 down. "bad" is no number, and the well-formed entry after it must never run.
    env_switch_test_override("TRV_TEST_MOUSE", "1:100:100:1,1.5:100:100:0,1.75:5:6:10,2:7:8:11,bad:1:1:1,3:1:1:1");
    // The first call sets the script's zero, so the entry for 1 s is due at 11.0 and not yet at
    // 10.99.
    video_test_mouse_step(10.0, 3);
    EXPECT_TRUE(queued().empty());
    video_test_mouse_step(10.99, 3);
    EXPECT_TRUE(queued().empty());
    video_test_mouse_step(11.0, 3);
    auto e = queued();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, SDL_MOUSEMOTION);
    EXPECT_EQ(e[0].motion.x, 100);
    // The motion before a press reports no button, and the one before the release (below) reports
    // the left one as held, as with a real mouse.
    EXPECT_EQ(e[0].motion.state, 0u);
    EXPECT_EQ(e[0].motion.windowID, 3u);
    EXPECT_EQ(e[1].type, SDL_MOUSEBUTTONDOWN);
    EXPECT_EQ(e[1].button.button, SDL_BUTTON_LEFT);
    EXPECT_EQ(e[1].button.clicks, 1);
    video_test_mouse_step(11.5, 3);
    e = queued();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, SDL_MOUSEMOTION);
    EXPECT_EQ(e[0].motion.state, SDL_BUTTON_LMASK);
    EXPECT_EQ(e[1].type, SDL_MOUSEBUTTONUP);
    EXPECT_EQ(e[1].button.y, 100);
    // Both wheel entries in one late tick; the bad entry stops the script for good.
    video_test_mouse_step(50, 3);
    e = queued();
    // The entries for 1.75 s and 2 s are both overdue, and each pushes a motion and a wheel event,
    // so the wheel events are at 1 and 3.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1].type, SDL_MOUSEWHEEL);
    EXPECT_EQ(e[1].wheel.y, 1);
    EXPECT_FLOAT_EQ(e[1].wheel.preciseY, 1.0f);
    EXPECT_EQ(e[3].wheel.y, -1);
    video_test_mouse_step(60, 3);
    EXPECT_TRUE(queued().empty());
}

TEST(TestSwitchText, StallRows) {
    // The text is start, interval and length of the hold. All three have to be there and the start
    // may not be negative; anything else, a null pointer included, leaves the switch off.
    struct Row {
        const char *text;
        int on;
    } rows[] = {{"0,2,100", 1}, {"5.5,1,20", 1}, {"-1,2,100", 0}, {"1,2", 0}, {"x", 0}, {"", 0}, {nullptr, 0}};
    for (const Row &r : rows)
        EXPECT_EQ(video_stall_parse(r.text).on, r.on) << (r.text ? r.text : "(unset)");
    // "0,2,100": at once, then every 2 s from the hold.
    StallSwitch s = video_stall_parse("0,2,100");
    // The switch itself keeps the next due time, and -1 means no hold. The first hold at 0.001
    // makes 2.001 the next, so 2.0 is just too early; after that 4.001 is due, which 4.0 misses
    // and 4.002 passes.
    EXPECT_EQ(video_stall_step(s, 0.001), 100);
    EXPECT_EQ(video_stall_step(s, 1.0), -1);
    EXPECT_EQ(video_stall_step(s, 2.0), -1);
    EXPECT_EQ(video_stall_step(s, 2.001), 100);
    EXPECT_EQ(video_stall_step(s, 4.0), -1);
    EXPECT_EQ(video_stall_step(s, 4.002), 100);
    StallSwitch later = video_stall_parse("5.5,1,20");
    EXPECT_EQ(video_stall_step(later, 5.4), -1);
    EXPECT_EQ(video_stall_step(later, 5.5), 20);
}

TEST_F(Switches, TheStallHoldsThroughTheSleepWithItsLine) {
    env_switch_test_override("TRV_TEST_STALL", "0,2,100");
    std::string out = kdtest::stderr_of([] {
        // Holds at once and sets the next one for 3.0, so the middle call at 2.0 writes no line
        // and does not sleep.
        video_test_stall_tick(1.0);
        video_test_stall_tick(2.0);
        video_test_stall_tick(3.0);
    });
    EXPECT_EQ(out, "test: the main thread held 100 ms\ntest: the main thread held 100 ms\n");
    EXPECT_EQ(Fake::sleeps(), (std::vector<double>{100, 100}));
}

TEST(TestSwitchText, SeqRows) {
    struct Row {
        // The text is start, count and step, with 30 and 1 for the ones left out. A step of 0 is
        // taken as 1, and a negative start switches it off.
        const char *text;
        int on, start, count, step;
    } rows[] = {
        {"10", 1, 10, 30, 1},  {"10,5,2", 1, 10, 5, 2}, {"10,5,1", 1, 10, 5, 1}, {"10,5,0", 1, 10, 5, 1},
        {"0,3", 1, 0, 3, 1},   {"-1,5", 0, 0, 0, 0},     {"abc", 0, 0, 0, 0},     {nullptr, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SeqSwitch s = video_seq_parse(r.text);
        EXPECT_EQ(s.on, r.on) << (r.text ? r.text : "(unset)");
        // When the switch is off, only that is checked; the zeros in those rows are placeholders.
        if (r.on) {
            EXPECT_EQ(s.start, r.start) << r.text;
            EXPECT_EQ(s.count, r.count) << r.text;
            EXPECT_EQ(s.step, r.step) << r.text;
        }
    }
    SeqSwitch s = video_seq_parse("10");
    std::vector<int64_t> due;
    for (int64_t t = 0; t < 100; ++t) {
        int64_t index = -1;
        if (video_seq_due(s, t, &index)) {
            // The index counts ticks from the start, so tick 10 is 0 and tick 39, the last of the
            // 30, is 29.
            EXPECT_EQ(index, t - 10);
            due.push_back(t);
        }
    }
    ASSERT_EQ(due.size(), 30u);
    EXPECT_EQ(due.front(), 10);
    EXPECT_EQ(due.back(), 39);
}

// A P6 reader written from the format: header, then rows of R, G, B.
bool read_p6(const std::string &path, int *w, int *h, std::vector<uint8_t> *rgb) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int max = 0;
    // The sizes may already be written when this returns false, so a caller uses them only after a
    // true result.
    if (!(f >> magic >> *w >> *h >> max) || magic != "P6" || max != 255)
        return false;
    // Takes exactly the one byte of white space after the header. Skipping white space with >>
    // would also swallow first pixels that happen to have such a value.
    f.get();
    rgb->assign(static_cast<size_t>(*w) * static_cast<size_t>(*h) * 3, 0);
    f.read(reinterpret_cast<char *>(rgb->data()), static_cast<std::streamsize>(rgb->size()));
    // Both ways of a wrong size count as failure: too few bytes, or anything left after the last
    // pixel.
    return f.gcount() == static_cast<std::streamsize>(rgb->size()) && f.peek() == EOF;
}

TEST_F(Switches, SeqWritesBothPicturesOfTheDueTicks) {
    kdtest::TempTree tree;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The pictures go into the current directory, so the test moves into a temporary one and back
    // at the end.
    ASSERT_EQ(chdir(tree.path().c_str()), 0);
    // The count is in ticks and not in pictures: 5 ticks from 10 are 10 to 14, and every second of
    // them gives 10, 12 and 14.
    env_switch_test_override("TRV_SEQ", "10,5,2");
    std::vector<uint8_t> top(400 * 240 * 4), bottom(320 * 240 * 4);
    for (int tick = 0; tick < 20; ++tick) {
        // An asymmetric picture that changes every tick.
        for (size_t i = 0; i < top.size(); ++i)
            top[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(tick) + i / 1600);
        for (size_t i = 0; i < bottom.size(); ++i)
            bottom[i] = static_cast<uint8_t>(i * 3 + static_cast<size_t>(tick) * 5 + i / 1280);
        video_tick_dumps(top.data(), bottom.data(), 0x18300000, 0x18346500);
        // File numbers are ticks from the start, so these three give 0000, 0002 and 0004. The
        // letter t or b names the screen, and the last argument pair of the call above appears in
        // hexadecimal.
        if (tick == 10 || tick == 12 || tick == 14) {
            char name[64];
            std::snprintf(name, sizeof name, "seq_%04d_t_18300000.ppm", tick - 10);
            int w = 0, h = 0;
            std::vector<uint8_t> rgb;
            ASSERT_TRUE(read_p6(tree.path() + "/" + name, &w, &h, &rgb)) << name;
            ASSERT_EQ(w, 400);
            ASSERT_EQ(h, 240);
            // The file has three bytes a pixel and the picture four, so alpha is left out of the
            // comparison.
            for (size_t p = 0; p < 400u * 240u; ++p)
                for (size_t c = 0; c < 3; ++c)
                    ASSERT_EQ(rgb[p * 3 + c], top[p * 4 + c]) << name << " pixel " << p;
            std::snprintf(name, sizeof name, "seq_%04d_b_18346500.ppm", tick - 10);
            ASSERT_TRUE(read_p6(tree.path() + "/" + name, &w, &h, &rgb)) << name;
            ASSERT_EQ(w, 320);
            for (size_t p = 0; p < 320u * 240u; ++p)
                for (size_t c = 0; c < 3; ++c)
                    ASSERT_EQ(rgb[p * 3 + c], bottom[p * 4 + c]) << name << " pixel " << p;
        }
    }
    for (const char *n : {"seq_0000_b_18346500.ppm", "seq_0002_t_18300000.ppm", "seq_0004_b_18346500.ppm"})
        EXPECT_TRUE(tree.exists(n)) << n;
    // An odd tick between two pictures, one past the count, and a .tmp name that must not be left
    // beside the finished file.
    for (const char *n : {"seq_0001_b_18346500.ppm", "seq_0006_t_18300000.ppm", "seq_0004_b_18346500.ppm.tmp"})
        EXPECT_FALSE(tree.exists(n)) << n;
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(Switches, TheTestPatternPaintsItsBandsIntoTheFirstFiftyColumns) {
    env_switch_test_override("TRV_TESTPATTERN", "1");
    // Filled with 77, a value no band uses, so bytes the pattern did not touch can be told from
    // painted ones.
    std::vector<uint8_t> top(400 * 240 * 4, 77), bottom(320 * 240 * 4, 77);
    video_tick_dumps(top.data(), bottom.data(), 0, 0);
    // Six bands of 40 rows fill the 240: y / 40 picks the colour, so row 39 is still the first and
    // row 40 the second.
    const uint8_t bands[6][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}, {0, 0, 255}, {255, 0, 255}};
    for (auto *pic : {&top, &bottom}) {
        const int w = pic == &top ? 400 : 320;
        for (int y = 0; y < 240; ++y) {
            const uint8_t *c = bands[y / 40];
            // The first and the last painted column. Column 50 is checked below to be untouched,
            // which pins the width at exactly 50 on both screens.
            for (int x : {0, 49}) {
                const uint8_t *p = &(*pic)[(static_cast<size_t>(y) * w + x) * 4];
                ASSERT_EQ(p[0], c[0]) << y;
                ASSERT_EQ(p[1], c[1]) << y;
                ASSERT_EQ(p[2], c[2]) << y;
                // Only the three colours are painted; alpha keeps what it was.
                ASSERT_EQ(p[3], 77) << y;
            }
            EXPECT_EQ((*pic)[(static_cast<size_t>(y) * w + 50) * 4], 77);
        }
    }
}

} // namespace
