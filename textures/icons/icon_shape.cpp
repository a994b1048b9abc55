// The stroke font and the icon builders.
#include "textures/icons/icon_shape.h"

#include <array>
#include <atomic>
#include <cmath>
#include <initializer_list>

#include "services/input_bindings.h"
#include "textures/icons.h"
#include "textures/icons/icon_shape_testing.h"

namespace {

// Turns key labels, pad buttons and mouse signs into segments, rings and a rounded rectangle on an
// icon canvas, which the rasteriser then measures. Text goes through a stroke font of 4 by 6 cells
// that is scaled and shifted into place, while symbols are built straight from fractions of the
// icon size. The canvas's centre must be set before drawing, and for the mouse its stroke width
// too. Drawing appends to the canvas, so all of it has to come before the first coverage query.
constexpr float kEnd = -1.0f; // ends one polyline

// The values are x, y pairs, with a single kEnd between polylines. No coordinate is negative, so
// the marker cannot be taken for one. 'A' has five points, the marker and two points: 4 + 1
// segments.
struct GlyphRow {
    char character;
    std::initializer_list<float> values;
};

// Cell 4 wide and 6 high, y downwards: the segments between consecutive
// points are what the rasteriser sees, so every point matters.
const GlyphRow kGlyphs[] = {
    {'A', {0, 6, 0, 2, 2, 0, 4, 2, 4, 6, kEnd, 0, 4, 4, 4}},
    {'B', {0, 0, 0, 6, 3, 6, 4, 5, 4, 4, 3, 3, 0, 3, kEnd, 3, 3, 4, 2, 4, 1, 3, 0, 0, 0}},
    {'C', {4, 1, 3, 0, 1, 0, 0, 1, 0, 5, 1, 6, 3, 6, 4, 5}},
    {'D', {0, 0, 0, 6, 2, 6, 4, 4, 4, 2, 2, 0, 0, 0}},
    {'E', {4, 0, 0, 0, 0, 6, 4, 6, kEnd, 0, 3, 3, 3}},
    {'F', {4, 0, 0, 0, 0, 6, kEnd, 0, 3, 3, 3}},
    {'G', {4, 1, 3, 0, 1, 0, 0, 1, 0, 5, 1, 6, 3, 6, 4, 5, 4, 3, 2, 3}},
    {'H', {0, 0, 0, 6, kEnd, 4, 0, 4, 6, kEnd, 0, 3, 4, 3}},
    {'I', {1, 0, 3, 0, kEnd, 2, 0, 2, 6, kEnd, 1, 6, 3, 6}},
    {'J', {4, 0, 4, 5, 3, 6, 1, 6, 0, 5}},
    {'K', {0, 0, 0, 6, kEnd, 4, 0, 0, 4, kEnd, 1.4f, 2.6f, 4, 6}},
    {'L', {0, 0, 0, 6, 4, 6}},
    {'M', {0, 6, 0, 0, 2, 3, 4, 0, 4, 6}},
    {'N', {0, 6, 0, 0, 4, 6, 4, 0}},
    {'O', {1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6, 0, 5, 0, 1, 1, 0}},
    {'P', {0, 6, 0, 0, 3, 0, 4, 1, 4, 2, 3, 3, 0, 3}},
    {'Q', {1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6, 0, 5, 0, 1, 1, 0, kEnd, 2.5f, 4.5f, 4, 6}},
    {'R', {0, 6, 0, 0, 3, 0, 4, 1, 4, 2, 3, 3, 0, 3, kEnd, 2, 3, 4, 6}},
    {'S', {4, 1, 3, 0, 1, 0, 0, 1, 0, 2, 1, 3, 3, 3, 4, 4, 4, 5, 3, 6, 1, 6, 0, 5}},
    {'T', {0, 0, 4, 0, kEnd, 2, 0, 2, 6}},
    {'U', {0, 0, 0, 5, 1, 6, 3, 6, 4, 5, 4, 0}},
    {'V', {0, 0, 2, 6, 4, 0}},
    {'W', {0, 0, 1, 6, 2, 3, 3, 6, 4, 0}},
    {'X', {0, 0, 4, 6, kEnd, 4, 0, 0, 6}},
    {'Y', {0, 0, 2, 3, 4, 0, kEnd, 2, 3, 2, 6}},
    {'Z', {0, 0, 4, 0, 0, 6, 4, 6}},
    {'0', {1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6, 0, 5, 0, 1, 1, 0, kEnd, 3.5f, 1, 0.5f, 5}},
    {'1', {1, 1, 2, 0, 2, 6, kEnd, 1, 6, 3, 6}},
    {'2', {0, 1, 1, 0, 3, 0, 4, 1, 4, 2, 0, 6, 4, 6}},
    {'3', {0, 1, 1, 0, 3, 0, 4, 1, 4, 2, 3, 3, 4, 4, 4, 5, 3, 6, 1, 6, 0, 5, kEnd, 1.5f, 3, 3, 3}},
    {'4', {3, 6, 3, 0, 0, 4, 4, 4}},
    {'5', {4, 0, 0, 0, 0, 3, 3, 3, 4, 4, 4, 5, 3, 6, 1, 6, 0, 5}},
    {'6', {3, 0, 1, 0, 0, 1, 0, 5, 1, 6, 3, 6, 4, 5, 4, 4, 3, 3, 0, 3}},
    {'7', {0, 0, 4, 0, 1.5f, 6}},
    {'8', {1, 3, 0, 2, 0, 1, 1, 0, 3, 0, 4, 1, 4, 2, 3, 3, 1, 3, 0, 4, 0, 5, 1, 6, 3, 6, 4, 5, 4, 4, 3, 3}},
    {'9', {4, 3, 1, 3, 0, 2, 0, 1, 1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6}},
    {' ', {0, 3.2f, 0, 4.8f, 4, 4.8f, 4, 3.2f}},
};

// Relaxed order is enough, as the count publishes no other data.
std::atomic<int> g_font_builds{0};

using FontTable = std::array<std::vector<float>, 256>;

const FontTable &font() {
    // Made once (the language guards the first call across threads) and never
    // destroyed: upload threads may still draw while exit() runs.
    static const FontTable *table = [] {
        g_font_builds.fetch_add(1, std::memory_order_relaxed);
        auto *t = new FontTable;
        // Characters without a row, lower-case letters among them, keep an empty list. The
        // unsigned cast keeps the index within the table's 256 entries.
        for (const GlyphRow &row : kGlyphs)
            (*t)[static_cast<unsigned char>(row.character)] = std::vector<float>(row.values);
        return t;
    }();
    return *table;
}

void add_segment(IconCanvas &c, float x0, float y0, float x1, float y1) { c.segments.push_back({x0, y0, x1, y1}); }

// A glyph alone, centred on (px, py) at height g.
void glyph_centred(IconCanvas &c, int character, float px, float py, float g) {
    // Half a cell is 2 by 3 units. Height 12 gives a scale of 2, so a glyph centred on (20, 20)
    // has its corner at (16, 14).
    float s = g / 6.0f;
    icon_canvas_glyph(c, character, px - 2.0f * s, py - 3.0f * s, s);
}

} // namespace

