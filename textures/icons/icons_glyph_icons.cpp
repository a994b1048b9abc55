// The second game's six icon textures: recognised by their hash and redrawn
// by one of four painters, all square at a whole multiple of 32 texels.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>

#include "services/input_round.h"
#include "textures/icons.h"
#include "textures/icons/icon_raster.h"
#include "textures/icons/icon_shape.h"
#include "textures/icons/icons_glyph.h"
#include "textures/icons/icons_glyph_internal.h"
#include "textures/icons/icons_glyph_testing.h"
#include "textures/icons/icons_internal.h"

namespace {

// A texture's hash gives a kind from 128 to 133, and icons_glyph_patch_page sends that kind to its
// painter with a fixed control slot. Each painter fills one canvas with strokes in units of side /
// 32, then walks the pixels and blends the coverage in place. The disc, shoulder and coloured
// painters leave the texture untouched when the slot's binding gives them nothing to draw, so the
// game's own picture stays. Kinds from 256 up are font pages and go to the page patch instead.
struct GlyphIcon {
    uint64_t hash;
    int32_t kind;
};

constexpr std::array<GlyphIcon, 6> kIcons{{
    {0x072225D0216AECA6ull, 128},
    {0x5CFB2015A3331274ull, 129},
    {0x4C149E588DFF20EDull, 130},
    {0x482DC581AF3BACD2ull, 131},
    {0xE94B6B081FE5855Bull, 132},
    {0x0158AB7F77E5F8C6ull, 133},
}};

// Indexed by kind - 128. Zero means the built-in hash of that row is used.
std::array<std::atomic<uint64_t>, 6> s_test_hash{};

// Four bytes a pixel and no row padding. The product is widened to 64 bits before it can overflow:
// at side 32, pixel (1, 2) is at byte (64 + 1) * 4 = 260.
uint8_t *px(uint8_t *pixels, uint32_t side, uint32_t x, uint32_t y) {
    return pixels + (uint64_t{y} * side + x) * 4;
}

// u = side / 32, or 0 when the image is not a square at a multiple of 32.
uint32_t scale_of(const uint8_t *pixels, uint32_t width, uint32_t height) {
    if (!pixels || width != height || width < 32 || width % 32 != 0)
        return 0;
    return width / 32;
}

// The stroke width set here must be twice the `half` later given to coverage(), so a painter that
// changes one has to change the other.
IconCanvas canvas_at(float cx, float cy, float stroke) {
    IconCanvas c;
    c.centre_x = cx;
    c.centre_y = cy;
    c.stroke_width = stroke;
    return c;
}

int coverage(IconCanvas &c, uint32_t x, uint32_t y, float half) {
    return icon_canvas_coverage(c, static_cast<float>(x), static_cast<float>(y), half);
}

void paint_circle_pad(uint8_t *pixels, uint32_t side, uint32_t u) {
    // The centre is 15.5 units and not 16, half a unit up and left of the image's middle. At u = 1
    // that is exactly the centre of pixel 15.
    float f = static_cast<float>(u), c = 15.5f * f;
    IconCanvas canvas = canvas_at(c, c, 2 * f);
    std::string left = icons_key_label(16), right = icons_key_label(17);
    // Both keys need a label. If either is a mouse button or has no printable name, the ring with
    // the letter L is drawn instead of half a pair.
    if (icons_style() == kIconStyleKeyboard && !left.empty() && !right.empty()) {
        // At scale 1.5 a single character is 6 units wide, so the two labels span 2.5 to 8.5 units
        // either side of the centre.
        glyph_label(canvas, left.data(), left.size(), c - 5.5f * f, c, 1.5f * f);
        glyph_label(canvas, right.data(), right.size(), c + 5.5f * f, c, 1.5f * f);
        icon_canvas_arrows(canvas, 13 * f, 15 * f, 3.5f * f);
    } else {
        canvas.rings.push_back(8 * f);
        // Glyph cells are 6 high, so dividing by 6 makes the letter 8 units tall inside a ring of
        // radius 8.
        glyph_label(canvas, "L", 1, c, c, 8 * f / 6);
        icon_canvas_arrows(canvas, 11.5f * f, 14.5f * f, 3.5f * f);
    }
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
            icon_pixel_black(px(pixels, side, x, y), coverage(canvas, x, y, f));
}

void paint_coloured(uint8_t *pixels, uint32_t side, uint32_t u) {
    float f = static_cast<float>(u);
    IconCanvas canvas = canvas_at(16 * f, 16 * f, 2.6f * f);
    if (!icon_canvas_control(0, canvas, 38 * f))
        return;
    // Only the square from 6u to 26u is rebuilt. Its background is guessed row by row from the
    // colours just outside it, which also wipes the old mark.
    for (uint32_t y = 6 * u; y < 26 * u; ++y) {
        float left[3] = {0, 0, 0}, right[3] = {0, 0, 0};
        for (uint32_t x = 0; x < u; ++x)
            for (int k = 0; k < 3; ++k) {
                // The samples are the u columns on each side of the square. They lie outside the
                // columns written below, so working in place never feeds a new pixel back in.
                left[k] += px(pixels, side, 5 * u + x, y)[k];
                right[k] += px(pixels, side, 26 * u + x, y)[k];
            }
        for (int k = 0; k < 3; ++k)
            left[k] /= f, right[k] /= f;
        for (uint32_t x = 6 * u; x < 26 * u; ++x) {
            int cov = coverage(canvas, x, y, 1.3f * f);
            uint8_t *p = px(pixels, side, x, y);
            for (int k = 0; k < 3; ++k) {
                // Blends linearly across the 20u columns at pixel centres. At u = 1 with left 100
                // and right 200, column 6 gets 102.5 and column 25 gets 197.5.
                double v = left[k] + (right[k] - left[k]) * (x - 6.0 * u + 0.5) / (20.0 * u);
                // Coverage counts in sixteenths towards white: 100 with coverage 8 becomes 177.5,
                // stored as 178.
                v += (255 - v) * cov / 16.0;
                p[k] = static_cast<uint8_t>(std::clamp(round_half_away(v), 0, 255));
            }
            p[3] = 255;
        }
    }
}

} // namespace

