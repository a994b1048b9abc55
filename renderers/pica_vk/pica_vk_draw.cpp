// Recording one PICA draw for the Vulkan renderer: the targets bound, the
// vertices (CPU-shaded, or the program, uniforms and raw attributes for the
// GPU), the uniform and table blocks in the batch's rings, the textures, the
// pipeline, and one PicaVkDraw queued for the replay. GX thread only.
#include "renderers/pica_vk/pica_vk_draw.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/gx.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica_sw/sw_vertex.h"
#include "gpu/pica_vsgen/vs_draw.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "kernel/kernel.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "main/settings.h"
#include "renderers/pica_gl.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_draw_block.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_sampler.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_targets.h"
#include "renderers/pica_vk/pica_vk_texture.h"
#include "renderers/pica_vk/pica_vk_view.h"
#include "renderers/pica_vk_testing.h"

namespace {

// Forces the CPU fetch even where plan_attributes could hand the raw attributes to the GPU.
EnvSwitch s_cpu_fetch{"TRV_VK_CPU_FETCH"};
EnvSwitch s_sync_pipes{"TRV_VK_SYNC_PIPES"};
EnvSwitch s_kick{"TRV_VK_KICK"};

constexpr uint64_t kDrawBlockBytes = 2304, kVsDrawBytes = 2048, kLutBytes = 0x6200, kProgramBytes = 0x4200;
constexpr uint32_t kVertexBytes = 88;
// Both limits are exclusive: a 320x240 target has exactly 76800 pixels and is already too large.
constexpr uint32_t kCompileAtOnceFrames = 8, kCompileAtOncePixels = 76800;
// Vertices are copied byte for byte into the vertex ring, whose space is reserved with
// kVertexBytes, so the two sizes must agree.
static_assert(sizeof(SwVertex) == kVertexBytes);
static_assert(sizeof(PicaVkDrawBlock) == kDrawBlockBytes);
static_assert(sizeof(VsDraw) <= kVsDrawBytes);

// What a colour target remembers for compile-at-once, and a depth target of
// the replay order; by surface record.
struct TargetNote {
    // Tells whom the note belongs to: a surface record reused for another address makes note_of
    // start over.
    uint32_t address;
    uint32_t last_frame, frames;
    // The replay generation at the last draw with this depth target. While it still equals the
    // current one, that draw has not been replayed yet.
    uint32_t depth_generation;
    const PicaVkSurface *depth_colour;
};

struct DrawState {
    // Blocks of the last draw, valid within batch `serial`.
    int64_t draw_offset, vs_offset;
    // The batch the offsets belong to. They point into that batch's rings and mean nothing in
    // another, so try_record drops them when the sequence differs.
    uint32_t serial;
    int remembered;
    PicaVkDrawBlock draw_block;
    VsDraw vs_block;
    // The kick: draws of the open batch.
    // The last tables and program uploaded (their generations are the
    // state's, reset when a batch begins).
    uint64_t lut_offset, program_offset;
    uint32_t kick_count, kick_serial;
    int kick_pending;
    int bloom_said;
    TargetNote notes[kSurfaceCount];
    // Scratch storage kept between draws so that its memory is reused; the contents matter only
    // within one attempt.
    std::vector<uint32_t> map, triangles, scratch_indices;
    std::vector<float> fetched;
};

DrawState g_draw;

// A replacement clock for tests; null means the steady clock.
std::atomic<PicaVkClockFn> g_clock{nullptr};

int64_t mono_ns() {
    if (PicaVkClockFn fn = g_clock.load(std::memory_order_relaxed))
        return fn();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Moves the field's top bit into bit 31 and shifts back arithmetically: for 13 bits, 0x1FFF gives
// -1 and 0x1000 gives -4096. The width must be 1 to 32.
int32_t sext(uint32_t v, int bits) { return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits); }

// Null when the ring would pass its capacity.
uint8_t *ring_alloc(PicaVkRing &ring, uint64_t size, uint64_t align, uint64_t *offset) {
    // Rounds up to the alignment, which must be a power of two: 300 bytes used at alignment 256
    // gives offset 512.
    uint64_t at = (ring.used + align - 1) & ~(align - 1);
    if (at + size > ring.capacity)
        return nullptr;
    // The ring advances only on success. There is no way to give space back, so what a failed
    // attempt took stays used until the batch changes.
    ring.used = at + size;
    *offset = at;
    return ring.mapped + at;
}

using ViewAdjust = PicaVkView;

// The pictures halving display transfers made (any order will do).
const uint32_t *bloom_textures(uint32_t *count) {
    const PicaVkBloom &b = pica_vk_bloom();
    *count = b.count < kBloomTextures ? b.count : kBloomTextures;
    return b.address;
}

// Builds the block from registers alone. It is cleared first because fill_blocks compares whole
// blocks with memcmp, where a leftover byte would look like a change.
void fill_draw_block(const uint32_t *r, PicaVkDrawBlock *block) {
    std::memset(block, 0, sizeof *block);
    // Registers 0x40 to 0x1DF are packed four to a row: 0x103 is entry 195 and lands in row 48,
    // column 3.
    for (uint32_t i = 0x40; i < 0x1E0; ++i)
        block->r[(i - 0x40) >> 2][(i - 0x40) & 3] = r[i];
    for (uint32_t l = 0; l < 8; ++l) {
        // Each light has 16 registers from 0x140 on, so light 2 starts at 0x160.
        const uint32_t *lr = r + 0x140 + 16 * l;
        block->lpos[l][0] = pica_f16_to_f32(lr[4] & 0xFFFF);
        block->lpos[l][1] = pica_f16_to_f32(lr[4] >> 16);
        block->lpos[l][2] = pica_f16_to_f32(lr[5] & 0xFFFF);
        // Spot directions are signed 13-bit values scaled by 2047: 0x7FF becomes 1.0 and 0x1801
        // becomes -1.0.
        block->lspot[l][0] = static_cast<float>(sext(lr[6] & 0x1FFF, 13)) / 2047.0f;
        block->lspot[l][1] = static_cast<float>(sext((lr[6] >> 16) & 0x1FFF, 13)) / 2047.0f;
        block->lspot[l][2] = static_cast<float>(sext(lr[7] & 0x1FFF, 13)) / 2047.0f;
        block->latt[l][0] = pica_f20_to_f32(lr[10]);
        block->latt[l][1] = pica_f20_to_f32(lr[11]);
    }
    block->misc[0] = pica_f24_to_f32(r[0x04D]);
    block->misc[1] = pica_f24_to_f32(r[0x04E]);
}

// Gathers what the GPU vertex shader needs besides the attributes. The view transform is part of
// the block, so a changed view alone forces a new upload. The fetch layout is added afterwards by
// fill_blocks.
void fill_vs_block(const uint32_t *r, int n_in, const ViewAdjust &view, VsDraw *vs) {
    std::memset(vs, 0, sizeof *vs);
    std::memcpy(vs->c, g_pica.uniforms, sizeof vs->c);
    vs->ib[0] = r[0x2B0];
    vs->ib[1] = r[0x2BA] & 0xFFFF;
    vs->ib[2] = r[0x2BD];
    vs->ib[3] = r[0x04F];
    for (int i = 0; i < 4; ++i)
        vs->iu[i] = r[0x2B1 + i];
    vs->perm[0] = r[0x2BB];
    vs->perm[1] = r[0x2BC];
    vs->perm[2] = static_cast<uint32_t>(n_in);
    for (uint32_t i = 0; i < 7; ++i)
        vs->omap[i / 4][i % 4] = r[0x050 + i];
    pica_vk_view_xf(view, vs->xf);
}

// 0 turns the kick off, and negative settings count as 0. The upper limit keeps four times the
// kick, which kick() computes, well within 32 bits.
int kick_setting() {
    long long v = env_switch_set(s_kick) ? env_switch_int(s_kick, 200) : 200;
    return v < 0 ? 0 : v > 1000000 ? 1000000 : static_cast<int>(v);
}

// After a replay forced for order: the kick taken when one is pending.
void replay_for_order() {
    PicaVkState &st = pica_vk_state();
    pica_vk_pass_begin();
    // The submission is made only while the batch is open and its pair is within the limit kick()
    // also applies; otherwise the pending mark stays.
    if (g_draw.kick_pending && st.open && st.pair <= 30)
        pica_vk_submit_partial();
}

// Ends the current batch so that a draw that found a ring full can be tried again. With the GL
// renderer active the list end is left to it; otherwise the flush is done here and timed when
// statistics are on.
void flush_for_room() {
    if (pica_gl_active()) {
        pica_gl_end_list();
    } else {
        int64_t start = pica_vk_stats_now();
        pica_vk_flush();
        if (start)
            g_pica_vk_gx_times.flush_ns.fetch_add(pica_vk_stats_now() - start, std::memory_order_relaxed);
    }
    // The remembered offsets point into the batch just ended, so the next attempt must upload its
    // blocks afresh.
    g_draw.remembered = 0;
}

TargetNote &note_of(const PicaVkSurface *s) {
    PicaVkCache &c = pica_vk_cache();
    // The note is found by the record's position in the surface array, so the pointer must be one
    // of the cache's own surfaces.
    TargetNote &n = g_draw.notes[static_cast<size_t>(s - c.surfaces) % kSurfaceCount];
    if (n.address != s->address) {
        n = {};
        n.address = s->address;
    }
    return n;
}

// Counts consecutive frames in which the target is drawn; further draws in one frame change
// nothing. Frames 10, 11 and 12 count 3, and a next draw in frame 14 restarts at 1. A small target
// thus compiles at once for its first seven frames, and so does one drawn only now and then.
bool compile_at_once(const PicaVkSurface *color) {
    TargetNote &n = note_of(color);
    uint32_t frame = gx_game_frames();
    if (n.frames == 0 || frame - n.last_frame > 1)
        n.frames = 1;
    else if (frame != n.last_frame)
        ++n.frames;
    n.last_frame = frame;
    return n.frames < kCompileAtOnceFrames && uint64_t{color->width} * color->height < kCompileAtOncePixels;
}

// What stands in for a key whose own pipeline is not ready: for a
// specialised key the generic ubershader variant (queued first when new, or
// built at once when the draw is about to wait for it), else the key itself.
PipelineEntry *stand_in(const PipelineKey &key, PipelineEntry *own, int build_now) {
    // A key that is not specialised has no simpler form, so its own entry is returned, null
    // included when the table gave none.
    if (key.fs.w[kScOn] != 1)
        return own;
    PipelineKey generic;
    pica_vk_generic_key(key, &generic);
    return pica_vk_pipeline_get(generic, build_now, 1);
}

// The entry's pipeline, waited for when it is not ready yet.
VkPipeline take(PipelineEntry *entry, const PipelineEntry *own, bool *generic_used) {
    VkPipeline p = pica_vk_pipeline_wait(entry);
    *generic_used = entry != own && p != VK_NULL_HANDLE;
    return p;
}

// *generic: the draw takes the generic stand-in of its key. A draw never
// goes without a picture for want of a pipeline: when neither its own nor
// the stand-in is ready it waits for the stand-in, which happens once per
// generic key. Null only when the build failed or the table is full.
VkPipeline choose_pipeline(const PipelineKey &key, const PicaVkSurface *color, bool *generic_used) {
    *generic_used = false;
    // Called for every draw that gets this far, even one whose pipeline is ready, because the call
    // also keeps the target's frame count going.
    bool at_once = compile_at_once(color);
    bool sync = env_switch_set(s_sync_pipes);
    PipelineEntry *e = pica_vk_pipeline_get(key, sync || at_once ? 1 : 0, 0);
    // The acquire load must come before e->pipeline is read, since the build may have finished on
    // another thread. A finished build that failed returns null here and the draw is dropped.
    if (e && e->ready.load(std::memory_order_acquire))
        return e->pipeline;
    if (e && (sync || at_once))
        return pica_vk_pipeline_on_the_spot(e);
    // A key from an earlier session is being built by the preload already:
    // without a ready stand-in, waiting for it costs no more than for the
    // stand-in, which a run that starts from its caches may never need.
    if (e && e->preload) {
        PipelineEntry *g = stand_in(key, e, 0);
        return take(g && g->ready.load(std::memory_order_acquire) ? g : e, e, generic_used);
    }
    // This is reached with a null entry too: a specialised key can still be drawn through its
    // generic variant when its own entry could not be had.
    PipelineEntry *g = stand_in(key, e, 1);
    return g ? take(g, e, generic_used) : VK_NULL_HANDLE;
}

// Only kNoRoom is tried again, after a flush; a dropped draw would fail the same way in an empty
// batch.
enum TryResult { kRecorded, kDropped, kNoRoom };

// Null vertices mean that the GPU shades the draw. For each distinct vertex, slots holds its
// vertex-cache slot and fetch its index in the game's arrays; indices holds a cache slot for each
// vertex of the primitive.
struct DrawInput {
    const SwVertex *vertices;
    const uint32_t *fetch, *slots, *indices;
    uint32_t unique, count, topology;
};

// What one attempt at a draw has gathered so far.
struct DrawWork {
    bool gpu = false, translated = false, direct = false;
    VkShaderModule module = VK_NULL_HANDLE;
    int n_in = 0;
    // The lowest fetch index of the draw. Direct attributes are uploaded from this vertex on, and
    // the written indices are made relative to it.
    uint32_t tri_count = 0, min = 0;
    PicaVkAttributePlan plan;
    VsDraw vs;
    PicaVkDrawBlock block;
    bool same_draw = false, same_vs = false;
    // Offsets into the batch's rings, each meaningful only if its block was reserved in this
    // attempt. A block equal to the last one keeps 0 here, and its real offset is in g_draw.
    uint64_t attr_offset = 0, attr_size = 16, vs_offset = 0, vertex_offset = 0, index_offset = 0, draw_offset = 0;
    uint8_t *attr = nullptr, *vs_at = nullptr, *vert = nullptr, *idx = nullptr, *draw_at = nullptr;
    bool texture_replayed = false;
};

// The primitive as a triangle list, and each vertex-cache slot's place
// among the distinct vertices; false when nothing is left to draw.
bool assemble(const DrawInput &in, DrawWork &w) {
    if (in.count < 3)
        return false;
    std::vector<uint32_t> &tri = g_draw.triangles;
    // Three entries per input vertex are enough for every topology: a strip or fan of n vertices
    // gives 3(n - 2).
    tri.resize(3u * in.count);
    w.tri_count = pica_vk_triangle_list(in.topology, in.count, tri.data());
    if (w.tri_count == 0)
        return false;
    std::vector<uint32_t> &map = g_draw.map;
    // Sized for every 16-bit slot number and never cleared, so an index must name a slot this draw
    // lists; another would yield an earlier draw's place.
    if (map.size() < 65536)
        map.resize(65536);
    // With slots 7, 3 and 9, map[7] is 0, map[3] is 1 and map[9] is 2. write_data uses this to
    // turn cache slots into places in the compacted vertex data.
    for (uint32_t k = 0; k < in.unique; ++k)
        map[in.slots[k] & 0xFFFF] = k;
    return true;
}

void count_shader_stall(int64_t waited) {
    // Waits of up to half a millisecond do not count as a stall.
    if (waited <= 500000)
        return;
    pica_vk_draw_stats().shader_stalls.fetch_add(1, std::memory_order_relaxed);
    pica_vk_draw_stats().shader_stall_ns.fetch_add(static_cast<uint64_t>(waited), std::memory_order_relaxed);
}

// The pass-through shader for CPU-shaded vertices; for the GPU the
// translated module once its pipeline (or stand-in) can draw, else the GPU
// interpreter while one of its own can. With neither ready the draw waits
// for a stand-in anyway, and the translated module's costs no more.
void choose_vertex_shader(DrawWork &w) {
    PicaVkState &st = pica_vk_state();
    if (!w.gpu) {
        w.module = st.vs_pass;
        return;
    }
    int64_t t0 = mono_ns();
    // May return null, and then the interpreter draws. The call is timed because the GX thread
    // waits for it.
    VkShaderModule m = vsgen_vk_shader(st.device);
    count_shader_stall(mono_ns() - t0);
    if (m) {
        PipelineKey k;
        // The readiness question is asked with the key this draw would use, so the registers must
        // already be in their final state.
        pica_vk_pipeline_key(&k, m, 1);
        w.translated = env_switch_set(s_sync_pipes) || pica_vk_pipeline_ready(k);
        if (!w.translated) {
            pica_vk_pipeline_key(&k, st.vs_interp, 1);
            w.translated = !pica_vk_pipeline_ready_now(k);
        }
    }
    w.module = w.translated ? m : st.vs_interp;
}

// The direct attribute form when the layout allows it, else the CPU fetch.
void plan_attributes(const DrawInput &in, DrawWork &w) {
    // The direct form needs the translated shader, and the plan has room for 12 attributes, so 13
    // or more inputs go through the CPU.
    if (w.gpu && w.translated && !env_switch_set(s_cpu_fetch) && w.n_in < 13) {
        PicaFetchRecord records[kPicaFetchRecordsMax];
        float defaults[16][4];
        int listed = pica_vertex_fetch_setup(records, defaults);
        if (listed >= 0) {
            uint32_t lo = 0xFFFFFFFF, hi = 0;
            for (uint32_t k = 0; k < in.unique; ++k) {
                lo = in.fetch[k] < lo ? in.fetch[k] : lo;
                hi = in.fetch[k] > hi ? in.fetch[k] : hi;
            }
            // With no vertices lo and hi keep their start values, so the count is tested before
            // the plan sees them. A refused plan leaves direct false and the CPU fetches.
            if (in.unique &&
                pica_vk_attribute_plan(records, listed, defaults, w.n_in, lo, hi, in.unique, &w.plan) == 0) {
                w.direct = true;
                w.min = lo;
            }
        }
    }
    if (w.gpu)
        (w.direct ? pica_vk_draw_stats().direct : pica_vk_draw_stats().cpu_fetch)
            .fetch_add(1, std::memory_order_relaxed);
}

// The halving transfers' glow drawn at the bloom setting: the constant
// colours of the Draw block's register copy.
void apply_bloom(const uint32_t *r, PicaVkDrawBlock &block) {
    float bloom = settings_bloom();
    uint32_t bloom_count = 0;
    const uint32_t *bloom_list = bloom_textures(&bloom_count);
    // A setting of 0.999 or more leaves the game's colours alone, as does an empty list of
    // transferred pictures.
    if (!(bloom < 0.999f && bloom_count))
        return;
    // The change is made in a copy: the game's registers must keep their values, or the dimming
    // would be applied again at every draw.
    uint32_t regs[0x1E0];
    std::memcpy(regs, r, sizeof regs);
    uint32_t address = 0;
    int stage = 0;
    if (!pica_vk_bloom_apply(regs, bloom, bloom_list, bloom_count, &address, &stage))
        return;
    for (uint32_t i = 0x40; i < 0x1E0; ++i)
        block.r[(i - 0x40) >> 2][(i - 0x40) & 3] = regs[i];
    if (!g_draw.bloom_said) {
        g_draw.bloom_said = 1;
        float b = bloom < 0 ? 0 : bloom;
        std::fprintf(stderr, "pica_vk: bloom at %d%% (glow pass: texture %08x, combiner stage %d)\n",
                     static_cast<int>(100 * b + 0.5f), address, stage);
    }
}

// The VsDraw and Draw blocks, and whether each equals the last one uploaded.
void fill_blocks(const ViewAdjust &view, DrawWork &w) {
    const uint32_t *r = g_pica.regs;
    if (w.gpu) {
        fill_vs_block(r, w.n_in, view, &w.vs);
        if (w.direct) {
            std::memcpy(w.vs.fa, w.plan.fa, sizeof w.vs.fa);
            std::memcpy(w.vs.fdef, w.plan.fdef, sizeof w.vs.fdef);
        } else {
            // The CPU fetch writes n_in vectors of four floats per vertex, so attribute i starts
            // at 16 * i and the stride is 16 * n_in: three inputs give a stride of 48, with
            // attribute 2 at 32. The low byte 0x43 is packed as in pica_vk_attribute_plan: four
            // components of the four-byte type 3.
            for (uint32_t i = 0; i < 12; ++i) {
                w.vs.fa[i][0] = 16 * i;
                w.vs.fa[i][1] = 16 * static_cast<uint32_t>(w.n_in);
                w.vs.fa[i][2] = 0x143;
            }
        }
    }
    fill_draw_block(r, &w.block);
    apply_bloom(r, w.block);
    // Compared after the bloom change, so a moved bloom setting is uploaded as well. An offset of
    // -1 means the open batch holds no such block yet.
    w.same_draw = g_draw.remembered && g_draw.draw_offset >= 0 &&
                  std::memcmp(&w.block, &g_draw.draw_block, sizeof w.block) == 0;
    w.same_vs = w.gpu && g_draw.remembered && g_draw.vs_offset >= 0 &&
                std::memcmp(&w.vs, &g_draw.vs_block, sizeof w.vs) == 0;
}

// Room in the batch's rings for the draw's data; false when one is full.
bool reserve_rings(PicaVkBatch &batch, const DrawInput &in, DrawWork &w) {
    // All ring space is taken before anything is written, so a failure here leaves the remembered
    // blocks untouched.
    if (w.gpu) {
        // For the CPU fetch, 100 vertices with 3 inputs take 100 * 3 * 16 = 4800 bytes. The
        // minimum of 16 keeps the bound range from being empty.
        w.attr_size = w.direct ? w.plan.total : uint64_t{in.unique} * static_cast<uint64_t>(w.n_in) * 16;
        if (w.attr_size < 16)
            w.attr_size = 16;
        w.attr = ring_alloc(batch.rings[kRingAttributes], w.attr_size, 256, &w.attr_offset);
        if (!w.attr)
            return false;
        if (!w.same_vs) {
            w.vs_at = ring_alloc(batch.rings[kRingUniform], kVsDrawBytes, 256, &w.vs_offset);
            if (!w.vs_at)
                return false;
        }
    } else {
        w.vert = ring_alloc(batch.rings[kRingVertex], uint64_t{in.unique} * kVertexBytes, 16, &w.vertex_offset);
        if (!w.vert)
            return false;
    }
    // Indices are always written as 32-bit values, four bytes each.
    w.idx = ring_alloc(batch.rings[kRingIndex], uint64_t{w.tri_count} * 4, 4, &w.index_offset);
    if (!w.idx)
        return false;
    if (!w.same_draw) {
        w.draw_at = ring_alloc(batch.rings[kRingUniform], kDrawBlockBytes, 256, &w.draw_offset);
        if (!w.draw_at)
            return false;
    }
    return true;
}

// Each unit's view and sampler; false when a unit needs a fresh batch.
bool bind_textures(PicaVkDraw &d, DrawWork &w) {
    PicaVkState &st = pica_vk_state();
    const uint32_t *r = g_pica.regs;
    // Fetching a texture can force a replay, which shows as a changed generation. It is noted here
    // and handled by keep_order once the draw's own data is written.
    int textures_start = static_cast<int>(pica_vk_replay_generation());
    for (int u = 0; u < 3; ++u) {
        // A disabled unit still gets a valid view and sampler, so every texture slot of the record
        // is filled.
        VkImageView view_u = st.white.view;
        bool enabled = r[0x080] >> u & 1;
        if (enabled) {
            int full = 0;
            view_u = pica_vk_texture(u, &full); // timed there with TRV_GX_STATS
            if (full || !view_u)
                return false;
        }
        uint32_t extra = 0;
        int pack = enabled ? pica_vk_texture_replaced(u, &extra) : 0;
        d.textures[u] = {pica_vk_sampler(u, pack, static_cast<int>(extra)), view_u, VK_IMAGE_LAYOUT_GENERAL};
    }
    w.texture_replayed = static_cast<int>(pica_vk_replay_generation()) != textures_start;
    return true;
}

// The lighting and fog tables, and the shader program, uploaded when their
// generation changed; false when a ring is full.
bool upload_tables(PicaVkBatch &batch, PicaVkDraw &d, const DrawWork &w) {
    PicaVkState &st = pica_vk_state();
    // The first draw of a batch always uploads, since the stored generation is reset there; later
    // draws upload only after the game has changed a table.
    if (st.lut_generation != int64_t{g_pica.lut_generation}) {
        uint64_t at = 0;
        uint8_t *p = ring_alloc(batch.rings[kRingLookup], kLutBytes, 256, &at);
        if (!p)
            return false;
        std::memcpy(p, g_pica.lighting_luts, sizeof g_pica.lighting_luts);
        // The fog table follows the lighting tables directly, and one range covers both.
        std::memcpy(p + sizeof g_pica.lighting_luts, g_pica.fog_lut, sizeof g_pica.fog_lut);
        st.lut_generation = g_pica.lut_generation;
        g_draw.lut_offset = at;
    }
    d.ranges[kRangeLut] = {batch.rings[kRingLookup].buffer, g_draw.lut_offset, kLutBytes};
    if (!w.gpu) {
        // CPU-shaded draws do not read the program, but the range is filled all the same, from the
        // start of the ring.
        d.ranges[kRangeProgram] = {batch.rings[kRingProgram].buffer, 0, kProgramBytes};
        return true;
    }
    if (st.program_generation != int64_t{g_pica.shader_generation}) {
        uint64_t at = 0;
        uint8_t *p = ring_alloc(batch.rings[kRingProgram], kProgramBytes, 256, &at);
        if (!p)
            return false;
        std::memcpy(p, g_pica.shader_memory, sizeof g_pica.shader_memory);
        st.program_generation = g_pica.shader_generation;
        g_draw.program_offset = at;
    }
    d.ranges[kRangeProgram] = {batch.rings[kRingProgram].buffer, g_draw.program_offset, kProgramBytes};
    return true;
}

// Vertices (or raw attributes), indices and the changed blocks into the
// rings, the blocks remembered for the next draw of the batch.
void write_data(const DrawInput &in, const ViewAdjust &view, DrawWork &w) {
    // Must run after all reservations have succeeded, because it updates the remembered blocks and
    // offsets that later draws rely on.
    PicaVkState &st = pica_vk_state();
    if (w.gpu && w.direct) {
        // Copies whole stretches of guest memory as they are; the shader finds each attribute
        // through the offsets and strides in the VsDraw block.
        for (uint32_t i = 0; i < w.plan.ranges; ++i)
            guest_copy_from(w.attr + w.plan.offset[i], w.plan.start[i], w.plan.length[i]);
    } else if (w.gpu) {
        std::vector<float> &f = g_draw.fetched;
        f.resize(size_t{in.unique} * static_cast<size_t>(w.n_in) * 4);
        pica_fetch_vertices(in.fetch, in.unique, reinterpret_cast<float (*)[4]>(f.data()));
        std::memcpy(w.attr, f.data(), f.size() * sizeof(float));
    } else {
        SwVertex *out = reinterpret_cast<SwVertex *>(w.vert);
        // Packs the used cache slots together in the order of the distinct vertices, the same
        // order the index map was built with.
        for (uint32_t k = 0; k < in.unique; ++k)
            std::memcpy(&out[k], &in.vertices[in.slots[k] & 0xFFFF], sizeof(SwVertex));
        // The view change is applied to the ring's copy, so the caller's vertices stay as they
        // were for another attempt.
        pica_vk_view_move_vertices(view, out, in.unique);
    }
    const std::vector<uint32_t> &tri = g_draw.triangles, &map = g_draw.map;
    uint32_t *iout = reinterpret_cast<uint32_t *>(w.idx);
    for (uint32_t p = 0; p < w.tri_count; ++p) {
        uint32_t k = map[in.indices[tri[p]] & 0xFFFF];
        // Direct data keeps the game's spacing, packed data does not. With fetch indices 100, 101
        // and 105 and a minimum of 100, the direct indices are 0, 1 and 5, the packed ones 0, 1
        // and 2.
        iout[p] = w.direct ? in.fetch[k] - w.min : k;
    }
    if (!w.same_draw) {
        std::memcpy(w.draw_at, &w.block, sizeof w.block);
        std::memset(w.draw_at + sizeof w.block, 0, kDrawBlockBytes - sizeof w.block);
        g_draw.draw_block = w.block;
        g_draw.draw_offset = static_cast<int64_t>(w.draw_offset);
    }
    if (w.gpu && !w.same_vs) {
        std::memcpy(w.vs_at, &w.vs, sizeof w.vs);
        // The bound range is kVsDrawBytes long, so the part behind the structure is cleared rather
        // than left with old ring contents.
        std::memset(w.vs_at + sizeof w.vs, 0, kVsDrawBytes - sizeof w.vs);
        g_draw.vs_block = w.vs;
        g_draw.vs_offset = static_cast<int64_t>(w.vs_offset);
    }
    // Set after both offsets are stored, so that a remembered state always belongs to data really
    // in this batch.
    g_draw.remembered = 1;
    g_draw.serial = st.sequence;
}

// The replay forced where order matters: a texture drawn in this batch, a
// depth target shared with another colour target.
void keep_order(const DrawWork &w) {
    PicaVkCache &c = pica_vk_cache();
    // Runs before this draw is queued, so the replay covers the earlier draws only.
    if (w.texture_replayed)
        replay_for_order();
    if (!c.depth)
        return;
    TargetNote &n = note_of(c.depth);
    // Equal generations mean the earlier draw with this depth target is still queued. If it drew
    // to another colour target, it is replayed first, so that its depth values are in place before
    // this draw tests against them.
    if (n.depth_generation == pica_vk_replay_generation() && n.depth_colour && n.depth_colour != c.color)
        replay_for_order();
    TargetNote &again = note_of(c.depth);
    // The generation is read again because the replay above may have moved it on.
    again.depth_generation = pica_vk_replay_generation();
    again.depth_colour = c.color;
}

// Viewport, scissor, blend constants, depth and stencil state and the ring
// ranges of the queued record.
PicaVkDepthStencil fill_record(PicaVkBatch &batch, const ViewAdjust &view, const DrawWork &w, PicaVkDraw &d) {
    // Must follow write_data: the block offsets come from g_draw, which write_data has just
    // brought up to date.
    PicaVkCache &c = pica_vk_cache();
    const uint32_t *r = g_pica.regs;
    d.color = c.color;
    d.depth = c.depth;
    uint32_t f = static_cast<uint32_t>(pica_vk_current_factor());
    pica_vk_viewport_from_regs(r, f, d.viewport);
    PicaVkScissor sc = pica_vk_scissor_from_regs(r, c.color->width, c.color->height, f);
    // The view is applied after the registers' viewport and scissor are worked out, and may change
    // the viewport and the scissor's vertical extent.
    pica_vk_view_rects(g_pica, view, f, d.viewport, &sc.y, &sc.height);
    d.scissor_x = sc.x;
    d.scissor_y = sc.y;
    d.scissor_w = sc.width;
    d.scissor_h = sc.height;
    // Byte i of the register becomes constant i, scaled to 0 to 1: 0x80 gives about 0.502.
    for (int i = 0; i < 4; ++i)
        d.blend_constants[i] = static_cast<float>(r[0x103] >> (8 * i) & 0xFF) / 255.0f;
    PicaVkDepthStencil ds;
    pica_vk_cull_depth_stencil(&ds);
    d.cull = ds.cull;
    d.depth_compare = ds.depth_compare;
    d.depth_test = static_cast<uint8_t>(ds.depth_test);
    d.depth_write = static_cast<uint8_t>(ds.depth_write);
    d.gpu_vs = w.gpu ? 1 : 0;
    d.stencil_test = static_cast<uint8_t>(ds.stencil_test);
    d.stencil_reference = static_cast<uint8_t>(ds.reference);
    d.stencil_compare_mask = static_cast<uint8_t>(ds.compare_mask);
    d.stencil_write_mask = static_cast<uint8_t>(ds.write_mask);
    d.stencil_compare = ds.stencil_compare;
    d.fail = ds.fail;
    d.depth_fail = ds.depth_fail;
    d.pass = ds.pass;
    // Taken from g_draw and not from the attempt, whose own offset stays 0 when the block equals
    // the last one and nothing was reserved.
    d.ranges[kRangeDraw] = {batch.rings[kRingUniform].buffer, static_cast<uint64_t>(g_draw.draw_offset),
                            kDrawBlockBytes};
    d.ranges[kRangeVsDraw] = {batch.rings[kRingUniform].buffer, w.gpu ? static_cast<uint64_t>(g_draw.vs_offset) : 0,
                              kVsDrawBytes};
    d.ranges[kRangeAttributes] = {batch.rings[kRingAttributes].buffer, w.gpu ? w.attr_offset : 0,
                                  w.gpu ? w.attr_size : 16};
    d.vertex_offset = w.vertex_offset;
    d.index_offset = w.index_offset;
    d.index_count = w.tri_count;
    return ds;
}

// The targets drawn in this batch, and the draw statistics.
void note_drawn(const DrawInput &in, const DrawWork &w, const PicaVkDepthStencil &ds, bool generic) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    c.color->draw_sequence = st.sequence;
    // Colour and depth each take a new stamp, so a surface's content version changes with every
    // draw that writes it.
    c.color->content_version = c.color->draw_stamp = ++c.change_stamp;
    // A depth buffer the draw writes is drawn in this batch too: its
    // download follows when the game reads it.
    if (c.depth && (ds.depth_write || (ds.stencil_test && ds.write_mask))) {
        c.depth->draw_sequence = st.sequence;
        c.depth->content_version = c.depth->draw_stamp = ++c.change_stamp;
    }
    g_vk_render_stats.draws.fetch_add(1, std::memory_order_relaxed);
    g_vk_render_stats.vertices.fetch_add(in.unique, std::memory_order_relaxed);
    g_vk_render_stats.indices.fetch_add(w.tri_count, std::memory_order_relaxed);
    if (generic)
        pica_vk_draw_stats().generic.fetch_add(1, std::memory_order_relaxed);
}

