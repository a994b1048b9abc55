// The end of a batch: its last pair goes out with the batch's fence and the
// next of the twelve batches becomes current, waited for when the GPU still
// has its previous use.
#include <atomic>
#include <cstdio>

#include "gpu/pica_vsgen/vsgen.h"
#include "kernel/kernel.h"
#include "main/activity.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_disk_cache.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "main/env_switch.h"
#include "main/text_number.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "video/video_vk.h"

namespace {

// Closes the open batch and readies the next one in the ring. The flush records the downloads
// between the barriers they need, submits command buffers A and B with the batch's fence, and only
// then steps on, waiting if the next batch is still in flight. Between submission and that step it
// advances the trace window and reports a slow list from the counts gathered while the batch was
// open. These parts share the renderer state, so the report has to come before the state is
// pointed at the next batch.
EnvSwitch s_sync{"TRV_VK_SYNC"};
EnvSwitch s_trace_at{"TRV_VK_TRACE_AT"};

// The TRV_VK_TRACE_AT window; GX worker only, but the tracing flag is read
// by anything that prints "vk:" lines.
struct TraceAt {
    // read is set once the switch has been looked at, even when it was unset. waiting and on are
    // not both set: the window is first awaited, then open while lists counts down.
    int read, waiting, on, lists;
    double first_s, seconds;
};
TraceAt g_trace_at;
std::atomic<int> g_trace_window{0};
int g_slow_lines = 0;

// True when the open batch drew into a depth surface that the game reads, which is when the flush
// needs a depth barrier before its downloads.
bool depth_read_drawn(const PicaVkState &s) {
    const PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &d = c.surfaces[i];
        if (d.kind && d.read_by_game && !d.window && d.draw_sequence == s.sequence)
            return true;
    }
    return false;
}

