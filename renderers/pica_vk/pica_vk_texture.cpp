// The Vulkan draw's texture cache: entries found by address, size, format
// and levels, checked against the guest bytes once per submitted list, and
// texture-pack replacements with their levels blitted on the GPU.
#include "renderers/pica_vk/pica_vk_texture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_texture.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/text_number.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk_testing.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_targets.h"
#include "textures/icons/icons_patch.h"
#include "textures/texpack.h"

namespace {

// The real texture-pack functions. Pack calls go through the pointer below, so
// pica_vk_test_set_pack_fns can put another table in their place, and a null there brings this one
// back.
const PicaVkPackFns kRealPackFns = {texpack_active,  texpack_lookup,     texpack_query,          texpack_touch,
                                    texpack_set_callbacks, texpack_queue_dump, texpack_dump_generation};
std::atomic<const PicaVkPackFns *> g_pack_fns{&kRealPackFns};

const PicaVkPackFns &pack_fns() { return *g_pack_fns.load(std::memory_order_relaxed); }

EnvSwitch s_nomip{"TRV_VK_NOMIP"};
EnvSwitch s_pack_trace{"TRV_TEXPACK_TRACE"};
EnvSwitch s_dumptex{"TRV_VK_DUMPTEX"};
EnvSwitch s_texdbg{"TRV_VK_TEXDBG"};
EnvSwitch s_texdbg_after{"TRV_VK_TEXDBG_AFTER"};
EnvSwitch s_tex_trace{"TRV_TEX_TRACE"};

// Null means the real icon functions. The three wrappers below test each hook as well, so a test
// may fill in one and leave the others null. Their acquire loads pair with the release store in
// pica_vk_test_set_icon_hooks, so a reader that sees the pointer also sees the table behind it.
std::atomic<const PicaVkIconHooks *> g_icon_hooks{nullptr};

int32_t icon_classify(const uint8_t *texels, uint32_t width, uint32_t height, uint32_t format) {
    const PicaVkIconHooks *h = g_icon_hooks.load(std::memory_order_acquire);
    return h && h->classify ? h->classify(texels, width, height, format)
                            : icons_classify_texture(texels, width, height, format);
}

void icon_patch(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height) {
    const PicaVkIconHooks *h = g_icon_hooks.load(std::memory_order_acquire);
    if (h && h->patch)
        h->patch(kind, pixels, width, height);
    else
        icons_patch_texture(kind, pixels, width, height);
}

int32_t icon_generation() {
    const PicaVkIconHooks *h = g_icon_hooks.load(std::memory_order_acquire);
    return h && h->generation ? h->generation() : icons_generation();
}

// Register numbers by texture unit 0 to 2, used as indices into g_pica.regs.
constexpr uint32_t kAddressReg[3] = {0x085, 0x095, 0x09D};
constexpr uint32_t kDimReg[3] = {0x082, 0x092, 0x09A};
constexpr uint32_t kTypeReg[3] = {0x08E, 0x096, 0x09E};
constexpr uint32_t kLevelReg[3] = {0x084, 0x094, 0x09C};
// Compared with the raw address register, before it is multiplied by 8. As an address it would be
// 0x7FF00000, which lies in neither range pica_vk_texture_params accepts, so it cannot be mistaken
// for a texture in guest memory.
constexpr uint32_t kMapPicture = 0x0FFE0000;
constexpr uint32_t kFirstEntries = 256;
constexpr uint32_t kDumpAllMax = 400;
constexpr uint32_t kDumpNamedMax = 64;
constexpr uint32_t kTexDbgLinesMax = 200;
constexpr uint32_t kTexTraceMax = 512;
constexpr uint32_t kAssemblySlots = 4;
// One 8x8 tile of four-byte texels: 64 * 4.
constexpr uint32_t kTileBytes = 256;
// An exclusive limit. A 512x512 texture has 0x40000 texels and passes; since whole tiles count 64
// texels each, that is also the largest count that does, 4096 tiles, and it fits the tile arrays
// sized from this value.
constexpr uint32_t kAssemblyTexelsMax = 0x40040;
// Transfer source too, so that a texture's levels can be read back.
constexpr VkImageUsageFlags kPackUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr VkImageUsageFlags kEntryUsage = kPackUsage;

// A texture put together tile by tile from GPU images and guest memory.
struct AssemblySlot {
    uint32_t address, width, height;
    uint32_t list, stamp; // submitted-list count and newest source stamp when assembled
    PicaVkImage image;
    // The value of assembly_use when the slot last gave its view; the oldest one is replaced when
    // no slot is free.
    uint32_t used;
};

// Plain data: GX work may still call in at exit.
struct TextureState {
    PicaVkTexEntry *entries;
    uint32_t count, capacity;
    // Open addressing over the entries' five values: entry index + 1, 0
    // empty; twice the capacity, so that it is never more than half full.
    uint32_t *index;
    uint32_t index_size;
    // Holds one decoded level on its way to staging memory. It grows to the largest size asked for
    // and is freed in pica_vk_textures_destroy.
    uint8_t *scratch;
    size_t scratch_size;
    // What the last lookup of each unit gave, read back by pica_vk_texture_replaced.
    int replaced[3];
    uint32_t extra[3];
    uint32_t dumps;
    // Bytes of the entries' own images. Pack images and assembled images are not counted here.
    uint64_t memory;
    uint32_t texdbg_lines;
    uint32_t traced_count;
    // The combinations TRV_TEX_TRACE has already printed: texture address, colour target address,
    // width, height and format.
    uint32_t traced[kTexTraceMax][5];
    // The added 1 keeps 0 free to mean "not checked", even while the submitted count is itself
    // still 0.
    uint32_t slot_checked[kCopySlotCount]; // submitted count + 1 at the last hash of each copy slot
    AssemblySlot assembly[kAssemblySlots];
    uint32_t assembly_use;
    // Working space of assembled, written anew by each call that gets as far as its tile loop;
    // nothing in it is kept between calls.
    PicaVkTileSource sources[kAssemblyTexelsMax / 64 + 1];
    uint8_t from_gpu[kAssemblyTexelsMax / 64 + 1];
};
TextureState g_tex;

// Four bytes a texel, with each side held at 1 or more. For 64x32 with 2 levels that is 8192 +
// 2048 = 10240.
uint64_t image_bytes(uint32_t width, uint32_t height, uint32_t levels) {
    uint64_t n = 0;
    for (uint32_t l = 0; l < levels; ++l)
        n += static_cast<uint64_t>(std::max(width >> l, 1u)) * std::max(height >> l, 1u) * 4;
    return n;
}

// Counts the memory only once the image exists. After a failure the parts that were made are
// destroyed, so the caller has nothing to clean up.
int make_image(PicaVkImage *image, uint32_t width, uint32_t height, uint32_t levels, VkImageUsageFlags usage) {
    if (pica_vk_image_create(image, width, height, levels, VK_FORMAT_R8G8B8A8_UNORM, usage,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_image_destroy(image);
        return -1;
    }
    g_tex.memory += image_bytes(width, height, levels);
    return 0;
}

// The size and levels must be those given to make_image, so that the same number of bytes is taken
// off again. The subtraction stops at 0 rather than wrapping round.
void retire(PicaVkImage *image, uint32_t width, uint32_t height, uint32_t levels) {
    if (image->image == VK_NULL_HANDLE)
        return;
    g_tex.memory -= std::min(g_tex.memory, image_bytes(width, height, levels));
    pica_vk_retire(image);
}

// Returns at least `size` bytes whose contents are not defined. A later, larger request may move
// the buffer, so the pointer must not be kept. When it cannot grow, the old buffer stays owned by
// the state and null is returned.
uint8_t *scratch(size_t size) {
    TextureState &t = g_tex;
    if (t.scratch_size < size) {
        void *grown = std::realloc(t.scratch, size);
        if (!grown)
            return nullptr;
        t.scratch = static_cast<uint8_t *>(grown);
        t.scratch_size = size;
    }
    return t.scratch;
}

// Mixes the five values into 64 bits and folds the upper half onto the lower, since callers keep
// only the low bits through their mask. Width and height are at most 2047 and so do not overlap in
// the packed word.
uint32_t index_hash(uint32_t address, uint32_t width, uint32_t height, uint32_t format, uint32_t levels) {
    uint64_t h = (uint64_t{address} << 32 | width << 16 | height) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t{format} << 8 | levels) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<uint32_t>(h >> 32 ^ h);
}

bool same_texture(const PicaVkTexEntry &e, const PicaVkTexParams &p) {
    return e.address == p.address && e.width == p.width && e.height == p.height && e.format == p.format &&
           e.levels == p.levels;
}

// Linear probing from the hashed place to the first empty one. The mask works because the index
// size is a power of two (512, then doubled), and the loop ends because the index is at most half
// full. The entry must not be in the index yet.
void index_put(TextureState &t, uint32_t entry) {
    const PicaVkTexEntry &e = t.entries[entry];
    uint32_t mask = t.index_size - 1;
    uint32_t at = index_hash(e.address, e.width, e.height, e.format, e.levels) & mask;
    while (t.index[at])
        at = (at + 1) & mask;
    t.index[at] = entry + 1;
}

// A search ends at the first empty place, which is why unappend has to repair the run it breaks.
// The pointer returned goes stale when append grows the array.
PicaVkTexEntry *find_entry(const PicaVkTexParams &p) {
    TextureState &t = g_tex;
    if (!t.index_size)
        return nullptr;
    uint32_t mask = t.index_size - 1;
    for (uint32_t at = index_hash(p.address, p.width, p.height, p.format, p.levels) & mask; t.index[at];
         at = (at + 1) & mask) {
        PicaVkTexEntry &e = t.entries[t.index[at] - 1];
        if (same_texture(e, p))
            return &e;
    }
    return nullptr;
}

// Adds a zeroed entry with its five values and puts it in the index; the caller must have found
// that it is not there yet. Image and hash are left for the caller to fill. Null means no memory,
// with the cache as it was.
PicaVkTexEntry *append(const PicaVkTexParams &p) {
    TextureState &t = g_tex;
    if (t.count == t.capacity) {
        uint32_t grown = t.capacity ? 2 * t.capacity : kFirstEntries;
        // The new index is allocated before the entries are moved, so a failure of either leaves
        // the old pair in use. The first growth gives 256 entries and 512 places; the 257th entry
        // makes it 512 and 1024.
        auto *index = static_cast<uint32_t *>(std::calloc(2 * static_cast<size_t>(grown), sizeof(uint32_t)));
        if (!index)
            return nullptr;
        void *moved = std::realloc(static_cast<void *>(t.entries), sizeof(PicaVkTexEntry) * grown);
        if (!moved) {
            std::free(index);
            return nullptr;
        }
        t.entries = static_cast<PicaVkTexEntry *>(moved);
        t.capacity = grown;
        std::free(t.index);
        t.index = index;
        t.index_size = 2 * grown;
        // Places depend on the mask, so the old index cannot be copied over; each entry is put in
        // anew.
        for (uint32_t i = 0; i < t.count; ++i)
            index_put(t, i);
    }
    PicaVkTexEntry *e = &t.entries[t.count++];
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    e->address = p.address;
    e->width = p.width;
    e->height = p.height;
    e->format = p.format;
    e->levels = p.levels;
    index_put(t, t.count - 1);
    return e;
}

// Takes back the entry append made last, whose image could not be made.
void unappend() {
    TextureState &t = g_tex;
    const PicaVkTexEntry &e = t.entries[t.count - 1];
    uint32_t mask = t.index_size - 1;
    uint32_t at = index_hash(e.address, e.width, e.height, e.format, e.levels) & mask;
    // The last entry is stored as its index plus 1, which is t.count until the count is lowered,
    // so comparing that number finds its place without comparing the five values.
    while (t.index[at] != t.count)
        at = (at + 1) & mask;
    // Linear probing: the rest of its run is put in again, so that a search
    // for any of them does not stop at the emptied place.
    t.index[at] = 0;
    --t.count;
    for (uint32_t next = (at + 1) & mask; t.index[next]; next = (next + 1) & mask) {
        uint32_t entry = t.index[next] - 1;
        t.index[next] = 0;
        index_put(t, entry);
    }
}

// The PAM dumps of TRV_VK_DUMPTEX, through a temporary file and a rename.
void dump_texture(const PicaVkTexEntry &e, const uint8_t *rgba) {
    // The switch holds either "all" or text containing the wanted addresses as eight lower-case
    // hex digits, which strstr looks for.
    const char *which = env_switch_text(s_dumptex);
    if (!which)
        return;
    char name[16];
    std::snprintf(name, sizeof name, "%08x", e.address);
    int all = std::strcmp(which, "all") == 0;
    if (!all && !std::strstr(which, name))
        return;
    if (g_tex.dumps >= (all ? kDumpAllMax : kDumpNamedMax))
        return;
    char path[64], temp[80];
    // The running number goes into the name, so several dumps of one address do not overwrite each
    // other.
    std::snprintf(path, sizeof path, "tex_%s_%02u.pam", name, g_tex.dumps++);
    std::snprintf(temp, sizeof temp, "%s.tmp", path);
    FILE *f = std::fopen(temp, "wb");
    if (!f) {
        std::fprintf(stderr, "pica_vk: texture dump %s failed to open\n", path);
        return;
    }
    std::fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", e.width, e.height);
    size_t row = static_cast<size_t>(e.width) * 4;
    int ok = 1;
    // Rows are written from the last to the first, so the file's top row is the last one in
    // memory.
    for (uint32_t r = e.height; r-- > 0;)
        ok &= std::fwrite(rgba + r * row, 1, row, f) == row;
    // The data is flushed and synced before the rename, so a file under the final name is a whole
    // one. After any failure the temporary file is removed.
    ok &= std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok &= std::fclose(f) == 0;
    if (!ok || std::rename(temp, path) != 0) {
        std::remove(temp);
        std::fprintf(stderr, "pica_vk: texture dump %s failed to write\n", path);
    }
}

// Generation 0 means that no dump is wanted. The entry remembers the generation it was last
// offered for, so it is queued once for each. As unchanged textures come through here too, a new
// generation also reaches those already in the cache.
void offer_dump(PicaVkTexEntry *e) {
    uint32_t generation = pack_fns().dump_generation();
    if (generation && generation != e->dump_generation) {
        pack_fns().queue_dump(guest_base + e->address, e->width, e->height, e->format, e->hash);
        e->dump_generation = generation;
    }
}

// One texture upload done: counted for the batch's slow-list line (the GX
// statistics time the whole lookup, uploads included, once).
void upload_done(int64_t start_ns) {
    int64_t ns = mono_now_ns() - start_ns;
    g_vk_render_stats.texture_uploads.fetch_add(1, std::memory_order_relaxed);
    pica_vk_batch_note(kWorkTextureUpload, ns);
}

// 0 uploaded; -1 no room (the entry is left unchecked).
int upload(PicaVkTexEntry *e) {
    int64_t start = mono_now_ns();
    PicaVkState &st = pica_vk_state();
    const uint8_t *bytes = guest_base + e->address;
    e->icon_class = icon_classify(bytes, e->width, e->height, e->format);
    e->icon_generation = icon_generation();
    if (e->pack_image.image && env_switch_set(s_pack_trace))
        std::fprintf(stderr, "texpack: %08x %ux%u fmt %u changed: its replacement dropped\n", e->address, e->width,
                     e->height, e->format);
    // The replacement was chosen for the old bytes. It is retired rather than destroyed, because
    // draws already queued may still sample it.
    if (e->pack_image.image)
        pica_vk_retire(&e->pack_image);
    e->pack_levels = 0;
    // A key of 0 means that there is no replacement. Otherwise texture_lookup makes the pack image
    // after this upload.
    e->pack = pack_fns().active() ? pack_fns().lookup(bytes, e->width, e->height, e->format, e->hash, &e->pack_pending) : 0;
    offer_dump(e);
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: tex upload %08x %ux%u fmt%u levels %u\n", e->address, e->width, e->height,
                     e->format, e->levels);
    // One staging block takes all the levels. For 64x64 with 3 levels it is 16384 + 4096 + 1024 =
    // 21504 bytes, with the levels at 0, 16384 and 20480. No level has a zero side, as
    // pica_vk_texture_params adds levels only down to sides of 8.
    uint64_t total = 0;
    for (uint32_t l = 0; l < e->levels; ++l)
        total += static_cast<uint64_t>(e->width >> l) * (e->height >> l) * 4;
    VkBuffer buffer = VK_NULL_HANDLE;
    int64_t offset = -1;
    uint8_t *staging = pica_vk_staging_alloc(total, &buffer, &offset);
    uint8_t *pixels = staging ? scratch(static_cast<size_t>(e->width) * e->height * 4) : nullptr;
    if (!pixels) {
        // A hash of 0 makes the next lookup hash and upload again, even within the same submitted
        // list.
        e->hash = 0;
        e->checked_list = 0;
        return -1;
    }
    uint32_t address = e->address;
    uint64_t at = 0;
    for (uint32_t l = 0; l < e->levels; ++l) {
        uint32_t w = e->width >> l, h = e->height >> l;
        pica_texture_decode(address, e->format, w, h, reinterpret_cast<PicaTexel *>(pixels));
        // Only the largest level is patched as an icon. The dump comes after the patch and so
        // shows the patched pixels.
        if (l == 0) {
            if (e->icon_class)
                icon_patch(e->icon_class, pixels, w, h);
            dump_texture(*e, pixels);
        }
        uint64_t n = static_cast<uint64_t>(w) * h * 4;
        std::memcpy(staging + at, pixels, n);
        VkBufferImageCopy region{};
        region.bufferOffset = static_cast<VkDeviceSize>(offset) + at;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
        region.imageExtent = {w, h, 1};
        // This only records the copy, so the staging bytes must stay as they are until the batch
        // has run.
        vkCmdCopyBufferToImage(st.a, buffer, e->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        at += n;
        // In guest memory the levels follow each other without gaps, each as long as its format
        // needs.
        address += static_cast<uint32_t>(pica_texture_bytes(e->format, w, h));
    }
    upload_done(start);
    return 0;
}

// The change to the general layout is recorded into the same command buffer as the copies, ahead
// of them; the copies name that layout.
int new_image(PicaVkTexEntry *e) {
    if (make_image(&e->image, e->width, e->height, e->levels, kEntryUsage) != 0)
        return -1;
    pica_vk_barrier_to_general(pica_vk_state().a, e->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    return 0;
}

// Makes one transfer write to a single level visible to a following transfer read. The layout
// stays general, so the old and new ones are the same.
void level_barrier(VkCommandBuffer cmd, VkImage image, uint32_t level, VkAccessFlags src, VkAccessFlags dst) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}

// Destroys the parts that exist and leaves the record itself allocated, so it also serves a record
// whose making stopped halfway.
void destroy_record_parts(VkDevice d, PackUploadRecord *r) {
    if (r->image)
        vkDestroyImage(d, r->image, nullptr);
    if (r->image_memory)
        vkFreeMemory(d, r->image_memory, nullptr);
    if (r->staging)
        vkDestroyBuffer(d, r->staging, nullptr);
    if (r->staging_memory)
        vkFreeMemory(d, r->staging_memory, nullptr);
}

// Appends to a line of at most `size` bytes.
void add(char *line, size_t size, size_t *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void add(char *line, size_t size, size_t *used, const char *fmt, ...) {
    if (*used >= size)
        return;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(line + *used, size - *used, fmt, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it wrote, so the position is held at size -
    // 1. With 2048 bytes it stops at 2047, and further calls then write just the terminator.
    if (n > 0)
        *used = std::min(size - 1, *used + static_cast<size_t>(n));
}

// The lookup lines of TRV_VK_TEXDBG and TRV_TEX_TRACE.
void texture_lines(const PicaVkTexParams &p) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    TextureState &t = g_tex;
    uint64_t end = uint64_t{p.address} + p.size;
    char line[2048];
    size_t used = 0;
    const char *dbg = env_switch_text(s_texdbg);
    uint32_t dbg_address = 0;
    // Prints when the switch's hex address is exactly this texture's, the submitted count has
    // reached TRV_VK_TEXDBG_AFTER, and fewer than 200 lines have been printed.
    if (dbg && read_hex_u32(dbg, &dbg_address) && dbg_address == p.address && t.texdbg_lines < kTexDbgLinesMax &&
        static_cast<long long>(st.submitted) >= env_switch_int(s_texdbg_after, 0)) {
        ++t.texdbg_lines;
        add(line, sizeof line, &used, "vk tex %08x %ux%u fmt %u list %u batch %u:", p.address, p.width, p.height,
            p.format, st.submitted, st.sequence);
        for (uint32_t i = 0; i < c.count; ++i) {
            const PicaVkSurface &s = c.surfaces[i];
            if (uint64_t{s.address} + pica_vk_surface_bytes(s) > p.address && s.address < end)
                add(line, sizeof line, &used, " [surf %08x %ux%u fmt %u depth %u dirty_batch %u%s]", s.address,
                    s.width, s.height, s.format, s.kind, s.draw_sequence, &s == c.color ? " current" : "");
        }
        const PicaVkSurface *cur = c.color;
        add(line, sizeof line, &used, " recording %d into %08x %ux%u", st.open, cur ? cur->address : 0,
            cur ? cur->width : 0, cur ? cur->height : 0);
        std::fprintf(stderr, "%s\n", line);
    }
    if (!env_switch_set(s_tex_trace))
        return;
    const PicaVkSurface *cur = c.color;
    // Each combination is printed once, so a texture sampled into a second target gets a second
    // line. When the table of 512 is full, new combinations are dropped without a message.
    uint32_t key[5] = {p.address, cur ? cur->address : 0, p.width, p.height, p.format};
    for (uint32_t i = 0; i < t.traced_count; ++i)
        if (std::memcmp(t.traced[i], key, sizeof key) == 0)
            return;
    if (t.traced_count >= kTexTraceMax)
        return;
    std::memcpy(t.traced[t.traced_count++], key, sizeof key);
    used = 0;
    add(line, sizeof line, &used, "textrace: into %08x %ux%u: tex %08x %ux%u fmt %u levels %u", key[1],
        cur ? cur->width : 0, cur ? cur->height : 0, p.address, p.width, p.height, p.format, p.levels);
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (uint64_t{s.address} + pica_vk_surface_bytes(s) > p.address && s.address < end)
            add(line, sizeof line, &used, " [target %08x %ux%u fmt %u depth %u dirty %u/%u]", s.address, s.width,
                s.height, s.format, s.kind, s.draw_sequence, st.sequence);
    }
    std::fprintf(stderr, "%s\n", line);
}

// A colour target drawn in the open batch over the texture's bytes decides:
// its own view, a view the tile copies give, or a submission first.
VkImageView drawn_target(const PicaVkTexParams &p, int *full, int *decided) {
    // Leaves *decided at 0 when no such target overlaps the texture. Otherwise the first one found
    // settles it: either a view is returned, or null with *full set, which asks for the batch to
    // be submitted before the texture is looked up again.
    PicaVkCache &c = pica_vk_cache();
    uint64_t end = uint64_t{p.address} + p.size;
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.kind || !pica_vk_drawn_now(s))
            continue;
        uint64_t s_end = uint64_t{s.address} + pica_vk_surface_bytes(s);
        if (s_end <= p.address || s.address >= end)
            continue;
        *decided = 1;
        // The target being drawn into now gets no view here, neither its own nor one through the
        // copies, so an overlap with it ends in *full.
        int current = &s == c.color;
        if (!current && s.address == p.address && s.width == p.width && s.height == p.height &&
            s.format == p.format) {
            // The queued draws into it come first.
            pica_vk_pass_begin();
            return s.image.view;
        }
        VkImageView view = VK_NULL_HANDLE;
        // Same start and width but perhaps another height: the texture may be a part of the target
        // or reach beyond it. The second case below is for a texture the target holds elsewhere in
        // its bytes.
        if (!current && s.address == p.address && s.width == p.width && s.format == 0 && p.format == 0 &&
            p.levels == 1)
            view = pica_vk_texture_from_target(&s, p.address, p.width, p.height);
        else if (!current && pica_vk_surface_holds_texture(&s, p.address, p.width, p.height, p.format, p.levels))
            view = pica_vk_texture_from_target(&s, p.address, p.width, p.height);
        if (!view)
            *full = 1;
        return view;
    }
    return VK_NULL_HANDLE;
}