// Every `kick` draws of an open batch the GPU is given what is queued: a
// pending mark below four times the kick, a submission at once beyond.
void kick() {
    PicaVkState &st = pica_vk_state();
    int every = kick_setting();
    if (every <= 0 || !st.open)
        return;
    // The count belongs to one batch, so a new sequence starts it again and drops a pending mark
    // left by the batch before.
    if (g_draw.kick_serial != st.sequence) {
        g_draw.kick_serial = st.sequence;
        g_draw.kick_count = 0;
        g_draw.kick_pending = 0;
    }
    uint32_t n = ++g_draw.kick_count;
    if (n < static_cast<uint32_t>(every) || st.pair > 30)
        return;
    // At the usual kick of 200, draws 1 to 199 do nothing, and draws 200 to 799 leave a mark that
    // the next replay forced for order takes up. From draw 800 on the submission is made here, so
    // a batch without such a replay does not wait for its end.
    if (n < 4u * static_cast<uint32_t>(every))
        g_draw.kick_pending = 1;
    else
        pica_vk_submit_partial();
}

// One attempt at a draw. The order matters: targets and batch first, then the shader choice, since
// the attribute plan and both blocks depend on it, then ring space and textures, and only then the
// writing. Each kNoRoom comes before write_data, so the second attempt can start from the
// beginning.
TryResult try_record(const DrawInput &in, const ViewAdjust &view) {
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    if (pica_vk_bind_targets() != 0 || !c.color)
        return kDropped;
    DrawWork w;
    if (!assemble(in, w))
        return kDropped;
    w.n_in = pica_vs_input_count();
    // Opened before the sequence and the current batch are read, since opening may change both.
    pica_vk_batch_open();
    PicaVkBatch &batch = st.batches[st.current];
    // Offsets from another batch are dropped here; -1 makes both comparisons in fill_blocks fail,
    // so the blocks are uploaded again.
    if (!g_draw.remembered || g_draw.serial != st.sequence) {
        g_draw.remembered = 0;
        g_draw.draw_offset = g_draw.vs_offset = -1;
    }
    w.gpu = in.vertices == nullptr;
    choose_vertex_shader(w);
    plan_attributes(in, w);
    fill_blocks(view, w);
    if (!reserve_rings(batch, in, w))
        return kNoRoom;
    PicaVkDraw d{};
    if (!bind_textures(d, w) || !upload_tables(batch, d, w))
        return kNoRoom;
    write_data(in, view, w);

    PipelineKey key;
    // The key uses the module chosen above, so pipeline and attribute layout always match.
    pica_vk_pipeline_key(&key, w.module, w.gpu ? 1 : 0);
    bool generic = false;
    d.pipeline = choose_pipeline(key, c.color, &generic);
    if (!d.pipeline) {
        pica_vk_draw_stats().dropped_no_pipeline.fetch_add(1, std::memory_order_relaxed);
        return kDropped;
    }
    // Must come before the draw is queued: a replay forced afterwards would take this draw along
    // with the ones it has to follow.
    keep_order(w);
    PicaVkDraw *q = pica_vk_queue_draw();
    if (!q)
        return kDropped;
    PicaVkDepthStencil ds = fill_record(batch, view, w, d);
    *q = d;
    // The depth target is prepared only for a draw that tests or writes it.
    if (c.depth && (ds.depth_test || ds.depth_write || ds.stencil_test))
        pica_vk_target_prepare(c.depth);
    note_drawn(in, w, ds, generic);
    // Last, so that a submission made here includes this draw.
    kick();
    return kRecorded;
}

} // namespace

