// Stand-in until the DSP and audio output land.
#include "services/audio_out.h"

void dsp_set_volume(float) {}
void dsp_wav_close() {}
uint32_t dsp_underruns() { return 0; }
void dsp_ring_stats() {}
