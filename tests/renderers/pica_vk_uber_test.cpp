// The fragment ubershader on lavapipe under the validation layer against the
// software renderer's combiner: random register states drawn as one quad
// over the whole target with the generic and with the specialised pipeline,
// each pixel within 2/255 of the software result, the two pipelines equal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica_sw/pica_sw_fragment.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_draw_block.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk_testing.h"
#include "support/harness.h"
#include "support/pica_vk_start.h"
#include "support/shell_run.h"
#include "video/shaders/embedded_shader.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// Width and height of the target. The viewport, scissor, copy extent and readback size all follow
// from it, so one read-back picture is 16 * 16 * 4 = 1024 bytes.
constexpr uint32_t kSize = 16;

// Fixture that owns the Vulkan objects for one picture and borrows the global register file. A
// test writes g_pica and, if needed, quat, view and uv, then calls check, which builds the keys,
// fills the blocks, draws and compares. All inputs are constant over the quad, so one expected
// colour serves every pixel. googletest makes a new fixture for each test, so changed vertex
// inputs do not carry over, while g_pica does and has to be put back in TearDown.
struct VkUber : testing::Test {
    vktest::ValidationLog log;
    PicaVkImage target{};
    PicaVkRing draw{}, lut{}, vertices{}, readback{};
    VkSampler sampler = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint32_t saved_regs[kPicaRegCount];
    uint32_t saved_luts[kPicaLightingLuts][kPicaLutEntries];
    uint32_t saved_fog[kPicaFogEntries];
    // Vertex inputs that put_vertex copies into every corner. The defaults are the identity
    // rotation, a view vector along -z and the middle of the texture.
    float quat[4] = {0, 0, 0, 1};
    float view[3] = {0, 0, -1};
    float uv[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    // Set only at the end of SetUp. It stays false both when no device starts and when an ASSERT
    // there returns early, so each test must look at it before touching the buffers.
    bool ready = false;

    void SetUp() override {
        env_switch_test_clear();
        pica_vk_test_reset();
        // The copies are taken before the first possible return, because TearDown runs even after
        // an early return and writes them back unconditionally.
        std::memcpy(saved_regs, g_pica.regs, sizeof saved_regs);
        std::memcpy(saved_luts, g_pica.lighting_luts, sizeof saved_luts);
        std::memcpy(saved_fog, g_pica.fog_lut, sizeof saved_fog);
        if (!kdtest::pica_vk_start_on(VkTestDeviceChoice{}))
            return;
        PicaVkState &s = pica_vk_state();
        ASSERT_EQ(pica_vk_image_create(&target, kSize, kSize, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                       VK_IMAGE_ASPECT_COLOR_BIT),
                  0);
        ASSERT_EQ(pica_vk_buffer_create(&draw, sizeof(PicaVkDrawBlock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 0), 0);
        // Room for the lighting tables followed by the 128 fog words: (6144 + 128) * 4 = 25088
        // bytes, which is the 0x6200 that draw_queued binds.
        ASSERT_EQ(pica_vk_buffer_create(&lut, (6144 + 128) * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0), 0);
        ASSERT_EQ(pica_vk_buffer_create(&vertices, 6 * 88, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 0), 0);
        ASSERT_EQ(pica_vk_buffer_create(&readback, kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1), 0);
        VkSamplerCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        ASSERT_EQ(vkCreateSampler(s.device, &si, nullptr, &sampler), VK_SUCCESS);
        ASSERT_EQ(kdtest::pica_vk_command_buffer(&cmd), VK_SUCCESS);
        ready = true;
    }
    void TearDown() override {
        PicaVkState &s = pica_vk_state();
        // The device is null when the start failed; there is then nothing to wait for or destroy.
        // Inside, the sampler and the command buffer are tested one by one, since SetUp may have
        // stopped before making them.
        if (s.device) {
            // Objects still in use by submitted work must not be destroyed, so the wait comes
            // first. The pipelines, image, rings and sampler then go while the device still
            // exists, ahead of the teardown call below.
            vkDeviceWaitIdle(s.device);
            pica_vk_test_pipeline_table_reset();
            pica_vk_image_destroy(&target);
            kdtest::pica_vk_free_rings({&draw, &lut, &vertices, &readback});
            if (sampler)
                vkDestroySampler(s.device, sampler, nullptr);
            if (cmd)
                vkFreeCommandBuffers(s.device, s.pool, 1, &cmd);
        }
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        std::memcpy(g_pica.regs, saved_regs, sizeof saved_regs);
        std::memcpy(g_pica.lighting_luts, saved_luts, sizeof saved_luts);
        std::memcpy(g_pica.fog_lut, saved_fog, sizeof saved_fog);
        env_switch_test_clear();
        // Read last, so that messages raised while the objects are being destroyed fail the test
        // as well.
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }

    // One 88-byte CPU-shaded vertex at a corner of the target.
    void put_vertex(uint8_t *out, const float corner[2], const float colour[4]) {
        // 22 floats make the 88 bytes: position at 0, colour at 4, texture coordinates at 8,
        // quaternion at 15 and view vector at 19. Floats 12 to 14 stay zero. The offsets have to
        // agree with the vertex input of the pipeline.
        float vert[22] = {};
        vert[0] = corner[0];
        vert[1] = corner[1];
        vert[2] = -0.5f;
        vert[3] = 1.0f;
        std::memcpy(vert + 4, colour, 16);
        std::memcpy(vert + 8, uv, 16);
        std::memcpy(vert + 15, quat, 16);
        std::memcpy(vert + 19, view, 12);
        std::memcpy(out, vert, 88);
    }

    // Opens dynamic rendering on the target; both draw paths use it. The image must already be in
    // the general layout, and the caller ends the rendering itself.
    void begin_rendering(VkCommandBuffer b) {
        VkRenderingAttachmentInfo ca{};
        ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = target.view;
        ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // The clear value is left zero-initialised, so a pixel whose fragment is discarded reads
        // back as 0 in all four channels. check relies on this.
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {kSize, kSize}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        vkCmdBeginRendering(b, &ri);
    }

    // The target read back into the readback buffer.
    void copy_out(VkCommandBuffer b) {
        // Makes the colour writes available to the copy. It has to be recorded after
        // vkCmdEndRendering, as the copy itself may not stand inside a rendering scope.
        pica_vk_memory_barrier(b, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                               VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_ACCESS_TRANSFER_READ_BIT);
        // Row length and image height stay 0, which means tightly packed rows: pixel p starts at
        // byte 4 * p of the buffer.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kSize, kSize, 1};
        vkCmdCopyImageToBuffer(b, target.image, VK_IMAGE_LAYOUT_GENERAL, readback.buffer, 1, &region);
    }

    // The Draw and LUT blocks from the register file, the lights decoded
    // here from their register formats.
    void fill_blocks() {
        const uint32_t *r = g_pica.regs;
        PicaVkDrawBlock block{};
        // Packs four registers to a row, starting at register 0x40. Register 0x0C3, for example,
        // has offset 0x83 and lands in row 0x20, column 3.
        for (uint32_t i = 0x40; i < 0x1E0; ++i)
            block.r[(i - 0x40) >> 2][(i - 0x40) & 3] = r[i];
        // Sign-extends a 13-bit field by moving its bit 12 up to bit 31 and shifting back
        // arithmetically, then scales by 1/2047: 0x07FF gives 1.0 and 0x1FFF gives -1/2047.
        auto s13 = [](uint32_t v) { return static_cast<float>(static_cast<int32_t>(v << 19) >> 19) / 2047.0f; };
        for (uint32_t l = 0; l < 8; ++l) {
            // Each light has 16 registers. Words 4 and 5 hold the float16 position, with x and y
            // sharing word 4; words 6 and 7 hold the spot direction in the same arrangement as
            // 13-bit fields; words 10 and 11 are the two float20 attenuation values.
            const uint32_t *lr = r + 0x140 + 16 * l;
            block.lpos[l][0] = pica_f16_to_f32(lr[4] & 0xFFFF);
            block.lpos[l][1] = pica_f16_to_f32(lr[4] >> 16);
            block.lpos[l][2] = pica_f16_to_f32(lr[5] & 0xFFFF);
            block.lspot[l][0] = s13(lr[6] & 0x1FFF);
            block.lspot[l][1] = s13((lr[6] >> 16) & 0x1FFF);
            block.lspot[l][2] = s13(lr[7] & 0x1FFF);
            block.latt[l][0] = pica_f20_to_f32(lr[10]);
            block.latt[l][1] = pica_f20_to_f32(lr[11]);
        }
        block.misc[0] = pica_f24_to_f32(r[0x04D]);
        block.misc[1] = pica_f24_to_f32(r[0x04E]);
        std::memcpy(draw.mapped, &block, sizeof block);
        std::memcpy(lut.mapped, g_pica.lighting_luts, sizeof g_pica.lighting_luts);
        // The fog table follows the lighting tables directly in the same buffer, so its place is
        // the byte size of those tables.
        std::memcpy(lut.mapped + sizeof g_pica.lighting_luts, g_pica.fog_lut, sizeof g_pica.fog_lut);
    }

    // The key's pipeline, the blocks filled for it; null when it has none.
    PipelineEntry *pipeline_with_blocks(const PipelineKey &key) {
        // A missing pipeline is recorded as a failure here and handed on as null. The draw
        // functions then return an empty picture, which the size assertions in the callers catch.
        PipelineEntry *e = pica_vk_pipeline_get(key, 1, 0);
        EXPECT_NE(e, nullptr);
        if (!e || !e->pipeline)
            return nullptr;
        // Overwrites mapped memory that the previous draw read. This works because both draw paths
        // wait for the GPU before they return.
        fill_blocks();
        return e;
    }

    // One quad over the target in the vertex colour; every pixel read back.
    std::vector<uint8_t> draw_quad(const PipelineKey &key, const float colour[4]) {
        PicaVkState &s = pica_vk_state();
        PipelineEntry *e = pipeline_with_blocks(key);
        if (!e)
            return {};
        // Two triangles sharing the diagonal from (-1, -1) to (1, 1), written out as six vertices
        // because this path draws without an index buffer.
        const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
        for (int v = 0; v < 6; ++v)
            put_vertex(vertices.mapped + 88 * v, corners[v], colour);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &bi);
        // Recorded before rendering begins: the attachment is declared in the general layout, and
        // a layout transition is not allowed inside the rendering scope.
        pica_vk_barrier_to_general(cmd, target.image, VK_IMAGE_ASPECT_COLOR_BIT);
        begin_rendering(cmd);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, e->pipeline);
        VkViewport vp{0, 0, kSize, kSize, 0, 1};
        VkRect2D sc{{0, 0}, {kSize, kSize}};
        // State that a pipeline declares dynamic has no value until it is set in the command
        // buffer, so all of it is set here. Culling, depth and stencil are switched off, which
        // leaves the fragment shader and its discard as the only things that decide a pixel.
        vkCmdSetViewport(cmd, 0, 1, &vp);
        vkCmdSetScissor(cmd, 0, 1, &sc);
        const float bc[4] = {0, 0, 0, 0};
        vkCmdSetBlendConstants(cmd, bc);
        vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
        vkCmdSetDepthTestEnable(cmd, VK_FALSE);
        vkCmdSetDepthWriteEnable(cmd, VK_FALSE);
        vkCmdSetDepthCompareOp(cmd, VK_COMPARE_OP_ALWAYS);
        vkCmdSetStencilTestEnable(cmd, VK_FALSE);
        vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                          VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
        vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
        vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
        vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
        VkDescriptorBufferInfo dbi{draw.buffer, 0, sizeof(PicaVkDrawBlock)};
        VkDescriptorBufferInfo lbi{lut.buffer, 0, VK_WHOLE_SIZE};
        // All three texture bindings point at the same white image, so a unit that samples its
        // texture gives 1 in each channel wherever the coordinates fall.
        VkDescriptorImageInfo ii{sampler, s.white.view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet w[5] = {};
        // Bindings 0 to 4 in order: the Draw block as uniform buffer, the tables as storage
        // buffer, then the three textures. The types given below have to match s.layout.
        for (int i = 0; i < 5; ++i) {
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstBinding = static_cast<uint32_t>(i);
            w[i].descriptorCount = 1;
        }
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].pBufferInfo = &dbi;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[1].pBufferInfo = &lbi;
        for (int i = 2; i < 5; ++i) {
            w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w[i].pImageInfo = &ii;
        }
        vk_push_descriptors(&s.batches[0].pools, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout, 0, 5, w);
        VkDeviceSize off = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &off);
        vkCmdDraw(cmd, 6, 1, 0, 0);
        vkCmdEndRendering(cmd);
        copy_out(cmd);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo sub{};
        sub.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        sub.commandBufferCount = 1;
        sub.pCommandBuffers = &cmd;
        EXPECT_EQ(vkQueueSubmit(s.queue, 1, &sub, VK_NULL_HANDLE), VK_SUCCESS);
        // No fence is used; the wait on the queue is what makes the mapped bytes ready to read. It
        // also frees cmd, the buffers and the descriptor pools for the next call, so the pool
        // reset must stay after it.
        vkQueueWaitIdle(s.queue);
        vk_push_frame_reset(&s.batches[0].pools);
        return std::vector<uint8_t>(readback.mapped, readback.mapped + kSize * kSize * 4);
    }

    // The same quad through the queued-draw path: the batch's rings and
    // command buffers, bound and drawn twice by pica_vk_bind_and_draw (the
    // second time from the dynamic-state cache).
    std::vector<uint8_t> draw_queued(const PipelineKey &key, const float colour[4]) {
        PicaVkState &s = pica_vk_state();
        PipelineEntry *e = pipeline_with_blocks(key);
        if (!e)
            return {};
        // Opens the batch before its rings and command buffers are used. s.current selects which
        // batch that is, so the reference is taken only afterwards.
        pica_vk_batch_open();
        PicaVkBatch &batch = s.batches[s.current];
        PicaVkRing &vr = batch.rings[kRingVertex], &ir = batch.rings[kRingIndex];
        PicaVkDraw d{};
        // The offsets are noted before the rings advance: they say where this draw's vertices and
        // indices start, and used then moves past them by 4 * 88 and 24 bytes.
        d.vertex_offset = vr.used;
        d.index_offset = ir.used;
        const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int v = 0; v < 4; ++v)
            put_vertex(vr.mapped + vr.used + 88 * v, corners[v], colour);
        vr.used += 4 * 88;
        const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
        std::memcpy(ir.mapped + ir.used, idx, sizeof idx);
        ir.used += sizeof idx;
        d.pipeline = e->pipeline;
        const float vp[6] = {0, 0, kSize, kSize, 0, 1};
        std::memcpy(d.viewport, vp, sizeof vp);
        d.scissor_w = d.scissor_h = kSize;
        d.cull = VK_CULL_MODE_NONE;
        d.depth_compare = VK_COMPARE_OP_ALWAYS;
        d.stencil_compare = VK_COMPARE_OP_ALWAYS;
        d.ranges[kRangeDraw] = {draw.buffer, 0, sizeof(PicaVkDrawBlock)};
        d.ranges[kRangeLut] = {lut.buffer, 0, 0x6200};
        for (VkDescriptorImageInfo &t : d.textures)
            t = {sampler, s.white.view, VK_IMAGE_LAYOUT_GENERAL};
        d.index_count = 6;
        // The transition goes into command buffer s.a and the rendering into s.b, so the picture
        // depends on a being executed ahead of b.
        pica_vk_barrier_to_general(s.a, target.image, VK_IMAGE_ASPECT_COLOR_BIT);
        begin_rendering(s.b);
        // Starts as null so that the first call has to bind the pipeline. The second call gets the
        // same handle back and finds dyn_state_valid set, which is the cached route this function
        // is meant to exercise. Both draws cover the same pixels with the same input.
        VkPipeline last = VK_NULL_HANDLE;
        pica_vk_bind_and_draw(d, &last);
        EXPECT_EQ(last, e->pipeline);
        EXPECT_EQ(s.dyn_state_valid, 1);
        pica_vk_bind_and_draw(d, &last);
        vkCmdEndRendering(s.b);
        copy_out(s.b);
        // Submits the recorded work and then waits for it; the readback buffer holds the new
        // picture only after both.
        pica_vk_flush();
        pica_vk_gpu_idle();
        return std::vector<uint8_t>(readback.mapped, readback.mapped + kSize * kSize * 4);
    }

    // Derives a pipeline key from the registers as they stand now, so the test must have finished
    // writing them. With 0 the switch is forced on and the key is generic, with 1 it is
    // specialised.
    PipelineKey key(int specialised) {
        PicaVkKeyModes m{0, 0, 1, 0, 1, kCostNone};
        if (!specialised)
            env_switch_test_override("TRV_VK_NOSPEC", "1");
        PipelineKey k;
        pica_vk_key_from_regs(g_pica.regs, m, reinterpret_cast<uint64_t>(pica_vk_state().vs_pass), 0, &k);
        // Removes the override whether or not it was set. It covers only the making of the key, so
        // the choice travels in the key and a later key(1) is not affected.
        env_switch_test_override("TRV_VK_NOSPEC", nullptr);
        return k;
    }

    // Draws with both pipelines and checks every pixel against `expect`
    // (a discarded fragment leaves the cleared 0).
    void check(const char *what, const float colour[4], const SwColor &expect, bool discarded) {
        std::vector<uint8_t> generic = draw_quad(key(0), colour);
        std::vector<uint8_t> special = draw_quad(key(1), colour);
        // These assertions return from check only. The calling loop goes on with its next case,
        // which is why each message carries the label.
        ASSERT_EQ(generic.size(), kSize * kSize * 4) << what;
        ASSERT_EQ(special.size(), generic.size()) << what;
        EXPECT_EQ(generic, special) << what << ": generic and specialised differ";
        for (uint32_t p = 0; p < kSize * kSize; ++p)
            for (int c = 0; c < 4; ++c) {
                // The expected value is clamped and rounded as an 8-bit target stores it: 0.6
                // becomes 153, so 151 to 155 pass. The generic picture needs no loop of its own,
                // as it was compared byte for byte with this one above.
                int want = discarded ? 0 : static_cast<int>(std::lround(sw_clamp01(expect.c[c]) * 255.0f));
                int got = special[4 * p + static_cast<uint32_t>(c)];
                ASSERT_LE(std::abs(got - want), 2) << what << ": pixel " << p << " channel " << c << " got " << got << " want " << want;
            }
    }
};

