// What the start-up, the main loop and input need of the window and
// presentation.
#pragma once

#include <atomic>
#include <cstdint>

struct SDL_Window;

// The mouse capture's record: the capture step writes it every tick on the
// main thread, presentation's event handling (same thread) writes the hides
// and the motion. The cursor is shown exactly when both hides are 0.
struct MouseCaptureState {
    int captured = 0;
    int test_look = 0;
    int hidden_pad_used = 0;  // hidden because a controller became the active one
    int hidden_by_motion = 0; // the idle hide
    int cursor_shown = 1;
    double motion_since_hidden = 0; // pixels
    double last_motion_time = 0;    // 0: unset
    double last_capture_change = 0;
    double last_button_time = 0;
    int focus_last_tick = 1;
    int messages_printed = 0;
    int capture_failures = 0;
};
extern MouseCaptureState g_mouse_capture;

// Written by presentation, read by the main loop, which also takes the wait
// totals and the interval extremes away at each check: relaxed atomics.
struct PresentStats {
    std::atomic<uint32_t> presented;
    std::atomic<uint32_t> acquire_failures;
    std::atomic<uint32_t> present_failures;
    std::atomic<int32_t> last_error;
    std::atomic<double> fence_wait_s, acquire_wait_s, present_wait_s, gx_queue_wait_s;
    std::atomic<double> shortest_interval_s, longest_interval_s;
    std::atomic<uint32_t> kept_submissions;
};
extern PresentStats g_present_stats;

// 0 when applied; non-zero for a key or value presentation does not know.
int video_apply_setting(const char *key, const char *value);
void video_close();
// 0 when the window was closed.
int video_frame();
int video_init(int scale);
int video_resolution();
int video_aniso();
int video_is_fsr();
// Nonzero when presentation runs on OpenGL (the renderers then follow it).
int video_is_opengl();
int video_fullscreen();
int video_vsync();
void video_set_frame_rate(int rate);
void video_window_error(const char *log_path);
SDL_Window *video_window();