// The picture of a GX copy held on the GPU, while its guest range still
// hashes as when it was made (checked once per submitted list).
VkImageView copy_slot_view(const PicaVkTexParams &p) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    // A slot holds a single picture, so a texture with further levels cannot use it.
    if (p.levels != 1)
        return VK_NULL_HANDLE;
    for (uint32_t i = 0; i < kCopySlotCount; ++i) {
        PicaVkCopySlot &slot = c.slots[i];
        if (!slot.live || slot.address != p.address || slot.width != p.width || slot.height != p.height ||
            slot.format != p.format || slot.overtaken_any)
            continue;
        if (g_tex.slot_checked[i] != st.submitted + 1) {
            // Marked before the hash is taken, so a slot is hashed once for each submitted count
            // however many lookups meet it. If the bytes differ, the slot is dead and later
            // searches pass it by.
            g_tex.slot_checked[i] = st.submitted + 1;
            if (pica_vk_hash_range(slot.address, slot.size) != slot.hash) {
                slot.live = 0;
                continue;
            }
        }
        if (slot.image.view)
            return slot.image.view;
    }
    return VK_NULL_HANDLE;
}

// Both ranges exclude their end, so one that stops exactly at the texture's address does not
// overlap it. The sums are 64-bit and cannot wrap near the top of the address space.
bool overlaps_texture(uint32_t address, uint64_t size, const PicaVkTexParams &p) {
    return uint64_t{address} + size > p.address && address < uint64_t{p.address} + p.size;
}

