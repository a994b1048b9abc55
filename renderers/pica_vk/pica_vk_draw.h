// The Vulkan draw: one PICA draw turned into ring uploads, a pipeline, its
// textures and one queued PicaVkDraw. GX thread only; the pure pieces are
// here for the tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/pica/pica_attributes.h"

struct SwVertex;

void pica_vk_record_draw(const SwVertex *vertices, const uint32_t *fetch, const uint32_t *slots, uint32_t unique,
                         const uint32_t *indices, uint32_t count, uint32_t topology);

// Positions of the primitive stream as a triangle list (0 list, 1 strip,
// 2 fan, 3 drawn as a list); out has room for 3 n. The index count.
uint32_t pica_vk_triangle_list(uint32_t topology, uint32_t n, uint32_t *out);

// Viewport {x, y, width, height, 0, 1} and scissor of a target at factor f.
struct PicaVkScissor {
    int32_t x, y;
    uint32_t width, height;
};
void pica_vk_viewport_from_regs(const uint32_t *regs, uint32_t factor, float out[6]);
PicaVkScissor pica_vk_scissor_from_regs(const uint32_t *regs, uint32_t width, uint32_t height, uint32_t factor);

// The glow-pass darkening on a copy of the registers (indexed as the
// register file) for the bloom textures listed; 1 when a constant colour
// changed, with the texture and stage of the first change.
int pica_vk_bloom_apply(uint32_t *regs, float bloom, const uint32_t *textures, uint32_t texture_count,
                        uint32_t *address, int *stage);

// The direct attribute form: where each attribute buffer's bytes go in the
// attribute block and the fetch words the shader reads. -1 when the draw
// must take the CPU-fetch form.
struct PicaVkAttributePlan {
    uint32_t fa[12][4];
    float fdef[12][4];
    uint32_t ranges;
    uint32_t start[12];     // guest address of each copied range (4-byte bounds)
    uint32_t length[12];
    uint64_t offset[12];    // in the attribute block
    uint64_t total;         // bytes of the block
};
int pica_vk_attribute_plan(const PicaFetchRecord *records, int count, const float defaults[16][4], int n_in,
                           uint32_t min, uint32_t max, uint32_t unique, PicaVkAttributePlan *out);

// Counted by the draw: waits for a translated shader above 0.5 ms, and
// draws drawn with the generic stand-in while their own pipeline is built.
struct PicaVkDrawStats {
    std::atomic<uint64_t> shader_stalls, shader_stall_ns, cpu_fetch, direct, dropped_no_pipeline, generic;
};
PicaVkDrawStats &pica_vk_draw_stats();

// The kick of TRV_VK_KICK: the draws counted in the open batch and a kick
// pending; pica_vk_submit_partial clears both.
void pica_vk_kick_reset();
int pica_vk_kick_pending();
// Forgets the last draw's blocks: called when the renderer's state is
// emptied, since its batch serials then count from 0 again and a block
// remembered for serial N would stand for one the new rings never held.
void pica_vk_draw_forget();
