// What the command line, the start-up, the main loop and the mod lists need of
// texture packs and button icons.
#pragma once

#include <cstdint>

int icons_menus_layout();
int icons_swap_face_buttons();
int texpack_active();
uint32_t texpack_dumped_count();
int texpack_load_pack(const char *folder);
void texpack_startup();
void texpack_stats(uint32_t *in_packs, uint32_t *loaded, uint32_t *unreadable);
