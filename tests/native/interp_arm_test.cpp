// The interpreter's own choices, held case by case: what it refuses, the
// reduced step's subset, r15 as an operand, the forms the architecture leaves
// open, accesses that wrap at 2^32, the exclusive monitor across threads, and
// a seeded run of random words that must never crash or half-run.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "native/interp/interp.h"
#include "native/interp_oracle.h"

namespace {

// Code and data lie 2 MiB apart, so the small offsets used in the rows cannot make a data store
// hit the instruction under test. SetUp clears the first 0x100 bytes of both.
constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kData = 0x00300000;

using kdtest::guest_peek32;
using kdtest::guest_poke32;

// Fixture with one context `c` and the two cleared memory areas. A step returns 0 when the
// instruction ran, 1 for an svc and a negative number for a refusal. Table-driven tests call SetUp
// again for each row, because gtest itself calls it just once per test.
class InterpArm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kdtest::guest_ready());
        std::memset(guest_base + kCode, 0, 0x100);
        std::memset(guest_base + kData, 0, 0x100);
        kdtest::context_at(&c, kCode);
    }
    // Places the words at kCode and runs one step.
    int step(std::initializer_list<uint32_t> words, int (*fn)(GuestContext *) = interp_step) {
        uint32_t a = kCode;
        for (uint32_t w : words) {
            guest_poke32(a, w);
            a += 4;
        }
        // r15 goes back to kCode on each call while the other registers carry over, so a test can
        // chain several calls and build on earlier results.
        c.r[15] = kCode;
        return fn(&c);
    }
    GuestContext c;
};

// ---- edge cases of the ARM state -----------------------------------------

struct EdgeRow {
    // `words` run in sequence, one step each. `setup` may be null. `check` receives the context
    // from just before the first step, the one after the last step, and the last return code.
    const char *name;
    std::vector<uint32_t> words; // run one step each
    std::function<void(GuestContext &)> setup;
    std::function<void(const GuestContext &before, const GuestContext &after, int rc)> check;
};

