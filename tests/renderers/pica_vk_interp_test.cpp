// The GPU vertex-shader interpreter on lavapipe under the validation layer,
// built with its 24 semantic slots stored per vertex, against the CPU
// interpreter with its output mapping on the same random programs: exact for
// the exact family, a small relative tolerance for the transcendental one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/sw_vertex.h"
#include "gpu/pica_vsgen/vs_draw.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk_testing.h"
#include "support/pica_programs.h"
#include "support/pica_vk_start.h"
#include "video/shaders/embedded_shader.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

// Declared outside the unnamed namespace, where it would get internal linkage and the linker could
// not find the function's definition.
const EmbeddedShader *pica_vk_test_shader(const char *name);

namespace {

constexpr uint32_t kVertices = 126; // whole triangles: no point size to write

using kdtest::arith;
using kdtest::close_enough;
using kdtest::flow;
using kdtest::kFull;
using kdtest::RandomFlow;

// Fixture that runs a PICA vertex program through a real graphics pipeline and reads the result
// back. SetUp builds four buffers, one descriptor set and one pipeline, run() fills the buffers,
// draws and returns the slots, and TearDown destroys everything and checks the validation log. The
// handles start null because SetUp may stop at any step, and TearDown then destroys just what was
// made.
struct VkInterp : testing::Test {
    vktest::ValidationLog log;
    // In the order of bindings 5 to 8: the uniform block, the program words, the vertex attributes
    // and the output slots.
    PicaVkRing vsdraw{}, prog{}, attrs{}, slots{};
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    // Set as the last step of SetUp. It stays false when the device does not start or lacks
    // vertex-stage stores, and the tests then report a missing device instead of using null
    // handles.
    bool ready = false;

