// The scheduler's shared state, for the kernel's own files only. Everything
// here is guarded by the kernel lock unless it is atomic.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kernel/kernel_threads.h"
#include "kernel/kernel_token.h"

struct KernelSched {
    std::atomic<GuestThread *> threads[kMaxGuestThreads];
    // Per index: condition variable, waiting flag, registered wait list.
    pthread_cond_t cond[kMaxGuestThreads];
    uint32_t waiting[kMaxGuestThreads];
    KernelObject *const *wait_list[kMaxGuestThreads];
    uint32_t wait_count[kMaxGuestThreads];
    pthread_cond_t host_cond;  // wait-primitive callers that are no guest thread
    pthread_cond_t pause_cond; // pausers and stoppers
    std::atomic<GuestThread *> holder;
    uint32_t paused;
    int32_t stopped_count;
    TokenWaitStats stats;
};

// Made on first use with every condition variable on CLOCK_MONOTONIC; leaked,
// since detached guest threads may still use it while the process exits.
KernelSched &kernel_sched();

// A condition variable whose timed waits run on CLOCK_MONOTONIC.
void kernel_cond_init_monotonic(pthread_cond_t *cond);
// Starts a detached host thread (stack_size 0: the host's default); 0 or
// pthread_create's error.
int kernel_start_detached(void *(*body)(void *), void *arg, size_t stack_size);

// Waits on `cond` with the kernel lock (held by the caller) until woken or
// until the monotonic time `mono_deadline_ns`; -1: no time limit. True when
// the wait timed out.
bool kernel_cond_wait(pthread_cond_t *cond, int64_t mono_deadline_ns);

// Lock held: signals every ready thread that sleeps on its condition variable,
// so that each re-tests the token's rules.
void kernel_signal_ready_waiters();

// The calling host thread's guest thread (thread-local).
extern thread_local GuestThread *t_current_thread;
