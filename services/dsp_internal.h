// The DSP's records as the service, the audio frame and the tests share them:
// the one DspState behind the DSP lock, the 24 voices and their ADPCM caches.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"

constexpr int kDspVoices = 24;
constexpr int kDspQueueMax = 16;
constexpr int kDspFrameSamples = 160;
constexpr uint32_t kDspSampleRate = 32728;
constexpr uint32_t kDspPipeBytes = 64;
constexpr int kDspPipeChannels = 4;
constexpr uint32_t kDspAudioChannel = 2;

// DSP shared memory: DSP word address A of region 0 is guest 0x1FF40000 + 2A;
// region 1 lies 0x20000 bytes above region 0.
constexpr uint32_t kDspWordBase = 0x1FF40000;
constexpr uint32_t kDspRegion0 = 0x1FF50000;
constexpr uint32_t kDspRegion1 = 0x1FF70000;

// Offsets from a region's base.
constexpr uint32_t kDspFrameCounterAt = 0x7FFE;
constexpr uint32_t kDspStatusesAt = 0x0D00;
constexpr uint32_t kDspConfigAt = 0x2860;
constexpr uint32_t kDspAuxSamplesAt = 0x2924;
constexpr uint32_t kDspSourceConfigsAt = 0x3D24;
constexpr uint32_t kDspAdpcmCoefsAt = 0x4F24;
constexpr uint32_t kDspSourceConfigBytes = 192;
constexpr uint32_t kDspStatusBytes = 12;

enum : uint8_t { kDspPcm8 = 0, kDspPcm16 = 1, kDspAdpcm = 2 };

struct DspBuffer {
    uint32_t length; // samples
    uint32_t start;  // samples
    uint32_t address; // guest; 0 for no data
    uint16_t id;
    uint8_t looping;
    uint8_t from_queue;
    uint8_t has_played;
    uint8_t format;
    uint8_t channels;
    uint8_t adpcm_valid;
    int16_t yn1, yn2;
};
static_assert(sizeof(DspBuffer) == 24);

// Saved whole in the "DSP " section, so every byte is a named field or spare.
struct DspVoice {
    int32_t enabled;
    int32_t buffer_id_dirty;
    int32_t active;
    int32_t grace; // frames without a buffer
    uint16_t sync;
    uint16_t current_id;
    uint16_t last_id;
    uint16_t spare0;
    float rate; // 0 reads as 1.0
    float gain[3][4];      // targets, per bus: front left, front right, back left, back right
    float gain_prev[3][4]; // where a ramp starts
    int32_t ramping[3];
    uint8_t format;
    uint8_t channels;
    uint16_t spare1;
    DspBuffer queue[kDspQueueMax]; // ascending ids
    int32_t queue_count;
    DspBuffer current;
    double position; // samples, with fraction
    int32_t index;   // of the current sample
    int32_t sample[2];
    int32_t previous[2];
    int32_t history[2];       // running ADPCM yn1, yn2
    int32_t start_history[2]; // at the start of the current buffer
    int16_t coefs[16];
    uint8_t spare3[36];
};
static_assert(sizeof(DspVoice) == 664, "the state file holds 24 x 664 bytes of voices");

// Beside each voice, not saved: the decoded samples of its current ADPCM buffer.
struct DspAdpcmCache {
    int16_t *samples;
    uint64_t capacity; // samples
    uint32_t address;  // tags: the buffer held (address 0: none)
    uint32_t length;
    uint32_t decoded; // samples decoded; fewer than length where the memory ends
};

struct DspState {
    std::mutex lock; // the DSP lock; the kernel lock may be taken inside it
    KernelObject *pipe_event[kDspPipeChannels];
    KernelObject *semaphore_event;
    uint32_t running;
    uint8_t pipe[kDspPipeBytes];
    uint32_t pipe_fill;
    uint16_t frame_counter;
    bool thread_started;
    void (*start_thread)(); // tests replace it
    DspVoice voice[kDspVoices];
    DspAdpcmCache cache[kDspVoices];
    float master_volume;
    float aux_volume[2];
    uint32_t aux_enable[2];
    // Not saved: pacing, the host output's start and the trace's memory.
    uint32_t frames_not_taken;
    uint32_t pacing_lines;
    bool output_started;
    bool streaming_said[kDspVoices];
    int32_t traced[kDspVoices][4]; // enabled, current id, last id, queue count
    bool mixer_traced;
    uint32_t mixer_seen[9];
    uint32_t adpcm_reports;
};

// Made once and never destroyed: the detached frame thread may run during exit.
DspState &dsp_state();

// Lock held; the voice is one of dsp_state()'s (its cache is found by index).
// ADPCM decode, the queue's next buffer, and the sample fetch (inline below).
void dsp_adpcm_decode(DspVoice &v);
int dsp_next_buffer(DspVoice &v);
void dsp_adpcm_sample_at(DspVoice &v, int32_t index, int32_t out[2]);

// A voice back to its reset values (rate 1.0, mono).
void dsp_voice_reset(DspVoice &v);
// The guest address of a DSP physical address; 0 outside VRAM and FCRAM.
uint32_t dsp_guest_address(uint32_t physical);

// The guest address one past the physical region that holds `address` (FCRAM
// or VRAM); 0 for none.
inline uint64_t dsp_region_end(uint32_t address) {
    if (address >= 0x14000000 && address < 0x1C000000)
        return 0x1C000000;
    if (address >= 0x1F000000 && address < 0x1F600000)
        return 0x1F600000;
    return 0;
}
// Inserted after the last entry whose id is not greater; false (dropped) when
// 16 are queued.
bool dsp_queue_buffer(DspVoice &v, const DspBuffer &b);
// floor(position) as a sample index; positions past i32 lie past every length.
inline int32_t dsp_index_of(double position) {
    if (!(position >= 0))
        return 0;
    if (position >= 2147483647.0)
        return 2147483647;
    return static_cast<int32_t>(position);
}

// The sample pair at an index of the current buffer; (0, 0) outside it, for no
// address, and for bytes past the end of the memory the buffer starts in.
inline void dsp_sample_at(DspVoice &v, int32_t index, int32_t out[2]) {
    out[0] = out[1] = 0;
    const DspBuffer &b = v.current;
    if (index < 0 || static_cast<uint32_t>(index) >= b.length || !b.address)
        return;
    if (b.format == kDspAdpcm) {
        dsp_adpcm_sample_at(v, index, out);
        return;
    }
    if (b.format != kDspPcm8 && b.format != kDspPcm16)
        return;
    const uint64_t width = b.format == kDspPcm8 ? 1 : 2, values = b.channels == 2 ? 2 : 1;
    const uint64_t at = b.address + static_cast<uint64_t>(index) * width * values;
    if (at + width * values > dsp_region_end(b.address))
        return;
    const uint8_t *p = guest_base + at;
    if (width == 1) {
        out[0] = static_cast<int8_t>(p[0]) * 256;
        out[1] = values == 2 ? static_cast<int8_t>(p[1]) * 256 : out[0];
    } else {
        int16_t pair[2];
        std::memcpy(pair, p, 2 * values);
        out[0] = pair[0];
        out[1] = values == 2 ? pair[1] : pair[0];
    }
}
