// Host audio output as the start-up, the main loop and the DSP reach it: the
// frame clock that runs the DSP, the device that plays its frames, the dump.
#pragma once

#include <cstdint>

// Stores the output volume clamped to 0..1 and returns what was stored.
float dsp_set_volume(float volume);
// Finishes the WAV dump (TRV_DSP_WAV); the orderly exit and the process's exit
// call it, the second call finds nothing to do. Takes the DSP lock.
void dsp_wav_close();
uint32_t dsp_underruns();
// With the device open: the ring's fill, underruns and drops on one line.
void dsp_ring_stats();

// The frame clock thread's body: calls dsp_frame every 160/32728 s (or
// 1 / TRV_DSP_HZ), the period steered by the ring's fill, forever.
void dsp_thread_main();

// The DSP's side, called under the DSP lock by the audio frame and the state
// load. Starts the WAV dump and the device; once per process.
void audio_output_start();
// One frame of 160 interleaved left, right samples.
void audio_output_frame(const int16_t *samples);
// A state load: the ring is emptied (its read count becomes its write count).
void audio_ring_flush();
// For the trace: the ring's fill and read count in frames.
uint32_t audio_ring_fill();
uint32_t audio_ring_read_count();
