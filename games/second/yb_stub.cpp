// Stand-in until the second game's patches land: no hooks, no taps.
#include "games/second/yb.h"

void yb_buttons_to_touch(uint32_t *, int32_t *, int32_t *, int32_t *, int32_t *) {}
void yb_install_screen_hooks() {}
void video_on_screen_transfer(uint32_t, uint32_t) {}
float yb_state_view_aspect() { return 1.0f; }
uint32_t yb_state_view_bits() { return 1; }
void yb_state_view_restore(uint32_t, float) {}
int yb_draw_on_cpu() { return 0; }