// A target whose picture is still only on the GPU: the same picture, or the
// newest one holding the texture when nothing newer lies over it.
VkImageView pending_target(const PicaVkTexParams &p) {
    PicaVkCache &c = pica_vk_cache();
    // The overtaken checks take 32-bit ends, so the end is held at 0xFFFFFFFF.
    uint32_t begin = p.address, end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{p.address} + p.size, 0xFFFFFFFFu));
    // First pass: targets with the texture's own address and width, in format 0 and with one
    // level. One that gives no view does not end the search.
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (!s.download_pending || s.kind || &s == c.color || s.address != p.address || s.width != p.width ||
            s.format != 0 || p.format != 0 || p.levels != 1 || pica_vk_surface_any_overtaken(&s, begin, end))
            continue;
        if (VkImageView view = pica_vk_texture_from_target(&s, p.address, p.width, p.height))
            return view;
    }
    // Second pass: among the targets that hold the texture anywhere in their bytes, the one with
    // the newest draw stamp is kept.
    PicaVkSurface *holder = nullptr;
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (!s.download_pending || s.kind || &s == c.color ||
            !pica_vk_surface_holds_texture(&s, p.address, p.width, p.height, p.format, p.levels) ||
            pica_vk_surface_any_overtaken(&s, begin, end))
            continue;
        if (!holder || pica_vk_newer(s.draw_stamp, holder->draw_stamp))
            holder = &s;
    }
    if (!holder)
        return VK_NULL_HANDLE;
    // A newer pending surface over the same bytes makes the holder's picture out of date, unless
    // all of its part in this range is overtaken. Kind is not tested here, so depth surfaces count
    // as well. The null sends the lookup on to the copy slots, the assembly and last the
    // write-back.
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (&s != holder && s.download_pending && overlaps_texture(s.address, pica_vk_surface_bytes(s), p) &&
            !pica_vk_surface_all_overtaken(&s, begin, end) && pica_vk_newer(s.draw_stamp, holder->draw_stamp))
            return VK_NULL_HANDLE;
    }
    for (const PicaVkCopySlot &slot : c.slots)
        if (slot.live && slot.pending && overlaps_texture(slot.address, slot.size, p) &&
            pica_vk_newer(slot.stamp, holder->draw_stamp))
            return VK_NULL_HANDLE;
    return pica_vk_texture_from_target(holder, p.address, p.width, p.height);
}

