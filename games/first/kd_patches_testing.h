// Test-only setters of the first game's screen stand-ins.
#pragma once

#include <cstdint>

#include "games/first/kd_patches.h"

// pixels nullptr clears the sheet.
void kd_test_set_gui_sheet(int sheet, const uint8_t *pixels, int width, int height, uint32_t version);
// No sheets, the screen records back to their initial values, the camera
// undecided with an empty zoom ring.
void kd_test_reset_screen();

// The input stand-ins' answers, and their calls in order ("kd_cursor_switch 1",
// "kd_trigger_press 1", "kd_touch_cursor_move 0 1", ...; the per-tick
// kd_touch_cursor_frame is logged only with a nonzero argument).
#include <string>
#include <vector>
struct KdInputAnswers {
    int cursor_on = 0;
};
void kd_test_set_input(const KdInputAnswers &answers);
std::vector<std::string> kd_test_input_calls();
void kd_test_input_reset();