const std::vector<float> &icon_shape(int character) {
    // A lasting empty list, so that the returned reference stays valid for a character outside
    // 0..255.
    static const std::vector<float> none;
    if (character < 0 || character > 255)
        return none;
    return font()[static_cast<size_t>(character)];
}

int icon_shape_test_builds() { return g_font_builds.load(std::memory_order_relaxed); }

void icon_canvas_glyph(IconCanvas &canvas, int character, float left, float top, float s) {
    icon_shape_segments(icon_shape(character), [&](float gx0, float gy0, float gx1, float gy1) {
        add_segment(canvas, left + gx0 * s, top + gy0 * s, left + gx1 * s, top + gy1 * s);
    });
}

void icon_canvas_text(const std::string &label, IconCanvas &canvas, float size, float height) {
    size_t n = label.size();
    if (n == 0)
        return;
    float cx = canvas.centre_x, cy = canvas.centre_y;
    if (n == 1 && label[0] == ' ') {
        // The visible-space sign, sized by the icon: the font's box is too
        // flat at text height.
        float a = size;
        add_segment(canvas, cx - 0.21f * a, cy - 0.063f * a, cx - 0.21f * a, cy + 0.105f * a);
        add_segment(canvas, cx - 0.21f * a, cy + 0.105f * a, cx + 0.21f * a, cy + 0.105f * a);
        add_segment(canvas, cx + 0.21f * a, cy + 0.105f * a, cx + 0.21f * a, cy - 0.063f * a);
        return;
    }
    // Longer labels get smaller letters to stay inside the icon; three or more characters share
    // one size.
    float g = n == 1 ? height : n == 2 ? 0.72f * height : 0.52f * height;
    float s = g / 6.0f;
    // Letters are 4 units wide with gaps of 1.5, hence the advance of 5.5 below. Two letters at
    // height 25: g is 18, s is 3, the width is 24 + 4.5 = 28.5, and the second letter starts 16.5
    // after the first.
    float w = static_cast<float>(n) * 4.0f * s + static_cast<float>(n - 1) * 1.5f * s;
    float left = cx - w / 2.0f, top = cy - 3.0f * s;
    for (size_t i = 0; i < n; ++i)
        icon_canvas_glyph(canvas, static_cast<unsigned char>(label[i]), left + static_cast<float>(i) * 5.5f * s, top,
                          s);
}

