// The renderer choice and the entries of the back-end interface. The Vulkan
// side of each entry runs only while the Vulkan renderer is active (state 1);
// otherwise the entries return 0 or do nothing, which leaves every piece of
// work to the CPU.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "renderers/pica_gl.h"
#include "renderers/pica_vk.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_draw.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_screens.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_targets.h"
#include "renderers/pica_vk_testing.h"
#include "video/video.h"
#include "video/video_vk.h"

// Routes draws, fills, transfers and write-backs to the OpenGL renderer if it is active, otherwise
// to Vulkan once pica_vk_select_renderer has settled on it. The range entries keep guest memory
// and the cached pictures in step: a write either marks a clear, drops a picture it covers, or
// lets the older picture land first. Their timing differs, since pica_vk_fill reads bytes already
// written while pica_vk_invalidate_range has to run before the write. Settings and the choice
// itself are atomics in g_choice, so they can be set and read without the lock.
VkRenderStats g_vk_render_stats;
PicaVkGxTimes g_pica_vk_gx_times;

namespace {

constexpr int kFactorMax = 10;

EnvSwitch s_renderer{"TRV_RENDERER"};
EnvSwitch s_vk_trace{"TRV_VK_TRACE"};
EnvSwitch s_stats{"TRV_GX_STATS"};
EnvSwitch s_no_gpucopy{"TRV_VK_NO_GPUCOPY"};
EnvSwitch s_no_overtake{"TRV_VK_NO_OVERTAKE"};
EnvSwitch s_sync_pipes{"TRV_VK_SYNC_PIPES"};

// Trivially destructible: GX work may still call in while the process exits.
struct RendererChoice {
    std::mutex lock;          // held while choosing
    std::atomic<int> state;   // -1 not chosen, 0 no GPU renderer of ours, 1 Vulkan
    std::atomic<int> trace;
    std::atomic<int> factor;  // requested 3D resolution factor
    std::atomic<int> aniso;   // requested anisotropic level
    std::atomic<int> preload; // preload the disk caches at start
};

// The values follow the order of the fields: state -1, no trace, factor 1, anisotropy 1, no
// preload. Until a choice is made, vk_active is false and the Vulkan side stays idle.
RendererChoice g_choice{{}, -1, 0, 1, 1, 0};

// The acquire pairs with the release store in pica_vk_select_renderer: a thread that sees 1 also
// sees everything pica_vk_init set up before it.
bool vk_active() { return g_choice.state.load(std::memory_order_acquire) == 1; }

// Turning overtaking off turns GPU copies off as well.
bool gpu_copies_off() { return env_switch_set(s_no_gpucopy) || env_switch_set(s_no_overtake); }

} // namespace

bool pica_vk_no_overtake() { return env_switch_set(s_no_overtake); }

// Chooses once and then returns the stored answer. The result is 1 for either GPU renderer, though
// state itself stays 0 under OpenGL, and 0 for the software renderer.
int pica_vk_select_renderer() {
    if (g_choice.state.load(std::memory_order_acquire) < 0) {
        std::lock_guard<std::mutex> guard(g_choice.lock);
        // Looked at again under the lock, since another thread may have finished choosing while
        // this one waited.
        if (g_choice.state.load(std::memory_order_relaxed) < 0) {
            const char *which = env_switch_text(s_renderer);
            // An unset variable gives null and counts as not asking for software.
            bool software = which && std::strcmp(which, "sw") == 0;
            g_choice.trace.store(env_switch_set(s_vk_trace) ? 1 : 0);
            int state = 0;
            // State stays 0 even when pica_gl_init succeeds. The entries ask pica_gl_active first,
            // and the Vulkan branches must not run on an OpenGL window.
            if (video_is_opengl()) {
                if (!software && pica_gl_init() != 0)
                    std::fprintf(stderr, "pica_gl: unavailable, using the software renderer\n");
            } else if (!software) {
                if (pica_vk_init() == 0)
                    state = 1;
                else
                    std::fprintf(stderr, "pica_vk: unavailable, using the software renderer\n");
            }
            // Stored last, so no other thread can take the Vulkan path while the initialisation is
            // still running.
            g_choice.state.store(state, std::memory_order_release);
        }
    }
    return pica_gl_active() ? 1 : g_choice.state.load(std::memory_order_acquire);
}

