// GX TextureCopy, one-word fills and halving display transfers done on the
// GPU into copy slots whose write to guest memory is put off, and the tile
// copies they share with the draw targets. Called by the back-end entries
// on the GX thread; each gives 1 when the GPU did the work, 0 when the CPU
// must.
#pragma once

#include <cstdint>

#include "renderers/pica_vk/pica_vk_surface.h"

constexpr uint32_t kTileSourcesMax = 4096;
constexpr uint32_t kCopyRegionsMax = 1024;

// The Vulkan sides of pica_vk_texcopy, pica_vk_texcopy_fill and
// pica_vk_display_transfer, once the renderer is known to be active.
int pica_vk_gpu_texcopy(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out);
int pica_vk_gpu_texcopy_fill(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out);
int pica_vk_gpu_display_transfer(uint32_t src, uint32_t dst, uint32_t in_size, uint32_t out_size, uint32_t flags);

// Why the last refused copy goes to the CPU (null: none given).
const char *pica_vk_copy_reason();
void pica_vk_set_copy_reason(const char *text);

// The slot (other than keep) already at this address and size, else a free
// one, else the oldest one not holding anything, else the oldest written back.
PicaVkCopySlot *pica_vk_copy_slot_for(uint32_t address, uint32_t size, const PicaVkCopySlot *keep);
// A GPU copy is about to write size bytes in lines of line bytes with gap
// bytes between them: what other copies and downloads hold there gives way.
void pica_vk_gpu_write_over(uint32_t address, uint32_t size, uint32_t line, uint32_t gap, const PicaVkCopySlot *keep);
int pica_vk_texcopy_tiles(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out);
int pica_vk_texcopy_into_copy(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out);
// Tiles into a slot image: those flagged from the GPU images in sources,
// the others (from_memory of them) from guest memory at src + 256 i. Tile i
// lands at tile index first + i % per_line + per_row * (i / per_line).
int pica_vk_copy_tiles(VkImage image, int fresh, uint32_t width, uint32_t height, uint32_t src, uint32_t tiles,
                       const PicaVkTileSource *sources, const uint8_t *from_gpu, uint32_t from_memory,
                       uint32_t first, uint32_t per_line, uint32_t per_row);

// Around transfers between images: earlier attachment and transfer writes
// before them; their writes before any later draw, sampling or transfer.
void pica_vk_transfers_before(VkCommandBuffer cmd);
void pica_vk_transfers_after(VkCommandBuffer cmd);

// Square blocks copied from one image to another: a block directly right of
// the previous one on both sides extends it; 1024 regions a command.
struct PicaVkRegionRun {
    VkImageCopy regions[kCopyRegionsMax];
    uint32_t count;
};
void pica_vk_region_add(PicaVkRegionRun *run, VkCommandBuffer cmd, VkImage from, VkImage to, int32_t sx, int32_t sy,
                        int32_t dx, int32_t dy, uint32_t side);
void pica_vk_region_flush(PicaVkRegionRun *run, VkCommandBuffer cmd, VkImage from, VkImage to);

// The twelve textures cut from targets retired and forgotten (a reset, a
// resolution change).
void pica_vk_target_views_drop();
void pica_vk_target_views_destroy();

// The fill colour and tile-upload images retired and forgotten (a reset, a
// resolution change): the next use makes them again.
void pica_vk_copies_drop();
// The scratch images and target views destroyed at once (the device is idle).
void pica_vk_copies_destroy();
