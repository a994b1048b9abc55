// Stand-in until presentation lands: no window; display options are checked
// by key only, so a wrong key still ends the start as it will later.
#include "video/video.h"

#include <cstring>

MouseCaptureState g_mouse_capture;
PresentStats g_present_stats;

namespace {
const char *const kDisplayKeys[] = {
    "layout",       "filter",     "aspect",        "fullscreen",   "auto_gameplay", "renderer",
    "window_aspect", "fsr_sharpness", "resolution", "aniso",       "show_fps",      "vsync",
    "select_layout", "draw_distance", "free_look",  "gpu_driver",
};
}

int video_apply_setting(const char *key, const char *) {
    for (const char *k : kDisplayKeys)
        if (std::strcmp(k, key) == 0)
            return 0;
    return 1;
}
void video_close() {}
int video_frame() { return 1; }
int video_init(int) { return 0; }
int video_resolution() { return 0; }
int video_aniso() { return 1; }
int video_is_fsr() { return 0; }
int video_is_opengl() { return 0; }
int video_stereo_mode() { return 0; }
int video_fullscreen() { return 0; }
int video_vsync() { return 1; }
void video_set_frame_rate(int) {}
void video_window_error(const char *) {}
SDL_Window *video_window() { return nullptr; }
