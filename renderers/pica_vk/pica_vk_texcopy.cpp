// GX TextureCopy on the GPU: whole tiles between targets and copies, a copy
// into an earlier copy, and a target's picture into a copy slot.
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
EnvSwitch s_no_gpucopy_texcopy{"TRV_VK_NO_GPUCOPY"};

} // namespace

// Copies a gapless run of tiles into a copy slot, taking tiles from GPU images where they exist
// and from guest memory otherwise. The checks come first; pending downloads and other copies at
// the destination are marked as superseded after the tile copy has succeeded. Returns 1 when done,
// or the result of refuse.
int pica_vk_texcopy_tiles(uint32_t src, uint32_t dst, uint32_t size, uint32_t in, uint32_t out) {
    PicaVkCache &c = pica_vk_cache();
    const char *not_whole = "not whole tiles without gaps, or overlapping";
    // A gap is harmless when the first line already covers the whole size, since the copy then
    // never reaches it.
    if (size == 0 || size > 0x100000 || src % kBlock || dst % kBlock || size % kBlock || pica_vk_no_overtake() ||
        (gap_bytes(in) && line_bytes(in) < size) || (gap_bytes(out) && line_bytes(out) < size) ||
        overlaps(src, size, dst, size))
        return refuse(not_whole);
    // The run has no picture size of its own, so one is chosen. 32768 bytes is a multiple of 16384
    // and becomes 512 x 16.
    uint32_t tiles = size / kBlock, width, height;
    if (size % 16384 == 0) {
        width = 512;
        height = size / 16384 * 8;
    } else {
        // Otherwise the row is the largest divisor of the tile count up to 63: 128000 bytes are
        // 500 tiles, giving rows of 50 tiles and a picture of 400 x 80. The search ends at 1 at
        // the latest.
        uint32_t l = 63;
        while (tiles % l)
            --l;
        width = 8 * l;
        height = tiles / l * 8;
        // Up to 255 tile rows pass, and exactly 256, which is a height of 2048.
        if (tiles / l > 255 && height != 2048)
            return refuse("too tall");
    }
    // Shared scratch arrays, also filled by pica_vk_texcopy_into_copy; their contents serve a
    // single call.
    PicaVkTileSource *sources = g_copies.sources;
    uint8_t *from_gpu = g_copies.from_gpu;
    uint32_t gpu = 0;
    for (uint32_t i = 0; i < tiles; ++i) {
        // Negative refuses the whole copy, 0 leaves the tile to guest memory and a positive result
        // counts it as a GPU tile.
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
    // Every pending download here is tested before the first one is overtaken, so that a refusal
    // leaves them all as they were.
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && overlaps(s.address, pica_vk_surface_bytes(s), dst, size) &&
            !pica_vk_surface_can_overtake(&s, dst, dst + size))
            return refuse("a download not landed at the destination, off its grid");
    }
    // A pending copy wholly within the destination needs no grid test, because it is dropped
    // entirely further down.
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
    // An image cannot serve as both source and destination here, so a slot whose image supplies a
    // tile is refused.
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
    // A copy already written back just stops being live. A pending one wholly covered is dropped
    // with its overtaken marks, and one partly covered gives up the written range alone.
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

