// VBlank: delivered each tick the main loop asks, or held while the GX thread
// lags; the framebuffers the game posts, the frame-time statistics, the GX
// statistics report and the graphics service's part of the hang report.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gsp_testing.h"
#include "gpu/pica/pica.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/main_loop.h"
#include "main/settings.h"
#include "net/uds.h"
#include "renderers/pica_vk.h"
#include "services/dsp.h"
#include "video/video.h"

namespace {

constexpr uint16_t kEvVBlank = 33;
// write_slider stores a float here on each delivered VBlank.
constexpr uint32_t kSliderWord = kSharedPage + 0x80;
// Byte offsets into the shared block. Each thread has a 0x80-byte stride holding its top record
// and, 0x40 further on, its bottom one: thread 1 has its top record at 0x280 and its bottom one at
// 0x2C0.
constexpr uint32_t kTopInfo = 0x200, kBottomInfo = 0x240, kInfoStride = 0x80;
// Byte offsets of the two LCD register groups; gx_framebuffer_refresh divides them by 4 because
// s.regs is indexed in words.
constexpr uint32_t kLcdTop = 0x400400, kLcdBottom = 0x400500;
constexpr double kSlowFrameMs = 200.0;
constexpr int kVblanksPerSecond = 60;

EnvSwitch s_maxlag{"TRV_GX_MAXLAG"};
EnvSwitch s_no_vblank_wb{"TRV_VK_NO_VBLANK_WB"};
EnvSwitch s_trace_window{"TRV_TRACE_WINDOW"};
EnvSwitch s_stats{"TRV_GX_STATS"};
EnvSwitch s_hitch{"TRV_HITCH"};

// Null means the monotonic clock; a test can put its own millisecond clock here.
std::atomic<double (*)()> g_ms_clock{nullptr};

double now_ms() {
    double (*clock)() = g_ms_clock.load(std::memory_order_acquire);
    return clock ? clock() : static_cast<double>(mono_now_ns()) / 1e6;
}

// TRV_TRACE_WINDOW as VBlank numbers; start 0 means no window.
struct TraceWindow {
    // Set before the text is parsed, so a missing or rejected text is not parsed again at every
    // VBlank.
    bool read;
    uint32_t start, end;
};
TraceWindow g_window;

// The text is a start and an optional length in seconds, separated by a comma; without a length
// the window lasts one second. With 10 and 2 the start is 10 * 60 = 600 and the end 12 * 60 = 720.
// Every early return leaves start at 0, which means no window.
void read_trace_window(TraceWindow &w) {
    w.read = true;
    const char *text = env_switch_text(s_trace_window);
    if (!text)
        return;
    char start_text[64] = {}, length_text[64] = {};
    const char *comma = std::strchr(text, ',');
    size_t n = comma ? static_cast<size_t>(comma - text) : std::strlen(text);
    // A start text of 64 bytes or more is refused, which leaves room for the terminating zero that
    // the cleared buffer supplies.
    if (n >= sizeof start_text)
        return;
    std::memcpy(start_text, text, n);
    double start = loop_parse_seconds(start_text), length = 1.0;
    if (comma) {
        std::snprintf(length_text, sizeof length_text, "%s", comma + 1);
        length = loop_parse_seconds(length_text);
    }
    // The upper bound keeps the conversions below in range: 1e7 seconds are 6e8 VBlanks, which
    // fits 32 bits.
    if (start < 0 || length < 0 || start + length > 1e7)
        return;
    w.start = static_cast<uint32_t>(start * kVblanksPerSecond);
    w.end = static_cast<uint32_t>((start + length) * kVblanksPerSecond);
}

// Runs under the GX mutex, before gx_vblank decides whether to hold, so held VBlanks count towards
// the window too. The first call parses the switch.
void trace_window_step(GspState &s) {
    if (!g_window.read)
        read_trace_window(g_window);
    uint32_t n = ++s.trace_vblanks;
    if (g_window.start == 0)
        return;
    if (n == g_window.start) {
        kernel_trace_set(true);
        std::fprintf(stderr, "trv: trace window opens\n");
    }
    // Tested after the opening, so a window shorter than one VBlank, where start and end are
    // equal, opens and closes in the same step.
    if (n == g_window.end) {
        kernel_trace_set(false);
        std::fprintf(stderr, "trv: trace window closes\n");
    }
}

uint32_t guest_u32(uint32_t address) {
    uint32_t v = 0;
    guest_copy_from(&v, address, 4);
    return v;
}

// The word is written even when stereo is off or the settings give no depth; it is then 0.0, so an
// earlier depth does not linger in guest memory.
void write_slider() {
    float depth = 0.0f;
    int swap = 0;
    float word = 0.0f;
    if (video_stereo_mode() != 0 && settings_stereo(&depth, &swap) != 0)
        word = depth;
    guest_copy_to(kSliderWord, &word, 4);
}

double ns_ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Copies the running totals so that two sets of marks can be subtracted. Each load is relaxed and
// separate, so the fields need not belong to exactly the same instant.
GxHitchMarks renderer_marks(const GspState &s) {
    PicaVkGxTimes &t = g_pica_vk_gx_times;
    GxHitchMarks m{};
    m.list_ns = t.list_ns.load(std::memory_order_relaxed);
    m.draw_ns = t.draw_ns.load(std::memory_order_relaxed);
    m.flush_ns = t.flush_ns.load(std::memory_order_relaxed);
    m.gpu_wait_ns = t.gpu_wait_ns.load(std::memory_order_relaxed);
    m.writeback_ns = t.writeback_ns.load(std::memory_order_relaxed);
    m.hash_ns = t.hash_ns.load(std::memory_order_relaxed);
    for (int i = 0; i < 4; i++)
        m.wait_ns[i] = t.wait_ns[i].load(std::memory_order_relaxed);
    m.commands = s.commands_run;
    return m;
}

// Renderer times and commands are differences from s.hitch, the marks of the previous top frame,
// so this must run before note_top_frame replaces them. The main loop times are printed as they
// stand, because they are zeroed at each top frame.
void print_hitch(const GspState &s, double now, uint32_t frame, double e) {
    GxHitchMarks m = renderer_marks(s);
    const GxHitchMarks &p = s.hitch;
    TickTimes &tt = g_tick_times;
    std::fprintf(stderr,
                 "hitch: at %.0f ms frame %u took %.1f ms: GX lists %.1f (draws %.1f, flush %.1f), GPU waits %.1f, "
                 "write-backs %.1f, hashing %.1f, GX commands %u, main loop longest pass %.1f ms (input %.1f, VBlank "
                 "%.1f, cheats %.1f, video %.1f); waits by cause: targets %.1f, GX commands %.1f, set reuse %.1f + "
                 "%.1f\n",
                 now, frame, e, ns_ms(m.list_ns - p.list_ns), ns_ms(m.draw_ns - p.draw_ns),
                 ns_ms(m.flush_ns - p.flush_ns), ns_ms(m.gpu_wait_ns - p.gpu_wait_ns),
                 ns_ms(m.writeback_ns - p.writeback_ns), ns_ms(m.hash_ns - p.hash_ns),
                 static_cast<unsigned>(m.commands - p.commands), tt.tick_interval_ms.load(std::memory_order_relaxed),
                 tt.input_ms.load(std::memory_order_relaxed), tt.vblank_ms.load(std::memory_order_relaxed),
                 tt.patches_ms.load(std::memory_order_relaxed), tt.present_ms.load(std::memory_order_relaxed),
                 ns_ms(m.wait_ns[0] - p.wait_ns[0]), ns_ms(m.wait_ns[1] - p.wait_ns[1]),
                 ns_ms(m.wait_ns[2] - p.wait_ns[2]), ns_ms(m.wait_ns[3] - p.wait_ns[3]));
}

void raise_max(std::atomic<double> &slot, double v) {
    if (v > slot.load(std::memory_order_relaxed))
        slot.store(v, std::memory_order_relaxed);
}

void count_up(std::atomic<uint32_t> &c) { c.fetch_add(1, std::memory_order_relaxed); }

// A new top-screen frame: its time since the one before.
void note_top_frame(GspState &s, uint32_t frame) {
    GxFrameStats &f = s.frame;
    double now = now_ms();
    double previous = f.last_frame_ms.load(std::memory_order_relaxed);
    // The first frame has no predecessor, so it only sets the time and the marks.
    if (previous != 0) {
        double e = now - previous;
        if (e > kSlowFrameMs) {
            f.slow_latest_ms.store(e, std::memory_order_relaxed);
            f.slow_latest_frame.store(frame, std::memory_order_relaxed);
            count_up(f.slow_frames);
        }
        raise_max(f.longest_gap_ms, e);
        // The thresholds are cumulative and strict: a gap of 60 ms counts in all three counters,
        // one of 15 ms only in the first, and one of exactly 10 ms in none.
        if (e > 10)
            count_up(f.gaps_over10);
        if (e > 20)
            count_up(f.gaps_over20);
        if (e > 50)
            count_up(f.gaps_over50);
        // The parsed number is compared directly with the gap, so the switch is in milliseconds
        // here. No line is printed unless it is above 0.
        double hitch_ms = loop_parse_positive_seconds(env_switch_text(s_hitch));
        if (hitch_ms > 0 && e > hitch_ms)
            print_hitch(s, now, frame, e);
    }
    f.last_frame_ms.store(now, std::memory_order_relaxed);
    // Taken after any hitch line is printed, so the next one measures only from this frame
    // onwards.
    s.hitch = renderer_marks(s);
    TickTimes &tt = g_tick_times;
    for (std::atomic<double> *slot : {&tt.tick_interval_ms, &tt.input_ms, &tt.vblank_ms, &tt.patches_ms, &tt.present_ms})
        slot->store(0, std::memory_order_relaxed);
}

// Both LCD framebuffer address registers lie in the first megabytes of VRAM
// or FCRAM; anything else is not a picture we can find.
bool lcd_to_virtual(uint32_t physical, uint32_t *out) {
    // The 6 MB of VRAM map upwards: physical 0x18000000 becomes virtual 0x1F000000.
    if (physical >= 0x18000000 && physical <= 0x185FFFFF) {
        *out = physical + 0x07000000;
        return true;
    }
    // The 128 MB of FCRAM map downwards: physical 0x20000000 becomes virtual 0x14000000.
    if (physical >= 0x20000000 && physical <= 0x27FFFFFF) {
        *out = physical - 0x0C000000;
        return true;
    }
    return false;
}

// Takes the kernel lock to read the signal flag. The hang report calls it with the GX mutex
// already held, so the order is GX mutex first, kernel lock second.
const char *event_state(KernelObject *event) {
    if (!event)
        return "none";
    std::lock_guard<std::mutex> k(kernel_lock());
    return event->signalled ? "signaled" : "clear";
}

} // namespace

