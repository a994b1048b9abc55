// The interpreter in Thumb state, case by case: the edge cases of branches,
// interworking, svc and the block transfers, what it refuses, and every one
// of the 65,536 halfwords in a few contexts, which must run or refuse with
// nothing changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kernel/guest_memory.h"
#include "native/interp/interp.h"
#include "native/interp/memwatch.h"
#include "native/interp_oracle.h"

namespace {

// Both are guest addresses, used as offsets from guest_base. Only 0x100 bytes from each are
// cleared before a case, so a row's code and data must stay inside them or they leak into the next
// row. The PUSH row, for one, puts sp at kData + 0x80.
constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kData = 0x00300000;

using kdtest::guest_peek32;
using kdtest::guest_poke32;
using kdtest::guest_poke16;

class InterpThumb : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and makes gtest skip the test body, so guest_base is not
        // used unless the guest memory is ready.
        ASSERT_TRUE(kdtest::guest_ready());
        std::memset(guest_base + kCode, 0, 0x100);
        std::memset(guest_base + kData, 0, 0x100);
        kdtest::context_at(&c, kCode);
        // The state lives in its own field, not in bit 0 of r15. r15 stays even in Thumb, which is
        // why the checks below compare it with even addresses.
        c.thumb = 1;
    }
    GuestContext c;
};

// One case: the halfwords, the changes to the starting context, and what must hold after a single
// step.
struct Row {
    const char *name;
    std::vector<uint16_t> code; // at kCode; one step
    std::function<void(GuestContext &)> setup;
    // 0 for an instruction that ran, 1 for svc, negative for a refusal. run_rows compares it
    // exactly, while RefusalsChangeNothing has its own loop and asks only for a negative answer.
    int rc;
    // `before` is copied after setup has run, so it holds the row's own starting values and can be
    // compared whole with `after`.
    std::function<void(const GuestContext &before, const GuestContext &after)> check;
};

// Runs each row on its own copy of `base` and on cleared memory, so the rows don't depend on their
// order.
void run_rows(GuestContext &base, const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        GuestContext c = base;
        std::memset(guest_base + kCode, 0, 0x100);
        std::memset(guest_base + kData, 0, 0x100);
        for (size_t i = 0; i < row.code.size(); i++)
            guest_poke16(kCode + 2 * static_cast<uint32_t>(i), row.code[i]);
        // Setup comes after the clearing and the code, so it may place data next to the code and
        // move r15. The LDR literal row needs both: its word at kCode + 4 would be wiped if the
        // memory were cleared later.
        if (row.setup)
            row.setup(c);
        GuestContext before = c;
        EXPECT_EQ(interp_step(&c), row.rc);
        if (row.rc < 0) {
            EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << "a refusal changed the context";
            EXPECT_EQ(c.r[15], kCode);
        }
        if (row.check)
            row.check(before, c);
    }
}

