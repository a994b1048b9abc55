// Inside the first game's patches: the hero's marker on the game's own map
// and whether the game shows its DNA scanner's map; main thread, once a frame.
#pragma once

#include <cstdint>

// 1 with the marker's centre in bottom-screen pixels, else 0 (outputs left).
int32_t kd_minimap_marker(float *x, float *y);
// Bit 0 the DNA scanner's map is shown, bit 1 its second flag; 0 when the
// game cannot be read.
int32_t kd_dna_scanner_map();
// Logs a change of found under TRV_KD_TRACE; returns found.
int32_t kd_minimap_trace(int32_t found);

// Tests only: both versions undecided, the trace's last result 0, no calls
// counted.
void kd_marker_test_reset();
