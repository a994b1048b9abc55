// Stand-in until the presentation tick lands: the tick presents nothing.
#include <SDL.h>

#include "video/video.h"

MouseCaptureState g_mouse_capture;
PresentStats g_present_stats;

// Presents nothing yet, but a closed window (or SIGTERM, which SDL turns
// into a quit event) still ends the loop.
int video_frame() {
    if (!video_window())
        return 1;
    SDL_Event e;
    int open = 1;
    while (SDL_PollEvent(&e))
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
            open = 0;
    return open;
}
