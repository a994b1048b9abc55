// The DSP audio frame against shared memory written from the published
// layout: golden frames, each dirty bit, the buffer queue's edge cases, the
// region choice, the aux buses, the final mix and the pacing lines.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dsp_support.h"
#include "main/env_switch.h"

namespace {

using namespace kdtest::dspmem;
using kdtest::DspRun;

const Source kSrc{1, 0}; // source 0 in the read region

// The ramp makes neighbours differ: a step adds 100, or takes 1901 off where the modulo wraps, so
// a read that is one sample off shows. With seed 1 the first two values are -969 and -869. At the
// longest length used here, 4000, the values stay below 13000 and fit 16 bits.
std::vector<int16_t> pattern(size_t n, int seed) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<int16_t>(static_cast<int>((i * 97 + seed * 31) % 2001) - 1000 + static_cast<int>(i) * 3);
    return s;
}

std::vector<int16_t> constant(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

// Source 0: enabled, mono PCM16, gains (1, 1, 0, 0) on bus 0 already reached.
void mono_voice(DspRun *run, const Source &src = kSrc) {
    // Gains ramp over a frame after a change, so they are settled first; the tests can then
    // compare samples exactly from the first frame that plays a buffer.
    run->settled_gains(src, 0, 1, 1, 0, 0);
    src.enable(true);
    // Channels come first, then the format: 0 is PCM8, 1 is PCM16, 2 is ADPCM. Queueing a buffer
    // is left to the caller.
    src.format(1, 1);
}

// Keeps the even entries of an interleaved frame, so 320 values give 160; an unpaired last value
// would be left out.
std::vector<int> left_of(const std::vector<int16_t> &frame) {
    std::vector<int> out;
    for (size_t i = 0; i + 1 < frame.size(); i += 2)
        out.push_back(frame[i]);
    return out;
}

TEST_F(DspRun, Pcm16MonoGivesItsSamplesOnBothChannelsOneSampleLate) {
    const std::vector<int16_t> s = pattern(400, 1);
    mono_voice(this);
    kSrc.buffer(0, pcm16_at(0x1000, s), 400, 7);
    std::vector<int16_t> f1 = frame();
    ASSERT_EQ(f1.size(), 320u);
    for (int i = 0; i < 160; i++) {
        // The first output repeats s[0] because there is no earlier sample to hold: outputs 0, 1,
        // 2 are s[0], s[0], s[1]. The frame therefore ends on s[158], although the position is
        // already 160.
        const int expect = s[i == 0 ? 0 : i - 1];
        ASSERT_EQ(f1[2 * i], expect) << "sample " << i;
        ASSERT_EQ(f1[2 * i + 1], expect) << "sample " << i;
    }
    Status st = status(0, 0);
    EXPECT_EQ(st.enabled, 1);
    EXPECT_EQ(st.id_dirty, 1);
    EXPECT_EQ(st.position, 160u);
    EXPECT_EQ(st.current, 7);
    EXPECT_EQ(st.last, 0);
    // Both words are cleared by the frame that takes the update; were they left set, the same
    // buffer would be queued again in the next frame.
    EXPECT_EQ(kSrc.dirty_word(), 0u);
    EXPECT_EQ(kSrc.queue_mask(), 0);

    // The sample held back from the first frame, s[159], opens this one, so nothing is lost or
    // doubled at the frame boundary.
    std::vector<int16_t> f2 = frame();
    for (int i = 0; i < 160; i++)
        ASSERT_EQ(f2[2 * i], s[159 + i]) << "sample " << i;
    EXPECT_EQ(status(0, 0).id_dirty, 0); // cleared once the first frame signalled the game
    EXPECT_EQ(status(0, 0).position, 320u);
    EXPECT_TRUE(audio_out_test_started());
}

TEST_F(DspRun, Pcm8StereoAndPcm16StereoReadInterleavedPairs) {
    // Left and right differ, so a swap or a mono read shows.
    std::vector<int16_t> pcm16;
    std::vector<uint8_t> pcm8;
    for (int i = 0; i < 200; i++) {
        pcm16.push_back(static_cast<int16_t>(100 * i));
        pcm16.push_back(static_cast<int16_t>(-50 * i - 7));
        pcm8.push_back(static_cast<uint8_t>(i & 0x3F));
        pcm8.push_back(static_cast<uint8_t>(-(i & 0x1F)));
    }
    const uint32_t a16 = pcm16_at(0x2000, pcm16);
    std::memcpy(g(kFcramGuest + 0x4000), pcm8.data(), pcm8.size());
    const Source s8{1, 1};
    // Set before settled_gains, which runs a frame, so that this source's ramp is over as well:
    // the check below expects the full level from sample 1.
    s8.gains(0, 0, 0, 1, 1); // the back channels
    settled_gains(kSrc, 0, 1, 1, 0, 0);
    kSrc.enable(true);
    kSrc.format(2, 1);
    kSrc.buffer(0, a16, 200, 1);
    s8.enable(true);
    s8.format(2, 0);
    s8.buffer(0, kFcramPhysical + 0x4000, 200, 1);
    std::vector<int16_t> f = frame();
    for (int i = 1; i < 160; i++) {
        const int j = i - 1;
        // PCM8 is widened by 256 and the back channels are added to the front ones. For j = 10 the
        // left is 1000 + 10 x 256 = 3560 and the right is -507 - 2560 = -3067. The masks keep the
        // sums inside 16 bits, so clamping plays no part.
        ASSERT_EQ(f[2 * i], 100 * j + static_cast<int8_t>(j & 0x3F) * 256) << i;
        ASSERT_EQ(f[2 * i + 1], -50 * j - 7 + static_cast<int8_t>(-(j & 0x1F)) * 256) << i;
    }
}

// One row of the dirty-bit table: change is applied between two frames, and check gets the status,
// the samples and voice 0 as the second frame left them.
struct DirtyRow {
    const char *name;
    // std::function rather than a plain pointer, because some rows capture the pattern or the
    // coefficients.
    std::function<void()> change;
    std::function<void(const Status &, const std::vector<int16_t> &, const DspVoice &)> check;
};

TEST_F(DspRun, EachDirtyBitChangesItsField) {
    const std::vector<int16_t> s = pattern(4000, 2);
    const int16_t coefs[16] = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -16};
    const DirtyRow rows[] = {
        {"enable (bit 16)", [] { kSrc.enable(false); },
         [](const Status &st, const std::vector<int16_t> &out, const DspVoice &) {
             EXPECT_EQ(st.enabled, 0);
             // Silence from sample 0: disabling takes effect in the frame that reads it, without a
             // fade.
             EXPECT_EQ(out, std::vector<int16_t>(320, 0));
         }},
        {"sync count (bit 28)", [] { kSrc.sync(0x4242); },
         [](const Status &st, const std::vector<int16_t> &, const DspVoice &) { EXPECT_EQ(st.sync, 0x4242); }},
        {"rate (bit 18)", [] { kSrc.rate(2.0f); },
         [](const Status &st, const std::vector<int16_t> &, const DspVoice &) { EXPECT_EQ(st.position, 480u); }},
        {"rate 0 reads as 1.0 (bit 18)", [] { kSrc.rate(0.0f); },
         [](const Status &st, const std::vector<int16_t> &, const DspVoice &v) {
             EXPECT_EQ(st.position, 320u);
             EXPECT_EQ(v.rate, 1.0f);
         }},
        {"gains of bus 0 (bit 25)", [] { kSrc.gains(0, 0.5f, 0.25f, 0, 0); },
         [&s](const Status &, const std::vector<int16_t> &out, const DspVoice &) {
             // Sample 159 is where the ramp reaches its target, and one sample late it holds s[159
             // + 159] = s[318]. That is 847 here, so the products 423.5 and 211.75 are cut to 423
             // and 211.
             EXPECT_EQ(out[2 * 159], static_cast<int>(s[318] * 0.5f));
             EXPECT_EQ(out[2 * 159 + 1], static_cast<int>(s[318] * 0.25f));
         }},
        {"gains of bus 1 (bit 26)", [] { kSrc.gains(0, 0, 0, 0, 0); kSrc.gains(1, 0, 0, 1, 0); },
         [&s](const Status &, const std::vector<int16_t> &out, const DspVoice &) {
             EXPECT_EQ(out[2 * 159], s[318]); // back left through aux volume 0
             EXPECT_EQ(out[2 * 159 + 1], 0);
         }},
        {"gains of bus 2 (bit 27)", [] { kSrc.gains(0, 0, 0, 0, 0); kSrc.gains(2, 0, 0, 0, 2); },
         [&s](const Status &, const std::vector<int16_t> &out, const DspVoice &) {
             EXPECT_EQ(out[2 * 159], 0);
             EXPECT_EQ(out[2 * 159 + 1], 2 * s[318]);
         }},
        {"format and channels (bit 0)", [] { kSrc.format(2, 2); },
         [](const Status &, const std::vector<int16_t> &, const DspVoice &v) {
             // The voice's format is what later buffers are queued with, while a buffer already
             // playing must go on being read the way it was queued.
             EXPECT_EQ(v.format, 2);
             EXPECT_EQ(v.channels, 2);
             EXPECT_EQ(v.current.format, 1); // the playing buffer keeps its own
         }},
        {"ADPCM coefficients (bit 2)", [&coefs] { kSrc.coefs(coefs); },
         [&coefs](const Status &, const std::vector<int16_t> &, const DspVoice &v) {
             EXPECT_EQ(std::vector<int16_t>(v.coefs, v.coefs + 16), std::vector<int16_t>(coefs, coefs + 16));
         }},
        {"queued buffers (bit 19)", [] { kSrc.buffer(2, kFcramPhysical, 50, 9); },
         [](const Status &, const std::vector<int16_t> &, const DspVoice &v) {
             // Buffer 2 from the set-up is still waiting, so the new one lands at index 1 behind
             // it.
             ASSERT_EQ(v.queue_count, 2);
             EXPECT_EQ(v.queue[1].id, 9);
             EXPECT_EQ(v.queue[1].from_queue, 1);
             EXPECT_EQ(v.queue[1].start, 0u);
         }},
        {"embedded buffer with play position (bits 30, 21)",
         [] { kSrc.embedded(kFcramPhysical, 1000, 8); kSrc.play_position(500); },
         [](const Status &, const std::vector<int16_t> &, const DspVoice &v) {
             ASSERT_EQ(v.queue_count, 2);
             // An embedded buffer joins the same queue as the others; from_queue tells them apart,
             // and the play position becomes its start.
             EXPECT_EQ(v.queue[1].id, 8);
             EXPECT_EQ(v.queue[1].start, 500u);
             EXPECT_EQ(v.queue[1].from_queue, 0);
         }},
        {"partial reset (bit 4)", [] { kSrc.partial_reset(); },
         [](const Status &st, const std::vector<int16_t> &, const DspVoice &v) {
             EXPECT_EQ(v.queue_count, 0);
             EXPECT_EQ(st.current, 1); // the playing buffer goes on
         }},
        {"partial update of the playing buffer (bit 3)", [] { kSrc.partial_update(200, false); },
         [](const Status &st, const std::vector<int16_t> &, const DspVoice &) {
             // Buffer 1 stood at 160, so 40 samples remain of it and buffer 2 gives the other 120
             // of this frame.
             EXPECT_EQ(st.current, 2); // buffer 1 now ends at 200, within this frame
             EXPECT_EQ(st.position, 120u);
         }},
        {"reset (bit 29)", [] { kSrc.reset(); },
         [](const Status &st, const std::vector<int16_t> &out, const DspVoice &v) {
             EXPECT_EQ(st.enabled, 0);
             EXPECT_EQ(st.current, 0);
             EXPECT_EQ(st.position, 0u);
             EXPECT_EQ(out, std::vector<int16_t>(320, 0));
             // Reset brings back the defaults, rate 1.0 and one channel, besides emptying the
             // queue and stopping the playing buffer.
             EXPECT_EQ(v.rate, 1.0f);
             EXPECT_EQ(v.channels, 1);
             EXPECT_EQ(v.queue_count, 0);
         }},
    };
    for (const DirtyRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture is set up and torn down by hand for each row, on top of the test's own
        // calls, so that no row sees the state of the one before. Both must therefore bear being
        // run more than once.
        SetUp();
        // Volumes of 1 with both aux buses off let buses 1 and 2 reach the output directly. The
        // default volumes for these two are 0, which would make their rows silent.
        mixer(1, 1.0f, 1.0f, 1.0f, false, false);
        mono_voice(this);
        const uint32_t a = pcm16_at(0x1000, s);
        kSrc.buffer(0, a, 4000, 1);
        kSrc.buffer(1, a, 4000, 2);
        // Takes the whole set-up and clears its dirty bits, so that the next frame sees only the
        // row's own change.
        frame();
        row.change();
        std::vector<int16_t> out = frame();
        // Checked for every row: a bit that was handled but not cleared would be applied again in
        // each later frame.
        EXPECT_EQ(kSrc.dirty_word(), 0u);
        EXPECT_EQ(kSrc.queue_mask(), 0);
        row.check(status(0, 0), out, dsp_state().voice[0]);
        TearDown();
    }
}

