// The run token: only its holder runs guest code. A more urgent (lower
// priority number) thread that wants it makes the holder stop at its next
// block boundary; equal priorities never displace each other.
#pragma once

#include "kernel/kernel_fwd.h"

// Kernel lock held. Blocks until `thread` holds the token; returns without it
// when the thread's stop is requested.
void kernel_token_take(GuestThread *thread);
// Takes the lock; gives the token up when a more urgent thread is ready (or
// the guest is pausing and the thread is not in a nested run), then takes it
// again. True when the token was given up on the way.
bool kernel_token_yield(GuestThread *thread);
// Kernel lock held: the holder gives the token up (no holder afterwards).
void kernel_token_release();
// Around blocking host work in a service call or hook; nothing on host
// threads that are no guest thread. `activity` must be a static text.
void kernel_token_leave(const char *activity);
void kernel_token_reenter();
// The holder, or null. Kernel lock held for a stable answer.
GuestThread *kernel_token_holder();

// 0 once no guest thread runs guest code (the pause stays on until
// kernel_resume_guest); -1 after `ms` milliseconds, with the pause lifted.
int kernel_pause_guest(int ms);
void kernel_resume_guest();
// Whether the pause is on. Takes the lock.
bool kernel_guest_paused();

// The token-wait counters: waits that began behind a less urgent holder and
// all others, with their summed times. Read and reset under the lock.
struct TokenWaitStats {
    unsigned long long behind_lower_count;
    long long behind_lower_ns;
    unsigned long long other_count;
    long long other_ns;
};
TokenWaitStats kernel_token_wait_stats_take();
