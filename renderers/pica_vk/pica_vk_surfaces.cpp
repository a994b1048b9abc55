// Surfaces on the GPU: get or create with eviction, uploads from guest
// memory, and the downloads that land in guest memory on demand.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "gpu/gx.h"
#include "kernel/kernel.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "video/video_vk.h"

namespace {

// Moves pictures between guest memory and GPU images in both directions. pica_vk_surface_get
// supplies a record with its image, and an upload converts the guest's tiled pixels through
// staging into it. At a batch's end pica_vk_record_downloads copies what was drawn into host
// buffers, pica_vk_downloads_submitted marks those copies pending, and pica_vk_land_download waits
// for the fence and writes them into guest memory. Tiles the guest has rewritten meanwhile are
// marked overtaken and keep their bytes. Guest rows run bottom to top against the image's, so each
// conversion flips them.
EnvSwitch s_cpu_upscale{"TRV_VK_CPU_UPSCALE"};
EnvSwitch s_dumpsurf{"TRV_VK_DUMPSURF"};
EnvSwitch s_dumpsurf_seq{"TRV_VK_DUMPSURF_SEQ"};
EnvSwitch s_dumpsurf_from{"TRV_VK_DUMPSURF_FROM"};
uint32_t g_dumps = 0; // dumps written this run; GX worker only

// Flushes to the kernel, then to the disk, so that the rename afterwards does not publish a
// half-written picture. The file is closed even when flushing failed, and the earlier result still
// counts.
bool flush_close(FILE *f) {
    bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    return std::fclose(f) == 0 && ok;
}

// The read-back of a colour surface as a P6 picture and a P5 alpha picture.
void dump_surface(const PicaVkSurface &s, const uint8_t *readback) {
    const char *which = env_switch_text(s_dumpsurf);
    if (!which)
        return;
    // Eight hex digits and the terminator.
    char addr[9];
    std::snprintf(addr, sizeof addr, "%08x", s.address);
    // The switch text may hold several addresses, as each is looked up as a substring of eight
    // lower-case hex digits. The word "all" takes only surfaces below 0x1F000000.
    bool chosen = std::strstr(which, addr) || (std::strcmp(which, "all") == 0 && s.address < 0x1F000000);
    if (!chosen || gx_game_frames() < static_cast<uint64_t>(env_switch_int(s_dumpsurf_from, 0)))
        return;
    char name[64];
    if (env_switch_set(s_dumpsurf_seq)) {
        long long n = env_switch_int(s_dumpsurf_seq, 0);
        // Values above 1 are the limit, capped at 0x7FFFFFFF; others, such as a plain 1, give 300.
        // So 50 allows 50 dumps.
        uint32_t limit = n > 1 ? static_cast<uint32_t>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n) : 300;
        if (g_dumps >= limit)
            return;
        // The running number keeps dumps of one surface apart, for example 18000000_007_240x400.
        std::snprintf(name, sizeof name, "%s_%03u_%ux%u", addr, g_dumps, s.width, s.height);
    } else {
        // Without a sequence each dump of an address replaces the one before, and no limit
        // applies.
        std::snprintf(name, sizeof name, "%s", addr);
    }
    char rgb_tmp[112], alpha_tmp[112], rgb[96], alpha[96];
    std::snprintf(rgb, sizeof rgb, "surf_%s.ppm", name);
    std::snprintf(alpha, sizeof alpha, "surf_%s_a.pgm", name);
    std::snprintf(rgb_tmp, sizeof rgb_tmp, "%s.tmp", rgb);
    std::snprintf(alpha_tmp, sizeof alpha_tmp, "%s.tmp", alpha);
    FILE *a = std::fopen(rgb_tmp, "wb");
    // The second file is opened only if the first was, so the failure path has at most the first
    // one to close and remove.
    FILE *b = a ? std::fopen(alpha_tmp, "wb") : nullptr;
    if (!a || !b) {
        if (a) {
            std::fclose(a);
            std::remove(rgb_tmp);
        }
        return;
    }
    std::fprintf(a, "P6 %u %u 255\n", s.width, s.height);
    std::fprintf(b, "P5 %u %u 255\n", s.width, s.height);
    std::vector<uint8_t> line(3 * static_cast<size_t>(s.width)), line_a(s.width);
    // Writes the last row of the read-back first, as both picture formats store their top line
    // first. That makes guest memory row 0 the top line.
    for (uint32_t y = s.height; y-- > 0;) {
        const uint8_t *row = readback + static_cast<uint64_t>(y) * s.width * 4;
        for (uint32_t x = 0; x < s.width; ++x) {
            std::memcpy(&line[3 * x], row + 4 * x, 3);
            line_a[x] = row[4 * x + 3];
        }
        std::fwrite(line.data(), 1, line.size(), a);
        std::fwrite(line_a.data(), 1, line_a.size(), b);
    }
    bool ok = flush_close(a);
    // flush_close stands before the &&, so the second file is closed even when the first one
    // failed.
    ok = flush_close(b) && ok;
    // Counts a dump only when both pictures are in place; after a failure the same number is used
    // again.
    if (ok && rename_file(rgb_tmp, rgb) == 0 && rename_file(alpha_tmp, alpha) == 0)
        ++g_dumps;
}