void gx_test_set_ms_clock(double (*clock)()) { g_ms_clock.store(clock, std::memory_order_release); }
// Clears the read mark too, so the next VBlank parses the switch again; the VBlank count in the
// service state is left as it is.
void gx_test_reset_trace_window() { g_window = {}; }

void gx_vblank() {
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    trace_window_step(s);
    // The command now running counts as well as those still queued.
    long long lag = s.gx_busy + static_cast<long long>(gx_queued_total(s));
    s.vblanks++;
    long long maxlag = env_switch_int(s_maxlag, 1);
    // With the default of 1, one running command and an empty queue still deliver, while one
    // running and one queued make a lag of 2 and hold. A limit of 0 or below turns holding off.
    if (maxlag > 0 && lag > maxlag) {
        if (gx_timeline_on())
            std::fprintf(stderr, "gxt: %.4f vblank held (lag %d)\n", gx_timeline_seconds(), static_cast<int>(lag));
        s.vblanks_held++;
        // A flag and not a count: several VBlanks held in a row become one, and gx_vblank_signal
        // clears it.
        s.vblank_held = 1;
        return;
    }
    if (gx_timeline_on())
        std::fprintf(stderr, "gxt: %.4f vblank\n", gx_timeline_seconds());
    gx_vblank_signal(s);
    // A VBlank can be delivered while a command is running, at a lag of 1 for example; the
    // renderer's VBlank work is then skipped.
    if (!env_switch_set(s_no_vblank_wb) && !s.gx_busy)
        pica_vk_vblank();
}

