// Screen slots: finished screen pictures kept on the GPU at the internal
// resolution, keyed by the framebuffer address the game transfers them to,
// with a double-buffered native-size CPU copy of the bottom screen. Filled
// on the GX thread, read by the presenter on the main thread; both under the
// screen-slot mutex (pica_vk_screen_mutex), which comes before the queue lock.
#pragma once

#include <cstdint>

#include "renderers/pica_vk/pica_vk_internal.h"

constexpr uint32_t kScreenSlotCount = 16;
constexpr uint32_t kScreenReadbacks = 4;
// 240 x 320 RGBA8: the bottom screen in its column orientation.
constexpr uint32_t kBottomCopyBytes = 240 * 320 * 4;

struct ScreenSlot {
    uint32_t address, end;
    uint32_t width, height; // the framebuffer's, 240 x 400 or 240 x 320
    uint32_t valid;
    PicaVkImage image;      // width x factor by height x factor
};

// The back-end entry's Vulkan side (the caller checked the renderer).
int pica_vk_screens_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                             uint32_t flags, int active);
// Slots over [start, end) no longer shown (their images kept for reuse).
void pica_vk_screens_drop(uint32_t start, uint32_t end);
// With the screen-slot mutex held: the finished read-back `entry` copied
// into the A or B buffer.
void pica_vk_screen_land(int entry);
// With the screen-slot mutex held and the queue idle: every slot loses its
// picture and its image.
void pica_vk_screens_empty();
// At the renderer's teardown: every image and buffer of the module freed,
// the records cleared.
void pica_vk_screens_destroy();
// The depth surfaces over [start, end) are read back from now on.
void pica_vk_screens_depth_read(uint32_t start, uint32_t end);
