// Tests only: scripted answers for the second game's stand-ins (screen and
// input) and the input calls in order ("yb_l3_held 1", "yb_hud_press_map", ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "games/second/yb.h"

// The quads every walk returns (yb_anark_quad reads the same list).
void yb_test_set_walk(const std::vector<AnarkQuad> &quads);
// What yb_compose returns and the placements and layout it fills.
void yb_test_set_compose(bool result, const std::vector<QuadPlacement> &placements, const YbComposeLayout &layout);
void yb_test_set_flags(bool replay_hud, bool touch_settling, bool hud_hold_active);
// yb_map_keep_picture's answer; yb_map_readback's answer and box.
void yb_test_set_map(int32_t keep, bool readback, const float box[4]);
// How many times yb_compose ran.
int yb_test_compose_calls();
// Everything back to nothing, false or 0.
void yb_test_reset();

// The screen answers: the width factor as the camera hook publishes it, the
// touch screen's wanted flag, and both back to the start (factor 1, hidden).
void yb_test_set_width_factor(float factor);
int yb_test_touch_wanted();
void yb_test_screen_reset();

// What yb_draw_on_cpu answers.
void yb_test_set_draw_on_cpu(int answer);
// The view answers: yb_ui's scales (only with ui_scales) and band,
// yb_arm_fov's value and factor.
struct YbViewAnswers {
    int ui_scales = 0;
    float ui_sx = 1, ui_sy = 1;
    YbUiBand band{0, 0, 0, 0};
    float arm = 0, arm_factor = 0;
};
void yb_test_set_view(const YbViewAnswers &answers);
// How the view calls were made: yb_ui's count and last slots, yb_arm_fov's
// count and last entry point.
struct YbViewCalls {
    int ui = 0;
    std::vector<uint32_t> ui_slots;
    int arm = 0;
    uint32_t arm_entry = 0;
};
YbViewCalls yb_test_view_calls();

struct YbInputAnswers {
    int may_aim = 0;
    int notice_waiting = 0;
    int hud_just_changed = 0;
};
void yb_test_set_input(const YbInputAnswers &answers);
std::vector<std::string> yb_test_input_calls();
void yb_test_input_reset();
