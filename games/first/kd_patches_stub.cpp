// Stand-in until the first game's patches land: nothing is patched.
#include "games/first/kd_patches.h"

void kd_apply_extras() {}
void kd_camera_frame(double) {}
void kd_cheats_frame(double) {}
int kd_input_held_back() { return 0; }
void kd_install_hooks() {}
int kd_limiter_trap(GuestContext *) { return -1; }
int kd_page_arrows_take_circle() { return 0; }
int kd_pause_dpad_pages(uint32_t *, uint32_t, int32_t *, int32_t *, int32_t *, int32_t *,
                        int32_t *) {
    return 0;
}
int kd_state_loaded() { return 0; }
int kd_trigger_touch(uint32_t, int32_t *, int32_t *) { return 0; }
