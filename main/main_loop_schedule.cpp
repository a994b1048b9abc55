// The tick deadline and the VBlank schedule of the main loop.
#include <cstdio>

#include "kernel/kernel.h"
#include "main/clock.h"
#include "main/main_loop.h"

// Paces the loop against a running deadline and decides for each tick whether a VBlank is due.
// vblank_schedule_step keeps its state between calls and expects one call per tick.
TickTimes g_tick_times;

const LoopClock kLoopRealClock = {mono_seconds, sleep_ns};

// A failed exchange reloads old, so the loop ends once another thread has stored a larger value.
void tick_times_raise(std::atomic<double> &slot, double ms) {
    double old = slot.load(std::memory_order_relaxed);
    while (ms > old && !slot.compare_exchange_weak(old, ms, std::memory_order_relaxed)) {
    }
}

double loop_tick_seconds(int rate) { return rate <= 60 ? 1.0 / 60.0 : 1.0 / rate; }

// Moves the deadline by one tick from its old value, not from now, so oversleeping does not add
// up. A small lag is caught up without sleeping; a large one is dropped. Returns the time before
// the sleep.
double loop_wait_next_tick(double *deadline, int rate, const LoopClock &clock) {
    *deadline += loop_tick_seconds(rate);
    double now = clock.now();
    if (*deadline > now)
        clock.sleep(static_cast<int64_t>((*deadline - now) * 1e9));
    else if (now - *deadline > kLoopMaxLag)
        *deadline = now;
    return now;
}

bool vblank_schedule_step(VblankSchedule *s, int rate, bool vblank60, uint32_t game_frames,
                          std::string *line) {
    line->clear();
    if (rate > 30 || vblank60) {
        s->every_tick = false;
        s->window_ticks = 0;
        s->window_start_frames = game_frames;
        return true;
    }
    if (++s->window_ticks >= 30) {
        uint32_t frames = game_frames - s->window_start_frames;
        s->window_ticks = 0;
        s->window_start_frames = game_frames;
        if (!s->every_tick) {
            // Thirty ticks at 1/60 s should bring 15 frames. With 13 or fewer VBlank comes each
            // tick; two windows running with 15 or more end that, which prevents flapping.
            if (frames <= 13) {
                s->every_tick = true;
                s->kept_up = 0;
                if (s->behind_lines < kVblankBehindLines) {
                    char text[96];
                    std::snprintf(text, sizeof text,
                                  "native: 30 FPS behind (%u frames in 0.5 s): VBlank each tick\n",
                                  frames);
                    *line = text;
                }
                s->behind_lines++;
            }
        } else if (frames > 14) {
            if (++s->kept_up >= 2) {
                s->every_tick = false;
                s->kept_up = 0;
                if (s->behind_lines < kVblankBehindLines)
                    *line = "native: 30 FPS kept up: VBlank every other tick\n";
            }
        } else {
            s->kept_up = 0;
        }
    }
    if (s->every_tick)
        return true;
    return s->parity++ % 2 == 0;
}
