// Differential scenes: each registered scene played by the scene runner in a
// process of its own, once on the software renderer and once on the Vulkan
// renderer on lavapipe under the validation layer, the guest colour, depth,
// stencil and screen bytes compared within 2/255 a channel and 2 depth
// units, away from pixels whose centre lies exactly on an edge. The runner's
// software side is checked against the same scene played in this process,
// and the comparison itself against damaged copies of a real output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/scene_support.h"
#include "support/scene_draws.h"
#include "support/harness.h"
#include "support/scene_ranges.h"
#include "support/tiled_layout.h"

namespace {

using kdtest::RegisteredScene;
using kdtest::SceneOutput;
using kdtest::SceneRun;

// The software runs, made once: every Vulkan row compares with them.
const SceneRun &software_run(const std::string &name) {
    static std::map<std::string, SceneRun> *runs = new std::map<std::string, SceneRun>;
    auto it = runs->find(name);
    if (it == runs->end())
        it = runs->emplace(name, kdtest::scene_run_software(name)).first;
    return it->second;
}

using SceneRunner = kdtest::SceneTest;

TEST_F(SceneRunner, TheSoftwareSideWritesWhatTheSceneGivesInThisProcess) {
    for (const std::string &name : kdtest::scene_names()) {
        SCOPED_TRACE(name);
        RegisteredScene scene;
        std::string problem;
        ASSERT_TRUE(kdtest::scene_make(name, &scene, &problem)) << problem;
        kdtest::Picture screen = kdtest::scene_run(game, scene.scene, &problem);
        ASSERT_EQ(problem, "");
        ASSERT_EQ(gx_wait_idle(20000), 0);
        gx_unlock();
        const SceneRun &run = software_run(name);
        ASSERT_EQ(run.problem, "");
        EXPECT_EQ(run.output.scene, name);
        EXPECT_EQ(run.output.renderer, "sw");
        EXPECT_EQ(run.result.err.find("pica_vk:"), std::string::npos) << "no Vulkan line with TRV_RENDERER=sw";
        ASSERT_EQ(run.output.ranges.size(), scene.ranges.size());
        for (size_t i = 0; i < scene.ranges.size(); i++) {
            const kdtest::SceneRange &r = scene.ranges[i];
            std::vector<uint8_t> here(r.bytes());
            guest_copy_from(here.data(), r.address, here.size());
            EXPECT_TRUE(run.output.data[i] == here) << r.name << " differs from this process's";
        }
        // The scene drew something other than its clear.
        bool varied = false;
        for (int x = 1; x < screen.width && !varied; x++)
            for (int y = 0; y < screen.height && !varied; y++)
                varied = std::memcmp(screen.at(x, y), screen.at(0, 0), 3) != 0;
        EXPECT_TRUE(varied) << "a blank screen";
        guest_zero_range(kdtest::kSceneColour, 0x400000);
    }
}

// What a Vulkan row changes against the default.
struct VulkanRow {
    const char *name;
    kdtest::SceneRunOptions options;
    kdtest::SceneTolerance tolerance;
    // Only the scenes with GX commands between their lists: the switches of
    // the GPU's copies change nothing else.
    bool sequences_only = false;
    // The vertex shaders the row's runs translated, over all its scenes: 1
    // some, 0 none, -1 either.
    int translates = -1;
};

bool has_gx_steps(const RegisteredScene &scene) { return !scene.scene.between.empty(); }

// The Vulkan runs of the GX sequences by row, made once: their own test
// compares the rows of the copy switches with each other. Other scenes'
// runs are not kept.
SceneRun vulkan_run(const VulkanRow &row, const std::string &name, bool sequence) {
    if (!sequence)
        return kdtest::scene_run_vulkan(name, row.options);
    static std::map<std::string, SceneRun> *runs = new std::map<std::string, SceneRun>;
    std::string key = std::string(row.name) + "/" + name;
    auto it = runs->find(key);
    if (it == runs->end())
        it = runs->emplace(key, kdtest::scene_run_vulkan(name, row.options)).first;
    return it->second;
}

// Making a scene here (for its edges) writes its attribute buffers and
// texture sources into guest memory, as the runner does.
void PrintTo(const VulkanRow &row, std::ostream *os) { *os << row.name; }

struct SceneDiff : testing::TestWithParam<VulkanRow> {
    void SetUp() override { ASSERT_EQ(guest_memory_reserve(), 0); }
    void TearDown() override { guest_zero_range(kdtest::kSceneLists, 0x400000); }
};

// Differences found and not yet mended, each a fault of its own: reported as
// a note while they last, and a failure once they are gone, so that the
// entry goes with the fault.
struct KnownDifference {
    const char *row; // nullptr: every row
    const char *scene, *range;
    const char *why;
};
// None left at the moment.
const std::vector<KnownDifference> kKnownDifferences = {};

// The comparison's lines less the known ones (each printed as a note); a
// known difference that no longer shows is a failure line of its own.
std::string without_known_differences(const std::string &row, const std::string &scene, const std::string &lines) {
    std::string kept;
    for (const KnownDifference &k : kKnownDifferences) {
        if ((k.row && row != k.row) || scene != k.scene)
            continue;
        std::string prefix = "diff-" + row + "-" + scene + "-" + k.range + ": ";
        bool seen = false;
        for (const std::string &line : kdtest::lines_of(lines))
            seen = seen || line.compare(0, prefix.size(), prefix) == 0;
        if (seen)
            std::printf("[ known    ] %s%s\n", prefix.c_str(), k.why);
        else
            kept += prefix + "no longer differs: take it out of the known differences\n";
    }
    for (const std::string &line : kdtest::lines_of(lines)) {
        bool known = false;
        for (const KnownDifference &k : kKnownDifferences) {
            std::string prefix = "diff-" + row + "-" + scene + "-" + k.range + ": ";
            known = known || ((!k.row || row == k.row) && scene == k.scene && line.compare(0, prefix.size(), prefix) == 0);
        }
        if (!known)
            kept += line + "\n";
    }
    return kept;
}

TEST_P(SceneDiff, VulkanOnLavapipeMatchesTheSoftwareRenderer) {
    const VulkanRow &row = GetParam();
    int fell_back = 0, scenes = 0, held = 0;
    uint64_t translated = 0;
    for (const std::string &name : kdtest::scene_names()) {
        SCOPED_TRACE(name);
        RegisteredScene scene;
        std::string problem;
        ASSERT_TRUE(kdtest::scene_make(name, &scene, &problem)) << problem;
        if (row.sequences_only && !has_gx_steps(scene))
            continue;
        const SceneRun &sw = software_run(name);
        ASSERT_EQ(sw.problem, "");
        SceneRun vk = vulkan_run(row, name, has_gx_steps(scene));
        ASSERT_EQ(vk.problem, "");
        EXPECT_EQ(vk.validation, "") << "validation messages";
        if (kdtest::scene_validation_installed()) {
            EXPECT_TRUE(vk.sync_validation) << "the layer ran without synchronisation checks";
        }
        EXPECT_EQ(vk.output.factor, row.options.factor);
        EXPECT_FALSE(vk.statistics.empty()) << "no statistics line:\n" << vk.result.err;
        translated += vk.statistics["shaders translated"];
        held += static_cast<int>(vk.output.held.size());
        scenes++;
        if (kdtest::scene_fell_back(vk)) {
            // Both sides drew on the software renderer: byte for byte the same.
            fell_back++;
            EXPECT_NE(vk.result.err.find("pica_vk: unavailable, using the software renderer\n"), std::string::npos)
                << vk.result.err;
            for (size_t i = 0; i < sw.output.data.size() && i < vk.output.data.size(); i++)
                EXPECT_TRUE(vk.output.data[i] == sw.output.data[i]) << sw.output.ranges[i].name;
        }
        std::string differences = kdtest::scene_outputs_compare(std::string("diff-") + row.name + "-" + name,
                                                                vk.output, sw.output, scene.edges, row.tolerance);
        // Drawn by the software renderer on both sides, nothing may differ.
        EXPECT_EQ(kdtest::scene_fell_back(vk) ? differences : without_known_differences(row.name, name, differences),
                  "");
    }
    if (fell_back > 0 && !kdtest::scene_fallback_may_skip())
        FAIL() << fell_back << " of " << scenes
               << " scenes drew on the software renderer: the Vulkan renderer did not start in the runner";
    if (fell_back == scenes && scenes > 0)
        GTEST_SKIP() << "no Vulkan driver (\"pica_vk: unavailable\"): both sides drew with the software renderer, "
                        "so only the runner itself was compared";
    // A row that asks for translated shaders must not fall back to the GPU
    // interpreter unnoticed, nor one without them draw with them.
    // The screens the renderer keeps on the GPU are compared through their
    // slots' read-backs: the scenes' plain transfers are kept so.
    if (std::string(row.name) == "default") {
        EXPECT_GT(held, 0) << "no scene's screen was held in a slot";
    }
    if (row.translates == 1) {
        EXPECT_GT(translated, 0u) << "no vertex shader was translated: the draws used the GPU interpreter";
    } else if (row.translates == 0) {
        EXPECT_EQ(translated, 0u);
    }
}

kdtest::SceneRunOptions options(int factor, bool vulkan11, kdtest::EnvList extra = {}, bool sync_downloads = true) {
    kdtest::SceneRunOptions o;
    o.factor = factor;
    o.vulkan11 = vulkan11;
    o.extra = std::move(extra);
    o.sync_downloads = sync_downloads;
    return o;
}

// Written back at 1x from a 2x picture: edge pixels are averages of both
// sides, and depth is a sample a quarter pixel off each pixel's centre.
kdtest::SceneTolerance from_factor_two() {
    kdtest::SceneTolerance t;
    t.edge_band = 1.0;
    t.depth_offset = 0.25;
    return t;
}

// The GX sequences with their downloads put off until something needs the
// bytes, as in a game: with the GPU's copies (traced, so that the road each
// copy took shows), with the CPU doing every copy, and with nothing laid
// tile by tile or into another copy's lines.
const VulkanRow kGpuCopyRow{"gpu-copies", options(1, false, {{"TRV_VK_TRACE", "1"}}, false), {}, true};
const VulkanRow kNoGpuCopyRow{"no-gpucopy", options(1, false, {{"TRV_VK_NO_GPUCOPY", "1"}}, false), {}, true};
const VulkanRow kNoOvertakeRow{"no-overtake", options(1, false, {{"TRV_VK_NO_OVERTAKE", "1"}}, false), {}, true};

INSTANTIATE_TEST_SUITE_P(
    Rows, SceneDiff,
    testing::Values(VulkanRow{"default", options(1, false), {}},
                    // GPU vertex shading on the interpreter, and on shaders
                    // translated on the drawing thread.
                    VulkanRow{"interpreter", options(1, false, {{"TRV_VK_NO_VSGEN", "1"}}), {}, false, 0},
                    VulkanRow{"translated", options(1, false, {{"TRV_VSGEN_SYNC", "1"}}), {}, false, 1},
                    VulkanRow{"cpu-vertex-shading", options(1, false, {{"TRV_VK_CPU_VS", "1"}}), {}, false, 0},
                    VulkanRow{"vulkan11", options(1, true), {}},
                    VulkanRow{"factor2", options(2, false), from_factor_two()}, kGpuCopyRow, kNoGpuCopyRow,
                    kNoOvertakeRow),
    [](const testing::TestParamInfo<VulkanRow> &info) {
        std::string n = info.param.name;
        for (char &c : n)
            if (c == '-')
                c = '_';
        return n;
    });

// ---- The GX sequences with and without the GPU's copies ----

// Sequences whose bytes with the GPU's copies are known to differ from the
// CPU's, by at most `most` in any byte: a note while they do, a failure once
// they no longer do or differ by more.
struct KnownByteDifference {
    const char *row, *scene;
    int most;
    const char *why;
};
const KnownByteDifference kKnownByteDifferences[] = {
    {"no-gpucopy", "halved-copy", 1,
     "the GPU's halving is a linear blit, which rounds each average of four to the nearest value; the CPU's "
     "drops the remainder (a sum of 510 gives 128 against 127), and the draw samples the half as it is"},
};

// Making the scenes here writes their attribute buffers and sources, as
// for the rows.
struct SceneSequences : testing::Test {
    void SetUp() override { ASSERT_EQ(guest_memory_reserve(), 0); }
    void TearDown() override { guest_zero_range(kdtest::kSceneLists, 0x400000); }
};

// Each sequence once with the GPU's copies (traced, to show the copies took
// the GPU's road), once with the CPU's and once without overtaking: at the
// first factor the guest bytes after the write-backs and the pictures
// sampled from the copies are the same, byte for byte.

TEST_F(SceneSequences, GpuCopiesGiveTheBytesOfTheCpusCopies) {
    // The copies each sequence must have done on the GPU.
    const std::map<std::string, std::vector<std::string>> gpu_lines = {
        {"copy-of-a-copy",
         {"vk: texcopy 1f180000 -> 1f300000 size 4000: GPU (64x64)\n",
          "vk: texcopy 1f300000 -> 1f340000 size 4000: GPU (the copy there, 64x64)\n"}},
        {"tiles-from-targets",
         {"vk: texcopy 1f180000 -> 1f300000 size 3000: GPU, tile by tile (32 of 48 from the GPU's images)\n"}},
        {"tiles-into-a-target",
         {"vk: texcopy 1f180000 -> 1f005c00 size 3000: GPU, tile by tile (32 of 48 from the GPU's images)\n",
          "vk: target 1f000000 240x400: the tile copy at 1f005c00 (3000 bytes) laid over it on the GPU\n"}},
        {"halved-copy",
         {"vk: texcopy 1f180000 -> 1f300000 size 4000: GPU (64x64)\n",
          "vk: transfer 1f300000 64x64 -> 1f340000 32x32 (of 32x32): GPU\n"}},
        {"filled-copy", {"vk: texcopy 14400000 -> 1f300100 size 400: one word (fac80a80) into the copy at 1f300000"}},
    };
    int sequences = 0;
    for (const std::string &name : kdtest::scene_names()) {
        SCOPED_TRACE(name);
        RegisteredScene scene;
        std::string problem;
        ASSERT_TRUE(kdtest::scene_make(name, &scene, &problem)) << problem;
        if (!has_gx_steps(scene))
            continue;
        SceneRun gpu = vulkan_run(kGpuCopyRow, name, true);
        ASSERT_EQ(gpu.problem, "");
        if (kdtest::scene_fell_back(gpu)) {
            if (!kdtest::scene_fallback_may_skip())
                FAIL() << "the Vulkan renderer did not start in the runner";
            GTEST_SKIP() << "no Vulkan driver: the Vulkan renderer did not start in the runner";
        }
        EXPECT_EQ(gpu.validation, "") << "validation messages";
        sequences++;
        auto lines = gpu_lines.find(name);
        if (lines != gpu_lines.end()) {
            for (const std::string &line : lines->second)
                EXPECT_NE(gpu.result.err.find(line), std::string::npos) << line << "\nnot in:\n" << gpu.result.err;
            // The draws sampled the copies' images, not guest memory.
            EXPECT_EQ(gpu.result.err.find("vk: tex upload 1f3"), std::string::npos) << gpu.result.err;
        }
        for (const VulkanRow *row : {&kNoGpuCopyRow, &kNoOvertakeRow}) {
            SCOPED_TRACE(row->name);
            SceneRun other = vulkan_run(*row, name, true);
            ASSERT_EQ(other.problem, "");
            ASSERT_EQ(other.output.ranges.size(), gpu.output.ranges.size());
            EXPECT_EQ(other.output.held, gpu.output.held);
            const KnownByteDifference *known = nullptr;
            for (const KnownByteDifference &k : kKnownByteDifferences)
                known = name == k.scene && std::string(row->name) == k.row ? &k : known;
            int most = 0;
            // Held screens too, by their slots' read-backs.
            for (size_t i = 0; i < gpu.output.ranges.size(); i++) {
                const std::string &range = gpu.output.ranges[i].name;
                const std::vector<uint8_t> &a = gpu.output.data[i], &b = other.output.data[i];
                ASSERT_EQ(a.size(), b.size());
                if (a == b)
                    continue;
                size_t first = a.size(), worst = 0;
                for (size_t k = 0; k < a.size(); k++) {
                    int d = std::abs(int(a[k]) - int(b[k]));
                    if (d != 0 && first == a.size())
                        first = k;
                    if (d > std::abs(int(a[worst]) - int(b[worst])))
                        worst = k;
                }
                most = std::max(most, std::abs(int(a[worst]) - int(b[worst])));
                if (!known || most > known->most)
                    ADD_FAILURE() << range << " differs first at byte " << first << " of " << a.size() << " ("
                                  << int(a[first]) << " with the GPU's copies, " << int(b[first])
                                  << " without), most at byte " << worst << " (" << int(a[worst]) << " against "
                                  << int(b[worst]) << ")";
            }
            if (known && most == 0)
                ADD_FAILURE() << "no longer differs: take it out of the known byte differences";
            else if (known && most <= known->most)
                std::printf("[ known    ] %s %s: %s\n", row->name, name.c_str(), known->why);
        }
    }
    EXPECT_GE(sequences, 6);
}

// ---- The comparison itself, on a real output damaged by hand ----

// A pixel's first byte in a tiled range of 4-byte pixels.
size_t at(const kdtest::SceneRange &r, uint32_t x, uint32_t y) {
    return static_cast<size_t>(kdtest::tiled_pixel(r.width, r.height, x, y)) * 4;
}

TEST(SceneRanges, TheComparisonHoldsItsTolerancesAndLeavesOutEdgePixels) {
    const SceneRun &sw = software_run("letter-f");
    ASSERT_EQ(sw.problem, "");
    ASSERT_EQ(sw.output.ranges.size(), 3u);
    const kdtest::SceneRange &colour = sw.output.ranges[0], &depth = sw.output.ranges[1];
    ASSERT_EQ(colour.name, "colour");
    ASSERT_EQ(depth.name, "depth");
    // The F's upright runs over x 40-56; its left edge x = 40 goes through no
    // centre, so an edge of our own through pixel (100, 30)'s centre.
    std::vector<kdtest::SceneEdge> edges = {{96.5, 26.5, 104.5, 34.5}};
    struct Row {
        const char *what;
        size_t range;
        uint32_t x, y;
        std::function<void(uint8_t *)> damage;
        bool agrees;
    } rows[] = {
        {"red 2 off", 0, 48, 150, [](uint8_t *p) { p[3] -= 2; }, true},
        {"red 3 off", 0, 48, 150, [](uint8_t *p) { p[3] -= 3; }, false},
        {"blue 3 off in the clear", 0, 200, 20, [](uint8_t *p) { p[1] += 3; }, false},
        {"alpha 3 off", 0, 48, 150, [](uint8_t *p) { p[0] -= 3; }, false},
        {"on an edge's centre", 0, 100, 30, [](uint8_t *p) { p[2] = 200; }, true},
        {"beside the edge", 0, 101, 30, [](uint8_t *p) { p[2] = 200; }, false},
        {"depth 2 units off", 1, 48, 150, [](uint8_t *p) { p[0] -= 2; }, true},
        {"depth 3 units off", 1, 48, 150, [](uint8_t *p) { p[0] -= 3; }, false},
        {"depth's top byte", 1, 48, 150, [](uint8_t *p) { p[2] ^= 1; }, false},
        {"stencil 1 off", 1, 48, 150, [](uint8_t *p) { p[3] ^= 1; }, false},
    };
    EXPECT_EQ(kdtest::scene_outputs_compare("ranges-same", sw.output, sw.output, edges), "");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SceneOutput damaged = sw.output;
        const kdtest::SceneRange &range = damaged.ranges[r.range];
        r.damage(&damaged.data[r.range][at(range, r.x, r.y)]);
        std::string got = kdtest::scene_outputs_compare("ranges-damaged", damaged, sw.output, edges);
        EXPECT_EQ(got.empty(), r.agrees) << got;
    }
    // The screen: window (48, 150) is screen (249, 191), RGB8 stored B, G, R.
    SceneOutput screen = sw.output;
    uint8_t *px = &screen.data[2][(static_cast<size_t>(249) * 240 + (239 - 191)) * 3];
    px[2] ^= 0x40;
    EXPECT_NE(kdtest::scene_outputs_compare("ranges-screen", screen, sw.output, edges), "");
    // Held on the GPU, the screen's bytes are its slot read back, and
    // compared all the same.
    screen.held = {"screen"};
    EXPECT_NE(kdtest::scene_outputs_compare("ranges-screen-held", screen, sw.output, edges), "");
    // And the band: with it, the pixel beside the edge is left out too.
    SceneOutput beside = sw.output;
    beside.data[0][at(colour, 101, 30) + 2] = 200;
    EXPECT_EQ(kdtest::scene_outputs_compare("ranges-band", beside, sw.output, edges, {2, 2, 1.0}), "");
    // A sample off the centre is allowed its slope's worth, none on the F's
    // flat depth.
    kdtest::SceneTolerance off_centre;
    off_centre.depth_offset = 0.25;
    SceneOutput deeper = sw.output;
    deeper.data[1][at(depth, 48, 150)] -= 3;
    EXPECT_NE(kdtest::scene_outputs_compare("ranges-off-centre", deeper, sw.output, edges, off_centre), "");
}

