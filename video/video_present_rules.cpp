// The tick's decisions that depend only on their inputs and on now: whether a
// picture is due, the automatic layout's gameplay detection, the canvases.
#include "video/video_frame_internal.h"

// Decides when a new picture is needed, when the game counts as being played, and how large the
// drawing canvas is. The caller's marks describe the last picture: video_present_due compares the
// present state with them, and video_present_note must then record a shown picture for the next
// comparison to hold.
bool video_present_due(const PresentMarks &m, const PresentNow &n) {
    return n.every_tick || n.remade || m.overlay || n.overlay_shown || n.notice_new ||
           (n.notice_visible ? 1 : 0) != m.notice || n.top == 0 || n.top != m.top || n.bottom != m.bottom ||
           n.now - m.last_time >= 0.1;
}

void video_present_note(PresentMarks *m, const PresentNow &n) {
    // A last_time of 0 means no picture yet, so there is no gap to measure.
    if (m->last_time != 0) {
        double gap = n.now - m->last_time;
        double shortest = g_present_stats.shortest_interval_s.load(std::memory_order_relaxed);
        if (shortest == 0 || shortest > gap)
            g_present_stats.shortest_interval_s.store(gap, std::memory_order_relaxed);
        if (gap > g_present_stats.longest_interval_s.load(std::memory_order_relaxed))
            g_present_stats.longest_interval_s.store(gap, std::memory_order_relaxed);
    }
    m->top = n.top;
    m->bottom = n.bottom;
    m->overlay = n.overlay_shown ? 1 : 0;
    m->notice = n.notice_visible ? 1 : 0;
    m->last_time = n.now;
}

// Play starts once input has been held for 1.2 s without a break: from 10.0, at 11.2. A timer of
// -1 means no hold is running.
void video_gameplay_step(GameplayState *s, int *in_play, uint32_t held, int any_held, int touch_click, double now) {
    uint32_t previous = s->previous;
    s->previous = held;
    if (any_held) {
        s->last_input = now;
        if (!*in_play) {
            if (s->timer < 0)
                s->timer = now;
            else if (now - s->timer >= 1.2)
                *in_play = 1;
            return;
        }
    } else if (!*in_play) {
        s->timer = -1;
        return;
    }
    // Counts new presses only, so a button already held when play starts does not end it.
    bool select_or_start = (held & ~previous & 0xCu) != 0;
    if (select_or_start || touch_click || now - s->last_input > 8.0) {
        *in_play = 0;
        s->timer = -1;
    }
}

namespace {

// Stereo mode 2 halves the height too when the half-width eye is narrower
// than 4:3.
bool letterboxed(uint32_t swap_width, uint32_t swap_height) {
    // 1920x1080 gives 2880 < 4320 and is letterboxed; 3840x1080 gives 5760 and is not.
    uint64_t half = swap_width < 2 ? 1 : swap_width / 2;
    return swap_height >= 2 && half * 3 < static_cast<uint64_t>(swap_height) * 4;
}

} // namespace

void video_window_canvas(int stereo, int ww, int wh, uint32_t sw, uint32_t sh, int *w, int *h, int *letterbox) {
    *w = ww;
    *h = wh;
    *letterbox = 0;
    if (stereo != 2)
        return;
    *w = ww / 2;
    if (letterboxed(sw, sh)) {
        *h = wh / 2;
        *letterbox = 1;
    }
}