    void SetUp() override {
        env_switch_test_clear();
        pica_vk_test_reset();
        pica_test_reset();
        if (!kdtest::pica_vk_start_on(VkTestDeviceChoice{}, false))
            return;
        PicaVkState &s = pica_vk_state();
        VkPhysicalDeviceFeatures f{};
        vkGetPhysicalDeviceFeatures(s.physical, &f);
        // The shader writes its outputs to a storage buffer from the vertex stage, which Vulkan
        // allows only with this feature.
        if (!f.vertexPipelineStoresAndAtomics)
            return;
        ASSERT_EQ(pica_vk_buffer_create(&vsdraw, sizeof(VsDraw), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 0), 0);
        ASSERT_EQ(pica_vk_buffer_create(&prog, (4096 + 128) * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0), 0);
        // Four attributes of four floats per vertex, so 64 bytes each and 8064 bytes for 126
        // vertices.
        ASSERT_EQ(pica_vk_buffer_create(&attrs, kVertices * 4 * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0), 0);
        // 24 floats per vertex, 96 bytes each; run() copies this buffer back in full.
        ASSERT_EQ(pica_vk_buffer_create(&slots, kVertices * 24 * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 1), 0);
        const VkDescriptorSetLayoutBinding b[4] = {
            {5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
            {8, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo dci{};
        dci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        dci.bindingCount = 4;
        dci.pBindings = b;
        ASSERT_EQ(vkCreateDescriptorSetLayout(s.device, &dci, nullptr, &set_layout), VK_SUCCESS);
        VkPipelineLayoutCreateInfo pli{};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layout;
        ASSERT_EQ(vkCreatePipelineLayout(s.device, &pli, nullptr, &layout), VK_SUCCESS);
        const EmbeddedShader *sh = pica_vk_test_shader("pica_interp_slots.vert");
        ASSERT_NE(sh, nullptr);
        VkShaderModuleCreateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        mi.codeSize = sh->spirv_size;
        mi.pCode = reinterpret_cast<const uint32_t *>(sh->spirv);
        ASSERT_EQ(vkCreateShaderModule(s.device, &mi, nullptr, &module), VK_SUCCESS);
        VkPipelineShaderStageCreateInfo stage{};
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
        stage.module = module;
        stage.pName = "main";
        // No vertex bindings or attributes: the shader gets its inputs from the storage buffer at
        // binding 7, so the draw needs no vertex buffer.
        VkPipelineVertexInputStateCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo ia{};
        ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineRasterizationStateCreateInfo rs{};
        rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        // With rasterization discarded, Vulkan ignores the viewport, multisample, depth and blend
        // states, so those pointers stay null in the create info below. The line width must still
        // be 1 unless the wide lines feature is on.
        rs.rasterizerDiscardEnable = VK_TRUE;
        rs.lineWidth = 1.0f;
        // Takes the place of a render pass. It names no attachment formats, which must agree with
        // the rendering that run() begins, also without attachments.
        VkPipelineRenderingCreateInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        VkGraphicsPipelineCreateInfo gi{};
        gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        gi.pNext = &ri;
        gi.stageCount = 1;
        gi.pStages = &stage;
        gi.pVertexInputState = &vi;
        gi.pInputAssemblyState = &ia;
        gi.pRasterizationState = &rs;
        gi.layout = layout;
        ASSERT_EQ(vkCreateGraphicsPipelines(s.device, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline), VK_SUCCESS);
        // Exactly what one set of this layout takes: one uniform buffer and three storage buffers.
        VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.maxSets = 1;
        pi.poolSizeCount = 2;
        pi.pPoolSizes = sizes;
        ASSERT_EQ(vkCreateDescriptorPool(s.device, &pi, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        ASSERT_EQ(vkAllocateDescriptorSets(s.device, &ai, &set), VK_SUCCESS);
        // Entry i goes to binding 5 + i in the loop below, so this order must follow the layout:
        // only entry 0 is a uniform buffer.
        VkDescriptorBufferInfo bi[4] = {{vsdraw.buffer, 0, VK_WHOLE_SIZE},
                                        {prog.buffer, 0, VK_WHOLE_SIZE},
                                        {attrs.buffer, 0, VK_WHOLE_SIZE},
                                        {slots.buffer, 0, VK_WHOLE_SIZE}};
        VkWriteDescriptorSet w[4] = {};
        for (uint32_t i = 0; i < 4; ++i) {
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstSet = set;
            w[i].dstBinding = 5 + i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            w[i].pBufferInfo = &bi[i];
        }
        vkUpdateDescriptorSets(s.device, 4, w, 0, nullptr);
        // One command buffer serves each run() of a test. Beginning it again resets it, which
        // Vulkan allows only when its pool permits resetting single buffers and the earlier
        // submission has finished.
        ASSERT_EQ(kdtest::pica_vk_command_buffer(&cmd), VK_SUCCESS);
        ready = true;
    }
    // Runs even when SetUp stopped early, so each handle is tested before it is destroyed. The
    // objects made here go first, since Vulkan wants a device's children destroyed before the
    // device.
    void TearDown() override {
        PicaVkState &s = pica_vk_state();
        if (s.device) {
            // Nothing may be freed while the queue could still be using it.
            vkDeviceWaitIdle(s.device);
            kdtest::pica_vk_free_rings({&vsdraw, &prog, &attrs, &slots});
            if (cmd)
                vkFreeCommandBuffers(s.device, s.pool, 1, &cmd);
            if (pool)
                vkDestroyDescriptorPool(s.device, pool, nullptr);
            if (pipeline)
                vkDestroyPipeline(s.device, pipeline, nullptr);
            if (module)
                vkDestroyShaderModule(s.device, module, nullptr);
            if (layout)
                vkDestroyPipelineLayout(s.device, layout, nullptr);
            if (set_layout)
                vkDestroyDescriptorSetLayout(s.device, set_layout, nullptr);
        }
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        pica_test_reset();
        env_switch_test_clear();
        // Comes last so that messages raised by the destruction above also fail the test.
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }

    // The VsDraw block, program and attributes from the PICA state; the
    // slots of every vertex back.
    std::vector<float> run(const VsDraw &block, const std::vector<float> &attributes) {
        PicaVkState &s = pica_vk_state();
        // The attributes may be shorter than their buffer, which then keeps its older contents
        // past them, but must not exceed kVertices * 16 floats. The program is taken from g_pica,
        // so callers write shader_memory before calling.
        std::memcpy(vsdraw.mapped, &block, sizeof block);
        std::memcpy(prog.mapped, g_pica.shader_memory, (4096 + 128) * 4);
        std::memcpy(attrs.mapped, attributes.data(), attributes.size() * 4);
        // Bytes of 0xFF make each float a NaN, which equals nothing, so a slot the draw leaves
        // unwritten cannot pass an EXPECT_EQ.
        std::memset(slots.mapped, 0xFF, kVertices * 24 * 4);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &bi);
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        // There is no attachment to take a size from, and the area and the layer count must still
        // not be zero.
        ri.renderArea = {{0, 0}, {1, 1}};
        ri.layerCount = 1;
        vkCmdBeginRendering(cmd, &ri);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        vkCmdDraw(cmd, kVertices, 1, 0, 0);
        vkCmdEndRendering(cmd);
        // Waiting for the queue orders the work but does not by itself make shader writes visible
        // to the host; this barrier does, so the read through the mapping below sees the stored
        // slots.
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo sub{};
        sub.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        sub.commandBufferCount = 1;
        sub.pCommandBuffers = &cmd;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a vector.
        EXPECT_EQ(vkQueueSubmit(s.queue, 1, &sub, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(s.queue);
        const float *f = reinterpret_cast<const float *>(slots.mapped);
        // Copies the slots out, so the result survives the next run(). Slot n of vertex v is at v
        // * 24 + n.
        return std::vector<float>(f, f + kVertices * 24);
    }
};

TEST_F(VkInterp, RandomProgramsMatchTheCpuInterpreter) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device with vertex-stage stores");
    // The CPU interpreter reads its state from g_pica and the GPU one from the block, so each
    // setting below is made twice: 0x2BD matches ib[2], 0x04F matches ib[3], 0x2BB matches
    // perm[0], and 0x242 holds 3 where perm[2] holds 4. Changing one side alone makes the two
    // disagree.
    g_pica.immediate_drawing = 1;
    g_pica.immediate_count = kVertices;
    g_pica.regs[0x242] = 3;
    g_pica.regs[0x2BB] = 0x3210;
    g_pica.regs[0x04F] = 7;
    g_pica.regs[0x2BD] = 0x7F;
    // One word per output register, one byte per component, the low byte for x. 0x1F171610 sends x
    // to slot 16, y to 22 and z to 23; 0x1F is past the 24 slots, so w goes nowhere. Together the
    // words name 22 different slots, leaving out 17 and 21.
    const uint32_t maps[] = {0x03020100, 0x0B0A0908, 0x0F0E0D0C, 0x1F171610, 0x07060504, 0x1F141312, 0x1F1F1F1F};
    VsDraw block{};
    for (uint32_t k = 0; k < 7; k++) {
        g_pica.regs[0x050 + k] = maps[k];
        // Four words to a vector: word 5 lands in omap[1][1].
        block.omap[k >> 2][k & 3] = maps[k];
    }
    block.ib[2] = 0x7F;
    block.ib[3] = 7;
    block.perm[0] = 0x3210;
    block.perm[2] = 4;
    block.xf[0] = block.xf[1] = 1.0f;
    // Small multiples of one half are exact in binary floating point, so loading them adds no
    // rounding difference between the two interpreters.
    static const float kValues[] = {-2, -1.5f, -1, -0.5f, 0, 0.5f, 1, 1.5f, 2, 3};
    for (bool approximate : {false, true}) {
        // Ten seeds in each family, so twenty programs. The program, descriptors, uniforms and
        // attributes are all drawn from m, so adding or moving a pick changes everything drawn
        // after it.
        for (uint32_t seed = 1; seed <= 10; seed++) {
            SCOPED_TRACE(testing::Message() << (approximate ? "approximate" : "exact") << " seed " << seed);
            RandomFlow m(seed, approximate);
            m.set_compares = true;
            m.body(0, 12 + m.pick(12), false);
            // Copies r0 to r3 into o0 to o6, with o4 starting again at r0, so each mapped output
            // gets a value whatever the random body did. These copies use descriptor 127, which is
            // kept out of the random ones below.
            for (uint32_t k = 0; k < 7; k++)
                m.w[m.next++] = arith(0x13, k, 0x10 + (k & 3), 0, 127);
            m.w[m.next++] = flow(0x22);
            for (uint32_t i = 0; i < kPicaProgramWords; i++)
                g_pica.shader_memory[i] = m.w[i];
            // Operand descriptors 0 to 126: a 4-bit write mask, then for each of three sources a
            // negate bit and an 8-bit swizzle, at bits 4, 13 and 22.
            for (uint32_t i = 0; i < 127; i++)
                g_pica.shader_memory[kPicaProgramWords + i] =
                    m.pick(16) | (m.pick(2) << 4) | (m.pick(256) << 5) | (m.pick(2) << 13) | (m.pick(256) << 14) |
                    (m.pick(2) << 22) | (m.pick(256) << 23);
            g_pica.shader_memory[kPicaProgramWords + 127] = kFull;
            // The words were written straight into shader_memory, so the generation is raised by
            // hand to mark a new program.
            g_pica.shader_generation++;
            // One pick feeds both copies of a component, so both interpreters see the same
            // constant.
            for (uint32_t i = 0; i < 96; i++)
                for (int k = 0; k < 4; k++)
                    g_pica.uniforms[i][k] = block.c[i][k] = kValues[m.pick(10)];
            g_pica.regs[0x2B0] = block.ib[0] = m.pick(65536);
            // A loop constant: the low byte is the repeat count, 0 to 3, the next the start of aL,
            // 0 to 5, the third its step, 1 or 0xFF. A loop makes one pass more than its repeat
            // count, so at most four here.
            for (uint32_t i = 0; i < 4; i++)
                g_pica.regs[0x2B1 + i] = block.iu[i] =
                    m.pick(4) | (m.pick(6) << 8) | ((m.pick(2) ? 1u : 0xFFu) << 16);
            std::vector<float> raw(kVertices * 16);
            for (size_t i = 0; i < raw.size(); i++) {
                raw[i] = kValues[m.pick(10)];
                // Float i belongs to vertex i / 16, attribute (i / 4) % 4, component i % 4: float
                // 22 is component 2 of attribute 1 of vertex 1.
                g_pica.immediate[i / 16][(i / 4) % 4][i % 4] = raw[i];
            }
            std::vector<float> got = run(block, raw);
            // Counts vertices with a difference. The first wrong value ends its vertex and the
            // third such vertex ends the comparison, so one broken program gives at most three
            // failures.
            int bad = 0;
            for (uint32_t vtx = 0; vtx < kVertices && bad < 3; vtx++) {
                SwVertex s;
                pica_sw_shade_vertex(&s, vtx);
                const float *sl = &got[vtx * 24];
                // The CPU results in the order of the slot table below, which says where the GPU
                // stored each one. Value 12, tex2[0], is in slot 22, value 14, tex0_w, in slot 16,
                // and the quaternion from value 15 on in slots 4 to 7. The two tables must change
                // together.
                const float expect[22] = {s.position[0], s.position[1], s.position[2], s.position[3],
                                          s.colour[0],   s.colour[1],   s.colour[2],   s.colour[3],
                                          s.tex0[0],     s.tex0[1],     s.tex1[0],     s.tex1[1],
                                          s.tex2[0],     s.tex2[1],     s.tex0_w,      s.quaternion[0],
                                          s.quaternion[1], s.quaternion[2], s.quaternion[3], s.view[0],
                                          s.view[1],     s.view[2]};
                const int slot[22] = {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 22, 23, 16, 4, 5, 6, 7, 18, 19, 20};
                for (int k = 0; k < 22; k++) {
                    float g = sl[slot[k]];
                    // The CPU colour already has this step applied while the slot holds the raw
                    // output: -0.5 becomes 0.5 and -1.5 becomes 1. A NaN also becomes 1, since
                    // fmin returns its other argument.
                    if (k >= 4 && k < 8)
                        g = std::fmin(std::fabs(g), 1.0f); // the colour as the vertex shader passes it on
                    if (!close_enough(expect[k], g, approximate)) {
                        ADD_FAILURE() << "vertex " << vtx << " value " << k << ": interpreter " << expect[k]
                                      << " GPU " << g;
                        bad++;
                        break;
                    }
                }
            }
        }
    }
}

// Small programs with their results written from the format: o0 mapped to
// the position's four slots.
TEST_F(VkInterp, LoopsProductsAndUniformIndices) {
    if (!ready)
        KDTEST_MISSING("no lavapipe device with vertex-stage stores");
    const float inf = INFINITY;
    struct Row {
        const char *what;
        std::vector<uint32_t> words;
        std::vector<std::pair<int, float>> uniforms; // c[i] = (v, v, v, v)
        // Loop constant 0 as repeat | start << 8 | step << 16. In the second row that is repeat 2,
        // start 1, step 2, so aL takes 1, 3 and 5 and the sum is 1 + 10 + 100 = 111.
        uint32_t iu0;
        // Slots 0 to 3 of the first vertex. The two infinity rows expect 0 where IEEE arithmetic
        // would give NaN.
        float expect[4];
    } rows[] = {
        // LOOP over word 1 with repeat 2: three passes of r0 += c0.
        {"loop with repeat 2 runs three times",
         {flow(0x29, 1), arith(0x00, 0x10, 0x20, 0x10, 0), arith(0x13, 0, 0x10, 0, 0), flow(0x22)},
         {{0, 1.0f}},
         2,
         {3, 3, 3, 3}},
        // aL starts at 1 and grows by 2: c1, c3, c5 are added.
        {"aL steps through the uniforms",
         {flow(0x29, 1), arith(0x00, 0x10, 0x20, 0x10, 0, 3), arith(0x13, 0, 0x10, 0, 0), flow(0x22)},
         {{1, 1.0f}, {3, 10.0f}, {5, 100.0f}},
         2 | 1u << 8 | 2u << 16,
         {111, 111, 111, 111}},
        {"pmul(infinity, 0) is 0", {arith(0x08, 0x10, 0x20, 0x11, 0), arith(0x13, 0, 0x10, 0, 0), flow(0x22)},
         {{0, inf}},
         0,
         {0, 0, 0, 0}},
        {"dp4 of infinity and 0 is 0", {arith(0x02, 0x10, 0x20, 0x11, 0), arith(0x13, 0, 0x10, 0, 0), flow(0x22)},
         {{0, inf}},
         0,
         {0, 0, 0, 0}},
        // a0.x = 1, then c[95 + a0.x] is past the uniforms.
        {"an index beyond 95 reads ones",
         {arith(0x12, 0, 0x20, 0, 0), arith(0x13, 0, 0x20 + 95, 0, 0, 1), flow(0x22)},
         {{0, 1.0f}, {95, 5.0f}},
         0,
         {1, 1, 1, 1}},
        {"an index of 95 reads c95", {arith(0x13, 0, 0x20 + 95, 0, 0), flow(0x22)}, {{95, 5.0f}}, 0, {5, 5, 5, 5}},
        {"an unknown opcode writes nothing", {arith(0x14, 0, 0x20, 0, 0), flow(0x22)}, {{0, 7.0f}}, 0, {0, 0, 0, 0}},
    };
    // The CPU interpreter takes no part here, so just the block and the shader memory are set. A
    // single output is mapped, with x to w in slots 0 to 3.
    VsDraw block{};
    block.ib[2] = 1;
    block.ib[3] = 1;
    block.omap[0][0] = 0x03020100;
    block.perm[2] = 0;
    block.xf[0] = block.xf[1] = 1.0f;
    for (const Row &row : rows) {
        std::memset(g_pica.shader_memory, 0, sizeof g_pica.shader_memory);
        for (size_t i = 0; i < row.words.size(); ++i)
            g_pica.shader_memory[i] = row.words[i];
        // Fills the rest of the program with the end instruction, so running past a row's own
        // words stops at once.
        for (uint32_t i = row.words.size(); i < kPicaProgramWords; ++i)
            g_pica.shader_memory[i] = flow(0x22);
        // The rows' instructions all name descriptor 0, the one set here; the others stay zero.
        g_pica.shader_memory[kPicaProgramWords] = kFull;
        // Clears the constants of the row before, which would otherwise still be there for indices
        // this row does not set.
        std::memset(block.c, 0, sizeof block.c);
        for (const auto &u : row.uniforms)
            for (int k = 0; k < 4; ++k)
                block.c[u.first][k] = u.second;
        block.iu[0] = row.iu0;
        // The programs read no attribute, so the vertices all run alike and checking the first is
        // enough.
        std::vector<float> got = run(block, std::vector<float>(16, 0.0f));
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(got[static_cast<size_t>(k)], row.expect[k]) << row.what << ": component " << k;
    }
}

} // namespace
