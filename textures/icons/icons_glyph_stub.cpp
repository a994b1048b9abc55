// Stand-in until the second game's glyph pages and icon textures land: no
// texture is a glyph texture or a font page, and nothing is repainted.
#include "textures/icons/icons_glyph.h"

int32_t icons_glyph_kind(uint64_t) { return 0; }
int32_t icons_glyph_find_page(uint32_t, uint32_t, uint32_t) { return 0; }
void icons_glyph_patch_page(int32_t, uint8_t *, uint32_t, uint32_t) {}
