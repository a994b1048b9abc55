// What the start-up, the main loop, save states and the service table need of
// the graphics service, the PICA core and the software renderer.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/kernel_fwd.h"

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
extern GxFrameStats g_gx_frame_stats;

struct SwRenderStats {
    std::atomic<uint64_t> clipped_x_lt_w, clipped_x_gt_neg_w, clipped_y_lt_w, clipped_y_gt_neg_w;
    std::atomic<uint64_t> clipped_z_lt_0, clipped_z_gt_neg_w, clipped_w_gt_0;
    std::atomic<uint64_t> triangles, triangles_drawn, pixels_covered, depth_failures, alpha_failures,
        pixels_written;
    std::atomic<uint64_t> geometry_shader_draws;
};
extern SwRenderStats g_sw_render_stats;

struct VsCompileCounts {
    uint32_t compiled;
    uint32_t failed;
};
extern VsCompileCounts g_vs_compile_counts;

struct GxFramebufferInfo {
    uint32_t address;
    uint32_t format;
    uint32_t width, height, stride;
    int valid;
};

void gsp_gpu_handle(GuestThread *thread, uint32_t *cmdbuf, KernelObject *session);
void gsp_hang_report();
int gx_framebuffer_info(GxFramebufferInfo *top, GxFramebufferInfo *bottom);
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
