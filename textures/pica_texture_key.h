// What the GPU renderers know of a sampled texture, handed to the texture
// packs and the button icons, which read it byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

struct PicaTextureKey {
    uint32_t address; // guest (virtual) address
    uint32_t width, height;
    uint32_t format; // 0..13
    uint32_t levels;
    uint32_t pad;
    uint64_t hash; // content hash of the guest bytes of all the levels
};
static_assert(sizeof(PicaTextureKey) == 32, "the texture packs read the key byte for byte");
static_assert(offsetof(PicaTextureKey, address) == 0 && offsetof(PicaTextureKey, width) == 4 &&
                  offsetof(PicaTextureKey, height) == 8 && offsetof(PicaTextureKey, format) == 12 &&
                  offsetof(PicaTextureKey, levels) == 16 && offsetof(PicaTextureKey, hash) == 24,
              "the texture packs read the key byte for byte");
