// What the main loop and the watchdog need of the kernel's diagnostics and of
// its frame-thread accounting.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the kernel's hang report (every guest thread) to stderr.
void hang_report_threads();
// The game's frame thread's activity, NUL-terminated within size.
void kernel_describe_main_thread(char *out, size_t size);
// The frame thread's index (the thread that sleeps in the frame limiter), or
// -1 while none is known.
int32_t kernel_frame_thread_index();
// The total time the frame thread spent asleep or waiting in the kernel, ns.
uint64_t kernel_frame_thread_idle_ns();