void glyph_label(IconCanvas &canvas, const char *label, size_t n, float cx, float cy, float s) {
    // An empty label must leave here, because n - 1 is unsigned and would wrap to a huge width.
    if (n == 0)
        return;
    // The gap is counted between characters only. Two characters at s = 1 are 9.5 wide: the first
    // starts at cx - 4.75 and the second at cx + 0.75.
    float w = static_cast<float>(n) * 4 * s + static_cast<float>(n - 1) * 1.5f * s;
    float left = cx - w / 2, top = cy - 3 * s;
    // The cast keeps bytes above 127 from becoming negative character codes where char is signed.
    for (size_t i = 0; i < n; ++i)
        icon_canvas_glyph(canvas, static_cast<unsigned char>(label[i]), left + static_cast<float>(i) * 5.5f * s, top, s);
}

int32_t icons_glyph_kind(uint64_t hash) {
    for (size_t i = 0; i < kIcons.size(); ++i) {
        uint64_t stand_in = s_test_hash[i].load(std::memory_order_relaxed);
        // A test hash replaces the built-in one, so while it is set the real texture's hash no
        // longer matches that row.
        if (hash == (stand_in ? stand_in : kIcons[i].hash))
            return kIcons[i].kind;
    }
    return 0;
}

void icons_glyph_paint_disc(uint8_t *pixels, uint32_t width, uint32_t height, int32_t slot) {
    uint32_t u = scale_of(pixels, width, height);
    if (!u)
        return;
    float f = static_cast<float>(u), c = 15.5f * f;
    IconCanvas canvas = canvas_at(c, c, 2 * f);
    if (!icon_canvas_control(slot, canvas, 23.8f * f))
        return;
    for (uint32_t y = 0; y < width; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *p = px(pixels, width, x, y);
            // Erases the old mark by alpha alone before the new strokes are blended, so the order
            // matters. At u = 1 pixel (23, 15) is 8 from the centre and is cleared, while (24, 15)
            // is 9 away and kept.
            if (std::hypot(x + 0.5f - c, y + 0.5f - c) < 8.2f * f)
                p[3] = 0;
            icon_pixel_alpha_over(p, coverage(canvas, x, y, f));
        }
}

