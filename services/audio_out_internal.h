// The host output's parts as its files share them: the ring between the DSP
// frame and SDL's audio thread, and the frame clock's pacing step.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t kAudioRingFrames = 16384;
// About 49 ms of sound before the callback starts taking frames, and the fill
// the frame clock steers to (about 63 ms).
constexpr uint32_t kAudioStartFill = 1600;
constexpr uint32_t kAudioTargetFill = 2048;
constexpr double kAudioNominalPeriod = 160.0 / 32728.0;

// One producer (the audio frame, under the DSP lock) and one consumer (the
// callback, without a lock). Each side writes its slots before publishing its
// count with release and reads the other's count with acquire; the counts run
// free and are used modulo the size, so the fill is write - read.
struct AudioRing {
    int16_t frames[kAudioRingFrames][2];
    std::atomic<uint32_t> write_count;
    std::atomic<uint32_t> read_count;
    std::atomic<uint32_t> started; // the consumer's; a flush clears it
    std::atomic<uint32_t> underruns;
    std::atomic<uint32_t> dropped;
};

uint32_t audio_ring_count(const AudioRing &ring); // the fill
// The producer: appends `count` frames of interleaved left, right samples;
// what does not fit is dropped and counted.
void audio_ring_push(AudioRing &ring, const int16_t *samples, uint32_t count);
// The consumer: fills `count` frames of `out`, each sample multiplied by
// `volume` and truncated; silence until 1600 frames are buffered and after
// the ring runs empty.
void audio_ring_pull(AudioRing &ring, int16_t *out, uint32_t count, float volume);
// The producer side, with the consumer held off: empties the ring and makes
// the consumer wait for 1600 frames again.
void audio_ring_empty(AudioRing &ring);

// The frame clock, as a step function of the monotonic clock and the ring.
struct FrameClock {
    double period;   // s, nominal
    double fill;     // smoothed
    double last_p;   // s, the period of the latest step
    int64_t deadline; // ns, monotonic
};

FrameClock frame_clock_new(double period, int64_t now_ns);
// One turn before a frame: advances the deadline by the period, steered by the
// fill while the device is open, and gives the time at which the frame runs
// (the deadline, or now when the clock is behind). More than 0.25 s behind,
// the schedule starts again from now.
int64_t frame_clock_step(FrameClock &clock, int64_t now_ns, bool device_open, uint32_t fill);
// The sane range of TRV_DSP_HZ.
inline constexpr double kDspHzLowest = 1000;
inline constexpr double kDspHzHighest = 192000;
// 1 / TRV_DSP_HZ for a decimal number in that range; else the nominal period,
// with one line when the text was set but refused.
double frame_clock_period(const char *hz_text);

// The device is open (or a test opened the ring): frames go into the ring.
bool audio_device_open();
// SDL's audio callback: `len` bytes of stereo S16 from the ring, scaled by
// the output volume. Takes no lock and allocates nothing.
void audio_callback(void *userdata, uint8_t *stream, int len);
