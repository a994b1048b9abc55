// The surface cache: GPU pictures that stand for ranges of guest memory
// (render targets and the results of GX copies), the per-tile record of guest
// writes over them, lookup and eviction. GX worker thread only.
#pragma once

#include <cstdint>

#include "renderers/pica_vk/pica_vk_internal.h"

constexpr uint32_t kSurfaceCount = 64;
constexpr uint32_t kCopySlotCount = 40;
// One bit per tile; surfaces of more tiles keep no bitmap.
constexpr uint32_t kBitmapTiles = 16384;
// A copy slot's bitmap covers 256-byte blocks up to 0x400000 bytes.
constexpr uint32_t kCopyBitmapBytes = 0x400000;

struct PicaVkSurface {
    uint32_t address, width, height, format, kind; // kind 0 colour, 1 depth
    PicaVkImage image;
    uint64_t hash;
    uint32_t synced;
    uint32_t draw_sequence, prepared_at, bound_sequence;
    int64_t ring_offset;
    int32_t extra_download; // -1: in the download ring, else the batch's buffer of its own
    uint32_t clear_pending;
    uint8_t clear_value[5];
    PicaVkImage low;
    uint32_t window, bind_stamp, content_version, read_by_game, draw_stamp, alias_stamp;
    uint32_t download_pending, download_batch;
    const uint8_t *download;
    uint32_t download_factor;
    uint32_t overtaken_any;
    uint8_t overtaken[kBitmapTiles / 8];
    uint32_t tile_copy_stamp;
};

struct PicaVkCopySlot {
    uint32_t address, width, height, format, size;
    uint32_t written_at;
    uint64_t hash;
    uint32_t live, pending;
    uint32_t held_width, held_height;
    uint32_t made_sequence;
    PicaVkImage image;
    uint32_t stamp;
    uint64_t held_hash;
    uint32_t held_hash_valid;
    uint32_t overtaken_any;
    uint8_t overtaken[kBitmapTiles / 8];
    uint32_t tile_copy;
};

// Where a 256-byte tile can be copied from on the GPU.
struct PicaVkTileSource {
    VkImage image;
    uint32_t x, y; // top-left in the image, in 1x pixels
    uint32_t stamp;
};

struct PicaVkCache {
    PicaVkSurface surfaces[kSurfaceCount];
    uint32_t count;
    PicaVkSurface *color, *depth; // current targets
    PicaVkCopySlot slots[kCopySlotCount];
    uint32_t change_stamp, bind_stamp;
    int reason;        // 0 none, 1 a GX command or the CPU, 2 a batch's set reused
    char reason_text[96];
};

// Plain data, never destroyed.
PicaVkCache &pica_vk_cache();

// a is newer than b: stamps wrap, so by their signed difference.
inline bool pica_vk_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

uint32_t pica_vk_pixel_bytes(uint32_t format, uint32_t kind);
uint64_t pica_vk_surface_bytes(const PicaVkSurface &s);
// Drawn in the batch that is still open.
bool pica_vk_drawn_now(const PicaVkSurface &s);
// TRV_VK_NO_OVERTAKE, shared with the GPU-copies switch.
bool pica_vk_no_overtake();

int pica_vk_surface_all_overtaken(const PicaVkSurface *s, uint32_t begin, uint32_t end);
int pica_vk_surface_any_overtaken(const PicaVkSurface *s, uint32_t begin, uint32_t end);
int pica_vk_surface_can_overtake(const PicaVkSurface *s, uint32_t begin, uint32_t end);
int pica_vk_surface_overtake(PicaVkSurface *s, uint32_t begin, uint32_t end);
int pica_vk_copy_can_overtake(const PicaVkCopySlot *slot, uint32_t begin, uint32_t end);
// A slot whose held region becomes wholly overtaken is dropped.
int pica_vk_copy_overtake(PicaVkCopySlot *slot, uint32_t begin, uint32_t end);
int pica_vk_copies_hold_range(uint32_t begin, uint32_t end);
bool pica_vk_surface_holds_texture(const PicaVkSurface *s, uint32_t address, uint32_t width, uint32_t height,
                                   uint32_t texture_format, uint32_t levels);
void pica_vk_copy_forget_overtaken(PicaVkCopySlot *slot);
// 1 found, 0 from guest memory, -1 a GPU image covers it but cannot serve it.
int pica_vk_find_tile_source(uint32_t address, PicaVkTileSource *out);

// ---- Records on the GPU, uploads and downloads ----
// The live record with these five values, else a new one (evicting when all
// 64 are in use); null when none can be had or its images cannot be made.
PicaVkSurface *pica_vk_surface_get(uint32_t address, uint32_t width, uint32_t height, uint32_t format,
                                   uint32_t kind);
// 0 uploaded; -1 no staging room; -2 no partial upload possible (nothing
// recorded for either).
int pica_vk_surface_upload(PicaVkSurface *s, int partial);
// Writes a pending download into guest memory now.
void pica_vk_land_download(PicaVkSurface *s);
// The read-back converted into the guest's format and tiled layout at dst;
// tiles marked in skip (may be null) keep their bytes. Sets hash and synced.
void pica_vk_surface_store(PicaVkSurface *s, const uint8_t *readback, uint8_t *dst, const uint8_t *skip);
// The pixel offset of (x, memory row r) in the tiled layout.
uint32_t pica_vk_tiled_offset(uint32_t width, uint32_t x, uint32_t r);
// At the end of a batch: the downloads of what it drew; after a successful
// submission they become pending.
void pica_vk_record_downloads();
void pica_vk_downloads_submitted(int ok, int batch);
// Lands every pending download of that batch (-1: of all batches).
void pica_vk_land_batch(int batch);

// Writes a pending copy slot back to guest memory; one made in the open
// batch only with may_flush (the list is ended first).
void pica_vk_copy_writeback(PicaVkCopySlot *slot, int may_flush);
void pica_vk_copies_writeback_range(uint32_t begin, uint32_t end, int may_flush);
// Lands what is pending, then retires every surface and copy slot and
// empties their records (a resolution change, a state load).
void pica_vk_surfaces_drop_all();
// The hash of a slot's held rows of guest memory, as its write-back keeps it.
uint64_t pica_vk_copy_held_hash(const PicaVkCopySlot &slot);
// Guest memory in [begin, end) made current, except for that surface.
void pica_vk_surfaces_writeback_range(uint32_t begin, uint32_t end, const PicaVkSurface *except);
