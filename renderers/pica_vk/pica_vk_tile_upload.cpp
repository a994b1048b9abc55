// Tiles put into a slot image on the GPU: those of GPU images copied
// region by region, the others uploaded from guest memory and blitted.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_copies_internal.h"
#include "renderers/pica_vk/pica_vk_passes.h"

using namespace pica_vk_copy_parts;

namespace pica_vk_copy_parts {

// Scratch shared by every pica_vk_copy_tiles call: the staging image with its size, the blit list,
// the done flags and the region run. Each call overwrites the lists, so two calls can't be
// interleaved.
TileUpload g_upload;
static_assert(std::is_trivially_destructible_v<TileUpload>, "never destroyed");

} // namespace pica_vk_copy_parts

namespace {

// The tiled layout inside one 8 x 8 tile: Morton order.
uint32_t morton(uint32_t x, uint32_t y) {
    // The bits of x go to the even positions and those of y to the odd ones: x 3 (011), y 5 (101)
    // gives 1 + 2 + 4 + 32 = 39.
    uint32_t m = 0;
    for (int b = 0; b < 3; ++b)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return m;
}

// Makes the staging image at least width x height. It never shrinks in either direction: holding
// 256 x 64 and asked for 128 x 128, it becomes 256 x 128, so alternating shapes don't recreate it
// each time.
bool upload_image_ready(uint32_t width, uint32_t height, VkCommandBuffer cmd) {
    if (g_upload.image.image && g_upload.width >= width && g_upload.height >= height)
        return true;
    uint32_t w = width > g_upload.width ? width : g_upload.width;
    uint32_t h = height > g_upload.height ? height : g_upload.height;
    pica_vk_retire(&g_upload.image);
    // Zeroed before the creation, so that after a failure the next call doesn't take the old size
    // for a usable image.
    g_upload.width = g_upload.height = 0;
    if (pica_vk_image_create(&g_upload.image, w, h, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_image_destroy(&g_upload.image);
        return false;
    }
    // A new image has an undefined layout, while the copy and the blits name the general one.
    pica_vk_barrier_to_general(cmd, g_upload.image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    g_upload.width = w;
    g_upload.height = h;
    return true;
}

} // namespace

// Fills image with the tiles, tile i coming from sources[i] where from_gpu[i] is set and from
// guest memory at src otherwise. from_memory has to be non-zero exactly when some tile has
// from_gpu 0: with 0 such tiles are written by neither part, and a blit needs at least one region.
// Returns 0 before any tile is recorded into image, else 1.
int pica_vk_copy_tiles(VkImage image, int fresh, uint32_t width, uint32_t height, uint32_t src, uint32_t tiles,
                       const PicaVkTileSource *sources, const uint8_t *from_gpu, uint32_t from_memory,
                       uint32_t first, uint32_t per_line, uint32_t per_row) {
    VkCommandBuffer cmd = transfers_begin();
    pica_vk_transfers_before(cmd);
    if (fresh)
        pica_vk_barrier_to_general(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT);
    uint32_t f = factor();
    auto dest = [&](uint32_t i, uint32_t *x, uint32_t *y) {
        // Lines of per_line tiles in a picture per_row tiles wide, counted from the bottom. With
        // first 2, per_line 4, per_row 8 and height 64, tile 5 is d = 2 + 1 + 8 = 11, so x = 24
        // and y = 64 - 8 - 8 = 48.
        uint32_t d = first + i % per_line + per_row * (i / per_line);
        *x = 8 * (d % per_row);
        *y = height - 8 * (d / per_row) - 8;
    };
    if (from_memory) {
        VkBuffer buffer;
        int64_t offset;
        // Room for the whole picture at guest size. Only the guest tiles are filled in, and the
        // blits read nothing else.
        uint64_t bytes = uint64_t{4} * width * height;
        uint8_t *pixels = pica_vk_staging_alloc(bytes, &buffer, &offset);
        if (!pixels || offset < 0 || !upload_image_ready(width, height, cmd))
            return 0;
        uint32_t blits = 0;
        for (uint32_t i = 0; i < tiles; ++i) {
            if (from_gpu[i])
                continue;
            uint32_t x, y;
            dest(i, &x, &y);
            const uint8_t *tile = guest_base + src + uint64_t{kBlock} * i;
            for (uint32_t ry = 0; ry < 8; ++ry)
                for (uint32_t rx = 0; rx < 8; ++rx) {
                    const uint8_t *g = tile + morton(rx, ry) * 4;
                    // Rows are flipped inside the tile too, as the guest's first row is the
                    // lowest: ry 0 lands on y + 7.
                    uint8_t *o = pixels + (static_cast<uint64_t>(y + 7 - ry) * width + x + rx) * 4;
                    // The guest pixel has its four bytes in the reverse order of R8G8B8A8.
                    o[0] = g[3], o[1] = g[2], o[2] = g[1], o[3] = g[0];
                }
            if (blits) {
                VkImageBlit &p = g_upload.blits[blits - 1];
                // A tile that starts where the last blit ends, on the same row, widens that blit:
                // x 0, 8 and 16 make one blit of 24 pixels, 48 in the image at factor 2. A GPU
                // tile in between breaks the run.
                if (p.srcOffsets[0].y == static_cast<int32_t>(y) && p.srcOffsets[1].x == static_cast<int32_t>(x)) {
                    p.srcOffsets[1].x += 8;
                    p.dstOffsets[1].x += static_cast<int32_t>(8 * f);
                    continue;
                }
            }
            if (blits == kCopyRegionsMax)
                return 0;
            VkImageBlit &b = g_upload.blits[blits++];
            b = {};
            b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            b.srcOffsets[0] = {static_cast<int32_t>(x), static_cast<int32_t>(y), 0};
            b.srcOffsets[1] = {static_cast<int32_t>(x + 8), static_cast<int32_t>(y + 8), 1};
            b.dstOffsets[0] = {static_cast<int32_t>(x * f), static_cast<int32_t>(y * f), 0};
            b.dstOffsets[1] = {static_cast<int32_t>((x + 8) * f), static_cast<int32_t>((y + 8) * f), 1};
        }
        VkBufferImageCopy region{};
        region.bufferOffset = static_cast<VkDeviceSize>(offset);
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        vkCmdCopyBufferToImage(cmd, buffer, g_upload.image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        // The blits read what the buffer copy has just written.
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        // Nearest filtering makes each guest pixel an f x f block, without blending in
        // neighbouring tiles that were never filled.
        vkCmdBlitImage(cmd, g_upload.image.image, VK_IMAGE_LAYOUT_GENERAL, image, VK_IMAGE_LAYOUT_GENERAL, blits,
                       g_upload.blits, VK_FILTER_NEAREST);
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    }
    // One source image at a time, its tiles in order.
    uint8_t *done = g_upload.done;
    // One flag per tile, set once its region is queued; tiles must fit in the array.
    std::memset(done, 0, tiles);
    for (uint32_t i = 0; i < tiles; ++i) {
        if (!from_gpu[i] || done[i])
            continue;
        VkImage from = sources[i].image;
        PicaVkRegionRun &run = g_upload.run;
        run.count = 0;
        // An image copy takes a single source, so every later tile of the same image joins this
        // run: sources A, B, A give one run of tiles 0 and 2, then one of tile 1.
        for (uint32_t j = i; j < tiles; ++j) {
            if (!from_gpu[j] || done[j] || sources[j].image != from)
                continue;
            done[j] = 1;
            uint32_t x, y;
            dest(j, &x, &y);
            pica_vk_region_add(&run, cmd, from, image, static_cast<int32_t>(sources[j].x * f),
                               static_cast<int32_t>(sources[j].y * f), static_cast<int32_t>(x * f),
                               static_cast<int32_t>(y * f), 8 * f);
        }
        // Regions still waiting in the run belong to this source and must go out before the next
        // one starts.
        pica_vk_region_flush(&run, cmd, from, image);
    }
    pica_vk_transfers_after(cmd);
    return 1;
}