// The colour range's window rectangle at (x, y), w x h, alpha kept.
kdtest::Picture colour_part(const SceneOutput &o, int x, int y, int w, int h) {
    const kdtest::SceneRange &r = o.ranges[0];
    kdtest::Picture p(w, h);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            // Stored A, B, G, R.
            const uint8_t *q = &o.data[0][at(r, static_cast<uint32_t>(x + i), static_cast<uint32_t>(y + j))];
            p.set(i, j, q[3], q[2], q[1], q[0]);
        }
    return p;
}

// The copy of "copied-then-sampled" has gaps between its source lines, so the
// CPU does it after the target is written back at 1x, with or without the
// GPU's copies and overtaking. Its 1:1 nearest sampling must then give the
// copied rows exactly, at every factor: against the software renderer the
// quad can differ only where those rows do, at the triangle's edges, which
// the scene's edges name in both places.
TEST(SceneCopies, TheSampledCopyGivesTheCopiedRowsAtEveryFactorAndSwitch) {
    const char *name = "copied-then-sampled";
    RegisteredScene scene;
    std::string problem;
    ASSERT_EQ(guest_memory_reserve(), 0);
    ASSERT_TRUE(kdtest::scene_make(name, &scene, &problem)) << problem;
    guest_zero_range(kdtest::kSceneLists, 0x400000);
    struct Row {
        const char *what;
        int factor;
        kdtest::EnvList extra;
    } rows[] = {{"factor1", 1, {}},
                {"factor2", 2, {}},
                {"factor2-no-gpucopy", 2, {{"TRV_VK_NO_GPUCOPY", "1"}}},
                {"factor2-no-overtake", 2, {{"TRV_VK_NO_OVERTAKE", "1"}}}};
    auto same_as_copied = [](const std::string &what, const SceneOutput &o) {
        return kdtest::compare_pictures(what + "-quad",
                                        colour_part(o, kdtest::kColourQuadX, kdtest::kQuadY, kdtest::kTexW,
                                                    kdtest::kTexH),
                                        colour_part(o, 0, kdtest::kCopiedFirstRow, kdtest::kTexW, kdtest::kTexH), 0,
                                        true);
    };
    const SceneRun &sw = software_run(name);
    ASSERT_EQ(sw.problem, "");
    EXPECT_EQ(same_as_copied("copies-sw", sw.output), "");
    std::vector<uint8_t> factor2;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        kdtest::SceneRunOptions o;
        o.factor = row.factor;
        o.extra = row.extra;
        SceneRun vk = kdtest::scene_run_vulkan(name, o);
        ASSERT_EQ(vk.problem, "");
        if (kdtest::scene_fell_back(vk)) {
            if (!kdtest::scene_fallback_may_skip())
                FAIL() << "the Vulkan renderer did not start in the runner";
            GTEST_SKIP() << "no Vulkan driver: the Vulkan renderer did not start in the runner";
        }
        EXPECT_EQ(vk.validation, "") << "validation messages";
        EXPECT_EQ(same_as_copied(std::string("copies-") + row.what, vk.output), "");
        if (row.factor == 2 && factor2.empty()) {
            factor2 = vk.output.data[0];
        } else if (row.factor == 2) {
            EXPECT_TRUE(vk.output.data[0] == factor2) << "the colour bytes differ from the factor-2 run's";
        }
        // And the rest within the factor's tolerance of the software run.
        kdtest::SceneTolerance t;
        t.edge_band = row.factor > 1 ? 1.0 : 0;
        EXPECT_EQ(kdtest::scene_outputs_compare(std::string("copies-") + row.what, vk.output, sw.output,
                                                scene.edges, t),
                  "");
    }
}

