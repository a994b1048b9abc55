// The guest tick, the timer thread's pass as a step function of `now`, the
// timer svcs and the timer thread itself, and svc SleepThread with the frame
// thread's idle time.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/kernel_hang.h"
#include "kernel/kernel_token.h"
#include "kernel/kernel_wait.h"
#include "kernel_workers.h"
#include "svc_scene.h"
#include "svc_support.h"

namespace {

using kdtest::eventually;

// The result expected from setting, cancelling or clearing a timer through a handle the svc cannot
// use.
constexpr uint32_t kInvalid = 0xD8E007F7;
// INT64_MAX as an unsigned value, the ceiling at which due times saturate.
constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;

class Timers : public ::testing::Test {
protected:
    void SetUp() override { kdtest::svc_kernel_fresh(); }
    // The clock, the sleep function, the bound thread, the switches and g_game_start are shared by
    // the whole process. They are reset here so that a test that leaves early on a failed ASSERT
    // does not affect the next.
    void TearDown() override {
        kernel_clock_test_freeze(kdtest::kClockRuns);
        kernel_sleep_test_set(nullptr);
        kernel_test_bind_current(nullptr);
        env_switch_test_clear();
        g_game_start.frame_limiter_return = 0;
    }
};

TEST(GuestTick, FromTheGameClock) {
    // Times before 0 give tick 0 and fractions are dropped: 1 ns is 0.268 ticks and gives 0, while
    // 1.5 s is 402167784 ticks, which is 0x17F897E8.
    struct Case {
        int64_t ns;
        uint64_t tick;
    } cases[] = {
        {0, 0},
        {-1, 0},
        {INT64_MIN, 0},
        {1, 0},
        {4, 1},                     // 4 x 0.268... rounds down to 1
        {1000000000, 268111856},    // exactly the rate at one second
        {1500000000, 0x17F897E8},
        {INT64_MAX, 0x22517D42984D60A8ull}, // the 128-bit product, no overflow
    };
    for (const Case &k : cases)
        EXPECT_EQ(kernel_tick_from_ns(k.ns), k.tick) << k.ns;
}

TEST_F(Timers, TickRunsOnKernelTimePlusOffset) {
    kernel_clock_test_freeze(1000000000);
    EXPECT_EQ(kernel_tick(), 268111856u);
    kernel_clock_set_offset_ns(2000000000);
    // One second on the frozen clock plus two seconds of offset makes three seconds of ticks.
    EXPECT_EQ(kernel_tick(), 3u * 268111856u);
    kernel_clock_set_offset_ns(INT64_MAX); // saturates instead of wrapping negative
    EXPECT_EQ(kernel_tick(), 0x22517D42984D60A8ull);
    // The offset must go back to 0, or it would still dominate the check on the real clock below.
    kernel_clock_set_offset_ns(0);

    // On the real clock, a second after the kernel started.
    kernel_clock_test_freeze(kdtest::kClockRuns);
    // With the base one second in the past, kernel time reads one second or slightly more, so the
    // lower bound is exact and only the upper one needs slack.
    kernel_clock_set_base_ns(mono_now_ns() - 1000000000);
    uint64_t t = kernel_tick();
    EXPECT_GE(t, 268111856u);
    EXPECT_LT(t, 268111856u + 268111856u / 10); // within 100 ms, even when loaded
}

// ---- the pass ----

struct SlotSpec {
    // A slot as it is before the pass. due is an absolute kernel time, and an interval of 0 means
    // the timer does not repeat.
    uint64_t due, interval;
    uint32_t active;
    int32_t reset;
    bool timer = true; // false: an empty slot
};
// The object's flag and the slot's fields after the pass. A one-shot that fired keeps its old due
// and only loses active.
struct SlotWant {
    int32_t signalled;
    uint64_t due;
    uint32_t active;
};

TEST_F(Timers, PassIsAStepFunctionOfNow) {
    // A periodic timer that fires moves on by one interval, from 100 to 110, even when that equals
    // now. If it is further behind, it restarts from now and skips the missed periods: at 135 with
    // interval 10 the next due is 145, not 140.
    struct Case {
        const char *name;
        std::vector<SlotSpec> slots;
        // Signed, while due is unsigned. If the two were compared as unsigned values, a now of -50
        // would count as a huge time and fire the timer due at 5.
        int64_t now;
        std::vector<SlotWant> want;
        // What the pass returns: whether a timer is still active afterwards. Only then does
        // earliest, the smallest due among the active slots, have a meaning.
        bool any;
        uint64_t earliest;
    } cases[] = {
        {"not due yet", {{100, 0, 1, kResetOneShot}}, 99, {{0, 100, 1}}, true, 100},
        {"one-shot fires and goes idle", {{100, 0, 1, kResetOneShot}}, 100, {{1, 100, 0}}, false, 0},
        {"periodic fires and moves one interval", {{100, 10, 1, kResetSticky}}, 105, {{1, 110, 1}}, true, 110},
        {"periodic exactly one period late", {{100, 10, 1, kResetSticky}}, 110, {{1, 110, 1}}, true, 110},
        {"several periods behind fires once, due after now",
         {{100, 10, 1, kResetSticky}}, 135, {{1, 145, 1}}, true, 145},
        {"pulse is cleared in the same pass", {{0, 0, 1, kResetPulse}}, 0, {{0, 0, 0}}, false, 0},
        {"periodic pulse", {{50, 25, 1, kResetPulse}}, 60, {{0, 75, 1}}, true, 75},
        {"inactive and empty slots are skipped",
         {{10, 0, 0, kResetSticky}, {0, 0, 1, kResetSticky, false}, {300, 0, 1, kResetSticky}},
         200, {{0, 10, 0}, {0, 0, 1}, {0, 300, 1}}, true, 300},
        {"earliest of several", {{500, 0, 1, 0}, {200, 0, 1, 0}, {900, 50, 1, 0}}, 100,
         {{0, 500, 1}, {0, 200, 1}, {0, 900, 1}}, true, 200},
        {"a negative now fires nothing due later", {{5, 0, 1, 0}}, -50, {{0, 5, 1}}, true, 5},
        {"saturated due never fires", {{kMax, kMax, 1, kResetSticky}}, INT64_MAX - 1,
         {{0, kMax, 1}}, true, kMax},
        {"sums near the top saturate", {{kMax - 5, kMax, 1, kResetSticky}}, INT64_MAX,
         {{1, kMax, 1}}, true, kMax},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<TimerSlot> slots;
        for (const SlotSpec &s : k.slots) {
            // An empty slot keeps a null object. The row with such a slot sets active to 1 all the
            // same, so the pass has to test the object and not just the flag.
            KernelObject *o = nullptr;
            if (s.timer) {
                o = kernel_object_new(kObjTimer);
                o->reset_type = s.reset;
            }
            slots.push_back(TimerSlot{o, s.due, s.interval, s.active});
        }
        // A filler value; it is not looked at when the pass reports no active timer.
        uint64_t earliest = 12345;
        bool any;
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            // The pass needs kernel_lock() held and changes the slots in place, so the checks
            // below read its results from the same vector.
            any = kernel_timer_pass_locked(slots.data(), static_cast<int>(slots.size()), k.now, &earliest);
        }
        EXPECT_EQ(any, k.any);
        if (k.any) {
            EXPECT_EQ(earliest, k.earliest);
        }
        for (size_t i = 0; i < slots.size(); i++) {
            // An empty slot has no object whose flag could be read, so its row in want is just a
            // placeholder that keeps the indices aligned.
            if (!slots[i].timer)
                continue;
            EXPECT_EQ(slots[i].timer->signalled, k.want[i].signalled) << "slot " << i;
            EXPECT_EQ(slots[i].due, k.want[i].due) << "slot " << i;
            EXPECT_EQ(slots[i].active, k.want[i].active) << "slot " << i;
        }
    }
}

