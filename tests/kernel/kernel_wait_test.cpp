// The wait primitive, the wait lists that decide whom a signal wakes, and the
// deadline helper.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "kernel/kernel_objects.h"
#include "kernel_workers.h"

namespace {

using kdtest::eventually;
using kdtest::Op;
using kdtest::Worker;

// Drives waits that end by a signal, a deadline or a stop request and checks the result: 1 for a
// signal, 0 for the other two. Worker threads do the waiting while the test thread registers their
// object lists, signals and polls. Before it signals or stops a sleeping worker, the test polls
// until that worker is asleep, so it is a real sleeper that gets woken. The kernel lock guards
// wait lists, wake masks and the result shared with a plain host thread. The deadline arithmetic
// at the end needs no waiter.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct KernelWait : testing::Test {
    void SetUp() override { kdtest::kernel_fresh(); }
    void TearDown() override { kernel_test_reset(); }
};

// Takes the kernel lock itself, so the caller must not hold it already: the mutex is not
// recursive.
void register_wait(GuestThread *t, KernelObject *const *objects, uint32_t n) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_wait_register(t, objects, n);
}

TEST_F(KernelWait, Rows) {
    enum class Then { Nothing, Signal, Stop };
    struct Row {
        const char *name;
        bool stop_first;
        int64_t deadline_from_now; // kMax: the deadline kMax - 10 itself; -1: none
        Then then;
        int want;
        int64_t min_ns; // the wait lasted at least this long
    } rows[] = {
        {"a deadline in the past answers 0 at once", false, -1000, Then::Nothing, 0, 0},
        {"a deadline that passes answers 0", false, 5000000, Then::Nothing, 0, 5000000},
        {"no deadline waits until woken", false, -2, Then::Signal, 1, 0},
        {"a far deadline near the top waits until woken", false, kMax, Then::Signal, 1, 0},
        {"a stop request ends the wait", false, -2, Then::Stop, 0, 0},
        {"a stop requested before answers 0", true, -2, Then::Nothing, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The reset must come before the Worker, whose constructor takes its record from the
        // thread table. The previous row's worker has been joined by then.
        kdtest::kernel_fresh();
        Worker a('A', 30);
        KernelObject *e = kernel_object_new(kObjEvent);
        KernelObject *list[] = {e};
        // The worker holds the token before it waits, so the check after the wait shows that
        // waiting released it.
        a.post(Op::Take);
        ASSERT_TRUE(eventually([&] { return a.idle(); }));
        register_wait(a.thread(), list, 1);
        if (r.stop_first)
            kdtest::request_stop(a.thread(), true);
        // A row value of -2 passes -1, a wait without deadline, and kMax passes the absolute time
        // kMax - 10. Other values are offsets from now, so -1000 gives a moment 1000 ns in the
        // past.
        int64_t deadline = r.deadline_from_now == -2     ? -1
                           : r.deadline_from_now == kMax ? kMax - 10
                                                         : kernel_time_ns() + r.deadline_from_now;
        int64_t start = mono_now_ns();
        a.post(Op::Wait, deadline);
        if (r.then != Then::Nothing) {
            // Only a worker that is already asleep shows that the signal or stop request does the
            // waking.
            ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(a.thread()); }));
            EXPECT_FALSE(a.idle());
            if (r.then == Then::Signal)
                kernel_object_signal(e);
            else
                kdtest::request_stop(a.thread(), true);
        }
        // The worker stores its result and lowers the pending count under one mutex, so once it is
        // idle the result read next belongs to this wait.
        ASSERT_TRUE(eventually([&] { return a.idle(); }));
        EXPECT_EQ(a.last_wait_result(), r.want);
        EXPECT_GE(mono_now_ns() - start, r.min_ns);
        // Declared after the worker, this guard is released before the worker's destructor joins
        // its thread.
        std::lock_guard<std::mutex> lock(kernel_lock());
        EXPECT_EQ(kernel_token_holder(), nullptr) << "the waiter gave the token up";
        kernel_wait_unregister(a.thread());
        a.thread()->stop_requested.store(0);
    }
}

