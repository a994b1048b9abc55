// The watchdog's stalled-activity reports and the frame-time report, over a
// fake clock, made-up activity slots and made-up GX frame counters.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gx.h"
#include "main/activity.h"
#include "main/watchdog.h"
#include "main/watchdog_testing.h"

using kdtest::lines_of;

namespace {

double g_now = 0;
int g_hang_reports = 0;
const char *g_frame_thread = "asleep in its frame limit";

double fake_clock() { return g_now; }
void count_hang_reports() { g_hang_reports++; }
void describe(char *out, size_t size) { std::snprintf(out, size, "%s", g_frame_thread); }

void clear_gx_stats() {
    GxFrameStats &g = g_gx_frame_stats;
    g.game_frames = 0;
    g.last_frame_ms = 0;
    g.slow_frames = 0;
    g.slow_latest_frame = 0;
    g.slow_latest_ms = 0;
    g.longest_gap_ms = 0;
    g.gaps_over10 = g.gaps_over20 = g.gaps_over50 = 0;
    g.gx_command_ns = 0;
}

// Collects what the watchdog prints between two take() calls.
struct Watch {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = nullptr;

    explicit Watch(bool loop_running) {
        watchdog_test_reset();
        open();
        main_loop_running.store(loop_running);
        g_hang_reports = 0;
        clear_gx_stats();
        set(0, nullptr, 0);
        set(1, nullptr, 0);
    }
    ~Watch() {
        watchdog_test_seams(WatchdogSeams{nullptr, nullptr, nullptr, nullptr});
        std::fclose(out);
        std::free(buf);
    }
    void open() {
        out = open_memstream(&buf, &len);
        watchdog_test_seams(WatchdogSeams{out, fake_clock, count_hang_reports, describe});
    }
    static void set(int slot, const char *text, double since) {
        g_activity[slot].since.store(since);
        g_activity[slot].text.store(text);
    }
    void at(double now) {
        g_now = now;
        watchdog_step(now);
    }
    std::string take() {
        std::fclose(out);
        std::string s(buf, len);
        std::free(buf);
        buf = nullptr;
        len = 0;
        open();
        return s;
    }
};

TEST(Watchdog, StalledActivityIsReportedAtFiveAndSixtySeconds) {
    struct Row {
        double at;
        std::vector<std::string> lines;
        int hang_reports; // in total so far
    };
    Watch w(true);
    Watch::set(0, "presenting (video_frame)", 1000.0);
    const Row rows[] = {
        {1004.9, {}, 0},
        {1005.0,
         {"watchdog: the main thread has been presenting (video_frame) for 5 s",
          "watchdog:   the main thread: presenting (video_frame) (for 5.0 s)",
          "watchdog:   the GX thread: nothing that waits"},
         1},
        {1007.0, {}, 1},
        {1059.9, {}, 1},
        {1060.0,
         {"watchdog: the main thread has been presenting (video_frame) for 60 s (still)",
          "watchdog:   the main thread: presenting (video_frame) (for 60.0 s)",
          "watchdog:   the GX thread: nothing that waits"},
         1},
        {1120.0, {}, 1},
        {1500.0, {}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.at);
        w.at(row.at);
        EXPECT_EQ(lines_of(w.take()), row.lines);
        EXPECT_EQ(g_hang_reports, row.hang_reports);
    }
    // A new activity (a new time) counts from the start again.
    Watch::set(0, "presenting (video_frame)", 1600.0);
    w.at(1604.0);
    EXPECT_EQ(w.take(), "");
    w.at(1605.5);
    EXPECT_EQ(lines_of(w.take()).size(), 3u);
    EXPECT_EQ(g_hang_reports, 2);
}

TEST(Watchdog, BothSlotsAndTheGxThread) {
    Watch w(true);
    Watch::set(0, "giving the game its VBlank", 200.0);
    Watch::set(1, "running a display transfer", 198.0);
    w.at(203.0);
    std::vector<std::string> got = lines_of(w.take());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "watchdog: the GX thread has been running a display transfer for 5 s",
                       "watchdog:   the main thread: giving the game its VBlank (for 3.0 s)",
                       "watchdog:   the GX thread: running a display transfer (for 5.0 s)",
                   }));
    w.at(205.0);
    got = lines_of(w.take());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "watchdog: the main thread has been giving the game its VBlank for 5 s");
    EXPECT_EQ(g_hang_reports, 2);
}

TEST(Watchdog, NoHangReportsBeforeTheLoopRuns) {
    Watch w(false);
    Watch::set(0, "loading the native module", 10.0);
    w.at(15.0);
    EXPECT_EQ(lines_of(w.take()).size(), 3u);
    EXPECT_EQ(g_hang_reports, 0);
    // Nor a frame-time report, however slow the frames.
    g_gx_frame_stats.game_frames = 5;
    g_gx_frame_stats.last_frame_ms = 15000.0;
    g_gx_frame_stats.slow_frames = 1;
    g_gx_frame_stats.slow_latest_frame = 6;
    g_gx_frame_stats.slow_latest_ms = 900;
    for (double t = 15.5; t < 20; t += 0.025)
        w.at(t);
    EXPECT_EQ(w.take(), "");
}

// Times in binary fractions, so that every sum is exact: the watchdog ticks
// every 1/32 s here and smooth frames come every 1/64 s.
constexpr double kTick = 1.0 / 32;
constexpr double kSmooth = 1.0 / 64;