void pica_vk_draw(const SwVertex *vertices, const uint32_t *fetch, const uint32_t *slots, uint32_t unique,
                  const uint32_t *indices, uint32_t count, uint32_t topology) {
    if (pica_gl_active()) {
        pica_gl_draw(vertices, fetch, slots, unique, indices, count, topology);
        return;
    }
    if (!vk_active())
        return;
    // The time is 0 when TRV_GX_STATS is off, which also skips the second clock read and the
    // addition below.
    int64_t start = pica_vk_stats_now();
    pica_vk_record_draw(vertices, fetch, slots, unique, indices, count, topology);
    if (start)
        g_pica_vk_gx_times.draw_ns.fetch_add(pica_vk_stats_now() - start, std::memory_order_relaxed);
}

// Answers whether the current draw can be shaded on the GPU now. OpenGL always says yes; Vulkan
// says yes at once if its interpreter may be used, otherwise only when the shader is translated
// and the pipeline is ready.
int pica_vk_gpu_shading_ready() {
    if (pica_gl_active())
        return 1;
    if (!vk_active())
        return 0;
    PicaVkState &st = pica_vk_state();
    if (!st.no_gpu_interp && st.vs_interp)
        return 1;
    // Without the interpreter the draw waits for its translated shader and
    // pipeline; a draw without a target drops on either road.
    if (pica_vk_bind_targets() != 0)
        return 1;
    VkShaderModule module = vsgen_vk_shader(st.device);
    if (!module)
        return 0;
    PipelineKey key;
    pica_vk_pipeline_key(&key, module, 1);
    // With TRV_VK_SYNC_PIPES set, a translated shader is enough and the state of the pipeline is
    // not asked.
    if (env_switch_set(s_sync_pipes))
        return 1;
    return pica_vk_pipeline_ready(key);
}

int pica_vk_gpu_vertex_shading() {
    if (pica_gl_active())
        return pica_gl_gpu_vertex_shading();
    return vk_active() && pica_vk_state().gpu_vs ? 1 : 0;
}

// Also called by pica_vk_copy_writeback, when the picture it needs was made in the list still
// open.
void pica_vk_end_list() {
    if (pica_gl_active()) {
        pica_gl_end_list();
        return;
    }
    if (!vk_active())
        return;
    int64_t start = pica_vk_stats_now();
    pica_vk_flush();
    if (start)
        g_pica_vk_gx_times.flush_ns.fetch_add(pica_vk_stats_now() - start, std::memory_order_relaxed);
}

// Turns a memory fill into a pending clear of each surface that lies wholly inside it. The fill
// must already be in guest memory, because the clear value and the hash are read from there.
// Partly covered surfaces are left alone here.
void pica_vk_fill(uint32_t start, uint32_t end) {
    if (pica_gl_active()) {
        pica_gl_fill(start, end);
        return;
    }
    if (!vk_active())
        return;
    if (pica_vk_tracing())
        std::fprintf(stderr, "vk: fill %08x-%08x\n", start, end);
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        uint64_t size = pica_vk_surface_bytes(s);
        // The end is exclusive: a surface at 0x1000 of 0x800 bytes fits a fill from 0x1000 to
        // 0x1800.
        if (s.address < start || s.address + size > end || size == 0)
            continue;
        // The fill wrote one value over the whole target: its first pixel
        // is the clear value.
        PicaVkClear clear;
        const uint8_t *pixel = guest_base + s.address;
        pica_vk_pixel_to_clear(s.format, s.kind, pixel, &clear);
        // For depth, the first four bytes hold the bits of the depth value, and the fifth holds
        // the pixel's fourth byte for format 3 or else 0. For colour they are the four channels
        // and the fifth is 0.
        if (s.kind) {
            std::memcpy(s.clear_value, &clear.depth, 4);
            s.clear_value[4] = s.format == 3 ? pixel[3] : 0;
        } else {
            std::memcpy(s.clear_value, clear.rgba, 4);
            s.clear_value[4] = 0;
        }
        // Only marked here; no GPU work is recorded. The hash is taken from the filled memory, so
        // the surface and its bytes count as in step.
        s.clear_pending = 1;
        s.hash = pica_vk_hash_range(s.address, size);
        s.synced = 1;
    }
}

