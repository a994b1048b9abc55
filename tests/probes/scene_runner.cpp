// The scene runner: plays one registered picture scene through the whole GX
// path with the renderer TRV_RENDERER chooses (a windowless lavapipe device
// stands in for the presenter's unless it is "sw") and writes the guest
// ranges the scene names to a file (format in tests/support/scene_ranges.h);
// a screen the Vulkan renderer keeps in a slot is read back from the slot.
// It is built beside the shader compiler plugin, where the program finds it.
// Before it exits it prints its statistics in one line:
//   scene_runner: statistics: draws N, shaders translated N, failed N, ...
//   kordyn_scene_runner <scene> <output> [--factor=N] [--vulkan11]
// Exit: 0 written, 1 the scene failed, 2 bad arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/gsp_support.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "main/env_switch.h"
#include "main/text_number.h"
#include "renderers/pica_gl.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk_testing.h"
#include "support/pica_vk_start.h"
#include "support/scene_ranges.h"
#include "video/video_vk.h"
#include "video/video_vk_testing.h"

namespace {

int usage() {
    std::fprintf(stderr, "scene_runner: usage: kordyn_scene_runner <scene> <output> [--factor=N] [--vulkan11]\n");
    return 2;
}

// With the screen-slot lock held: the slot kept for the screen range read
// back as the CPU's transfer would have written it. As the bottom screen's
// read-back does, a linear blit brings the slot to 1x; image row j is then
// framebuffer line height - 1 - j, and the bytes go B, G, R. Empty with the
// reason when there is no slot or the read-back could not be made.
std::vector<uint8_t> read_held_screen(const kdtest::SceneRange &r, std::string *why) {
    VkImage slot = VK_NULL_HANDLE;
    uint32_t sw = 0, sh = 0;
    if (!pica_vk_test_screen_slot_image(r.address, &slot, &sw, &sh)) {
        *why = "no screen slot holds it";
        return {};
    }
    PicaVkState &st = pica_vk_state();
    PicaVkImage native{};
    PicaVkRing ring{};
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    std::vector<uint8_t> out;
    if (pica_vk_image_create(&native, r.width, r.height, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0 ||
        pica_vk_buffer_create(&ring, uint64_t{r.width} * r.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0 ||
        kdtest::pica_vk_command_buffer(&cmd) != VK_SUCCESS ||
        vkCreateFence(st.device, &fi, nullptr, &fence) != VK_SUCCESS) {
        *why = "its read-back could not be made";
    } else {
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &bi);
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        pica_vk_barrier_to_general(cmd, native.image, VK_IMAGE_ASPECT_COLOR_BIT);
        VkImageBlit b{};
        b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.srcOffsets[1] = {static_cast<int32_t>(sw), static_cast<int32_t>(sh), 1};
        b.dstOffsets[1] = {static_cast<int32_t>(r.width), static_cast<int32_t>(r.height), 1};
        vkCmdBlitImage(cmd, slot, VK_IMAGE_LAYOUT_GENERAL, native.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                       VK_FILTER_LINEAR);
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {r.width, r.height, 1};
        vkCmdCopyImageToBuffer(cmd, native.image, VK_IMAGE_LAYOUT_GENERAL, ring.buffer, 1, &c);
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        vkEndCommandBuffer(cmd);
        if (video_gx_submit(1, &cmd, fence) != VK_SUCCESS) {
            *why = "its read-back was not submitted";
        } else {
            pica_vk_wait_fence(fence);
            out.resize(r.bytes());
            for (uint32_t k = 0; k < r.height; k++)
                for (uint32_t x = 0; x < r.width; x++) {
                    const uint8_t *p = ring.mapped + (uint64_t{r.height - 1 - k} * r.width + x) * 4;
                    uint8_t *o = &out[(uint64_t{k} * r.width + x) * 3];
                    o[0] = p[2], o[1] = p[1], o[2] = p[0];
                }
        }
    }
    if (fence)
        vkDestroyFence(st.device, fence, nullptr);
    if (cmd)
        vkFreeCommandBuffers(st.device, st.pool, 1, &cmd);
    kdtest::pica_vk_free_rings({&ring});
    pica_vk_image_destroy(&native);
    return out;
}

// What the differential tests check of the run beside its pictures: which
// vertex shading the draws had.
void print_statistics() {
    const PicaVkDrawStats &d = pica_vk_draw_stats();
    std::fprintf(stderr,
                 "scene_runner: statistics: draws %llu, shaders translated %u, failed %u, direct fetch %llu, cpu "
                 "fetch %llu, generic %llu, dropped %llu\n",
                 static_cast<unsigned long long>(g_vk_render_stats.draws.load(std::memory_order_relaxed)),
                 g_vs_compile_counts.compiled.load(std::memory_order_relaxed),
                 g_vs_compile_counts.failed.load(std::memory_order_relaxed),
                 static_cast<unsigned long long>(d.direct.load(std::memory_order_relaxed)),
                 static_cast<unsigned long long>(d.cpu_fetch.load(std::memory_order_relaxed)),
                 static_cast<unsigned long long>(d.generic.load(std::memory_order_relaxed)),
                 static_cast<unsigned long long>(d.dropped_no_pipeline.load(std::memory_order_relaxed)));
}

} // namespace

int main(int argc, char **argv) {
    // The shared test fixtures report through gtest's assertions.
    testing::InitGoogleTest(&argc, argv);
    if (argc < 3)
        return usage();
    std::string scene_name = argv[1], output = argv[2];
    int factor = 1;
    VkTestDeviceChoice choice;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        const char *p = a.c_str() + 9;
        uint32_t n = 0;
        if (a.rfind("--factor=", 0) == 0 && read_u32_any_base(p, &n) && *p == 0 && n >= 1 && n <= 10)
            factor = static_cast<int>(n);
        else if (a == "--vulkan11")
            choice.vulkan11 = 1;
        else
            return usage();
    }

