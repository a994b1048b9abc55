// The DSP tests' side of the DSP's shared memory, written from the 3DS DSP's
// published layout: frame counters, 192-byte source configurations with their
// dirty bits and half-word-swapped u32s, ADPCM coefficients, the DSP
// configuration and the 12-byte source statuses. Also a fixture that starts
// the audio pipe and runs frames as the game's sound thread would take them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "main/game_start.h"
#include "services/audio_out_testing.h"
#include "services/dsp.h"
#include "services/dsp_testing.h"
#include "sysservices_support.h"

namespace kdtest::dspmem {

constexpr uint32_t kRegion[2] = {0x1FF50000, 0x1FF70000};
constexpr uint32_t kFcramGuest = 0x14000000, kFcramPhysical = 0x20000000;

inline uint8_t *g(uint32_t address) { return guest_base + address; }
inline void put8(uint32_t a, uint8_t v) { *g(a) = v; }
inline void put16(uint32_t a, uint16_t v) { std::memcpy(g(a), &v, 2); }
inline void put32(uint32_t a, uint32_t v) { std::memcpy(g(a), &v, 4); }
inline void put_f32(uint32_t a, float v) { std::memcpy(g(a), &v, 4); }
// High half-word first, as the DSP's 16-bit words hold a u32.
inline void put32_swapped(uint32_t a, uint32_t v) {
    put16(a, static_cast<uint16_t>(v >> 16));
    put16(a + 2, static_cast<uint16_t>(v & 0xFFFF));
}
inline uint16_t get16(uint32_t a) {
    uint16_t v;
    std::memcpy(&v, g(a), 2);
    return v;
}
inline uint32_t get32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, g(a), 4);
    return v;
}
inline uint32_t get32_swapped(uint32_t a) { return static_cast<uint32_t>(get16(a)) << 16 | get16(a + 2); }

inline void clear() { std::memset(g(0x1FF40000), 0, 0x40000); }

// The frames the DSP handed to the host output, the newest 1024 at most.
struct AudioOutRecord {
    std::vector<std::vector<int16_t>> frames; // 320 values each
};
inline std::mutex &record_lock() {
    static std::mutex m;
    return m;
}
inline AudioOutRecord &record() {
    static AudioOutRecord r;
    return r;
}
inline void record_frame(const int16_t *samples) {
    std::lock_guard<std::mutex> lock(record_lock());
    std::vector<std::vector<int16_t>> &frames = record().frames;
    if (frames.size() >= 1024)
        frames.erase(frames.begin(), frames.begin() + 512);
    frames.emplace_back(samples, samples + 320);
}
inline AudioOutRecord audio_out_test_record() {
    std::lock_guard<std::mutex> lock(record_lock());
    return record();
}
inline void audio_out_test_clear() {
    std::lock_guard<std::mutex> lock(record_lock());
    record() = AudioOutRecord{};
}
// What the DSP tests write outside DSP memory: samples low in FCRAM, the pipe
// words above them, and the last page of FCRAM with the bytes past it.
inline void clear_fcram() {
    std::memset(g(0x14000000), 0, 0x50000);
    std::memset(g(0x14F00000), 0, 0x200);
    std::memset(g(0x1BFFF000), 0, 0x1000 + 64);
}
inline void counters(uint16_t c0, uint16_t c1) {
    put16(kRegion[0] + 0x7FFE, c0);
    put16(kRegion[1] + 0x7FFE, c1);
}

// One source's configuration in one region; every setter also sets its dirty bit.
struct Source {
    int region, index;
    uint32_t base() const { return kRegion[region] + 0x3D24 + 192 * index; }
    void dirty(uint32_t bits) const { put32(base(), get32(base()) | bits); }
    uint32_t dirty_word() const { return get32(base()); }
    uint16_t queue_mask() const { return get16(base() + 0x4A); }

    void gains(int bus, float fl, float fr, float bl, float br) const {
        const float v[4] = {fl, fr, bl, br};
        std::memcpy(g(base() + 0x04 + 0x10 * bus), v, 16);
        dirty(1u << (25 + bus));
    }
    void rate(float r) const {
        put_f32(base() + 0x34, r);
        dirty(1u << 18);
    }
    // Queued buffer k (0..3) at a physical address.
    void buffer(int k, uint32_t physical, uint32_t length, uint16_t id, bool looping = false,
                bool history_valid = false, int16_t yn1 = 0, int16_t yn2 = 0) const {
        const uint32_t at = base() + 0x4C + 20 * k;
        put32_swapped(at, physical);
        put32_swapped(at + 4, length);
        put16(at + 10, static_cast<uint16_t>(yn1));
        put16(at + 12, static_cast<uint16_t>(yn2));
        put8(at + 14, history_valid);
        put8(at + 15, looping);
        put16(at + 16, id);
        put16(base() + 0x4A, static_cast<uint16_t>(queue_mask() | (1u << k)));
        dirty(1u << 19);
    }
    void enable(bool on) const {
        put8(base() + 0xA0, on);
        dirty(1u << 16);
    }
    void sync(uint16_t count) const {
        put16(base() + 0xA2, count);
        dirty(1u << 28);
    }
    void play_position(uint32_t position) const {
        put32_swapped(base() + 0xA4, position);
        dirty(1u << 21);
    }
    // channels 1 or 2; format 0 PCM8, 1 PCM16, 2 ADPCM.
    void format(int channels, int fmt) const {
        put16(base() + 0xB4, static_cast<uint16_t>(channels | fmt << 2));
        dirty(1u << 0);
    }
    void embedded(uint32_t physical, uint32_t length, uint16_t id, bool looping = false, bool history_valid = false,
                  int16_t yn1 = 0, int16_t yn2 = 0) const {
        put32_swapped(base() + 0xAC, physical);
        put32_swapped(base() + 0xB0, length);
        put16(base() + 0xB8, static_cast<uint16_t>(yn1));
        put16(base() + 0xBA, static_cast<uint16_t>(yn2));
        put16(base() + 0xBC, static_cast<uint16_t>((history_valid ? 1 : 0) | (looping ? 2 : 0)));
        put16(base() + 0xBE, id);
        dirty(1u << 30);
    }
    // The game changes the embedded buffer's length while it plays.
    void partial_update(uint32_t length, bool looping) const {
        put32_swapped(base() + 0xB0, length);
        put16(base() + 0xBC, static_cast<uint16_t>(looping ? 2 : 0));
        dirty(1u << 3);
    }
    void coefs(const int16_t c[16]) const {
        std::memcpy(g(kRegion[region] + 0x4F24 + 32 * index), c, 32);
        dirty(1u << 2);
    }
    void reset() const { dirty(1u << 29); }
    void partial_reset() const { dirty(1u << 4); }
};