// The three bits of a coordinate spread out to every second bit: x takes bits 0, 2 and 4, y takes
// 1, 3 and 5. For 3 that gives 5 in x and 10 in y, and the sum of both is the pixel's place in its
// 8x8 tile.
const uint8_t kMortonX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
const uint8_t kMortonY[8] = {0, 2, 8, 10, 32, 34, 40, 42};

// Colour targets can be drawn to, sampled and copied. The depth usage below has no sampled bit, so
// a depth image cannot be bound as a texture directly.
const VkImageUsageFlags kColourUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
const VkImageUsageFlags kDepthUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
// The 1x image is just a stop between buffer and full-size image, so transfers are all it allows.
const VkImageUsageFlags kLowUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

uint32_t factor() { return static_cast<uint32_t>(pica_vk_resolution_factor()); }

// Text for the trace of a landing. The two fixed codes come first, then whatever reason was
// written down, such as an eviction.
const char *reason_of(const PicaVkCache &c) {
    if (c.reason == 1)
        return "a GX command or the CPU";
    if (c.reason == 2)
        return "its set reused";
    return c.reason_text[0] ? c.reason_text : "a texture or target over its bytes";
}

// Asks without blocking. A fence still held by the video queue counts as unfinished without a
// question to the driver, and so does an error from the driver.
bool batch_done(const PicaVkBatch &b) {
    if (!b.in_flight)
        return true;
    if (video_queue_fence_held(b.fence))
        return false;
    return vkGetFenceStatus(pica_vk_state().device, b.fence) == VK_SUCCESS;
}

// A new image moved to GENERAL in the current A; 0 or -1 (nothing kept).
int make_image(PicaVkImage *im, uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage,
               VkImageAspectFlags aspect, VkCommandBuffer cmd) {
    // Creation can fail halfway, so the partial image is destroyed here and the caller sees all or
    // nothing. The barrier is recorded only on success, and cmd must therefore be recording.
    if (pica_vk_image_create(im, w, h, 1, format, usage, aspect) != 0) {
        pica_vk_image_destroy(im);
        return -1;
    }
    pica_vk_barrier_to_general(cmd, im->image, aspect);
    return 0;
}

VkImageAspectFlags aspect_of(const PicaVkSurface &s) {
    return s.kind ? pica_vk_state().depth.aspect : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
}

