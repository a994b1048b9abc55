// Host facts and waits the kernel and the start-up share, and the kernel
// clock.
#pragma once

#include <cstdint>

// Online processors, at least 1.
int cpu_count();
void sleep_ns(int64_t ns);
void kernel_set_power_saving(bool on);
bool kernel_get_power_saving();

// CLOCK_MONOTONIC in nanoseconds.
int64_t mono_now_ns();

// The kernel clock: kernel time = the monotonic clock - the base, in ns.
// Waits, timers and the event trace read it. Until the kernel starts the base
// is 0.
void kernel_clock_start(); // base = now
int64_t kernel_time_ns();
int64_t kernel_clock_base_ns();
// A state load continues the clock from a saved value through this.
void kernel_clock_set_base_ns(int64_t base);
