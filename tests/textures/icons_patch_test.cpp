// Recognition of the icon textures and the redrawing of the first game's
// sheets, on synthetic sheets written from the sheets' sizes and cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "support/icon_sheets.h"
#include "support/picture.h"
#include "textures/icons/icon_shape.h"
#include "textures/icons/icons_patch.h"
#include "textures/icons/icons_patch_testing.h"
#include "textures/icons_support.h"
#include "textures/texpack_hash.h"

namespace {

using kdtest::SheetCell;
using kdtest::SheetPicture;

// Guest address where the tests place their texels; they write through guest_base + kTexAt, and
// TearDown zeroes 0x400000 bytes from here, so test data has to stay inside that range.
constexpr uint32_t kTexAt = 0x18000000;

std::atomic<uint64_t> g_hash_calls{0};
// Counts the call but still returns the real CityHash64 value, so classification goes on as usual
// while a test watches how often it hashes.
uint64_t counted_hash(const uint8_t *bytes, size_t length) {
    g_hash_calls.fetch_add(1);
    return CityHash64(bytes, length);
}

// Guest memory has to be reserved before anything writes to kTexAt. TearDown undoes the hooks that
// outlive a test: a null hash function and a sheet hash of 0 bring back the built-in ones, and the
// trace lists are emptied so that a miss reported here can be reported again.
struct IconsPatch : kdtest::IconsFixture {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        IconsFixture::SetUp();
        icons_test_reset_traces();
        g_hash_calls = 0;
    }
    void TearDown() override {
        icons_test_set_hash(nullptr);
        for (int k = 1; k <= 3; ++k)
            icons_test_set_sheet_hash(k, 0);
        icons_test_reset_traces();
        guest_zero_range(kTexAt, 0x400000);
        IconsFixture::TearDown();
    }
    // Stores the drawing state directly, past the derivation from bindings and style, so a test
    // can set up a combination exactly. The menus' map is not touched here.
    static void words(uint32_t map, uint32_t symbols, uint32_t faces, uint32_t shoulders, uint32_t dpad) {
        IconState &s = icons_state();
        s.icon_map.store(map);
        s.icon_symbols.store(symbols);
        s.face_keys.store(faces);
        s.shoulder_keys.store(shoulders);
        s.dpad_keys.store(dpad);
    }
};