TEST_F(InterpArm, EdgeCases) {
    const EdgeRow rows[] = {
        {"failed condition only advances r15", {0x03A00001}, // moveq r0, #1
         [](GuestContext &x) { x.z = 0; x.r[0] = 7; },
         [](const GuestContext &b, const GuestContext &a, int rc) {
             // Comparing the whole struct with a copy that differs in r15 alone proves that no
             // flag, register or monitor field moved.
             GuestContext want = b;
             want.r[15] = kCode + 4;
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(std::memcmp(&want, &a, sizeof a), 0);
         }},
        {"failed svc only advances r15", {0x0F000042}, // svceq 0x42
         [](GuestContext &x) { x.z = 0; },
         [](const GuestContext &b, const GuestContext &a, int rc) {
             // The condition is tested before the svc is taken: with Z clear the step returns 0,
             // not 1, and exit_reason stays untouched.
             GuestContext want = b;
             want.r[15] = kCode + 4;
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(std::memcmp(&want, &a, sizeof a), 0);
         }},
        {"svc gives the 24-bit number", {0xEF123456},
         nullptr,
         [](const GuestContext &, const GuestContext &a, int rc) {
             // The step reports the call to its caller and does not carry it out. r15 already
             // points past the svc, so execution can resume there without adjustment.
             EXPECT_EQ(rc, 1);
             EXPECT_EQ(a.exit_reason, 1u);
             EXPECT_EQ(a.svc_number, 0x123456u);
             EXPECT_EQ(a.r[15], kCode + 4);
         }},
        {"MOV pc, lr clears bits 0 and 1", {0xE1A0F00E},
         [](GuestContext &x) { x.r[14] = 0x00123457; },
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             // A data-processing write to pc does not switch state: 0x00123457 loses its two low
             // bits, and bit 0 is not taken as a request for Thumb.
             EXPECT_EQ(a.r[15], 0x00123454u);
             EXPECT_EQ(a.thumb, 0u);
         }},
        {"LDR pc of an odd word enters Thumb", {0xE590F000}, // ldr pc, [r0]
         [](GuestContext &x) { x.r[0] = kData; guest_poke32(kData, 0x00204001); },
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             // Unlike MOV, a load into pc takes bit 0 as the new state and clears it from the
             // address.
             EXPECT_EQ(a.thumb, 1u);
             EXPECT_EQ(a.r[15], 0x00204000u);
         }},
        {"LDM of pc interworks", {0xE8908000}, // ldm r0, {pc}
         [](GuestContext &x) { x.r[0] = kData; guest_poke32(kData, 0x00204003); },
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(a.thumb, 1u);
             // With bit 0 set, bit 1 belongs to the halfword address and is kept: 0x00204003
             // becomes 0x00204002.
             EXPECT_EQ(a.r[15], 0x00204002u);
         }},
        {"MRS composes NZCV, Q, GE and the mode", {0xE10F3000}, // mrs r3, cpsr
         [](GuestContext &x) { x.n = 1; x.c = 1; x.q = 1; x.ge = 0xA; x.r[3] = 0xFFFFFFFF; },
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             // N, C and Q are bits 31, 29 and 27, which gives 0xA8000000; GE = 0xA at bits 16 to
             // 19 adds 0x000A0000, and the mode adds 0x10. r3 starts as all ones, so a merge with
             // the old value would show.
             EXPECT_EQ(a.r[3], 0xA80A0010u);
         }},
        {"MSR writes only flags and GE", {0xE12FF001}, // msr cpsr_fsxc, r1
         [](GuestContext &x) { x.r[1] = 0xFFFFFFFF; },
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             // The five flags are stored as 0 or 1, so a sum of 5 means that all of them are set.
             // Mode and thumb must hold even though the source register is all ones.
             EXPECT_EQ(a.n + a.z + a.c + a.v + a.q, 5u);
             EXPECT_EQ(a.ge, 15u);
             EXPECT_EQ(a.mode, 16u);
             EXPECT_EQ(a.thumb, 0u);
         }},
        {"hints do nothing", {0xE320F003}, // wfi
         nullptr,
         [](const GuestContext &b, const GuestContext &a, int rc) {
             GuestContext want = b;
             want.r[15] = kCode + 4;
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(std::memcmp(&want, &a, sizeof a), 0);
         }},
        {"UMULLS sets N from bit 63", {0xE0910392}, // umulls r0, r1, r2, r3
         [](GuestContext &x) { x.r[2] = 0xFFFFFFFF; x.r[3] = 0xFFFFFFFF; x.z = 1; },
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             // 0xFFFFFFFF squared is 0xFFFFFFFE00000001: r0 takes the low word, r1 the high one. N
             // follows bit 31 of r1, and the preset Z has to be cleared.
             EXPECT_EQ(a.r[0], 1u);
             EXPECT_EQ(a.r[1], 0xFFFFFFFEu);
             EXPECT_EQ(a.n, 1u);
             EXPECT_EQ(a.z, 0u);
         }},
        {"UMULLS sets Z for a zero 64-bit result", {0xE0910392},
         [](GuestContext &x) { x.r[2] = 0x10000; x.r[3] = 0; x.n = 1; },
         [](const GuestContext &, const GuestContext &a, int) {
             EXPECT_EQ(a.z, 1u);
             EXPECT_EQ(a.n, 0u);
         }},
        {"an unaligned LDR is not rotated", {0xE5910000}, // ldr r0, [r1]
         [](GuestContext &x) {
             // Memory holds 11 22 33 44 55 in ascending order. Reading four bytes from offset 1
             // gives 0x55443322, with no rotation of the aligned word.
             x.r[1] = kData + 1;
             guest_poke32(kData, 0x44332211);
             guest_poke32(kData + 4, 0x88776655);
         },
         [](const GuestContext &, const GuestContext &a, int) { EXPECT_EQ(a.r[0], 0x55443322u); }},
        {"STREX after CLREX fails", {0xE1913F9F, 0xF57FF01F, 0xE1824F95}, // ldrex r3,[r1]; clrex; strex r4,r5,[r2]
         [](GuestContext &x) { x.r[1] = x.r[2] = kData; x.r[5] = 99; guest_poke32(kData, 5); },
         [](const GuestContext &, const GuestContext &a, int) {
             // The status register gets 1 for a failed store and 0 for a successful one. The old
             // value 5 must still be in memory.
             EXPECT_EQ(a.r[4], 1u);
             EXPECT_EQ(guest_peek32(kData), 5u);
             EXPECT_EQ(a.exclusive_open, 0u);
         }},
        {"STREX at another address fails", {0xE1913F9F, 0xE320F000, 0xE1824F95},
         [](GuestContext &x) { x.r[1] = kData; x.r[2] = kData + 4; x.r[5] = 99; },
         [](const GuestContext &, const GuestContext &a, int) {
             // A store to an address other than the reserved one fails, and it closes the monitor
             // as well, so a later attempt needs a new LDREX.
             EXPECT_EQ(a.r[4], 1u);
             EXPECT_EQ(guest_peek32(kData + 4), 0u);
             EXPECT_EQ(a.exclusive_open, 0u);
         }},
        {"STREX succeeds once, then the monitor is closed", {0xE1913F9F, 0xE1824F95, 0xE1826F95},
         [](GuestContext &x) { x.r[1] = x.r[2] = kData; x.r[5] = 99; },
         [](const GuestContext &, const GuestContext &a, int) {
             // The first STREX uses up the reservation. The second, with its status in r6, fails
             // although address and value are the same.
             EXPECT_EQ(a.r[4], 0u);
             EXPECT_EQ(a.r[6], 1u);
             EXPECT_EQ(guest_peek32(kData), 99u);
         }},
        {"a store of the same value keeps the reservation", {0xE1913F9F, 0xE5813000, 0xE1824F95},
         [](GuestContext &x) { x.r[1] = x.r[2] = kData; x.r[5] = 99; guest_poke32(kData, 7); },
         [](const GuestContext &, const GuestContext &a, int) {
             // The reservation is judged by value: writing back the 7 that LDREX read leaves it
             // usable. In the next row the plain store puts 99 there, and the STREX must then
             // fail.
             EXPECT_EQ(a.r[4], 0u);
             EXPECT_EQ(guest_peek32(kData), 99u);
         }},
        {"a store of another value breaks it", {0xE1913F9F, 0xE5815000, 0xE1824F95},
         [](GuestContext &x) { x.r[1] = x.r[2] = kData; x.r[5] = 99; guest_poke32(kData, 7); },
         [](const GuestContext &, const GuestContext &a, int) { EXPECT_EQ(a.r[4], 1u); }},
        {"LDREXD and STREXD move both words", {0xE1B12F9F, 0xE1A14F96}, // ldrexd r2,r3,[r1]; strexd r4,r6,r7,[r1]
         [](GuestContext &x) {
             x.r[1] = kData;
             x.r[6] = 0xAAAA;
             x.r[7] = 0xBBBB;
             guest_poke32(kData, 0x11111111);
             guest_poke32(kData + 4, 0x22222222);
         },
         [](const GuestContext &, const GuestContext &a, int) {
             EXPECT_EQ(a.r[2], 0x11111111u);
             EXPECT_EQ(a.r[3], 0x22222222u);
             // The word at the lower address forms the low half of the remembered value, matching
             // how a 64-bit compare sees little-endian memory.
             EXPECT_EQ(a.exclusive_value, 0x2222222211111111ull);
             EXPECT_EQ(a.r[4], 0u);
             EXPECT_EQ(guest_peek32(kData), 0xAAAAu);
             EXPECT_EQ(guest_peek32(kData + 4), 0xBBBBu);
         }},
        // A misaligned exclusive pair is a failed store: status 1, memory as it was.
        {"misaligned LDREX/STREX fails", {0xE1913F9F, 0xE1814F95}, // ldrex r3,[r1]; strex r4,r5,[r1]
         [](GuestContext &x) {
             // The load at offset 2 still returns its bytes, 33 44 55 66, as 0x66554433. The
             // refusal falls on the store, which reports status 1 and closes the monitor.
             x.r[1] = kData + 2;
             x.r[5] = 0xDDCCBBAA;
             guest_poke32(kData, 0x44332211);
             guest_poke32(kData + 4, 0x88776655);
         },
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(a.r[3], 0x66554433u) << "the load itself reads the bytes";
             EXPECT_EQ(a.r[4], 1u);
             EXPECT_EQ(guest_peek32(kData), 0x44332211u);
             EXPECT_EQ(guest_peek32(kData + 4), 0x88776655u);
             EXPECT_EQ(a.exclusive_open, 0u);
         }},
        {"misaligned LDREXH/STREXH fails", {0xE1F13F9F, 0xE1E14F95}, // ldrexh r3,[r1]; strexh r4,r5,[r1]
         [](GuestContext &x) { x.r[1] = kData + 1; x.r[5] = 0xBBAA; guest_poke32(kData, 0x44332211); },
         [](const GuestContext &, const GuestContext &a, int) {
             EXPECT_EQ(a.r[4], 1u);
             EXPECT_EQ(guest_peek32(kData), 0x44332211u);
         }},
        {"LDREXD/STREXD on a word but not doubleword boundary fails", {0xE1B12F9F, 0xE1A14F96},
         [](GuestContext &x) { x.r[1] = kData + 4; x.r[6] = 0xAAAA; x.r[7] = 0xBBBB; guest_poke32(kData + 4, 7); },
         [](const GuestContext &, const GuestContext &a, int) {
             // kData + 4 is aligned for a word but not for the 8 bytes this pair needs, so both
             // words stay as they were: 7 and 0.
             EXPECT_EQ(a.r[4], 1u);
             EXPECT_EQ(guest_peek32(kData + 4), 7u);
             EXPECT_EQ(guest_peek32(kData + 8), 0u);
         }},
        {"STREX misaligned with an open reservation at the same address fails",
         {0xE1913F9F, 0xE1824F95}, // ldrex r3,[r1]; strex r4,r5,[r2] (the monitor opened elsewhere)
         [](GuestContext &x) { x.r[1] = kData; x.r[2] = kData + 1; x.r[5] = 9; },
         [](const GuestContext &, const GuestContext &a, int) {
             // The reservation is at kData while the store goes to kData + 1. It must fail, leave
             // the word at zero and close the monitor.
             EXPECT_EQ(a.r[4], 1u);
             EXPECT_EQ(guest_peek32(kData), 0u);
             EXPECT_EQ(a.exclusive_open, 0u);
         }},
        {"BLX immediate enters Thumb with the H bit", {0xFB000001},
         nullptr,
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(a.thumb, 1u);
             // The target is the pc value (kCode + 8) plus one word of offset plus 2 for the H
             // bit, so kCode + 14. lr is the next ARM instruction with bit 0 clear, so that a BX
             // through it returns to ARM state.
             EXPECT_EQ(a.r[15], kCode + 8 + 4 + 2);
             EXPECT_EQ(a.r[14], kCode + 4);
         }},
        {"barriers and MCR to c7 are no-ops", {0xF57FF04F, 0xF57FF0FF, 0xEE070F9A, 0xEE070F15},
         nullptr,
         [](const GuestContext &, const GuestContext &a, int rc) {
             EXPECT_EQ(rc, 0);
             // Four instructions of four bytes each: r15 shows that none of them was refused or
             // branched.
             EXPECT_EQ(a.r[15], kCode + 16);
         }},
        {"thread registers", {0xEE0D1F50, 0xEE1D2F50, 0xEE1D3F70}, // mcr c13,c0,2 r1; mrc r2; mrc r3 (c0,3)
         [](GuestContext &x) { x.r[1] = 0xCAFE; x.tpidruro = 0xBEEF; },
         [](const GuestContext &, const GuestContext &a, int) {
             EXPECT_EQ(a.tpidrurw, 0xCAFEu);
             EXPECT_EQ(a.r[2], 0xCAFEu);
             EXPECT_EQ(a.r[3], 0xBEEFu);
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share the fixture, so memory and context are reset by hand. Without it, an open
        // monitor or a stored word would reach the next row.
        SetUp();
        if (row.setup)
            row.setup(c);
        // Code is written after `setup`, so a setup that touches the code area cannot replace the
        // words under test.
        for (size_t i = 0; i < row.words.size(); i++)
            guest_poke32(kCode + 4 * static_cast<uint32_t>(i), row.words[i]);
        c.r[15] = kCode;
        GuestContext before = c;
        int rc = 0;
        // Stops at the first refusal, so `check` then sees that negative code and the state it
        // left behind. A return of 1 does not end the loop.
        for (size_t i = 0; i < row.words.size() && rc >= 0; i++)
            rc = interp_step(&c);
        row.check(before, c, rc);
    }
}