// Delivers one VBlank, with the GX mutex held by the caller. Framebuffer records are taken before
// the interrupts are raised, so what a game posts in answer to them is picked up by a later
// VBlank. Without a shared block the records are skipped, but both interrupts are still raised.
void gx_vblank_signal(GspState &s) {
    kernel_evtrace(kEvVBlank, 0, 0);
    s.vblank_held = 0;
    write_slider();
    uds_write_mac();
    if (gsp_block_address(s) != 0) {
        gx_framebuffer_update(s, 0);
        gx_framebuffer_update(s, 1);
    }
    gsp_raise_interrupt(kIrqVBlankTop);
    gsp_raise_interrupt(kIrqVBlankBottom);
}

// Takes the records that threads have marked as new for one screen. When several threads posted,
// each is counted and the highest-numbered one stays in s.framebuffers.
void gx_framebuffer_update(GspState &s, int screen) {
    uint32_t base = gsp_block_address(s);
    if (base == 0)
        return;
    for (int t = 0; t < s.thread_count; t++) {
        uint32_t info = base + (screen == 0 ? kTopInfo : kBottomInfo) + kInfoStride * static_cast<uint32_t>(t);
        uint8_t head[2] = {};
        guest_copy_from(head, info, 2);
        // The second byte is the new-data mark; at 0 the thread has posted nothing since the last
        // look.
        if (head[1] == 0)
            continue;
        // Bit 0 of the first byte chooses between two entries of 0x1C bytes, at 0x04 and at 0x20.
        uint32_t entry = info + ((head[0] & 1) ? 0x20 : 0x04);
        uint32_t format = guest_u32(entry + 16);
        ScreenFramebuffer &fb = s.framebuffers[screen];
        fb.address = guest_u32(entry + 4);
        fb.stride = guest_u32(entry + 12);
        fb.format = format & 7;
        fb.valid = 1;
        // The right-eye address counts only on the top screen and only with format bit 0x20 set;
        // otherwise 0 tells readers there is a single picture.
        fb.right_eye = screen == 0 && (format & 0x20) ? guest_u32(entry + 8) : 0;
        uint8_t zero = 0;
        // Cleared only after the entry has been read, so the same record is not counted as another
        // frame at the next VBlank.
        guest_copy_to(info + 1, &zero, 1);
        // A posted record now takes precedence, so gx_framebuffer_info stops reading the LCD
        // registers.
        s.refresh = 0;
        if (screen == 0) {
            uint32_t frame = s.frame.game_frames.fetch_add(1, std::memory_order_relaxed) + 1;
            note_top_frame(s, frame);
        } else {
            count_up(s.bottom_frames);
        }
    }
}

