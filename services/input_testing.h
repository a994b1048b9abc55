// Tests only: the input mapping's record, hooks and clock, and a fresh start.
#pragma once

#include "services/input_internal.h"

// Bindings, tuning, the held state, the HID target and the hooks and clock
// back to their start values.
void input_test_reset();
void input_bindings_test_reset();
// The real games' hooks and the SDL clock.
InputHooks input_default_hooks();
InputClock input_default_clock();
