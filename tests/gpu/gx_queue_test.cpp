// The GX queues, the GX thread and the trigger, driven by the test bench's
// game: commands queued in the shared block, popped in order, interrupts in
// the game's ring, synchronous triggers and held interrupts.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gsp_support.h"
#include "kernel/kernel_clock.h"

namespace {

using kdtest::GxDriver;
using kdtest::Seen;
using kdtest::eventually;

constexpr uint32_t kListAt = 0x04000000;

struct GxThread : kdtest::GspTest {};

// The test thread fills the queues of two threads while a second thread empties the interrupt
// ring. The record of commands seen is then checked in two ways: each number ran exactly once, and
// the numbers rise within each queue.
TEST_F(GxThread, CommandsRunOnceInQueueOrderWhileTheGameQueuesAndPops) {
    // Every trigger returns at once: the GX thread does all the work.
    env_switch_test_override("TRV_GX_SYNC_MAX", "0");
    GxDriver a, b;
    a.bind();
    a.start();
    // b joins a's session, so it becomes thread 1 with a queue of its own in the same shared
    // block.
    b.session = a.session;
    b.start();
    ASSERT_EQ(b.index, 1);
    kdtest::observe_commands();

    // Every id goes to both rings; thread 0's is popped by a second thread,
    // as a game's interrupt handler does.
    std::atomic<uint32_t> popped{0}, strange{0};
    std::atomic<bool> stop{false};
    std::thread popper([&] {
        for (;;) {
            // stop is read before the ring is emptied, so the pass that sees it still takes what
            // has arrived by then. Read afterwards, it could end the loop with ids raised since
            // the last take still in the ring.
            bool last = stop.load();
            for (uint8_t id : a.take_interrupts()) {
                if (id != kIrqDma)
                    strange++;
                popped++;
            }
            if (last)
                return;
            sched_yield();
        }
    });

    constexpr uint32_t kCommands = 100000;
    // One DMA gives one id, so popped does not pass k and the unsigned difference does not wrap.
    // The queue is picked by number: k = 7 gives 7 / (1 + 0) = 7, odd, so b; k = 8 gives 8 / (1 +
    // 1) = 4, even, so a.
    for (uint32_t k = 0; k < kCommands; k++) {
        // At most 40 ids in the ring, so a full ring never loses one.
        while (k - popped.load() > 40)
            sched_yield();
        // Runs of varying length into each queue.
        GxDriver &d = (k / (1 + k % 7)) % 2 ? b : a;
        ASSERT_TRUE(d.queue_waiting(kdtest::gx_numbered(kGxDma, k))) << k;
        // Triggers follow k = 3, 7, 11 and so on, so new commands are queued while the GX thread
        // is popping earlier ones.
        if (k % 4 == 3)
            a.trigger();
    }
    a.trigger();
    EXPECT_TRUE(eventually([&] { return popped.load() >= kCommands; }));
    // Set after the wait, and followed by one more pass of the popper. An id delivered twice would
    // then push popped past kCommands and fail the equality below.
    stop = true;
    popper.join();
    EXPECT_EQ(popped.load(), kCommands);
    EXPECT_EQ(strange.load(), 0u);
    EXPECT_EQ(a.interrupt_header() & kGspIrqOverflow, 0u);

    std::vector<Seen> seen = kdtest::seen_commands();
    ASSERT_EQ(seen.size(), kCommands);
    std::vector<int> runs(kCommands, 0);
    // Starting at -1 lets command 0 pass the strict comparison. The cast to a signed type there
    // keeps -1 from being compared as a huge unsigned number.
    int64_t last[2] = {-1, -1};
    for (const Seen &s : seen) {
        ASSERT_LT(s.word1, kCommands);
        runs[s.word1]++;
        // Works out the queue again from the command's number, with the formula used when it was
        // queued; the two must be changed together. Order between the queues is not checked, since
        // it depends on when the triggers land.
        int q = (s.word1 / (1 + s.word1 % 7)) % 2;
        EXPECT_GT(static_cast<int64_t>(s.word1), last[q]) << "queue " << q << " out of order";
        last[q] = s.word1;
    }
    for (uint32_t k = 0; k < kCommands; k++)
        ASSERT_EQ(runs[k], 1) << k;
}

TEST_F(GxThread, ThreadZerosQueueIsEmptiedFirst) {
    // The casts give both entries one type, without which the list's element type could not be
    // deduced from a literal and nullptr. With "0" the GX thread runs the commands; with null the
    // default limit applies and the trigger runs them.
    for (const char *sync_max : {static_cast<const char *>("0"), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(sync_max ? "on the GX thread" : "run by the trigger");
        kdtest::gsp_fresh();
        env_switch_test_override("TRV_GX_SYNC_MAX", sync_max);
        GxDriver a, b;
        a.bind();
        a.start();
        b.session = a.session;
        b.start();
        a.trigger(); // starts the GX thread with nothing to do
        ASSERT_TRUE(eventually(kdtest::gx_thread_sleeps)); // until the next trigger
        kdtest::observe_commands();
        // Thread 1's queue is filled first, so popping by order of arrival would begin with
        // command 100 and fail.
        for (uint32_t k = 0; k < 15; k++)
            ASSERT_TRUE(b.queue(kdtest::gx_numbered(kGxFlush, 100 + k)));
        for (uint32_t k = 0; k < 15; k++)
            ASSERT_TRUE(a.queue(kdtest::gx_numbered(kGxFlush, k)));
        a.trigger();
        ASSERT_TRUE(eventually([] { return kdtest::seen_commands().size() == 30; }));
        std::vector<Seen> seen = kdtest::seen_commands();
        // Places 0 to 14 must hold commands 0 to 14, and places 15 to 29 commands 100 to 114: k =
        // 15 gives 100 + 15 - 15 = 100.
        for (uint32_t k = 0; k < 30; k++)
            EXPECT_EQ(seen[k].word1, k < 15 ? k : 100 + k - 15) << k;
        // Fifteen pops bring the first index once round the 15 slots, back to 0, and the count
        // down to 0, so the whole header is zero.
        EXPECT_EQ(a.queue_header(), 0u);
        EXPECT_EQ(b.queue_header(), 0u);
    }
}

TEST_F(GxThread, AQueueHeaderBeyondItsRingPopsSafely) {
    env_switch_test_override("TRV_GX_SYNC_MAX", "0");
    GxDriver game;
    game.bind();
    game.start();
    kdtest::observe_commands();
    uint32_t header_at = game.block_address + gx_queue_offset(0);
    // first 20, count 17: slot 20 mod 15 = 5, then first 21 mod 15 ...
    for (uint32_t slot = 0; slot < 15; slot++) {
        // Each slot carries its own number, so word1 tells later which slot a pop read.
        GxCommand c = kdtest::gx_numbered(kGxFlush, slot);
        std::memcpy(guest_base + game.block_address + gx_slot_offset(0, slot), &c, sizeof c);
    }
    // The header becomes 0xCD001114: 0xCD in the top byte, count 0x11 (17), first 0x14 (20). It is
    // stored after the slots and with release order, so a thread that loads it with acquire order
    // also sees the commands it announces.
    __atomic_store_n(reinterpret_cast<uint32_t *>(guest_base + header_at), 0xCD000000u | (17u << 8) | 20u,
                     __ATOMIC_RELEASE);
    game.trigger();
    ASSERT_TRUE(eventually([] { return kdtest::seen_commands().size() == 17; }));
    // Slot 20 mod 15 first, then one further each time, wrapping at 15.
    std::vector<Seen> seen = kdtest::seen_commands();
    // k = 10 reads slot 0 and k = 16 reads slot 6. Seventeen pops from 15 slots mean that slots 5
    // and 6 are run twice.
    for (uint32_t k = 0; k < 17; k++)
        EXPECT_EQ(seen[k].word1, (5 + k) % 15) << k;
    // Seventeen pops from slot 5 lead to 22, and 22 mod 15 is 7. The count is 0 and the top byte
    // must come through unchanged.
    EXPECT_EQ(game.queue_header(), 0xCD000000u | 7u);
}

struct GxTrigger : kdtest::GspTest {};

TEST_F(GxTrigger, ASmallListReturnsAfterItsCommandsWithTheirInterruptsHeld) {
    GxDriver game;
    game.bind();
    game.start();
    ASSERT_TRUE(kdtest::gx_thread_settled(game));
    GuestThread *t = game.thread();
    std::vector<std::string> token_texts;
    // The observer runs on the test's own thread here, as the runner check below confirms, so
    // token_texts needs no lock. Its 20 ms sleep gives an interrupt let out too early time to
    // reach the ring, where the second command's irq_count_before would show it.
    kdtest::observe_commands(game.block_address + gsp_irq_header_offset(0), [&](const GxCommand &) {
        const char *text = t->activity_text.load();
        token_texts.push_back(text ? text : "(none)");
        sleep_ns(20000000);
    });
    // 0x4000 bytes is the largest list the default limit still runs inside the trigger; the next
    // test goes one byte further.
    ASSERT_TRUE(game.queue(kdtest::gx_list(kListAt, 0x4000)));
    ASSERT_TRUE(game.queue(kdtest::gx_dma(0x05000000, 0x05100000, 0x10)));
    std::vector<uint32_t> reply = game.trigger();
    EXPECT_EQ(reply, (std::vector<uint32_t>{0x000C0040, 0}));
    std::vector<Seen> seen = kdtest::seen_commands();
    ASSERT_EQ(seen.size(), 2u) << "the trigger returned before its commands ran";
    for (const Seen &s : seen) {
        EXPECT_EQ(s.runner, std::this_thread::get_id()) << "Vulkan presentation: the trigger runs them itself";
        EXPECT_EQ(s.irq_count_before, 0u) << "id 5 was delivered before the trigger's last command";
    }
    EXPECT_EQ(game.take_interrupts(), (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(token_texts, std::vector<std::string>(2, "running its GPU commands (TriggerCmdReqQueue)"))
        << "the trigger left the run token first";
    // A hold left behind would keep later interrupts out of the game's ring, so both the hold
    // count and the held ids must be back to zero once the trigger has returned.
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> g(s.mutex);
    EXPECT_EQ(s.irq_hold, 0);
    EXPECT_EQ(s.nheld, 0);
}

TEST_F(GxTrigger, ALargerListReturnsAtOnce) {
    GxDriver game;
    game.bind();
    game.start();
    kdtest::Gate gate;
    // The gate keeps the list from finishing, so a trigger that waits for it cannot return until
    // the releaser opens the gate.
    kdtest::observe_commands(0, [&](const GxCommand &) { gate.wait(); });
    ASSERT_TRUE(game.queue(kdtest::gx_list(kListAt, 0x4001)));
    std::atomic<bool> opened{false}, returned{false};
    std::thread releaser([&] {
        // Only a trigger that waited for the list could see the gate open.
        int64_t end = mono_now_ns() + 30000000000;
        while (mono_now_ns() < end && !returned.load())
            sleep_ns(1000000);
        // opened must be set before the gate is released. The other way round, a trigger freed by
        // the gate could return and still read opened as false.
        opened = true;
        gate.release();
    });
    std::vector<uint32_t> reply = game.trigger();
    // Must be read before returned is set, because the releaser opens the gate as soon as it sees
    // returned.
    bool before = !opened.load();
    returned = true;
    releaser.join();
    EXPECT_TRUE(before) << "the trigger waited for a list above 0x4000 bytes";
    EXPECT_EQ(reply[0], 0x000C0040u);
    // The list finishes on the GX thread some time after the gate opens, so its interrupt has to
    // be waited for.
    ASSERT_TRUE(eventually([&] { return game.interrupt_header() != 0; }));
    EXPECT_EQ(game.take_interrupts(), std::vector<uint8_t>{5});
    std::vector<Seen> seen = kdtest::seen_commands();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].runner, std::this_thread::get_id());
    EXPECT_STREQ(seen[0].gx_activity, "running a PICA command list");
}

TEST_F(GxTrigger, TheGxThreadSaysWhatItRuns) {
    env_switch_test_override("TRV_GX_SYNC_MAX", "0");
    GxDriver game;
    game.bind();
    game.start();
    kdtest::observe_commands();
    // The list stands between a DMA and a fill, so the activity text has to change to the list's
    // wording and back again.
    ASSERT_TRUE(game.queue(kdtest::gx_dma(0x05000000, 0x05100000, 0x10)));
    ASSERT_TRUE(game.queue(kdtest::gx_list(kListAt, 0x10)));
    ASSERT_TRUE(game.queue(kdtest::gx_fill(0x05000000, 1, 0x05000010)));
    game.trigger();
    ASSERT_TRUE(eventually([] { return kdtest::seen_commands().size() == 3; }));
    std::vector<Seen> seen = kdtest::seen_commands();
    EXPECT_STREQ(seen[0].gx_activity, "running a GX command (copy, fill, transfer)");
    EXPECT_STREQ(seen[1].gx_activity, "running a PICA command list");
    EXPECT_STREQ(seen[2].gx_activity, "running a GX command (copy, fill, transfer)");
    // The last command was seen while it was still running, and its text is cleared only
    // afterwards, hence the wait.
    ASSERT_TRUE(eventually([] { return g_activity[1].text.load() == nullptr; }));
    // A fill with no second range raises only interrupt 0.
    ASSERT_TRUE(eventually([&] { return ((game.interrupt_header() >> 8) & 0xFF) == 3; }));
    EXPECT_EQ(game.take_interrupts(), (std::vector<uint8_t>{6, 5, 0}));
}

TEST_F(GxTrigger, ListLogAndTimelineLines) {
    env_switch_test_override("TRV_PICA_LISTLOG", "1");
    env_switch_test_override("TRV_GX_TIMELINE", "1");
    env_switch_test_override("TRV_GX_SYNC_MAX", "0");
    GxDriver game;
    game.bind();
    game.start();
    ASSERT_TRUE(game.queue(kdtest::gx_flush()));
    ASSERT_TRUE(game.queue(kdtest::gx_list(0x04000040, 0x1230)));
    testing::internal::CaptureStderr();
    // The FlushDataCache line expected below carries this request's address and size; it does not
    // come from the flush command queued above.
    game.request({0x00080082, 0x04000040, 0x1230, 0, 0xFFFF8001});
    game.trigger();
    std::string err = testing::internal::GetCapturedStderr();
    char want[128];
    // The list was queued second, behind the flush in slot 0, hence slot 1 with two queued.
    std::snprintf(want, sizeof want, "gsp: queued list va 04000040 size 1230 (queue 0, slot 1/2, thread %d)\n",
                  game.thread()->index);
    EXPECT_NE(err.find("gsp: FlushDataCache 04000040 size 1230\n"), std::string::npos) << err;
    EXPECT_NE(err.find(want), std::string::npos) << err;
    std::snprintf(want, sizeof want, " trigger by k%d\n", game.thread()->index);
    size_t at = err.find("gxt: ");
    ASSERT_NE(at, std::string::npos) << err;
    size_t end = err.find('\n', at);
    // end + 1 keeps the newline, because the expected ending in want has one too.
    std::string line = err.substr(at, end + 1 - at);
    // "gxt: %.4f trigger by k%d": the tick in seconds with four decimals.
    ASSERT_GT(line.size(), std::strlen(want) + 5);
    EXPECT_EQ(line.substr(line.size() - std::strlen(want)), want) << line;
    // Cuts out the number between the five characters "gxt: " and the ending. For "gxt: 1.2345
    // trigger by k1" this leaves "1.2345", with the dot at 1, and 6 - 1 - 1 = 4 decimals.
    std::string seconds = line.substr(5, line.size() - 5 - std::strlen(want));
    size_t dot = seconds.find('.');
    ASSERT_NE(dot, std::string::npos) << line;
    EXPECT_EQ(seconds.size() - dot - 1, 4u) << line;
}

TEST_F(GxTrigger, HeldInterruptsComeOutInRaiseOrderWithEachVBlankOnce) {
    GxDriver game;
    game.bind();
    game.start();
    int held_during = -1;
    kdtest::observe_commands(0, [&](const GxCommand &) {
        GspState &s = gsp_state();
        // The observer is entered without s.mutex and takes it here, so that the six raises and
        // the count read after them are one undisturbed step.
        std::lock_guard<std::mutex> g(s.mutex);
        for (uint32_t id : {2u, 2u, 5u, 3u, 5u, 3u})
            gsp_raise_interrupt(id);
        held_during = s.nheld;
    });
    ASSERT_TRUE(game.queue(kdtest::gx_flush()));
    testing::internal::CaptureStderr();
    game.trigger();
    std::string err = testing::internal::GetCapturedStderr();
    // Of the six raises, the second 2 and the second 3 are dropped, while both 5s stay. That
    // leaves 2, 5, 3, 5 in the order they were raised.
    EXPECT_EQ(held_during, 4);
    EXPECT_EQ(game.take_interrupts(), (std::vector<uint8_t>{2, 5, 3, 5}));
    EXPECT_EQ(kernel_handle_get(game.event)->signalled, 1);
    // The line is printed at most five times in a process's life.
    if (!err.empty()) {
        EXPECT_EQ(err, "gsp: interrupt 5 twice in one held batch (both delivered)\n");
    }
}

TEST_F(GxTrigger, AtMost64IdsAreHeld) {
    GxDriver game;
    game.bind();
    game.start();
    int held = -1;
    kdtest::observe_commands(0, [&](const GxCommand &) {
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> g(s.mutex);
        // Forty raises alternate between ids 0 and 1, and thirty are transfers. None of these is a
        // VBlank id, so repeats are not merged and the limit of 64 is what stops the count.
        for (uint32_t i = 0; i < 70; i++)
            gsp_raise_interrupt(i < 40 ? i % 2 : uint32_t{kIrqTransfer});
        held = s.nheld;
    });
    ASSERT_TRUE(game.queue(kdtest::gx_flush()));
    testing::internal::CaptureStderr();
    game.trigger();
    testing::internal::GetCapturedStderr();
    // Six of the 70 raises are not held. Of the 64 passed on when the trigger ends, 52 fit in the
    // ring and the other twelve leave the overflow flag set.
    EXPECT_EQ(held, 64);
    // The ring keeps 52; the rest overflow.
    EXPECT_EQ(game.interrupt_header(), kGspIrqOverflow | (52u << 8));
}

struct SwitchRow {
    const char *what;
    const char *name, *value;
    uint32_t list_size;
    // waits means that the trigger returned after the gate was opened; inline_run means that the
    // command ran on the triggering thread itself.
    bool waits, inline_run;
    int64_t release_after_ns; // the observer's gate opens then, or once the trigger returned; -1: only then
                              // (or after 30 s, when the trigger is stuck)
};

// In the child: one trigger under the row's switch; exits 0 when it behaved.
[[noreturn]] void trigger_under_switch(const SwitchRow &r) {
    kdtest::gsp_fresh();
    if (r.name)
        env_switch_test_override(r.name, r.value);
    GxDriver game;
    game.bind();
    game.start();
    // Exit code 2 sets a failed setup apart from code 1, a trigger that behaved differently from
    // its row.
    if (!kdtest::gx_thread_settled(game))
        std::_Exit(2);
    kdtest::Gate gate;
    kdtest::observe_commands(0, [&](const GxCommand &) { gate.wait(); });
    game.queue(kdtest::gx_list(kListAt, r.list_size));
    std::atomic<bool> opened{false}, returned{false};
    std::thread releaser([&] {
        // A trigger that waits for its command can only return after this.
        int64_t end = mono_now_ns() + (r.release_after_ns < 0 ? 30000000000 : r.release_after_ns);
        while (mono_now_ns() < end && !returned.load())
            sleep_ns(1000000);
        opened = true;
        gate.release();
    });
    int64_t start = mono_now_ns();
    std::vector<uint32_t> reply = game.trigger();
    int64_t took = mono_now_ns() - start;
    // Read before returned is set, since that alone makes the releaser open the gate.
    bool waited = opened.load();
    returned = true;
    releaser.join();
    // In the rows that do not wait, the command is still behind the gate when the trigger returns,
    // so it is looked for once the releaser has finished.
    eventually([] { return !kdtest::seen_commands().empty(); });
    std::vector<Seen> seen = kdtest::seen_commands();
    bool ran_inline = !seen.empty() && seen[0].runner == std::this_thread::get_id();
    bool ok = reply[0] == 0x000C0040 && reply[1] == 0 && waited == r.waits && ran_inline == r.inline_run &&
              seen.size() == 1;
    // Four hundred waits of 5 ms, then the trigger gives up by itself: it
    // returned before the gate opened (checked by `waited`).
    if (r.release_after_ns < 0)
        ok = ok && took >= 1900000000;
    std::fprintf(stderr, "waited %d inline %d took %lld ms\n", waited, ran_inline,
                 static_cast<long long>(took / 1000000));
    std::fflush(stderr);
    // _Exit ends the child without running destructors or static cleanup while other threads may
    // still be alive. It need not flush stdio either, hence the flush before it.
    std::_Exit(ok ? 0 : 1);
}

// The synchronous-trigger switches are read once per process, so each row
// runs in a child of its own.
TEST(GxTriggerSwitchesDeathTest, EachSwitchDecidesWhereTheCommandsRunAndWhetherTheGameWaits) {
    // In this style GoogleTest starts the test program anew for the child, instead of carrying on
    // in a plain fork, where the parent's other threads would be missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "0400" read as octal is 0x100, so a list of 0x101 is above it; read as decimal it would be
    // 0x190 and the trigger would wait. In the last row the gate stays shut until the trigger has
    // returned, so waits is false although the trigger did spend its full waiting time.
    const SwitchRow rows[] = {
        {"default", nullptr, nullptr, 0x100, true, true, 300000000},
        {"TRV_GX_SYNC_MAX=0", "TRV_GX_SYNC_MAX", "0", 0x100, false, false, 30000000000},
        {"TRV_GX_NO_INLINE", "TRV_GX_NO_INLINE", "1", 0x100, true, false, 300000000},
        {"hexadecimal limit, list above", "TRV_GX_SYNC_MAX", "0x100", 0x101, false, false, 30000000000},
        {"hexadecimal limit, list at it", "TRV_GX_SYNC_MAX", "0x100", 0x100, true, true, 300000000},
        {"octal limit", "TRV_GX_SYNC_MAX", "0400", 0x101, false, false, 30000000000},
        {"the GX thread never finishing", "TRV_GX_NO_INLINE", "1", 0x100, false, false, -1},
    };
    for (const SwitchRow &r : rows)
        EXPECT_EXIT(trigger_under_switch(r), testing::ExitedWithCode(0), "") << r.what;
}

// Makes seven held batches, each with interrupt 5 in it twice, and expects exactly five lines. The
// limit counts for the whole process, so this has to run in a child: another test that raises 5
// twice would already have used up part of it.
[[noreturn]] void raise_twice_seven_times() {
    kdtest::gsp_fresh();
    GxDriver game;
    game.bind();
    game.start();
    kdtest::observe_commands(0, [](const GxCommand &) {
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> g(s.mutex);
        gsp_raise_interrupt(kIrqList);
        gsp_raise_interrupt(kIrqList);
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 7; i++) {
        game.queue(kdtest::gx_flush());
        game.trigger();
        game.take_interrupts();
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::string five;
    for (int i = 0; i < 5; i++)
        five += "gsp: interrupt 5 twice in one held batch (both delivered)\n";
    // Prints the captured text again, so that it can be read in the parent's report when the
    // comparison fails.
    std::fprintf(stderr, "%s", err.c_str());
    std::fflush(stderr);
    std::_Exit(err == five ? 0 : 1);
}

TEST(GxTriggerSwitchesDeathTest, TheTwiceLineIsPrintedFiveTimesInAProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raise_twice_seven_times(), testing::ExitedWithCode(0), "");
}

} // namespace
