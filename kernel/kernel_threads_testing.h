// Tests only: drive the kernel from host threads bound to guest-thread records.
#pragma once

#include "kernel/kernel_threads.h"

// Forgets every thread, handle, wait list, the holder, the pause and the
// stopped count. Old records are abandoned, not freed; no host thread may
// still be using them.
void kernel_test_reset();
// Makes the calling host thread act as `thread` (null: as no guest thread).
void kernel_test_bind_current(GuestThread *thread);
// Lock taken for each.
bool kernel_test_sleeping(GuestThread *thread); // its waiting flag is set
bool kernel_test_parked(GuestThread *thread);
int kernel_test_stopped_count();
// While on, a thread that starts, or leaves a stop, parks again at once as if
// a stop were requested: it never runs guest code or a pending service call.
// For a process with no guest code, where a restored thread must not run.
void kernel_test_hold_threads(bool on);
