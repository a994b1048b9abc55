// Tile copies laid over a draw target before it is drawn again, and
// textures cut out of a target's image. GX thread only.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_targets.h"

namespace {

// When set, pica_vk_texture_from_target returns no view for any request.
EnvSwitch s_no_rt_view{"TRV_VK_NO_RT_VIEW"};

// Bytes of one 8 x 8 tile at four bytes a pixel.
constexpr uint32_t kBlock = 256;
constexpr uint32_t kViews = 12;

// A picture cut out of a target. Address, width and height are the key it is looked up by; the
// source fields tell whether the picture is still current. An entry without an image is free.
struct PicaVkTargetView {
    uint32_t address, width, height;
    uint32_t source_version;
    const PicaVkSurface *source;
    PicaVkImage image;
    uint32_t used;
    // The record may be another target's by now.
    uint32_t source_address, source_width, source_height;
};

// The views and their counter last from call to call; candidates and run are scratch for one
// pica_vk_lay_tile_copies call.
struct TileLaying {
    PicaVkTargetView views[kViews];
    uint32_t use_counter;
    PicaVkCopySlot *candidates[kCopySlotCount];
    PicaVkRegionRun run;
};
// No destructor frees the images at exit; that is left to pica_vk_target_views_destroy.
TileLaying g_laying;
static_assert(std::is_trivially_destructible_v<TileLaying>, "never destroyed");

uint32_t factor() { return static_cast<uint32_t>(pica_vk_resolution_factor()); }

// Lowest bit first: i 10 is bit 2 of byte 1.
bool bit(const uint8_t *bitmap, uint64_t i) { return bitmap[i / 8] >> (i & 7) & 1; }

// Whether slot s has to be laid over t: a pending tile copy that overlaps it in memory and is
// newer than its last draw. Unless fresh, it must also be newer than the last tile copy laid
// there, or it would be laid again each time. Given m, phase 0 takes the slots older than m and
// any other phase the newer ones.
bool candidate(const PicaVkCopySlot &s, const PicaVkSurface &t, int fresh, const PicaVkCopySlot *m, int phase) {
    uint64_t t_end = t.address + pica_vk_surface_bytes(t);
    // Both ranges exclude their end, so a slot that ends where the target begins doesn't count.
    // The equal remainders by kBlock make the tile borders of both coincide, which the tile loop
    // relies on.
    if (!s.tile_copy || !s.live || !s.pending || !s.image.image || s.address >= t_end ||
        t.address >= uint64_t{s.address} + s.size || s.address % kBlock != t.address % kBlock || s.width % 8 ||
        !pica_vk_newer(s.stamp, t.draw_stamp))
        return false;
    if (!fresh && !pica_vk_newer(s.stamp, t.tile_copy_stamp))
        return false;
    if (m)
        return phase == 0 ? pica_vk_newer(m->stamp, s.stamp) : pica_vk_newer(s.stamp, m->stamp);
    return true;
}

} // namespace