TEST_F(DspRun, IdsQueuedTogetherPlayInAscendingOrder) {
    mono_voice(this);
    // The slot order is against the id order on purpose: playing by slot would give -2000 first.
    kSrc.buffer(0, pcm16_at(0x1000, constant(100, -2000)), 100, 5);
    kSrc.buffer(1, pcm16_at(0x2000, constant(100, 1000)), 100, 3);
    std::vector<int> out = left_of(frame());
    for (int i = 0; i <= 100; i++)
        ASSERT_EQ(out[i], 1000) << i; // id 3, the last of it one sample late
    for (int i = 101; i < 160; i++)
        ASSERT_EQ(out[i], -2000) << i;
    EXPECT_EQ(status(0, 0).current, 5);
}

TEST_F(DspRun, LoopingBufferPlaysAgainFromZeroWithTheIdFlagClear) {
    const std::vector<int16_t> s = pattern(200, 3);
    mono_voice(this);
    kSrc.buffer(0, pcm16_at(0x1000, s), 200, 4, true);
    frame();
    EXPECT_EQ(status(0, 0).id_dirty, 1);
    // The position was 160, so outputs 0 to 40 finish the buffer with s[159] to s[199] and output
    // 41 starts again at s[0]. The new position is 160 + 160 - 200 = 120.
    std::vector<int> out = left_of(frame());
    for (int i = 0; i <= 40; i++)
        ASSERT_EQ(out[i], s[159 + i]) << i;
    for (int i = 41; i < 160; i++)
        ASSERT_EQ(out[i], s[i - 41]) << i;
    Status st = status(0, 0);
    EXPECT_EQ(st.position, 120u);
    EXPECT_EQ(st.current, 4);
    // The flag tells of a change of buffer id, and a loop stays on the same id.
    EXPECT_EQ(st.id_dirty, 0);
    out = left_of(frame()); // and again
    EXPECT_EQ(status(0, 0).position, 80u);
    EXPECT_EQ(status(0, 0).id_dirty, 0);
    // From position 120 the held s[119] comes first and s[199] is output 80, so the wrap is heard
    // at 81.
    EXPECT_EQ(out[81], s[0]);
}

