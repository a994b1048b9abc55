// GX TextureCopy, one-word fills and halving display transfers on the GPU:
// the result lands in a copy slot and its write to guest memory is put off
// until something needs the bytes.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_passes.h"

namespace {

// Each entry keeps its own reading of the switch.
EnvSwitch s_no_gpucopy_texcopy{"TRV_VK_NO_GPUCOPY"};
EnvSwitch s_no_gpucopy_fill{"TRV_VK_NO_GPUCOPY"};
EnvSwitch s_no_gpucopy_transfer{"TRV_VK_NO_GPUCOPY"};

constexpr uint32_t kBlock = 256;
constexpr uint32_t kTilesMax = 4096;

struct CopiesState {
    const char *reason;
    PicaVkBloom bloom;
    PicaVkImage scratch; // 1x1, the colour of a one-word fill
    int scratch_ready;
    PicaVkTileSource sources[kTileSourcesMax];
    uint8_t from_gpu[kTileSourcesMax];
};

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

// Walks the lines of a write: d = min(line, size) bytes each (0: size), with
// gap bytes after each, the last one shorter. fn(begin, end) false stops.
template <class Fn>
bool each_line(uint32_t address, uint32_t size, uint32_t line, uint32_t gap, Fn fn) {
    uint64_t d = line == 0 || line > size ? size : line;
    if (d == 0)
        return true;
    for (uint64_t done = 0, at = address; done < size; done += d, at += d + gap) {
        uint64_t n = size - done < d ? size - done : d;
        if (!fn(static_cast<uint32_t>(at), static_cast<uint32_t>(at + n)))
            return false;
    }
    return true;
}

uint64_t lines_span(uint32_t size, uint32_t line, uint32_t gap) {
    uint64_t d = line == 0 || line > size ? size : line;
    if (d == 0)
        return 0;
    uint64_t n = (size + d - 1) / d;
    return (n - 1) * (d + gap) + (size - (n - 1) * d);
}

struct TileUpload {
    PicaVkImage image;
    uint32_t width, height;
    VkImageBlit blits[kCopyRegionsMax];
    PicaVkRegionRun run;
    uint8_t done[kTilesMax];
};
TileUpload g_upload;
static_assert(std::is_trivially_destructible_v<TileUpload>, "never destroyed");

// The tiled layout inside one 8 x 8 tile: Morton order.
uint32_t morton(uint32_t x, uint32_t y) {
    uint32_t m = 0;
    for (int b = 0; b < 3; ++b)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return m;
}

bool upload_image_ready(uint32_t width, uint32_t height, VkCommandBuffer cmd) {
    if (g_upload.image.image && g_upload.width >= width && g_upload.height >= height)
        return true;
    uint32_t w = width > g_upload.width ? width : g_upload.width;
    uint32_t h = height > g_upload.height ? height : g_upload.height;
    pica_vk_retire(&g_upload.image);
    g_upload.width = g_upload.height = 0;
    if (pica_vk_image_create(&g_upload.image, w, h, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_image_destroy(&g_upload.image);
        return false;
    }
    pica_vk_barrier_to_general(cmd, g_upload.image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    g_upload.width = w;
    g_upload.height = h;
    return true;
}

} // namespace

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

const PicaVkBloom &pica_vk_bloom() { return g_copies.bloom; }

bool pica_vk_bloom_has(uint32_t address) {
    const PicaVkBloom &b = g_copies.bloom;
    for (uint32_t i = 0; i < b.count; ++i)
        if (b.address[i] == address)
            return true;
    return false;
}

void pica_vk_bloom_add(uint32_t address) {
    if (pica_vk_bloom_has(address))
        return;
    PicaVkBloom &b = g_copies.bloom;
    b.address[b.write] = address;
    b.write = (b.write + 1) % kBloomTextures;
    if (b.count < kBloomTextures)
        ++b.count;
}

void pica_vk_bloom_test_reset() { g_copies.bloom = {}; }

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

int pica_vk_copy_tiles(VkImage image, int fresh, uint32_t width, uint32_t height, uint32_t src, uint32_t tiles,
                       const PicaVkTileSource *sources, const uint8_t *from_gpu, uint32_t from_memory,
                       uint32_t first, uint32_t per_line, uint32_t per_row) {
    VkCommandBuffer cmd = transfers_begin();
    pica_vk_transfers_before(cmd);
    if (fresh)
        pica_vk_barrier_to_general(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT);
    uint32_t f = factor();
    auto dest = [&](uint32_t i, uint32_t *x, uint32_t *y) {
        uint32_t d = first + i % per_line + per_row * (i / per_line);
        *x = 8 * (d % per_row);
        *y = height - 8 * (d / per_row) - 8;
    };
    if (from_memory) {
        VkBuffer buffer;
        int64_t offset;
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
                    uint8_t *o = pixels + (static_cast<uint64_t>(y + 7 - ry) * width + x + rx) * 4;
                    o[0] = g[3], o[1] = g[2], o[2] = g[1], o[3] = g[0];
                }
            if (blits) {
                VkImageBlit &p = g_upload.blits[blits - 1];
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
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        vkCmdBlitImage(cmd, g_upload.image.image, VK_IMAGE_LAYOUT_GENERAL, image, VK_IMAGE_LAYOUT_GENERAL, blits,
                       g_upload.blits, VK_FILTER_NEAREST);
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    }
    // One source image at a time, its tiles in order.
    uint8_t *done = g_upload.done;
    std::memset(done, 0, tiles);
    for (uint32_t i = 0; i < tiles; ++i) {
        if (!from_gpu[i] || done[i])
            continue;
        VkImage from = sources[i].image;
        PicaVkRegionRun &run = g_upload.run;
        run.count = 0;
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
        pica_vk_region_flush(&run, cmd, from, image);
    }
    pica_vk_transfers_after(cmd);
    return 1;
}

int pica_vk_texcopy_tiles(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out) {
    PicaVkCache &c = pica_vk_cache();
    const char *not_whole = "not whole tiles without gaps, or overlapping";
    if (size == 0 || size > 0x100000 || src % kBlock || dst % kBlock || size % kBlock || pica_vk_no_overtake() ||
        (gap_bytes(in) && line_bytes(in) < size) || (gap_bytes(out) && line_bytes(out) < size) ||
        overlaps(src, size, dst, size))
        return refuse(not_whole);
    uint32_t tiles = size / kBlock, width, height;
    if (size % 16384 == 0) {
        width = 512;
        height = size / 16384 * 8;
    } else {
        uint32_t l = 63;
        while (tiles % l)
            --l;
        width = 8 * l;
        height = tiles / l * 8;
        if (tiles / l > 255 && height != 2048)
            return refuse("too tall");
    }
    PicaVkTileSource *sources = g_copies.sources;
    uint8_t *from_gpu = g_copies.from_gpu;
    uint32_t gpu = 0;
    for (uint32_t i = 0; i < tiles; ++i) {
        int r = pica_vk_find_tile_source(src + kBlock * i, &sources[i]);
        if (r < 0)
            return refuse("a source tile off the grid, or a depth buffer read back over it");
        from_gpu[i] = static_cast<uint8_t>(r);
        gpu += static_cast<uint32_t>(r);
    }
    bool slot_there = false;
    for (const PicaVkCopySlot &slot : c.slots)
        slot_there |= slot.live && slot.pending && overlaps(slot.address, slot.size, dst, size);
    if (!gpu && !slot_there)
        return refuse("nothing of the GPU's there (the CPU's copy needs no wait)");
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && overlaps(s.address, pica_vk_surface_bytes(s), dst, size) &&
            !pica_vk_surface_can_overtake(&s, dst, dst + size))
            return refuse("a download not landed at the destination, off its grid");
    }
    auto inside = [&](const PicaVkCopySlot &slot) {
        return slot.address >= dst && uint64_t{slot.address} + slot.size <= uint64_t{dst} + size;
    };
    for (const PicaVkCopySlot &slot : c.slots)
        if (slot.live && slot.pending && overlaps(slot.address, slot.size, dst, size) && !inside(slot) &&
            !pica_vk_copy_can_overtake(&slot, dst, dst + size))
            return refuse("a copy put off at the destination, off its grid");
    PicaVkCopySlot *slot = pica_vk_copy_slot_for(dst, size, nullptr);
    if (!slot)
        return refuse("no copy slot");
    for (uint32_t i = 0; i < tiles; ++i)
        if (from_gpu[i] && slot->image.image && sources[i].image == slot->image.image)
            return refuse("its slot holds the source");
    int fresh;
    if (!slot_image(*slot, width, height, 0, &fresh))
        return refuse("no copy slot");
    if (!pica_vk_copy_tiles(slot->image.image, 0, width, height, src, tiles, sources, from_gpu, tiles - gpu, 0,
                            width / 8, width / 8))
        return refuse("upload buffer full");
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && overlaps(s.address, pica_vk_surface_bytes(s), dst, size))
            pica_vk_surface_overtake(&s, dst, dst + size);
    }
    for (PicaVkCopySlot &other : c.slots) {
        if (&other == slot || !other.live || !overlaps(other.address, other.size, dst, size))
            continue;
        if (!other.pending) {
            other.live = 0;
        } else if (inside(other)) {
            other.live = other.pending = 0;
            pica_vk_copy_forget_overtaken(&other);
        } else {
            pica_vk_copy_overtake(&other, dst, dst + size);
        }
    }
    slot_done(*slot, dst, width, height, 0, size, width, height, 1);
    if (pica_vk_tracing())
        std::fprintf(stderr,
                     "vk: texcopy %08x -> %08x size %x: GPU, tile by tile (%d of %u from the GPU's images)\n", src,
                     dst, size, static_cast<int>(gpu), tiles);
    return 1;
}

