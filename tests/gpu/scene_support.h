// What the picture-scene tests share: a fresh kernel and graphics service,
// the software renderer chosen, the scenes' VRAM cleared, and the game's GX
// driver started on the test's thread.
#pragma once

#include "gpu/gsp_support.h"
#include "gpu/pica_support.h"
#include "support/pica_scene.h"

namespace kdtest {

struct SceneTest : GspTest {
    GxDriver game;
    void SetUp() override {
        GspTest::SetUp();
        ASSERT_EQ(guest_memory_reserve(), 0);
        pica_test_reset();
        env_switch_test_override("TRV_RENDERER", "sw");
        pica_vk_test_reset();
        pica_vk_select_renderer();
        guest_zero_range(kSceneColour, 0x400000);
        game.bind();
        game.start();
    }
    void TearDown() override {
        guest_zero_range(kSceneColour, 0x400000);
        // The lists, sub-lists, texture sources and attribute buffers (FCRAM).
        guest_zero_range(kSceneLists, 0x400000);
        pica_test_reset();
        GspTest::TearDown();
    }
};

} // namespace kdtest