    kdtest::gsp_fresh();
    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "scene_runner: no guest memory: exit\n");
        return 1;
    }
    pica_test_reset();
    pica_vk_set_resolution(factor, 1);
    const char *which = std::getenv("TRV_RENDERER");
    bool device = false;
    if (!which || std::strcmp(which, "sw") != 0) {
        device = video_vk_test_register_device(choice) == 0;
        if (!device)
            std::fprintf(stderr, "scene_runner: no windowless Vulkan device\n");
    }
    // Chosen here, once for the process, before the GX thread could.
    bool gpu = pica_vk_select_renderer() == 1 && !pica_gl_active();

    kdtest::RegisteredScene scene;
    std::string problem;
    guest_zero_range(kdtest::kSceneColour, 0x400000);
    if (!kdtest::scene_make(scene_name, &scene, &problem)) {
        std::fprintf(stderr, "scene_runner: %s: error\n", problem.c_str());
        return 1;
    }
    kdtest::GxDriver game;
    game.bind();
    game.start();
    kdtest::Picture screen = kdtest::scene_run(game, scene.scene, &problem);
    if (gpu && screen.width != 0) {
        // The GPU writes a depth buffer back only once the game has read it
        // (through a transfer or copy), from the next batch that draws it on:
        // mark it read as such a read does, then draw the scene again.
        if (gx_wait_idle(20000) == 0) {
            for (const kdtest::SceneRange &r : scene.ranges)
                if (r.name == "depth")
                    pica_vk_depth_read(r.address, static_cast<uint32_t>(r.address + r.bytes()));
        }
        gx_unlock();
        screen = kdtest::scene_run(game, scene.scene, &problem);
    }
    int status = 0;
    if (screen.width == 0) {
        std::fprintf(stderr, "scene_runner: %s: %s: error\n", scene_name.c_str(), problem.c_str());
        status = 1;
    } else if (gx_wait_idle(20000) != 0) {
        // The idle wait is where GPU pictures are written back to guest memory.
        gx_unlock();
        std::fprintf(stderr, "scene_runner: %s: the GX commands did not finish: hang\n", scene_name.c_str());
        status = 1;
    } else {
        if (gpu)
            pica_vk_writeback_all();
        // A screen the Vulkan renderer keeps in a slot never reaches guest
        // memory: its picture is the slot's.
        std::vector<std::string> held;
        std::vector<std::vector<uint8_t>> held_bytes;
        if (gpu) {
            pica_vk_screen_lock(1);
            for (const kdtest::SceneRange &r : scene.ranges) {
                VkImageView view = nullptr;
                int w = 0, h = 0;
                if (r.format != "rgb8-screen" || !pica_vk_screen_image(r.address, &view, &w, &h))
                    continue;
                std::string why;
                std::vector<uint8_t> bytes = read_held_screen(r, &why);
                if (bytes.empty()) {
                    std::fprintf(stderr, "scene_runner: %s: the held %s: %s: error\n", scene_name.c_str(),
                                 r.name.c_str(), why.c_str());
                    status = 1;
                }
                held.push_back(r.name);
                held_bytes.push_back(std::move(bytes));
            }
            pica_vk_screen_lock(0);
        }
        bool written = status == 0 && kdtest::scene_output_write(output, scene_name, gpu ? "vk" : "sw", factor,
                                                                 scene.ranges, held, held_bytes);
        gx_unlock();
        if (status == 0 && !written) {
            std::fprintf(stderr, "scene_runner: %s could not be written: error\n", output.c_str());
            status = 1;
        }
    }
    print_statistics();
    if (device) {
        // The translated shaders' modules go before the device does.
        vsgen_vk_test_reset(pica_vk_state().device);
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
    }
    gsp_test_reset();
    kernel_test_bind_current(nullptr);
    // The validation layer wrote its log when the instance went. The GX
    // thread and the kernel's records stay to the end, as in a game, so the
    // sanitizer build's leak check has nothing to say about this tool.
    std::fflush(nullptr);
    std::_Exit(status);
}