// Packs four letters with the first in the low byte: 'J', ' ', '7', 0 gives 0x0037204A. Zero means
// no letter for that cell. The casts to uint8_t keep a negative char from filling the higher bytes
// with ones.
constexpr uint32_t letters(char a, char b = 0, char c = 0, char d = 0) {
    return static_cast<uint8_t>(a) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// ---- The redraw as written down, in doubles, sample by sample ----

struct Seg {
    double x0, y0, x1, y1;
};

// Projects the point onto the segment and clamps the position to its ends. From (0,0)-(4,0) to
// (7,4), t is 28/16 = 1.75, clamped to 1, and the distance is hypot(3, 4) = 5. A segment of no
// length takes t = 0, which avoids a division by zero and leaves the distance to its point.
double seg_distance(const Seg &s, double qx, double qy) {
    double dx = s.x1 - s.x0, dy = s.y1 - s.y0, len = dx * dx + dy * dy;
    double t = len > 0 ? ((qx - s.x0) * dx + (qy - s.y0) * dy) / len : 0;
    t = std::fmin(1, std::fmax(0, t));
    return std::hypot(qx - s.x0 - t * dx, qy - s.y0 - t * dy);
}

// symbol 0: a letter of the stroke font.
bool reference_redraw(const std::vector<uint8_t> &src, int w, int h, int letter, int symbol,
                      std::vector<uint8_t> &out) {
    // A pixel counts as bright only if both its first channel and its alpha are high, so a clear
    // pixel is dark whatever its colour.
    auto v = [&](int x, int y) {
        const uint8_t *p = &src[(static_cast<size_t>(y) * w + x) * 4];
        return std::min(p[0], p[3]);
    };
    if (w <= 7 || h <= 7)
        return false;
    // Finds the fill and ink colours in the middle of the cell, away from its rim: for a side of
    // 13 the scan covers 3 to 9. The brightest pixel is the fill and the darkest the ink. The
    // strict comparisons keep the first of equal pixels in row order, which matters when their
    // other channels differ.
    int most = -1, least = 256, fx = 0, fy = 0, ix = 0, iy = 0;
    for (int y = h / 4; y <= h - h / 4 - 1; ++y)
        for (int x = w / 4; x <= w - w / 4 - 1; ++x) {
            if (v(x, y) > most)
                most = v(x, y), fx = x, fy = y;
            if (v(x, y) < least)
                least = v(x, y), ix = x, iy = y;
        }
    // At least 64 steps between ink and fill are needed. A cell below that is reported as not
    // drawable, and the caller expects its pixels unchanged.
    if (most - least <= 63)
        return false;
    const uint8_t *fill = &src[(static_cast<size_t>(fy) * w + fx) * 4];
    const uint8_t *ink = &src[(static_cast<size_t>(iy) * w + ix) * 4];
    // Sizes follow the shorter side, so a shoulder of 18 x 13 gets marks as large as a face of 13
    // x 13, centred at x = 9. The unit u is a twelfth of that side, about 1.08 for 13.
    double g = std::min(w, h), cx = w / 2.0, cy = h / 2.0, u = g / 12;
    std::vector<Seg> segs;
    double ring = -1;
    if (symbol == 0) {
        // The shift by 2u and 3u puts the point (2, 3) of the glyph's own grid on the centre of
        // the cell.
        icon_shape_segments(icon_shape(letter), [&](float a, float b, float c, float d) {
            segs.push_back({cx - 2 * u + a * u, cy - 3 * u + b * u, cx - 2 * u + c * u, cy - 3 * u + d * u});
        });
    } else if (symbol == 1) {
        double e = 0.2 * g;
        segs = {{cx - e, cy + e, cx + e, cy - e}, {cx - e, cy - e, cx + e, cy + e}};
    } else if (symbol == 2) {
        ring = 0.225 * g;
    } else if (symbol == 3) {
        double e = 0.2 * g;
        segs = {{cx - e, cy - e, cx + e, cy - e},
                {cx + e, cy - e, cx + e, cy + e},
                {cx + e, cy + e, cx - e, cy + e},
                {cx - e, cy + e, cx - e, cy - e}};
    } else {
        // The corners lie at distance e from a centre moved down by 0.03 g; 0.866 and 0.5 are the
        // cosine and sine of 30 degrees, which makes the sides equal. For g = 13, e is 3.51 and
        // the tip is at y = 3.38.
        double e = 0.27 * g, m = cy + 0.03 * g;
        double ax = cx, ay = m - e, bx = cx + 0.866 * e, by = m + 0.5 * e, qx = cx - 0.866 * e;
        segs = {{ax, ay, bx, by}, {bx, by, qx, by}, {qx, by, ax, ay}};
    }
    // This is half the stroke's width, as it is compared with the distance to the centre line: for
    // a symbol on a 13-pixel cell 0.884, a stroke of about 1.77 pixels.
    double t = (symbol ? 0.068 : 0.062) * g;
    // Takes the nearest of all the strokes, so crossing strokes merge instead of adding up. The
    // circle has no segments; its distance is measured to the ring line, from inside or outside.
    auto d = [&](double qx, double qy) {
        double best = 1e9;
        for (const Seg &s : segs)
            best = std::fmin(best, seg_distance(s, qx, qy));
        if (ring >= 0)
            best = std::fmin(best, std::fabs(std::hypot(qx - cx, qy - cy) - ring));
        return best;
    };
    out = src;
    // In each row only the pixels strictly between the first and last bright ones are redrawn,
    // which leaves the disc's edge and everything outside it alone. A row with no bright pixel
    // keeps first and last at -1, and the loop over it does not run.
    for (int y = 0; y < h; ++y) {
        int first = -1, last = -1;
        for (int x = 0; x < w; ++x)
            if (2 * v(x, y) >= most) {
                if (first < 0)
                    first = x;
                last = x;
            }
        for (int x = first + 1; x < last; ++x) {
            // Sixteen samples at 0.125, 0.375, 0.625 and 0.875 in each direction give the share of
            // ink. With fill 225, ink 35 and n = 4 the result is 225 - 47.5 + 0.5 = 178. Alpha is
            // blended in the same way as the colours.
            int n = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    n += d(x + (i + 0.5) / 4, y + (j + 0.5) / 4) < t;
            for (int c = 0; c < 4; ++c)
                out[(static_cast<size_t>(y) * w + x) * 4 + c] =
                    static_cast<uint8_t>(std::floor(fill[c] + (ink[c] - fill[c]) * (n / 16.0) + 0.5));
        }
    }
    return true;
}

// Within one sample's share of the ink-fill difference: float and double
// disagree now and then on a sample right at the stroke's edge.
void expect_cell(const std::string &name, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int w,
                 int h) {
    ASSERT_EQ(got.size(), want.size());
    kdtest::Picture a(w, h), b(w, h);
    a.rgba = got;
    b.rgba = want;
    // A tolerance of 15 admits one differing sample at the sheets' usual contrast of 190, where a
    // sample is worth 11.875, but not two, worth 23.75.
    EXPECT_EQ(kdtest::compare_pictures(name, a, b, 15, true), "") << name;
}

struct Patched {
    SheetPicture before, after;
    uint32_t g;
};

// Patches a fresh synthetic sheet at g times its size. The width and height are worked out first
// because p.before is replaced at the end by its enlarged form. That form takes the same route
// through patch_image and back, so before and after can be compared pixel by pixel.
Patched patch(int kind, uint32_t g, bool flat_a = false) {
    Patched p{kdtest::make_sheet(kind, flat_a), {}, g};
    std::vector<uint8_t> img = kdtest::patch_image(p.before, g);
    uint32_t w = p.before.width * g, h = p.before.height * g;
    icons_patch_texture(kind, img.data(), w, h);
    p.after = kdtest::from_patch_image(img, w, h);
    p.before = kdtest::from_patch_image(kdtest::patch_image(p.before, g), w, h);
    return p;
}

// Cells and border are given in pixels of the plain sheet and scaled here: a 13-pixel cell with a
// border of 1 is 15 pixels wide at g = 1 and 60 at g = 4.
std::vector<uint8_t> cell(const SheetPicture &p, const SheetCell &c, uint32_t g, int border = 0) {
    int G = static_cast<int>(g);
    return kdtest::crop(p, (c.x - border) * G, (c.y - border) * G, (c.w + 2 * border) * G,
                        (c.h + 2 * border) * G);
}

// Every pixel outside the listed cells is as it was.
void expect_rest_unchanged(const Patched &p, const std::vector<SheetCell> &cells) {
    long changed = 0;
    for (uint32_t y = 0; y < p.after.height; ++y)
        for (uint32_t x = 0; x < p.after.width; ++x) {
            bool in = false;
            // A negative x marks a cell that the sheet does not have; without the check it would
            // turn into a huge unsigned number in the products.
            for (const SheetCell &c : cells)
                in |= c.x >= 0 && x >= c.x * p.g && x < (c.x + c.w) * p.g && y >= c.y * p.g && y < (c.y + c.h) * p.g;
            if (!in && std::memcmp(p.after.at(x, y), p.before.at(x, y), 4) != 0)
                ++changed;
        }
    EXPECT_EQ(changed, 0) << "pixels outside the cells changed";
}

// Writes a part of the sheet as a PNG below the build directory, for looking at; no expectation
// depends on it.
void save(const std::string &name, const SheetPicture &p, int x, int y, int w, int h) {
    kdtest::Picture out(w, h);
    out.rgba = kdtest::crop(p, x, y, w, h);
    kdtest::write_png(KORDYN_BUILD_DIR "/test-pictures/" + name + ".png", out);
}

// ---- Remapping ----

TEST_F(IconsPatch, XboxInPlayWithAAndBSwappedShowsEachOthersArtwork) {
    // The map has two bits per face button, the first button lowest. 0xE4 maps each to itself;
    // 0xE1 has 1 in field 0 and 0 in field 1, so A and B trade places.
    pads(1, 0, 2, 3);
    icons_set_layouts(0, 0);
    icons_set_style(kIconStyleXbox);
    ASSERT_EQ(icons_face_map(), 0xE1u) << "the derivation swaps fields 0 and 1";
    const kdtest::SheetLayout &l = kdtest::sheet_layout(1);
    Patched p = patch(1, 1);
    EXPECT_EQ(cell(p.after, l.face[0], 1), cell(p.before, l.face[1], 1)) << "A shows B";
    EXPECT_EQ(cell(p.after, l.face[1], 1), cell(p.before, l.face[0], 1)) << "B shows A";
    // The two drawings must differ to begin with, or the two comparisons above could not tell a
    // swap from no change.
    EXPECT_NE(cell(p.before, l.face[0], 1), cell(p.before, l.face[1], 1));
    expect_rest_unchanged(p, {l.face[0], l.face[1]});
    save("icons-kind1-xbox-swapped", p.after, 0, 130, 130, 126);
}

TEST_F(IconsPatch, AMapToACellTheSheetLacksKeepsTheCell) {
    // Kind 3 is drawn with the menu map: A shows X, which it has not.
    icons_state().menu_icon_map.store(0xE6);
    // In 0xE6 the lowest field is 2, which sends A to the third face.
    Patched p = patch(3, 1);
    EXPECT_EQ(p.after.rgba, p.before.rgba);
    // The play map is not the one kind 3 reads.
    icons_state().menu_icon_map.store(0xE4);
    words(0xE1, 0, 0, 0, 0);
    p = patch(3, 1);
    EXPECT_EQ(p.after.rgba, p.before.rgba);
}

struct ScaleRow {
    uint32_t width, height;
    bool patched;
};

TEST_F(IconsPatch, PackImagesArePatchedOnlyAtWholeMultiplesOfTheSheet) {
    words(0xE1, 0, 0, 0, 0);
    // The refused sizes each break the rule differently: 1536 x 768 keeps the proportions but is
    // 1.5 times the sheet, 2048 x 2048 scales the sides by 2 and 4, and 512 x 256 is smaller than
    // the sheet. The empty image comes with a null pointer, which must not be read.
    const ScaleRow rows[] = {{1024, 512, true}, {2048, 1024, true}, {4096, 2048, true}, {1536, 512, false},
                             {1536, 768, false}, {2048, 2048, false}, {512, 256, false}, {0, 0, false}};
    const kdtest::SheetLayout &l = kdtest::sheet_layout(2);
    SheetPicture sheet = kdtest::make_sheet(2);
    for (const ScaleRow &r : rows) {
        // Nearest scaling to any size: whole multiples look like patch_image's.
        std::vector<uint8_t> img(static_cast<size_t>(r.width) * r.height * 4);
        // The image's rows run from the bottom up, so the sheet's first row is written to the last
        // row of the buffer.
        for (uint32_t y = 0; y < r.height; ++y)
            for (uint32_t x = 0; x < r.width; ++x)
                std::memcpy(&img[(static_cast<size_t>(r.height - 1 - y) * r.width + x) * 4],
                            sheet.at(x * 1024 / r.width, y * 512 / r.height), 4);
        std::vector<uint8_t> before = img;
        icons_patch_texture(2, r.width ? img.data() : nullptr, r.width, r.height);
        EXPECT_EQ(img != before, r.patched) << r.width << "x" << r.height;
        if (r.patched) {
            uint32_t g = r.width / 1024;
            SheetPicture a = kdtest::from_patch_image(img, r.width, r.height);
            SheetPicture b = kdtest::from_patch_image(before, r.width, r.height);
            EXPECT_EQ(cell(a, l.face[0], g), cell(b, l.face[1], g)) << g;
            // The map swaps only the first two fields, so the third face has to keep its artwork.
            EXPECT_EQ(cell(a, l.face[2], g), cell(b, l.face[2], g)) << g;
        }
    }
}

TEST_F(IconsPatch, NothingToDrawLeavesTheImageAsItWas) {
    // Under PlayStation in play with every face slot on a shoulder no symbol
    // is set. (The menus' sheet, kind 3, keeps the menus' fixed A and B.)
    pads(9, 10, 9, 10);
    icons_set_layouts(0, 0);
    icons_set_style(kIconStylePlayStation);
    ASSERT_EQ(icons_state().icon_symbols.load(), 0u);
    for (int kind = 1; kind <= 2; ++kind) {
        Patched p = patch(kind, kind == 2 ? 2 : 1);
        EXPECT_TRUE(p.after.rgba == p.before.rgba) << kind;
    }
    // Kinds that name no sheet come with a null image here: they have to be turned away before any
    // pixel is touched.
    icons_patch_texture(7, nullptr, 512, 256);
    icons_patch_texture(-1, nullptr, 512, 256);
}

// ---- Symbols and letters ----

TEST_F(IconsPatch, PlayStationSymbolsAt1xAnd4x) {
    pads(0, 1, 2, 3);
    icons_set_layouts(0, 0);
    icons_set_style(kIconStylePlayStation);
    // Three bits per face hold the symbol: 1 cross, 2 circle, 3 square, 4 triangle. These are the
    // numbers reference_redraw takes, hence i + 1 below.
    ASSERT_EQ(icons_state().icon_symbols.load(), 1u | 2u << 3 | 3u << 6 | 4u << 9);
    const kdtest::SheetLayout &l = kdtest::sheet_layout(1);
    for (uint32_t g : {1u, 4u}) {
        Patched p = patch(1, g);
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> src = cell(p.before, l.face[i], g), want;
            int side = 13 * static_cast<int>(g);
            ASSERT_TRUE(reference_redraw(src, side, side, 0, i + 1, want));
            std::vector<uint8_t> got = cell(p.after, l.face[i], g);
            expect_cell("icons-ps-" + std::to_string(g) + "x-" + std::to_string(i), got, want, side, side);
            // The old mark is gone: where the symbol does not reach, its
            // pixels hold the disc's colour.
            const uint8_t disc = 225, mark = 35;
            // The synthetic artwork uses 225 for the disc and 35 for the mark. Where the reference
            // turns an old mark pixel fully into disc, the result must be above 209; a trace of
            // the old letter would be darker.
            for (size_t t = 0; t < src.size(); t += 4) {
                if (src[t] == mark && want[t] == disc) {
                    EXPECT_GT(got[t], disc - 16) << "mark left at " << t / 4;
                }
            }
        }
        expect_rest_unchanged(p, {l.face[0], l.face[1], l.face[2], l.face[3]});
        if (g == 4)
            save("icons-kind1-playstation-4x", p.after, 0, 130 * 4, 130 * 4, 126 * 4);
    }
}

