// Images, buffers, the batches and their early submissions, staging, the
// two barriers, the waits that retry, and the small conversions the surface
// code shares.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/pica_vsgen/vsgen.h"
#include "kernel/kernel.h"
#include "main/activity.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_screens.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk.h"

namespace {

// Test hooks, set through the pica_vk_test_* functions at the end. A null pointer means the real
// Vulkan call is made, and a zero count means nothing is refused. Relaxed ordering is enough
// because each value stands alone and publishes no other data.
std::atomic<PicaVkWaitFencesFn> g_wait_fences{nullptr};
std::atomic<PicaVkQueueWaitIdleFn> g_queue_wait_idle{nullptr};
std::atomic<int> g_image_refusals{0};
std::atomic<int> g_buffer_refusals{0};

const char *const kGpuIdleText = "waiting for the GPU to go idle";

// 0, or -1 with *memory left null.
int allocate(VkDevice d, const VkMemoryRequirements &req, int type, VkDeviceMemory *memory) {
    *memory = VK_NULL_HANDLE;
    // A negative type is how a failed search for a memory type arrives here. It has to stop before
    // the cast below, which would turn it into a huge index.
    if (type < 0)
        return -1;
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = static_cast<uint32_t>(type);
    if (vkAllocateMemory(d, &ai, nullptr, memory) != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        return -1;
    }
    return 0;
}

// Starts a fresh recording. The buffer must not be pending on the GPU, since a reset then is
// invalid. The one-time flag promises a single submission per recording, so a buffer comes back
// through here before it is submitted again.
void begin_one_time(VkCommandBuffer cmd) {
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
}

void put_markers(PicaVkState &s) {
    VkDiagMarkerFn marker = vk_diag_marker();
    if (!marker)
        return;
    // The low 24 bits carry the batch sequence and the kDiag constant is merged in to tell the
    // events apart. Sequence 0x1000005 is written as 5, so the number wraps.
    uint32_t seq = s.sequence & 0xFFFFFF;
    marker(s.a, seq | kDiagUploadBegun);
    marker(s.b, seq | kDiagDrawBegun);
}

// Points s.a and s.b at one pair of the current batch: pair 3 is cmd[6] and cmd[7]. It begins no
// recording, which stays with the caller.
void take_pair(PicaVkState &s, int pair) {
    PicaVkBatch &batch = s.batches[s.current];
    s.pair = pair;
    s.a = batch.cmd[2 * pair];
    s.b = batch.cmd[2 * pair + 1];
}

// Works on half-made buffers too, since null handles are skipped. Memory that is still mapped
// needs no unmap call, because freeing it unmaps it.
void destroy_buffer(VkDevice d, PicaVkBuffer *b) {
    if (b->buffer)
        vkDestroyBuffer(d, b->buffer, nullptr);
    if (b->memory)
        vkFreeMemory(d, b->memory, nullptr);
    *b = {};
}

// One attempt, in the callback shape video_wait_retrying takes. The argument is unused; the hook
// and the queue are looked up again on each attempt.
VkResult queue_wait_idle_once(void *) {
    PicaVkQueueWaitIdleFn f = g_queue_wait_idle.load(std::memory_order_relaxed);
    VkQueue q = pica_vk_state().queue;
    return f ? f(q) : vkQueueWaitIdle(q);
}

// The queue lock is held by the caller.
void queue_wait_idle_retrying() {
    // The previous activity text is kept and put back afterwards, so a wait inside another
    // activity does not lose its label.
    const char *prev = activity_set(1, kGpuIdleText);
    video_wait_retrying("vkQueueWaitIdle", queue_wait_idle_once, nullptr);
    activity_set(1, prev);
}

} // namespace

