// One DSP audio frame: the game's source configurations from the newer
// shared-memory region, 160 samples per voice into three buses of four
// channels, the aux buses exchanged with the game, the stereo mix handed to the
// host output, the statuses into the other region and the game's interrupt.
#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "services/audio_out.h"
#include "services/dsp.h"
#include "services/dsp_internal.h"

namespace {

// Makes pacing treat every frame as taken, so the game's event is signalled each time.
EnvSwitch s_nopace{"TRV_DSP_NOPACE"};
// Skips the sources altogether: their configurations stay unread and their statuses unwritten.
EnvSwitch s_nosrc{"TRV_DSP_NOSRC"};
// How many frames a source that ran out of buffers stays enabled before it is reported finished; 0
// by default.
EnvSwitch s_grace{"TRV_DSP_GRACE"};
EnvSwitch s_trace{"TRV_DSP_TRACE"};

// One budget shared by both kinds of pacing line, so a game that stalls often cannot flood stderr.
constexpr uint32_t kPacingLinesMax = 40;

// i / 159 for the gain ramps, as f32 division gives it.
struct RampSteps {
    // Runs from exactly 0 at the first sample to exactly 1 at sample 159, so a ramp starts on the
    // old gain and reaches the new one within a single frame.
    float t[kDspFrameSamples];
    RampSteps() {
        for (int i = 0; i < kDspFrameSamples; i++)
            t[i] = static_cast<float>(i) / 159.0f;
    }
};
const RampSteps kRampStep;

// Dirty bits of a source configuration.
enum : uint32_t {
    kDirtyFormat0 = 1u << 0,
    kDirtyFormat1 = 1u << 1,
    kDirtyCoefs = 1u << 2,
    kDirtyPartial = 1u << 3,
    kDirtyPartialReset = 1u << 4,
    kDirtyEnable = 1u << 16,
    kDirtyRate = 1u << 18,
    kDirtyQueue = 1u << 19,
    kDirtyPosition = 1u << 21,
    // Buses 1 and 2 use the next two bits; apply_config shifts this one by the bus number.
    kDirtyGain0 = 1u << 25,
    kDirtySync = 1u << 28,
    kDirtyReset = 1u << 29,
    kDirtyEmbedded = 1u << 30,
};

uint8_t *at(uint32_t address) { return guest_base + address; }
// Copying through memcpy keeps the access defined at unaligned guest addresses; the other
// accessors do the same.
uint16_t read16(uint32_t address) {
    uint16_t v;
    std::memcpy(&v, at(address), 2);
    return v;
}
uint32_t read32(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, at(address), 4);
    return v;
}
// The DSP's 16-bit words hold a u32 high half first.
uint32_t read32_swapped(uint32_t address) {
    // The words 0x0001 and 0x2345 in memory order give 0x00012345.
    return static_cast<uint32_t>(read16(address)) << 16 | read16(address + 2);
}
float read_f32(uint32_t address) {
    float v;
    std::memcpy(&v, at(address), 4);
    return v;
}
void write16(uint32_t address, uint16_t v) { std::memcpy(at(address), &v, 2); }
void write32(uint32_t address, uint32_t v) { std::memcpy(at(address), &v, 4); }
void write32_swapped(uint32_t address, uint32_t v) {
    write16(address, static_cast<uint16_t>(v >> 16));
    write16(address + 2, static_cast<uint16_t>(v));
}

// Truncation to i32 that holds for any float: out-of-range and NaN values give
// INT32_MIN, as the vector instruction does.
int32_t truncate_i32(float v) { return _mm_cvtsi128_si32(_mm_cvttps_epi32(_mm_set_ss(v))); }
int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// The negated test also catches NaN. Both ends are clamped because converting an out-of-range
// double to an integer is undefined; 1.9 gives 1.
uint32_t whole_samples(double position) {
    if (!(position >= 0))
        return 0;
    return position >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(position);
}

