// The synchronisation svcs: a table of object svcs and one of waits that
// finish without sleeping, each row from the object's state before to r0, r1
// and the state after; then scenes of several threads, every wake caused by a
// signal the test sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_hang.h"
#include "kernel/kernel_timers.h"
#include "kernel/svc_sync.h"
#include "main/game_start.h"
#include "svc_scene.h"
#include "svc_support.h"

namespace {

using kdtest::eventually;
using kdtest::order_log;
using kdtest::SvcWorker;

// Held as int64_t so that -1 lies outside the values a 32-bit register can hold. A row that
// expects 0xFFFFFFFF stores 4294967295 and is still compared.
constexpr int64_t kAny = -1;
// WaitRows compares plain 32-bit words, so this marker has to be a value that none of its rows
// expects in r1. 0xFFFFFFFF would not do: the timed-out WaitSynchronizationN rows expect exactly
// that.
constexpr uint32_t kAnyWord = 0xA5A5A5A5; // r1 unchecked
constexpr uint32_t kTimeout = 0x09401BFE;
constexpr uint32_t kBad = 0xD8E007F7;
// A 64-bit time-out travels in two registers. The one-object wait (0x24) takes the low half in r2
// and the high half in r3; the array wait (0x25) takes them in r0 and r4.
constexpr uint32_t kForeverLo = 0xFFFFFFFF, kForeverHi = 0x7FFFFFFF; // INT64_MAX

// The fixture gives each test two thread records of priority 0x30 and binds `me` to the test's own
// host thread, so an svc dispatched directly acts as `me`. `other` runs no code; it serves as a
// foreign mutex owner or as a finished thread. The scenes with workers undo the binding first.
struct SyncSvcs : testing::Test {
    GuestThread *me = nullptr;
    GuestThread *other = nullptr;
    void SetUp() override {
        kdtest::svc_kernel_fresh();
        kdtest::order_log_clear();
        me = kdtest::svc_thread_record(0x30);
        other = kdtest::svc_thread_record(0x30);
        kernel_test_bind_current(me);
    }
    void TearDown() override {
        // A scene that stops at a failed ASSERT between its pause and its resume would leave the
        // guest paused, so the resume is repeated here before the kernel is reset.
        kernel_resume_guest();
        kernel_test_bind_current(nullptr);
        kernel_test_reset();
        // This global is set by the paused-waiter scene. Back at 0, it keeps that scene's return
        // address out of later tests.
        g_game_start.frame_limiter_return = 0;
    }
};

// Runs one svc on the calling thread and returns the registers as the svc left them. A shorter
// initialiser fills the rest with zeros: {h} means r0 = h and r1 to r5 = 0. r14 stays 0 as well,
// so a test that needs a link register must build its own context.
GuestContext call(uint32_t number, const std::array<uint32_t, 6> &in) {
    GuestContext c{};
    for (int i = 0; i < 6; i++)
        c.r[i] = in[i];
    svc_dispatch(&c, number, 0x00100000);
    return c;
}

// Builds an object directly, without a create svc, so a row can start from a state of its choice.
// It has no handle until handle_of is called on it.
KernelObject *object(int type, int signalled = 0, int reset = kResetOneShot) {
    KernelObject *o = kernel_object_new(static_cast<uint32_t>(type));
    o->signalled = signalled;
    o->reset_type = reset;
    return o;
}

uint32_t handle_of(KernelObject *o) { return kernel_handle_new(o); }

// ---- creating, releasing, signalling ----

TEST_F(SyncSvcs, ObjectSvcRows) {
    // Carries a row's object from the step that builds it to the step that checks it. The create
    // rows leave it empty and find their object through the handle in r1.
    struct Ctx {
        KernelObject *o = nullptr;
        uint32_t h = 0;
    };
    // `in` prepares the kernel state and returns r0 to r5, the svc runs, r0 and r1 are compared,
    // then `after` looks at the object.
    struct Row {
        const char *name;
        uint32_t number;
        // A function rather than a fixed array, because a handle is known only once the row has
        // made its object.
        std::function<std::array<uint32_t, 6>(Ctx &)> in;
        int64_t r0, r1;
        std::function<void(Ctx &, const GuestContext &)> after;
    };
    // Writes owner and count straight into the mutex. That way it can belong to `other`, which
    // could not take it itself, or be held twice without two waits.
    auto mutex_owned = [&](Ctx &c, GuestThread *owner, int count) {
        c.o = object(kObjMutex);
        c.o->owner = owner;
        c.o->lock_count = count;
        c.h = handle_of(c.o);
    };
    auto semaphore = [&](Ctx &c, int count, int max) {
        c.o = object(kObjSemaphore);
        c.o->count = count;
        c.o->max_count = max;
        c.h = handle_of(c.o);
    };
    // The create svcs answer the new handle in r1, and this looks up the object behind it.
    auto made = [](const GuestContext &g) { return kernel_handle_get(g.r[1]); };
    Row rows[] = {
        {"CreateMutex locked is owned by the caller once", 0x13, [](Ctx &) { return std::array<uint32_t, 6>{0, 1}; },
         0, kAny,
         [&](Ctx &, const GuestContext &g) {
             KernelObject *m = made(g);
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->type, kObjMutex);
             EXPECT_EQ(m->owner, me);
             EXPECT_EQ(m->lock_count, 1);
         }},
        {"CreateMutex unlocked has no owner", 0x13, [](Ctx &) { return std::array<uint32_t, 6>{0, 0}; }, 0, kAny,
         [&](Ctx &, const GuestContext &g) {
             EXPECT_EQ(made(g)->owner, nullptr);
             EXPECT_EQ(made(g)->lock_count, 0);
         }},
        {"ReleaseMutex by a non-owner changes nothing", 0x14,
         [&](Ctx &c) {
             // The svc still answers 0 here. What shows the refusal is that owner and count stay
             // as they were.
             mutex_owned(c, other, 1);
             return std::array<uint32_t, 6>{c.h};
         },
         0, kAny,
         [&](Ctx &c, const GuestContext &) {
             EXPECT_EQ(c.o->owner, other);
             EXPECT_EQ(c.o->lock_count, 1);
         }},
        {"ReleaseMutex of a twice-held mutex keeps the owner", 0x14,
         [&](Ctx &c) {
             // Held twice, released once: the count goes from 2 to 1 and the owner stays. The next
             // row starts from 1, where the same call reaches 0 and clears the owner.
             mutex_owned(c, me, 2);
             return std::array<uint32_t, 6>{c.h};
         },
         0, kAny,
         [&](Ctx &c, const GuestContext &) {
             EXPECT_EQ(c.o->owner, me);
             EXPECT_EQ(c.o->lock_count, 1);
         }},
        {"the last ReleaseMutex frees it", 0x14,
         [&](Ctx &c) {
             mutex_owned(c, me, 1);
             return std::array<uint32_t, 6>{c.h};
         },
         0, kAny,
         [&](Ctx &c, const GuestContext &) {
             EXPECT_EQ(c.o->owner, nullptr);
             EXPECT_EQ(c.o->lock_count, 0);
         }},
        {"ReleaseMutex on an event answers 0 and leaves it", 0x14,
         [&](Ctx &c) {
             c.o = object(kObjEvent, 1);
             c.h = handle_of(c.o);
             return std::array<uint32_t, 6>{c.h};
         },
         0, kAny, [&](Ctx &c, const GuestContext &) { EXPECT_EQ(c.o->signalled, 1); }},
        {"ReleaseMutex on nothing", 0x14, [](Ctx &) { return std::array<uint32_t, 6>{0x1FFF}; }, kBad, kAny, nullptr},
        {"CreateSemaphore keeps a maximum below the count", 0x15,
         [](Ctx &) { return std::array<uint32_t, 6>{0, 3, 2}; }, 0, kAny,
         [&](Ctx &, const GuestContext &g) {
             // The initial count comes in r1 and the maximum in r2. A count of 3 with a maximum of
             // 2 is accepted, and both are stored as given.
             EXPECT_EQ(made(g)->type, kObjSemaphore);
             EXPECT_EQ(made(g)->count, 3);
             EXPECT_EQ(made(g)->max_count, 2);
         }},
        {"ReleaseSemaphore answers the count before", 0x16,
         [&](Ctx &c) {
             // The handle is in r1 and the amount in r2. The count goes from 1 to 1 + 2 = 3, and
             // r1 answers the 1 from before.
             semaphore(c, 1, 5);
             return std::array<uint32_t, 6>{0, c.h, 2};
         },
         0, 1, [&](Ctx &c, const GuestContext &) { EXPECT_EQ(c.o->count, 3); }},
        {"ReleaseSemaphore clamps at the maximum", 0x16,
         [&](Ctx &c) {
             // 3 + 10 would be 13, so the count stops at the maximum of 5. r1 still answers 3,
             // which means a caller cannot tell from it that the release was cut short.
             semaphore(c, 3, 5);
             return std::array<uint32_t, 6>{0, c.h, 10};
         },
         0, 3, [&](Ctx &c, const GuestContext &) { EXPECT_EQ(c.o->count, 5); }},
        {"ReleaseSemaphore on an event", 0x16,
         [&](Ctx &c) {
             // An object of the wrong type is not an error: r0 and r1 are both 0, and the event's
             // count field is not raised.
             c.o = object(kObjEvent);
             c.h = handle_of(c.o);
             return std::array<uint32_t, 6>{0, c.h, 1};
         },
         0, 0, [&](Ctx &c, const GuestContext &) { EXPECT_EQ(c.o->count, 0); }},
        {"ReleaseSemaphore on nothing", 0x16, [](Ctx &) { return std::array<uint32_t, 6>{0, 0x1234, 1, 0}; }, kBad,
         0, nullptr},
        {"CreateEvent keeps its reset type, unsignalled", 0x17,
         [](Ctx &) { return std::array<uint32_t, 6>{0, kResetSticky}; }, 0, kAny,
         [&](Ctx &, const GuestContext &g) {
             EXPECT_EQ(made(g)->type, kObjEvent);
             EXPECT_EQ(made(g)->reset_type, kResetSticky);
             EXPECT_EQ(made(g)->signalled, 0);
         }},
        {"SignalEvent sets the flag of any type", 0x18,
         [&](Ctx &c) {
             // The flag is set on a mutex too, and one that `other` holds, so the svc checks
             // neither type nor owner.
             mutex_owned(c, other, 1);
             return std::array<uint32_t, 6>{c.h};
         },
         0, kAny, [&](Ctx &c, const GuestContext &) { EXPECT_EQ(c.o->signalled, 1); }},
        {"SignalEvent on nothing", 0x18, [](Ctx &) { return std::array<uint32_t, 6>{0}; }, kBad, kAny, nullptr},
        {"ClearEvent clears it", 0x19,
         [&](Ctx &c) {
             c.o = object(kObjEvent, 1, kResetSticky);
             c.h = handle_of(c.o);
             return std::array<uint32_t, 6>{c.h};
         },
         0, kAny, [&](Ctx &c, const GuestContext &) { EXPECT_EQ(c.o->signalled, 0); }},
        {"ClearEvent on nothing", 0x19, [](Ctx &) { return std::array<uint32_t, 6>{0x2000}; }, kBad, kAny, nullptr},
        {"CreateAddressArbiter", 0x21, [](Ctx &) { return std::array<uint32_t, 6>{}; }, 0, kAny,
         [&](Ctx &, const GuestContext &g) { EXPECT_EQ(made(g)->type, kObjArbiter); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Ctx c;
        // The argument `r.in(c)` is evaluated before the svc is dispatched, so the object and its
        // handle exist by then. The rows share one kernel, and each makes its own objects.
        GuestContext g = call(r.number, r.in(c));
        EXPECT_EQ(g.r[0], static_cast<uint32_t>(r.r0));
        if (r.r1 != kAny) {
            EXPECT_EQ(g.r[1], static_cast<uint32_t>(r.r1));
        }
        // The rows that expect kBad have no object to look at and pass nullptr here.
        if (r.after)
            r.after(c, g);
    }
}

// ---- waits that finish without sleeping ----

TEST_F(SyncSvcs, WaitRows) {
    // Guest address where the handle array is written for WaitSynchronizationN; its r1 points
    // here.
    constexpr uint32_t kArray = 0x08100000;
    struct Row {
        const char *name;
        uint32_t number;
        // The objects; a null entry writes the handle 0 (no object).
        std::vector<KernelObject *> objects;
        uint32_t wait_all;
        // In nanoseconds. Several rows pass -1 on purpose: should the wait fail to finish at once,
        // it would have no short deadline to end it.
        int64_t timeout;
        uint32_t r0, r1;
        // May be shorter than the object list; objects past its end are not checked.
        std::vector<int> signalled_after; // per object, -1 unchecked
        int32_t count = -1000;           // WaitSynchronizationN's count; -1000: the objects'
    };
    auto ev = [](int s, int reset = kResetOneShot) { return object(kObjEvent, s, reset); };
    // The object's own flag stays 0. With a time-out of -1, the wait can end only because it
    // follows `thread` to the record and finds `finished` set.
    KernelObject *finished_thread = object(kObjThread);
    finished_thread->thread = other;
    other->finished.store(1);
    // Signalled on purpose: the wait must time out all the same and leave the flag at 1.
    KernelObject *arbiter = object(kObjArbiter, 1);

    // Sticky, so the successful wait-all leaves them signalled.
    std::vector<KernelObject *> sixty_four(64);
    for (auto &o : sixty_four)
        o = ev(1, kResetSticky);
    std::vector<KernelObject *> hundred = sixty_four;
    // These entries become handle 0, which would make the wait fail with kBad if it were looked
    // at. The expected answer of 0 for a count of 100 therefore shows that the count is cut to 64.
    hundred.resize(100, nullptr); // handles 64..99 name nothing

    // The objects are all made here, before the first row runs. For wait-any, r1 is the index
    // taken: with flags 0, 1, 1 it is 1, and the third event stays signalled. A time-out puts
    // 0xFFFFFFFF there. With no objects, wait-all succeeds at once even with time-out -1, while
    // wait-any has nothing that could end it and times out.
    Row rows[] = {
        {"W1 time-out 0 on an unsignalled event", 0x24, {ev(0)}, 0, 0, kTimeout, kAnyWord, {0}},
        {"W1 on a signalled one-shot event clears it", 0x24, {ev(1)}, 0, 0, 0, kAnyWord, {0}},
        {"W1 on a signalled sticky event leaves it", 0x24, {ev(1, kResetSticky)}, 0, 0, 0, kAnyWord, {1}},
        {"W1 on a finished thread's object", 0x24, {finished_thread}, 0, -1, 0, kAnyWord, {-1}},
        {"W1 on an arbiter, even a signalled one", 0x24, {arbiter}, 0, 0, kTimeout, kAnyWord, {1}},
        {"W1 on an arbiter ends by its time-out", 0x24, {arbiter}, 0, 2000000, kTimeout, kAnyWord, {1}},
        {"W1 on nothing", 0x24, {nullptr}, 0, -1, kBad, kAnyWord, {-1}},
        {"WN any on two sticky events answers index 0", 0x25, {ev(1, 1), ev(1, 1)}, 0, 0, 0, 0, {1, 1}},
        {"WN any takes the first ready one", 0x25, {ev(0), ev(1), ev(1)}, 0, 0, 0, 1, {0, 0, 1}},
        {"WN all takes every one", 0x25, {ev(1), ev(1, 1)}, 1, 0, 0, 0, {0, 1}},
        {"WN all with one unsignalled takes none", 0x25, {ev(1), ev(0)}, 1, 0, kTimeout, 0xFFFFFFFF, {1, 0}},
        {"WN count 0, all", 0x25, {}, 1, -1, 0, 0, {}},
        {"WN count 0, any", 0x25, {}, 0, 0, kTimeout, 0xFFFFFFFF, {}},
        {"WN a negative count is 0", 0x25, {ev(1)}, 1, -1, 0, 0, {1}, -5},
        {"WN a bad handle fails before anything is taken", 0x25, {ev(1), ev(1), nullptr}, 0, -1, kBad, 0, {1, 1, -1}},
        {"WN count 100 looks at 64", 0x25, hundred, 1, 0, 0, 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint32_t> handles;
        for (KernelObject *o : r.objects)
            handles.push_back(o ? handle_of(o) : 0);
        GuestContext g;
        if (r.number == 0x24) {
            // The cast to unsigned comes before the shift, so -1 splits into 0xFFFFFFFF twice and
            // 2000000 into 0x001E8480 and 0. r1 plays no part in this svc.
            g = call(0x24, {handles[0], 0, static_cast<uint32_t>(r.timeout),
                            static_cast<uint32_t>(static_cast<uint64_t>(r.timeout) >> 32)});
        } else {
            // The data pointer of an empty vector may be null, which memcpy does not allow even
            // for a length of 0.
            if (!handles.empty())
                std::memcpy(guest_base + kArray, handles.data(), handles.size() * 4);
            // Lets one row pass -5 while its array still holds a signalled event; that event must
            // stay untouched.
            int32_t count = r.count == -1000 ? static_cast<int32_t>(handles.size()) : r.count;
            g = call(0x25, {static_cast<uint32_t>(r.timeout), kArray, static_cast<uint32_t>(count), r.wait_all,
                            static_cast<uint32_t>(static_cast<uint64_t>(r.timeout) >> 32)});
        }
        EXPECT_EQ(g.r[0], r.r0);
        if (r.r1 != kAnyWord) {
            EXPECT_EQ(g.r[1], r.r1);
        }
        for (size_t i = 0; i < r.signalled_after.size(); i++) {
            if (r.signalled_after[i] >= 0) {
                EXPECT_EQ(r.objects[i]->signalled, r.signalled_after[i]) << "object " << i;
            }
        }
        // The scheduler's tables are read under the kernel lock. The guard ends with the loop
        // body, so the lock is free again when the next row dispatches its svc.
        std::lock_guard<std::mutex> lock(kernel_lock());
        EXPECT_EQ(kernel_sched().wait_count[me->index], 0u) << "the registration is cleared";
    }
}

// The handle array is read through the copy helper: at the top of the space
// the second word lies past 2^32 and reads as 0, which names nothing.
TEST_F(SyncSvcs, HandleArrayAtTheTopOfMemory) {
    // Sticky, so that the first wait leaves it ready and the second can fail only because of its
    // other handle.
    KernelObject *e = object(kObjEvent, 1, kResetSticky);
    uint32_t h = handle_of(e);
    // The last word of the 32-bit space: 0xFFFFFFFC + 4 is 2^32, so a second handle has no guest
    // address.
    std::memcpy(guest_base + 0xFFFFFFFCu, &h, 4);
    GuestContext one = call(0x25, {0, 0xFFFFFFFCu, 1, 0, 0});
    EXPECT_EQ(one.r[0], 0u);
    EXPECT_EQ(one.r[1], 0u);
    GuestContext two = call(0x25, {0, 0xFFFFFFFCu, 2, 0, 0});
    EXPECT_EQ(two.r[0], kBad);
    EXPECT_EQ(two.r[1], 0u);
}

// TRV_TRACE_SLEEP: one "wait1:" line per WaitSynchronization1, after it.
TEST_F(SyncSvcs, WaitOneTraceLine) {
    env_switch_test_override("TRV_TRACE_SLEEP", "1");
    uint32_t h = handle_of(object(kObjEvent));
    // Built by hand rather than with call(), because the trace line prints r14 as lr.
    GuestContext c{};
    c.r[0] = h;
    c.r[14] = 0x00123456;
    testing::internal::CaptureStderr();
    svc_dispatch(&c, 0x24, 0x00100000);
    std::string err = testing::internal::GetCapturedStderr();
    // Cleared before the first check, so a failed ASSERT cannot leave the trace switched on for
    // later tests.
    env_switch_test_clear();
    EXPECT_EQ(c.r[0], kTimeout);
    ASSERT_EQ(err.rfind("wait1: [k0] t=", 0), 0u) << err;
    char tail[64];
    // The time and the waited duration differ from run to run, so only the start and the tail of
    // the line are compared, and "waited=" is merely searched for.
    std::snprintf(tail, sizeof tail, " h=%x ns=0 lr=00123456\n", h);
    EXPECT_NE(err.find(" waited="), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.size() - std::strlen(tail)), tail) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// ---- scenes ----

// Wait-all with a mutex another thread holds and a signalled event takes
// neither, until the mutex is released; then both.
TEST_F(SyncSvcs, WaitAllTakesNothingUntilEveryObjectIsReady) {
    // The host thread of the test is no guest thread in this scene. The svcs run on the two
    // workers, and the test only starts them and watches.
    kernel_test_bind_current(nullptr);
    SvcWorker owner('O', 0x30), waiter('W', 0x30);
    KernelObject *mutex = object(kObjMutex);
    KernelObject *event = object(kObjEvent, 1);
    uint32_t handles[2] = {handle_of(mutex), handle_of(event)};
    std::memcpy(guest_base + 0x08100000, handles, sizeof handles);

    owner.svc(0x24, {handles[0], 0, kForeverLo, kForeverHi}); // takes the free mutex
    ASSERT_TRUE(eventually([&] { return owner.idle(); }));
    ASSERT_EQ(mutex->owner, owner.thread());

    waiter.svc(0x25, {kForeverLo, 0x08100000, 2, 1, kForeverHi});
    // Only once the waiter sleeps has it looked at both objects. Checking earlier could pass
    // simply because it had not run yet.
    ASSERT_TRUE(eventually([&] { return waiter.sleeping(); }));
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        EXPECT_EQ(event->signalled, 1) << "the ready event was not taken alone";
        EXPECT_EQ(mutex->owner, owner.thread());
    }
    // This release is the one event that can end the wait, since the event object was ready all
    // along. For a wait-all, r1 answers 0.
    owner.svc(0x14, {handles[0]});
    ASSERT_TRUE(eventually([&] { return waiter.idle() && owner.idle(); }));
    EXPECT_EQ(waiter.r(0), 0u);
    EXPECT_EQ(waiter.r(1), 0u);
    EXPECT_EQ(mutex->owner, waiter.thread());
    EXPECT_EQ(mutex->lock_count, 1);
    EXPECT_EQ(event->signalled, 0);
}

// Time-outs near INT64_MAX mean no deadline: the waits sleep until signalled.
TEST_F(SyncSvcs, HugeTimeOutsWaitForTheSignal) {
    kernel_test_bind_current(nullptr);
    SvcWorker w1('1', 0x30), wn('N', 0x30);
    KernelObject *e1 = object(kObjEvent), *e2 = object(kObjEvent);
    uint32_t h1 = handle_of(e1), h2 = handle_of(e2);
    std::memcpy(guest_base + 0x08100000, &h2, 4);
    // 0x7FFFFFFFFFFFFFF0 is 15 below INT64_MAX, so adding it to a clock reading above 15 ns
    // overflows. A deadline that wrapped would lie in the past, and the wait would end with
    // kTimeout instead of sleeping.
    w1.svc(0x24, {h1, 0, 0xFFFFFFF0u, 0x7FFFFFFF});
    wn.svc(0x25, {0xFFFFFFF0u, 0x08100000, 1, 0, 0x7FFFFFFF});
    ASSERT_TRUE(eventually([&] { return w1.sleeping() && wn.sleeping(); }));
    kernel_object_signal(e1);
    kernel_object_signal(e2);
    ASSERT_TRUE(eventually([&] { return w1.idle() && wn.idle(); }));
    EXPECT_EQ(w1.r(0), 0u);
    EXPECT_EQ(wn.r(0), 0u);
    EXPECT_EQ(wn.r(1), 0u);
}

// A more urgent waiter that a SignalEvent wakes runs before the signaller
// goes on; a less urgent one after it.
TEST_F(SyncSvcs, ASignalledUrgentWaiterRunsFirst) {
    kernel_test_bind_current(nullptr);
    // A lower number is more urgent. Against the signaller's 0x30, a waiter at 0x10 comes first
    // and gives "HL"; one at 0x38 comes second and gives "LH".
    struct Row {
        const char *name;
        int waiter_priority;
        const char *order;
    } rows[] = {{"more urgent", 0x10, "HL"}, {"less urgent", 0x38, "LH"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kdtest::order_log_clear();
        SvcWorker high('H', r.waiter_priority), low('L', 0x30);
        KernelObject *e = object(kObjEvent);
        uint32_t h = handle_of(e);
        high.svc(0x24, {h, 0, kForeverLo, kForeverHi});
        // The waiter has to be asleep before the signal is sent. Otherwise it could find the event
        // already signalled, and the order would say nothing about a wake.
        ASSERT_TRUE(eventually([&] { return high.sleeping(); }));
        low.svc(0x18, {h});
        ASSERT_TRUE(eventually([&] { return high.idle() && low.idle(); }));
        EXPECT_EQ(order_log(), r.order);
        EXPECT_EQ(high.r(0), 0u);
    }
}

// While the guest is paused a woken waiter leaves its object alone and
// sleeps again; after the resume it takes it. Its sleeps count as the frame
// thread's idle time, which also shows when it has woken.
TEST_F(SyncSvcs, APausedWaiterTakesNothingUntilTheResume) {
    kernel_test_bind_current(nullptr);
    constexpr uint32_t kLimiter = 0x00156498;
    // svc_sleep_thread compares the caller's r14 with this address, and a match makes the caller
    // the frame thread. The idle counter used below belongs to that thread alone.
    g_game_start.frame_limiter_return = kLimiter;
    SvcWorker w('W', 0x30);
    w.post([&] {
        GuestContext c{};
        c.r[14] = kLimiter;
        svc_sleep_thread(&c); // becomes the frame thread
    });
    ASSERT_TRUE(eventually([&] { return w.idle(); }));
    ASSERT_EQ(kernel_frame_thread_index(), w.thread()->index);

    KernelObject *e = object(kObjEvent);
    uint32_t h = handle_of(e);
    w.svc(0x24, {h, 0, kForeverLo, kForeverHi});
    ASSERT_TRUE(eventually([&] { return w.sleeping(); }));
    ASSERT_EQ(kernel_pause_guest(1000), 0);
    // Taken while the waiter sleeps and before the signal, so growth beyond it means that this
    // sleep has ended.
    uint64_t idle_before = kernel_frame_thread_idle_ns();

    kernel_object_signal(e); // from a host thread, as a service's thread would
    ASSERT_TRUE(eventually([&] { return kernel_frame_thread_idle_ns() > idle_before; }))
        << "the waiter woke";
    // Has to come after the idle-time check. The waiter was also asleep before the signal, so this
    // alone would pass without any wake.
    ASSERT_TRUE(eventually([&] { return w.sleeping(); })) << "and sleeps again";
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        EXPECT_EQ(e->signalled, 1) << "the one-shot event is still signalled";
    }
    EXPECT_FALSE(w.idle());

    // No second signal follows. The waiter must find the event still signalled, take it and clear
    // the one-shot flag.
    kernel_resume_guest();
    ASSERT_TRUE(eventually([&] { return w.idle(); }));
    EXPECT_EQ(w.r(0), 0u);
    EXPECT_EQ(e->signalled, 0);
}

} // namespace