int pica_vk_texcopy_into_copy(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out) {
    PicaVkCache &c = pica_vk_cache();
    const PicaVkState &st = pica_vk_state();
    const char *not_whole = "not whole tiles into a copy's lines";
    uint32_t w = line_bytes(out), gap = gap_bytes(out);
    uint64_t stride = uint64_t{w} + gap;
    // An input line width of 0 makes the CPU's copy one piece, gaps and all:
    // laid out in lines here it would not give the CPU's bytes.
    if (pica_vk_no_overtake() || size == 0 || w == 0 || gap == 0 || size < w || size % w ||
        (gap_bytes(in) && line_bytes(in) < size) || (line_bytes(in) == 0 && size > w))
        return refuse(not_whole);
    if (src % kBlock || dst % kBlock || w % kBlock || stride % kBlock)
        return refuse(not_whole);
    uint32_t lines = size / w;
    uint64_t end = dst + w + (lines - 1) * stride;
    if (overlaps(dst, end - dst, src, size))
        return refuse("overlapping");
    PicaVkCopySlot *slot = nullptr;
    for (PicaVkCopySlot &s : c.slots) {
        if (s.live && s.pending && s.image.image && s.format == 0 && s.width % 8 == 0 && s.held_width &&
            s.held_height && s.held_width % 8 == 0 && s.held_height % 8 == 0 && s.held_width <= s.width &&
            s.address <= dst && end <= uint64_t{s.address} + s.size && (dst - s.address) % kBlock == 0 &&
            uint64_t{s.width} * 32 == stride) {
            slot = &s;
            break;
        }
    }
    if (!slot)
        return refuse("no copy put off there with those lines");
    uint32_t off = dst - slot->address;
    uint32_t c0 = static_cast<uint32_t>(off % stride / kBlock), n = w / kBlock;
    uint32_t r0 = static_cast<uint32_t>(off / stride), per_row = slot->width / 8;
    bool held = c0 + n <= slot->held_width / 8 && r0 + lines <= slot->held_height / 8;
    bool columns_left = !held && c0 + n == per_row && c0 == slot->held_width / 8 && r0 == 0 &&
                        lines == slot->held_height / 8;
    if (!held && !columns_left)
        return refuse("not the tiles a copy holds, nor the columns it left");
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if ((s.download_pending || pica_vk_drawn_now(s)) &&
            overlaps(s.address, pica_vk_surface_bytes(s), slot->address, slot->size) &&
            pica_vk_newer(s.draw_stamp, slot->stamp))
            return refuse("a target drawn over the copy since");
    }
    if (size > 0x1000FF)
        return refuse("too big");
    uint32_t tiles = size / kBlock, gpu = 0;
    PicaVkTileSource *sources = g_copies.sources;
    uint8_t *from_gpu = g_copies.from_gpu;
    for (uint32_t i = 0; i < tiles; ++i) {
        int r = pica_vk_find_tile_source(src + kBlock * i, &sources[i]);
        if (r < 0)
            return refuse("a source tile off the grid, or a depth buffer read back over it");
        if (r > 0 && sources[i].image == slot->image.image)
            return refuse("the copy is its own source");
        from_gpu[i] = static_cast<uint8_t>(r);
        gpu += static_cast<uint32_t>(r);
    }
    auto each = [&](auto fn) {
        for (uint32_t k = 0; k < lines; ++k) {
            uint64_t b = dst + k * stride;
            if (!fn(static_cast<uint32_t>(b), static_cast<uint32_t>(b + w)))
                return false;
        }
        return true;
    };
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && overlaps(s.address, pica_vk_surface_bytes(s), dst, end - dst) &&
            !each([&](uint32_t b, uint32_t e) { return pica_vk_surface_can_overtake(&s, b, e) != 0; }))
            return refuse("a download not landed at the destination, off its grid");
    }
    for (const PicaVkCopySlot &other : c.slots)
        if (&other != slot && other.live && other.pending && overlaps(other.address, other.size, dst, end - dst) &&
            !each([&](uint32_t b, uint32_t e) { return pica_vk_copy_can_overtake(&other, b, e) != 0; }))
            return refuse("another copy put off at the destination, off its grid");
    if (!pica_vk_copy_tiles(slot->image.image, 0, slot->width, slot->height, src, tiles, sources, from_gpu,
                            tiles - gpu, r0 * per_row + c0, n, per_row))
        return refuse("upload buffer full");
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && overlaps(s.address, pica_vk_surface_bytes(s), dst, end - dst))
            each([&](uint32_t b, uint32_t e) { return pica_vk_surface_overtake(&s, b, e) != 0; });
    }
    for (PicaVkCopySlot &other : c.slots) {
        if (&other == slot || !other.live || !overlaps(other.address, other.size, dst, end - dst))
            continue;
        if (other.pending)
            each([&](uint32_t b, uint32_t e) {
                pica_vk_copy_overtake(&other, b, e);
                return other.live != 0;
            });
        else
            other.live = 0;
    }
    if (slot->size < kCopyBitmapBytes + kBlock) {
        each([&](uint32_t b, uint32_t e) {
            clear_blocks(*slot, b, e);
            return true;
        });
        recount_overtaken(*slot);
    }
    slot->stamp = ++c.change_stamp;
    slot->made_sequence = st.sequence;
    slot->held_hash_valid = 0;
    if (columns_left)
        slot->held_width = slot->width;
    if (pica_vk_tracing())
        std::fprintf(stderr,
                     "vk: texcopy %08x -> %08x size %x: GPU, into the copy at %08x (%s; %d of %u tiles from the GPU's "
                     "images)\n",
                     src, dst, size, slot->address, columns_left ? "the columns it left, held from now on" : "tiles it holds",
                     static_cast<int>(gpu), tiles);
    return 1;
}