// Lock held.
void pacing(DspState &s, bool *signal) {
    // An event that is still signalled means the game has not yet woken for the previous frame.
    // The signal is then withheld, but dsp_frame goes on mixing, so the host output keeps getting
    // samples.
    KernelObject *event = s.pipe_event[kDspAudioChannel];
    bool untaken = false;
    if (!env_switch_set(s_nopace) && event) {
        std::lock_guard<std::mutex> lock(kernel_lock());
        // Copied under the kernel lock, as game threads clear and set the flag while the frame
        // runs.
        untaken = event->signalled != 0;
    }
    if (untaken && s.running) {
        *signal = false;
        // The equality prints once per stall, at the fourth frame, while the count goes on for the
        // message below.
        if (++s.frames_not_taken == 4 && s.pacing_lines < kPacingLinesMax) {
            s.pacing_lines++;
            char runner[256];
            kernel_describe_runner(runner, sizeof runner);
            std::fprintf(stderr, "dsp: the game's sound thread has not taken a frame for 4 (frame %u); running: %s\n",
                         s.frame_counter, runner);
        }
        return;
    }
    *signal = true;
    // Reached once a frame may be signalled again. Only stalls of 8 frames or more get the closing
    // line, and its milliseconds are frames x 160 samples over the sample rate.
    if (s.frames_not_taken >= 8 && s.pacing_lines < kPacingLinesMax) {
        s.pacing_lines++;
        std::fprintf(stderr, "dsp: ... it took one after %d frames (%s ms)\n", static_cast<int>(s.frames_not_taken),
                     fixed_text(s.frames_not_taken * 160.0 * 1000.0 / kDspSampleRate, 0).s);
    }
    s.frames_not_taken = 0;
}

// Both ends of the range are included.
bool any_nonzero(uint32_t config, uint32_t from, uint32_t to) {
    for (uint32_t o = from; o <= to; o++)
        if (*at(config + o))
            return true;
    return false;
}

// A field is taken only when its dirty bit is set; otherwise the value of an earlier frame stays
// in force.
void read_mixer(DspState &s, uint32_t region) {
    const uint32_t config = region + kDspConfigAt;
    const uint32_t dirty = read32(config);
    if (dirty & (1u << 16))
        s.master_volume = read_f32(config + 0x04);
    if (dirty & (1u << 24))
        s.aux_volume[0] = read_f32(config + 0x08);
    if (dirty & (1u << 25))
        s.aux_volume[1] = read_f32(config + 0x0C);
    if (dirty & (1u << 8))
        s.aux_enable[0] = read16(config + 0x28) != 0;
    if (dirty & (1u << 9))
        s.aux_enable[1] = read16(config + 0x2A) != 0;
    // Clearing the word in guest memory keeps the same change from being applied again on a later
    // frame.
    write32(config, 0);
    if (!env_switch_set(s_trace))
        return;
    const bool reverb = any_nonzero(config, 0x56, 0x87) || any_nonzero(config, 0x8A, 0xBB);
    // The volumes are kept as bit patterns so that one memcmp covers all entries. That is also why
    // every entry is filled, the constant last one included.
    uint32_t seen[9];
    seen[0] = s.aux_enable[0];
    seen[1] = s.aux_enable[1];
    seen[2] = read16(config + 0x2E);
    seen[3] = read16(config + 0x42);
    std::memcpy(&seen[4], &s.master_volume, 4);
    std::memcpy(&seen[5], &s.aux_volume[0], 4);
    std::memcpy(&seen[6], &s.aux_volume[1], 4);
    seen[7] = reverb;
    seen[8] = 0;
    // mixer_traced lets the first line out even if the values happen to equal the zeroed
    // mixer_seen.
    if (s.mixer_traced && std::memcmp(seen, s.mixer_seen, sizeof seen) == 0)
        return;
    s.mixer_traced = true;
    std::memcpy(s.mixer_seen, seen, sizeof seen);
    std::fprintf(stderr, "dsp: frame %u mixer: volumes %s %s %s aux bus %d %d delay enable %u %u reverb %s\n",
                 s.frame_counter, fixed_text(s.master_volume, 3).s, fixed_text(s.aux_volume[0], 3).s,
                 fixed_text(s.aux_volume[1], 3).s, static_cast<int>(seen[0]), static_cast<int>(seen[1]), seen[2],
                 seen[3], reverb ? "configured (not implemented)" : "off");
}