// The software combiner's result for a vertex colour with no texture and no lighting. The
// registers are not an argument, so the call belongs after they have been written. Fog and the
// alpha test are outside it; tests of those work out the expected result separately.
SwColor software(const float colour[4]) {
    SwTevInputs in{};
    for (int u = 0; u < 3; ++u)
        in.texture[u] = {{0, 0, 0, 1}}; // units off
    std::memcpy(in.vertex.c, colour, 16);
    return pica_sw_tev(in);
}

void clear_fragment_regs() {
    // Clears the same range that fill_blocks copies, so nothing from an earlier case reaches the
    // shader. The lighting and fog tables are not touched. With all of stage 0 at zero it passes
    // the vertex colour through.
    std::memset(g_pica.regs + 0x40, 0, (0x1E0 - 0x40) * 4);
    // Colour writes on: without them the key's write mask is 0.
    g_pica.regs[0x107] = 0xF00;
    g_pica.regs[0x113] = 0xF;
}

TEST_F(VkUber, TheCasesOfTheCombiner) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device");
    const float col[4] = {0.2f, 0.6f, 0.8f, 0.4f};
    // A case is a label and a list of register and value pairs. A stage's registers run from its
    // base: sources, operands, combiners, constant, scales, with colour in the low half and alpha
    // in the high half of the combiner word.
    struct Row {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> writes;
    } rows[] = {
        {"the vertex colour", {{0x0C0, 0}}},
        // Stage 0's "previous" reads its third source (the constant).
        {"stage-0 previous reads the third source",
         {{0x0C0, 0x0E0F0E0F}, {0x0C1, 0}, {0x0C2, 0x00010001}, {0x0C3, 0x80402010}}},
        // Buffer bits 8 and 12: stage 2 reads stage 0's output from the
        // buffer, stage 1 the initial buffer colour.
        {"buffer bits 8 and 12",
         {{0x0E0, 0x1100}, {0x0FD, 0x11223344}, {0x0C0, 0x000E000E}, {0x0C3, 0xC0906030}, {0x0C8, 0x000D000D},
          {0x0D0, 0x000D000D}, {0x0D8, 0x000F000F}, {0x0F0, 0x000F000F}, {0x0F8, 0x000F000F}}},
        {"buffer read by stage 1", {{0x0E0, 0x1100}, {0x0FD, 0x11223344}, {0x0C0, 0x00000000}, {0x0C8, 0x000D000D},
                                    {0x0D0, 0x000F000F}, {0x0D8, 0x000F000F}, {0x0F0, 0x000F000F},
                                    {0x0F8, 0x000F000F}}},
        // Dot3 RGBA puts the product in alpha too.
        {"dot3 rgba", {{0x0C0, 0x00E000E0 | 0x0}, {0x0C3, 0xFF30C0A0}, {0x0C2, 0x00000007}}},
        {"dot3 rgb keeps the alpha combiner", {{0x0C0, 0x00E000E0}, {0x0C3, 0x7F30C0A0}, {0x0C2, 0x00010006}}},
        {"operands and scales", {{0x0C0, 0x00E000E0}, {0x0C1, 0x00001D13}, {0x0C2, 0x00080008}, {0x0C3, 0x204080C0},
                                 {0x0C4, 0x00020001}}},
        {"unknown sources and combiners", {{0x0C0, 0x00070007}, {0x0C2, 0x000F000B}}},
    };
    for (const Row &row : rows) {
        clear_fragment_regs();
        // Stages that pass the previous colour through unless the row sets them.
        for (uint32_t b : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
            g_pica.regs[b] = 0x000F000F;
        // Applied after the pass-through defaults so that a row can override them, as the buffer
        // cases do for stage 1.
        for (const auto &w : row.writes)
            g_pica.regs[w.first] = w.second;
        check(row.what, col, software(col), false);
    }
}

