// The GPU copies' shared part: copy slots chosen and made, the barriers
// around transfers, region runs, and what a GPU write over other copies and
// downloads does to them. TextureCopy, fills, display transfers, tile
// uploads and the bloom ring have files of their own.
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

CopiesState g_copies;
static_assert(std::is_trivially_destructible_v<CopiesState>, "never destroyed");

uint32_t factor() { return static_cast<uint32_t>(pica_vk_resolution_factor()); }

uint32_t line_bytes(uint32_t word) { return (word & 0xFFFF) * 16; }
uint32_t gap_bytes(uint32_t word) { return (word >> 16) * 16; }

// The bytes a copy reaches through its lines and gaps, as the CPU copy walks them.
uint64_t span_of(uint32_t size, uint32_t word) {
    uint64_t w = line_bytes(word), g = gap_bytes(word);
    return w == 0 ? uint64_t{size} : size + (size / w + 1) * g;
}

// A u32 address is inside the reservation, address + length need not be:
// a slot's later write-back would land past it.
bool range_ok(uint32_t address, uint64_t length) {
    return guest_range_clamp(address, length) == length && address + length < (uint64_t{1} << 32);
}

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

bool refuse(const char *why) {
    g_copies.reason = why;
    return false;
}

void recount_overtaken(PicaVkCopySlot &slot) {
    slot.overtaken_any = 0;
    uint64_t bytes = (static_cast<uint64_t>(slot.size) / kBlock + 7) / 8;
    if (bytes > sizeof slot.overtaken)
        bytes = sizeof slot.overtaken;
    for (uint64_t i = 0; i < bytes && !slot.overtaken_any; ++i)
        slot.overtaken_any = slot.overtaken[i] != 0;
}

// Clears the bits of the whole blocks of [begin, end) in the slot's bitmap.
void clear_blocks(PicaVkCopySlot &slot, uint64_t begin, uint64_t end) {
    for (uint64_t i = (begin - slot.address + kBlock - 1) / kBlock; i < (end - slot.address) / kBlock; ++i)
        if (i < kBitmapTiles)
            slot.overtaken[i / 8] = static_cast<uint8_t>(slot.overtaken[i / 8] & ~(1u << (i & 7)));
}

// Once per submitted list the slot's guest range is read again: a game write
// there means the slot no longer stands for those bytes.
bool slot_still_current(PicaVkCopySlot &slot) {
    const PicaVkState &st = pica_vk_state();
    if (slot.written_at == st.submitted)
        return true;
    if (pica_vk_hash_range(slot.address, slot.size) != slot.hash) {
        slot.live = 0;
        slot.held_hash_valid = 0;
        return false;
    }
    slot.written_at = st.submitted;
    return true;
}

// The open batch with the queued draws recorded, so that transfers land
// after them; the command buffer to record into.
VkCommandBuffer transfers_begin() {
    pica_vk_batch_open();
    pica_vk_pass_begin();
    return pica_vk_state().b;
}

void clear_image(VkCommandBuffer cmd, VkImage image) {
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
}