// Copies the whole image from tightly packed rows, which is what a zero row length means to
// Vulkan. A buffer copy may name only one aspect, so depth and stencil need a call each.
void copy_buffer_to_image(VkCommandBuffer cmd, VkBuffer buffer, int64_t offset, VkImage image,
                          VkImageAspectFlags aspect, uint32_t w, uint32_t h) {
    VkBufferImageCopy r{};
    r.bufferOffset = static_cast<VkDeviceSize>(offset);
    r.imageSubresource = {aspect, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cmd, buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

void copy_image_to_buffer(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect, uint32_t w, uint32_t h,
                          VkBuffer buffer, uint64_t offset) {
    VkBufferImageCopy r{};
    r.bufferOffset = offset;
    r.imageSubresource = {aspect, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &r);
}

// Scales one whole image onto another; the first corners stay at zero from the initialiser. Vulkan
// allows only the nearest filter for depth and stencil.
void blit(VkCommandBuffer cmd, VkImage from, uint32_t fw, uint32_t fh, VkImage to, uint32_t tw, uint32_t th,
          VkImageAspectFlags aspect, VkFilter filter) {
    VkImageBlit b{};
    b.srcSubresource = {aspect, 0, 0, 1};
    b.srcOffsets[1] = {static_cast<int32_t>(fw), static_cast<int32_t>(fh), 1};
    b.dstSubresource = {aspect, 0, 0, 1};
    b.dstOffsets[1] = {static_cast<int32_t>(tw), static_cast<int32_t>(th), 1};
    vkCmdBlitImage(cmd, from, VK_IMAGE_LAYOUT_GENERAL, to, VK_IMAGE_LAYOUT_GENERAL, 1, &b, filter);
}

// Without this barrier between two transfers, the second could read an image before the first has
// finished writing it.
void transfer_barrier(VkCommandBuffer cmd) {
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

// Lowest bit first: tile 10 is bit 2 of byte 1.
bool bit(const uint8_t *bitmap, uint32_t i) { return bitmap[i / 8] >> (i & 7) & 1; }

// The 4-byte upload value of one guest pixel (a depth pixel as the device
// format wants it), and its stencil byte.
uint32_t upload_value(const PicaVkSurface &s, const uint8_t *p, uint8_t *stencil) {
    *stencil = 0;
    // Colour goes through the same conversion as clear values and comes out as four bytes in R, G,
    // B, A order, as the R8G8B8A8 image stores them.
    if (!s.kind) {
        PicaVkClear c;
        pica_vk_pixel_to_clear(s.format, 0, p, &c);
        uint32_t v;
        std::memcpy(&v, c.rgba, 4);
        return v;
    }
    // The low two bits give the depth layout: 0 is 16 bits, the others have 24, and 3 carries
    // stencil in its fourth byte.
    uint32_t f = s.format & 3;
    if (f == 3)
        *stencil = p[3];
    if (pica_vk_state().depth.packed24) {
        if (f == 0) {
            uint64_t v = static_cast<uint64_t>(p[0] | p[1] << 8);
            // Scales 16 bits to 24 with rounding, so the ends match exactly: 0xFFFF becomes
            // 0xFFFFFF, and 1 becomes 256. The product needs about 40 bits, hence the 64-bit
            // value.
            return static_cast<uint32_t>((v * 0xFFFFFF + 0x7FFF) / 0xFFFF);
        }
        return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
    }
    PicaVkClear c;
    pica_vk_pixel_to_clear(f, 1, p, &c);
    uint32_t v;
    // Copies the bits of the float, not its value, because the image format stores depth as a
    // 32-bit float.
    std::memcpy(&v, &c.depth, 4);
    return v;
}

// Where a download of `size` bytes goes: the download ring, or when it is
// full a buffer of the batch's own, so that the target still reaches guest
// memory. False when neither has room.
bool reserve_download(PicaVkBatch &batch, uint64_t size, VkBuffer *buffer, uint64_t *offset, int32_t *extra) {
    PicaVkRing &ring = batch.rings[kRingDownload];
    // Rounds up to a multiple of 16, so 100 used bytes put the next download at 112.
    uint64_t at = (ring.used + 15) & ~uint64_t{15};
    if (at + size <= ring.capacity) {
        ring.used = at + size;
        *buffer = ring.buffer;
        *offset = at;
        *extra = -1;
        return true;
    }
    // Each batch has a fixed number of these buffers. Past that the caller has to leave the target
    // without a download.
    if (batch.extra_download_count >= kBigStagingMax)
        return false;
    PicaVkRing &own = batch.extra_downloads[batch.extra_download_count];
    if (pica_vk_buffer_create(&own, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0) {
        if (own.buffer)
            vkDestroyBuffer(pica_vk_state().device, own.buffer, nullptr);
        if (own.memory)
            vkFreeMemory(pica_vk_state().device, own.memory, nullptr);
        // Clears the entry without counting it, so a later try can use the same place and the
        // teardown finds no dead handles.
        own = {};
        return false;
    }
    *buffer = own.buffer;
    *offset = 0;
    *extra = static_cast<int32_t>(batch.extra_download_count++);
    return true;
}

} // namespace

// The offset in pixels: whole tile rows below, whole tiles to the left, then the place inside the
// tile. For width 240, x 10 and row 9 that is 1920 + 64 + 4 + 2 = 1990. The width has to be a
// multiple of 8 for the tile rows to line up.
uint32_t pica_vk_tiled_offset(uint32_t width, uint32_t x, uint32_t r) {
    return (r & ~7u) * width + (x & ~7u) * 8 + kMortonX[x & 7] + kMortonY[r & 7];
}

// Finds or makes a record but does not fill its image: a new one has synced at 0, and its contents
// are undefined until something is uploaded or drawn. Eviction reuses records in place, so a
// pointer kept for later may come to mean another surface.
PicaVkSurface *pica_vk_surface_get(uint32_t address, uint32_t width, uint32_t height, uint32_t format,
                                   uint32_t kind) {
    PicaVkCache &c = pica_vk_cache();
    PicaVkState &st = pica_vk_state();
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        // All five values must match; the same address with another size is a separate surface.
        // Records marked as a window are passed over.
        if (s.address == address && s.width == width && s.height == height && s.format == format &&
            s.kind == kind && !s.window)
            return &s;
    }
    PicaVkSurface probe{};
    probe.width = width;
    probe.height = height;
    probe.format = format;
    probe.kind = kind;
    // Past 2^32 lies host memory, not the guest's.
    uint64_t bytes = pica_vk_surface_bytes(probe);
    // Rejects empty sizes and ranges that do not fit whole into guest memory, before a record is
    // taken or another one is evicted.
    if (width == 0 || height == 0 || guest_range_clamp(address, bytes) != bytes)
        return nullptr;
    PicaVkSurface *s = nullptr;
    bool fresh = false;
    if (c.count < kSurfaceCount) {
        s = &c.surfaces[c.count++];
        fresh = true;
    } else {
        // The victim is the surface bound longest ago. The current targets and whatever the open
        // batch has drawn are left out, since recorded commands still need them; if that excludes
        // all 64, the result is null.
        for (PicaVkSurface &v : c.surfaces) {
            if (&v == c.color || &v == c.depth || v.draw_sequence == st.sequence)
                continue;
            if (!s || v.bound_sequence < s->bound_sequence)
                s = &v;
        }
        if (!s)
            return nullptr;
        if (pica_vk_tracing())
            std::snprintf(c.reason_text, sizeof c.reason_text, "evicted for %08x %ux%u", address, width, height);
        // Must happen before the record is cleared: the download may be the only copy of what was
        // drawn, and its pointer lives in the record. The reason text is there for the trace line
        // and is emptied again afterwards.
        pica_vk_land_download(s);
        c.reason_text[0] = 0;
        pica_vk_retire(&s->image);
        pica_vk_retire(&s->low);
    }
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->address = address;
    s->width = width;
    s->height = height;
    s->format = format;
    s->kind = kind;
    // Zero is a valid offset in the ring, so "no download recorded" needs -1. With the zero from
    // clearing, the next submission would take this surface for downloaded.
    s->ring_offset = -1;
    // The new images get their layout barriers in st.a, which has to be recording.
    pica_vk_batch_open();
    uint32_t f = factor();
    int failed = 0;
    // Colour above 1x needs a 1x image for uploads and downloads, so it is made right away. For
    // depth it waits until a blit needs it.
    if (!kind && f >= 2)
        failed = make_image(&s->low, width, height, VK_FORMAT_R8G8B8A8_UNORM, kLowUsage, VK_IMAGE_ASPECT_COLOR_BIT,
                            st.a);
    if (!failed) {
        if (kind)
            failed = make_image(&s->image, width * f, height * f, st.depth.format, kDepthUsage, st.depth.aspect, st.a);
        else
            failed = make_image(&s->image, width * f, height * f, VK_FORMAT_R8G8B8A8_UNORM, kColourUsage,
                                VK_IMAGE_ASPECT_COLOR_BIT, st.a);
    }
    if (failed) {
        // No record without its image: a caller would draw into nothing.
        pica_vk_retire(&s->low);
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        // A fresh record was the last one and can simply be given back. An evicted one stays in
        // the count as an empty entry, because moving others into its place would break pointers
        // to them.
        if (fresh)
            --c.count;
        return nullptr;
    }
    return s;
}

namespace {

// With partial set, refreshes just the overtaken tiles and keeps the rest of the image; otherwise
// it replaces the whole picture. A return of -2 tells the caller that the partial way is not open.
int upload_surface(PicaVkSurface *s, int partial) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    uint64_t bytes = pica_vk_surface_bytes(*s);
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: upload %s %08x %ux%u fmt%d size %x (synced %d)\n", s->kind ? "depth" : "color",
                     s->address, s->width, s->height, static_cast<int>(s->format), static_cast<unsigned>(bytes),
                     static_cast<int>(s->synced));
    uint32_t f = factor(), w = s->width, h = s->height;
    // The bitmap works in 8x8 tiles, so a partial upload needs sizes of whole tiles, and only
    // colour is handled.
    if (partial && (s->kind || w % 8 || h % 8))
        return -2;
    pica_vk_batch_open();
    // The runs of overtaken tiles, bottom tile row first.
    VkImageBlit regions[256];
    uint32_t runs = 0;
    if (partial) {
        uint32_t per_row = w / 8;
        for (uint32_t row = 0; row < h / 8; ++row) {
            // Tile row 0 in memory is the bottom of the image: at height 240 it covers y 232 to
            // 240.
            int32_t y0 = static_cast<int32_t>(h - 8 * row - 8);
            for (uint32_t j = 0; j < per_row;) {
                if (!bit(s->overtaken, row * per_row + j)) {
                    ++j;
                    continue;
                }
                uint32_t end = j;
                while (end < per_row && bit(s->overtaken, row * per_row + end))
                    ++end;
                // Whole rows stacked on each other make one region.
                VkImageBlit *prev = runs ? &regions[runs - 1] : nullptr;
                // The next tile row lies directly above the previous one in the image, so a full
                // row extends the region upwards. At height 240, rows 0 and 1 become one region
                // from y 224 to 240.
                if (j == 0 && end == per_row && prev && prev->srcOffsets[0].x == 0 &&
                    prev->srcOffsets[1].x == static_cast<int32_t>(w) && prev->srcOffsets[0].y == y0 + 8) {
                    prev->srcOffsets[0].y -= 8;
                    prev->dstOffsets[0].y -= static_cast<int32_t>(8 * f);
                } else {
                    // A pattern too scattered for the array is given up here, before pixels are
                    // staged or a copy is recorded.
                    if (runs == 256)
                        return -2;
                    VkImageBlit &b = regions[runs++];
                    b = {};
                    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                    b.srcOffsets[0] = {static_cast<int32_t>(8 * j), y0, 0};
                    b.srcOffsets[1] = {static_cast<int32_t>(8 * end), y0 + 8, 1};
                    b.dstOffsets[0] = {static_cast<int32_t>(8 * j * f), static_cast<int32_t>(y0 * f), 0};
                    b.dstOffsets[1] = {static_cast<int32_t>(8 * end * f), static_cast<int32_t>((y0 + 8) * f), 1};
                }
                j = end;
            }
        }
        if (!s->low.image &&
            make_image(&s->low, w, h, VK_FORMAT_R8G8B8A8_UNORM, kLowUsage, VK_IMAGE_ASPECT_COLOR_BIT, st.a) != 0)
            return -2;
    }
    // Chooses between two routes: 1x pixels into the low image and a blit up on the GPU, or pixels
    // repeated on the CPU straight into the full image. A partial upload needs the first, as its
    // blit is what limits the change to the marked tiles.
    bool gpu = partial != 0;
    if (!partial && f >= 2 && !env_switch_set(s_cpu_upscale)) {
        if (!s->kind)
            gpu = s->low.image != VK_NULL_HANDLE;
        else if (st.depth.blits)
            gpu = s->low.image || make_image(&s->low, w, h, st.depth.format, kLowUsage, st.depth.aspect, st.a) == 0;
    }
    // At factor 3 a 240x400 target takes 384,000 bytes of staging by the GPU route and 3,456,000
    // by the CPU route.
    uint32_t scale = gpu ? 1 : f;
    uint64_t sw = static_cast<uint64_t>(w) * scale, sh = static_cast<uint64_t>(h) * scale;
    VkBuffer buffer = VK_NULL_HANDLE, stencil_buffer = VK_NULL_HANDLE;
    int64_t offset = -1, stencil_offset = -1;
    uint8_t *staging = pica_vk_staging_alloc(4 * sw * sh, &buffer, &offset);
    if (!staging)
        return -1;
    uint8_t *stencil = nullptr;
    // Stencil gets a plane of its own, one byte per pixel, because a buffer copy can write only
    // one aspect.
    if (s->kind && st.depth.stencil) {
        stencil = pica_vk_staging_alloc(sw * sh, &stencil_buffer, &stencil_offset);
        if (!stencil)
            return -1;
    }
    uint32_t bpp = pica_vk_pixel_bytes(s->format, s->kind);
    const uint8_t *guest = guest_base + s->address;
    // The whole picture is converted even for a partial upload; the unmarked tiles reach the low
    // image but are not blitted onwards.
    for (uint32_t r = 0; r < h; ++r) {
        // Flips the rows: at height 240 and scale 2, memory row 0 starts at image row 478.
        uint64_t y = static_cast<uint64_t>(h - 1 - r) * scale;
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t sb;
            uint32_t v = upload_value(*s, guest + static_cast<uint64_t>(pica_vk_tiled_offset(w, x, r)) * bpp, &sb);
            // Repeats the pixel over a square of scale by scale, which matches what the nearest
            // blit makes on the other route.
            for (uint32_t dy = 0; dy < scale; ++dy)
                for (uint32_t dx = 0; dx < scale; ++dx) {
                    uint64_t at = (y + dy) * sw + static_cast<uint64_t>(x) * scale + dx;
                    std::memcpy(staging + 4 * at, &v, 4);
                    if (stencil)
                        stencil[at] = sb;
                }
        }
    }
    VkImage into = gpu ? s->low.image : s->image.image;
    const VkImageAspectFlags depth_only = VK_IMAGE_ASPECT_DEPTH_BIT, colour_only = VK_IMAGE_ASPECT_COLOR_BIT;
    copy_buffer_to_image(st.a, buffer, offset, into, s->kind ? depth_only : colour_only,
                         static_cast<uint32_t>(sw), static_cast<uint32_t>(sh));
    if (stencil)
        copy_buffer_to_image(st.a, stencil_buffer, stencil_offset, into, VK_IMAGE_ASPECT_STENCIL_BIT,
                             static_cast<uint32_t>(sw), static_cast<uint32_t>(sh));
    if (gpu) {
        // The blit reads the low image that the copies just wrote, so it has to wait for them.
        transfer_barrier(st.a);
        if (partial) {
            vkCmdBlitImage(st.a, s->low.image, VK_IMAGE_LAYOUT_GENERAL, s->image.image, VK_IMAGE_LAYOUT_GENERAL,
                           runs, regions, VK_FILTER_NEAREST);
            if (pica_vk_tracing())
                std::fprintf(stderr,
                             "vk: target %08x %ux%u: %u runs of tiles from guest memory, the rest of its image kept "
                             "(its download not landed)\n",
                             s->address, w, h, runs);
        } else {
            blit(st.a, s->low.image, w, h, s->image.image, w * f, h * f, aspect_of(*s), VK_FILTER_NEAREST);
        }
    }
    // Remembers the guest bytes that the image now stands for, so a later comparison can tell
    // whether they have changed.
    s->hash = pica_vk_hash_range(s->address, pica_vk_surface_bytes(*s));
    s->synced = 1;
    ++c.change_stamp;
    g_vk_render_stats.target_uploads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

} // namespace

