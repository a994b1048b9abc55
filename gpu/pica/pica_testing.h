// What tests may reach of the PICA register file, the walker and its tables.
#pragma once

#include <cstdint>

// Zeroes PicaState, the walker's record (its counters, notices and switch
// state, the top-screen target), the targets table and the diagnostics'
// counts, and closes a register log left open.
void pica_test_reset();
void pica_targets_test_reset();
void pica_lut_check_test_reset();
// Replaces the targets table's monotonic clock; null puts it back.
void pica_targets_test_set_clock(double (*clock)());
// The draw dispatch's own count of every call.
uint32_t pica_draw_counter();
// The second game's screen code's right-eye flag.
void pica_test_set_right_eye(bool on);
bool pica_test_right_eye();
