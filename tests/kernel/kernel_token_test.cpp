// The run token's rules, driven by host threads bound to guest-thread records.
// Each schedule is a list of steps the test causes; after each one the order
// log (in guest memory) must read as the row says.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/kernel_run.h"
#include "kernel_workers.h"

namespace {

using kdtest::eventually;
using kdtest::Op;
using kdtest::order_log;
using kdtest::Worker;

// who: a worker's tag, or 'P' start a pause (on its own thread), 'p' the
// pause must have answered 0, 'R' resume, 'S' request a stop of worker `arg`.
struct Step {
    char who;
    // Ignored for 'P', 'p', 'R' and 'S'; their rows carry Op::Take as filler.
    Op op;
    // The change in run depth for Op::Depth, or the tag of the worker to stop for 'S'.
    int64_t arg;
    // The whole log expected so far, not just what this step adds.
    const char *log;
};

struct Schedule {
    const char *name;
    // A smaller number is more urgent.
    std::vector<std::pair<char, int>> threads; // tag, priority
    std::vector<Step> steps;
    const char *final_log; // after every worker has left the token
};

// A tag is logged when its worker gets the token and again when it keeps it through a yield. In
// the first row A takes ("A"), B waits, A yields twice and keeps it ("AAA"), and A's leave lets B
// in ("AAAB"). In the second row B is more urgent, so A's first yield hands the token over ("AB")
// and A's own entry comes once B leaves ("ABA").
const Schedule kSchedules[] = {
    {"equal priorities never displace each other",
     {{'A', 30}, {'B', 30}},
     {{'A', Op::Take, 0, "A"},
      {'B', Op::Take, 0, "A"},
      {'A', Op::Yield, 0, "AA"},
      {'A', Op::Yield, 0, "AAA"},
      {'A', Op::Leave, 0, "AAAB"}},
     "AAAB"},
    {"a more urgent thread gets the token at the holder's next boundary",
     {{'A', 48}, {'B', 16}},
     {{'A', Op::Take, 0, "A"},
      {'B', Op::Take, 0, "A"},
      {'A', Op::Yield, 0, "AB"},
      {'B', Op::Leave, 0, "ABA"}},
     "ABA"},
    {"the most urgent of the ready threads goes next",
     {{'A', 16}, {'B', 48}, {'C', 30}},
     {{'A', Op::Take, 0, "A"},
      {'B', Op::Take, 0, "A"},
      {'C', Op::Take, 0, "A"},
      {'A', Op::Leave, 0, "AC"},
      {'C', Op::Leave, 0, "ACB"}},
     "ACB"},
    {"a less urgent thread waits behind a more urgent ready one with no holder",
     {{'A', 16}, {'B', 48}},
     {{'P', Op::Take, 0, ""},
      {'p', Op::Take, 0, ""},
      {'A', Op::Take, 0, ""},  // held back by the pause
      {'B', Op::Depth, 2, ""}, // a nested run: the pause does not hold it
      {'B', Op::Take, 0, ""},  // but A is ready and more urgent
      {'R', Op::Take, 0, "A"},
      {'A', Op::Leave, 0, "AB"}},
     "AB"},
    {"a stopped thread leaves the take and lets a less urgent one in",
     {{'A', 16}, {'B', 48}},
     {{'P', Op::Take, 0, ""},
      {'p', Op::Take, 0, ""},
      {'A', Op::Take, 0, ""},
      {'B', Op::Depth, 2, ""},
      {'B', Op::Take, 0, ""},
      {'S', Op::Take, 'A', "B"}},
     "B"},
    {"a nested run keeps the token through a pause, a depth-1 one gives it up",
     {{'A', 48}},
     {{'A', Op::Depth, 2, ""},
      {'A', Op::Take, 0, "A"},
      {'P', Op::Take, 0, "A"},
      {'A', Op::Yield, 0, "AA"},
      {'A', Op::Depth, -1, "AA"},
      {'A', Op::Yield, 0, "AA"},
      {'p', Op::Take, 0, "AA"},
      {'R', Op::Take, 0, "AAA"}},
     "AAA"},
    {"after a pause the more urgent waiter goes first",
     {{'A', 48}, {'B', 16}},
     {{'A', Op::Depth, 1, ""},
      {'A', Op::Take, 0, "A"},
      {'P', Op::Take, 0, "A"},
      {'A', Op::Yield, 0, "A"},
      {'p', Op::Take, 0, "A"},
      {'B', Op::Take, 0, "A"},
      {'R', Op::Take, 0, "AB"},
      {'B', Op::Leave, 0, "ABA"}},
     "ABA"},
};

struct KernelToken : testing::Test {
    void SetUp() override { kdtest::kernel_fresh(); }
    void TearDown() override { kernel_test_reset(); }
};

// A step is checked only after the workers have come to rest, so the log does not depend on how
// the host schedules its threads.
TEST_F(KernelToken, Schedules) {
    for (const Schedule &row : kSchedules) {
        SCOPED_TRACE(row.name);
        // Each row needs an empty log and a kernel that is neither paused nor stopped.
        kdtest::kernel_fresh();
        std::map<char, std::unique_ptr<Worker>> w;
        for (auto [tag, prio] : row.threads)
            w[tag] = std::make_unique<Worker>(tag, prio);
        // A settled worker may still be waiting for the token, as B is in the first row's second
        // step. The idle check at the end is stricter and wants its work done.
        auto all_settled = [&] {
            for (auto &[tag, worker] : w)
                if (!worker->settled())
                    return false;
            return true;
        };
        std::thread pauser;
        // Neither of the pause's answers, 0 and -1, so an unset result cannot pass.
        int pause_result = -100;
        for (size_t i = 0; i < row.steps.size(); i++) {
            const Step &s = row.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.who) {
            case 'P':
                // The pause blocks until it is reached, which may need later steps of the same
                // schedule, so it runs on its own thread.
                pauser = std::thread([&] { pause_result = kernel_pause_guest(20000); });
                // The next step must find the pause already requested, or the schedule's order
                // would be left to chance.
                ASSERT_TRUE(eventually([] { return kernel_guest_paused(); }));
                break;
            case 'p':
                // The join also makes it correct to read pause_result, which the other thread
                // wrote.
                pauser.join();
                EXPECT_EQ(pause_result, 0);
                break;
            case 'R':
                kernel_resume_guest();
                break;
            case 'S':
                kdtest::request_stop(w[static_cast<char>(s.arg)]->thread(), true);
                break;
            default:
                w[s.who]->post(s.op, s.arg);
            }
            size_t want = std::strlen(s.log);
            // The wait asks for enough letters and a quiet state, not for an equal log. A letter
            // too many then shows up in the comparison below instead of as a timeout.
            ASSERT_TRUE(eventually([&] { return order_log().size() >= want && all_settled(); }))
                << order_log();
            EXPECT_EQ(order_log(), s.log);
        }
        // A schedule that failed to take its 'p' step would still own a running thread, and
        // destroying a joinable std::thread ends the program. Resuming first helps a waiting pause
        // to end.
        if (pauser.joinable()) {
            kernel_resume_guest();
            pauser.join();
        }
        // The pause outlives the thread that asked for it. The stopped-thread schedule, for one,
        // ends with it still in force.
        kernel_resume_guest();
        for (auto &[tag, worker] : w) {
            // A stopped worker could not finish its work, so the stop is lifted before the leave
            // is posted. In the stopped-thread schedule the final log stays "B", so lifting A's
            // stop brings A no new turn.
            kdtest::request_stop(worker->thread(), false);
            worker->post(Op::Leave);
        }
        ASSERT_TRUE(eventually([&] {
            for (auto &[tag, worker] : w)
                if (!worker->idle())
                    return false;
            return true;
        })) << order_log();
        EXPECT_EQ(order_log(), row.final_log);
        // The workers are destroyed before the next row sets up a fresh kernel.
        w.clear();
    }
}

