// Kernel objects, the handle table and the handle svcs.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Resetting on both sides isolates the tests from each other, and it is what lets them name exact
// handle values, since numbering starts over at 0x1001.
struct KernelObjects : testing::Test {
    void SetUp() override { kernel_test_reset(); }
    void TearDown() override { kernel_test_reset(); }
};

// The handle svcs read their arguments from the registers and write their answers into the same
// ones. The tests therefore build a new context before each svc, so that an old answer cannot pass
// for a new one.
GuestContext svc_context(uint32_t r0, uint32_t r1, uint32_t r2) {
    GuestContext c{};
    c.r[0] = r0;
    c.r[1] = r1;
    c.r[2] = r2;
    return c;
}

// The steps share one table and depend on their order: 0x1001 is closed and refilled, 0x1002 stays
// open throughout, the duplicate then lands in 0x1003, and 0x1004 must still be empty at the end.
TEST_F(KernelObjects, HandleRows) {
    KernelObject *a = kernel_object_new(kObjEvent);
    KernelObject *b = kernel_object_new(kObjSemaphore);
    EXPECT_EQ(a->ref_count, 1);
    EXPECT_EQ(a->type, uint32_t{kObjEvent});

    uint32_t ha = kernel_handle_new(a);
    EXPECT_EQ(ha, 0x1001u) << "the first handle";
    uint32_t hb = kernel_handle_new(b);
    EXPECT_EQ(hb, 0x1002u);

    // The edges are covered on purpose: 0x1000 is one below the first handle, 0x1003 is the next
    // slot not yet given out, and 0x2000 is one above the last handle, 0x1FFF.
    struct Row {
        uint32_t handle;
        KernelObject *want;
    } lookups[] = {{0x1001, a}, {0x1002, b}, {0x1000, nullptr}, {0x1003, nullptr},
                   {0x2000, nullptr}, {0x0, nullptr}, {0xFFFFFFFF, nullptr},
                   {kCurrentThreadHandle, nullptr}}; // this test's thread is no guest thread
    for (const Row &r : lookups)
        EXPECT_EQ(kernel_handle_get(r.handle), r.want) << std::hex << r.handle;

    // CloseHandle empties the slot, always answers 0, and the slot is reused.
    GuestContext c = svc_context(ha, 0, 0);
    svc_close_handle(&c);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(kernel_handle_get(ha), nullptr) << "a closed handle";
    EXPECT_EQ(a->type, uint32_t{kObjEvent}) << "the object itself is untouched";
    EXPECT_EQ(kernel_handle_new(a), 0x1001u) << "the first empty slot again";

    // None of these names an open slot. 0x1000 and 0x2000 lie just outside the range, while 0x1FFF
    // is inside it but empty. The two lookups after the loop show that no neighbouring slot was
    // hit by mistake.
    for (uint32_t junk : {kCurrentThreadHandle, 0x1000u, 0x2000u, 0x1FFFu, 0xDEADBEEFu}) {
        c = svc_context(junk, 0, 0);
        svc_close_handle(&c);
        EXPECT_EQ(c.r[0], 0u) << std::hex << junk;
    }
    EXPECT_EQ(kernel_handle_get(0x1001), a) << "closing junk changes nothing";
    EXPECT_EQ(kernel_handle_get(0x1002), b);

    // DuplicateHandle: another slot, the same object, one more reference.
    c = svc_context(0, hb, 0);
    // The source handle goes in through r1, and r1 also carries the new handle out, with the
    // result code in r0.
    svc_duplicate_handle(&c);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(c.r[1], 0x1003u);
    EXPECT_EQ(kernel_handle_get(c.r[1]), b);
    EXPECT_EQ(b->ref_count, 2);

    for (uint32_t bad : {0x1000u, 0x1004u, 0x2000u, kCurrentThreadHandle}) {
        // r0 and r2 get filler values, so a result code in r0 can only come from the svc. On
        // failure r1 must change from the bad handle to 0, leaving the guest no usable number.
        c = svc_context(0x55, bad, 0x66);
        svc_duplicate_handle(&c);
        EXPECT_EQ(c.r[0], kResultInvalidHandle) << std::hex << bad;
        EXPECT_EQ(c.r[1], 0u);
    }
    EXPECT_EQ(kernel_handle_get(0x1004), nullptr) << "a failed duplicate takes no slot";

    // Non-zero r0, r1 and r2 go in so that the three zeros below prove that the svc wrote each
    // register.
    c = svc_context(7, hb, 3);
    svc_get_handle_info(&c);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(c.r[1], 0u);
    EXPECT_EQ(c.r[2], 0u);
}