// Has to run before the new bytes are written, since a picture landing afterwards would overwrite
// them. Wholly covered pictures are given up first, which spares them a useless write-back. Those
// partly covered have the written tiles marked as overtaken, or are landed if that cannot be done.
void pica_vk_invalidate_range(uint32_t start, uint32_t end) {
    if (pica_gl_active()) {
        pica_gl_invalidate_range(start, end);
        return;
    }
    if (!vk_active())
        return;
    pica_vk_drop_copies_inside(start, end);
    PicaVkCache &c = pica_vk_cache();
    // The write replaces a whole picture in memory: its download is stale.
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        // Both ends must lie inside the range. The overtaken marks go along with the download, as
        // they only say which of its tiles not to write.
        if (s.download_pending && s.address >= start && s.address + pica_vk_surface_bytes(s) <= end) {
            s.download_pending = 0;
            s.overtaken_any = 0;
            std::memset(s.overtaken, 0, sizeof s.overtaken);
        }
    }
    // The write-back runs only when pica_vk_copy_overtake declines. It may not end the open list,
    // so a copy made in that list stays pending.
    for (PicaVkCopySlot &slot : c.slots)
        if (slot.live && slot.pending && slot.address < end && start < uint64_t{slot.address} + slot.size &&
            !pica_vk_copy_overtake(&slot, start, end))
            pica_vk_copy_writeback(&slot, 0);
    if (pica_vk_tracing())
        std::snprintf(c.reason_text, sizeof c.reason_text, "a fill over part of a tile of it");
    // Partly covered: the write lands on top of the current picture.
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        // The pending flag is tested again after pica_vk_surface_overtake, which gets the surface
        // by pointer and may have settled the download itself.
        if (s.download_pending && s.address < end && start < s.address + pica_vk_surface_bytes(s) &&
            !pica_vk_surface_overtake(&s, start, end) && s.download_pending)
            pica_vk_land_download(&s);
    }
    c.reason_text[0] = 0;
}

// Forgets the unwritten pictures of copies lying wholly inside the range, without writing them to
// memory. The slots stay live; only their pending state and overtaken marks go.
void pica_vk_drop_copies_inside(uint32_t start, uint32_t end) {
    if (pica_gl_active()) {
        pica_gl_drop_copies_inside(start, end);
        return;
    }
    if (!vk_active())
        return;
    for (PicaVkCopySlot &slot : pica_vk_cache().slots) {
        if (!slot.pending || slot.address < start || static_cast<uint64_t>(slot.address) + slot.size > end)
            continue;
        slot.pending = 0;
        if (slot.overtaken_any)
            pica_vk_copy_forget_overtaken(&slot);
    }
}

// One shared byte is enough to retire a slot, unlike pica_vk_drop_copies_inside. A slot that is no
// longer live is passed over by pica_vk_copies_writeback_range, so a picture still pending in it
// does not reach memory that way.
void pica_vk_drop_copies_overlapping(uint32_t start, uint32_t end) {
    if (pica_gl_active() || !vk_active())
        return;
    for (PicaVkCopySlot &slot : pica_vk_cache().slots)
        if (slot.live && slot.address < end && start < static_cast<uint64_t>(slot.address) + slot.size) {
            slot.live = 0;
            slot.held_hash_valid = 0;
        }
}

