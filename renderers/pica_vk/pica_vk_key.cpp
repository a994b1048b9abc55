// The pipeline key and the fragment state from the PICA registers. Each word
// keeps only the register bits the ubershader reads, so that bits it ignores
// never make a second pipeline.
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "main/env_switch.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_surface.h"

namespace {

// Turns PICA registers into a pipeline key and into depth, stencil and cull state. The key starts
// as zeroes and takes in masked register fields; a field that a disabled feature would make
// irrelevant stays 0, so draws that differ only there share a pipeline. The register functions
// take their modes as an argument, and the two entry points at the end supply the live registers
// and modes read from the renderer state and the bound depth surface. With static_ds set, the
// depth and stencil state is also packed into the key; otherwise it stays out.
EnvSwitch s_nospec{"TRV_VK_NOSPEC"};
EnvSwitch s_nocull{"TRV_VK_NOCULL"};

// The bases are not evenly spaced: the step is 8 up to 0x0D8, then the fifth stage is at 0x0F0.
constexpr uint32_t kTevBase[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr uint32_t kTexParam[3] = {0x083, 0x093, 0x09B};
// Lookup tables each light configuration offers: bit 0 D0, 1 D1, 3 FR,
// 4 RB, 5 RG, 6 RR.
constexpr uint8_t kLutsOfConfig[9] = {0x41, 0x48, 0x43, 0x0B, 0x73, 0x79, 0x4B, 0x4B, 0x7B};
// PICA never, always, equal, not equal, less, less or equal, greater,
// greater or equal.
constexpr VkCompareOp kCompare[8] = {VK_COMPARE_OP_NEVER, VK_COMPARE_OP_ALWAYS,           VK_COMPARE_OP_EQUAL,
                                     VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_LESS,         VK_COMPARE_OP_LESS_OR_EQUAL,
                                     VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_GREATER_OR_EQUAL};

uint32_t reg(const uint32_t *regs, uint32_t i) { return regs[i]; }

// Builds two masks while walking the tables and lights: mask1 for the bits of 0x1C4 that matter,
// and lutmask with one nibble for each table in use. Settings of a table that is not offered or is
// disabled are masked away.
void lighting_words(const uint32_t *r, FragmentState &fs) {
    uint32_t lc0 = reg(r, 0x1C3), lc1 = reg(r, 0x1C4);
    uint32_t cfg = (lc0 >> 4) & 0xF;
    // Configurations past 8 offer no tables.
    uint32_t luts = cfg < 9 ? kLutsOfConfig[cfg] : 0;
    uint32_t mask1 = 0, lutmask = 0;
    bool fresnel = false;
    // Per table: its bit in the configuration, its disable bit in 0x1C4, its nibble.
    struct Lut {
        uint32_t avail, disable, nibble;
    };
    static const Lut kLuts[6] = {{0x01, 16, 0}, {0x02, 17, 1}, {0x08, 19, 3},
                                 {0x10, 22, 4}, {0x20, 21, 5}, {0x40, 20, 6}};
    for (const Lut &l : kLuts) {
        if (!(luts & l.avail))
            continue;
        // The disable bit is kept for each offered table, but the nibble only for an enabled one.
        // Configuration 0 offers D0 and RR, so bits 16 and 20 are kept; with bit 20 set in 0x1C4,
        // only D0's nibble 0xF enters lutmask.
        mask1 |= 1u << l.disable;
        if (!(lc1 & (1u << l.disable))) {
            lutmask |= 0xFu << (4 * l.nibble);
            if (l.nibble == 3)
                fresnel = true;
        }
    }
    // The register holds the count less one, so there are 1 to 8 lights. Only their ids are kept:
    // with two lights, 0x76543210 becomes 0x10.
    uint32_t lights = (reg(r, 0x1C2) & 7) + 1;
    uint32_t perm_reg = reg(r, 0x1D9), perm = 0, lcfg = 0;
    for (uint32_t k = 0; k < lights; ++k) {
        uint32_t id = (perm_reg >> (4 * k)) & 0xF;
        perm |= id << (4 * k);
        // Ids above 7 name no light: the disable bits and configs stop at 7.
        uint32_t idb = id & 7;
        mask1 |= (1u << (8 + idb)) | (1u << (24 + idb));
        // Nibble 2 belongs to a table switched per light, so one active light with its disable bit
        // clear is enough to keep it.
        if (!(lc1 & (1u << (8 + idb))))
            lutmask |= 0xFu << 8;
        // Stored by light id, not by position in the permutation: light 3 is read from 0x179 and
        // goes to bits 12 to 15.
        lcfg |= (reg(r, 0x149 + 16 * idb) & 0xF) << (4 * idb);
    }
    // With bits 28 and 29 both zero, bits 22, 23 and 30 are dropped too, so they cannot split
    // pipelines.
    uint32_t mask0 = ((lc0 >> 28) & 3) == 0 ? 0x080000F0u : 0x78C000F0u;
    if (fresnel)
        mask0 |= 0x0C;
    fs.w[kScLc0] = lc0 & mask0;
    fs.w[kScLc1] = lc1 & mask1;
    fs.w[kScLNum] = reg(r, 0x1C2) & 7;
    fs.w[kScLPerm] = perm;
    fs.w[kScLAbs] = reg(r, 0x1D0) & lutmask & 0x2222222;
    fs.w[kScLIn] = reg(r, 0x1D1) & lutmask & 0x7777777;
    fs.w[kScLScl] = reg(r, 0x1D2) & lutmask & 0x7777777;
    fs.w[kScLCfg] = lcfg;
}

void fragment_state(const uint32_t *r, const PicaVkKeyModes &m, FragmentState &fs) {
    std::memset(&fs, 0, sizeof fs);
    // All words stay zero here, kScOn included, so the fragment state no longer tells pipelines
    // apart.
    if (env_switch_set(s_nospec))
        return;
    fs.w[kScOn] = 1;
    for (int i = 0; i < 6; ++i) {
        // Register b + 3 is left out of the key, so a change to it does not call for another
        // pipeline.
        uint32_t b = kTevBase[i];
        fs.w[kScSrc0 + i] = reg(r, b) & 0x0FFF0FFF;
        fs.w[kScOps0 + i] = reg(r, b + 1) & 0x00777FFF;
        fs.w[kScCmb0 + i] = reg(r, b + 2) & 0x000F000F;
        fs.w[kScScl0 + i] = reg(r, b + 4) & 0x00030003;
    }
    fs.w[kScBufCfg] = reg(r, 0x0E0) & 0x0001FF07;
    fs.w[kScAlpha] = reg(r, 0x104) & 0x71;
    if (m.cost_test != kCostNoTex) {
        uint32_t en = reg(r, 0x080);
        uint32_t tex = en & 0x2007;
        for (uint32_t u = 0; u < 3; ++u) {
            if (!(en & (1u << u)))
                continue;
            uint32_t p = reg(r, kTexParam[u]);
            // A wrap field equal to 1 is flagged in two bits per unit from bit 16, so unit 1 uses
            // bits 18 and 19. A disabled unit's wrap modes are not looked at.
            if (((p >> 12) & 7) == 1)
                tex |= 1u << (16 + 2 * u);
            if (((p >> 8) & 7) == 1)
                tex |= 1u << (17 + 2 * u);
        }
        fs.w[kScTexEn] = tex;
    }
    bool light = (reg(r, 0x08F) & 1) && !(reg(r, 0x1C6) & 1) && m.cost_test != kCostNoLight;
    fs.w[kScLight] = light ? 1 : 0;
    fs.w[kScZBuf] = reg(r, 0x06D) & 1;
    if (!light)
        return;
    if (!m.light_spec) {
        // Bit 31 cannot come from the normal path, which stores 0 to 7, so the unspecialised lit
        // state has a key of its own.
        fs.w[kScLNum] = 0x80000000u;
        return;
    }
    lighting_words(r, fs);
}

} // namespace

void pica_vk_depth_stencil_from_regs(const uint32_t *r, const PicaVkKeyModes &m, PicaVkDepthStencil *out) {
    PicaVkDepthStencil ds{};
    uint32_t cull = reg(r, 0x040) & 3;
    // Values 0 and 3 both mean no culling.
    ds.cull = cull == 1 ? VK_CULL_MODE_BACK_BIT : cull == 2 ? VK_CULL_MODE_FRONT_BIT : VK_CULL_MODE_NONE;
    if (env_switch_set(s_nocull))
        ds.cull = VK_CULL_MODE_NONE;
    uint32_t dc = reg(r, 0x107);
    ds.depth_compare = kCompare[(dc >> 4) & 7];
    uint32_t access = reg(r, 0x114) | reg(r, 0x115);
    // Without a bound depth target, or with both access registers clear, the test and the write
    // stay off whatever 0x107 says.
    if (m.depth_bound && (access & 3)) {
        if (dc & 1) {
            ds.depth_test = 1;
            ds.depth_write = (dc >> 12) & 1;
        } else if (dc & 0x1000) {
            // Writes without the test: the PICA writes every fragment.
            ds.depth_test = 1;
            // Vulkan writes no depth while the depth test is off, so the test is switched on with
            // a compare that passes everything.
            ds.depth_write = 1;
            ds.depth_compare = VK_COMPARE_OP_ALWAYS;
        }
    }
    uint32_t st = reg(r, 0x105);
    ds.stencil_test = m.depth_has_stencil && m.depth_bound && m.depth_format_three && (access & 3) && (st & 1);
    ds.stencil_compare = kCompare[(st >> 4) & 7];
    ds.reference = (st >> 16) & 0xFF;
    ds.compare_mask = (st >> 24) & 0xFF;
    ds.write_mask = (reg(r, 0x115) & 3) ? (st >> 8) & 0xFF : 0;
    uint32_t ops = reg(r, 0x106);
    // The three-bit codes are cast without a table because they number the operations as
    // VkStencilOp does, 0 keep to 7 decrement and wrap; the compare codes differ and need
    // kCompare.
    ds.fail = static_cast<VkStencilOp>(ops & 7);
    ds.depth_fail = static_cast<VkStencilOp>((ops >> 4) & 7);
    ds.pass = static_cast<VkStencilOp>((ops >> 8) & 7);
    *out = ds;
}

uint32_t pica_vk_static_word(const PicaVkDepthStencil &ds) {
    // Bit 31 keeps the word nonzero, so it differs from a key without static state. Back culling
    // with depth test, write and less-or-equal gives 0x8000003E. Compare and stencil operations
    // enter only when their test is on; the stencil reference and masks are not in the word.
    uint32_t w = 0x80000000u | (ds.cull & 3);
    if (ds.depth_test)
        w |= 4u | (static_cast<uint32_t>(ds.depth_compare) & 7) << 4;
    if (ds.depth_write)
        w |= 8u;
    if (ds.stencil_test)
        w |= 0x80u | (static_cast<uint32_t>(ds.stencil_compare) & 7) << 8 | (static_cast<uint32_t>(ds.fail) & 7) << 11 |
             (static_cast<uint32_t>(ds.depth_fail) & 7) << 14 | (static_cast<uint32_t>(ds.pass) & 7) << 17;
    return w;
}

void pica_vk_key_from_regs(const uint32_t *r, const PicaVkKeyModes &m, uint64_t vertex_module, int gpu_vs,
                           PipelineKey *out) {
    PipelineKey k;
    // Zeroes the padding too, and the memcpy at the end carries it over, so equal keys are equal
    // byte for byte.
    std::memset(&k, 0, sizeof k);
    k.vertex_module = vertex_module;
    if (reg(r, 0x100) & 0x100) {
        k.blend = reg(r, 0x101);
        k.blend_enable = 1;
    }
    // The colour mask in 0x107 counts only while 0x113 allows colour writes; otherwise no channel
    // is written.
    k.write_mask = (reg(r, 0x113) & 0xF) ? static_cast<uint8_t>((reg(r, 0x107) >> 8) & 0xF) : 0;
    k.depth_target = m.depth_bound ? 1 : 0;
    k.gpu_vs = gpu_vs ? 1 : 0;
    // Depth -1 scale and 0 offset in the W-buffer mode: the rasteriser's
    // depth is already the fragment's, so the shader need not write it.
    bool plain_depth = (reg(r, 0x06D) & 1) && (reg(r, 0x04D) & 0xFFFFFF) == 0xBF0000 && (reg(r, 0x04E) & 0x7FFFFF) == 0;
    // The offset test ignores the sign bit, so minus zero counts as zero as well.
    k.no_frag_depth = plain_depth || m.cost_test == kCostNoFragDepth ? 1 : 0;
    fragment_state(r, m, k.fs);
    if (m.static_ds) {
        PicaVkDepthStencil ds;
        pica_vk_depth_stencil_from_regs(r, m, &ds);
        k.static_word = pica_vk_static_word(ds);
    }
    std::memcpy(out, &k, sizeof k);
}

namespace {

// The depth fields follow the currently bound surface, so the target must be chosen before a key
// or a depth state is asked for.
PicaVkKeyModes current_modes() {
    const PicaVkState &s = pica_vk_state();
    const PicaVkSurface *depth = pica_vk_cache().depth;
    PicaVkKeyModes m{};
    m.depth_bound = depth != nullptr;
    m.depth_format_three = depth && depth->format == 3;
    m.depth_has_stencil = s.depth.stencil;
    m.static_ds = s.static_ds;
    m.light_spec = s.light_spec;
    m.cost_test = s.cost_test;
    return m;
}

} // namespace

void pica_vk_pipeline_key(PipelineKey *out, VkShaderModule vertex_module, int gpu_vs) {
    pica_vk_key_from_regs(g_pica.regs, current_modes(), reinterpret_cast<uint64_t>(vertex_module), gpu_vs, out);
}

// Uses the same registers and modes as the key, so the two agree as long as neither changes
// between the calls.
void pica_vk_cull_depth_stencil(PicaVkDepthStencil *out) {
    pica_vk_depth_stencil_from_regs(g_pica.regs, current_modes(), out);
}
