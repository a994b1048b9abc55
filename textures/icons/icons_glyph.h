// What the icon recognition asks of the second game's glyph textures and font
// pages.
//
// Lock order: the glyph mutex (held by a lookup, an assurance and a page
// patch) before the kernel mutex, which the memory-region test takes inside
// it; no kernel path takes the glyph mutex.
#pragma once

#include <cstdint>

// The glyph texture kind (128..133) of a texture's CityHash64, 0 for others.
int32_t icons_glyph_kind(uint64_t hash);
// 256 + the page's index for a known font page at that guest address and
// size, else 0.
int32_t icons_glyph_find_page(uint32_t address, uint32_t width, uint32_t height);
// Repaints a decoded glyph texture or font page (kinds 128 and up).
void icons_glyph_patch_page(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height);
// Makes sure the pages of the font object at that guest address are listed,
// scanning again (at most once a second) when one is missing; for the text
// drawing, before it lays out a text in that font.
void icons_glyph_ensure_font(uint32_t font);
