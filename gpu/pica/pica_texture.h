// PICA textures in guest memory: one texel at a time for the software
// sampler and the second game's screen code, a whole level at a time for
// the GPU renderers' texture caches.
//
// Decoded image layout, read byte for byte by the GPU renderers and the
// texture packs: one PicaTexel per texel, red in bits 0-7, green 8-15, blue
// 16-23, alpha 24-31 (in memory R, G, B, A); rows bottom-up: output row r is
// texture row height - 1 - r as stored, so out[r * width + c] is texel
// (c, height - 1 - r).
#pragma once

#include <cstdint>

using PicaTexel = uint32_t;
static_assert(sizeof(PicaTexel) == 4, "a decoded texel is four bytes R, G, B, A");

// Formats 0-13 as the texture unit's format register numbers them; 14 and 15
// name no format and read as magenta.
constexpr uint32_t kPicaTexFormatEtc1 = 12;
constexpr uint32_t kPicaTexFormatEtc1A4 = 13;
constexpr uint32_t kPicaTexFormatCount = 14;
constexpr PicaTexel kPicaTexelNoFormat = 0xFFFF00FFu; // (255, 0, 255, 255)

// One ETC1 block (the 8 bytes as a little-endian word), prepared once for
// its 16 texels: the four colours of each sub-block, colours[sub][index].
// The texture packs' legacy hash decodes through it too, so both agree.
struct EtcBlock {
    PicaTexel colours[2][4];
    uint32_t indices;
    bool flip;
};
EtcBlock etc_prepare(uint64_t word);
// Colour of texel (x, y) of the block (x, y in 0..3, y as stored), alpha 0.
PicaTexel etc_pixel(const EtcBlock &b, uint32_t x, uint32_t y);

// Bits per texel of a format (0 for 14 and 15).
uint32_t pica_texture_bits(uint32_t format);
// Bytes of a width x height level.
uint64_t pica_texture_bytes(uint32_t format, uint32_t width, uint32_t height);

// Texel (x, y) in memory coordinates (y counts rows as stored). No bounds are
// checked: the caller keeps x, y inside the texture and the texture inside
// guest memory. Keeps no state; any thread.
PicaTexel pica_texel_fetch(uint32_t address, uint32_t format, uint32_t width, uint32_t x, uint32_t y);
// The same fetch for one format, chosen once for many texels: base is the
// texture's host address.
using PicaTexelFetch = PicaTexel (*)(const uint8_t *base, uint32_t width, uint32_t x, uint32_t y);
PicaTexelFetch pica_texel_fetcher(uint32_t format);
// Texels (x0, y0), (x1, y0), (x0, y1), (x1, y1) for a bilinear filter.
using PicaTexelQuad = void (*)(const uint8_t *base, uint32_t width, const uint32_t x[2], const uint32_t y[2],
                               PicaTexel out[4]);
PicaTexelQuad pica_texel_quad_fetcher(uint32_t format);

// The whole level into out (width x height texels, layout above). Nothing
// when a side is 0. A texture that does not lie wholly below 2^32 decodes
// as transparent black. Returns 0.
int pica_texture_decode(uint32_t address, uint32_t format, uint32_t width, uint32_t height, PicaTexel *out);

// The tile decoder for sides that are multiples of 8 and formats 0-13: tile
// rows slice, slice + slices, ... of the texture at src, in the same layout.
void pica_decode_tiles(const uint8_t *src, uint32_t format, uint32_t width, uint32_t height, PicaTexel *out,
                       int slice, int slices);
// The pool's job: pica_decode_tiles on the pending decode.
void pica_decode_slice(int slice, int slices);
