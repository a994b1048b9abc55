// The stroke font and the icon builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "textures/icons_support.h"
#include "textures/icons/icon_shape.h"
#include "textures/icons/icon_shape_testing.h"

namespace {

// Bindings as the tests set them, with the icons in play: they show the
// real bindings, not the menus' positions.
struct IconShapeBindings : kdtest::IconsFixture {
    // The style lives in the shared icon state, so each call replaces the one set before. Both
    // layouts are stored as 0, the setting under which the bindings made by the tests are what the
    // icons show.
    static void in_play(int32_t style) {
        icons_state().style.store(style);
        icons_state().icons_layout.store(0);
        icons_state().menus_layout.store(0);
    }
};

// The font as written down for people: "/" starts a new polyline.
const char *const kFontText[] = {
    "A (0, 6) (0, 2) (2, 0) (4, 2) (4, 6) / (0, 4) (4, 4)",
    "B (0, 0) (0, 6) (3, 6) (4, 5) (4, 4) (3, 3) (0, 3) / (3, 3) (4, 2) (4, 1) (3, 0) (0, 0)",
    "C (4, 1) (3, 0) (1, 0) (0, 1) (0, 5) (1, 6) (3, 6) (4, 5)",
    "D (0, 0) (0, 6) (2, 6) (4, 4) (4, 2) (2, 0) (0, 0)",
    "E (4, 0) (0, 0) (0, 6) (4, 6) / (0, 3) (3, 3)",
    "F (4, 0) (0, 0) (0, 6) / (0, 3) (3, 3)",
    "G (4, 1) (3, 0) (1, 0) (0, 1) (0, 5) (1, 6) (3, 6) (4, 5) (4, 3) (2, 3)",
    "H (0, 0) (0, 6) / (4, 0) (4, 6) / (0, 3) (4, 3)",
    "I (1, 0) (3, 0) / (2, 0) (2, 6) / (1, 6) (3, 6)",
    "J (4, 0) (4, 5) (3, 6) (1, 6) (0, 5)",
    "K (0, 0) (0, 6) / (4, 0) (0, 4) / (1.4, 2.6) (4, 6)",
    "L (0, 0) (0, 6) (4, 6)",
    "M (0, 6) (0, 0) (2, 3) (4, 0) (4, 6)",
    "N (0, 6) (0, 0) (4, 6) (4, 0)",
    "O (1, 0) (3, 0) (4, 1) (4, 5) (3, 6) (1, 6) (0, 5) (0, 1) (1, 0)",
    "P (0, 6) (0, 0) (3, 0) (4, 1) (4, 2) (3, 3) (0, 3)",
    "Q (1, 0) (3, 0) (4, 1) (4, 5) (3, 6) (1, 6) (0, 5) (0, 1) (1, 0) / (2.5, 4.5) (4, 6)",
    "R (0, 6) (0, 0) (3, 0) (4, 1) (4, 2) (3, 3) (0, 3) / (2, 3) (4, 6)",
    "S (4, 1) (3, 0) (1, 0) (0, 1) (0, 2) (1, 3) (3, 3) (4, 4) (4, 5) (3, 6) (1, 6) (0, 5)",
    "T (0, 0) (4, 0) / (2, 0) (2, 6)",
    "U (0, 0) (0, 5) (1, 6) (3, 6) (4, 5) (4, 0)",
    "V (0, 0) (2, 6) (4, 0)",
    "W (0, 0) (1, 6) (2, 3) (3, 6) (4, 0)",
    "X (0, 0) (4, 6) / (4, 0) (0, 6)",
    "Y (0, 0) (2, 3) (4, 0) / (2, 3) (2, 6)",
    "Z (0, 0) (4, 0) (0, 6) (4, 6)",
    "0 (1, 0) (3, 0) (4, 1) (4, 5) (3, 6) (1, 6) (0, 5) (0, 1) (1, 0) / (3.5, 1) (0.5, 5)",
    "1 (1, 1) (2, 0) (2, 6) / (1, 6) (3, 6)",
    "2 (0, 1) (1, 0) (3, 0) (4, 1) (4, 2) (0, 6) (4, 6)",
    "3 (0, 1) (1, 0) (3, 0) (4, 1) (4, 2) (3, 3) (4, 4) (4, 5) (3, 6) (1, 6) (0, 5) / (1.5, 3) (3, 3)",
    "4 (3, 6) (3, 0) (0, 4) (4, 4)",
    "5 (4, 0) (0, 0) (0, 3) (3, 3) (4, 4) (4, 5) (3, 6) (1, 6) (0, 5)",
    "6 (3, 0) (1, 0) (0, 1) (0, 5) (1, 6) (3, 6) (4, 5) (4, 4) (3, 3) (0, 3)",
    "7 (0, 0) (4, 0) (1.5, 6)",
    "8 (1, 3) (0, 2) (0, 1) (1, 0) (3, 0) (4, 1) (4, 2) (3, 3) (1, 3) (0, 4) (0, 5) (1, 6) (3, 6) (4, 5) (4, 4) (3, 3)",
    "9 (4, 3) (1, 3) (0, 2) (0, 1) (1, 0) (3, 0) (4, 1) (4, 5) (3, 6) (1, 6)",
    "  (0, 3.2) (0, 4.8) (4, 4.8) (4, 3.2)",
};

// The segments a glyph's polylines make, read from the text.
std::vector<IconSegment> text_segments(const std::string &row) {
    // A second, independent reading of the table, to compare with the segments that the shape code
    // produces. Points gather in a polyline until a slash or the end of the row.
    std::vector<IconSegment> out;
    std::vector<std::pair<float, float>> line;
    // A polyline of n points gives n - 1 segments, each starting where the one before ended; a
    // single point gives none. Clearing the points keeps the next polyline from being joined to
    // this one.
    auto flush = [&] {
        for (size_t i = 1; i < line.size(); ++i)
            out.push_back({line[i - 1].first, line[i - 1].second, line[i].first, line[i].second});
        line.clear();
    };
    // Starts at 2 to step over the glyph's own character and the space after it.
    for (size_t i = 2; i < row.size(); ++i) {
        if (row[i] == '/') {
            flush();
        } else if (row[i] == '(') {
            char *end = nullptr;
            float x = std::strtof(row.c_str() + i + 1, &end);
            // The first parse stops at the comma, so this one starts just after it and skips the
            // blank by itself.
            float y = std::strtof(end + 1, &end);
            line.emplace_back(x, y);
            // Leaves the index on the closing bracket, which the loop's increment then passes.
            i = static_cast<size_t>(end - row.c_str());
        }
    }
    flush();
    return out;
}

// Collects the callback's segments in the order they are given, which the comparisons below depend
// on.
std::vector<IconSegment> shape_segments(int character) {
    std::vector<IconSegment> out;
    icon_shape_segments(icon_shape(character),
                        [&](float x0, float y0, float x1, float y1) { out.push_back({x0, y0, x1, y1}); });
    return out;
}

// Order and direction count: the same line drawn from its other end is a difference. The default
// tolerance of 0 asks for equal coordinates.
bool same(const std::vector<IconSegment> &a, const std::vector<IconSegment> &b, float tolerance = 0) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i].x0 - b[i].x0) > tolerance || std::fabs(a[i].y0 - b[i].y0) > tolerance ||
            std::fabs(a[i].x1 - b[i].x1) > tolerance || std::fabs(a[i].y1 - b[i].y1) > tolerance)
            return false;
    return true;
}

