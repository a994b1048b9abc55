// The interpreter's VFP instructions, case by case: the edge cases of
// compares, conversions, transfers and block loads; the departures from the
// architecture (host NaNs, no cumulative flags, vector length ignored); and
// random words of the coprocessor 10 and 11 space, which must run or refuse
// with nothing changed. Words come from arm-linux-gnueabihf-as.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel/guest_memory.h"
#include "native/fp_mode.h"
#include "native/interp/interp.h"
#include "native/interp_oracle.h"

namespace {

// SetUp clears 0x100 bytes at each address once per test, not once per row. Words of an earlier
// row can remain after a shorter one, which does no harm because a row steps only through its own
// words.
constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kData = 0x00300000;

using kdtest::guest_peek32;
using kdtest::guest_poke32;

// Results are compared as raw bits, because a NaN is unequal to itself and -0.0f equals 0.0f, so a
// float comparison would miss both.
uint32_t sb(const GuestContext &c, int i) { return std::bit_cast<uint32_t>(c.s[i]); }
void set_sb(GuestContext &c, int i, uint32_t v) { c.s[i] = std::bit_cast<float>(v); }
// Register d(i) overlays s(2i) with its low word and s(2i + 1) with its high word. For d1 = 1.0,
// s2 becomes 0 and s3 becomes 0x3FF00000.
void set_d(GuestContext &c, int i, double v) {
    uint64_t b = std::bit_cast<uint64_t>(v);
    set_sb(c, 2 * i, static_cast<uint32_t>(b));
    set_sb(c, 2 * i + 1, static_cast<uint32_t>(b >> 32));
}

// One step with MXCSR set from the context's FPSCR, as the run loop does.
int fp_step(GuestContext &c) {
    uint32_t host = _mm_getcsr();
    // Done anew for each step, so an FMXR to FPSCR in one word governs the rounding of the next.
    // The FMXR then FDIVS row depends on this.
    _mm_setcsr(guest_mxcsr(host, c.fpscr));
    int rc = interp_step(&c);
    // Put back right after the step, so the float arithmetic of the setups, the checks and gtest
    // runs in the host's own mode.
    _mm_setcsr(host);
    return rc;
}

// There is no return code here, since each word of a row must answer 0. Setup may be null, but
// check is called without a test and must be set.
struct Row {
    const char *name;
    std::vector<uint32_t> words; // run one step each
    std::function<void(GuestContext &)> setup;
    std::function<void(const GuestContext &)> check;
};

class InterpVfp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kdtest::guest_ready());
        std::memset(guest_base + kCode, 0, 0x100);
        std::memset(guest_base + kData, 0, 0x100);
    }
    // Gives each row a fresh context and steps through its words. The ASSERT returns from run
    // alone: the remaining rows are skipped, yet the caller goes on after the call, which
    // Transfers needs to put memory back.
    void run(const std::vector<Row> &rows) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            GuestContext c;
            kdtest::context_at(&c, kCode);
            c.fpscr = 0; // to nearest, no flush
            for (size_t i = 0; i < row.words.size(); i++)
                guest_poke32(kCode + 4 * static_cast<uint32_t>(i), row.words[i]);
            // Runs after the default FPSCR and the words are in place, so a row can choose its own
            // mode or put a literal behind its code, as the FLDD row does at kCode + 16.
            if (row.setup)
                row.setup(c);
            for (size_t i = 0; i < row.words.size(); i++)
                ASSERT_EQ(fp_step(c), 0) << "step " << i;
            row.check(c);
        }
    }
};

// In these words the digit A in bits 11 to 8 selects single precision and B double. A single
// register number is split, with its lowest bit apart from the other four: in 0xA60 the field is 0
// and bit 5 is set, which names s1.
constexpr uint32_t kFcmps = 0xEEB40A60;   // fcmps s0, s1
constexpr uint32_t kFmstat = 0xEEF1FA10;  // fmstat
// Differs from kFtosis only in bit 7, which asks for rounding toward zero whatever the FPSCR says.
constexpr uint32_t kFtosizs = 0xEEBD0AE0; // ftosizs s0, s1
constexpr uint32_t kFtosis = 0xEEBD0A60;  // ftosis s0, s1
// Differs from kFtosis in bit 16, which tells signed from unsigned.
constexpr uint32_t kFtouis = 0xEEBC0A60;  // ftouis s0, s1
constexpr uint32_t kFtosid = 0xEEBD0B41;  // ftosid s0, d1
constexpr uint32_t kFadds = 0xEE300A81;   // fadds s0, s1, s2
constexpr uint32_t kFmacs = 0xEE000A81;   // fmacs s0, s1, s2
constexpr uint32_t kFdivs = 0xEE800A81;   // fdivs s0, s1, s2
constexpr uint32_t kFmxrFpscr = 0xEEE10A10; // fmxr fpscr, r0

