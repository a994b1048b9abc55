// The vertex-shader interpreter: one-instruction programs over the zero, NaN
// and infinity rules and every operand field, the flow-control programs, and
// the output mapping of a shaded vertex.
#include "gpu/pica_support.h"
#include "gpu/pica_shader_words.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/sw_shader.h"

namespace {

using namespace kdtest::vs;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Copying the bytes gives the exact bit pattern without breaking aliasing rules. Comparing floats
// with == would call -0 and +0 equal and would never match a NaN.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
// The inverse of bits(): it builds floats that a literal can't name, such as NaNs with a chosen
// sign. 0x7FC00001 and 0xFFC00001 differ only in the sign bit, which is what the negation row of
// kArith needs.
float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Bit for bit, so that -0 and +0 differ; any NaN matches a NaN unless the
// sign must match too.
bool same(float got, float want, bool nan_sign) {
    // NaN has to be settled before the bitwise compare, which would also demand the same payload.
    // When want is not NaN but got is, control falls through and the differing bits fail the
    // match.
    if (std::isnan(want))
        return std::isnan(got) && (!nan_sign || std::signbit(got) == std::signbit(want));
    return bits(got) == bits(want);
}

// Fixture for every test here. It fills the constants with values that tell registers and
// components apart, so a wrong index or swizzle shows up in the result, and it hands out a zeroed
// shader unit. The expected numbers in the tests are computed from these constants; changing one
// means recomputing them.
struct PicaShader : kdtest::PicaTest {
    void SetUp() override {
        PicaTest::SetUp();
        set_uniform(0, 4, 5, 6, 7);
        set_uniform(1, 10, 20, 30, 40);
        set_uniform(2, 1, 1, 1, 1);
        set_uniform(3, -1, -2, -3, -4);
        set_uniform(94, 8, 8, 8, 8);
        set_uniform(95, 9.5f, 9.5f, 9.5f, 9.5f);
        for (int i = 7; i <= 10; i++) // c7-c10 as 1000, 100, 10, 1 for the loop counter
            set_uniform(i, std::pow(10.0f, 10 - i), 0, 0, 0);
        std::memset(&u, 0, sizeof u);
    }
    // Stores the four floats in x, y, z, w order, the order in which the tests read results back
    // from tmp and vout.
    static void set_uniform(int n, float x, float y, float z, float w) {
        float v[4] = {x, y, z, w};
        std::memcpy(g_pica.uniforms[n], v, sizeof v);
    }
    // Writes words one after another from word address at. Nothing else in shader memory is
    // cleared, so a second load in the same test replaces just the words it covers; some tests
    // reuse bodies left at higher addresses.
    static void load(uint32_t at, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words)
            g_pica.shader_memory[at++] = w;
    }
    // Operand descriptors share the shader_memory array with the program and start right behind
    // it, at kPicaProgramWords. An instruction picks one by index, and run() passes the same
    // offset to the interpreter.
    static void set_descriptor(uint32_t index, uint32_t d) { g_pica.shader_memory[kPicaProgramWords + index] = d; }
    // Runs the loaded program on u from entry. The tests pin three results: 1 when an END or a
    // refused call stops the program, 2 when a break at the top level does, and 0 when execution
    // runs off the end of program memory.
    int run(uint32_t entry = 0) { return pica_sw_vs_run(u, entry, kPicaProgramWords, 0); }
    SwShaderUnit u;
};

// One row of kArith. in holds v0, v1 and v2; rows or components left out of an initializer are
// zero, as are the address registers. want is r0 afterwards, and nan_sign makes the sign of an
// expected NaN count.
struct ArithCase {
    const char *name;
    uint32_t word;
    uint32_t descriptor;
    float in[3][4];
    float want[4];
    int32_t a0x = 0, a0y = 0, aL = 0;
    bool nan_sign = false;
};