TEST_F(InterpThumb, EdgeCases) {
    std::vector<Row> rows = {
        {"a failed conditional branch only advances r15 by 2", {0xD0FE}, // beq .
         [](GuestContext &x) { x.z = 0; }, 0,
         [](const GuestContext &b, const GuestContext &a) {
             // The offset field 0xFE is -2 halfwords, or -4 bytes, which cancels the pc's + 4: a
             // taken branch would land on kCode itself and can't be mistaken for kCode + 2.
             // Comparing the whole context shows that nothing but r15 moved.
             GuestContext want = b;
             want.r[15] = kCode + 2;
             EXPECT_EQ(std::memcmp(&want, &a, sizeof a), 0);
         }},
        {"a taken conditional branch", {0xD1FE}, // bne .
         [](GuestContext &x) { x.z = 0; }, 0,
         [](const GuestContext &, const GuestContext &a) { EXPECT_EQ(a.r[15], kCode); }},
        {"BX to bit 1 set, bit 0 clear enters ARM with bit 1 cleared", {0x4708}, // bx r1
         [](GuestContext &x) { x.r[1] = 0x00123456; }, 0,
         [](const GuestContext &, const GuestContext &a) {
             // Bit 0 of the target picks the state and is clear here. ARM code is word aligned, so
             // 0x00123456 loses bit 1 and becomes 0x00123454.
             EXPECT_EQ(a.thumb, 0u);
             EXPECT_EQ(a.r[15], 0x00123454u);
         }},
        {"BX pc enters ARM at the address + 4", {0x4778, 0x0000}, nullptr, 0,
         [](const GuestContext &, const GuestContext &a) {
             // In Thumb the pc reads as the instruction's address + 4. That is an even number, so
             // BX takes it as an ARM target.
             EXPECT_EQ(a.thumb, 0u);
             EXPECT_EQ(a.r[15], kCode + 4);
         }},
        {"BLX r2 sets lr to the next halfword, odd", {0x4790}, // blx r2
         [](GuestContext &x) { x.r[2] = 0x00200001; }, 0,
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.thumb, 1u);
             // Bit 0 of 0x00200001 keeps Thumb and is then dropped from r15. The instruction is
             // one halfword, so the return address is kCode + 2, with bit 0 set so that a later BX
             // lr comes back in Thumb.
             EXPECT_EQ(a.r[15], 0x00200000u);
             EXPECT_EQ(a.r[14], (kCode + 2) | 1);
         }},
        {"MOV pc, lr with lr odd stays in Thumb at lr - 1", {0x46F7}, // mov pc, lr
         [](GuestContext &x) { x.r[14] = 0x00104321; }, 0,
         [](const GuestContext &, const GuestContext &a) {
             // Unlike BX, a MOV to pc doesn't choose the state. Bit 0 of 0x00104321 is simply
             // dropped.
             EXPECT_EQ(a.thumb, 1u);
             EXPECT_EQ(a.r[15], 0x00104320u);
         }},
        {"ADD pc, r8 stays in Thumb", {0x44C7}, // add pc, r8
         [](GuestContext &x) { x.r[8] = 0x11; }, 0,
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.thumb, 1u);
             // The sum is kCode + 4 + 0x11, an odd number. Bit 0 is dropped, which leaves 0x10 of
             // the 0x11.
             EXPECT_EQ(a.r[15], kCode + 4 + 0x10);
         }},
        {"SWI 0xFF", {0xDFFF}, nullptr, 1,
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.svc_number, 0xFFu);
             EXPECT_EQ(a.exit_reason, 1u);
             // r15 is already past the svc when the step returns 1, so the next step goes on with
             // the following instruction.
             EXPECT_EQ(a.r[15], kCode + 2);
         }},
        {"LDMIA r0!, {r0, r1} loads r0 and does not write back", {0xC803},
         [](GuestContext &x) {
             x.r[0] = kData;
             guest_poke32(kData, 0x11111111);
             guest_poke32(kData + 4, 0x22222222);
         },
         0,
         [](const GuestContext &, const GuestContext &a) {
             // The base is in the list, so the loaded word wins. A write-back would have left
             // kData + 8 in r0.
             EXPECT_EQ(a.r[0], 0x11111111u);
             EXPECT_EQ(a.r[1], 0x22222222u);
         }},
        {"LDMIA r0!, {r1, r2} writes back", {0xC806}, [](GuestContext &x) { x.r[0] = kData; }, 0,
         [](const GuestContext &, const GuestContext &a) { EXPECT_EQ(a.r[0], kData + 8); }},
        {"PUSH {r4, lr} lowers sp by 8, r4 lowest", {0xB510},
         [](GuestContext &x) {
             x.r[13] = kData + 0x80;
             x.r[4] = 0x44;
             x.r[14] = 0xEE;
         },
         0,
         [](const GuestContext &, const GuestContext &a) {
             // Two registers take 8 bytes, so sp goes from kData + 0x80 to kData + 0x78. The lower
             // register number gets the lower address, with lr above it.
             EXPECT_EQ(a.r[13], kData + 0x78);
             EXPECT_EQ(guest_peek32(kData + 0x78), 0x44u);
             EXPECT_EQ(guest_peek32(kData + 0x7C), 0xEEu);
         }},
        {"POP {pc} with bit 0 clear enters ARM", {0xBD00},
         [](GuestContext &x) {
             x.r[13] = kData;
             // Bit 0 clear asks for ARM and bit 1 is set to show that it gets cleared: 0x00200002
             // becomes 0x00200000. A pop into pc chooses the state, as BX does and MOV pc doesn't.
             guest_poke32(kData, 0x00200002);
         },
         0,
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.thumb, 0u);
             EXPECT_EQ(a.r[15], 0x00200000u);
             EXPECT_EQ(a.r[13], kData + 4);
         }},
        {"BL pair: lr = (address + 4) | 1", {0xF000, 0xF802}, nullptr, 0, // bl .+8
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.thumb, 1u);
             // One step runs both halfwords. The suffix 0xF802 holds 2 halfwords, or 4 bytes,
             // counted from the pc at kCode + 4, which gives kCode + 8.
             EXPECT_EQ(a.r[15], kCode + 8);
             EXPECT_EQ(a.r[14], (kCode + 4) | 1);
         }},
        {"BL pair backwards", {0xF7FF, 0xFFFE}, nullptr, 0, // bl .
         [](const GuestContext &, const GuestContext &a) { EXPECT_EQ(a.r[15], kCode); }},
        {"BLX pair enters ARM with bits 0 and 1 of the target cleared", {0xF000, 0xE802}, nullptr, 0,
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.thumb, 0u);
             EXPECT_EQ(a.r[15], kCode + 8);
             // lr is odd although the target is ARM code, because the caller is Thumb and must be
             // returned to as such.
             EXPECT_EQ(a.r[14], (kCode + 4) | 1);
         }},
        {"LDR literal reads from the aligned address + 4", {0x0000, 0x4800}, // at kCode + 2
         [](GuestContext &x) {
             // The step starts at the second halfword, where the pc reads as kCode + 6. Rounded
             // down to a word that is kCode + 4, where the literal sits; without the rounding the
             // load would start in its middle.
             x.r[15] = kCode + 2;
             guest_poke32(kCode + 4, 0xCAFEF00D);
         },
         0, [](const GuestContext &, const GuestContext &a) { EXPECT_EQ(a.r[0], 0xCAFEF00Du); }},
        {"ADD r0, pc, #4 from the aligned address + 4", {0x0000, 0xA001},
         [](GuestContext &x) { x.r[15] = kCode + 2; }, 0,
         [](const GuestContext &, const GuestContext &a) { EXPECT_EQ(a.r[0], kCode + 8); }},
        {"MOV #imm sets N = 0 and Z, keeps C and V", {0x2000}, // movs r0, #0
         [](GuestContext &x) {
             // N, C and V start at 1, so that clearing N and leaving C and V alone both show.
             x.n = 1;
             x.c = 1;
             x.v = 1;
         },
         0,
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.n, 0u);
             EXPECT_EQ(a.z, 1u);
             EXPECT_EQ(a.c, 1u);
             EXPECT_EQ(a.v, 1u);
         }},
        {"LSR #0 means #32", {0x0808}, // lsrs r0, r1, #32
         [](GuestContext &x) { x.r[1] = 0x80000000; }, 0,
         [](const GuestContext &, const GuestContext &a) {
             // A shift of 32 leaves 0 and moves bit 31 of the source into C. Taken as a shift by
             // 0, the result would be 0x80000000.
             EXPECT_EQ(a.r[0], 0u);
             EXPECT_EQ(a.c, 1u);
             EXPECT_EQ(a.z, 1u);
         }},
        {"MUL keeps C and V", {0x4348}, // muls r0, r1
         [](GuestContext &x) {
             // 2^16 x 2^16 is 2^32, whose low 32 bits are 0, so Z is set although neither factor
             // is zero.
             x.r[0] = 0x10000;
             x.r[1] = 0x10000;
             x.c = 1;
             x.v = 1;
         },
         0,
         [](const GuestContext &, const GuestContext &a) {
             EXPECT_EQ(a.r[0], 0u);
             EXPECT_EQ(a.z, 1u);
             EXPECT_EQ(a.c, 1u);
             EXPECT_EQ(a.v, 1u);
         }},
    };
    run_rows(c, rows);
}

