// Host audio output as the start-up and the main loop reach it.
#pragma once

#include <cstdint>

void dsp_set_volume(float volume); // 0..1
void dsp_wav_close();
uint32_t dsp_underruns();
// With the device open: the ring's fill, underruns and drops on one line.
void dsp_ring_stats();
