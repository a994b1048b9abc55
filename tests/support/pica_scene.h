// The picture harness: a scene's command lists run the whole road a game's
// do (GX queue, the real GX thread, walker, dispatch, software renderer), a
// display transfer carries the target into a linear screen framebuffer, the
// framebuffer is posted and taken at VBlank, and the screen is decoded here
// from the LCD's layout. Pictures are compared byte for byte and written as
// PNGs (checked by pngcheck) for a person to open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "support/gx_driver.h"
#include "support/pica_list.h"
#include "support/picture.h"

struct ScreenFramebuffer;

namespace kdtest {

// Guest (VRAM) addresses the scenes use, and their physical twins.
constexpr uint32_t kSceneColour = 0x1F000000, kSceneColourPhys = 0x18000000;
constexpr uint32_t kSceneDepth = 0x1F100000, kSceneDepthPhys = 0x18100000;
constexpr uint32_t kSceneScreen = 0x1F200000, kSceneScreen2 = 0x1F280000;
constexpr uint32_t kSceneLists = 0x14200000; // FCRAM

struct Scene {
    std::vector<GxCommand> before; // queued ahead of the lists (fills)
    std::vector<PicaList> lists;   // each queued as its own list command
    // GX commands queued right after a list (by its index): copies, transfers
    // and fills between draws.
    struct Between {
        size_t after_list;
        GxCommand command;
    };
    std::vector<Between> between;
    // The display transfer: tiled RGBA8 target into linear RGB8.
    uint32_t in_width = 240, in_height = 400, out_width = 240, out_height = 400;
    uint32_t transfer_extra = 0; // added to the flags (halving in bits 24-25)
    int screen = 0;              // 0 top (400x240), 1 bottom (320x240)
    uint32_t screen_address = kSceneScreen; // where the transfer writes the screen
    // The screen shown by the graphics service's SetBufferSwap request
    // instead of the framebuffer info posted in the shared block.
    bool buffer_swap = false;
};

// Runs the scene with `game` (bound and started) and returns the screen's
// picture, rows top first; an empty picture (and a message) on failure.
Picture scene_run(GxDriver &game, const Scene &scene, std::string *problem);
// A framebuffer in guest memory as the screen shows it: each stored line of
// 240 pixels is one screen column, its first pixel at the bottom.
Picture lcd_decode(const ScreenFramebuffer &fb, int screen_width);
// The same from the framebuffer's bytes (RGB8 or RGBA8), wherever they are.
Picture lcd_decode_bytes(const uint8_t *framebuffer, uint32_t stride, uint32_t format, int screen_width);
// The screen picture a window-space RGBA image (window row 0 first, 240 wide)
// gives after the transfer: screen (x, y) is window (239 - y, rows - 1 - x).
Picture lcd_from_window(const std::vector<uint8_t> &rgba, int rows);

// Writes <build>/test-pictures/<name>/actual.png and expected.png, and
// diff.png when they differ by more than `tolerance` in a colour channel;
// each file is checked by pngcheck. Empty when they agree.
std::string scene_compare(const std::string &name, const Picture &actual, const Picture &expected,
                          int tolerance = 0);

// The exact reference rasteriser (tests/support/raster_reference.py) on a
// JSON scene: the window-space RGBA8 target, window row 0 first; with
// `depth`, its 24-bit depth buffer in the same order too (bytes / 4 values).
std::vector<uint8_t> reference_raster(const std::string &json, size_t bytes, std::vector<uint32_t> *depth = nullptr);

// etc1tool (Android's ETC1 encoder) on an RGB image, rows top first: the
// compressed blocks as it stores them (8 bytes each, big-endian, 4x4 blocks
// left to right, then down) and its own decoding of them as RGB. False when
// the tool is missing or fails.
bool etc1tool_encode(const std::vector<uint8_t> &rgb, int width, int height, std::vector<uint8_t> *blocks,
                     std::vector<uint8_t> *decoded);

// Every listed file is a valid PNG by pngcheck.
bool pngcheck_ok(const std::string &path);

} // namespace kdtest
