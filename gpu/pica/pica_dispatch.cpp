// Draw dispatch: the draw's target and vertex stream, the vertex cache that
// shades each distinct vertex once per draw, then GPU vertex shading or CPU
// shading with the shaded vertices going to the GPU renderer or to the
// software renderer's triangle assembly. All on the thread that runs command
// lists; the pool's slices run while it waits.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "games/second/yb.h"
#include "gpu/gx.h"
#include "gpu/pica/gpu_pool.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_internal.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "kernel/kernel.h"
#include "renderers/pica_vk.h"

// Takes one draw from the registers to the GPU renderer or to the software rasteriser.
// pica_draw_dispatch decodes the target, collect reduces the vertex stream to its distinct
// vertices, and then either the GPU shades them or shade_on_cpu does, followed by pica_vk_draw or
// by assemble and rasterise. All these steps share g_cache, which pica_current_draw_lists also
// exposes to the debug reports, so its contents describe one draw at a time. Immediate-mode
// vertices take the same path through pica_flush_immediate.
PicaDrawTarget g_pica_draw_target;
PicaBoxRequest g_pica_box;

namespace {

// One slot for every 16-bit index, so an index is its own slot and two indices cannot collide. It
// is also the largest vertex count a draw may have.
constexpr uint32_t kCacheSlots = 65536;
// Below this many distinct vertices waking the pool costs more than it saves.
constexpr uint32_t kPoolShadeMin = 128;

// Static and reused: a draw allocates nothing, and a draw's lists stay valid
// until the next draw.
struct VertexCache {
    // A slot whose tag equals the generation was already met in this draw.
    uint32_t tags[kCacheSlots];
    uint32_t generation;
    // The slot of each stream vertex in draw order, repeats included; assembly reads this.
    uint32_t index_list[kCacheSlots];
    uint32_t unique;
    uint32_t count;
    // The vertex number to read for the k-th distinct vertex, and in slots the place its result
    // goes.
    uint32_t fetch[kCacheSlots];
    uint32_t slots[kCacheSlots];
    // Indexed by slot, not by position in the fetch list.
    SwVertex shaded[kCacheSlots];
    uint8_t indices[kCacheSlots * 2];
};

VertexCache g_cache;
std::atomic<uint32_t> g_draw_counter{0};
std::atomic<uint64_t> g_geometry_draws{0};
bool g_said_bad_target = false;
uint32_t g_test_vertex_cap = 0xFFFFFFFFu; // tests only: draws above it are dropped
PicaTriangleObserver g_observer = nullptr;
void *g_observer_context = nullptr;

void fill_target(const uint32_t *r) {
    PicaDrawTarget &t = g_pica_draw_target;
    // Decoded before any vertex is read, so a draw with a bad target costs no shading.
    t.cull_mode = r[0x040] & 3;
    t.colour_format = (r[0x117] >> 16) & 7;
    if (t.colour_format > 4)
        t.colour_format = 0;
    t.depth_format = r[0x116] & 3;
    t.colour_address = pica_phys_to_guest((r[0x11D] << 3) & 0x7FFFFFF8u);
    t.depth_address = pica_phys_to_guest((r[0x11C] << 3) & 0x7FFFFFF8u);
    t.width = r[0x11E] & 0x7FF;
    // A value of 0x18F0F0 is 240 wide and 400 high: the width is stored as it is, the height as
    // 399.
    t.height = ((r[0x11E] >> 12) & 0x3FF) + 1;
}

// Slots of the stream into the index list, each distinct one once into the
// slot and fetch lists.
void collect(const uint32_t *r, uint32_t n, uint32_t first, bool indexed) {
    VertexCache &c = g_cache;
    bool wide = (r[0x227] >> 31) != 0;
    if (indexed) {
        // pica_phys_to_guest gives VRAM, FCRAM or 0, and 128 KiB past any of
        // them is still inside the guest space.
        uint32_t at = pica_phys_to_guest((r[0x227] & 0x0FFFFFFF) + r[0x200] * 8);
        // The caller has limited n to 65536, so even wide indices fit the buffer of 131072 bytes.
        guest_copy_from(c.indices, at, static_cast<uint64_t>(n) * (wide ? 2 : 1));
    }
    // A new generation empties the table without touching its tags. When the counter wraps, tags
    // left from long ago could match again, so they are cleared and 0 stays unused.
    if (++c.generation == 0) {
        std::memset(c.tags, 0, sizeof c.tags);
        c.generation = 1;
    }
    c.unique = 0;
    c.count = n;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t s = i;
        if (indexed) {
            if (wide) {
                uint16_t v;
                std::memcpy(&v, c.indices + 2 * i, 2);
                s = v;
            } else {
                s = c.indices[i];
            }
        }
        c.index_list[i] = s;
        // Indices 5, 7, 5 give the index list 5, 7, 5 but only the slots 5 and 7, so two vertices
        // are shaded for three references.
        if (c.tags[s] != c.generation) {
            c.tags[s] = c.generation;
            c.slots[c.unique] = s;
            // Without indices the slot is the position in the stream and only the fetch number
            // carries the first vertex. With first at 100000, slot 0 fetches vertex 100000 and the
            // slot stays inside the table.
            c.fetch[c.unique] = indexed ? s : i + first;
            c.unique++;
        }
    }
}