// A glyph is stored as x, y pairs with a -1 between polylines. The letter A has 5 + 2 points and
// one separator, so 15 floats. No coordinate in the table is negative, so counting the -1 values
// counts the separators.
TEST(IconShapeFont, HoldsExactlyTheGlyphTable) {
    std::vector<bool> listed(256, false);
    for (const char *row : kFontText) {
        int ch = static_cast<unsigned char>(row[0]);
        listed[static_cast<size_t>(ch)] = true;
        EXPECT_TRUE(same(shape_segments(ch), text_segments(row))) << "glyph '" << row[0] << "'";
        // Every polyline but the last ends in one -1: nothing more, nothing less.
        const std::vector<float> &v = icon_shape(ch);
        size_t ends = static_cast<size_t>(std::count(v.begin(), v.end(), -1.0f));
        size_t points = (v.size() - ends) / 2;
        // The halving above rounds down, so an odd float left over makes this sum one short.
        EXPECT_EQ(points * 2 + ends, v.size()) << row[0];
        EXPECT_EQ(ends, static_cast<size_t>(std::count(row, row + std::char_traits<char>::length(row), '/')))
            << row[0];
    }
    // Runs past both ends of the byte range, where a lookup must give an empty shape and not index
    // outside its table.
    for (int ch = -3; ch < 300; ++ch) {
        if (ch < 0 || ch > 255 || !listed[static_cast<size_t>(ch)]) {
            EXPECT_TRUE(icon_shape(ch).empty()) << ch;
        }
    }
    EXPECT_TRUE(icon_shape('a').empty()) << "small letters have no glyph";
}

