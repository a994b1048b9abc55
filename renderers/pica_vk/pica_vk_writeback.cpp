// Copy slots written back to guest memory through a fixed 1x alias picture,
// and the write-backs of a guest range before the CPU or a GX command uses
// it.
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "main/activity.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "video/video_vk.h"

namespace {

// Brings pictures that exist only on the GPU back into guest memory before something else reads or
// overwrites those bytes. The two range functions pick the pending copy slots and surfaces that
// overlap a range and pass over those whose overlapped bytes are already newer in memory. A chosen
// slot is split into pieces; each is blitted down to 1x in a shared alias image, copied to a
// mapped buffer and waited for, then stored pixel by pixel in tiled order. The alias, its buffer,
// the command buffer and the fence are shared, so only one piece can be under way at a time.
constexpr uint32_t kAliasSide = 1024;
// 1024 x 1024 pixels of 4 bytes, which is 0x400000, so the largest piece just fits.
constexpr uint64_t kAliasBytes = 0x400000;
constexpr uint64_t kP = 0x100000001B3ull;

// Lowest bit first: i = 10 reads bit 2 of byte 1.
bool bit(const uint8_t *bitmap, uint64_t i) { return bitmap[i / 8] >> (i & 7) & 1; }

// Creates the alias and its buffer on first use and keeps whichever half succeeded. A failed
// buffer has its handles cleared, so the next call tries again.
int alias_ready(PicaVkState &st) {
    if (!st.alias.image &&
        pica_vk_image_create(&st.alias, kAliasSide, kAliasSide, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_image_destroy(&st.alias);
        return -1;
    }
    if (!st.alias_readback.buffer &&
        pica_vk_buffer_create(&st.alias_readback, kAliasBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0) {
        if (st.alias_readback.buffer)
            vkDestroyBuffer(st.device, st.alias_readback.buffer, nullptr);
        if (st.alias_readback.memory)
            vkFreeMemory(st.device, st.alias_readback.memory, nullptr);
        st.alias_readback = {};
        return -1;
    }
    return 0;
}

// One piece of at most 1024 x 1024 pixels read down to 1x into the alias
// read-back, rows from the top; false when the GPU could not be asked.
bool read_piece(PicaVkState &st, const PicaVkCopySlot &slot, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    VkCommandBuffer cmd = st.writeback_cmd;
    // The buffer can be recorded again because the previous piece waited for its fence before
    // returning.
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    if (VkDiagMarkerFn marker = vk_diag_marker())
        marker(cmd, (++st.alias_count & 0xFFFFFF) | kDiagCopyWriteback);
    // The layout change is needed once; the image then stays in the general layout for later
    // pieces.
    if (!st.alias_used) {
        pica_vk_barrier_to_general(cmd, st.alias.image, VK_IMAGE_ASPECT_COLOR_BIT);
        st.alias_used = 1;
    }
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Source corners are in scaled pixels, the target is at 1x. With f = 2, x0 = 1024 and w = 256,
    // columns 2048 to 2559 shrink to 0 to 255, and the linear filter averages each 2 x 2 block.
    b.srcOffsets[0] = {static_cast<int32_t>(x0 * f), static_cast<int32_t>(y0 * f), 0};
    b.srcOffsets[1] = {static_cast<int32_t>((x0 + w) * f), static_cast<int32_t>((y0 + h) * f), 1};
    b.dstOffsets[1] = {static_cast<int32_t>(w), static_cast<int32_t>(h), 1};
    vkCmdBlitImage(cmd, slot.image.image, VK_IMAGE_LAYOUT_GENERAL, st.alias.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                   VK_FILTER_LINEAR);
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy c{};
    // Rows are packed w pixels apart, which is the spacing pica_vk_copy_writeback uses to find a
    // pixel.
    c.bufferRowLength = w;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, st.alias.image, VK_IMAGE_LAYOUT_GENERAL, st.alias_readback.buffer, 1, &c);
    // Makes the copied bytes visible to the CPU, which reads them through the mapping after the
    // fence.
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    vkEndCommandBuffer(cmd);
    if (video_gx_submit(1, &cmd, st.writeback_fence) != VK_SUCCESS)
        return false;
    const char *prev = activity_set(1, "waiting for the GPU to finish a copy");
    pica_vk_wait_fence(st.writeback_fence);
    activity_set(1, prev);
    // A fence must be unsignalled before the next piece can submit with it.
    vkResetFences(st.device, 1, &st.writeback_fence);
    return true;
}

} // namespace

void pica_vk_copy_writeback(PicaVkCopySlot *slot, int may_flush) {
    if (!slot->pending)
        return;
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: write-back of the copy at %08x %ux%u (%s)\n", slot->address, slot->width,
                     slot->height, c.reason == 1 ? "a GX command or the CPU over its bytes" : "a target's upload over them");
    // The slot's picture was made in the list still being recorded, so the GPU has not drawn it
    // yet. Without leave to flush, the slot stays pending for a later call.
    if (st.open && slot->made_sequence == st.sequence) {
        if (!may_flush)
            return;
        pica_vk_end_list();
    }
    slot->pending = 0;
    // Past 2^32 lies host memory, not the guest's.
    if (guest_range_clamp(slot->address, slot->size) != slot->size || !slot->image.image)
        return;
    if (alias_ready(st) != 0) {
        std::fprintf(stderr, "pica_vk: alias write-back unavailable\n");
        return;
    }
    uint32_t w = slot->width, h = slot->height;
    // Clamped so that the loops never go past the slot's own width and height.
    uint32_t held_w = slot->held_width < w ? slot->held_width : w, held_h = slot->held_height < h ? slot->held_height : h;
    uint8_t *guest = guest_base + slot->address;
    const uint8_t *skip = slot->overtaken_any ? slot->overtaken : nullptr;
    // A slot larger than the alias goes through it in pieces, so that none
    // of its bytes is lost.
    for (uint32_t y0 = 0; y0 < h; y0 += kAliasSide)
        for (uint32_t x0 = 0; x0 < held_w; x0 += kAliasSide) {
            // A width of 1280 gives pieces of 1024 and 256. Pieces are cut from the full width, so
            // the pixel loop checks held_w itself.
            uint32_t pw = w - x0 < kAliasSide ? w - x0 : kAliasSide, ph = h - y0 < kAliasSide ? h - y0 : kAliasSide;
            // Image rows y0 .. y0 + ph - 1 are memory rows h - 1 - y; only
            // the held ones are written.
            if (h - y0 - ph >= held_h)
                continue;
            if (!read_piece(st, *slot, x0, y0, pw, ph))
                return;
            const uint8_t *rows = st.alias_readback.mapped;
            for (uint32_t dy = 0; dy < ph; ++dy) {
                // Flips the rows: with h = 240, image row 0 goes to memory row 239. If held_h is
                // 200, the first 40 image rows are skipped.
                uint32_t r = h - 1 - (y0 + dy);
                if (r >= held_h)
                    continue;
                for (uint32_t dx = 0; dx < pw && x0 + dx < held_w; ++dx) {
                    uint64_t at = static_cast<uint64_t>(pica_vk_tiled_offset(w, x0 + dx, r)) * 4;
                    // One bit covers 256 bytes, so byte 1000 asks bit 3. A set bit means memory
                    // holds something newer, which must stay. Offsets beyond the bitmap's reach
                    // are written.
                    if (skip && at < kCopyBitmapBytes && bit(skip, at / 256))
                        continue;
                    const uint8_t *p = rows + (static_cast<uint64_t>(dy) * pw + dx) * 4;
                    uint8_t *o = guest + at;
                    // The alias holds R, G, B, A, while guest memory wants the reverse order,
                    // alpha first.
                    o[0] = p[3], o[1] = p[2], o[2] = p[1], o[3] = p[0];
                }
            }
        }
    if (skip)
        pica_vk_copy_forget_overtaken(slot);
    // Hashed after the pixels are stored, so the value describes memory as it now stands,
    // including the tiles that were skipped.
    slot->hash = pica_vk_hash_range(slot->address, slot->size);
    slot->written_at = st.submitted;
    // The held hash works on whole 8 x 8 tiles of 4-byte pixels, hence the format and the
    // multiples of 8.
    if (slot->format == 0 && slot->held_width && slot->held_height && slot->held_width % 8 == 0 &&
        slot->held_height % 8 == 0 && slot->held_width <= slot->width) {
        slot->held_hash = pica_vk_copy_held_hash(*slot);
        slot->held_hash_valid = 1;
    }
}