TEST_F(VkUber, RandomCombinerStates) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device");
    // The seed is fixed so that a round reported as failing can be reproduced by running the test
    // again.
    std::mt19937 rng(45);
    // Source 7 is included on purpose beside the defined ones, so that the handling of an unknown
    // source is compared too.
    const uint32_t sources[] = {0, 1, 2, 3, 4, 5, 13, 14, 15, 7};
    for (int round = 0; round < 24; ++round) {
        clear_fragment_regs();
        const uint32_t bases[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
        for (uint32_t b : bases) {
            uint32_t src = 0;
            for (int k = 0; k < 6; ++k)
                src |= sources[rng() % 10] << (k < 3 ? 4 * k : 16 + 4 * (k - 3));
            g_pica.regs[b] = src;
            g_pica.regs[b + 1] = rng() & 0x00777FFF;
            uint32_t combiners[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12};
            // The colour half draws from all eleven entries; the alpha half uses modulo 10, so 12,
            // the last entry, never comes up there.
            g_pica.regs[b + 2] = combiners[rng() % 11] | combiners[rng() % 10] << 16;
            g_pica.regs[b + 3] = static_cast<uint32_t>(rng());
            g_pica.regs[b + 4] = rng() & 0x00030003;
        }
        // Only the buffer update bits 8 to 15 are random. The low bits select fog and stay 0,
        // because the expected colour comes from the combiner alone.
        g_pica.regs[0x0E0] = rng() & 0x0000FF00;
        g_pica.regs[0x0FD] = static_cast<uint32_t>(rng());
        float col[4];
        for (float &c : col)
            c = static_cast<float>(rng() % 256) / 255.0f;
        check(("round " + std::to_string(round)).c_str(), col, software(col), false);
    }
}

