// The wait primitive every blocking svc is built on, and the wait lists by
// which signalling an object wakes its waiters.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

// Kernel lock held. Gives the token up and sleeps until woken or until the
// kernel-time deadline (ns; -1: none). 1: woken (re-test the condition);
// 0: the deadline passed or the thread's stop was requested. The token is not
// taken back: svc_enter's yield does that.
int kernel_wait(int64_t deadline);

// The deadline for a time-out from now (kernel time); -1 (none) for a
// negative time-out and for one too large to add without overflow.
int64_t kernel_deadline_after(int64_t timeout_ns);
int64_t kernel_deadline_from(int64_t now, int64_t timeout_ns);

// Kernel lock held: the objects the thread waits on, while it waits; the
// array must live until kernel_wait_unregister.
void kernel_wait_register(GuestThread *thread, KernelObject *const *objects, uint32_t count);
void kernel_wait_unregister(GuestThread *thread);

// Kernel lock held: signals every thread whose waiting flag is set and whose
// registered list holds the object, and the waiters that are no guest thread.
void kernel_object_wake_waiters(KernelObject *object);
// The indices that kernel_object_wake_waiters would signal, one bit each.
uint32_t kernel_wake_mask(KernelObject *object);