// Format and channels come from the voice, so apply_config has to update those before it builds
// queue entries. The start position stays 0.
DspBuffer queued_buffer(uint32_t entry, const DspVoice &v) {
    DspBuffer b{};
    b.address = dsp_guest_address(read32_swapped(entry));
    b.length = read32_swapped(entry + 4);
    b.yn1 = static_cast<int16_t>(read16(entry + 10));
    b.yn2 = static_cast<int16_t>(read16(entry + 12));
    b.adpcm_valid = *at(entry + 14);
    b.looping = *at(entry + 15);
    b.id = read16(entry + 16);
    b.from_queue = 1;
    b.format = v.format;
    b.channels = v.channels;
    return b;
}

// The game's changes to one source, in the order the DSP applies them.
void apply_config(DspState &s, int index, DspVoice &v, uint32_t config, uint32_t coefs) {
    const uint32_t dirty = read32(config);
    if (!dirty)
        return;
    // Reset comes first, so the other changes of the same frame land on the fresh voice instead of
    // being wiped.
    if (dirty & kDirtyReset)
        dsp_voice_reset(v);
    if (dirty & kDirtyPartialReset)
        v.queue_count = 0;
    if (dirty & kDirtyEnable)
        v.enabled = *at(config + 0xA0);
    if (dirty & kDirtySync)
        v.sync = read16(config + 0xA2);
    if (dirty & kDirtyCoefs)
        std::memcpy(v.coefs, at(coefs), sizeof v.coefs);
    if (dirty & kDirtyRate) {
        const float rate = read_f32(config + 0x34);
        // Zero, negative and NaN rates all fail the test and become 1, so the position moves
        // forward.
        v.rate = rate > 0 ? rate : 1.0f;
    }
    for (int bus = 0; bus < 3; bus++) {
        if (!(dirty & (kDirtyGain0 << bus)))
            continue;
        // A voice waiting without a buffer keeps its ramp pending. If a second gain change arrives
        // then, gain_prev must stay at the gains last used, not at a target that was never
        // reached.
        if (!v.ramping[bus])
            std::memcpy(v.gain_prev[bus], v.gain[bus], sizeof v.gain[bus]);
        std::memcpy(v.gain[bus], at(config + 0x04 + 0x10 * bus), sizeof v.gain[bus]);
        v.ramping[bus] = 1;
    }
    if (dirty & (kDirtyFormat0 | kDirtyFormat1 | kDirtyEmbedded)) {
        const uint16_t word = read16(config + 0xB4);
        // Bits 0-1 hold the channels and bits 2-3 the format: 0x0A gives 2 and 2. The masks keep
        // both within the limit that voice_is_sane demands.
        v.channels = word & 3;
        v.format = (word >> 2) & 3;
    }
    // Used by the embedded buffer below; without the position bit it starts at 0.
    const uint32_t start = (dirty & kDirtyPosition) ? read32_swapped(config + 0xA4) : 0;
    // Changes the buffer that is already current, without queueing anything, so it needs one with
    // an address.
    if ((dirty & kDirtyPartial) && v.current.address) {
        const uint32_t length = read32_swapped(config + 0xB0);
        if (!s.streaming_said[index]) {
            s.streaming_said[index] = true;
            std::fprintf(stderr, "dsp: source %d streams into its buffer (partial updates; format %u, %s, length %u -> %u)\n",
                         index, v.current.format, v.current.channels == 2 ? "stereo" : "mono", v.current.length,
                         length);
        }
        // Lengths with the top bit set are refused here and for queued buffers, which keeps sample
        // indices within int32_t.
        if (!(length & 0x80000000u)) {
            v.current.length = length;
            v.current.looping = (read16(config + 0xBC) >> 1) & 1;
            // A buffer cut to 300 samples while the position is at 500 starts over from 0.
            if (v.position > length)
                v.position = 0;
            // A voice that went inactive at position 1000 plays on from there when the length
            // grows to 1500. Clearing last_id and restoring current_id makes the status name the
            // buffer as playing again.
            if (!v.active && length > v.position) {
                v.active = 1;
                v.grace = 0;
                v.last_id = 0;
                v.current_id = v.current.id;
            }
        }
    }
    if (dirty & kDirtyEmbedded) {
        DspBuffer b{};
        b.address = dsp_guest_address(read32_swapped(config + 0xAC));
        b.length = read32_swapped(config + 0xB0);
        b.start = start;
        b.yn1 = static_cast<int16_t>(read16(config + 0xB8));
        b.yn2 = static_cast<int16_t>(read16(config + 0xBA));
        const uint16_t flags = read16(config + 0xBC);
        b.adpcm_valid = flags & 1;
        b.looping = (flags >> 1) & 1;
        b.id = read16(config + 0xBE);
        b.format = v.format;
        b.channels = v.channels;
        // The buffer is dropped when the queue already holds kDspQueueMax entries.
        if (!(b.length & 0x80000000u) && v.queue_count <= kDspQueueMax - 1)
            dsp_queue_buffer(v, b);
    }
    if (dirty & kDirtyQueue) {
        // Bit k selects entry k, and entries are 20 bytes apart: a mask of 5 takes those at 0x4C
        // and 0x74. The mask is zeroed afterwards so that the same entries are not queued twice.
        const uint16_t mask = read16(config + 0x4A);
        for (uint32_t k = 0; k < 4; k++) {
            if (!(mask & (1u << k)))
                continue;
            const DspBuffer b = queued_buffer(config + 0x4C + 20 * k, v);
            if (!(b.length & 0x80000000u))
                dsp_queue_buffer(v, b);
        }
        write16(config + 0x4A, 0);
    }
    write32(config, 0);
}