TEST_F(VkUber, AlphaTestGreaterThan128) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device");
    // The vertex alpha through stage 0; reference 128, function "greater".
    for (int alpha : {129, 128}) {
        clear_fragment_regs();
        for (uint32_t b : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
            g_pica.regs[b] = 0x000F000F;
        // 0x80 in bits 8 to 15 is the reference 128, 6 in bits 4 to 6 the function "greater", and
        // bit 0 turns the test on.
        g_pica.regs[0x104] = 0x8061;
        const float col[4] = {1.0f, 0.5f, 0.25f, static_cast<float>(alpha) / 255.0f};
        check(alpha == 129 ? "alpha 129 kept" : "alpha 128 dropped", col, software(col), alpha == 128);
    }
}

// The alpha test's drop as spirv-dis reads the embedded modules: a demote
// to a helper in the default mode's two ubershaders, a plain kill in the 1.1
// mode's, whose devices need not offer demotion; each passes spirv-val.
TEST(VkUberModules, TheDefaultModeDemotesAndTheOneOneModeDiscards) {
    struct Row {
        const char *name, *env;
        bool demote;
    } rows[] = {{"pica_uber.frag", "vulkan1.3", true},
                {"pica_uber_nofd.frag", "vulkan1.3", true},
                {"pica_uber.frag.vk11", "vulkan1.1", false},
                {"pica_uber_nofd.frag.vk11", "vulkan1.1", false}};
    // Holds the module files for the duration of the test. No Vulkan device is needed, but
    // spirv-val and spirv-dis must be on the path.
    kdtest::TempTree tree;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const EmbeddedShader *sh = pica_vk_shader(r.name);
        ASSERT_NE(sh, nullptr);
        std::string path =
            tree.write_file(std::string(r.name) + ".spv",
                            std::string(reinterpret_cast<const char *>(sh->spirv), sh->spirv_size));
        std::string out;
        EXPECT_EQ(kdtest::run_shell(std::string("spirv-val --target-env ") + r.env + " " + path, &out), 0) << out;
        ASSERT_EQ(kdtest::run_shell("spirv-dis " + path, &out), 0) << out;
        // Searching with the "Op" prefix finds the instruction and not the capability, which is
        // printed without it. Each module must contain exactly one of demote and kill, as the row
        // says.
        EXPECT_EQ(out.find("OpDemoteToHelperInvocation") != std::string::npos, r.demote);
        EXPECT_EQ(out.find("OpKill") != std::string::npos, !r.demote);
        EXPECT_EQ(out.find("OpTerminateInvocation"), std::string::npos);
    }
}

