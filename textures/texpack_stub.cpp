// Stand-in until texture packs land: no pack is ever loaded.
#include "textures/texpack.h"

int icons_menus_layout() { return 0; }
int icons_swap_face_buttons() { return 0; }
int texpack_active() { return 0; }
uint32_t texpack_dumped_count() { return 0; }
int texpack_load_pack(const char *) { return 0; }
void texpack_startup() {}
void texpack_stats(uint32_t *in_packs, uint32_t *loaded, uint32_t *unreadable) {
    *in_packs = 0;
    *loaded = 0;
    *unreadable = 0;
}
