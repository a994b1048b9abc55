/*
 * Paints synthetic button icon sheets and converts them between the layouts the tests need.
 * make_sheet fills a patterned background and then draws a disc with a mark into each cell that
 * the layout of the given kind has. patch_image and from_patch_image go to and from pictures
 * stored bottom row first, crop cuts out a rectangle, and pica_texels encodes a sheet as tiled
 * texture bytes. A SheetPicture holds four bytes per pixel, whatever the format number.
 */
#include "support/icon_sheets.h"

#include <cmath>

#include "support/tiled_layout.h"

namespace kdtest {

namespace {

// The negative position marks a button the sheet lacks; paint_cell skips it.
constexpr SheetCell kNo{-1, -1, 13, 13};

SheetCell face(int x, int y) { return {x, y, 13, 13}; }
SheetCell shoulder(int x, int y) { return {x, y, 18, 13}; }

// Indexed by kind - 1. The third sheet has just two face cells and nothing else.
const SheetLayout kLayouts[3] = {
    {512, 256, 5, {face(23, 204), face(87, 143), face(25, 221), face(105, 139)}, {shoulder(2, 226), shoulder(63, 159)},
     {kNo, kNo, kNo, kNo}},
    {1024, 512, 7, {face(706, 66), face(691, 66), face(706, 51), face(691, 51)}, {shoulder(720, 66), shoulder(720, 51)},
     {face(676, 66), face(661, 66), face(661, 51), face(676, 51)}},
    {512, 256, 0, {face(415, 46), face(426, 31), kNo, kNo}, {{-1, -1, 18, 13}, {-1, -1, 18, 13}}, {kNo, kNo, kNo, kNo}},
};

struct Colours {
    uint8_t disc[4], mark[4];
};

// Light discs and dark marks each format can hold: grey with alpha, grey,
// and colour.
Colours colours(uint32_t format) {
    if (format == 5)
        return {{225, 225, 225, 255}, {35, 35, 35, 255}};
    if (format == 7)
        return {{225, 225, 225, 255}, {35, 35, 35, 255}};
    return {{240, 200, 90, 255}, {30, 60, 200, 255}};
}

void background(SheetPicture &p, uint32_t format) {
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            // Gives 20 to 83, well below the discs' 225, with a pattern that shifts from pixel to
            // pixel so that a misplaced copy shows.
            uint8_t v = static_cast<uint8_t>(((x * 7 + y * 3) & 0x3F) + 20);
            uint8_t *t = p.at(x, y);
            // Format 7 is written with a single channel, so its sheets are opaque; the others get
            // a varying alpha.
            uint8_t a = format == 7 ? 255 : static_cast<uint8_t>((x * 5 + y * 11) & 0xFF);
            t[0] = v;
            t[1] = format == 0 ? static_cast<uint8_t>(v + 30) : v;
            t[2] = format == 0 ? static_cast<uint8_t>(v / 2) : v;
            t[3] = a;
        }
}

// A disc (an ellipse in a shoulder's wider cell) and a mark of two bars whose
// places depend on `id`, so that every cell's artwork is its own.
void paint_cell(SheetPicture &p, const SheetCell &c, int id, const Colours &k, bool flat) {
    if (c.x < 0)
        return;
    // The half pixel taken off makes the disc just touch the cell's edge: for 13 wide the radius
    // is 6, and column 0 in the middle row lies at (0.5 - 6.5) / 6 = -1, still painted.
    double rx = c.w / 2.0 - 0.5, ry = c.h / 2.0 - 0.5;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            double dx = (x + 0.5 - c.w / 2.0) / rx, dy = (y + 0.5 - c.h / 2.0) / ry;
            if (dx * dx + dy * dy > 1)
                continue;
            // Centres the 13-wide mark in a wider cell: for 18 the shift is 5 / 2 = 2, so column 2
            // counts as 0.
            int ox = x - (c.w - 13) / 2;
            // The upright bar moves with id % 3 and the flat one with id % 2. For id 4 they cover
            // columns 5 and 6, and row 9.
            bool bar1 = ox >= 4 + id % 3 && ox < 6 + id % 3 && y >= 3 && y < 8;
            bool bar2 = ox >= 4 && ox < 9 && y >= 9 - id % 2 && y < 10 - id % 2;
            uint8_t *t = p.at(static_cast<uint32_t>(c.x + x), static_cast<uint32_t>(c.y + y));
            const uint8_t *src = k.disc;
            // Only 60 below the grey discs' 225, where the normal mark is 190 below: a mark with
            // weak contrast.
            uint8_t flat_mark[4] = {165, 165, 165, 255};
            if (bar1 || bar2)
                src = flat ? flat_mark : k.mark;
            for (int i = 0; i < 4; ++i)
                t[i] = src[i];
        }
}

} // namespace