// Copies the pending tile copies into the target's image, tile by tile. Without m there is nothing
// to split by, so only phase 0 does any work and a caller running both phases lays nothing twice.
void pica_vk_lay_tile_copies(PicaVkSurface *t, int fresh, PicaVkCopySlot *m, int phase) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    if (t->kind != 0 || t->format != 0 || t->window || t->width % 8 || t->height % 8 || !st.open ||
        pica_vk_no_overtake() || (!m && phase != 0) || !t->image.image)
        return;
    uint32_t n = 0;
    for (PicaVkCopySlot &s : c.slots)
        if (candidate(s, *t, fresh, m, phase))
            g_laying.candidates[n++] = &s;
    if (!n)
        return;
    // Oldest first, so that the newest tile copy ends on top.
    for (uint32_t i = 1; i < n; ++i)
        for (uint32_t j = i; j > 0 && pica_vk_newer(g_laying.candidates[j - 1]->stamp, g_laying.candidates[j]->stamp);
             --j)
            std::swap(g_laying.candidates[j - 1], g_laying.candidates[j]);
    pica_vk_pass_begin();
    VkCommandBuffer cmd = st.b;
    uint32_t f = factor();
    uint64_t t_end = t->address + pica_vk_surface_bytes(*t);
    for (uint32_t k = 0; k < n; ++k) {
        PicaVkCopySlot &s = *g_laying.candidates[k];
        // Repeated for every slot, since two slots may cover the same target tiles and the newer
        // must land after the older.
        pica_vk_transfers_before(cmd);
        uint64_t lo = s.address > t->address ? s.address : t->address;
        uint64_t hi = uint64_t{s.address} + s.size < t_end ? uint64_t{s.address} + s.size : t_end;
        uint32_t s_row = s.width / 8, t_row = t->width / 8;
        g_laying.run.count = 0;
        // Whole tiles of the overlap only. With the slot at 0x1000 and the target at 0x1200, the
        // first b is 0x1200: tile 2 of the slot, tile 0 of the target.
        for (uint64_t b = lo; b + kBlock <= hi; b += kBlock) {
            uint64_t i = (b - s.address) / kBlock;
            uint32_t row = static_cast<uint32_t>(i / s_row), col = static_cast<uint32_t>(i % s_row);
            // The slot's image has contents only for its held part.
            if (row >= s.held_height / 8 || col >= s.held_width / 8)
                continue;
            // Overtaken tiles keep what the target shows. Tiles past the bitmap's end have no bit
            // and are copied.
            if (s.overtaken_any && i < kBitmapTiles && bit(s.overtaken, i))
                continue;
            uint64_t ti = (b - t->address) / kBlock;
            uint32_t trow = static_cast<uint32_t>(ti / t_row), tcol = static_cast<uint32_t>(ti % t_row);
            // Tile rows count from the bottom, image rows from the top: in a target 240 high, row
            // 0 is at y 232 and row 29 at y 0.
            pica_vk_region_add(&g_laying.run, cmd, s.image.image, t->image.image, static_cast<int32_t>(8 * col * f),
                               static_cast<int32_t>((s.height - 8 * row - 8) * f), static_cast<int32_t>(8 * tcol * f),
                               static_cast<int32_t>((t->height - 8 * trow - 8) * f), 8 * f);
        }
        pica_vk_region_flush(&g_laying.run, cmd, s.image.image, t->image.image);
        // Only ever moves forward; candidate() compares against it on the next call that isn't
        // fresh.
        if (pica_vk_newer(s.stamp, t->tile_copy_stamp))
            t->tile_copy_stamp = s.stamp;
        if (pica_vk_tracing())
            std::fprintf(stderr, "vk: target %08x %ux%u: the tile copy at %08x (%x bytes) laid over it on the GPU\n",
                         t->address, t->width, t->height, s.address, s.size);
    }
    pica_vk_transfers_after(cmd);
    // A new version makes pica_vk_texture_from_target copy its views of this target again.
    t->content_version = ++c.change_stamp;
}