// Rebuilds a record from the LCD registers. If there are no registers, or the address lies outside
// VRAM and FCRAM, the previous record stays.
void gx_framebuffer_refresh(GspState &s, int screen) {
    if (!s.regs)
        return;
    uint32_t base = (screen == 0 ? kLcdTop : kLcdBottom) / 4;
    // Takes byte offsets: 0x68 on the top screen is byte 0x400468, which is word 0x10011A.
    auto reg = [&](uint32_t offset) { return s.regs[base + offset / 4]; };
    // Bit 0 of register 0x78 says which of the two address registers is in use.
    uint32_t physical = (reg(0x78) & 1) ? reg(0x6C) : reg(0x68);
    uint32_t address;
    if (!lcd_to_virtual(physical, &address))
        return;
    s.framebuffers[screen] = {address, reg(0x90), reg(0x70) & 7, 1, 0};
}

bool gx_framebuffer_info(ScreenFramebuffer *top, ScreenFramebuffer *bottom) {
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The flag is not cleared here, so each call reads the registers afresh until a game posts a
    // record.
    if (s.refresh) {
        gx_framebuffer_refresh(s, 0);
        gx_framebuffer_refresh(s, 1);
    }
    *top = s.framebuffers[0];
    *bottom = s.framebuffers[1];
    return top->valid || bottom->valid;
}

GxFrameStats &gx_frame_stats() { return gsp_state().frame; }

uint32_t gx_game_frames() { return gsp_state().frame.game_frames.load(std::memory_order_relaxed); }

uint32_t gx_bottom_frames() { return gsp_state().bottom_frames.load(std::memory_order_relaxed); }

void gx_run_list_timed(const uint8_t *words, uint32_t address, uint32_t size) {
    int64_t start = pica_vk_stats_now();
    pica_run_list(words, address, size);
    // A start of 0 means no start time was taken, so nothing is added for this list.
    if (start != 0)
        g_pica_vk_gx_times.list_ns.fetch_add(pica_vk_stats_now() - start, std::memory_order_relaxed);
}

