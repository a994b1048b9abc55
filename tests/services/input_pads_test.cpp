// Controllers plugged in and out under SDL's dummy drivers with virtual
// joysticks, the published snapshot, the mouse capture rule, and the
// TRV_TEST_PAD, TRV_TEST_LOOK and TRV_TEST_PAD_SCAN switches.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "input_support.h"
#include "services/input_pads.h"
#include "services/input_pads_testing.h"

namespace {

// Googletest allows one stderr capture at a time, so work must not call this again.
std::string stderr_of(const std::function<void()> &work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// Each search starts one character after the last hit, so overlapping hits would count too.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// An environment variable set for the test's span and put back after.
struct ScopedEnv {
    std::string name, old;
    // Tells a variable that was unset from one that was set but empty; the destructor removes the
    // first and restores the second.
    bool had;
    ScopedEnv(const char *n, const char *value) : name(n) {
        const char *o = std::getenv(n);
        had = o != nullptr;
        // Copied before setenv(), which may invalidate the pointer that getenv() returned.
        old = o ? o : "";
        setenv(n, value, 1);
    }
    ~ScopedEnv() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// SDL's virtual joysticks carry the virtual bus type in their GUID.
const char *const kNoPath = "0000:0000, virtual, no gyro reported";

// SDL with video, joysticks and controllers on the dummy drivers, the input
// mapping with its fake clock; everything closed, detached and quit after.
struct Controllers : kdtest::InputFixture {
    // As members these are set when the fixture is built, before SetUp() starts SDL, and put back
    // after TearDown() has quit it. SDL reads the driver names during SDL_Init().
    ScopedEnv video{"SDL_VIDEODRIVER", "dummy"};
    ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};

    void SetUp() override {
        kdtest::InputFixture::SetUp();
        // Keeps SDL's event handling from updating the joysticks by itself, so values set on a
        // virtual device wait for the next scan.
        SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        input_pads_test_reset();
    }
    void TearDown() override {
        // Closes the pads first, while SDL and the devices still exist.
        input_pads_test_reset();
        // Counts down because detaching a device moves the ones after it to lower indices.
        for (int i = SDL_NumJoysticks() - 1; i >= 0; i--)
            if (SDL_JoystickIsVirtual(i))
                SDL_JoystickDetachVirtual(i);
        input_mouse_test_set_window(nullptr);
        SDL_Quit();
        SDL_ResetHints();
        // Undoes the switch that the no-input test turns on, which would otherwise stop the later
        // tests from opening pads.
        g_game_start.input_off = false;
        kdtest::InputFixture::TearDown();
    }

    // A virtual device; its instance id.
    SDL_JoystickID attach(const char *name, bool controller = true, int buttons = 21, int axes = 6, int hats = 0) {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = controller ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
        d.naxes = static_cast<Uint16>(axes);
        d.nbuttons = static_cast<Uint16>(buttons);
        d.nhats = static_cast<Uint16>(hats);
        if (controller) {
            // 21 bits for the default 21 buttons; the axis mask 0x3F does the same for the default
            // six axes.
            d.button_mask = 0x1FFFFF;
            d.axis_mask = 0x3F;
        }
        d.name = name;
        int index = SDL_JoystickAttachVirtualEx(&d);
        // Not an ASSERT, because those return without a value and this function has one to return.
        EXPECT_GE(index, 0) << SDL_GetError();
        return SDL_JoystickGetDeviceInstanceID(index);
    }
    // Looks the index up anew because earlier detaches may have moved it, and returns at once
    // since the loop's own indices are stale after the call.
    void detach(SDL_JoystickID id) {
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                SDL_JoystickDetachVirtual(i);
                return;
            }
        ADD_FAILURE() << "no device " << id;
    }
    // Runs one scan and hands back what it printed. An empty string therefore means that no device
    // was opened or removed, or that the scan had nothing to announce.
    std::string scan() {
        return stderr_of([] { input_pad_scan(); });
    }
    // The line printed for a virtual controller; plain joysticks get a different one with their
    // button, axis and hat counts.
    static std::string opened(const std::string &name) {
        return "trv: controller opened: " + name + " (virtual; " + kNoPath + ")\n";
    }
};

TEST_F(Controllers, FourOpenAndTheFifthWaitsUntilItIsPluggedInAgain) {
    std::vector<SDL_JoystickID> ids;
    for (const char *name : {"pad one", "pad two", "pad three", "pad four", "pad five"})
        ids.push_back(attach(name));
    // The first scan says what the start found, the fifth pad left out.
    EXPECT_EQ(scan(), opened("pad one") + opened("pad two") + opened("pad three") + opened("pad four") +
                          "input: 4 controllers found: pad one, pad two, pad three, pad four\n");
    // Slots fill in the order in which the pads were attached, and the joystick place stays at -1
    // beside them.
    for (int slot = 0; slot < 4; slot++) {
        EXPECT_EQ(g_pad_snapshot.id[slot], ids[slot]);
        EXPECT_EQ(g_pad_snapshot.type[slot], SDL_CONTROLLER_TYPE_VIRTUAL);
    }
    EXPECT_EQ(g_pad_snapshot.joystick_id, -1);

    // Frees slot 1 and leaves the others where they are: pads keep their slot when another one
    // goes.
    detach(ids[1]);
    EXPECT_EQ(scan(), "trv: controller removed: pad two\n");
    EXPECT_EQ(g_pad_snapshot.id[1], -1);
    // A free slot now, but the fifth was already seen.
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(g_pad_snapshot.id[1], -1);

    // The fifth pad was never opened, so its removal prints nothing.
    detach(ids[4]);
    EXPECT_EQ(scan(), "");
    // Plugged in again it has a new instance id, which makes it a new device to the scan. It takes
    // the free slot 1.
    SDL_JoystickID again = attach("pad five");
    EXPECT_EQ(scan(), opened("pad five"));
    EXPECT_EQ(g_pad_snapshot.id[1], again);
    EXPECT_EQ(g_pad_snapshot.id[0], ids[0]);
}

TEST_F(Controllers, APlainJoystickOnlyWhileNothingElseIsOpen) {
    SDL_JoystickID pad = attach("pad");
    scan();
    // Looked at while a controller is open, so it is passed over, and that decision stands after
    // the controller is gone. It has to be attached again to be considered.
    SDL_JoystickID stick = attach("stick", false, 8, 2, 1);
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(g_pad_snapshot.joystick_id, -1);
    detach(pad);
    EXPECT_EQ(scan(), "trv: controller removed: pad\n");
    EXPECT_EQ(g_pad_snapshot.joystick_id, -1);

    detach(stick);
    stick = attach("stick", false, 8, 2, 1);
    EXPECT_EQ(scan(), std::string("trv: controller opened: stick (joystick, 8 buttons, 2 axes, 1 hats; ") +
                          kNoPath + ")\n");
    EXPECT_EQ(g_pad_snapshot.joystick_id, stick);
    EXPECT_EQ(g_pad_snapshot.joystick_axis_count, 2);

    // A controller still opens beside it; a second joystick does not.
    attach("pad again");
    attach("stick two", false, 4, 3, 0);
    EXPECT_EQ(scan(), opened("pad again"));
    // The second joystick does not move up into the freed place, since it too was already seen.
    detach(stick);
    EXPECT_EQ(scan(), "trv: controller removed: stick\n");
    EXPECT_EQ(g_pad_snapshot.joystick_id, -1);
}

TEST_F(Controllers, TheSnapshotShowsButtonsAndAxes) {
    SDL_JoystickID id = attach("pad");
    SDL_Joystick *js = SDL_JoystickFromInstanceID(id);
    // SDL finds a joystick by instance id only after it has been opened, which the scan does. The
    // pointer must be fetched again after it.
    ASSERT_EQ(js, nullptr); // not open yet
    scan();
    js = SDL_JoystickFromInstanceID(id);
    ASSERT_NE(js, nullptr);
    for (int b : {0, 3, 11, 14})
        SDL_JoystickSetVirtualButton(js, b, 1);
    const int16_t axes[6] = {12345, -20000, 32767, -32768, 32767, -32768};
    for (int a = 0; a < 6; a++)
        SDL_JoystickSetVirtualAxis(js, a, axes[a]);
    // The values set above reach the snapshot with this second scan; the first one only opened the
    // pad.
    scan();
    // Bit n stands for SDL button n, so 0, 3, 11 and 14 make 0x4809.
    EXPECT_EQ(g_pad_snapshot.buttons[0], (1u << 0) | (1u << 3) | (1u << 11) | (1u << 14));
    // SDL gives the triggers 0..32767.
    const int16_t expect[6] = {12345, -20000, 32767, -32768, 32767, 0};
    for (int a = 0; a < 6; a++)
        EXPECT_EQ(g_pad_snapshot.axes[0][a], expect[a]) << "axis " << a;
    for (int slot = 1; slot < 4; slot++) {
        EXPECT_EQ(g_pad_snapshot.id[slot], -1);
        EXPECT_EQ(g_pad_snapshot.buttons[slot], 0u);
    }

    // The plain joystick's first six axes.
    detach(id);
    // The scan must see the controller gone before the stick is attached, or the stick would be
    // passed over.
    scan();
    SDL_JoystickID sid = attach("stick", false, 2, 8, 0);
    scan();
    SDL_Joystick *stick = SDL_JoystickFromInstanceID(sid);
    ASSERT_NE(stick, nullptr);
    for (int a = 0; a < 8; a++)
        SDL_JoystickSetVirtualAxis(stick, a, static_cast<Sint16>(1000 * (a + 1)));
    scan();
    // The count reports all eight axes, while values are checked for the six that the snapshot
    // carries.
    EXPECT_EQ(g_pad_snapshot.joystick_axis_count, 8);
    for (int a = 0; a < 6; a++)
        EXPECT_EQ(g_pad_snapshot.joystick_axes[a], 1000 * (a + 1));
}

TEST_F(Controllers, TheStartLineNamesWhatTheFirstScanOpenedOnce) {
    // A first scan that finds nothing uses up the start line as well, so the pad attached later
    // gets its opened line alone.
    EXPECT_EQ(scan(), "input: no controller found\n");
    SDL_JoystickID late = attach("late pad");
    EXPECT_EQ(scan(), opened("late pad")); // no second start line
    // Makes the next scan a first scan again, which brings the start line back.
    input_pads_test_reset();
    detach(late);
    attach("stick", false, 8, 2, 1);
    std::string out = scan();
    // Searched for and not compared whole, because the stick's opened line is in the output too.
    EXPECT_NE(out.find("input: 1 controller found: stick\n"), std::string::npos) << out;
}

TEST_F(Controllers, NoInputOpensNothing) {
    g_game_start.input_off = true;
    attach("pad");
    // With input off, not even the line about finding no controller is printed.
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(g_pad_snapshot.id[0], -1);
}

TEST_F(Controllers, TheTestPadScriptDrivesItsOwnPadAndOthersAreIgnored) {
    // Steps are time:names, joined by plus signs. bogus is skipped as an unknown name, the empty
    // step at 2.25 lets go of everything, and nonsense has no time, which ends the script, so the
    // y at 4 is not reached.
    env_switch_test_override("TRV_TEST_PAD", "0:a,1.5:b+lt+sright+bogus,2.25:,3:x+rup,nonsense,4:y");
    attach("real pad");
    // The first call to the script marks its time 0, so later times are counted from 100.
    kdtest::InputClockFake::now() = 100.0;
    std::string out = stderr_of([] { input_test_pad_script(); });
    EXPECT_EQ(out, "native: TRV_TEST_PAD at 0.0 s: 0x1\n");
    // The real pad was attached first and is still left out, both here and in slot 1 below.
    EXPECT_EQ(scan(), opened("TRV_TEST_PAD") + "input: 1 controller found: TRV_TEST_PAD\n");
    EXPECT_EQ(g_pad_snapshot.buttons[0], 0x1u);
    EXPECT_EQ(g_pad_snapshot.axes[0][4], 0); // a trigger at rest
    EXPECT_EQ(g_pad_snapshot.id[1], -1);

    // Three of the six axes are checked: 0, 3 and 4, one for each kind the script moves.
    struct Step {
        double t;
        std::string line;
        uint32_t buttons;
        int16_t left_x, right_y, left_trigger;
    };
    // A line is printed when the state changes, with the time of the call and not of the step: the
    // step at 2.25 prints 2.3. At 1.5 the value is b 0x2, lt 0x1000000 and sright 0x4000000,
    // together 0x5000002, while the snapshot's buttons hold just the 0x2.
    const std::vector<Step> steps = {
        {1.0, "", 0x1, 0, 0, 0},
        {1.5, "native: TRV_TEST_PAD at 1.5 s: 0x5000002\n", 0x2, 32767, 0, 32767},
        {2.3, "native: TRV_TEST_PAD at 2.3 s: 0\n", 0, 0, 0, 0},
        {3.2, "native: TRV_TEST_PAD at 3.2 s: 0x40004\n", 0x4, 0, -32767, 0},
        {9.0, "", 0x4, 0, -32767, 0}, // a malformed step ends the script
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.t);
        kdtest::InputClockFake::now() = 100.0 + s.t;
        // The script sets the virtual pad and the scan then publishes it, so the order of these
        // two calls matters.
        EXPECT_EQ(stderr_of([] { input_test_pad_script(); }), s.line);
        scan();
        EXPECT_EQ(g_pad_snapshot.buttons[0], s.buttons);
        EXPECT_EQ(g_pad_snapshot.axes[0][0], s.left_x);
        EXPECT_EQ(g_pad_snapshot.axes[0][3], s.right_y);
        EXPECT_EQ(g_pad_snapshot.axes[0][4], s.left_trigger);
    }
}