// The threads ask in opposite orders, and each writes only its own row of pointers. The rows are
// read after both joins, so the test adds no race of its own. Equal addresses show that both
// threads got the same stored vectors and not equal copies.
TEST(IconShapeFont, IsMadeOnceWhenTwoThreadsAskFirst) {
    // Whichever test asked first in this process, there is one table, and two
    // threads racing for it see the same one (ThreadSanitizer watches the race).
    const std::vector<float> *seen[2][128] = {};
    std::thread a([&] {
        for (int c = 0; c < 128; ++c)
            seen[0][c] = &icon_shape(c);
    });
    std::thread b([&] {
        for (int c = 127; c >= 0; --c)
            seen[1][c] = &icon_shape(c);
    });
    a.join();
    b.join();
    for (int c = 0; c < 128; ++c)
        EXPECT_EQ(seen[0][c], seen[1][c]) << c;
    // Counts the builds of the whole process, so it must be 1 even when other tests used the font
    // first.
    EXPECT_EQ(icon_shape_test_builds(), 1);
}

struct Extent {
    // Starts inside out, so that the first segment sets all four sides. With no segments it stays
    // that way, and its width and height are negative.
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
};
// The start index lets a caller leave out leading segments, such as the lines of a mouse body
// before its digit.
Extent extent(const std::vector<IconSegment> &segments, size_t from = 0) {
    Extent e;
    for (size_t i = from; i < segments.size(); ++i) {
        const IconSegment &s = segments[i];
        e.x0 = std::min({e.x0, s.x0, s.x1});
        e.x1 = std::max({e.x1, s.x0, s.x1});
        e.y0 = std::min({e.y0, s.y0, s.y1});
        e.y1 = std::max({e.y1, s.y0, s.y1});
    }
    return e;
}

// The height is what the caller asks for; the glyph height is what remains after the reduction for
// the number of characters.
struct TextRow {
    const char *label;
    float height;
    float glyph_height; // of each glyph cell
    size_t segments;
};

