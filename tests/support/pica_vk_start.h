// What the hardware renderer's GPU tests share: the renderer started on the
// test device, and the buffers a test made for itself freed again.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <string>

#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_testing.h"

namespace kdtest {

// Registers the device `choice` asks for and starts the renderer on it (made
// active when `active`). False without such a device (the caller's
// KDTEST_MISSING fails under CI, skips by hand) and when the start failed,
// which is a test failure showing the renderer's lines.
inline bool pica_vk_start_on(const VkTestDeviceChoice &choice, bool active = true) {
    if (video_vk_test_register_device(choice) != 0)
        return false;
    testing::internal::CaptureStderr();
    int started = pica_vk_init();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, 0) << err;
    if (active)
        pica_vk_test_set_active(1);
    return started == 0;
}

// One primary command buffer from the renderer's pool.
inline VkResult pica_vk_command_buffer(VkCommandBuffer *out) {
    PicaVkState &s = pica_vk_state();
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = s.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    return vkAllocateCommandBuffers(s.device, &ai, out);
}

// Ends and submits a command buffer a test recorded, then waits for the
// queue (landing no download on the way).
inline void pica_vk_submit_and_wait(VkCommandBuffer cmd) {
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    {
        std::lock_guard<std::mutex> hold(pica_vk_screen_mutex());
        EXPECT_EQ(vkQueueSubmit(pica_vk_state().queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    }
    pica_vk_wait_idle();
}

// Frees the buffers pica_vk_buffer_create made; a ring never made is skipped.
inline void pica_vk_free_rings(std::initializer_list<PicaVkRing *> rings) {
    PicaVkState &s = pica_vk_state();
    for (PicaVkRing *r : rings) {
        if (r->buffer)
            vkDestroyBuffer(s.device, r->buffer, nullptr);
        if (r->memory)
            vkFreeMemory(s.device, r->memory, nullptr);
    }
}

// A target of that format holding guest memory's picture, marked drawn in
// the open batch; null when it cannot be had or uploaded.
inline PicaVkSurface *pica_vk_drawn_target(uint32_t address, uint32_t width, uint32_t height, uint32_t format = 0) {
    PicaVkSurface *s = pica_vk_surface_get(address, width, height, format, 0);
    if (!s || pica_vk_surface_upload(s, 0) != 0)
        return nullptr;
    pica_vk_batch_open();
    s->draw_sequence = pica_vk_state().sequence;
    s->draw_stamp = ++pica_vk_cache().change_stamp;
    return s;
}

} // namespace kdtest