void pica_vk_writeback_range(uint32_t start, uint32_t end) {
    if (pica_gl_active()) {
        pica_gl_writeback_range(start, end);
        return;
    }
    if (!vk_active())
        return;
    PicaVkCache &c = pica_vk_cache();
    // Read by the trace line in pica_vk_copy_writeback to say who asked; it has to go back to 0
    // afterwards.
    c.reason = 1;
    // Comes before the surfaces because this call may end the open list. The copy pass inside
    // pica_vk_surfaces_writeback_range may not, and would leave a copy made in that list pending.
    if (pica_vk_copies_hold_range(start, end))
        pica_vk_copies_writeback_range(start, end, 1);
    pica_vk_surfaces_writeback_range(start, end, nullptr);
    c.reason = 0;
}

void pica_vk_writeback_all() {
    if (pica_gl_active()) {
        pica_gl_writeback_all();
        return;
    }
    if (!vk_active())
        return;
    pica_vk_copies_writeback_range(0, 0xFFFFFFFF, 1);
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i)
        if (c.surfaces[i].download_pending) {
            // The first pending surface is enough to start one call over the whole range, which
            // goes through all the surfaces itself, so the loop can stop.
            pica_vk_surfaces_writeback_range(0, 0xFFFFFFFF, nullptr);
            return;
        }
}

void pica_vk_depth_read(uint32_t start, uint32_t end) {
    if (pica_gl_active())
        pica_gl_depth_read(start, end);
    else if (vk_active())
        pica_vk_screens_depth_read(start, end);
}

int pica_vk_display_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                             uint32_t flags) {
    if (pica_gl_active())
        return pica_gl_display_transfer(input, output, input_size, output_size, flags);
    return vk_active() ? pica_vk_gpu_display_transfer(input, output, input_size, output_size, flags) : 0;
}

// Unlike its neighbours, this passes the call on even when Vulkan is inactive, with the last
// argument saying which case it is.
int pica_vk_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                            uint32_t flags) {
    if (pica_gl_active())
        return pica_gl_screen_transfer(input, output, input_size, output_size, flags);
    return pica_vk_screens_transfer(input, output, input_size, output_size, flags, vk_active() ? 1 : 0);
}

int pica_vk_texcopy_fill(uint32_t input, uint32_t output, uint32_t size, uint32_t input_line, uint32_t output_line) {
    if (pica_gl_active())
        return 0;
    return vk_active() ? pica_vk_gpu_texcopy_fill(input, output, size, input_line, output_line) : 0;
}

int pica_vk_texcopy(uint32_t input, uint32_t output, uint32_t size, uint32_t input_line, uint32_t output_line) {
    if (pica_gl_active())
        return pica_gl_texcopy(input, output, size, input_line, output_line);
    // Cleared before each attempt, so that pica_vk_texcopy_reason cannot report the reason of an
    // earlier copy.
    pica_vk_set_copy_reason(nullptr);
    return vk_active() ? pica_vk_gpu_texcopy(input, output, size, input_line, output_line) : 0;
}

// Gives an empty string instead of null, so the result can be printed directly.
const char *pica_vk_texcopy_reason() {
    const char *why = pica_vk_copy_reason();
    return why ? why : "";
}

int pica_vk_gpu_copies() { return !pica_gl_active() && vk_active() && !gpu_copies_off() ? 1 : 0; }

void pica_vk_drop_screen_copies(uint32_t start, uint32_t end) {
    if (pica_gl_active())
        pica_gl_drop_screen_copies(start, end);
    else if (vk_active())
        pica_vk_screens_drop(start, end);
}

// Lands the downloads whose batch has finished, without waiting for the others; those stay pending
// for a later tick or an explicit write-back.
void pica_vk_vblank() {
    if (pica_gl_active()) {
        pica_gl_vblank();
        return;
    }
    if (!vk_active())
        return;
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    if (pica_vk_tracing())
        std::snprintf(c.reason_text, sizeof c.reason_text, "the VBlank tick: its batch done");
    for (uint32_t i = 0; i < c.count; ++i) {
        PicaVkSurface &s = c.surfaces[i];
        if (!s.download_pending)
            continue;
        // A batch no longer in flight is finished. For the rest the order of the tests matters:
        // the fence's status is asked only if the presenter does not hold it.
        const PicaVkBatch &b = st.batches[s.download_batch];
        // A fence the presenter still holds back has not even been submitted.
        if (!b.in_flight ||
            (!video_queue_fence_held(b.fence) && vkGetFenceStatus(st.device, b.fence) == VK_SUCCESS))
            pica_vk_land_download(&s);
    }
    c.reason_text[0] = 0;
}