// Only an upload that went through is timed; a refused one leaves no note in the batch's
// statistics.
int pica_vk_surface_upload(PicaVkSurface *s, int partial) {
    int64_t start = mono_now_ns();
    int result = upload_surface(s, partial);
    if (result == 0)
        pica_vk_batch_note(kWorkTargetUpload, mono_now_ns() - start);
    return result;
}

void pica_vk_surface_store(PicaVkSurface *s, const uint8_t *readback, uint8_t *dst, const uint8_t *skip) {
    PicaVkState &st = pica_vk_state();
    uint32_t w = s->width, h = s->height, bpp = pica_vk_pixel_bytes(s->format, s->kind);
    // Colour comes back at 1x. Depth may come at the factor it was recorded with, and a factor of
    // 0, from a record not yet downloaded, counts as 1.
    uint32_t m = s->kind ? (s->download_factor ? s->download_factor : 1) : 1;
    // Samples in the depth plane. The stencil bytes follow it in the buffer, starting at 4 *
    // plane.
    uint64_t plane = static_cast<uint64_t>(w) * m * h * m;
    if (!s->kind)
        dump_surface(*s, readback);
    for (uint32_t y = 0; y < h; ++y) {
        uint32_t r = h - 1 - y;
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t px = pica_vk_tiled_offset(w, x, r);
            // A tile has 64 pixels in the tiled order, so px / 64 is its bit. Offset 1990 belongs
            // to tile 31.
            if (skip && bit(skip, px / 64))
                continue;
            uint8_t *out = dst + static_cast<uint64_t>(px) * bpp;
            if (s->kind) {
                // Takes the first sample of each m by m block. With m 2 and width 240, pixel (3,
                // 1) reads sample 960 + 6 = 966.
                uint64_t at = static_cast<uint64_t>(y) * m * w * m + static_cast<uint64_t>(x) * m;
                uint32_t raw;
                std::memcpy(&raw, readback + 4 * at, 4);
                uint32_t f = s->format & 3, v;
                if (st.depth.packed24) {
                    // The upper 8 bits of a copied 24-bit depth value are undefined in Vulkan. For
                    // 16-bit targets the value is then scaled down with rounding, so the 256 made
                    // from 1 on upload returns as 1.
                    v = raw & 0xFFFFFF;
                    if (f == 0)
                        v = (v * 0xFFFFull + 0x7FFFFF) / 0xFFFFFF;
                } else {
                    float d;
                    std::memcpy(&d, &raw, 4);
                    double c = d < 0 ? 0.0 : d > 1 ? 1.0 : d;
                    // Computed in double because a float has too few bits to hold 16777215 plus
                    // the rounding half.
                    v = static_cast<uint32_t>(c * (f == 0 ? 65535.0 : 16777215.0) + 0.5);
                }
                out[0] = static_cast<uint8_t>(v);
                out[1] = static_cast<uint8_t>(v >> 8);
                if (f != 0)
                    out[2] = static_cast<uint8_t>(v >> 16);
                // Format 3 keeps a fourth byte for stencil; a device format without stencil writes
                // 0 there.
                if (f == 3)
                    out[3] = st.depth.stencil ? readback[4 * plane + at] : 0;
                continue;
            }
            const uint8_t *p = readback + (static_cast<uint64_t>(y) * w + x) * 4;
            uint8_t R = p[0], G = p[1], B = p[2], A = p[3];
            uint16_t v16;
            switch (s->format) {
            case 0:
                // The guest holds the 32-bit pixel as a little-endian word with red at the top, so
                // alpha comes first in memory.
                out[0] = A, out[1] = B, out[2] = G, out[3] = R;
                continue;
            case 1:
                out[0] = B, out[1] = G, out[2] = R;
                continue;
            case 2:
                // Five bits for each colour and one for alpha, which is set from 128 up. Opaque
                // red becomes 0xF801.
                v16 = static_cast<uint16_t>((R >> 3) << 11 | (G >> 3) << 6 | (B >> 3) << 1 | (A > 127 ? 1 : 0));
                break;
            case 3:
                v16 = static_cast<uint16_t>((R >> 3) << 11 | (G >> 2) << 5 | (B >> 3));
                break;
            default:
                // Format numbers above 4 are stored in the same four bytes as format 0.
                if (s->format > 4) {
                    out[0] = A, out[1] = B, out[2] = G, out[3] = R;
                    continue;
                }
                // The top four bits of each channel: FF, 80, 40, 10 become 0xF841.
                v16 = static_cast<uint16_t>((R >> 4) << 12 | (G >> 4) << 8 | (B >> 4) << 4 | (A >> 4));
                break;
            }
            out[0] = static_cast<uint8_t>(v16);
            out[1] = static_cast<uint8_t>(v16 >> 8);
        }
    }
    // Hashed after the writing, from guest memory at the surface's address. A hash taken earlier
    // would make this write look like a change by the guest.
    s->hash = pica_vk_hash_range(s->address, pica_vk_surface_bytes(*s));
    s->synced = 1;
}

