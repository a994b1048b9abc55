// The icon rasteriser: the exact band cases, the cache, the pixel rules, and
// the coverage of whole canvases against Cairo drawing the same strokes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/missing_device.h"
#include "support/picture.h"
#include "support/shell_run.h"
#include "textures/icons.h"
#include "textures/icons/icon_raster.h"
#include "textures/icons/icon_raster_testing.h"
#include "textures/icons/icon_shape.h"

namespace {

// The cache starts unbuilt in each new canvas, so the first coverage query on it has to build the
// grid.
IconCanvas segment_canvas(float x0, float y0, float x1, float y1) {
    IconCanvas c;
    c.segments.push_back({x0, y0, x1, y1});
    return c;
}

// One pixel's coverage, and whether it was measured at its samples.
struct BandRow {
    // The count is out of 16 samples. The flag tells whether the pixel took the sampling path or
    // was decided by its centre's distance alone.
    const char *what;
    float y;    // of the horizontal segment (10, y)-(20, y)
    float half; // half width
    int px, py;
    int count;
    bool sampled;
};

// Pixel (15, 9) has its centre at y = 9.5, so it is 0.5 from a stroke along y = 10. Sampling is
// expected when that distance lies between half - 0.75 and half + 0.75, both ends included. With
// half 1.25 the lower end is exactly 0.5 and the pixel is still sampled; with half 1.5 it is 0.75,
// so the pixel counts as full without sampling.
TEST(IconRaster, TheBandAroundTheStrokeEdgeIsSampledAndNothingElse) {
    const BandRow rows[] = {
        {"centre 0.5 from a stroke of half width 1", 10, 1, 15, 9, 16, true},
        {"centre 1.5 from it", 10, 1, 15, 11, 0, true},
        {"centre exactly h + 0.75 away", 10, 0.75f, 15, 11, 0, true},
        {"centre exactly h - 0.75 away", 10, 1.25f, 15, 10, 16, true},
        {"centre nearer than h - 0.75", 10, 1.5f, 15, 10, 16, false},
        {"centre farther than h + 0.75", 10, 0.5f, 15, 11, 0, false},
        {"a pixel the stroke halves", 10.5f, 1, 15, 11, 8, true},
    };
    for (const BandRow &r : rows) {
        IconCanvas c = segment_canvas(10, r.y, 20, r.y);
        // Reset for each row, so that the sampled counter can only be 0 or 1 after the single
        // query.
        icon_raster_test_reset_counts();
        EXPECT_EQ(icon_canvas_coverage(c, static_cast<float>(r.px), static_cast<float>(r.py), r.half), r.count)
            << r.what;
        EXPECT_EQ(icon_raster_test_counts().sampled, r.sampled ? 1u : 0u) << r.what;
    }
}

TEST(IconRaster, AnEmptyCanvasCoversNothing) {
    IconCanvas c;
    for (int y = -4; y < 40; y += 3)
        for (int x = -4; x < 40; x += 3)
            EXPECT_EQ(icon_canvas_coverage(c, static_cast<float>(x), static_cast<float>(y), 2), 0);
    // Even with nothing to draw the grid keeps one cell, and the loop above also asks for pixels
    // at negative positions.
    EXPECT_EQ(c.cache.columns, 1);
    EXPECT_EQ(c.cache.rows, 1);
}

TEST(IconRaster, AZeroLengthSegmentIsARoundDot) {
    IconCanvas c = segment_canvas(10, 10, 10, 10);
    // Symmetric about (10, 10), full at its middle, empty beyond the radius.
    EXPECT_EQ(icon_canvas_coverage(c, 9, 9, 3), 16);
    EXPECT_EQ(icon_canvas_coverage(c, 10, 10, 3), 16);
    // Pixel 10 + d spans 10 + d to 11 + d, and its mirror image about 10 is pixel 9 - d. The
    // second comparison swaps x and y instead, so the dot is checked for both symmetries.
    for (int d = 0; d < 6; ++d) {
        int right = icon_canvas_coverage(c, static_cast<float>(10 + d), 9, 3);
        EXPECT_EQ(right, icon_canvas_coverage(c, static_cast<float>(9 - d), 9, 3)) << d;
        EXPECT_EQ(right, icon_canvas_coverage(c, 9, static_cast<float>(10 + d), 3)) << d;
    }
    EXPECT_EQ(icon_canvas_coverage(c, 13, 9, 3), 0) << "samples 3.125 and more away";
    EXPECT_GT(icon_canvas_coverage(c, 12, 9, 3), 0);
}

// The centre of pixel (52, 31) is about 20.5 from (32, 32), inside the ring's band of 19 to 21.
// Pixel (31, 54) is about 22.5 away and stays empty. The cached bounds must reach the radius plus
// 2.5, which is the half width of 1 and a margin of 1.5.
TEST(IconRaster, ARingBeyondTheSegmentsWidensTheBounds) {
    IconCanvas c = segment_canvas(31, 32, 33, 32);
    c.centre_x = 32;
    c.centre_y = 32;
    c.rings.push_back(20);
    // The ring's far sides, well outside the segment's own extent.
    EXPECT_EQ(icon_canvas_coverage(c, 52, 31, 1), 16);
    EXPECT_EQ(icon_canvas_coverage(c, 11, 31, 1), 16);
    EXPECT_EQ(icon_canvas_coverage(c, 31, 52, 1), 16);
    EXPECT_EQ(icon_canvas_coverage(c, 31, 54, 1), 0);
    EXPECT_LE(c.cache.x0, 32 - 20 - 2.5f);
    EXPECT_GE(c.cache.x1, 32 + 20 + 2.5f);
}

// A canvas holds one grid for one half width, so going back to an earlier width builds again.
// Pixel (20, 4) has its centre nearly 3 from the line: a half width of 3 touches it and a half
// width of 1 does not. The left bound of -4.5 is the half width of 3 plus the 1.5 margin.
TEST(IconRaster, TheGridIsRebuiltWhenTheHalfWidthChanges) {
    IconCanvas c = segment_canvas(0, 0, 40, 3);
    icon_raster_test_reset_counts();
    icon_canvas_coverage(c, 20, 1, 1);
    icon_canvas_coverage(c, 21, 1, 1);
    EXPECT_EQ(icon_raster_test_counts().builds, 1u);
    int wide = icon_canvas_coverage(c, 20, 4, 3);
    EXPECT_EQ(icon_raster_test_counts().builds, 2u);
    EXPECT_EQ(c.cache.half_width, 3);
    EXPECT_EQ(c.cache.x0, 0 - 4.5f);
    EXPECT_EQ(icon_canvas_coverage(c, 20, 4, 1), 0) << "narrow again";
    EXPECT_EQ(icon_raster_test_counts().builds, 3u);
    EXPECT_GT(wide, 0);
}

TEST(IconRaster, SegmentsReachEveryCellTheyCanCover) {
    // A long diagonal spans many 8 x 8 cells; a pixel's cell must list it
    // wherever the stroke passes.
    IconCanvas c = segment_canvas(3, 3, 90, 61);
    // Steps one pixel column at a time along the line, whose slope is 58 / 87. A cell that failed
    // to list the segment would give 0 at one of these pixels.
    for (int i = 0; i <= 87; ++i) {
        float x = 3 + static_cast<float>(i), y = 3 + 58.0f * static_cast<float>(i) / 87.0f;
        EXPECT_GT(icon_canvas_coverage(c, std::floor(x), std::floor(y), 1.5f), 0) << x << "," << y;
    }
}

// The alpha is count x 255 / 16 rounded down: 8 gives 127.5 and so 127, and 15 gives 239.06 and so
// 239.
TEST(IconRaster, AlphaOfACount) {
    EXPECT_EQ(icon_coverage_alpha(16), 255);
    EXPECT_EQ(icon_coverage_alpha(8), 127);
    EXPECT_EQ(icon_coverage_alpha(1), 15);
    EXPECT_EQ(icon_coverage_alpha(0), 0);
    EXPECT_EQ(icon_coverage_alpha(15), 239);
}

// The function gets a pointer to the four bytes of one pixel, colours first and alpha last, and
// the coverage count out of 16.
struct RuleRow {
    const char *rule;
    void (*apply)(uint8_t *, int);
    uint8_t before[4];
    int count;
    uint8_t after[4];
};

TEST(IconRaster, ThePixelRules) {
    const RuleRow rows[] = {
        {"alpha-over raises", icon_pixel_alpha_over, {10, 20, 30, 40}, 8, {10, 20, 30, 127}},
        {"alpha-over keeps a higher alpha", icon_pixel_alpha_over, {10, 20, 30, 200}, 8, {10, 20, 30, 200}},
        {"alpha-clear", icon_pixel_alpha_clear, {10, 20, 30, 200}, 1, {10, 20, 30, 15}},
        {"alpha-clear to nothing", icon_pixel_alpha_clear, {10, 20, 30, 200}, 0, {10, 20, 30, 0}},
        // 0 + 255 x 8 / 16 = 127.5 rounds away from zero; 101 + 154 / 16 = 110.625.
        {"white-over halves", icon_pixel_white_over, {0, 101, 255, 77}, 8, {128, 178, 255, 77}},
        {"white-over a sixteenth", icon_pixel_white_over, {0, 101, 254, 9}, 1, {16, 111, 254, 9}},
        {"white-pixel", icon_pixel_white, {1, 2, 3, 4}, 16, {255, 255, 255, 255}},
        {"black-pixel", icon_pixel_black, {1, 2, 3, 4}, 1, {0, 0, 0, 15}},
    };
    for (const RuleRow &r : rows) {
        // The rules write in place, so each one works on a copy of the row's bytes.
        uint8_t p[4] = {r.before[0], r.before[1], r.before[2], r.before[3]};
        r.apply(p, r.count);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(r.after, r.after + 4)) << r.rule;
    }
}