struct Frames {
    Watch &w;
    double t;
    Frames(Watch &watch, double start) : w(watch), t(start) {
        g_gx_frame_stats.game_frames = 1;
        g_gx_frame_stats.last_frame_ms = start * 1000.0;
        w.at(t);
    }
    void post(bool counted_slow, double ms) {
        g_gx_frame_stats.game_frames++;
        g_gx_frame_stats.last_frame_ms = t * 1000.0;
        if (counted_slow) {
            g_gx_frame_stats.slow_frames++;
            g_gx_frame_stats.slow_latest_frame = g_gx_frame_stats.game_frames.load();
            g_gx_frame_stats.slow_latest_ms = ms;
        }
        w.at(t);
    }
    // Frames keep coming until `until`.
    void smooth(double until) {
        while (t + kSmooth <= until) {
            t += kSmooth;
            post(false, 0);
        }
    }
    // A frame that takes `ms`, the watchdog ticking meanwhile; the graphics
    // service counts it as slow in the tick that sees it.
    void slow(double ms, bool counted_slow = true) {
        double end = t + ms / 1000.0;
        while (t + kTick < end) {
            t += kTick;
            w.at(t);
        }
        t = end;
        post(counted_slow, ms);
    }
};

TEST(FrameTimeReport, BreakdownOfASlowFrame) {
    Watch w(true);
    Frames f(w, 5000.0);
    f.smooth(5001.0);
    w.take();
    // 250 ms while the main thread sleeps between ticks and the GX thread is
    // idle. Ticks at 31.25 ms steps: the first 50 ms after the last frame do
    // not count, so 12.5 + 5 x 31.25 = 168.75 ms are sampled.
    f.slow(250);
    char expect[512];
    std::snprintf(expect, sizeof expect,
                  "native: a frame took 250 ms (frame %u): the main thread: waiting for the next "
                  "VBlank tick ~169 ms; the GX thread: idle (no GX command to run) ~169 ms; the "
                  "game's thread: asleep in its frame limit ~169 ms\n",
                  g_gx_frame_stats.game_frames.load());
    EXPECT_EQ(w.take(), expect);
}

TEST(FrameTimeReport, FourBucketsThenOtherThings) {
    Watch w(true);
    Frames f(w, 7000.0);
    f.smooth(7000.5);
    w.take();
    // The main thread changes its activity every second tick while one frame
    // takes 625 ms: four names get buckets, the fifth and sixth go to "other
    // things", and the first name comes back into its own bucket.
    const char *texts[] = {"reading input", "giving the game its VBlank",
                           "applying the cheats and the camera", "presenting (video_frame)",
                           "writing the stats and the log", "closing the game"};
    const char *gx_text = "running a display transfer";
    double end = f.t + 0.625;
    for (int i = 0; f.t + kTick < end; i++) {
        f.t += kTick;
        Watch::set(0, texts[(i / 2) % 6], f.t);
        Watch::set(1, gx_text, 7000.0);
        w.at(f.t);
    }
    Watch::set(0, nullptr, f.t);
    f.t = end;
    f.post(true, 625);
    char expect[1024];
    std::snprintf(expect, sizeof expect,
                  "native: a frame took 625 ms (frame %u): the main thread: reading input ~75 ms, "
                  "giving the game its VBlank ~125 ms, applying the cheats and the camera ~125 ms, "
                  "presenting (video_frame) ~94 ms, other things ~125 ms; the GX thread: running a "
                  "display transfer ~544 ms; the game's thread: asleep in its frame limit ~544 "
                  "ms\n",
                  g_gx_frame_stats.game_frames.load());
    EXPECT_EQ(w.take(), expect);
}

TEST(FrameTimeReport, RecordChoiceForTheSlowFrame) {
    struct Row {
        const char *name;
        bool same_tick;    // the slow count moves in the tick that sees the frame
        int frames_between; // frames after the slow one before its count moves
        bool listed;
    };
    // The record of frame N - 1 is the current one when the count moves with
    // the frame, the previous one when it moves a tick later; with another
    // frame in between, neither record is N - 1's.
    for (Row row : {Row{"current record", true, 0, true}, Row{"previous record", false, 0, true},
                    Row{"neither", false, 1, false}}) {
        SCOPED_TRACE(row.name);
        Watch w(true);
        Frames f(w, 9000.0);
        f.smooth(9000.25);
        w.take();
        f.slow(300, row.same_tick);
        uint32_t n = g_gx_frame_stats.game_frames;
        if (!row.same_tick) {
            for (int k = 0; k < row.frames_between; k++)
                f.smooth(f.t + kSmooth);
            EXPECT_EQ(w.take(), "");
            g_gx_frame_stats.slow_frames++;
            g_gx_frame_stats.slow_latest_frame = n;
            g_gx_frame_stats.slow_latest_ms = 300;
            w.at(f.t + kTick);
        }
        std::string out = w.take();
        EXPECT_EQ(out.rfind("native: a frame took 300 ms (frame " + std::to_string(n) + "):", 0) == 0,
                  row.listed)
            << out;
    }
}

TEST(FrameTimeReport, TenFramesAMinuteThenTheCount) {
    Watch w(true);
    Frames f(w, 20000.0); // the minute starts here
    f.smooth(20000.125);
    w.take();
    for (int i = 0; i < 13; i++) {
        f.slow(218.75);
        f.smooth(f.t + 0.125);
    }
    std::vector<std::string> lines = lines_of(w.take());
    EXPECT_EQ(lines.size(), 10u);
    for (const std::string &l : lines)
        EXPECT_EQ(l.rfind("native: a frame took 219 ms", 0), 0u) << l;
    f.smooth(20059.875);
    EXPECT_EQ(w.take(), "");
    f.smooth(20060.125);
    EXPECT_EQ(w.take(), "native: 3 more frames over 200 ms in the last minute (not listed: 10 a "
                        "minute)\n");
    // A new minute lists again.
    f.slow(250);
    EXPECT_EQ(w.take().rfind("native: a frame took 250 ms", 0), 0u);
}

} // namespace
