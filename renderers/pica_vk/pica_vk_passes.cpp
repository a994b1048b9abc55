// Replay of the queued draws: each colour target in the order of its first
// queued draw takes all of its draws in queue order, with a new pass
// wherever the depth target changes, so interleaved targets cost one pass
// each per replay.
#include "renderers/pica_vk/pica_vk_passes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/vk/vk_utils.h"
#include "video/video_vk.h"

namespace {

// Collects draws in a growable array and later records them into render passes, grouped by colour
// target. pica_vk_queue_draw hands out a zeroed record for the caller to fill, and
// pica_vk_pass_begin walks the queue, opening and closing passes through begin_pass and end_pass
// and calling the bind-and-draw function for each record. The queue, its replayed marks and the
// counters share one PassState with no lock, so everything here belongs to a single thread. Both
// Vulkan paths, render pass objects and dynamic rendering, are handled inside the two pass
// helpers, which must agree on the mode.
EnvSwitch s_depth_loadstore{"TRV_VK_DEPTH_LOADSTORE"};

constexpr uint32_t kPassCheckpoint = 0x3000000;
constexpr uint16_t kEvtracePass = 19;

// Plain data: GX work may still call in at exit.
struct PassState {
    PicaVkDraw *queue;
    uint8_t *replayed;
    uint32_t count, capacity;
    uint32_t generation;
    uint32_t passes;
    PicaVkBindAndDraw bind_and_draw;
};
PassState g_passes;

struct OpenPass {
    PicaVkSurface *depth;
    int timed; // query pair number + 1, 0 untimed
};

void end_pass(PicaVkState &st, OpenPass &pass) {
    if (pica_vk_vulkan11_mode())
        vkCmdEndRenderPass(st.b);
    else
        vkCmdEndRendering(st.b);
    PicaVkBatch &batch = st.batches[st.current];
    // The closing timestamp pairs with the one begin_pass wrote. Pass n uses queries 2n + 2 and 2n
    // + 3, so n = 4 (timed 5) starts at query 10 and ends at 11.
    if (pass.timed)
        vkCmdWriteTimestamp(st.b, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, batch.queries,
                            2 * static_cast<uint32_t>(pass.timed - 1) + 3);
    pass = {};
}

// Whether any draw of the run from `from` (T's unreplayed records up to the
// first whose depth target is not D) uses depth or stencil.
int run_uses_depth(const PassState &p, uint32_t from, PicaVkSurface *t, PicaVkSurface *d) {
    for (uint32_t j = from; j < p.count; ++j) {
        const PicaVkDraw &r = p.queue[j];
        if (p.replayed[j] || r.color != t)
            continue;
        if (r.depth != d)
            break;
        if (r.depth_test || r.depth_write || r.stencil_test)
            return 1;
    }
    return 0;
}

int begin_pass(PicaVkState &st, PassState &p, uint32_t at, OpenPass &pass) {
    PicaVkSurface *t = p.queue[at].color, *d = p.queue[at].depth;
    // Attachments are loaded and earlier targets may be sampled, so the colour and depth writes of
    // earlier passes must be finished and visible first. It is recorded before the pass begins,
    // while none is open.
    pica_vk_memory_barrier(st.b,
                           VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                               VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                               VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                               VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    int used = d && run_uses_depth(p, at, t, d);
    int none = d && pica_vk_depth_ops_none(used, g_vk_facts.store_op_none, env_switch_set(s_depth_loadstore));
    // With NONE the depth contents are undefined inside the pass but kept in memory, which is
    // right only because no draw of the run touches depth or stencil.
    VkAttachmentLoadOp load = none ? VK_ATTACHMENT_LOAD_OP_NONE_EXT : VK_ATTACHMENT_LOAD_OP_LOAD;
    VkAttachmentStoreOp store = none ? VK_ATTACHMENT_STORE_OP_NONE : VK_ATTACHMENT_STORE_OP_STORE;
    // Counts passes with no depth target as well as those that have one but never use it.
    if (!used)
        g_vk_render_stats.passes_without_depth.fetch_add(1, std::memory_order_relaxed);
    // Surface sizes are in guest pixels and the images are larger by the resolution factor:
    // 240x400 at factor 2 renders 480x800.
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    VkExtent2D extent{f * t->width, f * t->height};
    if (pica_vk_vulkan11_mode()) {
        VkRenderPass rp = vk_render_pass_get(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                             VK_ATTACHMENT_LOAD_OP_LOAD, d ? st.depth.format : VK_FORMAT_UNDEFINED,
                                             d ? st.depth.stencil : 0, load, store);
        if (!rp || vk_framebuffer_get(st.b, rp, t->image.view, d ? d->image.view : VK_NULL_HANDLE,
                                      static_cast<uint64_t>(extent.height) << 32 | extent.width, nullptr) != 0) {
            std::fprintf(stderr, "pica_vk: a render pass for %08x failed: its draws are lost\n", t->address);
            // Returns before the pass record, the counters or the timestamps are touched, so the
            // caller must not end this pass.
            return -1;
        }
    } else {
        VkRenderingAttachmentInfo colour{};
        colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        colour.imageView = t->image.view;
        colour.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingAttachmentInfo depth{};
        depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        depth.loadOp = load;
        depth.storeOp = store;
        depth.imageView = d ? d->image.view : VK_NULL_HANDLE;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, extent};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &colour;
        if (d) {
            ri.pDepthAttachment = &depth;
            // The stencil aspect shares the depth attachment's description, so both get the same
            // load and store operations.
            if (st.depth.stencil)
                ri.pStencilAttachment = &depth;
        }
        vkCmdBeginRendering(st.b, &ri);
    }
    pass.depth = d;
    pass.timed = 0;
    PicaVkBatch &batch = st.batches[st.current];
    // Passes beyond kTimedPasses in a batch still run, only untimed. The number is stored plus one
    // so that 0 can mean untimed.
    if (batch.queries && batch.timed_passes < kTimedPasses) {
        uint32_t n = batch.timed_passes++;
        batch.timed_kind[n] = static_cast<uint8_t>(used);
        vkCmdWriteTimestamp(st.b, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, batch.queries, 2 * n + 2);
        pass.timed = static_cast<int>(n) + 1;
    }
    ++p.passes;
    g_vk_render_stats.passes.fetch_add(1, std::memory_order_relaxed);
    // 24 bits of the pass count leave the top byte to the checkpoint tag: pass 0x1000001 becomes
    // id 1 and marker 0x3000001.
    uint32_t id = p.passes & 0xFFFFFF;
    if (VkDiagMarkerFn marker = vk_diag_marker()) {
        marker(st.b, id | kPassCheckpoint);
        vk_diag_note_target(id, t->address, t->width, t->height, t->format, d ? d->address : 0, f);
    }
    kernel_evtrace(kEvtracePass, t->address, t->width << 16 | t->height);
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: pass %08x %ux%u fmt%u depth %08x\n", t->address, t->width, t->height, t->format,
                     d ? d->address : 0);
    return 0;
}

} // namespace