// r0 starts as all 9s, so a 9 in want means "not written". Mask bit 8 is x, 4 is y, 2 is z and 1
// is w. For the first MOV row, (1, 2, 3, 4) swizzles to (4, 3, 2, 1), negates to (-4, -3, -2, -1),
// and mask 0xA keeps x and z: (-4, 9, -2, 9). In the DP4 order row, 1e20 - 1e20 + 1 + 0 is 1,
// whereas adding z to x first would lose the 1 to rounding.
const ArithCase kArith[] = {
    {"MUL: a zero factor gives +0, infinity and -0 included; NaN is not zero", op2(kMul, r(0), v(0), v(1), 0),
     desc(0xF), {{0, -0.0f, kNan, kInf}, {kInf, 5, 2, -0.0f}}, {0, 0, kNan, 0}},
    {"ADD: 0 and infinity give infinity", op2(kAdd, r(0), v(0), v(1), 0), desc(0xF),
     {{0, 1, 2, 3}, {kInf, 1, -2, kNan}}, {kInf, 2, 0, kNan}},
    {"DP4: a lane of zero and infinity adds 0", op2(kDp4, r(0), v(0), v(1), 0), desc(0xF),
     {{0, 1, 2, 3}, {kInf, 1, 1, 1}}, {6, 6, 6, 6}},
    {"DP4: sums x, y first, then z, then w", op2(kDp4, r(0), v(0), v(1), 0), desc(0xF),
     {{1e10f, 1e10f, 1, 1}, {1e10f, -1e10f, 1, 0}}, {1, 1, 1, 1}},
    {"DP3", op2(kDp3, r(0), v(0), v(1), 0), desc(0xF), {{1, 2, 3, 100}, {4, 5, 6, kInf}}, {32, 32, 32, 32}},
    {"DP3: zero rule", op2(kDp3, r(0), v(0), v(1), 0), desc(0xF), {{0, 2, 3, 100}, {kInf, 5, 6, 0}},
     {28, 28, 28, 28}},
    {"DPH adds source 2's w", op2(kDph, r(0), v(0), v(1), 0), desc(0xF), {{1, 2, 3, 100}, {4, 5, 6, 7}},
     {39, 39, 39, 39}},
    {"DPHI: a wide second source", op2i(kDphi, r(0), v(0), c(0), 0), desc(0xF), {{1, 2, 3, 100}},
     {39, 39, 39, 39}},
    {"DST", op2(kDst, r(0), v(0), v(1), 0), desc(0xF), {{9, 2, 3, 4}, {9, 5, 6, 7}}, {1, 10, 3, 7}},
    {"DST: zero rule on y", op2(kDst, r(0), v(0), v(1), 0), desc(0xF), {{9, 0, 3, 4}, {9, kInf, 6, 7}},
     {1, 0, 3, 7}},
    {"DSTI", op2i(kDsti, r(0), v(0), c(1), 0), desc(0xF), {{9, 2, 3, 4}}, {1, 40, 3, 40}},
    {"EX2 of x", op2(kEx2, r(0), v(0), 0, 0), desc(0xF), {{3, 100, 0, 0}}, {8, 8, 8, 8}},
    {"LG2 of x", op2(kLg2, r(0), v(0), 0, 0), desc(0xF), {{8, 100, 0, 0}}, {3, 3, 3, 3}},
    {"LITP: NaN x gives 0, w clamped", op2(kLitp, r(0), v(0), 0, 0), desc(0xF), {{kNan, -1, 5, 200}},
     {0, 0, 5, 127.9961f}},
    {"LITP: NaN w gives the lower bound", op2(kLitp, r(0), v(0), 0, 0), desc(0xF), {{2, 3, -4, kNan}},
     {2, 3, -4, -127.9961f}},
    {"SGE: NaN gives 0", op2(kSge, r(0), v(0), v(1), 0), desc(0xF), {{1, kNan, 2, 0}, {1, 1, 3, -1}}, {1, 0, 0, 1}},
    {"SLT: NaN gives 0", op2(kSlt, r(0), v(0), v(1), 0), desc(0xF), {{1, kNan, 2, 0}, {1, 1, 3, -1}}, {0, 0, 1, 0}},
    {"SGEI", op2i(kSgei, r(0), v(0), c(0), 0), desc(0xF), {{4, 0, 7, 7}}, {1, 0, 1, 1}},
    {"SLTI", op2i(kSlti, r(0), v(0), c(0), 0), desc(0xF), {{4, 0, 7, 7}}, {0, 1, 0, 0}},
    {"FLR", op2(kFlr, r(0), v(0), 0, 0), desc(0xF), {{1.5f, -1.5f, 2, -0.25f}}, {1, -2, 2, -1}},
    {"MAX: NaN in either gives the second", op2(kMax, r(0), v(0), v(1), 0), desc(0xF),
     {{1, kNan, 3, 0}, {2, 5, kNan, -0.0f}}, {2, 5, kNan, -0.0f}},
    {"MIN: NaN in either gives the second", op2(kMin, r(0), v(0), v(1), 0), desc(0xF),
     {{1, kNan, 3, 0}, {2, 5, kNan, -0.0f}}, {1, 5, kNan, -0.0f}},
    {"RCP of x", op2(kRcp, r(0), v(0), 0, 0), desc(0xF), {{4, 2, 0, 0}}, {0.25f, 0.25f, 0.25f, 0.25f}},
    {"RSQ of x", op2(kRsq, r(0), v(0), 0, 0), desc(0xF), {{16, 4, 0, 0}}, {0.25f, 0.25f, 0.25f, 0.25f}},
    {"MOV: swizzle, then negation, then the mask", op2(kMov, r(0), v(0), 0, 0), desc(0xA, swz(3, 2, 1, 0), true),
     {{1, 2, 3, 4}}, {-4, 9, -2, 9}},
    {"MOV: a swizzle may repeat components", op2(kMov, r(0), v(0), 0, 0), desc(0x5, swz(1, 1, 3, 0)),
     {{1, 2, 3, 4}}, {9, 2, 9, 1}},
    {"negation flips the sign bit", op2(kMov, r(0), v(0), 0, 0), desc(0xF, kXyzw, true),
     {{0, -0.0f, 1, from_bits(0x7FC00001)}}, {-0.0f, 0, -1, from_bits(0xFFC00001)}, 0, 0, 0, true},
    {"ADD: source 2's swizzle and negation", op2(kAdd, r(0), v(0), v(1), 0),
     desc(0xF, kXyzw, false, swz(1, 1, 0, 3), true), {{1, 2, 3, 4}, {10, 20, 30, 40}}, {-19, -18, -7, -36}},
    {"MAD: source 3's swizzle and negation", mad(r(0), v(0), v(1), v(2), 0),
     desc(0xF, kXyzw, false, kXyzw, false, swz(0, 0, 0, 0), true), {{1, 2, 3, 4}, {2, 2, 2, 2}, {10, 20, 30, 40}},
     {-8, -6, -4, -2}},
    {"MAD: zero rule", mad(r(0), v(0), v(1), v(2), 0), desc(0xF), {{0, 1, kNan, 2}, {kInf, kInf, 0, 3}, {1, 1, 1, 1}},
     {1, kInf, 1, 7}},
    {"MAD: a wide second source", mad(r(0), v(0), c(1), v(2), 0), desc(0xF), {{1, 1, 1, 1}, {}, {0, 0, 0, 0}},
     {10, 20, 30, 40}},
    {"MADI: a wide third source, source 2 negated", madi(r(0), v(0), v(1), c(0), 0),
     desc(0xF, kXyzw, false, kXyzw, true), {{1, 2, 3, 4}, {0, kInf, 1, 1}}, {4, -kInf, 3, 3}},
    {"relative a0x: c1 + 2 is c3", op2(kMov, r(0), c(1), 0, 0, 1), desc(0xF), {}, {-1, -2, -3, -4}, 2},
    {"relative a0x past c95 reads ones", op2(kMov, r(0), c(94), 0, 0, 1), desc(0xF), {}, {1, 1, 1, 1}, 5},
    {"relative a0x below c0 reads ones", op2(kMov, r(0), c(0), 0, 0, 1), desc(0xF), {}, {1, 1, 1, 1}, -1},
    {"relative a0y", op2(kMov, r(0), c(1), 0, 0, 2), desc(0xF), {}, {-1, -2, -3, -4}, 0, 2},
    {"relative aL", op2(kMov, r(0), c(1), 0, 0, 3), desc(0xF), {}, {9.5f, 9.5f, 9.5f, 9.5f}, 0, 0, 94},
    {"relative mode leaves inputs alone", op2(kMov, r(0), v(1), 0, 0, 1), desc(0xF), {{}, {5, 6, 7, 8}},
     {5, 6, 7, 8}, 5},
    {"DPHI: relative applies to source 2", op2i(kDphi, r(0), v(0), c(94), 0, 1), desc(0xF), {{1, 2, 3, 4}},
     {7, 7, 7, 7}, 5},
    {"MAD: relative applies to source 2", mad(r(0), v(0), c(0), v(2), 0, 1), desc(0xF), {{1, 1, 1, 1}},
     {10, 20, 30, 40}, 1},
    {"MADI: relative applies to source 3", madi(r(0), v(0), v(1), c(0), 0, 1), desc(0xF), {}, {-1, -2, -3, -4}, 3},
    {"an unused opcode writes nothing", op2(0x10, r(0), v(0), v(1), 0), desc(0xF), {{1, 2, 3, 4}, {1, 2, 3, 4}},
     {9, 9, 9, 9}},
    {"MOVA writes no register", op2(kMova, r(0), v(0), 0, 0), desc(0xF), {{1, 2, 3, 4}}, {9, 9, 9, 9}},
};

