// Stroke coverage at 4 x 4 samples a pixel. Only the segments registered in
// the pixel's 8 x 8 cell are measured, and the samples are taken only within
// 0.75 pixel of a stroke's edge (a little more than a pixel's half diagonal),
// so every other pixel is wholly in or out from its centre alone.
#include "textures/icons/icon_raster.h"

#include <algorithm>
#include <cmath>

#include "services/input_round.h"
#include "textures/icons/icon_raster_testing.h"

namespace {

// Counts how many of a pixel's 16 samples lie on a canvas's strokes and writes such counts into
// RGBA8 pixels. The first query for a half width sorts the canvas's segments into a grid kept in
// the canvas's own cache; later queries look up one cell and measure its segments, plus the rings
// and the rectangle, which are not in the grid. A query may therefore change the canvas, and it
// takes no lock. The work counters are per thread.
thread_local IconRasterCounts t_counts;

// Start value for the extents and the nearest distance; its square, 1e18, still fits a float.
constexpr float kFar = 1e9f;

// 20 pixels past the origin gives cell 2. The clamp keeps a value on or past the border inside the
// grid.
int32_t cell_index(float v, float origin, int32_t count) {
    int32_t i = static_cast<int32_t>((v - origin) * 0.125f);
    return std::clamp(i, 0, count - 1);
}

void build(IconCanvas &c, float h) {
    IconCanvasCache &k = c.cache;
    k.built = true;
    k.half_width = h;
    ++t_counts.builds;
    float min_x = kFar, min_y = kFar, max_x = -kFar, max_y = -kFar;
    for (const IconSegment &s : c.segments) {
        min_x = std::min({min_x, s.x0, s.x1});
        max_x = std::max({max_x, s.x0, s.x1});
        min_y = std::min({min_y, s.y0, s.y1});
        max_y = std::max({max_y, s.y0, s.y1});
    }
    // Rings and the rectangle are round about the centre: their extent is a
    // square of their largest reach.
    float e = c.rect_width > 0 ? 0.5f * std::max(c.rect_width, c.rect_height) : 0.0f;
    for (float r : c.rings)
        e = std::max(e, r);
    if (e > 0) {
        min_x = std::min(min_x, c.centre_x - e);
        min_y = std::min(min_y, c.centre_y - e);
        max_x = std::max(max_x, c.centre_x + e);
        max_y = std::max(max_y, c.centre_y + e);
    }
    // Lookups go by the pixel's centre and care about strokes up to h + 0.75 away. With h + 1.5 of
    // margin, a segment missing from a cell is too far from that cell's centres to matter.
    float m = h + 1.5f;
    k.x0 = min_x - m;
    k.y0 = min_y - m;
    k.x1 = max_x + m;
    k.y1 = max_y + m;
    k.columns = static_cast<int32_t>((max_x + m - (min_x - m)) * 0.125f) + 1;
    k.rows = static_cast<int32_t>((max_y + m - (min_y - m)) * 0.125f) + 1;
    // An empty canvas leaves the extents inverted, which gives a negative count here; one cell
    // keeps the indexing valid.
    if (k.columns <= 0)
        k.columns = 1;
    if (k.rows <= 0)
        k.rows = 1;
    size_t cells = static_cast<size_t>(k.columns) * static_cast<size_t>(k.rows);
    k.cells.resize(cells);
    // resize keeps the cells of an earlier build, whose indices would otherwise be measured again.
    for (auto &cell : k.cells)
        cell.clear();
    for (size_t i = 0; i < c.segments.size(); ++i) {
        const IconSegment &s = c.segments[i];
        int32_t c0 = cell_index(std::min(s.x0, s.x1) - m, k.x0, k.columns);
        int32_t c1 = cell_index(std::max(s.x0, s.x1) + m, k.x0, k.columns);
        int32_t r0 = cell_index(std::min(s.y0, s.y1) - m, k.y0, k.rows);
        int32_t r1 = cell_index(std::max(s.y0, s.y1) + m, k.y0, k.rows);
        for (int32_t r = r0; r <= r1; ++r)
            for (int32_t col = c0; col <= c1; ++col)
                k.cells[static_cast<size_t>(r) * k.columns + col].push_back(static_cast<int32_t>(i));
    }
}

float distance(const IconCanvas &c, const std::vector<int32_t> &candidates, float qx, float qy) {
    float best = kFar * kFar;
    for (int32_t i : candidates) {
        const IconSegment &s = c.segments[static_cast<size_t>(i)];
        float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
        float len = dx * dx + dy * dy;
        // The nearest point along the segment as a fraction; a segment of no length counts as its
        // start point. Clamping makes the ends round: for (0, 0) to (4, 0) and the point (6, 0),
        // 1.5 becomes 1 and the distance is 2.
        float t = len > 0 ? ((qx - s.x0) * dx + (qy - s.y0) * dy) / len : 0.0f;
        t = std::clamp(t, 0.0f, 1.0f);
        float ex = qx - s.x0 - t * dx, ey = qy - s.y0 - t * dy;
        best = std::min(best, ex * ex + ey * ey);
    }
    float d = candidates.empty() ? kFar : std::sqrt(best);
    if (!c.rings.empty()) {
        float from_centre = std::sqrt((qx - c.centre_x) * (qx - c.centre_x) + (qy - c.centre_y) * (qy - c.centre_y));
        for (float r : c.rings)
            d = std::min(d, std::fabs(from_centre - r));
    }
    if (c.rect_width > 0) {
        float r = c.rect_radius;
        // Distance past the inner box whose corners are the arcs' centres. Width 10, height 20,
        // radius 2 and a point 7 to the right: ax is 4, ay is -8, so the outline is 4 - 2 = 2
        // away.
        float ax = std::fabs(qx - c.centre_x) - (c.rect_width / 2 - r);
        float ay = std::fabs(qy - c.centre_y) - (c.rect_height / 2 - r);
        float outside = std::sqrt(std::max(ax, 0.0f) * std::max(ax, 0.0f) + std::max(ay, 0.0f) * std::max(ay, 0.0f));
        float signed_distance = outside + std::min(std::max(ax, ay), 0.0f) - r;
        d = std::min(d, std::fabs(signed_distance));
    }
    return d;
}

uint8_t alpha_of(int c) { return static_cast<uint8_t>(icon_coverage_alpha(std::clamp(c, 0, 16))); }

} // namespace