// Turns a pending download into guest bytes, and returns at once when there is none. The steps are
// fixed: wait for the batch, store the pixels, then forget the overtaken marks that the store has
// used.
void pica_vk_land_download(PicaVkSurface *s) {
    if (!s->download_pending)
        return;
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    PicaVkBatch &batch = st.batches[s->download_batch];
    bool waiting = !batch_done(batch);
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: target %08x %ux%u fmt%d%s: its download lands now%s (%s)\n", s->address, s->width,
                     s->height, static_cast<int>(s->format), s->kind ? " depth" : "",
                     waiting ? ", waiting for the GPU" : "", reason_of(c));
    int64_t t0 = pica_vk_stats_now();
    // The mapped buffer holds the picture only once the batch's fence has signalled; reading it
    // sooner would store old or partial data.
    if (batch.in_flight) {
        const char *prev = activity_set(1, "waiting for the GPU to finish an earlier batch (its set reused)");
        pica_vk_wait_fence(batch.fence);
        activity_set(1, prev);
        // t0 is 0 when statistics are off. The range test keeps the reason within the array of
        // wait times.
        if (t0 && c.reason >= 0 && c.reason < 4)
            g_pica_vk_gx_times.wait_ns[c.reason].fetch_add(pica_vk_stats_now() - t0, std::memory_order_relaxed);
    }
    s->download_pending = 0;
    // Overtaken tiles keep the guest's newer bytes.
    pica_vk_surface_store(s, s->download, guest_base + s->address, s->overtaken_any ? s->overtaken : nullptr);
    // Cleared only after the store has read it, so later guest writes start from an empty map.
    std::memset(s->overtaken, 0, sizeof s->overtaken);
    s->overtaken_any = 0;
    if (t0)
        g_pica_vk_gx_times.writeback_ns.fetch_add(pica_vk_stats_now() - t0, std::memory_order_relaxed);
}