TEST_F(IconsPatch, KeyboardLettersOnFacesShouldersAndTheDpad) {
    // Y on Return: no one-character name, so no letter.
    key(0, 'j');
    key(1, ' ');
    key(2, '7');
    key(3, 13);
    key(4, 'q');
    key(5, 'e');
    key(10, 'w');
    key(11, 's');
    key(12, 'a');
    key(13, 'd');
    icons_set_layouts(0, 0);
    icons_set_style(kIconStyleKeyboard);
    ASSERT_EQ(icons_state().face_keys.load(), letters('J', ' ', '7', 0));
    ASSERT_EQ(icons_state().dpad_keys.load(), letters('W', 'S', 'A', 'D'));
    const kdtest::SheetLayout &l = kdtest::sheet_layout(2);
    // The space is a letter of its own, so the second face is redrawn, while 0 leaves the fourth
    // face as it was.
    const char face_letters[4] = {'J', ' ', '7', 0};
    for (uint32_t g : {1u, 4u}) {
        Patched p = patch(2, g);
        int side = 13 * static_cast<int>(g);
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> src = cell(p.before, l.face[i], g), want;
            if (!face_letters[i]) {
                EXPECT_EQ(cell(p.after, l.face[i], g), src) << "Y keeps its artwork";
                continue;
            }
            ASSERT_TRUE(reference_redraw(src, side, side, face_letters[i], 0, want));
            expect_cell("icons-keys-" + std::to_string(g) + "x-face" + std::to_string(i), cell(p.after, l.face[i], g),
                        want, side, side);
        }
        const char shoulder_letters[2] = {'Q', 'E'};
        for (int i = 0; i < 2; ++i) {
            std::vector<uint8_t> src = cell(p.before, l.shoulder[i], g), want;
            ASSERT_TRUE(reference_redraw(src, 18 * static_cast<int>(g), side, shoulder_letters[i], 0, want));
            expect_cell("icons-keys-" + std::to_string(g) + "x-shoulder" + std::to_string(i),
                        cell(p.after, l.shoulder[i], g), want, 18 * static_cast<int>(g), side);
        }
        // Each D-pad cell: the A cell's block, border and all, with the
        // A artwork redrawn with the D-pad's letter in its middle.
        const char dpad_letters[4] = {'W', 'S', 'A', 'D'};
        // The block comes from the patched sheet, since the border around A is copied along with
        // it. Its middle is overwritten below for each direction.
        std::vector<uint8_t> a_block = cell(p.after, l.face[0], g, 1);
        int block = 15 * static_cast<int>(g);
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> want = a_block, middle;
            // The letter is drawn on A's original artwork. Starting from the patched cell would
            // take the fill and ink from a face that already has its own letter on it.
            ASSERT_TRUE(reference_redraw(cell(p.before, l.face[0], g), side, side, dpad_letters[k], 0, middle));
            // Lays the redrawn middle into the block, g pixels in from the left and top. At g = 4
            // the block is 60 wide, so the first row starts at pixel 4 * 60 + 4 = 244.
            for (int r = 0; r < side; ++r)
                std::memcpy(&want[(static_cast<size_t>(r + g) * block + g) * 4], &middle[static_cast<size_t>(r) * side * 4],
                            static_cast<size_t>(side) * 4);
            expect_cell("icons-keys-" + std::to_string(g) + "x-dpad" + std::to_string(k),
                        cell(p.after, l.dpad[k], g, 1), want, block, block);
        }
        std::vector<SheetCell> cells(std::begin(l.face), std::end(l.face));
        cells.insert(cells.end(), std::begin(l.shoulder), std::end(l.shoulder));
        // The copied blocks include their border, so the area allowed to change is 15 x 15 for
        // each direction, not 13 x 13.
        for (const SheetCell &c : l.dpad)
            cells.push_back({c.x - 1, c.y - 1, 15, 15});
        expect_rest_unchanged(p, cells);
        if (g == 4)
            save("icons-kind2-keyboard-4x", p.after, 655 * 4, 45 * 4, 90 * 4, 40 * 4);
    }
}

