// Button icons are drawn, not loaded: a canvas of strokes of one width, the
// stroke font every label is written in, and the builders that add a
// control's picture in the current icon style. The icon painters and the
// first game's sheet patch call them; the rasteriser turns a canvas into
// coverage (icon_raster.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IconSegment {
    float x0, y0, x1, y1;
};

// What the rasteriser keeps to find the segments near a pixel: the bounds of
// all strokes grown by a margin, and an 8 x 8 pixel grid of segment indices.
struct IconCanvasCache {
    bool built = false;
    float half_width = 0;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t columns = 0, rows = 0;
    std::vector<std::vector<int32_t>> cells; // cell (c, r) at r * columns + c
};

// Pixel coordinates of the area being painted, y downwards; pixel (px, py)
// has its centre at (px + 0.5, py + 0.5). One per paint call.
struct IconCanvas {
    std::vector<IconSegment> segments;
    std::vector<float> rings; // radii around the centre
    float rect_width = 0;     // one rounded-rectangle outline; 0 = none
    float rect_height = 0;
    float rect_radius = 0;
    float stroke_width = 0; // of every stroke, ring and outline
    float centre_x = 0, centre_y = 0;
    IconCanvasCache cache;
};

// A glyph of the stroke font: points (x, y) in a cell 4 wide and 6 high, a
// lone -1 ending one polyline. Empty for characters without a glyph (small
// letters included). The table is made on first use and kept until exit.
const std::vector<float> &icon_shape(int character);

// Calls fn(x0, y0, x1, y1) for every segment of a glyph value list, in the
// cell's own units: a negative value is skipped, a point followed by one
// ends its polyline, any other point joins the next. Fewer than four values
// draw nothing.
template <typename Fn> void icon_shape_segments(const std::vector<float> &shape, Fn &&fn) {
    size_t n = shape.size();
    if (n < 4)
        return;
    size_t i = 0;
    while (i + 1 < n) {
        if (shape[i] < 0) {
            ++i;
            continue;
        }
        if (i + 3 >= n || shape[i + 2] < 0) {
            i += 2;
            continue;
        }
        fn(shape[i], shape[i + 1], shape[i + 2], shape[i + 3]);
        i += 2;
    }
}

// Adds the glyph of `character` at scale s with its cell's top-left corner
// at (left, top).
void icon_canvas_glyph(IconCanvas &canvas, int character, float left, float top, float s);

// Adds a label of up to three characters centred on the canvas centre; the
// lone space is the visible-space sign sized by the icon size, every other
// label is written at `height` (0.72 of it for two characters, 0.52 for
// three).
void icon_canvas_text(const std::string &label, IconCanvas &canvas, float size, float height);
// Two arrow heads pointing away from the centre (the canvas is square:
// centre x serves for both axes).
void icon_canvas_arrows(IconCanvas &canvas, float outer, float inner, float spread);

// The PlayStation marks as strokes around (cx, cy): the cross and the square
// reach e from it each way, the triangle's corners (apex up) lie r from it.
void icon_canvas_cross(IconCanvas &canvas, float cx, float cy, float e);
void icon_canvas_square(IconCanvas &canvas, float cx, float cy, float e);
void icon_canvas_triangle(IconCanvas &canvas, float cx, float cy, float r);

// A mouse code is one of the mouse buttons or the wheel.
inline bool icon_is_mouse_code(int32_t code) { return code >= 0x20000001 && code <= 0x20000011; }
// 1 left, 2 middle, 3 right, 4 and 5 the side buttons, 6 the wheel.
inline int32_t icon_mouse_kind(int32_t code) {
    return code == 0x20000010 || code == 0x20000011 ? 6 : code & 0xF;
}

// The key-cap label of the key bound to a slot (as the icons show it); empty
// for a mouse binding, none, or a key whose name has no letter or digit.
std::string icons_key_label(int32_t slot);
// "L3"/"LS", "R3"/"RS", "L1"/"LB", "R1"/"RB", "L2"/"LT", "R2"/"RT" by
// PlayStation (style 3) or any other style; empty for other codes.
std::string icons_pad_label(int32_t style, int32_t pad_code);
// The mark of pad face button 0..3 at size x: a letter, or under the
// PlayStation style its symbol.
void icon_canvas_face(int32_t style, int32_t face, IconCanvas &canvas, float size);
// The picture of what the slot is bound to in the current style; false
// when the game's own picture is right and nothing was added.
bool icon_canvas_control(int32_t slot, IconCanvas &canvas, float size);
// A mouse with part `kind` marked (0 nothing, icon_mouse_kind's numbers).
void icon_canvas_mouse(int32_t kind, IconCanvas &canvas, float size);
