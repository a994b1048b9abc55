// The audio callback called directly on the output's ring: it starts at 1600
// buffered frames, scales by the volume and truncates, counts an underrun and
// waits for 1600 again; the ring keeps 16384 frames and drops the rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp_support.h"
#include "services/audio_out.h"
#include "services/audio_out_testing.h"
#include "services/dsp_testing.h"

namespace {

class AudioRingOut : public ::testing::Test {
protected:
    void SetUp() override {
        dsp_test_reset(nullptr); // no frame clock thread writes meanwhile
        audio_out_test_reset();
        audio_out_test_open_ring();
    }
    void TearDown() override {
        audio_out_test_reset();
        dsp_test_reset(dsp_test_start_frame_thread);
    }
    // DSP frames whose samples count on from `first`: left = n, right = -n - 1
    // for frame number n, both kept in range.
    void push(uint32_t dsp_frames) {
        for (uint32_t f = 0; f < dsp_frames; f++) {
            int16_t samples[320];
            for (int k = 0; k < 160; k++, next++) {
                samples[2 * k] = left(next);
                samples[2 * k + 1] = right(next);
            }
            audio_output_frame(samples);
        }
    }
    static int16_t left(uint32_t n) { return static_cast<int16_t>(static_cast<int>(n * 7919 % 65536) - 32768); }
    static int16_t right(uint32_t n) { return static_cast<int16_t>(-1 - left(n)); }
    std::vector<int16_t> pull(int frames) {
        std::vector<int16_t> out(2 * frames, 0x5555);
        audio_callback(nullptr, reinterpret_cast<uint8_t *>(out.data()), 4 * frames);
        return out;
    }
    static bool silent(const std::vector<int16_t> &v) {
        for (int16_t s : v)
            if (s != 0)
                return false;
        return true;
    }
    uint32_t next = 0;
};

TEST_F(AudioRingOut, StartsAt1600AndScalesByTheVolumeTruncating) {
    struct Row {
        float volume;
    };
    // Volumes exact in binary, so the expected product is exact too.
    for (const Row row : {Row{1.0f}, Row{0.75f}, Row{0.5f}, Row{0.0f}}) {
        SCOPED_TRACE(row.volume);
        audio_out_test_reset();
        audio_out_test_open_ring();
        next = 0;
        dsp_set_volume(row.volume);
        push(9); // 1440 frames
        EXPECT_TRUE(silent(pull(512)));
        EXPECT_EQ(audio_ring_read_count(), 0u);
        push(1); // 1600
        uint32_t n = 0;
        for (int call = 0; call < 3; call++) {
            const std::vector<int16_t> out = pull(512);
            for (int k = 0; k < 512; k++, n++) {
                ASSERT_EQ(out[2 * k], static_cast<int>(std::trunc(left(n) * static_cast<double>(row.volume)))) << n;
                ASSERT_EQ(out[2 * k + 1], static_cast<int>(std::trunc(right(n) * static_cast<double>(row.volume))))
                    << n;
            }
        }
        EXPECT_EQ(audio_ring_read_count(), 1536u);
        EXPECT_EQ(dsp_underruns(), 0u);
    }
}

TEST_F(AudioRingOut, AnEmptyRingIsOneUnderrunThenSilenceUntil1600Again) {
    push(10);
    for (int call = 0; call < 3; call++)
        pull(512);
    // 64 frames left: they play, the rest of the buffer is silence.
    std::vector<int16_t> out = pull(512);
    EXPECT_EQ(out[2 * 63], left(1599));
    EXPECT_TRUE(silent(std::vector<int16_t>(out.begin() + 128, out.end())));
    EXPECT_EQ(dsp_underruns(), 1u);
    // Not started: silence, and no second underrun.
    EXPECT_TRUE(silent(pull(512)));
    push(9);
    EXPECT_TRUE(silent(pull(512)));
    EXPECT_EQ(audio_ring_fill(), 1440u);
    EXPECT_EQ(dsp_underruns(), 1u);
    push(1);
    out = pull(512);
    EXPECT_EQ(out[0], left(1600));
    EXPECT_EQ(out[1], right(1600));
    EXPECT_EQ(dsp_underruns(), 1u);
    // A buffer that is not a whole number of frames: the odd bytes are zeroed.
    std::vector<uint8_t> odd(10, 0xAA);
    audio_callback(nullptr, odd.data(), 10);
    int16_t first;
    std::memcpy(&first, odd.data(), 2);
    EXPECT_EQ(first, left(1600 + 512));
    EXPECT_EQ(odd[8], 0);
    EXPECT_EQ(odd[9], 0);
}

TEST_F(AudioRingOut, KeepsTheFirst16384FramesAndCountsTheDropped) {
    push(102); // 16320
    EXPECT_EQ(audio_out_test_ring().dropped.load(), 0u);
    push(1); // 64 fit, 96 do not
    EXPECT_EQ(audio_ring_fill(), 16384u);
    EXPECT_EQ(audio_out_test_ring().dropped.load(), 96u);
    push(1);
    EXPECT_EQ(audio_out_test_ring().dropped.load(), 256u);
    // What plays is the oldest sound, in order, up to frame 16383.
    std::vector<int16_t> out = pull(512);
    EXPECT_EQ(out[0], left(0));
    EXPECT_EQ(out[2 * 511 + 1], right(511));
    for (int call = 1; call < 32; call++)
        out = pull(512);
    EXPECT_EQ(out[2 * 511], left(16383));
    EXPECT_EQ(dsp_underruns(), 0u);
    EXPECT_EQ(audio_ring_fill(), 0u);
}

TEST_F(AudioRingOut, VolumeIsClampedAndGivenBack) {
    struct Row {
        float in, stored;
    };
    const Row rows[] = {{0.25f, 0.25f},
                        {1.0f, 1.0f},
                        {0.0f, 0.0f},
                        {-0.5f, 0.0f},
                        {1.5f, 1.0f},
                        {std::numeric_limits<float>::infinity(), 1.0f},
                        {-std::numeric_limits<float>::infinity(), 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const Row &row : rows) {
        EXPECT_EQ(dsp_set_volume(row.in), row.stored) << row.in;
        push(10);
        const std::vector<int16_t> out = pull(4);
        EXPECT_EQ(out[0], static_cast<int>(std::trunc(left(next - 1600) * static_cast<double>(row.stored))))
            << row.in;
        audio_out_test_reset();
        audio_out_test_open_ring();
        next = 0;
    }
}

TEST_F(AudioRingOut, NoRingLineWithoutADevice) {
    push(3);
    EXPECT_EQ(kdtest::stderr_of([] { dsp_ring_stats(); }), "");
}

} // namespace
