// The "DSP " save-state section: a round trip in mid-playback, what a state
// saved while running brings back, and damaged or crafted sections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "dsp_support.h"
#include "kernel/state_io.h"
#include "services/audio_out.h"

namespace {

using namespace kdtest::dspmem;
using kdtest::DspRun;

// The section's exact size: 96 bytes before the voices, 24 voices of 664 bytes and 20 bytes after
// them, 16052 in all. A change to the saved layout shows up here, and the offsets used for
// crafting must then follow.
constexpr size_t kSectionBytes = 4 * 4 + 4 + 4 + 64 + 4 + 4 + 24 * 664 + 12 + 8;
constexpr size_t kVoicesAt = 4 * 4 + 4 + 4 + 64 + 4 + 4;

// Holds the DSP lock just for the save, so a frame cannot change the state halfway. The bytes are
// copied out before the writer's buffer is freed.
std::vector<uint8_t> save_section() {
    StateWriter w{};
    dsp_lock(1);
    dsp_state_save(&w);
    dsp_lock(0);
    std::vector<uint8_t> out(w.data, w.data + w.size);
    state_writer_free(&w);
    return out;
}

// The returned reader still points into the caller's bytes, which may be a temporary, so the
// callers look at nothing but its damaged flag.
StateReader load_section(const std::vector<uint8_t> &bytes) {
    StateReader r{bytes.data(), bytes.size(), 0, 0};
    dsp_lock(1);
    dsp_state_load(&r);
    dsp_lock(0);
    return r;
}

// Copies all 0x40000 bytes of DSP memory, both regions included. The save-state section is far
// smaller and does not hold them, so a replay has to put them back separately.
std::vector<uint8_t> dsp_memory() { return std::vector<uint8_t>(g(0x1FF40000), g(0x1FF40000) + 0x40000); }
void restore_dsp_memory(const std::vector<uint8_t> &m) { std::memcpy(g(0x1FF40000), m.data(), m.size()); }

// Three voices of every format, a rate below and above 1, ramps and aux buses.
void busy_scene() {
    // Writes to region 1, the one the DSP reads after the fixture sets the counters to 0 and 1.
    mixer(1, 0.9f, 0.5f, 0.25f, true, true);
    std::vector<int16_t> pcm(3000);
    // A repeatable pattern between -15000 and 14999. The subtraction wraps in size_t and the cast
    // brings it back: i = 1 gives 7919 - 15000 = -7081.
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<int16_t>((i * 7919) % 30000 - 15000);
    const uint32_t a = pcm16_at(0x1000, pcm);
    const Source s0{1, 0}, s1{1, 1}, s2{1, 2};
    s0.enable(true);
    s0.format(1, 1);
    s0.gains(0, 0.7f, 0.3f, 0.1f, 0.2f);
    s0.gains(1, 0.2f, 0.2f, 0, 0);
    s0.rate(0.75f);
    // A loop of 333 samples read at 0.75 takes 120 per frame, so it wraps within the third frame
    // and the save falls after a loop point.
    s0.buffer(0, a, 333, 1, true);
    s1.enable(true);
    s1.format(2, 0);
    s1.gains(2, 0.5f, 1.5f, 0, 0);
    s1.rate(1.6f);
    // At 1.6 the voice uses 256 samples a frame, so its 2000 run out in about the eighth frame,
    // during the replay after the save.
    s1.buffer(0, a + 1000, 2000, 4);
    s2.enable(true);
    s2.format(1, 2);
    s2.gains(0, 1, 1, 0, 0);
    int16_t coefs[16];
    for (int i = 0; i < 16; i++)
        coefs[i] = static_cast<int16_t>(i % 2 ? -1000 - 37 * i : 1800 + 11 * i);
    s2.coefs(coefs);
    // ADPCM packs 14 samples in 8 bytes, so 1400 samples fill 800 bytes and the second buffer
    // starts right where this one ends. The history values 300 and -200 give the decoder a start
    // other than silence.
    s2.buffer(0, a + 2000, 1400, 2, false, true, 300, -200);
    s2.buffer(1, a + 2800, 1400, 3);
}

// Saves after three frames, records the next six, then restores and plays them again. Equal output
// shows that positions, ramps, decoder history and queues all came back.
TEST_F(DspRun, RoundTripInMidPlaybackGivesTheSameNextFrames) {
    busy_scene();
    frame();
    frame();
    frame();
    const std::vector<uint8_t> memory = dsp_memory();
    const std::vector<uint8_t> bytes = save_section();
    ASSERT_EQ(bytes.size(), kSectionBytes);
    std::vector<std::vector<int16_t>> first;
    for (int i = 0; i < 6; i++) {
        first.push_back(frame());
        // The gains change after the third recorded frame, and the replay repeats this at the same
        // point. Without it the two runs would differ from the fourth frame on.
        if (i == 2)
            Source{1, 0}.gains(0, 0.1f, 0.9f, 0, 0);
    }
    const std::vector<uint8_t> statuses_after = dsp_memory();

    // The six recorded frames changed the shared memory, so it has to return to its content at the
    // save before the section is loaded.
    restore_dsp_memory(memory);
    // Sound buffered before the load is dropped: the ring starts empty.
    const std::vector<int16_t> buffered(320, 7);
    audio_ring_push(audio_out_test_ring(), buffered.data(), 160);
    ASSERT_EQ(audio_ring_fill(), 160u);
    StateReader r = load_section(bytes);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(audio_ring_fill(), 0u);
    // The dropped samples count as read: the read count moves to 160 instead of going back.
    EXPECT_EQ(audio_ring_read_count(), 160u);
    EXPECT_EQ(dsp_state().pipe_event[2], event);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(frame(), first[i]) << "frame " << i;
        if (i == 2)
            Source{1, 0}.gains(0, 0.1f, 0.9f, 0, 0);
    }
    // The source statuses written for the game must match as well, not just the sound.
    EXPECT_EQ(dsp_memory(), statuses_after);
    EXPECT_EQ(save_section().size(), kSectionBytes);
}