TEST_F(DspRun, GainChangeRampsLinearlyAndReachesTheTargetAtSample159) {
    mono_voice(this);
    // Replaces the target of 1 that mono_voice left, so this frame ramps down and the next one can
    // start from exactly 0.
    kSrc.gains(0, 0, 0, 0, 0);
    kSrc.buffer(0, pcm16_at(0x1000, constant(1000, 10000)), 1000, 1);
    frame(); // the zero gains are the targets now
    kSrc.gains(0, 1, 0.5f, 0, 0);
    std::vector<int16_t> out = frame();
    for (int i = 0; i < 160; i++) {
        // The divisor is 159, not 160, so that sample 0 has the old gain and sample 159 the new
        // one: at sample 53 a third of the way is done, 3333 on the left. The tolerance of 1
        // covers the cut to whole numbers.
        ASSERT_NEAR(out[2 * i], 10000.0 * i / 159, 1.0) << i;
        ASSERT_NEAR(out[2 * i + 1], 5000.0 * i / 159, 1.0) << i;
    }
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2 * 159], 10000);
    EXPECT_EQ(out[2 * 159 + 1], 5000);
    out = frame(); // the ramp is over
    EXPECT_EQ(out[0], 10000);
    EXPECT_EQ(out[1], 5000);
}