// Each row is a program of two words, the instruction under test and an END, using descriptor 0.
// The trace names the row, since all rows share the same expectation lines.
TEST_F(PicaShader, OneInstructionPrograms) {
    for (const ArithCase &k : kArith) {
        SCOPED_TRACE(k.name);
        // Flags, address registers and r0 would otherwise carry over from the previous row. This
        // has to come before the inputs and registers are filled in.
        std::memset(&u, 0, sizeof u);
        std::memcpy(u.vin, k.in, sizeof k.in);
        // A marker that separates a component the instruction wrote as 0 from one that it left
        // alone.
        for (float &x : u.tmp[0])
            x = 9;
        u.a0x = k.a0x;
        u.a0y = k.a0y;
        u.aL = k.aL;
        set_descriptor(0, k.descriptor);
        load(0, {k.word, flow(kEnd)});
        EXPECT_EQ(run(), 1);
        for (int c = 0; c < 4; c++)
            EXPECT_TRUE(same(u.tmp[0][c], k.want[c], k.nan_sign))
                << "component " << c << ": got " << u.tmp[0][c] << " want " << k.want[c];
    }
}

// The destination field covers both files: o(7) has to land in vout and r(15) in tmp, at the same
// index as named.
TEST_F(PicaShader, DestinationsBelow16AreOutputs) {
    u.vin[0][0] = 3;
    // Descriptor 5 instead of 0, so the instruction's descriptor field has to be decoded for x to
    // be written.
    set_descriptor(5, desc(0x8));
    load(0, {op2(kMov, o(7), v(0), 0, 5), op2(kMov, r(15), v(0), 0, 5), flow(kEnd)});
    run();
    EXPECT_EQ(u.vout[7][0], 3);
    EXPECT_EQ(u.tmp[15][0], 3);
    EXPECT_EQ(u.vout[7][1], 0);
}

