// What tests may reach of the icon rasteriser.
#pragma once

#include <cstdint>

// Pixels this thread measured at their 16 samples, and cache builds this
// thread made, since its last reset.
struct IconRasterCounts {
    uint64_t sampled = 0;
    uint64_t builds = 0;
};
IconRasterCounts icon_raster_test_counts();
void icon_raster_test_reset_counts();