// One character gets the full height, two get 0.72 of it and three get 0.52. The segment counts
// are sums over the glyphs: H has 3 and L has 2, so "HL" has 5.
TEST(IconShapeText, OneTwoAndThreeCharactersAtTheirHeightsCentred) {
    // L spans its whole cell: the label's extent is its layout box.
    const TextRow rows[] = {
        {"L", 30, 30, 2},
        {"LL", 30, 0.72f * 30, 4},
        {"LLL", 30, 0.52f * 30, 6},
        {"HL", 20, 0.72f * 20, 5},
    };
    for (const TextRow &r : rows) {
        IconCanvas c;
        c.centre_x = 40;
        c.centre_y = 25;
        icon_canvas_text(r.label, c, 64, r.height);
        ASSERT_EQ(c.segments.size(), r.segments) << r.label;
        Extent e = extent(c.segments);
        // A glyph cell is 4 units wide and 6 high, with 1.5 units between cells. For "LL" at
        // height 30 the glyphs are 21.6 high, a unit is 3.6, and the width is 2 x 14.4 + 5.4 =
        // 34.2.
        float s = r.glyph_height / 6, n = static_cast<float>(std::char_traits<char>::length(r.label));
        float w = n * 4 * s + (n - 1) * 1.5f * s;
        EXPECT_NEAR(e.y1 - e.y0, r.glyph_height, 1e-4) << r.label;
        EXPECT_NEAR(e.x1 - e.x0, w, 1e-4) << r.label;
        EXPECT_NEAR((e.x0 + e.x1) / 2, 40, 1e-4) << r.label << " centred";
        EXPECT_NEAR((e.y0 + e.y1) / 2, 25, 1e-4) << r.label << " centred";
    }
}

TEST(IconShapeText, CharactersWithoutAGlyphAddNothingButKeepTheirPlace) {
    IconCanvas empty;
    icon_canvas_text("", empty, 64, 30);
    icon_canvas_text("a;", empty, 64, 30);
    EXPECT_TRUE(empty.segments.empty());
    IconCanvas c;
    c.centre_x = 40;
    c.centre_y = 25;
    icon_canvas_text("aL", c, 64, 30);
    ASSERT_EQ(c.segments.size(), 2u);
    // The unit is 3.6 and the layout 34.2 wide, so it starts at 40 - 17.1 = 22.9. The second cell
    // begins 5.5 units further on, at 42.7. If the missing glyph gave up its place, the L would
    // stand centred on its own.
    float s = 0.72f * 30 / 6, w = 2 * 4 * s + 1.5f * s;
    // The L is the second cell of a two-character layout.
    EXPECT_NEAR(extent(c.segments).x0, 40 - w / 2 + 5.5f * s, 1e-4);
}

TEST(IconShapeText, TheLoneSpaceIsTheOpenBoxSizedByTheIcon) {
    IconCanvas c;
    c.centre_x = 20;
    c.centre_y = 30;
    // The height of 7 has no part in the result: a lone space is sized from the third argument,
    // here 100.
    icon_canvas_text(" ", c, 100, 7);
    // 0.21, 0.063 and 0.105 of the icon's 100 around (20, 30).
    std::vector<IconSegment> want = {{-1, 23.7f, -1, 40.5f}, {-1, 40.5f, 41, 40.5f}, {41, 40.5f, 41, 23.7f}};
    EXPECT_TRUE(same(c.segments, want, 1e-4f));
    // Beside other characters the space is the font's own, at text height.
    IconCanvas two;
    icon_canvas_text("A ", two, 100, 7);
    EXPECT_EQ(two.segments.size(), shape_segments('A').size() + 3);
    // Two characters at height 7 are 0.72 x 7 = 5.04 high, well below the 16.8 of the open box
    // above.
    EXPECT_LT(extent(two.segments).y1 - extent(two.segments).y0, 7);
}

TEST(IconShapeText, ArrowHeadsPointAwayOrInwards) {
    IconCanvas c;
    c.centre_x = c.centre_y = 16;
    // From the centre at 16, the open ends lie 13 out and the tips 15 out, so the left head runs
    // from x = 3 to x = 1 and the right one from 29 to 31. The 3.5 is half a head's height, giving
    // y from 12.5 to 19.5.
    icon_canvas_arrows(c, 13, 15, 3.5f);
    std::vector<IconSegment> want = {
        {3, 12.5f, 1, 16}, {1, 16, 3, 19.5f}, {29, 12.5f, 31, 16}, {31, 16, 29, 19.5f}};
    EXPECT_TRUE(same(c.segments, want, 1e-5f));
}