TEST_F(IconsPatch, AFlatCellKeepsItsPixels) {
    // With the map at identity and no symbols, letters are the only thing that can change a cell.
    // Contrast is judged cell by cell: A at 60 is left alone while B on the same sheet still gets
    // its M.
    words(0xE4, 0, letters('K', 'M'), 0, 0);
    const kdtest::SheetLayout &l = kdtest::sheet_layout(1);
    Patched p = patch(1, 1, true);
    EXPECT_EQ(cell(p.after, l.face[0], 1), cell(p.before, l.face[0], 1)) << "contrast 60";
    EXPECT_NE(cell(p.after, l.face[1], 1), cell(p.before, l.face[1], 1)) << "contrast 190";
    // A letter without a glyph leaves its cell alone too.
    words(0xE4, 0, letters('k', 'M'), 0, 0);
    p = patch(1, 1);
    EXPECT_EQ(cell(p.after, l.face[0], 1), cell(p.before, l.face[0], 1));
}

// ---- Recognition ----

void put(const std::vector<uint8_t> &bytes, uint32_t at = kTexAt) { std::memcpy(guest_base + at, bytes.data(), bytes.size()); }

TEST_F(IconsPatch, OnlyTexturesOfASheetsSizeAndFormatAreHashedOnceEach) {
    icons_test_set_hash(counted_hash);
    // The fixed seed makes each run try the same sequence of sizes and formats.
    std::mt19937 rng(64);
    const uint32_t sides[] = {8, 16, 32, 64, 128, 256, 512, 1024};
    int hashed_rows = 0;
    for (int i = 0; i < 1000; ++i) {
        uint32_t w = sides[rng() % 8], h = sides[rng() % 8], f = rng() % 16;
        // Leaves out the combinations that a real sheet has, as those are meant to be hashed; the
        // loop further down checks them one by one.
        bool row = (w == 512 && h == 256 && (f == 5 || f == 0)) || (w == 1024 && h == 512 && f == 7);
        if (row)
            continue;
        EXPECT_EQ(icons_classify_texture(guest_base + kTexAt, w, h, f), 0);
        ++hashed_rows;
    }
    EXPECT_EQ(g_hash_calls.load(), 0u) << hashed_rows << " textures of other sizes or formats";
    for (int kind = 1; kind <= 3; ++kind) {
        const kdtest::SheetLayout &l = kdtest::sheet_layout(kind);
        EXPECT_EQ(icons_classify_texture(guest_base + kTexAt, l.width, l.height, l.format), 0);
        // The count grows by one for each sheet, so a texture is hashed once even though kinds 1
        // and 3 could share a size.
        EXPECT_EQ(g_hash_calls.load(), static_cast<uint64_t>(kind));
    }
}

