// The watchdog thread, the frame-time report and the crash report.
#pragma once

#include <atomic>
#include <csignal>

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

void crash_signal_handler(int sig, siginfo_t *info, void *context);
// One back-trace line: the object, its offset and the nearest symbol.
void crash_print_address(const char *label, void *address);

// The fatal signals in the order their handlers are installed, and each
// one's action from before, kept for chaining.
constexpr int kCrashSignals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
extern struct sigaction g_crash_previous[5];

// Installs crash_signal_handler for the fatal signals, keeping the old actions.
void crash_install_handlers();