PicaVkDrawStats &pica_vk_draw_stats() {
    // Never destroyed, so counters can still be raised while the program is ending.
    static PicaVkDrawStats *s = new PicaVkDrawStats();
    return *s;
}

void pica_vk_kick_reset() {
    g_draw.kick_count = 0;
    g_draw.kick_pending = 0;
}

int pica_vk_kick_pending() { return g_draw.kick_pending; }

// Forgets the uploaded blocks and the kick count, so the next draw uploads everything it needs.
// The notes about targets are kept.
void pica_vk_draw_forget() {
    g_draw.remembered = 0;
    g_draw.draw_offset = g_draw.vs_offset = -1;
    g_draw.kick_count = g_draw.kick_serial = 0;
    g_draw.kick_pending = 0;
}

void pica_vk_test_set_draw_clock(PicaVkClockFn fn) { g_clock.store(fn, std::memory_order_relaxed); }

void pica_vk_test_reset_draw_lines() { g_draw.bloom_said = 0; }

// Writes positions within the primitive, not vertex numbers; write_data looks them up in the
// draw's indices. The output needs room for 3 * n entries.
uint32_t pica_vk_triangle_list(uint32_t topology, uint32_t n, uint32_t *out) {
    uint32_t k = 0;
    if (n < 3)
        return 0;
    if (topology == 1) {
        for (uint32_t i = 2; i < n; ++i) {
            // Every second triangle of a strip swaps its first two corners, so all keep the same
            // winding: five vertices give (0,1,2), (2,1,3) and (2,3,4).
            bool even = i % 2 == 0;
            out[k++] = even ? i - 2 : i - 1;
            out[k++] = even ? i - 1 : i - 2;
            out[k++] = i;
        }
    } else if (topology == 2) {
        // All triangles of a fan share vertex 0: five vertices give (0,1,2), (0,2,3) and (0,3,4).
        for (uint32_t i = 2; i < n; ++i) {
            out[k++] = 0;
            out[k++] = i - 1;
            out[k++] = i;
        }
    } else {
        // Vertices beyond the last whole triangle are ignored: seven give two triangles.
        for (uint32_t t = 0; t < n / 3; ++t)
            for (uint32_t j = 0; j < 3; ++j)
                out[k++] = 3 * t + j;
    }
    return k;
}

