// The tick's controller snapshot, its event loop (quick-save and quick-load
// combos first, then the settings overlay, then the game) and the controller
// and joystick routing; keyboard and mouse routing is video_keys_mouse.cpp.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "kernel/kernel.h"
#include "main/activity.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_host.h"
#include "services/input_pads.h"
#include "textures/icons.h"
#include "ui/overlay.h"
#include "video/video.h"
#include "video/video_input.h"
#include "video/video_input_internal.h"
#include "video/video_internal.h"
#include "video/video_tick.h"

namespace {

// Values of the select_layout setting: Select opens the settings overlay (2) or steps through the
// layouts (1). With 0 it goes to the game like other buttons.
constexpr int32_t kSelectSettings = 2, kSelectCycle = 1;
// An axis of a controller that is not the active one must pass this, about 0.49 of full travel, to
// make it active.
constexpr int32_t kDriftLimit = 16000;
// About a third of full travel; beyond it on either axis the right stick counts as tilted, and its
// click is not taken as one.
constexpr int32_t kTiltLimit = 11000;
constexpr double kClickHoldLimit = 0.4;
constexpr int kClickLinesMax = 10;

void real_sleep_ms(double ms) {
    if (ms > 0)
        SDL_Delay(static_cast<uint32_t>(ms));
}

bool input_off() { return g_game_start.input_off; }
int32_t select_layout() { return g_video_settings.select_layout.load(std::memory_order_relaxed); }

// Finds the slot of an SDL instance id in this tick's snapshot. Empty slots hold -1, so a negative
// id is turned away first, or it would match one of them.
int slot_of(int32_t instance) {
    if (instance < 0)
        return -1;
    for (int s = 0; s < kPadSlots; ++s)
        if (g_video.pad_tick.id[s] == instance)
            return s;
    return -1;
}

// The slot must be valid, since it indexes the snapshot's types. Calling it again for the active
// pad is normal: each routed button press does, which picks that pad's icon style again.
void make_active(int slot) {
    VideoInputState &st = video_input_state();
    st.active = slot;
    g_mouse_capture.hidden_pad_used = 1;
    video_input_seams().pick_style(1, g_video.pad_tick.type[slot]);
}

// Both input paths of a trigger once its pressed state changed: bound to ZL
// or ZR it is the 3DS trigger (and the first game's choice press), else a pad
// code of its own.
void trigger_to_game(uint32_t code, int32_t pressed) {
    const int32_t slot = input_pad_code_slot(code);
    if (slot == kSlotZL || slot == kSlotZR) {
        video_trigger_to_game(slot == kSlotZR ? 1 : 0, pressed, true);
        return;
    }
    input_pad_event(code, pressed);
}

// Combo processing of one press or release; true when a combo fired (the
// event then ends).
bool combo_step(int32_t pad, uint32_t code, bool down) {
    VideoInputState &st = video_input_state();
    const uint32_t bit = input_pad_code_bit(code);
    // Held buttons belong to one controller at a time. An event from another one starts from
    // nothing, so two pads can't complete a combo between them.
    if (pad != st.combo_pad) {
        st.combo_pad = pad;
        st.held_bits = 0;
        st.fired = 0;
    }
    if (!down) {
        // Letting go of one button of a combo arms it again. With A and B as the combo, holding A
        // and tapping B twice fires twice, while holding both fires once.
        st.held_bits &= ~bit;
        for (int c = 0; c < 2; ++c)
            if (input_combo(c) & bit)
                st.fired &= ~(1u << c);
        return false;
    }
    // Noted before the test below, so the held set stays right while the overlay is open or input
    // is off; only the firing is held back.
    st.held_bits |= bit;
    if (input_off() || overlay_is_open() || overlay_capture_active() || overlay_launcher_mode())
        return false;
    for (int c = 0; c < 2; ++c) {
        const uint32_t mask = input_combo(c);
        if (!(mask & bit) || (st.held_bits & mask) != mask || (st.fired & (1u << c)))
            continue;
        st.fired |= 1u << c;
        // Select was pressed earlier and waits for its release: this keeps select_rule from acting
        // then. When Select itself completes the combo its press ends here, nothing is pending,
        // and its release does nothing either.
        if (st.select_pending)
            st.select_cancelled = 1;
        // Lets go, for the game, of the combo's buttons that were pressed before this one. The
        // loop visits codes 0 to 20, then 100 and 101. The code that completed the combo is
        // skipped because its press is not routed any further.
        for (uint32_t other = 0; other <= 101; other = other == 20 ? 100 : other + 1) {
            if (other == code || !(mask & input_pad_code_bit(other)))
                continue;
            input_pad_event(other, 0);
            // One bound to ZL or ZR was pressed as the trigger itself: it is
            // let go the same way, or the Circle Pad Pro would keep holding it.
            const int32_t slot = input_pad_code_slot(other);
            if (slot == kSlotZL || slot == kSlotZR)
                video_trigger_to_game(slot == kSlotZR ? 1 : 0, 0, true);
        }
        // A held trigger keeps sending its pressure: the game path counts the
        // combo's triggers as pressed, so none reaches the game before it is
        // let go.
        for (int t = 0; t < 2; ++t)
            if (mask & input_pad_code_bit(kPadLeftTrigger + static_cast<uint32_t>(t)))
                st.game_trigger[t] = 1;
        std::fprintf(stderr, "native: %s (gamepad combo)\n", c == 0 ? "quick save" : "quick load");
        if (c == 0)
            video_input_seams().quick_save();
        else
            video_input_seams().quick_load();
        return true;
    }
    return false;
}

// Select's press-and-release rule: a Select in neither combo, or a whole
// combo by itself, acts on the press; one that may begin a combo acts on its
// release, unless a combo fired meanwhile.
void select_rule(uint32_t code, bool down, void (*act)()) {
    VideoInputState &st = video_input_state();
    const uint32_t bit = input_pad_code_bit(code);
    const uint32_t save = input_combo(0), load = input_combo(1);
    // The last two tests cover a combo made of Select alone: there is no second button to wait
    // for, so the press can act at once.
    if ((!(bit & save) && !(bit & load)) || bit == save || bit == load) {
        if (down)
            act();
        return;
    }
    if (down) {
        st.select_pending = 1;
        st.select_cancelled = 0;
        return;
    }
    if (st.select_pending && !st.select_cancelled)
        act();
    st.select_pending = 0;
}

// The action handed to select_rule. The overlay is checked when the action runs, which is at the
// release if Select is part of a combo.
void cycle_layout_if_closed() {
    if (!overlay_is_open())
        video_cycle_layout();
}

bool right_stick_tilted(int slot) {
    if (slot < 0)
        return false;
    // Axes 2 and 3 are the right stick's X and Y in SDL's controller order. The values are those
    // pre_route stored, so they are current even if the overlay took the motion event.
    const int16_t *a = video_input_state().axes[slot];
    return std::abs(a[2]) > kTiltLimit || std::abs(a[3]) > kTiltLimit;
}

// The click is decided at its release. The press only notes the time and whether the stick is
// tilted; pre_route adds any tilt seen in between, and the release looks once more. Pressed at
// 10.0 and let go at 10.3 with the stick at rest it acts; let go at 10.5 it is left out.
void right_stick_click(int slot, bool down) {
    VideoInputState &st = video_input_state();
    const double now = video_input_seams().now();
    if (down) {
        st.click_pending = 1;
        st.click_time = now;
        st.click_tilted = right_stick_tilted(slot) ? 1 : 0;
        return;
    }
    // A release without a noted press, such as one whose press went to the overlay, does nothing.
    if (!st.click_pending)
        return;
    st.click_pending = 0;
    const bool tilted = st.click_tilted || right_stick_tilted(slot);
    const bool long_hold = now - st.click_time >= kClickHoldLimit;
    if (!tilted && !long_hold) {
        if (second_game() && yb_hud_just_changed())
            yb_hud_press_map();
        else
            kd_touch_toggle();
        return;
    }
    // The counter stops at ten, so a trackpad that keeps causing such clicks can't flood the log.
    if (st.click_lines < kClickLinesMax) {
        ++st.click_lines;
        std::fprintf(stderr,
                     "input: the right stick's click left out (%s): not a click of it, such as a trackpad's "
                     "press while the finger moves\n",
                     long_hold ? "held 0.4 s or more" : "the stick tilted meanwhile");
    }
}

void controller_button_to_game(const SDL_ControllerButtonEvent &b) {
    const bool down = b.state == SDL_PRESSED;
    const uint32_t code = b.button;
    // While the touch cursor is on, the direction buttons move it, one button presses it and
    // another turns it off. Each button still goes on to input_pad_event, and the Select, trigger
    // and stick-click rules below are skipped.
    if (kd_touch_cursor_on()) {
        if (down && code >= SDL_CONTROLLER_BUTTON_DPAD_UP && code <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
            // Indexed by SDL's button order up, down, left, right, so the order of these pairs
            // matters: left is the third and gives -1, 0.
            static const int kMoves[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
            const int *m = kMoves[code - SDL_CONTROLLER_BUTTON_DPAD_UP];
            kd_touch_cursor_move(m[0], m[1]);
        } else if (static_cast<int>(code) == video_input_seams().overlay_style()) {
            kd_touch_cursor_press(down ? 1 : 0);
        } else if (down && static_cast<int>(code) == video_input_seams().remap_style()) {
            kd_touch_cursor_off();
        }
        input_pad_event(code, down ? 1 : 0);
        return;
    }
    const int32_t slot = input_pad_code_slot(code);
    // Only layout cycling is handled here, after the overlay declined the event. Select as the
    // settings button is taken in pre_route, before the overlay sees it, so that it can also close
    // the overlay.
    if (select_layout() == kSelectCycle && slot == kSlotSelect) {
        select_rule(code, down, cycle_layout_if_closed);
        return;
    }
    if (slot == kSlotZL || slot == kSlotZR) {
        video_trigger_to_game(slot == kSlotZR ? 1 : 0, down ? 1 : 0, true);
        return;
    }
    // Applies only while the left stick's click has no binding (slot below 0); a binding wins and
    // takes the ordinary path at the end. The right stick's click follows the same rule.
    if (code == SDL_CONTROLLER_BUTTON_LEFTSTICK && slot < 0 && second_game()) {
        yb_l3_held(down ? 1 : 0);
        if (down && yb_hud_just_changed())
            yb_hud_press_log();
        return;
    }
    if (code == SDL_CONTROLLER_BUTTON_RIGHTSTICK && slot < 0) {
        right_stick_click(slot_of(b.which), down);
        return;
    }
    input_pad_event(code, down ? 1 : 0);
}

// Relies on SDL numbering the joystick and controller events in two runs. With input off
// route_to_game drops both, while keyboard and mouse events still pass.
bool is_pad_event(uint32_t type) {
    return (type >= SDL_JOYAXISMOTION && type <= SDL_JOYBATTERYUPDATED) ||
           (type >= SDL_CONTROLLERAXISMOTION && type <= SDL_CONTROLLERSENSORUPDATE);
}

// Step 5: after the overlay declined the event.
void route_to_game(const SDL_Event &e, const TickGeometry &g) {
    VideoInputState &st = video_input_state();
    if (input_off() && is_pad_event(e.type))
        return;
    const int32_t joystick = g_video.pad_tick.joystick_id;
    switch (e.type) {
    case SDL_JOYAXISMOTION:
        // The new value is already in joystick_axes, stored by pre_route, so only the event's
        // owner is checked here.
        if (joystick >= 0 && e.jaxis.which == joystick)
            video_apply_sticks();
        return;
    case SDL_CONTROLLERAXISMOTION: {
        const int slot = slot_of(e.caxis.which);
        if (slot < 0)
            return;
        if (slot != st.active) {
            // Keeps a drifting stick on a controller lying aside from taking over. At 12000 the
            // event is dropped; at 20000 that controller becomes the active one and this same
            // event is then used.
            if (std::abs(static_cast<int32_t>(e.caxis.value)) <= kDriftLimit)
                return;
            make_active(slot);
        }
        if (e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
            const int i = e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT ? 1 : 0;
            // Triggers report pressure many times during one pull, but the game is told only of
            // changes. This state is kept apart from combo_trigger because the overlay may take an
            // event that the combo path has already counted.
            const int32_t before = st.game_trigger[i];
            const int32_t pressed = input_trigger_pressed(i, e.caxis.value, &st.game_trigger[i]) ? 1 : 0;
            if (pressed != (before ? 1 : 0))
                trigger_to_game(kPadLeftTrigger + static_cast<uint32_t>(i), pressed);
            return;
        }
        video_apply_sticks();
        return;
    }
    case SDL_JOYHATMOTION:
        if (joystick >= 0 && e.jhat.which == joystick) {
            // A hat event carries the whole position, so all four directions are sent each time.
            // Up and right together press 8 and 11 and let go of 9 and 10, which also ends a
            // direction the hat has just left.
            input_pad_event_fixed(8, (e.jhat.value & SDL_HAT_UP) ? 1 : 0);
            input_pad_event_fixed(9, (e.jhat.value & SDL_HAT_DOWN) ? 1 : 0);
            input_pad_event_fixed(10, (e.jhat.value & SDL_HAT_LEFT) ? 1 : 0);
            input_pad_event_fixed(11, (e.jhat.value & SDL_HAT_RIGHT) ? 1 : 0);
        }
        return;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP: {
        // Buttons above 7 are left out; the fixed codes 8 to 11 are the hat's directions.
        if (joystick < 0 || e.jbutton.which != joystick || e.jbutton.button > 7)
            return;
        const bool down = e.type == SDL_JOYBUTTONDOWN;
        const int32_t mode = select_layout();
        // Button 6 is this joystick's Select. Joystick buttons take no part in combos, so it acts
        // on the press; its release ends here too and the game sees neither.
        if (e.jbutton.button == 6 && mode != 0) {
            if (down && mode == kSelectSettings)
                overlay_toggle();
            else if (down && mode == kSelectCycle && !overlay_is_open())
                video_cycle_layout();
            return;
        }
        if (!overlay_is_open())
            input_pad_event_fixed(e.jbutton.button, down ? 1 : 0);
        return;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        controller_button_to_game(e.cbutton);
        return;
    case SDL_MOUSEWHEEL:
        video_route_wheel(e);
        return;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        video_route_pointer(e, g);
        return;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        video_route_key(e);
        return;
    default:
        return;
    }
}

// Steps 2 and 3: before the overlay sees the event. True when it ends here.
bool pre_route(SDL_Event &e, const TickGeometry &g) {
    VideoInputState &st = video_input_state();
    switch (e.type) {
    case SDL_CONTROLLERAXISMOTION: {
        const int slot = slot_of(e.caxis.which);
        // Stored before the overlay can take the event, so the stick positions stay true for the
        // code that reads them later. The slot and axis tests keep the index inside the table.
        if (slot >= 0 && e.caxis.axis < kPadAxes)
            st.axes[slot][e.caxis.axis] = e.caxis.value;
        // A tilt that begins and ends while the stick is held down would escape both readings in
        // right_stick_click, so it is noted as it passes.
        if (st.click_pending &&
            (e.caxis.axis == SDL_CONTROLLER_AXIS_RIGHTX || e.caxis.axis == SDL_CONTROLLER_AXIS_RIGHTY) &&
            std::abs(static_cast<int32_t>(e.caxis.value)) > kTiltLimit)
            st.click_tilted = 1;
        if (e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
            const int i = e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT ? 1 : 0;
            const int32_t before = st.combo_trigger[i];
            const int32_t pressed = input_trigger_pressed(i, e.caxis.value, &st.combo_trigger[i]) ? 1 : 0;
            // A trigger takes part in combos like a button, but only when its pressed state
            // changes. If no combo fires, the event goes on to the overlay and the game.
            if (pressed != (before ? 1 : 0) &&
                combo_step(e.caxis.which, kPadLeftTrigger + static_cast<uint32_t>(i), pressed != 0))
                return true;
        }
        break;
    }
    case SDL_JOYAXISMOTION:
        if (g_video.pad_tick.joystick_id >= 0 && e.jaxis.which == g_video.pad_tick.joystick_id &&
            e.jaxis.axis < kPadAxes)
            st.joystick_axes[e.jaxis.axis] = e.jaxis.value;
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        if (combo_step(e.cbutton.which, e.cbutton.button, e.type == SDL_CONTROLLERBUTTONDOWN))
            return true;
        break;
    default:
        break;
    }

    // While the overlay waits for an input to capture, F1, Select and the mouse are not taken
    // here, so overlay_input gets them first.
    const bool capture = overlay_capture_active() != 0;
    if (!capture) {
        switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const bool press = e.type == SDL_KEYDOWN && !e.key.repeat;
            const SDL_Keycode sym = e.key.keysym.sym;
            // A key bound to Select can still be typed into a text field; F1 toggles the overlay
            // even then.
            const bool select_key = select_layout() == kSelectSettings && input_key_slot(sym) == kSlotSelect &&
                                    !overlay_wants_text();
            if (sym == SDLK_F1 || select_key) {
                // Key repeats and the release also end here, but only the first press toggles, or
                // holding the key would make the overlay flicker.
                if (press)
                    overlay_toggle();
                return true;
            }
            break;
        }
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            if (!input_off() && select_layout() == kSelectSettings &&
                input_pad_code_slot(e.cbutton.button) == kSlotSelect) {
                // Ends the event even when select_rule only notes the press and waits, so neither
                // the overlay nor the game sees this button.
                select_rule(e.cbutton.button, e.type == SDL_CONTROLLERBUTTONDOWN, overlay_toggle);
                return true;
            }
            break;
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            video_mouse_prepare(e, g);
            break;
        default:
            break;
        }
    }
    // A button press makes its controller active at once, with no drift limit, even if the overlay
    // then takes the event. Presses that ended above, a fired combo or the settings Select, don't
    // get this far.
    if (e.type == SDL_CONTROLLERBUTTONDOWN && !input_off()) {
        const int slot = slot_of(e.cbutton.which);
        if (slot >= 0)
            make_active(slot);
    }
    return false;
}

} // namespace