// The whole context is compared, lr included, so a BL prefix without its suffix must be refused
// before it has written anything to r14.
TEST_F(InterpThumb, RefusalsChangeNothing) {
    std::vector<Row> rows = {
        {"conditional branch with condition 14", {0xDE00}, nullptr, -1, nullptr},
        {"a lone BL suffix", {0xF800}, nullptr, -1, nullptr},
        {"a lone BLX suffix", {0xE800}, nullptr, -1, nullptr},
        {"a prefix followed by no suffix", {0xF000, 0x4600}, nullptr, -1, nullptr},
        {"a prefix followed by a prefix", {0xF000, 0xF000}, nullptr, -1, nullptr},
        {"LDMIA with an empty list", {0xC800}, nullptr, -1, nullptr},
        {"STMIA with an empty list", {0xC000}, nullptr, -1, nullptr},
        {"CPSID i", {0xB672}, nullptr, -1, nullptr},
        {"SETEND BE", {0xB658}, nullptr, -1, nullptr},
        {"BKPT", {0xBE01}, nullptr, -1, nullptr},
        {"CBZ (Thumb-2)", {0xB100}, nullptr, -1, nullptr},
        {"IT (Thumb-2)", {0xBF08}, nullptr, -1, nullptr},
        {"NOP hint (Thumb-2)", {0xBF00}, nullptr, -1, nullptr},
        {"REV space op 2", {0xBA80}, nullptr, -1, nullptr},
    };
    // Every refusal answers negative; the exact value is ours.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        GuestContext x = c;
        // Clearing the code makes the halfword after a one-halfword row 0, not a suffix or prefix
        // left by an earlier row.
        std::memset(guest_base + kCode, 0, 0x100);
        for (size_t i = 0; i < row.code.size(); i++)
            guest_poke16(kCode + 2 * static_cast<uint32_t>(i), row.code[i]);
        GuestContext before = x;
        EXPECT_LT(interp_step(&x), 0);
        EXPECT_EQ(std::memcmp(&before, &x, sizeof x), 0);
    }
}

