// The frame-rate rows written into a real guest reservation in this process.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "main/frame_rate.h"
#include "main/frame_rate_testing.h"
#include "main/game_start.h"

namespace {

// Offsets from guest_base of the five words changed for the first game, each paired by index with
// the word kExpected says must be there before patching. The low byte of the first two holds the
// frame limit: 0x21 is 33 ms, the limit at 30 FPS.
constexpr uint32_t kRows[5] = {0x156484, 0x15648C, 0x49DFF8, 0x4E3BA4, 0x10C6B4};
constexpr uint32_t kExpected[5] = {0xE3500021, 0xE2606021, 0xED9F8AA6, 0xED9F8AD5, 0x1D940AD0};
constexpr uint32_t kFloatA = 0x3D3320, kFloatB = 0x3D3538;

// Takes an offset from guest_base, not a host pointer. Copying the bytes avoids reading through a
// cast pointer, with its alignment and aliasing rules.
uint32_t word(uint32_t a) {
    uint32_t w;
    std::memcpy(&w, guest_base + a, 4);
    return w;
}
void put(uint32_t a, uint32_t w) { std::memcpy(guest_base + a, &w, 4); }
std::vector<uint32_t> first_rows() {
    std::vector<uint32_t> v;
    for (uint32_t a : kRows)
        v.push_back(word(a));
    return v;
}

// Puts the memory and the globals into a known state for one game. The words of both games are
// seeded whichever is chosen, so a test only damages the one it is about. Tests build several in
// one process, so the reservation must also succeed when repeated.
struct Game {
    explicit Game(bool first) {
        EXPECT_EQ(guest_memory_reserve(), 0);
        // Drops the fit result kept from an earlier Game. Without it, a word damaged after a
        // successful patch in that earlier Game's time would not be checked.
        frame_rate_test_reset();
        kd_first_game.store(first ? 1 : 0);
        g_game_start.power_saving = false;
        for (int i = 0; i < 5; i++)
            put(kRows[i], kExpected[i]);
        put(kFloatA, 0x41F00000); // 30.0
        put(kFloatB, 0x41800000); // 16.0
    }
};

struct Patched {
    int rate;
    std::string line;
};
// The power-saving choice reaches frame_rate_patch through the global, so it is set before the
// call. The capture spans exactly that call, and an empty line means it printed nothing.
Patched patch(int rate, bool power_saving) {
    g_game_start.power_saving = power_saving;
    testing::internal::CaptureStderr();
    int r = frame_rate_patch(rate);
    return {r, testing::internal::GetCapturedStderr()};
}

TEST(FrameRate, FirstGameRows) {
    struct Row {
        int rate;
        bool power_saving;
        int in_effect;
        std::vector<uint32_t> words;
        const char *line;
    };
    // The zeros are filled in by above(), as only these two words depend on the frame limit. For
    // 60 FPS, 1000 / 60 is 16 in whole milliseconds, giving 0xE3500010 and 0xE2606010; power
    // saving takes one off, giving 15.
    const std::vector<uint32_t> kAbove = {0, 0, 0xEEB08A40, 0xE1A00000, 0xE1A00000};
    auto above = [&](uint32_t d) {
        std::vector<uint32_t> w = kAbove;
        w[0] = 0xE3500000 | d;
        w[1] = 0xE2606000 | d;
        return w;
    };
    const std::vector<uint32_t> expected(kExpected, kExpected + 5);
    // One game, one sequence: the words are verified once, at the first rate above 30.
    const Row rows[] = {
        {60, false, 60, above(16), "native: 60 FPS (frame limit 16 ms)\n"},
        {144, true, 144, above(5), "native: 144 FPS (frame limit 5 ms, power-saving waits)\n"},
        {90, false, 90, above(11), "native: 90 FPS (frame limit 11 ms)\n"},
        {120, true, 120, above(7), "native: 120 FPS (frame limit 7 ms, power-saving waits)\n"},
        {30, false, 30, expected, "native: 30 FPS (frame limit 33 ms)\n"},
        {60, true, 60, above(15), "native: 60 FPS (frame limit 15 ms, power-saving waits)\n"},
        // Not one of the rates: snapped like every other caller's.
        {45, false, 30, expected, "native: 30 FPS (frame limit 33 ms)\n"},
    };
    Game g(true);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        Patched p = patch(row.rate, row.power_saving);
        EXPECT_EQ(p.rate, row.in_effect);
        EXPECT_EQ(p.line, row.line);
        EXPECT_EQ(first_rows(), row.words);
    }
    // Verified once: a word changed afterwards is not checked again.
    put(kRows[2], 0x12345678);
    Patched p = patch(60, false);
    EXPECT_EQ(p.rate, 60);
    EXPECT_EQ(word(kRows[2]), 0xEEB08A40u);
}