// Gives a view of the part of the target's image that a texture at address would show, or a null
// handle if it can't be cut out. The copy is recorded in the open batch, so there must be one. The
// view stays owned by the cache here.
VkImageView pica_vk_texture_from_target(PicaVkSurface *t, uint32_t address, uint32_t width, uint32_t height) {
    PicaVkState &st = pica_vk_state();
    if (env_switch_set(s_no_rt_view) || !st.open || address < t->address || width == 0 || height == 0 ||
        width > t->width || !t->image.image)
        return VK_NULL_HANDLE;
    uint64_t off = address - t->address;
    // The texture must begin on a whole row of tiles: at width 256 that is every 8192 bytes. This
    // also makes m, the pixel rows skipped at the bottom, a multiple of 8.
    if (off % (uint64_t{width} * 32))
        return VK_NULL_HANDLE;
    uint64_t m = off / (uint64_t{width} * 4);
    if (m >= t->height)
        return VK_NULL_HANDLE;
    PicaVkTargetView *v = nullptr;
    for (PicaVkTargetView &e : g_laying.views)
        if (e.image.image && e.address == address && e.width == width && e.height == height) {
            v = &e;
            break;
        }
    uint32_t f = factor();
    VkCommandBuffer cmd = st.b;
    if (v) {
        v->used = ++g_laying.use_counter;
        // Nothing has changed since the last copy, so no command is recorded.
        if (v->source == t && v->source_version == t->content_version && v->source_address == t->address &&
            v->source_width == t->width && v->source_height == t->height)
            return v->image.view;
        // Drawn into since, or another target there now: its picture is copied again.
        pica_vk_pass_begin();
        pica_vk_transfers_before(cmd);
    } else {
        for (PicaVkTargetView &e : g_laying.views)
            if (!e.image.image) {
                v = &e;
                break;
            }
        if (!v) {
            v = &g_laying.views[0];
            // All entries taken: the least recently used one gives way, so of used 9, 4 and 7 it
            // is the 4.
            for (PicaVkTargetView &e : g_laying.views)
                if (pica_vk_newer(v->used, e.used))
                    v = &e;
            pica_vk_retire(&v->image);
        }
        *v = {};
        if (pica_vk_image_create(&v->image, width * f, height * f, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
            // The entry is emptied again and stays free for a later lookup.
            pica_vk_image_destroy(&v->image);
            *v = {};
            return VK_NULL_HANDLE;
        }
        v->address = address;
        v->width = width;
        v->height = height;
        v->used = ++g_laying.use_counter;
        pica_vk_pass_begin();
        pica_vk_barrier_to_general(cmd, v->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
        pica_vk_transfers_before(cmd);
        VkClearColorValue clear{};
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // Rows the target doesn't reach would otherwise hold undefined pixels; they become zero in
        // all channels, alpha included.
        vkCmdClearColorImage(cmd, v->image.image, VK_IMAGE_LAYOUT_GENERAL, &clear, 1, &range);
        // Orders the clear before the copy that writes the same image.
        pica_vk_transfers_before(cmd);
    }
    // k is the number of rows both have. A target 240 high, m 16 and a texture 256 high give k =
    // 224: source y 240 - 16 - 224 = 0, destination y 256 - 224 = 32, and the top 32 rows stay as
    // cleared.
    uint32_t mm = static_cast<uint32_t>(m), k = height < t->height - mm ? height : t->height - mm;
    VkImageCopy r{};
    r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.srcOffset = {0, static_cast<int32_t>((t->height - mm - k) * f), 0};
    r.dstOffset = {0, static_cast<int32_t>((height - k) * f), 0};
    r.extent = {width * f, k * f, 1};
    vkCmdCopyImage(cmd, t->image.image, VK_IMAGE_LAYOUT_GENERAL, v->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    pica_vk_transfers_after(cmd);
    // What the next lookup compares to decide whether this picture is still current.
    v->source = t;
    v->source_version = t->content_version;
    v->source_address = t->address;
    v->source_width = t->width;
    v->source_height = t->height;
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: texture %08x %ux%u from the target %08x %ux%u on the GPU\n", address, width, height,
                     t->address, t->width, t->height);
    return v->image.view;
}

// Forgets all views while the renderer goes on. The lookup doesn't compare the resolution factor,
// so views made at another factor have to be dropped before the next one.
void pica_vk_target_views_drop() {
    for (PicaVkTargetView &e : g_laying.views) {
        pica_vk_retire(&e.image);
        e = {};
    }
}

// Destroys the images at once instead of retiring them, so the GPU must be done with them. The
// counter can restart because no entry keeps an old used value.
void pica_vk_target_views_destroy() {
    for (PicaVkTargetView &e : g_laying.views) {
        pica_vk_image_destroy(&e.image);
        e = {};
    }
    g_laying.use_counter = 0;
}
