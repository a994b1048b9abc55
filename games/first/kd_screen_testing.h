// Tests only: the first game's process-wide screen records, and their reset to
// the initial values.
#pragma once

#include "games/first/kd_screen_internal.h"

// The screen state, the cursor's published values and the single-view flag
// back to their initial values; nothing may read them meanwhile.
void kd_screen_test_reset();
