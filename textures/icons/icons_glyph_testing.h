// What tests may reach of the second game's glyph pages.
#pragma once

#include <cstdint>
#include <vector>

#include "textures/icons/icons_glyph_internal.h"

// A fixed clock for the rate limits (0: SDL's again).
void icons_glyph_test_set_ticks(uint32_t now);
// The page list as it is now.
std::vector<GlyphPage> icons_glyph_test_pages();
// Scans done since the last reset.
uint32_t icons_glyph_test_scans();
// An empty list, no scan yet, nothing listed, no stand-in hash.
void icons_glyph_test_reset();
// A fixture's own hash for icon kind 128..133 (0 puts the game's back).
void icons_glyph_test_set_hash(int32_t kind, uint64_t hash);
