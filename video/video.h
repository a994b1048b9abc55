// What the start-up, the main loop and input need of the window and
// presentation.
#pragma once

#include <atomic>
#include <cstddef>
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

// Display enumerations; the texts are what the settings keys accept.
enum DisplayLayout : int32_t {
    kLayoutStacked = 0, kLayoutSide, kLayoutLarge, kLayoutTop, kLayoutBottom, kLayoutSingle, kLayoutAuto
};
enum UpscaleFilter : int32_t { kFilterNearest = 0, kFilterLinear, kFilterSharp, kFilterFsr, kFilterFxaa };
enum AspectMode : int32_t { kAspectKeep = 0, kAspectInteger, kAspectStretch };
enum FullscreenMode : int32_t { kFullscreenOff = 0, kFullscreenBorderless, kFullscreenExclusive };
enum RendererChoice : int32_t { kRendererAuto = 0, kRendererVulkan, kRendererOpenGl };
enum StereoMode : int32_t { kStereoOff = 0, kStereoHalfWidth, kStereoFullWidth };

// One process-wide record. The main thread writes; the GX thread, the
// renderer and the overlay read the words marked shared without a lock.
struct VideoSettings {
    std::atomic<int32_t> layout{kLayoutStacked};
    std::atomic<int32_t> filter{kFilterNearest};                 // shared
    std::atomic<int32_t> aspect{kAspectKeep};
    std::atomic<int32_t> fullscreen{kFullscreenOff};
    std::atomic<int32_t> fullscreen_kind{kFullscreenBorderless}; // shared
    std::atomic<int32_t> auto_gameplay{kLayoutLarge};            // shared, 0..5
    std::atomic<int32_t> renderer{kRendererAuto};                // read by video_init
    std::atomic<float> window_aspect{16.0f / 9.0f};              // shared
    std::atomic<float> fsr_sharpness{0.25f};                     // shared, stops
    std::atomic<int32_t> resolution{1};                          // shared, 1..10
    std::atomic<bool> resolution_auto{false};
    std::atomic<int32_t> aniso{1};                               // shared
    std::atomic<bool> vsync{true};                               // shared
    std::atomic<int32_t> select_layout{2};                       // shared
    std::atomic<int32_t> frame_rate{60};                         // shared
    std::atomic<float> hdr_peak{1000.0f};
    std::atomic<float> hdr_paper{200.0f};
    char gpu_driver[128]{};                                      // main thread only
};
extern VideoSettings g_video_settings;

// Window pixels from the top-left corner.
struct ScreenRect {
    float x, y, width, height;
    int32_t shown;
};

// 0 accepted, -1 rejected (nothing changes).
int video_apply_setting(const char *key, const char *value);
// What video_apply_setting accepts for a key, as a short text for the
// rejection line; nullptr for a key it does not know.
const char *video_setting_accepted(const char *key);
void video_close();
// 0 when the window was closed.
int video_frame();
// 0 presenting (Vulkan or OpenGL), -1 failed; scale multiplies the layout's
// base size for the first window size.
int video_init(int scale);
int video_resolution();
void video_set_resolution(int factor);
int video_aniso();
void video_set_aniso(int level);
int video_is_fsr();
// Nonzero when presentation runs on OpenGL (the renderers then follow it).
int video_is_opengl();
// Nonzero while stereoscopic output is on.
int video_stereo_mode();
int video_fullscreen();
void video_set_fullscreen(int on);
void video_show_window(int show);
int video_vsync();
void video_set_vsync(int on);
void video_set_frame_rate(int rate);
int video_display_refresh();
void video_set_log_path(const char *path);
void video_log_display();
// Hides the window, then shows the error box; details is the log's path.
void video_window_error(const char *log_path);
// The box's text into out (at most 1535 characters).
void video_window_error_text(const char *vulkan_reason, const char *gl_reason, const char *details, char *out,
                             size_t size);
SDL_Window *video_window();

// The screens' rectangles for a drawable of width x height.
void video_layout_rects(int width, int height, ScreenRect *top, ScreenRect *bottom);
// The internal resolution factor that follows the window.
void video_auto_resolution(int width, int height);
void video_cycle_layout();
// The game is in play: "auto" then shows auto_gameplay.
void video_set_in_play(int on);
// The layout notice: text, changed flag (cleared by the reader) and the time
// (performance-counter seconds) until which it shows.
const char *video_layout_notice(int *changed, double *until);

// Vulkan presentation: 0 presenting, 1 try OpenGL instead, -1 failed; the
// reason goes to the window error box.
int video_vulkan_init(int width, int height, int fallback);
void video_vulkan_teardown();
