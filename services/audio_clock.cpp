// The frame clock: one DSP frame every 160/32728 s, the period steered by the
// ring's fill so that the device neither starves nor falls behind.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/ini.h"
#include "services/audio_out.h"
#include "services/audio_out_internal.h"
#include "services/dsp.h"

namespace {

// Paces the DSP: each turn of dsp_thread_main asks frame_clock_step for the next start time,
// sleeps until then and makes one frame. The step keeps absolute deadlines on the monotonic clock
// and stretches or shrinks the period by up to 5 percent according to the ring's smoothed fill.
EnvSwitch s_hz{"TRV_DSP_HZ"};

constexpr int64_t kStallNs = 250000000;

void sleep_until_ns(int64_t deadline) {
    timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    // The deadline is absolute, so a sleep cut short by a signal starts again with the same ts and
    // adds no drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

double frame_clock_period(const char *hz_text) {
    if (!hz_text || !hz_text[0])
        return kAudioNominalPeriod;
    double hz = 0;
    // Outside the range the clock would stall for good or spin a core.
    if (!ini_parse_number(hz_text, &hz) || !std::isfinite(hz) || hz < kDspHzLowest || hz > kDspHzHighest) {
        std::fprintf(stderr, "dsp: TRV_DSP_HZ \"%.40s\" refused (error: not a number from %.0f to %.0f); the "
                             "default period kept\n",
                     hz_text, kDspHzLowest, kDspHzHighest);
        return kAudioNominalPeriod;
    }
    return 1.0 / hz;
}

FrameClock frame_clock_new(double period, int64_t now_ns) {
    return FrameClock{period, static_cast<double>(kAudioTargetFill), period, now_ns};
}

int64_t frame_clock_step(FrameClock &c, int64_t now_ns, bool device_open, uint32_t fill) {
    double p = c.period;
    if (device_open) {
        c.fill += 0.01 * (static_cast<double>(fill) - c.fill);
        const double d = (c.fill - kAudioTargetFill) / kAudioTargetFill * 0.1;
        // A fuller ring lengthens the period and an emptier one shortens it: a smoothed fill of
        // 2560 gives d = 0.025, a period 2.5 percent longer. The limits are reached at fills of
        // 1024 and 3072.
        p = d > 0.05 ? c.period * 1.05 : d < -0.05 ? c.period * 0.95 : c.period * (1 + d);
    }
    c.last_p = p;
    c.deadline += static_cast<int64_t>(std::llround(p * 1e9));
    if (now_ns < c.deadline)
        return c.deadline;
    // When less far behind, the deadline stays and the next frames run back to back until they
    // catch up.
    if (now_ns - c.deadline > kStallNs)
        c.deadline = now_ns;
    return now_ns;
}

void dsp_thread_main() {
    kernel_helper_thread_begin();
    FrameClock c = frame_clock_new(frame_clock_period(env_switch_text(s_hz)), mono_now_ns());
    for (;;) {
        const int64_t at = frame_clock_step(c, mono_now_ns(), audio_device_open(), audio_ring_fill());
        sleep_until_ns(at);
        dsp_frame();
    }
}
