// What the GPU copies share between their files: the copies' state record,
// the tile-upload images, and the helpers for slots, lines and ranges. GX
// thread only, as the copies themselves.
#pragma once

#include <cstdint>

#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_copies.h"

namespace pica_vk_copy_parts {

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
extern CopiesState g_copies;

struct TileUpload {
    PicaVkImage image;
    uint32_t width, height;
    VkImageBlit blits[kCopyRegionsMax];
    PicaVkRegionRun run;
    uint8_t done[kTilesMax];
};
extern TileUpload g_upload;

uint32_t factor();
uint32_t line_bytes(uint32_t word);
uint32_t gap_bytes(uint32_t word);
// The bytes a copy reaches through its lines and gaps, as the CPU copy walks them.
uint64_t span_of(uint32_t size, uint32_t word);
// A u32 address is inside the reservation, address + length need not be.
bool range_ok(uint32_t address, uint64_t length);
bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn);
// Notes why a copy goes to the CPU; false.
bool refuse(const char *why);
void recount_overtaken(PicaVkCopySlot &slot);
// Clears the bits of the whole blocks of [begin, end) in the slot's bitmap.
void clear_blocks(PicaVkCopySlot &slot, uint64_t begin, uint64_t end);
// False when a game write since the slot was made means it no longer
// stands for its bytes (read once per submitted list).
bool slot_still_current(PicaVkCopySlot &slot);
// The open batch with the queued draws recorded; the command buffer for
// transfers after them.
VkCommandBuffer transfers_begin();
void clear_image(VkCommandBuffer cmd, VkImage image);
// The slot's image kept when it is width x height (1x), else a new one;
// false when none can be made, the slot emptied.
bool slot_image(PicaVkCopySlot &slot, uint32_t width, uint32_t height, int clear_new, int *fresh);
// The fields every finished GPU copy into a slot sets.
void slot_done(PicaVkCopySlot &slot, uint32_t address, uint32_t width, uint32_t height, uint32_t format,
               uint32_t size, uint32_t held_width, uint32_t held_height, uint32_t tile_copy);
uint64_t lines_span(uint32_t size, uint32_t line, uint32_t gap);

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

} // namespace pica_vk_copy_parts
