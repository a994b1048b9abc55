// Samplers of the Vulkan draw, in two caches for the whole run: a table
// indexed by the 16-bit key, and a short list for the units with a level
// bias or a lowest level, which the key leaves out.
#include "renderers/pica_vk/pica_vk_sampler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "main/env_switch.h"
#include "main/settings.h"
#include "renderers/pica_vk/pica_vk_internal.h"

namespace {

// While this switch is set, the level register's highest and lowest levels count as 0 in the
// choice below; the levels a pack adds still apply, and so does the bias.
EnvSwitch s_nomip{"TRV_VK_NOMIP"};

// The list is searched linearly on each biased lookup, so its length bounds that cost as well as
// the number of samplers.
constexpr uint32_t kBiasListMax = 256;
constexpr int kBiasLinesMax = 3;
constexpr uint32_t kParamReg[3] = {0x083, 0x093, 0x09B};
constexpr uint32_t kLevelReg[3] = {0x084, 0x094, 0x09C};
constexpr uint32_t kBorderReg[3] = {0x081, 0x091, 0x099};

// Indexed by the two-bit wrap field, so the order is part of the key's meaning; index 1 is the one
// mode that uses the border colour.
constexpr VkSamplerAddressMode kWrap[4] = {VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_REPEAT,
                                           VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT};
constexpr VkBorderColor kBorder[3] = {VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK,
                                      VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE};

struct BiasSampler {
    uint64_t extended;
    VkSampler sampler;
};

// Plain data: GX work may still call in at exit.
struct SamplerState {
    // Indexed directly by the key: 65536 entries cover every 16-bit value, so no bounds check is
    // needed. A null handle means not made yet.
    VkSampler table[65536];
    BiasSampler bias[kBiasListMax];
    uint32_t bias_count;
    uint32_t table_count;
    int bias_lines;
    int limit_read;
    float device_limit;
};
SamplerState g_samplers;

// Asks the device once and keeps the answer until the samplers are destroyed. Without the
// anisotropy feature the limit is 1, which keeps the choice from ever picking an anisotropic step.
float device_limit(PicaVkState &st) {
    SamplerState &s = g_samplers;
    if (!s.limit_read) {
        VkPhysicalDeviceFeatures features{};
        vkGetPhysicalDeviceFeatures(st.physical, &features);
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(st.physical, &props);
        s.device_limit = features.samplerAnisotropy ? props.limits.maxSamplerAnisotropy : 1.0f;
        s.limit_read = 1;
    }
    return s.device_limit;
}

// Rounds a level down to a power of two and returns its exponent, so it fits the key's top three
// bits: level 5 gives 2 (4x), level 8 gives 3 (8x), and 16 or more gives 4 (16x).
int aniso_step(int level) {
    if (level >= 16)
        return 4;
    if (level >= 8)
        return 3;
    if (level >= 4)
        return 2;
    return level >= 2 ? 1 : 0;
}

} // namespace

PicaVkSamplerChoice pica_vk_sampler_choose(const PicaVkSamplerRegs &regs, int pack, int pack_levels, int smooth,
                                           int aniso_level, float device_limit, int nomip) {
    uint32_t wrap_s = (regs.param >> 12) & 3, wrap_t = (regs.param >> 8) & 3;
    uint32_t mag = (regs.param >> 1) & 1, min = (regs.param >> 2) & 1, mip = (regs.param >> 24) & 1;
    // Smoothing replaces the game's nearest filter for pack textures only; other textures keep the
    // filters in their registers.
    if (pack && smooth)
        mag = min = 1;
    int step = 0;
    if ((mag || min) && aniso_level >= 2 && device_limit > 1.0f)
        step = aniso_step(aniso_level);
    // The border colour counts only when an axis clamps to it. Otherwise it stays 0, so that
    // textures differing only in an unused colour share one key.
    uint32_t border = 0;
    if (wrap_s == 1 || wrap_t == 1) {
        uint32_t c = regs.border;
        // Reduced to the three fixed Vulkan colours. Alpha below 128 is transparent; otherwise the
        // sum of the three channels decides: 0xFF7F7F7F sums to 381 and becomes black, 0xFF808080
        // sums to 384 and becomes white.
        if (c >> 31)
            border = (c & 0xFF) + ((c >> 8) & 0xFF) + ((c >> 16) & 0xFF) < 384 ? 1 : 2;
    }
    int highest = nomip ? 0 : static_cast<int>((regs.level >> 16) & 0xF);
    // The limit of 15 keeps the level inside its four key bits, where a larger value would spill
    // into the border field: 3 plus 2 pack levels gives 5, 12 plus 6 gives 15.
    highest = std::min(highest + std::max(pack_levels, 0), 15);
    PicaVkSamplerChoice c{};
    // From bit 0: wrap S, wrap T (two bits each), mag, min, mip, highest level (four bits), border
    // (two), anisotropy step (three). Repeat on both axes, all filters linear and highest level 5
    // give 0x2FA. pica_vk_sampler_info unpacks the same positions, so both must change together.
    c.key = static_cast<uint16_t>(wrap_s | wrap_t << 2 | mag << 4 | min << 5 | mip << 6 |
                                  static_cast<uint32_t>(highest) << 7 | border << 11 |
                                  static_cast<uint32_t>(step) << 13);
    c.highest = highest;
    c.bias = static_cast<int>(regs.level & 0x1FFF);
    // Sign extension from 13 bits: 0x1F00 becomes -256, which is a bias of -1.0 level.
    if (c.bias & 0x1000)
        c.bias -= 0x2000;
    c.lowest = nomip ? 0 : static_cast<int>((regs.level >> 24) & 0xF);
    c.biased = (regs.level & 0x1FFF) != 0 || c.lowest != 0;
    // Four bits of lowest level from bit 29 need 33 bits: kept in 64 so that
    // lowest levels 1 and 9 do not share a sampler.
    c.extended = c.key | static_cast<uint64_t>(regs.level & 0x1FFF) << 16 | static_cast<uint64_t>(c.lowest) << 29;
    return c;
}