// A pending download points into its batch's own buffers, so it has to land before they are filled
// again.
void pica_vk_land_batch(int batch) {
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && (batch < 0 || s.download_batch == static_cast<uint32_t>(batch)))
            pica_vk_land_download(&s);
    }
}

// Records into st.b a copy of each surface drawn in the current sequence. What fails to get room
// is reported and skipped, and guest memory then keeps its old bytes for that target.
void pica_vk_record_downloads() {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    PicaVkBatch &batch = st.batches[st.current];
    uint32_t f = factor();
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        // Reset for every surface, including the ones skipped below, so that a submission marks
        // only what was recorded this time.
        s.ring_offset = -1;
        if (s.draw_sequence != st.sequence || !s.image.image)
            continue;
        VkBuffer buffer = VK_NULL_HANDLE;
        uint64_t at = 0;
        if (s.kind) {
            // Depth is brought back only when the game has read it, which spares the copy for
            // targets that are used just for drawing.
            if (!s.read_by_game || s.window)
                continue;
            uint32_t m = f;
            // Shrinks depth to 1x on the GPU if it can be blitted. If not, or if the low image
            // cannot be made, m stays at the full factor and the store picks out samples later.
            if (m >= 2 && st.depth.blits &&
                (s.low.image || make_image(&s.low, s.width, s.height, st.depth.format, kLowUsage, st.depth.aspect,
                                           st.b) == 0)) {
                blit(st.b, s.image.image, s.width * m, s.height * m, s.low.image, s.width, s.height, st.depth.aspect,
                     VK_FILTER_NEAREST);
                transfer_barrier(st.b);
                m = 1;
            }
            uint64_t p = static_cast<uint64_t>(s.width) * m * s.height * m;
            // Four bytes of depth and one of stencil for each sample: 240x400 at 1x is 96,000
            // samples and 480,000 bytes. The stencil part is reserved even for formats without it.
            if (!reserve_download(batch, 5 * p, &buffer, &at, &s.extra_download)) {
                std::fprintf(stderr, "pica_vk: download ring full, depth %08x not written back\n", s.address);
                continue;
            }
            s.ring_offset = static_cast<int64_t>(at);
            s.download_factor = m;
            // m is 1 with a factor of 2 or more only if the blit above was done, so just then the
            // low image holds the picture.
            VkImage from = m == 1 && f >= 2 ? s.low.image : s.image.image;
            copy_image_to_buffer(st.b, from, VK_IMAGE_ASPECT_DEPTH_BIT, s.width * m, s.height * m, buffer, at);
            if (st.depth.stencil)
                copy_image_to_buffer(st.b, from, VK_IMAGE_ASPECT_STENCIL_BIT, s.width * m, s.height * m, buffer,
                                     at + 4 * p);
            continue;
        }
        // Colour comes back at 1x through the low image; without one the
        // copy would take the picture's top-left corner.
        if (f > 1 && !s.low.image &&
            make_image(&s.low, s.width, s.height, VK_FORMAT_R8G8B8A8_UNORM, kLowUsage, VK_IMAGE_ASPECT_COLOR_BIT,
                       st.b) != 0) {
            std::fprintf(stderr, "pica_vk: target %08x %ux%u not written back (no 1x image)\n", s.address, s.width,
                         s.height);
            continue;
        }
        if (!reserve_download(batch, 4ull * s.width * s.height, &buffer, &at, &s.extra_download)) {
            std::fprintf(stderr, "pica_vk: download ring full, target %08x not written back\n", s.address);
            continue;
        }
        VkImage from = s.image.image;
        if (f > 1) {
            // Linear filtering blends neighbouring samples, so at factor 2 each guest pixel is the
            // average of its four. Depth has to use nearest.
            blit(st.b, s.image.image, s.width * f, s.height * f, s.low.image, s.width, s.height,
                 VK_IMAGE_ASPECT_COLOR_BIT, VK_FILTER_LINEAR);
            transfer_barrier(st.b);
            from = s.low.image;
        }
        s.ring_offset = static_cast<int64_t>(at);
        s.download_factor = 1;
        copy_image_to_buffer(st.b, from, VK_IMAGE_ASPECT_COLOR_BIT, s.width, s.height, buffer, at);
    }
}