// The slot's image kept when it is width x height (1x), else a new one in
// GENERAL (cleared when asked); false when none can be made, the slot emptied.
bool slot_image(PicaVkCopySlot &slot, uint32_t width, uint32_t height, int clear_new, int *fresh) {
    *fresh = 0;
    if (slot.image.image && slot.width == width && slot.height == height)
        return true;
    // The new image holds nothing of what the slot stood for, and the copy
    // may yet be refused: what it put off goes to guest memory first.
    if (slot.image.image && slot.live) {
        pica_vk_copy_writeback(&slot, 1);
        slot.live = slot.pending = 0;
    }
    pica_vk_retire(&slot.image);
    uint32_t f = factor();
    VkCommandBuffer cmd = transfers_begin();
    if (pica_vk_image_create(&slot.image, width * f, height * f, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                 VK_IMAGE_USAGE_SAMPLED_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_image_destroy(&slot.image);
        std::memset(static_cast<void *>(&slot), 0, sizeof slot);
        return false;
    }
    pica_vk_barrier_to_general(cmd, slot.image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    if (clear_new) {
        clear_image(cmd, slot.image.image);
        pica_vk_transfers_before(cmd);
    }
    // Its size is known from here on, whatever the caller does next.
    slot.width = width;
    slot.height = height;
    *fresh = 1;
    return true;
}

// The fields every finished GPU copy into a slot sets.
void slot_done(PicaVkCopySlot &slot, uint32_t address, uint32_t width, uint32_t height, uint32_t format,
               uint32_t size, uint32_t held_width, uint32_t held_height, uint32_t tile_copy) {
    const PicaVkState &st = pica_vk_state();
    slot.address = address;
    slot.width = width;
    slot.height = height;
    slot.format = format;
    slot.size = size;
    slot.live = slot.pending = 1;
    slot.held_width = held_width;
    slot.held_height = held_height;
    slot.made_sequence = st.sequence;
    pica_vk_copy_forget_overtaken(&slot);
    slot.tile_copy = tile_copy;
    slot.hash = pica_vk_hash_range(address, size);
    slot.held_hash_valid = 0;
    slot.written_at = st.submitted;
    slot.stamp = ++pica_vk_cache().change_stamp;
}

uint64_t lines_span(uint32_t size, uint32_t line, uint32_t gap) {
    uint64_t d = line == 0 || line > size ? size : line;
    if (d == 0)
        return 0;
    uint64_t n = (size + d - 1) / d;
    return (n - 1) * (d + gap) + (size - (n - 1) * d);
}

} // namespace pica_vk_copy_parts

void pica_vk_transfers_before(VkCommandBuffer cmd) {
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

void pica_vk_transfers_after(VkCommandBuffer cmd) {
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                               VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
}

void pica_vk_region_add(PicaVkRegionRun *run, VkCommandBuffer cmd, VkImage from, VkImage to, int32_t sx, int32_t sy,
                        int32_t dx, int32_t dy, uint32_t side) {
    if (run->count) {
        VkImageCopy &p = run->regions[run->count - 1];
        if (p.srcOffset.y == sy && p.dstOffset.y == dy && p.srcOffset.x + static_cast<int32_t>(p.extent.width) == sx &&
            p.dstOffset.x + static_cast<int32_t>(p.extent.width) == dx) {
            p.extent.width += side;
            return;
        }
        if (run->count == kCopyRegionsMax)
            pica_vk_region_flush(run, cmd, from, to);
    }
    VkImageCopy &r = run->regions[run->count++];
    r = {};
    r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.srcOffset = {sx, sy, 0};
    r.dstOffset = {dx, dy, 0};
    r.extent = {side, side, 1};
}

void pica_vk_region_flush(PicaVkRegionRun *run, VkCommandBuffer cmd, VkImage from, VkImage to) {
    if (run->count)
        vkCmdCopyImage(cmd, from, VK_IMAGE_LAYOUT_GENERAL, to, VK_IMAGE_LAYOUT_GENERAL, run->count, run->regions);
    run->count = 0;
}

const char *pica_vk_copy_reason() { return g_copies.reason; }
void pica_vk_set_copy_reason(const char *text) { g_copies.reason = text; }

PicaVkCopySlot *pica_vk_copy_slot_for(uint32_t address, uint32_t size, const PicaVkCopySlot *keep) {
    PicaVkCopySlot *slots = pica_vk_cache().slots;
    for (uint32_t i = 0; i < kCopySlotCount; ++i)
        if (&slots[i] != keep && slots[i].image.image && slots[i].address == address && slots[i].size == size)
            return &slots[i];
    for (uint32_t i = 0; i < kCopySlotCount; ++i)
        if (&slots[i] != keep && !slots[i].image.image)
            return &slots[i];
    PicaVkCopySlot *oldest = nullptr;
    for (uint32_t i = 0; i < kCopySlotCount; ++i) {
        PicaVkCopySlot &s = slots[i];
        if (&s != keep && (!s.live || !s.pending) && (!oldest || pica_vk_newer(oldest->stamp, s.stamp)))
            oldest = &s;
    }
    if (oldest)
        return oldest;
    for (uint32_t i = 0; i < kCopySlotCount; ++i) {
        PicaVkCopySlot &s = slots[i];
        if (&s != keep && (!oldest || pica_vk_newer(oldest->stamp, s.stamp)))
            oldest = &s;
    }
    if (oldest)
        pica_vk_copy_writeback(oldest, 1);
    return oldest;
}

void pica_vk_gpu_write_over(uint32_t address, uint32_t size, uint32_t line, uint32_t gap,
                            const PicaVkCopySlot *keep) {
    PicaVkCache &c = pica_vk_cache();
    uint64_t span = lines_span(size, line, gap);
    if (span == 0)
        return;
    if (pica_vk_tracing())
        std::snprintf(c.reason_text, sizeof c.reason_text, "a GPU copy over part of a tile of it");
    for (PicaVkCopySlot &slot : c.slots) {
        if (&slot == keep || !slot.live || !overlaps(slot.address, slot.size, address, span))
            continue;
        if (!slot.pending) {
            slot.live = 0;
            continue;
        }
        bool can = each_line(address, size, line, gap,
                             [&](uint32_t b, uint32_t e) { return pica_vk_copy_can_overtake(&slot, b, e) != 0; });
        if (can) {
            each_line(address, size, line, gap, [&](uint32_t b, uint32_t e) {
                pica_vk_copy_overtake(&slot, b, e);
                return slot.live != 0;
            });
        } else {
            pica_vk_copy_writeback(&slot, 1);
            slot.live = 0;
        }
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (!s.download_pending || !overlaps(s.address, pica_vk_surface_bytes(s), address, span))
            continue;
        bool can = each_line(address, size, line, gap,
                             [&](uint32_t b, uint32_t e) { return pica_vk_surface_can_overtake(&s, b, e) != 0; });
        if (can)
            each_line(address, size, line, gap, [&](uint32_t b, uint32_t e) { return pica_vk_surface_overtake(&s, b, e) != 0; });
        else
            pica_vk_land_download(&s);
    }
    c.reason_text[0] = 0;
}

void pica_vk_copies_drop() {
    // Their first layout change may sit in a batch that a reset drops
    // unsubmitted: made again, they get it again.
    pica_vk_retire(&g_copies.scratch);
    g_copies.scratch_ready = 0;
    pica_vk_retire(&g_upload.image);
    g_upload.width = g_upload.height = 0;
}

void pica_vk_copies_destroy() {
    g_copies.reason = nullptr;
    g_copies.bloom = {};
    pica_vk_image_destroy(&g_copies.scratch);
    g_copies.scratch_ready = 0;
    pica_vk_image_destroy(&g_upload.image);
    g_upload.width = g_upload.height = 0;
    pica_vk_target_views_destroy();
}
