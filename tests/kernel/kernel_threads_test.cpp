// Guest threads on the fixture program: the run loop against the token, the
// pause with a spinning holder and with one blocked in a hook, stop and exit
// requests, the main thread and the kernel's start.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kernel/kernel.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_objects.h"
#include "kernel_workers.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "native/hooks.h"
#include "support/guest_program.h"

namespace {

using kdtest::eventually;
using kdtest::guest_symbol;
using kdtest::Op;
using kdtest::order_log;
using kdtest::Worker;

// The tests' own threads start with this stack pointer, which keeps the 8-byte alignment the ARM
// calling standard asks for. The main thread gets its own from guest_main_start.
constexpr uint32_t kStackTop = 0x0FFF0000;

// Tests watch and steer running guest code through labelled words in guest memory. The spin
// program raises spin_count as it goes and returns once spin_stop is set.
uint32_t word(const char *label) { return guest_read32(nullptr, guest_symbol(label)); }
void set_word(const char *label, uint32_t v) { guest_write32(nullptr, guest_symbol(label), v); }

// A thread record that starts at `entry` the way svc CreateThread sets one up.
GuestThread *guest_thread_at(uint32_t entry, int priority) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    GuestThread *t = kernel_thread_new();
    t->priority.store(priority);
    // The context is initialised first and the thread pointer, stack and return address are filled
    // in afterwards, so the init cannot overwrite them.
    native_context_init(&t->ctx, entry);
    t->ctx.tpidruro = thread_local_address(t->index);
    t->ctx.r[13] = kStackTop;
    // An entry function that returns jumps to this address, which the run loop takes as the end of
    // the thread's guest code.
    t->ctx.r[14] = KD_RETURN_TO_HOST;
    return t;
}

// Meant for polling. It takes the kernel lock itself, so calling it with that lock held would
// deadlock.
bool finished(GuestThread *t) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return t->finished.load() != 0;
}

// A hook that holds its thread until the test opens it; optionally leaving
// the token around the wait, as a service's blocking host work does.
struct Gate {
    // The gate has its own mutex, so a hook blocked here does not hold the kernel lock and the
    // test can still inspect the kernel.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    bool leave = false;
};
// A hook receives nothing but the guest context, so the gate has to reach it through a global.
// Tests set it before they spawn the thread.
Gate *g_gate = nullptr;

void gate_hook(GuestContext *) {
    Gate &g = *g_gate;
    // The token is given up before `entered` is published. A test that has seen `entered` may
    // therefore expect the token to be free.
    if (g.leave)
        kernel_token_leave("in the test's hook");
    {
        std::unique_lock<std::mutex> l(g.m);
        g.entered = true;
        g.cv.notify_all();
        // The predicate covers a gate opened before the wait began as well as a spurious wake-up.
        g.cv.wait(l, [&] { return g.open; });
    }
    // Re-entry can block for a long time, so it happens after the gate's mutex has been released.
    if (g.leave)
        kernel_token_reenter();
}

void gate_open(Gate &g) {
    std::lock_guard<std::mutex> l(g.m);
    g.open = true;
    g.cv.notify_all();
}

bool gate_entered(Gate &g) {
    std::lock_guard<std::mutex> l(g.m);
    return g.entered;
}

struct KernelThreads : testing::Test {
    void SetUp() override {
        auto load = kdtest::load_fixture_program("ok");
        ASSERT_EQ(load.status, 0) << load.err;
        kdtest::kernel_fresh();
    }
    void TearDown() override {
        // A test that failed halfway may have left the guest paused, so the pause is lifted before
        // the hooks and the kernel are reset.
        kernel_resume_guest();
        hook_table_test_reset();
        kernel_test_reset();
        g_gate = nullptr;
    }
};

