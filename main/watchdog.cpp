// The watchdog: stalled activities of the main and GX threads, and where the
// time of each slow game frame went.
#include "main/watchdog.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "gpu/gx.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_hang.h"
#include "main/activity.h"
#include "main/clock.h"
#include "main/fixed_text.h"
#include "main/session_log.h"
#include "main/watchdog_testing.h"

std::atomic<bool> main_loop_running{false};

namespace {

// The order is shared: entries 0 and 1 match the slots of g_activity, and all three match
// FrameRecord::sections.
constexpr const char *kSectionNames[3] = {kActivitySlotNames[0], kActivitySlotNames[1], "the game's thread"};
constexpr int kBuckets = 4;
constexpr size_t kNameBytes = 200;
constexpr int kListedPerMinute = 10;

// One name and the milliseconds sampled under it. The name keeps at most 199 characters and its
// terminator.
struct Bucket {
    char name[kNameBytes];
    double ms; // 0: free
};

// Up to four names in the order they were first seen; time under a fifth or later name goes into
// other_ms, so no sampled time is lost.
struct Section {
    Bucket buckets[kBuckets];
    double other_ms;
};

// What was sampled while the game's frame count read `frame`. A zeroed record has all buckets
// free.
struct FrameRecord {
    uint32_t frame;
    uint32_t samples;
    Section sections[3];
};

void real_hang_reports() {
    hang_report_threads();
    gsp_hang_report();
}

// Trivially destructible: the thread runs while exit() does.
struct WatchdogState {
    // Held for the whole of watchdog_step, so the helpers use g_wd without locking. The clock,
    // hang_reports and describe functions run under it too; as the mutex is not recursive, none of
    // them may call watchdog_step or the test functions.
    std::mutex lock;
    // The start time of the activity last reported in each slot; a different start time means a
    // new activity.
    double last_since[2];
    // 0: nothing reported yet, 1: reported at 5 s, 2: reported again at 60 s.
    int report_state[2];
    FrameRecord current, previous;
    double minute_start;
    int listed, unlisted;
    uint32_t slow_seen;
    double prev_sample;
    FILE *out;
    double (*clock)();
    void (*hang_reports)();
    void (*describe)(char *, size_t);
};

// The values are positional and must follow the member order.
WatchdogState g_wd{{}, {0, 0}, {0, 0}, {}, {}, 0, 0, 0, 0, 0, nullptr,
                   mono_seconds, real_hang_reports, kernel_describe_main_thread};

FILE *out() { return g_wd.out ? g_wd.out : stderr; }

// Adds ms to the bucket with this name, or claims the first free one. Buckets fill from the front
// and are freed only with the whole record, so a free bucket proves the name is not further on. ms
// must be above 0, or the claimed bucket would still count as free.
void add_sample(Section &s, const char *text, double ms) {
    char name[kNameBytes];
    // Cut before comparing, so a text longer than a bucket's name still matches its stored, cut
    // form.
    std::snprintf(name, sizeof name, "%s", text);
    for (Bucket &b : s.buckets) {
        if (b.ms <= 0) {
            std::memcpy(b.name, name, sizeof name);
            b.ms = ms;
            return;
        }
        if (std::strcmp(b.name, name) == 0) {
            b.ms += ms;
            return;
        }
    }
    s.other_ms += ms;
}

// Appends to a line of `cap` bytes, cutting it when full.
void append(char *line, size_t cap, size_t *len, const char *format, const char *a,
            const char *b = "", const char *c = "") {
    if (*len + 1 >= cap)
        return;
    // snprintf returns the length it wanted, not what fitted, hence the clamp. With cap 10 and len
    // 6, a 7-character text stores 3 and len becomes 9; the next call then returns at once.
    // Formats that use fewer than three strings ignore the rest.
    int n = std::snprintf(line + *len, cap - *len, format, a, b, c);
    if (n > 0)
        *len += static_cast<size_t>(n) < cap - *len ? static_cast<size_t>(n) : cap - *len - 1;
}

void print_breakdown(const FrameRecord &r, uint32_t frame, double length_ms) {
    char line[4096];
    size_t len = 0;
    char head[160];
    std::snprintf(head, sizeof head, "native: a frame took %s ms (frame %u):",
                  fixed_text(length_ms, 0).s, frame);
    append(line, sizeof line, &len, "%s", head);
    for (int i = 0; i < 3; i++) {
        append(line, sizeof line, &len, "%s %s:", i == 0 ? "" : ";", kSectionNames[i]);
        const Section &s = r.sections[i];
        bool first = true;
        for (const Bucket &b : s.buckets) {
            if (b.ms <= 0)
                continue;
            append(line, sizeof line, &len, "%s%s ~%s ms", first ? " " : ", ", b.name,
                   fixed_text(b.ms, 0).s);
            first = false;
        }
        if (s.other_ms > 0)
            append(line, sizeof line, &len, "%sother things ~%s ms", first ? " " : ", ",
                   fixed_text(s.other_ms, 0).s);
    }
    std::fprintf(out(), "%s\n", line);
}

// The order matters: a newly reported slow frame is looked up before the records rotate, and the
// new sample is added after, so it is charged to the frame now running.
void frame_time_report(double now) {
    WatchdogState &w = g_wd;
    if (now - w.minute_start >= 60.0) {
        if (w.unlisted > 0)
            std::fprintf(out(),
                         "native: %d more frames over 200 ms in the last minute (not listed: 10 a "
                         "minute)\n",
                         w.unlisted);
        w.listed = 0;
        w.unlisted = 0;
        w.minute_start = now;
    }

    // The graphics service's counters, each read on its own.
    const GxFrameStats &gx = g_gx_frame_stats;
    constexpr auto relaxed = std::memory_order_relaxed;
    uint32_t slow = gx.slow_frames.load(relaxed);
    // Only a change of the counter matters. With frame 120 just finished, its samples are in the
    // record numbered 119: still `current` if this tick has not rotated yet, `previous` if an
    // earlier tick already did.
    if (slow != w.slow_seen) {
        w.slow_seen = slow;
        uint32_t n = gx.slow_latest_frame.load(relaxed);
        double length = gx.slow_latest_ms.load(relaxed);
        // The time before frame N was spent while the count still read N - 1.
        const FrameRecord *r = w.current.frame == n - 1    ? &w.current
                               : w.previous.frame == n - 1 ? &w.previous
                                                           : nullptr;
        // A frame without samples is neither printed nor counted as unlisted.
        if (r && r->samples > 0) {
            if (w.listed >= kListedPerMinute) {
                w.unlisted++;
            } else {
                print_breakdown(*r, n, length);
                w.listed++;
            }
        }
    }

    uint32_t frames = gx.game_frames.load(relaxed);
    if (w.current.frame != frames) {
        w.previous = w.current;
        w.current = FrameRecord{};
        w.current.frame = frames;
    }

    double old_sample = w.prev_sample;
    // Stored before the early returns below, so the next gap runs from this tick even when this
    // one records nothing.
    w.prev_sample = now;
    double last_frame_ms = gx.last_frame_ms.load(relaxed);
    if (last_frame_ms == 0)
        return;
    double since_frame = now * 1000.0 - last_frame_ms;
    // The first 50 ms of a frame are not sampled, so the listed times add up to less than the
    // frame's length.
    if (since_frame < 50.0)
        return;
    // The real gap since the last tick, cut to the part past the 50 ms mark. With ticks 25 ms
    // apart, one at 60 ms into the frame adds 10 ms and the next, at 85 ms, adds 25 ms.
    double sample = (now - old_sample) * 1000.0;
    if (since_frame - 50.0 < sample)
        sample = since_frame - 50.0;
    // A late tick saw just one moment of a long gap, so it may charge no more than 100 ms to it.
    if (sample > 100.0)
        sample = 100.0;
    if (sample <= 0)
        return;

    const char *main_text = g_activity[0].text.load();
    const char *gx_text = g_activity[1].text.load();
    char game[kNameBytes];
    // Emptied first and terminated after the call, so the text stays a valid string whatever
    // describe writes within the buffer.
    game[0] = '\0';
    w.describe(game, sizeof game);
    game[sizeof game - 1] = '\0';
    // Each section gets the full sample: the three run side by side, and their times are not
    // shares of one total.
    add_sample(w.current.sections[0], main_text ? main_text : "waiting for the next VBlank tick",
               sample);
    add_sample(w.current.sections[1], gx_text ? gx_text : "idle (no GX command to run)", sample);
    add_sample(w.current.sections[2], game, sample);
    w.current.samples++;
}

void report(int slot, const char *text, double seconds, const char *suffix, bool hang) {
    FILE *f = out();
    std::fprintf(f, "watchdog: %s has been %s for %s s%s\n", kActivitySlotNames[slot], text,
                 fixed_text(seconds, 0).s, suffix);
    // A new reading, since time has passed since the tick's `now`, from which `seconds` was
    // computed.
    double fresh = g_wd.clock();
    for (int i = 0; i < 2; i++) {
        // The time is stored before the text: a new text may show an older time.
        const char *t = g_activity[i].text.load();
        double since = g_activity[i].since.load();
        if (t)
            std::fprintf(f, "watchdog:   %s: %s (for %s s)\n", kActivitySlotNames[i], t,
                         fixed_text(fresh - since, 1).s);
        else
            std::fprintf(f, "watchdog:   %s: nothing that waits\n", kActivitySlotNames[i]);
    }
    // Flushed before the hang reports, so these lines are out even if a report gets stuck.
    std::fflush(f);
    if (hang && main_loop_running.load()) {
        g_wd.hang_reports();
        std::fflush(stderr);
    }
}

} // namespace