// A pulse (a timer of reset type 2 firing in the pass, or SignalEvent on a
// pulse event) satisfies every wait pending at that moment, through either
// wait svc; a wait that starts afterwards does not see it.
TEST_F(Timers, APulseSatisfiesTheWaitsPendingWhenItFires) {
    kernel_test_bind_current(nullptr);
    constexpr uint32_t kList = 0x08100000;
    constexpr uint32_t kTimeout = 0x09401BFE;
    struct Row {
        const char *name;
        uint32_t type;
    } rows[] = {{"pulse timer", kObjTimer}, {"pulse event", kObjEvent}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // '1' waits on the object alone through svc 0x24, and 'N' waits on a list through svc
        // 0x25, so one pulse has to reach both kinds of wait.
        kdtest::SvcWorker one('1', 0x30), any('N', 0x30);
        KernelObject *pulse = kernel_object_new(row.type);
        pulse->reset_type = kResetPulse;
        // This event is not signalled and stands first in the list, so the index 1 returned later
        // must come from the pulsed object and cannot be a default of 0.
        KernelObject *quiet = kernel_object_new(kObjEvent);
        uint32_t h = kernel_handle_new(pulse);
        uint32_t list[2] = {kernel_handle_new(quiet), h};
        // The wait svc reads the handles from guest memory, so the list must be there before the
        // worker starts waiting.
        std::memcpy(guest_base + kList, list, sizeof list);

        // The timeout is split over two registers: r2 and r3 here, r0 and r4 for svc 0x25. Both
        // calls pass 0x7FFFFFFFFFFFFFFF ns, so only the pulse can end these waits during the test.
        one.svc(0x24, {h, 0, 0xFFFFFFFF, 0x7FFFFFFF});
        any.svc(0x25, {0xFFFFFFFF, kList, 2, 0, 0x7FFFFFFF}); // wait any
        // Both asleep in their waits on it (not merely waiting for the token).
        uint32_t both = 1u << one.thread()->index | 1u << any.thread()->index;
        // The mask has one bit per thread index and must contain exactly these two. A pulse sent
        // before both waits are registered would be missed, and the workers would then stay
        // asleep.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(kernel_lock());
            return kernel_wake_mask(pulse) == both;
        }));
        // A one-shot slot due at 1000, passed straight to the pass with now at 1000. The timer
        // therefore fires at a known moment, without the timer thread or the clock.
        TimerSlot slot{pulse, 1000, 0, 1};
        if (row.type == kObjTimer) {
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_timer_pass_locked(&slot, 1, 1000, nullptr);
        } else {
            // SignalEvent is issued from the test's host thread, which has no guest thread bound
            // to it.
            GuestContext c = kdtest::svc_context({h});
            svc_dispatch(&c, 0x18, 0);
            EXPECT_EQ(c.r[0], 0u);
        }
        ASSERT_TRUE(eventually([&] { return one.idle() && any.idle(); }));
        EXPECT_EQ(one.r(0), 0u);
        EXPECT_EQ(any.r(0), 0u);
        EXPECT_EQ(any.r(1), 1u) << "the pulsed object's index";
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            EXPECT_EQ(pulse->signalled, 0);
            EXPECT_EQ(quiet->signalled, 0);
        }

        // Later waits find nothing: a poll times out at once, a timed wait too.
        one.svc(0x24, {h, 0, 0, 0});
        any.svc(0x25, {1000000, kList, 2, 0, 0});
        ASSERT_TRUE(eventually([&] { return one.idle() && any.idle(); }));
        EXPECT_EQ(one.r(0), kTimeout);
        EXPECT_EQ(any.r(0), kTimeout);
        // A wait on a list that times out reports index -1.
        EXPECT_EQ(any.r(1), 0xFFFFFFFFu);
    }
}