// Makes the target the new starting gain. Disabled voices go through here too, so a gain change
// made while silent does not ramp when they are enabled later.
void end_ramps(DspVoice &v) {
    for (int bus = 0; bus < 3; bus++) {
        if (!v.ramping[bus])
            continue;
        std::memcpy(v.gain_prev[bus], v.gain[bus], sizeof v.gain[bus]);
        v.ramping[bus] = 0;
    }
}

// The current buffer's samples as the mixing loop reads them: the same pairs
// as dsp_sample_at, with the checks that hold for the whole buffer made once.
struct Fetch {
    // kGeneric hands each fetch to dsp_sample_at; the other kinds need no further checks once the
    // index is below the limit.
    enum Kind { kSilent, kPcm8Mono, kPcm8Stereo, kPcm16Mono, kPcm16Stereo, kCached, kGeneric };
    Kind kind;
    uint32_t limit; // indices below it may hold data
    const uint8_t *bytes;
    // Borrowed from the voice's ADPCM cache, so mix_voice builds a new Fetch after every change of
    // buffer.
    const int16_t *cached;
};

Fetch fetch_for(DspState &s, DspVoice &v) {
    const DspBuffer &b = v.current;
    Fetch f{Fetch::kSilent, 0, nullptr, nullptr};
    // No address or no length gives silence, since a limit of 0 turns every index away.
    if (!b.address || !b.length)
        return f;
    if (b.format == kDspAdpcm) {
        // The cache slot is found from the voice's place in s.voice, so v must be an element of
        // that array and not a copy.
        const DspAdpcmCache &c = s.cache[&v - s.voice];
        if (c.address == b.address && c.length == b.length) {
            f.kind = Fetch::kCached;
            f.limit = c.decoded;
            f.cached = c.samples;
        } else {
            f.kind = Fetch::kGeneric; // decodes again on the first fetch
            f.limit = b.length;
        }
        return f;
    }
    if (b.format != kDspPcm8 && b.format != kDspPcm16)
        return f;
    const uint64_t end = dsp_region_end(b.address);
    if (!end)
        return f;
    const uint64_t width = b.format == kDspPcm8 ? 1 : 2, values = b.channels == 2 ? 2 : 1;
    // Counts the samples that fit before the end of the memory region. Stereo PCM16 with 4000
    // bytes left holds 1000 of them, so a length of 1500 is limited to 1000 and the rest reads as
    // silence.
    const uint64_t inside = (end - b.address) / (width * values);
    f.limit = static_cast<uint32_t>(inside < b.length ? inside : b.length);
    f.bytes = guest_base + b.address;
    f.kind = width == 1 ? (values == 2 ? Fetch::kPcm8Stereo : Fetch::kPcm8Mono)
                        : (values == 2 ? Fetch::kPcm16Stereo : Fetch::kPcm16Mono);
    return f;
}