TEST_F(DspRun, SourceWhoseLastBufferEndsIsDisabledAfterTheGrace) {
    struct Row {
        const char *grace; // TRV_DSP_GRACE
        int disabled_on;   // frame
    } const rows[] = {{nullptr, 2}, {"0", 2}, {"2", 4}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.grace ? row.grace : "unset");
        SetUp();
        env_switch_test_override("TRV_DSP_GRACE", row.grace);
        mono_voice(this);
        kSrc.buffer(0, pcm16_at(0x1000, constant(100, 500)), 100, 6);
        for (int n = 1; n <= 5; n++) {
            frame();
            Status st = status(0, 0);
            // Until the source is disabled it still reports the ended buffer as current, so a game
            // that polls the status sees no change yet.
            if (n < row.disabled_on) {
                EXPECT_EQ(st.enabled, 1) << "frame " << n;
                EXPECT_EQ(st.current, 6) << "frame " << n;
            } else if (n == row.disabled_on) {
                EXPECT_EQ(st.enabled, 0) << "frame " << n;
                // The end is signalled like a change of id, to 0, and the finished id moves to
                // last in the same frame.
                EXPECT_EQ(st.id_dirty, 1);
                EXPECT_EQ(st.last, 6);
                EXPECT_EQ(st.current, 0);
            } else {
                EXPECT_EQ(st.enabled, 0) << "frame " << n;
            }
        }
        TearDown();
    }
}

