// Host facts and waits the kernel and the start-up share, and the kernel
// clock.
#pragma once

#include <cstdint>

// Online processors, at least 1.
int cpu_count();
void sleep_ns(int64_t ns);
void kernel_set_power_saving(bool on);
bool kernel_get_power_saving();

// Lowers the calling host thread to nice 5 (setpriority on its own thread
// id); background workers call it first. setpriority's result.
int thread_lower_priority();
// Called by the GX thread, the DSP frame thread and the GPU workers when they
// start; nothing to do on this host.
void kernel_helper_thread_begin();

// CLOCK_MONOTONIC in nanoseconds.
int64_t mono_now_ns();

// The kernel clock: kernel time = the monotonic clock - the base, in ns.
// Waits, timers and the event trace read it. Until the kernel starts the base
// is 0.
void kernel_clock_start(); // base = now
int64_t kernel_time_ns();
int64_t kernel_clock_base_ns();
// The monotonic-clock time of a kernel-time deadline (ns, 0 or more),
// saturated instead of wrapped; never negative.
int64_t kernel_mono_deadline(int64_t deadline);
// A state load continues the clock from a saved value through this.
void kernel_clock_set_base_ns(int64_t base);

// The game clock's offset from kernel time (0 unless a state load set it);
// the guest tick and the saved clock value run on kernel time + offset.
void kernel_clock_set_offset_ns(int64_t offset);
int64_t kernel_clock_offset_ns();

// The 3DS system tick rate.
constexpr uint64_t kGuestTickHz = 268111856;

// max(0, game_ns) x 268111856 / 1e9, rounded down, without overflow.
uint64_t kernel_tick_from_ns(int64_t game_ns);
// The guest tick now.
uint64_t kernel_tick();

// Tests only: kernel time reads `ns` until unfrozen (INT64_MIN).
void kernel_clock_test_freeze(int64_t ns);
