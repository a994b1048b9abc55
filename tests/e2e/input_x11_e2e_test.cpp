// The tick's input side against real X input: xdotool moves, clicks and
// types through XTEST into an SDL window on the private Xvfb, and a virtual
// SDL pad completes the quick-save combo through the real controller scan.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../services/input_support.h"
#include "../services/sysservices_support.h"
#include "games/first/kd_patches_testing.h"
#include "games/second/yb_testing.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/input_pads.h"
#include "services/input_pads_testing.h"
#include "textures/icons.h"
#include "ui/overlay_testing.h"
#include "video/video.h"
#include "video/video_input_internal.h"
#include "video/video_internal.h"
#include "video/video_testing.h"
#include "video/video_tick.h"

namespace {

int s_saves = 0;

// The pointer and the keyboard are the display's: test processes that ctest
// runs side by side take turns through a lock per display.
struct DisplayLock {
    int fd = -1;
    DisplayLock() {
        std::string name = "/tmp/kordyn-x-input-";
        for (const char *p = std::getenv("DISPLAY"); p && *p; ++p)
            if (*p >= '0' && *p <= '9')
                name += *p;
        fd = open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            flock(fd, LOCK_EX);
    }
    ~DisplayLock() {
        if (fd >= 0)
            close(fd);
    }
    DisplayLock(const DisplayLock &) = delete;
    DisplayLock &operator=(const DisplayLock &) = delete;
};

struct InputX11 : kdtest::InputFixture {
    std::unique_ptr<DisplayLock> display_lock;
    SDL_Window *window = nullptr;
    int wx = 0, wy = 0;

    void SetUp() override {
        kdtest::InputFixture::SetUp();
        if (!std::getenv("DISPLAY")) {
            if (std::getenv("CI"))
                FAIL() << "no DISPLAY: tools/run-tests starts Xvfb for these";
            GTEST_SKIP() << "no DISPLAY: the X input tests need X (tools/run-tests starts Xvfb)";
        }
        display_lock = std::make_unique<DisplayLock>();
        kd_first_game.store(1);
        SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
        // The window need not have the focus for the pad's events: other
        // tests' windows come and go on the same display.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        input_pads_test_reset();
        video_input_test_reset();
        overlay_test_input_reset();
        kd_test_input_reset();
        icons_test_reset();
        s_saves = 0;
        video_input_seams().quick_save = [] { ++s_saves; };
        window = SDL_CreateWindow("kordyn input", 0, 0, 400, 480, SDL_WINDOW_SHOWN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        g_video.window = window;
        for (int i = 0; i < 100; ++i) {
            SDL_PumpEvents();
            if (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN)
                break;
            SDL_Delay(10);
        }
        SDL_Delay(100);
        SDL_GetWindowPosition(window, &wx, &wy);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        if (window) {
            if (video_fullscreen())
                video_set_fullscreen(0);
            SDL_DestroyWindow(window);
        }
        g_video.window = nullptr;
        g_video.display_line = 0;
        input_pads_test_reset();
        for (int i = SDL_NumJoysticks() - 1; i >= 0; i--)
            if (SDL_JoystickIsVirtual(i))
                SDL_JoystickDetachVirtual(i);
        video_input_test_reset();
        overlay_test_input_reset();
        kd_test_input_reset();
        icons_test_reset();
        SDL_Quit();
        SDL_ResetHints();
        display_lock.reset();
        kdtest::InputFixture::TearDown();
    }

    static TickGeometry stacked() {
        TickGeometry g;
        g.window_width = g.sdl_width = 400;
        g.window_height = g.sdl_height = 480;
        g.top = {0, 0, 400, 240, 1};
        g.bottom = {40, 240, 320, 240, 1};
        return g;
    }
    // Runs the command, then ticks until the expected text shows on stderr
    // (2 s at most); what the ticks printed.
    std::string until(const std::string &command, const std::string &expect) {
        std::string out;
        int rc = 0;
        // Another process's window may lie over this one for a moment: raised
        // again, and the input sent again, up to three times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            out += once(command, expect, &rc);
            if (out.find(expect) != std::string::npos)
                return out;
        }
        EXPECT_EQ(rc, 0) << command;
        return out;
    }
    std::string once(const std::string &command, const std::string &expect, int *rc) {
        std::string out;
        SDL_RaiseWindow(window);
        SDL_SetWindowInputFocus(window);
        SDL_PumpEvents();
        SDL_Delay(50);
        testing::internal::CaptureStderr();
        *rc = std::system(command.c_str());
        for (int i = 0; i < 100; ++i) {
            video_tick_controllers();
            video_tick_events(stacked());
            SDL_Delay(10);
            fflush(stderr);
            if (i % 10 == 9) {
                out += testing::internal::GetCapturedStderr();
                if (out.find(expect) != std::string::npos)
                    return out;
                testing::internal::CaptureStderr();
            }
        }
        out += testing::internal::GetCapturedStderr();
        return out;
    }
    // Keys go to this window by its id: another process's new window may take
    // the focus of a display without a window manager at any time.
    std::string key_to_window(const char *key) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        unsigned long id = 0;
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
            id = static_cast<unsigned long>(info.info.x11.window);
        return "xdotool key --window " + std::to_string(id) + " " + key;
    }
    std::string at(int x, int y) { return std::to_string(wx + x) + " " + std::to_string(wy + y); }
};

