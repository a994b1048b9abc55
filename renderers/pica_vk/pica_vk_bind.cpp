// One queued draw recorded on the batch's draw command buffer: its pipeline,
// the dynamic state that changed since the last draw of the batch, its
// descriptors, its vertices and indices. GX thread only.
#include <cstring>

#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"

namespace {

// What the command buffer holds now; valid while the state's
// dyn_state_valid is set (cleared at each batch begin and early submission).
struct DynCache {
    // In VkViewport's order: x, y, width, height, minimum and maximum depth.
    float viewport[6];
    int32_t scissor_x, scissor_y;
    uint32_t scissor_w, scissor_h;
    float blend[4];
    VkCullModeFlags cull;
    VkCompareOp depth_compare, stencil_compare;
    uint8_t depth_test, depth_write, stencil_test, reference, compare_mask, write_mask;
    VkStencilOp fail, depth_fail, pass;
};

// Describes one command buffer at a time. While dyn_state_valid is 0 its contents mean nothing and
// are overwritten without being compared.
DynCache g_cache;
// Advances only under kCostHalf, where every second call is skipped.
uint32_t g_calls;

// One value of dynamic state, recorded when the buffer does not hold it yet.
template <typename T, typename Set> void set_when_changed(VkCommandBuffer b, bool fresh, T want, T &held, Set set) {
    // A fresh buffer records even an equal value, since the held one belongs to an earlier buffer.
    if (fresh || want != held) {
        set(b, want);
        held = want;
    }
}

// Without `all`, the operations and the comparison are left out and the pipeline must supply them;
// the reference and both masks are dynamic either way.
void stencil_ops(VkCommandBuffer b, const PicaVkDraw &d, bool all, bool fresh, DynCache &c) {
    // One command sets all four values, so a change in one records them together.
    if (all && (fresh || d.fail != c.fail || d.pass != c.pass || d.depth_fail != c.depth_fail ||
                d.stencil_compare != c.stencil_compare)) {
        vkCmdSetStencilOp(b, VK_STENCIL_FACE_FRONT_AND_BACK, d.fail, d.pass, d.depth_fail, d.stencil_compare);
        c.fail = d.fail;
        c.pass = d.pass;
        c.depth_fail = d.depth_fail;
        c.stencil_compare = d.stencil_compare;
    }
    if (fresh || d.stencil_reference != c.reference) {
        vkCmdSetStencilReference(b, VK_STENCIL_FACE_FRONT_AND_BACK, d.stencil_reference);
        c.reference = d.stencil_reference;
    }
    if (fresh || d.stencil_compare_mask != c.compare_mask) {
        vkCmdSetStencilCompareMask(b, VK_STENCIL_FACE_FRONT_AND_BACK, d.stencil_compare_mask);
        c.compare_mask = d.stencil_compare_mask;
    }
    if (fresh || d.stencil_write_mask != c.write_mask) {
        vkCmdSetStencilWriteMask(b, VK_STENCIL_FACE_FRONT_AND_BACK, d.stencil_write_mask);
        c.write_mask = d.stencil_write_mask;
    }
}

} // namespace