TEST_F(IconsPatch, ASheetIsKnownByItsHashOverExactlyItsBytes) {
    for (int kind = 1; kind <= 3; ++kind) {
        const kdtest::SheetLayout &l = kdtest::sheet_layout(kind);
        std::vector<uint8_t> texels = kdtest::pica_texels(kdtest::make_sheet(kind), l.format);
        put(texels);
        // Registers the synthetic sheet's own hash as the one to look for, so recognition can be
        // tested without the game's artwork.
        icons_test_set_sheet_hash(kind, CityHash64(texels.data(), texels.size()));
        const uint8_t *at = guest_base + kTexAt;
        EXPECT_EQ(icons_classify_texture(at, l.width, l.height, l.format), kind);
        guest_base[kTexAt + texels.size()] ^= 0x5A; // the byte just past it
        EXPECT_EQ(icons_classify_texture(at, l.width, l.height, l.format), kind) << "reads no further";
        // Flipping the last byte must lose the match, and flipping it again two lines on restores
        // the sheet for the checks after it. The byte past the end stays changed, which is why the
        // final clearing covers one byte more than the sheet.
        guest_base[kTexAt + texels.size() - 1] ^= 0x5A;
        EXPECT_EQ(icons_classify_texture(at, l.width, l.height, l.format), 0) << "reads the last byte";
        guest_base[kTexAt + texels.size() - 1] ^= 0x5A;
        EXPECT_EQ(icons_classify_texture(at, l.width, l.height, l.format + 1), 0) << "another format";
        EXPECT_EQ(icons_classify_texture(at, l.width, l.height * 2, l.format), 0) << "another size";
        kd_first_game.store(0);
        EXPECT_EQ(icons_classify_texture(at, l.width, l.height, l.format), 0) << "the second game has no sheets";
        kd_first_game.store(1);
        icons_test_set_sheet_hash(kind, 0);
        EXPECT_EQ(icons_classify_texture(at, l.width, l.height, l.format), 0) << "the game's own hash";
        guest_zero_range(kTexAt, texels.size() + 1);
    }
}