// Asking for the token cuts the holder's slice short only if the asker is strictly more urgent: 16
// against 48 does it, 48 against 48 and 48 against 16 do not.
TEST_F(KernelToken, AMoreUrgentTakerEndsTheHoldersSliceAtOnce) {
    struct Row {
        int holder, taker;
        uint32_t request;
    } rows[] = {{48, 16, 1}, {48, 48, 0}, {16, 48, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.holder) + " held, " + std::to_string(r.taker) + " takes");
        kdtest::kernel_fresh();
        Worker a('A', r.holder), b('B', r.taker);
        a.post(Op::Take);
        ASSERT_TRUE(eventually([&] { return a.idle(); }));
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            // Any non-zero budget would do. It is set while A is idle with the token, so a later 0
            // can come only from B's request.
            a.thread()->ctx.budget = 268111;
        }
        b.post(Op::Take);
        // Once B sleeps in its take, its request has already been made, and the fields below are
        // final.
        ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(b.thread()); }));
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            EXPECT_EQ(a.thread()->yield_request.load(), r.request);
            EXPECT_EQ(a.thread()->ctx.budget, r.request ? 0u : 268111u);
            EXPECT_EQ(kernel_token_holder(), a.thread());
            EXPECT_EQ(b.thread()->ready.load(), 1u);
        }
        a.post(Op::Leave);
        // B may still be waiting when this is posted. Its leave is handled after its take has gone
        // through.
        b.post(Op::Leave);
        ASSERT_TRUE(eventually([&] { return a.idle() && b.idle(); }));
    }
}