int icon_canvas_coverage(IconCanvas &canvas, float px, float py, float half_width) {
    IconCanvasCache &k = canvas.cache;
    if (!k.built || k.half_width != half_width)
        build(canvas, half_width);
    if (k.x0 > px + 1 || px > k.x1 || k.y0 > py + 1 || py > k.y1)
        return 0;
    int32_t col = cell_index(px + 0.5f, k.x0, k.columns);
    int32_t row = cell_index(py + 0.5f, k.y0, k.rows);
    const std::vector<int32_t> &candidates = k.cells[static_cast<size_t>(row) * k.columns + col];
    // Rings and the rectangle are in no cell, so an empty cell proves nothing while the canvas has
    // either.
    if (candidates.empty() && canvas.rings.empty() && !(canvas.rect_width > 0))
        return 0;
    float h = half_width;
    float centre = distance(canvas, candidates, px + 0.5f, py + 0.5f);
    if (centre > h + 0.75f)
        return 0;
    // With a half width of 2, a centre nearer than 1.25 is full and one beyond 2.75 is empty. At
    // 0.75 or less nothing counts as full unsampled.
    if (centre < h - 0.75f)
        return 16;
    ++t_counts.sampled;
    int count = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (distance(canvas, candidates, px + (static_cast<float>(j) + 0.5f) / 4,
                         py + (static_cast<float>(i) + 0.5f) / 4) < h)
                ++count;
    return count;
}

// Taking the larger alpha lets a later stroke overlap an earlier one without thinning it.
void icon_pixel_alpha_over(uint8_t *p, int c) { p[3] = std::max(p[3], alpha_of(c)); }

void icon_pixel_alpha_clear(uint8_t *p, int c) { p[3] = alpha_of(c); }

// Alpha stays as it is. A channel of 55 at count 8 becomes 55 + 200 / 2 = 155.
void icon_pixel_white_over(uint8_t *p, int c) {
    double f = std::clamp(c, 0, 16) / 16.0;
    for (int i = 0; i < 3; ++i)
        p[i] = static_cast<uint8_t>(round_half_away(p[i] + (255 - p[i]) * f));
}

void icon_pixel_white(uint8_t *p, int c) {
    p[0] = p[1] = p[2] = 255;
    p[3] = alpha_of(c);
}

void icon_pixel_black(uint8_t *p, int c) {
    p[0] = p[1] = p[2] = 0;
    p[3] = alpha_of(c);
}

IconRasterCounts icon_raster_test_counts() { return t_counts; }

void icon_raster_test_reset_counts() { t_counts = {}; }
