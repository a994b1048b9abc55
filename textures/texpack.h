// What the command line, the start-up, the main loop and the mod lists need of
// texture packs and button icons.
#pragma once

#include <cstdint>

int icons_menus_layout();
// Chooses the button-icon style: keyboard when from_pad is 0, else by the
// SDL pad type.
void icons_pick_style(int from_pad, int pad_type);
int icons_style_is_pad();
// Face-button layout index 0..3, and 0 or 1: the touch cursor's press and
// cancel buttons as SDL button codes.
int icons_overlay_style();
int icons_remap_style();
int icons_swap_face_buttons();
int texpack_active();
uint32_t texpack_dumped_count();
int texpack_load_pack(const char *folder);
void texpack_startup();
void texpack_stats(uint32_t *in_packs, uint32_t *loaded, uint32_t *unreadable);