struct KeyRow {
    int32_t code;
    const char *label;
};

// Left and right modifiers share one label, and a small letter's code gives the capital, since the
// font has no small letters. The expected label is empty for the punctuation keys here, for the
// mouse codes and for an unbound slot.
TEST_F(IconShapeBindings, KeyCapLabels) {
    in_play(kIconStyleKeyboard);
    const KeyRow rows[] = {
        {8, "BSP"},          {9, "TAB"},          {13, "ENT"},         {0x40000058, "ENT"}, {27, "ESC"},
        {32, " "},           {0x400000E2, "ALT"}, {0x400000E6, "ALT"}, {0x400000E0, "CTL"}, {0x400000E4, "CTL"},
        {0x400000E1, "SH"},  {0x400000E5, "SH"},  {'a', "A"},          {'7', "7"},          {0x40000045, "F12"},
        {0x4000005D, "KEY"}, {0x400000E3, "LEF"}, {'-', ""},           {';', ""},           {0x20000001, ""},
        {0x20000011, ""},    {-1, ""},
    };
    for (const KeyRow &r : rows) {
        key(3, r.code);
        EXPECT_EQ(icons_key_label(3), r.label) << std::hex << r.code;
    }
    EXPECT_EQ(icons_key_label(18), "") << "no slot 18";
}

// The three arrays are read by the same index. Only the stick, shoulder and trigger codes have a
// label; 0 and 3 are face buttons, which are drawn as marks instead. The styles other than
// PlayStation share one set of names, the keyboard and none included.
TEST(IconShapeLabels, PadLabelsByStyle) {
    const int32_t codes[] = {7, 8, 9, 10, 100, 101, 0, 3, 4, 11, 102, -1};
    const char *const ps[] = {"L3", "R3", "L1", "R1", "L2", "R2", "", "", "", "", "", ""};
    const char *const other[] = {"LS", "RS", "LB", "RB", "LT", "RT", "", "", "", "", "", ""};
    for (size_t i = 0; i < std::size(codes); ++i) {
        EXPECT_EQ(icons_pad_label(kIconStylePlayStation, codes[i]), ps[i]) << codes[i];
        for (int32_t style : {kIconStyleNone, kIconStyleKeyboard, kIconStyleXbox, kIconStyleNintendo})
            EXPECT_EQ(icons_pad_label(style, codes[i]), other[i]) << codes[i] << " style " << style;
    }
}