// An RGBA8 texture whose tiles lie partly on the GPU: put together there
// rather than waiting for the downloads. 0 when it is not.
VkImageView assembled(const PicaVkTexParams &p) {
    PicaVkState &st = pica_vk_state();
    TextureState &t = g_tex;
    // The copies work on whole tiles, so both sides must be multiples of 8 and the address a
    // multiple of 256. A batch must already be open; this does not open one.
    if (p.levels != 1 || p.format != 0 || p.width % 8 || p.height % 8 || p.address % kTileBytes ||
        pica_vk_no_overtake() || !st.open || uint64_t{p.width} * p.height >= kAssemblyTexelsMax)
        return VK_NULL_HANDLE;
    // A 256x128 texture has 512 tiles. `gpu` counts those with a GPU source, and `stamp` becomes
    // the newest stamp among them.
    uint32_t tiles = p.width * p.height / 64, gpu = 0, stamp = 0;
    for (uint32_t i = 0; i < tiles; ++i) {
        int r = pica_vk_find_tile_source(p.address + kTileBytes * i, &t.sources[i]);
        if (r < 0)
            return VK_NULL_HANDLE;
        t.from_gpu[i] = static_cast<uint8_t>(r);
        if (r && (!gpu || pica_vk_newer(t.sources[i].stamp, stamp)))
            stamp = t.sources[i].stamp;
        gpu += static_cast<uint32_t>(r);
    }
    // With every tile in guest memory there is nothing to put together, and the lookup goes on to
    // its usual entry.
    if (!gpu)
        return VK_NULL_HANDLE;
    AssemblySlot *slot = nullptr;
    for (AssemblySlot &a : t.assembly)
        if (a.image.image && a.address == p.address && a.width == p.width && a.height == p.height)
            slot = &a;
    // The picture is reused while no list has been submitted since and the newest GPU source is
    // the same. The list count matters because the tiles from guest memory have no stamp that
    // would show a change.
    if (slot && slot->list == st.submitted && slot->stamp == stamp) {
        slot->used = ++t.assembly_use;
        return slot->image.view;
    }
    // The texture's own slot is taken first, then an empty one, then the one used longest ago.
    if (!slot)
        for (AssemblySlot &a : t.assembly)
            if (!a.image.image) {
                slot = &a;
                break;
            }
    if (!slot) {
        slot = &t.assembly[0];
        for (AssemblySlot &a : t.assembly)
            if (pica_vk_newer(slot->used, a.used))
                slot = &a;
    }
    // Draws already queued keep the picture they sample.
    pica_vk_retire(&slot->image);
    *slot = {};
    // The image has the size of the scaled targets: a 64x64 texture at factor 2 becomes 128x128.
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    // Transfer source too, as the entries, so that it can be read back.
    if (pica_vk_image_create(&slot->image, p.width * f, p.height * f, 1, VK_FORMAT_R8G8B8A8_UNORM, kEntryUsage,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_image_destroy(&slot->image);
        *slot = {};
        return VK_NULL_HANDLE;
    }
    if (!pica_vk_copy_tiles(slot->image.image, 1, p.width, p.height, p.address, tiles, t.sources, t.from_gpu,
                            tiles - gpu, 0, p.width / 8, p.width / 8)) {
        pica_vk_retire(&slot->image);
        *slot = {};
        return VK_NULL_HANDLE;
    }
    // The slot gets its values only after the copies have succeeded. Every failure above leaves it
    // empty, so no later search can find half a picture.
    slot->address = p.address;
    slot->width = p.width;
    slot->height = p.height;
    slot->list = st.submitted;
    slot->stamp = stamp;
    slot->used = ++t.assembly_use;
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: texture %08x %ux%u assembled tile by tile on the GPU (%d of %u tiles from its images)\n",
                     p.address, p.width, p.height, static_cast<int>(gpu), tiles);
    return slot->image.view;
}