TEST(SceneRanges, EdgesOfListsStripsAndFans) {
    // A strip of 4 gives (0, 1, 2) and (1, 2, 3); a fan of 4 (0, 1, 2) and (0, 2, 3).
    std::vector<kdtest::EdgeVertex> v = {{0, 0}, {8, 0}, {0, 8}, {8, 8}};
    EXPECT_EQ(kdtest::triangle_edges(v, 0).size(), 3u) << "the fourth vertex of a list starts no triangle";
    std::vector<kdtest::SceneEdge> strip = kdtest::triangle_edges(v, 1), fan = kdtest::triangle_edges(v, 2);
    ASSERT_EQ(strip.size(), 6u);
    ASSERT_EQ(fan.size(), 6u);
    EXPECT_EQ(strip[3].x0, 8);
    EXPECT_EQ(strip[3].y0, 0);
    EXPECT_EQ(fan[3].x0, 0);
    EXPECT_EQ(fan[3].y0, 0);
    EXPECT_EQ(kdtest::triangle_edges(v, 1, {3, 2, 1}).size(), 3u);
    // The diagonal from (0, 8) to (8, 0) runs through every centre (k + 0.5, 7.5 - k).
    std::vector<bool> on = kdtest::edge_pixels({{0, 8, 8, 0}}, 8, 8);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++)
            EXPECT_EQ(on[y * 8 + x], x + y == 7) << x << "," << y;
}

