// Keyboard and mouse routing after the overlay declined an event: the fixed
// function keys, the games' extra keys, the mouse on the touch screen, the
// first game's aim, shooting, cursor and grab, and the wheels.
#include <SDL.h>

#include <cmath>
#include <cstdio>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_host.h"
#include "services/input_pads.h"
#include "ui/overlay.h"
#include "video/video.h"
#include "video/video_input.h"
#include "video/video_input_internal.h"
#include "video/video_internal.h"

namespace {

// Turns SDL mouse, wheel and key events into input for whichever game runs, with second_game()
// choosing the branch. video_mouse_prepare first rewrites the event's coordinates in place, one of
// the route functions then handles the event, and video_mouse_after_events finishes the tick by
// applying the collected aim, cursor and grab state. The handlers share the record from
// video_input_state(), so a press seen in one event decides how later motion and the release are
// treated. Time and icon style go through the seams, which tests can replace.
constexpr double kCaptureSettleSeconds = 0.2;
constexpr double kMouseUseMotion = 12;
constexpr double kWheelGapSeconds = 0.2;
constexpr double kCursorIdleSeconds = 2;
constexpr double kAimDeadPixels = 3;

double now() { return video_input_seams().now(); }

// Under stereoscopic output the window rectangles cover one eye: both halves
// map onto the left one.
void fold(int32_t &x, int32_t &y, const TickGeometry &g) {
    if (g.stereo_mode == kStereoOff || g.sdl_width < 2)
        return;
    // With a width of 1280, x 900 lies in the right half and becomes 260; half-width mode then
    // doubles it to 520, since each eye's picture is squeezed.
    const int32_t half = g.sdl_width / 2;
    if (x >= half)
        x -= half;
    if (g.stereo_mode == kStereoHalfWidth)
        x *= 2;
    // The letterboxed picture starts a quarter of the way down: at height 720, y 300 becomes 120.
    // Points in the upper bar turn negative and miss the rectangles.
    if (g.stereo_mode == kStereoFullWidth && g.stereo_letterbox)
        y -= g.sdl_height / 4;
}

// Right and bottom edges are excluded, so two touching rectangles never both claim a point.
bool hits(const ScreenRect &r, float px, float py) {
    return r.shown && r.width >= 1 && r.height >= 1 && px >= r.x && px < r.x + r.width && py >= r.y &&
           py < r.y + r.height;
}

void toggle_fullscreen() {
    video_set_fullscreen(video_fullscreen() ? 0 : 1);
    // Passes on the state read back after the switch, not the one asked for.
    overlay_set_fullscreen(video_fullscreen());
}

// Lets a player's own binding win over the extra keys T, J, M and Tab.
bool unbound(SDL_Keycode sym) { return input_key_slot(sym) < 0; }

void touch_step(const SDL_Event &e, const TickGeometry &g, float px, float py, bool touching) {
    const ScreenRect &b = g.bottom;
    if (!b.shown || b.width < 1 || b.height < 1) {
        // With no usable touch rectangle the touch is lifted; this also keeps the divisions below
        // away from a zero width or height.
        input_touch(0, 0xFFFFFFFFu, 0xFFFFFFFFu);
        return;
    }
    if (e.type == SDL_MOUSEBUTTONDOWN && hits(b, px, py))
        video_input_state().touch_clicked = 1;
    if (e.type != SDL_MOUSEMOTION && input_trace_on())
        std::fprintf(stderr, "input: mouse %d,%d in the window %dx%d, touch area %.0f,%.0f %.0fx%.0f\n",
                     static_cast<int>(px), static_cast<int>(py), g.window_width, g.window_height,
                     static_cast<double>(b.x), static_cast<double>(b.y), static_cast<double>(b.width),
                     static_cast<double>(b.height));
    // The single layout asks the first game's own mapping first; if that declines, the plain
    // rectangle mapping below applies.
    if (g.layout == kLayoutSingle) {
        int32_t tx = 0, ty = 0;
        if (kd_single_touch_point(&tx, &ty, static_cast<int32_t>(px), static_cast<int32_t>(py), g.window_width,
                                  g.window_height)) {
            input_touch(touching ? 1 : 0, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty));
            return;
        }
    }
    // Truncated toward zero; a point left of or above the screen wraps and is
    // dropped by input_touch.
    const auto tx = static_cast<int32_t>((static_cast<double>(px) - b.x) * 320.0 / b.width);
    // With the rectangle at y 20 and 480 high, py 260 gives 240 * 240 / 480 = 120. Truncation lets
    // py 19 (-0.5) still count as row 0.
    const auto ty = static_cast<int32_t>((static_cast<double>(py) - b.y) * 240.0 / b.height);
    input_touch(touching ? 1 : 0, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty));
}

} // namespace