void shade_on_cpu() {
    VertexCache &c = g_cache;
    // The job points into g_cache, which must not change until every slice has returned.
    g_sw_shade_job = {c.fetch, c.slots, c.unique, c.shaded};
    if (c.unique >= kPoolShadeMin && gpu_pool_threads() > 1)
        gpu_pool_run(pica_sw_shade_slice);
    else
        pica_sw_shade_slice(0, 1);
}

void measure_box(const uint32_t *r) {
    const VertexCache &c = g_cache;
    float hw = pica_f24_to_f32(r[0x041]), hh = pica_f24_to_f32(r[0x043]);
    float vx = static_cast<float>(pica_signed10(r[0x068])), vy = static_cast<float>(pica_signed10(r[0x068] >> 16));
    bool any = false;
    float box[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < c.unique; k++) {
        const float *p = c.shaded[c.slots[k]].position;
        // Written as a negated test so that a w that is not a number is skipped too, along with
        // zero and negative ones.
        if (!(p[3] > 1e-6f))
            continue;
        // Perspective divide, then the viewport: with a half width of 120, x/w of 0.5 lands at 180
        // plus the viewport's x.
        float x = (p[0] / p[3] + 1.0f) * hw + vx, y = (p[1] / p[3] + 1.0f) * hh + vy;
        if (!any) {
            box[0] = box[2] = x;
            box[1] = box[3] = y;
            any = true;
            continue;
        }
        box[0] = x < box[0] ? x : box[0];
        box[1] = y < box[1] ? y : box[1];
        box[2] = x > box[2] ? x : box[2];
        box[3] = y > box[3] ? y : box[3];
    }
    // With no usable vertex the box stays marked invalid and keeps its old numbers.
    if (any) {
        std::memcpy(g_pica_box.box, box, sizeof box);
        g_pica_box.valid = 1;
    }
}

void triangle(uint32_t a, uint32_t b, uint32_t c) {
    const SwVertex *v = g_cache.shaded;
    // The observer sees each triangle before clipping, in the order assembled.
    if (g_observer)
        g_observer(g_observer_context, v[a], v[b], v[c]);
    pica_sw_clip_triangle(v[a], v[b], v[c]);
}

void assemble(uint32_t n, uint32_t topology) {
    const uint32_t *idx = g_cache.index_list;
    if (topology == 1) {
        for (uint32_t i = 2; i < n; i++) {
            // Odd triangles of a strip swap their first two vertices to keep the winding, so four
            // vertices give 0, 1, 2 and then 2, 1, 3. Without this, culling would treat every
            // other triangle as facing away.
            if (i % 2 == 0)
                triangle(idx[i - 2], idx[i - 1], idx[i]);
            else
                triangle(idx[i - 1], idx[i - 2], idx[i]);
        }
    } else if (topology == 2) {
        for (uint32_t i = 2; i < n; i++)
            triangle(idx[0], idx[i - 1], idx[i]);
    } else {
        // Separate triangles, for topologies 0 and 3. Leftover vertices are ignored: eight make
        // two triangles.
        for (uint32_t k = 0; 3 * k + 2 < n; k++)
            triangle(idx[3 * k], idx[3 * k + 1], idx[3 * k + 2]);
    }
}

