#include "main/pc_tuning.h"

#include <cstdlib>

namespace {
bool g_vrs_cleared = false;
}

// The RADV shading-rate overrides blur the game's picture; drop them before
// any graphics library reads the environment.
void pc_clear_vrs() {
    if (std::getenv("RADV_FORCE_VRS_CONFIG_FILE") || std::getenv("RADV_FORCE_VRS")) {
        unsetenv("RADV_FORCE_VRS_CONFIG_FILE");
        unsetenv("RADV_FORCE_VRS");
        g_vrs_cleared = true;
    }
}

bool pc_vrs_cleared() { return g_vrs_cleared; }
