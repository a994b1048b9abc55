// The per-tick main loop: input, VBlank, per-frame patches, presentation and
// the 2 s check on the main thread; then the fixed shutdown.
#include "main/main_loop.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "gpu/pica/pica.h"
#include "kernel/kernel.h"
#include "launcher/launcher.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "main/file_io.h"
#include "main/game_start.h"
#include "main/pc_tuning.h"
#include "main/session_log.h"
#include "main/watchdog.h"
#include "services/audio_out.h"
#include "services/input_host.h"
#include "services/ir_user.h"
#include "textures/texpack.h"

namespace {

// This switch is read once, when the loop starts; the others are read again for each check.
EnvSwitch s_vblank60{"TRV_VBLANK60"};
EnvSwitch s_stats_every{"TRV_STATS_EVERY"};
EnvSwitch s_hang_at{"TRV_HANG_AT"};
EnvSwitch s_quick_load_at{"TRV_QUICK_LOAD_AT"};
EnvSwitch s_quick_save_at{"TRV_QUICK_SAVE_AT"};
EnvSwitch s_test_crash{"TRV_TEST_CRASH"};
EnvSwitch s_peek{"TRV_PEEK"};

// Activity texts: static, the watchdog and the crash report keep pointers.
constexpr const char *kReadingInput = "reading input";
constexpr const char *kGivingVblank = "giving the game its VBlank";
constexpr const char *kPatches = "applying the cheats and the camera";
constexpr const char *kPresenting = "presenting (video_frame)";
constexpr const char *kTiming = "timing the next tick (the display's refresh, DWM)";
constexpr const char *kStats = "writing the stats and the log";
constexpr const char *kClosing = "closing the game";

// SIGTERM and SIGINT close the window when nobody else (SDL) took them.
volatile sig_atomic_t g_close_signal = 0;
// Only sets the flag, since little else may be done inside a signal handler; main_loop_run tests
// it once per tick.
void on_close_signal(int) { g_close_signal = 1; }

void take_close_signals() {
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction old {};
        // Takes only a signal still at its default action; one that is ignored, as under nohup, or
        // already has a handler stays as it is. SA_SIGINFO is tested too because such a handler
        // sits in sa_sigaction, not sa_handler.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction sa {};
        sa.sa_handler = on_close_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

// Failed reads leave zeros and have_available false instead of stopping the check. statm counts
// pages, so 25600 pages of 4096 bytes come out as 100 MiB.
MemoryFigures read_memory() {
    MemoryFigures m{};
    std::string text;
    long page = sysconf(_SC_PAGESIZE);
    m.resident_mib = read_small_file("/proc/self/statm", 8191, false, &text) == FileRead::ok && !text.empty()
                         ? loop_statm_resident_mib(text.c_str(), page)
                         : 0;
    m.have_available = read_small_file("/proc/meminfo", 8191, false, &text) == FileRead::ok &&
                       !text.empty() && loop_meminfo_mib(text.c_str(), &m.available_mib, &m.total_mib);
    return m;
}

// Sums the CPU time of every thread, so it can outrun the clock: four busy threads add 8 s in a 2
// s check.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// To be called once per check: loop_take_gx and loop_take_present clear gaps and waits as they
// read them, so a second call would lose them for the first. The reads are not one snapshot, since
// other threads may count on between them.
CheckCounters gather(double now, uint32_t ticks) {
    CheckCounters in{};
    in.now = now;
    in.rate = g_game_start.frame_rate.load();
    in.ticks = ticks;
    pica_stats_counts(&in.pica_lists, &in.pica_draws);
    in.gx = loop_take_gx(gx_frame_stats());
    in.present = loop_take_present(g_present_stats);
    in.sw = loop_read_sw(g_sw_stats, pica_geometry_shader_draws());
    in.vk = loop_read_vk(g_vk_render_stats);
    in.vs = loop_read_vs(g_vs_compile_counts);
    in.pipelines = pica_vk_pipeline_count();
    in.underruns = dsp_underruns();
    in.process_cpu_s = process_cpu_seconds();
    in.cpu_count = cpu_count();
    in.frame_thread_known = kernel_frame_thread_index() >= 0;
    in.frame_thread_idle_ns = kernel_frame_thread_idle_ns();
    in.texpack_active = texpack_active() != 0;
    texpack_stats(&in.tex_in_packs, &in.tex_loaded, &in.tex_unreadable);
    in.tex_dumped = texpack_dumped_count();
    if (in.sw.triangles > 0)
        gx_framebuffer_info(&in.top, &in.bottom);
    in.memory = read_memory();
    in.stats_every_s = loop_parse_positive_seconds(env_switch_text(s_stats_every));
    in.hang_at_s = loop_parse_positive_seconds(env_switch_text(s_hang_at));
    in.quick_load_at_s = loop_parse_seconds(env_switch_text(s_quick_load_at));
    in.quick_save_at_s = loop_parse_seconds(env_switch_text(s_quick_save_at));
    in.test_crash = env_switch_set(s_test_crash);
    in.peek_set = env_switch_set(s_peek);
    if (in.peek_set)
        in.peek = loop_parse_peek(env_switch_text(s_peek));
    return in;
}

// gather collects the figures, loop_check_step decides from them, and the printing, the quick load
// and save and the test crash are carried out here. A load goes before a save when both fall in
// one check.
void run_check(LoopCheck *check, double now, uint32_t ticks) {
    kd_discord_tick();
    activity_set(0, kStats);
    CheckCounters in = gather(now, ticks);
    CheckOutcome out;
    loop_check_step(check, in, &out);

    if (out.printed) {
        // The audio ring and GX reports print for themselves, so the text is cut in two to stand
        // around them.
        std::fputs(out.head.c_str(), stderr);
        dsp_ring_stats();
        gx_stats_report();
        std::fputs(out.tail.c_str(), stderr);
        std::fflush(stderr);
    }
    if (!out.hang_line.empty()) {
        std::fputs(out.hang_line.c_str(), stderr);
        if (out.hang_reports) {
            hang_report_threads();
            gsp_hang_report();
        }
        std::fflush(stderr);
    }
    if (out.quick_load)
        state_quick_load();
    if (out.quick_save)
        state_quick_save();
    if (out.test_crash) {
        std::fputs("native: TRV_TEST_CRASH: crashing on purpose\n", stderr);
        std::fflush(stderr);
        raise(SIGSEGV);
    }
    activity_set(0, nullptr);
}

double ms_since(double start, const LoopClock &clock) { return (clock.now() - start) * 1000.0; }

void leave_now(int status) { _exit(status); }

} // namespace

// Filled by position. The first seven entries have the same type, so the compiler accepts them in
// a wrong order; they must follow the field order of ShutdownSteps.
const ShutdownSteps kShutdownSteps = {
    pica_vk_saver_wait, state_writer_finish,  video_close,     kd_discord_shutdown, launcher_stop_child,
    dsp_wav_close,      cpu_governor_restore, log_session_end, leave_now,
};

// The guest's return decides the texts even when an exit was requested, but the status comes from
// the request alone: 75 stays 75, while -1 and 0 both give 0.
LoopEnding loop_ending(bool main_returned, int exit_request) {
    LoopEnding e{};
    if (main_returned) {
        e.what = "guest main returned";
        e.end_text = "the game's main returned";
    } else if (exit_request == 75) {
        e.what = "restart";
        e.end_text = "Restart: the game starts again";
    } else {
        e.what = "window closed";
        e.end_text = "the window was closed";
    }
    e.status = exit_request > 0 ? exit_request : 0;
    return e;
}

void main_loop_close(bool main_returned, int exit_request, const ShutdownSteps &steps) {
    activity_set(0, kClosing);
    LoopEnding e = loop_ending(main_returned, exit_request);
    std::fprintf(stderr, "native: %s\n", e.what);
    steps.saver_wait();
    // A quick save still being written is waited for before the steps that close things, as
    // leaving the process would cut it off.
    steps.state_wait();
    steps.video_close();
    steps.discord_shutdown();
    steps.stop_child();
    steps.wav_close();
    steps.governor_restore();
    steps.session_end(e.end_text);
    // _exit does not flush stdio, so whatever is still held in a stream must go out here.
    std::fflush(nullptr);
    // Exit handlers and static destructors are skipped on purpose: detached
    // threads are still running over process-wide state.
    steps.leave(e.status);
    // Reached only if a leave step returns; it keeps the noreturn promise.
    _exit(e.status);
}

void main_loop_run(const std::atomic<int> *main_returned) {
    const LoopClock &clock = kLoopRealClock;
    take_close_signals();
    main_loop_running.store(true);

    bool vblank60 = env_switch_set(s_vblank60);
    double start = clock.now();
    double deadline = start;
    double last_check = start;
    // 0 means no earlier tick, so the first one records no interval.
    double prev_tick_start = 0;
    uint32_t ticks = 0;
    VblankSchedule vblank{};
    LoopCheck check;
    loop_check_begin(&check, start);
    std::string line;

    // Any request of 0 or more ends the loop, but only at the top of the next tick; the current
    // tick, its sleep and a due check run to the end first.
    while (!main_returned->load() && g_game_start.exit_request.load() < 0) {
        if (g_close_signal)
            break;
        double tick_start = clock.now();
        if (prev_tick_start > 0)
            tick_times_raise(g_tick_times.tick_interval_ms, (tick_start - prev_tick_start) * 1000.0);
        prev_tick_start = tick_start;
        int rate = g_game_start.frame_rate.load();

        activity_set(0, kReadingInput);
        hid_update_frame();
        ir_report_frame(tick_start);
        double t = clock.now();
        double input_ms = (t - tick_start) * 1000.0;

        activity_set(0, kGivingVblank);
        // The schedule looks at the guest's own frame count and may hold the VBlank back; it
        // starts out giving one on every other tick.
        if (vblank_schedule_step(&vblank, rate, vblank60,
                                 gx_frame_stats().game_frames.load(std::memory_order_relaxed), &line))
            gx_vblank();
        if (!line.empty())
            std::fputs(line.c_str(), stderr);
        double vblank_ms = ms_since(t, clock);

        t = clock.now();
        activity_set(0, kPatches);
        kd_cheats_frame(t);
        kd_camera_frame(t);
        yb_sound_watchdog();
        double patches_ms = ms_since(t, clock);

        t = clock.now();
        activity_set(0, kPresenting);
        int open = video_frame();
        double present_ms = ms_since(t, clock);
        activity_set(0, nullptr);
        // The tick in which the window closes is left out of the phase maxima and the count.
        if (!open)
            break;
        tick_times_raise(g_tick_times.input_ms, input_ms);
        tick_times_raise(g_tick_times.vblank_ms, vblank_ms);
        tick_times_raise(g_tick_times.patches_ms, patches_ms);
        tick_times_raise(g_tick_times.present_ms, present_ms);
        ticks++;

        activity_set(0, kTiming);
        activity_set(0, nullptr);
        // The reading is taken before the sleep, and small lags are kept: when a check takes 30 ms
        // at 60 frames per second, the next deadline is only 16.7 ms on, so the following tick
        // skips its sleep.
        double now = loop_wait_next_tick(&deadline, rate, clock);
        if (now - last_check >= 2.0) {
            run_check(&check, now, ticks);
            // Counted from this check and not from a planned time, so checks are at least 2 s
            // apart.
            last_check = now;
        }
    }

    // A closed window leaves no exit request: "window closed", status 0.
    main_loop_close(main_returned->load() != 0, g_game_start.exit_request.load(), kShutdownSteps);
}
