// What the main loop needs of the Circle Pad Pro service.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

// Every tick after the HID update, with the monotonic time in seconds: sends
// the report when its period has passed.
void ir_report_frame(double now);

// The handler of "ir:USER".
void ir_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);

// The "IR  " section; a load without one passes null and the Circle Pad Pro
// starts again from the game's own set-up.
void ir_state_save(StateWriter *w);
void ir_state_load(StateReader *r);
