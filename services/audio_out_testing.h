// Tests only: the host output back to its state at process start, and ways to
// reach its ring and see the frames the DSP hands over.
#pragma once

#include <cstdint>

#include "services/audio_out_internal.h"

// Closes the device and SDL's audio, drops the WAV file unfinished, and
// empties the ring and its counts; takes the DSP lock.
void audio_out_test_reset();
// Frames go into the ring as if the device were open, with no consumer.
void audio_out_test_open_ring();
// Called with each frame's 320 values, under the DSP lock (null: none).
void audio_out_test_set_tap(void (*tap)(const int16_t *samples));
// The output was started (once per process, or since the last reset).
bool audio_out_test_started();
AudioRing &audio_out_test_ring();
// SDL's id of the open device, 0 when none.
uint32_t audio_out_test_device();
