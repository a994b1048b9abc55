// One-word fills done by GX TextureCopy, on the GPU: the word's colour
// blitted into a copy slot.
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

namespace {

// Each entry keeps its own reading of the switch.
EnvSwitch s_no_gpucopy_fill{"TRV_VK_NO_GPUCOPY"};

} // namespace

// Works in two phases: tests that can still return 0, then writes that cannot be undone. Each
// return of 0 comes before this function writes guest bytes or records a command, so the caller
// can still take its other path. A return of 1 means guest memory has the word and the blit into
// the slot is recorded.
int pica_vk_gpu_texcopy_fill(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out) {
    if (env_switch_set(s_no_gpucopy_fill))
        return 0;
    uint32_t g = line_bytes(out), gap = gap_bytes(out);
    // With an input line width of 0 the CPU's copy ignores the output gaps.
    if (g == 0 || size % 4 || size % g || (line_bytes(in) == 0 && gap && size > g))
        return 0;
    uint64_t in_span = span_of(size, in);
    if (!range_ok(src, in_span) || !range_ok(dst, span_of(size, out)))
        return 0;
    PicaVkCache &c = pica_vk_cache();
    // The fill is n lines, h bytes from one start to the next, and reach stops at the last line's
    // end without its gap. Size 0x300 with lines of 0x100 and gaps of 0x300 gives n = 3, h = 0x400
    // and reach = 0x100 + 2 * 0x400 = 0x900.
    uint32_t n = size / g;
    uint64_t h = uint64_t{g} + gap, reach = g + (n - 1) * h;
    PicaVkCopySlot *slot = nullptr;
    uint64_t off = 0;
    for (PicaVkCopySlot &s : c.slots) {
        if (!s.live || s.format != 0 || !s.image.image || s.address > dst || dst + reach > uint64_t{s.address} + s.size)
            continue;
        off = dst - s.address;
        // Eight rows of a 4-byte format take width * 32 bytes, so a stride of exactly that puts
        // each line at the same column of the next tile row, and the fill becomes one rectangle. A
        // width of 240 needs h = 0x1E00. The other tests keep whole blocks, stop a line from
        // running into the next tile row and hold the rectangle within the slot's height.
        if (h == uint64_t{s.width} * 32 && off % kBlock == 0 && g % kBlock == 0 && off % h + g <= h &&
            off / h * 8 + 8 * n <= s.height) {
            slot = &s;
            break;
        }
    }
    if (!slot)
        return 0;
    // The word is taken from guest memory below, so a live copy over the source refuses the fill,
    // the destination slot included.
    for (const PicaVkCopySlot &s : c.slots)
        if (s.live && overlaps(s.address, s.size, src, in_span))
            return 0;
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (overlaps(s.address, pica_vk_surface_bytes(s), src, in_span) && !(s.clear_pending && !s.download_pending))
            return 0;
    }
    // The source as the copy reads it, line by line.
    uint32_t word;
    std::memcpy(&word, guest_base + src, 4);
    bool same = each_line(src, size, line_bytes(in), gap_bytes(in), [&](uint32_t b, uint32_t e) {
        for (uint32_t a = b; a + 4 <= e; a += 4)
            if (std::memcmp(guest_base + a, &word, 4) != 0)
                return false;
        return true;
    });
    if (!same || !slot_still_current(*slot))
        return 0;
    // reach also covers the gaps, so an overlap alone does not refuse the fill: only the lines
    // really written must be ones the other pending copy lets itself be overtaken on.
    for (const PicaVkCopySlot &s : c.slots)
        if (&s != slot && s.live && s.pending && overlaps(s.address, s.size, dst, reach) &&
            !each_line(dst, size, g, gap, [&](uint32_t b, uint32_t e) { return pica_vk_copy_can_overtake(&s, b, e) != 0; }))
            return 0;
    // Made before anything is written: without it the CPU does the fill,
    // after the caller's write-back, and the slot keeps what it holds.
    if (!g_copies.scratch.image &&
        pica_vk_image_create(&g_copies.scratch, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        // Clears what a failed creation left. The zeroed record has a null image, so the next fill
        // tries again.
        pica_vk_image_destroy(&g_copies.scratch);
        return 0;
    }
    pica_vk_gpu_write_over(dst, size, g, gap, slot);
    each_line(dst, size, g, gap, [&](uint32_t b, uint32_t e) {
        clear_blocks(*slot, b, e);
        return true;
    });
    recount_overtaken(*slot);
    // Guest memory gets the same word as the picture, and must have it before the slot is hashed
    // below.
    each_line(dst, size, g, gap, [&](uint32_t b, uint32_t e) {
        for (uint32_t a = b; a < e; a += 4)
            std::memcpy(guest_base + a, &word, 4);
        return true;
    });
    VkCommandBuffer cmd = transfers_begin();
    // The clear and the blit both name the GENERAL layout, so the new image is moved there once,
    // ahead of its first use.
    if (!g_copies.scratch_ready) {
        pica_vk_barrier_to_general(cmd, g_copies.scratch.image, VK_IMAGE_ASPECT_COLOR_BIT);
        g_copies.scratch_ready = 1;
    }
    uint32_t f = factor();
    pica_vk_transfers_before(cmd);
    VkClearColorValue colour{};
    // Red is the word's top byte and alpha its lowest: 0xFF8000FF becomes 1.0, 0.502, 0.0, 1.0.
    colour.float32[0] = static_cast<float>(word >> 24) / 255.0f;
    colour.float32[1] = static_cast<float>(word >> 16 & 0xFF) / 255.0f;
    colour.float32[2] = static_cast<float>(word >> 8 & 0xFF) / 255.0f;
    colour.float32[3] = static_cast<float>(word & 0xFF) / 255.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, g_copies.scratch.image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
    // The blit reads the texel the clear has just written, and Vulkan does not order two transfers
    // in a command buffer by itself.
    pica_vk_transfers_before(cmd);
    uint32_t o = static_cast<uint32_t>(off % h), row0 = static_cast<uint32_t>(off / h) * 8;
    uint32_t x0 = 8 * (o / kBlock), x1 = 8 * ((o + g) / kBlock);
    // Guest rows count from the picture's other end, so y is flipped. With height 400, row0 = 16
    // and n = 3, the blit covers y 360 to 384; the height test in the slot search keeps y0 from
    // going below 0.
    uint32_t y0 = slot->height - row0 - 8 * n, y1 = slot->height - row0;
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {1, 1, 1};
    b.dstOffsets[0] = {static_cast<int32_t>(x0 * f), static_cast<int32_t>(y0 * f), 0};
    b.dstOffsets[1] = {static_cast<int32_t>(x1 * f), static_cast<int32_t>(y1 * f), 1};
    vkCmdBlitImage(cmd, g_copies.scratch.image, VK_IMAGE_LAYOUT_GENERAL, slot->image.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                   &b, VK_FILTER_NEAREST);
    pica_vk_transfers_after(cmd);
    // Hashed after the guest write, so that the fill's own bytes are not later taken for a change
    // by the game.
    slot->hash = pica_vk_hash_range(slot->address, slot->size);
    slot->made_sequence = pica_vk_state().sequence;
    if (pica_vk_tracing())
        std::fprintf(stderr,
                     "vk: texcopy %08x -> %08x size %x: one word (%08x) into the copy at %08x: x %u..%u, rows %u..%u, on "
                     "the GPU too\n",
                     src, dst, size, word, slot->address, x0, x1, row0, row0 + 8 * n);
    return 1;
}