// Gives one left and right pair; mono kinds put the same value on both sides. Negative indices and
// those at or past the limit are silent.
__attribute__((always_inline)) inline void fetch_at(const Fetch &f, DspVoice &v, int32_t index, int32_t out[2]) {
    if (index < 0 || static_cast<uint32_t>(index) >= f.limit) {
        out[0] = out[1] = 0;
        return;
    }
    int16_t pair[2];
    switch (f.kind) {
    case Fetch::kPcm8Mono:
        // The factor brings 8-bit samples to the 16-bit range: -128 becomes -32768 and 127 becomes
        // 32512.
        out[0] = out[1] = static_cast<int8_t>(f.bytes[index]) * 256;
        return;
    case Fetch::kPcm8Stereo:
        // The index is below 2^31, so twice the index plus one still fits 32 bits.
        out[0] = static_cast<int8_t>(f.bytes[2 * static_cast<uint32_t>(index)]) * 256;
        out[1] = static_cast<int8_t>(f.bytes[2 * static_cast<uint32_t>(index) + 1]) * 256;
        return;
    case Fetch::kPcm16Mono:
        std::memcpy(pair, f.bytes + 2 * static_cast<uint64_t>(index), 2);
        out[0] = out[1] = pair[0];
        return;
    case Fetch::kPcm16Stereo:
        std::memcpy(pair, f.bytes + 4 * static_cast<uint64_t>(index), 4);
        out[0] = pair[0];
        out[1] = pair[1];
        return;
    case Fetch::kCached:
        out[0] = out[1] = f.cached[index];
        return;
    case Fetch::kGeneric:
        dsp_sample_at(v, index, out);
        return;
    default:
        out[0] = out[1] = 0;
        return;
    }
}