// The columns of want are modes 0 to 7: equal, not equal, less, less or equal, greater, greater or
// equal, then two that are false for each row here. With a NaN operand only "not equal" holds.
TEST_F(PicaShader, CompareModesSetBothFlags) {
    struct Row {
        float a, b;
        bool want[8];
    };
    const Row rows[] = {
        {1, 2, {false, true, true, true, false, false, false, false}},
        {2, 2, {true, false, false, true, false, true, false, false}},
        {3, 2, {false, true, false, false, true, true, false, false}},
        {kNan, 1, {false, true, false, false, false, false, false, false}},
    };
    set_descriptor(0, desc(0xF));
    for (const Row &row : rows)
        for (uint32_t mode = 0; mode < 8; mode++) {
            SCOPED_TRACE(testing::Message() << row.a << " vs " << row.b << " mode " << mode);
            std::memset(&u, 0, sizeof u);
            // Both flags start set, so a false comparison has to clear them actively; a compare
            // that wrote nothing would fail on each false entry.
            u.cx = u.cy = 1;
            // x and y get the same operands and the same mode, so one expected value serves both
            // flags.
            float s1[4] = {row.a, row.a, 0, 0}, s2[4] = {row.b, row.b, 0, 0};
            std::memcpy(u.vin[0], s1, sizeof s1);
            std::memcpy(u.vin[1], s2, sizeof s2);
            load(0, {cmp(mode, mode, v(0), v(1), 0), flow(kEnd)});
            run();
            EXPECT_EQ(u.cx, row.want[mode] ? 1 : 0);
            EXPECT_EQ(u.cy, row.want[mode] ? 1 : 0);
        }
    // The two modes are separate fields.
    std::memset(&u, 0, sizeof u);
    // All inputs are zero after the memset: mode 0 asks 0 == 0 for x and sets cx, mode 1 asks 0 !=
    // 0 for y and clears cy. Swapped mode fields would give the opposite pair.
    load(0, {cmp(0, 1, v(0), v(1), 0), flow(kEnd)});
    run();
    EXPECT_EQ(u.cx, 1);
    EXPECT_EQ(u.cy, 0);
}

// LITP also writes the condition flags, next to the register result checked in kArith: a flag is
// set when its component is at least zero.
TEST_F(PicaShader, LitpSetsTheFlagsFromXAndY) {
    // -0 counts as zero and sets the flag, while NaN clears it. A test of the sign bit alone would
    // get the -0 row wrong.
    const struct {
        float x, y;
        int cx, cy;
    } rows[] = {{kNan, -1, 0, 0}, {2, 3, 1, 1}, {-0.0f, -0.5f, 1, 0}, {-1, kNan, 0, 0}};
    set_descriptor(0, desc(0xF));
    for (const auto &row : rows) {
        std::memset(&u, 0, sizeof u);
        u.vin[0][0] = row.x;
        u.vin[0][1] = row.y;
        load(0, {op2(kLitp, r(0), v(0), 0, 0), flow(kEnd)});
        run();
        EXPECT_EQ(u.cx, row.cx) << row.x;
        EXPECT_EQ(u.cy, row.cy) << row.y;
    }
}

