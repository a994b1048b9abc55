// Stand-in until the presentation tick lands: the tick presents nothing.
#include "video/video.h"
#include "video/video_tick.h"
#include "video/video_vk.h"

MouseCaptureState g_mouse_capture;
PresentStats g_present_stats;

// Presents nothing yet, but a closed window (or SIGTERM, which SDL turns
// into a quit event) still ends the loop.
int video_frame() {
    // The GX thread's own counts, added here so that one thread writes them.
    uint32_t held = 0;
    double wait_s = 0;
    video_queue_take_stats(&held, &wait_s);
    g_present_stats.kept_submissions.fetch_add(held, std::memory_order_relaxed);
    g_present_stats.gx_queue_wait_s.store(g_present_stats.gx_queue_wait_s.load(std::memory_order_relaxed) + wait_s,
                                          std::memory_order_relaxed);
    if (!video_window())
        return 1;
    return video_tick_events(TickGeometry{});
}
