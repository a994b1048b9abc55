// The main loop's stock-taking every 2 s: dips, statistics lines, the hang
// report and the timed test switches.
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "main/fixed_text.h"
#include "main/main_loop.h"

namespace {

// Turns running counters into log text, dip and hang verdicts and one-off test actions.
// loop_check_begin must come first; after it, loop_check_step gets one CheckCounters snapshot per
// check, folds the interval figures into LoopCheck, judges whether the interval was a dip and,
// when lines are due, has print_lines write them and move the baselines up. The loop_take_ and
// loop_read_ functions build parts of such a snapshot from atomics: interval figures are swapped
// with zero, while running totals stay and are subtracted later. The loop_parse_ functions turn
// text into numbers, with fallback values in place of errors.
void add(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string &out, const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what fitted. A text of 1500
    // characters is cut to the 1023 that buf holds before its terminator; a negative result (a
    // format error) adds nothing.
    if (n > 0)
        out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Short helpers: each returns a value that lives to the end of the statement.
FixedText f0(double v) { return fixed_text(v, 0); }
FixedText f1(double v) { return fixed_text(v, 1); }
FixedText f2(double v) { return fixed_text(v, 2); }

// Needs a terminated string and stops at its end, since the terminator is not among the blanks.
const char *skip_blanks(const char *p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    return p;
}

// A decimal number at the start of text (blanks around it allowed, nothing
// else after it); false when there is none.
bool parse_number(const char *text, double *out) {
    if (!text)
        return false;
    const char *p = skip_blanks(text);
    const char *end = p + std::strlen(p);
    // from_chars takes no leading plus sign, so it is stepped over here.
    if (*p == '+')
        p++;
    double v = 0;
    auto r = std::from_chars(p, end, v);
    // Fails on a number out of range, on no digits and on trailing text: "12 " passes, "12s" does
    // not.
    if (r.ec != std::errc() || r.ptr == p || *skip_blanks(r.ptr) != '\0')
        return false;
    if (!(v == v) || v > 1e300 || v < -1e300) // NaN and infinities are no time
        return false;
    *out = v;
    return true;
}

// Names the first cause that fills at least 80% of a frame, so the order of the tests is the order
// of blame. At 40 FPS of 60 a frame lasts 25 ms, and a share of 20 ms or more is blamed. The
// caller must pass fps above zero when it is below the target, because it is divided by.
const char *likely_short_of(double fps, int rate, double gpu_ms, double gx_ms, bool busy_known,
                            double busy_ms, double cpu_busy, int cpus) {
    // Down to 95% of the rate counts as full speed: 57 FPS of 60 gives no verdict. Written with
    // the negation so that a NaN also ends here.
    if (!(fps < 0.95 * rate))
        return "";
    double frame_ms = 1000.0 / fps;
    if (gpu_ms >= 0.8 * frame_ms)
        return "; likely short of: the graphics";
    if (gx_ms >= 0.8 * frame_ms)
        return "; likely short of: one processor thread (GX commands)";
    if (busy_known && busy_ms >= 0.8 * frame_ms)
        return "; likely short of: the processor (the game's own work)";
    // cpu_busy is an average number of busy threads, so with 8 threads the limit is 6.8.
    if (cpu_busy >= 0.85 * cpus)
        return "; likely short of: the processor (every thread busy)";
    return "";
}

void peek_line(std::string &out, const PeekRequest &peek) {
    if (!guest_base)
        return;
    add(out, "peek %08x:", peek.address);
    for (uint32_t i = 0; i < peek.count && i < kPeekMaxWords; i++) {
        // The address wraps in 32 bits like the guest's own, so every word
        // read lies inside the reservation.
        uint32_t a = peek.address + 4u * i;
        // Copied into a local word rather than read through a pointer, so the address need not be
        // a multiple of four.
        uint32_t w = 0;
        guest_copy_from(&w, a, sizeof w);
        add(out, " %08x", w);
    }
    out += '\n';
}

// Writes the figures gathered since the last printed lines, then makes the present counters the
// new baselines. The differences must therefore be taken before the block at the end;
// loop_check_step has already added the current interval to the sums and gap counts in c.
void print_lines(LoopCheck *c, const CheckCounters &in, bool dip, CheckOutcome *out) {
    double secs = in.now - c->last_time;
    // Unsigned subtraction, so the difference stays right even when the frame counter wraps.
    uint32_t frames = in.gx.game_frames - c->last_frames;
    double game_fps = secs > 0 ? frames / secs : 0.0;

    add(out->head,
        "native: frames=%u gpu-lists=%u draws=%u presented=%u acquire-fail=%u present-fail=%u "
        "last-err=%d game-fps=%s frame-max=%sms over10=%u over20=%u over50=%u (the last %s s%s)\n",
        in.ticks, in.pica_lists, in.pica_draws, in.present.presented, in.present.acquire_failures,
        in.present.present_failures, in.present.last_error, f1(game_fps).s,
        f1(c->gap_longest_ms).s, c->gaps_over10, c->gaps_over20, c->gaps_over50, f0(secs).s,
        dip ? ", a dip in its last 2 s" : "");

    // The idle, GX, GPU and processor baselines are first set at the end of this function, so the
    // first printed lines have nothing to subtract from and go without the load line. The frame
    // and time tests also keep the divisions below from zero.
    if (c->printed_lines >= 1 && frames > 1 && secs > 0) {
        double idle_s = static_cast<double>(in.frame_thread_idle_ns - c->last_idle_ns) / 1e9;
        // The idle time counts only if the thread's clock is known, has not gone backwards and
        // does not exceed the time passed; otherwise the busy time would come out negative or
        // huge. With 2 s passed, 0.8 s idle and 60 frames, the thread worked (2 - 0.8) * 1000 / 60
        // = 20 ms a frame.
        bool busy_known = in.frame_thread_known && in.frame_thread_idle_ns >= c->last_idle_ns &&
                          idle_s <= secs;
        double busy_ms = busy_known ? (secs - idle_s) * 1000.0 / frames : 0.0;
        double gx_ms = static_cast<double>(in.gx.gx_command_ns - c->last_gx_ns) / 1e6 / frames;
        double gpu_ms = static_cast<double>(in.vk.gpu_us - c->last_gpu_us) / 1000.0 / frames;
        // Processor seconds per second of real time, which is the average number of threads at
        // work: 9 s used in 2 s gives 4.5.
        double cpu_busy = (in.process_cpu_s - c->last_cpu_s) / secs;
        // Copied into a string because the FixedText from f1 ends with this statement, while the
        // text is needed in the next one.
        std::string busy = busy_known ? std::string(f1(busy_ms).s) + " ms" : "?";
        add(out->head,
            "native: load: %s of %d FPS (%s ms a frame, longest %s); per frame: the game's thread "
            "at work %s, GX commands %s ms, GPU drawing %s ms; processor %s of %d threads busy%s\n",
            f1(game_fps).s, in.rate, f1(secs * 1000.0 / frames).s, f1(c->gap_longest_ms).s,
            busy.c_str(), f1(gx_ms).s, f1(gpu_ms).s, f1(cpu_busy).s, in.cpu_count,
            likely_short_of(game_fps, in.rate, gpu_ms, gx_ms, busy_known, busy_ms, cpu_busy,
                            in.cpu_count));
    }

    // This line divides by pictures presented, not by game frames, and is left out when none was
    // presented since the last lines.
    uint32_t pictures = in.present.presented - c->last_presented;
    if (pictures > 0) {
        const LoopCheck &p = *c;
        // Turns a sum in seconds into milliseconds per picture: 0.3 s of waiting over 120 pictures
        // becomes 0.3 * 1000 / 120 = 2.5 ms.
        double per = 1000.0 / pictures;
        add(out->head,
            "native: presenting waits per frame: last frame's fence %s ms, next image %s ms, "
            "present %s ms; the GX thread's wait for the queue %s ms (its submissions kept while "
            "the queue was in use: %s); %u pictures in %s s, %s to %s ms apart\n",
            f2(p.fence_wait_s * per).s, f2(p.acquire_wait_s * per).s, f2(p.present_wait_s * per).s,
            f2(p.gx_queue_wait_s * per).s,
            f1(static_cast<double>(in.present.kept_submissions - c->last_kept) / pictures).s, pictures,
            f1(secs).s, f1(p.shortest_interval_s * 1000.0).s, f1(p.longest_interval_s * 1000.0).s);
    }

    if (in.texpack_active)
        add(out->tail, "kd: texture pack: %u loaded of %u, %u unreadable\n", in.tex_loaded,
            in.tex_in_packs, in.tex_unreadable);
    // The figure printed is the total; the baseline just decides whether it has changed since the
    // last lines.
    if (in.tex_dumped != c->last_dumped)
        add(out->tail, "kd: %u textures dumped\n", in.tex_dumped);
    if (in.peek_set)
        peek_line(out->tail, in.peek);
    // These software renderer figures, like the vk ones below, are printed as they stand in the
    // snapshot and not as differences, so two printed lines must be subtracted to get a rate.
    const SwRenderFigures &sw = in.sw;
    if (sw.triangles > 0) {
        add(out->tail,
            "native: clipped by plane x<w %llu x>-w %llu y<w %llu y>-w %llu z<0 %llu z>-w %llu "
            "w>0 %llu\n",
            (unsigned long long)sw.clipped_x_lt_w, (unsigned long long)sw.clipped_x_gt_neg_w,
            (unsigned long long)sw.clipped_y_lt_w, (unsigned long long)sw.clipped_y_gt_neg_w,
            (unsigned long long)sw.clipped_z_lt_0, (unsigned long long)sw.clipped_z_gt_neg_w,
            (unsigned long long)sw.clipped_w_gt_0);
        add(out->tail,
            "native: sw tris=%llu drawn=%llu px covered=%llu zfail=%llu afail=%llu written=%llu | "
            "top %08x fmt%u bottom %08x fmt%u\n",
            (unsigned long long)sw.triangles, (unsigned long long)sw.triangles_drawn,
            (unsigned long long)sw.pixels_covered, (unsigned long long)sw.depth_failures,
            (unsigned long long)sw.alpha_failures, (unsigned long long)sw.pixels_written,
            in.top.address, in.top.format, in.bottom.address, in.bottom.format);
    }
    const VkRenderFigures &vk = in.vk;
    // The GPU and fence times are kept in microseconds and cut to whole milliseconds here, so 1999
    // us prints as 1.
    add(out->tail,
        "native: vk draws=%llu batches=%llu target-uploads=%llu tex-uploads=%llu vs-compiled=%u "
        "vs-failed=%u passes=%llu (%llu without depth) gpu-ms=%llu (passes with depth %llu, "
        "without %llu) fence-wait-ms=%llu verts=%llu idx=%llu pipelines=%d\n",
        (unsigned long long)vk.draws, (unsigned long long)vk.batches,
        (unsigned long long)vk.target_uploads, (unsigned long long)vk.texture_uploads,
        in.vs.compiled, in.vs.failed, (unsigned long long)vk.passes,
        (unsigned long long)vk.passes_without_depth, (unsigned long long)(vk.gpu_us / 1000),
        (unsigned long long)(vk.gpu_us_with_depth / 1000),
        (unsigned long long)(vk.gpu_us_without_depth / 1000),
        (unsigned long long)(vk.fence_wait_us / 1000), (unsigned long long)vk.vertices,
        (unsigned long long)vk.indices, in.pipelines);
    if (sw.geometry_shader_draws > 0)
        add(out->tail, "native: geometry-shader draws=%llu (not implemented)\n",
            (unsigned long long)sw.geometry_shader_draws);
    if (in.memory.have_available)
        add(out->tail, "native: memory: this program %ld MB resident; the device %ld of %ld MB available\n",
            in.memory.resident_mib, in.memory.available_mib, in.memory.total_mib);
    else
        add(out->tail, "native: memory: this program %ld MB resident\n", in.memory.resident_mib);

    out->printed = true;
    c->printed_lines++;
    // The sums and extremes start afresh for the next lines. Zero in shortest_interval_s means
    // that no interval has been seen yet, which loop_check_step relies on when it looks for a
    // smaller one.
    c->gap_longest_ms = 0;
    c->gaps_over10 = c->gaps_over20 = c->gaps_over50 = 0;
    c->fence_wait_s = c->acquire_wait_s = c->present_wait_s = c->gx_queue_wait_s = 0;
    c->shortest_interval_s = c->longest_interval_s = 0;
    c->last_time = in.now;
    c->last_frames = in.gx.game_frames;
    // This and the failure count below are also the baselines of the dip test in loop_check_step.
    // Since they move only here, an underrun or a failure keeps the checks marked as dips until
    // lines are printed.
    c->last_underruns = in.underruns;
    c->last_failures = in.present.acquire_failures + in.present.present_failures;
    c->last_presented = in.present.presented;
    c->last_kept = in.present.kept_submissions;
    c->last_dumped = in.tex_dumped;
    c->last_cpu_s = in.process_cpu_s;
    c->last_idle_ns = in.frame_thread_idle_ns;
    c->last_gx_ns = in.gx.gx_command_ns;
    c->last_gpu_us = in.vk.gpu_us;
}

} // namespace

// Takes the second number of the text, a count of pages, and returns it in MiB, or 0 when it can't
// be read. With pages of 4096 bytes, "5000 2560" gives 2560 * 4096 / 1048576 = 10.
long loop_statm_resident_mib(const char *statm, long page_size) {
    if (!statm || page_size <= 0)
        return 0;
    const char *p = skip_blanks(statm);
    const char *end = p + std::strlen(p);
    // The first number is parsed just to step past it.
    long long size = 0, resident = 0;
    auto r = std::from_chars(p, end, size);
    if (r.ec != std::errc())
        return 0;
    p = skip_blanks(r.ptr);
    r = std::from_chars(p, end, resident);
    if (r.ec != std::errc() || r.ptr == p || resident < 0)
        return 0;
    // Multiplied as unsigned, where an oversized product wraps instead of being undefined as it is
    // for signed numbers.
    return static_cast<long>(static_cast<unsigned long long>(resident) *
                             static_cast<unsigned long long>(page_size) / (1024 * 1024));
}

// Walks the text line by line and converts the two wanted values from KiB to MiB, rounding down:
// 16000000 becomes 15625. True means that the available figure was read; a missing total still
// leaves 0 with a true result.
bool loop_meminfo_mib(const char *meminfo, long *available_mib, long *total_mib) {
    *available_mib = 0;
    *total_mib = 0;
    if (!meminfo)
        return false;
    bool have_available = false;
    const char *line = meminfo;
    while (*line) {
        const char *next = std::strchr(line, '\n');
        // The last line may lack a newline, so its end is then the end of the text.
        const char *stop = next ? next : line + std::strlen(line);
        long *target = nullptr;
        size_t key = 0;
        if (std::strncmp(line, "MemAvailable:", 13) == 0) {
            target = available_mib;
            key = 13;
        } else if (std::strncmp(line, "MemTotal:", 9) == 0) {
            target = total_mib;
            key = 9;
        }
        if (target) {
            const char *p = line + key;
            while (p < stop && (*p == ' ' || *p == '\t'))
                p++;
            long long kib = 0;
            // Bounded by the end of the line, so a key without a number can't pick up digits from
            // the next line.
            auto r = std::from_chars(p, stop, kib);
            if (r.ec == std::errc() && r.ptr != p && kib >= 0) {
                *target = static_cast<long>(kib / 1024);
                if (target == available_mib)
                    have_available = true;
            }
        }
        if (!next)
            break;
        line = next + 1;
    }
    return have_available;
}

// Reads a hexadecimal address and, after a comma, a decimal word count. "0x100,4" gives address
// 0x100 and 4 words; "100" gives the same address with the default 8. If the address can't be read
// or exceeds 32 bits, the result is address 0 with 8 words.
PeekRequest loop_parse_peek(const char *text) {
    PeekRequest req{0, 8};
    if (!text)
        return req;
    const char *p = skip_blanks(text);
    const char *end = p + std::strlen(p);
    // from_chars with base 16 does not accept the 0x prefix.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    uint32_t address = 0;
    auto r = std::from_chars(p, end, address, 16);
    if (r.ec != std::errc() || r.ptr == p)
        return req;
    req.address = address;
    p = r.ptr;
    if (*p != ',')
        return req;
    p++;
    unsigned long long count = 0;
    r = std::from_chars(p, end, count);
    // A count too large even for 64 bits is treated like one above the limit. One that is no
    // number, such as "-3", leaves the default of 8 together with the address already read.
    if (r.ec == std::errc::result_out_of_range)
        count = kPeekMaxWords;
    else if (r.ec != std::errc() || r.ptr == p)
        return req;
    req.count = count > kPeekMaxWords ? kPeekMaxWords : static_cast<uint32_t>(count);
    return req;
}

// Zero is refused here like unreadable text: both give -1.
double loop_parse_positive_seconds(const char *text) {
    double v = 0;
    return parse_number(text, &v) && v > 0 ? v : -1.0;
}

// Zero passes here. In loop_check_step a quick load or save time of 0 is due at the first check,
// while a negative one never comes due.
double loop_parse_seconds(const char *text) {
    double v = 0;
    return parse_number(text, &v) && v >= 0 ? v : -1.0;
}

// Clears the one-shot flags along with the sums, so a hang report, quick load or quick save can
// happen once per call of this.
void loop_check_begin(LoopCheck *c, double loop_start) {
    *c = LoopCheck{};
    c->loop_start = loop_start;
    c->prev_check_time = loop_start;
}

// One check. The order matters: the dip is judged before print_lines moves the baselines, the sums
// are complete before they are printed, and the values of the previous check are replaced last
// because the slow and stall tests compare against them.
void loop_check_step(LoopCheck *c, const CheckCounters &in, CheckOutcome *out) {
    *out = CheckOutcome{};
    if (!c->started) {
        c->started = true;
        // The period is read at the first check and then kept; a later change in the counters'
        // setting has no effect.
        c->stats_every_s = in.stats_every_s > 0 ? in.stats_every_s : 30.0;
        c->last_time = c->loop_start;
        c->last_frames = c->prev_check_frames;
        c->first_check_time = in.now;
    }

    uint32_t frames = in.gx.game_frames;
    double since_check = in.now - c->prev_check_time;
    // Below 90% of the wanted rate: at 60 FPS, fewer than 108 frames in a check of 2 s. Before the
    // first game frame nothing counts as slow.
    bool slow = frames != 0 && since_check > 0 &&
                (frames - c->prev_check_frames) / since_check < 0.9 * in.rate;
    bool late_frame = in.gx.gaps_over50 > 0;
    bool underran = in.underruns != c->last_underruns;
    bool failed = in.present.acquire_failures + in.present.present_failures != c->last_failures;
    bool dip = slow || late_frame || underran || failed;
    out->dip = dip;
    if (dip)
        c->dip_checks++;

    if (in.gx.longest_gap_ms > c->gap_longest_ms)
        c->gap_longest_ms = in.gx.longest_gap_ms;
    c->gaps_over10 += in.gx.gaps_over10;
    c->gaps_over20 += in.gx.gaps_over20;
    c->gaps_over50 += in.gx.gaps_over50;
    const PresentFigures &p = in.present;
    c->fence_wait_s += p.fence_wait_s;
    c->acquire_wait_s += p.acquire_wait_s;
    c->present_wait_s += p.present_wait_s;
    c->gx_queue_wait_s += p.gx_queue_wait_s;
    // The zero test lets the first real interval in; without it no value could be smaller than the
    // starting zero.
    if (p.shortest_interval_s > 0 && (c->shortest_interval_s == 0 || p.shortest_interval_s < c->shortest_interval_s))
        c->shortest_interval_s = p.shortest_interval_s;
    if (p.longest_interval_s > c->longest_interval_s)
        c->longest_interval_s = p.longest_interval_s;

    double since_line = in.now - c->last_time;
    // Half a second of slack, so that a check landing slightly early still prints instead of
    // waiting for the next one.
    bool regular = since_line >= c->stats_every_s - 0.5;
    // The first five dips print at once. Later ones wait until 9.5 s have passed since the last
    // lines, so a lasting dip checked every 2 s prints at about every fifth check.
    bool print = dip ? (c->dip_checks <= 5 || since_line >= 9.5 || regular) : regular;
    if (print)
        print_lines(c, in, dip, out);

    // Counts checks in a row without a new game frame. Three of them at 2 s apart make the 6 s in
    // the text; the count starts only after a first frame, so a long start is not taken for a
    // hang.
    if (frames != 0 && frames == c->prev_check_frames) {
        c->stalled_checks++;
        if (c->stalled_checks >= 3 && !c->hang_reported) {
            c->hang_reported = true;
            out->hang_line = "hang: no game frame for 6 s\n";
            out->hang_reports = true;
        }
    } else {
        c->stalled_checks = 0;
    }

    // The test times run from the first check, not from loop_start.
    double elapsed = in.now - c->first_check_time;
    // Shares hang_reported with the stall test above, so whichever comes first is the single
    // report.
    if (in.hang_at_s > 0 && !c->hang_reported && elapsed >= in.hang_at_s) {
        c->hang_reported = true;
        out->hang_line.clear();
        add(out->hang_line, "hang: report at %s s (TRV_HANG_AT)\n", f0(in.hang_at_s).s);
        out->hang_reports = true;
    }
    if (in.quick_load_at_s >= 0 && !c->quick_load_done && elapsed >= in.quick_load_at_s) {
        c->quick_load_done = true;
        out->quick_load = true;
    }
    if (in.quick_save_at_s >= 0 && !c->quick_save_done && elapsed >= in.quick_save_at_s) {
        c->quick_save_done = true;
        out->quick_save = true;
    }
    out->test_crash = in.test_crash;

    c->prev_check_frames = frames;
    c->prev_check_time = in.now;
}

namespace {

// Relaxed order is enough because the figures are statistics and no other data is published
// through them; a snapshot may mix slightly different moments.
template <typename T> T load(const std::atomic<T> &a) { return a.load(std::memory_order_relaxed); }
// Reads and zeroes in one atomic step. With a separate load and store, an update arriving between
// the two would be lost.
template <typename T> T take(std::atomic<T> &a) { return a.exchange(T{}, std::memory_order_relaxed); }

} // namespace

// The gap figures cover the time since the last call, so a second caller would take them away from
// the first. The frame count and command time keep running and are subtracted in print_lines.
GxFrameFigures loop_take_gx(GxFrameStats &g) {
    GxFrameFigures f{};
    f.game_frames = load(g.game_frames);
    f.longest_gap_ms = take(g.longest_gap_ms);
    f.gaps_over10 = take(g.gaps_over10);
    f.gaps_over20 = take(g.gaps_over20);
    f.gaps_over50 = take(g.gaps_over50);
    f.gx_command_ns = load(g.gx_command_ns);
    return f;
}

// The waits and intervals are emptied by each call, while the counts and the last error stay;
// loop_check_step adds the former up and compares the latter with its baselines.
PresentFigures loop_take_present(PresentStats &p) {
    PresentFigures f{};
    f.presented = load(p.presented);
    f.acquire_failures = load(p.acquire_failures);
    f.present_failures = load(p.present_failures);
    f.last_error = load(p.last_error);
    f.fence_wait_s = take(p.fence_wait_s);
    f.acquire_wait_s = take(p.acquire_wait_s);
    f.present_wait_s = take(p.present_wait_s);
    f.gx_queue_wait_s = take(p.gx_queue_wait_s);
    f.shortest_interval_s = take(p.shortest_interval_s);
    f.longest_interval_s = take(p.longest_interval_s);
    f.kept_submissions = load(p.kept_submissions);
    return f;
}

// Filled by position: the order of the loads must follow the order of the fields in
// SwRenderFigures, or figures of the same type swap places without an error.
SwRenderFigures loop_read_sw(const SwStats &s, uint64_t geometry_shader_draws) {
    return SwRenderFigures{
        load(s.clipped[0]), load(s.clipped[1]), load(s.clipped[2]), load(s.clipped[3]), load(s.clipped[4]),
        load(s.clipped[5]), load(s.clipped[6]), load(s.tris),       load(s.drawn),      load(s.covered),
        load(s.zfail),      load(s.afail),      load(s.written),    geometry_shader_draws,
    };
}

// Positional as well, so a field added to VkRenderFigures needs its load at the same place here.
VkRenderFigures loop_read_vk(const VkRenderStats &v) {
    return VkRenderFigures{
        load(v.draws),  load(v.batches),           load(v.target_uploads),       load(v.texture_uploads),
        load(v.passes), load(v.passes_without_depth), load(v.gpu_us),           load(v.gpu_us_with_depth),
        load(v.gpu_us_without_depth), load(v.fence_wait_us), load(v.vertices), load(v.indices),
    };
}

VsCompileFigures loop_read_vs(const VsCompileCounts &c) {
    return VsCompileFigures{c.compiled.load(std::memory_order_relaxed), c.failed.load(std::memory_order_relaxed)};
}