// Sets s1, the source of the single-precision conversions above.
void s_operand(GuestContext &c, float v) { c.s[1] = v; }
// Replaces the rounding field, FPSCR bits 23 and 22: 0 to nearest, 1 toward plus infinity, 2
// toward minus infinity, 3 toward zero. A mode above 3 would spill into bit 24, the flush bit.
void rm(GuestContext &c, uint32_t mode) { c.fpscr = (c.fpscr & ~0x00C00000u) | mode << 22; }

TEST_F(InterpVfp, ComparesAndConversions) {
    const float nan = std::bit_cast<float>(0x7FC00000u);
    std::vector<Row> rows = {
        {"FCMP with a NaN gives 0011, FMSTAT then NZCV 0011", {kFcmps, kFmstat},
         [&](GuestContext &c) {
             c.s[0] = 1.0f;
             c.s[1] = nan;
             // N and Z start at 1 so that FMSTAT has to clear them. FCMP writes only the FPSCR
             // flags, and it takes the second word to bring them into the context's own.
             c.n = 1;
             c.z = 1;
         },
         [](const GuestContext &c) {
             EXPECT_EQ(c.fpscr >> 28, 0x3u);
             EXPECT_EQ(c.n << 3 | c.z << 2 | c.c << 1 | c.v, 0x3u);
         }},
        {"FCMP equal 0110", {kFcmps}, [](GuestContext &c) { c.s[0] = c.s[1] = -0.0f; },
         [](const GuestContext &c) { EXPECT_EQ(c.fpscr >> 28, 0x6u); }},
        {"FCMP less 1000", {kFcmps}, [](GuestContext &c) { c.s[0] = -1.0f; c.s[1] = 0.5f; },
         [](const GuestContext &c) { EXPECT_EQ(c.fpscr >> 28, 0x8u); }},
        {"FCMP greater 0010, the low bits kept", {kFcmps},
         [](GuestContext &c) {
             c.s[0] = 3.0f;
             c.s[1] = 2.0f;
             // Starts with the old flags 0101 and rounding mode 3. The compare must replace the
             // top four bits with 0010 and keep the mode, hence 0x20C00000.
             c.fpscr = 0x50C00000;
         },
         [](const GuestContext &c) { EXPECT_EQ(c.fpscr, 0x20C00000u); }},
        {"FCMPZ against +0", {0xEEB50A40}, [](GuestContext &c) { c.s[0] = -1e-30f; },
         [](const GuestContext &c) { EXPECT_EQ(c.fpscr >> 28, 0x8u); }},
        {"FCMPD", {0xEEB40B41}, [](GuestContext &c) { set_d(c, 0, 1.0); set_d(c, 1, 1.0 + 1e-15); },
         [](const GuestContext &c) { EXPECT_EQ(c.fpscr >> 28, 0x8u); }},
        {"FTOSIZ(-2.5) = -2", {kFtosizs}, [](GuestContext &c) { s_operand(c, -2.5f); rm(c, 2); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), static_cast<uint32_t>(-2)); }},
        {"FTOSI(-2.5) to nearest = -2", {kFtosis}, [](GuestContext &c) { s_operand(c, -2.5f); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), static_cast<uint32_t>(-2)); }},
        {"FTOSI(-3.5) to nearest = -4", {kFtosis}, [](GuestContext &c) { s_operand(c, -3.5f); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), static_cast<uint32_t>(-4)); }},
        {"FTOSI(-2.5) toward minus infinity = -3", {kFtosis},
         [](GuestContext &c) { s_operand(c, -2.5f); rm(c, 2); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), static_cast<uint32_t>(-3)); }},
        {"FTOSI(2.25) toward plus infinity = 3", {kFtosis},
         [](GuestContext &c) { s_operand(c, 2.25f); rm(c, 1); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 3u); }},
        {"FTOUI(-1.0) = 0", {kFtouis}, [](GuestContext &c) { s_operand(c, -1.0f); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0u); }},
        {"FTOUI(5e9) = 4294967295", {kFtouis}, [](GuestContext &c) { s_operand(c, 5e9f); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0xFFFFFFFFu); }},
        {"FTOSI(3e9) = 2147483647", {kFtosis}, [](GuestContext &c) { s_operand(c, 3e9f); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0x7FFFFFFFu); }},
        {"FTOSI(+inf) = 2147483647", {kFtosis},
         [](GuestContext &c) { s_operand(c, std::bit_cast<float>(0x7F800000u)); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0x7FFFFFFFu); }},
        {"FTOSI(-inf) = -2147483648", {kFtosis},
         [](GuestContext &c) { s_operand(c, std::bit_cast<float>(0xFF800000u)); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0x80000000u); }},
        {"FTOSI of a NaN = 0", {kFtosis}, [&](GuestContext &c) { s_operand(c, nan); set_sb(c, 0, 5); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0u); }},
        {"FTOSID(-2147483648.9) toward zero stays in range", {kFtosid},
         [](GuestContext &c) { set_d(c, 1, -2147483648.9); rm(c, 3); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0x80000000u); }},
        {"FTOSI of a denormal with flush, toward plus infinity, is 0", {kFtosis},
         [](GuestContext &c) {
             set_sb(c, 1, 0x00000001);
             // Bit 24 turns flush on and bit 22 selects rounding toward plus infinity. The operand
             // becomes zero before it is rounded, so there is nothing left to round up.
             c.fpscr = 1u << 24 | 1u << 22;
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0u); }},
        {"FTOSI of a denormal without flush, toward plus infinity, is 1", {kFtosis},
         [](GuestContext &c) {
             // The smallest denormal, 2^-149. It is above zero, so rounding toward plus infinity
             // gives 1, where the other three modes would give 0.
             set_sb(c, 1, 0x00000001);
             c.fpscr = 1u << 22;
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 1u); }},
        {"FSITO rounds by the mode", {0xEEB80AE0}, // fsitos s0, s1
         [](GuestContext &c) {
             // A float has 24 significant bits, so 16777217 falls between 16777216 and 16777218.
             // To nearest would pick the even 16777216; toward plus infinity must give 16777218.
             set_sb(c, 1, 0x01000001); // 2^24 + 1
             rm(c, 1);
         },
         [](const GuestContext &c) { EXPECT_EQ(c.s[0], 16777218.0f); }},
        {"FUITOD is exact", {0xEEB81B60}, // fuitod d1, s1
         [](GuestContext &c) { set_sb(c, 1, 0xFFFFFFFF); },
         [](const GuestContext &c) {
             // d1 is put together from s3 and s2, high word first. The source is all ones, which a
             // signed conversion would turn into -1.0.
             uint64_t b = uint64_t{sb(c, 3)} << 32 | sb(c, 2);
             EXPECT_EQ(std::bit_cast<double>(b), 4294967295.0);
         }},
        {"FCVTSD rounds by the mode", {0xEEF70BC1}, // fcvtsd s1, d1
         [](GuestContext &c) {
             // Next to 1 the floats are 2^-23 apart, about 1.2e-7, so 1 + 1e-12 would round to 1.0
             // in the nearest mode. Toward plus infinity it becomes the next float, 0x3F800001.
             set_d(c, 1, 1.0 + 1e-12);
             rm(c, 1);
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 1), 0x3F800001u); }},
    };
    run(rows);
}

