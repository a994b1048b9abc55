// The second game's enqueue hook: installed only over the game's own routine,
// it copies each list as queued, and waits for room in a full queue.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gsp_support.h"
#include "gpu/gx.h"
#include "kernel/kernel_clock.h"

namespace {

using kdtest::GxDriver;
using kdtest::Seen;
using kdtest::eventually;

constexpr uint32_t kRoutine = 0x1AE170;
// The words a test places so that the installer recognises the routine. The addresses are not
// contiguous: 0x1AE17C and 0x1AE180 are left out, and the tests leave those two as they are. The
// first test shows that a change in one listed word is enough to refuse the hook.
const std::pair<uint32_t, uint32_t> kRoutineWords[] = {
    {0x1AE170, 0xE92D47F0}, {0x1AE174, 0xE5903000}, {0x1AE178, 0xE3530000},
    {0x1AE184, 0xE5D32001}, {0x1AE188, 0xE352000F},
};
constexpr uint32_t kQueuePointer = 0x06000000; // the word r0 points at
constexpr uint32_t kCommandAt = 0x06000100;    // the command r1 points at
constexpr uint32_t kListAt = 0x06100000;
const char kNoFastPath[] =
    "gsp: no GX enqueue fast path for this program (it is Kaeda Descent'): command lists run from guest memory\n";

// The calling thread's voluntary context switches: every sleep is one.
long voluntary_switches() {
    // RUSAGE_THREAD counts the calling thread alone, so the sleeps of a watcher thread running
    // beside the hook do not add to the figure.
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

void put32(uint32_t address, uint32_t v) { std::memcpy(guest_base + address, &v, 4); }

void put_routine() {
    for (auto [a, w] : kRoutineWords)
        put32(a, w);
}

struct GxEnqueueHook : kdtest::GspTest {
    // Clears the words again, so that a later test in the same process does not find the routine
    // unless it calls put_routine itself.
    void TearDown() override {
        for (auto [a, w] : kRoutineWords)
            put32(a, 0);
        kdtest::GspTest::TearDown();
    }
    // Runs the hook the way the run loop does, before the routine's block.
    void call_hook(uint32_t queue_pointer, uint32_t command) {
        GuestContext ctx{};
        ctx.r[0] = queue_pointer;
        ctx.r[1] = command;
        ctx.r[15] = kRoutine;
        // A failed ASSERT here ends this helper but not the test that called it, so each test
        // still checks the hook's effects for itself.
        ASSERT_TRUE(hook_run_fast(&ctx));
    }
    // Takes s.mutex, which is not recursive, so a caller must not already hold it.
    int snapshots() {
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> g(s.mutex);
        return s.snapshot_count;
    }
};

TEST_F(GxEnqueueHook, InstalledOnlyOverTheGamesRoutine) {
    put_routine();
    testing::internal::CaptureStderr();
    gx_install_enqueue_hook();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_hooks.fast_pc.load(), kRoutine);
    EXPECT_NE(g_hooks.fast_fn.load(), nullptr);
    for (auto [a, w] : kRoutineWords) {
        SCOPED_TRACE(a);
        // Without the reset, fast_pc would still hold kRoutine from the install above. put_routine
        // then repairs the word changed in the pass before, so exactly one word is wrong in each
        // pass.
        hook_table_test_reset();
        put_routine();
        // Flips a single bit: 0xE92D47F0 becomes 0xE92D46F0.
        put32(a, w ^ 0x100);
        testing::internal::CaptureStderr();
        gx_install_enqueue_hook();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoFastPath);
        EXPECT_EQ(g_hooks.fast_pc.load(), kNoFastHook);
    }
}

