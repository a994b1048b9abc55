// The synchronisation svcs: mutexes, semaphores, events and the waits on one
// or many objects. All run on the calling thread's context (a guest thread,
// or a host thread that is none); r0 gets the result code.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"
#include "native/kd_abi.h"

constexpr uint32_t kResultTimeout = 0x09401BFE;
// WaitSynchronizationN looks at no more handles than this.
constexpr int kWaitHandlesMax = 64;

void svc_create_mutex(GuestContext *ctx);            // 0x13
void svc_release_mutex(GuestContext *ctx);           // 0x14
void svc_create_semaphore(GuestContext *ctx);        // 0x15
void svc_release_semaphore(GuestContext *ctx);       // 0x16
void svc_create_event(GuestContext *ctx);            // 0x17
void svc_signal_event(GuestContext *ctx);            // 0x18
void svc_clear_event(GuestContext *ctx);             // 0x19
void svc_create_address_arbiter(GuestContext *ctx);  // 0x21
void svc_wait_synchronization1(GuestContext *ctx);   // 0x24
void svc_wait_synchronization_n(GuestContext *ctx);  // 0x25

// A 64-bit svc argument from the two registers that carry it.
inline int64_t svc_arg64(uint32_t lo, uint32_t hi) {
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}

// Shared by the waits and the address arbiter; kernel lock held.
// One kernel_wait, its time added to the frame thread's idle time.
int kernel_sync_sleep(GuestThread *thread, int64_t deadline);
// While the guest is paused a woken waiter outside a nested run leaves its
// objects alone: a save records threads and objects in two passes, and a
// wait completed between them would be lost after the load.
bool kernel_sync_held_by_pause(const GuestThread *thread);
// The guest tick in seconds, for trace lines.
double kernel_tick_seconds();