int pica_vk_gpu_texcopy(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out) {
    g_copies.reason = nullptr;
    if (env_switch_set(s_no_gpucopy_texcopy))
        return 0;
    if (!range_ok(src, span_of(size, in)) || !range_ok(dst, span_of(size, out)))
        return 0;
    PicaVkCache &c = pica_vk_cache();
    uint32_t f = factor();
    bool tracing = pica_vk_tracing();
    PicaVkSurface *t = nullptr;
    for (uint32_t i = 0; i < c.count && !t; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.kind == 0 && !s.window && s.synced && s.address == src && s.image.image &&
            pica_vk_surface_bytes(s) == size && !pica_vk_surface_any_overtaken(&s, src, src + size))
            t = &s;
    }
    bool lines_misfit = false;
    if (t) {
        uint32_t bpp = pica_vk_pixel_bytes(t->format, 0), row = bpp * t->width * 8;
        uint32_t wide = row + gap_bytes(out);
        if (line_bytes(in) == row && gap_bytes(in) == 0 && line_bytes(out) == row && wide % (8 * bpp) == 0) {
            uint32_t sw = wide / (8 * bpp), h = 8;
            while (h < t->height)
                h *= 2;
            uint32_t slot_size = t->height / 8 * wide;
            pica_vk_gpu_write_over(dst, size, row, gap_bytes(out), nullptr);
            PicaVkCopySlot *slot = pica_vk_copy_slot_for(dst, slot_size, nullptr);
            int fresh;
            if (!slot || !slot_image(*slot, sw, h, 1, &fresh))
                return 0;
            VkCommandBuffer cmd = transfers_begin();
            pica_vk_transfers_before(cmd);
            VkImageCopy r{};
            r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.dstOffset = {0, static_cast<int32_t>(f * (h - t->height)), 0};
            r.extent = {f * t->width, f * t->height, 1};
            vkCmdCopyImage(cmd, t->image.image, VK_IMAGE_LAYOUT_GENERAL, slot->image.image, VK_IMAGE_LAYOUT_GENERAL,
                           1, &r);
            pica_vk_transfers_after(cmd);
            slot_done(*slot, dst, sw, h, t->format, slot_size, t->width, t->height, 0);
            if (tracing)
                std::fprintf(stderr, "vk: texcopy %08x -> %08x size %x: GPU (%ux%u)\n", src, dst, size, sw, h);
            return 1;
        }
        lines_misfit = true;
    }
    if (!t) {
        PicaVkCopySlot *from = nullptr;
        for (PicaVkCopySlot &s : c.slots)
            if (s.live && s.image.image && s.address == src && s.format == 0 &&
                uint64_t{s.width} * s.height * 4 == size) {
                from = &s;
                break;
            }
        if (from && !from->overtaken_any && line_bytes(in) == line_bytes(out) && gap_bytes(in) == 0 &&
            gap_bytes(out) == 0 && slot_still_current(*from)) {
            PicaVkCopySlot *slot = pica_vk_copy_slot_for(dst, size, from);
            int fresh;
            if (slot && slot_image(*slot, from->width, from->height, 0, &fresh)) {
                pica_vk_gpu_write_over(dst, size, line_bytes(out), 0, from);
                VkCommandBuffer cmd = transfers_begin();
                pica_vk_transfers_before(cmd);
                VkImageCopy r{};
                r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                r.extent = {f * from->width, f * from->height, 1};
                vkCmdCopyImage(cmd, from->image.image, VK_IMAGE_LAYOUT_GENERAL, slot->image.image,
                               VK_IMAGE_LAYOUT_GENERAL, 1, &r);
                pica_vk_transfers_after(cmd);
                slot_done(*slot, dst, from->width, from->height, 0, size, from->held_width, from->held_height,
                          from->tile_copy);
                if (tracing)
                    std::fprintf(stderr, "vk: texcopy %08x -> %08x size %x: GPU (the copy there, %ux%u)\n", src, dst,
                                 size, slot->width, slot->height);
                return 1;
            }
            if (!slot)
                return 0;
        }
    }
    if (pica_vk_texcopy_tiles(src, dst, size, in, out) || pica_vk_texcopy_into_copy(src, dst, size, in, out))
        return 1;
    if (tracing) {
        if (lines_misfit)
            std::fprintf(stderr, "vk: texcopy %08x -> %08x size %x: CPU (lines %x %x)\n", src, dst, size, in, out);
        else
            std::fprintf(stderr, "vk: texcopy %08x -> %08x size %x: CPU (no target of that size there; lines %x %x)\n",
                         src, dst, size, in, out);
    }
    return 0;
}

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
    uint32_t n = size / g;
    uint64_t h = uint64_t{g} + gap, reach = g + (n - 1) * h;
    PicaVkCopySlot *slot = nullptr;
    uint64_t off = 0;
    for (PicaVkCopySlot &s : c.slots) {
        if (!s.live || s.format != 0 || !s.image.image || s.address > dst || dst + reach > uint64_t{s.address} + s.size)
            continue;
        off = dst - s.address;
        if (h == uint64_t{s.width} * 32 && off % kBlock == 0 && g % kBlock == 0 && off % h + g <= h &&
            off / h * 8 + 8 * n <= s.height) {
            slot = &s;
            break;
        }
    }
    if (!slot)
        return 0;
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
        pica_vk_image_destroy(&g_copies.scratch);
        return 0;
    }
    pica_vk_gpu_write_over(dst, size, g, gap, slot);
    each_line(dst, size, g, gap, [&](uint32_t b, uint32_t e) {
        clear_blocks(*slot, b, e);
        return true;
    });
    recount_overtaken(*slot);
    each_line(dst, size, g, gap, [&](uint32_t b, uint32_t e) {
        for (uint32_t a = b; a < e; a += 4)
            std::memcpy(guest_base + a, &word, 4);
        return true;
    });
    VkCommandBuffer cmd = transfers_begin();
    if (!g_copies.scratch_ready) {
        pica_vk_barrier_to_general(cmd, g_copies.scratch.image, VK_IMAGE_ASPECT_COLOR_BIT);
        g_copies.scratch_ready = 1;
    }
    uint32_t f = factor();
    pica_vk_transfers_before(cmd);
    VkClearColorValue colour{};
    colour.float32[0] = static_cast<float>(word >> 24) / 255.0f;
    colour.float32[1] = static_cast<float>(word >> 16 & 0xFF) / 255.0f;
    colour.float32[2] = static_cast<float>(word >> 8 & 0xFF) / 255.0f;
    colour.float32[3] = static_cast<float>(word & 0xFF) / 255.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, g_copies.scratch.image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
    pica_vk_transfers_before(cmd);
    uint32_t o = static_cast<uint32_t>(off % h), row0 = static_cast<uint32_t>(off / h) * 8;
    uint32_t x0 = 8 * (o / kBlock), x1 = 8 * ((o + g) / kBlock);
    uint32_t y0 = slot->height - row0 - 8 * n, y1 = slot->height - row0;
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {1, 1, 1};
    b.dstOffsets[0] = {static_cast<int32_t>(x0 * f), static_cast<int32_t>(y0 * f), 0};
    b.dstOffsets[1] = {static_cast<int32_t>(x1 * f), static_cast<int32_t>(y1 * f), 1};
    vkCmdBlitImage(cmd, g_copies.scratch.image, VK_IMAGE_LAYOUT_GENERAL, slot->image.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                   &b, VK_FILTER_NEAREST);
    pica_vk_transfers_after(cmd);
    slot->hash = pica_vk_hash_range(slot->address, slot->size);
    slot->made_sequence = pica_vk_state().sequence;
    if (pica_vk_tracing())
        std::fprintf(stderr,
                     "vk: texcopy %08x -> %08x size %x: one word (%08x) into the copy at %08x: x %u..%u, rows %u..%u, on "
                     "the GPU too\n",
                     src, dst, size, word, slot->address, x0, x1, row0, row0 + 8 * n);
    return 1;
}