void video_mouse_prepare(SDL_Event &e, const TickGeometry &g) {
    if (e.type == SDL_MOUSEMOTION)
        fold(e.motion.x, e.motion.y, g);
    else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
        fold(e.button.x, e.button.y, g);
    if (!second_game())
        return;
    MouseCaptureState &m = g_mouse_capture;
    const double t = now();
    if (e.type == SDL_MOUSEBUTTONDOWN) {
        // A button press proves mouse use at once, while motion has to add up first.
        m.last_motion_time = t;
        m.hidden_pad_used = 0;
        m.hidden_by_motion = 0;
    } else if (e.type == SDL_MOUSEMOTION && !m.captured && t - m.last_capture_change >= kCaptureSettleSeconds) {
        m.last_motion_time = t;
        if (m.hidden_pad_used || m.hidden_by_motion) {
            // Sums the horizontal and vertical distance over several events: two moves of 3 and 4
            // pixels make 14, which passes the limit of 12; exactly 12 does not.
            m.motion_since_hidden += std::abs(e.motion.xrel) + std::abs(e.motion.yrel);
            if (m.motion_since_hidden > kMouseUseMotion) {
                m.hidden_pad_used = 0;
                m.hidden_by_motion = 0;
            }
        }
    }
}

void video_route_wheel(const SDL_Event &e) {
    video_input_seams().pick_style(0, 0);
    if (second_game()) {
        video_route_mouse(e, false);
        return;
    }
    VideoInputState &st = video_input_state();
    float y = e.wheel.preciseY;
    // SDL reports reversed values under flipped scrolling; negating them restores the wheel's
    // physical direction.
    if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
        y = -y;
    // Smooth wheels send fractions, so three events of 0.4 are needed before one step counts.
    st.wheel_steps += y;
    if (std::fabs(st.wheel_steps) < 1.0f)
        return;
    const double t = now();
    if (t - st.last_wheel >= kWheelGapSeconds) {
        kd_trigger_press(st.wheel_steps < 0 ? 1 : 2);
        st.last_wheel = t;
    }
    // Cleared even when the time gap swallowed the press, so a fast spin leaves no backlog. A jump
    // of 3 steps is likewise a single press.
    st.wheel_steps = 0;
}

void video_route_pointer(const SDL_Event &e, const TickGeometry &g) {
    VideoInputState &st = video_input_state();
    const bool motion = e.type == SDL_MOUSEMOTION;
    const bool down = e.type == SDL_MOUSEBUTTONDOWN;
    const float px = static_cast<float>(motion ? e.motion.x : e.button.x);
    const float py = static_cast<float>(motion ? e.motion.y : e.button.y);
    const bool over_touch = hits(g.bottom, px, py);
    // Plain motion does not change the icon style; a button press or release does.
    if (!motion)
        video_input_seams().pick_style(0, 0);
    // An event the second game takes stops here, leaving the stored pointer unchanged; one it
    // declines can still work the touch screen.
    if (second_game() && video_route_mouse(e, over_touch))
        return;
    st.pointer_x = px;
    st.pointer_y = py;
    if (motion) {
        st.last_motion = now();
        // Dragging moves the touch only while left is held and that press did not start a shot.
        if (!(e.motion.state & SDL_BUTTON_LMASK) || st.fire)
            return;
        touch_step(e, g, px, py, true);
        return;
    }
    const bool in_play = !second_game() && kd_in_play();
    if (e.button.button == SDL_BUTTON_RIGHT) {
        // A release clears aim even if play ended while the button was down.
        st.aim = down && in_play ? 1 : 0;
        return;
    }
    // Once firing, the left release comes here wherever the pointer is by then; otherwise a shot
    // released over the touch rectangle would stay held.
    if (e.button.button == SDL_BUTTON_LEFT && (st.fire || (down && in_play && !over_touch))) {
        st.fire = down ? 1 : 0;
        return;
    }
    touch_step(e, g, px, py, down && e.button.button == SDL_BUTTON_LEFT);
}