TEST_F(DspRun, A320SampleBufferAtRate2LastsExactlyOneFrame) {
    const std::vector<int16_t> a = pattern(320, 4), b = pattern(320, 5);
    mono_voice(this);
    // 160 outputs at rate 2 use up 320 samples, so the end of the buffer falls exactly on the end
    // of the frame.
    kSrc.rate(2.0f);
    kSrc.buffer(0, pcm16_at(0x1000, a), 320, 1);
    kSrc.buffer(1, pcm16_at(0x2000, b), 320, 2);
    std::vector<int> out = left_of(frame());
    EXPECT_EQ(out[0], a[0]);
    for (int i = 1; i < 160; i++)
        ASSERT_EQ(out[i], a[2 * i - 1]) << i;
    // The switch to the next buffer is made at the end of the frame that used up the first, not at
    // the start of the one after.
    EXPECT_EQ(status(0, 0).current, 2);
    EXPECT_EQ(status(0, 0).position, 0u);
    out = left_of(frame());
    // The held sample is the one at the last position read, 318, not the a[319] next to the seam.
    // From output 1 on, the sample before the position is found inside b again.
    EXPECT_EQ(out[0], a[318]);
    EXPECT_EQ(out[1], b[1]);
}

TEST_F(DspRun, FrameCountersChooseTheRegions) {
    struct Row {
        uint16_t c0, c1;
        int read;
    } const rows[] = {
        {0xFFFF, 0x0000, 1}, {0x0000, 0xFFFF, 0}, {5, 6, 1}, {6, 5, 0}, {5, 5, 1},
        {0xFFFE, 0xFFFF, 1}, {0xFFFF, 0xFFFE, 0}, {0, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.c0 << " " << row.c1);
        SetUp();
        counters(row.c0, row.c1);
        // Both regions get a valid update with different sync counts, so the count that comes back
        // tells which one was read.
        const Source in_read{row.read, 0}, in_other{1 - row.read, 0};
        in_read.enable(true);
        in_read.sync(0x1111);
        in_other.enable(true);
        in_other.sync(0x2222);
        frame();
        EXPECT_EQ(status(1 - row.read, 0).sync, 0x1111);
        EXPECT_EQ(in_read.dirty_word(), 0u);
        // The update in the region that was not read must stay pending, or it would be lost when
        // that region's turn comes.
        EXPECT_NE(in_other.dirty_word(), 0u);
        EXPECT_EQ(status(row.read, 0).sync, 0); // statuses only go to the other region
        TearDown();
    }
}

TEST_F(DspRun, AuxBusesGoToTheGameAndComeBackFromIt) {
    // Aux bus 0 is on at volume 0.5 and aux bus 1 is off. The source plays only on bus 1, so its
    // samples go out to the game and are not heard directly.
    mixer(1, 1.0f, 0.5f, 1.0f, true, false);
    kSrc.enable(true);
    kSrc.format(1, 1);
    kSrc.gains(1, 1, 0.5f, 0.25f, 2);
    kSrc.buffer(0, pcm16_at(0x1000, constant(1000, 1000)), 1000, 1);
    // What the game returns is placed in the read region before the first frame and stays there,
    // so the second frame reads the same values. The fourth channel is left at 0.
    for (int k = 0; k < 160; k++) {
        put32(aux_sample_address(1, 0, 0, k), static_cast<uint32_t>(10 * k));
        put32(aux_sample_address(1, 0, 1, k), static_cast<uint32_t>(-10 * k));
        put32(aux_sample_address(1, 0, 2, k), 5);
    }
    frame(); // the gains ramp in
    std::vector<int16_t> out = frame();
    const int32_t expect[4] = {1000, 500, 250, 2000};
    for (int c = 0; c < 4; c++)
        for (int k = 0; k < 160; k++)
            ASSERT_EQ(static_cast<int32_t>(get32(aux_sample_address(0, 0, c, k))), expect[c]) << c << " " << k;
    for (int k = 0; k < 160; k++) {
        // Only the returned samples are heard, back channels folded onto the front, then scaled:
        // for k = 1 the left is 15 x 0.5, cut to 7, and the right is -5.
        ASSERT_EQ(out[2 * k], static_cast<int>((10 * k + 5) * 0.5f)) << k;
        ASSERT_EQ(out[2 * k + 1], static_cast<int>(-10 * k * 0.5f)) << k;
    }
    // Aux bus 1 is off: nothing is written for it.
    EXPECT_EQ(get32(aux_sample_address(0, 1, 0, 5)), 0u);
}