// Fog at depth 0: indexed by the depth, or by 1 - depth with bit 16.
TEST_F(VkUber, FogIndexedByDepthOrOneMinusDepth) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device");
    const float col[4] = {0.8f, 0.4f, 0.2f, 1.0f};
    for (uint32_t bit16 : {0u, 1u}) {
        clear_fragment_regs();
        for (uint32_t b : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
            g_pica.regs[b] = 0x000F000F;
        // Mode 5 in the low bits turns fog on; bit 16 selects indexing by 1 - depth.
        g_pica.regs[0x0E0] = 5 | bit16 << 16;
        g_pica.regs[0x0E1] = 0x00FF0000; // fog colour blue
        std::memset(g_pica.fog_lut, 0, sizeof g_pica.fog_lut);
        g_pica.fog_lut[0] = 2047u << 13;  // f = 1 at index 0
        // An entry holds its value from bit 13 up and the difference to the next entry below that.
        // Index 128 is past the end, so it reads entry 127 with the whole difference added.
        g_pica.fog_lut[127] = 1023u;      // f = 0 + 1023/2047 x 1 at the top
        // Depth scale and offset 0: the depth is 0, so the index is 0 or 128.
        float f = bit16 ? 1023.0f / 2047.0f : 1.0f;
        // Worked out by hand, as software() stops before fog. With f = 1 the colour is unchanged.
        // With f = 0.4998 red is 0.8 * 0.4998 = 0.40, or 102, and blue is 0.2 * 0.4998 + 0.5002 =
        // 0.60, or 153. Alpha is not fogged.
        SwColor want = {{col[0] * f, col[1] * f, col[2] * f + (1 - f), 1.0f}};
        check(bit16 ? "fog by 1 - depth" : "fog by depth", col, want, false);
    }
}