// Two chevrons whose tips point at the centre when outer is larger than inner. centre_x serves
// both axes, so the canvas's centre must have equal x and y.
void icon_canvas_arrows(IconCanvas &canvas, float outer, float inner, float spread) {
    float c = canvas.centre_x;
    add_segment(canvas, c - outer, c - spread, c - inner, c);
    add_segment(canvas, c - inner, c, c - outer, c + spread);
    add_segment(canvas, c + outer, c - spread, c + inner, c);
    add_segment(canvas, c + inner, c, c + outer, c + spread);
}

// At most three characters for the key bound to a slot. An empty result means there is nothing to
// write: no key, a mouse code, or a name without letters or digits.
std::string icons_key_label(int32_t slot) {
    int32_t code = icons_key_binding(slot);
    if (code < 0 || icon_is_mouse_code(code))
        return {};
    // These keys need fixed labels because the general rule below keeps only the first three
    // letters or digits: a name like "Backspace" would come out as "BAC".
    switch (code) {
    case 8:
        return "BSP";
    case 9:
        return "TAB";
    case 13:
    case 0x40000058:
        return "ENT";
    case 27:
        return "ESC";
    case 32:
        // The loop below would drop a space; icon_canvas_text draws this label as the
        // visible-space sign.
        return " ";
    case 0x400000E2:
    case 0x400000E6:
        return "ALT";
    case 0x400000E0:
    case 0x400000E4:
        return "CTL";
    case 0x400000E1:
    case 0x400000E5:
        return "SH";
    default:
        break;
    }
    std::string label;
    const char *name = input_code_name(code);
    // Other characters are skipped without ending the label, so a name like "Page Up" gives "PAG".
    // Letters are raised because the font has capitals only. A null name counts as empty.
    for (const char *p = name ? name : ""; *p && label.size() < 3; ++p) {
        char ch = *p;
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
        if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
            label.push_back(ch);
    }
    return label;
}

// Every style but PlayStation gets the Xbox words. Codes not listed give an empty label.
std::string icons_pad_label(int32_t style, int32_t pad_code) {
    bool ps = style == kIconStylePlayStation;
    switch (pad_code) {
    case 7:
        return ps ? "L3" : "LS";
    case 8:
        return ps ? "R3" : "RS";
    case 9:
        return ps ? "L1" : "LB";
    case 10:
        return ps ? "R1" : "RB";
    case 100:
        return ps ? "L2" : "LT";
    case 101:
        return ps ? "R2" : "RT";
    default:
        return {};
    }
}

void icon_canvas_face(int32_t style, int32_t face, IconCanvas &canvas, float size) {
    // face indexes the four letters below, so it must be 0..3; anything else draws nothing.
    if (face < 0 || face > 3)
        return;
    float x = size, cx = canvas.centre_x, cy = canvas.centre_y;
    if (style != kIconStylePlayStation) {
        glyph_centred(canvas, "ABXY"[face], cx, cy, 0.42f * x);
        return;
    }
    // The shapes are matched by eye-level extent, not by one radius. At size 100 the cross and
    // square span 34 and the circle 40. The triangle is lowered by 3 because its centre is not its
    // middle: it runs from 19 above to 14 below.
    float b = 0.17f * x;
    if (face == 0)
        icon_canvas_cross(canvas, cx, cy, b);
    else if (face == 1)
        canvas.rings.push_back(0.2f * x);
    else if (face == 2)
        icon_canvas_square(canvas, cx, cy, b);
    else
        icon_canvas_triangle(canvas, cx, cy + 0.03f * x, 0.22f * x);
}

void icon_canvas_cross(IconCanvas &canvas, float cx, float cy, float e) {
    add_segment(canvas, cx - e, cy - e, cx + e, cy + e);
    add_segment(canvas, cx - e, cy + e, cx + e, cy - e);
}

