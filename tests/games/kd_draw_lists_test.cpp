// The level-piece draw lists through native_run: the fixture module's caller
// builds and draws the lists as the game does, the hooks lift the budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_draw_lists.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "native/hooks.h"
#include "tests/support/kd_bench.h"

using kdtest::KdBench;
using kdtest::KdDrawn;
using kdtest::KdLevel;

namespace {

constexpr uint32_t kPass1Count = 0x6E64, kPass1Entries = 0x6504;
constexpr uint32_t kOtherCount = 0x77C8;
constexpr uint32_t kGroupSizes = 0x6054;

template <typename F> std::string stderr_of(F &&work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

struct KdDrawLists : testing::Test {
    KdBench bench;
    void SetUp() override {
        env_switch_test_clear();
        kd_draw_lists_test_reset();
        bench.words(kdtest::kKdDrawListWords);
        ASSERT_TRUE(bench.load_module());
    }
    void TearDown() override {
        env_switch_test_clear();
        kd_draw_lists_test_reset();
    }
    std::string install() {
        return stderr_of([] { kd_install_draw_lists(); });
    }
};

// Every drawn entry in order, across the draws.
std::vector<std::pair<uint32_t, uint32_t>> all_entries(const std::vector<KdDrawn> &draws) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const KdDrawn &d : draws)
        out.insert(out.end(), d.entries.begin(), d.entries.end());
    return out;
}

TEST_F(KdDrawLists, InstallsOnlyOnTheGamesOwnCode) {
    EXPECT_EQ(install(), "");
    EXPECT_EQ(g_hooks.count.load(), 2u);
    EXPECT_EQ(g_hooks.pc[0].load(), 0x58AC30u);
    EXPECT_EQ(g_hooks.pc[1].load(), 0x58B4ECu);

    // Each code word in turn changed.
    for (const auto &w : kdtest::kKdDrawListWords) {
        SCOPED_TRACE(std::to_string(w.first));
        hook_table_test_reset();
        bench.put(w.first, w.second ^ 0x10);
        EXPECT_EQ(install(), "kd: level pieces: not this game's code, the 3DS's budget of 300 stays\n");
        EXPECT_EQ(g_hooks.count.load(), 0u);
        bench.put(w.first, w.second);
    }
    // The code region unmapped reads as another game.
    hook_table_test_reset();
    bench.regions({{kdtest::kKdHeap, kdtest::kKdHeapSize, 3, 5}});
    EXPECT_EQ(install(), "kd: level pieces: not this game's code, the 3DS's budget of 300 stays\n");
    EXPECT_EQ(g_hooks.count.load(), 0u);
    bench.regions({{kdtest::kKdCodeRegion, kdtest::kKdCodeRegionSize, 5, 4}, {kdtest::kKdHeap, kdtest::kKdHeapSize, 3, 5}});

    // Switched off: no hooks, no line.
    env_switch_test_override("TRV_NO_DRAW_LISTS", "1");
    EXPECT_EQ(install(), "");
    EXPECT_EQ(g_hooks.count.load(), 0u);
    env_switch_test_clear();

    // The second game: nothing.
    kd_first_game.store(0);
    EXPECT_EQ(install(), "");
    EXPECT_EQ(g_hooks.count.load(), 0u);
    kd_first_game.store(1);
}

void nothing_hook(GuestContext *) {}

TEST_F(KdDrawLists, AFullTableTakesNeitherHook) {
    for (int free_slots : {0, 1}) {
        SCOPED_TRACE(free_slots);
        hook_table_test_reset();
        for (uint32_t i = 0; i + free_slots < kMaxHooks; i++)
            ASSERT_EQ(hook_add(0x200000 + 4 * i, nothing_hook), 1);
        uint32_t before = g_hooks.count.load();
        EXPECT_EQ(install(), "kd: level pieces: no room for the hooks, the 3DS's budget of 300 stays\n");
        EXPECT_EQ(g_hooks.count.load(), before);
    }
}

TEST_F(KdDrawLists, OneClassWithinTheBudgetIsOnePart) {
    KdLevel level(bench);
    uint32_t klass = level.add_class({1});
    uint32_t first = level.add_pieces(klass, 250);
    level.publish();
    install();
    std::string out = stderr_of([&] { bench.call(); });
    EXPECT_EQ(out, "kd: 250 level pieces in view (the 3DS's renderer takes 300): drawn in 1 parts\n");
    EXPECT_EQ(bench.get(level.list + kPass1Count), 250u);
    EXPECT_EQ(bench.get(level.list + kOtherCount), 0u);
    EXPECT_EQ(bench.get(level.list + kGroupSizes), 250u);
    EXPECT_EQ(bench.get(level.list + kGroupSizes + 4), 0u);
    EXPECT_EQ(bench.get(level.list + kPass1Entries), KdLevel::sub_entry(klass, 0));
    EXPECT_EQ(bench.get(level.list + kPass1Entries + 4), first + 4);
    // The game's own builder never ran; its drawer drew the list once.
    EXPECT_EQ(bench.get(kdtest::kKdArgBuilds), 0u);
    std::vector<KdDrawn> draws = bench.draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].count, 250u);

    // The next build adds after what the game's lists hold; the line is not
    // written again for the same number of parts.
    bench.put(level.list + kPass1Count, 0);
    out = stderr_of([&] { bench.call(); });
    EXPECT_EQ(out, "");
}