// ---- Against Cairo ----

struct Scene {
    // Several scenes share a name, so the name alone does not identify one. The half width is
    // passed to both rasterisers and is not taken from the canvas.
    const char *name;
    int width, height;
    float half;
    IconCanvas canvas;
};

// Together the scenes cover joined strokes, rings, the rounded rectangle, filled areas and a
// zero-length dot. The mouse's stroke width of 1.8 is twice the scene's half width, which keeps
// the spacing of its fill lines in step with the stroke drawn. The last scene has fractional
// centres, so its ring does not line up with the pixel grid.
std::vector<Scene> scenes() {
    std::vector<Scene> out;
    {
        Scene s{"label-F7Q", 64, 40, 1.1f, {}};
        s.canvas.centre_x = 32;
        s.canvas.centre_y = 20;
        icon_canvas_text("F7Q", s.canvas, 64, 30);
        out.push_back(std::move(s));
    }
    for (int face = 0; face < 4; ++face) {
        Scene s{"symbol", 33, 33, 1.3f, {}};
        s.canvas.centre_x = 16.5f;
        s.canvas.centre_y = 16.5f;
        icon_canvas_face(kIconStylePlayStation, face, s.canvas, 30);
        out.push_back(std::move(s));
    }
    for (int kind : {1, 2, 5}) {
        Scene s{"mouse", 40, 48, 0.9f, {}};
        s.canvas.centre_x = 19.5f;
        s.canvas.centre_y = 24;
        s.canvas.stroke_width = 1.8f;
        icon_canvas_mouse(kind, s.canvas, 44);
        out.push_back(std::move(s));
    }
    {
        Scene s{"ring-and-dot", 48, 48, 2.2f, {}};
        s.canvas.centre_x = 24.25f;
        s.canvas.centre_y = 23.5f;
        s.canvas.rings.push_back(14.3f);
        s.canvas.segments.push_back({30, 12, 30, 12});
        s.canvas.segments.push_back({6, 40, 17, 31.5f});
        out.push_back(std::move(s));
    }
    return out;
}