// kind must be 1, 2 or 3; it is not checked.
const SheetLayout &sheet_layout(int kind) { return kLayouts[kind - 1]; }

SheetPicture make_sheet(int kind, bool flat_a) {
    const SheetLayout &l = sheet_layout(kind);
    SheetPicture p;
    p.width = l.width;
    p.height = l.height;
    p.rgba.resize(static_cast<size_t>(p.width) * p.height * 4);
    background(p, l.format);
    Colours k = colours(l.format);
    // Counts absent cells too, so a position has the same id in each kind: faces 0 to 3, shoulders
    // 4 and 5, dpad 6 to 9.
    int id = 0;
    for (int i = 0; i < 4; ++i)
        paint_cell(p, l.face[i], id++, k, flat_a && i == 0);
    for (int i = 0; i < 2; ++i)
        paint_cell(p, l.shoulder[i], id++, k, false);
    for (int i = 0; i < 4; ++i)
        paint_cell(p, l.dpad[i], id++, k, false);
    return p;
}

// Enlarges each pixel to g by g without blending and turns the rows over. With height 256 and g 2,
// output row 511 comes from sheet row 0.
std::vector<uint8_t> patch_image(const SheetPicture &p, uint32_t g) {
    uint32_t w = p.width * g, h = p.height * g;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *s = p.at(x / g, y / g);
            uint8_t *d = &out[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
            for (int i = 0; i < 4; ++i)
                d[i] = s[i];
        }
    return out;
}

// Undoes the row flip of patch_image without scaling down, so an enlarged picture stays enlarged.
// rgba must hold width * height * 4 bytes.
SheetPicture from_patch_image(const std::vector<uint8_t> &rgba, uint32_t width, uint32_t height) {
    SheetPicture p;
    p.width = width;
    p.height = height;
    p.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int i = 0; i < 4; ++i)
                p.at(x, y)[i] = rgba[(static_cast<size_t>(height - 1 - y) * width + x) * 4 + i];
    return p;
}

// Nothing is clipped here, so the rectangle must lie inside the sheet. Rows come out in the
// sheet's own order.
std::vector<uint8_t> crop(const SheetPicture &p, int x, int y, int w, int h) {
    std::vector<uint8_t> out;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const uint8_t *t = p.at(static_cast<uint32_t>(x + c), static_cast<uint32_t>(y + r));
            out.insert(out.end(), t, t + 4);
        }
    return out;
}

std::vector<uint8_t> pica_texels(const SheetPicture &p, uint32_t format) {
    // Bytes per pixel: a 512 by 256 sheet in format 5 gives 262144 bytes.
    uint32_t bytes = format == 0 ? 4 : format == 5 ? 2 : 1;
    std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height * bytes);
    // A sheet's rows count from the first row as stored (the top of a texture
    // dump's picture), where the tiled layout's picture rows count from its
    // last.
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t *t = p.at(x, y);
            uint8_t *d = &out[static_cast<size_t>(tiled_pixel(p.width, p.height, x, p.height - 1 - y)) * bytes];
            if (format == 0) {
                // RGBA8 is stored as A, B, G, R.
                d[0] = t[3], d[1] = t[2], d[2] = t[1], d[3] = t[0];
            } else if (format == 5) {
                d[0] = t[3], d[1] = t[0]; // alpha, then intensity
            } else {
                // One channel is enough, as the sheets made here for format 7 are grey.
                d[0] = t[0];
            }
        }
    return out;
}

} // namespace kdtest