TEST_F(InterpVfp, ArithmeticRoundsLikeTheGuestUnit) {
    const uint32_t one_and = 0x3F800800; // 1 + 2^-12
    std::vector<Row> rows = {
        {"FMAC rounds the product, then the sum", {kFmacs},
         [&](GuestContext &c) {
             // The exact square is 1 + 2^-11 + 2^-24. The last term is half a step, a tie that
             // goes to the even 1 + 2^-11, so adding s0 leaves exactly 0. A fused multiply-add
             // would keep the 2^-24.
             set_sb(c, 1, one_and);
             set_sb(c, 2, one_and);
             set_sb(c, 0, 0xBF801000); // -(1 + 2^-11): the rounded product
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0u); }}, // fused: 2^-24
        {"FNMSC: -d - n x m", {0xEE100AC1}, // fnmscs s0, s1, s2
         [](GuestContext &c) {
             // With 1, 2 and 3 the four multiply-accumulate forms give 7, -5, 5 and -7, so a
             // mix-up of signs can't pass unnoticed.
             c.s[0] = 1.0f;
             c.s[1] = 2.0f;
             c.s[2] = 3.0f;
         },
         [](const GuestContext &c) { EXPECT_EQ(c.s[0], -7.0f); }},
        {"FNMUL flips the sign of the rounded product", {0xEE200AC1},
         [](GuestContext &c) {
             // The float nearest to 1/3 is a little too large, and three times it is 1 + 2^-25.
             // Rounded toward plus infinity that is 0x3F800001, and the sign comes after. Negating
             // first would round -(1 + 2^-25) up to -1.0.
             c.s[1] = 1.0f / 3.0f;
             c.s[2] = 3.0f;
             rm(c, 1); // toward plus infinity
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0xBF800001u); }},
        {"FDIVS 1/3 toward zero", {kFdivs},
         [](GuestContext &c) {
             c.s[1] = 1.0f;
             c.s[2] = 3.0f;
             // Toward zero cuts the quotient to 0x3EAAAAAA. To nearest would give 0x3EAAAAAB, as
             // the next row shows.
             rm(c, 3);
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0x3EAAAAAAu); }},
        {"FMXR to nearest, then FDIVS 1/3", {kFmxrFpscr, kFdivs},
         [](GuestContext &c) {
             c.s[1] = 1.0f;
             c.s[2] = 3.0f;
             // The row starts toward zero and FMXR then writes r0 = 0, to nearest. A stale mode in
             // the division would give 0x3EAAAAAA.
             rm(c, 3);
             c.r[0] = 0;
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0x3EAAAAABu); }},
        {"with flush a denormal operand counts as zero", {kFadds},
         [](GuestContext &c) {
             set_sb(c, 1, 0x00000005);
             // Minus zero adds nothing, so the sum shows only what became of the denormal. The
             // check masks the sign bit, because either zero will do.
             set_sb(c, 2, 0x80000000);
             c.fpscr = 1u << 24;
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0) & 0x7FFFFFFF, 0u); }},
        {"without flush a denormal operand counts", {kFadds},
         [](GuestContext &c) {
             // The value is 5 x 2^-149. Without flush, adding minus zero returns it bit for bit.
             set_sb(c, 1, 0x00000005);
             set_sb(c, 2, 0x80000000);
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 5u); }},
        {"FCPY, FABS and FNEG are bit operations on NaNs", {0xEEB00A60, 0xEEB00AE0, 0xEEB10A60},
         // fcpys s0, s1; fabss s0, s1; fnegs s0, s1: the last one wins
         [](GuestContext &c) { set_sb(c, 1, 0x7F800001); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0xFF800001u); }},
        {"FABS clears the sign of a NaN", {0xEEB00AE0},
         [](GuestContext &c) { set_sb(c, 1, 0xFFC00123); },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0x7FC00123u); }},
        {"FSQRT of a negative gives a NaN", {0xEEB10AE0}, [](GuestContext &c) { c.s[1] = -4.0f; },
         [](const GuestContext &c) { EXPECT_TRUE(std::isnan(c.s[0])); }},
    };
    run(rows);
}