TEST_F(IconsPatch, TheSecondGameHashesOnlyItsGlyphSizesAndFormats) {
    kd_first_game.store(0);
    icons_test_set_hash(counted_hash);
    // Of the sixteen formats only 8, 11 and 13 reach the hash at 32 x 32. The two oblong sizes
    // below use accepted formats and must still leave the count at 3.
    for (uint32_t f = 0; f < 16; ++f)
        EXPECT_EQ(icons_classify_texture(guest_base + kTexAt, 32, 32, f), 0) << f;
    EXPECT_EQ(g_hash_calls.load(), 3u) << "A8, A4 and ETC1A4";
    EXPECT_EQ(icons_classify_texture(guest_base + kTexAt, 64, 32, 8), 0);
    EXPECT_EQ(icons_classify_texture(guest_base + kTexAt, 32, 64, 11), 0);
    EXPECT_EQ(g_hash_calls.load(), 3u);
    EXPECT_EQ(icons_classify_texture(nullptr, 32, 32, 8), 0);
}

// Collects each line from where the start text occurs up to and including its newline, then
// searches on from there, so the result can be compared whole or counted by newlines.
std::string trace_lines(const std::string &log, const std::string &start) {
    std::string out;
    size_t at = 0;
    while ((at = log.find(start, at)) != std::string::npos) {
        size_t end = log.find('\n', at);
        out += log.substr(at, end - at + 1);
        at = end;
    }
    return out;
}