// Handles a key in a fixed order, each stage able to end it: function keys on first press, the
// second game's extra keys, the touch cursor, then the key table. Moving a stage changes which one
// wins for a shared key.
void video_route_key(const SDL_Event &e) {
    VideoInputState &st = video_input_state();
    const SDL_Keycode sym = e.key.keysym.sym;
    const bool down = e.type == SDL_KEYDOWN;
    const bool repeat = e.key.repeat != 0;
    const bool alt = (e.key.keysym.mod & KMOD_ALT) != 0;
    const bool alt_return = sym == SDLK_RETURN && alt;
    const bool second = second_game();

    if (down && !repeat) {
        video_input_seams().pick_style(0, 0);
        // Left Alt alone taps B in the second game's menus; any other press
        // between its press and release spoils it.
        st.left_alt_alone = sym == SDLK_LALT && second && video_input_seams().menus_layout() != 0 ? 1 : 0;
        if (sym == SDLK_F5) {
            video_input_seams().quick_save();
            return;
        }
        if (sym == SDLK_F8) {
            video_input_seams().quick_load();
            return;
        }
        if (sym == SDLK_F11 || alt_return) {
            toggle_fullscreen();
            return;
        }
        if (sym == SDLK_F9) {
            video_cycle_layout();
            return;
        }
        if (sym == SDLK_t && unbound(sym)) {
            kd_touch_toggle();
            return;
        }
    }
    // Drops the repeats and releases of the fixed keys, so holding F5 saves once and nothing of it
    // reaches the key table.
    if (sym == SDLK_F5 || sym == SDLK_F8 || sym == SDLK_F9 || sym == SDLK_F11 || alt_return)
        return;

    if (second && (sym == SDLK_j || sym == SDLK_m || sym == SDLK_TAB) && unbound(sym)) {
        // Both press and release are passed on so the hold can end; repeats are left out.
        if (sym == SDLK_j && !repeat)
            yb_l3_held(down ? 1 : 0);
        if (yb_hud_just_changed()) {
            if (down && !repeat) {
                if (sym == SDLK_j)
                    yb_hud_press_log();
                else
                    yb_hud_press_map();
            }
            return;
        }
    }

    if (!down && sym == SDLK_LALT && st.left_alt_alone) {
        st.left_alt_alone = 0;
        // Asked again on release, because the menu may have closed while the key was down.
        if (video_input_seams().menus_layout())
            input_tap(kSlotB);
    }

    if (kd_touch_cursor_on()) {
        const int32_t slot = input_key_slot(sym);
        const bool press_key = sym == SDLK_RETURN || sym == SDLK_KP_ENTER || slot == kSlotA;
        if (down) {
            if (sym == SDLK_UP || slot == kSlotCircleUp)
                kd_touch_cursor_move(0, -1);
            else if (sym == SDLK_DOWN || slot == kSlotCircleDown)
                kd_touch_cursor_move(0, 1);
            else if (sym == SDLK_LEFT || slot == kSlotCircleLeft)
                kd_touch_cursor_move(-1, 0);
            else if (sym == SDLK_RIGHT || slot == kSlotCircleRight)
                kd_touch_cursor_move(1, 0);
            else if (press_key) {
                // Repeats may keep moving the cursor, but a held press key must press only once.
                if (!repeat)
                    kd_touch_cursor_press(1);
            } else if (sym == SDLK_ESCAPE || slot == kSlotB)
                kd_touch_cursor_off();
            return;
        }
        if (press_key)
            kd_touch_cursor_press(0);
        // Releases still reach the key table: a key already held when the cursor came on would
        // otherwise stay held.
        input_key_event(sym, 0);
        return;
    }

    if (repeat)
        return;
    const int32_t slot = input_key_event(sym, down ? 1 : 0);
    // The key table holds ZL and ZR as keys; the first game hears of them too.
    if (slot == kSlotZL || slot == kSlotZR)
        video_trigger_to_game(slot == kSlotZR ? 1 : 0, down ? 1 : 0, false);
}