// ---- the svcs ----

GuestContext call(uint32_t number, std::initializer_list<uint32_t> regs) {
    GuestContext c = kdtest::svc_context(regs);
    svc_dispatch(&c, number, 0);
    return c;
}

// Copies the slot under the lock, because the timer thread works on the same table. A later change
// does not show in the copy, and an object without a slot gives an empty TimerSlot.
TimerSlot slot_copy(KernelObject *o) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    TimerSlot *s = kernel_timer_slots_locked();
    for (int i = 0; i < kTimerSlots; i++)
        if (s[i].timer == o)
            return s[i];
    return TimerSlot{};
}

// lo and hi split a signed 64-bit time into the two registers an svc takes. Going through unsigned
// keeps the bits of negative values: -5 becomes 0xFFFFFFFB and 0xFFFFFFFF.
uint32_t lo(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
uint32_t hi(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); }

TEST_F(Timers, CreateAndSetTimer) {
    // SetTimer takes a time relative to now, and the slot keeps an absolute one. With the clock
    // frozen at 5 s the sum is exact: 5000000000 + 1000000000000 is 1005000000000.
    kernel_clock_test_freeze(5000000000);
    GuestContext c = call(0x1A, {0, kResetSticky});
    EXPECT_EQ(c.r[0], 0u);
    KernelObject *o = kernel_handle_get(c.r[1]);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, kObjTimer);
    EXPECT_EQ(o->reset_type, kResetSticky);
    uint32_t h = c.r[1];

    struct Case {
        const char *name;
        int64_t initial, interval;
        uint64_t due, want_interval;
    } cases[] = {
        {"far off, periodic", 1000000000000, 16666667, 5000000000 + 1000000000000ull, 16666667},
        {"a negative interval is a one-shot", 1000000000000, -1, 1005000000000ull, 0},
        {"an initial time near INT64_MAX saturates", INT64_MAX - 1, 0, kMax, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Set by hand before each call, so that the check for 0 proves SetTimer cleared it.
        o->signalled = 1;
        // The halves are not in pairs: r1 is the low word of the interval, r2 and r3 are the
        // initial time, and r4 is the high word of the interval.
        c = call(0x1B, {h, lo(k.interval), lo(k.initial), hi(k.initial), hi(k.interval)});
        EXPECT_EQ(c.r[0], 0u);
        TimerSlot s = slot_copy(o);
        EXPECT_EQ(s.active, 1u);
        EXPECT_EQ(s.due, k.due);
        EXPECT_EQ(s.interval, k.want_interval);
        EXPECT_EQ(o->signalled, 0) << "SetTimer clears the flag";
    }
    // The saturated timer is not due at any kernel time the pass can see.
    TimerSlot s = slot_copy(o);
    {
        // s is only a copy of the slot, but it still points to the real object, so firing would
        // show in o->signalled. The pass runs at two below INT64_MAX, just short of the saturated
        // due.
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_timer_pass_locked(&s, 1, INT64_MAX - 2, nullptr);
    }
    EXPECT_EQ(o->signalled, 0);
}