void gx_stats_report() {
    if (!env_switch_set(s_stats))
        return;
    GspState &s = gsp_state();
    std::unique_lock<std::mutex> lock(s.mutex);
    char line[1024];
    int n = std::snprintf(line, sizeof line, "gx: vblanks %" PRIu64 ", held %" PRIu64 " (delivered late %" PRIu64 ");",
                          s.vblanks, s.vblanks_held, s.vblanks_late);
    // snprintf returns the length it wanted, which can exceed the buffer. Checking n before each
    // append keeps the remaining size from wrapping below zero.
    for (int k = 1; k <= 5; k++)
        if (s.kind_count[k] != 0 && n > 0 && static_cast<size_t>(n) < sizeof line)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x: %" PRIu64 " x %.2f ms", k,
                               s.kind_count[k], ns_ms(s.kind_ns[k]) / static_cast<double>(s.kind_count[k]));
    auto mean = [](int64_t ns, uint64_t count) { return count ? ns_ms(ns) / static_cast<double>(count) : 0.0; };
    std::fprintf(stderr, "%s; trigger->start %" PRIu64 " x %.3f ms, irq->trigger %" PRIu64 " x %.3f ms\n", line,
                 s.trigger_start_count, mean(s.trigger_start_ns, s.trigger_start_count), s.irq_trigger_count,
                 mean(s.irq_trigger_ns, s.irq_trigger_count));
    s.trigger_start_count = s.irq_trigger_count = 0;
    s.trigger_start_ns = s.irq_trigger_ns = 0;
    gx_texcopy_report();

    uint32_t frames_now = s.frame.game_frames.load(std::memory_order_relaxed);
    // The frame counter is never reset here, so the interval is the difference from the last
    // report: 1000 now and 940 then give 60 frames, and 300 ms of lists print as 5.00 ms per
    // frame.
    uint32_t frames = frames_now - s.stats_frames;
    // Avoids dividing by zero; with no new frame the figures are the plain totals.
    if (frames == 0)
        frames = 1;
    s.stats_frames = frames_now;
    PicaVkGxTimes &t = g_pica_vk_gx_times;
    auto take = [frames](std::atomic<int64_t> &a) {
        // The exchange reads and clears in one step, so time added by another thread meanwhile
        // goes into the next report instead of being lost.
        return ns_ms(a.exchange(0, std::memory_order_relaxed)) / static_cast<double>(frames);
    };
    double list = take(t.list_ns), draw = take(t.draw_ns), textures = take(t.texture_ns), flush = take(t.flush_ns);
    double waits = take(t.gpu_wait_ns), writebacks = take(t.writeback_ns), hashing = take(t.hash_ns);
    double busy = take(t.gpu_busy_ns);
    double w0 = take(t.wait_ns[0]), w1 = take(t.wait_ns[1]), w2 = take(t.wait_ns[2]), w3 = take(t.wait_ns[3]);
    std::fprintf(stderr,
                 "gx: per frame: lists %.2f ms = draws %.2f (textures %.2f) + flush %.2f + rest; waits for the GPU "
                 "%.2f, write-backs %.2f (waits included); hashing %.2f; GPU busy %.2f\n",
                 list, draw, textures, flush, waits, writebacks, hashing, busy);
    std::fprintf(stderr, "gx: GPU waits per frame: textures/targets %.2f, GX commands %.2f, set reuse %.2f + %.2f ms\n",
                 w0, w1, w2, w3);
    // The counters the hitch line measures growth from start again too.
    GxHitchMarks keep_commands{};
    // The time totals were just zeroed, so their marks must be 0 too, or the next hitch line would
    // show negative times. commands_run is not reset, so its mark is kept.
    keep_commands.commands = s.hitch.commands;
    s.hitch = keep_commands;

    // The token statistics run without the GX mutex; it is taken again before the counters are
    // cleared.
    lock.unlock();
    kernel_token_stats();
    lock.lock();
    s.vblanks = s.vblanks_held = s.vblanks_late = 0;
    for (int k = 0; k < 8; k++) {
        s.kind_count[k] = 0;
        s.kind_ns[k] = 0;
    }
}

// The inner block releases the GX mutex before the DSP part of the report starts.
void gsp_hang_report() {
    {
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (int t = 0; t < s.thread_count; t++)
            std::fprintf(stderr, "hang:  gsp thread %d: its event %p registered as handle %x, which is now %p\n", t,
                         static_cast<void *>(s.events[t]), s.event_handles[t],
                         static_cast<void *>(kernel_handle_get(s.event_handles[t])));
        std::fprintf(stderr, "hang: gsp gx_busy %d gx_pending %d irq_hold %d nheld %d snapshots %d\n", s.gx_busy,
                     s.gx_pending, s.irq_hold, s.nheld, s.snapshot_count);
        uint32_t base = gsp_block_address(s);
        // The queue headers lie in the shared block, so this part is left out when the block has
        // no address.
        for (int t = 0; t < s.thread_count && base != 0; t++)
            std::fprintf(stderr, "hang:  gsp thread %d: interrupt queue header %08x, GX queue header %08x, event %s\n",
                         t, gsp_load32(base + gsp_irq_header_offset(t)), gsp_load32(base + gx_queue_offset(t)),
                         event_state(s.events[t]));
    }
    dsp_hang_report();
}
