// Kernel objects and the process-wide handle table. Everything the game can
// wait on or talk to is a KernelObject reached through a handle 0x1000 + slot;
// 0xFFFF8000 names the calling guest thread.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"
#include "native/kd_abi.h"

struct ServiceEntry;

enum KernelObjectType : uint32_t {
    kObjNone = 0,
    kObjEvent = 1,
    kObjSemaphore = 2,
    kObjMutex = 3,
    kObjArbiter = 4,
    kObjThread = 5,
    kObjSession = 6,
    kObjMemoryBlock = 7,
    kObjProcess = 8,
    kObjResourceLimit = 9,
    kObjTimer = 10,
};

// The 3DS reset types of events and timers.
enum : int32_t { kResetOneShot = 0, kResetSticky = 1, kResetPulse = 2 };

constexpr uint32_t kHandleSlots = 4096; // slot 0 is never used
constexpr uint32_t kHandleBase = 0x1000;
constexpr uint32_t kCurrentThreadHandle = 0xFFFF8000;
constexpr uint32_t kResultInvalidHandle = 0xD8E007F7;

// Made zero-filled by the kernel records store, which keeps every object for
// the life of the process.
// Fields change under the kernel lock.
struct KernelObject {
    uint32_t type;
    int32_t ref_count;   // 1 at creation; DuplicateHandle adds 1
    int32_t signalled;   // event, timer (SignalEvent sets it on any type)
    int32_t reset_type;  // event, timer
    int32_t count;       // semaphore
    int32_t max_count;   // semaphore
    GuestThread *owner;  // mutex
    int32_t lock_count;  // mutex
    GuestThread *thread; // thread
    ServiceEntry *service; // session
    void *session_data;    // session; owned by the serving component
    uint32_t block_address; // memory block
    uint32_t block_size;    // memory block
    uint32_t pulses;        // pulse event, timer: how often it pulsed (wraps)
};

// A zero-filled object of that type with a reference count of 1; no handle.
KernelObject *kernel_object_new(uint32_t type);

// Puts the object into the first empty slot and returns 0x1000 + slot; takes
// the kernel lock. A full table prints "kernel: out of handles" and aborts.
uint32_t kernel_handle_new(KernelObject *object);
// The same for callers that hold the kernel lock.
uint32_t kernel_handle_new_locked(KernelObject *object);

// 0xFFFF8000: the calling guest thread's object (null on other threads);
// 0x1001..0x1FFF: the slot's object or null; anything else null. No lock.
KernelObject *kernel_handle_get(uint32_t handle);

// Under the kernel lock: signalled = 1, then the object's waiters are woken.
// A pulse (an event or timer of reset type 2) instead satisfies the waits
// pending now and leaves the flag clear, so a later wait does not see it.
void kernel_object_signal(KernelObject *object);
void kernel_object_signal_locked(KernelObject *object);

// What a wait tests and takes, by type; the kernel lock is held. `waiter` is
// the waiting thread (null for a caller that is no guest thread).
bool kernel_object_ready(const KernelObject *object, const GuestThread *waiter);
// The same for a wait that began when the object's pulse count was
// `pulses_seen`: a pulse since then makes it ready for that wait.
bool kernel_object_ready_since(const KernelObject *object, const GuestThread *waiter,
                               uint32_t pulses_seen);
void kernel_object_acquire(KernelObject *object, GuestThread *waiter);

// The type's name as the hang report prints it; "?" above 10.
const char *kernel_object_type_name(uint32_t type);

// The handle svcs, on the calling thread's context (r0 gets the result code).
void svc_close_handle(GuestContext *ctx);     // 0x23
void svc_duplicate_handle(GuestContext *ctx); // 0x27
void svc_get_handle_info(GuestContext *ctx);  // 0x29

// Kernel lock held: a state load empties every slot, then fills the saved
// ones (1..4095; other slots are ignored).
void kernel_handles_clear_locked();
void kernel_handle_set_locked(uint32_t slot, KernelObject *object);

// Tests only: every slot empty. The objects stay in the records store.
void kernel_handles_test_reset();