// Runs after the submission, once it is known whether the GPU will execute the copies. If it
// failed, the recorded offsets are dropped, since landing them would write old buffer contents
// into guest memory.
void pica_vk_downloads_submitted(int ok, int batch) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    const PicaVkBatch &b = st.batches[batch];
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.ring_offset < 0)
            continue;
        if (!ok) {
            s.ring_offset = -1;
            continue;
        }
        s.download_pending = 1;
        // A negative index means the shared ring; otherwise the download has a buffer of its own
        // in the batch.
        const PicaVkRing &into = s.extra_download < 0 ? b.rings[kRingDownload] : b.extra_downloads[s.extra_download];
        s.download = into.mapped + s.ring_offset;
        s.download_batch = static_cast<uint32_t>(batch);
        // The new download supersedes what the guest overtook before.
        std::memset(s.overtaken, 0, sizeof s.overtaken);
        s.overtaken_any = 0;
        // The comparison with pending copies below is made for colour surfaces only.
        if (s.kind)
            continue;
        uint64_t size = pica_vk_surface_bytes(s);
        for (PicaVkCopySlot &slot : c.slots) {
            // Skips slots that have nothing waiting or do not overlap. Both ranges exclude their
            // end, and the sums are 64-bit so that a range near the top of the address space does
            // not wrap.
            if (!slot.live || !slot.pending || slot.address >= s.address + size ||
                s.address >= static_cast<uint64_t>(slot.address) + slot.size)
                continue;
            // Whichever is newer keeps the shared bytes. If the copy is not newer than the last
            // draw, its part under the surface is marked overtaken; if it is, the surface's tiles
            // are marked instead.
            if (!pica_vk_newer(slot.stamp, s.draw_stamp)) {
                pica_vk_copy_overtake(&slot, s.address, static_cast<uint32_t>(s.address + size));
            } else if (slot.format == 0 && slot.held_width && slot.held_height && slot.held_width % 8 == 0 &&
                       slot.held_height % 8 == 0 && slot.held_width <= slot.width) {
                // One step per tile row. A row of 8 lines at 4 bytes takes width * 32 bytes: a
                // slot 256 wide that holds 240 advances by 8192 bytes and marks 7680, leaving the
                // gap to the surface.
                for (uint32_t k = 0; k < slot.held_height / 8; ++k) {
                    uint64_t from = slot.address + static_cast<uint64_t>(k) * slot.width * 32;
                    uint64_t to = from + static_cast<uint64_t>(slot.held_width) * 32;
                    // Ranges past the end of guest space are left out, as their offsets would be
                    // cut off in 32 bits.
                    if (to <= kGuestSpaceBytes)
                        pica_vk_surface_overtake(&s, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
                }
            }
        }
    }
}

void pica_vk_test_reset_dumps() { g_dumps = 0; }
// Lets a test start close to the dump limit without writing that many files.
void pica_vk_test_set_dumps(uint32_t count) { g_dumps = count; }