bool second_game() { return kd_first_game.load(std::memory_order_relaxed) == 0; }

// Expects changes, not levels: each call with down set counts as a new press. Without as_trigger
// the input layer's trigger stays untouched and only the game patches hear of it.
void video_trigger_to_game(int32_t right, int32_t down, bool as_trigger) {
    if (as_trigger)
        input_set_trigger(right, down);
    kd_trigger_held(right, down);
    if (down)
        kd_trigger_press(right);
}

VideoInputState &video_input_state() {
    static VideoInputState state; // main thread only
    return state;
}

VideoInputSeams video_default_seams() {
    return VideoInputSeams{video_now,          real_sleep_ms,       state_quick_save,    state_quick_load,
                           icons_pick_style,   icons_style_is_pad,  icons_menus_layout,  icons_overlay_style,
                           icons_remap_style};
}

// Hands out a reference so that a test can replace single functions; video_input_test_reset puts
// the defaults back.
VideoInputSeams &video_input_seams() {
    static VideoInputSeams seams = video_default_seams();
    return seams;
}

void video_tick_controllers() {
    if (!input_off()) {
        activity_set(0, "updating the controllers (SDL_JoystickUpdate: their state, a scan after a device change)");
        input_pad_scan();
    }
    // Copied once a tick, before the events, so each event of the tick is matched against the same
    // ids. With input off the scan is skipped but the copy is still taken.
    g_video.pad_tick = video_pad_snapshot_copy();

    VideoInputState &st = video_input_state();
    const PadSnapshot &now = g_video.pad_tick;
    for (int s = 0; s < kPadSlots; ++s) {
        // A differing id means a controller came, went or was replaced in this slot. The axes are
        // filled from the snapshot because a stick that is already held may send no event.
        if (now.id[s] == st.previous.id[s])
            continue;
        if (now.id[s] >= 0)
            for (int a = 0; a < kPadAxes; ++a)
                st.axes[s][a] = now.axes[s][a];
        // The active controller is gone, so what it held must be let go here: its releases will
        // never arrive, and the game would keep walking or pressing.
        if (s == st.active) {
            st.active = -1;
            input_set_left_stick(0, 0);
            // A trigger pulled as ZL or ZR is held apart from the pad input.
            for (int t = 0; t < 2; ++t) {
                if (st.game_trigger[t])
                    trigger_to_game(kPadLeftTrigger + static_cast<uint32_t>(t), 0);
                st.game_trigger[t] = 0;
                st.combo_trigger[t] = 0;
            }
            input_pad_release_all();
            st.dropped = 1;
        }
    }
    // The lowest filled slot takes over. If slot 1 was active and is unplugged while slot 0 is
    // filled, slot 0 becomes active in this same tick and pick_style(0, 0) is not called; that
    // happens only when no controller is left.
    if (st.active < 0) {
        for (int s = 0; s < kPadSlots; ++s) {
            if (now.id[s] >= 0) {
                make_active(s);
                st.dropped = 0;
                break;
            }
        }
        if (st.active < 0 && st.dropped) {
            video_input_seams().pick_style(0, 0);
            st.dropped = 0;
        }
    }
    if (now.joystick_id != st.previous.joystick_id) {
        if (st.previous.joystick_id >= 0) {
            input_set_left_stick(0, 0);
            input_pad_release_all();
        }
        if (now.joystick_id >= 0)
            for (int a = 0; a < kPadAxes; ++a)
                st.joystick_axes[a] = now.joystick_axes[a];
    }
    // Must come last: both comparisons above need the snapshot of the tick before.
    st.previous = now;
}