int pica_vk_gpu_display_transfer(uint32_t src, uint32_t dst, uint32_t in_size, uint32_t out_size, uint32_t flags) {
    if (env_switch_set(s_no_gpucopy_transfer))
        return 0;
    uint32_t in_w = in_size & 0xFFFF, in_h = in_size >> 16, out_w = out_size & 0xFFFF, out_h = out_size >> 16;
    bool tracing = pica_vk_tracing();
    if ((flags & 0x3007723) != 0x2000020 || (out_w & ~1u) != in_w || (out_h & ~1u) != in_h || in_w == 0 ||
        in_h == 0) {
        if (tracing)
            std::fprintf(stderr, "vk: transfer %08x %ux%u -> %08x %ux%u flags %x: not a GPU halving\n", src, in_w, in_h,
                         dst, out_w, out_h, flags);
        return 0;
    }
    uint32_t w2 = out_w / 2, h2 = out_h / 2, h16 = (h2 + 15) / 16 * 16;
    uint64_t written = uint64_t{w2} * h2 * 4, slot_size = uint64_t{w2} * h16 * 4;
    if (!range_ok(src, uint64_t{in_w} * in_h * 4) || !range_ok(dst, slot_size) || w2 == 0 || h2 == 0)
        return 0;
    PicaVkCache &c = pica_vk_cache();
    PicaVkCopySlot *from = nullptr;
    for (PicaVkCopySlot &s : c.slots) {
        if (!s.live || !s.image.image || s.address != src || s.width != in_w || s.format != 0 || s.height < in_h)
            continue;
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
    b.srcOffsets[0] = {0, static_cast<int32_t>(f * (from->height - in_h)), 0};
    b.srcOffsets[1] = {static_cast<int32_t>(f * in_w), static_cast<int32_t>(f * from->height), 1};
    b.dstOffsets[0] = {0, static_cast<int32_t>(f * (h16 - h2)), 0};
    b.dstOffsets[1] = {static_cast<int32_t>(f * w2), static_cast<int32_t>(f * h16), 1};
    vkCmdBlitImage(cmd, from->image.image, VK_IMAGE_LAYOUT_GENERAL, slot->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                   VK_FILTER_LINEAR);
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
    slot_done(*slot, dst, w2, h16, 0, static_cast<uint32_t>(slot_size), w2, h2, 0);
    pica_vk_bloom_add(dst);
    if (tracing)
        std::fprintf(stderr, "vk: transfer %08x %ux%u -> %08x %ux%u (of %ux%u): GPU\n", src, in_w, in_h, dst, w2, h2, w2,
                     h16);
    return 1;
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