struct Status {
    uint8_t enabled, id_dirty;
    uint16_t sync;
    uint32_t position;
    uint16_t current, last;
};

inline Status status(int region, int index) {
    const uint32_t at = kRegion[region] + 0x0D00 + 12 * index;
    return Status{*g(at), *g(at + 1), get16(at + 2), get32_swapped(at + 4), get16(at + 8), get16(at + 10)};
}

// The DSP configuration's volumes and aux-bus enables, with their dirty bits.
inline void mixer(int region, float master, float aux0, float aux1, bool aux0_on, bool aux1_on) {
    const uint32_t at = kRegion[region] + 0x2860;
    put_f32(at + 0x04, master);
    put_f32(at + 0x08, aux0);
    put_f32(at + 0x0C, aux1);
    put16(at + 0x28, aux0_on);
    put16(at + 0x2A, aux1_on);
    put32(at, get32(at) | (1u << 16) | (1u << 24) | (1u << 25) | (1u << 8) | (1u << 9));
}

// Intermediate mix of aux bus `aux`: 4 channels x 160 i32, channel-major.
inline uint32_t aux_sample_address(int region, int aux, int channel, int k) {
    return kRegion[region] + 0x2924 + 0xA00 * aux + 0x280 * channel + 4 * k;
}

// PCM16 samples written into FCRAM; returns the physical address.
inline uint32_t pcm16_at(uint32_t offset, const std::vector<int16_t> &samples) {
    std::memcpy(g(kFcramGuest + offset), samples.data(), samples.size() * 2);
    return kFcramPhysical + offset;
}

} // namespace kdtest::dspmem

namespace kdtest {

// A running DSP with the game's audio event on pipe channel 2; frames are run
// directly, each after the game took the previous one.
class DspRun : public ::testing::Test {
public:
    void SetUp() override {
        services_fresh();
        dsp_test_reset(nullptr);
        // Muted, the output opens no device: the frames reach the record only.
        was_muted = g_game_start.audio_muted;
        g_game_start.audio_muted = true;
        audio_out_test_reset();
        audio_out_test_set_tap(dspmem::record_frame);
        dspmem::audio_out_test_clear();
        dspmem::clear();
        session = open_session("dsp::DSP");
        event = kernel_object_new(kObjEvent);
        event_handle = kernel_handle_new(event);
        send(session, {0x00150082, 2, 2, 0, event_handle});
        start_pipe(0);
        dspmem::counters(0, 1); // region 1 is read, region 0 written
    }
    void TearDown() override {
        dsp_test_reset(dsp_test_start_frame_thread);
        audio_out_test_reset();
        g_game_start.audio_muted = was_muted;
        dspmem::audio_out_test_clear();
        dspmem::clear();
        dspmem::clear_fcram();
        env_switch_test_clear();
    }
    void start_pipe(uint8_t state) {
        *dspmem::g(kPipeByte) = state;
        send(session, {0x000D0082, 2, 1, 0, kPipeByte});
    }
    void take_event() {
        std::lock_guard<std::mutex> lock(kernel_lock());
        event->signalled = 0;
    }
    // One frame as the game's sound thread sees it; its 320 output values.
    std::vector<int16_t> frame() {
        take_event();
        dsp_frame();
        dspmem::AudioOutRecord r = dspmem::audio_out_test_record();
        return r.frames.empty() ? std::vector<int16_t>() : r.frames.back();
    }
    // Gains written while the source is still disabled take effect without a
    // ramp: a disabled voice ends its ramps in the frame.
    void settled_gains(const dspmem::Source &src, int bus, float fl, float fr, float bl, float br) {
        src.gains(bus, fl, fr, bl, br);
        frame();
    }
    static constexpr uint32_t kPipeByte = 0x14F00000;
    KernelObject *session = nullptr;
    KernelObject *event = nullptr;
    uint32_t event_handle = 0;
    bool was_muted = false;
};

} // namespace kdtest