// A border unit outside [0, 1] gives its border colour; inside, the texture.
TEST_F(VkUber, BorderTextureUnits) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device");
    const float col[4] = {1, 1, 1, 1};
    struct Row {
        const char *what;
        uint32_t param;
        float u, v;
        // Whether the border colour is expected. The last row has v outside while only S uses the
        // border, so it shows that each axis is judged by its own wrap mode.
        bool border;
    } rows[] = {{"S border, u outside", 0x1000, 1.5f, 0.5f, true},
                {"S border, u inside", 0x1000, 0.5f, 0.5f, false},
                {"T border, v outside", 0x0100, 0.5f, -0.25f, true},
                {"S border, v outside", 0x1000, 0.5f, -0.25f, false}};
    for (const Row &row : rows) {
        clear_fragment_regs();
        for (uint32_t b : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
            g_pica.regs[b] = 0x000F000F;
        g_pica.regs[0x080] = 1;
        g_pica.regs[0x083] = row.param;
        // Red is in the lowest byte: 0x80C04020 reads as red 0x20, green 0x40, blue 0xC0 and alpha
        // 0x80.
        g_pica.regs[0x081] = 0x80C04020;
        // Stage 0 takes texture unit 0 for colour and alpha, so the sampled value or the border
        // colour reaches the target unchanged.
        g_pica.regs[0x0C0] = 0x00030003;
        uv[0] = row.u;
        uv[1] = row.v;
        SwColor want = row.border ? SwColor{{0x20 / 255.0f, 0x40 / 255.0f, 0xC0 / 255.0f, 0x80 / 255.0f}}
                                  : SwColor{{1, 1, 1, 1}};
        check(row.what, col, want, false);
    }
}

