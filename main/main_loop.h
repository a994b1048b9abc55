// The per-tick loop that runs the game once it has started.
#pragma once

#include <atomic>

// Running maxima of the tick phases in ms, raised by the loop and printed and
// cleared by the graphics service's slow-frame report.
struct TickTimes {
    std::atomic<double> tick_interval_ms;
    std::atomic<double> input_ms;
    std::atomic<double> vblank_ms;
    std::atomic<double> patches_ms;
    std::atomic<double> present_ms;
};
extern TickTimes g_tick_times;

// Runs until the guest main returns, an exit is requested or the window
// closes, then shuts down and leaves the process. Never returns.
[[noreturn]] void main_loop_run(const std::atomic<int> *main_returned);