TEST_F(PicaShader, MovaTruncatesTowardZeroAndGuardsItsRange) {
    // NaN and anything outside the int32 range give INT32_MIN, where a plain C++ cast would be
    // undefined. 2147483520 is the largest float below 2^31 and still converts; 2147483648 is one
    // float step further and does not. -2^31 is in range and happens to equal the guard value.
    const struct {
        float x, y;
        uint32_t mask;
        int32_t want_x, want_y;
    } rows[] = {
        {2.9f, -2.9f, 0xC, 2, -2},
        {2.9f, -2.9f, 0x4, 7, -2}, // only y
        {2.9f, -2.9f, 0x8, 2, 7},  // only x
        {kNan, 3e9f, 0xC, INT32_MIN, INT32_MIN},
        {-3e9f, 2147483520.0f, 0xC, INT32_MIN, 2147483520},
        {-2147483648.0f, 2147483648.0f, 0xC, INT32_MIN, INT32_MIN},
        {-kInf, kInf, 0xC, INT32_MIN, INT32_MIN},
    };
    for (const auto &row : rows) {
        std::memset(&u, 0, sizeof u);
        // 7 marks an address register that the mask left untouched: mask 0x4 must keep a0x at 7
        // and mask 0x8 must keep a0y.
        u.a0x = u.a0y = 7;
        u.vin[0][0] = row.x;
        u.vin[0][1] = row.y;
        set_descriptor(0, desc(row.mask));
        load(0, {op2(kMova, 0, v(0), 0, 0), flow(kEnd)});
        run();
        EXPECT_EQ(u.a0x, row.want_x) << row.x;
        EXPECT_EQ(u.a0y, row.want_y) << row.y;
    }
}

// r1 += c2 (ones), r4 += c2, r5 += c2: counters of what ran.
const uint32_t kIncR1 = op2(kAdd, r(1), c(2), r(1), 0);
// The constant sits in source 1 and the counter in source 2. With descriptor 0 set to mask 0xF and
// a zeroed u, tmp[n][0] reads directly as the number of times the instruction ran.
const uint32_t kIncR4 = op2(kAdd, r(4), c(2), r(4), 0);
const uint32_t kIncR5 = op2(kAdd, r(5), c(2), r(5), 0);

using PicaShaderFlow = PicaShader;

// LOOP names the last word of its body, so target 2 covers words 1 and 2, and word 3 runs once
// afterwards. The step 0xFF is a signed byte, -1: aL goes 10, 9, 8, 7, the sum is 1 + 10 + 100 +
// 1000 = 1111, and the final step leaves aL at 6.
TEST_F(PicaShaderFlow, LoopRunsCountPlusOnePassesWithItsCounter) {
    set_descriptor(0, desc(0xF));
    // i1: count 3, start 10, step -1; r2 += c[aL] gathers c10, c9, c8, c7.
    g_pica.regs[0x2B2] = 3 | 10 << 8 | 0xFF << 16;
    load(0, {flow(kLoop, 2, 0, 1), kIncR1, op2(kAdd, r(2), c(0), r(2), 0, 3), kIncR4, flow(kEnd)});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(u.tmp[1][0], 4);
    EXPECT_EQ(u.tmp[2][0], 1111);
    EXPECT_EQ(u.tmp[4][0], 1);
    EXPECT_EQ(u.aL, 6); // kept after the loop
    // Count 0 runs the body once.
    std::memset(&u, 0, sizeof u);
    // The program is still in memory; only the loop register changes, so count, start and step are
    // all zero.
    g_pica.regs[0x2B2] = 0;
    run();
    EXPECT_EQ(u.tmp[1][0], 1);
}

TEST_F(PicaShaderFlow, BreakInAnIfInALoopLeavesTheLoop) {
    set_descriptor(0, desc(0xF));
    // i0 with count 5, which means six passes unless the BREAK is reached.
    g_pica.regs[0x2B1] = 5;
    // 0 LOOP body [1, 4); 2 IFU b3 then [3, 4); 3 BREAK; 4 r4++.
    load(0, {flow(kLoop, 3), kIncR1, flow(kIfu, 4, 0, 3), flow(kBreak), kIncR4, flow(kEnd)});
    // With b3 set the first pass reaches the BREAK, so r1 stops at 1. The break has to leave the
    // IF body and the loop together, then carry on at word 4, which r4 proves.
    g_pica.regs[0x2B0] = 1 << 3;
    run();
    EXPECT_EQ(u.tmp[1][0], 1);
    EXPECT_EQ(u.tmp[4][0], 1);
    // Same program with b3 clear: the IF skips to word 4, which is also the end of the loop body,
    // so the pass ends normally and all six run.
    std::memset(&u, 0, sizeof u);
    g_pica.regs[0x2B0] = 0;
    run();
    EXPECT_EQ(u.tmp[1][0], 6);
    EXPECT_EQ(u.tmp[4][0], 1);
}