// The BL pair's second halfword is read through the memory watch.
TEST_F(InterpThumb, TheBlSuffixIsReadThroughTheWatch) {
    // The watch is set without a context, so a fresh GuestContext doesn't undo it. It is reset
    // before the test and again after the step, to keep it out of other tests.
    memwatch_test_reset();
    guest_poke16(kCode, 0xF000);
    guest_poke16(kCode + 2, 0xF802);
    // The range starts at the suffix and leaves out the prefix, so the expected line must come
    // from reading the second halfword.
    interp_set_watch(kCode + 2, kCode + 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(interp_step(&c), 0);
    std::string err = testing::internal::GetCapturedStderr();
    memwatch_test_reset();
    // The pc is printed with bit 0 set for Thumb, 00100001 for kCode, and the halfword is widened
    // to eight digits.
    EXPECT_NE(err.find("watch: pc 00100001 reads 00100002 = 0000f802\n"), std::string::npos) << err;
}

// Every halfword (with whatever follows it) in a few contexts whose registers
// point at a scratch area: it runs or refuses, and a refusal changes nothing.
TEST_F(InterpThumb, EveryHalfwordRunsOrRefusesCleanly) {
    constexpr uint32_t kScratch = 0x00400000, kSpan = 0x4000;
    kdtest::Rng rng(65536);
    std::vector<uint8_t> snapshot(kSpan);
    uint64_t refused = 0;
    // The counter is wider than a halfword, since a uint16_t would wrap at 0xFFFF and the loop
    // would never end.
    for (uint32_t h = 0; h < 0x10000; h++) {
        for (int round = 0; round < 3; round++) {
            GuestContext x;
            kdtest::context_at(&x, kCode);
            x.thumb = 1;
            // r0 to r14 get word-aligned addresses from kScratch + 0x1000 to kScratch + 0x17FC,
            // which leaves room in the span for pushes below and immediate offsets above. r15
            // keeps kCode.
            for (int i = 0; i < 15; i++)
                x.r[i] = kScratch + kSpan / 4 + (rng.u32() & 0x7FC);
            x.n = rng.below(2);
            x.z = rng.below(2);
            x.c = rng.below(2);
            x.v = rng.below(2);
            guest_poke16(kCode, static_cast<uint16_t>(h));
            // Gives a BL prefix something random to pair with. At most about one halfword in 16 is
            // a suffix, so most prefixes are refused and a few run.
            guest_poke16(kCode + 2, static_cast<uint16_t>(rng.u32()));
            // Taken anew in each round, because the steps that ran before may have stored into the
            // scratch area.
            std::memcpy(snapshot.data(), guest_base + kScratch, kSpan);
            GuestContext before = x;
            int rc = interp_step(&x);
            // 1 is the answer for svc, so nothing above it may come back. An ASSERT ends the test
            // at the first bad halfword and prints it in hex.
            ASSERT_LE(rc, 1) << std::hex << h;
            if (rc < 0) {
                refused++;
                ASSERT_EQ(std::memcmp(&before, &x, sizeof x), 0) << std::hex << h;
                ASSERT_EQ(std::memcmp(snapshot.data(), guest_base + kScratch, kSpan), 0) << std::hex << h;
            }
        }
    }
    // The refused share is mostly the suffixes, the prefixes without one,
    // condition 14 and the miscellaneous space.
    EXPECT_GT(refused, 0u);
    // The count covers all three rounds: fewer than 49,152 of the 196,608 steps may be refused, a
    // quarter.
    EXPECT_LT(refused, 3u * 0x10000 / 4);
}

} // namespace