void pica_vk_reset() {
    if (pica_gl_active())
        pica_gl_reset();
    else if (vk_active())
        pica_vk_renderer_reset();
}

// Returns 0 when statistics are off, which callers take as a sign not to measure.
int64_t pica_vk_stats_now() { return env_switch_set(s_stats) ? mono_now_ns() : 0; }

int pica_vk_map_picture_kept() {
    if (pica_gl_active())
        return pica_gl_map_picture_kept();
    return vk_active() ? pica_vk_map_kept() : 0;
}

// Clamps the factor to 1 to 10, so 0 becomes 1 and 25 becomes 10; anisotropy has only the lower
// limit. OpenGL is told as well whether or not it is active, so this can be called before the
// renderer is chosen.
void pica_vk_set_resolution(int factor, int aniso) {
    int f = factor < 1 ? 1 : factor > kFactorMax ? kFactorMax : factor;
    int a = aniso < 1 ? 1 : aniso;
    g_choice.factor.store(f, std::memory_order_relaxed);
    g_choice.aniso.store(a, std::memory_order_relaxed);
    pica_gl_set_resolution(f, a);
}

void pica_vk_set_preload(int on) {
    g_choice.preload.store(on, std::memory_order_relaxed);
    pica_gl_set_preload(on);
}

int pica_vk_pipeline_count() {
    if (pica_gl_active())
        return pica_gl_program_count();
    return vk_active() ? pica_vk_pipeline_entries() : 0;
}

void pica_vk_saver_wait() {
    if (pica_gl_active()) {
        pica_gl_saver_flush();
        return;
    }
    // A stuck disk must not hang the exit; the files are replaced only
    // whole, so what was there before stays.
    pica_vk_saver_wait_for(kSaverExitWaitMs);
}

// Returns 0 once the saver is idle, or -1 after ms milliseconds.
int pica_vk_saver_wait_for(int ms) {
    PicaVkSaver &saver = pica_vk_saver();
    std::unique_lock<std::mutex> guard(saver.lock);
    // The wait releases the lock while it sleeps, so the saver can take it to finish. The
    // condition is checked before sleeping and after each wake-up: an idle saver returns at once
    // and a stray wake-up does not end the wait.
    if (saver.done.wait_for(guard, std::chrono::milliseconds(ms), [&] { return saver.busy == 0; }))
        return 0;
    std::fprintf(stderr,
                 "pica_vk: the disk-cache saver has not finished after %.1f s: the exit goes on, and this run's "
                 "cache files are lost\n",
                 ms / 1000.0);
    return -1;
}

// Tracing is on if either the stored switch or the trace window says so.
int pica_vk_tracing() { return g_choice.trace.load(std::memory_order_relaxed) || pica_vk_trace_window(); }
int pica_vk_resolution_factor() { return g_choice.factor.load(std::memory_order_relaxed); }
int pica_vk_aniso_level() { return g_choice.aniso.load(std::memory_order_relaxed); }
int pica_vk_preload() { return g_choice.preload.load(std::memory_order_relaxed); }

void pica_vk_test_set_trace(int on) { g_choice.trace.store(on ? 1 : 0); }

// Switching on skips pica_vk_init, so no device is created here. Switching off means not chosen,
// and the next pica_vk_select_renderer chooses afresh.
void pica_vk_test_set_active(int on) { g_choice.state.store(on ? 1 : -1, std::memory_order_release); }

void pica_vk_test_reset() {
    // Held so that the reset cannot fall in the middle of a choice. The values are those g_choice
    // starts with.
    std::lock_guard<std::mutex> guard(g_choice.lock);
    g_choice.state.store(-1);
    g_choice.trace.store(0);
    g_choice.factor.store(1);
    g_choice.aniso.store(1);
    g_choice.preload.store(0);
}