TEST_F(IconsPatch, TraceNamesEachMissOnceUpToItsCap) {
    env_switch_test_override("TRV_KD_TRACE", "1");
    // Reading the log also empties it; this call drops whatever was written before, and each later
    // one returns only new lines.
    log();
    // A 32 x 32 A8 texture with 37 texels not clear, twice.
    std::vector<uint8_t> a8(1024, 0);
    // The 37 marks are 27 bytes apart, the last at 972, so they stay inside the 1024 bytes without
    // overlapping, and their values 1 to 37 are all nonzero.
    for (int i = 0; i < 37; ++i)
        a8[static_cast<size_t>(i * 27)] = static_cast<uint8_t>(i + 1);
    put(a8);
    kd_first_game.store(0);
    icons_classify_texture(guest_base + kTexAt, 32, 32, 8);
    icons_classify_texture(guest_base + kTexAt, 32, 32, 8);
    char want[200];
    std::snprintf(want, sizeof want,
                  "kd: not an icon: 32x32 fmt 8 at %08x hash %016llx, 37 texels not clear, dumped as %016llX\n",
                  kTexAt, static_cast<unsigned long long>(CityHash64(a8.data(), a8.size())),
                  static_cast<unsigned long long>(texpack_legacy_hash(a8.data(), 32, 32, 8)));
    EXPECT_EQ(trace_lines(log(), "kd: not an icon"), want);
    // A4: both halves of each byte count; ETC1A4 is not counted.
    std::vector<uint8_t> a4(512, 0);
    // Each byte holds two texels: 0x10, 0x01 and 0xF0 have one that is not clear and 0x11 has two,
    // which makes 5. The last byte is included to show that the count reaches the end of the 512.
    a4[0] = 0x10, a4[1] = 0x01, a4[2] = 0x11, a4[511] = 0xF0;
    put(a4);
    icons_classify_texture(guest_base + kTexAt, 32, 32, 11);
    std::string a4_line = log();
    EXPECT_NE(a4_line.find("fmt 11 at 18000000 hash"), std::string::npos) << a4_line;
    EXPECT_NE(a4_line.find(", 5 texels not clear"), std::string::npos) << a4_line;
    icons_classify_texture(guest_base + kTexAt, 32, 32, 13);
    std::string etc = log();
    EXPECT_NE(etc.find(", -1 texels not clear"), std::string::npos) << etc;
    put(a4);
    icons_classify_texture(guest_base + kTexAt, 32, 32, 11);
    EXPECT_EQ(trace_lines(log(), "kd: not an icon"), "") << "reported already";

    // The glyph list holds 256: three are in; 253 more are reported, then no more.
    for (uint32_t i = 0; i < 300; ++i) {
        // Two bytes carry the counter because 300 does not fit in one; each pass therefore has a
        // new hash.
        guest_base[kTexAt + 600] = static_cast<uint8_t>(i);
        guest_base[kTexAt + 601] = static_cast<uint8_t>(i >> 8);
        guest_base[kTexAt + 602] = 0xEE;
        icons_classify_texture(guest_base + kTexAt, 32, 32, 8);
    }
    std::string lines = trace_lines(log(), "kd: not an icon");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 253);
    EXPECT_EQ(icons_test_trace_counts().glyph_misses, 256u);

    // Sheets: 32 at most.
    kd_first_game.store(1);
    for (uint32_t i = 0; i < 40; ++i) {
        // Changing the first byte gives 40 different misses, eight more than the list takes.
        guest_base[kTexAt] = static_cast<uint8_t>(i);
        icons_classify_texture(guest_base + kTexAt, 512, 256, 5);
    }
    lines = trace_lines(log(), "kd: not icon sheet 1: 512x256 fmt 5 hash ");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 32);
    EXPECT_EQ(icons_test_trace_counts().sheet_misses, 32u);
    env_switch_test_override("TRV_KD_TRACE", nullptr);
    // A new first byte and emptied lists make this miss reportable again, so the silence can only
    // come from the switch being off.
    guest_base[kTexAt] = 0xFF;
    icons_test_reset_traces();
    icons_classify_texture(guest_base + kTexAt, 512, 256, 5);
    EXPECT_EQ(trace_lines(log(), "kd: not icon sheet"), "") << "only with TRV_KD_TRACE";
}