// Where the interpreter departs from the architecture, on purpose.
TEST_F(InterpVfp, Departures) {
    std::vector<Row> rows = {
        {"the NaN of 0 x inf is the host's, default-NaN bit or not", {0xEE200A81}, // fmuls s0, s1, s2
         [](GuestContext &c) {
             c.s[1] = 0.0f;
             set_sb(c, 2, 0x7F800000);
             // Bit 25 is the default-NaN bit. The architecture's default NaN is 0x7FC00000, while
             // x86 SSE produces 0xFFC00000 with the sign set, and that is the result expected
             // here.
             c.fpscr = 1u << 25;
         },
         [](const GuestContext &c) { EXPECT_EQ(sb(c, 0), 0xFFC00000u); }},
        {"no cumulative flag after a division by zero or an inexact result", {kFdivs, kFdivs},
         [](GuestContext &c) { c.s[1] = 1.0f; c.s[2] = 0.0f; c.fpscr = 0x9F00; },
         [](const GuestContext &c) { EXPECT_EQ(c.fpscr, 0x9F00u); }},
        {"vector length is ignored: only s8 changes", {0xEE344A08}, // fadds s8, s8, s16
         [](GuestContext &c) {
             // The field holds the length minus 1, so 3 stands for 4. A unit that obeyed it would
             // also add into s9, s10 and s11, which must still be 1.0 afterwards.
             c.fpscr = 3u << 16; // LEN 4
             for (int i = 8; i < 24; i++)
                 c.s[i] = 1.0f;
         },
         [](const GuestContext &c) {
             EXPECT_EQ(c.s[8], 2.0f);
             for (int i = 9; i < 12; i++)
                 EXPECT_EQ(c.s[i], 1.0f) << i;
         }},
    };
    run(rows);
}

