// Texture sampling and the texture combiner, on registers and textures set
// up by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw_fragment.h"
#include "kernel/guest_memory.h"

namespace {

// Two views of the same bytes: the tests write texels at kGuest through guest_base, and the
// texture registers hold kPhys, so the two constants have to move together.
constexpr uint32_t kPhys = 0x20300000, kGuest = 0x14300000;

// Registers in g_pica and texels in guest memory are global, so both are put back around each
// test. If the reservation fails, the fatal assert in SetUp keeps the body from writing through
// guest_base.
struct PicaSwTev : testing::Test {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        pica_test_reset();
    }
    void TearDown() override {
        // The tests put their I8 texels at offsets 0 to 5 from kGuest, so clearing 256 bytes
        // covers them and no test sees another's texels.
        std::memset(guest_base + kGuest, 0, 256);
        pica_test_reset();
    }
    // Unit 0: an I8 texture; wrap in s and t, linear filtering.
    void unit0(uint32_t width, uint32_t height, uint32_t wrap_s, uint32_t wrap_t, bool linear) {
        g_pica.regs[0x082] = width << 16 | height;
        // Bit 1 selects linear filtering. The s mode sits above the t mode, at bits 12 and 8.
        g_pica.regs[0x083] = (linear ? 2u : 0u) | wrap_t << 8 | wrap_s << 12;
        // The address register counts in units of 8 bytes, so a texture must start at a multiple
        // of 8.
        g_pica.regs[0x085] = kPhys / 8;
        g_pica.regs[0x08E] = 7;
    }
};

// Columns 0-3 of a 4-wide I8 texture's row 0 (Morton indices 0, 1, 4, 5).
void columns(const uint8_t v[4]) {
    guest_base[kGuest + 0] = v[0];
    guest_base[kGuest + 1] = v[1];
    guest_base[kGuest + 4] = v[2];
    guest_base[kGuest + 5] = v[3];
}

// Expected value of column c, valid only while columns() was given 10, 20, 30, 40: col(2) is 30 /
// 255.
float col(int c) { return static_cast<float>(10 * (c + 1)) / 255.0f; }

// Nearest sampling of a 4-wide row, where s = (n + 0.5) / 4 is the centre of texel n. Mode 0
// clamps to the edge, 1 gives the border, 2 repeats and 3 mirrors; 6 is expected to act like 2.
// Texel 5 therefore reads column 3 when clamped, 5 - 4 = 1 when repeated and 7 - 5 = 2 when
// mirrored. Texel -1 repeats to column 3 and mirrors to column 0.
TEST_F(PicaSwTev, SamplingTable) {
    const uint8_t v[4] = {10, 20, 30, 40};
    columns(v);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    struct Row {
        uint32_t wrap;
        float s;
        int column; // expected column, -1 for the border
    } rows[] = {
        {3, 4.5f / 4, 3}, {3, 5.5f / 4, 2}, {3, 6.5f / 4, 1}, {3, 7.5f / 4, 0}, {3, -0.5f / 4, 0},
        {0, -0.5f / 4, 0}, {0, 5.5f / 4, 3}, {2, -0.5f / 4, 3}, {2, 5.5f / 4, 1}, {6, 5.5f / 4, 1},
        {1, -0.5f / 4, -1}, {1, 4.5f / 4, -1}, {1, 3.5f / 4, 3},
        // Coordinates no texel lies at still read one.
        {0, nan, 0}, {0, inf, 3}, {0, -inf, 0}, {0, 1e30f, 3}, {2, 1e30f, 3}, {3, -1e30f, 0}, {2, nan, 0},
    };
    // Red is the lowest byte and alpha the highest, so the border reads red 0x10 and alpha 0x80.
    // An I8 texel has alpha 1, which tells the two apart.
    g_pica.regs[0x081] = 0x80402010; // border
    for (const Row &r : rows) {
        unit0(4, 1, r.wrap, 0, false);
        SwColor c = pica_sw_sample(0, r.s, 0.5f);
        float want = r.column < 0 ? 0x10 / 255.0f : col(r.column);
        EXPECT_FLOAT_EQ(c.c[0], want) << "wrap " << r.wrap << " s " << r.s;
        EXPECT_FLOAT_EQ(c.c[3], r.column < 0 ? 0x80 / 255.0f : 1.0f) << "wrap " << r.wrap << " s " << r.s;
    }
}

