// Differential scenes: a registry of named picture scenes, the guest ranges
// each one's picture lives in, the file the scene runner
// (tests/probes/scene_runner.cpp) writes them to, and the comparison of two
// such files, one from the software renderer and one from the Vulkan
// renderer on lavapipe. The renderer is chosen once per process, so each
// side is a process of its own.
//
// The ranges file, all text lines ending in "\n", numbers in decimal but
// addresses in hexadecimal:
//   kordyn scene ranges 1
//   scene <name>
//   renderer <sw|vk>
//   factor <internal resolution factor asked for>
//   range <name> <address> <width> <height> <format> <bytes>   (one or more)
//   held <name>   (none or more: a screen the renderer keeps on the GPU;
//                  its bytes are the slot's picture read back, not guest
//                  memory, which never received it)
//   data
// then the bytes of every range, in the order of the range lines. Formats:
// "rgba8-tiled" and "d24s8-tiled" (PICA tiled buffers, 4 bytes a pixel,
// memory rows from the bottom of the window) and "rgb8-screen" (a linear
// RGB8 framebuffer of 240-pixel lines as the display transfer writes it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/pica_scene.h"

namespace kdtest {

struct SceneRange {
    std::string name; // "colour", "depth", "screen"
    uint32_t address = 0, width = 0, height = 0;
    std::string format;
    uint64_t bytes() const { return uint64_t{width} * height * (format == "rgb8-screen" ? 3 : 4); }
};

// A segment in window coordinates of the scene's target: pixels whose centre
// lies exactly on it may go either way, the two rasterisers' rules differing.
struct SceneEdge {
    double x0, y0, x1, y1;
};

struct RegisteredScene {
    Scene scene;
    std::vector<SceneRange> ranges;
    std::vector<SceneEdge> edges;
};

// The "copied-then-sampled" scene copies the target's window rows from this
// one to its top, kTexW columns wide, and samples them 1:1 as its texture.
constexpr int kCopiedFirstRow = 376;

// Every registered scene's name, in registry order.
std::vector<std::string> scene_names();
// Makes the scene: writes what it reads from guest memory (attribute
// buffers, texture sources) as the game would, and fills `out`. False for an
// unknown name or a scene that cannot be made here, with the reason.
bool scene_make(const std::string &name, RegisteredScene *out, std::string *problem);

// The window-space edges of a triangle list (0), strip (1) or fan (2), the
// vertices taken through the indices when there are any.
struct EdgeVertex {
    double x, y;
};
std::vector<SceneEdge> triangle_edges(const std::vector<EdgeVertex> &vertices, uint32_t topology,
                                      const std::vector<uint16_t> &indices = {});
// Marks (width x height, row y = window y) the pixels whose centre is on an
// edge, or with a band above 0 within that distance of one.
std::vector<bool> edge_pixels(const std::vector<SceneEdge> &edges, uint32_t width, uint32_t height, double band = 0);

// The runner's output as read back.
struct SceneOutput {
    std::string scene, renderer;
    int factor = 0;
    std::vector<SceneRange> ranges;
    std::vector<std::string> held; // names of held ranges
    std::vector<std::vector<uint8_t>> data; // one per range
};
// Writes the ranges from guest memory, but for the held ones, whose bytes
// held_bytes gives in the order of held: a temporary file, then a rename.
bool scene_output_write(const std::string &path, const std::string &scene, const std::string &renderer, int factor,
                        const std::vector<SceneRange> &ranges, const std::vector<std::string> &held = {},
                        const std::vector<std::vector<uint8_t>> &held_bytes = {});
// Empty when the file holds a whole, well-formed output; else what is wrong.
std::string scene_output_read(const std::string &path, SceneOutput *out);

struct SceneTolerance {
    int colour = 2; // per channel, out of 255
    int depth = 2;  // in depth units (24 bits)
    // Pixels this close to an edge are left out too (above the first
    // factor the written-back pixels are averages across edges).
    double edge_band = 0;
    // Depth written back from an even factor is one sample of the pixel,
    // and none lies on its centre: this many pixels off it in x and in y
    // (a quarter at factor 2), times the expected slope, is allowed too.
    double depth_offset = 0;
};
// The depth a sample `offset` pixels off the centre of pixel (x, y) in x and
// in y may differ from the centre's: the offset, and the software renderer's
// vertex grid, times the expected picture's slope there, by central
// differences of depth (x, y), w x h.
double depth_off_centre_room(const std::function<uint32_t(uint32_t, uint32_t)> &depth, uint32_t x, uint32_t y,
                             uint32_t w, uint32_t h, double offset);
// Compares `actual` (the Vulkan run) with `expected` (the software run)
// range by range, away from the edge pixels, held screens by their read-back
// pictures; pictures of each range go to
// <build>/test-pictures/<name>-<range>/ through scene_compare. Empty when
// they agree.
std::string scene_outputs_compare(const std::string &name, const SceneOutput &actual, const SceneOutput &expected,
                                  const std::vector<SceneEdge> &edges, const SceneTolerance &tolerance = {});

// One spawned run of the scene runner.
struct SceneRun {
    RunResult result;
    SceneOutput output;
    std::string problem;    // empty when the run ended well and its file reads whole
    std::string validation; // the validation layer's error lines (Vulkan runs)
    bool sync_validation = false; // the layer ran with synchronisation checks
    // The runner's statistics line by name ("shaders translated", "draws",
    // ...); empty when it printed none.
    std::map<std::string, uint64_t> statistics;
};
struct SceneRunOptions {
    int factor = 1;
    bool vulkan11 = false; // the 1.1 mode with render passes
    EnvList extra;         // more switches for the Vulkan run
    // TRV_VK_SYNC=1: every pending download lands at each list's end. Off,
    // they wait until something needs the bytes, as in a game, and copies
    // between lists can take their tiles from the GPU's images.
    bool sync_downloads = true;
};
// TRV_RENDERER=sw.
SceneRun scene_run_software(const std::string &scene);
// TRV_RENDERER unset on lavapipe's driver, TRV_VK_SYNC_PIPES=1, TRV_VK_SYNC=1
// (unless the options say otherwise), under the validation layer with synchronisation checks when installed.
SceneRun scene_run_vulkan(const std::string &scene, const SceneRunOptions &options = {});
// The Khronos validation layer is installed.
bool scene_validation_installed();
// True when the runner's Vulkan side fell back to the software renderer.
bool scene_fell_back(const SceneRun &run);
// A fallback may be skipped only by hand on a machine without lavapipe's
// driver; under CI (CI set) or with the driver it is a failure.
bool scene_fallback_may_skip();

} // namespace kdtest