// ---- r15 as an operand, and the forms the architecture leaves open --------

struct ValueRow {
    // `got` extracts a single number, from a register or from guest memory, to be compared with
    // `want`.
    const char *name;
    uint32_t word;
    std::function<void(GuestContext &)> setup;
    std::function<uint32_t(const GuestContext &)> got;
    uint32_t want;
};

// r15 does not read the same in every operand place. Ordinary operands see the instruction's
// address + 8, and operands beside a register-specified shift see + 12. The multiply,
// register-offset and STRH rows pin + 4. With kCode = 0x00100000 these are 0x00100008, 0x0010000C
// and 0x00100004.
TEST_F(InterpArm, ProgramCounterOperandsAndOpenForms) {
    const ValueRow rows[] = {
        {"data-processing Rn reads + 8", 0xE28F0000, nullptr, // add r0, pc, #0
         [](const GuestContext &x) { return x.r[0]; }, kCode + 8},
        {"data-processing Rm reads + 8", 0xE080000F, nullptr, // add r0, r0, pc
         [](const GuestContext &x) { return x.r[0]; }, kCode + 8},
        {"register-shifted Rn reads + 12", 0xE08F0211, [](GuestContext &x) { x.r[1] = 0; x.r[2] = 0; },
         [](const GuestContext &x) { return x.r[0]; }, kCode + 12}, // add r0, pc, r1, lsl r2
        {"register-shifted Rm reads + 12", 0xE081021F, [](GuestContext &x) { x.r[1] = 0; x.r[2] = 0; },
         [](const GuestContext &x) { return x.r[0]; }, kCode + 12}, // add r0, r1, pc, lsl r2
        {"load base reads + 8", 0xE59F0000, [](GuestContext &) { guest_poke32(kCode + 8, 0xABCD0123); },
         [](const GuestContext &x) { return x.r[0]; }, 0xABCD0123}, // ldr r0, [pc]
        {"STR of pc stores + 8", 0xE581F000, [](GuestContext &x) { x.r[1] = kData; }, // str pc, [r1]
         [](const GuestContext &) { return guest_peek32(kData); }, kCode + 8},
        {"STM of pc stores + 8", 0xE8818000, [](GuestContext &x) { x.r[1] = kData; }, // stm r1, {pc}
         [](const GuestContext &) { return guest_peek32(kData); }, kCode + 8},
        {"BX pc branches to + 8", 0xE12FFF1F, nullptr,
         [](const GuestContext &x) { return x.r[15]; }, kCode + 8},
        {"a multiply operand reads + 4", 0xE0000F91, [](GuestContext &x) { x.r[1] = 1; }, // mul r0, r1, pc
         [](const GuestContext &x) { return x.r[0]; }, kCode + 4},
        {"a register offset reads + 4", 0xE791000F,
         [](GuestContext &x) {
             // Chosen so that r1 plus a pc read as kCode + 4 is exactly kData. With any other
             // reading the load would miss the 77.
             x.r[1] = kData - kCode - 4;
             guest_poke32(kData, 77);
         },
         [](const GuestContext &x) { return x.r[0]; }, 77}, // ldr r0, [r1, pc]
        {"STRH of pc stores + 4", 0xE1C1F0B0, [](GuestContext &x) { x.r[1] = kData; }, // strh pc, [r1]
         [](const GuestContext &) { return guest_peek32(kData); }, (kCode + 4) & 0xFFFF},
        {"LDR post-indexed with Rn = Rd: the loaded value wins", 0xE4900004, // ldr r0, [r0], #4
         [](GuestContext &x) { x.r[0] = kData; guest_poke32(kData, 0x1234); },
         [](const GuestContext &x) { return x.r[0]; }, 0x1234},
        {"LDR pre-indexed write-back with Rn = Rd: the loaded value wins", 0xE5B00004, // ldr r0, [r0, #4]!
         [](GuestContext &x) { x.r[0] = kData; guest_poke32(kData + 4, 0x5678); },
         [](const GuestContext &x) { return x.r[0]; }, 0x5678},
        {"LDRD write-back into its own register: the loaded value wins", 0xE1E000D8, // ldrd r0, r1, [r0, #8]!
         [](GuestContext &x) { x.r[0] = kData; guest_poke32(kData + 8, 0x9999); },
         [](const GuestContext &x) { return x.r[0]; }, 0x9999},
        {"LDM with the base in the list does not write it back", 0xE8B00003, // ldm r0!, {r0, r1}
         [](GuestContext &x) { x.r[0] = kData; guest_poke32(kData, 0xAAAA); guest_poke32(kData + 4, 0xBBBB); },
         [](const GuestContext &x) { return x.r[0]; }, 0xAAAA},
        {"STM with the base in the list stores the base as it was", 0xE8A00003, // stm r0!, {r0, r1}
         [](GuestContext &x) { x.r[0] = kData; },
         [](const GuestContext &) { return guest_peek32(kData); }, kData},
        {"STM write-back still happens", 0xE8A00003,
         [](GuestContext &x) { x.r[0] = kData; },
         [](const GuestContext &x) { return x.r[0]; }, kData + 8},
        {"post-indexed LDRH with W runs as post-indexed", 0xE0F100B2, // ldrht r0, [r1], #2
         [](GuestContext &x) { x.r[1] = kData; guest_poke32(kData, 0xFFFF8001); },
         [](const GuestContext &x) { return x.r[0] ^ (x.r[1] - kData) << 16; }, 0x8001 ^ (2u << 16)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.setup)
            row.setup(c);
        ASSERT_EQ(step({row.word}), 0);
        // The last row folds two results into one number: the loaded 0x8001 in the low half, and
        // the base's advance of 2 shifted left by 16, since << binds tighter than ^. The expected
        // value is 0x28001, so a missing write-back fails too.
        EXPECT_EQ(row.got(c), row.want);
    }
}

