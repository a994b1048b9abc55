// The address arbiter: the game's own user-mode locks and condition variables
// sleep and wake on guest words through svc ArbitrateAddress.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"
#include "native/kd_abi.h"

constexpr int kArbiterSlots = 64;
constexpr uint32_t kSvcArbitrateAddress = 0x22;

// The 3DS arbitration types (r2).
enum ArbitrationType : uint32_t {
    kArbSignal = 0,
    kArbWaitIfLess = 1,
    kArbDecrementAndWaitIfLess = 2,
    kArbWaitIfLessTimeout = 3,
    kArbDecrementAndWaitIfLessTimeout = 4,
};

// One per thread waiting in the svc, on that thread's host stack while the
// svc runs; the kernel's 64 slots point at the live ones.
struct ArbiterWaiter {
    uint32_t address;
    uint32_t woken;
    GuestThread *thread; // null for a caller that is no guest thread
};

// 0x22: r0 arbiter handle (not looked at), r1 address, r2 type, r3 value,
// r4/r5 time-out in ns. r0 = 0, or 0x09401BFE after a time-out. A 65th
// simultaneous waiter prints "kernel: arbiter waiter table full" and aborts.
void svc_arbitrate_address(GuestContext *ctx);

// The guest words of the decrement-and-wait waiters that are still asleep,
// by thread index, at most `max`; the count. For the quick save, which has
// paused the guest; no lock (it reads one atomic of each thread record).
int state_arbiter_addresses(uint32_t *addresses, int max);

// Kernel lock held: no waiter in any slot (a state load; tests).
void kernel_arbiter_clear_locked();

// Tests only: waiters in the table, under the lock.
int kernel_arbiter_test_waiters();
// Tests only: the table empty and the first calls traced again.
void kernel_arbiter_test_reset();