TEST(IconShapeFaces, LettersAndPlayStationSymbols) {
    for (int face = 0; face < 4; ++face) {
        IconCanvas c;
        c.centre_x = 50;
        c.centre_y = 40;
        icon_canvas_face(kIconStyleXbox, face, c, 20);
        // Faces 0 to 3 are A, B, X and Y in this order, and the same numbers give the cross,
        // circle, square and triangle in the PlayStation style.
        EXPECT_EQ(c.segments.size(), shape_segments("ABXY"[face]).size());
        Extent e = extent(c.segments);
        EXPECT_NEAR(e.y1 - e.y0, 0.42f * 20, 1e-4) << "letter height";
        EXPECT_TRUE(c.rings.empty());
    }
    // Half the side of the cross and of the square: 3.4 for an icon of 20, so the cross runs from
    // 46.6 to 53.4 across and from 36.6 to 43.4 down.
    const float b = 0.17f * 20;
    IconCanvas cross;
    cross.centre_x = 50;
    cross.centre_y = 40;
    icon_canvas_face(kIconStylePlayStation, 0, cross, 20);
    EXPECT_TRUE(same(cross.segments, {{50 - b, 40 - b, 50 + b, 40 + b}, {50 - b, 40 + b, 50 + b, 40 - b}}, 1e-5f));
    // This canvas and the two after it keep the default centre of (0, 0), so their expected
    // coordinates are plain offsets.
    IconCanvas circle;
    icon_canvas_face(kIconStylePlayStation, 1, circle, 20);
    EXPECT_TRUE(circle.segments.empty());
    EXPECT_EQ(circle.rings, (std::vector<float>{0.2f * 20}));
    IconCanvas square;
    icon_canvas_face(kIconStylePlayStation, 2, square, 20);
    EXPECT_TRUE(same(square.segments, {{-b, -b, b, -b}, {b, -b, b, b}, {b, b, -b, b}, {-b, b, -b, -b}}, 1e-5f))
        << "top, right, bottom, left";
    IconCanvas triangle;
    icon_canvas_face(kIconStylePlayStation, 3, triangle, 20);
    ASSERT_EQ(triangle.segments.size(), 3u);
    // The radius is 4.4 and the middle lies 0.6 below the centre. That puts the apex at y = -3.8
    // and the base at y = 2.8, reaching 3.81 to either side. The second segment is the base, drawn
    // from right to left.
    float r = 0.22f * 20, cy = 0.03f * 20;
    EXPECT_NEAR(triangle.segments[0].x0, 0, 1e-5);
    EXPECT_NEAR(triangle.segments[0].y0, cy - r, 1e-5) << "apex up";
    EXPECT_NEAR(triangle.segments[1].y0, cy + 0.5f * r, 1e-5);
    EXPECT_NEAR(triangle.segments[1].x0, 0.866f * r, 1e-5);
    EXPECT_NEAR(triangle.segments[1].x1, -0.866f * r, 1e-5);
}

// A code of -1 leaves that side unbound. Rows with both a key and a pad binding show that the
// style decides which of the two is used.
struct ControlRow {
    const char *what;
    int32_t style;
    int32_t slot;
    int32_t key, pad; // bound to the slot
    bool added;
    int32_t face; // the mark that should be added (-1: a key label)
};

// In the Xbox style a mark is added only when the pad button differs from the letter the game
// already shows: A on pad A adds nothing, A on pad B adds a B. ZL has no such letter, so pad A
// adds its mark there. PlayStation marks are added even for A on pad A, as the symbol differs from
// the letter.
TEST_F(IconShapeBindings, TheControlPictureFollowsTheStyleAndTheBinding) {
    const ControlRow rows[] = {
        {"keyboard, a letter key", kIconStyleKeyboard, 0, 'q', 0, true, -1},
        {"keyboard, unbound", kIconStyleKeyboard, 0, -1, 0, false, -1},
        {"keyboard, the mouse", kIconStyleKeyboard, 2, 0x20000003, 0, false, -1},
        {"xbox, A on pad A: the game's letter is right", kIconStyleXbox, 0, 'q', 0, false, -1},
        {"xbox, A on pad B", kIconStyleXbox, 0, 'q', 1, true, 1},
        {"xbox, Y on pad X", kIconStyleXbox, 3, -1, 2, true, 2},
        {"xbox, ZL on pad A", kIconStyleXbox, 6, -1, 0, true, 0},
        {"xbox, A on a shoulder", kIconStyleXbox, 0, -1, 9, false, -1},
        {"xbox, A unbound", kIconStyleXbox, 0, -1, -1, false, -1},
        {"playstation, A on pad A", kIconStylePlayStation, 0, -1, 0, true, 0},
        {"playstation, B on the trigger", kIconStylePlayStation, 1, -1, 100, false, -1},
        {"nintendo", kIconStyleNintendo, 0, 'q', 1, false, -1},
        {"none", kIconStyleNone, 0, 'q', 1, false, -1},
    };
    for (const ControlRow &r : rows) {
        in_play(r.style);
        key(r.slot, r.key);
        pad(r.slot, r.pad);
        IconCanvas c;
        c.centre_x = c.centre_y = 16;
        EXPECT_EQ(icon_canvas_control(r.slot, c, 30), r.added) << r.what;
        IconCanvas want;
        want.centre_x = want.centre_y = 16;
        // The expected canvas is built by calling the builder directly. The key label's height of
        // 12 is 0.4 of the icon's 30. When nothing should be added it stays empty, so the
        // comparison also proves that the canvas was left untouched.
        if (r.added && r.face >= 0)
            icon_canvas_face(r.style, r.face, want, 30);
        else if (r.added)
            icon_canvas_text("Q", want, 30, 12);
        EXPECT_TRUE(same(c.segments, want.segments)) << r.what;
        EXPECT_EQ(c.rings, want.rings) << r.what;
        // Unbinds the slot, so that no binding from this row remains when a later row uses another
        // slot.
        key(r.slot, -1);
        pad(r.slot, -1);
    }
}