// With no loop around it, BREAK ends just the called body [10, 13). The add at word 12 is skipped
// and the caller goes on at word 1.
TEST_F(PicaShaderFlow, BreakInACallOutsideALoopReturnsFromTheCall) {
    set_descriptor(0, desc(0xF));
    load(0, {flow(kCall, 10, 3), kIncR4, flow(kEnd)});
    load(10, {kIncR1, flow(kBreak), kIncR1});
    run();
    EXPECT_EQ(u.tmp[1][0], 1);
    EXPECT_EQ(u.tmp[4][0], 1);
}

// Compare with BREAK in the same place: END unwinds through the call, so r4 in the caller stays 0
// and the run reports 1.
TEST_F(PicaShaderFlow, EndInACallEndsTheProgram) {
    set_descriptor(0, desc(0xF));
    load(0, {flow(kCall, 10, 3), kIncR4, flow(kEnd)});
    load(10, {kIncR1, flow(kEnd), kIncR1});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(u.tmp[1][0], 1);
    EXPECT_EQ(u.tmp[4][0], 0);
}

// In cond(), mode 2 tests x alone, 3 tests y alone and 1 needs both to match; the other two
// arguments are the wanted x and y. With cx = 1 and cy = 0, exactly one CALLU and one CALLC are
// taken, so r1 and r2 each count 1.
TEST_F(PicaShaderFlow, ConditionalCallsAndIfsFollowTheirTests) {
    set_descriptor(0, desc(0xF));
    g_pica.regs[0x2B0] = 1 << 2;
    u.cx = 1;
    u.cy = 0;
    // CALLU b2 (set) and b5 (clear); CALLC x == 1, CALLC (x == 0 and y == 0).
    load(0, {flow(kCallu, 20, 1, 2), flow(kCallu, 20, 1, 5), flow(kCallc, 21, 1, cond(2, 1, 0)),
             flow(kCallc, 21, 1, cond(1, 0, 0)),
             // IFC y == 1 (false): the else body [8, 9) runs, then on at 9.
             flow(kIfc, 8, 1, cond(3, 0, 1)), kIncR5, kIncR5, kIncR5, kIncR4, flow(kEnd)});
    // The one-word bodies are adjacent on purpose of the check below: a call to 20 that ran a word
    // too far would enter 21 and raise r2 to 2.
    load(20, {kIncR1});
    load(21, {op2(kAdd, r(2), c(2), r(2), 0)});
    run();
    EXPECT_EQ(u.tmp[1][0], 1);
    EXPECT_EQ(u.tmp[2][0], 1);
    EXPECT_EQ(u.tmp[4][0], 1);
    EXPECT_EQ(u.tmp[5][0], 0);
}

// The first BREAKC wants x = 0 while cx is 1, so it passes; the second wants x = 1 and stops the
// program after two adds. The result 2 tells this apart from reaching an END.
TEST_F(PicaShaderFlow, BreakcAtTheTopEndsTheProgram) {
    set_descriptor(0, desc(0xF));
    u.cx = 1;
    load(0, {kIncR1, flow(kBreakc, 0, 0, cond(2, 0, 0)), kIncR1, flow(kBreakc, 0, 0, cond(2, 1, 0)), kIncR1,
             flow(kEnd)});
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(u.tmp[1][0], 2);
}

// Regions beyond the limit hold real code too, so an interpreter that nested deeper would push r1
// above 9. The call from region 8 is refused and stops the whole program, which is why no region
// gets as far as its r4 add.
TEST_F(PicaShaderFlow, NestingStopsAtDepthNine) {
    set_descriptor(0, desc(0xF));
    // Region k at 16k: r1++, CALL region k + 1, r4++, END.
    for (uint32_t k = 0; k <= 10; k++)
        load(16 * k, {kIncR1, flow(kCall, 16 * (k + 1), 4), kIncR4, flow(kEnd)});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(u.tmp[1][0], 9); // depths 0-8 ran
    EXPECT_EQ(u.tmp[4][0], 0); // the refused body ends the program
}