// ---- refusals -------------------------------------------------------------

struct RefuseRow {
    const char *name;
    uint32_t word;
};

// Words the full step has to turn down with a negative code and without side effects. Some are
// real instructions for other modes or later architecture versions, others are reserved patterns.
// A word added here must have condition AL or 0xF, because a failed condition would make the step
// return 0.
const RefuseRow kRefused[] = {
    {"MRS from the SPSR", 0xE14F0000},
    {"MSR to the SPSR", 0xE169F000},
    {"MSR immediate to the SPSR", 0xE368F0F0},
    {"MOVS pc, lr", 0xE1B0F00E},
    {"SUBS pc, lr, #4", 0xE25EF004},
    {"ADDS pc, r0, r1", 0xE090F001},
    {"MVNS pc, r1, lsl r2", 0xE1F0F211},
    {"LDM with S", 0xE8D08000},
    {"STM with S", 0xE8C00003},
    {"LDM with no registers", 0xE8900000},
    {"STMDB with no registers", 0xE9200000},
    {"LDRD with an odd register", 0xE1C010D0},
    {"STRD with an odd register", 0xE1C030F0},
    {"LDREXD with an odd register", 0xE1B01F9F},
    {"MLS", 0xE0632190},
    {"MOVW", 0xE3001234},
    {"MOVT", 0xE3401234},
    {"UMAAL with S", 0xE0510392},
    {"MLS space with S", 0xE0700090},
    {"BKPT", 0xE1200070},
    {"BXJ", 0xE12FFF20},
    {"SMC", 0xE1600070},
    {"CDP", 0xEE000000},
    {"MRC of coprocessor 14", 0xEE100E10},
    {"LDC", 0xED900500},
    {"MCRR", 0xEC410F00},
    {"VFP data-processing opcode 9", 0xEE800A40},
    {"VFP extension opcode 4", 0xEEB20A40},
    {"FMRS into r15", 0xEE10FA10},
    {"FMSRR reaching s32", 0xEC410A3F},
    {"FLDMIAS past s31", 0xEC90FA03},
    {"VFP load, increment before with write-back", 0xEDB00A02},
    {"MRC of the main ID register", 0xEE100F10},
    {"MCR to TPIDRURO", 0xEE0D0F70},
    {"MRC of c13, c0, 4", 0xEE1D0F90},
    {"MRC of c7", 0xEE170F10},
    {"MRC of a thread register into r15", 0xEE1DFF50},
    {"SETEND", 0xF1010200},
    {"CPS", 0xF1080080},
    {"RFE", 0xF8900A00},
    {"SRS", 0xF96D0513},
    {"PLDW", 0xF510F000},
    {"past the barrier range", 0xF57FF100},
    {"below the barrier range", 0xF57FEFFF},
    {"PLD of a register with bit 4", 0xF7D0F010},
    {"permanently undefined", 0xE7F000F0},
    {"parallel op 5", 0xE6100FB0},
    {"parallel prefix 0", 0xE6000F10},
    {"RBIT", 0xE6FF0F31},
    {"BFC", 0xE7C0001F},
    {"SBFX", 0xE7A00051},
    {"media signed multiply, op1 1", 0xE7100010},
    {"SWP with extra bits", 0xE1200090 | 0x00300000},
};