// The order log gains a worker's tag each time it gets the token. L takes it, H asks while L has
// not yet begun its slice, and L's run then starts with the yield request already set. After one
// function H gets the token, and L finishes when H leaves, which gives LHL.
TEST_F(KernelThreads, ASliceBegunWithAYieldRequestRunsOneFunction) {
    // A smaller number is more urgent, so H at 16 outranks L at 48.
    Worker low('L', 48), high('H', 16);
    GuestThread *l = low.thread();
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        native_context_init(&l->ctx, guest_symbol("chain0"));
        l->ctx.r[1] = 1000; // many rounds of the ring of eight
        l->ctx.r[13] = kStackTop;
        l->ctx.r[14] = KD_RETURN_TO_HOST;
    }
    low.post(Op::Take);
    ASSERT_TRUE(eventually([&] { return low.idle(); }));
    high.post(Op::Take); // becomes ready: the holder's yield request is set
    // The slice may start only once H is asleep in its take, because by then the yield request is
    // known to be set.
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(high.thread()); }));
    low.post(Op::Run);
    ASSERT_TRUE(eventually([&] { return high.idle(); }));
    EXPECT_EQ(order_log(), "LH");
    EXPECT_EQ(l->ctx.r[0], 1u) << "exactly one native function ran before the token was offered";
    EXPECT_EQ(l->ctx.r[15], guest_symbol("chain1"));
    // L is waiting for the token here, so its registers can be edited. Without this the 1000
    // rounds would go on; with 0 the current round just completes, and the one function already
    // run plus seven more make r0 8.
    l->ctx.r[1] = 0; // the ring ends at its next round's end
    high.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return low.idle(); }));
    EXPECT_EQ(order_log(), "LHL");
    EXPECT_EQ(l->ctx.r[15], KD_RETURN_TO_HOST);
    EXPECT_EQ(l->ctx.r[0], 8u) << "a fresh slice with a full budget ran the rest";
    low.post(Op::Leave);
    ASSERT_TRUE(eventually([&] { return low.idle(); }));
}

// guest_thread_run has two answers: 0 when an exit request ends it, 1 when the guest code returns
// to the host. A stop alone gives no answer; it parks the thread inside the call.
TEST_F(KernelThreads, GuestThreadRunParksOnAStopAndEndsOnAnExit) {
    struct Row {
        const char *name;
        bool keep_stop; // exit asked for with the stop still on, or the stop lifted
    } rows[] = {{"exit while stopped", true}, {"exit with the stop lifted", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kernel_test_reset();
        // Guest memory is not reloaded between rows. An old spin_count would satisfy the first
        // wait before the new thread had run at all.
        set_word("spin_stop", 0);
        set_word("spin_count", 0);
        GuestThread *t = guest_thread_at(guest_symbol("spin"), 30);
        int result = -1;
        // The host thread must bind itself to the record before running it, as the kernel finds
        // the current guest thread through that binding.
        std::thread host([&] {
            kernel_test_bind_current(t);
            result = guest_thread_run(t);
        });
        ASSERT_TRUE(eventually([] { return word("spin_count") > 0; }));
        kdtest::request_stop(t, true);
        ASSERT_TRUE(eventually([&] { return kernel_test_parked(t); }));
        EXPECT_EQ(kernel_test_stopped_count(), 1);
        // The thread is parked, so this count stands still. A larger value later proves that guest
        // code ran again.
        uint32_t at_stop = word("spin_count");
        kdtest::request_stop(t, false);
        ASSERT_TRUE(eventually([&] { return word("spin_count") > at_stop; }))
            << "lifting the stop lets the thread run on";
        EXPECT_FALSE(kernel_test_parked(t));
        kdtest::request_stop(t, true);
        ASSERT_TRUE(eventually([&] { return kernel_test_parked(t); }));
        // The counter adds up parks since the reset and is not the number of threads parked now:
        // one thread parked twice gives 2.
        EXPECT_EQ(kernel_test_stopped_count(), 2);
        // The last argument asks for an exit. With keep_stop the stop stays on, so the exit
        // request has to get the thread out of its park by itself.
        kdtest::request_stop(t, r.keep_stop, true);
        // `result` is a plain int written by the other thread, and the join is what makes reading
        // it correct.
        host.join();
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(kernel_test_parked(t));
        EXPECT_FALSE(finished(t)) << "a thread ended for a load has not finished";
    }

    // Guest code that returns to the host address answers 1.
    kernel_test_reset();
    GuestThread *t = guest_thread_at(guest_symbol("chain0"), 30);
    int result = -1;
    std::thread host([&] {
        kernel_test_bind_current(t);
        result = guest_thread_run(t);
    });
    host.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(t->ctx.r[0], 8u);
}

// The spinning code never gives up the token by itself, so the pause depends on the run loop
// noticing the request between guest functions.
TEST_F(KernelThreads, PauseReachesASpinningHolderAtItsNextBoundary) {
    GuestThread *t = guest_thread_at(guest_symbol("spin"), 30);
    ASSERT_TRUE(kernel_thread_spawn(t));
    ASSERT_TRUE(eventually([] { return word("spin_count") > 0; }));
    EXPECT_EQ(kernel_pause_guest(1000), 0);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        EXPECT_EQ(kernel_token_holder(), nullptr);
    }
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(t); })) << "waits for its turn";
    EXPECT_EQ(t->ready.load(), 1u);
    // The guest is paused, so the count is stable and serves as the baseline for the check after
    // the resume.
    uint32_t paused_at = word("spin_count");
    kernel_resume_guest();
    ASSERT_TRUE(eventually([&] { return word("spin_count") > paused_at; }));

    // A thread whose entry returns is finished; a wait on its object is satisfied.
    EXPECT_FALSE(kernel_object_ready(t->thread_object, nullptr));
    set_word("spin_stop", 1);
    ASSERT_TRUE(eventually([&] { return finished(t); }));
    // The lock is taken only after the polling has ended, because finished() locks it too.
    std::lock_guard<std::mutex> lock(kernel_lock());
    EXPECT_TRUE(kernel_object_ready(t->thread_object, nullptr));
    EXPECT_EQ(kernel_token_holder(), nullptr) << "a finished thread gives the token back";
}

