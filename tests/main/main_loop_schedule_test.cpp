// The tick deadline and the VBlank schedule, driven by a fake clock and fake
// game-frame counts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "main/main_loop.h"

namespace {

// A clock that only moves when the loop sleeps or the test says so.
double g_fake_now = 0;
std::vector<int64_t> g_sleeps;
double fake_now() { return g_fake_now; }
void fake_sleep(int64_t ns) {
    g_sleeps.push_back(ns);
    g_fake_now += static_cast<double>(ns) / 1e9;
}
const LoopClock kFake = {fake_now, fake_sleep};

void reset_clock(double t) {
    g_fake_now = t;
    g_sleeps.clear();
}

TEST(TickSchedule, TickLengthFollowsTheRate) {
    struct Row {
        int rate;
        double tick;
    };
    for (Row row : {Row{30, 1.0 / 60}, Row{60, 1.0 / 60}, Row{90, 1.0 / 90}, Row{120, 1.0 / 120},
                    Row{144, 1.0 / 144}}) {
        EXPECT_DOUBLE_EQ(loop_tick_seconds(row.rate), row.tick) << row.rate;
    }
}

TEST(TickSchedule, OnTimeTicksSleepToEachDeadline) {
    // 90 frames per second: each tick sleeps out the rest of 1/90 s from the
    // previous deadline, so work time does not push the schedule.
    reset_clock(100.0);
    double deadline = 100.0;
    for (int i = 1; i <= 90; i++) {
        g_fake_now += 0.004; // the tick's own work
        loop_wait_next_tick(&deadline, 90, kFake);
        EXPECT_NEAR(deadline, 100.0 + i / 90.0, 1e-9);
        EXPECT_NEAR(g_fake_now, deadline, 1e-6);
    }
    ASSERT_EQ(g_sleeps.size(), 90u);
    EXPECT_NEAR(g_sleeps[5] / 1e9, 1.0 / 90 - 0.004, 1e-6);
}

TEST(TickSchedule, OverrunsRestartOrCatchUp) {
    struct Row {
        const char *name;
        double overrun;       // how long the first tick's work took
        int ticks_without_sleep;
        bool restarted;
    };
    const double tick = 1.0 / 60;
    for (Row row : {Row{"0.3 s: the schedule restarts", 0.3, 1, true},
                    // 0.1 s late is 6 ticks behind: the next ticks run at once
                    // until the schedule is met again.
                    Row{"0.1 s: caught up", 0.1, 6, false}}) {
        SCOPED_TRACE(row.name);
        reset_clock(10.0);
        double deadline = 10.0;
        g_fake_now += row.overrun;
        double now = loop_wait_next_tick(&deadline, 60, kFake);
        EXPECT_DOUBLE_EQ(now, 10.0 + row.overrun);
        EXPECT_NEAR(deadline, row.restarted ? now : 10.0 + tick, 1e-9);
        EXPECT_TRUE(g_sleeps.empty());

        int quick = 1;
        while (g_sleeps.empty() && quick < 20) {
            g_fake_now += 0.001;
            loop_wait_next_tick(&deadline, 60, kFake);
            if (g_sleeps.empty())
                quick++;
        }
        EXPECT_EQ(quick, row.ticks_without_sleep);
        // Once met, the schedule keeps its original phase (or the new one).
        double origin = row.restarted ? 10.0 + row.overrun : 10.0;
        double ticks = (deadline - origin) / tick;
        EXPECT_NEAR(ticks, std::round(ticks), 1e-6);
    }
}

struct VblankRun {
    VblankSchedule s{};
    uint32_t frames = 0;
    std::vector<std::string> lines;