TEST(IconShapeMouse, EveryKind) {
    const float x = 50, cx = 30, cy = 40, stroke = 2;
    // For an icon of 50 these are the body's top at 19.5, the divider at 37.54 and half the body's
    // width, 13.5.
    const float top = cy - 0.41f * x, yd = cy - 0.0492f * x, hw = 0.27f * x;
    for (int kind = 0; kind <= 6; ++kind) {
        IconCanvas c;
        c.centre_x = cx;
        c.centre_y = cy;
        c.stroke_width = stroke;
        icon_canvas_mouse(kind, c, x);
        EXPECT_FLOAT_EQ(c.rect_width, 0.54f * x);
        EXPECT_FLOAT_EQ(c.rect_height, 0.82f * x);
        EXPECT_NEAR(c.rect_radius, 0.2484f * x, 1e-4);
        EXPECT_EQ(c.stroke_width, stroke) << "left alone";
        ASSERT_FALSE(c.segments.empty());
        EXPECT_TRUE(same({c.segments[0]}, {{cx - hw, yd, cx + hw, yd}}, 1e-5f)) << kind << ": the divider first";
        bool centre_line = false;
        size_t wheel = 0, left = 0, right = 0;
        // Sorts the remaining segments by their geometry: the vertical line from the top to the
        // divider, the wheel's short lines of width 3.78, and the fill lines, which start exactly
        // on the centre and run left or right. A digit's strokes match none of these, so they are
        // left to the digit check below.
        for (size_t i = 1; i < c.segments.size(); ++i) {
            const IconSegment &s = c.segments[i];
            if (s.x0 == cx && s.x1 == cx && std::fabs(s.y0 - top) < 1e-4 && std::fabs(s.y1 - yd) < 1e-4) {
                centre_line = true;
            } else if (std::fabs(s.x1 - s.x0 - 2 * 0.0378f * x) < 1e-4 && s.y0 == s.y1) {
                ++wheel;
                EXPECT_LT(s.y0, cy - 0.0984f * x);
            } else if (s.x0 == cx && s.y0 == s.y1 && s.x1 < cx) {
                ++left;
                EXPECT_GE(s.x1, cx - hw - 1e-4) << "inside the body";
            } else if (s.x0 == cx && s.y0 == s.y1 && s.x1 > cx) {
                ++right;
                EXPECT_LE(s.x1, cx + hw + 1e-4);
            }
        }
        // The wheel takes the place of the centre line in these two kinds, so a picture has one or
        // the other.
        bool has_wheel = kind == 2 || kind == 6;
        EXPECT_EQ(centre_line, !has_wheel) << kind;
        // The wheel's lines: from cy - 0.328x a half stroke apart while above cy - 0.0984x.
        EXPECT_EQ(wheel, has_wheel ? static_cast<size_t>(std::ceil((0.328f - 0.0984f) * x / (stroke / 2))) : 0u)
            << kind;
        // The fill covers the height from the top to the divider less 0.4 of a stroke: 18.04 - 0.8
        // = 17.24. At a step of 1 that makes 18 lines, the last part step counting as a whole
        // line.
        EXPECT_EQ(left, kind == 1 ? static_cast<size_t>(std::ceil((yd - top - 0.4f * stroke) / (stroke / 2))) : 0u)
            << kind;
        EXPECT_EQ(right, kind == 3 ? static_cast<size_t>(std::ceil((yd - top - 0.4f * stroke) / (stroke / 2))) : 0u)
            << kind;
        if (kind == 4 || kind == 5) {
            // Kinds 4 and 5 show their own number as a font digit, placed after the divider and
            // the centre line, hence the offset of 2. Its height is 10.66 for an icon of 50, and
            // its middle lies 46 hundredths of the way from the divider to the bottom: 37.54 +
            // 0.46 x 22.96 = 48.1.
            size_t digit = shape_segments('0' + kind).size();
            ASSERT_EQ(c.segments.size(), 2 + digit) << kind;
            Extent e = extent(c.segments, 2);
            EXPECT_NEAR(e.y1 - e.y0, 0.2132f * x, 1e-3) << kind;
            EXPECT_NEAR((e.y0 + e.y1) / 2, yd + 0.46f * (cy + 0.41f * x - yd), 1e-3) << kind;
        } else if (kind == 0) {
            EXPECT_EQ(c.segments.size(), 2u) << "the body, the divider and the centre line only";
        }
    }
}

