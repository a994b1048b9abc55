// The DSP service "dsp::DSP" and its audio frame: the game starts the audio
// pipe, configures 24 sources in DSP memory, and the frame clock thread mixes
// one frame of 160 stereo samples at a time from them.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

void dsp_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session); // dsp::DSP

// Take (nonzero) or release (0) the DSP lock; the quick save and quick load
// hold it around the section's writer and reader.
void dsp_lock(int32_t take);
// The "DSP " section; the caller holds the DSP lock.
void dsp_state_save(StateWriter *w);
void dsp_state_load(StateReader *r);
// True when the section would load undamaged: its exact size, events where
// it names objects (looked up in `names`), sane voices. Changes nothing.
bool dsp_state_check(const uint8_t *body, uint64_t size, const StateNames &names);

// The DSP's lines of the hang report on stderr.
void dsp_hang_report();

// One audio frame; takes the DSP lock. Only the frame clock thread calls it.
void dsp_frame();
