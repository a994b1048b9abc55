// The 2 s check as a step function: when it prints, what it prints, the hang
// report and the timed switches, over counters the tests make up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/main_loop.h"
#include "support/guest_tail.h"

namespace {

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A loop that started at 0 and checks every 2 s.
struct Checks {
    // State carried from check to check. `loop_check_step` compares new counters with what it
    // holds here, so one Checks object has to serve a whole scenario.
    LoopCheck c{};
    // Mostly running totals that stay between steps, so a change may add to a field with += or
    // assign the new total outright.
    CheckCounters in{};
    double t = 0;
    uint32_t per_check = 60; // game frames each 2 s: 30 FPS

    // A negative value means the switch is not set. Zero would not do for the quick save and load:
    // a quick load at 0 s fires on the first check.
    explicit Checks(int rate = 30, double stats_every = -1) {
        loop_check_begin(&c, 0.0);
        in.rate = rate;
        in.cpu_count = 4;
        in.stats_every_s = stats_every;
        in.hang_at_s = -1;
        in.quick_load_at_s = -1;
        in.quick_save_at_s = -1;
    }
    // One check 2 s after the last; `change` adjusts the counters first.
    template <typename F>
    CheckOutcome step(F change) {
        t += 2;
        in.now = t;
        in.ticks += 120;
        in.gx.game_frames += per_check;
        // Runs after the usual ticks and frames were added, so a change can override them; the
        // hang test assigns `game_frames` here.
        change(in);
        CheckOutcome out;
        loop_check_step(&c, in, &out);
        // The loop takes the gap counters, the presenting waits and the
        // interval extremes away at every check.
        in.gx.longest_gap_ms = 0;
        in.gx.gaps_over10 = in.gx.gaps_over20 = in.gx.gaps_over50 = 0;
        // Waits left in place would be added again at the next check, because the step sums them
        // until a line is printed. Totals such as `presented`, `kept_submissions` and `underruns`
        // are left alone.
        PresentFigures &p = in.present;
        p.fence_wait_s = p.acquire_wait_s = p.present_wait_s = p.gx_queue_wait_s = 0;
        p.shortest_interval_s = p.longest_interval_s = 0;
        return out;
    }
    CheckOutcome step() {
        return step([](CheckCounters &) {});
    }
};

// Each row makes a fresh loop and does one check at 2 s, long before the regular 30 s line is due,
// so only a dip can print. The bound for (a) is 0.9 of the rate: 53 frames in 2 s are 26.5 FPS and
// fall under 27, while 54 are exactly 27 and pass.
TEST(LoopCheck, DipsOfEachKindPrintAtOnce) {
    struct Row {
        const char *name;
        int rate;
        uint32_t frames; // in the 2 s
        void (*change)(CheckCounters &);
        bool dip;
    };
    auto none = [](CheckCounters &) {};
    const Row rows[] = {
        {"(a) 25 FPS at 30", 30, 50, none, true},
        {"(a) 26.5 FPS is below 0.9 x 30", 30, 53, none, true},
        {"(a) 27 FPS is not", 30, 54, none, false},
        {"(a) no game frame yet is no dip", 30, 0, none, false},
        {"(a) 60 FPS at 90", 90, 120, none, true},
        {"(b) a frame 50 ms late", 30, 60, [](CheckCounters &in) { in.gx.gaps_over50 = 1; }, true},
        {"(b) 20 ms gaps are not", 30, 60,
         [](CheckCounters &in) {
             // Nine gaps over 20 ms and a longest gap of 49 ms still make no dip, as only the
             // count of gaps over 50 ms decides.
             in.gx.gaps_over20 = 9;
             in.gx.longest_gap_ms = 49;
         },
         false},
        {"(c) audio underruns", 30, 60, [](CheckCounters &in) { in.underruns = 3; }, true},
        {"(d) acquire failures", 30, 60, [](CheckCounters &in) { in.present.acquire_failures = 1; },
         true},
        {"(d) present failures", 30, 60, [](CheckCounters &in) { in.present.present_failures = 2; },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Checks k(row.rate);
        k.per_check = row.frames;
        CheckOutcome out = k.step(row.change);
        EXPECT_EQ(out.dip, row.dip);
        EXPECT_EQ(out.printed, row.dip);
        if (row.dip) {
            EXPECT_TRUE(has(out.head, "(the last 2 s, a dip in its last 2 s)\n")) << out.head;
            // The first printed line never carries the load line.
            EXPECT_FALSE(has(out.head, "native: load:")) << out.head;
        }
    }
}

TEST(LoopCheck, UnderrunsAndFailuresCompareWithTheLastPrintedLine) {
    Checks k;
    // `underruns` is a total that `step` does not clear, so it is still 5 at the next check. Only
    // growth since the last printed line is a dip.
    EXPECT_TRUE(k.step([](CheckCounters &in) { in.underruns = 5; }).dip);
    // Still 5: the printed line took them, so no dip any more.
    EXPECT_FALSE(k.step().dip);
    // The failure total follows the same rule: going from 0 to 1 prints, staying at 1 does not.
    EXPECT_TRUE(k.step([](CheckCounters &in) { in.present.present_failures = 1; }).dip);
    EXPECT_FALSE(k.step().dip);
}

// Runs `checks` more checks and returns the clock time of each one that printed. It goes on from
// the time and state `k` already has, so steps made earlier count too.
std::vector<double> printed_times(Checks &k, int checks, void (*change)(CheckCounters &)) {
    std::vector<double> times;
    for (int i = 0; i < checks; i++)
        if (k.step(change).printed)
            times.push_back(k.t);
    return times;
}

TEST(LoopCheck, WhenLinesArePrinted) {
    struct Row {
        const char *name;
        // Seconds between regular lines; -1 leaves the default of 30.
        double stats_every;
        void (*change)(CheckCounters &);
        std::vector<double> times;
    };
    auto steady = [](CheckCounters &) {};
    // Has to be set anew at each check, because `step` clears the gap counts afterwards.
    auto late_frame = [](CheckCounters &in) { in.gx.gaps_over50 = 1; };
    // The regular line is due half a second before its full period. With a period of 4 that is 3.5
    // s, shorter than the 9.5 s a late dip waits, so after the fifth dip line at 10 s the period
    // sets the pace: 14, 18, 22 and on to 58.
    const Row rows[] = {
        {"no dips: every 30 s less 0.5", -1, steady, {30, 60}},
        {"TRV_STATS_EVERY=10", 10, steady, {10, 20, 30, 40, 50, 60}},
        // Dips print at once five times; later ones wait for 9.5 s.
        {"a dip every check", -1, late_frame, {2, 4, 6, 8, 10, 20, 30, 40, 50, 60}},
        {"a dip every check, TRV_STATS_EVERY=4", 4, late_frame,
         {2, 4, 6, 8, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Checks k(30, row.stats_every);
        // Thirty checks of 2 s cover 60 s, so a line due at 62 s does not appear.
        EXPECT_EQ(printed_times(k, 30, row.change), row.times);
    }
}

TEST(LoopCheck, TheRegularPeriodIsTakenOnTheFirstCheckOnly) {
    Checks k(30, 10);
    k.step();
    k.in.stats_every_s = 4; // later readings change nothing
    // Nine more checks end at 20 s. Had the 4 been taken up, lines would also come between 10 and
    // 20 s.
    EXPECT_EQ(printed_times(k, 9, [](CheckCounters &) {}), (std::vector<double>{10, 20}));
}

TEST(LoopCheck, FramesLineAndLoadLine) {
    Checks k(60, 10);
    k.per_check = 120; // 60 FPS at 60: no dip
    k.in.pica_lists = 7;
    // Assigned once and kept as totals; the frames line prints them as they stand.
    k.in.pica_draws = 99;
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(k.step().printed);
    // The fifth check, at 10 s, is the first regular line: 5 x 120 = 600 frames over 10 s give
    // 60.0 FPS. 31.25 ms prints as 31.2.
    CheckOutcome first = k.step([](CheckCounters &in) {
        in.gx.longest_gap_ms = 31.25;
        in.gx.gaps_over10 = 3;
        in.gx.gaps_over20 = 2;
        in.present.last_error = -4;
    });
    ASSERT_TRUE(first.printed);
    EXPECT_EQ(first.head,
              "native: frames=600 gpu-lists=7 draws=99 presented=0 acquire-fail=0 present-fail=0 "
              "last-err=-4 game-fps=60.0 frame-max=31.2ms over10=3 over20=2 over50=0 (the last 10 "
              "s)\n");

    // The next 10 s: 30 frames each 2 s, so a dip at the first check prints
    // after 2 s (the second printed line, which has the load line).
    k.per_check = 60;
    // The load line works on growth since the last printed line, 2 s and 60 frames here: 2000 / 60
    // = 33.3 ms a frame. The frame thread was never marked as known, so its time at work prints as
    // "?".
    CheckOutcome second = k.step([](CheckCounters &in) {
        in.gx.longest_gap_ms = 40;
        // This total is in nanoseconds and the GPU's is in microseconds, hence the different
        // factors for a millisecond.
        in.gx.gx_command_ns += 60ull * 5 * 1000000; // 5 ms a frame
        in.vk.gpu_us += 60ull * 30 * 1000;          // 30 ms a frame
        in.process_cpu_s += 3.0;                    // 1.5 of 4 threads
    });
    ASSERT_TRUE(second.printed);
    EXPECT_TRUE(has(second.head,
                    "native: load: 30.0 of 60 FPS (33.3 ms a frame, longest 40.0); per frame: the "
                    "game's thread at work ?, GX commands 5.0 ms, GPU drawing 30.0 ms; processor "
                    "1.5 of 4 threads busy; likely short of: the graphics\n"))
        << second.head;
}

// At 60 frames in 2 s a frame lasts 33.3 ms. 27 ms of GPU time is enough to name the graphics and
// 26 ms is not. The first row also has heavy GX commands, a frame thread that never idles and all
// four threads busy, yet the graphics win because that rule comes first.
TEST(LoopCheck, LoadLineSuffixTakesTheFirstRuleThatHolds) {
    struct Row {
        const char *name;
        uint32_t frames;    // in the 2 s, at 60 FPS
        double gpu_ms;      // per frame
        double gx_ms;       // per frame
        double idle_s;      // of the frame thread in the 2 s; < 0: unknown thread
        double cpu_s;       // processor seconds in the 2 s
        const char *suffix; // "" for none
    };
    // Rows that expect no cause compare with " threads busy\n", the plain end of the line. An
    // empty string would match whatever the line ends with.
    const Row rows[] = {
        {"the graphics", 60, 27, 30, 0, 8, "; likely short of: the graphics\n"},
        {"GX commands", 60, 26, 27, 0, 8, "; likely short of: one processor thread (GX commands)\n"},
        // 2 s - 0.2 s idle over 60 frames = 30 ms at work.
        {"the game's own work", 60, 1, 1, 0.2, 1,
         "; likely short of: the processor (the game's own work)\n"},
        {"every thread busy", 60, 1, 1, -1, 7.0,
         "; likely short of: the processor (every thread busy)\n"},
        {"nothing stands out", 60, 1, 1, 1.5, 1, " threads busy\n"},
        {"fast enough: no suffix", 114, 30, 30, 0, 8, " threads busy\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Checks k(60);
        k.per_check = 60;
        // Needed because the first printed line has no load line. 60 frames in 2 s are 30 FPS,
        // under 0.9 x 60 = 54, so it prints at once.
        ASSERT_TRUE(k.step().printed); // a dip: the first line
        k.per_check = row.frames;
        CheckOutcome out = k.step([&](CheckCounters &in) {
            in.vk.gpu_us += static_cast<uint64_t>(row.gpu_ms * 1000 * row.frames);
            in.gx.gx_command_ns += static_cast<uint64_t>(row.gx_ms * 1e6 * row.frames);
            // A negative idle time stands for an unknown frame thread; nothing is added for it, as
            // a negative number must not be cast to unsigned.
            in.frame_thread_known = row.idle_s >= 0;
            in.frame_thread_idle_ns += row.idle_s >= 0 ? static_cast<uint64_t>(row.idle_s * 1e9) : 0;
            in.process_cpu_s += row.cpu_s;
            // The last row runs 114 frames in 2 s, 57 FPS, which is above the bound of 54 and
            // would print nothing without a new underrun.
            in.underruns++; // keep it a dip so it prints
        });
        ASSERT_TRUE(out.printed);
        size_t load = out.head.find("native: load:");
        ASSERT_NE(load, std::string::npos) << out.head;
        // Cuts out the load line with its newline, since the expected endings include it.
        std::string line = out.head.substr(load, out.head.find('\n', load) + 1 - load);
        // The length is checked first because the subtraction is unsigned and would wrap on a line
        // shorter than the ending.
        EXPECT_TRUE(line.size() >= std::strlen(row.suffix) &&
                    line.compare(line.size() - std::strlen(row.suffix), std::string::npos,
                                 row.suffix) == 0)
            << line;
        // Only one row uses 0.2 s of idle time, and its work time comes out even: 1.8 s over 60
        // frames is 30.0 ms.
        if (row.idle_s == 0.2) {
            EXPECT_TRUE(has(line, "the game's thread at work 30.0 ms,")) << line;
        }
    }
}

TEST(LoopCheck, BusyTimeIsUnknownWhenIdleExceedsTheSeconds) {
    Checks k(30);
    k.in.frame_thread_known = true;
    // 50 frames in 2 s are 25 FPS, a dip at both checks. The first check prints the line without a
    // load part, the second the one under test.
    k.per_check = 50;
    k.step();
    // 3 s of idle time in a span of 2 s would make the time at work negative, so "?" is printed as
    // for an unknown thread.
    CheckOutcome out = k.step([](CheckCounters &in) { in.frame_thread_idle_ns += 3000000000ull; });
    EXPECT_TRUE(has(out.head, "the game's thread at work ?,")) << out.head;
}

// The waits and extremes of every check since the last line are summed and
// folded into it.
TEST(LoopCheck, PresentingLine) {
    Checks k(60);
    // 60 FPS at a rate of 60 is no dip, so the first check stays silent and its waits are held
    // over for the next line.
    k.per_check = 120;
    CheckOutcome first = k.step([](CheckCounters &in) {
        in.present.presented = 40;
        in.present.fence_wait_s = 0.12;
        in.present.acquire_wait_s = 0.02;
        in.present.present_wait_s = 0.05;
        in.present.gx_queue_wait_s = 0.0004;
        in.present.kept_submissions = 10;
        in.present.shortest_interval_s = 0.02;
        in.present.longest_interval_s = 0.05;
    });
    ASSERT_FALSE(first.printed);
    CheckOutcome out = k.step([](CheckCounters &in) {
        in.underruns++; // a dip: this check prints
        // A new total, not 100 more: none were counted at the start, so the line reports 100
        // pictures.
        in.present.presented = 100;
        in.present.fence_wait_s = 0.08;
        in.present.acquire_wait_s = 0.03;
        in.present.present_wait_s = 0.075;
        in.present.gx_queue_wait_s = 0.0006;
        in.present.kept_submissions = 30;
        in.present.shortest_interval_s = 0.0125;
        in.present.longest_interval_s = 0.03;
    });
    // The waits of both checks are added and divided by the 100 pictures: (0.12 + 0.08) s / 100 =
    // 2.00 ms for the fence. The extremes are folded instead, the smaller of 20 and 12.5 ms and
    // the larger of 50 and 30 ms.
    EXPECT_TRUE(has(out.head,
                    "native: presenting waits per frame: last frame's fence 2.00 ms, next image "
                    "0.50 ms, present 1.25 ms; the GX thread's wait for the queue 0.01 ms (its "
                    "submissions kept while the queue was in use: 0.3); 100 pictures in 4.0 s, "
                    "12.5 to 50.0 ms apart\n"))
        << out.head;
    // No new picture since the last line: no presenting line.
    CheckOutcome next = k.step([](CheckCounters &in) { in.underruns++; });
    ASSERT_TRUE(next.printed);
    EXPECT_FALSE(has(next.head, "presenting waits")) << next.head;
    // The sums start again after a printed line.
    CheckOutcome again = k.step([](CheckCounters &in) {
        in.underruns++;
        // The last line stood at 100, so 10 pictures are new and 0.01 s of fence wait gives 1.00
        // ms each. Had the earlier 0.2 s stayed in the sum, the figure would be far higher.
        in.present.presented = 110;
        in.present.fence_wait_s = 0.01;
        in.present.shortest_interval_s = 0.016;
        in.present.longest_interval_s = 0.017;
    });
    EXPECT_TRUE(has(again.head, "last frame's fence 1.00 ms, next image 0.00 ms")) << again.head;
    EXPECT_TRUE(has(again.head, "10 pictures in 2.0 s, 16.0 to 17.0 ms apart")) << again.head;
}

// The live records are read field by field; what a check clears is taken
// with exchange, so a count made between two checks lands in exactly one.
TEST(LoopCheck, TakingTheCountersLosesNothingCountedMeanwhile) {
    GxFrameStats g;
    g.game_frames = 7;
    g.gaps_over10 = 3;
    g.gaps_over50 = 1;
    g.longest_gap_ms = 60;
    // Taking returns the gap counts and the longest gap and leaves them at zero, but only reads
    // `game_frames`, which has to go on growing for the loop to see frame growth and stalls.
    GxFrameFigures f = loop_take_gx(g);
    EXPECT_EQ(f.game_frames, 7u);
    EXPECT_EQ(f.gaps_over10, 3u);
    EXPECT_EQ(f.gaps_over50, 1u);
    EXPECT_EQ(f.longest_gap_ms, 60);
    g.gaps_over10++; // the GX thread, between two checks
    f = loop_take_gx(g);
    EXPECT_EQ(f.game_frames, 7u); // never cleared
    EXPECT_EQ(f.gaps_over10, 1u);
    EXPECT_EQ(f.gaps_over50, 0u);

    // A writer thread counting all the while: every count is taken once.
    PresentStats present;
    constexpr uint32_t kCounts = 200000;
    // Set by the writer after its last count, so a reader that sees true also sees every count
    // made before it.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 0; i < kCounts; i++) {
            g.gaps_over20.fetch_add(1, std::memory_order_relaxed);
            present.fence_wait_s.fetch_add(1.0, std::memory_order_relaxed);
        }
        done = true;
    });
    uint64_t gaps = 0;
    double waits = 0;
    // `done` is read before the counters are taken. When it reads true, the same pass still
    // collects what was left; testing it after the take could miss counts made in between.
    for (bool last = false; !last;) {
        last = done.load();
        gaps += loop_take_gx(g).gaps_over20;
        waits += loop_take_present(present).fence_wait_s;
    }
    writer.join();
    EXPECT_EQ(gaps, kCounts);
    // Whole numbers of this size add without rounding in a double, so an exact comparison holds.
    EXPECT_EQ(waits, double(kCounts));
}

TEST(LoopCheck, TailLines) {
    Checks k(30);
    // 10 frames in 2 s are 5 FPS, a dip at both checks, so each of them prints.
    k.per_check = 10;
    CheckOutcome out = k.step([](CheckCounters &in) {
        in.texpack_active = true;
        in.tex_in_packs = 40;
        in.tex_loaded = 12;
        in.tex_unreadable = 1;
        in.tex_dumped = 3;
        // Filled by position: seven clip planes, then triangles, drawn, covered, zfail, afail and
        // written, and last the geometry-shader draws. Changing the order of the fields changes
        // which number lands in which place of the text.
        in.sw = SwRenderFigures{1, 2, 3, 4, 5, 6, 7, 100, 90, 5000, 11, 12, 4000, 2};
        in.top = ScreenFramebuffer{0x18000000, 0, 2, 1, 0};
        in.bottom = ScreenFramebuffer{0x18046500, 0, 3, 1, 0};
        // Times are in microseconds and are cut, not rounded, to whole milliseconds: 12345 prints
        // as 12 and 999 as 0.
        in.vk = VkRenderFigures{10, 4, 2, 3, 8, 1, 12345, 10000, 2345, 999, 300, 400};
        in.vs = VsCompileFigures{5, 1};
        in.pipelines = 6;
        in.memory = MemoryFigures{120, true, 2048, 8192};
    });
    EXPECT_EQ(out.tail,
              "kd: texture pack: 12 loaded of 40, 1 unreadable\n"
              "kd: 3 textures dumped\n"
              "native: clipped by plane x<w 1 x>-w 2 y<w 3 y>-w 4 z<0 5 z>-w 6 w>0 7\n"
              "native: sw tris=100 drawn=90 px covered=5000 zfail=11 afail=12 written=4000 | top "
              "18000000 fmt2 bottom 18046500 fmt3\n"
              "native: vk draws=10 batches=4 target-uploads=2 tex-uploads=3 vs-compiled=5 "
              "vs-failed=1 passes=8 (1 without depth) gpu-ms=12 (passes with depth 10, without 2) "
              "fence-wait-ms=0 verts=300 idx=400 pipelines=6\n"
              "native: geometry-shader draws=2 (not implemented)\n"
              "native: memory: this program 120 MB resident; the device 2048 of 8192 MB "
              "available\n");
    // Same dumped count and no meminfo: those lines go, the short memory line stays.
    CheckOutcome next = k.step([](CheckCounters &in) {
        // `tex_dumped` is still 3 from the check before. Its line only comes when the count has
        // changed, so it is gone this time.
        in.texpack_active = false;
        in.sw = SwRenderFigures{};
        in.memory = MemoryFigures{0, false, 0, 0};
    });
    ASSERT_TRUE(next.printed);
    EXPECT_FALSE(has(next.tail, "textures dumped")) << next.tail;
    EXPECT_FALSE(has(next.tail, "texture pack")) << next.tail;
    EXPECT_FALSE(has(next.tail, "sw tris")) << next.tail;
    EXPECT_TRUE(has(next.tail, "native: memory: this program 0 MB resident\n")) << next.tail;
}

TEST(LoopCheck, HangOnTheThirdStalledCheckOncePerProcess) {
    struct Row {
        const char *name;
        std::vector<uint32_t> frames; // game frame count at each check
        int hang_at;                   // the check (1-based) that reports; 0: none
    };
    // The first check to see a count sets the mark and the equal ones after it are counted. In the
    // first row checks 2, 3 and 4 match check 1, so the report comes at the fourth, 6 s after the
    // mark. In the second row 11 sets a new mark at check 4, and 5, 6 and 7 make three.
    const Row rows[] = {
        {"exactly the third equal check", {10, 10, 10, 10, 10, 10}, 4},
        {"a new frame resets the count", {10, 10, 10, 11, 11, 11, 11}, 7},
        {"no game frame at all is no hang", {0, 0, 0, 0, 0}, 0},
        {"two stalls of two checks", {5, 5, 5, 6, 6, 6, 7}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Checks k;
        k.per_check = 0;
        int got = 0;
        for (size_t i = 0; i < row.frames.size(); i++) {
            CheckOutcome out = k.step([&](CheckCounters &in) { in.gx.game_frames = row.frames[i]; });
            if (!out.hang_line.empty()) {
                // `got` is still 0 unless an earlier check of this row has reported.
                EXPECT_EQ(got, 0) << "a second hang report";
                EXPECT_EQ(out.hang_line, "hang: no game frame for 6 s\n");
                EXPECT_TRUE(out.hang_reports);
                got = static_cast<int>(i) + 1;
            }
        }
        EXPECT_EQ(got, row.hang_at);
    }

    // After the report, another stall prints nothing.
    Checks k;
    k.per_check = 0;
    // The count 3 is first seen at 2 s and reported at 8 s. The later change to 4 starts a second
    // stall that is long enough for a report, but the flag is already used.
    k.in.gx.game_frames = 3;
    int reports = 0;
    for (int i = 0; i < 20; i++) {
        if (i == 8)
            k.in.gx.game_frames = 4;
        reports += !k.step().hang_line.empty();
    }
    EXPECT_EQ(reports, 1);
}

TEST(LoopCheck, HangAtSharesTheOnceFlag) {
    {
        Checks k;
        // Due at 2 + 3 = 5 s, which the check at 6 s is the first to reach.
        k.in.hang_at_s = 3; // from the first check, at 2 s
        std::vector<std::string> lines;
        k.per_check = 0;
        // With no new frames the stall would report at 8 s. The timed report at 6 s uses up the
        // flag first.
        k.in.gx.game_frames = 10;
        for (int i = 0; i < 8; i++) {
            CheckOutcome out = k.step();
            if (!out.hang_line.empty()) {
                EXPECT_TRUE(out.hang_reports);
                lines.push_back(std::to_string(static_cast<int>(k.t)) + " " + out.hang_line);
            }
        }
        // At 6 s (4 s after the first check); the stall's own report never comes.
        EXPECT_EQ(lines, (std::vector<std::string>{"6 hang: report at 3 s (TRV_HANG_AT)\n"}));
    }
    {
        Checks k;
        k.in.hang_at_s = 20;
        k.per_check = 0;
        k.in.gx.game_frames = 10;
        int reports = 0;
        for (int i = 0; i < 20; i++)
            reports += !k.step().hang_line.empty();
        // The timed report would be due at 2 + 20 = 22 s, well inside the 40 s that 20 checks
        // cover.
        EXPECT_EQ(reports, 1); // the stall's report at 8 s took the flag
    }
}

TEST(LoopCheck, QuickSaveLoadFireOnceAndCrashAtEachCheck) {
    Checks k;
    // Both times count from the first check, at 2 s: the save is due at 4 s, the second check, and
    // the load at once. The later checks are past both times and must not fire again.
    k.in.quick_save_at_s = 2;
    k.in.quick_load_at_s = 0;
    std::vector<int> saves, loads;
    for (int i = 1; i <= 5; i++) {
        CheckOutcome out = k.step();
        if (out.quick_save)
            saves.push_back(i);
        if (out.quick_load)
            loads.push_back(i);
        EXPECT_FALSE(out.test_crash);
    }
    EXPECT_EQ(saves, std::vector<int>{2});
    EXPECT_EQ(loads, std::vector<int>{1});
    k.in.test_crash = true;
    EXPECT_TRUE(k.step().test_crash);
}

TEST(LoopCheck, PeekWordsWrapInGuestAddresses) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    const uint32_t top[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    // The last 16 bytes of the 32-bit guest space, room for exactly these four words.
    std::memcpy(guest_base + 0xFFFFFFF0u, top, sizeof top);
    for (uint32_t i = 0; i < 60; i++) {
        uint32_t w = 0xA0000000u + i;
        std::memcpy(guest_base + 4 * i, &w, 4);
    }
    // Host memory past the top of the guest space must never be read.
    kdtest::RezeroGuestTail rezero;
    std::memset(guest_base + kGuestSpaceBytes, 0xEE, 64 * 4);

    Checks k;
    k.per_check = 10;
    k.in.peek_set = true;
    // 64 words from there are four below the top and 60 that carry on at address 0, where the loop
    // above wrote A0000000 and up.
    k.in.peek = PeekRequest{0xFFFFFFF0u, 64};
    CheckOutcome out = k.step();
    std::string expect = "peek fffffff0: 11111111 22222222 33333333 44444444";
    for (uint32_t i = 0; i < 60; i++) {
        char w[16];
        std::snprintf(w, sizeof w, " %08x", 0xA0000000u + i);
        expect += w;
    }
    EXPECT_TRUE(has(out.tail, expect + "\n")) << out.tail;
    // The fill past the top would show as this word if the address ran on instead of wrapping.
    EXPECT_FALSE(has(out.tail, "eeeeeeee"));
    // Other tests read the top and the tail as zeros.
    std::memset(guest_base + 0xFFFFFFF0u, 0, 16 + 64 * 4);
}

TEST(LoopCheckInput, PeekSwitch) {
    struct Row {
        const char *text;
        uint32_t address, count;
    };
    // The address is hexadecimal with or without 0x, the count decimal and held to 512 even when
    // it has too many digits to fit. A bad count falls back to 8 and keeps the address. An address
    // beyond 32 bits drops the whole text, so the 4 after it is not used either.
    for (Row row : {Row{"", 0, 8}, Row{"junk", 0, 8}, Row{"1000", 0x1000, 8},
                    Row{"0x1000,16", 0x1000, 16}, Row{"ABCDEF", 0xABCDEF, 8},
                    Row{"1000,junk", 0x1000, 8}, Row{"1000,999", 0x1000, 512},
                    Row{"1000,99999999999999999999", 0x1000, 512}, Row{"ffffffff,0", 0xFFFFFFFF, 0},
                    Row{"100000000,4", 0, 8}}) {
        PeekRequest r = loop_parse_peek(row.text);
        EXPECT_EQ(r.address, row.address) << row.text;
        EXPECT_EQ(r.count, row.count) << row.text;
    }
    PeekRequest unset = loop_parse_peek(nullptr);
    EXPECT_EQ(unset.address, 0u);
    EXPECT_EQ(unset.count, 8u);
}

TEST(LoopCheckInput, SecondsSwitches) {
    struct Row {
        const char *text;
        double positive; // TRV_STATS_EVERY, TRV_HANG_AT
        double any;      // TRV_QUICK_SAVE_AT, TRV_QUICK_LOAD_AT
    };
    // The two parsers differ only on "0": a period of zero counts as unset, while a quick save or
    // load at 0 s is valid. Spaces around the number are accepted; trailing letters, nan, inf and
    // overflow give -1 in both.
    for (Row row : {Row{nullptr, -1, -1}, Row{"", -1, -1}, Row{"10", 10, 10}, Row{" 2.5 ", 2.5, 2.5},
                    Row{"0", -1, 0}, Row{"-3", -1, -1}, Row{"ten", -1, -1}, Row{"10s", -1, -1},
                    Row{"nan", -1, -1}, Row{"inf", -1, -1}, Row{"1e400", -1, -1}}) {
        EXPECT_EQ(loop_parse_positive_seconds(row.text), row.positive) << (row.text ? row.text : "null");
        EXPECT_EQ(loop_parse_seconds(row.text), row.any) << (row.text ? row.text : "null");
    }
}

TEST(LoopCheckInput, ProcMemoryFiles) {
    struct StatmRow {
        const char *text;
        long mib;
    };
    // The second field is the resident size in pages: 25600 x 4096 bytes = 100 MiB. Text with no
    // second number gives 0.
    for (StatmRow row : {StatmRow{"100000 25600 300 1 0 2000 0\n", 100}, StatmRow{"7 0 0\n", 0},
                         StatmRow{"", 0}, StatmRow{"junk", 0}, StatmRow{"12", 0}, StatmRow{nullptr, 0}}) {
        EXPECT_EQ(loop_statm_resident_mib(row.text, 4096), row.mib) << (row.text ? row.text : "null");
    }
    long avail = -1, total = -1;
    EXPECT_TRUE(loop_meminfo_mib("MemTotal:       16318464 kB\nMemFree:          1000000 kB\n"
                                 "MemAvailable:    8159232 kB\nBuffers: 1 kB\n",
                                 &avail, &total));
    // The file counts in kB, so 8159232 / 1024 = 7968. Without a readable MemAvailable the call
    // returns false, even when MemTotal is there.
    EXPECT_EQ(avail, 7968);
    EXPECT_EQ(total, 15936);
    EXPECT_FALSE(loop_meminfo_mib("MemTotal: 16318464 kB\nMemFree: 1 kB\n", &avail, &total));
    EXPECT_FALSE(loop_meminfo_mib(nullptr, &avail, &total));
    EXPECT_FALSE(loop_meminfo_mib("MemAvailable: lots\n", &avail, &total));
}

} // namespace
