// Test-only setters of the first game's screen stand-ins.
#pragma once

#include <cstdint>

#include "games/first/kd_patches.h"

void kd_test_set_single_layout(const float view[4], const float bottom[4], int bottom_shown);
void kd_test_set_hold_flags(int hold_strip, int refresh_bottom);
// pixels nullptr clears the sheet.
void kd_test_set_gui_sheet(int sheet, const uint8_t *pixels, int width, int height, uint32_t version);
void kd_test_reset_screen();

// The input stand-ins' answers, and their calls in order ("kd_touch_toggle",
// "kd_trigger_press 1", "kd_touch_cursor_move 0 1", ...; the per-tick
// kd_touch_cursor_frame is logged only with a nonzero argument).
#include <string>
#include <vector>
struct KdInputAnswers {
    int in_play = 0;
    int cursor_on = 0;
    int aim_ok = 0;
    float aim_x = 0, aim_y = 0;
    float scale_x = 1, scale_y = 1;
    float single_bottom[4] = {0, 0, 0, 0}; // window rectangle the single view touches; 0 wide: none
};
void kd_test_set_input(const KdInputAnswers &answers);
std::vector<std::string> kd_test_input_calls();
void kd_test_input_reset();
// What kd_screen_frame hands out from now on; how often it ran.
void kd_test_set_screen_frame(const SingleFrame &frame);
int kd_test_screen_frames();

// The draw's per-game answers: kd_skip_bottom_backdrop's answer for a
// candidate (0 for any other draw), kd_camera_zoom. The scales are
// KdInputAnswers' scale_x and scale_y.
struct KdViewAnswers {
    int skip_backdrop = 0;
    float zoom = 1;
};
void kd_test_set_view(const KdViewAnswers &answers);
struct KdViewCalls {
    int bottom_resets = 0;
    int backdrop_asks = 0;
    int last_candidate = -1;
};
KdViewCalls kd_test_view_calls();
void kd_test_view_reset();