void pica_vk_viewport_from_regs(const uint32_t *r, uint32_t factor, float out[6]) {
    float s = static_cast<float>(factor);
    // The origin is a signed 10-bit value, so it can lie outside the target: 0x3F0 is -16, and -32
    // at a factor of 2.
    out[0] = static_cast<float>(sext(r[0x068] & 0x3FF, 10)) * s;
    out[1] = static_cast<float>(sext(r[0x068] >> 16 & 0x3FF, 10)) * s;
    // The registers hold half the size, hence the doubling: 120 at a factor of 2 gives 480.
    out[2] = 2.0f * pica_f24_to_f32(r[0x041]) * s;
    out[3] = 2.0f * pica_f24_to_f32(r[0x043]) * s;
    out[4] = 0.0f;
    out[5] = 1.0f;
}

PicaVkScissor pica_vk_scissor_from_regs(const uint32_t *r, uint32_t width, uint32_t height, uint32_t factor) {
    PicaVkScissor sc{0, 0, factor * width, factor * height};
    // An empty target returns here as well, since width - 1 below would wrap around at 0.
    if ((r[0x065] & 3) == 0 || width == 0 || height == 0)
        return sc;
    auto clamp = [](uint32_t v, uint32_t top) { return v > top ? top : v; };
    // Both corners are inclusive and limited to the target. From 10 to 49 at a factor of 2 gives x
    // 20 and width 80.
    uint32_t x1 = clamp(r[0x066] & 0x3FF, width - 1), y1 = clamp(r[0x066] >> 16 & 0x3FF, height - 1);
    uint32_t x2 = clamp(r[0x067] & 0x3FF, width - 1), y2 = clamp(r[0x067] >> 16 & 0x3FF, height - 1);
    sc.x = static_cast<int32_t>(factor * x1);
    sc.y = static_cast<int32_t>(factor * y1);
    // Corners in the wrong order give an empty scissor instead of a wrapped, huge width.
    sc.width = x2 < x1 ? 0 : factor * (x2 - x1 + 1);
    sc.height = y2 < y1 ? 0 : factor * (y2 - y1 + 1);
    return sc;
}