// A holds the token throughout, so a call that wrongly acted on the holder instead of the caller
// would show up in the checks below.
TEST_F(KernelToken, HostThreadsThatAreNoGuestThreadGetNothing) {
    Worker a('A', 30);
    a.post(Op::Take);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    // This test's own thread is no guest thread.
    EXPECT_EQ(kernel_current_thread(), nullptr);
    EXPECT_EQ(kernel_current_thread_index(), -1);
    EXPECT_EQ(kernel_yield_current(), 0);
    EXPECT_FALSE(kernel_stop_requested());
    EXPECT_FALSE(kernel_take_yield_request());
    // The 5 must not land on A, whose depth is checked to be 0 further down.
    kernel_run_depth_add(5);
    kernel_token_leave("nothing");
    kernel_token_reenter();
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        // The deadline has already passed, so this wait has no reason to sleep. It is called with
        // the kernel lock held.
        EXPECT_EQ(kernel_wait(kernel_time_ns() - 1), 0);
        EXPECT_EQ(kernel_token_holder(), a.thread()) << "nothing of the above moves the token";
        EXPECT_EQ(a.thread()->run_depth.load(), 0);
    }
    EXPECT_EQ(kernel_running_thread(), a.thread());
    a.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    EXPECT_EQ(kernel_running_thread(), nullptr);
}

// A pause needs two things: no holder, and no nested run still open. Here the first holds from the
// start, so the timeout comes from the run depth alone.
TEST_F(KernelToken, PauseTimesOutWhileANestedRunGoesOn) {
    Worker a('A', 30);
    a.post(Op::Depth, 2);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    // No holder, but a nested run has not ended: the pause cannot be reached.
    EXPECT_EQ(kernel_pause_guest(10), -1);
    EXPECT_FALSE(kernel_guest_paused());
    // Takes the depth from 2 back to 0, after which the same 10 ms pause succeeds.
    a.post(Op::Depth, -2);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    EXPECT_EQ(kernel_pause_guest(10), 0);
    EXPECT_TRUE(kernel_guest_paused());
    kernel_resume_guest();
    EXPECT_FALSE(kernel_guest_paused());
}