TEST_F(PicaSwTev, BilinearAndRows) {
    const uint8_t v[4] = {10, 20, 30, 40};
    columns(v);
    g_pica.regs[0x081] = 0xFF0000FF; // border: red 255, alpha 255
    // Clamp to border, s slightly above 1: u = 4.1 - 0.5, the last column
    // with 0.4 and the border with 0.6.
    unit0(4, 1, 1, 0, true);
    SwColor c = pica_sw_sample(0, 4.1f / 4, 0.5f);
    // The border is pure red, so its 0.6 share adds to red and leaves green with the texel's 0.4
    // share alone.
    EXPECT_NEAR(c.c[0], col(3) * 0.4f + 1.0f * 0.6f, 1e-5);
    EXPECT_NEAR(c.c[1], col(3) * 0.4f, 1e-5);
    // Halfway between columns 1 and 2, each neighbour wrapped on its own.
    unit0(4, 1, 0, 0, true);
    // u = 2.0 - 0.5 = 1.5, so columns 1 and 2 weigh one half each.
    c = pica_sw_sample(0, 2.0f / 4, 0.5f);
    EXPECT_NEAR(c.c[0], (col(1) + col(2)) / 2, 1e-5);
    unit0(4, 1, 2, 0, true); // repeat: column -1 is column 3
    // u = -0.5 splits into index -1 and fraction 0.5.
    c = pica_sw_sample(0, 0.0f, 0.5f);
    EXPECT_NEAR(c.c[0], (col(3) + col(0)) / 2, 1e-5);
    // NaN has to become index 0 with fraction 0; any other fraction would blend in a neighbour or
    // carry the NaN into the colour.
    c = pica_sw_sample(0, std::nanf(""), std::nanf(""));
    EXPECT_FLOAT_EQ(c.c[0], col(0));

    // t = 0 lies at the last row in memory: 8x2, memory row 1 is Morton 2.
    guest_base[kGuest + 2] = 99;
    // With height 2, t = 0.25 falls in row 0 counted from t = 0, which is memory row 1 and holds
    // 99. t = 0.75 reaches memory row 0, still holding the 10 from columns().
    unit0(8, 2, 0, 0, false);
    EXPECT_FLOAT_EQ(pica_sw_sample(0, 0.01f, 0.25f).c[0], 99 / 255.0f);
    EXPECT_FLOAT_EQ(pica_sw_sample(0, 0.01f, 0.75f).c[0], col(0));
}

// Rows cover zero width, zero height, addresses outside the mapped memory, and format numbers 14
// and 15 with a good address and size. Each must give opaque white instead of a memory read.
TEST_F(PicaSwTev, UnusableTexturesAreWhite) {
    struct Row {
        uint32_t phys, size, format;
    } rows[] = {
        {0x18000000, 0 << 16 | 8, 0}, {0x18000000, 8 << 16 | 0, 0}, {0x10000000, 8 << 16 | 8, 0},
        {0x28000000, 8 << 16 | 8, 0}, {kPhys, 8 << 16 | 8, 14},     {kPhys, 8 << 16 | 8, 15},
    };
    for (const Row &r : rows) {
        g_pica.regs[0x092] = r.size;
        g_pica.regs[0x095] = r.phys / 8;
        g_pica.regs[0x096] = r.format;
        SwColor c = pica_sw_sample(1, 0.5f, 0.5f);
        for (float f : c.c)
            EXPECT_EQ(f, 1.0f) << std::hex << r.phys << " " << r.size << " " << r.format;
    }
    // VRAM maps: a real texture at 0x18000000 is read.
    g_pica.regs[0x09A] = 8 << 16 | 8;
    g_pica.regs[0x09D] = 0x18000000 / 8;
    g_pica.regs[0x09E] = 8; // A8: zero bytes are transparent black
    // Alpha 0 can't come from the white fallback, so it shows that the VRAM bytes were read.
    EXPECT_EQ(pica_sw_sample(2, 0.5f, 0.5f).c[3], 0.0f);
}