TEST_F(GxEnqueueHook, AListRunsAsItWasQueued) {
    // copy_kept and runs_copy differ in the third row: a copy of the list at kListAt is waiting,
    // but the queued command names kListAt + 0x40, so that copy must not be used. In the last row
    // 0xFFFFFF00 + 0x200 is 0x100000100, which no longer fits in 32 bits.
    struct Row {
        const char *what;
        const char *no_snapshot;
        uint32_t queue_delta;  // the queue's address from the block (0x800: thread 0's)
        bool zero_pointer;     // r0's word is 0
        uint32_t list_address, list_size;
        uint32_t queued_address; // what the routine then queues
        bool copy_kept;        // a snapshot waits after the hook
        bool runs_copy;        // the list ran from the copy
    } rows[] = {
        {"as queued", nullptr, 0x800, false, kListAt, 0x40, kListAt, true, true},
        {"TRV_GX_NO_SNAPSHOT", "1", 0x800, false, kListAt, 0x40, kListAt, false, false},
        {"the routine queued another list", nullptr, 0x800, false, kListAt, 0x40, kListAt + 0x40, true, false},
        {"r0 names no queue", nullptr, 0x800, true, kListAt, 0x40, kListAt, false, false},
        {"a queue below the block's queues", nullptr, 0x600, false, kListAt, 0x40, kListAt, false, false},
        {"a thread index above 3", nullptr, 0x1000, false, kListAt, 0x40, kListAt, false, false},
        {"larger than a list can be", nullptr, 0x800, false, kListAt, 0xFFFFFFFC, kListAt, false, false},
        {"a range past 2^32", nullptr, 0x800, false, 0xFFFFFF00, 0x200, 0xFFFFFF00, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The counts checked below are absolute (one command seen, no snapshot left), so a row
        // must inherit nothing from the row before it.
        kdtest::gsp_fresh();
        env_switch_test_override("TRV_GX_NO_SNAPSHOT", r.no_snapshot);
        put_routine();
        gx_install_enqueue_hook();
        GxDriver game;
        game.bind();
        game.start();
        kdtest::observe_commands();
        std::vector<uint32_t> queued = {0x11110000, 0x22220000, 0x33330000, 0x44440000};
        if (r.list_address == kListAt)
            std::memcpy(guest_base + kListAt, queued.data(), 16);
        // There is one more step between r0 and the queue: r0 holds the address of this word, and
        // the word holds the queue's address.
        put32(kQueuePointer, r.zero_pointer ? 0 : game.block_address + r.queue_delta);
        GxCommand cmd = kdtest::gx_list(r.list_address, r.list_size);
        std::memcpy(guest_base + kCommandAt, &cmd, sizeof cmd);
        call_hook(kQueuePointer, kCommandAt);
        EXPECT_EQ(snapshots(), r.copy_kept ? 1 : 0);
        // The routine queues the command; the game then reuses the memory.
        ASSERT_TRUE(game.queue(kdtest::gx_list(r.queued_address, r.list_size)));
        // From here on the first word is 0xDEAD0000 in guest memory but 0x11110000 in a copy the
        // hook took, which is how the comparison below tells the two apart.
        put32(kListAt, 0xDEAD0000);
        game.trigger();
        ASSERT_TRUE(eventually([] { return kdtest::seen_commands().size() == 1; }));
        Seen seen = kdtest::seen_commands()[0];
        EXPECT_EQ(seen.had_copy, r.runs_copy);
        if (r.runs_copy) {
            ASSERT_EQ(seen.copy.size(), 0x40u);
            EXPECT_EQ(std::memcmp(seen.copy.data(), queued.data(), 16), 0);
        }
        // This holds for the copy that did not match its command as well: it is dropped at the
        // pop, not kept for a later list.
        EXPECT_EQ(snapshots(), 0) << "a popped list's entry is emptied";
    }
}

TEST_F(GxEnqueueHook, AFullQueueWaitsForTheGxThread) {
    put_routine();
    gx_install_enqueue_hook();
    GxDriver game;
    game.bind();
    game.start();
    game.trigger(); // the GX thread now sleeps, with nothing queued
    ASSERT_TRUE(eventually(kdtest::gx_thread_sleeps));
    kdtest::observe_commands();
    // Fifteen commands fill the queue, and no trigger follows them. The commands already seen when
    // call_hook returns therefore show that the hook itself set the sleeping GX thread to work.
    for (uint32_t k = 0; k < 15; k++)
        ASSERT_TRUE(game.queue(kdtest::gx_numbered(kGxFlush, k)));
    put32(kQueuePointer, game.block_address + gx_queue_offset(0));
    GxCommand cmd = kdtest::gx_list(kListAt, 0x40);
    std::memcpy(guest_base + kCommandAt, &cmd, sizeof cmd);
    call_hook(kQueuePointer, kCommandAt);
    EXPECT_GE(kdtest::seen_commands().size(), 1u) << "the hook went on before there was room";
    // Bits 8 to 15 of the header are the count. With 14 or less, one of the 15 slots is free for
    // the command the routine is about to store.
    EXPECT_LE((game.queue_header() >> 8) & 0xFF, 14u);
    EXPECT_EQ(snapshots(), 1);
    // The routine queues the list where the hook expected it.
    ASSERT_TRUE(game.queue(cmd));
    game.trigger();
    // The fifteen flushes and the list, which was queued last and so is the last one seen.
    ASSERT_TRUE(eventually([] { return kdtest::seen_commands().size() == 16; }));
    Seen list = kdtest::seen_commands().back();
    EXPECT_EQ(list.id, uint32_t{kGxList});
    EXPECT_TRUE(list.had_copy);
    EXPECT_EQ(snapshots(), 0);
}

TEST_F(GxEnqueueHook, PacingWaitsForTheGxThreadKeepingTheRunToken) {
    // With three commands queued, a lag of 1 makes the hook wait and a lag of 5 does not. A size
    // of 0x4001 is not paced under the default TRV_GX_ENQ_MAX, but is once the limit is 0x8000.
    struct Row {
        const char *what;
        const char *lag, *max;
        uint32_t size;
        bool waits;
    } rows[] = {
        {"three queued, lag 1", "1", nullptr, 0x40, true},
        {"three queued, lag 5", "5", nullptr, 0x40, false},
        {"no lag set", nullptr, nullptr, 0x40, false},
        {"a list above TRV_GX_ENQ_MAX", "1", nullptr, 0x4001, false},
        {"TRV_GX_ENQ_MAX raised", "1", "0x8000", 0x4001, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        kdtest::gsp_fresh();
        env_switch_test_override("TRV_GX_ENQ_LAG", r.lag);
        env_switch_test_override("TRV_GX_ENQ_MAX", r.max);
        put_routine();
        gx_install_enqueue_hook();
        GxDriver game;
        game.bind();
        game.start();
        game.trigger(); // the GX thread sleeps with nothing to do
        ASSERT_TRUE(eventually(kdtest::gx_thread_sleeps));
        {
            // The token is taken under the kernel lock, and the lock is dropped again before the
            // hook runs.
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_token_take(game.thread());
        }
        // No trigger follows, so the sleeping GX thread leaves all three in the queue and the
        // hook's wait has to run its full length.
        for (int k = 0; k < 3; k++)
            ASSERT_TRUE(game.queue(kdtest::gx_flush()));
        put32(kQueuePointer, game.block_address + gx_queue_offset(0));
        GxCommand cmd = kdtest::gx_list(kListAt, r.size);
        std::memcpy(guest_base + kCommandAt, &cmd, sizeof cmd);
        std::atomic<bool> done{false}, lost_token{false};
        // Looks at the token holder about once a millisecond, so a wait of some 100 ms is sampled
        // many times.
        std::thread watcher([&] {
            while (!done.load()) {
                if (kernel_token_holder() != game.thread())
                    lost_token = true;
                sleep_ns(1000000);
            }
        });
        int64_t start = mono_now_ns();
        long switches_before = voluntary_switches();
        call_hook(kQueuePointer, kCommandAt);
        long switches = voluntary_switches() - switches_before;
        int64_t took = mono_now_ns() - start;
        done = true;
        watcher.join();
        EXPECT_FALSE(lost_token.load());
        // Four hundred sleeps of 250 us while nothing drains. A hook that does
        // not pace never sleeps, however slowly a loaded host runs it.
        if (r.waits) {
            // 400 x 250 us is 100 ms; the limit of 90 ms leaves a margin. Each sleep gives up the
            // processor once, so the switches reach at least 400.
            EXPECT_GE(took, 90000000);
            EXPECT_GE(switches, 400);
        } else {
            // Not zero, because a hook that does not pace may still block now and then, for
            // example on a lock.
            EXPECT_LT(switches, 100);
        }
        EXPECT_EQ((game.queue_header() >> 8) & 0xFF, 3u) << "pacing does not wake the GX thread";
        EXPECT_EQ(snapshots(), 1);
    }
}

TEST_F(GxEnqueueHook, AQueueThatNeverDrainsIsLeftToTheRoutine) {
    put_routine();
    gx_install_enqueue_hook();
    GxDriver game;
    game.bind();
    game.start();
    // A queue header outside the block, so nothing ever pops it.
    constexpr uint32_t kStuck = 0x06200000;
    // A count of 15 in bits 8 to 15, the header of a full queue.
    put32(kStuck, 15u << 8);
    put32(kQueuePointer, kStuck);
    GxCommand cmd = kdtest::gx_list(kListAt, 0x40);
    std::memcpy(guest_base + kCommandAt, &cmd, sizeof cmd);
    std::atomic<bool> done{false};
    std::atomic<bool> saw_text{false};
    GuestThread *t = game.thread();
    // call_hook blocks the test's own thread, so the activity text shown during the wait has to be
    // read from a second one.
    std::thread watcher([&] {
        while (!done.load()) {
            const char *text = t->activity_text.load();
            if (text && std::strcmp(text, "waiting for room in the GX command queue (the GX thread behind)") == 0)
                saw_text = true;
            sleep_ns(1000000);
        }
    });
    int64_t start = mono_now_ns();
    call_hook(kQueuePointer, kCommandAt);
    int64_t took = mono_now_ns() - start;
    done = true;
    watcher.join();
    EXPECT_TRUE(saw_text.load());
    // Twenty passes of ten 1 ms waits.
    EXPECT_GE(took, 150000000);
    EXPECT_LT(took, 30000000000) << "it gives up after its passes, however slowly the host runs";
    // Having given up, the hook keeps no copy for the list.
    EXPECT_EQ(snapshots(), 0);
}

} // namespace