TEST_F(DspRun, FinalMixClampsEachBusThenTheFirstTwoThenTheThird) {
    mixer(1, 1.0f, 1.0f, 1.0f, true, true);
    kSrc.enable(true);
    kSrc.format(1, 1);
    // 30000 x 2 = 60000 is beyond 16 bits, as are the 40000 and -40000 of the aux buses, so each
    // of the three buses has to be clamped.
    kSrc.gains(0, 2, 0, 0, 0);
    kSrc.buffer(0, pcm16_at(0x1000, constant(1000, 30000)), 1000, 1);
    for (int k = 0; k < 160; k++) {
        put32(aux_sample_address(1, 0, 0, k), 40000);
        put32(aux_sample_address(1, 1, 0, k), static_cast<uint32_t>(-40000));
    }
    frame();
    std::vector<int16_t> out = frame();
    // Adding the three clamped buses at once would give 32766, and clamping only the final sum
    // 32767, so -1 is reached only by this order.
    EXPECT_EQ(out[10], -1); // ((32767 + 32767) clamped + -32768)
    EXPECT_EQ(out[11], 0);
}

TEST_F(DspRun, OnlyWhileRunningAndEveryFrameCounts) {
    kSrc.enable(true);
    kSrc.buffer(0, pcm16_at(0x1000, constant(1000, 5)), 1000, 1);
    start_pipe(1); // shutdown
    // Called directly because no samples come out while the pipe is shut down. The source's update
    // is not taken either, and it waits for the restart.
    dsp_frame();
    EXPECT_TRUE(audio_out_test_record().frames.empty());
    EXPECT_NE(kSrc.dirty_word(), 0u);
    start_pipe(2);
    frame();
    frame();
    EXPECT_EQ(audio_out_test_record().frames.size(), 2u);
    // The call made while shut down is not in the count.
    EXPECT_EQ(dsp_state().frame_counter, 2);
}

TEST_F(DspRun, NoSourcesWithNoSrc) {
    env_switch_test_override("TRV_DSP_NOSRC", "1");
    mono_voice(this);
    kSrc.sync(9);
    kSrc.buffer(0, pcm16_at(0x1000, constant(1000, 5)), 1000, 1);
    std::vector<int16_t> out = frame();
    EXPECT_EQ(out, std::vector<int16_t>(320, 0));
    // With the switch on the sources are not read at all: the update stays pending and no status
    // is written, yet the frame itself still comes out, as silence.
    EXPECT_NE(kSrc.dirty_word(), 0u);
    EXPECT_EQ(status(0, 0).sync, 0);
}