void read_timestamps(PicaVkState &s, PicaVkBatch &batch) {
    // Queries 0 and 1 are the batch's start and end, then each timed pass has two. Three passes
    // give 8 queries, the last pass using 6 and 7; the most is 2 + 2 * 48 = 98.
    uint32_t count = 2 + 2u * batch.timed_passes;
    uint64_t t[kBatchQueries] = {};
    // No wait flag is passed, so if a result is not ready the call does not return VK_SUCCESS and
    // this batch's timings are dropped.
    if (vkGetQueryPoolResults(s.device, batch.queries, 0, count, sizeof t, t, sizeof t[0],
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    // timestamp_period is nanoseconds per tick: 2,000,000 ticks at 40 ns make 80,000 microseconds.
    auto us = [&](uint64_t from, uint64_t to) {
        return static_cast<uint64_t>(static_cast<double>(to - from) * s.timestamp_period / 1000.0);
    };
    // The ticks are unsigned, so an end before its start would wrap to a huge time; such a pair is
    // skipped, here and for the passes.
    if (t[1] >= t[0])
        g_vk_render_stats.gpu_us.fetch_add(us(t[0], t[1]), std::memory_order_relaxed);
    for (uint32_t i = 0; i < batch.timed_passes; ++i) {
        uint64_t from = t[2 + 2 * i], to = t[3 + 2 * i];
        if (to < from)
            continue;
        std::atomic<uint64_t> &sum =
            batch.timed_kind[i] ? g_vk_render_stats.gpu_us_with_depth : g_vk_render_stats.gpu_us_without_depth;
        sum.fetch_add(us(from, to), std::memory_order_relaxed);
    }
}

// The batch's previous use must be done before its rings and command
// buffers are written again.
void wait_for_reuse(PicaVkState &s, PicaVkBatch &batch) {
    PicaVkCache &c = pica_vk_cache();
    c.reason = 2;
    // The index comes from pointer subtraction, so batch must be an element of s.batches.
    pica_vk_land_batch(static_cast<int>(&batch - s.batches));
    c.reason = 0;
    int64_t t0 = pica_vk_stats_now();
    const char *prev = activity_set(1, "waiting for the GPU to finish a batch (its write-backs)");
    pica_vk_wait_fence(batch.fence);
    activity_set(1, prev);
    // A start time of 0 means that no timing is wanted, and the counters are left alone.
    if (t0) {
        int64_t ns = pica_vk_stats_now() - t0;
        g_pica_vk_gx_times.wait_ns[3].fetch_add(ns, std::memory_order_relaxed);
        g_pica_vk_gx_times.gpu_wait_ns.fetch_add(ns, std::memory_order_relaxed);
        g_vk_render_stats.fence_wait_us.fetch_add(static_cast<uint64_t>(ns / 1000), std::memory_order_relaxed);
    }
    // A fence must be unsignalled when it is submitted again, so it is reset here, after the wait
    // and before the batch is reused.
    vkResetFences(s.device, 1, &batch.fence);
    batch.in_flight = 0;
    if (batch.queries)
        read_timestamps(s, batch);
}

} // namespace

void pica_vk_flush() {
    PicaVkState &s = pica_vk_state();
    if (!s.open)
        return;
    PicaVkBatch &batch = s.batches[s.current];
    pica_vk_kick_reset();
    pica_vk_pass_begin();
    // What was drawn is read by the downloads that follow.
    pica_vk_memory_barrier(s.b, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    if (depth_read_drawn(s))
        pica_vk_memory_barrier(s.b,
                               VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_ACCESS_TRANSFER_READ_BIT);
    pica_vk_record_downloads();
    // Makes the downloaded bytes visible to the CPU; a signalled fence alone does not do this,
    // even for coherent memory.
    pica_vk_memory_barrier(s.b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    // Recorded at the end of A, it covers B as well, since B follows A in the same submission:
    // uploads in A are finished before B's commands use them.
    pica_vk_memory_barrier(s.a, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    if (batch.queries)
        vkCmdWriteTimestamp(s.b, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, batch.queries, 1);
    // Only the low 24 bits of the sequence go into the marker, so the number repeats after
    // 16,777,216 batches.
    if (VkDiagMarkerFn marker = vk_diag_marker())
        marker(s.b, (s.sequence & 0xFFFFFF) | kDiagBatchEnded);
    vkEndCommandBuffer(s.a);
    vkEndCommandBuffer(s.b);
    g_vk_render_stats.batches.fetch_add(1, std::memory_order_relaxed);
    VkCommandBuffer pair[2] = {s.a, s.b};
    VkResult r = video_gx_submit(2, pair, batch.fence);
    // After a failed submit in_flight stays 0, so the ring does not later wait for a fence that
    // nothing will signal.
    if (r != VK_SUCCESS)
        std::fprintf(stderr, "pica_vk: submit failed (%d)\n", static_cast<int>(r));
    else
        batch.in_flight = 1;
    ++s.submitted;
    s.open = 0;
    double now_ms = static_cast<double>(mono_now_ns()) / 1e6;
    pica_vk_trace_at_step(env_switch_text(s_trace_at), now_ms / 1000.0);
    pica_vk_downloads_submitted(r == VK_SUCCESS, s.current);
    if (env_switch_set(s_sync))
        pica_vk_land_batch(-1);
    pica_vk_slow_list(now_ms - s.batch_start_ms, pica_vk_batch_counts());

    // The ring wraps, 11 being followed by 0. Once any wait is over the GPU is done with this
    // batch, and only then may its pools be reset and its retired objects released.
    s.current = (s.current + 1) % kBatchCount;
    PicaVkBatch &next = s.batches[s.current];
    ++next.uses;
    if (next.in_flight)
        wait_for_reuse(s, next);
    vk_push_frame_reset(&next.pools);
    pica_vk_batch_release(&next);
    s.pair = 0;
    s.a = next.cmd[0];
    s.b = next.cmd[1];
    s.fence = next.fence;
    // No target carries over into the next batch. While depth is null, pipeline keys are built as
    // for a draw without a depth target.
    pica_vk_cache().color = pica_vk_cache().depth = nullptr;
    pica_vk_disk_cache_list_end(now_ms);
}

// Text such as "5:10" opens the window at the first list end at least 5 seconds after the first
// call and keeps it open for 10 lists. The text is parsed on the first call only, and later values
// are ignored.
void pica_vk_trace_at_step(const char *text, double now_s) {
    TraceAt &t = g_trace_at;
    if (!t.read) {
        t.read = 1;
        if (!text)
            return;
        const char *p = text;
        t.seconds = 0;
        read_decimal(p, &t.seconds);
        t.lists = 60;
        // The count is decimal: "010" is ten lists, not eight.
        double n = 0;
        // read_decimal moves p past the number, so p now stands at the colon if there is one.
        // Without a readable count the 60 stays; a huge count is capped, because converting it to
        // int would be undefined.
        if (*p == ':' && (++p, read_decimal(p, &n)))
            t.lists = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
        t.first_s = now_s;
        t.waiting = 1;
    }
    if (t.on) {
        // The list end that opens the window is not counted. A count of 10 reaches 0 at the tenth
        // list end after it, and a count of 0 closes at the next one, as 1 does.
        if (--t.lists < 1) {
            t.on = 0;
            g_trace_window.store(0, std::memory_order_relaxed);
            std::fprintf(stderr, "vk: trace off\n");
        }
    } else if (t.waiting && now_s - t.first_s >= t.seconds) {
        t.waiting = 0;
        t.on = 1;
        g_trace_window.store(1, std::memory_order_relaxed);
        std::fprintf(stderr, "vk: trace on for %d lists\n", t.lists);
    }
}

int pica_vk_trace_window() { return g_trace_window.load(std::memory_order_relaxed); }

void pica_vk_batch_note(int work, int64_t ns) {
    PicaVkBatchCounts &w = pica_vk_state().work;
    double ms = static_cast<double>(ns) / 1e6;
    switch (work) {
    case kWorkPipeline: ++w.pipelines, w.pipelines_ms += ms; break;
    case kWorkTextureUpload: ++w.textures, w.textures_ms += ms; break;
    case kWorkTargetUpload: ++w.target_uploads, w.target_uploads_ms += ms; break;
    default: break;
    }
}

// Works on a copy, so it can be called at any time without disturbing the open batch. Draws,
// passes and shaders are the growth of run-wide counters since the batch began.
PicaVkBatchCounts pica_vk_batch_counts() {
    const PicaVkState &s = pica_vk_state();
    PicaVkBatchCounts c = s.work;
    c.draws = g_vk_render_stats.draws.load(std::memory_order_relaxed) - s.draws_at_start;
    c.passes = g_vk_render_stats.passes.load(std::memory_order_relaxed) - s.passes_at_start;
    // The generator's counters go back to 0 when its cache is emptied.
    uint32_t made = g_vs_compile_counts.compiled.load(std::memory_order_relaxed);
    uint64_t us = g_vs_compile_counts.compile_us.load(std::memory_order_relaxed);
    // Without this test, a counter that restarted at 3 after a start value of 40 would give
    // 4294967259 new shaders.
    if (made >= s.shaders_at_start && us >= s.shader_us_at_start) {
        c.shaders = made - s.shaders_at_start;
        c.shaders_ms = static_cast<double>(us - s.shader_us_at_start) / 1000.0;
    }
    return c;
}

void pica_vk_slow_list(double elapsed_ms, const PicaVkBatchCounts &c) {
    if (elapsed_ms < 50 || g_slow_lines >= 100)
        return;
    ++g_slow_lines;
    std::fprintf(stderr,
                 "pica_vk: slow list %.0f ms: new pipelines %u (%.0f ms), vertex shaders %u (%.0f ms), texture "
                 "uploads %u (%.0f ms), target uploads %u (%.0f ms), draws %llu, passes %llu\n",
                 elapsed_ms, c.pipelines, c.pipelines_ms, c.shaders, c.shaders_ms, c.textures, c.textures_ms,
                 c.target_uploads, c.target_uploads_ms, static_cast<unsigned long long>(c.draws),
                 static_cast<unsigned long long>(c.passes));
}

// Clearing read as well makes the next trace step parse its text again.
void pica_vk_test_reset_list_ends() {
    g_trace_at = {};
    g_trace_window.store(0);
    g_slow_lines = 0;
}