TEST_F(InterpVfp, Transfers) {
    std::vector<Row> rows = {
        {"FMRX of FPEXC", {0xEEF80A10}, nullptr,
         [](const GuestContext &c) { EXPECT_EQ(c.r[0], 0x40000000u); }},
        {"FMRX of FPSID", {0xEEF00A10}, [](GuestContext &c) { c.r[0] = 7; },
         [](const GuestContext &c) { EXPECT_EQ(c.r[0], 0u); }},
        {"FMXR of FPEXC is ignored, FMXR of FPSCR stores it", {0xEEE80A10, kFmxrFpscr, 0xEEF11A10},
         [](GuestContext &c) { c.r[0] = 0x12C00000; },
         [](const GuestContext &c) {
             EXPECT_EQ(c.fpscr, 0x12C00000u);
             // The third word reads FPSCR back into r1, so the value is checked in the context and
             // through the guest's own read.
             EXPECT_EQ(c.r[1], 0x12C00000u);
         }},
        {"FMSR, FMDRR and FMRDH", {0xEE011A90, 0xEC432B11, 0xEE310B10},
         [](GuestContext &c) {
             // FMSR puts r1 into s3, then FMDRR fills d1 with r2 as the low word s2 and r3 as the
             // high word s3. FMRDH reads the high word into r0, so 0x33 must come back.
             c.r[1] = 0x11;
             c.r[2] = 0x22;
             c.r[3] = 0x33;
         },
         [](const GuestContext &c) {
             EXPECT_EQ(sb(c, 3), 0x33u); // FMDRR overwrote FMSR's s3
             EXPECT_EQ(sb(c, 2), 0x22u);
             EXPECT_EQ(c.r[0], 0x33u);
         }},
        {"FMRRS of s30, s31", {0xEC510A1F},
         [](GuestContext &c) { set_sb(c, 30, 0xA); set_sb(c, 31, 0xB); },
         [](const GuestContext &c) {
             EXPECT_EQ(c.r[0], 0xAu);
             EXPECT_EQ(c.r[1], 0xBu);
         }},
        {"FLDMD with offset 5 loads 4 words and writes the base back by 20", {0xECB00B05},
         [](GuestContext &c) {
             c.r[0] = kData;
             for (uint32_t i = 0; i < 5; i++)
                 guest_poke32(kData + 4 * i, 0x100 + i);
             // A marker in the register after the last one loaded. The odd count 5 covers two
             // doubles, or 4 words, but still moves the base by 5 x 4 = 20; the fifth word, 0x104,
             // must not reach s4.
             set_sb(c, 4, 0xEE);
         },
         [](const GuestContext &c) {
             EXPECT_EQ(c.r[0], kData + 20);
             for (int i = 0; i < 4; i++)
                 EXPECT_EQ(sb(c, i), 0x100u + i);
             EXPECT_EQ(sb(c, 4), 0xEEu);
         }},
        {"FLDMDBS r0!, {s2-s4}", {0xED301A03},
         [](GuestContext &c) {
             // Three words are taken below the base, so the transfer starts at kData + 16 - 12 =
             // kData + 4. That skips the word 0x200, and the start address is also what is written
             // back.
             c.r[0] = kData + 16;
             for (uint32_t i = 0; i < 4; i++)
                 guest_poke32(kData + 4 * i, 0x200 + i);
         },
         [](const GuestContext &c) {
             EXPECT_EQ(c.r[0], kData + 4);
             EXPECT_EQ(sb(c, 2), 0x201u);
             EXPECT_EQ(sb(c, 4), 0x203u);
         }},
        {"FSTS with a negative offset", {0xED411A01},
         [](GuestContext &c) { c.r[1] = kData + 8; set_sb(c, 3, 0xABCD); },
         [](const GuestContext &) { EXPECT_EQ(guest_peek32(kData + 4), 0xABCDu); }},
        {"FLDD from pc + 8 + 8, low word first", {0xED9F2B02},
         [](GuestContext &) {
             // In ARM state the pc reads as the instruction's address + 8, so with the offset 8
             // the double lies at kCode + 16. Its low word goes to s4, its high word to s5.
             guest_poke32(kCode + 16, 0x01234567);
             guest_poke32(kCode + 20, 0x89ABCDEF);
         },
         [](const GuestContext &c) {
             EXPECT_EQ(sb(c, 4), 0x01234567u);
             EXPECT_EQ(sb(c, 5), 0x89ABCDEFu);
         }},
        {"FSTMIAS wraps past 2^32", {0xEC800A03}, // fstmias r0, {s0-s2}
         [](GuestContext &c) {
             // The three addresses are 0xFFFFFFF8, 0xFFFFFFFC and, after the wrap, 0, so the row
             // writes to both ends of the guest's address space.
             c.r[0] = 0xFFFFFFF8;
             set_sb(c, 0, 0xA0);
             set_sb(c, 1, 0xA1);
             set_sb(c, 2, 0xA2);
         },
         [](const GuestContext &) {
             EXPECT_EQ(guest_peek32(0xFFFFFFF8), 0xA0u);
             EXPECT_EQ(guest_peek32(0xFFFFFFFC), 0xA1u);
             EXPECT_EQ(guest_peek32(0), 0xA2u);
         }},
    };
    // Keeps the 12 bytes that the wrapping FSTMIAS overwrites. SetUp clears only the areas at
    // kCode and kData, so without the copies the stores would stay behind for later tests.
    std::vector<uint8_t> low(4), high(8);
    std::memcpy(low.data(), guest_base, 4);
    std::memcpy(high.data(), guest_base + 0xFFFFFFF8u, 8);
    run(rows);
    std::memcpy(guest_base, low.data(), 4);
    std::memcpy(guest_base + 0xFFFFFFF8u, high.data(), 8);
}