TEST_F(DspRun, StateSavedWhileRunningRestoresRunningTheCounterAndTheUnreadPipe) {
    // The fixture's start filled the pipe with 32 bytes; this takes 16 and leaves 16 to be saved.
    kdtest::send(session, {0x001000C0, 2, 0, 16}); // the game read half the table
    frame();
    frame();
    const std::vector<uint8_t> bytes = save_section();
    // Wipes the live state first, so the values checked below can only come from the section.
    dsp_test_reset(nullptr);
    StateReader r = load_section(bytes);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(dsp_state().running, 1u);
    EXPECT_EQ(dsp_state().frame_counter, 2);
    ASSERT_EQ(dsp_state().pipe_fill, 16u);
    // The second half of the structure table, expected at the front of the pipe because unread
    // bytes do not keep their old offset.
    const uint8_t rest[16] = {0x92, 0x94, 0x10, 0x87, 0x10, 0x84, 0x12, 0xA9,
                              0x12, 0xAA, 0xD2, 0xAA, 0x52, 0xAC, 0x5C, 0xAC};
    EXPECT_EQ(std::memcmp(dsp_state().pipe, rest, 16), 0);
    EXPECT_EQ(dsp_state().master_volume, 1.0f);
}

TEST_F(DspRun, CraftedVoicesLoadAsDamagedWithoutHanging) {
    busy_scene();
    frame();
    const std::vector<uint8_t> good = save_section();
    // Overwrites one field of one saved voice. The voices are stored with the layout of DspVoice,
    // so offsetof gives the place: voice 2 starts at 96 + 2 * 664 = 1424.
    auto voice_field = [](std::vector<uint8_t> &b, int voice, size_t offset, const void *value, size_t n) {
        std::memcpy(b.data() + kVoicesAt + 664 * voice + offset, value, n);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t big = 200, negative = -3;
    const uint8_t format7 = 7;
    const double minus = -5.0;
    struct Row {
        const char *name;
        int voice; // the one crafted
        std::function<void(std::vector<uint8_t> &)> craft;
        std::function<void(const DspVoice &)> check;
    } const rows[] = {
        {"queue count 200", 0, [&](auto &b) { voice_field(b, 0, offsetof(DspVoice, queue_count), &big, 4); },
         [](const DspVoice &v) { EXPECT_LE(v.queue_count, 16); }},
        {"queue count -3", 0, [&](auto &b) { voice_field(b, 0, offsetof(DspVoice, queue_count), &negative, 4); },
         [](const DspVoice &v) { EXPECT_EQ(v.queue_count, 0); }},
        {"NaN position", 2, [&](auto &b) { voice_field(b, 2, offsetof(DspVoice, position), &nan, 8); },
         [](const DspVoice &v) { EXPECT_EQ(v.position, 0.0); }},
        {"negative position", 1, [&](auto &b) { voice_field(b, 1, offsetof(DspVoice, position), &minus, 8); },
         [](const DspVoice &v) { EXPECT_EQ(v.position, 0.0); }},
        {"infinite rate", 0, [&](auto &b) { voice_field(b, 0, offsetof(DspVoice, rate), &inf, 4); },
         [](const DspVoice &v) { EXPECT_EQ(v.rate, 1.0f); }},
        {"format 7", 1, [&](auto &b) { voice_field(b, 1, offsetof(DspVoice, format), &format7, 1); },
         [](const DspVoice &v) { EXPECT_EQ(v.format, 0); }},
        {"current buffer of 7 channels", 2,
         [&](auto &b) { voice_field(b, 2, offsetof(DspVoice, current) + offsetof(DspBuffer, channels), &format7, 1); },
         [](const DspVoice &v) { EXPECT_EQ(v.active, 0); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row from an intact copy, so a row has just one bad field and the damage can
        // be traced to it.
        std::vector<uint8_t> bytes = good;
        row.craft(bytes);
        StateReader r = load_section(bytes);
        EXPECT_EQ(r.damaged, 1u);
        // Checks the repaired field before any frame runs, since playing would change positions
        // and queues.
        row.check(dsp_state().voice[row.voice]);
        for (int i = 0; i < 3; i++)
            frame(); // returns
        // Loading the intact section again clears the repaired voice for the next row, and shows
        // that damage is reported per load and does not stick.
        EXPECT_EQ(load_section(good).damaged, 0u);
    }

    // A pipe fill above 64 becomes 0.
    std::vector<uint8_t> fill = good;
    const uint32_t hundred = 100;
    // The fill count follows the 64 pipe bytes, which begin at 24, so it sits at offset 88.
    std::memcpy(fill.data() + 24 + 64, &hundred, 4);
    load_section(fill);
    EXPECT_EQ(dsp_state().pipe_fill, 0u);

    // A short section: zeros past its end and the reader damaged.
    std::vector<uint8_t> shorter(good.begin(), good.begin() + 30);
    StateReader r = load_section(shorter);
    EXPECT_EQ(r.damaged, 1u);
    EXPECT_EQ(dsp_state().voice[0].enabled, 0);
    // The missing volume reads as 0 and not as the 1.0 of a started DSP, so the loader does not
    // fall back to defaults.
    EXPECT_EQ(dsp_state().master_volume, 0.0f);
    frame();
}

// The frame clock thread, the service and the state code share the DSP lock.
class DspThreads : public DspRun {};

TEST_F(DspThreads, FramesRunWhileTheServiceAndTheStateCodeWork) {
    busy_scene();
    std::atomic<bool> done{false};
    // Calls dsp_frame directly, as a clock would, without waiting for the event to be taken. The
    // other thread clears the event in its own time.
    std::thread clock([&] {
        for (int i = 0; i < 300; i++)
            dsp_frame();
        done = true;
    });
    std::string err = kdtest::stderr_of([&] {
        // At least one round: on a loaded machine the clock may finish its
        // frames before this thread first looks.
        int round = 0;
        do {
            // Alternates start and wake-up, so the pipe is refilled each round and the read below
            // has bytes to take.
            start_pipe(round % 2 ? 2 : 0);
            kdtest::send(session, {0x000E00C2, 2, 0, 8, 0});
            kdtest::send(session, {0x00160000});
            take_event();
            // Save and load take the lock separately, so a frame may run between them and be
            // undone by the load. The test therefore checks no frame count or sound, just that
            // both threads finish.
            load_section(save_section());
            // Round 0 satisfies this, so even a single round leaves a report to check.
            if (round++ % 20 == 0)
                dsp_hang_report();
        } while (!done.load());
    });
    // The clock must be joined before the assertion and the fixture's TearDown, which resets the
    // state it uses.
    clock.join();
    // The report either reads the state or, with the clock holding the lock
    // for 100 ms on a loaded machine, says so.
    EXPECT_TRUE(err.find("hang: dsp running") != std::string::npos ||
                err.find("hang: dsp lock held for 100 ms") != std::string::npos)
        << err;
}

} // namespace