// Whether any surface or live copy slot lies over the texture's bytes:
// every GPU source of a texture, and every write-back it may need first,
// is one of them.
bool on_the_gpu(const PicaVkTexParams &p) {
    const PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i)
        if (overlaps_texture(c.surfaces[i].address, pica_vk_surface_bytes(c.surfaces[i]), p))
            return true;
    for (const PicaVkCopySlot &slot : c.slots)
        if (slot.live && overlaps_texture(slot.address, slot.size, p))
            return true;
    return false;
}

// The pack code sees the record as a plain handle; pica_vk_pack_image turns it back when the query
// hands it over.
void *upload_callback(const uint8_t *rgba, uint32_t width, uint32_t height) {
    return pica_vk_pack_upload(rgba, width, height);
}
void release_callback(void *handle) { pica_vk_pack_release(static_cast<PackUploadRecord *>(handle)); }

} // namespace

// Returns 0 with `out` filled in, or -1 with it zeroed when the address, size or format cannot be
// used.
int pica_vk_texture_params(uint32_t address_reg, uint32_t dim_reg, uint32_t type_reg, uint32_t level_reg, int nomip,
                           PicaVkTexParams *out) {
    *out = {};
    // The register counts in units of 8 bytes, and the two physical ranges are moved to where the
    // guest sees them: 0x18000000 becomes 0x1F000000, and 0x20000000 becomes 0x14000000.
    uint32_t phys = (address_reg & 0x0FFFFFFF) * 8;
    uint32_t address;
    if (phys >= 0x18000000 && phys < 0x18600000)
        address = phys + 0x07000000;
    else if (phys >= 0x20000000 && phys < 0x28000000)
        address = phys - 0x0C000000;
    else
        return -1;
    uint32_t width = (dim_reg >> 16) & 0x7FF, height = dim_reg & 0x7FF, format = type_reg & 0xF;
    if (!width || !height || format >= kPicaTexFormatCount)
        return -1;
    uint32_t levels = 1;
    if (!nomip) {
        uint32_t m = (level_reg >> 16) & 0xF;
        // Walks down from the register's last level to the deepest one with both sides at least 8.
        // For 64x32 and a register value of 4, k = 4 and 3 fail, k = 2 gives 16x8, and so there
        // are 3 levels.
        for (uint32_t k = m + 1; k-- > 1;)
            if ((width >> k) >= 8 && (height >> k) >= 8) {
                levels = k + 1;
                break;
            }
    }
    uint64_t size = 0;
    for (uint32_t l = 0; l < levels; ++l)
        size += pica_texture_bytes(format, width >> l, height >> l);
    // Past 2^32 lies host memory.
    if (guest_range_clamp(address, size) != size)
        return -1;
    *out = {address, width, height, format, levels, size};
    return 0;
}

void pica_vk_pack_levels(uint32_t width, uint32_t height, uint32_t levels, uint32_t pw, uint32_t ph,
                         uint32_t *extra, uint32_t *count) {
    // Finds how many doublings, up to 6, fit both sides of the replacement. For a 64x64 texture
    // and a 256x256 replacement it is 2, so level 2 of the replacement has the size of the guest's
    // level 0.
    uint32_t e = 0;
    while (e < 6 && pw >= (static_cast<uint64_t>(width) << (e + 1)) && ph >= (static_cast<uint64_t>(height) << (e + 1)))
        ++e;
    auto log2 = [](uint32_t v) {
        uint32_t n = 0;
        while (v >>= 1)
            ++n;
        return n;
    };
    // The guest's levels come after the extra ones, but no further than the replacement can be
    // halved on its shorter side. In the example above, with 1 guest level, this is min(3, 9) = 3.
    uint32_t n = std::min(levels + e, 1 + std::min(log2(pw), log2(ph)));
    if (levels + e < 2)
        n = 1;
    *extra = e;
    *count = n;
}

// Tries the GPU sources first, from a target drawn in this batch to a tile by tile assembly, and
// then the cache entry for guest memory. Units or registers that cannot be used give the white
// view. On a lack of room, or when a submission must come first, *full is set to 1; it is not
// cleared here, so the caller must do that.
static VkImageView texture_lookup(int unit, int *full) {
    PicaVkState &st = pica_vk_state();
    TextureState &t = g_tex;
    if (!st.started || unit < 0 || unit > 2)
        return st.white.view;
    // Cleared before any return below, so a lookup that ends early does not leave the last
    // texture's answer behind.
    t.replaced[unit] = 0;
    t.extra[unit] = 0;
    uint32_t address_reg = g_pica.regs[kAddressReg[unit]];
    if ((address_reg & 0x0FFFFFFF) == kMapPicture)
        return pica_vk_map_kept() && st.map_picture.image.view ? st.map_picture.image.view : st.white.view;
    PicaVkTexParams p;
    if (pica_vk_texture_params(address_reg, g_pica.regs[kDimReg[unit]], g_pica.regs[kTypeReg[unit]],
                               g_pica.regs[kLevelReg[unit]], env_switch_set(s_nomip) ? 1 : 0, &p) != 0)
        return st.white.view;
    texture_lines(p);
    // Most textures lie where no target or copy does: one pass over the two
    // lists spares the searches below, the tile by tile one above all.
    if (on_the_gpu(p)) {
        int decided = 0;
        VkImageView from_target = drawn_target(p, full, &decided);
        if (decided)
            return from_target;
        if (VkImageView pending = pending_target(p))
            return pending;
        if (VkImageView slot_view = copy_slot_view(p))
            return slot_view;
        if (VkImageView made = assembled(p))
            return made;
        // Guest memory must hold the newest picture before it is hashed.
        uint64_t end = static_cast<uint64_t>(p.address) + p.size;
        pica_vk_surfaces_writeback_range(p.address, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(end),
                                         nullptr);
    }
    // The uploads below record into the batch's command buffer, so it must be open first. The
    // entries also compare their last use with its sequence.
    pica_vk_batch_open();
    PicaVkTexEntry *e = find_entry(p);
    int reupload = 0;
    if (e) {
        // Bytes the guest changes are noticed after the next submission, not at every draw. A hash
        // of 0 marks an upload that failed or was dropped, and is checked at once.
        if (e->checked_list != st.submitted || e->hash == 0) {
            e->checked_list = st.submitted;
            uint64_t hash = pica_vk_hash_range(p.address, p.size);
            reupload = hash != e->hash;
            e->hash = hash;
        }
        if (!reupload) {
            int32_t generation = icon_generation();
            // The icon set has changed. A texture already patched as an icon must be decoded again
            // to take the new patch; another one of at least 64x64 is classified again, since it
            // may count as an icon now.
            if (generation != e->icon_generation) {
                e->icon_generation = generation;
                if (e->icon_class)
                    reupload = 1;
                else if (p.width >= 64 && p.height >= 64)
                    reupload = icon_classify(guest_base + p.address, p.width, p.height, p.format) != 0;
            }
        }
        if (!reupload) {
            // The pack had no final answer earlier. It is asked again with the same hash until it
            // stops reporting the answer as pending.
            if (e->pack_pending && pack_fns().active()) {
                e->pack_pending = 0;
                e->pack = pack_fns().lookup(guest_base + p.address, p.width, p.height, p.format, e->hash,
                                         &e->pack_pending);
            }
            offer_dump(e);
        } else if (!e->image.image || (e->used_batch == st.sequence && e->used_batch2 == st.sequence)) {
            // Draws already queued keep the old picture; an entry whose new
            // image could not be made earlier has none to overwrite.
            retire(&e->image, e->width, e->height, e->levels);
            if (new_image(e) != 0) {
                // With the hash at 0 and no image, the next lookup comes back to this branch and
                // tries to make the image again.
                e->hash = 0;
                *full = 1;
                return VK_NULL_HANDLE;
            }
        }
    } else {
        e = append(p);
        // An entry without an image is taken out again at once, so the next lookup of the same
        // texture starts afresh.
        if (!e || new_image(e) != 0) {
            if (e)
                unappend();
            *full = 1;
            return VK_NULL_HANDLE;
        }
        // Set before the upload, which passes the hash to the pack lookup and the dump.
        e->hash = pica_vk_hash_range(p.address, p.size);
        e->checked_list = st.submitted;
        reupload = 1;
    }
    if (reupload && upload(e) != 0) {
        *full = 1;
        return VK_NULL_HANDLE;
    }
    // Repeated at each lookup while there is a key and no image, since the replacement may not be
    // ready yet or there may have been no room.
    if (e->pack && !e->pack_image.image)
        pica_vk_pack_image(e);
    // Marks the image as sampled in this batch. If the bytes change before the batch is submitted,
    // the branch above makes a new image instead of overwriting this one.
    e->used_batch = e->used_batch2 = st.sequence;
    if (e->pack_image.view) {
        t.replaced[unit] = 1;
        t.extra[unit] = e->pack_levels;
        return e->pack_image.view;
    }
    return e->image.view;
}

// Tells about the unit's last lookup, so it must be called after pica_vk_texture for that unit and
// before the next one.
int pica_vk_texture_replaced(int unit, uint32_t *extra_levels) {
    if (unit < 0 || unit > 2) {
        *extra_levels = 0;
        return 0;
    }
    *extra_levels = g_tex.extra[unit];
    return g_tex.replaced[unit];
}

void pica_vk_pack_image(PicaVkTexEntry *e) {
    int64_t start = mono_now_ns();
    PicaVkState &st = pica_vk_state();
    PicaVkBatch &batch = st.batches[st.current];
    // A prepared replacement needs a place in this list for its staging buffer. It is tested
    // before the query, so that no handle is taken that could not be used; the key stays and a
    // later lookup tries again.
    if (batch.retired_buffer_count >= kRetiredBuffersMax)
        return;
    void *handle = nullptr;
    const uint8_t *pixels = nullptr;
    uint32_t pw = 0, ph = 0;
    // An icon passes 0 here. Its pixels have to be patched in staging memory, and the branch for
    // prepared records has no such step.
    int answer = pack_fns().query(e->pack, e->icon_class ? 0 : 1, &handle, &pixels, &pw, &ph);
    // A negative answer clears the key, so this entry does not ask again until a new pack lookup
    // gives it one. An answer of 0 below keeps the key, and the next lookup asks again.
    if (answer < 0) {
        e->pack = 0;
        return;
    }
    PackUploadRecord *record = static_cast<PackUploadRecord *>(handle);
    if (answer == 0 || !pw || !ph || (!record && !pixels)) {
        pica_vk_pack_release(record);
        return;
    }
    uint32_t extra, n;
    pica_vk_pack_levels(e->width, e->height, e->levels, pw, ph, &extra, &n);
    VkBuffer buffer = VK_NULL_HANDLE;
    int64_t offset = 0;
    int prepared = record != nullptr;
    if (!record) {
        uint8_t *staging = pica_vk_staging_alloc(static_cast<uint64_t>(pw) * ph * 4, &buffer, &offset);
        if (!staging)
            return;
        if (pica_vk_image_create(&e->pack_image, pw, ph, n, VK_FORMAT_R8G8B8A8_UNORM, kPackUsage,
                                 VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
            pica_vk_image_destroy(&e->pack_image);
            e->pack = 0;
            return;
        }
        std::memcpy(staging, pixels, static_cast<size_t>(pw) * ph * 4);
        // The patch works on the replacement at its own size, not at the guest texture's.
        if (e->icon_class)
            icon_patch(e->icon_class, staging, pw, ph);
    } else {
        // The record's image has levels down to a shorter side of 1. The view covers just the n
        // that are wanted and filled below.
        n = std::min(n, record->levels);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = record->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, n, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        if (vkCreateImageView(st.device, &vi, nullptr, &view) != VK_SUCCESS) {
            pica_vk_pack_release(record);
            e->pack = 0;
            return;
        }
        // Ownership is split up here: the image and its memory go to the entry, and the staging
        // buffer to the batch, because the copy recorded below still reads it. So the record alone
        // is freed; pica_vk_pack_release would destroy all of these.
        e->pack_image = {record->image, record->image_memory, view};
        batch.retired_buffers[batch.retired_buffer_count++] = {record->staging, record->staging_memory};
        buffer = record->staging;
        offset = 0;
        std::free(record);
    }
    pack_fns().touch(e->pack);
    VkCommandBuffer cmd = st.a;
    pica_vk_barrier_to_general(cmd, e->pack_image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy region{};
    region.bufferOffset = static_cast<VkDeviceSize>(offset);
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {pw, ph, 1};
    vkCmdCopyBufferToImage(cmd, buffer, e->pack_image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    // Each level is halved from the one before. For 256x128, level 1 is blitted from the whole
    // picture to 128x64, and level 2 from that to 64x32. Level k - 1 was just written, so it needs
    // the barrier before it is read.
    for (uint32_t k = 1; k < n; ++k) {
        level_barrier(cmd, e->pack_image.image, k - 1, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, k - 1, 0, 1};
        blit.srcOffsets[1] = {static_cast<int32_t>(std::max(pw >> (k - 1), 1u)),
                              static_cast<int32_t>(std::max(ph >> (k - 1), 1u)), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, k, 0, 1};
        blit.dstOffsets[1] = {static_cast<int32_t>(std::max(pw >> k, 1u)), static_cast<int32_t>(std::max(ph >> k, 1u)),
                              1};
        vkCmdBlitImage(cmd, e->pack_image.image, VK_IMAGE_LAYOUT_GENERAL, e->pack_image.image,
                       VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_LINEAR);
    }
    upload_done(start);
    // The doublings, not the image's level count: this is what pica_vk_texture_replaced reports.
    e->pack_levels = extra;
    if (env_switch_set(s_pack_trace))
        std::fprintf(stderr, "texpack: %08x %ux%u fmt %u levels %u -> %ux%u (%u levels%s) key %016llX\n", e->address,
                     e->width, e->height, e->format, e->levels, pw, ph, n, prepared ? ", prepared" : "",
                     static_cast<unsigned long long>(e->pack));
}

// Makes the image and fills the staging buffer but records no commands; pica_vk_pack_image records
// the copy and the blits later. Returns null on empty input or any failure, with nothing left
// allocated.
PackUploadRecord *pica_vk_pack_upload(const uint8_t *rgba, uint32_t width, uint32_t height) {
    VkDevice d = pica_vk_state().device;
    if (!width || !height || !rgba || !d)
        return nullptr;
    PackUploadRecord *r = static_cast<PackUploadRecord *>(std::calloc(1, sizeof(PackUploadRecord)));
    if (!r)
        return nullptr;
    uint32_t levels = 1;
    // Finds the deepest level at which both sides are still at least 1. For 300x200 that is k = 7
    // with 2x1, so 8 levels.
    for (uint32_t k = 15; k > 0; --k)
        if ((width >> k) && (height >> k)) {
            levels = k + 1;
            break;
        }
    r->levels = levels;
    uint64_t bytes = uint64_t{width} * height * 4;
    PicaVkRing staging{};
    int ok = pica_vk_buffer_create(&staging, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0) == 0;
    // Stored before success is known, so that the release at the end also frees what was made
    // before a failure. The image's parts below are handled the same way.
    r->staging = staging.buffer;
    r->staging_memory = staging.memory;
    if (ok) {
        std::memcpy(staging.mapped, rgba, bytes);
        vkUnmapMemory(d, staging.memory);
    }
    // The GX thread makes the view of the levels it samples.
    PicaVkImage image{};
    ok = ok && pica_vk_image_create(&image, width, height, levels, VK_FORMAT_R8G8B8A8_UNORM, kPackUsage,
                                    VK_IMAGE_ASPECT_COLOR_BIT) == 0;
    if (image.view)
        vkDestroyImageView(d, image.view, nullptr);
    r->image = image.image;
    r->image_memory = image.memory;
    if (!ok) {
        pica_vk_pack_release(r);
        return nullptr;
    }
    return r;
}

// Destroys the parts at once, so it is for records no recorded command uses. Null is allowed. A
// record whose parts pica_vk_pack_image has taken over must not come here.
void pica_vk_pack_release(PackUploadRecord *record) {
    if (!record)
        return;
    destroy_record_parts(pica_vk_state().device, record);
    std::free(record);
}

void pica_vk_test_set_pack_fns(const PicaVkPackFns *fns) {
    g_pack_fns.store(fns ? fns : &kRealPackFns, std::memory_order_relaxed);
}

void pica_vk_register_pack_callbacks() { pack_fns().set_callbacks(upload_callback, release_callback); }

// Forgets which checks were made, so that copy slots and entries are hashed again. The entries and
// their images are kept. Pass a nonzero value when the open batch was thrown away instead of
// submitted.
void pica_vk_textures_reset(int dropped_batch) {
    TextureState &t = g_tex;
    uint32_t sequence = pica_vk_state().sequence;
    std::memset(t.slot_checked, 0, sizeof t.slot_checked);
    // Their copies may have gone with the dropped batch.
    for (AssemblySlot &a : t.assembly) {
        pica_vk_retire(&a.image);
        a = {};
    }
    for (uint32_t i = 0; i < t.count; ++i) {
        t.entries[i].checked_list = 0;
        // Their uploads went with the dropped batch.
        if (dropped_batch && t.entries[i].used_batch == sequence)
            t.entries[i].hash = 0;
    }
}

// Images are destroyed here and not retired, so the GPU must have finished with them. The zeroed
// state is the same as at start, and the cache can be filled again from there.
void pica_vk_textures_destroy() {
    TextureState &t = g_tex;
    for (uint32_t i = 0; i < t.count; ++i) {
        pica_vk_image_destroy(&t.entries[i].image);
        pica_vk_image_destroy(&t.entries[i].pack_image);
    }
    for (AssemblySlot &a : t.assembly)
        pica_vk_image_destroy(&a.image);
    std::free(t.entries);
    std::free(t.index);
    std::free(t.scratch);
    std::memset(static_cast<void *>(&t), 0, sizeof t);
}

// The array belongs to the cache and may move when the next texture is added.
PicaVkTexEntry *pica_vk_texture_entries(uint32_t *count) {
    *count = g_tex.count;
    return g_tex.entries;
}
uint64_t pica_vk_texture_memory() { return g_tex.memory; }
void pica_vk_texture_test_reset_dumps() { g_tex.dumps = 0; }
VkImage pica_vk_texture_assembly_image(uint32_t address) {
    for (const AssemblySlot &a : g_tex.assembly)
        if (a.image.image && a.address == address)
            return a.image.image;
    return VK_NULL_HANDLE;
}

// With statistics on, the lookup (hashing and uploads included) is timed
// into the GX statistics' texture time.
VkImageView pica_vk_texture(int unit, int *full) {
    // A start time of 0 means that statistics are off, and nothing is added.
    int64_t start = pica_vk_stats_now();
    VkImageView view = texture_lookup(unit, full);
    if (start)
        g_pica_vk_gx_times.texture_ns.fetch_add(pica_vk_stats_now() - start, std::memory_order_relaxed);
    return view;
}

// The table is not copied, so it must stay valid while it is set. Null brings back the real icon
// functions.
void pica_vk_test_set_icon_hooks(const PicaVkIconHooks *hooks) { g_icon_hooks.store(hooks, std::memory_order_release); }