// The zeroed words fit nothing, yet asking for 30 raises no complaint: with no patch in place
// there is nothing to put back. After an earlier patch the same request restores the words and
// prints a line.
TEST(FrameRate, FirstGameThirtyBeforeAnyPatchWritesNothing) {
    Game g(true);
    for (uint32_t a : kRows)
        put(a, 0);
    Patched p = patch(30, true);
    EXPECT_EQ(p.rate, 30);
    EXPECT_EQ(p.line, "");
    EXPECT_EQ(first_rows(), std::vector<uint32_t>(5, 0));
}

TEST(FrameRate, FirstGameThatDoesNotFit) {
    for (int bad = 0; bad < 5; bad++) {
        SCOPED_TRACE(bad);
        Game g(true);
        put(kRows[bad], kExpected[bad] ^ 1);
        // Taken after one bit is flipped, so the later comparisons show that a single wrong word
        // stops all five writes, including those to rows ahead of it.
        std::vector<uint32_t> before = first_rows();
        Patched p = patch(60, false);
        EXPECT_EQ(p.rate, 30);
        char line[128];
        std::snprintf(line, sizeof line,
                      "native: the frame-rate patch does not fit this program (%08x): staying at "
                      "30 FPS\n",
                      kRows[bad]);
        EXPECT_EQ(p.line, line);
        EXPECT_EQ(first_rows(), before);
        // Nothing was verified: back to 30 writes nothing either.
        EXPECT_EQ(patch(30, false).line, "");
        EXPECT_EQ(first_rows(), before);
        // The next call checks again and fits once the word is right.
        put(kRows[bad], kExpected[bad]);
        // Unlike the second game's, a failed check here is not remembered.
        EXPECT_EQ(patch(60, false).rate, 60);
    }
}

// Above 30 both floats get the same value, for 60 FPS 1000 / 60 - 1 = 15.67, printed as 15.7. At
// 30 each gets its own starting value back, 30.0 and 16.0, and the line shows the first.
TEST(FrameRate, SecondGameFloats) {
    struct Row {
        int rate;
        bool power_saving;
        uint32_t a, b; // float bits at the two addresses
        const char *line;
    };
    // Bits of 1000.0 / rate - 1.0 (or - 2.0) as 32-bit floats.
    const Row rows[] = {
        {60, false, 0x417AAAAB, 0x417AAAAB, "native: 60 FPS (frame limit 15.7 ms)\n"},
        {60, true, 0x416AAAAB, 0x416AAAAB,
         "native: 60 FPS (frame limit 14.7 ms, power-saving waits)\n"},
        {144, false, 0x40BE38E4, 0x40BE38E4, "native: 144 FPS (frame limit 5.9 ms)\n"},
        {90, true, 0x4111C71C, 0x4111C71C, "native: 90 FPS (frame limit 9.1 ms, power-saving waits)\n"},
        {30, false, 0x41F00000, 0x41800000, "native: 30 FPS (frame limit 30.0 ms)\n"},
        {120, false, 0x40EAAAAB, 0x40EAAAAB, "native: 120 FPS (frame limit 7.3 ms)\n"},
    };
    Game g(false);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        Patched p = patch(row.rate, row.power_saving);
        EXPECT_EQ(p.rate, row.rate);
        EXPECT_EQ(p.line, row.line);
        EXPECT_EQ(word(kFloatA), row.a);
        EXPECT_EQ(word(kFloatB), row.b);
    }
}

