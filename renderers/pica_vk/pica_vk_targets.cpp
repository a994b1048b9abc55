// Draw targets: binding, preparation against guest memory, depth windows
// and the internal resolution's changes.
#include "renderers/pica_vk/pica_vk_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gpu/pica/pica_state.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_texture.h"

namespace {

// When set, pica_vk_bind_targets skips the depth window and asks the surface cache for an ordinary
// depth surface.
EnvSwitch s_no_depth_window{"TRV_VK_NO_DEPTH_WINDOW"};
// When set, the depth target is prepared at bind time like the colour one; otherwise binding does
// not prepare it.
EnvSwitch s_depth_eager{"TRV_VK_DEPTH_EAGER"};
// When set, absorb refuses and pica_vk_target_prepare takes the writeback through guest memory.
EnvSwitch s_no_absorb{"TRV_VK_NO_ABSORB"};
// When set, take_alias lays the tile copies but takes no picture from a copy slot.
EnvSwitch s_no_alias_sync{"TRV_VK_NO_ALIAS_SYNC"};

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kRingBase = 8 * kMiB;
// Grows with the square of the factor, as a picture's pixel count does when both sides scale.
constexpr uint64_t kRingPerFactorSquared = 960000;
// Regions of one copy command; a window needing more takes several.
constexpr size_t kRegionsPerCopy = 64;
// A ninth picture inside the target makes absorb refuse altogether.
constexpr uint32_t kAbsorbMax = 8;
constexpr size_t kAbsorbRegionsMax = 128;

// Plain data: GX work may still call in at exit.
struct TargetState {
    int factor; // 0 reads as 1
    // Set once the message about taking a copy at the internal resolution has been printed, so
    // that it appears once.
    int alias_line;
};
TargetState g_targets;

int current_factor() { return g_targets.factor ? g_targets.factor : 1; }

// The range is half-open. The sum is made in 64 bits and clamped, so a surface reaching past 4 GiB
// ends at 0xFFFFFFFF and does not wrap to a small address.
void range_of(const PicaVkSurface &s, uint32_t *begin, uint32_t *end) {
    uint64_t e = uint64_t{s.address} + pica_vk_surface_bytes(s);
    *begin = s.address;
    *end = e > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(e);
}

// Must run between batches: it drops the cached surfaces and replaces the download rings.
// pica_vk_bind_targets calls it while no batch is open. The factor is recorded even if a ring
// cannot be replaced.
void change_resolution(PicaVkState &st, int wanted) {
    pica_vk_surfaces_drop_all();
    g_targets.factor = wanted;
    uint64_t size = pica_vk_download_ring_size(wanted, st.depth.blits);
    int replaced = 0;
    for (PicaVkBatch &batch : st.batches) {
        PicaVkRing &ring = batch.rings[kRingDownload];
        // With depth blits the ring size does not depend on the factor, so a change of resolution
        // can leave the rings alone.
        if (ring.capacity == size)
            continue;
        // The new ring is built aside and the old one released after success. A failed creation
        // may leave a buffer or memory behind, so both are checked, and the batch keeps its old
        // ring.
        PicaVkRing made{};
        if (pica_vk_buffer_create(&made, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0) {
            if (made.buffer)
                vkDestroyBuffer(st.device, made.buffer, nullptr);
            if (made.memory)
                vkFreeMemory(st.device, made.memory, nullptr);
            continue;
        }
        if (ring.memory) {
            // The memory is unmapped before it is freed, and the record is overwritten afterwards,
            // so no handle to the old ring stays in it.
            vkUnmapMemory(st.device, ring.memory);
            vkFreeMemory(st.device, ring.memory, nullptr);
        }
        if (ring.buffer)
            vkDestroyBuffer(st.device, ring.buffer, nullptr);
        ring = made;
        replaced = 1;
    }
    if (replaced)
        std::fprintf(stderr, "pica_vk: 3D resolution %dx (download rings %u MB each%s)\n", wanted,
                     static_cast<unsigned>(size >> 20),
                     st.depth.blits ? "" : ": depth written back at the internal resolution");
    else
        std::fprintf(stderr, "pica_vk: 3D resolution %dx\n", wanted);
}

// Leaves a text in the cache for whatever is traced while the target is prepared;
// pica_vk_target_prepare empties it after the absorb or writeback step.
void trace_reason(const PicaVkSurface &t) {
    if (pica_vk_tracing())
        std::snprintf(pica_vk_cache().reason_text, sizeof pica_vk_cache().reason_text,
                      "the target %08x %ux%u being drawn", t.address, t.width, t.height);
}

// Records the clear into st.a, while the image copies in this file go into st.b. A picture copied
// over a cleared target therefore depends on st.a executing ahead of st.b.
void clear_image(PicaVkState &st, PicaVkSurface *t) {
    VkImageSubresourceRange range{};
    range.levelCount = 1;
    range.layerCount = 1;
    // The fill stored the value already converted: R, G, B, A bytes, or the
    // depth as a float with the stencil byte after it.
    if (t->kind) {
        range.aspectMask = st.depth.aspect;
        float depth;
        // The first four bytes are the float's own representation, hence memcpy and no conversion;
        // byte 4 is the stencil.
        std::memcpy(&depth, t->clear_value, 4);
        VkClearDepthStencilValue v{depth, t->clear_value[4]};
        vkCmdClearDepthStencilImage(st.a, t->image.image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
        range.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        VkClearColorValue v{};
        // Bytes become the 0 to 1 range: 255 gives 1.0 and 51 gives 0.2.
        for (int i = 0; i < 4; ++i)
            v.float32[i] = t->clear_value[i] / 255.0f;
        vkCmdClearColorImage(st.a, t->image.image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
    t->clear_pending = 0;
}

// Finds a larger depth surface whose memory holds the whole range asked for, from which
// pica_vk_depth_window can cut. Windows are skipped, since they are cuts themselves. Null when
// nothing qualifies.
PicaVkSurface *find_container(uint32_t a, uint32_t w, uint32_t h, uint32_t format) {
    PicaVkCache &c = pica_vk_cache();
    PicaVkSurface *best = nullptr;
    uint32_t tile_bytes = 64 * pica_vk_pixel_bytes(format, 1);
    uint64_t end = uint64_t{a} + uint64_t{w} * h * pica_vk_pixel_bytes(format, 1);
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (!s.kind || s.window || s.format != format || !s.image.image)
            continue;
        // The surface must be larger in at least one direction and start strictly below the
        // window. Its width must be whole tiles, as the cut counts tiles per row.
        if (!(s.width > w || s.height > h) || s.address >= a || s.width % 8)
            continue;
        // The window has to end within the surface and begin on a tile boundary: at 4 bytes a
        // pixel a tile is 64 * 4 = 256 bytes, so an offset of 0x80 would be refused.
        if (uint64_t{s.address} + pica_vk_surface_bytes(s) < end || (a - s.address) % tile_bytes)
            continue;
        // Among several candidates the most recently bound one wins.
        if (!best || pica_vk_newer(s.bind_stamp, best->bind_stamp))
            best = &s;
    }
    return best;
}

// Newer pictures other targets drew inside T's memory, copied into T on the
// GPU so that their downloads are not needed; 0 when the rules do not hold
// (the caller writes guest memory back instead).
int absorb(PicaVkState &st, PicaVkSurface *t) {
    PicaVkCache &c = pica_vk_cache();
    if (t->kind || env_switch_set(s_no_absorb) || pica_vk_no_overtake())
        return 0;
    // Colour format 0 in whole tiles is required. T must also have been synced, because its stored
    // hash is compared below, and a batch must be open to record into.
    if (t->window || t->format != 0 || t->width % 8 || t->height % 8 || !t->synced || !st.open)
        return 0;
    uint64_t t_end = uint64_t{t->address} + 4ull * t->width * t->height;
    PicaVkSurface *found[kAbsorbMax];
    uint32_t n = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (&s == t || !s.download_pending)
            continue;
        uint64_t s_end = uint64_t{s.address} + pica_vk_surface_bytes(s);
        if (s_end <= t->address || s.address >= t_end)
            continue;
        uint32_t lo = std::max(s.address, t->address);
        uint32_t hi = static_cast<uint32_t>(std::min(s_end, t_end));
        // A picture whose part inside T has been wholly overtaken has nothing to contribute there,
        // so it neither counts nor blocks the others.
        if (pica_vk_surface_all_overtaken(&s, lo, hi))
            continue;
        // The picture must lie wholly inside T, on a boundary of 256 bytes (8 * 8 pixels of 4
        // bytes), with no part overtaken. Unless T awaits a clear, it must also have been drawn
        // after T's present content, or it would put older pixels over newer ones.
        int fits = !s.kind && s.format == 0 && !s.window && !s.overtaken_any && s.width % 8 == 0 &&
                   s.height % 8 == 0 && s.address >= t->address && s_end <= t_end &&
                   (s.address - t->address) % 256 == 0 &&
                   (t->clear_pending || pica_vk_newer(s.draw_stamp, t->content_version));
        // One misfit refuses the whole job, since the caller's fallback works on T's full range.
        if (!fits || n == kAbsorbMax)
            return 0;
        found[n++] = &s;
    }
    // If guest memory no longer matches the hash, T needs an upload, which this path does not do.
    if (!n || pica_vk_hash_range(t->address, pica_vk_surface_bytes(*t)) != t->hash)
        return 0;
    // Oldest first, so that newer pictures land over older ones.
    for (uint32_t i = 1; i < n; ++i)
        for (uint32_t j = i; j > 0 && pica_vk_newer(found[j - 1]->draw_stamp, found[j]->draw_stamp); --j)
            std::swap(found[j - 1], found[j]);
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    std::vector<VkImageCopy> regions[kAbsorbMax];
    size_t total = 0;
    // Example: T is 240 pixels wide, so a tile row is 30 tiles or 7680 bytes. A picture starting
    // 7680 bytes into T gets first tile 30, the start of T's second tile row.
    for (uint32_t i = 0; i < n; ++i) {
        PicaVkSurface *s = found[i];
        // The window cut reversed: S's tile rows into T's grid.
        regions[i] = pica_vk_window_regions((s->address - t->address) / 256, s->width, s->height, t->width, t->height,
                                            f, VK_IMAGE_ASPECT_COLOR_BIT);
        for (VkImageCopy &r : regions[i])
            std::swap(r.srcOffset, r.dstOffset);
        total += regions[i].size();
    }
    // This is the last refusal. Nothing has been recorded or changed yet, so the caller can still
    // choose the writeback.
    if (total > kAbsorbRegionsMax)
        return 0;
    // The pending fill is older than the pictures in T's order of contents, so it has to be
    // recorded before they are copied.
    if (t->clear_pending)
        clear_image(st, t);
    pica_vk_pass_begin();
    for (uint32_t i = 0; i < n; ++i) {
        PicaVkSurface *s = found[i];
        // Repeated per picture because pictures may overlap: each copy waits for the transfer
        // write before it, which keeps the oldest-first order.
        pica_vk_memory_barrier(st.b, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
        vkCmdCopyImage(st.b, s->image.image, VK_IMAGE_LAYOUT_GENERAL, t->image.image, VK_IMAGE_LAYOUT_GENERAL,
                       static_cast<uint32_t>(regions[i].size()), regions[i].data());
        if (pica_vk_tracing())
            std::fprintf(stderr,
                         "vk: target %08x %ux%u: the target %ux%u drawn there since, copied in on the GPU (its "
                         "download not needed)\n",
                         t->address, t->width, t->height, s->width, s->height);
        // The pixels now live in T, so this surface no longer owes guest memory a download.
        s->download_pending = 0;
    }
    // Makes the copied pixels visible to sampling, to drawing and blending on T, and to later
    // transfers.
    pica_vk_memory_barrier(st.b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                               VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                               VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
    t->draw_sequence = st.sequence;
    // A later absorb compares draw stamps with this version, so pictures already taken in do not
    // count as newer again.
    t->content_version = ++c.change_stamp;
    return 1;
}

// The game's own copy of a picture at T's address, held on the GPU at the
// internal resolution, stands in for the rows the upload brought in at 1x.
void take_alias(PicaVkState &st, PicaVkSurface *t, int fresh) {
    PicaVkCache &c = pica_vk_cache();
    // Without a usable slot the tile copies are still laid, in phase 0 alone.
    if (env_switch_set(s_no_alias_sync) || t->kind || t->format != 0 || !st.open) {
        pica_vk_lay_tile_copies(t, fresh, nullptr, 0);
        return;
    }
    PicaVkCopySlot *m = nullptr;
    for (PicaVkCopySlot &slot : c.slots) {
        // The slot must start at T's address with T's width and format 0, and hold a whole-tile
        // area no wider than T. Slots marked as tile copies are left to pica_vk_lay_tile_copies.
        if (!slot.image.image || slot.tile_copy || slot.address != t->address || slot.width != t->width ||
            slot.format != 0 || !slot.held_width || !slot.held_height || slot.held_width % 8 ||
            slot.held_height % 8 || slot.held_width > slot.width || slot.held_width > t->width)
            continue;
        // A pending slot is ahead of guest memory: it counts if it is live, newer than T's last
        // draw, and either T was just uploaded or this stamp was not taken before. A slot already
        // written back counts just after an upload, and when guest memory still hashes to what it
        // held.
        int ok = slot.pending ? slot.live && pica_vk_newer(slot.stamp, t->draw_stamp) &&
                                    (fresh || slot.stamp != t->alias_stamp)
                              : fresh && slot.held_hash_valid && pica_vk_copy_held_hash(slot) == slot.held_hash;
        if (ok && (!m || pica_vk_newer(slot.stamp, m->stamp)))
            m = &slot;
    }
    // Phase 0 comes before the slot's picture and phase 1 after it, so tile copies can be placed
    // on either side of it.
    pica_vk_lay_tile_copies(t, fresh, m, 0);
    if (!m)
        return;
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    // Rows beyond the shorter of the two pictures are not copied.
    uint32_t n = std::min(m->held_height, t->height);
    pica_vk_pass_begin();
    pica_vk_memory_barrier(st.b, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The first rows in memory sit at the bottom of an image, so both pictures are aligned at
    // their lower edge. A slot 256 high, a target 240 high and 240 shared rows at factor 2 give a
    // source y of 32 and a destination y of 0.
    region.srcOffset = {0, static_cast<int32_t>((m->height - n) * f), 0};
    region.dstOffset = {0, static_cast<int32_t>((t->height - n) * f), 0};
    region.extent = {m->held_width * f, n * f, 1};
    vkCmdCopyImage(st.b, m->image.image, VK_IMAGE_LAYOUT_GENERAL, t->image.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                   &region);
    pica_vk_memory_barrier(st.b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                               VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                               VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
    // Remembered so that the same pending copy is not taken a second time over later content of T;
    // a new upload lifts that.
    t->alias_stamp = m->stamp;
    t->content_version = ++c.change_stamp;
    if (f > 1 && !g_targets.alias_line) {
        g_targets.alias_line = 1;
        std::fprintf(stderr,
                     "pica_vk: the target %08x %ux%u takes the game's copy of a picture at the internal resolution "
                     "(%ux%u of it)\n",
                     t->address, t->width, t->height, m->held_width, n);
    }
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: target %08x %ux%u: memory rows 0..%u from the copy at the internal resolution (%s)\n",
                     t->address, t->width, t->height, n - 1, m->pending ? "not written back" : "as written back");
    pica_vk_lay_tile_copies(t, fresh, m, 1);
}

} // namespace

// Without depth blits, factor 1 gives 960000 + 8388608 = 9348608 bytes and factor 2 gives 3840000
// + 8388608 = 12228608.
uint64_t pica_vk_download_ring_size(int factor, int depth_blits) {
    if (depth_blits)
        return kRingBase;
    return uint64_t(factor) * uint64_t(factor) * kRingPerFactorSquared + kRingBase;
}

// May differ from pica_vk_resolution_factor() while a batch is open, because the change waits for
// the next batch.
int pica_vk_current_factor() { return current_factor(); }

// The register counts units of 8 bytes. Each unsigned subtraction wraps for addresses below its
// window, so one comparison checks both ends. Register 0x03000000 becomes 0x18000000 and then
// 0x1F000000; 0x04000000 becomes 0x20000000 and then 0x14000000. Anything outside both windows
// gives 0.
uint32_t pica_vk_target_address(uint32_t reg) {
    uint32_t p = (reg * 8) & 0x7FFFFFF8;
    if (p - 0x18000000u < 0x600000u)
        return p + 0x07000000;
    if (p - 0x20000000u < 0x8000000u)
        return p - 0x0C000000;
    return 0;
}

// Turns the registers into two surface records and stamps them as bound. The colour target is then
// prepared, while depth waits unless the eager switch is set or it was cut as a window. Failure
// after the colour lookup leaves both cached pointers null.
int pica_vk_bind_targets() {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    if (!st.started)
        return -1;
    const uint32_t *r = g_pica.regs;
    uint32_t color = pica_vk_target_address(r[0x11D]), depth = pica_vk_target_address(r[0x11C]);
    // The width is stored as it is and the height less one: 0x18F0F0 gives 0xF0 = 240 wide and
    // 0x18F + 1 = 400 high.
    uint32_t width = r[0x11E] & 0x7FF, height = ((r[0x11E] >> 12) & 0x3FF) + 1;
    uint32_t depth_format = r[0x116] & 3, color_format = (r[0x117] >> 16) & 7;
    if (color_format > 4)
        color_format = 0;
    if (!color || !width)
        return -1;
    // Within an open batch an unchanged pair returns early, without new stamps or another
    // preparation. Depth has to match in address and format, or be absent on both sides.
    if (st.open) {
        PicaVkSurface *ct = c.color, *dt = c.depth;
        if (ct && ct->address == color && ct->width == width && ct->height == height && ct->format == color_format &&
            (depth ? dt && dt->address == depth && dt->format == depth_format : !dt))
            return 0;
    } else {
        // The resolution can change here because no batch is open that could still use the dropped
        // surfaces or old rings.
        int wanted = pica_vk_resolution_factor();
        if (wanted != current_factor())
            change_resolution(st, wanted);
        pica_vk_batch_begin();
    }
    c.color = pica_vk_surface_get(color, width, height, color_format, 0);
    c.depth = nullptr;
    if (!c.color)
        return -1;
    if (!depth) {
        c.color->bound_sequence = st.sequence;
        c.color->bind_stamp = ++c.bind_stamp;
    } else {
        PicaVkSurface *d = nullptr;
        // A window is tried first, so that depth drawn through the larger surface is seen; the
        // ordinary lookup covers the case of no container.
        if (!env_switch_set(s_no_depth_window))
            d = pica_vk_depth_window(depth, width, height, depth_format);
        if (!d)
            d = pica_vk_surface_get(depth, width, height, depth_format, 1);
        // The depth lookup may have evicted the colour record.
        if (!d || c.color->address != color || c.color->kind) {
            c.color = c.depth = nullptr;
            return -1;
        }
        c.depth = d;
        c.color->bound_sequence = d->bound_sequence = st.sequence;
        // Depth is stamped after colour: from 10, colour gets 11, depth gets 12, and the counter
        // ends at 12.
        c.color->bind_stamp = c.bind_stamp + 1;
        d->bind_stamp = c.bind_stamp + 2;
        c.bind_stamp += 2;
    }
    pica_vk_target_prepare(c.color);
    if (c.depth && env_switch_set(s_depth_eager))
        pica_vk_target_prepare(c.depth);
    return 0;
}

// Runs its work once per value of st.submitted. Newer contents of other surfaces are settled
// first, by absorb or writeback, because the writeback can change the memory that is hashed next.
// The hash then decides between keeping the image and uploading it again.
void pica_vk_target_prepare(PicaVkSurface *t) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    if (!t || t->prepared_at == st.submitted)
        return;
    t->prepared_at = st.submitted;
    trace_reason(*t);
    uint32_t begin, end;
    range_of(*t, &begin, &end);
    if (!absorb(st, t))
        pica_vk_surfaces_writeback_range(begin, end, t);
    c.reason_text[0] = 0;
    int fresh = 0;
    uint64_t bytes = pica_vk_surface_bytes(*t);
    // Matching memory means the image is still current, apart from a fill not yet carried out.
    if (t->synced && pica_vk_hash_range(t->address, bytes) == t->hash) {
        if (t->clear_pending) {
            pica_vk_pass_begin();
            clear_image(st, t);
            t->content_version = ++c.change_stamp;
            if (!t->kind)
                pica_vk_lay_tile_copies(t, 1, nullptr, 0);
            return;
        }
    } else {
        int result;
        // With its own download pending and partly overtaken, neither T's image nor guest memory
        // is complete. Depth lands the download and uploads everything. Colour first tries upload
        // mode 1, and on -2 falls back to the same landing and full upload.
        if (!t->download_pending || !t->overtaken_any) {
            result = pica_vk_surface_upload(t, 0);
        } else if (t->kind) {
            pica_vk_land_download(t);
            result = pica_vk_surface_upload(t, 0);
        } else {
            result = pica_vk_surface_upload(t, 1);
            if (result == -2) {
                if (t->download_pending && t->overtaken_any)
                    pica_vk_land_download(t);
                result = pica_vk_surface_upload(t, 0);
            }
        }
        // The content from memory replaces a fill that was still waiting, so that fill must not be
        // carried out later.
        t->clear_pending = 0;
        fresh = result == 0;
        t->content_version = ++c.change_stamp;
    }
    take_alias(st, t, fresh);
}

// Both sides store tiles in memory order, row after row, but with different row lengths. Each tile
// row of the window is therefore split wherever it crosses the end of a container row. A width
// below one tile on either side gives an empty list.
std::vector<VkImageCopy> pica_vk_window_regions(uint32_t first, uint32_t width, uint32_t height, uint32_t cw,
                                                uint32_t ch, uint32_t f, VkImageAspectFlags aspect) {
    std::vector<VkImageCopy> out;
    uint32_t row_tiles = width / 8, container_row = cw / 8;
    if (!row_tiles || !container_row)
        return out;
    for (uint32_t k = 0; k < height / 8; ++k) {
        uint32_t tile = first + k * row_tiles, left = row_tiles, column = 0;
        while (left) {
            uint32_t row = tile / container_row, col = tile % container_row;
            // Example: a container 240 wide has 30 tiles a row. A window row of 16 tiles starting
            // at tile 20 becomes 10 tiles from column 20 and 6 from column 0 of the next row.
            uint32_t n = std::min(left, container_row - col);
            if (8 * (row + 1) > ch)
                return out; // past the container: nothing there to copy
            VkImageCopy region{};
            region.srcSubresource = {aspect, 0, 0, 1};
            region.dstSubresource = {aspect, 0, 0, 1};
            // The y axis is flipped against memory order: in a container 400 high at factor 1,
            // tile row 0 lies at y 392 and row 1 at 384.
            region.srcOffset = {static_cast<int32_t>(8 * f * col), static_cast<int32_t>(f * (ch - 8 * row - 8)), 0};
            region.dstOffset = {static_cast<int32_t>(8 * f * column), static_cast<int32_t>(f * (height - 8 - 8 * k)),
                                0};
            region.extent = {8 * f * n, 8 * f, 1};
            out.push_back(region);
            tile += n;
            column += n;
            left -= n;
        }
    }
    return out;
}

// Gives a depth surface of the size asked for, filled with the container's tiles. Null sends
// pica_vk_bind_targets to the ordinary lookup.
PicaVkSurface *pica_vk_depth_window(uint32_t address, uint32_t width, uint32_t height, uint32_t format) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    if (width % 8 || height % 8 || !width || !height)
        return nullptr;
    // Checked before any record is made, so that a request without a container does not use one
    // up.
    if (!find_container(address, width, height, format))
        return nullptr;
    PicaVkSurface *w = nullptr;
    // A window image of the same size and format is reused whatever its address, since its
    // contents are copied anew below.
    for (uint32_t i = 0; i < c.count && !w; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.window && s.kind && s.width == width && s.height == height && s.format == format && s.image.image)
            w = &s;
    }
    if (!w) {
        w = pica_vk_surface_get(address, width, height, format, 1);
        if (!w)
            return nullptr;
        w->window = 1;
    }
    // Making the record may have evicted the container.
    PicaVkSurface *container = find_container(address, width, height, format);
    if (!container || container == w)
        return nullptr;
    w->address = address;
    // Marked synced and prepared for this batch, so pica_vk_target_prepare does not replace the
    // cut with an upload from guest memory.
    w->synced = 1;
    w->prepared_at = st.submitted;
    w->clear_pending = 0;
    // The container's own fill or upload has to be settled before its tiles are copied out.
    pica_vk_target_prepare(container);
    pica_vk_pass_begin();
    VkCommandBuffer cmd = st.b;
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                           VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    uint32_t tile_bytes = 64 * pica_vk_pixel_bytes(format, 1);
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    std::vector<VkImageCopy> regions = pica_vk_window_regions((address - container->address) / tile_bytes, width,
                                                              height, container->width, container->height, f,
                                                              st.depth.aspect);
    // Pieces past the 64th go in further commands: left out they would
    // leave stale depth under every depth test into the window.
    for (size_t at = 0; at < regions.size(); at += kRegionsPerCopy) {
        uint32_t n = static_cast<uint32_t>(std::min(kRegionsPerCopy, regions.size() - at));
        vkCmdCopyImage(cmd, container->image.image, VK_IMAGE_LAYOUT_GENERAL, w->image.image, VK_IMAGE_LAYOUT_GENERAL,
                       n, regions.data() + at);
    }
    // Depth tests on the window must wait for the copied values.
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                           VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    return w;
}

// Also allows the one-time message again; cached surfaces and rings are not touched.
void pica_vk_targets_test_reset() { g_targets = {}; }