std::atomic<uint64_t> g_unique{1};
// Returns a new value for each call without looking at the bytes, so every classification is a new
// miss while the threads only read guest memory.
uint64_t unique_hash(const uint8_t *, size_t) { return g_unique.fetch_add(1); }

// Together the threads make 400 misses, well past both caps of 256 and 32, so they compete for the
// last free places.
struct IconsPatchThreads : IconsPatch {
    // Four uploading threads with 100 new misses each.
    static void classify_together(uint32_t width, uint32_t height, uint32_t format) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([=] {
                for (int i = 0; i < 100; ++i)
                    icons_classify_texture(guest_base + kTexAt, width, height, format);
            });
        for (std::thread &t : threads)
            t.join();
    }
};

TEST_F(IconsPatchThreads, UploadThreadsNeverOverfillTheMissLists) {
    env_switch_test_override("TRV_KD_TRACE", "1");
    icons_test_set_hash(unique_hash);
    log();
    kd_first_game.store(0);
    classify_together(32, 32, 8);
    std::string lines = trace_lines(log(), "kd: not an icon");
    // Both the stored count and the printed lines have to stop exactly at the cap: a thread that
    // found the list full must not print, and one that took a place must print once.
    EXPECT_EQ(icons_test_trace_counts().glyph_misses, 256u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 256);
    kd_first_game.store(1);
    classify_together(512, 256, 5);
    lines = trace_lines(log(), "kd: not icon sheet");
    EXPECT_EQ(icons_test_trace_counts().sheet_misses, 32u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 32);
}

} // namespace