// Works in two passes: first the voice is resampled into `values`, changing buffers as they run
// out, then the samples are added to each audible bus with its gains. The voice must be active and
// belong to s.voice.
void mix_voice(DspState &s, DspVoice &v, __m128i (*mix)[kDspFrameSamples]) {
    int buses[3], active_buses = 0;
    __m128 from[3], step[3];
    for (int bus = 0; bus < 3; bus++) {
        // A non-ramping bus whose four gains are all 0 adds nothing.
        if (!v.ramping[bus] && v.gain[bus][0] == 0 && v.gain[bus][1] == 0 && v.gain[bus][2] == 0 &&
            v.gain[bus][3] == 0)
            continue;
        // A ramping bus starts from its previous gains and moves by the difference; a steady bus
        // has a step of zero, so the same formula serves both.
        from[active_buses] = _mm_loadu_ps(v.ramping[bus] ? v.gain_prev[bus] : v.gain[bus]);
        step[active_buses] =
            v.ramping[bus] ? _mm_sub_ps(_mm_loadu_ps(v.gain[bus]), from[active_buses]) : _mm_setzero_ps();
        buses[active_buses++] = bus;
    }
    const float rate = v.rate;
    // The playing state in locals; the voice has it whenever the queue code runs.
    double position = v.position, length = v.current.length;
    int32_t index = v.index, sample[2] = {v.sample[0], v.sample[1]}, previous[2] = {v.previous[0], v.previous[1]};
    auto store = [&] {
        v.position = position;
        v.index = index;
        std::memcpy(v.sample, sample, sizeof sample);
        std::memcpy(v.previous, previous, sizeof previous);
    };
    auto load = [&] {
        position = v.position;
        length = v.current.length;
        index = v.index;
        std::memcpy(sample, v.sample, sizeof sample);
        std::memcpy(previous, v.previous, sizeof previous);
    };
    Fetch f = fetch_for(s, v);
    __m128 values[kDspFrameSamples]; // left, right, left, right per sample
    int produced = 0;
    for (int i = 0; i < kDspFrameSamples; i++) {
        // The buffer ran out inside the frame. The locals go back to the voice first, because
        // dsp_next_buffer works on the voice.
        if (position >= length) {
            store();
            int passes = 0;
            bool stop = false;
            while (v.position >= v.current.length) {
                // Moves on by at most eight buffers for one sample, so a run of empty or very
                // short ones cannot hold the frame forever.
                if (passes++ == 8) {
                    stop = true;
                    break;
                }
                v.active = 0;
                if (!dsp_next_buffer(v)) {
                    stop = true;
                    break;
                }
            }
            // Needed even when stopping: the store after the loop writes the locals back and would
            // otherwise undo what the buffer change did to the voice.
            load();
            f = fetch_for(s, v);
            // The remaining samples are not produced, and the bus loop below adds nothing for
            // them.
            if (stop)
                break;
        }
        // Previous and current sample up to floor(position). The fetch depends
        // on the index alone, so a long jump needs only the last two.
        const int32_t target = dsp_index_of(position);
        // From index 10 to target 15, only samples 14 and 15 are fetched. The subtraction is done
        // in 64 bits because an index loaded from a state file can be any int32_t.
        if (target - static_cast<int64_t>(index) > 2) {
            fetch_at(f, v, target - 1, previous);
            fetch_at(f, v, target, sample);
            index = target;
        } else {
            while (index < target) {
                previous[0] = sample[0];
                previous[1] = sample[1];
                index++;
                fetch_at(f, v, index, sample);
            }
        }
        // The position is below the length here, so below 2^31.
        const float frac = static_cast<float>(position - static_cast<double>(target));
        // Differences in f32: exact for 16-bit samples, and no overflow for
        // whatever a state file put into the voice.
        const float p0 = static_cast<float>(previous[0]), p1 = static_cast<float>(previous[1]);
        // Interpolates between the previous and the current sample: position 3.25 gives sample 2
        // plus a quarter of the way to sample 3.
        const float left = p0 + (static_cast<float>(sample[0]) - p0) * frac;
        const float right = p1 + (static_cast<float>(sample[1]) - p1) * frac;
        // _mm_set_ps takes the highest lane first, so the lanes hold left, right, left, right,
        // matching gains 0 to 3.
        values[i] = _mm_set_ps(right, left, right, left);
        produced = i + 1;
        position += rate;
    }
    store();
    for (int k = 0; k < active_buses; k++) {
        __m128i *acc = mix[buses[k]];
        // Targets, or while ramping previous + (targets - previous) x i / 159.
        for (int i = 0; i < produced; i++) {
            // From gain 0 to 1, sample 53 gets 53 / 159, a third of the way.
            const __m128 gain = _mm_add_ps(from[k], _mm_mul_ps(step[k], _mm_set1_ps(kRampStep.t[i])));
            acc[i] = _mm_add_epi32(acc[i], _mm_cvttps_epi32(_mm_mul_ps(gain, values[i])));
        }
    }
    // Ramps end with the frame even if the voice stopped early, so the next frame starts from the
    // full target gains.
    end_ramps(v);
    // A buffer that ends exactly on the frame's edge is replaced now, so the status written right
    // after already reflects the change.
    if (v.active && v.position >= v.current.length) {
        v.active = 0;
        dsp_next_buffer(v);
    }
}

void write_status(const DspVoice &v, uint32_t status) {
    *at(status) = static_cast<uint8_t>(v.enabled);
    *at(status + 1) = static_cast<uint8_t>(v.buffer_id_dirty);
    // The status words are in the DSP's order, so the 32-bit position goes out high half first
    // while the 16-bit fields need no swap.
    write16(status + 2, v.sync);
    write32_swapped(status + 4, whole_samples(v.position));
    write16(status + 8, v.current_id);
    write16(status + 10, v.last_id);
}