// Writes the scene as lines of text, runs the Python reference on it and reads back whole numbers,
// one for each pixel. On failure the result is empty and the error holds the script's output.
std::vector<int> cairo_counts(const Scene &s, std::string *error) {
    char dir[] = "/tmp/kd_icon_cairo_XXXXXX";
    if (!mkdtemp(dir)) {
        *error = "no temporary folder";
        return {};
    }
    std::string in = std::string(dir) + "/scene.txt";
    {
        std::ofstream f(in);
        // Nine significant digits are enough to give back the same float when the text is parsed,
        // so both sides draw the same coordinates.
        f.precision(9);
        f << "size " << s.width << " " << s.height << "\nhalf " << s.half << "\n";
        for (const IconSegment &g : s.canvas.segments)
            f << "seg " << g.x0 << " " << g.y0 << " " << g.x1 << " " << g.y1 << "\n";
        for (float r : s.canvas.rings)
            f << "ring " << s.canvas.centre_x << " " << s.canvas.centre_y << " " << r << "\n";
        if (s.canvas.rect_width > 0)
            f << "rect " << s.canvas.centre_x << " " << s.canvas.centre_y << " " << s.canvas.rect_width << " "
              << s.canvas.rect_height << " " << s.canvas.rect_radius << "\n";
    }
    std::string out;
    int rc = kdtest::run_shell("/usr/bin/python3 " KORDYN_SOURCE_DIR "/tests/support/icon_coverage_reference.py " + in,
                               &out);
    // Removed before the exit code is looked at, so that a failed script leaves no folder behind.
    std::remove(in.c_str());
    rmdir(dir);
    if (rc != 0) {
        *error = out;
        return {};
    }
    std::vector<int> counts;
    std::istringstream words(out);
    // Reading stops at the first word that is not a number. The vector is then too short, and the
    // caller's size check fails.
    for (int v; words >> v;)
        counts.push_back(v);
    return counts;
}

