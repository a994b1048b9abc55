// The two hashes that name texture-pack files, and the ETC1 texel the legacy
// one decodes. Pure functions of the bytes: any thread may call them (the
// renderers, the pack workers, the button-icon recognition).
#pragma once

#include <cstddef>
#include <cstdint>

// Unseeded 64-bit CityHash, version 1.1 (its short-input forms differ from
// 1.0's, and pack file names depend on them).
uint64_t CityHash64(const void *data, uint64_t length);

// CityHash64 of the legacy image of a PICA texture (format 0..13): its whole
// 8x8 tiles untiled, the first memory row last, formats 5-13 decoded to
// RGBA8 and 0-4 kept as stored. Sides below 8 hash a zero image of that
// size. 0 when the image cannot be allocated.
uint64_t texpack_legacy_hash(const uint8_t *data, uint32_t width, uint32_t height, int32_t format);
// The same, and 0 without reading the data for a format outside 0..13.
uint64_t texpack_legacy_hash_checked(const uint8_t *data, uint32_t width, uint32_t height, int32_t format);

// Texel (x, y) of one tile (y as stored) of a format 5..13 as the legacy
// image's RGBA8; the texture dumps decode those formats the same way.
void texpack_legacy_texel(const uint8_t *tile, int32_t format, uint32_t x, uint32_t y, uint8_t out[4]);

struct TexpackRgb {
    uint8_t r, g, b;
};
// Texel (x, y) of an ETC1 block (its 8 bytes as a little-endian word), x and
// y in 0..3; the GPU's own block decode.
TexpackRgb etc1_decode_block(uint64_t block, uint32_t x, uint32_t y);