int video_tick_events(const TickGeometry &geometry) {
    activity_set(0, "reading the window's messages (SDL_PollEvent)");
    // Cleared before the loop, so that video_touch_clicked later in the tick tells only of clicks
    // among these events.
    video_touch_click_clear();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        activity_set(0, "handling a window or controller event");
        // 0 asks the caller to end the main loop; events still queued are not read.
        if (e.type == SDL_QUIT)
            return 0;
        if (pre_route(e, geometry))
            continue;
        if (overlay_input(&e, geometry.ratio_x, geometry.ratio_y))
            continue;
        route_to_game(e, geometry);
    }
    return 1;
}

void video_tick_mouse(const TickGeometry &geometry) {
    video_mouse_after_events(geometry);
    VideoInputState &st = video_input_state();
    float x = 0, y = 0;
    if (st.active >= 0) {
        x = static_cast<float>(st.axes[st.active][0]) / 32767.0f;
        // SDL counts down as positive, so Y is turned round to make up positive. Widening first
        // matters for -32768, whose opposite does not fit 16 bits.
        y = static_cast<float>(-static_cast<int32_t>(st.axes[st.active][1])) / 32767.0f;
        // The dead zone is taken per axis and the rest is not stretched: 8000 gives 0.244 and
        // becomes 0, while 16384 stays at about 0.5.
        if (x > -0.25f && x < 0.25f)
            x = 0;
        if (y > -0.25f && y < 0.25f)
            y = 0;
    }
    // The conditional applies to the whole "or", so either kind of held input gives 1.
    kd_touch_cursor_frame(input_held_bits() != 0 || input_any_held() ? 1 : 0, x, y);
}

int video_touch_clicked() { return video_input_state().touch_clicked; }
void video_touch_click_clear() { video_input_state().touch_clicked = 0; }

void video_input_test_reset() {
    VideoInputState &st = video_input_state();
    st = VideoInputState{};
    video_input_seams() = video_default_seams();
    // An id of -1 marks an empty slot; zeros would look like a connected controller with id 0.
    g_video.pad_tick = PadSnapshot{{-1, -1, -1, -1}, {}, {}, {}, -1, 0, {}};
    video_test_switches_reset();
}