TEST_F(Timers, HandlesThatHoldNoTimerSlot) {
    std::vector<uint32_t> made;
    // SetUp starts from a fresh kernel, so exactly kTimerSlots timers fit and the next creation
    // must fail.
    for (int i = 0; i < kTimerSlots; i++) {
        GuestContext c = call(0x1A, {0, kResetOneShot});
        ASSERT_EQ(c.r[0], 0u) << i;
        made.push_back(c.r[1]);
    }
    // Creation without a free slot returns an error in r0 but still a usable handle in r1. The
    // object exists and simply cannot be started.
    GuestContext c = call(0x1A, {0, kResetOneShot});
    EXPECT_EQ(c.r[0], kResultNoTimerSlot);
    KernelObject *spare = kernel_handle_get(c.r[1]);
    ASSERT_NE(spare, nullptr) << "the handle is still valid";
    EXPECT_EQ(spare->type, kObjTimer);
    uint32_t event = kernel_handle_new(kernel_object_new(kObjEvent));

    // SetTimer gives the same result for a handle that names nothing, for an object of another
    // type and for a timer that got no slot.
    struct Case {
        const char *name;
        uint32_t handle;
    } cases[] = {
        {"a timer without a slot", c.r[1]},
        {"an event", event},
        {"a closed handle", 0x1FFF},
        {"the current thread (none here)", kCurrentThreadHandle},
    };
    for (const Case &k : cases) {
        GuestContext s = call(0x1B, {k.handle, 0, 1000, 0, 0});
        EXPECT_EQ(s.r[0], kInvalid) << k.name;
    }
    // Stop the slots from firing in the background.
    for (uint32_t h : made)
        call(0x1C, {h});
}