// A called body is bounded by its word range, here [10, 13). Jumping to 20 leaves that range, so
// the call returns to word 1 without running word 20, and r5 stays 0.
TEST_F(PicaShaderFlow, AJumpPastTheBodysEndEndsTheBody) {
    set_descriptor(0, desc(0xF));
    // cx = 0 matches "x wanted 0": always taken.
    load(0, {flow(kCall, 10, 3), kIncR4, flow(kEnd)});
    load(10, {flow(kJmpc, 20, 0, cond(2, 0, 0)), kIncR1});
    load(20, {kIncR5, flow(kEnd)});
    run();
    EXPECT_EQ(u.tmp[1][0], 0);
    EXPECT_EQ(u.tmp[4][0], 1);
    EXPECT_EQ(u.tmp[5][0], 0);
    // At the top level a jump goes anywhere below 4096.
    std::memset(&u, 0, sizeof u);
    // Words 20 and 21 are still loaded from the first half. The same target now runs, because no
    // body bounds the top level: r5 becomes 1 and the add at word 1 is jumped over.
    load(0, {flow(kJmpu, 20, 1, 0), kIncR1, flow(kEnd)});
    run();
    EXPECT_EQ(u.tmp[1][0], 0);
    EXPECT_EQ(u.tmp[5][0], 1);
}

// Two adds fill the last two program words with no END behind them. Both run, then execution stops
// instead of wrapping to word 0, and the result is 0.
TEST_F(PicaShaderFlow, TheProgramEndsPastWord4095) {
    set_descriptor(0, desc(0xF));
    load(4094, {kIncR1, kIncR1});
    EXPECT_EQ(run(4094), 0);
    EXPECT_EQ(u.tmp[1][0], 2);
}

// This goes through pica_sw_vs_program, which takes its entry from register 0x2BA instead of an
// argument. Hitting the bound still returns true.
TEST_F(PicaShaderFlow, AnEndlessJumpLoopStopsAtTheBoundWithOneLine) {
    set_descriptor(0, desc(0xF));
    g_pica.regs[0x2BA] = 0x5;
    // JMPU b0 (clear) differs from num bit 0 (1): always taken, back to 5.
    load(5, {kIncR1, flow(kJmpu, 5, 1, 0)});
    std::string err = kdtest::stderr_of([&] {
        EXPECT_TRUE(pica_sw_vs_program(u));
        EXPECT_EQ(u.tmp[1][0], 32768); // half of the 65536 words were the add
        // The second run hits the same bound from a clean unit. The captured text must still be a
        // single line, so the message is not repeated.
        std::memset(&u, 0, sizeof u);
        pica_sw_vs_program(u);
    });
    EXPECT_EQ(err, "sw: a vertex program ran 65536 instructions without ending (entry 005): stopped there\n");
}

// Shading whole vertices: attributes in through the permutation, outputs
// mapped onto the vertex record.
struct PicaShadeVertex : PicaShader {
    // Vertex 0 passes through four moves, so each output can be traced to one attribute. Attribute
    // 0 becomes the position, 1 the colour and 2 texture coordinate 0. Each test then changes just
    // the registers it is about.
    void SetUp() override {
        PicaShader::SetUp();
        g_pica.immediate_drawing = 1;
        g_pica.regs[0x242] = 2; // three attributes
        // One nibble per attribute, lowest first: nibble 0 is 2, so attribute 0 goes to v2. The
        // order is reversed here so that ignoring the permutation would swap position and texture.
        g_pica.regs[0x2BB] = 0x012; // attribute 0 to v2, 1 to v1, 2 to v0
        const float attrs[3][4] = {{1, 2, 3, 4}, {-0.5f, 3.0f, 0.25f, 0.75f}, {7, 8, 9, 10}};
        std::memcpy(g_pica.immediate[0], attrs, sizeof attrs);
        set_descriptor(0, desc(0xF));
        // o0 = v2, o1 = v1, o2 = (1, 2, 3, 4) unmapped, o3 = v0.
        load(0x100, {op2(kMov, o(0), v(2), 0, 0), op2(kMov, o(1), v(1), 0, 0), op2(kMov, o(2), v(2), 0, 0),
                     op2(kMov, o(3), v(0), 0, 0), flow(kEnd)});
        g_pica.regs[0x2BA] = 0x100;
        // Map words are handed out to the enabled outputs in order, not by output number. o2 is
        // off, so o3 takes the third word, 0x052, and not the fourth.
        g_pica.regs[0x2BD] = 0xB; // o0, o1, o3
        g_pica.regs[0x04F] = 3;
        g_pica.regs[0x050] = 0x03020100; // position
        g_pica.regs[0x051] = 0x0B0A0908; // colour
        // Bytes run from x in the lowest to w in the highest, and 0x1F drops the component. From
        // o3 = (7, 8, 9, 10) this takes u = 7, v = 8 and w = 10, and discards the 9.
        g_pica.regs[0x052] = 0x101F0D0C; // texture 0 u, v, nothing, its w
        for (uint32_t reg = 0x053; reg <= 0x056; reg++)
            g_pica.regs[reg] = 0x1F1F1F1F;
    }
};