int pica_vk_depth_ops_none(int depth_work, int store_op_none, int loadstore_switch) {
    return !depth_work && store_op_none && !loadstore_switch;
}

uint32_t pica_vk_queue_capacity() { return g_passes.capacity; }

void pica_vk_set_bind_and_draw(PicaVkBindAndDraw fn) { g_passes.bind_and_draw = fn; }

// The record counts as queued at once, so the caller must fill it before the next replay. Growth
// may move the array: the pointer is good only until the next call.
PicaVkDraw *pica_vk_queue_draw() {
    PassState &p = g_passes;
    if (p.count == p.capacity) {
        uint32_t grown = p.capacity ? 2 * p.capacity : kDrawQueueStart;
        void *queue = std::realloc(static_cast<void *>(p.queue), sizeof(PicaVkDraw) * grown);
        if (!queue)
            return nullptr;
        // Each new pointer is stored as soon as it is known. If the marks then fail to grow, the
        // queue is merely larger than capacity says, nothing leaks, and the next call tries both
        // again.
        p.queue = static_cast<PicaVkDraw *>(queue);
        void *marks = std::realloc(p.replayed, grown);
        if (!marks)
            return nullptr;
        p.replayed = static_cast<uint8_t *>(marks);
        p.capacity = grown;
    }
    PicaVkDraw *d = &p.queue[p.count++];
    *d = {};
    return d;
}

uint32_t pica_vk_queued_draws() { return g_passes.count; }

void pica_vk_pass_begin() {
    PassState &p = g_passes;
    PicaVkState &st = pica_vk_state();
    if (!p.count)
        return;
    // Growth leaves the marks uninitialised, so those in use are cleared at the start of each
    // replay.
    std::memset(p.replayed, 0, p.count);
    PicaVkBindAndDraw draw = p.bind_and_draw ? p.bind_and_draw : pica_vk_bind_and_draw;
    // Order is kept within a colour target, not between targets. For A/D1, B/D1, A/D1, A/D2 the
    // first round takes draws 0 and 2 in one pass and draw 3 in a second, then B gets its own:
    // three passes, with B recorded last.
    for (uint32_t i = 0; i < p.count; ++i) {
        if (p.replayed[i])
            continue;
        PicaVkSurface *t = p.queue[i].color;
        OpenPass pass{};
        int open = 0, failed = 0;
        VkPipeline last = VK_NULL_HANDLE;
        for (uint32_t j = i; j < p.count; ++j) {
            if (p.replayed[j] || p.queue[j].color != t)
                continue;
            if (open && p.queue[j].depth != pass.depth) {
                end_pass(st, pass);
                open = 0;
            }
            if (!open) {
                // After a failure nothing is open, so the next draw of this target tries to begin
                // a pass again.
                failed = begin_pass(st, p, j, pass) != 0;
                open = !failed;
                last = VK_NULL_HANDLE;
            }
            if (open)
                draw(p.queue[j], &last);
            // Marked even when its pass failed, so that the outer loop does not come back to a
            // lost draw.
            p.replayed[j] = 1;
        }
        if (open)
            end_pass(st, pass);
    }
    // An empty queue returned earlier and does not count. Resetting count keeps the memory, but
    // records handed out before are now free for reuse.
    ++p.generation;
    p.count = 0;
}

uint32_t pica_vk_replay_generation() { return g_passes.generation; }

void pica_vk_passes_destroy() {
    PassState &p = g_passes;
    std::free(p.queue);
    std::free(p.replayed);
    // The bind-and-draw choice outlives the teardown, while the generation and the pass count
    // start again from 0. The next queued draw allocates afresh.
    PicaVkBindAndDraw keep = p.bind_and_draw;
    std::memset(static_cast<void *>(&p), 0, sizeof p);
    p.bind_and_draw = keep;
}
