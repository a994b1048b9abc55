// What the start-up, the main loop, save states and the service table need of
// the graphics service, the PICA core and the software renderer.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/kernel.h"

// Written by the GX and renderer threads, read (and partly cleared) by the
// main loop and the watchdog: relaxed atomics, each read on its own.
struct GxFrameStats {
    std::atomic<uint32_t> game_frames;       // new top-screen framebuffers posted
    std::atomic<double> last_frame_ms;       // 0 before the first
    std::atomic<uint32_t> slow_frames;       // frames over 200 ms after the one before
    std::atomic<uint32_t> slow_latest_frame;
    std::atomic<double> slow_latest_ms;
    std::atomic<double> longest_gap_ms;      // since last cleared by the main loop
    std::atomic<uint32_t> gaps_over10;
    std::atomic<uint32_t> gaps_over20;
    std::atomic<uint32_t> gaps_over50;
    std::atomic<uint64_t> gx_command_ns;
};
// The record lives in the graphics service's state; it is written at VBlank.
GxFrameStats &gx_frame_stats();
uint32_t gx_game_frames();
// New bottom-screen framebuffers posted.
uint32_t gx_bottom_frames();

// One screen's framebuffer as the game last posted it (index 0 top, 1 bottom).
struct ScreenFramebuffer {
    uint32_t address;   // guest virtual address of the left-eye (or only) picture
    uint32_t stride;    // bytes per line as the game gives it
    uint32_t format;    // 0 RGBA8, 1 RGB8, 2 RGB565, 3 RGB5A1, 4 RGBA4
    uint32_t valid;     // 1 once the screen has a framebuffer
    uint32_t right_eye; // top screen in stereoscopic mode, else 0
};

void gsp_gpu_handle(GuestThread *thread, uint32_t *cmdbuf, KernelObject *session);
void gsp_hang_report();
// Both records under the GX mutex (re-read from the LCD registers while the
// game wrote them since it last posted); true when either screen is valid.
bool gx_framebuffer_info(ScreenFramebuffer *top, ScreenFramebuffer *bottom);
void gx_install_enqueue_hook();
void gx_state_load(StateReader *r);
// True when the "GSP " section would load undamaged: its exact size, the
// objects it names (looked up in `names`) of the kinds wanted, registers in
// range. Changes nothing.
bool gx_state_check(const uint8_t *body, uint64_t size, const StateNames &names);
void gx_state_save(StateWriter *w);
void gx_stats_report();
void gx_unlock();
void gx_vblank();
// Waits until no GX command is queued or running and no interrupt is held,
// then writes every GPU picture back: 0, or -1 when the tries (1 ms each) ran
// out. Either way it returns with the GX mutex held, for gx_unlock.
int gx_wait_idle(int tries);
void pica_state_save(StateWriter *w);
void pica_state_load(StateReader *r);
// True when the "PICA" section holds exactly the stored fields.
bool pica_state_check(const uint8_t *body, uint64_t size);
void pica_stats_counts(uint32_t *lists, uint32_t *draws);