TEST(SceneRanges, TheRangesFileReadsBackWholeAndRefusesDamage) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    kdtest::TempTree t;
    std::string path = t.path() + "/ranges.bin";
    std::vector<uint8_t> bytes(8 * 8 * 4);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    guest_copy_to(kdtest::kSceneColour, bytes.data(), bytes.size());
    kdtest::SceneRange r{"colour", kdtest::kSceneColour, 8, 8, "rgba8-tiled"},
        lines{"screen", kdtest::kSceneScreen, 240, 2, "rgb8-screen"};
    // The held screen's bytes are the ones given, not guest memory's.
    std::vector<uint8_t> slot(240 * 2 * 3);
    for (size_t i = 0; i < slot.size(); i++)
        slot[i] = static_cast<uint8_t>(i * 13 + 5);
    guest_zero_range(kdtest::kSceneScreen, slot.size());
    EXPECT_FALSE(kdtest::scene_output_write(path, "tiny", "sw", 3, {r, lines}, {"screen"}))
        << "a held range without its bytes";
    EXPECT_FALSE(kdtest::scene_output_write(path, "tiny", "sw", 3, {r, lines}, {"screen"}, {{1, 2, 3}}))
        << "a held range's bytes of another size";
    EXPECT_FALSE(t.exists("ranges.bin"));
    ASSERT_TRUE(kdtest::scene_output_write(path, "tiny", "sw", 3, {r, lines}, {"screen"}, {slot}));
    guest_zero_range(kdtest::kSceneColour, bytes.size());
    EXPECT_FALSE(t.exists("ranges.bin.tmp"));
    SceneOutput out;
    ASSERT_EQ(kdtest::scene_output_read(path, &out), "");
    EXPECT_EQ(out.scene, "tiny");
    EXPECT_EQ(out.renderer, "sw");
    EXPECT_EQ(out.factor, 3);
    ASSERT_EQ(out.ranges.size(), 2u);
    EXPECT_EQ(out.ranges[0].address, kdtest::kSceneColour);
    ASSERT_EQ(out.data.size(), 2u);
    EXPECT_TRUE(out.data[0] == bytes);
    EXPECT_TRUE(out.data[1] == slot);
    EXPECT_EQ(out.held, std::vector<std::string>{"screen"});
    // As a person reads it.
    std::string text = kdtest::read_whole_file(path);
    char screen_line[80];
    std::snprintf(screen_line, sizeof screen_line, "range screen %08x 240 2 rgb8-screen 1440\n", kdtest::kSceneScreen);
    EXPECT_EQ(text.substr(0, text.find("data\n") + 5),
              std::string("kordyn scene ranges 1\nscene tiny\nrenderer sw\nfactor 3\n"
                          "range colour 1f000000 8 8 rgba8-tiled 256\n") +
                  screen_line + "held screen\ndata\n");
    struct Row {
        const char *what;
        std::string text;
    } rows[] = {
        {"cut short", text.substr(0, text.size() - 1)},
        {"a byte too many", text + "x"},
        {"another header", "kordyn scene ranges 2" + text.substr(text.find('\n'))},
        {"no data line", text.substr(0, text.find("data\n"))},
        {"a size that is not the range's", [&] {
             std::string s = text;
             s.replace(s.find(" 256\n"), 5, " 255\n");
             return s;
         }()},
        {"an unknown line", "kordyn scene ranges 1\nwhat\n" + text.substr(text.find("scene"))},
        {"a held range that is not there", [&] {
             std::string s = text;
             s.replace(s.find("held screen"), 11, "held depth");
             return s;
         }()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        t.write_file("bad.bin", row.text);
        SceneOutput bad;
        EXPECT_NE(kdtest::scene_output_read(t.path() + "/bad.bin", &bad), "");
    }
    EXPECT_NE(kdtest::scene_output_read(t.path() + "/missing.bin", &out), "");
}

TEST(SceneRanges, TheRunnerRefusesAnUnknownSceneAndBadArguments) {
    kdtest::TempTree t;
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *line;
    } rows[] = {
        {{"no-such-scene", t.path() + "/out.bin"}, 1, "scene_runner: no scene is called \"no-such-scene\": error\n"},
        {{"letter-f"}, 2, "scene_runner: usage:"},
        {{"letter-f", t.path() + "/out.bin", "--factor=11"}, 2, "scene_runner: usage:"},
    };
    for (const Row &r : rows) {
        kdtest::RunResult got = kdtest::run_process(KORDYN_SCENE_RUNNER, r.args, {{"TRV_RENDERER", "sw"}}, t.path());
        EXPECT_EQ(got.status, r.status) << got.err;
        EXPECT_EQ(got.err.rfind(r.line, 0), 0u) << got.err;
        EXPECT_FALSE(t.exists("out.bin"));
    }
}

} // namespace
