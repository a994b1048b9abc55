// Stand-ins until the clipper and the rasteriser land: no triangle is kept
// and nothing is drawn.
#include "gpu/pica_sw/pica_sw.h"

SwTriangleList g_sw_triangles;

void pica_sw_clip_triangle(const SwVertex &, const SwVertex &, const SwVertex &) {}
void pica_sw_raster_triangle(const SwTriangle &, int, int) {}
void pica_sw_raster_slice(int, int) {}