// The token goes from A to B and back, giving the log ABA, while A's activity text follows the
// time it spends outside.
TEST_F(KernelToken, LeaveStoresTheActivityAndReenterClearsIt) {
    Worker a('A', 30), b('B', 30);
    a.post(Op::Take);
    ASSERT_TRUE(eventually([&] { return a.idle(); })) << "A holds the token before B asks";
    b.post(Op::Take);
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(b.thread()); }));
    a.post(Op::Leave);
    // B becoming idle means that its pending take was granted by A's leave.
    ASSERT_TRUE(eventually([&] { return a.idle() && b.idle(); }));
    EXPECT_STREQ(a.thread()->activity_text.load(), "in a test's host work");
    EXPECT_EQ(kernel_token_holder(), b.thread());
    a.post(Op::Reenter);
    // A sleeps in its re-entry because B, of equal priority, keeps the token until it leaves.
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(a.thread()); }));
    EXPECT_EQ(a.thread()->activity_text.load(), nullptr) << "cleared before the take";
    b.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    EXPECT_EQ(kernel_token_holder(), a.thread());
    EXPECT_EQ(order_log(), "ABA");
    a.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
}

// The park comes before the take, so a stopped thread neither holds the token nor queues for it.
// Lifting the stop lets the same re-entry go on, without a new post.
TEST_F(KernelToken, ReenterParksWhileAStopIsRequested) {
    Worker a('A', 30);
    a.post(Op::Take);
    a.post(Op::Leave);
    // Both operations must be over before the stop is requested, so that it is the re-entry that
    // meets it.
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    kdtest::request_stop(a.thread(), true);
    a.post(Op::Reenter);
    ASSERT_TRUE(eventually([&] { return kernel_test_parked(a.thread()); }));
    EXPECT_EQ(kernel_test_stopped_count(), 1);
    EXPECT_EQ(kernel_token_holder(), nullptr) << "no token while stopped";
    kdtest::request_stop(a.thread(), false);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    EXPECT_FALSE(kernel_test_parked(a.thread()));
    EXPECT_EQ(kernel_token_holder(), a.thread());
    // One letter for the first take and one for the re-entry; the time in the park adds none.
    EXPECT_EQ(order_log(), "AA");
    a.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
}

// A wait is counted when it ends, under the class of the thread that held the token when it began.
// "Lower" means less urgent, which is the larger number.
TEST_F(KernelToken, TokenWaitsAreCountedByWhatHeldTheToken) {
    Worker a('A', 48), b('B', 16), c('C', 16);
    a.post(Op::Take);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
    // Clears what A's own take may have counted, so that the figures below start from zero.
    kernel_token_wait_stats_take();
    b.post(Op::Take); // behind a less urgent holder
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(b.thread()); }));
    // The yield hands the token to B and leaves A waiting for it again. That wait lasts until C
    // leaves, after the counters have been read.
    a.post(Op::Yield);
    ASSERT_TRUE(eventually([&] { return b.idle(); }));
    c.post(Op::Take); // behind an equal one
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(c.thread()); }));
    // A and C are both waiting now, and C at 16 goes before A at 48.
    b.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return c.idle(); }));
    TokenWaitStats st = kernel_token_wait_stats_take();
    EXPECT_EQ(st.behind_lower_count, 1u) << "B behind A";
    EXPECT_EQ(st.other_count, 1u) << "C behind the equal B; A's wait has not ended yet";
    EXPECT_GE(st.behind_lower_ns, 0);
    st = kernel_token_wait_stats_take();
    EXPECT_EQ(st.behind_lower_count + st.other_count, 0u) << "taking the counters resets them";
    c.post(Op::Leave);
    // A becomes idle here because its yield finally gets the token back.
    ASSERT_TRUE(eventually([&] { return c.idle() && a.idle(); }));
    a.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return a.idle(); }));
}

} // namespace
