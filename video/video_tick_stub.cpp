// Stand-in until the event loop and its routing land: a closed window (or
// SIGTERM, which SDL turns into a quit event) still ends the loop.
#include <SDL.h>

#include "video/video_tick.h"

void video_tick_test_input() {}

void video_tick_controllers() {}

int video_tick_events(const TickGeometry &) {
    SDL_Event e;
    while (SDL_PollEvent(&e))
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
            return 0;
    return 1;
}

void video_tick_mouse(const TickGeometry &) {}

void video_tick_dumps(uint8_t *, uint8_t *, uint32_t, uint32_t) {}
