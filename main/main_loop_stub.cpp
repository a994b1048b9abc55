// Stand-in for the per-tick loop: ticks at 1/60 s with nothing to drive, then
// shuts down in the loop's order. SIGTERM and SIGINT count as an exit request.
#include "main/main_loop.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "games/first/kd_patches.h"
#include "kernel/kernel_clock.h"
#include "launcher/launcher.h"
#include "main/clock.h"
#include "main/game_start.h"
#include "main/pc_tuning.h"
#include "main/session_log.h"
#include "renderers/pica_vk.h"
#include "services/audio_out.h"
#include "video/video.h"

// Paces empty ticks until the guest's main returns, an exit is requested or a stop signal arrives,
// then closes things down and ends the process. The handler just sets a flag that the loop polls,
// so the shutdown work runs outside signal context.
TickTimes g_tick_times;

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

} // namespace

void main_loop_run(const std::atomic<int> *main_returned) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const double tick = 1.0 / 60.0;
    double deadline = mono_seconds();
    while (!main_returned->load() && g_game_start.exit_request.load() < 0 && !g_stop_signal) {
        deadline += tick;
        double now = mono_seconds();
        // Sleeps up to the deadline, catches up small delays without sleeping, and starts anew
        // from now when more than 0.25 s behind.
        if (deadline > now)
            sleep_ns(static_cast<int64_t>((deadline - now) * 1e9));
        else if (now - deadline > 0.25)
            deadline = now;
    }

    int code = g_game_start.exit_request.load();
    const char *what = main_returned->load() ? "guest main returned"
                       : code == 75          ? "restart"
                                             : "window closed";
    const char *end_text = main_returned->load() ? "the game's main returned"
                           : code == 75          ? "Restart: the game starts again"
                                                 : "the window was closed";
    std::fprintf(stderr, "native: %s\n", what);

    pica_vk_saver_wait();
    video_close();
    kd_discord_shutdown();
    launcher_stop_child();
    dsp_wav_close();
    // _exit runs no exit handlers, so the governor must be put back here and the streams flushed
    // by hand below.
    cpu_governor_restore();
    log_session_end(end_text);
    std::fflush(stdout);
    std::fflush(stderr);
    // A negative code means that no exit was requested, as after a signal, and becomes status 0.
    _exit(code > 0 ? code : 0);
}
