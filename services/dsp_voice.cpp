// A DSP voice's buffers: the queue, the sample fetch from guest memory and the
// DSP-ADPCM decode into the voice's cache.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "services/dsp_internal.h"

namespace {

EnvSwitch s_adpcm_check{"TRV_DSP_ADPCM_CHECK"};

// Bounds the leap reports; the count sits in DspState, so the voices share it.
constexpr uint32_t kAdpcmReportsMax = 60;

// Finds the cache by the voice's place in the array, so passing a local copy of a DspVoice would
// index outside it.
DspAdpcmCache &cache_of(DspVoice &v) {
    DspState &s = dsp_state();
    return s.cache[&v - s.voice];
}

int32_t clamp16(int64_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : static_cast<int32_t>(v); }

void report_leaps(int voice, const DspBuffer &b, uint64_t frame, uint64_t frames, const uint8_t *bytes,
                  int32_t coef1, int32_t coef2, int32_t history_in, int leaps) {
    char line[256];
    int n = std::snprintf(line, sizeof line,
                          "dsp: src %d buffer %08x (len %u) frame %llu of %llu: header %02x (predictor %d scale %d) "
                          "coef %d,%d, history in %d; %d leaps; bytes",
                          voice, b.address, b.length, static_cast<unsigned long long>(frame),
                          static_cast<unsigned long long>(frames), bytes[0], (bytes[0] >> 4) & 7, bytes[0] & 15, coef1,
                          coef2, history_in, leaps);
    // snprintf returns the length it wanted, so n can pass the buffer's size; the test ends the
    // loop before the size left would wrap.
    for (int i = 0; i < 8 && n > 0 && n < static_cast<int>(sizeof line); i++)
        n += std::snprintf(line + n, sizeof line - n, " %02x", bytes[i]);
    std::fprintf(stderr, "%s\n", line);
}

} // namespace

// Drops the low two bits, then moves each range by a fixed distance: 0x18000003 gives 0x1F000000
// and 0x20000010 gives 0x14000010.
uint32_t dsp_guest_address(uint32_t physical) {
    const uint32_t p = physical & ~3u;
    if (p >= 0x18000000 && p < 0x18600000)
        return p + 0x07000000;
    if (p >= 0x20000000 && p < 0x28000000)
        return p - 0x0C000000;
    return 0;
}

void dsp_voice_reset(DspVoice &v) {
    std::memset(&v, 0, sizeof v);
    v.rate = 1.0f;
    v.channels = 1;
}

bool dsp_queue_buffer(DspVoice &v, const DspBuffer &b) {
    if (v.queue_count >= kDspQueueMax)
        return false;
    int at = v.queue_count;
    // Stepping back only over greater ids puts an equal id behind its twin: 5 into 3, 5, 7 lands
    // at index 2.
    while (at > 0 && v.queue[at - 1].id > b.id)
        at--;
    std::memmove(&v.queue[at + 1], &v.queue[at], sizeof(DspBuffer) * (v.queue_count - at));
    v.queue[at] = b;
    v.queue_count++;
    return true;
}