// The pseudo-handle has no slot. It resolves through the binding between the calling host thread
// and a guest thread, so the same lookup answers null before the bind and the thread's object
// after it.
TEST_F(KernelObjects, TheCurrentThreadPseudoHandle) {
    GuestThread *t;
    {
        // Thread records are made with the kernel lock held, here and in the other tests.
        std::lock_guard<std::mutex> lock(kernel_lock());
        t = kernel_thread_new();
    }
    EXPECT_EQ(t->thread_object->type, uint32_t{kObjThread});
    EXPECT_EQ(t->thread_object->thread, t);
    EXPECT_EQ(kernel_handle_get(t->handle), t->thread_object);
    EXPECT_EQ(kernel_handle_get(kCurrentThreadHandle), nullptr);
    kernel_test_bind_current(t);
    EXPECT_EQ(kernel_handle_get(kCurrentThreadHandle), t->thread_object);

    // Duplicating it gives a real handle to the thread's object.
    GuestContext c = svc_context(0, kCurrentThreadHandle, 0);
    svc_duplicate_handle(&c);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(kernel_handle_get(c.r[1]), t->thread_object);
    // The count rises from the 1 that a new object starts with, so the duplicate holds a reference
    // of its own.
    EXPECT_EQ(t->thread_object->ref_count, 2);

    c = svc_context(kCurrentThreadHandle, 0, 0);
    svc_close_handle(&c);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(kernel_handle_get(t->handle), t->thread_object) << "nothing was closed";
    // The binding belongs to this host thread, which later tests also run on. HandleRows, for one,
    // expects it to be no guest thread.
    kernel_test_bind_current(nullptr);
}

// Readiness is a question and acquisition is the change that follows a yes. The test calls the
// pair directly under the lock, so nothing here sleeps.
TEST_F(KernelObjects, ReadinessAndAcquisitionByType) {
    GuestThread *me, *other;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        me = kernel_thread_new();
        other = kernel_thread_new();
    }
    // How many of `waits` back-to-back acquiring waits by `me` are satisfied.
    auto satisfied = [&](KernelObject *o, int waits) {
        // The count stops at the first refusal. A semaphore of 3 is ready three times, each
        // acquire takes one, and the fourth question fails, giving 3. A sticky event is never used
        // up and gives all 5.
        int n = 0;
        for (int i = 0; i < waits; i++) {
            if (!kernel_object_ready(o, me))
                break;
            kernel_object_acquire(o, me);
            n++;
        }
        return n;
    };
    // Rows for types that cannot be waited on set both signalled and count to 1 and still want 0,
    // which shows that the type decides. The free mutex gives 5 because its owner may take it
    // again.
    struct Row {
        const char *name;
        uint32_t type;
        int32_t signalled, reset_type, count;
        int want; // of 5 waits
    } rows[] = {
        {"one-shot event", kObjEvent, 1, kResetOneShot, 0, 1},
        {"sticky event", kObjEvent, 1, kResetSticky, 0, 5},
        {"pulse event", kObjEvent, 1, kResetPulse, 0, 5},
        {"unsignalled event", kObjEvent, 0, kResetSticky, 0, 0},
        {"one-shot timer", kObjTimer, 1, kResetOneShot, 0, 1},
        {"semaphore of 3", kObjSemaphore, 0, 0, 3, 3},
        {"empty semaphore", kObjSemaphore, 0, 0, 0, 0},
        {"free mutex (recursive)", kObjMutex, 0, 0, 0, 5},
        {"signalled arbiter", kObjArbiter, 1, 0, 1, 0},
        {"signalled session", kObjSession, 1, 0, 1, 0},
        {"memory block", kObjMemoryBlock, 1, 0, 1, 0},
        {"process", kObjProcess, 1, 0, 1, 0},
        {"resource limit", kObjResourceLimit, 1, 0, 1, 0},
        {"none", kObjNone, 1, 0, 1, 0},
        {"unknown type 11", 11, 1, 0, 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KernelObject *o = kernel_object_new(r.type);
        o->signalled = r.signalled;
        o->reset_type = r.reset_type;
        o->count = r.count;
        // The lock lives for one iteration. It must be free again before the lock taken after the
        // loop, because std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(kernel_lock());
        EXPECT_EQ(satisfied(o, 5), r.want);
    }

    // A mutex taken twice by its owner needs two releases.
    KernelObject *m = kernel_object_new(kObjMutex);
    std::lock_guard<std::mutex> lock(kernel_lock());
    ASSERT_EQ(satisfied(m, 2), 2);
    EXPECT_EQ(m->owner, me);
    EXPECT_EQ(m->lock_count, 2);
    EXPECT_FALSE(kernel_object_ready(m, other));
    // The release is done by hand. The first one takes lock_count from 2 to 1 and leaves the owner
    // in place, the second reaches 0 and clears it, and `other` is refused until then.
    if (--m->lock_count == 0)
        m->owner = nullptr;
    EXPECT_FALSE(kernel_object_ready(m, other)) << "one release is not enough";
    if (--m->lock_count == 0)
        m->owner = nullptr;
    EXPECT_TRUE(kernel_object_ready(m, other));

    // A thread object is ready once its thread has finished, and only then.
    KernelObject *to = other->thread_object;
    EXPECT_FALSE(kernel_object_ready(to, me));
    // Setting the flag directly is enough, since readiness reads the thread record behind the
    // object and no host thread has to run.
    other->finished.store(1);
    EXPECT_TRUE(kernel_object_ready(to, me));
    kernel_object_acquire(to, me);
    EXPECT_TRUE(kernel_object_ready(to, me)) << "acquiring changes nothing";
    // A thread object made without a thread record must answer not ready instead of following a
    // null pointer.
    KernelObject *orphan = kernel_object_new(kObjThread);
    EXPECT_FALSE(kernel_object_ready(orphan, me)) << "no thread set";
}

