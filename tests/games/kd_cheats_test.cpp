// The live cheats driven tick by tick with an injected clock over a synthetic
// game world: rewrite rows following the settings, energy and Vyrn kept full
// through the guest-call queue, objects from the scanner thread, missiles.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_cheats.h"
#include "games/first/kd_patches_extras.h"
#include "games/first/kd_patches_guest_calls.h"
#include "games/first/kd_patches_readers.h"
#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_internal.h"
#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "services/mods.h"
#include "tests/support/kd_bench.h"

using kdtest::KdBench;

namespace {

constexpr uint32_t kH = kdtest::kKdHeap;
constexpr uint32_t kEnergy = kH + 0x10100, kVyrn = kH + 0x20200;
constexpr uint32_t kGame = kH + 0x1000, kSlot = kH + 0x2000, kEntity = kH + 0x3000;
constexpr uint32_t kInv = kH + 0x4000, kBuckets = kH + 0x4100, kNodes = kH + 0x4200, kValues = kH + 0x4400;
constexpr uint32_t kNames = kH + 0x5000;
// The missile pairs' records, amount then maximum, as the game's data has them.
const uint32_t kRecords[6] = {0x70871C, 0x708720, 0x708734, 0x708738, 0x708728, 0x70872C};

template <typename F> std::string stderr_of(F &&work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

struct KdCheats : testing::Test {
    KdBench bench;
    uint32_t mask = 0;
    uint8_t randomizer = 0;
    double now = 10.0;
    void SetUp() override {
        mask = ExtrasMask.load();
        randomizer = mods_randomizer_active.load();
        mods_randomizer_active.store(0);
        kd_cheats_test_reset();
        kd_guest_calls_forget();
        kd_readers_test_reset();
        kd_test_reset_screen();
        bench.put(kKdLimiterEntry, kKdLimiterWord);
        for (const KdRewrite &r : kKdRewrites)
            bench.put(r.address, r.expected);
        bench.put(0x76F314, kGame);
        kd_screen_state().bottom_kind.store(1);
    }
    void TearDown() override {
        kd_cheats_test_reset();
        kd_guest_calls_forget();
        kd_readers_test_reset();
        kd_test_reset_screen();
        ExtrasMask.store(mask);
        mods_randomizer_active.store(randomizer);
    }
    std::string tick(uint32_t m) {
        ExtrasMask.store(m);
        now += 1.0 / 60;
        return stderr_of([&] { kd_cheats_frame(now); });
    }
    void wait_scan() {
        while (kd_cheats_test_scan_state() == 1)
            std::this_thread::yield();
    }
    void energy(float max, float current) {
        bench.put(kEnergy, 0x6D4F98);
        bench.putf(kEnergy + 0x34, max);
        bench.putf(kEnergy + 0x38, current);
    }
    uint8_t energy_flag() const { return guest_base[kEnergy + 0x40]; }
};

TEST_F(KdCheats, RowsFollowTheMaskAndLeaveAThirdWord) {
    tick(0x01);
    for (const KdRewrite &r : kKdRewrites)
        EXPECT_EQ(bench.get(r.address), (r.bits & 0x01) ? r.replacement : r.expected) << std::hex << r.address;
    bench.put(0x3F8E10, 0x12345678); // changed by something else
    tick(0x00);
    for (const KdRewrite &r : kKdRewrites)
        EXPECT_EQ(bench.get(r.address), r.address == 0x3F8E10 ? 0x12345678u : r.expected) << std::hex << r.address;
    tick(0x01);
    EXPECT_EQ(bench.get(0x3F8E10), 0x12345678u);
    bench.put(0x3F8E10, 0xE59D0088);

    // The randomizer flag hides the suit's rows.
    tick(0x04);
    EXPECT_EQ(bench.get(0x10D438), 0xE3A01001u);
    mods_randomizer_active.store(1);
    tick(0x04);
    EXPECT_EQ(bench.get(0x10D438), 0xE5D01059u);

    // Another version's limiter: nothing at all.
    mods_randomizer_active.store(0);
    bench.put(kKdLimiterEntry, 0xE92D4FF0);
    tick(0x47);
    for (const KdRewrite &r : kKdRewrites)
        EXPECT_EQ(bench.get(r.address), r.expected);
    // The trap word counts as the game's own.
    bench.put(kKdLimiterEntry, kKdTrapWord);
    tick(0x40);
    EXPECT_EQ(bench.get(0x4E30C8), 0xEA0000C4u);

    // The second game: nothing.
    kd_first_game.store(0);
    tick(0x00);
    EXPECT_EQ(bench.get(0x4E30C8), 0xEA0000C4u);
    kd_first_game.store(1);
}

TEST_F(KdCheats, EnergyIsFoundOnThePlayHudAndRefilledThroughItsSetter) {
    energy(100, 40);
    // Not on the HUD or pages 1 to 3: no scan.
    kd_screen_state().bottom_kind.store(3);
    kd_screen_state().bottom_page.store(4);
    EXPECT_EQ(tick(0x08), "");
    EXPECT_EQ(kd_cheats_test_scan_state(), 0);
    kd_screen_state().bottom_page.store(2);
    tick(0x08);
    wait_scan();
    EXPECT_EQ(kd_cheats_test_scan_state(), 2);
    kd_screen_state().bottom_kind.store(1);
    EXPECT_EQ(tick(0x08), "kd: cheats: energy kept full (08010100)\n");
    EXPECT_EQ(kd_cheats_test_scan_state(), 0);

    // Below its maximum: one refill queued, the flag byte cleared.
    guest_base[kEnergy + 0x40] = 1;
    tick(0x08);
    EXPECT_EQ(kd_guest_calls_queued(), 1u);
    EXPECT_EQ(energy_flag(), 0);
    EXPECT_EQ(bench.get(kKdLimiterEntry), kKdTrapWord);
    tick(0x08); // the queue is not empty: no second call
    EXPECT_EQ(kd_guest_calls_queued(), 1u);
    kd_cancel_guest_calls(0x5E5630);
    EXPECT_EQ(kd_guest_calls_queued(), 0u);

    // Full: the flag byte set; off: cleared once.
    bench.putf(kEnergy + 0x38, 100);
    tick(0x08);
    EXPECT_EQ(energy_flag(), 1);
    EXPECT_EQ(kd_guest_calls_queued(), 0u);
    tick(0x00);
    EXPECT_EQ(energy_flag(), 0);
    guest_base[kEnergy + 0x40] = 7;
    tick(0x00);
    EXPECT_EQ(energy_flag(), 7);

    // The game reused the memory: forgotten, searched for again.
    tick(0x08);
    bench.put(kEnergy, 0x1234);
    tick(0x08);
    wait_scan();
    EXPECT_EQ(tick(0x08), "");
}

TEST_F(KdCheats, ScansAtMostOnceASecond) {
    tick(0x20); // nothing to find
    wait_scan();
    tick(0x20); // takes the empty result
    EXPECT_EQ(kd_cheats_test_scan_state(), 0);
    tick(0x20);
    EXPECT_EQ(kd_cheats_test_scan_state(), 0); // less than a second since
    bench.put(kVyrn, 0x6D8AF0);
    bench.putf(kVyrn + 0x30, 3);
    bench.putf(kVyrn + 0x34, 3);
    now += 1.0;
    tick(0x20);
    wait_scan();
    EXPECT_EQ(tick(0x20), "kd: cheats: Vyrn kept full (08020200)\n");
    tick(0x20);
    EXPECT_EQ(guest_base[kVyrn + 0x38], 1);
}

TEST_F(KdCheats, AStateLoadForgetsTheObjectsAndTheQueue) {
    energy(100, 40);
    tick(0x08);
    wait_scan();
    tick(0x08);
    tick(0x08);
    ASSERT_EQ(kd_guest_calls_queued(), 1u);
    kd_state_loaded();
    EXPECT_EQ(kd_guest_calls_queued(), 0u);
    EXPECT_EQ(bench.get(kKdLimiterEntry), kKdTrapWord); // the next trap restores it
    // Forgotten: the next tick scans again at once instead of refilling.
    tick(0x08);
    EXPECT_EQ(kd_guest_calls_queued(), 0u);
    wait_scan();
    EXPECT_EQ(tick(0x08), "kd: cheats: energy kept full (08010100)\n");
}

TEST_F(KdCheats, MissilesTakeTheirMaximum) {
    // The hero's inventory: eight buckets, record k's key k, value k.
    bench.put(kGame + 252, kSlot);
    bench.put(kSlot + 8, kEntity);
    bench.put(kEntity + 396, kInv);
    bench.put(kInv + 64, kBuckets);
    bench.put(kInv + 68, 1);
    bench.put(kInv + 72, 8);
    for (uint32_t k = 0; k < 6; k++) {
        bench.put(kRecords[k], kNames + 32 * k);
        bench.put(kNames + 32 * k + 16, k);
        bench.put(kBuckets + 4 * k, kNodes + 32 * k);
        bench.put(kNodes + 32 * k, k);
        bench.put(kNodes + 32 * k + 4, kValues + 4 * k);
        bench.putf(kValues + 4 * k, static_cast<float>(10 * (k + 1)));
    }
    bench.put(kBuckets + 4 * 4, 0); // the third pair's amount is not carried
    ASSERT_EQ(kd_player_entity(), kEntity);
    tick(0x00);
    EXPECT_EQ(bench.getf(kValues), 10.0f);
    tick(0x10);
    EXPECT_EQ(bench.getf(kValues + 0), 20.0f);
    EXPECT_EQ(bench.getf(kValues + 8), 40.0f);
    EXPECT_EQ(bench.getf(kValues + 16), 50.0f);
    EXPECT_EQ(bench.getf(kValues + 20), 60.0f);
}

} // namespace
