// The kernel as the rest of the runtime sees it: this is the one kernel
// header other folders include. It gathers the public parts (guest memory
// and its regions, the clock and host helpers, the kernel lock, objects and
// handles, guest threads and the run token, sessions, diagnostics, the run
// loop's calls and the save-state streams); the scheduler's state, waits,
// timers, the arbiter and the svc internals stay inside kernel/. Below, the
// entry points that the start-up calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_fwd.h"
#include "kernel/kernel_hang.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_pages.h"
#include "kernel/kernel_run.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_token.h"
#include "kernel/memory_regions.h"
#include "kernel/save_state.h"
#include "kernel/state_io.h"
#include "kernel/svc_ipc.h"

// Once, after the native module is loaded and before the main thread starts:
// the kernel clock starts, TRV_TRACE is read, the configuration and shared
// pages are written.
void kernel_init();

// Starts the game's main thread at `entry` on a host thread of its own; the
// returned flag becomes non-zero when the guest main has returned.
const std::atomic<int> *guest_main_start(uint32_t entry);
