// What the start-up, the main loop and input need of the window and
// presentation.
#pragma once

#include <cstdint>

struct SDL_Window;

struct MouseCaptureState {
    int captured;
    int hidden_pad_used;        // hidden because a controller became the active one
    int hidden_by_motion;
    double last_motion_time;
    double last_capture_change;
    double last_button_time;
    double motion_since_hidden; // pixels
    int test_look;
};
extern MouseCaptureState g_mouse_capture;

struct PresentStats {
    uint32_t presented;
    uint32_t acquire_failures;
    uint32_t present_failures;
    int32_t last_error;
    double fence_wait_s, acquire_wait_s, present_wait_s, gx_queue_wait_s;
    double shortest_interval_s, longest_interval_s;
    uint32_t kept_submissions;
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
// Nonzero while stereoscopic output is on.
int video_stereo_mode();
int video_fullscreen();
int video_vsync();
void video_set_frame_rate(int rate);
void video_window_error(const char *log_path);
SDL_Window *video_window();