// Uses only the key, the highest level (itself in the key) and the limit, so equal keys give equal
// samplers. Bias and lowest level are left at 0 for the caller to add on the list path.
VkSamplerCreateInfo pica_vk_sampler_info(const PicaVkSamplerChoice &c, float device_limit) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.addressModeU = kWrap[c.key & 3];
    info.addressModeV = kWrap[(c.key >> 2) & 3];
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.magFilter = (c.key >> 4) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.minFilter = (c.key >> 5) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = (c.key >> 6) & 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    int step = c.key >> 13;
    info.anisotropyEnable = step ? VK_TRUE : VK_FALSE;
    // The step is an exponent: 4 asks for 16x, cut to 8 on a device whose limit is 8.
    info.maxAnisotropy = step ? std::min(device_limit, static_cast<float>(1 << step)) : 1.0f;
    info.compareEnable = VK_FALSE;
    info.borderColor = kBorder[std::min((c.key >> 11) & 3, 2)];
    info.unnormalizedCoordinates = VK_FALSE;
    info.mipLodBias = 0.0f;
    info.minLod = 0.0f;
    info.maxLod = static_cast<float>(c.highest);
    return info;
}

VkSampler pica_vk_sampler(int unit, int pack, int pack_levels) {
    PicaVkState &st = pica_vk_state();
    if (!st.started || unit < 0 || unit > 2)
        return VK_NULL_HANDLE;
    SamplerState &s = g_samplers;
    PicaVkSamplerRegs regs{g_pica.regs[kParamReg[unit]], g_pica.regs[kLevelReg[unit]], g_pica.regs[kBorderReg[unit]]};
    float limit = device_limit(st);
    PicaVkSamplerChoice c = pica_vk_sampler_choose(regs, pack, pack_levels, settings_smooth_packs() ? 1 : 0,
                                                   pica_vk_aniso_level(), limit, env_switch_set(s_nomip) ? 1 : 0);
    VkSamplerCreateInfo info = pica_vk_sampler_info(c, limit);
    if (c.biased) {
        for (uint32_t i = 0; i < s.bias_count; ++i)
            if (s.bias[i].extended == c.extended)
                return s.bias[i].sampler;
        if (s.bias_count < kBiasListMax) {
            info.mipLodBias = static_cast<float>(c.bias) / 256.0f;
            // Vulkan requires minLod not to exceed maxLod, so a lowest level of 5 with a highest
            // of 3 is taken as 3.
            info.minLod = static_cast<float>(std::min(c.lowest, c.highest));
            VkSampler made = VK_NULL_HANDLE;
            if (vkCreateSampler(st.device, &info, nullptr, &made) != VK_SUCCESS)
                return VK_NULL_HANDLE;
            // Added only once the device has made the sampler, so a failed creation leaves no
            // entry and the next call tries again.
            s.bias[s.bias_count++] = {c.extended, made};
            if (s.bias_lines < kBiasLinesMax) {
                ++s.bias_lines;
                std::fprintf(stderr, "pica_vk: a texture with LOD bias %.2f, levels %d-%d\n",
                             static_cast<double>(c.bias) / 256.0, c.lowest, c.highest);
            }
            return made;
        }
        // The list is full: the key table's sampler, without the bias.
        info = pica_vk_sampler_info(c, limit);
    }
    VkSampler &slot = s.table[c.key];
    if (slot == VK_NULL_HANDLE) {
        if (vkCreateSampler(st.device, &info, nullptr, &slot) != VK_SUCCESS) {
            // Set back to null so that the next call tries again and the teardown has no invalid
            // handle to destroy.
            slot = VK_NULL_HANDLE;
            return VK_NULL_HANDLE;
        }
        ++s.table_count;
    }
    return slot;
}

void pica_vk_samplers_destroy() {
    SamplerState &s = g_samplers;
    PicaVkState &st = pica_vk_state();
    if (st.device) {
        for (VkSampler &sampler : s.table)
            if (sampler != VK_NULL_HANDLE)
                vkDestroySampler(st.device, sampler, nullptr);
        for (uint32_t i = 0; i < s.bias_count; ++i)
            vkDestroySampler(st.device, s.bias[i].sampler, nullptr);
    }
    // Also clears the device limit and the count of printed lines, so a later start asks the
    // device again.
    std::memset(static_cast<void *>(&s), 0, sizeof s);
}

uint32_t pica_vk_sampler_count(uint32_t *biased) {
    if (biased)
        *biased = g_samplers.bias_count;
    return g_samplers.table_count;
}
