// Samplers of the Vulkan draw: one VkSampler per packed form of a texture
// unit's registers, made once and kept for the run. GX thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// A texture unit's parameter, level and border colour registers.
struct PicaVkSamplerRegs {
    uint32_t param, level, border;
};

// What the registers ask of a sampler: the 16-bit key, and the extended key
// of the bias list when the level register has a bias or a lowest level.
struct PicaVkSamplerChoice {
    uint16_t key;
    int biased;
    uint64_t extended;
    int bias;   // 13-bit two's complement, 1/256 per step
    int lowest; // lowest level
    int highest;
};

// Pure: aniso_level is the stored anisotropic level, device_limit the
// device's sampler-anisotropy limit (1 without the feature).
PicaVkSamplerChoice pica_vk_sampler_choose(const PicaVkSamplerRegs &regs, int pack, int pack_levels, int smooth,
                                           int aniso_level, float device_limit, int nomip);
VkSamplerCreateInfo pica_vk_sampler_info(const PicaVkSamplerChoice &choice, float device_limit);

// The sampler of unit 0..2 from the current registers; VK_NULL_HANDLE when
// the renderer has not started or the device refuses one.
VkSampler pica_vk_sampler(int unit, int pack, int pack_levels);
// Destroys every sampler (the GPU must be done with them).
void pica_vk_samplers_destroy();
// Samplers made so far in the key table and the bias list.
uint32_t pica_vk_sampler_count(uint32_t *biased);