// Returns 0, or -1 on failure. A failure after the image is created leaves the handles made so far
// in *image, so the caller still has to pass it to pica_vk_image_destroy.
int pica_vk_image_create(PicaVkImage *image, uint32_t width, uint32_t height, uint32_t levels, VkFormat format,
                         VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    VkDevice d = pica_vk_state().device;
    *image = {};
    // The plain load keeps the counter from sinking below zero in normal running. fetch_sub
    // returns the old value, so a count of 2 refuses two calls (2 to 1, then 1 to 0) and lets the
    // third through.
    if (g_image_refusals.load(std::memory_order_relaxed) > 0 &&
        g_image_refusals.fetch_sub(1, std::memory_order_relaxed) > 0)
        return -1;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {width, height, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(d, &ci, nullptr, &image->image) != VK_SUCCESS) {
        image->image = VK_NULL_HANDLE;
        return -1;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d, image->image, &req);
    if (allocate(d, req, video_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT),
                 &image->memory) != 0 ||
        vkBindImageMemory(d, image->image, image->memory, 0) != VK_SUCCESS)
        return -1;
    const VkImageUsageFlags viewed = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    // Vulkan allows a view only on an image with a usage such as these. A transfer-only image is
    // complete without one and keeps a null view.
    if (!(usage & viewed))
        return 0;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, levels, 0, 1};
    if (vkCreateImageView(d, &vi, nullptr, &image->view) != VK_SUCCESS) {
        image->view = VK_NULL_HANDLE;
        return -1;
    }
    return 0;
}