// Random lighting: one to three lights, every table configuration, spots,
// distance attenuation, fresnel into both alphas; the two lighting colours
// summed by stage 0 and compared with the software renderer's lighting.
TEST_F(VkUber, RandomFragmentLighting) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device");
    std::mt19937 rng(108);
    auto f16 = [](float v) {
        // float16 by hand: sign, 5-bit exponent (bias 15), 10-bit mantissa.
        if (v == 0.0f)
            return 0u;
        uint32_t sign = v < 0 ? 0x8000u : 0u;
        float a = std::fabs(v);
        int e = 0;
        float m = std::frexp(a, &e); // a = m * 2^e, m in [0.5, 1)
        // frexp gives a mantissa in [0.5, 1), so the usual 1.x form has an exponent one lower. For
        // 1.5, m = 0.75 and e = 1 give exponent 15 and mantissa 512, which is 0x3E00. The mantissa
        // is truncated. The positions used here, 0 or from 0.02 to 4.46 in size, stay in the
        // normal range.
        uint32_t exp = static_cast<uint32_t>(e - 1 + 15);
        uint32_t man = static_cast<uint32_t>((m * 2.0f - 1.0f) * 1024.0f) & 0x3FF;
        return sign | exp << 10 | man;
    };
    for (int round = 0; round < 16; ++round) {
        clear_fragment_regs();
        for (uint32_t b : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
            g_pica.regs[b] = 0x000F000F;
        g_pica.regs[0x0C0] = 0x00210021; // lighting primary + secondary
        g_pica.regs[0x0C2] = 0x00020002;
        g_pica.regs[0x08F] = 1;
        // Rounds 0 to 8 go through the values 0 to 8, and the remaining seven rounds repeat 0 to
        // 6.
        uint32_t cfg = static_cast<uint32_t>(round % 9);
        g_pica.regs[0x1C3] = cfg << 4 | (rng() & 0x0C) | ((rng() & 1) << 27);
        g_pica.regs[0x1C4] = static_cast<uint32_t>(rng()) & 0x00FFFF00 & ~0x00780000u; // tables on, random lights
        g_pica.regs[0x1C2] = static_cast<uint32_t>(rng() % 3);
        // Adds the same number to each slot's nibble: 2 gives 0x5432, so slot 0 is light 2. Used
        // slots therefore name different lights, the highest being 6, which is why all eight
        // lights are filled below.
        g_pica.regs[0x1D9] = 0x00003210 + static_cast<uint32_t>(rng() % 4) * 0x1111u;
        g_pica.regs[0x1D0] = static_cast<uint32_t>(rng()) & 0x2222222;
        // Masking with 5 leaves 0, 1, 4 or 5 in each nibble.
        g_pica.regs[0x1D1] = static_cast<uint32_t>(rng()) & 0x5555555; // inputs 0-5
        g_pica.regs[0x1D2] = static_cast<uint32_t>(rng()) & 0x3333333;
        g_pica.regs[0x1C0] = static_cast<uint32_t>(rng()) & 0x0FF3FCFF & 0x03F0FC3F;
        for (uint32_t l = 0; l < 8; ++l) {
            uint32_t *lr = g_pica.regs + 0x140 + 16 * l;
            for (int c = 0; c < 4; ++c)
                lr[c] = static_cast<uint32_t>(rng()) & 0x0FF3FCFF;
            float px = static_cast<float>(static_cast<int>(rng() % 200) - 100) / 50.0f;
            float py = static_cast<float>(static_cast<int>(rng() % 200) - 100) / 50.0f;
            float pz = static_cast<float>(rng() % 100) / 25.0f + 0.5f;
            lr[4] = f16(px) | f16(py) << 16;
            lr[5] = f16(pz);
            lr[6] = (rng() & 0x1FFF) | (rng() & 0x1FFF) << 16;
            lr[7] = rng() & 0x1FFF;
            lr[9] = rng() & 0xF;
            lr[10] = 0x3F0000 >> 4; // a small bias in float20
            // A float20 has a 7-bit exponent with bias 63 above a 12-bit mantissa, so 0x3E000 is
            // 0.5 and the 0x3F000 above is 1.0.
            lr[11] = 0x3E0000 >> 4;
        }
        for (uint32_t t = 0; t < kPicaLightingLuts; ++t)
            for (uint32_t i = 0; i < kPicaLutEntries; ++i) {
                uint32_t value = (rng() % 4096);
                uint32_t diff = rng() % 64;
                // The value fills the low 12 bits, the step to the next entry starts at bit 12 and
                // is kept below 64, and bit 23 is set at random.
                g_pica.lighting_luts[t][i] = value | diff << 12 | ((rng() & 1) << 23);
            }
        // The quaternion is deliberately passed on without normalising. put_vertex and
        // fragment_light get the same numbers, so both sides start from equal input.
        float q[4] = {static_cast<float>(rng() % 100) / 100.0f, static_cast<float>(rng() % 100) / 100.0f, 0.3f, 1.0f};
        std::memcpy(quat, q, sizeof q);
        float v[3] = {static_cast<float>(rng() % 100) / 50.0f - 1.0f, 0.4f, -1.5f};
        std::memcpy(view, v, sizeof v);
        SwColor tex[3] = {{{0, 0, 0, 1}}, {{0, 0, 0, 1}}, {{0, 0, 0, 1}}};
        SwTevInputs in{};
        for (int u = 0; u < 3; ++u)
            in.texture[u] = tex[u];
        // Needs the lighting registers and tables of this round in place. It writes the primary
        // and secondary colours, which pica_sw_tev then adds in stage 0.
        fragment_light(tex, quat, view, &in.primary, &in.secondary);
        const float col[4] = {0, 0, 0, 1};
        std::memcpy(in.vertex.c, col, 16);
        SwColor want = pica_sw_tev(in);
        check(("lighting round " + std::to_string(round)).c_str(), col, want, false);
    }
}

TEST_F(VkUber, TheQueuedDrawPathGivesTheSamePicture) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device");
    clear_fragment_regs();
    for (uint32_t b : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
        g_pica.regs[b] = 0x000F000F;
    // The colour half multiplies the vertex colour by itself, so red comes out near 0.9 * 0.9 =
    // 0.81; the alpha half also uses the constant.
    g_pica.regs[0x0C0] = 0x0E000E00 | 0x000E0000;
    g_pica.regs[0x0C2] = 0x00080001;
    g_pica.regs[0x0C3] = 0x80C04020;
    const float col[4] = {0.9f, 0.1f, 0.5f, 0.7f};
    std::vector<uint8_t> direct = draw_quad(key(1), col);
    std::vector<uint8_t> queued = draw_queued(key(1), col);
    ASSERT_EQ(direct.size(), kSize * kSize * 4);
    // Exact equality, with no tolerance: both paths use the same key and registers, so any
    // difference comes from how the queued path binds its state and data.
    EXPECT_EQ(queued, direct);
    SwColor want = software(col);
    EXPECT_NEAR(queued[0], std::lround(sw_clamp01(want.c[0]) * 255.0f), 2);
}

} // namespace