TEST(FrameRate, SecondGameFitIsCached) {
    for (uint32_t which : {kFloatA, kFloatB}) {
        SCOPED_TRACE(which);
        Game g(false);
        put(which, 0x41700000); // 15.0
        // The first pass meets the wrong float and the next two a corrected one; all three refuse,
        // because the first answer is kept until frame_rate_test_reset().
        for (int i = 0; i < 3; i++) {
            Patched p = patch(60, false);
            EXPECT_EQ(p.rate, 30);
            // The first address whichever float differed, at every call.
            EXPECT_EQ(p.line, "native: the frame-rate patch does not fit this program (003d3320): "
                              "staying at 30 FPS\n");
            put(which, which == kFloatA ? 0x41F00000 : 0x41800000); // fixing it changes nothing
        }
        EXPECT_EQ(word(kFloatA), 0x41F00000u);
        EXPECT_EQ(word(kFloatB), 0x41800000u);
    }
}

TEST(FrameRate, LinesIgnoreTheLocale) {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no de_DE.UTF-8 locale";
    Game g(false);
    Patched p = patch(60, false);
    // The locale belongs to the whole process, so it is put back before the check and later tests
    // do not inherit it. The second game is used because its limit is printed with a decimal.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(p.line, "native: 60 FPS (frame limit 15.7 ms)\n");
}

TEST(FrameRate, SwitchesPublishTheRateInEffect) {
    Game g(true);
    g_game_start.power_saving = false;
    // One capture covers the four switches, so their lines are compared together and in order.
    // patch() cannot be used inside it, since captures of the same stream do not nest.
    testing::internal::CaptureStderr();
    set_frame_rate(200);
    EXPECT_EQ(g_game_start.frame_rate.load(), 144);
    set_frame_rate(61);
    EXPECT_EQ(g_game_start.frame_rate.load(), 60);
    EXPECT_EQ(word(kRows[0]), 0xE3500010u);
    // Power-saving waits patch again at the current rate.
    set_power_saving(true);
    EXPECT_TRUE(g_game_start.power_saving);
    EXPECT_TRUE(kernel_get_power_saving());
    EXPECT_EQ(g_game_start.frame_rate.load(), 60);
    EXPECT_EQ(word(kRows[0]), 0xE350000Fu);
    EXPECT_EQ(word(kRows[1]), 0xE260600Fu);
    set_power_saving(false);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "native: 144 FPS (frame limit 6 ms)\n"
                   "native: 60 FPS (frame limit 16 ms)\n"
                   "native: 60 FPS (frame limit 15 ms, power-saving waits)\n"
                   "native: 60 FPS (frame limit 16 ms)\n");
    EXPECT_EQ(word(kRows[0]), 0xE3500010u);

    // A game that does not fit publishes 30 whatever is asked.
    Game bad(true);
    // The new Game has cleared the earlier successful check, so this word is looked at again and
    // the refusal replaces the published 60 with 30.
    put(kRows[3], 0);
    testing::internal::CaptureStderr();
    set_frame_rate(120);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_game_start.frame_rate.load(), 30);
}

// Rounds down to the nearest of 30, 60, 90, 120 and 144, so 89 gives 60. Anything under 30,
// negative numbers included, gives 30.
TEST(FrameRate, Snapping) {
    const std::pair<int, int> rows[] = {{0, 30},    {29, 30},  {45, 30},  {59, 30},  {60, 60},
                                        {89, 60},   {90, 90},  {119, 90}, {120, 120}, {143, 120},
                                        {144, 144}, {200, 144}, {2147483647, 144}, {-5, 30}};
    for (auto [in, want] : rows)
        EXPECT_EQ(snap_frame_rate(in), want) << in;
}

} // namespace
