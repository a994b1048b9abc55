// Stand-ins until the software renderer and the shader generator land: their
// counters, which the main loop's statistics read, stay 0.
#include "gpu/gx.h"

SwRenderStats g_sw_render_stats;
VsCompileCounts g_vs_compile_counts;