// Runs one step and checks that a refusal leaves no trace: the code is negative, the context is
// identical byte for byte, and 128 bytes around each register value are unchanged. The register
// values matter because a store that slipped out would most likely use one of them as its base.
void expect_refused(GuestContext &c, uint32_t word, int (*fn)(GuestContext *), const char *name) {
    // Memory near every register value, to see that nothing was written.
    guest_poke32(kCode, word);
    c.r[15] = kCode;
    std::vector<uint8_t> near[16];
    for (int i = 0; i < 16; i++) {
        near[i].resize(128);
        // The cast wraps the address at 2^32, so a register holding 0 is watched from 0xFFFFFFC0
        // on and the index never goes below guest_base. The copy is taken after the code word is
        // placed, as the window around r15 includes it.
        for (uint32_t k = 0; k < 128; k++)
            near[i][k] = guest_base[static_cast<uint32_t>(c.r[i] - 64 + k)];
    }
    GuestContext before = c;
    int rc = fn(&c);
    EXPECT_LT(rc, 0) << name;
    EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << name << ": the context changed";
    EXPECT_EQ(c.r[15], kCode) << name;
    // Addresses come from the saved registers. If the step did change the context, the same
    // windows are still compared.
    for (int i = 0; i < 16; i++)
        for (uint32_t k = 0; k < 128; k++)
            ASSERT_EQ(near[i][k], guest_base[static_cast<uint32_t>(before.r[i] - 64 + k)])
                << name << ": memory changed";
}

TEST_F(InterpArm, RefusedEncodingsChangeNothing) {
    kdtest::Rng rng(11);
    for (const auto &row : kRefused) {
        for (int round = 0; round < 4; round++) {
            SetUp();
            for (int i = 0; i < 15; i++)
                c.r[i] = kData + 0x40 + 4 * rng.below(16);
            c.n = rng.below(2);
            c.c = rng.below(2);
            // An open reservation makes a refusal visible that closes the monitor on its way out.
            c.exclusive_open = 1;
            c.exclusive_addr = kData + 0x40;
            c.z = 0; // so that no row's condition matters: all of them are AL or 0xF
            expect_refused(c, row.word, interp_step, row.name);
        }
    }
}