TEST_F(Controllers, TestPadScanHoldsSdlsJoystickLock) {
    // Half a second after the first scan, hold the lock for 3 ms. At 10.4 that is not yet due, at
    // 10.6 it is.
    env_switch_test_override("TRV_TEST_PAD_SCAN", "0.5,3");
    kdtest::InputClockFake::now() = 10.0;
    EXPECT_EQ(scan(), "input: no controller found\n");
    kdtest::InputClockFake::now() = 10.4;
    EXPECT_EQ(scan(), "");
    kdtest::InputClockFake::now() = 10.6;
    std::string out = scan();
    // rfind() with position 0 checks the start of the text only. The number after it varies from
    // run to run.
    EXPECT_EQ(out.rfind("native: TRV_TEST_PAD_SCAN: SDL's joystick lock held ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 4), " ms\n");
    int ms = std::atoi(out.c_str() + std::strlen("native: TRV_TEST_PAD_SCAN: SDL's joystick lock held "));
    // A lower bound, because the wait runs in real time and a busy machine can stretch it.
    EXPECT_GE(ms, 3);
    // The hold happens once for the switch, though its time stays in the past.
    EXPECT_EQ(scan(), "");
}

TEST(ControllerText, ConnectionsAndTypeNames) {
    // bus is SDL's bus type from the GUID, which counts when the path does not settle the matter.
    struct Case {
        uint16_t vendor, product;
        const char *path;
        int32_t bus;
        const char *connection;
    };
    // The rows show what outranks what. Steam's vendor and product pair wins over a path and bus
    // that both say USB, and a Bluetooth path wins over bus 3, which means USB when the path names
    // none. Letter case in the path makes no difference.
    const std::vector<Case> cases = {
        {0x28DE, 0x11FF, "usb-whatever", 3, "Steam Input's virtual pad (the real one is behind Steam)"},
        {0x28DE, 0x1102, "/dev/input/event3 usb", 0, "USB or a 2.4 GHz receiver"},
        {0x045E, 0x02FD, "\\\\?\\hid#{00001124-0000-1000-8000-00805f9b34fb}_vid&0002045e", 3, "Bluetooth"},
        {0x054C, 0x0CE6, "bthenum\\x", 0, "Bluetooth"},
        {0x054C, 0x0CE6, "HID#{00001812-0000}", 0, "Bluetooth LE"},
        {0x054C, 0x0CE6, "bthle", 0, "Bluetooth LE"},
        {0x045E, 0x028E, "XInput#0", 0, "XInput (USB, Bluetooth or a receiver: Windows does not say)"},
        {0x045E, 0x028E, "\\\\?\\HID#VID_045E&PID_028E", 0, "USB or a 2.4 GHz receiver"},
        // Linux paths name no bus: SDL's bus type in the GUID does.
        {0x054C, 0x0CE6, "/dev/input/event7", 0x03, "USB"},
        {0x054C, 0x0CE6, "/dev/input/event7", 0x05, "Bluetooth"},
        {0, 0, nullptr, 0xFF, "virtual"},
        {0, 0, "/dev/input/event7", 0, "connection unknown"},
        {0, 0, "/dev/input/event7", 0x19, "connection unknown"},
        {0, 0, nullptr, 0, "connection unknown"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(input_controller_connection(c.vendor, c.product, c.path, c.bus), c.connection)
            << (c.path ? c.path : "(none)");
    // 0 is a known type with its own name, while numbers outside the table on either side, 14 and
    // -1, get a question mark.
    EXPECT_STREQ(input_controller_type_name(0), "unknown");
    EXPECT_STREQ(input_controller_type_name(5), "Nintendo Switch Pro");
    EXPECT_STREQ(input_controller_type_name(6), "virtual");
    EXPECT_STREQ(input_controller_type_name(13), "Joy-Con pair");
    EXPECT_STREQ(input_controller_type_name(14), "?");
    EXPECT_STREQ(input_controller_type_name(-1), "?");
}

TEST(ControllerText, TestPadScripts) {
    struct Case {
        const char *script;
        double t;
        uint32_t state;
        std::vector<int16_t> axes;
    };
    // A step counts from its exact time on, and before the first one the state is 0. A malformed
    // step ends the script and leaves the last state standing. Axes are the raw values for the
    // virtual pad, so a trigger at rest is -32768, not the 0 of the snapshot. Opposite stick
    // directions set both bits and give axis 0.
    const std::vector<Case> cases = {
        {"", 5, 0, {0, 0, 0, 0, -32768, -32768}},
        {"1:a", 0.5, 0, {0, 0, 0, 0, -32768, -32768}},
        {"0:a,1:b+y", 1, 0xA, {0, 0, 0, 0, -32768, -32768}},
        {"0:a+zz+b", 0, 0x3, {0, 0, 0, 0, -32768, -32768}},
        {"0:a,1:", 2, 0, {0, 0, 0, 0, -32768, -32768}},
        {"0:a,x:b,2:y", 5, 0x1, {0, 0, 0, 0, -32768, -32768}},
        {"0:a,1b,2:y", 5, 0x1, {0, 0, 0, 0, -32768, -32768}},
        {"0:sleft+sright+sdown", 0, 0x2C000000, {0, 32767, 0, 0, -32768, -32768}},
        {"0:sleft+rright+rup+rt", 0, 0x8000000 | 0x10000 | 0x40000 | 0x2000000, {-32767, 0, 32767, -32767, -32768, 32767}},
        {"0:back+guide+start+l3+r3+lb+rb+up+down+left+right", 0, 0x7FF0, {0, 0, 0, 0, -32768, -32768}},
        {"0.5:sup+rdown+lt", 0.5, 0x10000000 | 0x80000 | 0x1000000, {0, -32767, 0, 32767, 32767, -32768}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(test_pad_state(c.script, c.t), c.state);
        int16_t axes[6];
        // Takes the state and not the script: the stick and trigger bits above the buttons are
        // enough to work out the axes.
        test_pad_axes(c.state, axes);
        EXPECT_EQ(std::vector<int16_t>(axes, axes + 6), c.axes);
    }
}

TEST(ControllerText, LookScripts) {
    LookScript s;
    // Segments are from:to:speed x:speed y, speeds per second. oops ends the reading, so the
    // well-formed segment after it is not counted.
    look_script_parse("0:1:100:-50,2:3:3:0,oops,5:6:1:1", &s);
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(s.segments[1].from, 2.0);
    EXPECT_EQ(s.segments[1].to, 3.0);
    EXPECT_EQ(s.segments[1].speed_x, 3.0);
    // Parses into the struct already used: the two old segments must be gone, and a segment with a
    // field missing adds none.
    look_script_parse("0:1:100", &s);
    EXPECT_EQ(s.count, 0);

    look_script_parse("0:1:100:-50,2:3:3:0", &s);
    // Motion expected between t0 and t1. From 2.0 to 2.5 at speed 3 makes 1.5, sent as 1 with 0.5
    // carried; the next quarter second makes 0.75 + 0.5 = 1.25, sent as 1; the last, cut off at
    // 3.0, makes 0.75 + 0.25 = 1.
    struct Tick {
        double t0, t1;
        int32_t dx, dy;
    };
    // Clipped to each segment; fractions carried to the next tick.
    const std::vector<Tick> ticks = {
        {0.0, 0.25, 25, -12}, {0.25, 0.5, 25, -13}, {0.5, 1.5, 50, -25}, {1.5, 2.0, 0, 0},
        {2.0, 2.5, 1, 0},     {2.5, 2.75, 1, 0},    {2.75, 4.0, 1, 0},   {4.0, 9.0, 0, 0},
    };
    // The carried fractions belong to the caller and must live across the calls. Without them the
    // two y steps of -12.5 would both come out as -12 and a unit would be lost.
    double sx = 0, sy = 0;
    for (const Tick &k : ticks) {
        int32_t dx, dy;
        look_script_advance(s, k.t0, k.t1, &sx, &sy, &dx, &dy);
        EXPECT_EQ(dx, k.dx) << k.t0;
        EXPECT_EQ(dy, k.dy) << k.t0;
    }
}

TEST_F(Controllers, TestLookPushesItsOwnMotionsToTheWindow) {
    SDL_Window *window = SDL_CreateWindow("look", 0, 0, 64, 48, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    input_mouse_test_set_window(window);
    env_switch_test_override("TRV_TEST_LOOK", "0:1:100:-50");
    // Throws away events from creating the window, so the queue holds only what the look script
    // pushes.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    kdtest::InputClockFake::now() = 20.0;
    // The first frame starts the script's clock at 20.0 and has no time behind it to move for.
    input_mouse_capture_frame();
    EXPECT_EQ(g_mouse_capture.test_look, 1);
    // Half a second at 100 and -50 per second gives the 50 and -25 expected below.
    kdtest::InputClockFake::now() = 20.5;
    input_mouse_capture_frame();
    SDL_PumpEvents();
    SDL_Event e;
    std::vector<SDL_MouseMotionEvent> motions;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION) == 1)
        motions.push_back(e.motion);
    ASSERT_EQ(motions.size(), 1u);
    // The pushed motion carries a mouse id of its own, by which it can be told from a real
    // mouse's.
    EXPECT_EQ(motions[0].which, 0x7E57u);
    EXPECT_EQ(motions[0].windowID, SDL_GetWindowID(window));
    EXPECT_EQ(motions[0].xrel, 50);
    EXPECT_EQ(motions[0].yrel, -25);
    // A dummy window never has the focus; with test-look the game aims anyway.
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS, 0u);
    // Cleared before the window is destroyed, so that the input code is not left with a dead
    // pointer.
    input_mouse_test_set_window(nullptr);
    SDL_DestroyWindow(window);
}

TEST_F(Controllers, AVirtualPadThatCannotAttachTurnsTheScriptOff) {
    env_switch_test_override("TRV_TEST_PAD", "0:a");
    // SDL_SetError() returns -1, so this reports a failed attach and supplies the text of the
    // message in one go.
    input_test_pad_test_set_attach([](const SDL_VirtualJoystickDesc *) { return SDL_SetError("no room for it"); });
    std::string out = stderr_of([] { input_test_pad_script(); });
    EXPECT_EQ(out, "native: TRV_TEST_PAD: no room for it\n");
    // Well past the step's time, yet there is no second message: one failure turns the script off
    // for good.
    kdtest::InputClockFake::now() = 50.0;
    EXPECT_EQ(stderr_of([] { input_test_pad_script(); }), "");
    // With the real attach back in place the script still stays off, and no device appears.
    input_test_pad_test_set_attach(nullptr);
    EXPECT_EQ(stderr_of([] { input_test_pad_script(); }), "");
    EXPECT_EQ(SDL_NumJoysticks(), 0);
}

// The capture rule, with recorded SDL calls.
struct CaptureCalls {
    static std::vector<std::string> &log() {
        static std::vector<std::string> v;
        return v;
    }
    static bool &fail() {
        static bool f = false;
        return f;
    }
};

// The three operations in the struct's order: set relative mode, tell the last error, show or hide
// the cursor. A call that is made to fail is still logged.
CaptureOps recording_ops() {
    return CaptureOps{[](int32_t on) {
                          CaptureCalls::log().push_back(on ? "relative on" : "relative off");
                          return CaptureCalls::fail() ? -1 : 0;
                      },
                      [] { return "no relative mode here"; },
                      [](int32_t shown) { CaptureCalls::log().push_back(shown ? "show" : "hide"); }};
}

struct MouseCapture : kdtest::InputFixture {
    // The test's own state, handed to the step by reference; g_mouse_capture is not involved.
    MouseCaptureState m;
    void SetUp() override {
        kdtest::InputFixture::SetUp();
        CaptureCalls::log().clear();
        CaptureCalls::fail() = false;
    }
    void TearDown() override {
        CaptureCalls::fail() = false;
        kdtest::InputFixture::TearDown();
    }
    // A tick that meets the conditions for capture. In order: time, focus, the setting, the game's
    // consent, menu open, binding a key, no input. Tests change one field to break a condition.
    static CaptureTick aiming(double now, int focus = 1) { return CaptureTick{now, focus, 1, 1, 0, 0, 0}; }
    std::string step(const CaptureTick &t) {
        return stderr_of([&] { mouse_capture_step(m, t, recording_ops()); });
    }
};

TEST_F(MouseCapture, TheWantedCaptureRule) {
    struct Case {
        const char *name;
        CaptureTick tick;
        int test_look;
        int captured;
    };
    // Capture needs the first three conditions and none of the last three. Test-look waives focus
    // and no input, as its last rows show, but an open menu still stops it.
    const std::vector<Case> cases = {
        {"aiming with focus", {1, 1, 1, 1, 0, 0, 0}, 0, 1},
        {"setting off", {1, 1, 0, 1, 0, 0, 0}, 0, 0},
        {"the game says no", {1, 1, 1, 0, 0, 0, 0}, 0, 0},
        {"menu open", {1, 1, 1, 1, 1, 0, 0}, 0, 0},
        {"binding a key", {1, 1, 1, 1, 0, 1, 0}, 0, 0},
        {"no focus", {1, 0, 1, 1, 0, 0, 0}, 0, 0},
        {"no input", {1, 1, 1, 1, 0, 0, 1}, 0, 0},
        {"test-look without focus", {1, 0, 1, 1, 0, 0, 0}, 1, 1},
        {"test-look and no input", {1, 0, 1, 1, 0, 0, 1}, 1, 1},
        {"test-look with the menu open", {1, 0, 1, 1, 1, 0, 0}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts uncaptured, so a message or a call can come only from its own step.
        // test_look must be set after this, or it would be wiped.
        m = MouseCaptureState{};
        m.test_look = c.test_look;
        CaptureCalls::log().clear();
        std::string out = step(c.tick);
        EXPECT_EQ(m.captured, c.captured);
        EXPECT_EQ(out, c.captured ? "input: mouse captured (it aims)\n" : "");
        // Test-look takes the new state as is.
        if (c.captured) {
            // The vector is built as count and value: no entry with test-look, otherwise a single
            // relative on.
            EXPECT_EQ(CaptureCalls::log(), (std::vector<std::string>(c.test_look ? 0 : 1, "relative on")));
        }
    }
}

TEST_F(MouseCapture, CaptureAndReleaseWithTheCursor) {
    EXPECT_EQ(step(aiming(5.0)), "input: mouse captured (it aims)\n");
    EXPECT_EQ(m.last_capture_change, 5.0);
    EXPECT_EQ(m.last_motion_time, 5.0); // the first call
    // Any value but 0 will do; it shows that letting go resets the count.
    m.motion_since_hidden = 7;
    CaptureTick menu = aiming(6.0);
    menu.menu_open = 1;
    EXPECT_EQ(step(menu), "input: mouse let go\n");
    EXPECT_EQ(m.captured, 0);
    // Letting go does not bring the cursor straight back. It stays hidden until the mouse moves.
    EXPECT_EQ(m.hidden_by_motion, 1);
    EXPECT_EQ(m.motion_since_hidden, 0);
    EXPECT_EQ(m.cursor_shown, 0);
    EXPECT_EQ(CaptureCalls::log(), (std::vector<std::string>{"relative on", "relative off", "hide"}));
    // Presentation clears the hides on motion; the cursor comes back.
    m.hidden_by_motion = 0;
    // Recent motion keeps the ten-second idle rule from hiding the cursor again in the step that
    // follows.
    m.last_motion_time = 6.5;
    step(menu);
    EXPECT_EQ(m.cursor_shown, 1);
    EXPECT_EQ(CaptureCalls::log().back(), "show");
}

TEST_F(MouseCapture, LosingFocusReleasesAHeldKey) {
    // The capture step and the HID update share the input mapping, so the block shows whether the
    // step let the key go.
    input_key_event(SDLK_RETURN, 1);
    EXPECT_EQ(update_at(1.0).buttons & 1u, 1u);
    step(aiming(1.0));
    EXPECT_EQ(update_at(1.02).buttons & 1u, 1u);
    // The tick before had focus and this one does not, and that change is what releases the held
    // key.
    std::string out = step(aiming(1.03, 0));
    EXPECT_EQ(out, "input: mouse let go\n");
    EXPECT_EQ(update_at(1.04).buttons & 1u, 0u);
    EXPECT_EQ(m.focus_last_tick, 0);

    // Only the tick that loses it: a key pressed while away stays.
    input_key_event(SDLK_RETURN, 1);
    step(aiming(1.05, 0));
    EXPECT_EQ(update_at(1.06).buttons & 1u, 1u);
    input_key_event(SDLK_RETURN, 0);

    // With test-look the focus does not matter.
    m = MouseCaptureState{};
    m.test_look = 1;
    input_key_event(SDLK_RETURN, 1);
    step(aiming(2.0, 0));
    EXPECT_EQ(update_at(2.01).buttons & 1u, 1u);
}

TEST_F(MouseCapture, TwentyMessagesAtMost) {
    std::string out;
    // Even rounds capture and odd rounds let go, so each of the 21 steps changes the state.
    for (int i = 0; i < 21; i++) {
        CaptureTick t = aiming(10.0 + i);
        t.may_aim = i % 2 == 0;
        out += step(t);
    }
    EXPECT_EQ(count_of(out, "\n"), 20);
    EXPECT_EQ(count_of(out, "input: mouse captured (it aims)\n"), 10);
    // Nine and not ten, because the twentieth message, from round 19, carries the closing note and
    // does not match the plain text.
    EXPECT_EQ(count_of(out, "input: mouse let go\n"), 9);
    const std::string last = "input: mouse let go (no more of these)\n";
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    // The limit covers the printing alone: round 20 captures the mouse without a word.
    EXPECT_EQ(m.captured, 1);
    EXPECT_EQ(m.messages_printed, 20);
}

TEST_F(MouseCapture, AFailedRelativeModeCountsAsCaptured) {
    CaptureCalls::fail() = true;
    // The failure is reported first and the capture then goes through all the same.
    EXPECT_EQ(step(aiming(1.0)), "input: the mouse can't be captured: no relative mode here\n"
                                 "input: mouse captured (it aims)\n");
    EXPECT_EQ(m.captured, 1);
    EXPECT_EQ(m.capture_failures, 1);
    CaptureTick off = aiming(2.0);
    off.may_aim = 0;
    EXPECT_EQ(step(off), "input: mouse let go\n");
    EXPECT_EQ(m.captured, 0);
    EXPECT_EQ(step(aiming(3.0)), "input: mouse captured (it aims)\n");
    // Two captures failed, and the failed call made while letting go is not counted. The reason
    // was printed for the first failure alone.
    EXPECT_EQ(m.capture_failures, 2);
}

TEST_F(MouseCapture, TheIdleCursorHidesAfterTenSeconds) {
    CaptureTick idle = aiming(100.0);
    idle.may_aim = 0;
    // The first step takes 100.0 as the time of the last motion, from which the ten seconds run.
    step(idle);
    EXPECT_EQ(m.cursor_shown, 1);
    // Exactly ten seconds is not yet enough; 110.01 below is the first step past the limit.
    idle.now = 110.0;
    step(idle);
    EXPECT_EQ(m.cursor_shown, 1);
    EXPECT_TRUE(CaptureCalls::log().empty());
    m.motion_since_hidden = 3;
    idle.now = 110.01;
    step(idle);
    EXPECT_EQ(m.hidden_by_motion, 1);
    EXPECT_EQ(m.cursor_shown, 0);
    EXPECT_EQ(m.motion_since_hidden, 0);
    idle.now = 111;
    step(idle);
    // The step at 111 finds the cursor already hidden and does not make the call a second time.
    EXPECT_EQ(CaptureCalls::log(), (std::vector<std::string>{"hide"}));

    // The pad-used hide alone hides it too.
    m = MouseCaptureState{};
    CaptureCalls::log().clear();
    // A fresh state with this set hides the cursor in its first step, with no idle time gone by.
    m.hidden_pad_used = 1;
    idle.now = 200;
    step(idle);
    EXPECT_EQ(CaptureCalls::log(), (std::vector<std::string>{"hide"}));
}

} // namespace