// Hashes just the held part of each tile row, so bytes to its right don't matter. With width 256
// and held_width 240, rows start 8192 bytes apart and 7680 are hashed. Multiplying after each xor
// makes the order of rows count.
uint64_t pica_vk_copy_held_hash(const PicaVkCopySlot &slot) {
    uint64_t hh = 0;
    for (uint32_t i = 0; i < slot.held_height / 8; ++i)
        hh = (hh ^ pica_vk_hash_range(slot.address + slot.width * 32 * i, slot.held_width * 32ull)) * kP;
    return hh;
}

// The end is exclusive, and the slot's end is computed in 64 bits so that it cannot wrap.
void pica_vk_copies_writeback_range(uint32_t begin, uint32_t end, int may_flush) {
    for (PicaVkCopySlot &slot : pica_vk_cache().slots) {
        if (!slot.live || !slot.pending || slot.address >= end ||
            begin >= static_cast<uint64_t>(slot.address) + slot.size)
            continue;
        if (slot.overtaken_any && slot.size < kCopyBitmapBytes + 256) {
            uint64_t lo = begin > slot.address ? begin : slot.address;
            uint64_t hi = end < static_cast<uint64_t>(slot.address) + slot.size ? end : slot.address + slot.size;
            bool all = true;
            // Checks each 256-byte tile the range touches. For a slot at 0x1000 and the range
            // 0x1100 to 0x1301 these are tiles 1 to 3. If all are overtaken, memory is already
            // newer there and the slot can stay pending.
            for (uint64_t i = (lo - slot.address) / 256; i <= (hi - 1 - slot.address) / 256 && all; ++i)
                all = i < kBitmapTiles && bit(slot.overtaken, i);
            if (all)
                continue;
        }
        pica_vk_copy_writeback(&slot, may_flush);
    }
}

void pica_vk_surfaces_writeback_range(uint32_t begin, uint32_t end, const PicaVkSurface *except) {
    // Copies are handled only when no surface is excepted, and without ending the open list. A
    // caller that may end it, such as pica_vk_writeback_range, writes the copies back first.
    if (!except && pica_vk_copies_hold_range(begin, end))
        pica_vk_copies_writeback_range(begin, end, 0);
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (&s == except || !s.download_pending || s.address >= end || begin >= s.address + pica_vk_surface_bytes(s))
            continue;
        if (!pica_vk_surface_all_overtaken(&s, begin, end))
            pica_vk_land_download(&s);
    }
}
