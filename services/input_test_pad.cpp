// The TRV_TEST_PAD script: a virtual "TRV_TEST_PAD" game controller whose
// buttons and axes follow timed steps, so that scripted runs drive the game
// through the same controller path as a real pad.
#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "services/input_internal.h"
#include "services/input_pads_testing.h"

namespace {

constexpr int kScriptButtons = 15; // a..right, SDL's buttons 0..14

// Main thread only.
struct TestPad {
    bool read, on;
    SDL_Joystick *joystick;
    double start;
    uint32_t state;
};

TestPad &test_pad() {
    static TestPad p{};
    return p;
}

EnvSwitch s_test_pad{"TRV_TEST_PAD"};
int (*s_attach)(const SDL_VirtualJoystickDesc *) = SDL_JoystickAttachVirtualEx;

void attach(TestPad &p) {
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = kPadAxes;
    desc.nbuttons = kPadButtons;
    desc.button_mask = 0x1FFFFF;
    desc.axis_mask = 0x3F;
    desc.name = "TRV_TEST_PAD";
    int index = s_attach(&desc);
    if (index < 0) {
        std::fprintf(stderr, "native: TRV_TEST_PAD: %s\n", SDL_GetError());
        return;
    }
    p.joystick = SDL_JoystickOpen(index);
    if (!p.joystick) {
        std::fprintf(stderr, "native: TRV_TEST_PAD: %s\n", SDL_GetError());
        SDL_JoystickDetachVirtual(index);
        return;
    }
    // The device starts as the script's empty state: triggers let go.
    int16_t axes[kPadAxes];
    test_pad_axes(0, axes);
    for (int a = 0; a < kPadAxes; a++)
        SDL_JoystickSetVirtualAxis(p.joystick, a, axes[a]);
    p.on = true;
    p.start = input_clock().now();
}

} // namespace

void input_test_pad_script() {
    TestPad &p = test_pad();
    if (!p.read) {
        p.read = true;
        if (env_switch_text(s_test_pad))
            attach(p);
    }
    if (!p.on)
        return;
    const double t = input_clock().now() - p.start;
    const uint32_t state = test_pad_state(env_switch_text(s_test_pad), t);
    if (state == p.state)
        return;
    for (int b = 0; b < kScriptButtons; b++)
        if (((state ^ p.state) >> b) & 1)
            SDL_JoystickSetVirtualButton(p.joystick, b, (state >> b) & 1);
    int16_t before[kPadAxes], after[kPadAxes];
    test_pad_axes(p.state, before);
    test_pad_axes(state, after);
    for (int a = 0; a < kPadAxes; a++)
        if (before[a] != after[a])
            SDL_JoystickSetVirtualAxis(p.joystick, a, after[a]);
    p.state = state;
    std::fprintf(stderr, "native: TRV_TEST_PAD at %s s: %#x\n", fixed_text(t, 1).s, state);
}

void input_test_pad_test_reset() {
    TestPad &p = test_pad();
    if (p.joystick) {
        // The virtual device goes with it, so that a later scan does not see it.
        SDL_JoystickID id = SDL_JoystickInstanceID(p.joystick);
        SDL_JoystickClose(p.joystick);
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == id)
                SDL_JoystickDetachVirtual(i);
    }
    p = TestPad{};
    s_attach = SDL_JoystickAttachVirtualEx;
}

void input_test_pad_test_set_attach(int (*attach)(const SDL_VirtualJoystickDesc *desc)) {
    s_attach = attach ? attach : SDL_JoystickAttachVirtualEx;
}

bool input_test_pad_set() { return env_switch_set(s_test_pad); }

void input_pads_test_reset() {
    input_pads_scan_test_reset();
    input_test_pad_test_reset();
    input_mouse_test_reset();
}