TEST_F(InterpArm, TheFastStepRefusesThumbState) {
    c.thumb = 1;
    c.r[15] = kCode;
    // Two valid Thumb instructions, so the refusal is caused by the state and not by the encoding.
    guest_poke32(kCode, 0x46C046C0); // mov r8, r8 twice
    GuestContext before = c;
    EXPECT_LT(interp_step_fast(&c), 0);
    EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
}

// ---- the reduced step -----------------------------------------------------

struct FastRow {
    // A negative `rc` sends the row to expect_refused, and `check` is then not used. `setup` and
    // `check` may both be null.
    const char *name;
    uint32_t word;
    int rc;
    std::function<void(GuestContext &)> setup;
    std::function<void(const GuestContext &)> check;
};

// The reduced step must refuse whatever lies outside its subset, even instructions the full step
// runs, such as svc, LDM and BX. The condition is the exception to that order: a MULEQ whose
// condition fails is skipped with code 0, although a MUL that has to run is refused.
TEST_F(InterpArm, FastStepRunsExactlyItsSubset) {
    const FastRow rows[] = {
        {"B", 0xEA000002, 0, nullptr, [](const GuestContext &x) { EXPECT_EQ(x.r[15], kCode + 16); }},
        {"BL", 0xEBFFFFFE, 0, nullptr,
         [](const GuestContext &x) {
             // The encoded offset is -2 words, and -8 from the pc value kCode + 8 is kCode: the
             // instruction branches to itself, while lr still gets the address after it.
             EXPECT_EQ(x.r[15], kCode);
             EXPECT_EQ(x.r[14], kCode + 4);
         }},
        {"failed condition skips even what it cannot run", 0x00000291, 0, // muleq r0, r1, r2
         [](GuestContext &x) { x.z = 0; },
         [](const GuestContext &x) { EXPECT_EQ(x.r[15], kCode + 4); }},
        {"VMOV.F32 s1, s2", 0xEEF00A41, 0, [](GuestContext &x) { x.s[2] = 2.5f; },
         [](const GuestContext &x) {
             EXPECT_EQ(x.s[1], 2.5f);
             EXPECT_EQ(x.r[15], kCode + 4);
         }},
        {"VMOV.F32 s31, s0 (both high bits)", 0xEEF0FA40, 0, [](GuestContext &x) { x.s[0] = -1.0f; },
         [](const GuestContext &x) { EXPECT_EQ(x.s[31], -1.0f); }},
        {"VADD.F32 is not VMOV", 0xEE300A01, -1, nullptr, nullptr},
        {"LDR immediate", 0xE5910004, 0, [](GuestContext &x) { x.r[1] = kData; guest_poke32(kData + 4, 42); },
         [](const GuestContext &x) { EXPECT_EQ(x.r[0], 42u); }},
        {"LDR post-indexed", 0xE4910004, 0, [](GuestContext &x) { x.r[1] = kData; guest_poke32(kData, 43); },
         [](const GuestContext &x) {
             EXPECT_EQ(x.r[0], 43u);
             // Post-indexing loads from the old base and then adds 4. The 43 stored at kData
             // itself shows that the offset was not applied first.
             EXPECT_EQ(x.r[1], kData + 4);
         }},
        {"LDR with Rn = Rd keeps the loaded value", 0xE5B11004, 0, // ldr r1, [r1, #4]!
         [](GuestContext &x) { x.r[1] = kData; guest_poke32(kData + 4, 44); },
         [](const GuestContext &x) { EXPECT_EQ(x.r[1], 44u); }},
        {"LDR from pc reads + 8", 0xE59F0004, 0, [](GuestContext &) { guest_poke32(kCode + 12, 45); },
         [](const GuestContext &x) { EXPECT_EQ(x.r[0], 45u); }},
        {"STRB", 0xE5C10001, 0, [](GuestContext &x) { x.r[0] = 0x1FF; x.r[1] = kData; },
         [](const GuestContext &) { EXPECT_EQ(guest_peek32(kData), 0xFF00u); }},
        {"LDR into pc", 0xE591F000, -1, nullptr, nullptr},
        {"LDR from pc with write-back", 0xE5BF0004, -1, nullptr, nullptr},
        {"LDR from pc post-indexed", 0xE49F0004, -1, nullptr, nullptr},
        {"LDR with a register offset", 0xE7910002, -1, nullptr, nullptr},
        {"LDRH", 0xE1D100B0, -1, nullptr, nullptr},
        {"ADD immediate", 0xE2810001, 0, [](GuestContext &x) { x.r[1] = 1; },
         [](const GuestContext &x) { EXPECT_EQ(x.r[0], 2u); }},
        {"ADDS shifted register", 0xE0910182, 0, [](GuestContext &x) { x.r[1] = 0xFFFFFFF8; x.r[2] = 1; },
         [](const GuestContext &x) {
             // r2 shifted left by 3 is 8, and 0xFFFFFFF8 + 8 is exactly 2^32. The result wraps to
             // 0, which sets both Z and the carry.
             EXPECT_EQ(x.r[0], 0u);
             EXPECT_EQ(x.z, 1u);
             EXPECT_EQ(x.c, 1u);
         }},
        {"MOV pc clears bits 0 and 1", 0xE1A0F001, 0, [](GuestContext &x) { x.r[1] = 0x00200003; },
         [](const GuestContext &x) {
             EXPECT_EQ(x.r[15], 0x00200000u);
             EXPECT_EQ(x.thumb, 0u);
         }},
        {"CMP sets flags", 0xE3500005, 0, [](GuestContext &x) { x.r[0] = 5; },
         [](const GuestContext &x) { EXPECT_EQ(x.z, 1u); }},
        {"register-shifted register", 0xE0810312, -1, nullptr, nullptr},
        {"S with Rd = pc", 0xE29FF000, -1, nullptr, nullptr},
        {"TST encoding without S", 0xE1010002, -1, nullptr, nullptr},
        {"CMP encoding without S", 0xE3400005, -1, nullptr, nullptr},
        {"MUL", 0xE0000291, -1, nullptr, nullptr},
        {"svc", 0xEF000001, -1, nullptr, nullptr},
        {"LDM", 0xE8910003, -1, nullptr, nullptr},
        {"BX", 0xE12FFF11, -1, nullptr, nullptr},
        {"condition 0xF", 0xFA000000, -1, nullptr, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // A default base inside the cleared data area, so rows without a setup that use r1 as a
        // base point at memory expect_refused watches.
        c.r[1] = kData;
        if (row.setup)
            row.setup(c);
        // Refused rows take the stricter path, which also compares the context and the memory
        // around the registers.
        if (row.rc < 0) {
            expect_refused(c, row.word, interp_step_fast, row.name);
            continue;
        }
        ASSERT_EQ(step({row.word}, interp_step_fast), 0);
        if (row.check)
            row.check(c);
    }
}

// ---- accesses at the top of the address space -----------------------------

TEST_F(InterpArm, MultiWordTransfersWrapAtTheTop) {
    // Both ends of guest memory are shared with the other tests in this process, so their bytes
    // are kept and put back at the end.
    uint8_t saved_low[16], saved_high[16];
    std::memcpy(saved_low, guest_base, 16);
    std::memcpy(saved_high, guest_base + 0xFFFFFFF0u, 16);
    guest_poke32(0xFFFFFFF8u, 0x11);
    guest_poke32(0xFFFFFFFCu, 0x22);
    guest_poke32(0, 0x33);
    guest_poke32(4, 0x44);

    // Four words from 0xFFFFFFF8 on are at 0xFFFFFFF8, 0xFFFFFFFC, 0 and 4. The address must wrap
    // between words and not run on into the host memory past the top.
    c.r[0] = 0xFFFFFFF8u;
    ASSERT_EQ(step({0xE890001E}), 0); // ldm r0, {r1-r4}
    EXPECT_EQ(c.r[1], 0x11u);
    EXPECT_EQ(c.r[2], 0x22u);
    EXPECT_EQ(c.r[3], 0x33u);
    EXPECT_EQ(c.r[4], 0x44u);

    // Decrement-before with four registers starts at 8 - 16, which wraps to 0xFFFFFFF8. The lowest
    // register goes to the lowest address, and the same value is written back to r0.
    c.r[0] = 8;
    c.r[5] = 0xA5;
    c.r[6] = 0xB6;
    c.r[7] = 0xC7;
    c.r[8] = 0xD8;
    ASSERT_EQ(step({0xE92001E0}), 0); // stmdb r0!, {r5-r8}: 0xFFFFFFF8 .. 4
    EXPECT_EQ(guest_peek32(0xFFFFFFF8u), 0xA5u);
    EXPECT_EQ(guest_peek32(0xFFFFFFFCu), 0xB6u);
    EXPECT_EQ(guest_peek32(0), 0xC7u);
    EXPECT_EQ(guest_peek32(4), 0xD8u);
    EXPECT_EQ(c.r[0], 0xFFFFFFF8u);

    // The pair straddles the top: the first word is read at 0xFFFFFFFC, the second at 0. The
    // expected 0xB6 and 0xC7 were put there by the STMDB above, so these steps depend on their
    // order.
    c.r[0] = 0xFFFFFFFCu;
    ASSERT_EQ(step({0xE1C020D0}), 0); // ldrd r2, r3, [r0]
    EXPECT_EQ(c.r[2], 0xB6u);
    EXPECT_EQ(c.r[3], 0xC7u);
    c.r[4] = 0x1234;
    c.r[5] = 0x5678;
    ASSERT_EQ(step({0xE1C040F0}), 0); // strd r4, r5, [r0]
    EXPECT_EQ(guest_peek32(0xFFFFFFFCu), 0x1234u);
    EXPECT_EQ(guest_peek32(0), 0x5678u);

    // A single word across the top reads the top bytes and the zero tail.
    guest_poke32(0xFFFFFFFCu, 0xDDCCBBAA);
    // Wrapping happens between words, not inside one. From 0xFFFFFFFE the load gets CC and DD and
    // then two zero bytes of the tail, giving 0x0000DDCC. Had it wrapped to address 0, the 0x5678
    // stored there would appear in the upper half.
    c.r[1] = 0xFFFFFFFEu;
    ASSERT_EQ(step({0xE5910000}), 0); // ldr r0, [r1]
    EXPECT_EQ(c.r[0], 0x0000DDCCu);

    std::memcpy(guest_base, saved_low, 16);
    std::memcpy(guest_base + 0xFFFFFFF0u, saved_high, 16);
}

// ---- the exclusive monitor between threads --------------------------------

// Two guest threads count into one word with LDREX/STREX loops; every
// increment must land.
TEST_F(InterpArm, StoreExclusiveIsAtomicAcrossThreads) {
    // loop: ldrex r1,[r0]; add r1,r1,#1; strex r2,r1,[r0]; cmp r2,#0; bne loop;
    //       subs r3,r3,#1; bne loop; svc 0
    const uint32_t prog[] = {0xE1901F9F, 0xE2811001, 0xE1802F91, 0xE3520000,
                             0x1AFFFFFA, 0xE2533001, 0x1AFFFFF8, 0xEF000000};
    // The program is written before the threads start and is then only read by them. Both branches
    // lead back to the LDREX: the first repeats a failed store, the second goes on to the next
    // increment.
    for (uint32_t i = 0; i < 8; i++)
        guest_poke32(kCode + 4 * i, prog[i]);
    guest_poke32(kData, 0);
    constexpr uint32_t kEach = 20000;
    // Atomic because both workers may add to it. Failures are counted here and checked after the
    // joins.
    std::atomic<int> bad{0};
    auto worker = [&] {
        // Registers and the exclusive monitor live in the context, so each thread has its own and
        // they meet only in the counter word at kData.
        GuestContext t;
        kdtest::context_at(&t, kCode);
        t.r[0] = kData;
        t.r[3] = kEach;
        for (;;) {
            int rc = interp_step(&t);
            // The closing svc is the normal way out; a result of 0 goes on to the next
            // instruction.
            if (rc == 1)
                break;
            if (rc < 0) {
                bad++;
                break;
            }
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    // 40000 in total. A STREX that reported success after the other thread had stored in between
    // would lose an increment and leave the sum lower.
    EXPECT_EQ(guest_peek32(kData), 2 * kEach);
}

// ---- random words ---------------------------------------------------------

// Register values that keep the pages a random word can touch few, so the
// run stays small in memory, while still reaching both ends of the space.
uint32_t fuzz_value(kdtest::Rng &rng) {
    // Three kinds of value: an edge such as 0 or 0xFFFFFFFC, a small number below 64, or an
    // address in the 64 KiB from kData. The edges make accesses wrap at the top, and the small
    // numbers also serve as plausible shift amounts and offsets.
    static constexpr uint32_t kEdges[] = {0, 1, 4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFFFC};
    if (rng.chance(20))
        return kEdges[rng.below(8)];
    if (rng.chance(20))
        return rng.below(64);
    return kData + rng.below(0x10000);
}

TEST_F(InterpArm, RandomWordsRunOrRefuseCleanly) {
    // The fixed seed makes a failing word come up again in the next run.
    kdtest::Rng rng(0x5EED);
    constexpr int kWords = 1000000;
    std::vector<uint8_t> near(16 * 128);
    int refused = 0, ran = 0, svcs = 0;
    for (int i = 0; i < kWords; i++) {
        // On Linux, MADV_DONTNEED drops the pages of a private anonymous mapping and they read as
        // zero when touched again. It happens before the code word is placed, which would
        // otherwise be lost.
        if (i % 20000 == 0) // forget the pages stray stores touched
            madvise(guest_base, kGuestSpaceBytes + kGuestTailBytes, MADV_DONTNEED);
        uint32_t word = rng.u32();
        kdtest::context_at(&c, kCode);
        // r15 is left out, as context_at has just pointed it at the code.
        for (int r = 0; r < 15; r++)
            c.r[r] = fuzz_value(rng);
        c.n = rng.below(2);
        c.z = rng.below(2);
        c.c = rng.below(2);
        c.v = rng.below(2);
        c.q = rng.below(2);
        c.ge = rng.below(16);
        c.exclusive_open = rng.below(2);
        // Taken from a register so that a random STREX has a chance to hit the reserved address
        // and reach the path that stores.
        c.exclusive_addr = c.r[rng.below(15)];
        guest_poke32(kCode, word);
        // Taken after the code word is in place and before the step, with the same wrapping
        // windows as in expect_refused but in one buffer that is reused, since this runs a million
        // times.
        for (int r = 0; r < 16; r++)
            for (uint32_t k = 0; k < 128; k++)
                near[r * 128 + k] = guest_base[static_cast<uint32_t>(c.r[r] - 64 + k)];
        GuestContext before = c;
        // Odd rounds use the reduced step and even ones the full step, so both get half a million
        // words.
        bool fast = (i & 1) != 0;
        int rc = fast ? interp_step_fast(&c) : interp_step(&c);
        if (rc < 0) {
            refused++;
            // The word must be run in full or not at all: after a refusal the context must match
            // to the byte, including the monitor and the flags set at random above.
            ASSERT_EQ(std::memcmp(&before, &c, sizeof c), 0) << std::hex << word << (fast ? " fast" : "");
            for (int r = 0; r < 16; r++)
                for (uint32_t k = 0; k < 128; k++)
                    ASSERT_EQ(near[r * 128 + k], guest_base[static_cast<uint32_t>(before.r[r] - 64 + k)])
                        << std::hex << word << (fast ? " fast" : "") << ": memory changed";
        } else if (rc == 1) {
            svcs++;
            // The reduced step refuses svc, so a return of 1 can come from the full step alone.
            // The number has to be the low 24 bits of the word.
            ASSERT_FALSE(fast) << std::hex << word;
            ASSERT_EQ(c.exit_reason, 1u);
            ASSERT_EQ(c.svc_number, word & 0xFFFFFF);
            ASSERT_EQ(c.r[15], kCode + 4);
        } else {
            // Anything other than a negative code, 1 or 0 is a broken return value.
            ASSERT_EQ(rc, 0) << std::hex << word;
            ran++;
        }
    }
    // Gives back the pages touched since the last drop, so later tests do not find stray stores in
    // guest memory.
    madvise(guest_base, kGuestSpaceBytes + kGuestTailBytes, MADV_DONTNEED);
    // The checks above apply only to the outcomes that occur. These three make sure that the run
    // reached all of them.
    EXPECT_GT(ran, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(svcs, 0);
}

} // namespace