TEST_F(Timers, CancelKeepsTheFlagAndClearClearsAnyObject) {
    uint32_t timer = call(0x1A, {0, kResetSticky}).r[1];
    KernelObject *t = kernel_handle_get(timer);
    // Due 1000 s ahead, so the timer cannot fire during the test and the flag changes only through
    // the lines below.
    call(0x1B, {timer, 0, lo(1000000000000), hi(1000000000000), 0});
    t->signalled = 1;
    EXPECT_EQ(call(0x1C, {timer}).r[0], 0u);
    EXPECT_EQ(slot_copy(t).active, 0u);
    EXPECT_EQ(t->signalled, 1) << "cancel leaves a signalled timer signalled";

    KernelObject *e = kernel_object_new(kObjEvent);
    e->signalled = 1;
    uint32_t event = kernel_handle_new(e);
    EXPECT_EQ(call(0x1C, {event}).r[0], 0u) << "cancel of an object without a slot";
    EXPECT_EQ(e->signalled, 1);

    EXPECT_EQ(call(0x1D, {timer}).r[0], 0u);
    EXPECT_EQ(t->signalled, 0);
    EXPECT_EQ(call(0x1D, {event}).r[0], 0u);
    EXPECT_EQ(e->signalled, 0) << "clear works on any type";

    // A handle that names no object fails, unlike the event above, which exists but has no slot
    // and is cancelled with success.
    EXPECT_EQ(call(0x1C, {0x1FFF}).r[0], kInvalid);
    EXPECT_EQ(call(0x1D, {0x1FFF}).r[0], kInvalid);
}

// The timer thread on the real clock: a negative initial time fires at once,
// a short one a moment later; a periodic one keeps firing.
TEST_F(Timers, TheTimerThreadFiresOnTheMonotonicClock) {
    // The first two timers are sticky, so their flags stay set after firing and polling cannot
    // miss them. The third repeats because of its interval; its one-shot reset only means that a
    // wait takes the flag.
    uint32_t now_timer = call(0x1A, {0, kResetSticky}).r[1];
    uint32_t soon = call(0x1A, {0, kResetSticky}).r[1];
    uint32_t periodic = call(0x1A, {0, kResetOneShot}).r[1];
    KernelObject *a = kernel_handle_get(now_timer);
    KernelObject *b = kernel_handle_get(soon);
    KernelObject *p = kernel_handle_get(periodic);
    // The timer thread sets the flag under kernel_lock(), so each poll reads it under the same
    // lock.
    auto signalled = [](KernelObject *o) {
        std::lock_guard<std::mutex> lock(kernel_lock());
        return o->signalled != 0;
    };
    call(0x1B, {now_timer, 0, lo(-5), hi(-5), 0});
    call(0x1B, {soon, 0, 2000000, 0, 0});
    call(0x1B, {periodic, 1000000, 1000000, 0, 0});
    EXPECT_TRUE(eventually([&] { return signalled(a); }));
    EXPECT_TRUE(eventually([&] { return signalled(b); }));
    // One-shot reset: take the flag as a wait would, and it comes back.
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(eventually([&] { return signalled(p); })) << round;
        std::lock_guard<std::mutex> lock(kernel_lock());
        // Acquiring clears the flag of a one-shot reset object, so the next round can succeed only
        // if the timer has fired again.
        kernel_object_acquire(p, nullptr);
    }
    // Stops the periodic timer, which would otherwise keep firing after the test.
    call(0x1C, {periodic});
    EXPECT_EQ(slot_copy(a).active, 0u);
}

