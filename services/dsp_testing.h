// Tests only: the DSP back to its state at process start, with the frame
// clock thread's start replaced (null: nothing starts).
#pragma once

#include "services/dsp_internal.h"

void dsp_test_reset(void (*start_thread)());
// The frame clock thread's start as the service makes it.
void dsp_test_start_frame_thread();