// Writes lines with gaps between them into a copy that is still pending, where the line stride
// equals one tile row of that copy. It fills tiles the copy already holds, or the columns it left
// free on the right.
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
    // The last line has no gap after it: two lines of 0x2000 with a gap of 0x2000 end 0x6000 past
    // dst.
    uint64_t end = dst + w + (lines - 1) * stride;
    if (overlaps(dst, end - dst, src, size))
        return refuse("overlapping");
    PicaVkCopySlot *slot = nullptr;
    for (PicaVkCopySlot &s : c.slots) {
        // The slot must cover the whole destination. Its tile row is width * 8 rows * 4 bytes,
        // hence the 32: a slot 512 wide needs a stride of 16384.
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
    // The byte offset becomes a tile column c0 and tile row r0 in the slot. Each output line is n
    // tiles of one tile row.
    uint32_t off = dst - slot->address;
    uint32_t c0 = static_cast<uint32_t>(off % stride / kBlock), n = w / kBlock;
    uint32_t r0 = static_cast<uint32_t>(off / stride), per_row = slot->width / 8;
    bool held = c0 + n <= slot->held_width / 8 && r0 + lines <= slot->held_height / 8;
    // Example: a slot 512 wide holding 400 x 240 has 50 of its 64 columns filled. Thirty lines of
    // 14 tiles starting at column 50 fill the rest exactly; fewer lines would leave a hole, so
    // they are refused.
    bool columns_left = !held && c0 + n == per_row && c0 == slot->held_width / 8 && r0 == 0 &&
                        lines == slot->held_height / 8;
    if (!held && !columns_left)
        return refuse("not the tiles a copy holds, nor the columns it left");
    // A target drawn later than the copy owns newer pixels in that memory, and adding to the copy
    // would give it a newer stamp than the drawing.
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
    // Calls fn for the bytes of each line and stops at the first false. The gaps are left out, so
    // whatever owns them keeps them.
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
    // The tiles go in at r0 * per_row + c0, n at a time, and move down by per_row after each line.
    // On failure no owner of the destination has been changed yet.
    if (!pica_vk_copy_tiles(slot->image.image, 0, slot->width, slot->height, src, tiles, sources, from_gpu,
                            tiles - gpu, r0 * per_row + c0, n, per_row))
        return refuse("upload buffer full");
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && overlaps(s.address, pica_vk_surface_bytes(s), dst, end - dst))
            each([&](uint32_t b, uint32_t e) { return pica_vk_surface_overtake(&s, b, e) != 0; });
    }
    // Pending copies lose just the written lines, and the loop ends if that makes one no longer
    // live. A copy already written back is dropped whole.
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
    // The written blocks are the slot's own again, so marks from earlier overtaking are cleared
    // for them and the total is counted anew.
    if (slot->size < kCopyBitmapBytes + kBlock) {
        each([&](uint32_t b, uint32_t e) {
            clear_blocks(*slot, b, e);
            return true;
        });
        recount_overtaken(*slot);
    }
    // The new stamp lets a target that already took this copy take it again, as take_alias
    // compares it with alias_stamp. The old hash described the former bytes and can no longer
    // vouch for the slot.
    slot->stamp = ++c.change_stamp;
    slot->made_sequence = st.sequence;
    slot->held_hash_valid = 0;
    // With the free columns filled, the held area spans the full width: 400 becomes 512 in the
    // example above.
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

// Returns 1 when the copy was made on the GPU and 0 when the CPU has to do it. It tries a target
// of exactly this size, then an existing copy of it, then single tiles, and last the lines of a
// pending copy.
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
    // Address and byte count must match exactly, and no part may be overtaken, or the image would
    // not show what memory should hold.
    for (uint32_t i = 0; i < c.count && !t; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.kind == 0 && !s.window && s.synced && s.address == src && s.image.image &&
            pica_vk_surface_bytes(s) == size && !pica_vk_surface_any_overtaken(&s, src, src + size))
            t = &s;
    }
    bool lines_misfit = false;
    if (t) {
        // One line is a tile row: 240 pixels at 4 bytes give 240 * 4 * 8 = 7680 bytes. An output
        // gap of 512 makes it 8192, which is a slot 256 pixels wide.
        uint32_t bpp = pica_vk_pixel_bytes(t->format, 0), row = bpp * t->width * 8;
        uint32_t wide = row + gap_bytes(out);
        if (line_bytes(in) == row && gap_bytes(in) == 0 && line_bytes(out) == row && wide % (8 * bpp) == 0) {
            // The slot height is doubled from 8 until the picture fits, so 400 becomes 512.
            uint32_t sw = wide / (8 * bpp), h = 8;
            while (h < t->height)
                h *= 2;
            uint32_t slot_size = t->height / 8 * wide;
            // Told the row length and gap, so the call covers the written lines as a pattern; it
            // comes before the slot is chosen.
            pica_vk_gpu_write_over(dst, size, row, gap_bytes(out), nullptr);
            PicaVkCopySlot *slot = pica_vk_copy_slot_for(dst, slot_size, nullptr);
            int fresh;
            if (!slot || !slot_image(*slot, sw, h, 1, &fresh))
                return 0;
            VkCommandBuffer cmd = transfers_begin();
            pica_vk_transfers_before(cmd);
            VkImageCopy r{};
            r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            // The picture sits at the lower edge of the taller slot: 400 rows in 512 start at y
            // 112 at factor 1.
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
        // The earlier copy is duplicated whole, which works when neither side has gaps, no part
        // was overtaken and it is still current.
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
                // The held area and the tile-copy mark carry over, since the duplicate knows no
                // more of the picture than its source.
                slot_done(*slot, dst, from->width, from->height, 0, size, from->held_width, from->held_height,
                          from->tile_copy);
                if (tracing)
                    std::fprintf(stderr, "vk: texcopy %08x -> %08x size %x: GPU (the copy there, %ux%u)\n", src, dst,
                                 size, slot->width, slot->height);
                return 1;
            }
            // Without a slot the CPU takes over at once; if just the image could not be made, the
            // tile paths below are still tried.
            if (!slot)
                return 0;
        }
    }
    // The gapless path goes first and the line path runs if it refuses. A target whose lines did
    // not fit arrives here too.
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
