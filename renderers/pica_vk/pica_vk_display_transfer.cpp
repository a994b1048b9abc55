// Halving display transfers on the GPU: a copy slot's picture blitted at
// half size into a new slot.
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
EnvSwitch s_no_gpucopy_transfer{"TRV_VK_NO_GPUCOPY"};

} // namespace

// Returns 1 only once the blit is recorded. Each 0 means nothing was blitted here, whether the
// switch is set, the request is no plain halving or no usable source copy exists.
int pica_vk_gpu_display_transfer(uint32_t src, uint32_t dst, uint32_t in_size, uint32_t out_size, uint32_t flags) {
    if (env_switch_set(s_no_gpucopy_transfer))
        return 0;
    uint32_t in_w = in_size & 0xFFFF, in_h = in_size >> 16, out_w = out_size & 0xFFFF, out_h = out_size >> 16;
    bool tracing = pica_vk_tracing();
    // The output size may be the input size or one more in each direction, since its lowest bit is
    // masked off: 240 in accepts 240 or 241 out, and both halve to 120.
    if ((flags & 0x3007723) != 0x2000020 || (out_w & ~1u) != in_w || (out_h & ~1u) != in_h || in_w == 0 ||
        in_h == 0) {
        if (tracing)
            std::fprintf(stderr, "vk: transfer %08x %ux%u -> %08x %ux%u flags %x: not a GPU halving\n", src, in_w, in_h,
                         dst, out_w, out_h, flags);
        return 0;
    }
    // The slot's height is rounded up to a multiple of 16, so 120 rows get a slot of 128. Only the
    // 120 rows count as written, while the range check and the slot cover all 128.
    uint32_t w2 = out_w / 2, h2 = out_h / 2, h16 = (h2 + 15) / 16 * 16;
    uint64_t written = uint64_t{w2} * h2 * 4, slot_size = uint64_t{w2} * h16 * 4;
    if (!range_ok(src, uint64_t{in_w} * in_h * 4) || !range_ok(dst, slot_size) || w2 == 0 || h2 == 0)
        return 0;
    PicaVkCache &c = pica_vk_cache();
    PicaVkCopySlot *from = nullptr;
    for (PicaVkCopySlot &s : c.slots) {
        if (!s.live || !s.image.image || s.address != src || s.width != in_w || s.format != 0 || s.height < in_h)
            continue;
        // The first matching slot is kept unless a later one has exactly the input's height; a
        // taller one is used only without an exact match.
        if (!from || (s.height == in_h && from->height != in_h))
            from = &s;
    }
    if (!from) {
        if (tracing)
            std::fprintf(stderr, "vk: transfer %08x %ux%u -> %08x flags %x: no copy of it on the GPU\n", src, in_w, in_h,
                         dst, flags);
        return 0;
    }
    if (from->overtaken_any) {
        if (tracing)
            std::fprintf(stderr, "vk: transfer %08x -> %08x: its copy overwritten in part since\n", src, dst);
        return 0;
    }
    if (!slot_still_current(*from))
        return 0;
    // Pending slots wholly inside the written bytes lose their mark first, because the loop
    // further down retires only overlapping slots that are not pending. One covered in part stays
    // pending and live here.
    for (PicaVkCopySlot &s : c.slots)
        if (&s != from && s.pending && s.address >= dst && uint64_t{s.address} + s.size <= dst + written) {
            s.pending = 0;
            pica_vk_copy_forget_overtaken(&s);
        }
    pica_vk_gpu_write_over(dst, static_cast<uint32_t>(written), 0, 0, from);
    for (PicaVkCopySlot &s : c.slots)
        if (&s != from && s.live && !s.pending && overlaps(s.address, s.size, dst, slot_size))
            s.live = 0;
    PicaVkCopySlot *slot = pica_vk_copy_slot_for(dst, static_cast<uint32_t>(slot_size), from);
    int fresh;
    if (!slot || !slot_image(*slot, w2, h16, h2 != h16, &fresh))
        return 0;
    uint32_t f = factor();
    VkCommandBuffer cmd = transfers_begin();
    pica_vk_transfers_before(cmd);
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Both pictures sit at the high end of their images, so the spare rows come first. With h2
    // 120, h16 128 and a factor of 2, the destination is rows 16 to 256.
    b.srcOffsets[0] = {0, static_cast<int32_t>(f * (from->height - in_h)), 0};
    b.srcOffsets[1] = {static_cast<int32_t>(f * in_w), static_cast<int32_t>(f * from->height), 1};
    b.dstOffsets[0] = {0, static_cast<int32_t>(f * (h16 - h2)), 0};
    b.dstOffsets[1] = {static_cast<int32_t>(f * w2), static_cast<int32_t>(f * h16), 1};
    vkCmdBlitImage(cmd, from->image.image, VK_IMAGE_LAYOUT_GENERAL, slot->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                   VK_FILTER_LINEAR);
    // Later shader reads and transfers may use the new slot in the same command buffer, so they
    // must wait for the blit's writes.
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
    slot_done(*slot, dst, w2, h16, 0, static_cast<uint32_t>(slot_size), w2, h2, 0);
    // Registers the result as a glow candidate, which apply_bloom in the draw code looks for among
    // the bound textures.
    pica_vk_bloom_add(dst);
    if (tracing)
        std::fprintf(stderr, "vk: transfer %08x %ux%u -> %08x %ux%u (of %ux%u): GPU\n", src, in_w, in_h, dst, w2, h2, w2,
                     h16);
    return 1;
}