void video_mouse_after_events(const TickGeometry &g) {
    if (second_game()) {
        input_mouse_capture_frame();
        return;
    }
    VideoInputState &st = video_input_state();
    // An open overlay counts as out of play here, so aim and fire are dropped while it is up.
    const bool in_play = kd_in_play() && !overlay_is_open();
    if (in_play) {
        float px = 0, py = 0;
        if (st.aim && kd_aim_screen_point(&px, &py)) {
            float sx = 1, sy = 1;
            kd_view_scale(&sx, &sy);
            const ScreenRect &v = g.top;
            // The aim point runs from -1 to 1 across the view: in a view at x 0 and 800 wide, a
            // scaled 0.5 lands at 600, so a pointer at 700 gives dx 100.
            const double dx = st.pointer_x - (v.x + v.width * 0.5 * (px * sx + 1));
            // Measured upwards, against the window's downward y: for a centre at 240 and a pointer
            // at 140, dy is +100.
            const double dy = (1 - py * sy) * v.height * 0.5 + v.y - st.pointer_y;
            const double len = std::sqrt(dx * dx + dy * dy);
            // Within 3 pixels the last direction is kept, which avoids jitter and a division by
            // zero.
            if (len > kAimDeadPixels) {
                st.aim_dir_x = static_cast<float>(dx / len);
                st.aim_dir_y = static_cast<float>(dy / len);
            }
        }
        input_set_mouse_aim(st.fire, st.aim, st.aim_dir_x, st.aim_dir_y);
    } else {
        // Clearing the stored buttons means a shot held when play stops needs a new press
        // afterwards.
        st.fire = 0;
        st.aim = 0;
        input_set_mouse_aim(0, 0, st.aim_dir_x, st.aim_dir_y);
    }

    // Cursor and grab: SDL is called only when their state changes.
    int32_t shown = 1, cross = 0;
    if (in_play) {
        // Built with the shown flag set, so hits tests only the area of the top view.
        const ScreenRect view = {g.top.x, g.top.y, g.top.width, g.top.height, 1};
        cross = hits(view, st.pointer_x, st.pointer_y) ? 1 : 0;
        // The cursor hides only in play, with controller icons in use and no motion for over 2
        // seconds.
        if (video_input_seams().style_is_pad() && now() - st.last_motion > kCursorIdleSeconds)
            shown = 0;
    }
    if (!st.crosshair && !st.default_cursor) {
        st.crosshair = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
        st.default_cursor = SDL_GetDefaultCursor();
    }
    // The stored states start at -1, which matches neither 0 nor 1, so the first call applies
    // them.
    if (shown != st.cursor_shown) {
        SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE);
        st.cursor_shown = shown;
    }
    if (cross != st.cursor_cross) {
        SDL_Cursor *c = cross ? st.crosshair : st.default_cursor;
        if (c)
            SDL_SetCursor(c);
        st.cursor_cross = cross;
    }
    SDL_Window *window = video_window();
    // Without a window this is 0, so the mouse is not grabbed; losing focus releases it too.
    const int32_t focus = window && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) ? 1 : 0;
    const int32_t grab = kd_in_play() && !video_input_seams().style_is_pad() && focus ? 1 : 0;
    if (grab != st.grab) {
        if (window)
            SDL_SetWindowGrab(window, grab ? SDL_TRUE : SDL_FALSE);
        st.grab = grab;
    }
}
