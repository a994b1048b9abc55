// The guest addresses of the pictures that halving display transfers made:
// the draw treats textures read from them as a glow pass. Filled by the GX
// copies on the GPU and the screen transfers, read by the draw. GX thread.
#pragma once

#include <cstdint>

constexpr uint32_t kBloomTextures = 16;

struct PicaVkBloom {
    uint32_t address[kBloomTextures];
    uint32_t write; // next position, modulo 16
    uint32_t count; // at most 16
};

// Plain data, never destroyed.
const PicaVkBloom &pica_vk_bloom();
// Joins the ring unless it is already there; the oldest goes past 16.
void pica_vk_bloom_add(uint32_t address);
bool pica_vk_bloom_has(uint32_t address);
// Tests: the ring emptied.
void pica_vk_bloom_test_reset();