// This gate does not leave the token, so its holder sits in host code and reaches no boundary. The
// pause has to run its full 50 ms, answer -1 and undo itself, after which the guest goes on
// without a resume.
TEST_F(KernelThreads, PauseGivesUpOnAHolderBlockedInAHook) {
    Gate gate;
    g_gate = &gate;
    ASSERT_EQ(hook_add(guest_symbol("hooked"), gate_hook), 1);
    GuestThread *t = guest_thread_at(guest_symbol("hooked"), 30);
    ASSERT_TRUE(kernel_thread_spawn(t));
    ASSERT_TRUE(eventually([&] { return gate_entered(gate); }));
    int64_t start = mono_now_ns();
    EXPECT_EQ(kernel_pause_guest(50), -1);
    // The limit is in milliseconds and the clock in nanoseconds, so 50 becomes 50,000,000.
    EXPECT_GE(mono_now_ns() - start, 50 * 1000000LL);
    EXPECT_FALSE(kernel_guest_paused()) << "a failed pause is lifted";
    gate_open(gate);
    // The gate is a local of this test, so the hook has to be done with it before the test
    // returns.
    ASSERT_TRUE(eventually([&] { return finished(t); }));
    EXPECT_EQ(t->ctx.r[0], 1u) << "the hooked function ran once, after its hook";
}

// With the token left, a blocked hook no longer stands in the way of a pause. The pause or stop is
// requested while the gate is shut, so that it is already in force when the hook re-enters.
TEST_F(KernelThreads, LeavingTheTokenInAHook) {
    struct Row {
        const char *name;
        bool pause; // pause while the hook is out, else request a stop
    } rows[] = {{"a pause is reached at once and holds the re-entry", true},
                {"a stop parks the re-entry until it is lifted", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kernel_test_reset();
        // Both rows hook the same function, so the first row's hook must be gone before the next
        // one is added.
        hook_table_test_reset();
        Gate gate;
        gate.leave = true;
        g_gate = &gate;
        ASSERT_EQ(hook_add(guest_symbol("hooked"), gate_hook), 1);
        GuestThread *t = guest_thread_at(guest_symbol("hooked"), 30);
        ASSERT_TRUE(kernel_thread_spawn(t));
        ASSERT_TRUE(eventually([&] { return gate_entered(gate); }));
        EXPECT_STREQ(t->activity_text.load(), "in the test's hook");
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            EXPECT_EQ(kernel_token_holder(), nullptr);
        }
        if (r.pause) {
            // The gate is still shut, yet the pause is reached, because nobody holds the token.
            EXPECT_EQ(kernel_pause_guest(1000), 0);
            gate_open(gate);
            ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(t); }));
            EXPECT_EQ(t->ready.load(), 1u) << "re-entry waits in the take while paused";
            EXPECT_FALSE(finished(t));
            kernel_resume_guest();
        } else {
            kdtest::request_stop(t, true);
            gate_open(gate);
            ASSERT_TRUE(eventually([&] { return kernel_test_parked(t); }));
            EXPECT_EQ(kernel_test_stopped_count(), 1);
            // The activity text is cleared before the thread parks, not when it finally gets the
            // token back.
            EXPECT_EQ(t->activity_text.load(), nullptr);
            {
                std::lock_guard<std::mutex> lock(kernel_lock());
                EXPECT_EQ(kernel_token_holder(), nullptr) << "the context stays untouched";
            }
            EXPECT_FALSE(finished(t));
            kdtest::request_stop(t, false);
        }
        ASSERT_TRUE(eventually([&] { return finished(t); }));
        EXPECT_EQ(t->ctx.r[0], 1u);
    }
}