// w1 sleeps on e1 and e2, w2 on e3, w3 is registered on e1 but never waits, and w4 sleeps with no
// list at all.
TEST_F(KernelWait, ASignalWakesOnlySleepersWhoseListHoldsTheObject) {
    KernelObject *e1 = kernel_object_new(kObjEvent), *e2 = kernel_object_new(kObjEvent),
                 *e3 = kernel_object_new(kObjEvent), *e4 = kernel_object_new(kObjEvent);
    Worker w1('1', 30), w2('2', 30), w3('3', 30), w4('4', 30);
    KernelObject *l1[] = {e1, e2}, *l2[] = {e3}, *l3[] = {e1};
    register_wait(w1.thread(), l1, 2);
    register_wait(w2.thread(), l2, 1);
    register_wait(w3.thread(), l3, 1); // registered but not asleep
    for (Worker *w : {&w1, &w2, &w4})
        w->post(Op::Wait, -1);
    ASSERT_TRUE(eventually([&] {
        return kernel_test_sleeping(w1.thread()) && kernel_test_sleeping(w2.thread()) &&
               kernel_test_sleeping(w4.thread());
    }));
    // A wake mask has one bit per thread at its table index, so index 2 gives 4.
    auto bit = [](Worker &w) { return 1u << w.thread()->index; };
    struct Row {
        KernelObject *object;
        uint32_t want;
    } rows[] = {{e1, bit(w1)}, {e2, bit(w1)}, {e3, bit(w2)}, {e4, 0}};
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        // e1 yields w1's bit without w3's, and e4, which is in no list, yields 0 although w4 is
        // asleep.
        for (const Row &r : rows)
            EXPECT_EQ(kernel_wake_mask(r.object), r.want);
    }
    kernel_object_signal(e1);
    // Once w1 has returned, the signal has had its effect, so w2 still sleeping means it was
    // passed over.
    ASSERT_TRUE(eventually([&] { return w1.idle(); }));
    EXPECT_EQ(w1.last_wait_result(), 1);
    EXPECT_TRUE(kernel_test_sleeping(w2.thread()));
    kernel_object_signal(e3);
    ASSERT_TRUE(eventually([&] { return w2.idle(); }));
    EXPECT_EQ(w2.last_wait_result(), 1);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_wait_unregister(w1.thread());
        EXPECT_EQ(kernel_wake_mask(e1), 0u) << "w3 is not asleep, w1 no longer registered";
    }
    // w4 has neither a list nor a deadline, so a stop request ends its wait. Left asleep, it would
    // block the join in its worker's destructor.
    kdtest::request_stop(w4.thread(), true);
    ASSERT_TRUE(eventually([&] { return w4.idle(); }));
    EXPECT_EQ(w4.last_wait_result(), 0);
}

TEST_F(KernelWait, CallersThatAreNoGuestThread) {
    // Written and read under the kernel lock. -1 means the wait has not returned yet, as its
    // answers are 0 or 1.
    int result = -1;
    std::thread host([&] {
        std::lock_guard<std::mutex> lock(kernel_lock());
        result = kernel_wait(-1);
    });
    // The host waiter has no list: any signal lets it re-test. Signal until it
    // has seen one (it may not be asleep yet when the first comes).
    KernelObject *e = kernel_object_new(kObjEvent);
    ASSERT_TRUE(eventually([&] {
        kernel_object_signal(e);
        std::lock_guard<std::mutex> lock(kernel_lock());
        return result != -1;
    }));
    host.join();
    EXPECT_EQ(result, 1);

    std::lock_guard<std::mutex> lock(kernel_lock());
    EXPECT_EQ(kernel_wait(kernel_time_ns() - 1), 0);
}

// A negative timeout gives -1, no deadline, and so does a sum above kMax. 1000 + (kMax - 1000) is
// exactly kMax and is kept, while one more nanosecond gives -1.
TEST(KernelWaitDeadline, SaturatesInsteadOfOverflowing) {
    struct Row {
        int64_t now, timeout, want;
    } rows[] = {
        {1000, -1, -1},
        {1000, -5, -1},
        {1000, 0, 1000},
        {1000, 500, 1500},
        {1000, kMax - 1000, kMax},
        {1000, kMax - 999, -1},
        {1000, kMax, -1},
        {0, kMax, kMax},
        {-50, kMax, kMax - 50},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kernel_deadline_from(r.now, r.timeout), r.want) << r.now << " + " << r.timeout;
    EXPECT_EQ(kernel_deadline_after(kMax), -1);
    EXPECT_EQ(kernel_deadline_after(-1), -1);
    // The deadline is based on a clock reading taken inside the call, so readings before and after
    // it bound the result.
    int64_t before = kernel_time_ns();
    int64_t d = kernel_deadline_after(1000000000);
    EXPECT_GE(d, before + 1000000000);
    EXPECT_LE(d, kernel_time_ns() + 1000000000);
}

} // namespace
