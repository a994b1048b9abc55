// Font-page patch: every button glyph of a second-game font page redrawn in
// the current icon style, found through the font's own glyph records.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "main/env_switch.h"
#include "services/input_round.h"
#include "textures/icons.h"
#include "textures/icons/icon_raster.h"
#include "textures/icons/icon_shape.h"
#include "textures/icons/icons_glyph_internal.h"
#include "textures/icons/icons_glyph_testing.h"
#include "textures/icons/icons_internal.h"

namespace {

// Redraws button icons inside a font page's RGBA pixels so that they show the current icon style
// and bindings. icons_glyph_patch_font_page picks the page by its kind, looks up each table row's
// code in the font's guest records and turns the record's coordinates into a pixel rectangle. Rows
// of kind 3 go to icons_glyph_paint_cell, which keeps the coloured button and exchanges its label.
// The other rows are composed as strokes on an IconCanvas and repaint their whole rectangle. The
// GlyphState lock is held during the whole patch, as the page list and the set of listed pages are
// shared.
EnvSwitch s_list{"TRV_YB_GLYPH_LIST"};
EnvSwitch s_time{"TRV_YB_GLYPH_TIME"};

// A row is code, kind, slot, letter. Kind 2 is chosen by its letter, so its slot of -1 must not
// reach a binding lookup. The letter of a kind 3 row is compared with the new Xbox letter, so that
// a button already showing it is left alone.
constexpr std::array<IconGlyph, 15> kIconGlyphs{{
    {0x00B5, 0, 0, 0},   {0x0183, 0, 1, 0},   {0x02A3, 0, 2, 0},   {0x266A, 0, 3, 0},   {0x0279, 1, 4, 0},
    {0x0287, 1, 5, 0},   {0x049B, 1, 6, 0},   {0x0460, 1, 7, 0},   {0x02A4, 2, -1, 'L'}, {0x05D0, 2, -1, 'R'},
    {0x0466, 3, 0, 'A'}, {0x046E, 3, 1, 'B'}, {0x0472, 3, 3, 'Y'}, {0x0496, 3, 4, 'L'}, {0x0498, 3, 5, 'R'},
}};

// The coordinates are fractions of the page, so one record fits the page at any scale.
struct Record {
    float u0, v0, u1, v1;
    uint32_t page;
};

// The page number is the low seven bits of the high byte of the halfword at offset 20: 0x8312
// gives 0x83, and the mask leaves page 3.
Record read_record(uint32_t at) {
    return {glyph_read_f32(at), glyph_read_f32(at + 4), glyph_read_f32(at + 8), glyph_read_f32(at + 12),
            static_cast<uint32_t>(glyph_read_u16(at + 20) >> 8) & 0x7F};
}

// The guest address of the record of `code`, 0 when the font has none.
uint32_t find_record(uint32_t font, uint16_t code) {
    // Codes 32 to 127 have records in a direct array, without a search: 'A' (65) is entry 33.
    // Control codes have none.
    if (code < 128)
        return code < 32 ? 0 : font + kFontAsciiRecords + (code - 32u) * kGlyphRecordBytes;
    uint32_t count = glyph_read_u32(font + kFontExtendedCount);
    uint32_t codes = glyph_read_u32(font + kFontCodeTable);
    uint32_t lo = 0, hi = count;
    // Finds the first table entry not below the code, which needs the code table sorted in
    // ascending order.
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (glyph_read_u16(codes + 2 * mid) < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The bound is tested first, because lo equals count when every entry is smaller or the table
    // is empty, and reading there would run past the table.
    if (lo >= count || glyph_read_u16(codes + 2 * lo) != code)
        return 0;
    // The two tables run in parallel: the position in the code table is also the record's index.
    return glyph_read_u32(font + kFontRecords) + lo * kGlyphRecordBytes;
}

// compose leaves the canvas empty to say that a glyph keeps its pixels, and this test is how the
// caller learns of it.
bool drew(const IconCanvas &c) { return !c.segments.empty() || !c.rings.empty() || c.rect_width > 0; }

// The label is passed as a pointer and a length of one, so it needs no terminator. Its unit is a
// sixth of the wanted height.
void letter_alone(IconCanvas &c, char letter, float height) {
    glyph_label(c, &letter, 1, c.centre_x, c.centre_y, height / 6);
}

void rounded(IconCanvas &c, float w, float h, float r) {
    c.rect_width = w;
    c.rect_height = h;
    c.rect_radius = r;
}

// The movement keys the keyboard moves with: four filled caps.
void movement_keys(IconCanvas &c, float m) {
    // k is half a cap's side. With m = 40 a cap is 10.8 wide and neighbouring centres are 12.8
    // apart, which leaves a gap of 2.
    float st = c.stroke_width, k = 0.135f * m, cx = c.centre_x, cy = c.centre_y;
    const float centres[4][2] = {{cx, cy - 0.16f * m},
                                 {cx - 0.32f * m, cy + 0.16f * m},
                                 {cx, cy + 0.16f * m},
                                 {cx + 0.32f * m, cy + 0.16f * m}};
    for (const auto &centre : centres) {
        float kx = centre[0], ky = centre[1];
        // Lines half a stroke apart overlap into a solid cap. Their ends are drawn in by half a
        // stroke so that the stroke's thickness stays within the cap.
        for (float y = ky - k + st / 2; y <= ky + k - 0.4f * st; y += st / 2)
            c.segments.push_back({kx - k + st / 2, y, kx + k - st / 2, y});
    }
}

// A plain glyph (face, shoulder, stick) on a canvas the rectangle's size.
void compose(IconCanvas &c, const IconGlyph &row, int32_t style, int32_t w, int32_t h) {
    // Sizes follow the shorter side, so an icon keeps its proportions in an oblong rectangle. The
    // stroke has a floor: m = 12 would give 0.9 and gets 1.1.
    float m = static_cast<float>(std::min(w, h));
    c.centre_x = static_cast<float>(w) / 2;
    c.centre_y = static_cast<float>(h) / 2;
    c.stroke_width = std::max(1.1f, 0.075f * m);
    if (row.kind == 2) {
        // Sticks are settled before the style test further down, so a style other than keyboard,
        // Xbox or PlayStation still gets the rings here, while its face and shoulder glyphs stay
        // as they are.
        if (style == kIconStyleNone)
            return;
        if (style == kIconStyleKeyboard && row.letter == 'R') {
            icon_canvas_mouse(0, c, m);
        } else if (style == kIconStyleKeyboard) {
            c.stroke_width = std::max(1.0f, 0.07f * m);
            movement_keys(c, m);
        } else {
            c.rings.push_back(0.42f * m);
            c.rings.push_back(0.27f * m);
            letter_alone(c, row.letter, 0.26f * m);
        }
        return;
    }
    if (style == kIconStyleKeyboard) {
        int32_t code = icons_key_binding(row.slot);
        if (icon_is_mouse_code(code)) {
            icon_canvas_mouse(icon_mouse_kind(code), c, m);
            return;
        }
        std::string label = icons_key_label(row.slot);
        // Returning before anything is added leaves the canvas empty, and the old glyph stays.
        if (label.empty())
            return;
        // Names of two or more bytes get a thinner stroke, as their letters share the same room.
        if (label.size() >= 2)
            c.stroke_width = std::max(1.0f, 0.06f * m);
        if (row.kind == 0) {
            c.rings.push_back(0.42f * m);
            icon_canvas_text(label, c, m, 0.4f * m);
        } else {
            rounded(c, 0.86f * static_cast<float>(w), 0.62f * static_cast<float>(h), 0.12f * m);
            icon_canvas_text(label, c, m, 0.36f * m);
        }
        return;
    }
    if (style != kIconStyleXbox && style != kIconStylePlayStation)
        return;
    int32_t code = icons_pad_binding(row.slot);
    if (icons_is_face(code)) {
        c.rings.push_back(0.42f * m);
        icon_canvas_face(style, code, c, m);
        return;
    }
    std::string label = icons_pad_label(style, code);
    if (label.empty())
        return;
    // The box follows the rectangle's own width and height, while corners, stroke and text follow
    // the shorter side.
    rounded(c, 0.9f * static_cast<float>(w), 0.62f * static_cast<float>(h), 0.12f * m);
    c.stroke_width = std::max(1.0f, 0.065f * m);
    glyph_label(c, label.data(), label.size(), c.centre_x, c.centre_y, 0.3f * m / 6);
}

// Four bytes a pixel, row 0 first in memory. Coordinates must not be negative, since the unsigned
// cast would turn them into huge offsets.
uint8_t *at(uint8_t *pixels, uint32_t width, int32_t x, int32_t y) {
    return pixels + (static_cast<uint64_t>(y) * width + static_cast<uint64_t>(x)) * 4;
}

// The new label of a coloured glyph; false when the glyph stays as drawn.
bool cell_picture(IconCanvas &c, const IconGlyph &row, int32_t style, float H) {
    // H is the measured height of the old label in pixels. All sizes below scale from it, so the
    // new label matches the button whatever the page's scale.
    if (style == kIconStyleKeyboard) {
        int32_t code = icons_key_binding(row.slot);
        if (icon_is_mouse_code(code)) {
            c.stroke_width = std::max(1.0f, 0.1f * H);
            icon_canvas_mouse(icon_mouse_kind(code), c, 1.3f * H);
            return true;
        }
        std::string label = icons_key_label(row.slot);
        if (label.empty())
            return false;
        float height = H;
        if (label.size() >= 2) {
            c.stroke_width = std::max(1.0f, 0.11f * H);
            height = 1.25f * H;
        }
        icon_canvas_text(label, c, 2.4f * H, height);
        return true;
    }
    int32_t code = icons_pad_binding(row.slot);
    // Both the row's slot and the button bound to it must be face codes. The range test also keeps
    // the index into "ABXY" within 0 to 3. For example, the B row bound to code 3 gets a Y, and
    // bound to code 1 it stays as drawn.
    if (icons_is_face(row.slot) && icons_is_face(code)) {
        if (style == kIconStyleXbox) {
            char letter = "ABXY"[code];
            if (letter == row.letter)
                return false;
            letter_alone(c, letter, H);
        } else if (code == 1) {
            c.rings.push_back(0.46f * H);
        } else {
            icon_canvas_face(style, code, c, 2.8f * H);
        }
        return true;
    }
    std::string label = icons_pad_label(style, code);
    if (label.empty())
        return false;
    c.stroke_width = std::max(1.0f, 0.12f * H);
    // A single character takes the old label's full height, a longer one 0.8 of it, to limit its
    // width.
    float g = label.size() == 1 ? H : 0.8f * H;
    glyph_label(c, label.data(), label.size(), c.centre_x, c.centre_y, g / 6);
    return true;
}

void list_page(GlyphState &s, const GlyphPage &page) {
    // The switch is tested before the insert, so a page met while listing is off is not marked and
    // can still be listed later.
    if (!env_switch_set(s_list) || !s.listed.insert(page.address).second)
        return;
    // The cap bounds the loop whatever count the guest memory holds.
    uint32_t count = std::min<uint32_t>(glyph_read_u32(page.font + kFontExtendedCount), 4096);
    uint32_t codes = glyph_read_u32(page.font + kFontCodeTable);
    uint32_t records = glyph_read_u32(page.font + kFontRecords);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t code = glyph_read_u16(codes + 2 * i);
        Record r = read_record(records + kGlyphRecordBytes * i);
        if (code > 127 && r.page == page.index)
            std::fprintf(stderr, "glyphs: font %08x page %d (%08x): %04x at %.3f %.3f %.3f %.3f\n", page.font,
                         static_cast<int>(page.index), page.address, code, static_cast<double>(r.u0),
                         static_cast<double>(r.v0), static_cast<double>(r.u1), static_cast<double>(r.v1));
    }
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

void icons_glyph_paint_cell(uint8_t *pixels, uint32_t width, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                            const IconGlyph &row, int32_t style) {
    if (style != kIconStyleKeyboard && style != kIconStyleXbox && style != kIconStylePlayStation)
        return;
    int32_t w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0)
        return;
    // Kept per thread: once grown, no glyph allocates.
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // The work below is done on this copy and the last loop writes it back, so each early return
    // leaves the page untouched.
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(at(pixels, width, x0, y0 + y), static_cast<size_t>(w) * 4, &scratch[static_cast<size_t>(y * w) * 4]);
    auto sp = [&](int32_t x, int32_t y) { return &scratch[static_cast<size_t>(y * w + x) * 4]; };

    int32_t xmin = w, xmax = -1, ymin = h, ymax = -1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (sp(x, y)[3] > 128)
                xmin = std::min(xmin, x), xmax = std::max(xmax, x), ymin = std::min(ymin, y), ymax = std::max(ymax, y);
    // The opaque area must span at least 9 pixels each way. With no opaque pixel the maxima are
    // still -1 and the minima w and h, so the differences are negative and fail too.
    if (!(xmax - xmin > 7 && ymax - ymin > 7))
        return;
    double mx = (xmin + xmax) / 2.0, my = (ymin + ymax) / 2.0;
    // The label is sought among bright pixels in the middle 80 percent, so that a bright rim does
    // not stretch its box. For columns 0 to 20 the centre is 10 and the reach 8, giving columns 2
    // to 18.
    double rx = 0.8 * (xmax - xmin) / 2.0, ry = 0.8 * (ymax - ymin) / 2.0;
    int32_t lx0 = w, lx1 = -1, ly0 = h, ly1 = -1;
    for (int32_t y = ymin; y <= ymax; ++y)
        for (int32_t x = xmin; x <= xmax; ++x) {
            const uint8_t *p = sp(x, y);
            if (p[3] >= 128 && p[0] + p[1] + p[2] > 509 && std::fabs(x - mx) <= rx && std::fabs(y - my) <= ry)
                lx0 = std::min(lx0, x), lx1 = std::max(lx1, x), ly0 = std::min(ly0, y), ly1 = std::max(ly1, y);
        }
    if (lx1 < 0)
        return;
    float H = static_cast<float>(ly1 - ly0 + 1);
    IconCanvas canvas;
    // The added 1 gives the middle between the outer pixel edges: columns 4 to 9 have their centre
    // at 7.
    canvas.centre_x = static_cast<float>(lx0 + lx1 + 1) / 2;
    canvas.centre_y = static_cast<float>(ly0 + ly1 + 1) / 2;
    canvas.stroke_width = std::max(1.0f, 0.16f * H);
    // Asked before the old label is erased, so a refusal costs nothing.
    if (!cell_picture(canvas, row, style, H))
        return;

    int32_t g = std::max(1, static_cast<int32_t>(0.1f * H));
    int32_t r0 = std::max(ymin, ly0 - g), r1 = std::min(ymax, ly1 + g);
    // Staying one column inside the opaque bounds leaves a column on each side from which the
    // background colour is taken.
    int32_t a = std::max(xmin + 1, lx0 - g), b = std::min(xmax - 1, lx1 + g);
    if (r0 <= r1 && a <= b) {
        for (int32_t y = r0; y <= r1; ++y) {
            const uint8_t *left = sp(std::max(xmin, a - 1), y), *right = sp(std::min(xmax, b + 1), y);
            uint8_t lc[3] = {left[0], left[1], left[2]}, rc[3] = {right[0], right[1], right[2]};
            for (int32_t j = 0; j <= b - a; ++j) {
                uint8_t *p = sp(a + j, y);
                if (p[3] < 128)
                    continue;
                // Each row is filled with a blend from its left to its right neighbour's colour,
                // which covers the old label but keeps the button's shading. From 100 to 140 over
                // four columns it writes 105, 115, 125 and 135. Alpha is not changed.
                for (int k = 0; k < 3; ++k)
                    p[k] = static_cast<uint8_t>(
                        std::clamp(round_half_away(lc[k] + (rc[k] - lc[k]) * (j + 0.5) / (b - a + 1)), 0, 255));
            }
        }
    }
    float half = canvas.stroke_width / 2;
    for (int32_t y = ymin; y <= ymax; ++y)
        for (int32_t x = xmin; x <= xmax; ++x)
            if (sp(x, y)[3] >= 128)
                icon_pixel_white_over(sp(x, y), icon_canvas_coverage(canvas, static_cast<float>(x),
                                                                      static_cast<float>(y), half));
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(&scratch[static_cast<size_t>(y * w) * 4], static_cast<size_t>(w) * 4, at(pixels, width, x0, y0 + y));
}

void icons_glyph_patch_font_page(int32_t kind, uint8_t *pixels, uint32_t W, uint32_t H) {
    GlyphState &s = glyph_state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Kind 256 is the first page of the list, so 259 is index 3.
    size_t index = static_cast<size_t>(kind - 256);
    if (kind < 256 || index >= s.pages.size())
        return;
    const GlyphPage page = s.pages[index];
    // The image must be a whole multiple of the page in the same proportions: 1024x512 passes for
    // a 256x128 page, 1024x256 does not. The zero test must come before the modulo, and the 64-bit
    // products cannot wrap.
    if (!icons_glyph_find_font(page.font) || page.width == 0 || W % page.width != 0 ||
        uint64_t{H} * page.width != uint64_t{W} * page.height)
        return;
    list_page(s, page);
    int32_t style = icons_style();
    bool timing = env_switch_set(s_time);
    auto start = std::chrono::steady_clock::now();
    for (const IconGlyph &row : kIconGlyphs) {
        uint32_t at_record = find_record(page.font, row.code);
        if (!at_record)
            continue;
        Record r = read_record(at_record);
        // The comparisons are written as conditions to hold and then negated, so a NaN coordinate
        // is rejected as well.
        if (r.page != page.index || !(r.u0 < r.u1 && r.v0 < r.v1 && r.u0 >= 0 && r.u1 <= 1 && r.v0 >= 0 && r.v1 <= 1))
            continue;
        // Rounding both edges, instead of one edge and a width, gives glyphs that share an edge
        // the same pixel boundary: 0.125 at W = 1024 is 128 for both.
        int32_t x0 = round_half_away(static_cast<double>(r.u0) * W), x1 = round_half_away(static_cast<double>(r.u1) * W);
        int32_t y0 = round_half_away(static_cast<double>(r.v0) * H), y1 = round_half_away(static_cast<double>(r.v1) * H);
        int32_t w = x1 - x0, h = y1 - y0;
        auto glyph_start = std::chrono::steady_clock::now();
        if (row.kind == 3) {
            if (w >= 12 && h >= 12 && x1 <= static_cast<int32_t>(W) && y1 <= static_cast<int32_t>(H))
                icons_glyph_paint_cell(pixels, W, x0, y0, x1, y1, row, style);
        } else if (w >= 6 && h >= 6) {
            IconCanvas canvas;
            compose(canvas, row, style, w, h);
            // Unlike a coloured cell, the whole rectangle is written, uncovered pixels included,
            // so the old glyph disappears.
            if (drew(canvas)) {
                float half = canvas.stroke_width / 2;
                for (int32_t j = 0; j < h; ++j)
                    for (int32_t i = 0; i < w; ++i)
                        icon_pixel_white(at(pixels, W, x0 + i, y0 + j),
                                         icon_canvas_coverage(canvas, static_cast<float>(i), static_cast<float>(j), half));
            }
        }
        if (timing && W >= 1024)
            std::fprintf(stderr, "glyphs:   icon %04x (kind %d) %dx%d: %.1f ms\n", row.code, row.kind, w, h,
                         ms_since(glyph_start));
    }
    if (timing)
        std::fprintf(stderr, "glyphs: page %08x at %ux%u patched in %.1f ms\n", page.address, W, H, ms_since(start));
}

void icons_glyph_test_reset() {
    GlyphState &s = glyph_state();
    {
        // The inner braces release the lock before the hashes of kinds 128 to 133 are put back.
        std::lock_guard<std::mutex> guard(s.lock);
        s.pages.clear();
        s.last_scan = 0;
        s.listed.clear();
        s.scans = 0;
    }
    for (int32_t k = 128; k <= 133; ++k)
        icons_glyph_test_set_hash(k, 0);
}