// Records only what differs from the buffer's state. The cache does not cover the pipeline: the
// caller keeps it in *last and must reset that for a new command buffer.
void pica_vk_bind_and_draw(const PicaVkDraw &d, VkPipeline *last) {
    PicaVkState &s = pica_vk_state();
    // Leaves before anything is recorded, so the cache and *last still match the buffer.
    if (s.cost_test == kCostHalf && (g_calls++ & 1))
        return;
    VkCommandBuffer b = s.b;
    if (d.pipeline != *last) {
        vkCmdBindPipeline(b, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline);
        *last = d.pipeline;
    }
    DynCache &c = g_cache;
    bool fresh = !s.dyn_state_valid;
    if (fresh || std::memcmp(d.viewport, c.viewport, sizeof c.viewport) != 0) {
        VkViewport vp{d.viewport[0], d.viewport[1], d.viewport[2], d.viewport[3], d.viewport[4], d.viewport[5]};
        vkCmdSetViewport(b, 0, 1, &vp);
        std::memcpy(c.viewport, d.viewport, sizeof c.viewport);
    }
    if (fresh || d.scissor_x != c.scissor_x || d.scissor_y != c.scissor_y || d.scissor_w != c.scissor_w ||
        d.scissor_h != c.scissor_h) {
        VkRect2D sc{{d.scissor_x, d.scissor_y}, {d.scissor_w, d.scissor_h}};
        // The cache below still takes the draw's own rectangle, so later draws compare with what
        // was asked for, not with the 1x1 one.
        if (s.cost_test == kCostScissor)
            sc = {{0, 0}, {1, 1}};
        vkCmdSetScissor(b, 0, 1, &sc);
        c.scissor_x = d.scissor_x;
        c.scissor_y = d.scissor_y;
        c.scissor_w = d.scissor_w;
        c.scissor_h = d.scissor_h;
    }
    if (fresh || std::memcmp(d.blend_constants, c.blend, sizeof c.blend) != 0) {
        vkCmdSetBlendConstants(b, d.blend_constants);
        std::memcpy(c.blend, d.blend_constants, sizeof c.blend);
    }
    if (!s.static_ds) {
        // The winding is the same for each draw, so once per fresh buffer is enough.
        if (fresh)
            vkCmdSetFrontFace(b, VK_FRONT_FACE_COUNTER_CLOCKWISE);
        set_when_changed(b, fresh, d.cull, c.cull, vkCmdSetCullMode);
        set_when_changed(b, fresh, d.depth_test, c.depth_test, vkCmdSetDepthTestEnable);
        set_when_changed(b, fresh, d.depth_write, c.depth_write, vkCmdSetDepthWriteEnable);
        set_when_changed(b, fresh, d.depth_compare, c.depth_compare, vkCmdSetDepthCompareOp);
        set_when_changed(b, fresh, d.stencil_test, c.stencil_test, vkCmdSetStencilTestEnable);
        // With the test off, stencil values are not recorded and the cache keeps what the buffer
        // really holds, so a later stencil draw compares correctly. A fresh buffer takes them
        // regardless, because the cache is declared valid just below.
        if (d.stencil_test || fresh)
            stencil_ops(b, d, true, fresh, c);
    } else if (d.stencil_test || fresh) {
        stencil_ops(b, d, false, fresh, c);
    }
    s.dyn_state_valid = 1;

    VkDescriptorBufferInfo buffers[kRangeCount];
    for (int i = 0; i < kRangeCount; ++i)
        buffers[i] = {d.ranges[i].buffer, d.ranges[i].offset, d.ranges[i].size};
    VkWriteDescriptorSet w[8] = {};
    // Indexed by binding number; types and order must agree with s.layout and with the pointers
    // filled in below.
    static const VkDescriptorType kTypes[8] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    for (uint32_t i = 0; i < 8; ++i) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = kTypes[i];
    }
    w[0].pBufferInfo = &buffers[kRangeDraw];
    w[1].pBufferInfo = &buffers[kRangeLut];
    for (int i = 0; i < 3; ++i)
        w[2 + i].pImageInfo = &d.textures[i];
    w[5].pBufferInfo = &buffers[kRangeVsDraw];
    w[6].pBufferInfo = &buffers[kRangeProgram];
    w[7].pBufferInfo = &buffers[kRangeAttributes];
    // Bindings 5 to 7 serve only the GPU vertex shader, so other draws push just the first five.
    // The writes point into local arrays and into d, which must live through this call.
    vk_push_descriptors(&s.batches[s.current].pools, b, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout, 0,
                        d.gpu_vs ? 8 : 5, w);
    // With GPU vertex shading no vertex buffer is bound; the attributes come through binding 7.
    if (!d.gpu_vs) {
        VkDeviceSize off = d.vertex_offset;
        vkCmdBindVertexBuffers(b, 0, 1, &s.batches[s.current].rings[kRingVertex].buffer, &off);
    }
    // The draw's place in the ring is given here as a byte offset, so the first index and the
    // vertex offset of the draw call stay 0.
    vkCmdBindIndexBuffer(b, s.batches[s.current].rings[kRingIndex].buffer, d.index_offset, VK_INDEX_TYPE_UINT32);
    // Under kCostNoDraw all the state is still recorded and only the draw itself is left out.
    if (s.cost_test != kCostNoDraw)
        vkCmdDrawIndexed(b, d.index_count, 1, 0, 0, 0);
}