// ---- SleepThread ----

std::vector<int64_t> g_sleeps;
// The thread whose stop flag fake_sleep raises, or null for no stop request.
GuestThread *g_stop_after_first = nullptr;

// Sleeps no real time: notes the step and moves the frozen kernel clock on.
void fake_sleep(int64_t ns) {
    g_sleeps.push_back(ns);
    // Moving the clock on by the requested time makes kernel time agree with the sleep, so code
    // that reads the clock afterwards sees it as passed.
    kernel_clock_test_freeze(kernel_time_ns() + ns);
    // The request arrives during the first step, so a sleeper that checks between steps makes no
    // second one.
    if (g_stop_after_first)
        g_stop_after_first->stop_requested.store(1);
}

// Gives the test's host thread a guest thread that holds the token, so that a following
// SleepThread has a token to give up.
GuestThread *holder_record(int priority = 0x30) {
    GuestThread *t = kdtest::svc_thread_record(priority);
    kernel_test_bind_current(t);
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_token_take(t);
    return t;
}

TEST_F(Timers, SleepThreadInSteps) {
    // Sleeps are cut into steps of at most 20 ms, with the rest last: 50 ms becomes 20, 20 and 10.
    // Zero and negative times take no step but still give the token up.
    struct Case {
        const char *name;
        int64_t ns;
        bool stop;
        std::vector<int64_t> steps;
    } cases[] = {
        {"50 ms", 50000000, false, {20000000, 20000000, 10000000}},
        {"exactly 20 ms", 20000000, false, {20000000}},
        {"1 ns", 1, false, {1}},
        {"0 only yields", 0, false, {}},
        {"negative only yields", -20000000, false, {}},
        {"a stop request cuts it short", 50000000, true, {20000000}},
    };
    kernel_sleep_test_set(fake_sleep);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kdtest::svc_kernel_fresh();
        kernel_sleep_test_set(fake_sleep);
        kernel_clock_test_freeze(1000000000);
        g_sleeps.clear();
        GuestThread *t = holder_record();
        g_stop_after_first = k.stop ? t : nullptr;
        ASSERT_EQ(kernel_token_holder(), t);
        GuestContext c = kdtest::svc_context({lo(k.ns), hi(k.ns)});
        c.r[14] = 0x00123456;
        svc_dispatch(&c, 0x0A, 0);
        EXPECT_EQ(g_sleeps, k.steps);
        EXPECT_EQ(kernel_token_holder(), nullptr) << "the sleeper gives the token up";
        EXPECT_EQ(c.r[0], lo(k.ns)) << "r0 is left as it was";
        g_stop_after_first = nullptr;
        t->stop_requested.store(0);
        kernel_test_bind_current(nullptr);
    }
}

