// The address arbiter: the calls that answer at once, scenes of waiters woken
// by the test's signals (slot order, counts, every waiter, none), the waiter
// table's limit, the trace lines, and the fixture's user-mode lock on four
// guest threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/arbiter.h"
#include "kernel/svc_sync.h"
#include "main/env_switch.h"
#include "support/guest_program.h"
#include "svc_scene.h"
#include "svc_support.h"

namespace {

using kdtest::eventually;
using kdtest::guest_symbol;
using kdtest::SvcWorker;

// The result in r0 of a wait that ended by its time-out. A wait ended by a signal gives 0, so r0
// tells the two apart.
constexpr uint32_t kTimeout = 0x09401BFE;
// Two words in guest memory. The trace tests spell both addresses out in their expected text, so a
// change here must be made there too.
constexpr uint32_t kWordA = 0x08200000, kWordB = 0x08200040;

// Reads the word as signed, since the arbiter's "less than" is a signed comparison and decrements
// take a word from 0 to -1.
int32_t word(uint32_t a) {
    int32_t v;
    std::memcpy(&v, guest_base + a, 4);
    return v;
}
void set_word(uint32_t a, int32_t v) { std::memcpy(guest_base + a, &v, 4); }

// Makes the svc on the test's own host thread, which is bound to no guest thread, so traces show
// it as k-1 with lr 0. The 64-bit time-out is split into r4 (low half) and r5 (high half): -1
// fills both with FFFFFFFF. The default of 0 lets a timed wait come back at once instead of
// blocking the test.
GuestContext arbitrate(uint32_t address, uint32_t type, int32_t value, int64_t timeout = 0) {
    GuestContext c{};
    c.r[0] = 0x1234; // the arbiter's handle is not looked at
    c.r[1] = address;
    c.r[2] = type;
    c.r[3] = static_cast<uint32_t>(value);
    c.r[4] = static_cast<uint32_t>(timeout);
    c.r[5] = static_cast<uint32_t>(static_cast<uint64_t>(timeout) >> 32);
    svc_dispatch(&c, 0x22, 0x00100000);
    return c;
}

// The buffer has one place for each of the 64 slots of the waiter table, so a full table would
// still fit.
std::vector<uint32_t> arbiter_addresses() {
    uint32_t a[64];
    int n = state_arbiter_addresses(a, 64);
    return std::vector<uint32_t>(a, a + n);
}

struct Arbiter : testing::Test {
    void SetUp() override {
        kdtest::svc_kernel_fresh();
        kernel_arbiter_test_reset();
        kdtest::order_log_clear();
    }
    // Runs even when an ASSERT has left the test early, so switches, the trace flag and waiters do
    // not leak into the next test.
    void TearDown() override {
        env_switch_test_clear();
        kernel_trace_set(false);
        kernel_arbiter_test_reset();
        kernel_test_reset();
    }
    // A worker asleep in a decrement-and-wait (or any type) on `address`.
    void start_wait(SvcWorker &w, uint32_t address, uint32_t type, int32_t value, int64_t timeout = -1) {
        w.svc(0x22, {0, address, type, static_cast<uint32_t>(value), static_cast<uint32_t>(timeout),
                     static_cast<uint32_t>(static_cast<uint64_t>(timeout) >> 32)});
        // Returning only once the worker sleeps fixes the slot order: successive start_wait calls
        // fill the slots in the order they are written in the test.
        ASSERT_TRUE(eventually([&] { return w.sleeping(); }));
    }
};

TEST_F(Arbiter, CallsThatAnswerAtOnce) {
    // One call per row: the word is set to `before`, and r0 and the word are checked afterwards.
    // In the type 4 row 0 is less than 1, so the word drops to -1 and the wait starts; the
    // time-out of 0 ends it with kTimeout, and the decrement is not taken back.
    struct Row {
        const char *name;
        uint32_t type;
        int32_t before, value;
        int64_t timeout;
        uint32_t r0;
        int32_t after;
    } rows[] = {
        {"wait if less, not less", 1, 5, 5, 0, 0, 5},
        {"decrement and wait, not less: no decrement", 2, 5, 5, 0, 0, 5},
        {"wait if less with time-out 0", 3, 0, 1, 0, kTimeout, 0},
        {"decrement and wait with time-out 0 still decrements", 4, 0, 1, 0, kTimeout, -1},
        {"a type above 4 waits with its time-out", 7, 0, 1, 0, kTimeout, 0},
        {"a signal with nobody waiting", 0, 3, 1, 0, 0, 3},
        {"a signal of every waiter with nobody waiting", 0, 3, -1, 0, 0, 3},
        {"a negative word is less", 3, -3, -2, 0, kTimeout, -3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Set anew for each row, because a decrementing row changes the word.
        set_word(kWordA, r.before);
        GuestContext c = arbitrate(kWordA, r.type, r.value, r.timeout);
        EXPECT_EQ(c.r[0], r.r0);
        EXPECT_EQ(word(kWordA), r.after);
        EXPECT_EQ(kernel_arbiter_test_waiters(), 0) << "no waiter is left behind";
    }
}

TEST_F(Arbiter, DecrementAndWaitThenASignalOfOne) {
    SvcWorker w('W', 0x30), s('S', 0x30);
    set_word(kWordA, 0);
    start_wait(w, kWordA, 2, 1);
    // Checked before any signal is sent: the decrement happens on the way into the wait, not on
    // waking.
    EXPECT_EQ(word(kWordA), -1);
    EXPECT_EQ(arbiter_addresses(), std::vector<uint32_t>{kWordA});
    s.svc(0x22, {0, kWordA, 0, 1});
    // Both workers must be idle before their registers are read; s may finish its signal before w
    // has come out of its wait.
    ASSERT_TRUE(eventually([&] { return w.idle() && s.idle(); }));
    EXPECT_EQ(w.r(0), 0u);
    EXPECT_EQ(s.r(0), 0u);
    EXPECT_TRUE(arbiter_addresses().empty());
    EXPECT_EQ(kernel_arbiter_test_waiters(), 0);
}

// Only the decrement-and-wait types are listed; a type 1 waiter is not.
TEST_F(Arbiter, StateAddressesListDecrementWaitersOnly) {
    // The waiters take their slots in the order a, b, c. Leaving out a (type 1) gives kWordB for
    // b, then kWordA for c, which also shows that the list follows the slots and is not sorted by
    // address.
    SvcWorker a('A', 0x30), b('B', 0x30), c('C', 0x30);
    set_word(kWordA, 0);
    set_word(kWordB, 0);
    start_wait(a, kWordA, 1, 1);
    start_wait(b, kWordB, 4, 1, 0x7FFFFFFFFFFFFFFF); // a huge time-out: no deadline
    start_wait(c, kWordA, 2, 5);
    EXPECT_EQ(arbiter_addresses(), (std::vector<uint32_t>{kWordB, kWordA}));
    // Two addresses could be listed here, but room for one must give a count of one and not write
    // past the array.
    uint32_t one[1];
    EXPECT_EQ(state_arbiter_addresses(one, 1), 1) << "at most max";
    // Wakes a and c together, as both wait on kWordA; b needs its own signal on kWordB.
    arbitrate(kWordA, 0, -1);
    arbitrate(kWordB, 0, -1);
    ASSERT_TRUE(eventually([&] { return a.idle() && b.idle() && c.idle(); }));
    EXPECT_EQ(b.r(0), 0u) << "woken, not timed out";
}

// A signal wakes waiters in slot order, whatever their priorities; 0 wakes
// none, -1 every waiter of the address and no other.
TEST_F(Arbiter, SignalsWakeInSlotOrder) {
    // A lower number is more urgent, so `third` (0x10) would come first if priority decided.
    // `other` is started before it, so that the signal of every waiter has to step over a slot of
    // another address.
    SvcWorker first('1', 0x38), second('2', 0x30), third('3', 0x10), other('X', 0x30);
    set_word(kWordA, 0);
    set_word(kWordB, 0);
    start_wait(first, kWordA, 1, 1);
    start_wait(second, kWordA, 1, 1);
    start_wait(other, kWordB, 1, 1);
    start_wait(third, kWordA, 1, 1);

    EXPECT_EQ(arbitrate(kWordA, 0, 0).r[0], 0u);
    EXPECT_EQ(kernel_arbiter_test_waiters(), 4) << "a signal of 0 wakes none";

    arbitrate(kWordA, 0, 1);
    ASSERT_TRUE(eventually([&] { return first.idle(); }));
    EXPECT_FALSE(third.idle()) << "the most urgent waiter is not first in the slots";
    EXPECT_FALSE(second.idle());

    arbitrate(kWordA, 0, -1);
    ASSERT_TRUE(eventually([&] { return second.idle() && third.idle(); }));
    EXPECT_FALSE(other.idle()) << "another address is not woken";
    EXPECT_EQ(kernel_arbiter_test_waiters(), 1);
    // A count above the number of waiters is allowed: 5 wakes the one that is there.
    arbitrate(kWordB, 0, 5);
    ASSERT_TRUE(eventually([&] { return other.idle(); }));
    for (SvcWorker *w : {&first, &second, &third, &other})
        EXPECT_EQ(w->r(0), 0u);
}

TEST_F(Arbiter, ATimedWaitEndsByItsTimeOut) {
    SvcWorker w('W', 0x30);
    set_word(kWordA, 0);
    // Sent directly and not through start_wait, because a wait this short could end before the
    // helper had seen the worker asleep.
    w.svc(0x22, {0, kWordA, 3, 1, 2000000, 0}); // 2 ms
    ASSERT_TRUE(eventually([&] { return w.idle(); }));
    EXPECT_EQ(w.r(0), kTimeout);
    EXPECT_EQ(kernel_arbiter_test_waiters(), 0);
}

// The save's reader runs while timed decrement-and-wait calls come and go:
// it sees the address or nothing, and never the record of an ended svc (a
// race the ThreadSanitizer run catches).
TEST_F(Arbiter, AddressesAreReadWhileTimedWaitsEnd) {
    SvcWorker w('W', 0x30);
    constexpr int kWaits = 20;
    // The first call takes the word from 0 to -1 and the twentieth from -19 to -20, so every call
    // meets the condition and waits.
    set_word(kWordA, 0); // each call decrements it and stays below 1
    for (int i = 0; i < kWaits; i++)
        w.svc(0x22, {0, kWordA, 4, 1, 1000000, 0}); // 1 ms
    while (!w.idle()) {
        std::vector<uint32_t> got = arbiter_addresses();
        // One worker makes all the calls one after another, so two addresses at once would mean
        // that an ended wait is still listed.
        ASSERT_LE(got.size(), 1u);
        if (!got.empty()) {
            EXPECT_EQ(got[0], kWordA);
        }
    }
    EXPECT_EQ(w.r(0), kTimeout);
    EXPECT_TRUE(arbiter_addresses().empty()) << "every wait has ended";
}

TEST(ArbiterDeath, TheSixtyFifthWaiterAborts) {
    // This style starts the test program afresh for the child process, which keeps threads of
    // earlier tests out of it. The set-up is therefore part of the statement below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Type 1 takes no notice of arbitrate's default time-out of 0 and leaves the word at 0, so all
    // 64 threads find 0 less than 1 and stay in their slots. The loop waits until the table is
    // full; otherwise the last call could just take a free slot and block. The threads are
    // detached because the process dies with them.
    EXPECT_DEATH(
        {
            kdtest::svc_kernel_fresh();
            kernel_arbiter_test_reset();
            set_word(kWordA, 0);
            for (int i = 0; i < 64; i++)
                std::thread([] { arbitrate(kWordA, 1, 1); }).detach();
            while (kernel_arbiter_test_waiters() < 64)
                sleep_ns(100000);
            arbitrate(kWordA, 1, 1);
        },
        "kernel: arbiter waiter table full\n");
}

TEST_F(Arbiter, TraceLines) {
    // The switch takes the address in hex without a prefix, here "8200000".
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", kWordA);
    env_switch_test_override("TRV_TRACE_ARB", hex);
    env_switch_test_override("TRV_TRACE_SLEEP", "1");
    // 5 is not less than 2, so the first call below returns without waiting. It must give an
    // "arb:" line but no "arbw:" line; the second call, on the address that is not traced, does
    // the reverse.
    set_word(kWordA, 5);
    set_word(kWordB, 0);
    testing::internal::CaptureStderr();
    arbitrate(kWordA, 1, 2, 77);
    arbitrate(kWordB, 3, 1, 0); // waits (and times out at once): "arbw:"
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("arb: [k-1] type=1 value=2 *addr=5 count/ns=77 lr=00000000\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("arb: [k-1] type=3"), std::string::npos) << "only the traced address";
    size_t at = err.find("arbw: [k-1] t=");
    ASSERT_NE(at, std::string::npos) << err;
    // The time and the length of the wait differ from run to run, so the line is cut out and its
    // fixed parts are looked for separately.
    std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(" waited="), std::string::npos) << line;
    EXPECT_NE(line.find(" addr=08200040 type=3 lr=00000000"), std::string::npos) << line;
    EXPECT_EQ(err.find("arbw: [k-1]", at + 1), std::string::npos) << "the call that did not wait has none";

    // "0" is off.
    env_switch_test_override("TRV_TRACE_ARB", "0");
    env_switch_test_override("TRV_TRACE_SLEEP", nullptr);
    // The call goes to guest address 0, which would be traced if "0" were taken as an address. 0
    // is not less than -1, so it does not wait either.
    set_word(0, 0);
    testing::internal::CaptureStderr();
    arbitrate(0, 1, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The first 20 calls of the run are traced with TRV_TRACE on; the count runs
// whether or not the trace is on.
TEST_F(Arbiter, TheFirstTwentyCallsAreTraced) {
    set_word(kWordA, 9);
    // These five use up part of the twenty. Of the twenty calls after them, the first 15 are
    // traced, with values 0 to -14; value -15 belongs to call 21.
    for (int i = 0; i < 5; i++)
        arbitrate(kWordA, 1, 0);
    kernel_trace_set(true);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; i++)
        arbitrate(kWordA, 1, -i); // never less: no wait
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("ArbitrateAddress "); at != std::string::npos;
         at = err.find("ArbitrateAddress ", at + 1))
        lines++;
    EXPECT_EQ(lines, 15u) << err;
    EXPECT_NE(err.find("ArbitrateAddress h=1234 addr=08200000 type=1 value=0 *addr=9 lr=00000000"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("value=-14 "), std::string::npos) << err;
    EXPECT_EQ(err.find("value=-15 "), std::string::npos) << err;
}

// The fixture's user-mode lock: four guest threads, 10,000 increments each.
TEST(ArbiterLock, FourThreadsCountExactly) {
    auto load = kdtest::load_fixture_program("ok");
    ASSERT_EQ(load.status, 0) << load.err;
    kdtest::svc_kernel_fresh();
    kernel_arbiter_test_reset();
    // Writes a variable of the guest program by its label. lock_word is 1 while the lock is free,
    // both before the threads start and after the last has left.
    auto set = [](const char *label, uint32_t v) { guest_write32(nullptr, guest_symbol(label), v); };
    set("arb_loops", 10000);
    set("lock_word", 1);
    set("counter", 0);
    std::vector<GuestThread *> threads;
    for (int i = 0; i < 4; i++) {
        std::lock_guard<std::mutex> lock(kernel_lock());
        GuestThread *t = kernel_thread_new();
        t->priority.store(0x30 - i); // each newer one more urgent: the older are interrupted
        native_context_init(&t->ctx, guest_symbol("arblock"));
        t->ctx.tpidruro = thread_local_address(t->index);
        // Stacks lie 64 KB apart: 0FF00000, 0FEF0000, 0FEE0000 and 0FED0000.
        t->ctx.r[13] = 0x0FF00000u - 0x10000u * static_cast<uint32_t>(i);
        t->ctx.r[14] = KD_RETURN_TO_HOST;
        threads.push_back(t);
    }
    // Threads start only after all four records are complete, so they compete for the lock from
    // early on.
    for (GuestThread *t : threads)
        ASSERT_TRUE(kernel_thread_spawn(t));
    ASSERT_TRUE(eventually(
        [&] {
            for (GuestThread *t : threads)
                if (!t->finished.load())
                    return false;
            return true;
        },
        60))
        << "a thread hangs";
    // 4 x 10,000. Two threads inside the lock at once could lose an increment and leave the count
    // lower.
    EXPECT_EQ(guest_read32(nullptr, guest_symbol("counter")), 40000u);
    EXPECT_EQ(guest_read32(nullptr, guest_symbol("lock_word")), 1u);
    EXPECT_EQ(kernel_arbiter_test_waiters(), 0);
    // This test does not use the fixture, so it has to clean up for itself.
    kernel_test_reset();
}

} // namespace