// FMSTAT is the FPSCR read with r15 in the destination field. It must copy the flags 1010 and let
// r15 advance by 4, not load the FPSCR into it.
TEST_F(InterpVfp, FmstatIntoR15OnlyTakesTheFlags) {
    GuestContext c;
    kdtest::context_at(&c, kCode);
    c.fpscr = 0xA0000000;
    guest_poke32(kCode, kFmstat);
    ASSERT_EQ(interp_step(&c), 0);
    EXPECT_EQ(c.n << 3 | c.z << 2 | c.c << 1 | c.v, 0xAu);
    EXPECT_EQ(c.r[15], kCode + 4);
}

// Random words of the coprocessor 10 and 11 space, conditions included:
// they run or refuse, and a refusal changes nothing.
TEST_F(InterpVfp, RandomCoprocessorWordsRunOrRefuseCleanly) {
    // The base registers start in the middle of the span, since load and store offsets go both
    // ways, up to 255 words or 1,020 bytes.
    constexpr uint32_t kScratch = 0x00400000, kSpan = 0x4000;
    kdtest::Rng rng(1011);
    std::vector<uint8_t> snapshot(kSpan);
    uint64_t ran = 0, refused = 0;
    for (int i = 0; i < 200000; i++) {
        uint32_t top = 0xC + rng.below(3); // 1100, 1101, 1110
        // The mask clears bits 27 to 24 and 11 to 8, which then take the instruction class and the
        // coprocessor, 10 or 11. The other bits stay random, condition included.
        uint32_t w = (rng.u32() & 0xF0FFF0FF) | top << 24 | (10 + rng.below(2)) << 8;
        if ((w >> 28) == 0xF)
            w &= 0xEFFFFFFF;
        GuestContext c;
        kdtest::context_at(&c, kCode);
        for (int r = 0; r < 15; r++)
            c.r[r] = kScratch + kSpan / 2 + (rng.u32() & 0x3FC);
        // Random bits, not random values, so that NaNs, infinities and denormals turn up too.
        for (int s = 0; s < 32; s++)
            set_sb(c, s, rng.u32());
        // Keeps the flags, default-NaN, flush and the rounding mode random. The vector length and
        // stride and the trap enable bits stay 0.
        c.fpscr = rng.u32() & 0xF3C00000;
        c.z = rng.below(2);
        guest_poke32(kCode, w);
        std::memcpy(snapshot.data(), guest_base + kScratch, kSpan);
        GuestContext before = c;
        int rc = fp_step(c);
        // These words hold no svc, so an answer of 1 would be wrong here, unlike in the Thumb
        // sweep.
        ASSERT_EQ(rc <= 0, true) << std::hex << w;
        if (rc < 0) {
            refused++;
            ASSERT_EQ(std::memcmp(&before, &c, sizeof c), 0) << std::hex << w;
            ASSERT_EQ(std::memcmp(snapshot.data(), guest_base + kScratch, kSpan), 0) << std::hex << w;
        } else {
            ran++;
        }
    }
    // Both outcomes must have come up, or the loop would have shown nothing about one of them.
    EXPECT_GT(ran, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace
