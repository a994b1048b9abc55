// Screen slots and the bottom screen's read-back. A display transfer into a
// screen framebuffer copies the target's image into a slot instead of
// converting pixels into guest memory; the presenter finds the slot by the
// address it shows. The bottom screen also goes down to 240 x 320 and back to
// the CPU through a ring of four read-backs into two buffers, A and B, so two
// framebuffers used in turn each keep their own copy.
#include "renderers/pica_vk/pica_vk_screens.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "games/first/kd_patches.h"
#include "main/activity.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk.h"

namespace {

// One entry of the ring. in_flight stays set from submission until the entry is reused, even after
// its fence has signalled; pending means that the host buffer has, or will have, a bottom picture
// not yet copied to A or B. A top-screen transfer also takes an entry, but leaves pending at 0.
struct Readback {
    int in_flight, pending;
    uint32_t address;
    PicaVkRing host;
};

// One of the buffers A and B. The sequence orders the two by age and is compared by signed
// difference, so the order survives the counter's wrap.
struct CpuCopy {
    uint32_t address, sequence; // sequence 0: never filled
    uint8_t rows[kBottomCopyBytes];
};

// Under the screen-slot mutex.
struct ScreenState {
    ScreenSlot slots[kScreenSlotCount];
    Readback readbacks[kScreenReadbacks];
    // The entry the next transfer takes, and therefore the oldest one in the ring.
    uint32_t cursor;
    // One 240 x 320 image shared by all ring entries; only the host buffers are separate. The
    // barriers in record_and_submit keep one submission's use of it apart from the next.
    PicaVkImage native;
    // Set once a command buffer has moved the native image to the general layout, so the
    // transition is recorded only for a new image.
    int native_general;
    CpuCopy copies[2];
    uint32_t sequence;
    uint32_t readback_count;
};

ScreenState g_screens;
static_assert(std::is_trivially_destructible_v<ScreenState>, "never destroyed: GX work may still call in at exit");

// Tests without a GPU (the ThreadSanitizer build) put these in place of the
// image, the recording and the fence; their host buffers live here.
std::atomic<const PicaVkScreenHooks *> g_hooks{nullptr};
uint8_t (*g_hook_hosts)[kBottomCopyBytes] = nullptr;

const PicaVkScreenHooks *hooks() { return g_hooks.load(std::memory_order_acquire); }

// With hooks set the image was not made by Vulkan, so its record is only cleared.
void slot_image_free(ScreenSlot &slot) {
    if (hooks())
        slot.image = {};
    else
        pica_vk_image_destroy(&slot.image);
}

// Half-open overlap test; the mutex must be held. Only the valid mark goes: the image, address and
// size stay, so that slot_for can find the slot again when the game returns to that framebuffer.
void drop_locked(uint32_t start, uint32_t end) {
    for (ScreenSlot &slot : g_screens.slots)
        if (slot.valid && start < slot.end && slot.address < end)
            slot.valid = 0;
}

// Null when the entry's buffer was never made, which pica_vk_screen_land takes as nothing to copy.
uint8_t *host_bytes(int e) {
    if (hooks())
        return g_hook_hosts ? g_hook_hosts[e] : nullptr;
    return g_screens.readbacks[e].host.mapped;
}

VkResult fence_status(int e) {
    if (const PicaVkScreenHooks *h = hooks())
        return h->fence_status(e);
    return vkGetFenceStatus(pica_vk_state().device, pica_vk_state().readback_fence[e]);
}

// Bytes per pixel of the transfer's output format, for the size of the range it overwrites.
uint32_t output_bytes(uint32_t format) {
    static const uint32_t kBytes[8] = {4, 3, 2, 2, 2, 4, 4, 4};
    return kBytes[format & 7];
}

// Among the surfaces in use, the latest bound RGBA8 colour target at `in`
// whose first out_h memory rows are the GPU's own.
PicaVkSurface *source_surface(uint32_t in, uint32_t in_w, uint32_t in_h, uint32_t out_h) {
    PicaVkCache &c = pica_vk_cache();
    PicaVkSurface *best = nullptr;
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        // The height must lie between out_h and in_h: fewer rows could not fill the output, and
        // the copy's source offset is counted from the surface's own height.
        if (s.kind != 0 || s.format != 0 || s.address != in || s.width != in_w || s.height < out_h ||
            s.height > in_h || !s.synced || s.window)
            continue;
        // Computed in 64 bits and cut to the last address, because a 32-bit sum near the top of
        // the address space would wrap and give an end below the start.
        uint64_t end = static_cast<uint64_t>(in) + static_cast<uint64_t>(in_w) * out_h * 4;
        if (pica_vk_surface_any_overtaken(&s, in, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(end)))
            continue;
        if (!best || pica_vk_newer(s.bind_stamp, best->bind_stamp))
            best = &s;
    }
    return best;
}

// An exact match comes first, so a framebuffer used in turn with others keeps its image. Next
// comes a slot with no image. When every slot holds an image of another address or size the result
// is -1, and the transfer returns 0.
int slot_for(uint32_t out, uint32_t out_w, uint32_t out_h) {
    ScreenSlot *slots = g_screens.slots;
    for (uint32_t i = 0; i < kScreenSlotCount; ++i)
        if (slots[i].image.image && slots[i].address == out && slots[i].width == out_w && slots[i].height == out_h)
            return static_cast<int>(i);
    for (uint32_t i = 0; i < kScreenSlotCount; ++i)
        if (!slots[i].image.image)
            return static_cast<int>(i);
    return -1;
}

int make_slot_image(ScreenSlot &slot, uint32_t w, uint32_t h) {
    if (const PicaVkScreenHooks *h2 = hooks())
        return h2->make_image(&slot.image, w, h);
    // Transfer destination for the copy from the target, transfer source for the bottom screen's
    // blit, and sampled for whoever draws with the view.
    return pica_vk_image_create(&slot.image, w, h, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                    VK_IMAGE_USAGE_SAMPLED_BIT,
                                VK_IMAGE_ASPECT_COLOR_BIT);
}

// Makes the shared native image and this entry's host buffer on first use. A failure frees the
// half-made object and leaves its record empty, so the next bottom transfer tries again; the
// current one still fills its slot and only goes without a CPU copy.
bool bottom_readback_ready(Readback &e) {
    PicaVkState &st = pica_vk_state();
    if (!g_screens.native.image &&
        pica_vk_image_create(&g_screens.native, 240, 320, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_image_destroy(&g_screens.native);
        return false;
    }
    if (!e.host.buffer && pica_vk_buffer_create(&e.host, kBottomCopyBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0) {
        if (e.host.buffer)
            vkDestroyBuffer(st.device, e.host.buffer, nullptr);
        if (e.host.memory)
            vkFreeMemory(st.device, e.host.memory, nullptr);
        e.host = {};
        return false;
    }
    return true;
}

// Steps after the slot and the entry are chosen: the copy at the internal
// resolution, for the bottom screen the native copy down to the host, and the
// submission. 1 when submitted.
int record_and_submit(int ei, ScreenSlot &slot, const PicaVkSurface &src, uint32_t out_w, uint32_t out_h,
                      uint32_t f) {
    PicaVkState &st = pica_vk_state();
    Readback &e = g_screens.readbacks[ei];
    bool bottom = out_w == 240 && out_h == 320;
    if (const PicaVkScreenHooks *h = hooks()) {
        // The same bookkeeping as the Vulkan path below, so landing and cpu_copy run unchanged
        // under test.
        if (bottom && g_hook_hosts) {
            e.pending = 1;
            e.address = slot.address;
        }
        return h->submit(ei, slot.address, out_w, out_h, bottom ? host_bytes(ei) : nullptr);
    }
    // Safe to reset only because the transfer has already waited for this entry's previous
    // submission.
    VkCommandBuffer cmd = st.readback_cmd[ei];
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    if (VkDiagMarkerFn marker = st.diag_markers ? vk_diag_marker() : nullptr)
        marker(cmd, ((g_screens.readback_count + 1) & 0xFFFFFF) | kDiagScreenReadback);
    ++g_screens.readback_count;

    // The slot's old picture is dropped; whoever read it last is waited for.
    VkImageMemoryBarrier ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // No access to make available, since an undefined old layout discards the contents; the stage
    // mask alone makes the copy wait for earlier commands.
    ib.srcAccessMask = 0;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = slot.image.image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &ib);

    // The framebuffer's first out_h memory rows are the target's bottom
    // out_h image rows.
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // With a target of 400 rows, an output of 320 and a factor of 2, the copy starts at image row
    // 160 and takes 640 rows.
    c.srcOffset = {0, static_cast<int32_t>((src.height - out_h) * f), 0};
    c.extent = {out_w * f, out_h * f, 1};
    vkCmdCopyImage(cmd, src.image.image, VK_IMAGE_LAYOUT_GENERAL, slot.image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    // Cleared here and set again only after the copy to the host is recorded, so a top screen or a
    // failed set-up never lands old bytes.
    e.pending = 0;

    if (bottom && bottom_readback_ready(e)) {
        // The blit reads what the copy has just written to the slot. Write access is included
        // because the blit also overwrites the native image, which an earlier submission may have
        // used.
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
        if (!g_screens.native_general) {
            pica_vk_barrier_to_general(cmd, g_screens.native.image, VK_IMAGE_ASPECT_COLOR_BIT);
            g_screens.native_general = 1;
        }
        VkImageBlit b{};
        b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // Scales the internal resolution down to native size: at factor 2, 480 x 640 becomes 240 x
        // 320.
        b.srcOffsets[1] = {static_cast<int32_t>(240 * f), static_cast<int32_t>(320 * f), 1};
        b.dstOffsets[1] = {240, 320, 1};
        vkCmdBlitImage(cmd, slot.image.image, VK_IMAGE_LAYOUT_GENERAL, g_screens.native.image, VK_IMAGE_LAYOUT_GENERAL,
                       1, &b, VK_FILTER_LINEAR);
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy bc{};
        // Rows are packed with no padding, as the fixed size of the copy buffers and the pixel
        // arithmetic in pica_vk_screen_cpu_copy expect.
        bc.bufferRowLength = 240;
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {240, 320, 1};
        vkCmdCopyImageToBuffer(cmd, g_screens.native.image, VK_IMAGE_LAYOUT_GENERAL, e.host.buffer, 1, &bc);
        // Waiting for the fence does not by itself make the transfer's writes visible to the CPU;
        // this barrier does, for the memcpy in pica_vk_screen_land.
        pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        e.pending = 1;
        // Kept in the entry because the slot may be given another picture before this one is
        // landed.
        e.address = slot.address;
    }
    // Makes the slot's new picture visible to any later command on the queue, whatever stage reads
    // it.
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    vkEndCommandBuffer(cmd);
    return video_gx_submit(1, &cmd, st.readback_fence[ei]) == VK_SUCCESS ? 1 : 0;
}

} // namespace

// Returns 1 when the picture has gone into a slot, and 0 when nothing was kept. The sizes hold the
// width in the low half and the height in the high half: 0x019000F0 is 240 x 400.
int pica_vk_screens_transfer(uint32_t in, uint32_t out, uint32_t in_size, uint32_t out_size, uint32_t flags,
                             int active) {
    uint32_t in_w = in_size & 0xFFFF, in_h = in_size >> 16, out_w = out_size & 0xFFFF, out_h = out_size >> 16;
    uint32_t out_format = (flags >> 12) & 7;
    kd_bottom_draws_reset();
    if ((flags >> 24) & 3)
        pica_vk_bloom_add(out);
    {
        std::lock_guard<std::mutex> guard(pica_vk_screen_mutex());
        // Done before any test that can return 0: the transfer replaces this memory either way, so
        // older pictures over it are out of date. A 240 x 400 RGB8 output covers 288000 bytes. The
        // guard ends with this block because the mutex is taken again below and is not recursive.
        uint64_t end = static_cast<uint64_t>(out) + static_cast<uint64_t>(out_w) * out_h * output_bytes(out_format);
        drop_locked(out, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(end));
    }
    // Kept only as it is: no flip, tiled RGBA8 in, no scaling, not a plain
    // copy, RGB8 or RGB565 out, the whole width.
    if (!active || (out_format != 1 && out_format != 2) || (flags & 0x0300070B) != 0 || out_w != in_w ||
        out_h > in_h || out_h < 1)
        return 0;
    // The slot's end must be a guest address: the drop test compares in 32 bits.
    uint64_t end = static_cast<uint64_t>(out) + static_cast<uint64_t>(out_w) * out_h * (out_format == 1 ? 3 : 2);
    if (end > 0xFFFFFFFFull)
        return 0;
    PicaVkSurface *src = source_surface(in, in_w, in_h, out_h);
    if (!src)
        return 0;
    PicaVkState &st = pica_vk_state();
    // The open list is ended before the copy is submitted in its own command buffer, so that the
    // draws in it are not left behind the copy.
    if (st.open)
        pica_vk_end_list();
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());

    // Held across the submission and the fence waits: the presenter takes
    // this before the queue lock, so the order stays screen slots, queue.
    std::lock_guard<std::mutex> guard(pica_vk_screen_mutex());
    int si = slot_for(out, out_w, out_h);
    if (si < 0)
        return 0;
    ScreenSlot &slot = g_screens.slots[si];
    // A failed creation frees what was made and clears the record, so slot_for sees the slot as
    // empty again.
    if (!slot.image.image && make_slot_image(slot, out_w * f, out_h * f) != 0) {
        slot_image_free(slot);
        slot = {};
        return 0;
    }
    // Written before the submission, which takes the address from here; the slot is not shown
    // until valid is set at the end.
    slot.address = out;
    slot.width = out_w;
    slot.height = out_h;
    slot.end = static_cast<uint32_t>(end);

    // Entries are taken strictly in turn. pica_vk_screen_cpu_copy relies on this to walk them from
    // oldest to newest.
    int ei = static_cast<int>(g_screens.cursor);
    g_screens.cursor = (g_screens.cursor + 1) % kScreenReadbacks;
    Readback &e = g_screens.readbacks[ei];
    // After four transfers the ring comes round to an entry the GPU may still be using. Its
    // command buffer, fence and host buffer can be reused only once that work is done.
    if (e.in_flight) {
        const char *prev = activity_set(1, "waiting for the GPU to finish a screen read-back");
        pica_vk_wait_fence(st.readback_fence[ei]);
        activity_set(1, prev);
    }
    // Landed before the new recording, which would otherwise overwrite both the bytes and the
    // address of a picture no one has collected yet.
    if (e.pending)
        pica_vk_screen_land(ei);
    // A fence must be unsignalled when it is submitted again. It is reset only for an entry that
    // was submitted, and only after the wait above.
    if (e.in_flight && !hooks())
        vkResetFences(st.device, 1, &st.readback_fence[ei]);
    e.in_flight = 0;

    // Marked in flight and valid only after a successful submission: otherwise a later wait could
    // be for a fence that nothing will signal, or the presenter could show an unfilled image.
    if (record_and_submit(ei, slot, *src, out_w, out_h, f)) {
        e.in_flight = 1;
        slot.valid = 1;
        return 1;
    }
    e.in_flight = 0;
    e.pending = 0;
    slot.valid = 0;
    return 0;
}

// Copies the mapped bytes as they are, so the caller must already have seen the entry's fence
// signal. in_flight is left set, because the next transfer that takes this entry still has to
// reset the fence.
void pica_vk_screen_land(int entry) {
    ScreenState &g = g_screens;
    Readback &e = g.readbacks[entry];
    e.pending = 0;
    const uint8_t *bytes = host_bytes(entry);
    if (!bytes)
        return;
    // A buffer that already holds this address is refreshed, so two framebuffers used in turn
    // settle into one buffer each.
    CpuCopy *to = nullptr;
    for (CpuCopy &c : g.copies)
        if (c.sequence && c.address == e.address)
            to = &c;
    // Otherwise the older buffer is replaced. With sequences 7 and 5 the difference is -2, so the
    // second goes; an unused buffer, at 0, normally loses to a filled one, and the first is taken
    // when both are unused.
    if (!to)
        to = static_cast<int32_t>(g.copies[1].sequence - g.copies[0].sequence) < 0 ? &g.copies[1] : &g.copies[0];
    std::memcpy(to->rows, bytes, kBottomCopyBytes);
    to->address = e.address;
    to->sequence = ++g.sequence;
    // 0 means never filled.
    if (to->sequence == 0)
        to->sequence = ++g.sequence;
}

// Takes no lock itself: pica_vk_screens_destroy calls it with the mutex already held, and a second
// lock would deadlock.
void pica_vk_screens_empty() {
    for (ScreenSlot &slot : g_screens.slots) {
        slot_image_free(slot);
        slot = {};
    }
}