// Uncovered pixels come out white and fully covered ones black, as grey 255 - alpha.
kdtest::Picture counts_picture(const std::vector<int> &counts, int w, int h) {
    kdtest::Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t v = static_cast<uint8_t>(255 - icon_coverage_alpha(counts[static_cast<size_t>(y) * w + x]));
            p.set(x, y, v, v, v);
        }
    return p;
}

TEST(IconRasterCairo, EveryPixelIsWithinTwoSamplesOfCairos) {
    std::string probe;
    if (access("/usr/bin/python3", X_OK) != 0 || kdtest::run_shell("/usr/bin/python3 -c 'import cairo'", &probe) != 0)
        KDTEST_MISSING("python3-cairo is missing");
    // Numbers the pictures, since the four symbol scenes and the three mouse scenes would
    // otherwise use the same names.
    int n = 0;
    for (Scene &s : scenes()) {
        std::string error;
        std::vector<int> want = cairo_counts(s, &error);
        ASSERT_EQ(want.size(), static_cast<size_t>(s.width) * s.height) << s.name << ": " << error;
        std::vector<int> got(want.size());
        long covered = 0;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                int c = icon_canvas_coverage(s.canvas, static_cast<float>(x), static_cast<float>(y), s.half);
                got[static_cast<size_t>(y) * s.width + x] = c;
                covered += c;
            }
        // At least twenty full pixels' worth of samples, so that two blank results cannot pass as
        // agreement.
        EXPECT_GT(covered, 16 * 20) << s.name << ": the scene draws something";
        // Two samples are 32 in alpha: the pictures are compared at that.
        std::string name = std::string("icon-coverage-") + s.name + "-" + std::to_string(n++);
        EXPECT_EQ(kdtest::compare_pictures(name, counts_picture(got, s.width, s.height),
                                           counts_picture(want, s.width, s.height), 2 * 255 / 16 + 1),
                  "")
            << s.name;
        // Checks the counts themselves, without the rounding of the alpha step. Only the first bad
        // pixel of a scene is reported, which keeps a broken scene from flooding the output.
        for (size_t i = 0; i < got.size(); ++i)
            if (std::abs(got[i] - want[i]) > 2) {
                ADD_FAILURE() << s.name << ": pixel " << i % s.width << "," << i / s.width << " has " << got[i]
                              << ", Cairo " << want[i];
                break;
            }
    }
}

} // namespace