// Stage registers.
struct Stage {
    // In register order. The low half of combine and scale is for colour, the high half for alpha.
    // Operands take 4 bits each, colour from bit 0 and alpha from bit 12. Scale is a power of two:
    // 3 multiplies by 8.
    uint32_t sources, operands, combine, constant, scale;
};
// Stages 4 and 5 break the step of 8, because the buffer control register 0x0E0 lies in between;
// hence a table.
constexpr uint32_t kStageBase[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
void set_stage(int k, const Stage &s) {
    uint32_t *r = g_pica.regs + kStageBase[k];
    r[0] = s.sources, r[1] = s.operands, r[2] = s.combine, r[3] = s.constant, r[4] = s.scale;
}
// Colour sources a, b, c and alpha sources alike.
constexpr uint32_t src(uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    // src(15, 0, 3) gives 0x030F030F.
    return a | b << 4 | c << 8 | a << 16 | b << 20 | c << 24;
}
// Replaces with source 15, the previous stage's result, unchanged. A stage left at zero would
// instead put out source 0, the vertex colour.
constexpr Stage kPass = {src(15), 0, 0, 0, 0};

// Mostly different values per input and component, so that a wrong source or a swapped channel
// changes the result. Texture 1 is a flat 0.5, the neutral value for add signed and dot3.
SwTevInputs inputs() {
    SwTevInputs in{};
    in.texture[0] = {{0.25f, 0.5f, 0.75f, 0.5f}};
    in.texture[1] = {{0.5f, 0.5f, 0.5f, 0.5f}};
    in.texture[2] = {{1.0f, 0.0f, 0.5f, 1.0f}};
    in.primary = {{0.1f, 0.2f, 0.3f, 0.4f}};
    in.secondary = {{0.6f, 0.7f, 0.8f, 0.9f}};
    in.vertex = {{0.125f, 0.25f, 0.375f, 0.0625f}};
    return in;
}

TEST_F(PicaSwTev, CombinerTable) {
    struct Row {
        const char *name;
        Stage stage0;
        float want[4];
    } rows[] = {
        {"previous in stage 0 becomes source 3", {src(15, 0, 3), 0, 0, 0, 0}, {0.25f, 0.5f, 0.75f, 0.5f}},
        {"vertex", {src(0), 0, 0, 0, 0}, {0.125f, 0.25f, 0.375f, 0.0625f}},
        {"primary, secondary", {src(1, 2), 0, 2 | 2 << 16, 0, 0}, {0.7f, 0.9f, 1.0f, 1.0f}},
        {"texture 2", {src(5), 0, 0, 0, 0}, {1.0f, 0.0f, 0.5f, 1.0f}},
        {"constant", {src(14), 0, 0, 0x40C08000, 0}, {0, 128 / 255.f, 192 / 255.f, 64 / 255.f}},
        {"procedural texture is transparent black", {src(6), 0, 0, 0, 0}, {0, 0, 0, 0}},
        {"unknown source", {src(9), 0, 0, 0, 0}, {0, 0, 0, 0}},
        {"one minus rgb, one minus alpha", {src(3), 1 | 1 << 12, 0, 0, 0}, {0.75f, 0.5f, 0.25f, 0.5f}},
        {"alpha, red", {src(3), 2 | 2 << 12, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.25f}},
        {"red, green, blue operands", {src(3, 3, 3), 4 | 8 << 4 | 12 << 8 | 4 << 12, 9, 0, 0},
         {0.5625f, 0.5625f, 0.5625f, 0.5f}},
        {"unknown operand is plain", {src(3), 6 | 0 << 12, 0, 0, 0}, {0.25f, 0.5f, 0.75f, 0.5f}},
        {"modulate", {src(3, 4), 0, 1 | 1 << 16, 0, 0}, {0.125f, 0.25f, 0.375f, 0.25f}},
        {"add signed A = B = 0.25", {src(3, 3), 4 | 4 << 4 | 2 << 12 | 2 << 16, 3 | 3 << 16, 0, 0}, {0, 0, 0, 0}},
        {"add signed A = B = 0", {src(14, 14), 0, 3 | 3 << 16, 0, 0}, {0, 0, 0, 0}},
        {"add signed 0.5", {src(4, 4), 0, 3 | 3 << 16, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"interpolate", {src(3, 5, 4), 0, 4 | 4 << 16, 0, 0},
         {0.25f * 0.5f + 0.5f, 0.5f * 0.5f, 0.75f * 0.5f + 0.25f, 0.5f * 0.5f + 0.5f}},
        {"subtract clamps", {src(3, 5), 0, 5 | 5 << 16, 0, 0}, {0, 0.5f, 0.25f, 0}},
        {"dot3 rgb", {src(3, 4), 0, 6 | 1 << 16, 0, 0}, {0, 0, 0, 0.25f}},
        {"dot3 rgba", {src(5, 5), 0, 7 | 1 << 16, 0, 0}, {1, 1, 1, 1}},
        {"multiply-add", {src(3, 4, 1), 0, 8 | 8 << 16, 0, 0}, {0.225f, 0.45f, 0.675f, 0.65f}},
        {"unknown operation is A", {src(3, 4), 0, 12 | 12 << 16, 0, 0}, {0.25f, 0.5f, 0.75f, 0.5f}},
        {"alpha dot3 falls back to a", {src(3, 4), 0, 1 | 6 << 16, 0, 0}, {0.125f, 0.25f, 0.375f, 0.5f}},
        {"scale 8 before the clamp", {src(0), 0, 0, 0, 3 | 3 << 16}, {1.0f, 1.0f, 1.0f, 0.5f}},
        {"scale 2 and 4", {src(1), 0, 0, 0, 1 | 2 << 16}, {0.2f, 0.4f, 0.6f, 1.0f}},
    };
    for (const Row &r : rows) {
        pica_test_reset();
        set_stage(0, r.stage0);
        // Stages 1 to 5 hand stage 0's result on, so the final colour is the row's own.
        for (int k = 1; k < 6; ++k)
            set_stage(k, kPass);
        SwColor c = pica_sw_tev(inputs());
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(c.c[i], r.want[i], 1e-6) << r.name << " component " << i;
    }
}

// Stage 0's buffer write is visible to stage 2, not stage 1, which still reads the initial buffer.
// Source 13 is the buffer.
TEST_F(PicaSwTev, BufferWritesShowTwoStagesLater) {
    g_pica.regs[0x0FD] = 0xFF332211; // initial buffer
    g_pica.regs[0x0E0] = 1u << 8 | 1u << 12; // stage 0 writes colour and alpha
    set_stage(0, {src(3), 0, 0, 0, 0});
    set_stage(1, {src(13), 0, 0, 0, 0});
    for (int k = 2; k < 6; ++k)
        set_stage(k, kPass);
    SwColor c = pica_sw_tev(inputs());
    EXPECT_FLOAT_EQ(c.c[0], 0x11 / 255.0f);
    EXPECT_FLOAT_EQ(c.c[2], 0x33 / 255.0f);
    EXPECT_FLOAT_EQ(c.c[3], 1.0f);

    // Stage 1 now puts out the vertex colour, red 0.125, so the 0.25 expected from stage 2 can
    // only come through the buffer and not from the previous stage.
    set_stage(1, {src(0), 0, 0, 0, 0});
    set_stage(2, {src(13), 0, 0, 0, 0});
    c = pica_sw_tev(inputs());
    EXPECT_FLOAT_EQ(c.c[0], 0.25f); // stage 0's texture 0
    EXPECT_FLOAT_EQ(c.c[3], 0.5f);

    // Alpha only: colour stays the initial buffer's.
    g_pica.regs[0x0E0] = 1u << 12;
    c = pica_sw_tev(inputs());
    EXPECT_FLOAT_EQ(c.c[0], 0x11 / 255.0f);
    EXPECT_FLOAT_EQ(c.c[3], 0.5f);

    // Stage 0 reads an all-zero buffer.
    set_stage(0, {src(13), 0, 0, 0, 0});
    set_stage(2, kPass);
    set_stage(1, kPass);
    // The initial buffer register still holds red 0x11, so 0 shows that stage 0 does not see it;
    // stage 1 is the first that does.
    c = pica_sw_tev(inputs());
    EXPECT_FLOAT_EQ(c.c[0], 0.0f);
}

// The index is the floor, which leaves a fraction that isn't negative: -0.5 is -1 + 0.5. Values
// beyond int32_t saturate with fraction 0 and NaN becomes 0, since converting such floats directly
// is undefined in C++. The expected fractions are exact in binary, so plain equality holds.
TEST(SwFloatIndex, MendsEveryFloat) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float v;
        int32_t i;
        float frac;
    } rows[] = {{2.25f, 2, 0.25f},  {-0.5f, -1, 0.5f},     {std::nanf(""), 0, 0},     {inf, INT32_MAX, 0},
                {-inf, INT32_MIN, 0}, {1e30f, INT32_MAX, 0}, {-1e30f, INT32_MIN, 0}, {0.0f, 0, 0.0f}};
    for (const Row &r : rows) {
        SwIndex x = sw_float_index(r.v);
        EXPECT_EQ(x.i, r.i) << r.v;
        EXPECT_EQ(x.frac, r.frac) << r.v;
    }
}

} // namespace
