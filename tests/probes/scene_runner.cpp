// The scene runner: plays one registered picture scene through the whole GX
// path with the renderer TRV_RENDERER chooses (a windowless lavapipe device
// stands in for the presenter's unless it is "sw") and writes the guest
// ranges the scene names to a file (format in tests/support/scene_ranges.h).
//   kordyn_scene_runner <scene> <output> [--factor=N] [--vulkan11]
// Exit: 0 written, 1 the scene failed, 2 bad arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/gsp_support.h"
#include "gpu/pica/pica_testing.h"
#include "main/env_switch.h"
#include "main/text_number.h"
#include "renderers/pica_gl.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk_testing.h"
#include "support/scene_ranges.h"
#include "video/video_vk_testing.h"

namespace {

int usage() {
    std::fprintf(stderr, "scene_runner: usage: kordyn_scene_runner <scene> <output> [--factor=N] [--vulkan11]\n");
    return 2;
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
        // A screen the Vulkan renderer keeps in a slot never reaches guest memory.
        std::vector<std::string> held;
        if (gpu) {
            pica_vk_screen_lock(1);
            for (const kdtest::SceneRange &r : scene.ranges) {
                VkImageView view = nullptr;
                int w = 0, h = 0;
                if (r.format == "rgb8-screen" && pica_vk_screen_image(r.address, &view, &w, &h))
                    held.push_back(r.name);
            }
            pica_vk_screen_lock(0);
        }
        bool written =
            kdtest::scene_output_write(output, scene_name, gpu ? "vk" : "sw", factor, scene.ranges, held);
        gx_unlock();
        if (!written) {
            std::fprintf(stderr, "scene_runner: %s could not be written: error\n", output.c_str());
            status = 1;
        }
    }
    if (device) {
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