// Scales the constant colour of each stage that multiplies a listed picture for a following add.
// It changes regs in place and returns 1 if any stage matched. bloom must not exceed 1, or a
// scaled byte could spill into the next channel; apply_bloom sees to that.
int pica_vk_bloom_apply(uint32_t *regs, float bloom, const uint32_t *textures, uint32_t texture_count,
                        uint32_t *address, int *stage) {
    static const uint32_t kUnitAddress[3] = {0x085, 0x095, 0x09D};
    static const uint32_t kStage[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    float b = bloom < 0 ? 0 : bloom;
    int changed = 0;
    for (int u = 0; u < 3; ++u) {
        if (!(regs[0x080] >> u & 1))
            continue;
        uint32_t phys = regs[kUnitAddress[u]] * 8;
        // The register counts in units of 8 bytes: 0x03000200 is physical 0x18001000 and guest
        // 0x1F001000. An address outside both windows becomes 0, which is never taken as listed.
        uint32_t guest = phys >= 0x18000000 && phys < 0x18600000   ? phys - 0x18000000 + 0x1F000000
                         : phys >= 0x20000000 && phys < 0x28000000 ? phys - 0x20000000 + 0x14000000
                                                                   : 0;
        bool listed = false;
        for (uint32_t i = 0; i < texture_count && !listed; ++i)
            listed = guest != 0 && textures[i] == guest;
        if (!listed)
            continue;
        // Stops one stage early because each stage is judged together with the one after it.
        for (int s = 0; s < 5; ++s) {
            const uint32_t *st = regs + kStage[s];
            // Stage registers: +0 sources, +2 combiners, +3 constant colour.
            uint32_t src0 = st[0] & 0xF, src1 = st[0] >> 4 & 0xF;
            uint32_t tex = static_cast<uint32_t>(3 + u);
            // The texture and source 14 may stand in either order as the first two sources.
            bool pair = (src0 == tex && src1 == 14) || (src0 == 14 && src1 == tex);
            uint32_t next = regs[kStage[s + 1] + 2] & 0xF;
            if ((st[2] & 0xF) != 1 || !pair || (next != 2 && next != 8 && next != 9))
                continue;
            // The top byte is kept and the other three are scaled with rounding: 0xFF804020 at 0.5
            // becomes 0xFF402010.
            uint32_t c = regs[kStage[s] + 3], out = c & 0xFF000000u;
            for (int ch = 0; ch < 3; ++ch) {
                uint32_t byte = c >> (8 * ch) & 0xFF;
                out |= static_cast<uint32_t>(static_cast<float>(byte) * b + 0.5f) << (8 * ch);
            }
            regs[kStage[s] + 3] = out;
            // Only the first match is reported to the caller; later ones are still scaled.
            if (!changed) {
                *address = guest;
                *stage = s;
            }
            changed = 1;
        }
    }
    return changed;
}

// Works out which stretches of guest memory hold vertices min to max, where each goes in the
// upload, and how the shader finds each attribute there. Any layout it cannot express returns -1,
// and the caller then has the CPU fetch.
int pica_vk_attribute_plan(const PicaFetchRecord *records, int count, const float defaults[16][4], int n_in,
                           uint32_t min, uint32_t max, uint32_t unique, PicaVkAttributePlan *out) {
    std::memset(out, 0, sizeof *out);
    // Refuses widely scattered indices, which would copy much unused memory: 10 distinct vertices
    // may span at most 104.
    if (n_in > 12 || max < min || uint64_t{max} - min + 1 > uint64_t{unique} * 4 + 64)
        return -1;
    uint64_t lo[12], hi[12];
    bool used[12] = {};
    uint32_t seen = 0;
    for (int i = 0; i < count; ++i) {
        const PicaFetchRecord &f = records[i];
        uint32_t size = f.type == 3 ? 4 : f.type == 2 ? 2 : 1;
        // Each attribute may be listed once, and its address and stride must be multiples of its
        // component size.
        if (f.attribute >= 12 || f.buffer >= 12 || (seen >> f.attribute & 1) || f.address % size || f.stride % size)
            return -1;
        seen |= 1u << f.attribute;
        // In 64 bits: the stride, indices and addresses are the game's.
        uint64_t a = uint64_t{f.stride} * min + f.address;
        // The end of the last vertex's data. With stride 24, address 0x1000, three 4-byte
        // components and vertices 10 to 19, the data runs from 0x10F0 to 0x11D4.
        uint64_t b = uint64_t{f.stride} * max + f.address + uint64_t{f.count} * size;
        if (b > 0x100000000ull)
            return -1;
        if (!used[f.buffer]) {
            used[f.buffer] = true;
            lo[f.buffer] = a;
            hi[f.buffer] = b;
        } else {
            // Attributes of one buffer share a single range, so interleaved data is copied once.
            lo[f.buffer] = a < lo[f.buffer] ? a : lo[f.buffer];
            hi[f.buffer] = b > hi[f.buffer] ? b : hi[f.buffer];
        }
    }
    uint64_t at = 0;
    uint64_t range_offset[12] = {}, range_start[12] = {};
    for (uint32_t j = 0; j < 12; ++j) {
        if (!used[j])
            continue;
        // Widened to whole 4-byte words, so every range's length and its offset in the upload are
        // multiples of 4.
        uint64_t s = lo[j] & ~uint64_t{3}, e = (hi[j] + 3) & ~uint64_t{3};
        if (e > 0x100000000ull)
            e = 0x100000000ull;
        // The whole range must be guest memory; a shortened one is refused rather than copied in
        // part.
        if (guest_range_clamp(static_cast<uint32_t>(s), e - s) != e - s)
            return -1;
        range_offset[j] = at;
        range_start[j] = s;
        out->start[out->ranges] = static_cast<uint32_t>(s);
        out->length[out->ranges] = static_cast<uint32_t>(e - s);
        out->offset[out->ranges] = at;
        ++out->ranges;
        at += e - s;
    }
    out->total = at;
    for (int i = 0; i < count; ++i) {
        const PicaFetchRecord &f = records[i];
        uint32_t *fa = out->fa[f.attribute];
        // The offset of vertex min, because the draw's indices start there at 0. In the example
        // above the attribute gets 0, and one at 0x100C in the same buffer gets 12.
        fa[0] = static_cast<uint32_t>(uint64_t{f.stride} * min + f.address + range_offset[f.buffer] -
                                      range_start[f.buffer]);
        fa[1] = f.stride;
        fa[2] = uint32_t{f.count} << 4 | f.type | kVsFetchFromRaw;
    }
    for (int i = 0; i < 12; ++i) {
        // Inputs of the shader take the game's default values, the rest (0, 0, 0, 1).
        if (i < n_in)
            std::memcpy(out->fdef[i], defaults[i], sizeof out->fdef[i]);
        else
            out->fdef[i][0] = out->fdef[i][1] = out->fdef[i][2] = 0, out->fdef[i][3] = 1;
    }
    return 0;
}

// Entry point for a draw. The view is prepared once and shared by both attempts, and a nonzero
// result there skips the draw.
void pica_vk_record_draw(const SwVertex *vertices, const uint32_t *fetch, const uint32_t *slots, uint32_t unique,
                         const uint32_t *indices, uint32_t count, uint32_t topology) {
    ViewAdjust view;
    if (pica_vk_view_prepare(g_pica, vertices, slots, unique, count, &view) != 0)
        return;
    DrawInput in{vertices, fetch, slots, indices, unique, count, topology};
    // The second attempt starts after a flush, so a draw that still finds no room is given up
    // rather than tried for ever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        TryResult t = try_record(in, view);
        if (t != kNoRoom)
            return;
        if (attempt == 0)
            flush_for_room();
    }
    std::fprintf(stderr, "pica_vk: draw does not fit an empty batch, dropped\n");
}
