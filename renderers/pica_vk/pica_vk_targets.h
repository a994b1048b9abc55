// Draw targets of the Vulkan draw: the colour and depth buffers the
// registers name, found or made in the surface cache and brought in line
// with guest memory once per submitted batch, depth windows cut from a
// larger depth surface, and the internal resolution's changes. GX thread.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "renderers/pica_vk/pica_vk_surface.h"

// A colour or depth buffer address register to a guest address; 0 for none.
uint32_t pica_vk_target_address(uint32_t reg);
// 0 bound (or already bound), -1 no target: the draw drops.
int pica_vk_bind_targets();
void pica_vk_target_prepare(PicaVkSurface *t);
PicaVkSurface *pica_vk_depth_window(uint32_t address, uint32_t width, uint32_t height, uint32_t format);
// The factor targets are bound at (1 until the first change).
int pica_vk_current_factor();

// The tile copies made into T's memory since its last draw laid over its
// image (phase 0 before the game's copy M of the picture, 1 after it).
// A texture in the rows of a colour target cut out of its image into one of
// twelve cached views; 0 when it cannot be (decoded from guest memory then).
void pica_vk_lay_tile_copies(PicaVkSurface *t, int fresh, PicaVkCopySlot *alias, int phase);
VkImageView pica_vk_texture_from_target(PicaVkSurface *s, uint32_t address, uint32_t width, uint32_t height);

// Pure: the image-copy regions that cut a W x H window at tile index `first`
// out of a container `cw` x `ch`, at factor f.
std::vector<VkImageCopy> pica_vk_window_regions(uint32_t first, uint32_t width, uint32_t height, uint32_t cw,
                                                uint32_t ch, uint32_t f, VkImageAspectFlags aspect);
// The download ring's size for a factor.
uint64_t pica_vk_download_ring_size(int factor, int depth_blits);

// Tests: the factor back to 1.
void pica_vk_targets_test_reset();