void rasterise() {
    if (g_sw_triangles.count == 0)
        return;
    if (gpu_pool_threads() == 1) {
        pica_sw_raster_slice(0, 1);
        return;
    }
    gpu_pool_run(pica_sw_raster_slice);
}

} // namespace

void pica_draw_dispatch(int indexed) {
    const uint32_t *r = g_pica.regs;
    // Counted before the skip and target checks, so dropped draws count as well.
    g_draw_counter.fetch_add(1, std::memory_order_relaxed);
    pica_light_report();
    if (pica_draw_skipped())
        return;
    pica_geometry_note();
    if (r[0x229] & 3) // counted, then drawn as an ordinary draw
        g_geometry_draws.fetch_add(1, std::memory_order_relaxed);

    fill_target(r);
    if (g_pica_draw_target.width == 0 || g_pica_draw_target.colour_address == 0) {
        if (!g_said_bad_target)
            std::fprintf(stderr, "pica: draw dropped, bad target 0x11D=%08x 0x11E=%08x\n", r[0x11D], r[0x11E]);
        g_said_bad_target = true;
        return;
    }

    bool immediate = g_pica.immediate_drawing != 0;
    uint32_t n = immediate ? g_pica.immediate_count : r[0x228];
    uint32_t first = immediate ? 0 : r[0x22A];
    // Must come before collect, whose arrays have no bounds checks of their own.
    if (n > kCacheSlots || n > g_test_vertex_cap)
        return;
    // Held immediate vertices are numbered from 0, so the index buffer does not apply to them.
    collect(r, n, first, indexed != 0 && !immediate);

    g_pica_box.valid = 0;
    uint32_t topology = (r[0x25E] >> 8) & 3;
    VertexCache &c = g_cache;
    // The GPU may shade only when nobody needs the results here; a requested box is measured from
    // CPU-shaded positions.
    if (pica_vk_select_renderer() == 1 && pica_vk_gpu_vertex_shading() != 0 && pica_vk_gpu_shading_ready() == 1 &&
        yb_draw_on_cpu() == 0 && !g_pica_box.request) {
        pica_draw_debug(n, topology, 0);
        // The null pointer stands for vertices not shaded yet; the renderer gets the fetch numbers
        // in their place.
        pica_vk_draw(nullptr, c.fetch, c.slots, c.unique, c.index_list, n, topology);
        return;
    }

    shade_on_cpu();
    if (g_pica_box.request) {
        measure_box(r);
        pica_box_logs();
    }
    pica_draw_debug(n, topology, 1);
    if (pica_vk_select_renderer() == 1) {
        pica_vk_draw(c.shaded, c.fetch, c.slots, c.unique, c.index_list, n, topology);
        return;
    }

    // Cleared before the early return too, so the previous draw's triangles do not remain in the
    // list.
    g_sw_triangles.count = 0;
    if (n < 3)
        return;
    assemble(n, topology);
    rasterise();
}

void pica_flush_immediate() {
    if (g_pica.immediate_count == 0)
        return;
    // Raised only around the dispatch, because the attribute code uses it to choose between held
    // vertices and buffers. The count is cleared afterwards so that the vertices are not drawn
    // twice.
    g_pica.immediate_drawing = 1;
    pica_draw_dispatch(0);
    g_pica.immediate_drawing = 0;
    g_pica.immediate_count = 0;
}

uint64_t pica_geometry_shader_draws() { return g_geometry_draws.load(std::memory_order_relaxed); }

uint32_t pica_draw_counter() { return g_draw_counter.load(std::memory_order_relaxed); }

PicaDrawLists pica_current_draw_lists() {
    const VertexCache &c = g_cache;
    // These are pointers into the cache, not copies, so the next draw overwrites what they show.
    return {c.index_list, c.fetch, c.slots, c.unique, c.count, c.shaded};
}

PicaDrawLists pica_test_draw_lists() { return pica_current_draw_lists(); }

void pica_test_set_vertex_cap(uint32_t cap) { g_test_vertex_cap = cap; }

void pica_test_set_triangle_observer(PicaTriangleObserver observer, void *context) {
    g_observer = observer;
    g_observer_context = context;
}

// The draw counters and the vertex cap keep their values.
void pica_dispatch_test_reset() {
    g_said_bad_target = false;
    g_observer = nullptr;
    g_observer_context = nullptr;
    std::memset(&g_pica_draw_target, 0, sizeof g_pica_draw_target);
}
