// The frame clock driven by a fake monotonic clock against a simulated device
// that takes 512 frames at a time at its own rate through the real ring: the
// period settles where production matches the device, within 5 %, and the
// schedule catches up after a short delay but starts again after a stall.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/audio_out_internal.h"

namespace {

constexpr double kP0 = 160.0 / 32728.0;
constexpr int64_t kNs = 1000000000;

struct Device {
    double rate;
    double next_ns = 0;
    std::vector<int16_t> buffer = std::vector<int16_t>(2 * 512);
};

struct Sim {
    std::unique_ptr<AudioRing> ring = std::make_unique<AudioRing>();
    FrameClock clock = frame_clock_new(kP0, 0);
    int64_t now = 0;
    std::vector<int16_t> frame = std::vector<int16_t>(320, 1000);

    // One turn of the thread: the step, the sleep (exact), the device's
    // callbacks due by then, the frame.
    int64_t turn(Device *device) {
        const int64_t at = frame_clock_step(clock, now, device != nullptr, audio_ring_count(*ring));
        if (at > now)
            now = at;
        while (device && device->next_ns <= static_cast<double>(now)) {
            audio_ring_pull(*ring, device->buffer.data(), 512, 1.0f);
            device->next_ns += 512.0 / device->rate * 1e9;
        }
        audio_ring_push(*ring, frame.data(), 160);
        return at;
    }
};

TEST(FrameClock, SettlesWhereTheDeviceTakesTheFrames) {
    struct Row {
        double device_hz;
        bool settles; // within 5 % of the nominal period
    };
    const Row rows[] = {{33000, true}, {32000, true}, {32728, true}, {35000, false}, {30500, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.device_hz);
        Sim sim;
        Device device{row.device_hz};
        double p_sum = 0, f_sum = 0;
        int late = 0;
        uint32_t underruns_at_60 = 0, dropped_at_60 = 0;
        const int frames = static_cast<int>(120 / kP0);
        for (int i = 0; i < frames; i++) {
            sim.turn(&device);
            ASSERT_GE(sim.clock.last_p, 0.95 * kP0 * (1 - 1e-12));
            ASSERT_LE(sim.clock.last_p, 1.05 * kP0 * (1 + 1e-12));
            if (i == frames / 2) {
                underruns_at_60 = sim.ring->underruns.load();
                dropped_at_60 = sim.ring->dropped.load();
            }
            if (i > frames / 2) {
                p_sum += sim.clock.last_p;
                f_sum += sim.clock.fill;
                late++;
            }
        }
        const double p_mean = p_sum / late, f_mean = f_sum / late;
        if (row.settles) {
            // Production matches the device: 160 frames per period at its rate.
            EXPECT_NEAR(p_mean, 160.0 / row.device_hz, 160.0 / row.device_hz * 1e-3);
            // Where the proportional steering holds that period.
            const double expected_fill = 2048 + 2048 * 10 * (160.0 / (row.device_hz * kP0) - 1);
            EXPECT_NEAR(f_mean, expected_fill, 40);
            EXPECT_NEAR(f_mean, 2048, 2048 * 0.25);
            EXPECT_EQ(sim.ring->underruns.load(), underruns_at_60);
            EXPECT_EQ(sim.ring->dropped.load(), dropped_at_60);
        } else if (row.device_hz > 32728) {
            // Faster than 5 % can follow: the shortest period, and gaps.
            EXPECT_LT(p_mean, 0.96 * kP0);
            EXPECT_GT(sim.ring->underruns.load(), underruns_at_60);
        } else {
            EXPECT_GT(p_mean, 1.04 * kP0);
            EXPECT_GT(sim.ring->dropped.load(), dropped_at_60);
        }
    }
}

TEST(FrameClock, NominalPeriodWithoutADevice) {
    Sim sim;
    for (int i = 0; i < 1000; i++)
        sim.turn(nullptr);
    // 1000 deadlines of 4888780 ns each (the period rounded to the ns).
    EXPECT_EQ(sim.now, 1000 * 4888780ll);
    EXPECT_EQ(sim.clock.last_p, kP0);
}

// How many of the next frames run at once, with no sleep before them.
int back_to_back(Sim &sim, int limit) {
    int n = 0;
    for (int64_t before = sim.now; n < limit && sim.turn(nullptr) == before; before = sim.now)
        n++;
    return n;
}

TEST(FrameClock, CatchesUpAfterADelayAndStartsAgainAfterAStall) {
    Sim sim;
    for (int i = 0; i < 100; i++)
        sim.turn(nullptr);
    // 0.1 s late: the frames owed run back to back, then it paces again.
    sim.now += kNs / 10;
    const int owed = back_to_back(sim, 1000);
    EXPECT_GE(owed, static_cast<int>(0.1 / kP0) - 1);
    EXPECT_LE(owed, static_cast<int>(0.1 / kP0) + 1);

    // 0.5 s stalled: one frame now, then the period from there.
    sim.now += kNs / 2;
    const int64_t resumed = sim.now;
    EXPECT_EQ(sim.turn(nullptr), resumed);
    int within_20ms = 1;
    while (sim.turn(nullptr) <= resumed + kNs / 50)
        within_20ms++;
    EXPECT_LE(within_20ms, 5); // 20 ms of frames, not 0.5 s of them
    EXPECT_GE(within_20ms, 4);
}

TEST(FrameClock, PeriodFromTheSwitch) {
    struct Row {
        const char *text;
        double period;
        bool refused;
    };
    const Row rows[] = {
        {nullptr, kP0, false},        {"", kP0, false},          {"0", kP0, true},
        {"-32728", kP0, true},        {"inf", kP0, true},        {"nan", kP0, true},
        {"fast", kP0, true},          {"1e400", kP0, true},      {"1e-400", kP0, true},
        {"999.99", kP0, true},        {"192000.5", kP0, true},   {"1e-300", kP0, true},
        {"8000", 1.0 / 8000, false},  {"32000.5", 1.0 / 32000.5, false},
        {" 1000", 1.0 / 1000, false}, {"192000", 1.0 / 192000, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(unset)");
        testing::internal::CaptureStderr();
        EXPECT_EQ(frame_clock_period(row.text), row.period);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, row.refused ? "dsp: TRV_DSP_HZ \"" + std::string(row.text) +
                                          "\" refused (error: not a number from 1000 to 192000); the default "
                                          "period kept\n"
                                    : "");
    }
}

} // namespace