void dsp_adpcm_decode(DspVoice &v) {
    DspAdpcmCache &c = cache_of(v);
    const DspBuffer &b = v.current;
    // Only what lies inside the buffer's memory is decoded: address plus up to
    // 2^31 samples runs past FCRAM and past the reservation.
    const uint64_t end = dsp_region_end(b.address);
    // A frame is 8 bytes, a header and 14 nibbles, and a partial one counts: length 15 makes 2
    // frames, of which n keeps 15 samples.
    uint64_t frames = (static_cast<uint64_t>(b.length) + 13) / 14;
    const uint64_t inside = end > b.address ? (end - b.address) / 8 : 0;
    if (frames > inside)
        frames = inside;
    const uint64_t n = frames * 14 < b.length ? frames * 14 : b.length;
    if (c.capacity < n + 14) {
        auto *grown = static_cast<int16_t *>(std::realloc(c.samples, (n + 14) * sizeof(int16_t)));
        // The old block survives a failed realloc; clearing the tag makes dsp_adpcm_sample_at
        // leave its zeroed output alone.
        if (!grown) {
            c.address = 0;
            return;
        }
        c.samples = grown;
        c.capacity = n + 14;
    }
    const bool check = env_switch_set(s_adpcm_check);
    DspState &s = dsp_state();
    // Starting from start_history, which decoding leaves alone, lets the same bytes be decoded
    // again with the same result.
    int32_t yn1 = v.start_history[0], yn2 = v.start_history[1];
    const uint8_t *bytes = guest_base + b.address;
    uint64_t out = 0;
    for (uint64_t f = 0; f < frames; f++, bytes += 8) {
        // The masks hold predictor to 0..7, inside the 16 coefficients, and scale to 0..15.
        const int predictor = (bytes[0] >> 4) & 7, scale = bytes[0] & 15;
        const int32_t coef1 = v.coefs[2 * predictor], coef2 = v.coefs[2 * predictor + 1];
        const int32_t history_in = yn1;
        int32_t last = yn1;
        int leaps = 0;
        for (int j = 0; j < 14 && out < n; j++, out++) {
            const int byte = bytes[1 + j / 2];
            int32_t nibble = (j & 1) ? (byte & 15) : (byte >> 4);
            if (nibble >= 8)
                nibble -= 16;
            // Fixed point with 11 fraction bits, 1024 being the half for rounding: nibble 3 at
            // scale 2 with zero coefficients gives (24576 + 1024) >> 11 = 12. The first product
            // stays within 2^29, so int holds it before the widening.
            const int64_t sum =
                static_cast<int64_t>((nibble * (1 << scale)) * 2048) + 1024 + int64_t{coef1} * yn1 + int64_t{coef2} * yn2;
            const int32_t sample = clamp16(sum >> 11);
            yn2 = yn1;
            yn1 = sample;
            c.samples[out] = static_cast<int16_t>(sample);
            if (check) {
                leaps += std::abs(sample - last) > 16000;
                last = sample;
            }
        }
        if (check && leaps && s.adpcm_reports < kAdpcmReportsMax) {
            s.adpcm_reports++;
            report_leaps(static_cast<int>(&v - s.voice), b, f, frames, bytes, coef1, coef2, history_in, leaps);
        }
    }
    // The next buffer carries on from here unless it brings its own history.
    v.history[0] = yn1;
    v.history[1] = yn2;
    c.address = b.address;
    c.length = b.length;
    c.decoded = static_cast<uint32_t>(n);
}

// The cache isn't saved with the voice, so a fetch may find other tags and decode here. That moves
// the running history to the end of the buffer, hence the copy put back.
void dsp_adpcm_sample_at(DspVoice &v, int32_t index, int32_t out[2]) {
    DspAdpcmCache &c = cache_of(v);
    const DspBuffer &b = v.current;
    if (c.address != b.address || c.length != b.length) {
        const int32_t kept[2] = {v.history[0], v.history[1]};
        dsp_adpcm_decode(v);
        v.history[0] = kept[0];
        v.history[1] = kept[1];
    }
    if (c.address == b.address && c.length == b.length && static_cast<uint32_t>(index) < c.decoded)
        out[0] = out[1] = c.samples[index];
}

int dsp_next_buffer(DspVoice &v) {
    if (v.queue_count <= 0)
        return 0;
    const DspBuffer b = v.queue[0];
    v.queue_count--;
    std::memmove(&v.queue[0], &v.queue[1], sizeof(DspBuffer) * v.queue_count);
    v.current = b;
    v.active = 1;
    v.current_id = b.id;
    v.last_id = 0;
    // Only a queued buffer's first play raises the flag, and only a first play honours start; a
    // loop's repeat begins at sample 0.
    v.buffer_id_dirty = b.from_queue && !b.has_played;
    v.position = b.has_played ? 0.0 : static_cast<double>(b.start);
    // The repeat goes back by id: a looping 4 lands ahead of a waiting 7 and plays again first.
    // The removal above left a slot free.
    if (b.looping && v.queue_count <= kDspQueueMax - 1) {
        DspBuffer again = b;
        again.has_played = 1;
        dsp_queue_buffer(v, again);
    }
    if (b.adpcm_valid) {
        v.history[0] = b.yn1;
        v.history[1] = b.yn2;
    }
    // Must come before the decode, which reads start_history.
    v.start_history[0] = v.history[0];
    v.start_history[1] = v.history[1];
    if (b.format == kDspAdpcm && b.address)
        dsp_adpcm_decode(v);
    v.index = dsp_index_of(v.position);
    v.previous[0] = v.sample[0];
    v.previous[1] = v.sample[1];
    dsp_sample_at(v, v.index, v.sample);
    return 1;
}
