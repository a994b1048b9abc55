// The input side of the presentation tick: test scripts, controllers, the
// event loop, the mouse and the picture dumps. video_frame calls these once
// per tick, in the order they are declared; main thread only.
#pragma once

#include <cstdint>

#include "video/video.h"

// What the event routing needs from the tick's window geometry.
struct TickGeometry {
    int32_t window_width = 0, window_height = 0;
    ScreenRect top{}, bottom{}; // the screens in the layout in use, window pixels
    float ratio_x = 1, ratio_y = 1; // drawable / window (1 when the window has no size)
    int32_t layout = 0;          // the layout in use, "auto" resolved
    int32_t stereo_mode = 0;     // 0 off, 1 both eyes at half width, 2 at full width
    int32_t stereo_letterbox = 0; // mode 2 halved the canvas's height
    int32_t sdl_width = 0, sdl_height = 0; // the whole window (window_* is one eye's canvas)
};

// TRV_TEST_MOUSE, the virtual controller's script, TRV_TEST_STALL.
void video_tick_test_input();
// The controller scan (unless input is off) and the tick's snapshot copy.
void video_tick_controllers();
// Reads and routes every pending event; 0 on a quit event, whose followers
// stay queued.
int video_tick_events(const TickGeometry &geometry);
// Mouse aim, cursor and capture, then the touch-screen cursor's stick.
void video_tick_mouse(const TickGeometry &geometry);
// TRV_SEQ dumps, the tick counter, TRV_TESTPATTERN, over the CPU pictures
// (top 400 x 240, bottom 320 x 240, RGBA8, rows from the top).
void video_tick_dumps(uint8_t *top_rgba, uint8_t *bottom_rgba, uint32_t top_address, uint32_t bottom_address);
