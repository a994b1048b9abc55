// Words the interpreter has already run, written again by each path that
// changes guest code while the game runs: the next step runs the new word.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "kernel/guest_memory.h"
#include "main/frame_rate.h"
#include "main/frame_rate_testing.h"
#include "main/game_start.h"
#include "native/interp/interp.h"
#include "native/interp_oracle.h"

namespace {

using kdtest::guest_peek32;
using kdtest::guest_poke32;

// The five words of the first game's frame limiter that the frame-rate patch
// checks and rewrites; at 60 FPS the fourth, vldr s16, [pc, #0x354], becomes
// a nop (mov r0, r0), a word of another kind than the one it replaces.
constexpr uint32_t kRows[5] = {0x156484, 0x15648C, 0x49DFF8, 0x4E3BA4, 0x10C6B4};
constexpr uint32_t kWords[5] = {0xE3500021, 0xE2606021, 0xED9F8AA6, 0xED9F8AD5, 0x1D940AD0};
constexpr uint32_t kLimiter = kRows[3], kVldr = kWords[3], kNop = 0xE1A00000;
constexpr uint32_t kLiteral = kLimiter + 8 + 0x354;
constexpr uint32_t kOne = 0x3F800000, kSentinel = 0x40490FDB; // 1.0 in memory, pi in s16

constexpr uint32_t kStoreAt = 0x00180000; // str r1, [r2]

// Runs the word at kLimiter once: 1 when it loaded s16 from the literal, 0
// when it left s16 alone.
uint32_t run_limiter() {
    GuestContext c;
    kdtest::context_at(&c, kLimiter);
    std::memcpy(&c.s[16], &kSentinel, 4);
    EXPECT_EQ(interp_step(&c), 0);
    EXPECT_EQ(c.r[15], kLimiter + 4);
    uint32_t s16;
    std::memcpy(&s16, &c.s[16], 4);
    EXPECT_TRUE(s16 == kOne || s16 == kSentinel) << std::hex << s16;
    return s16 == kOne;
}

struct Writer {
    const char *name;
    std::function<void()> rewrite; // kVldr becomes kNop at kLimiter
};

class InterpArmDecoded : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kdtest::guest_ready());
        saved_first_ = kd_first_game.load();
        saved_power_ = g_game_start.power_saving;
        frame_rate_test_reset();
        kd_first_game.store(1);
        g_game_start.power_saving = false;
        for (int i = 0; i < 5; i++)
            guest_poke32(kRows[i], kWords[i]);
        guest_poke32(kLiteral, kOne);
    }
    void TearDown() override {
        for (uint32_t a : kRows)
            guest_poke32(a, 0);
        guest_poke32(kLiteral, 0);
        guest_poke32(kStoreAt, 0);
        frame_rate_test_reset();
        kd_first_game.store(saved_first_);
        g_game_start.power_saving = saved_power_;
    }
    int saved_first_ = 0;
    bool saved_power_ = false;
};

const Writer kWriters[] = {
    {"the frame-rate patch",
     [] {
         testing::internal::CaptureStderr();
         EXPECT_EQ(frame_rate_patch(60), 60);
         EXPECT_EQ(testing::internal::GetCapturedStderr(), "native: 60 FPS (frame limit 16 ms)\n");
     }},
    {"an interpreted guest store",
     [] {
         GuestContext c;
         kdtest::context_at(&c, kStoreAt);
         guest_poke32(kStoreAt, 0xE5821000); // str r1, [r2]
         c.r[1] = kNop;
         c.r[2] = kLimiter;
         EXPECT_EQ(interp_step(&c), 0);
     }},
    {"a host copy into guest memory",
     [] {
         uint32_t w = kNop;
         EXPECT_EQ(guest_copy_to(kLimiter, &w, 4), 4u);
     }},
};

TEST_F(InterpArmDecoded, ARewrittenWordRunsAsWrittenOnItsNextStep) {
    for (const Writer &wr : kWriters) {
        SCOPED_TRACE(wr.name);
        guest_poke32(kLimiter, kVldr);
        frame_rate_test_reset();
        // Twice, so the second run comes from what the first decoded.
        EXPECT_EQ(run_limiter(), 1u);
        EXPECT_EQ(run_limiter(), 1u);
        wr.rewrite();
        ASSERT_EQ(guest_peek32(kLimiter), kNop);
        EXPECT_EQ(run_limiter(), 0u);
        // And back: the 30 FPS word again, as the overlay's switch writes it.
        guest_poke32(kLimiter, kVldr);
        EXPECT_EQ(run_limiter(), 1u);
    }
}

// Two words at addresses that share a slot of the decoded table (16 KiB
// apart), run in turn: each runs as itself.
TEST_F(InterpArmDecoded, WordsSharingASlotEachRunAsThemselves) {
    constexpr uint32_t kA = 0x00190000, kB = kA + 0x4000 * 3;
    guest_poke32(kA, 0xE2811001); // add r1, r1, #1
    guest_poke32(kB, 0xE2411001); // sub r1, r1, #1
    GuestContext c;
    kdtest::context_at(&c, kA);
    c.r[1] = 10;
    for (int i = 0; i < 3; i++) {
        c.r[15] = kA;
        ASSERT_EQ(interp_step(&c), 0);
        EXPECT_EQ(c.r[1], 11u);
        c.r[15] = kB;
        ASSERT_EQ(interp_step(&c), 0);
        EXPECT_EQ(c.r[1], 10u);
    }
    guest_poke32(kA, 0);
    guest_poke32(kB, 0);
}

// Another host thread that interprets keeps its own decoded words: a word
// rewritten there after this thread ran it still runs as written here.
TEST_F(InterpArmDecoded, EachThreadSeesTheWordsAsTheyAreNow) {
    EXPECT_EQ(run_limiter(), 1u);
    uint32_t other = 0;
    std::thread t([&] {
        other = run_limiter();
        guest_poke32(kLimiter, kNop);
        other = other * 10 + run_limiter();
    });
    t.join();
    EXPECT_EQ(other, 10u);
    EXPECT_EQ(run_limiter(), 0u);
}

} // namespace
