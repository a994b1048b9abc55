// Tick accuracy of the main loop's schedule at 60 and 144 frames per second,
// beside a bare absolute-deadline clock_nanosleep loop on the same schedule.
// The per-tick work is the stand-ins' (next to nothing), so what is measured
// is the schedule and the sleep.
//
//   bench_main_loop [seconds per run, default 10]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "gpu/gx.h"
#include "main/clock.h"
#include "main/main_loop.h"
#include "services/input_host.h"
#include "video/video.h"

namespace {

struct Result {
    double mean_ms;
    double p99_dev_ms;
};

// Works on the gaps between successive wakes, so n wakes give n - 1 samples. The mean keeps the
// signed gaps, while the p99 uses absolute deviations, so early and late ticks count alike.
Result summarise(const std::vector<double> &wakes, double tick) {
    std::vector<double> dev;
    double sum = 0;
    for (size_t i = 1; i < wakes.size(); i++) {
        double d = wakes[i] - wakes[i - 1];
        sum += d;
        dev.push_back(std::fabs(d - tick));
    }
    std::sort(dev.begin(), dev.end());
    Result r{};
    // Fewer than two wakes leave no gap; zeros are returned instead of dividing by zero.
    if (dev.empty())
        return r;
    r.mean_ms = sum / static_cast<double>(dev.size()) * 1000.0;
    // With 599 gaps the index is 593.
    r.p99_dev_ms = dev[std::min(dev.size() - 1, dev.size() * 99 / 100)] * 1000.0;
    return r;
}

// Both loops call this, so their rows differ only by how they wait.
void tick_work() {
    hid_update_frame();
    gx_vblank();
    (void)video_frame();
}

std::vector<double> run_loop(int rate, double seconds) {
    std::vector<double> wakes;
    // Kept across ticks and passed by address, so the schedule carries over from one wait to the
    // next.
    double deadline = mono_seconds();
    double end = deadline + seconds;
    while (mono_seconds() < end) {
        tick_work();
        loop_wait_next_tick(&deadline, rate, kLoopRealClock);
        wakes.push_back(mono_seconds());
    }
    return wakes;
}

std::vector<double> run_bare(int rate, double seconds) {
    std::vector<double> wakes;
    const long tick_ns = static_cast<long>(loop_tick_seconds(rate) * 1e9);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    double end = mono_seconds() + seconds;
    while (mono_seconds() < end) {
        tick_work();
        // Steps from the previous deadline, not from the wake time, so one late wake does not push
        // back the later ones.
        next.tv_nsec += tick_ns;
        // clock_nanosleep rejects a nanosecond field of a full second or more, and the retry loop
        // below would then never end. For example, 995000000 + 16666666 becomes 11666666 with one
        // second carried.
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        // A signal can end the sleep early; the target is absolute, so retrying with the same
        // value adds no delay.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        wakes.push_back(mono_seconds());
    }
    return wakes;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // Written as a negation so that NaN falls back to the default too, along with zero, negatives
    // and text that atof reads as 0.
    if (!(seconds > 0))
        seconds = 10.0;
    std::printf("%-5s %-22s %12s %12s %14s\n", "rate", "schedule", "tick ms", "mean ms", "p99 |dev| ms");
    for (int rate : {60, 144}) {
        double tick = loop_tick_seconds(rate);
        Result loop = summarise(run_loop(rate, seconds), tick);
        Result bare = summarise(run_bare(rate, seconds), tick);
        std::printf("%-5d %-22s %12.4f %12.4f %14.4f\n", rate, "main loop (sleep_ns)", tick * 1000,
                    loop.mean_ms, loop.p99_dev_ms);
        std::printf("%-5d %-22s %12.4f %12.4f %14.4f\n", rate, "clock_nanosleep abs", tick * 1000,
                    bare.mean_ms, bare.p99_dev_ms);
    }
    return 0;
}
