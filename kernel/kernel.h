// The kernel's entry points that the start-up calls.
#pragma once

#include <atomic>
#include <cstdint>

// Once, after the native module is loaded and before the main thread starts:
// the kernel clock starts, TRV_TRACE is read, the configuration and shared
// pages are written.
void kernel_init();

// Starts the game's main thread at `entry` on a host thread of its own; the
// returned flag becomes non-zero when the guest main has returned.
const std::atomic<int> *guest_main_start(uint32_t entry);
