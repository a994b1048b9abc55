// The ring between the DSP frame and SDL's audio callback.
#include <cstring>

#include "services/audio_out_internal.h"

// Passes stereo frames from one producer to one consumer without a lock: audio_ring_push copies
// frames in and then publishes the write count, and audio_ring_pull copies them out and then
// publishes the read count. The fill is the unsigned difference of the two, which stays right when
// they wrap because the ring's size divides 2^32.
uint32_t audio_ring_count(const AudioRing &ring) {
    const uint32_t read = ring.read_count.load(std::memory_order_acquire);
    return ring.write_count.load(std::memory_order_acquire) - read;
}

void audio_ring_push(AudioRing &ring, const int16_t *samples, uint32_t count) {
    uint32_t write = ring.write_count.load(std::memory_order_relaxed);
    const uint32_t read = ring.read_count.load(std::memory_order_acquire);
    uint32_t k = 0;
    for (; k < count && write - read < kAudioRingFrames; k++, write++)
        std::memcpy(ring.frames[write % kAudioRingFrames], samples + 2 * k, 4);
    ring.write_count.store(write, std::memory_order_release);
    // The newest frames are the ones lost: with 16300 buffered, a push of 160 stores 84 and drops
    // 76.
    if (k < count)
        ring.dropped.fetch_add(count - k, std::memory_order_relaxed);
}

void audio_ring_pull(AudioRing &ring, int16_t *out, uint32_t count, float volume) {
    uint32_t read = ring.read_count.load(std::memory_order_relaxed);
    const uint32_t write = ring.write_count.load(std::memory_order_acquire);
    bool started = ring.started.load(std::memory_order_relaxed) != 0;
    if (!started && write - read >= kAudioStartFill)
        started = true;
    uint32_t k = 0;
    if (started) {
        for (; k < count; k++, read++) {
            // Counts one underrun per dry spell, not per missing frame: with 100 frames left and
            // 512 wanted, 100 are played, 412 are silent and the count rises by one. Playing
            // resumes only at the start fill.
            if (read == write) {
                ring.underruns.fetch_add(1, std::memory_order_relaxed);
                started = false;
                break;
            }
            const int16_t *f = ring.frames[read % kAudioRingFrames];
            out[2 * k] = static_cast<int16_t>(static_cast<float>(f[0]) * volume);
            out[2 * k + 1] = static_cast<int16_t>(static_cast<float>(f[1]) * volume);
        }
        // Published after the copying, so the producer cannot overwrite a slot still being read.
        ring.read_count.store(read, std::memory_order_release);
    }
    if (k < count)
        std::memset(out + 2 * k, 0, (count - k) * 4);
    ring.started.store(started ? 1 : 0, std::memory_order_relaxed);
}

void audio_ring_empty(AudioRing &ring) {
    ring.read_count.store(ring.write_count.load(std::memory_order_relaxed), std::memory_order_release);
    ring.started.store(0, std::memory_order_relaxed);
}