    // Runs one half second (30 ticks) at 30 FPS in which the game posts
    // `posted` frames, spread over the ticks; returns the VBlanks delivered.
    int half_second(uint32_t posted, int rate = 30, bool vblank60 = false) {
        int delivered = 0;
        for (int t = 0; t < 30; t++) {
            std::string line;
            // Frames of this tick appear before the tick looks at them.
            uint32_t due = posted * (t + 1) / 30 - posted * t / 30;
            frames += due;
            if (vblank_schedule_step(&s, rate, vblank60, frames, &line))
                delivered++;
            if (!line.empty())
                lines.push_back(line);
        }
        return delivered;
    }
};

TEST(VblankSchedule, RatesAboveThirtyAndTheSwitchDeliverEveryTick) {
    struct Row {
        int rate;
        bool vblank60;
    };
    for (Row row : {Row{60, false}, Row{144, false}, Row{30, true}}) {
        VblankRun run;
        // However few frames come, no schedule line and every tick delivers.
        EXPECT_EQ(run.half_second(0, row.rate, row.vblank60), 30);
        EXPECT_EQ(run.half_second(3, row.rate, row.vblank60), 30);
        EXPECT_TRUE(run.lines.empty());
        EXPECT_FALSE(run.s.every_tick);
        EXPECT_EQ(run.s.window_ticks, 0u);
        EXPECT_EQ(run.s.window_start_frames, run.frames);
    }
}

TEST(VblankSchedule, HalfSecondWindowsAtThirty) {
    struct Row {
        const char *name;
        std::vector<uint32_t> windows; // frames posted in each half second
        std::vector<int> delivered;    // VBlanks in each
        std::vector<std::string> lines;
    };
    const std::string behind13 = "native: 30 FPS behind (13 frames in 0.5 s): VBlank each tick\n";
    const std::string kept = "native: 30 FPS kept up: VBlank every other tick\n";
    const Row rows[] = {
        {"15 frames keep every other tick", {15, 15, 15}, {15, 15, 15}, {}},
        {"14 frames keep every other tick", {14, 14}, {15, 15}, {}},
        // The window closes on its 30th tick, which already follows the new mode.
        {"13 frames switch to every tick", {13, 15}, {16, 30}, {behind13}},
        // Switching back on a 30th tick that falls on an odd parity skips it.
        {"two windows over 14 switch back", {13, 15, 15, 15}, {16, 30, 29, 15}, {behind13, kept}},
        {"14 frames break the streak", {13, 15, 14, 15, 15}, {16, 30, 30, 30, 29},
         {behind13, kept}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VblankRun run;
        std::vector<int> got;
        for (uint32_t w : row.windows)
            got.push_back(run.half_second(w));
        EXPECT_EQ(got, row.delivered);
        EXPECT_EQ(run.lines, row.lines);
    }
}

TEST(VblankSchedule, TwentyBehindLinesThenSilentSwitches) {
    VblankRun run;
    for (int i = 0; i < 25; i++) {
        run.half_second(10); // behind: every tick
        EXPECT_TRUE(run.s.every_tick) << i;
        run.half_second(20);
        run.half_second(20); // kept up twice: back to every other tick
        EXPECT_FALSE(run.s.every_tick) << i;
    }
    size_t behind = 0, kept = 0;
    for (const std::string &l : run.lines) {
        if (l.find("behind (10 frames") != std::string::npos)
            behind++;
        else if (l.find("kept up") != std::string::npos)
            kept++;
        else
            ADD_FAILURE() << l;
    }
    EXPECT_EQ(behind, 20u);
    // The kept-up line after the 20th "behind" is no longer printed.
    EXPECT_EQ(kept, 19u);
    EXPECT_EQ(run.s.behind_lines, 25u);
}

TEST(VblankSchedule, LeavingThirtyResetsTheWindow) {
    VblankRun run;
    run.half_second(13);
    ASSERT_TRUE(run.s.every_tick);
    for (int t = 0; t < 7; t++)
        run.half_second(0, 30); // stays behind
    std::string line;
    run.frames += 4;
    EXPECT_TRUE(vblank_schedule_step(&run.s, 60, false, run.frames, &line));
    EXPECT_FALSE(run.s.every_tick);
    EXPECT_EQ(run.s.window_start_frames, run.frames);
    // Back at 30 the new window counts from the reset, not from before it.
    run.lines.clear();
    EXPECT_EQ(run.half_second(15), 15);
    EXPECT_TRUE(run.lines.empty());
}

TEST(TickTimes, RaiseKeepsTheMaximum) {
    std::atomic<double> slot{0};
    for (double v : {3.0, 1.0, 7.5, 7.4, 0.0})
        tick_times_raise(slot, v);
    EXPECT_DOUBLE_EQ(slot.load(), 7.5);
}

} // namespace