void trace_voice(DspState &s, int index, const DspVoice &v) {
    const int32_t now[4] = {v.enabled, v.current_id, v.last_id, v.queue_count};
    // Prints only when one of these four values changed, so steady playback does not produce a
    // line per frame.
    if (std::memcmp(now, s.traced[index], sizeof now) == 0)
        return;
    std::memcpy(s.traced[index], now, sizeof now);
    std::fprintf(stderr,
                 "dsp: frame %u src %d enabled=%d cur_id=%u last_id=%u queue=%d sync=%u rate=%s cur_len=%u pos=%s "
                 "fmt=%u ch=%u va=%08x loop=%u adpcm_dirty=%u yn=%d,%d gain0=%s,%s\n",
                 s.frame_counter, index, v.enabled, v.current_id, v.last_id, v.queue_count, v.sync,
                 fixed_text(v.rate, 3).s, v.current.length, fixed_text(v.position, 0).s, v.current.format,
                 v.current.channels, v.current.address, v.current.looping, v.current.adpcm_valid, v.history[0],
                 v.history[1], fixed_text(v.gain[0][0], 2).s, fixed_text(v.gain[0][1], 2).s);
}

void sources(DspState &s, uint32_t read, uint32_t write, bool signal, __m128i (*mix)[kDspFrameSamples]) {
    const long long grace_limit = env_switch_int(s_grace, 0);
    const bool trace = env_switch_set(s_trace);
    for (int index = 0; index < kDspVoices; index++) {
        DspVoice &v = s.voice[index];
        const uint32_t config = read + kDspSourceConfigsAt + kDspSourceConfigBytes * index;
        // A rate of 0 would leave the position standing still; a loaded state may contain one.
        if (v.rate == 0)
            v.rate = 1.0f;
        apply_config(s, index, v, config, read + kDspAdpcmCoefsAt + 32 * index);
        if (!v.enabled) {
            end_ramps(v);
        } else if (!v.active && v.queue_count == 0) {
            // With a limit of 0 the source is disabled on its first dry frame; with 3, on the
            // fourth.
            const bool reached = v.grace >= grace_limit;
            // Stops counting at the maximum, as a signed overflow would be undefined.
            if (v.grace < INT32_MAX)
                v.grace++;
            if (reached) {
                // Tells the game the source is done: the finished buffer's id moves to last_id,
                // current_id becomes 0 and the change is flagged.
                v.enabled = 0;
                v.buffer_id_dirty = 1;
                v.last_id = v.current_id;
                v.current_id = 0;
            }
        } else {
            if (!v.active) {
                dsp_next_buffer(v);
                // Makes both interpolation points equal, so the new start is not blended with a
                // sample from earlier playback.
                v.previous[0] = v.sample[0];
                v.previous[1] = v.sample[1];
                v.grace = 0;
            }
            mix_voice(s, v, mix);
        }
        write_status(v, write + kDspStatusesAt + kDspStatusBytes * index);
        // Cleared only in frames the game is signalled for. Otherwise the flag stays and is
        // written again, so a change is not lost in a status the game was never woken to read.
        if (signal)
            v.buffer_id_dirty = 0;
        if (trace)
            trace_voice(s, index, v);
    }
}

void exchange_aux(const DspState &s, uint32_t read, uint32_t write, __m128i (*mix)[kDspFrameSamples]) {
    for (int aux = 0; aux < 2; aux++) {
        if (!s.aux_enable[aux])
            continue;
        int32_t(*bus)[4] = reinterpret_cast<int32_t(*)[4]>(mix[aux + 1]);
        // The shared layout is one channel after another, 160 samples x 4 bytes = 0x280 each and
        // 0xA00 per bus, while the mix keeps four channels together per sample.
        const uint32_t out = write + kDspAuxSamplesAt + 0xA00 * aux, in = read + kDspAuxSamplesAt + 0xA00 * aux;
        for (uint32_t c = 0; c < 4; c++) {
            for (uint32_t k = 0; k < kDspFrameSamples; k++) {
                // The bus is sent out before the game's samples replace it. The two go through
                // different regions, so what comes back was prepared by the game before this
                // frame.
                std::memcpy(at(out + 0x280 * c + 4 * k), &bus[k][c], 4);
                std::memcpy(&bus[k][c], at(in + 0x280 * c + 4 * k), 4);
            }
        }
    }
}