TEST_F(KdDrawLists, SevenHundredEntriesAreDrawnInThreeParts) {
    KdLevel level(bench);
    uint32_t klass = level.add_class({1});
    level.add_pieces(klass, 700);
    level.publish();
    install();
    // Something to put back: the game's list as built is the first part.
    std::string out;
    GuestContext ctx;
    out = stderr_of([&] { ctx = bench.call(); });
    EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
    EXPECT_EQ(out, "kd: 700 level pieces in view (the 3DS's renderer takes 300): drawn in 3 parts\n");
    std::vector<KdDrawn> draws = bench.draws();
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0].count, 299u);
    EXPECT_EQ(draws[1].count, 299u);
    EXPECT_EQ(draws[2].count, 102u);
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (uint32_t i = 0; i < 700; i++)
        want.push_back({KdLevel::sub_entry(klass, 0), level.piece(i) + 4});
    EXPECT_EQ(all_entries(draws), want);
    for (const KdDrawn &d : draws) {
        EXPECT_EQ(d.pass, 1u);
        EXPECT_EQ(d.sp % 8, 0u);
        EXPECT_LE(d.sp, 0x0FFFF000u - 64);
    }
    // The guest list as built is back, 299 entries.
    EXPECT_EQ(bench.get(level.list + kPass1Count), 299u);
    EXPECT_EQ(bench.get(level.list + kPass1Entries + 4), level.piece(0) + 4);
    EXPECT_EQ(bench.get(level.list + 0x89E0), 1u);
    EXPECT_EQ(bench.get(kdtest::kKdArgBuilds), 0u);

    // The other pass has nothing on the host: its draw passes straight.
    bench.put(kdtest::kKdDrawRecord, 0);
    bench.put(level.list + 0x89E0, 2);
    bench.call(kdtest::kKdCallerDraw);
    draws = bench.draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].pass, 2u);
    EXPECT_EQ(draws[0].count, 0u);

    // Another list object passes straight too.
    bench.put(kdtest::kKdDrawRecord, 0);
    uint32_t other = kdtest::kKdHeap + 0x20000;
    bench.put(other + 0x89E0, 1);
    bench.put(other + kPass1Count, 5);
    bench.put(kdtest::kKdArgList, other);
    bench.call(kdtest::kKdCallerDraw);
    draws = bench.draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].count, 5u);
}

TEST_F(KdDrawLists, GroupsPastTheThreeHundredthKeepTheirEntries) {
    KdLevel level(bench);
    uint32_t a = level.add_class({1}), b = level.add_class({1, 2});
    // 302 groups of one piece, classes alternating.
    for (int i = 0; i < 302; i++)
        level.add_pieces(i % 2 ? b : a, 1);
    level.publish();
    install();
    stderr_of([&] { bench.call(); });
    for (uint32_t j = 0; j < 300; j++)
        ASSERT_EQ(bench.get(level.list + kGroupSizes + 4 * j), 1u) << j;
    // The 301st group's size word would be the first pass-1 entry.
    EXPECT_EQ(bench.get(level.list + kPass1Entries), KdLevel::sub_entry(a, 0));
    EXPECT_EQ(bench.get(level.list + kPass1Entries + 4), level.piece(0) + 4);
    // Pass 1: every piece once; the other pass: the b pieces.
    std::vector<KdDrawn> draws = bench.draws();
    ASSERT_EQ(draws.size(), 2u);
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (uint32_t i = 0; i < 302; i++)
        want.push_back({KdLevel::sub_entry(i % 2 ? b : a, 0), level.piece(i) + 4});
    EXPECT_EQ(all_entries(draws), want);
    EXPECT_EQ(bench.get(level.list + kOtherCount), 151u);
}

TEST_F(KdDrawLists, UnreadableDataEndsTheWalk) {
    struct Row {
        const char *name;
        int damage;
        uint32_t listed; // pass-1 entries in guest memory afterwards
        uint32_t builds; // calls of the game's own builder
    } rows[] = {
        {"a piece pointer in no region", 0, 10, 0},
        {"a piece pointer below 0x100000", 1, 10, 0},
        {"the piece array in no region", 2, 0, 0},
        {"a class description in no region", 3, 0, 0},
        {"a sub-entry's target in no region", 4, 0, 0},
        {"a garbage piece count", 5, 20, 0},
        {"no level loaded", 6, 0, 0},
        {"the list object in no region: the game builds", 7, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KdBench &b = bench;
        b.put(kdtest::kKdArgBuilds, 0);
        kd_draw_lists_test_reset();
        KdLevel level(b);
        guest_zero_range(level.list, 0x9000);
        uint32_t klass = level.add_class({1});
        level.add_pieces(klass, 20);
        level.publish();
        switch (r.damage) {
        case 0: b.put(level.array + 40, 0x30000000); break;
        case 1: b.put(level.array + 40, 0x000F0000); break;
        case 2: b.put(level.source + 0x155CC4, 0x30000000); break;
        case 3: b.put(klass + 0x44, 0x30000000); break;
        case 4: b.put(klass + 0x100 + 4, 0x30000000); break;
        case 5:
            // Every word past the array reads as 0: no class, no entries.
            b.put(level.source + 0x155D20, 0xFFFFFFFF);
            break;
        case 6: b.put(0x76F358, 0); break;
        case 7: b.put(kdtest::kKdArgList, 0x30000000); break;
        }
        hook_table_test_reset();
        b.load_module();
        install();
        GuestContext ctx;
        stderr_of([&] { ctx = b.call(); });
        EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
        EXPECT_EQ(b.get(level.list + kPass1Count), r.listed);
        EXPECT_EQ(b.get(kdtest::kKdArgBuilds), r.builds);
    }
}

} // namespace
