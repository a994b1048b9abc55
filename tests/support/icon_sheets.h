// Synthetic icon sheets of the first game's three kinds, written by the tests
// from the sheets' published sizes, formats and cells: every button cell is a
// light disc with a dark mark of its own, the rest a dim pattern. Pictures
// are RGBA8 rows from the top; the patch image and the PICA texels are made
// from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdtest {

struct SheetCell {
    int x, y, w, h; // sheet texels from the top-left; x < 0: the sheet has none
};

struct SheetLayout {
    uint32_t width, height, format;
    SheetCell face[4];     // A, B, X, Y
    SheetCell shoulder[2]; // L, R
    SheetCell dpad[4];     // up, down, left, right
};

// Kinds 1..3.
const SheetLayout &sheet_layout(int kind);

struct SheetPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba; // rows from the top
    uint8_t *at(uint32_t x, uint32_t y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t *at(uint32_t x, uint32_t y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// The sheet as the game would store it, in colours its format can hold.
// flat_a: the A cell's mark is only 60 darker than its disc.
SheetPicture make_sheet(int kind, bool flat_a = false);
// Scaled by g (each texel a g x g block), rows from the bottom: what the
// renderer hands to the patch.
std::vector<uint8_t> patch_image(const SheetPicture &p, uint32_t g);
SheetPicture from_patch_image(const std::vector<uint8_t> &rgba, uint32_t width, uint32_t height);
// A block of a picture (top-first RGBA8) and the same back.
std::vector<uint8_t> crop(const SheetPicture &p, int x, int y, int w, int h);
// The texels in the sheet's PICA format (IA8, I8 or RGBA8), tiled, its top
// row stored first.
std::vector<uint8_t> pica_texels(const SheetPicture &p, uint32_t format);

} // namespace kdtest