TEST_F(InputX11, AClickInTheBottomRectangleTouchesAtItsPoint) {
    env_switch_test_override("TRV_INPUT_TRACE", "1");
    std::string out = until("xdotool mousemove " + at(100, 300) + " sleep 0.1 click 1", "input: touch up");
    EXPECT_NE(out.find("input: mouse 100,300 in the window 400x480, touch area 40,240 320x240\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("input: touch down 60,60\n"), std::string::npos) << out;
    EXPECT_NE(out.find("input: touch up 60,60\n"), std::string::npos) << out;
    env_switch_test_clear();
}

// A click whose press and release both come before the next HID update (a
// laptop's tap-to-click, a quick click) still touches the game for one
// update: the block's newest touch entry holds the point, the next one none.
TEST_F(InputX11, AClickInsideOneTickReachesTheHidBlock) {
    kdtest::HidBlock h{};
    bool both_in_one_tick = false;
    for (int attempt = 0; attempt < 3 && !both_in_one_tick; ++attempt) {
        SDL_RaiseWindow(window);
        SDL_SetWindowInputFocus(window);
        SDL_PumpEvents();
        SDL_Delay(50);
        video_tick_events(stacked());
        update_at(10.0 + attempt);
        ASSERT_EQ(std::system(("xdotool mousemove " + at(100, 300) + " click 1").c_str()), 0);
        // Wait until the release is queued, so that one tick reads both.
        for (int i = 0; i < 200 && !both_in_one_tick; ++i) {
            SDL_PumpEvents();
            SDL_Event events[64];
            int n = SDL_PeepEvents(events, 64, SDL_PEEKEVENT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP);
            bool down = false, up = false;
            for (int k = 0; k < n; ++k) {
                down |= events[k].type == SDL_MOUSEBUTTONDOWN;
                up |= events[k].type == SDL_MOUSEBUTTONUP;
            }
            both_in_one_tick = down && up;
            if (!both_in_one_tick)
                SDL_Delay(10);
        }
        video_tick_events(stacked());
        h = update_at(10.5 + attempt);
    }
    ASSERT_TRUE(both_in_one_tick) << "the click's press and release never came";
    EXPECT_EQ(h.newest_touch().valid, 1u);
    EXPECT_EQ(h.newest_touch().x, 60u);
    EXPECT_EQ(h.newest_touch().y, 60u);
    EXPECT_EQ(h.newest_pad().buttons & 0x100000u, 0x100000u);
    h = update_at(20.0);
    EXPECT_EQ(h.newest_touch().valid, 0u);
}

TEST_F(InputX11, FunctionKeysFromTheKeyboard) {
    const int layout = g_video_settings.layout.load();
    g_video_settings.layout.store(kLayoutStacked);
    g_video.display_line = 1;
    std::string out = until(key_to_window("F9"), "trv: layout");
    EXPECT_NE(out.find("trv: layout side\n"), std::string::npos) << out;
    g_video_settings.layout.store(kLayoutStacked);

    out = until(key_to_window("F11"), "video: display:");
    EXPECT_NE(video_fullscreen(), 0);
    EXPECT_NE(out.find("video: display: the window borderless fullscreen"), std::string::npos) << out;
    auto calls = overlay_test_input_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay_set_fullscreen 1"), calls.end());
    g_video_settings.layout.store(layout);
}

TEST_F(InputX11, AVirtualPadCompletingTheQuickSaveComboSavesOnce) {
    g_video_settings.select_layout.store(0);
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 21;
    d.button_mask = 0x1FFFFF;
    d.axis_mask = 0x3F;
    d.name = "combo pad";
    int index = SDL_JoystickAttachVirtualEx(&d);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    std::string out = kdtest::stderr_of([&] {
        video_tick_controllers();
        video_tick_events(stacked());
        SDL_Joystick *js = SDL_JoystickFromInstanceID(id);
        ASSERT_NE(js, nullptr);
        // Back, then the right shoulder: the default quick-save combo.
        SDL_JoystickSetVirtualButton(js, 4, 1);
        video_tick_controllers();
        video_tick_events(stacked());
        SDL_JoystickSetVirtualButton(js, 10, 1);
        for (int i = 0; i < 5; ++i) {
            video_tick_controllers();
            video_tick_events(stacked());
        }
    });
    EXPECT_EQ(kdtest::count_of(out, "native: quick save (gamepad combo)\n"), 1) << out;
    EXPECT_EQ(s_saves, 1);
    EXPECT_EQ(input_held_bits(), 0u);
    g_video_settings.select_layout.store(2);
}

} // namespace
