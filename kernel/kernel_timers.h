// Kernel timers and their host thread, svc SleepThread with the game's frame
// thread, and svc GetSystemTick.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"
#include "native/kd_abi.h"

constexpr int kTimerSlots = 64;
constexpr uint32_t kResultNoTimerSlot = 0xD8609013;

// Guarded by the kernel lock.
struct TimerSlot {
    KernelObject *timer; // type 10, or null for a free slot
    uint64_t due;        // kernel time of the next firing
    uint64_t interval;   // ns; 0 = one-shot
    uint32_t active;
};

// Kernel lock held: the 64 slots, as save states read and restore them.
TimerSlot *kernel_timer_slots_locked();
// Kernel lock held: starts the timer thread unless it runs already.
void kernel_timer_thread_start_locked();
// Kernel lock held: the timer thread looks at the slots again (a state load
// replaced them).
void kernel_timer_wake_locked();
// The timer thread's body.
void *kernel_timer_thread(void *);

// One pass of the timer thread over `slots` at kernel time `now`, kernel lock
// held: fires every active slot that is due and reschedules it. True, with the
// earliest due time of the slots still active, when any is.
bool kernel_timer_pass_locked(TimerSlot *slots, int count, int64_t now, uint64_t *earliest);

// The svcs; r0 gets the result code.
void svc_sleep_thread(GuestContext *ctx);   // 0x0A
void svc_create_timer(GuestContext *ctx);   // 0x1A
void svc_set_timer(GuestContext *ctx);      // 0x1B
void svc_cancel_timer(GuestContext *ctx);   // 0x1C
void svc_clear_timer(GuestContext *ctx);    // 0x1D
void svc_get_system_tick(GuestContext *ctx); // 0x28

// The frame thread's idle time grows by ns when `thread` is the frame thread
// (the waits of the synchronisation svcs add their sleeps through this).
void kernel_frame_idle_add(const GuestThread *thread, int64_t ns);

// Tests only: SleepThread's sleeps go through `fn` (null: sleep_ns again).
void kernel_sleep_test_set(void (*fn)(int64_t ns));
// Tests only: every slot free, no frame thread, idle time 0. A running timer
// thread stays and sees the empty slots.
void kernel_timers_test_reset();