// Makes a host-visible buffer that stays mapped for its whole life. On failure *ring may hold a
// buffer or memory without a mapping, which the caller must destroy, as pica_vk_staging_alloc
// does.
int pica_vk_buffer_create(PicaVkRing *ring, uint64_t size, VkBufferUsageFlags usage, int cached) {
    VkDevice d = pica_vk_state().device;
    *ring = {};
    if (g_buffer_refusals.load(std::memory_order_relaxed) > 0 &&
        g_buffer_refusals.fetch_sub(1, std::memory_order_relaxed) > 0)
        return -1;
    VkBufferCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    ci.size = size;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(d, &ci, nullptr, &ring->buffer) != VK_SUCCESS) {
        ring->buffer = VK_NULL_HANDLE;
        return -1;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d, ring->buffer, &req);
    // Coherent memory is required in both searches, so CPU writes and GPU results need no explicit
    // flush or invalidate.
    const VkMemoryPropertyFlags plain = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int type = -1;
    if (cached)
        type = video_memory_type(req.memoryTypeBits, plain | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    // Cached memory is only a preference: if no such type fits, the plain one is taken rather than
    // failing.
    if (type < 0)
        type = video_memory_type(req.memoryTypeBits, plain);
    if (allocate(d, req, type, &ring->memory) != 0 || vkBindBufferMemory(d, ring->buffer, ring->memory, 0) != VK_SUCCESS)
        return -1;
    void *mapped = nullptr;
    if (vkMapMemory(d, ring->memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
        return -1;
    ring->mapped = static_cast<uint8_t *>(mapped);
    ring->capacity = size;
    ring->used = 0;
    return 0;
}

// Starts recording the current batch from its first pair. The GPU must have finished this batch's
// previous use, because its rings are rewound and its command buffers reset here.
void pica_vk_batch_begin() {
    PicaVkState &s = pica_vk_state();
    PicaVkBatch &batch = s.batches[s.current];
    take_pair(s, 0);
    for (PicaVkRing &r : batch.rings)
        r.used = 0;
    // No generation number from the previous batch carries over into this one.
    s.lut_generation = s.program_generation = -1;
    begin_one_time(s.a);
    if (batch.queries) {
        // Queries must be reset before they are written again. Query 0 then takes the time at
        // which the batch starts on the GPU.
        vkCmdResetQueryPool(s.a, batch.queries, 0, kBatchQueries);
        vkCmdWriteTimestamp(s.a, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, batch.queries, 0);
    }
    batch.timed_passes = 0;
    begin_one_time(s.b);
    // A newly begun command buffer inherits no dynamic state, so whatever was set before has to be
    // set again.
    s.dyn_state_valid = 0;
    s.open = 1;
    // Raised before the markers are written, so they carry the number of the new batch.
    ++s.sequence;
    put_markers(s);
    s.batch_start_ms = static_cast<double>(mono_now_ns()) / 1e6;
    s.work = {};
    // The counters are running totals. Keeping their values here lets the batch's own share be
    // found by subtraction.
    s.draws_at_start = g_vk_render_stats.draws.load(std::memory_order_relaxed);
    s.passes_at_start = g_vk_render_stats.passes.load(std::memory_order_relaxed);
    s.shaders_at_start = g_vs_compile_counts.compiled.load(std::memory_order_relaxed);
    s.shader_us_at_start = g_vs_compile_counts.compile_us.load(std::memory_order_relaxed);
}

void pica_vk_batch_open() {
    if (!pica_vk_state().open)
        pica_vk_batch_begin();
}

// Sends the pair recorded so far and goes on in the next pair of the same batch. The rings are not
// rewound and nothing is released, as the GPU may still be reading both.
void pica_vk_submit_partial() {
    PicaVkState &s = pica_vk_state();
    // The last pair goes out with the batch's fence at the list's end.
    if (!s.open || s.pair >= kPairsPerBatch - 1)
        return;
    pica_vk_kick_reset();
    pica_vk_pass_begin();
    // Closes s.a with a barrier so that its copies are finished and visible to the draws in s.b,
    // which follows it in the same submission.
    pica_vk_memory_barrier(s.a, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                               VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
    if (VkDiagMarkerFn marker = vk_diag_marker())
        marker(s.b, (s.sequence & 0xFFFFFF) | kDiagBatchEnded);
    vkEndCommandBuffer(s.a);
    vkEndCommandBuffer(s.b);
    VkCommandBuffer pair[2] = {s.a, s.b};
    // No fence is given, so this submission cannot be waited for on its own. A failure is only
    // logged, and recording moves on to the next pair either way.
    VkResult r = video_gx_submit(2, pair, VK_NULL_HANDLE);
    if (r != VK_SUCCESS)
        std::fprintf(stderr, "pica_vk: submit failed (%d)\n", static_cast<int>(r));
    take_pair(s, s.pair + 1);
    begin_one_time(s.a);
    begin_one_time(s.b);
    put_markers(s);
    // Orders the new pair after everything submitted before it. Placed at the start of s.a it also
    // covers s.b, since a barrier acts on all later commands in submission order.
    pica_vk_memory_barrier(s.a, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    s.dyn_state_valid = 0;
}

// Frees at once, so the GPU must be done with the image; pica_vk_retire is the way for one still
// in use. The struct is zeroed, which makes a second call harmless.
void pica_vk_image_destroy(PicaVkImage *im) {
    VkDevice d = pica_vk_state().device;
    if (im->view) {
        // The framebuffer side must drop the view while its handle is still valid, because Vulkan
        // may hand the same value to a later view.
        if (pica_vk_vulkan11_mode())
            vk_framebuffer_forget_view(im->view);
        vkDestroyImageView(d, im->view, nullptr);
    }
    if (im->image)
        vkDestroyImage(d, im->image, nullptr);
    if (im->memory)
        vkFreeMemory(d, im->memory, nullptr);
    *im = {};
}

// Frees everything the batch kept alive for the GPU, so call it only once the batch's commands
// have completed or will never run.
void pica_vk_batch_release(PicaVkBatch *batch) {
    PicaVkState &s = pica_vk_state();
    VkDevice d = s.device;
    for (uint32_t i = 0; i < batch->retired_count; ++i)
        pica_vk_image_destroy(&batch->retired[i]);
    for (uint32_t i = 0; i < batch->more_count; ++i)
        pica_vk_image_destroy(&batch->more[i]);
    // Only the count is cleared. The grown array and its capacity stay for the next batch.
    batch->more_count = 0;
    for (uint32_t i = 0; i < batch->big_count; ++i)
        destroy_buffer(d, &batch->big[i]);
    for (uint32_t i = 0; i < batch->retired_buffer_count; ++i)
        destroy_buffer(d, &batch->retired_buffers[i]);
    for (uint32_t i = 0; i < batch->extra_download_count; ++i) {
        // b is a copy, so destroy_buffer clears only that. The entry itself is wiped below,
        // leaving no stale handles behind.
        PicaVkBuffer b{batch->extra_downloads[i].buffer, batch->extra_downloads[i].memory};
        destroy_buffer(d, &b);
        batch->extra_downloads[i] = {};
    }
    batch->extra_download_count = 0;
    batch->retired_count = batch->big_count = batch->retired_buffer_count = 0;
}

// Returns mapped memory to write into, with the buffer and offset to copy from. It belongs to the
// current batch and must not be freed by the caller. A null return means no room or no memory.
uint8_t *pica_vk_staging_alloc(uint64_t size, VkBuffer *buffer, int64_t *offset) {
    PicaVkState &s = pica_vk_state();
    PicaVkBatch &batch = s.batches[s.current];
    PicaVkRing &ring = batch.rings[kRingStaging];
    // Requests up to half the ring share it; larger ones get a buffer of their own, so one big
    // upload cannot use up the ring.
    if (size <= ring.capacity / 2) {
        // Rounds up to 16 bytes: with used at 20 the piece starts at 32, and a size of 100 moves
        // used to 132.
        uint64_t at = (ring.used + 15) & ~uint64_t{15};
        // The ring never wraps within a batch, since earlier pieces may not have been read yet.
        // Offset -1 marks this case.
        if (at + size > ring.capacity) {
            *offset = -1;
            return nullptr;
        }
        ring.used = at + size;
        *buffer = ring.buffer;
        *offset = static_cast<int64_t>(at);
        return ring.mapped + at;
    }
    if (batch.big_count >= kBigStagingMax)
        return nullptr;
    PicaVkRing big{};
    if (pica_vk_buffer_create(&big, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0) != 0) {
        // The failed create may have left a buffer or memory behind, so both are destroyed here.
        PicaVkBuffer made{big.buffer, big.memory};
        destroy_buffer(s.device, &made);
        return nullptr;
    }
    // Recorded with the batch so that pica_vk_batch_release frees it after the copy.
    batch.big[batch.big_count++] = {big.buffer, big.memory};
    *buffer = big.buffer;
    *offset = 0;
    return big.mapped;
}

void pica_vk_barrier_to_general(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // A fresh image is next cleared, copied into, drawn to, sampled or read
    // back: the transition has to come before any of them.
    b.srcAccessMask = 0;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // An undefined old layout lets the driver discard the contents, so this must not be used on an
    // image whose pixels are still wanted. The general layout permits every later use without
    // another transition.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}

void pica_vk_memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                            VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
    // A global barrier names no image and changes no layout, so it covers all resources touched by
    // the given stages and accesses.
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

void pica_vk_wait_fence(VkFence fence) {
    // Comes before the wait, because a fence whose submission has not reached the queue cannot
    // signal.
    video_queue_flush_fence(fence);
    video_wait_retrying(
        "vkWaitForFences",
        [](void *c) {
            VkFence *f = static_cast<VkFence *>(c);
            VkDevice d = pica_vk_state().device;
            PicaVkWaitFencesFn fn = g_wait_fences.load(std::memory_order_relaxed);
            return fn ? fn(d, 1, f, VK_TRUE, UINT64_MAX) : vkWaitForFences(d, 1, f, VK_TRUE, UINT64_MAX);
        },
        &fence);
}

void pica_vk_wait_idle() {
    // The screen mutex is taken before the queue lock and held until the screens are emptied. Code
    // needing both must keep this order, or two threads could deadlock.
    std::lock_guard<std::mutex> slots(pica_vk_screen_mutex());
    video_queue_lock();
    queue_wait_idle_retrying();
    video_queue_unlock();
    // The kept screen pictures go with every idle wait: a resolution change
    // or a reset makes them stale.
    pica_vk_screens_empty();
}

// Unlike pica_vk_wait_idle, this also lands and releases the batches. The open batch's retired
// objects go too, so commands already recorded with them must not be submitted afterwards.
void pica_vk_gpu_idle() {
    PicaVkState &s = pica_vk_state();
    video_queue_lock();
    queue_wait_idle_retrying();
    video_queue_unlock();
    PicaVkCache &c = pica_vk_cache();
    if (pica_vk_tracing())
        std::snprintf(c.reason_text, sizeof c.reason_text, "the GPU made idle");
    // Landing comes before the loop, which clears the in-flight marks and frees the batches'
    // download buffers.
    pica_vk_land_batch(-1);
    c.reason_text[0] = 0;
    for (PicaVkBatch &batch : s.batches) {
        if (batch.in_flight) {
            // A fence may be reset only when no submission is pending on it, which the idle wait
            // above ensures.
            vkResetFences(s.device, 1, &batch.fence);
            batch.in_flight = 0;
        }
        pica_vk_batch_release(&batch);
    }
}

// Takes over the image and zeroes the caller's copy. The handles live on in the current batch
// until pica_vk_batch_release destroys them.
void pica_vk_retire(PicaVkImage *image) {
    PicaVkState &s = pica_vk_state();
    if (!image->image && !image->view && !image->memory)
        return;
    PicaVkBatch *batch = &s.batches[s.current];
    if (batch->retired_count < kRetiredImagesMax) {
        batch->retired[batch->retired_count++] = *image;
        *image = {};
        return;
    }
    // Making the GPU idle here would free what the open batch's commands
    // and queued draws still name: the list grows instead.
    if (batch->more_count == batch->more_capacity) {
        // The list starts at kRetiredImagesMax entries and then doubles. Doubling 0x80000000 wraps
        // to 0, which the comparison below catches as a failure.
        uint32_t grown = batch->more_capacity ? 2 * batch->more_capacity : kRetiredImagesMax;
        // The result goes into p first: a failed realloc leaves the old block valid, and
        // batch->more must keep pointing to it.
        void *p = grown > batch->more_capacity ? std::realloc(batch->more, sizeof(PicaVkImage) * grown) : nullptr;
        if (!p) {
            // No memory to note it: the image stays alive for the run, which
            // costs memory but never frees what the GPU may still read.
            *image = {};
            return;
        }
        batch->more = static_cast<PicaVkImage *>(p);
        batch->more_capacity = grown;
    }
    // Release sets the count back to zero, so this prints at most once per batch fill, and only
    // while tracing.
    if (batch->more_count == 0 && pica_vk_tracing())
        std::fprintf(stderr, "vk: 512 images retired in one batch: the list grows\n");
    batch->more[batch->more_count++] = *image;
    *image = {};
}

// Turns one raw little-endian pixel into a clear value. p must hold as many bytes as the format
// reads, from two to four.
void pica_vk_pixel_to_clear(uint32_t format, int is_depth, const uint8_t *p, PicaVkClear *out) {
    *out = {};
    if (is_depth) {
        // Sixteen-bit depth divides by 65535 and the other formats use 24 bits, so all ones gives
        // exactly 1.0 in both. Any fourth byte is ignored.
        if (format == 0)
            out->depth = static_cast<float>(static_cast<double>(p[0] | p[1] << 8) / 65535.0);
        else
            out->depth = static_cast<float>(static_cast<double>(p[0] | p[1] << 8 | p[2] << 16) / 16777215.0);
        return;
    }
    uint8_t *c = out->rgba;
    uint32_t v = static_cast<uint32_t>(p[0] | p[1] << 8);
    switch (format) {
    case 0:
        // The bytes are stored in reverse order, with alpha first.
        c[0] = p[3], c[1] = p[2], c[2] = p[1], c[3] = p[0];
        break;
    case 1:
        c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = 255;
        break;
    case 2:
        // Scaling by 255/31 maps 31 to 255 and rounds down between: 16 gives 4080 / 31 = 131. The
        // single alpha bit becomes 0 or 255.
        c[0] = static_cast<uint8_t>((v >> 11 & 31) * 255 / 31);
        c[1] = static_cast<uint8_t>((v >> 6 & 31) * 255 / 31);
        c[2] = static_cast<uint8_t>((v >> 1 & 31) * 255 / 31);
        c[3] = (v & 1) ? 255 : 0;
        break;
    case 3:
        c[0] = static_cast<uint8_t>((v >> 11 & 31) * 255 / 31);
        // Green has six bits here, so it divides by 63: 32 becomes 129.
        c[1] = static_cast<uint8_t>((v >> 5 & 63) * 255 / 63);
        c[2] = static_cast<uint8_t>((v & 31) * 255 / 31);
        c[3] = 255;
        break;
    default:
        // Takes four bits at a time from the top, red first. Multiplying by 17 repeats the digit,
        // so 0x8 becomes 0x88 and 0xF becomes 0xFF.
        for (int i = 0; i < 4; ++i)
            c[i] = static_cast<uint8_t>((v >> (12 - 4 * i) & 15) * 17);
        break;
    }
}

// Packs the chunks whose bit is set one after another into s.scratch, dropping the gaps. The
// result is s.scratch_used bytes long, and zero if the scratch cannot grow or the chunk size does
// not fit.
void pica_vk_gather_tiles(const uint8_t *bitmap, uint32_t address, uint32_t total, uint32_t chunk) {
    PicaVkState &s = pica_vk_state();
    s.scratch_used = 0;
    // Sized for every chunk being set, so the copies below cannot run past the end. The scratch
    // only grows and is reused between calls.
    if (s.scratch_size < total) {
        void *grown = std::realloc(s.scratch, total);
        if (!grown)
            return;
        s.scratch = static_cast<uint8_t *>(grown);
        s.scratch_size = total;
    }
    if (chunk == 0 || chunk > total)
        return;
    for (uint32_t i = 0; i < total / chunk; ++i) {
        // Bits run from the lowest upward: chunk 10 is bit 2 of bitmap[1].
        if (!(bitmap[i / 8] >> (i & 7) & 1))
            continue;
        // Computed in 64 bits, so an address near the top of the 32-bit range reaches the bounds
        // test instead of wrapping to a low one.
        uint64_t at = static_cast<uint64_t>(address) + static_cast<uint64_t>(i) * chunk;
        if (at >= kGuestSpaceBytes)
            break;
        s.scratch_used +=
            guest_copy_from(s.scratch + s.scratch_used, static_cast<uint32_t>(at), chunk);
    }
}

// Passing null for fences or idle brings the real Vulkan call back.
void pica_vk_test_set_waits(PicaVkWaitFencesFn fences, PicaVkQueueWaitIdleFn idle, PicaVkSleepFn sleep) {
    g_wait_fences.store(fences, std::memory_order_relaxed);
    g_queue_wait_idle.store(idle, std::memory_order_relaxed);
    video_wait_test_set_sleep(sleep);
}

// Each call replaces the remaining count rather than adding to it, so 0 ends the refusals.
void pica_vk_test_refuse_images(int count) { g_image_refusals.store(count, std::memory_order_relaxed); }
void pica_vk_test_refuse_buffers(int count) { g_buffer_refusals.store(count, std::memory_order_relaxed); }

void pica_vk_test_reset_waits() { video_wait_test_reset(); }
