// The mouse capture: relative mode while the second game lets the mouse aim,
// held input let go when the window loses focus, the idle cursor hide, and
// the TRV_TEST_LOOK motions.
#include <SDL.h>

#include <cstdio>

#include "games/second/yb.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/input_host.h"
#include "services/input_internal.h"
#include "services/input_pads_testing.h"
#include "ui/overlay.h"

namespace {

// Takes and releases the mouse for aiming and hides an idle cursor. input_mouse_capture_frame
// reads the clock, focus, overlay and aim settings into one tick, and mouse_capture_step compares
// it with g_mouse_capture and acts through the three operations it is handed. When a look script
// is loaded, the frame function then advances it and queues the resulting pixels as SDL motion
// events.
constexpr int kCaptureMessages = 20;
constexpr double kIdleHideSeconds = 10.0;
constexpr Uint32 kTestLookWhich = 0x7E57;

// Main thread only.
struct MouseFrame {
    bool started;
    LookScript look;
    // Clock readings: look_start is script time 0, look_last is where the previous advance
    // stopped.
    double look_start, look_last;
    // Fractions of a pixel not yet sent, carried to the next frame so that slow speeds still add
    // up.
    double sum_x, sum_y;
    SDL_Window *test_window;
};

MouseFrame &mouse_frame() {
    static MouseFrame m{};
    return m;
}

EnvSwitch s_test_look{"TRV_TEST_LOOK"};

// Returns SDL's result: 0 on success, negative when relative mode isn't available.
int sdl_set_relative(int32_t on) { return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE); }
const char *sdl_error() { return SDL_GetError(); }
void sdl_show_cursor(int32_t shown) { SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE); }

void push_look_motion(SDL_Window *window, int32_t dx, int32_t dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.timestamp = SDL_GetTicks();
    e.motion.windowID = window ? SDL_GetWindowID(window) : 0;
    e.motion.which = kTestLookWhich;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    SDL_PushEvent(&e);
}

} // namespace

void mouse_capture_step(MouseCaptureState &m, const CaptureTick &t, const CaptureOps &ops) {
    // 0 means no motion time yet; counting from the first tick keeps the cursor from being hidden
    // at once.
    if (m.last_motion_time == 0)
        m.last_motion_time = t.now;
    // A look script stands in for focus and for input being on, but the setting, the menu and a
    // binding capture still decide.
    const bool wanted = t.mouse_aim_setting && t.may_aim && !t.menu_open && !t.binding_capture &&
                        (m.test_look || (t.focus && !t.input_off));

    // Runs only on the tick where focus is lost, not on each tick without it.
    if (m.focus_last_tick && !t.focus && !m.test_look && !t.input_off)
        input_clear(); // a key held while alt-tabbing away would stay held in the game
    m.focus_last_tick = t.focus ? 1 : 0;

    if (wanted != (m.captured != 0)) {
        // With a look script only the flag changes; SDL's relative mode is left alone.
        if (m.test_look) {
            m.captured = wanted;
        } else if (ops.set_relative(wanted) == 0) {
            m.captured = wanted;
        } else if (!wanted) {
            // A failed release still counts as let go, or it would be tried again every tick.
            m.captured = 0;
        } else {
            // Aiming without relative mode still works, only less well.
            if (++m.capture_failures == 1)
                std::fprintf(stderr, "input: the mouse can't be captured: %s\n", ops.error());
            // Counting as captured stops a new attempt each tick; only the first failure is
            // printed.
            m.captured = 1;
        }
        m.last_capture_change = t.now;
        // After a release the cursor counts as hidden by idleness until the motion fields are
        // changed elsewhere.
        if (!m.captured) {
            m.hidden_by_motion = 1;
            m.motion_since_hidden = 0;
        }
        if (m.messages_printed < kCaptureMessages) {
            m.messages_printed++;
            std::fprintf(stderr, "input: mouse %s%s\n", m.captured ? "captured (it aims)" : "let go",
                         m.messages_printed == kCaptureMessages ? " (no more of these)" : "");
        }
    }

    if (m.captured)
        return;
    // With the last motion at 5.0 s, the cursor hides on the first tick later than 15.0 s.
    if (!m.hidden_by_motion && t.now - m.last_motion_time > kIdleHideSeconds) {
        m.hidden_by_motion = 1;
        m.motion_since_hidden = 0;
    }
    const int shown = !m.hidden_pad_used && !m.hidden_by_motion;
    // The cursor call is made only when the answer changes.
    if (shown != m.cursor_shown) {
        ops.show_cursor(shown);
        m.cursor_shown = shown;
        if (!shown)
            m.motion_since_hidden = 0;
    }
}

void input_mouse_capture_frame() {
    MouseFrame &f = mouse_frame();
    MouseCaptureState &m = g_mouse_capture;
    const double now = input_clock().now();
    if (!f.started) {
        f.started = true;
        if (const char *text = env_switch_text(s_test_look)) {
            look_script_parse(text, &f.look);
            m.test_look = f.look.count > 0 ? 1 : 0;
        }
        // Both start at now, so the first frame advances the script by nothing.
        f.look_start = f.look_last = now;
    }
    SDL_Window *window = f.test_window ? f.test_window : video_window();
    CaptureTick tick{};
    tick.now = now;
    // No window counts as no focus.
    tick.focus = window && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) ? 1 : 0;
    tick.mouse_aim_setting = yb_mouse_aim_setting();
    tick.may_aim = yb_mouse_may_aim();
    tick.menu_open = overlay_is_open();
    tick.binding_capture = overlay_capture_active();
    tick.input_off = g_game_start.input_off ? 1 : 0;
    mouse_capture_step(m, tick, CaptureOps{sdl_set_relative, sdl_error, sdl_show_cursor});

    if (m.test_look) {
        int32_t dx, dy;
        look_script_advance(f.look, f.look_last - f.look_start, now - f.look_start, &f.sum_x, &f.sum_y, &dx, &dy);
        // Moves on even when no whole pixel came out; the fraction is already in the sums.
        f.look_last = now;
        if (dx || dy)
            push_look_motion(window, dx, dy);
    }
}

void input_mouse_test_set_window(SDL_Window *window) { mouse_frame().test_window = window; }

// Keeps the test window but clears the rest, so the next frame reads the switch and starts the
// script at time 0 again.
void input_mouse_test_reset() {
    SDL_Window *window = mouse_frame().test_window;
    mouse_frame() = MouseFrame{};
    mouse_frame().test_window = window;
    g_mouse_capture = MouseCaptureState{};
}