// Folds four channels to two: 0 and 2 go left, 1 and 3 right, added in 64 bits so that the sum
// cannot overflow.
void final_mix(const DspState &s, __m128i (*mix)[kDspFrameSamples], int16_t *out) {
    const float volume[3] = {s.master_volume, s.aux_volume[0], s.aux_volume[1]};
    for (int k = 0; k < kDspFrameSamples; k++) {
        for (int side = 0; side < 2; side++) {
            int32_t t[3];
            for (int bus = 0; bus < 3; bus++) {
                const int32_t *f = reinterpret_cast<const int32_t *>(&mix[bus][k]);
                const float sum = static_cast<float>(int64_t{f[side]} + f[side + 2]);
                t[bus] = clamp16(truncate_i32(sum * volume[bus]));
            }
            // Clamping after each addition makes the order count: 30000 + 10000 gives 32767, and
            // adding -5000 then gives 27767, where a single clamp at the end would give 32767.
            out[2 * k + side] = static_cast<int16_t>(clamp16(clamp16(t[0] + t[1]) + t[2]));
        }
    }
}

} // namespace

void dsp_frame() {
    DspState &s = dsp_state();
    std::lock_guard<std::mutex> lock(s.lock);
    bool signal = true;
    pacing(s, &signal);
    // Nothing is mixed or signalled while the DSP is stopped, though pacing has already run and
    // updated its count.
    if (!s.running)
        return;
    const uint16_t c0 = read16(kDspRegion0 + kDspFrameCounterAt), c1 = read16(kDspRegion1 + kDspFrameCounterAt);
    // The region with the higher counter is read, region 1 on a tie, with the wrap handled apart.
    // Counters 7 and 8 choose region 1; 0xFFFF and 0 also choose region 1, as 0 follows the wrap;
    // 0 and 0xFFFF choose region 0. The pair 0xFFFF and 0xFFFE is not a wrap, so region 0 wins.
    const bool read1 = (c0 == 0xFFFF && c1 != 0xFFFE) || ((c1 != 0xFFFF || c0 == 0xFFFE) && c1 >= c0);
    const uint32_t read = read1 ? kDspRegion1 : kDspRegion0, write = read1 ? kDspRegion0 : kDspRegion1;
    read_mixer(s, read);
    if (!s.output_started) {
        s.output_started = true;
        audio_output_start();
    }
    // Static storage keeps the previous frame's sums, so it is cleared on each call; the lock
    // keeps two frames from sharing it.
    alignas(16) static __m128i mix[3][kDspFrameSamples]; // under the DSP lock
    std::memset(mix, 0, sizeof mix);
    if (!env_switch_set(s_nosrc))
        sources(s, read, write, signal, mix);
    exchange_aux(s, read, write, mix);
    int16_t out[2 * kDspFrameSamples];
    final_mix(s, mix, out);
    audio_output_frame(out);
    s.frame_counter++;
    if (env_switch_set(s_trace) && s.frame_counter % 500 == 0)
        std::fprintf(stderr, "dsp: t=%s frame %u, ring fill %u, consumed %u\n",
                     fixed_text(mono_now_ns() / 1e9, 2).s, s.frame_counter, audio_ring_fill(),
                     audio_ring_read_count());
    KernelObject *event = s.pipe_event[kDspAudioChannel];
    // Comes last, so a game thread that wakes finds this frame's statuses and aux samples already
    // in the write region.
    if (signal && event)
        kernel_object_signal(event);
}