TEST_F(KernelObjects, SignalSetsTheFlagOfAnyType) {
    KernelObject *e = kernel_object_new(kObjEvent);
    KernelObject *s = kernel_object_new(kObjSemaphore);
    kernel_object_signal(e);
    kernel_object_signal(s);
    // A null object is accepted and ignored.
    kernel_object_signal(nullptr);
    std::lock_guard<std::mutex> lock(kernel_lock());
    EXPECT_EQ(e->signalled, 1);
    EXPECT_EQ(s->signalled, 1);
    EXPECT_FALSE(kernel_object_ready(s, nullptr)) << "a semaphore goes by its count";
}

TEST_F(KernelObjects, TypeNames) {
    const char *want[] = {"none",    "event",   "semaphore", "mutex",    "arbiter", "thread",
                          "session", "shmem",   "process",   "reslimit", "timer"};
    // The table is in the order of the type numbers, 0 to 10, so a type inserted in the middle
    // would shift the names after it.
    for (uint32_t i = 0; i < 11; i++)
        EXPECT_STREQ(kernel_object_type_name(i), want[i]);
    EXPECT_STREQ(kernel_object_type_name(11), "?");
    EXPECT_STREQ(kernel_object_type_name(0xFFFFFFFF), "?");
}

// Keeps nothing but the handle numbers, so that only the kernel reaches what
// it made.
__attribute__((noinline)) std::vector<uint32_t> make_and_forget() {
    std::vector<uint32_t> made;
    // The order matters to the caller: entries 0 to 2 are plain objects and entries 3 to 5 are
    // threads.
    for (uint32_t type : {kObjEvent, kObjMutex, kObjSession})
        made.push_back(kernel_handle_new(kernel_object_new(type)));
    std::lock_guard<std::mutex> lock(kernel_lock());
    for (int i = 0; i < 3; i++)
        made.push_back(kernel_thread_new()->handle);
    return made;
}

TEST_F(KernelObjects, RecordsOutliveTheirHandlesAndSlots) {
    std::vector<uint32_t> made = make_and_forget();
    // The pointers must be fetched before the handles are closed, because a closed handle looks up
    // as null.
    KernelObject *first = kernel_handle_get(made[0]);
    KernelObject *thread = kernel_handle_get(made[3]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(thread, nullptr);
    for (uint32_t h : made) {
        GuestContext c = svc_context(h, 0, 0);
        svc_close_handle(&c);
    }
    kernel_test_reset();
    // A waiter or a service may still name a record whose handle and slot are
    // gone: it must still read as it was.
    EXPECT_EQ(first->type, kObjEvent);
    EXPECT_EQ(thread->type, kObjThread);
    // The thread record and its object still point at each other, so neither was cleared or reused
    // by the reset.
    EXPECT_EQ(thread->thread->thread_object, thread);
#if defined(__SANITIZE_ADDRESS__)
    // Pointers left in this frame would count as references and could hide a leak, so they are
    // dropped before the check.
    first = thread = nullptr;
    // The kernel keeps every record reachable for the life of the process.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Handles run from 0x1001 to 0x1FFF, which is 0xFFF or 4095 slots. The pattern wants "last 1fff"
// first, proving that the 4095th call still succeeded and the next one ended the process.
TEST(KernelObjectsDeath, OutOfHandles) {
    // The threadsafe style runs the statement in a freshly started process, so threads left by
    // other tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel_test_reset();
            KernelObject *o = kernel_object_new(kObjEvent);
            uint32_t last = 0;
            for (int i = 0; i < 4095; i++)
                last = kernel_handle_new(o);
            std::fprintf(stderr, "last %x\n", last);
            kernel_handle_new(o);
        },
        "last 1fff\nkernel: out of handles");
}

} // namespace
