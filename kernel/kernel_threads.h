// Guest threads: each runs on a host thread of its own; only the holder of
// the run token (kernel/kernel_token.h) runs guest code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/kernel_fwd.h"
#include "native/kd_abi.h"

struct ArbiterWaiter;

constexpr int kMaxGuestThreads = 32;
constexpr uint32_t kThreadLocalBase = 0x1FF82000; // + 0x200 x index
constexpr uint32_t kThreadLocalSize = 0x200;
constexpr uint32_t kMainThreadStackTop = 0x10000000;
constexpr size_t kGuestHostStackSize = 64u << 20;

// A guest thread's record: its CPU context first, so a pointer to the record
// is a pointer to the context. One zero-filled allocation, never freed.
// Fields read without the kernel lock (by the thread itself, the run loop or
// the diagnostics) are atomic; the rest change under the lock.
struct GuestThread {
    GuestContext ctx;
    int32_t index;
    uint32_t handle;
    KernelObject *thread_object;
    std::atomic<uint32_t> finished;
    std::atomic<int32_t> priority; // lower is more urgent
    std::atomic<uint32_t> ready;   // inside the token's take step
    std::atomic<uint32_t> in_svc;
    uint32_t svc_number;
    uint32_t svc_inputs[6];
    uint32_t svc_lr;
    uint32_t ipc_header;
    const char *ipc_service_name;
    std::atomic<const char *> activity_text; // left the token for host work
    std::atomic<uint32_t> yield_request;
    std::atomic<uint32_t> stop_requested;
    std::atomic<uint32_t> exit_requested;
    uint32_t parked;
    uint32_t recreate;
    std::atomic<int32_t> run_depth;
    ArbiterWaiter *arbiter_waiter; // its own svc's record, on its stack
    // 1 << 32 | the address while asleep in a decrement-and-wait
    // arbitration, else 0: what the quick save reads instead of the waiter
    // record, which ends with the svc.
    std::atomic<uint64_t> arbiter_wait;
    uint32_t pending_svc; // svc number + 1 to run again after a state load
};

inline GuestThread *guest_thread_of(GuestContext *ctx) { return reinterpret_cast<GuestThread *>(ctx); }
inline uint32_t thread_local_address(int index) {
    return kThreadLocalBase + kThreadLocalSize * static_cast<uint32_t>(index);
}

// Kernel lock held. Takes the first empty thread slot ("kernel: too many
// threads" and abort when all 32 were ever taken), makes the record and its
// thread object and handle ("kernel: out of handles" and abort when full).
GuestThread *kernel_thread_new();
// The record in slot `index`, or null. Kernel lock held.
GuestThread *kernel_thread_at(int index);

// The calling host thread's guest thread, or null on any other host thread.
GuestThread *kernel_current_thread();
int kernel_current_thread_index(); // -1 when none
// The token holder while it runs guest code (not in an svc, not finished).
GuestThread *kernel_running_thread();

// Starts a detached host thread with a 64 MiB stack for a thread made by
// svc CreateThread (runs guest_thread_main) or re-created by a state load
// (guest_thread_resume_main). False, after "kernel: failed to start the host
// thread of k%d (...)", when the host refuses; the record stays.
bool kernel_thread_spawn(GuestThread *thread);
bool kernel_thread_respawn(GuestThread *thread);

// The loop of every guest thread's host thread: 1 when the guest returned to
// the host address, 0 when the host thread is to end for a state load.
int guest_thread_run(GuestThread *thread);
// Host-thread bodies. guest_thread_main takes a heap cell (new GuestThread*)
// and frees it.
void *guest_thread_main(void *cell);
void *guest_thread_resume_main(void *thread);

// The game's main thread's steps on the calling host thread; returns r0.
uint32_t guest_main_run(uint32_t entry);

// Kernel lock held: wakes the thread's condition variable (a parked thread,
// a changed priority, a stop request).
void kernel_thread_signal(GuestThread *thread);
