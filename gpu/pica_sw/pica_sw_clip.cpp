// Clipping against the view volume and the near-w plane, the viewport and
// depth mapping, and the fan of the clipped polygon into the draw's triangle
// list. Runs only on the thread that runs command lists.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/pica_sw_internal.h"

// Turns one clip-space triangle into zero or more window-space triangles appended to
// g_sw_triangles. The vertices are copied, cut by seven planes in turn, divided by w, mapped to
// the window and split into a fan. The first triangle listed for a draw also prepares the draw's
// target, which relies on the dispatch having emptied the list beforehand. If the list cannot
// grow, g_clip keeps the draw's number so that the rest of that draw is skipped too and no partial
// draw stays listed.
SwTriangleList g_sw_triangles;
SwStats g_sw_stats;

namespace {

// Floats from position onwards that clipping interpolates and the divide by w rescales; SwVertex
// has to keep that many contiguous.
constexpr int kFloats = 22;
constexpr int kPolygonMax = 12;
constexpr uint32_t kListFirst = 4096;
constexpr int kSampleLines = 6, kRejectLines = 8, kNoMemoryLines = 5;

struct ClipState {
    int samples, rejects, no_memory;
    bool fail_growth;          // tests
    bool dropping;             // the list could not grow for this draw
    uint32_t dropped_draw;     // the draw counter of that draw
};
ClipState g_clip;

float *floats(SwVertex &v) { return v.position; }
const float *floats(const SwVertex &v) { return v.position; }

// Signed distance to a plane, inside at 0 or above. Depth runs from z = -w to z = 0. The last
// plane holds w at about 0.00001 or more, so the later 1 / w does not divide by zero.
float distance(const SwVertex &v, int plane) {
    const float *p = v.position;
    switch (plane) {
    case 0: return p[3] - p[0];
    case 1: return p[3] + p[0];
    case 2: return p[3] - p[1];
    case 3: return p[3] + p[1];
    case 4: return -p[2];
    case 5: return p[3] + p[2];
    default: return p[3] - 0.00001f;
    }
}

// One plane's pass; NaN distances are outside (d >= 0 is false).
int clip_pass(const SwVertex *in, int n, SwVertex *out, int plane) {
    int m = 0;
    // One edge adds at most two vertices, so starting an edge only while m <= 10 keeps m within
    // kPolygonMax.
    for (int i = 0; i < n && m <= 10; i++) {
        const SwVertex &a = in[i], &b = in[(i + 1) % n];
        float da = distance(a, plane), db = distance(b, plane);
        bool a_in = da >= 0, b_in = db >= 0;
        if (a_in)
            out[m++] = a;
        if (a_in != b_in) {
            // The ends lie on different sides, so da - db is not zero. With x = 0 and x = 4, both
            // at w = 1, plane 0 gives da = 1, db = -3, t = 0.25 and a new x of 1, exactly on x =
            // w.
            float t = da / (da - db);
            const float *fa = floats(a), *fb = floats(b);
            float *fo = floats(out[m++]);
            for (int k = 0; k < kFloats; k++)
                fo[k] = fa[k] + (fb[k] - fa[k]) * t;
        }
    }
    return m;
}

float dot4(const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

// Sign-extends the low ten bits: 0x3FF gives 0x1FF - 0x200 = -1, and 0x200 gives -512.
int32_t signed10(uint32_t v) { return static_cast<int32_t>((v & 0x3FF) ^ 0x200) - 0x200; }

// Room for `more` triangles; false when the list cannot grow.
bool reserve(uint32_t more) {
    SwTriangleList &l = g_sw_triangles;
    if (l.count + more <= l.capacity)
        return true;
    uint64_t want = l.capacity ? l.capacity : kListFirst;
    while (want < static_cast<uint64_t>(l.count) + more)
        want *= 2;
    if (g_clip.fail_growth || want > 0xFFFFFFFFu / 2)
        return false;
    void *grown = std::realloc(l.items, want * sizeof(SwTriangle));
    // A failed realloc leaves the old block valid, so items and capacity stay as they were.
    if (!grown)
        return false;
    l.items = static_cast<SwTriangle *>(grown);
    l.capacity = static_cast<uint32_t>(want);
    return true;
}

void drop_draw(uint32_t draw, uint32_t triangles) {
    g_clip.dropping = true;
    g_clip.dropped_draw = draw;
    if (g_clip.no_memory < kNoMemoryLines) {
        g_clip.no_memory++;
        std::fprintf(stderr, "sw: no memory for the triangle list: a draw of %u triangles dropped\n", triangles);
    }
    // Triangles this draw has already listed go as well; the stored number keeps its later ones
    // out.
    g_sw_triangles.count = 0;
}

} // namespace

void pica_sw_clip_triangle(const SwVertex &a, const SwVertex &b, const SwVertex &c) {
    if (g_clip.samples < kSampleLines && sw_sample_on()) {
        g_clip.samples++;
        std::fprintf(stderr, "sw: pos (%g %g %g %g) (%g %g %g %g)\n", a.position[0], a.position[1], a.position[2],
                     a.position[3], b.position[0], b.position[1], b.position[2], b.position[3]);
    }
    SwVertex buffers[2][kPolygonMax];
    buffers[0][0] = a;
    buffers[0][1] = b;
    buffers[0][2] = c;
    SwVertex *poly = buffers[0];
    // q and -q are the same rotation, but interpolating between opposite signs passes near zero.
    // The other two vertices are brought to the first one's side, in the copies only.
    if (dot4(poly[1].quaternion, poly[0].quaternion) < 0)
        for (float &q : poly[1].quaternion)
            q = -q;
    if (dot4(poly[2].quaternion, poly[0].quaternion) < 0)
        for (float &q : poly[2].quaternion)
            q = -q;

    int n = 3;
    for (int plane = 0; plane < 7; plane++) {
        // The two buffers swap roles for each plane, because a pass must not overwrite vertices it
        // still has to read.
        SwVertex *out = buffers[(plane + 1) & 1];
        n = clip_pass(poly, n, out, plane);
        poly = out;
        if (n == 0) {
            g_sw_stats.clipped[plane].fetch_add(1, std::memory_order_relaxed);
            g_sw_stats.tris.fetch_add(1, std::memory_order_relaxed);
            if (g_clip.rejects < kRejectLines && sw_sample_on()) {
                g_clip.rejects++;
                std::fprintf(stderr, "sw: rejected p%d (%g %g %g %g) (%g %g %g %g)\n", plane, a.position[0],
                             a.position[1], a.position[2], a.position[3], b.position[0], b.position[1],
                             b.position[2], b.position[3]);
            }
            return;
        }
    }
    g_sw_stats.tris.fetch_add(1, std::memory_order_relaxed);
    if (n < 3)
        return;

    const uint32_t *r = g_pica.regs;
    float hw = pica_f24_to_f32(r[0x041]), hh = pica_f24_to_f32(r[0x043]);
    float scale = pica_f24_to_f32(r[0x04D]), offset = pica_f24_to_f32(r[0x04E]);
    float ox = static_cast<float>(signed10(r[0x068])), oy = static_cast<float>(signed10(r[0x068] >> 16));
    for (int i = 0; i < n; i++) {
        float *f = floats(poly[i]);
        // Taken before f[3] is replaced. Attributes divided by w, and 1 / w itself, vary linearly
        // across the window; the plain attributes do not.
        float q = 1.0f / f[3];
        f[0] = (f[0] * q + 1.0f) * hw + ox;
        f[1] = (f[1] * q + 1.0f) * hh + oy;
        f[2] = offset + f[2] * q * scale;
        f[3] = q;
        for (int k = 4; k < kFloats; k++)
            f[k] *= q;
        // floor and ceil of these into integers would be undefined.
        if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2]))
            return;
    }
    g_sw_stats.drawn.fetch_add(1, std::memory_order_relaxed);

    uint32_t draw = pica_draw_counter();
    if (g_clip.dropping && g_clip.dropped_draw == draw)
        return;
    g_clip.dropping = false;
    if (g_sw_triangles.count == 0)
        pica_sw_prepare_draw();
    uint32_t fan = static_cast<uint32_t>(n - 2);
    // Growth may move the array, so references into items are taken only after this call.
    if (!reserve(fan)) {
        drop_draw(draw, g_sw_triangles.count + fan);
        return;
    }
    // Five vertices give (0, 1, 2), (0, 2, 3) and (0, 3, 4), all wound like the polygon.
    for (int i = 1; i + 1 < n; i++) {
        SwTriangle &t = g_sw_triangles.items[g_sw_triangles.count++];
        t.v[0] = poly[0];
        t.v[1] = poly[i];
        t.v[2] = poly[i + 1];
    }
}

void pica_sw_clip_test_reset() {
    g_clip.samples = g_clip.rejects = g_clip.no_memory = 0;
    g_clip.fail_growth = false;
    g_clip.dropping = false;
}

void pica_sw_clip_test_fail_growth(bool fail) { g_clip.fail_growth = fail; }
