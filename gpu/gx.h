// What the start-up, the main loop, save states and the service table need of
// the graphics service, the PICA core and the software renderer.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

// One reading of the graphics service's frame-time statistics, which it keeps
// as relaxed atomics at VBlank; the main loop and the watchdog read them
// without the GX mutex, so a reading may mix values of nearby moments.
struct GxFrameFigures {
    uint32_t game_frames;       // new top-screen framebuffers posted
    double last_frame_ms;       // 0 before the first
    uint32_t slow_frames;       // frames over 200 ms after the one before
    uint32_t slow_latest_frame;
    double slow_latest_ms;
    double longest_gap_ms;      // since last taken by the main loop
    uint32_t gaps_over10;
    uint32_t gaps_over20;
    uint32_t gaps_over50;
    uint64_t gx_command_ns;
};
GxFrameFigures gx_frame_figures();
// The same reading, with the gap figures taken: each is exchanged with 0, so
// a gap counted between the read and the clear is never lost.
GxFrameFigures gx_frame_figures_take_gaps();
uint32_t gx_game_frames();

// One screen's framebuffer as the game last posted it (index 0 top, 1 bottom).
struct ScreenFramebuffer {
    uint32_t address;   // guest virtual address of the left-eye (or only) picture
    uint32_t stride;    // bytes per line as the game gives it
    uint32_t format;    // 0 RGBA8, 1 RGB8, 2 RGB565, 3 RGB5A1, 4 RGBA4
    uint32_t valid;     // 1 once the screen has a framebuffer
    uint32_t right_eye; // top screen in stereoscopic mode, else 0
};

struct SwRenderStats {
    uint64_t clipped_x_lt_w, clipped_x_gt_neg_w, clipped_y_lt_w, clipped_y_gt_neg_w;
    uint64_t clipped_z_lt_0, clipped_z_gt_neg_w, clipped_w_gt_0;
    uint64_t triangles, triangles_drawn, pixels_covered, depth_failures, alpha_failures,
        pixels_written;
    uint64_t geometry_shader_draws;
};
extern SwRenderStats g_sw_render_stats;

struct VsCompileCounts {
    uint32_t compiled;
    uint32_t failed;
};
extern VsCompileCounts g_vs_compile_counts;

void gsp_gpu_handle(GuestThread *thread, uint32_t *cmdbuf, KernelObject *session);
void gsp_hang_report();
// Both records under the GX mutex (re-read from the LCD registers while the
// game wrote them since it last posted); true when either screen is valid.
bool gx_framebuffer_info(ScreenFramebuffer *top, ScreenFramebuffer *bottom);
void gx_install_enqueue_hook();
void gx_state_load(StateReader *r);
void gx_state_save(StateWriter *w);
void gx_stats_report();
void gx_unlock();
void gx_vblank();
int gx_wait_idle(int tries);
void pica_state_save(StateWriter *w);
void pica_state_load(StateReader *r);
void pica_stats_counts(uint32_t *lists, uint32_t *draws);
