// The per-tick loop that runs the game once it has started, and its end.
//
// The schedule and the 2 s stock-taking are step functions over plain
// records, so that tests can drive them with their own clock and counters;
// main_loop_run strings them together with the real subsystems.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "gpu/gx.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "renderers/pica_vk.h"
#include "video/video.h"

// Running maxima of the tick phases in ms, raised by the loop and printed and
// cleared by the graphics service's slow-frame report.
struct TickTimes {
    std::atomic<double> tick_interval_ms;
    std::atomic<double> input_ms;
    std::atomic<double> vblank_ms;
    std::atomic<double> patches_ms;
    std::atomic<double> present_ms;
};
extern TickTimes g_tick_times;

// Raises a maximum (relaxed; a clear by the reader may race one raise).
void tick_times_raise(std::atomic<double> &slot, double ms);

// ---- Tick schedule ----

struct LoopClock {
    double (*now)();          // monotonic seconds
    void (*sleep)(int64_t ns);
};
// The monotonic clock and the kernel's sleep_ns.
extern const LoopClock kLoopRealClock;

// 1/60 s up to 60 frames per second, else 1/rate.
double loop_tick_seconds(int rate);

// Deadlines further behind than this restart the schedule from now.
constexpr double kLoopMaxLag = 0.25;

// Moves *deadline on by one tick of `rate`, then sleeps until it when it is
// ahead; a deadline more than kLoopMaxLag behind moves to now, a smaller lag
// is kept so the next ticks catch up without sleeping. Returns the clock
// reading taken before the sleep.
double loop_wait_next_tick(double *deadline, int rate, const LoopClock &clock);

// ---- VBlank schedule ----

struct VblankSchedule {
    bool every_tick;              // false: every other tick (the start)
    uint32_t window_ticks;        // ticks in the current half second, 0..29
    uint32_t window_start_frames; // game frames when the window began
    uint32_t kept_up;             // windows in a row that kept up (every-tick mode)
    uint32_t behind_lines;        // "behind" messages counted
    uint32_t parity;
};

// At most this many "behind" lines; the mode still switches after them.
constexpr uint32_t kVblankBehindLines = 20;

// One tick's decision: whether the VBlank goes out. A schedule line for the
// log goes into *line (left empty when there is none).
bool vblank_schedule_step(VblankSchedule *s, int rate, bool vblank60, uint32_t game_frames,
                          std::string *line);

// ---- The 2 s check ----

struct MemoryFigures {
    long resident_mib;
    bool have_available;
    long available_mib;
    long total_mib;
};
// The second number of /proc/self/statm times the page size, in MiB; 0 when
// the text is missing or unreadable.
long loop_statm_resident_mib(const char *statm, long page_size);
// MemAvailable and MemTotal of /proc/meminfo in MiB; false without
// MemAvailable (a missing text included).
bool loop_meminfo_mib(const char *meminfo, long *available_mib, long *total_mib);

struct PeekRequest {
    uint32_t address;
    uint32_t count; // at most kPeekMaxWords
};
constexpr uint32_t kPeekMaxWords = 512;
// TRV_PEEK's "%x,%u": address (default 0) and word count (default 8, capped).
PeekRequest loop_parse_peek(const char *text);
// A positive number of seconds, else -1 (missing, junk, 0 or negative).
double loop_parse_positive_seconds(const char *text);
// A number of seconds that is 0 or more, else -1.
double loop_parse_seconds(const char *text);

// Plain copies of the other subsystems' counters for one check. The loop
// takes each field with its own relaxed load; what the check clears (the
// frame gaps, the presenting waits and interval extremes) it takes with
// exchange, so nothing counted between the read and the clear is lost.
struct GxFrameFigures {
    uint32_t game_frames;
    double longest_gap_ms; // since the previous check
    uint32_t gaps_over10, gaps_over20, gaps_over50;
    uint64_t gx_command_ns;
};
struct PresentFigures {
    uint32_t presented, acquire_failures, present_failures;
    int32_t last_error;
    // Since the previous check; 0 for an interval means none was measured.
    double fence_wait_s, acquire_wait_s, present_wait_s, gx_queue_wait_s;
    double shortest_interval_s, longest_interval_s;
    uint32_t kept_submissions;
};
struct SwRenderFigures {
    uint64_t clipped_x_lt_w, clipped_x_gt_neg_w, clipped_y_lt_w, clipped_y_gt_neg_w;
    uint64_t clipped_z_lt_0, clipped_z_gt_neg_w, clipped_w_gt_0;
    uint64_t triangles, triangles_drawn, pixels_covered, depth_failures, alpha_failures, pixels_written;
    uint64_t geometry_shader_draws;
};
struct VsCompileFigures {
    uint32_t compiled, failed;
};
struct VkRenderFigures {
    uint64_t draws, batches, target_uploads, texture_uploads, passes, passes_without_depth;
    uint64_t gpu_us, gpu_us_with_depth, gpu_us_without_depth, fence_wait_us;
    uint64_t vertices, indices;
};