TEST_F(PicaShadeVertex, OutputsTakeTheMapWordsInMaskOrder) {
    SwVertex out;
    pica_sw_shade_vertex(&out, 0);
    // The colour comes from (-0.5, 3, 0.25, 0.75): the sign is dropped and the result capped at 1,
    // giving 0.5 and 1. The position is passed through unchanged.
    const float pos[4] = {1, 2, 3, 4}, colour[4] = {0.5f, 1.0f, 0.25f, 0.75f};
    EXPECT_EQ(0, std::memcmp(out.position, pos, sizeof pos));
    EXPECT_EQ(0, std::memcmp(out.colour, colour, sizeof colour));
    EXPECT_EQ(out.tex0[0], 7);
    EXPECT_EQ(out.tex0[1], 8);
    EXPECT_EQ(out.tex0_w, 10);
    EXPECT_EQ(out.tex1[0], 0);
    EXPECT_EQ(out.quaternion[0], 0);
}

// A count of 1 maps o0 and ignores the words for o1 and o3, though the output mask still enables
// them. Colour then keeps its default (0, 0, 0, 1), texture 0 stays 0, and the dropped position w
// is 1, not the 4 that the shader wrote.
TEST_F(PicaShadeVertex, TheMappedCountStopsTheWalkAndDefaultsStand) {
    g_pica.regs[0x04F] = 1;
    g_pica.regs[0x050] = 0x1F020100; // position w not supplied
    SwVertex out;
    pica_sw_shade_vertex(&out, 0);
    const float pos[4] = {1, 2, 3, 1}, colour[4] = {0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(out.position, pos, sizeof pos));
    EXPECT_EQ(0, std::memcmp(out.colour, colour, sizeof colour));
    EXPECT_EQ(out.tex0[0], 0);
}

TEST_F(PicaShadeVertex, AnEntryPointOf0x1000OrMoreRunsNothing) {
    // The low twelve bits of 0x1000 and 0x7FFF1000 are zero, so masking the entry into program
    // range would start at word 0 instead of refusing to run.
    for (uint32_t entry : {0x1000u, 0xFFFFu, 0x7FFF1000u}) {
        g_pica.regs[0x2BA] = entry;
        SwVertex out;
        // A nonzero fill shows that the defaults are really written to the vertex even though no
        // shader ran.
        std::memset(&out, 0x55, sizeof out);
        pica_sw_shade_vertex(&out, 0);
        const float want[8] = {0, 0, 0, 1, 0, 0, 0, 1};
        EXPECT_EQ(0, std::memcmp(out.position, want, sizeof want)) << std::hex << entry;
    }
}

// Without the switch a NaN position is silent and does not use up a report: two are still printed
// once the switch is on, from three more vertices.
TEST_F(PicaShadeVertex, ANanPositionIsReportedTwiceAtMostWithTheSwitch) {
    const float nan_attr[4] = {kNan, 0, 0, 1};
    // Replaces attribute 0 of vertex 0, which the permutation sends to v2 and the program copies
    // to the position output.
    std::memcpy(g_pica.immediate[0][0], nan_attr, sizeof nan_attr);
    SwVertex out;
    EXPECT_EQ(kdtest::stderr_of([&] { pica_sw_shade_vertex(&out, 0); }), "");
    env_switch_test_override("TRV_SW_SAMPLE", "1");
    std::string err = kdtest::stderr_of([&] {
        for (int i = 0; i < 3; i++)
            pica_sw_shade_vertex(&out, 0);
    });
    const std::string first = "sw: NaN vertex idx=0 entry=100 nattr=1 perm=00000012:00000000 fmt=00000000:00000000 "
                              "base=00000000\n    v0=(7 8 9 10) r0=(0 0 0 0)\n";
    // An assertion and not an expectation, because the halves compared below mean nothing for an
    // odd length. Two identical reports split into equal halves; a single one or a third would
    // not.
    ASSERT_EQ(err.size() % 2, 0u);
    EXPECT_EQ(err.substr(0, first.size()), first);
    EXPECT_EQ(err.substr(0, err.size() / 2), err.substr(err.size() / 2));
    EXPECT_NE(err.find("    loader2 off=00000000 comps=00000000 hi=00000000\n    uniform mode reg 0x2C0=00000000\n"),
              std::string::npos);
    // The report also dumps constants: these are the values that the base fixture stored in c1.
    EXPECT_NE(err.find("    c1=(10 20 30 40)\n"), std::string::npos);
}

} // namespace