void watchdog_step(double now) {
    std::lock_guard<std::mutex> guard(g_wd.lock);
    log_watchdog_flush();
    if (main_loop_running.load())
        frame_time_report(now);
    for (int slot = 0; slot < 2; slot++) {
        // Text first, then time: as the time is stored before the text, a text read here comes
        // with its own time or a later one. A race can thus shorten `held` but not cause an early
        // report.
        const char *text = g_activity[slot].text.load();
        if (!text)
            continue;
        double since = g_activity[slot].since.load();
        if (since != g_wd.last_since[slot])
            g_wd.report_state[slot] = 0;
        double held = now - since;
        // An activity begun at 100.0 is reported at the first tick from 105.0 and once more from
        // 160.0, then no more. One first seen after 61 s still gets the first report now and the
        // "(still)" one at a later tick.
        if (g_wd.report_state[slot] == 0 && held >= 5.0) {
            g_wd.report_state[slot] = 1;
            g_wd.last_since[slot] = since;
            report(slot, text, held, "", true);
        } else if (g_wd.report_state[slot] == 1 && held >= 60.0) {
            g_wd.report_state[slot] = 2;
            report(slot, text, held, " (still)", false);
        }
    }
}

void *watchdog_thread_main(void *) {
    for (;;) {
        // The step's own time comes on top of the 25 ms, so ticks are not evenly spaced.
        sleep_ns(25 * 1000 * 1000);
        watchdog_step(mono_seconds());
    }
    return nullptr;
}

void watchdog_test_seams(const WatchdogSeams &seams) {
    std::lock_guard<std::mutex> guard(g_wd.lock);
    g_wd.out = seams.out;
    g_wd.clock = seams.clock ? seams.clock : mono_seconds;
    g_wd.hang_reports = seams.hang_reports ? seams.hang_reports : real_hang_reports;
    g_wd.describe = seams.describe_frame_thread ? seams.describe_frame_thread
                                                : kernel_describe_main_thread;
}

// Leaves the seams as they are. With prev_sample at 0 the next gap is large, and the 100 ms cap
// bounds it.
void watchdog_test_reset() {
    std::lock_guard<std::mutex> guard(g_wd.lock);
    g_wd.last_since[0] = g_wd.last_since[1] = 0;
    g_wd.report_state[0] = g_wd.report_state[1] = 0;
    g_wd.current = FrameRecord{};
    g_wd.previous = FrameRecord{};
    g_wd.minute_start = 0;
    g_wd.listed = g_wd.unlisted = 0;
    g_wd.slow_seen = 0;
    g_wd.prev_sample = 0;
}
