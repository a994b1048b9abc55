/*
 * Maps guest handles to kernel objects and holds the per-type rules for waiting on them. A new
 * object starts without a handle; a separate step publishes it in the table, where lookups find it
 * without a lock. A wait tests the object first and then acquires it, and both steps belong under
 * one hold of the kernel lock, or two waiters could take the same semaphore count. Signalling
 * changes the object's state before it wakes the waiters.
 */
#include "kernel/kernel_objects.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kernel/kernel_lock.h"
#include "kernel/kernel_records.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_wait.h"

namespace {

// Slots change under the kernel lock; kernel_handle_get reads them without
// it, from service threads too, hence atomic. Never freed, like the objects.
struct HandleTable {
    std::atomic<KernelObject *> slot[kHandleSlots];
};

HandleTable &handles() {
    static HandleTable *table = new HandleTable{};
    return *table;
}

// The range check comes before the subtraction: 0x1001 reads slot 1 and 0x1FFF slot 4095, while
// 0x1000 and 0x2000 give null. The acquire load pairs with the release store that filled the slot,
// so a reader without the lock also sees the fields written before it.
KernelObject *slot_object(uint32_t handle) {
    if (handle <= kHandleBase || handle >= kHandleBase + kHandleSlots)
        return nullptr;
    return handles().slot[handle - kHandleBase].load(std::memory_order_acquire);
}

} // namespace

KernelObject *kernel_object_new(uint32_t type) {
    KernelObject *o = kernel_records_new_object();
    o->type = type;
    o->ref_count = 1;
    return o;
}

uint32_t kernel_handle_new_locked(KernelObject *object) {
    HandleTable &t = handles();
    // The lowest empty slot wins, so a closed handle's number can soon name another object. The
    // kernel lock keeps a second creator from claiming the slot between the test and the store.
    for (uint32_t i = 1; i < kHandleSlots; i++) {
        if (!t.slot[i].load(std::memory_order_relaxed)) {
            t.slot[i].store(object, std::memory_order_release);
            return kHandleBase + i;
        }
    }
    std::fputs("kernel: out of handles\n", stderr);
    std::fflush(stderr);
    std::abort();
}

uint32_t kernel_handle_new(KernelObject *object) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return kernel_handle_new_locked(object);
}

KernelObject *kernel_handle_get(uint32_t handle) {
    if (handle == kCurrentThreadHandle) {
        GuestThread *t = kernel_current_thread();
        return t ? t->thread_object : nullptr;
    }
    return slot_object(handle);
}

void kernel_object_signal_locked(KernelObject *object) {
    bool pulse = (object->type == kObjEvent || object->type == kObjTimer) &&
                 object->reset_type == kResetPulse;
    if (pulse) {
        object->pulses += 1;
        object->signalled = 0;
    } else {
        object->signalled = 1;
    }
    kernel_object_wake_waiters(object);
}

void kernel_object_signal(KernelObject *object) {
    if (!object)
        return;
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_object_signal_locked(object);
}

bool kernel_object_ready(const KernelObject *o, const GuestThread *waiter) {
    switch (o->type) {
    case kObjEvent:
    case kObjTimer:
        return o->signalled != 0;
    case kObjSemaphore:
        return o->count > 0;
    case kObjMutex:
        return o->owner == nullptr || o->owner == waiter;
    case kObjThread:
        return o->thread && o->thread->finished.load();
    default:
        return false;
    }
}

bool kernel_object_ready_since(const KernelObject *o, const GuestThread *waiter, uint32_t pulses_seen) {
    // Tests for a difference, not for a larger count, so a pulse that wraps the counter from
    // 0xFFFFFFFF to 0 still counts.
    return o->pulses != pulses_seen || kernel_object_ready(o, waiter);
}

// The caller must have found the object ready under the same lock hold: the semaphore count is
// lowered here without a test. A one-shot event is used up by one waiter, while sticky events and
// finished threads stay ready for later waits.
void kernel_object_acquire(KernelObject *o, GuestThread *waiter) {
    switch (o->type) {
    case kObjEvent:
    case kObjTimer:
        if (o->reset_type == kResetOneShot)
            o->signalled = 0;
        break;
    case kObjSemaphore:
        o->count -= 1;
        break;
    case kObjMutex:
        o->lock_count += 1;
        o->owner = waiter;
        break;
    default:
        break;
    }
}

const char *kernel_object_type_name(uint32_t type) {
    static const char *const names[] = {"none",  "event",   "semaphore", "mutex",
                                        "arbiter", "thread", "session", "shmem",
                                        "process", "reslimit", "timer"};
    return type < sizeof names / sizeof names[0] ? names[type] : "?";
}

void svc_close_handle(GuestContext *ctx) {
    uint32_t h = ctx->r[0];
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        if (h > kHandleBase && h < kHandleBase + kHandleSlots)
            handles().slot[h - kHandleBase].store(nullptr, std::memory_order_release);
    }
    ctx->r[0] = 0;
}

void svc_duplicate_handle(GuestContext *ctx) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    // The lookup takes no lock, so it may run under this one. Duplicating 0xFFFF8000 gives an
    // ordinary slot handle that still names this thread when another thread uses it.
    KernelObject *o = kernel_handle_get(ctx->r[1]);
    if (!o) {
        ctx->r[1] = 0;
        ctx->r[0] = kResultInvalidHandle;
        return;
    }
    o->ref_count += 1;
    // The kernel lock is not recursive, so kernel_handle_new would deadlock here.
    ctx->r[1] = kernel_handle_new_locked(o);
    ctx->r[0] = 0;
}

void svc_get_handle_info(GuestContext *ctx) {
    ctx->r[0] = 0;
    ctx->r[1] = 0;
    ctx->r[2] = 0;
}

void kernel_handles_clear_locked() {
    for (auto &s : handles().slot)
        s.store(nullptr, std::memory_order_release);
}

void kernel_handle_set_locked(uint32_t slot, KernelObject *object) {
    if (slot >= 1 && slot < kHandleSlots)
        handles().slot[slot].store(object, std::memory_order_release);
}

void kernel_handles_test_reset() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    for (auto &s : handles().slot)
        s.store(nullptr);
}
