// The watchdog thread and the frame-time report.
#pragma once

#include <atomic>

// Set by the main loop when it starts; until then the watchdog prints no
// frame-time report and no hang reports.
extern std::atomic<bool> main_loop_running;

// The watchdog thread's body: a watchdog_step every 25 ms, forever. Reads no
// environment variable (it runs while the main thread may change it).
void *watchdog_thread_main(void *);
// One watchdog tick at `now` (monotonic seconds): lets the session log flush,
// runs the frame-time report once the loop runs, and reports an activity held
// for 5 s (and again at 60 s).
void watchdog_step(double now);
