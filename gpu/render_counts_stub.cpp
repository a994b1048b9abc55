// Stand-in until the software renderer lands: its counters, which the main
// loop's statistics read, stay 0.
#include "gpu/gx.h"

SwRenderStats g_sw_render_stats;