TEST_F(Timers, SleepThreadFindsTheFrameThreadAndCountsItsIdleTime) {
    // The sleeper becomes the frame thread when its lr equals the game's frame_limiter_return. In
    // the last row both are 0 and so equal, which must not count as a match: a limiter of 0 means
    // there is none.
    struct Case {
        const char *name;
        uint32_t limiter, lr;
        bool becomes_frame_thread;
    } cases[] = {
        {"first game, its frame limiter", 0x156498, 0x156498, true},
        {"first game, another caller", 0x156498, 0x156490, false},
        {"second game never identifies", 0, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kdtest::svc_kernel_fresh();
        kernel_sleep_test_set(fake_sleep);
        kernel_clock_test_freeze(1000000000);
        g_game_start.frame_limiter_return = k.limiter;
        kdtest::svc_thread_record(); // the sleeper is not index 0
        GuestThread *t = holder_record();
        // Two sleeps of 16 ms must add up to 32000000 ns, so the first one, which identifies the
        // thread, is counted as well.
        for (int i = 0; i < 2; i++) {
            GuestContext c = kdtest::svc_context({16000000, 0});
            c.r[14] = k.lr;
            svc_dispatch(&c, 0x0A, 0);
        }
        if (k.becomes_frame_thread) {
            EXPECT_EQ(kernel_frame_thread_index(), t->index);
            EXPECT_EQ(kernel_frame_thread_idle_ns(), 32000000u) << "each sleep adds its time";
        } else {
            // An index of -1 means that no frame thread has been found.
            EXPECT_EQ(kernel_frame_thread_index(), -1);
            EXPECT_EQ(kernel_frame_thread_idle_ns(), 0u);
        }
        kernel_test_bind_current(nullptr);
    }
    g_game_start.frame_limiter_return = 0;
}

TEST_F(Timers, SleepTraceLine) {
    kernel_sleep_test_set(fake_sleep);
    kernel_clock_test_freeze(1500000000);
    env_switch_test_override("TRV_TRACE_SLEEP", "");
    GuestThread *t = holder_record();
    GuestContext c = kdtest::svc_context({50000000, 0});
    c.r[14] = 0x00156498;
    testing::internal::CaptureStderr();
    svc_dispatch(&c, 0x0A, 0);
    // Without a bound thread the second sleep has no thread index, and its line shows k-1.
    kernel_test_bind_current(nullptr);
    c = kdtest::svc_context({lo(-1), hi(-1)});
    c.r[14] = 0x00200000;
    svc_dispatch(&c, 0x0A, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Each call prints one line, before it sleeps: the first shows 1.5000 and the second 1.5500,
    // after the 50 ms have passed. The three steps of the first sleep add no lines, and a negative
    // time is still reported although nothing sleeps.
    EXPECT_EQ(err, "sleep: [k" + std::to_string(t->index) +
                       "] t=1.5000 ns=50000000 lr=00156498\n"
                       "sleep: [k-1] t=1.5500 ns=-1 lr=00200000\n");
}

// SleepThread on the real clock and sleep_ns: the time really passes.
TEST_F(Timers, RealSleepsTakeTheirTime) {
    int64_t start = mono_now_ns();
    sleep_ns(3000000);
    EXPECT_GE(mono_now_ns() - start, 3000000);
    // Zero and negative times only have to return; how long they take is not checked.
    sleep_ns(0);
    sleep_ns(-100);
    start = mono_now_ns();
    // 25 ms is more than one step, so this also checks that the real steps of 20 and 5 ms together
    // last long enough.
    GuestContext c = kdtest::svc_context({25000000, 0});
    svc_dispatch(&c, 0x0A, 0);
    EXPECT_GE(mono_now_ns() - start, 25000000);
}

TEST(HostHelpers, CpuCountAndLowerPriority) {
    EXPECT_GE(cpu_count(), 1);
    kernel_helper_thread_begin();
    kernel_set_power_saving(true);
    EXPECT_TRUE(kernel_get_power_saving());
    kernel_set_power_saving(false);
    EXPECT_FALSE(kernel_get_power_saving());
    // Only the calling thread's nice value changes.
    int before = getpriority(PRIO_PROCESS, 0);
    // Nice values run from -20 to 19, so -100 can only mean that the worker did not store one.
    int inside = -100;
    std::thread worker([&] {
        EXPECT_EQ(thread_lower_priority(), 0);
        // Linux keeps a nice value per thread, so passing the thread id reads the worker's own
        // value and not the main thread's.
        inside = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    // The join must come before inside is read, since the worker writes it without a lock.
    worker.join();
    EXPECT_EQ(inside, 5);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}

} // namespace
