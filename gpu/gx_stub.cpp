// Stand-ins until VBlank, framebuffers, statistics and save states land.
#include "gpu/gx.h"
#include "services/dsp.h"

GxFrameStats g_gx_frame_stats;
SwRenderStats g_sw_render_stats;
VsCompileCounts g_vs_compile_counts;

// The graphics service's part of the hang report ends with the DSP's lines.
void gsp_hang_report() { dsp_hang_report(); }
int gx_framebuffer_info(GxFramebufferInfo *top, GxFramebufferInfo *bottom) {
    *top = {};
    *bottom = {};
    return 0;
}
void gx_state_load(StateReader *) {}
void gx_state_save(StateWriter *) {}
void gx_stats_report() {}
void gx_unlock() {}
void gx_vblank() {}
int gx_wait_idle(int) { return 0; }