// Top, right, bottom, left.
void icon_canvas_square(IconCanvas &canvas, float cx, float cy, float e) {
    add_segment(canvas, cx - e, cy - e, cx + e, cy - e);
    add_segment(canvas, cx + e, cy - e, cx + e, cy + e);
    add_segment(canvas, cx + e, cy + e, cx - e, cy + e);
    add_segment(canvas, cx - e, cy + e, cx - e, cy - e);
}

// The corners lie on a circle of radius r, 120 degrees apart. For r = 10 they are (0, -10), (8.66,
// 5) and (-8.66, 5) from the centre, and the lower two share one y.
void icon_canvas_triangle(IconCanvas &canvas, float cx, float cy, float r) {
    float ax = cx, ay = cy - r, bx = cx + 0.866f * r, by = cy + 0.5f * r, qx = cx - 0.866f * r;
    add_segment(canvas, ax, ay, bx, by);
    add_segment(canvas, bx, by, qx, by);
    add_segment(canvas, qx, by, ax, ay);
}

// Returns true only when it drew something; on false the canvas is untouched. The pad branch
// serves Xbox and PlayStation alone, and only controls bound to the face buttons 0..3.
bool icon_canvas_control(int32_t slot, IconCanvas &canvas, float size) {
    int32_t style = icons_style();
    if (style == kIconStyleKeyboard) {
        std::string label = icons_key_label(slot);
        if (label.empty())
            return false;
        icon_canvas_text(label, canvas, size, 0.4f * size);
        return true;
    }
    if (style != kIconStyleXbox && style != kIconStylePlayStation)
        return false;
    int32_t code = icons_pad_binding(slot);
    if (code < 0 || code > 3)
        return false;
    // Under Xbox the game's own letter is already right for its own button.
    if (style == kIconStyleXbox && slot == code)
        return false;
    // PlayStation gets here even when slot and code agree, since its symbols replace letters.
    // Under Xbox, slot 0 bound to code 1 draws a B.
    icon_canvas_face(style, code, canvas, size);
    return true;
}

// The outline and the line under the buttons are drawn for every kind. Kinds 1 and 3 fill the left
// or right button, 2 and 6 put a wheel in place of the split between the buttons, and 4 and 5 add
// that digit to the body.
void icon_canvas_mouse(int32_t kind, IconCanvas &canvas, float size) {
    float x = size, cx = canvas.centre_x, cy = canvas.centre_y;
    // Assigned, not appended: a canvas holds one rectangle, and an earlier one is replaced.
    canvas.rect_width = 0.54f * x;
    canvas.rect_height = 0.82f * x;
    canvas.rect_radius = 0.46f * 0.54f * x;
    // 0.41 and 0.27 are half of the height and width factors above and must change with them, or
    // the inner lines leave the outline.
    float top = cy - 0.41f * x, yd = cy - 0.0492f * x, hw = 0.27f * x;
    // Lines half a stroke apart overlap when drawn at the canvas's stroke width, so stacked lines
    // read as a solid area.
    float step = canvas.stroke_width * 0.5f;
    add_segment(canvas, cx - hw, yd, cx + hw, yd);
    if (kind == 2 || kind == 6) {
        // A step of 0 would never end: the wheel is then its first line alone.
        for (float y = cy - 0.328f * x; y < yd - 0.0492f * x; y += step) {
            add_segment(canvas, cx - 0.0378f * x, y, cx + 0.0378f * x, y);
            if (!(step > 0))
                break;
        }
    } else {
        add_segment(canvas, cx, top, cx, yd);
    }
    if (kind == 1 || kind == 3) {
        float r = canvas.rect_radius, sign = kind == 1 ? -1.0f : 1.0f;
        for (float y = top + 0.4f * canvas.stroke_width; y < yd; y += step) {
            float w = hw;
            // Within the top corner's rounding the line must stop at the arc. At size 100 the
            // radius is 24.84: on the top edge itself only 27 - 24.84 = 2.16 remains, and a radius
            // further down the full 27.
            if (y < top + r) {
                float dy = top + r - y, arg = r * r - dy * dy;
                w = arg > 0 ? hw - (r - std::sqrt(arg)) : hw - r;
            }
            if (w > 0)
                add_segment(canvas, cx, y, cx + sign * w, y);
            if (!(step > 0))
                break;
        }
    }
    // The digit sits a little above the middle of the body below the buttons: at size 100 that
    // part runs from -4.92 to 41 about the centre, and the digit's centre is at about 16.2.
    if (kind == 4 || kind == 5)
        glyph_centred(canvas, kind == 4 ? '4' : '5', cx, yd + 0.46f * (cy + 0.41f * x - yd), 0.82f * x * 0.26f);
}