TEST_F(DspRun, PacingLinesWhenTheGameDoesNotTakeItsFrames) {
    // frame() takes the signal of the previous frame, plain dsp_frame() does not, so the loop is a
    // stall of 8 frames. It gives one line at the fourth and one when the stall ends.
    std::string err = kdtest::stderr_of([&] {
        frame();
        for (int i = 0; i < 8; i++)
            dsp_frame(); // the event stays signalled
        frame();
    });
    EXPECT_EQ(kdtest::count_of(err, "dsp: the game's sound thread has not taken a frame for 4 (frame 4); running: "),
              1)
        << err;
    // 8 frames of 160 samples at 32728 samples a second last 39.1 ms.
    EXPECT_EQ(kdtest::count_of(err, "dsp: ... it took one after 8 frames (39 ms)\n"), 1) << err;
    // Untaken frames are still computed.
    EXPECT_EQ(audio_out_test_record().frames.size(), 10u);

    // At most 40 such lines in all.
    err = kdtest::stderr_of([&] {
        // 30 stalls of two lines each would go well past the limit. The first part of the test has
        // used 2 of the 40, and there is no new SetUp between, so 38 are left.
        for (int stall = 0; stall < 30; stall++) {
            frame();
            for (int i = 0; i < 8; i++)
                dsp_frame();
        }
    });
    EXPECT_EQ(kdtest::count_of(err, "dsp: "), 38) << err;

    // TRV_DSP_NOPACE: every frame signals.
    SetUp();
    env_switch_test_override("TRV_DSP_NOPACE", "1");
    err = kdtest::stderr_of([&] {
        // Six untaken frames in a row are past the fourth, where the stall line would otherwise
        // come.
        for (int i = 0; i < 6; i++)
            dsp_frame();
    });
    EXPECT_EQ(err, "");
}

TEST_F(DspRun, BadBuffersAreSilentDroppedOrIgnored) {
    // An address outside VRAM and FCRAM plays as silence.
    mono_voice(this);
    kSrc.buffer(0, 0x10000000, 1000, 1);
    EXPECT_EQ(frame(), std::vector<int16_t>(320, 0));
    // The position moves on as for a readable buffer, so a game waiting for the buffer to end is
    // not held up.
    EXPECT_EQ(status(0, 0).position, 160u);

    // A buffer at the end of FCRAM: what lies past the end is silence.
    SetUp();
    const std::vector<int16_t> s = pattern(8, 6);
    // Guest 0x1BFFFFF0 is physical 0x27FFFFF0, 16 bytes before the end of FCRAM, which leaves room
    // for 8 samples. The 0x55 bytes after it would be heard as 21845 if the read went on.
    std::memcpy(g(0x1BFFFFF0), s.data(), 16);
    std::memset(g(0x1C000000), 0x55, 64);
    mono_voice(this);
    kSrc.buffer(0, 0x27FFFFF0, 1000, 1);
    std::vector<int> out = left_of(frame());
    for (int i = 1; i <= 8; i++)
        EXPECT_EQ(out[i], s[i - 1]) << i;
    for (int i = 9; i < 160; i++)
        ASSERT_EQ(out[i], 0) << i;

    // Lengths with the top bit set are ignored.
    SetUp();
    mono_voice(this);
    kSrc.buffer(0, kFcramPhysical, 0x80000010, 1);
    kSrc.embedded(kFcramPhysical, 0xFFFFFFFF, 2);
    frame();
    // Neither the queued nor the embedded buffer gets in, so the voice has nothing to play.
    EXPECT_EQ(dsp_state().voice[0].queue_count, 0);
    EXPECT_EQ(dsp_state().voice[0].active, 0);

    // A full queue drops the buffer.
    SetUp();
    mono_voice(this);
    // 20 buffers in fives of four. Id 1 starts playing, so 3, 7, 11 and 15 wait after the first
    // four updates, and the last finds room for id 17 only. At 100000 samples none of them ends in
    // the meantime.
    for (int update = 0; update < 5; update++) {
        for (int k = 0; k < 4; k++)
            kSrc.buffer(k, kFcramPhysical, 100000, static_cast<uint16_t>(1 + 4 * update + k));
        frame();
    }
    const DspVoice &v = dsp_state().voice[0];
    EXPECT_EQ(v.current.id, 1);
    ASSERT_EQ(v.queue_count, 16);
    EXPECT_EQ(v.queue[0].id, 2);
    EXPECT_EQ(v.queue[15].id, 17); // 18 to 20 were dropped
}

TEST_F(DspRun, HugeAdpcmBufferNearTheEndOfFcramDecodesOnlyWhatIsThere) {
    kSrc.enable(true);
    kSrc.format(1, 2);
    kSrc.gains(0, 1, 1, 0, 0);
    std::memset(g(0x1BFFFF00), 0x11, 0x100);
    // The largest length without the top bit, so it is accepted. Only 0x100 bytes lie before the
    // end of FCRAM: 32 ADPCM frames of 14 samples, 448 in all.
    kSrc.buffer(0, 0x27FFFF00, 0x7FFFFFFF, 1);
    frame();
    const DspAdpcmCache &c = dsp_state().cache[0];
    EXPECT_EQ(c.decoded, 0x100u / 8 * 14);
    // The allocation must follow the bytes that are there, with at most one ADPCM frame to spare,
    // and not the length the game gave.
    EXPECT_LE(c.capacity, 0x100u / 8 * 14 + 14);
    // The length itself is not cut down; only the decode is limited.
    EXPECT_EQ(dsp_state().voice[0].current.length, 0x7FFFFFFFu);
}

} // namespace

