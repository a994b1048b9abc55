// Button prompts inside game textures: the renderers ask, when they first see
// a texture, whether it is one of the first game's icon sheets or one of the
// second game's glyph textures and font pages, and let it be redrawn in the
// current icon style before every upload of its level 0.
#pragma once

#include <cstdint>

// Icon kinds: 0 none, 1..3 the first game's sheets, 128..133 the second
// game's glyph textures, 256 + n its font page n.
constexpr int32_t kIconKindGlyphFirst = 128;

// `texels` points at the texture in guest memory, already checked by the
// caller as a guest range of the texture's size: exactly width x height x
// bits / 8 bytes are read, and only for a size and format that can match.
int32_t icons_classify_texture(const uint8_t *texels, uint32_t width, uint32_t height, uint32_t format);
// Redraws a decoded level 0 (RGBA8, bottom row first) of a texture of that
// kind, or a pack image of it at a whole multiple of its size; touches only
// the width x height x 4 bytes given. Any other size is left as it is.
void icons_patch_texture(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height);