void pica_vk_screens_destroy() {
    std::lock_guard<std::mutex> guard(pica_vk_screen_mutex());
    PicaVkState &st = pica_vk_state();
    pica_vk_screens_empty();
    if (!hooks()) {
        pica_vk_image_destroy(&g_screens.native);
        for (Readback &e : g_screens.readbacks) {
            if (e.host.buffer)
                vkDestroyBuffer(st.device, e.host.buffer, nullptr);
            if (e.host.memory)
                vkFreeMemory(st.device, e.host.memory, nullptr);
        }
    }
    // Every handle has been released or was never made, so zero is a valid fresh state: no images,
    // no entries in flight, cursor at 0.
    std::memset(static_cast<void *>(&g_screens), 0, sizeof g_screens);
}

// Marks are only ever set here, and a surface already marked is skipped, so the trace line appears
// once for each.
void pica_vk_screens_depth_read(uint32_t start, uint32_t end) {
    static const uint32_t kDepthBytes[4] = {2, 3, 3, 4};
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (s.kind != 1 || s.read_by_game)
            continue;
        // Uses the depth format's bytes per pixel and 64 bits, so a surface near the top of the
        // address space does not wrap and escape the test.
        uint64_t range_end = static_cast<uint64_t>(s.address) +
                             static_cast<uint64_t>(s.width) * s.height * kDepthBytes[s.format & 3];
        if (!(start < range_end && s.address < end))
            continue;
        s.read_by_game = 1;
        if (pica_vk_tracing())
            std::fprintf(stderr, "vk: depth %08x %ux%u is read by the game: written back from now on\n", s.address,
                         s.width, s.height);
    }
}