void icons_glyph_paint_shoulder(uint8_t *pixels, uint32_t width, uint32_t height, int32_t slot) {
    uint32_t u = scale_of(pixels, width, height);
    if (!u)
        return;
    float f = static_cast<float>(u), c = 15.5f * f;
    IconCanvas canvas = canvas_at(c, c, 1.6f * f);
    int32_t style = icons_style();
    bool clear_all = false;
    if (style == kIconStyleKeyboard) {
        int32_t code = icons_key_binding(slot);
        if (icon_is_mouse_code(code)) {
            icon_canvas_mouse(icon_mouse_kind(code), canvas, 22 * f);
            // The mouse picture replaces the whole texture, so pixels outside the label box are
            // cleared as well.
            clear_all = true;
        } else {
            std::string label = icons_key_label(slot);
            if (label.empty())
                return;
            // Three characters are written smaller, so the stroke is thinned to keep them
            // readable.
            if (label.size() == 3)
                canvas.stroke_width = 1.3f * f;
            icon_canvas_text(label, canvas, 24 * f, 10 * f);
        }
    } else if (style == kIconStyleXbox || style == kIconStylePlayStation) {
        int32_t code = icons_pad_binding(slot);
        if (icons_is_face(code)) {
            icon_canvas_face(style, code, canvas, 22 * f);
        } else {
            std::string label = icons_pad_label(style, code);
            if (label.empty())
                return;
            canvas.stroke_width = 1.4f * f;
            // Two characters at this scale are about 10.6 units wide, which with the 1.4 stroke
            // still fits the 13-unit box cleared below.
            glyph_label(canvas, label.data(), label.size(), c, c, 6.7f * f / 6);
        }
    } else {
        return;
    }
    // Taken only now because the branches above may have changed the stroke width.
    float half = canvas.stroke_width / 2;
    for (uint32_t y = 0; y < width; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *p = px(pixels, width, x, y);
            int cov = coverage(canvas, x, y, half);
            // The box that held the old letters, 13 by 15 units and centred on 15.5 both ways.
            // Outside it strokes are laid over the game's shape, which is kept.
            bool inside = x >= 9 * u && x < 22 * u && y >= 8 * u && y < 23 * u;
            if (clear_all || inside)
                icon_pixel_alpha_clear(p, cov);
            else
                icon_pixel_alpha_over(p, cov);
        }
}

void icons_glyph_patch_page(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height) {
    if (!pixels)
        return;
    // Font page kinds carry a list index and have no upper limit here, so they are split off
    // before the switch.
    if (kind >= 256) {
        icons_glyph_patch_font_page(kind, pixels, width, height);
        return;
    }
    switch (kind) {
    case 128:
        icons_glyph_paint_disc(pixels, width, height, 0);
        break;
    case 129:
        // This painter takes u ready-made, so the size is checked here. The disc and shoulder
        // painters check it themselves.
        if (uint32_t u = scale_of(pixels, width, height))
            paint_circle_pad(pixels, width, u);
        break;
    case 130:
        icons_glyph_paint_disc(pixels, width, height, 1);
        break;
    case 131:
        if (uint32_t u = scale_of(pixels, width, height))
            paint_coloured(pixels, width, u);
        break;
    case 132:
        icons_glyph_paint_shoulder(pixels, width, height, 4);
        break;
    case 133:
        icons_glyph_paint_shoulder(pixels, width, height, 5);
        break;
    default:
        break;
    }
}

void icons_glyph_test_set_hash(int32_t kind, uint64_t hash) {
    // The range check keeps the index inside the six entries. Storing 0 brings the built-in hash
    // back.
    if (kind >= 128 && kind <= 133)
        s_test_hash[static_cast<size_t>(kind - 128)].store(hash, std::memory_order_relaxed);
}
