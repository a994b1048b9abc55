// What the start-up, the main loop, the run loop, save states and input need
// of the first game's patches.
#pragma once

#include <cstdint>

#include "native/kd_abi.h"

void kd_apply_extras();
void kd_camera_frame(double now);
void kd_cheats_frame(double now);
int kd_input_held_back();
void kd_install_hooks();
// 0 when it handled the trap at r15, -1 when the word there is not its trap.
int kd_limiter_trap(GuestContext *ctx);
int kd_page_arrows_take_circle();
int kd_pause_dpad_pages(uint32_t *buttons, uint32_t paging_directions, int32_t *page_flags,
                        int32_t *circle_x, int32_t *circle_y, int32_t *touch_x, int32_t *touch_y);
int kd_state_loaded();
int kd_trigger_touch(uint32_t buttons, int32_t *touch_x, int32_t *touch_y);