void pica_vk_screens_drop(uint32_t start, uint32_t end) {
    std::lock_guard<std::mutex> guard(pica_vk_screen_mutex());
    drop_locked(start, end);
}

// For callers that must hold the mutex over several calls. Each take needs its release on the same
// thread, and functions that lock for themselves must not be called in between.
void pica_vk_screen_lock(int take) {
    if (take)
        pica_vk_screen_mutex().lock();
    else
        pica_vk_screen_mutex().unlock();
}

// Lands whatever has finished without waiting for the GPU, then picks a copy. Returns 0 and leaves
// rows untouched if no bottom picture has ever landed; rows must hold 320 x 240 x 4 bytes.
int pica_vk_screen_cpu_copy(uint32_t address, uint8_t *rows) {
    std::lock_guard<std::mutex> guard(pica_vk_screen_mutex());
    ScreenState &g = g_screens;
    // Oldest first, from the cursor round, and none past one still running:
    // in entry order an older read-back would land over a newer copy of the
    // same screen.
    for (uint32_t i = 0; i < kScreenReadbacks; ++i) {
        int e = static_cast<int>((g.cursor + i) % kScreenReadbacks);
        if (!g.readbacks[e].in_flight || !g.readbacks[e].pending)
            continue;
        if (fence_status(e) != VK_SUCCESS)
            break;
        pica_vk_screen_land(e);
    }
    // The copy of the requested address wins. Failing that, the newer of the two is given, so the
    // caller gets the latest picture landed rather than none.
    const CpuCopy *from = nullptr;
    for (const CpuCopy &c : g.copies)
        if (c.sequence && c.address == address)
            from = &c;
    if (!from) {
        const CpuCopy &a = g.copies[0], &b = g.copies[1];
        if (a.sequence && (!b.sequence || static_cast<int32_t>(a.sequence - b.sequence) > 0))
            from = &a;
        else if (b.sequence)
            from = &b;
    }
    if (!from)
        return 0;
    // The copy holds 320 rows of 240 pixels, each row one screen column
    // from the bottom up: turned upright here.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            // The top left pixel (0, 0) comes from row 319, column 239, the last pixel of the
            // copy; the bottom right (319, 239) comes from the first.
            const uint8_t *p = from->rows + (static_cast<size_t>(319 - x) * 240 + static_cast<size_t>(239 - y)) * 4;
            uint8_t *o = rows + (static_cast<size_t>(y) * 320 + static_cast<size_t>(x)) * 4;
            o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = 255;
        }
    return 1;
}

// Takes no lock: the caller holds the mutex through pica_vk_screen_lock for as long as it uses the
// view. The size is worked out from the current factor, so slots made at another factor must be
// emptied before this is called.
int pica_vk_screen_image(uint32_t address, VkImageView *view, int *width, int *height) {
    int f = pica_vk_resolution_factor();
    for (const ScreenSlot &slot : g_screens.slots)
        if (slot.valid && slot.address == address && slot.image.view) {
            *view = slot.image.view;
            *width = static_cast<int>(slot.width) * f;
            *height = static_cast<int>(slot.height) * f;
            return 1;
        }
    return 0;
}

int pica_vk_test_screen_slot_image(uint32_t address, VkImage *image, uint32_t *width, uint32_t *height) {
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    for (const ScreenSlot &slot : g_screens.slots)
        if (slot.valid && slot.address == address && slot.image.image) {
            *image = slot.image.image;
            *width = slot.width * f;
            *height = slot.height * f;
            return 1;
        }
    return 0;
}

void pica_vk_test_set_screen_hooks(const PicaVkScreenHooks *h) {
    std::lock_guard<std::mutex> guard(pica_vk_screen_mutex());
    // Allocated before the hooks are published: the release store pairs with the acquire load in
    // hooks(), so a thread that sees the hooks also sees the buffers. Passing null restores the
    // Vulkan path and leaves the buffers in place.
    if (h && !g_hook_hosts)
        g_hook_hosts = new uint8_t[kScreenReadbacks][kBottomCopyBytes](); // kept for the run
    g_hooks.store(h, std::memory_order_release);
}

uint32_t pica_vk_test_screen_cursor() {
    std::lock_guard<std::mutex> guard(pica_vk_screen_mutex());
    return g_screens.cursor;
}
