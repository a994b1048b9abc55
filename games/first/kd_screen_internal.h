// Inside the first game's patches: the process-wide screen records that the
// frame pass, the HUD, the cursor and the camera share.
#pragma once

#include "games/first/kd_patches.h"

KdScreenState &kd_screen_state();
KdCursorShared &kd_cursor_shared();