TEST_F(KernelThreads, MainThreadStartsAndReturns) {
    // The priority must be set before the start call that uses it. It is a global that the kernel
    // reset in TearDown is not relied on to restore, so the test puts 48 back at the end.
    g_game_start.main_thread_priority = 37;
    // The result points to a flag that becomes non-zero once the entry function has returned.
    const std::atomic<int> *returned = guest_main_start(guest_symbol("chain0"));
    ASSERT_TRUE(eventually([&] { return returned->load() != 0; }));
    std::lock_guard<std::mutex> lock(kernel_lock());
    GuestThread *t = kernel_thread_at(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->priority.load(), 37);
    EXPECT_EQ(t->ctx.tpidruro, 0x1FF82000u);
    EXPECT_EQ(t->ctx.r[13], 0x10000000u);
    EXPECT_EQ(t->ctx.r[14], 0xFFFFFFF0u);
    EXPECT_EQ(t->ctx.r[0], 8u);
    EXPECT_EQ(t->finished.load(), 0u) << "the main thread is not marked finished";
    // This differs from a spawned thread, which is marked finished and gives the token back when
    // its entry returns.
    EXPECT_EQ(kernel_token_holder(), t) << "and keeps the token";
    EXPECT_EQ(kernel_handle_get(t->handle), t->thread_object);
    EXPECT_EQ(t->thread_object->thread, t);
    g_game_start.main_thread_priority = 48;
}

// The trace switch goes by whether the variable is set and not by its value, so "0" turns tracing
// on as well.
TEST_F(KernelThreads, KernelInitStartsTheClockAndReadsTheTraceSwitch) {
    struct Row {
        const char *value; // TRV_TRACE, null: unset
        bool trace;
    } rows[] = {{nullptr, false}, {"", true}, {"0", true}, {"1", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        env_switch_test_override("TRV_TRACE", r.value);
        kernel_clock_set_base_ns(0);
        // The clock base and this marker are put back for each row, so the checks see the work of
        // this kernel_init call and not leftovers of the row before.
        guest_write32(nullptr, 0x1FF80040, 0xDEADBEEF);
        kernel_init();
        int64_t t = kernel_time_ns();
        EXPECT_GE(t, 0);
        EXPECT_LT(t, 1000000000LL) << "kernel time counts from the start";
        EXPECT_EQ(kernel_trace_on(), r.trace);
        EXPECT_NE(guest_read32(nullptr, 0x1FF80040), 0xDEADBEEFu) << "the configuration page is written";
    }
    // The override is not part of the kernel's state and would otherwise carry over into later
    // tests.
    env_switch_test_clear();
}

// A finished thread keeps its place, so marking all of them finished frees nothing. "32 made" must
// come out before the error, which shows that the limit hits the 33rd record and not an earlier
// one.
TEST(KernelThreadsDeath, TooManyThreadsFinishedOnesIncluded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel_test_reset();
            std::lock_guard<std::mutex> lock(kernel_lock());
            for (int i = 0; i < kMaxGuestThreads; i++)
                kernel_thread_new()->finished.store(1);
            std::fputs("32 made\n", stderr);
            kernel_thread_new();
        },
        "32 made\nkernel: too many threads");
}

TEST(KernelThreadsDeath, ARefusedHostThreadIsReportedAndTheRecordKept) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit starves the sanitizer's own mappings";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto refused = [] {
        kernel_test_reset();
        GuestThread *t;
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            // This first record takes index 0, so `t` becomes index 1, the k1 that the expected
            // message names.
            kernel_thread_new();
            t = kernel_thread_new();
        }
        // Room for small allocations, none for a 64 MiB stack.
        unsigned long pages = 0;
        // The first field of statm is the total size of the process in pages, which is what
        // RLIMIT_AS limits.
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        // The limit is the current size plus 16 MiB (16 << 20 bytes), so mapping a 64 MiB stack
        // must fail.
        rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        bool started = kernel_thread_spawn(t);
        bool kept;
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            kept = kernel_thread_at(1) == t;
        }
        // Leaves at once, without destructors or exit handlers that might need memory. The code is
        // 0 only if the spawn was refused and the record is still in its place.
        std::_Exit(!started && kept ? 0 : 1);
    };
    EXPECT_EXIT(refused(), testing::ExitedWithCode(0), "kernel: failed to start the host thread of k1 \\(.+\\)");
}

} // namespace