namespace {

TEST_F(DspRun, PartialUpdateLetsAnEndedStreamPlayOn) {
    const std::vector<int16_t> s = pattern(400, 8);
    settled_gains(kSrc, 0, 1, 1, 0, 0);
    kSrc.enable(true);
    kSrc.format(1, 1);
    // The buffer is announced as 100 samples long although 400 are in memory, as with a stream
    // that is still being filled.
    kSrc.embedded(pcm16_at(0x1000, s), 100, 5);
    std::string err = kdtest::stderr_of([&] {
        frame(); // plays the 100 samples there are
        EXPECT_EQ(dsp_state().voice[0].active, 0);
        // Has to come before the next frame, which would otherwise disable the source because its
        // last buffer has ended.
        kSrc.partial_update(300, false);
        std::vector<int> out = left_of(frame());
        // Playing goes on at sample 100, where it stopped, and not from the start of the buffer.
        // The frame ends at position 260.
        EXPECT_EQ(out[1], s[100]);
        EXPECT_EQ(out[159], s[258]);
        kSrc.partial_update(350, false);
        frame();
    });
    Status st = status(0, 0);
    // The last 90 samples, 260 to 350, end within this frame, so the source is still enabled and
    // the id is not yet moved to last.
    EXPECT_EQ(st.enabled, 1);
    EXPECT_EQ(st.current, 5);
    EXPECT_EQ(st.last, 0);
    EXPECT_EQ(st.position, 350u);
    // Said once per source.
    EXPECT_EQ(err, "dsp: source 0 streams into its buffer (partial updates; format 1, mono, length 100 -> 300)\n");
}

TEST_F(DspRun, TraceLinesWithTheTraceSwitch) {
    env_switch_test_override("TRV_DSP_TRACE", "1");
    std::string err = kdtest::stderr_of([&] {
        // Runs frame 0, which is why the first source line below is for frame 1.
        settled_gains(kSrc, 0, 1, 0.25f, 0, 0);
        kSrc.enable(true);
        kSrc.format(1, 1);
        kSrc.rate(1.5f);
        kSrc.buffer(0, pcm16_at(0x1000, pattern(400, 9)), 400, 7);
        frame();
        frame();
        *g(kRegion[1] + 0x2860 + 0x60) = 1; // a reverb word
        frame();
    });
    // Frame 1 moves 160 x 1.5 = 240 samples. Frame 2 prints nothing, and the mixer line comes
    // again in frame 3 because the reverb setting has changed.
    EXPECT_EQ(err, "dsp: frame 0 mixer: volumes 1.000 0.000 0.000 aux bus 0 0 delay enable 0 0 reverb off\n"
                   "dsp: frame 1 src 0 enabled=1 cur_id=7 last_id=0 queue=0 sync=0 rate=1.500 cur_len=400 pos=240 "
                   "fmt=1 ch=1 va=14001000 loop=0 adpcm_dirty=0 yn=0,0 gain0=1.00,0.25\n"
                   "dsp: frame 3 mixer: volumes 1.000 0.000 0.000 aux bus 0 0 delay enable 0 0 reverb configured "
                   "(not implemented)\n"
                   // The buffer ended in frame 2 at 400.5 (printed as printf rounds).
                   "dsp: frame 3 src 0 enabled=0 cur_id=0 last_id=7 queue=0 sync=0 rate=1.500 cur_len=400 pos=400 "
                   "fmt=1 ch=1 va=14001000 loop=0 adpcm_dirty=0 yn=0,0 gain0=1.00,0.25\n");
    err = kdtest::stderr_of([&] {
        // Four frames have run already, so these are frames 4 to 503 and pass 500 once.
        for (int i = 0; i < 500; i++)
            frame();
    });
    EXPECT_EQ(kdtest::count_of(err, "dsp: t="), 1) << err;
    EXPECT_NE(err.find(" frame 500, ring fill 0, consumed 0\n"), std::string::npos) << err;
}

} // namespace
