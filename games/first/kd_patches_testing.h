// Test-only setters of the first game's screen stand-ins.
#pragma once

#include <cstdint>

void kd_test_set_single_layout(const float view[4], const float bottom[4], int bottom_shown);
void kd_test_set_hold_flags(int hold_strip, int refresh_bottom);
// pixels nullptr clears the sheet.
void kd_test_set_gui_sheet(int sheet, const uint8_t *pixels, int width, int height, uint32_t version);
void kd_test_reset_screen();