// The loads and exchanges above, from the live records.
GxFrameFigures loop_take_gx(GxFrameStats &g);
PresentFigures loop_take_present(PresentStats &p);
SwRenderFigures loop_read_sw(const SwStats &s, uint64_t geometry_shader_draws);
VkRenderFigures loop_read_vk(const VkRenderStats &v);
VsCompileFigures loop_read_vs(const VsCompileCounts &c);

// What the loop reads for one check.
struct CheckCounters {
    double now;
    int rate;
    uint32_t ticks;
    uint32_t pica_lists, pica_draws;
    GxFrameFigures gx;
    PresentFigures present;
    SwRenderFigures sw;
    VkRenderFigures vk;
    VsCompileFigures vs;
    int pipelines;
    uint32_t underruns;
    double process_cpu_s;
    int cpu_count;
    bool frame_thread_known;
    uint64_t frame_thread_idle_ns;
    bool texpack_active;
    uint32_t tex_in_packs, tex_loaded, tex_unreadable, tex_dumped;
    ScreenFramebuffer top, bottom;
    MemoryFigures memory;
    // The switches as read for this check.
    double stats_every_s;   // taken on the first check only; <= 0: 30
    double hang_at_s;       // <= 0: off
    double quick_load_at_s; // < 0: off
    double quick_save_at_s; // < 0: off
    bool test_crash;
    bool peek_set;
    PeekRequest peek;
};

struct LoopCheck {
    bool started;
    double loop_start;
    double prev_check_time;
    uint32_t prev_check_frames;
    uint32_t stalled_checks;
    bool hang_reported; // once per process, shared with TRV_HANG_AT
    uint32_t dip_checks;
    double first_check_time;
    double stats_every_s;
    uint32_t printed_lines;
    bool quick_load_done, quick_save_done;
    // At the last printed line.
    double last_time;
    uint32_t last_frames, last_underruns, last_failures, last_presented, last_kept, last_dumped;
    double last_cpu_s;
    uint64_t last_idle_ns, last_gx_ns, last_gpu_us;
    // Frame gaps summed since the last printed line.
    double gap_longest_ms;
    uint32_t gaps_over10, gaps_over20, gaps_over50;
    // Presenting waits summed, and interval extremes, since the last printed line.
    double fence_wait_s, acquire_wait_s, present_wait_s, gx_queue_wait_s;
    double shortest_interval_s, longest_interval_s;
};

struct CheckOutcome {
    bool dip;
    bool printed;
    std::string head; // the lines before the audio ring and GX statistics
    std::string tail; // the lines after them
    std::string hang_line;
    bool hang_reports; // print both hang reports after hang_line
    bool quick_load, quick_save;
    bool test_crash;
};

void loop_check_begin(LoopCheck *c, double loop_start);
// One 2 s check over the counters; reads the TRV_PEEK words from guest memory
// when asked. The caller prints, clears and acts on the outcome.
void loop_check_step(LoopCheck *c, const CheckCounters &in, CheckOutcome *out);

// ---- The end ----

struct LoopEnding {
    const char *what;     // "native: %s"
    const char *end_text; // the session's end line
    int status;
};
LoopEnding loop_ending(bool main_returned, int exit_request);

// The shutdown list, in its order; tests put their own in.
struct ShutdownSteps {
    void (*saver_wait)();
    void (*state_wait)(); // a quick save still being written
    void (*video_close)();
    void (*discord_shutdown)();
    void (*stop_child)();
    void (*wav_close)();
    void (*governor_restore)();
    void (*session_end)(const char *text);
    void (*leave)(int status); // must not return
};
extern const ShutdownSteps kShutdownSteps;

// Prints the ending, runs the steps, flushes every stream and leaves.
[[noreturn]] void main_loop_close(bool main_returned, int exit_request, const ShutdownSteps &steps);

// Runs until the guest main returns, an exit is requested or the window
// closes, then shuts down and leaves the process. Never returns.
[[noreturn]] void main_loop_run(const std::atomic<int> *main_returned);