// The corner's circle has its middle at the top plus 24.84. A line dy above that middle loses r -
// sqrt(r² - dy²) of its 27. At dy = 12.42 that is 3.33, leaving 23.67; at or below the middle the
// full 27 remains.
TEST(IconShapeMouse, TheButtonFillNarrowsInTheRoundedCorner) {
    IconCanvas c;
    c.centre_x = c.centre_y = 50;
    c.stroke_width = 1;
    icon_canvas_mouse(1, c, 100);
    float r = 0.2484f * 100, top = 50 - 41, hw = 27;
    // The first two segments are the divider and the centre line, so the fill starts at index 2.
    for (size_t i = 2; i < c.segments.size(); ++i) {
        const IconSegment &s = c.segments[i];
        float dy = top + r - s.y0;
        // The max keeps rounding from putting a negative number under the root when dy is about as
        // large as r.
        float w = dy > 0 ? hw - (r - std::sqrt(std::max(0.0f, r * r - dy * dy))) : hw;
        EXPECT_NEAR(50 - s.x1, w, 1e-3) << s.y0;
    }
    EXPECT_LT(50 - c.segments[2].x1, hw - 5) << "the top line is short";
}

TEST(IconShapeMouse, AZeroStrokeWidthStillEnds) {
    // The fills step by half the stroke width: with none they would never end.
    for (int kind : {1, 2, 3, 6}) {
        IconCanvas c;
        c.centre_x = c.centre_y = 20;
        icon_canvas_mouse(kind, c, 40);
        // The limit leaves room for the divider, the centre line and at most one line of fill.
        EXPECT_LE(c.segments.size(), 3u) << kind;
    }
}

// The accepted codes run from 0x20000001 to 0x20000011, and the values just outside either end are
// refused. Low codes give their own number as the kind, while 0x20000010 and 0x20000011 both give
// 6, one of the two kinds drawn with a wheel.
TEST(IconShapeMouse, MouseCodes) {
    EXPECT_FALSE(icon_is_mouse_code(0x20000000));
    EXPECT_FALSE(icon_is_mouse_code(0x20000012));
    EXPECT_TRUE(icon_is_mouse_code(0x20000001));
    EXPECT_EQ(icon_mouse_kind(0x20000001), 1);
    EXPECT_EQ(icon_mouse_kind(0x20000003), 3);
    EXPECT_EQ(icon_mouse_kind(0x20000005), 5);
    EXPECT_EQ(icon_mouse_kind(0x20000010), 6);
    EXPECT_EQ(icon_mouse_kind(0x20000011), 6);
}

} // namespace
