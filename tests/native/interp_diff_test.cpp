// The interpreter against unicorn's ARM11 MPCore, instruction by instruction:
// random valid encodings per instruction class, random registers and flags,
// one step on each side, then registers, flags, Thumb and the scratch memory
// must agree. Forms whose result the architecture leaves open are not drawn
// here; their tests hold our own choices.
//
// KD_DIFF_SEED and KD_DIFF_CASES run other seeds and longer runs.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "native/fp_mode.h"
#include "native/interp/interp.h"
#include "native/interp_oracle.h"

using kdtest::ArmOracle;
using kdtest::Rng;

namespace {

EnvSwitch s_seed_env{"KD_DIFF_SEED"};
EnvSwitch s_cases_env{"KD_DIFF_CASES"};

constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kScratch = 0x00200000;
constexpr uint32_t kScratchSize = 0x2000;
constexpr uint32_t kMid = kScratch + 0x1000;

// What one generator fills in: the words to run and the starting context.
struct Case {
    // ARM words, or with `thumb` halfwords (a BL pair as suffix << 16 | prefix)
    std::vector<uint32_t> words;
    GuestContext ctx;
    uint32_t mrs_reg = 16; // Rd of an MRS: bits 9..6 are not compared
    bool svc = false;
    bool thumb = false;
    bool fp = false; // s0..s31 and FPSCR matter
    // A hand-laid code image at kCode (instead of the words) and its step count.
    std::vector<uint8_t> image;
    uint32_t steps = 0;
    std::vector<std::pair<uint32_t, uint32_t>> pokes; // words written into the scratch on both sides
};

void put16(std::vector<uint8_t> &img, uint32_t h) {
    img.push_back(static_cast<uint8_t>(h));
    img.push_back(static_cast<uint8_t>(h >> 8));
}
void put32(std::vector<uint8_t> &img, uint32_t w) {
    put16(img, w & 0xFFFF);
    put16(img, w >> 16);
}

struct Gen {
    Rng &rng;
    GuestContext &ctx;
    bool seq; // part of a sequence: r10 and r11 are bases and never written

    uint32_t cond() { return rng.chance(50) ? 14u : rng.below(15); }
    uint32_t any() { return rng.below(15); } // an operand, r15 excluded
    uint32_t dest() {
        if (!seq)
            return rng.below(15);
        static constexpr uint32_t kFree[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14};
        return kFree[rng.below(12)];
    }
    // Two different destinations.
    void dest2(uint32_t *a, uint32_t *b) {
        *a = dest();
        do
            *b = dest();
        while (*b == *a);
    }
    uint32_t shift_amount() {
        static constexpr uint32_t kAmounts[] = {0, 1, 31, 32, 33, 16, 8};
        return rng.chance(50) ? kAmounts[rng.below(7)] : rng.below(256) | (rng.chance(10) ? rng.u32() & ~0xFFu : 0);
    }
    // Thumb: a low register; in a sequence r6 and r7 are bases, never written.
    uint32_t lo() { return rng.below(8); }
    uint32_t lo_dest() { return seq ? rng.below(6) : rng.below(8); }
    uint32_t lo_base(uint32_t align) { return base_among(8, 6, align); }
    // A base register holding an address near the middle of the scratch area.
    uint32_t base(uint32_t align) { return base_among(15, 10, align); }
    // One of the first `count` registers made a base; in a sequence, one of
    // the two fixed bases from `seq_first`.
    uint32_t base_among(uint32_t count, uint32_t seq_first, uint32_t align) {
        if (seq)
            return seq_first + rng.below(2);
        uint32_t r = rng.below(count);
        int32_t jitter = static_cast<int32_t>(rng.below(65)) - 32;
        ctx.r[r] = (kMid + static_cast<uint32_t>(jitter)) & ~(align - 1);
        return r;
    }
};

// ---- generators, one per class ----

// MOV and MVN take no Rn, the comparisons no Rd: those fields are zero.
uint32_t canonical_dp(uint32_t w) {
    uint32_t op = (w >> 21) & 15;
    if (op == 13 || op == 15)
        w &= ~0x000F0000u;
    if (op >= 8 && op <= 11)
        w &= ~0x0000F000u;
    return w;
}

uint32_t gen_dp_imm(Gen &g, Case &) {
    uint32_t op = g.rng.below(16), s = g.rng.below(2);
    if (op >= 8 && op <= 11)
        s = 1;
    uint32_t rd = g.seq ? g.dest() : g.rng.below(16);
    if (rd == 15 && s && (op < 8 || op > 11))
        rd = g.dest();
    uint32_t rn = g.rng.below(16);
    return canonical_dp(g.cond() << 28 | 1u << 25 | op << 21 | s << 20 | rn << 16 | rd << 12 |
                        g.rng.below(4096));
}

uint32_t gen_dp_shift_imm(Gen &g, Case &) {
    uint32_t op = g.rng.below(16), s = g.rng.below(2);
    if (op >= 8 && op <= 11)
        s = 1;
    uint32_t rd = g.seq ? g.dest() : g.rng.below(16);
    if (rd == 15 && s && (op < 8 || op > 11))
        rd = g.dest();
    uint32_t amount = g.rng.chance(40) ? (g.rng.chance(50) ? 0u : 31u) : g.rng.below(32);
    return canonical_dp(g.cond() << 28 | op << 21 | s << 20 | g.rng.below(16) << 16 | rd << 12 |
                        amount << 7 | g.rng.below(4) << 5 | g.rng.below(16));
}

uint32_t gen_dp_shift_reg(Gen &g, Case &) {
    uint32_t op = g.rng.below(16), s = g.rng.below(2);
    if (op >= 8 && op <= 11)
        s = 1;
    uint32_t rs = g.any();
    if (!g.seq)
        g.ctx.r[rs] = g.shift_amount();
    return canonical_dp(g.cond() << 28 | op << 21 | s << 20 | g.any() << 16 | g.dest() << 12 |
                        rs << 8 | g.rng.below(4) << 5 | 1u << 4 | g.any());
}

uint32_t gen_status(Gen &g, Case &cs) {
    uint32_t cond = g.cond();
    switch (g.rng.below(4)) {
    case 0: { // MRS
        uint32_t rd = g.dest();
        cs.mrs_reg = rd;
        return cond << 28 | 0x010F0000 | rd << 12;
    }
    case 1: // MSR from a register, flags and status fields only
        return cond << 28 | 0x0120F000 | (g.rng.below(4) << 18) | g.any();
    case 2: // MSR immediate
        return cond << 28 | 0x0320F000 | ((1 + g.rng.below(3)) << 18) | g.rng.below(4096);
    default:
        return cond << 28 | 0x0320F000; // NOP
    }
}

uint32_t gen_branch(Gen &g, Case &) {
    uint32_t cond = g.cond();
    switch (g.rng.below(4)) {
    case 0: // B, BL
        return cond << 28 | 0x0A000000 | g.rng.below(2) << 24 | (g.rng.u32() & 0xFFFFFF);
    case 1: // BLX (immediate)
        return 0xFA000000 | g.rng.below(2) << 24 | (g.rng.u32() & 0xFFFFFF);
    default: { // BX, BLX (register); an ARM target keeps bit 1 clear
        uint32_t rm = g.any();
        uint32_t t = g.rng.u32() & 0x0FFFFFFC;
        t |= g.rng.chance(50) ? 1 : (g.rng.chance(50) ? 3 : 0);
        g.ctx.r[rm] = t;
        return cond << 28 | 0x012FFF10 | (g.rng.chance(50) ? 0x20 : 0) | rm;
    }
    }
}

uint32_t gen_count_sat(Gen &g, Case &) {
    uint32_t cond = g.cond() << 28, rd = g.dest();
    switch (g.rng.below(6)) {
    case 0: return cond | 0x016F0F10 | rd << 12 | g.any(); // CLZ
    case 1: // QADD, QSUB, QDADD, QDSUB
        return cond | 0x01000050 | g.rng.below(4) << 21 | g.any() << 16 | rd << 12 | g.any();
    case 2: // SSAT
        return cond | 0x06A00010 | g.rng.below(32) << 16 | rd << 12 | g.rng.below(32) << 7 |
               g.rng.below(2) << 6 | g.any();
    case 3: // USAT
        return cond | 0x06E00010 | g.rng.below(32) << 16 | rd << 12 | g.rng.below(32) << 7 |
               g.rng.below(2) << 6 | g.any();
    case 4: return cond | 0x06A00F30 | g.rng.below(16) << 16 | rd << 12 | g.any(); // SSAT16
    default: return cond | 0x06E00F30 | g.rng.below(16) << 16 | rd << 12 | g.any(); // USAT16
    }
}

uint32_t gen_multiply(Gen &g, Case &) {
    uint32_t cond = g.cond() << 28;
    uint32_t a, b;
    g.dest2(&a, &b);
    switch (g.rng.below(9)) {
    case 0: { // MUL, MLA
        uint32_t acc = g.rng.below(2);
        return cond | acc << 21 | g.rng.below(2) << 20 | a << 16 | (acc ? g.any() : 0) << 12 |
               g.any() << 8 | 0x90 | g.any();
    }
    case 1: // UMULL, UMLAL, SMULL, SMLAL
        return cond | (4 + g.rng.below(4)) << 21 | g.rng.below(2) << 20 | a << 16 | b << 12 |
               g.any() << 8 | 0x90 | g.any();
    case 2: return cond | 0x00400090 | a << 16 | b << 12 | g.any() << 8 | g.any(); // UMAAL
    case 3: { // SMLAxy, SMULxy
        bool acc = g.rng.chance(50);
        return cond | (acc ? 0x01000080 : 0x01600080) | a << 16 | (acc ? g.any() : 0) << 12 |
               g.any() << 8 | g.rng.below(4) << 5 | g.any();
    }
    case 4: { // SMLAWy, SMULWy
        uint32_t mul = g.rng.below(2);
        return cond | 0x01200080 | a << 16 | (mul ? 0 : g.any()) << 12 | g.any() << 8 |
               g.rng.below(2) << 6 | mul << 5 | g.any();
    }
    case 5: // SMLALxy
        return cond | 0x01400080 | a << 16 | b << 12 | g.any() << 8 | g.rng.below(4) << 5 | g.any();
    case 6: { // SMLAD, SMLSD, SMUAD, SMUSD
        uint32_t ra = g.rng.chance(30) ? 15 : g.any();
        return cond | 0x07000010 | a << 16 | ra << 12 | g.any() << 8 | g.rng.below(4) << 5 | g.any();
    }
    case 7: // SMLALD, SMLSLD
        return cond | 0x07400010 | a << 16 | b << 12 | g.any() << 8 | g.rng.below(4) << 5 | g.any();
    default: { // SMMLA, SMMUL, SMMLS, with and without rounding
        uint32_t op2 = g.rng.chance(50) ? g.rng.below(2) : 6 + g.rng.below(2);
        uint32_t ra = op2 < 2 && g.rng.chance(30) ? 15 : g.any();
        return cond | 0x07500010 | a << 16 | ra << 12 | g.any() << 8 | op2 << 5 | g.any();
    }
    }
}

uint32_t gen_media(Gen &g, Case &) {
    uint32_t cond = g.cond() << 28, rd = g.dest();
    switch (g.rng.below(6)) {
    case 0: { // parallel add and subtract
        static constexpr uint32_t kPrefix[] = {1, 2, 3, 5, 6, 7};
        static constexpr uint32_t kOp[] = {0, 1, 2, 3, 4, 7};
        return cond | 0x06000F10 | kPrefix[g.rng.below(6)] << 20 | g.any() << 16 | rd << 12 |
               kOp[g.rng.below(6)] << 5 | g.any();
    }
    case 1: return cond | 0x06800FB0 | g.any() << 16 | rd << 12 | g.any(); // SEL
    case 2: // PKHBT, PKHTB
        return cond | 0x06800010 | g.any() << 16 | rd << 12 | g.rng.below(32) << 7 |
               g.rng.below(2) << 6 | g.any();
    case 3: { // extends, with and without accumulate
        static constexpr uint32_t kOp1[] = {0, 2, 3, 4, 6, 7};
        uint32_t rn = g.rng.chance(40) ? 15 : g.any();
        return cond | 0x06800070 | kOp1[g.rng.below(6)] << 20 | rn << 16 | rd << 12 |
               g.rng.below(4) << 10 | g.any();
    }
    case 4: { // REV, REV16, REVSH
        static constexpr uint32_t kForms[] = {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0};
        return cond | kForms[g.rng.below(3)] | rd << 12 | g.any();
    }
    default: { // USAD8, USADA8
        uint32_t ra = g.rng.chance(40) ? 15 : g.any();
        return cond | 0x07800010 | rd << 16 | ra << 12 | g.any() << 8 | g.any();
    }
    }
}

uint32_t gen_load_store(Gen &g, Case &) {
    uint32_t cond = g.cond() << 28;
    uint32_t p = g.rng.below(2), u = g.rng.below(2), w = p ? g.rng.below(2) : 0;
    bool extra = g.rng.chance(45);
    uint32_t form = g.rng.below(6); // extra: STRH, LDRH, LDRSB, LDRSH, LDRD, STRD
    bool dual = extra && form >= 4;
    uint32_t rn = g.base(1);
    // Register offsets are drawn first; registers never alias each other.
    bool reg = !g.seq && g.rng.chance(50);
    uint32_t rm = 16;
    if (reg) {
        do
            rm = g.any();
        while (rm == rn);
    }
    uint32_t rd;
    for (;;) {
        rd = g.dest();
        if (dual)
            rd &= ~1u;
        if (dual && rd > 12)
            continue;
        if (rd == rn || rd == rm || (dual && (rd + 1 == rn || rd + 1 == rm)))
            continue;
        break;
    }
    if (!extra) {
        uint32_t b = g.rng.below(2), l = g.rng.below(2);
        if (!l && !g.seq && g.rng.chance(10))
            rd = 15; // STR of r15 stores the address + 8
        uint32_t off;
        if (reg) {
            uint32_t type = g.rng.below(3); // LSL, LSR, ASR of a small value: the offset stays small
            uint32_t amount = type == 0 ? g.rng.below(5) : 1 + g.rng.below(4);
            g.ctx.r[rm] = type == 0 ? static_cast<uint32_t>(static_cast<int32_t>(g.rng.below(129)) - 64)
                                    : g.rng.below(256);
            off = 1u << 25 | amount << 7 | type << 5 | rm;
        } else {
            off = g.seq ? g.rng.below(64) : g.rng.below(4000);
        }
        return cond | 1u << 26 | p << 24 | u << 23 | b << 22 | w << 21 | l << 20 | rn << 16 |
               rd << 12 | off;
    }
    static constexpr uint32_t kL[] = {0, 1, 1, 1, 0, 0}, kSh[] = {1, 1, 2, 3, 2, 3};
    uint32_t lowbits;
    if (reg) {
        g.ctx.r[rm] = g.rng.below(200);
        lowbits = rm;
    } else {
        uint32_t off = g.seq ? g.rng.below(64) : g.rng.below(256);
        lowbits = 1u << 22 | (off & 0xF0) << 4 | (off & 0xF);
    }
    return cond | p << 24 | u << 23 | w << 21 | kL[form] << 20 | rn << 16 | rd << 12 | kSh[form] << 5 |
           0x90 | lowbits;
}

uint32_t gen_block(Gen &g, Case &) {
    uint32_t cond = g.cond() << 28;
    uint32_t rn = g.base(4), l = g.rng.below(2), w = g.rng.below(2);
    uint32_t list = g.rng.u32() & (g.rng.chance(30) ? 0x000F : 0xFFFF);
    if (l)
        list &= 0x7FFF; // a loaded r15 with bit 1 set is not defined
    if (w || g.seq)
        list &= ~(1u << rn);
    if (g.seq)
        list &= ~(1u << 10 | 1u << 11 | 1u << 13 | 1u << 15);
    if (list == 0)
        list = 1u << (rn == 0 ? 1 : 0);
    return cond | 0x08000000 | g.rng.below(4) << 23 | w << 21 | l << 20 | rn << 16 | list;
}

uint32_t gen_swap(Gen &g, Case &) {
    uint32_t byte = g.rng.below(2);
    uint32_t rn = g.base(byte ? 1 : 4), rt, rt2;
    do
        rt = g.dest();
    while (rt == rn);
    do
        rt2 = g.any();
    while (rt2 == rn);
    return g.cond() << 28 | 0x01000090 | byte << 22 | rn << 16 | rt << 12 | rt2;
}

uint32_t gen_svc(Gen &g, Case &cs) {
    cs.svc = true;
    return g.cond() << 28 | 0x0F000000 | (g.rng.u32() & 0xFFFFFF);
}

uint32_t gen_unconditional(Gen &g, Case &) {
    switch (g.rng.below(3)) {
    case 0: return 0xF550F000 | g.rng.below(2) << 23 | g.any() << 16 | g.rng.below(4096); // PLD
    case 1: return 0xF750F000 | g.rng.below(2) << 23 | g.any() << 16 | g.rng.below(128) << 5 | g.any();
    default: return 0xF57FF01F; // CLREX
    }
}

// MCR to TPIDRURW then MRC of both thread registers.
void seq_cp15(Gen &g, Case &cs) {
    uint32_t a = g.any(), b = g.dest(), c = g.dest();
    g.ctx.tpidruro = g.rng.u32();
    cs.words = {0xEE0D0F50 | a << 12, 0xEE1D0F50 | b << 12, 0xEE1D0F70 | c << 12};
}

// CLREX, then load-exclusive and store-exclusive patterns of every size.
void seq_exclusive(Gen &g, Case &cs) {
    static constexpr uint32_t kLoad[] = {0x01900F9F, 0x01B00F9F, 0x01D00F9F, 0x01F00F9F};
    static constexpr uint32_t kStore[] = {0x01800F90, 0x01A00F90, 0x01C00F90, 0x01E00F90};
    static constexpr uint32_t kAlign[] = {4, 8, 1, 2};
    uint32_t type = g.rng.below(4);
    // r10 and r11 are the two bases, r0..r9 values, r12 the status.
    g.ctx.r[10] = kMid + (g.rng.below(16) & ~(kAlign[type] - 1));
    g.ctx.r[11] = g.rng.chance(50) ? g.ctx.r[10] : g.ctx.r[10] + 8 * kAlign[type];
    uint32_t al = 0xE0000000;
    uint32_t rt = type == 1 ? 2 * g.rng.below(5) : g.rng.below(10);
    uint32_t st = type == 1 ? 2 * g.rng.below(5) : g.rng.below(10);
    cs.words.push_back(0xF57FF01F);
    uint32_t n = 1 + g.rng.below(4);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t base = g.rng.chance(75) ? 10 : 11;
        switch (g.rng.below(6)) {
        case 0:
        case 1: cs.words.push_back(al | kLoad[type] | base << 16 | rt << 12); break;
        case 2:
        case 3: cs.words.push_back(al | kStore[type] | base << 16 | 12 << 12 | st); break;
        case 4: cs.words.push_back(al | 0x02800001 | st << 16 | st << 12); break; // ADD st, st, #1
        default:
            if (g.rng.chance(50))
                cs.words.push_back(0xF57FF01F);
            else // a plain store to the reserved address does not break the reservation
                cs.words.push_back(al | 0x05800000 | base << 16 | 9 << 12);
            break;
        }
    }
    cs.words.push_back(al | kStore[type] | 10 << 16 | 12 << 12 | st);
}

using SingleGen = uint32_t (*)(Gen &, Case &);
using SeqGen = void (*)(Gen &, Case &);

// The instruction classes a mixed sequence draws from: none of them writes
// r15, r10 or r11.
const SingleGen kChainGens[] = {gen_dp_shift_imm, gen_dp_shift_reg, gen_multiply, gen_media,
                                gen_count_sat,    gen_load_store,   gen_block,    gen_status};

// ---- Thumb generators ----

uint32_t th_shift_add(Gen &g, Case &) {
    switch (g.rng.below(3)) {
    case 0: return g.rng.below(3) << 11 | g.rng.below(32) << 6 | g.lo() << 3 | g.lo_dest();
    case 1: return 0x1800 | g.rng.below(4) << 9 | g.rng.below(8) << 6 | g.lo() << 3 | g.lo_dest();
    default: return 0x2000 | g.rng.below(4) << 11 | g.lo_dest() << 8 | g.rng.below(256);
    }
}

uint32_t th_alu(Gen &g, Case &) {
    uint32_t op = g.rng.below(16), rm = g.lo();
    if (!g.seq && (op == 2 || op == 3 || op == 4 || op == 7))
        g.ctx.r[rm] = g.shift_amount();
    return 0x4000 | op << 6 | rm << 3 | g.lo_dest();
}

uint32_t th_extend(Gen &g, Case &) {
    static constexpr uint32_t kRev[] = {0, 1, 3};
    if (g.rng.chance(50))
        return 0xB200 | g.rng.below(4) << 6 | g.lo() << 3 | g.lo_dest();
    return 0xBA00 | kRev[g.rng.below(3)] << 6 | g.lo() << 3 | g.lo_dest();
}

// ADD, CMP, MOV with high registers; BX and BLX.
uint32_t th_high(Gen &g, Case &) {
    uint32_t op = g.rng.below(4);
    if (op == 3) {
        uint32_t rm = g.rng.below(15), link = g.rng.below(2);
        uint32_t t = g.rng.u32() & 0x0FFFFFFC;
        g.ctx.r[rm] = t | (g.rng.chance(50) ? 1 : 0);
        return 0x4700 | link << 7 | rm << 3;
    }
    uint32_t rd, rm;
    do {
        rd = g.rng.below(16);
        rm = g.rng.below(16);
    } while (op == 1 && (rd == 15 || rm == 15 || (rd < 8 && rm < 8)));
    return 0x4400 | op << 8 | (rd & 8) << 4 | rm << 3 | (rd & 7);
}

uint32_t th_load_store(Gen &g, Case &) {
    uint32_t rd = g.lo_dest(), l = g.rng.below(2);
    uint32_t form = g.seq ? 1 + g.rng.below(3) : g.rng.below(6);
    switch (form) {
    case 0: { // register offset
        uint32_t rn = g.lo_base(1), rm;
        do
            rm = g.lo();
        while (rm == rn);
        g.ctx.r[rm] = g.rng.below(128);
        return 0x5000 | g.rng.below(8) << 9 | rm << 6 | rn << 3 | rd;
    }
    case 1: return 0x6000 | l << 11 | g.rng.below(32) << 6 | g.lo_base(1) << 3 | rd; // word
    case 2: return 0x7000 | l << 11 | g.rng.below(32) << 6 | g.lo_base(1) << 3 | rd; // byte
    case 3: return 0x8000 | l << 11 | g.rng.below(32) << 6 | g.lo_base(1) << 3 | rd; // halfword
    case 4: // sp-relative
        g.ctx.r[13] = kMid - 512 + 4 * g.rng.below(64);
        return 0x9000 | l << 11 | rd << 8 | g.rng.below(256);
    default: // LDR literal, ADD Rd, PC or SP
        g.ctx.r[13] = g.rng.u32();
        if (g.rng.chance(50))
            return 0x4800 | rd << 8 | g.rng.below(256);
        return 0xA000 | g.rng.below(2) << 11 | rd << 8 | g.rng.below(256);
    }
}

uint32_t th_stack(Gen &g, Case &cs) {
    uint32_t sp = kMid - 256 + 4 * g.rng.below(128);
    g.ctx.r[13] = sp;
    uint32_t list = g.rng.below(256), extra = g.rng.below(2);
    if (list == 0 && !extra)
        list = 1u << g.rng.below(8);
    switch (g.rng.below(3)) {
    case 0: return 0xB400 | extra << 8 | list; // PUSH
    case 1: { // POP, pc a Thumb or an ARM address
        if (extra) {
            uint32_t t = g.rng.u32() & 0x0FFFFFFC;
            cs.pokes.push_back({sp + 4 * static_cast<uint32_t>(std::popcount(list)), t | g.rng.below(2)});
        }
        return 0xBC00 | extra << 8 | list;
    }
    default: // ADD SP, SUB SP
        return 0xB000 | g.rng.below(256);
    }
}

uint32_t th_multiple(Gen &g, Case &) {
    uint32_t rn = g.lo_base(4), l = g.rng.below(2), list = g.rng.below(256);
    if (g.seq)
        list &= ~(1u << 6 | 1u << 7);
    // STMIA of the base is defined only when it is the lowest register.
    if (g.seq || (!l && (list & ((1u << rn) - 1))))
        list &= ~(1u << rn);
    if (list == 0)
        list = 1u << (rn == 0 ? 1 : 0);
    return 0xC000 | l << 11 | rn << 8 | list;
}

uint32_t th_branch(Gen &g, Case &) {
    switch (g.rng.below(4)) {
    case 0: return 0xD000 | g.rng.below(14) << 8 | g.rng.below(256);
    case 1: return 0xE000 | g.rng.below(2048);
    default: { // BL or BLX pair
        uint32_t prefix = 0xF000 | g.rng.below(2048);
        uint32_t suffix = g.rng.chance(50) ? 0xF800 | g.rng.below(2048) : 0xE800 | (g.rng.below(2048) & ~1u);
        return suffix << 16 | prefix;
    }
    }
}

uint32_t th_svc(Gen &g, Case &cs) {
    cs.svc = true;
    return 0xDF00 | g.rng.below(256);
}

// Thumb code, into ARM state and back: Thumb with loads and stores on r6
// and r7, a BX pc or a BLX pair into ARM words on r10 and r11, a BLX back,
// then Thumb register operations. Every branch lands inside the block.

void seq_interworking(Gen &g, Case &cs) {
    static const SingleGen kThumbA[] = {th_shift_add, th_alu, th_extend, th_load_store, th_multiple};
    static const SingleGen kThumbB[] = {th_shift_add, th_alu, th_extend};
    cs.thumb = true;
    g.ctx.thumb = 1;
    g.ctx.r[6] = kMid + 4 * g.rng.below(64) - 128;
    g.ctx.r[7] = kMid - 4 * g.rng.below(64) + 128;
    g.ctx.r[10] = kMid + 4 * g.rng.below(64) - 128;
    g.ctx.r[11] = kMid - 4 * g.rng.below(64) + 128;
    std::vector<uint8_t> &img = cs.image;
    uint32_t steps = 0, n1 = 1 + g.rng.below(5), n2 = 1 + g.rng.below(5), n3 = 1 + g.rng.below(4);
    for (uint32_t i = 0; i < n1; i++, steps++)
        put16(img, kThumbA[g.rng.below(5)](g, cs));
    if (g.rng.chance(50)) { // BX pc from a word-aligned halfword
        if (img.size() % 4) {
            put16(img, 0x46C0); // mov r8, r8
            steps++;
        }
        put16(img, 0x4778);
        put16(img, 0x46C0);
    } else { // BLX pair to the next word boundary after it
        uint32_t at = static_cast<uint32_t>(img.size());
        uint32_t target = (at + 4 + 3) & ~3u;
        put16(img, 0xF000); // the target's bit 1 is cleared: skip 4 when at + 4 is not a word
        put16(img, 0xE800 | ((at + 4) % 4 ? 2u : 0u));
        while (img.size() < target)
            put16(img, 0x46C0);
    }
    steps++;
    for (uint32_t i = 0; i < n2; i++, steps++)
        put32(img, kChainGens[g.rng.below(8)](g, cs));
    uint32_t h = g.rng.below(2); // BLX to the next word, or the halfword after it
    put32(img, 0xFAFFFFFF | h << 24);
    if (h)
        put16(img, 0x46C0);
    steps++;
    for (uint32_t i = 0; i < n3; i++, steps++)
        put16(img, kThumbB[g.rng.below(3)](g, cs));
    put16(img, 0xE7FE);
    cs.steps = steps;
}

// ---- VFP generators ----

uint32_t vfp_data_word(Gen &g, uint32_t op, bool dbl) {
    uint32_t w = g.cond() << 28 | 0x0E000A00 | (dbl ? 0x100u : 0u) | (op >> 3) << 23 |
                 ((op >> 1) & 3) << 20 | (op & 1) << 6;
    w |= g.rng.below(16) << 12 | g.rng.below(16) << 16 | g.rng.below(16);
    if (!dbl)
        w |= g.rng.below(2) << 22 | g.rng.below(2) << 7 | g.rng.below(2) << 5;
    return w;
}

uint32_t vfp_data(Gen &g, Case &cs) {
    cs.fp = true;
    return vfp_data_word(g, g.rng.below(9), g.rng.chance(40));
}

uint32_t vfp_extension(Gen &g, Case &cs) {
    static constexpr uint32_t kExt[] = {0, 1, 2, 3, 8, 9, 10, 11, 15, 16, 17, 24, 25, 26, 27};
    cs.fp = true;
    uint32_t ext = kExt[g.rng.below(15)];
    bool dbl = g.rng.chance(40);
    bool d_single = dbl ? (ext == 15 || ext >= 24) : ext != 15;
    bool m_single = dbl ? (ext == 16 || ext == 17) : true;
    uint32_t w = g.cond() << 28 | 0x0EB00A40 | (dbl ? 0x100u : 0u) | (ext >> 1) << 16 | (ext & 1) << 7;
    w |= g.rng.below(16) << 12 | (d_single ? g.rng.below(2) << 22 : 0);
    if (ext != 10 && ext != 11)
        w |= g.rng.below(16) | (m_single ? g.rng.below(2) << 5 : 0);
    return w;
}

uint32_t vfp_move(Gen &g, Case &cs) {
    cs.fp = true;
    uint32_t cond = g.cond() << 28, rt = g.dest(), l = g.rng.below(2);
    switch (g.rng.below(4)) {
    case 0: // FMSR, FMRS
        return cond | 0x0E000A10 | l << 20 | g.rng.below(16) << 16 | rt << 12 | g.rng.below(2) << 7;
    case 1: // FMDLR, FMDHR, FMRDL, FMRDH
        return cond | 0x0E000B10 | g.rng.below(2) << 21 | l << 20 | g.rng.below(16) << 16 | rt << 12;
    case 2: // FMRX of FPSCR, FMSTAT (FPEXC is privileged on the guest's core: our own table holds it)
        if (g.rng.chance(30))
            return cond | 0x0EF1FA10;
        return cond | 0x0EF10A10 | rt << 12;
    default: { // FMXR FPSCR: flags, rounding, flush, default NaN
        uint32_t src = g.any();
        g.ctx.r[src] = g.rng.u32() & 0xF3C00000;
        return cond | 0x0EE10A10 | src << 12;
    }
    }
}

uint32_t vfp_move_pair(Gen &g, Case &cs) {
    cs.fp = true;
    uint32_t rt, rt2;
    g.dest2(&rt, &rt2);
    bool dbl = g.rng.chance(50);
    uint32_t m = dbl ? g.rng.below(16) : g.rng.below(31); // the single pair stays below s32
    uint32_t w = g.cond() << 28 | 0x0C400A10 | g.rng.below(2) << 20 | rt2 << 16 | rt << 12;
    return dbl ? w | 0x100 | m : w | (m & 1) << 5 | m >> 1;
}

uint32_t vfp_load_store(Gen &g, Case &cs) {
    cs.fp = true;
    uint32_t cond = g.cond() << 28, rn = g.base(4), l = g.rng.below(2);
    bool dbl = g.rng.chance(50);
    if (g.rng.chance(40)) { // FLDS, FSTS, FLDD, FSTD
        uint32_t w = cond | 0x0D000A00 | g.rng.below(2) << 23 | l << 20 | rn << 16 | g.rng.below(16) << 12 |
                     g.rng.below(256);
        return dbl ? w | 0x100 : w | g.rng.below(2) << 22;
    }
    uint32_t mode = g.rng.below(3); // IA, IA with write-back, DB with write-back
    uint32_t pu = mode == 2 ? 0x01000000u : 0x00800000u, wb = mode == 0 ? 0u : 0x00200000u;
    uint32_t w = cond | 0x0C000A00 | pu | wb | l << 20 | rn << 16;
    if (dbl) {
        uint32_t first = g.rng.below(16), n = 1 + g.rng.below(16 - first);
        return w | 0x100 | first << 12 | (2 * n + g.rng.below(2)); // the X form has an odd offset
    }
    uint32_t first = g.rng.below(32), n = 1 + g.rng.below(32 - first);
    return w | (first & 1) << 22 | (first >> 1) << 12 | n;
}

// An FPSCR write followed by arithmetic: the new mode applies at once.
void seq_vfp_mode(Gen &g, Case &cs) {
    cs.fp = true;
    uint32_t src = g.dest();
    g.ctx.r[src] = g.rng.u32() & 0x03C00000;
    cs.words.push_back(0xEEE10A10 | src << 12);
    uint32_t n = 1 + g.rng.below(3);
    for (uint32_t i = 0; i < n; i++)
        cs.words.push_back(vfp_data_word(g, g.rng.below(9), g.rng.chance(40)));
}

struct ClassDef {
    const char *name;
    uint32_t weight;
    SingleGen single; // one instruction per case
    SeqGen seq;       // or a fixed pattern
    bool chain;       // sequences of 4 to 16 mixed instructions
    int state = 0;    // 1 Thumb, 2 VFP (random s0..s31 and FPSCR)
};

const ClassDef kClasses[] = {
    {"data-processing immediate", 12, gen_dp_imm, nullptr, false},
    {"data-processing shifted", 12, gen_dp_shift_imm, nullptr, false},
    {"data-processing register shift", 10, gen_dp_shift_reg, nullptr, false},
    {"status moves", 5, gen_status, nullptr, false},
    {"branches", 5, gen_branch, nullptr, false},
    {"count and saturate", 8, gen_count_sat, nullptr, false},
    {"multiply", 12, gen_multiply, nullptr, false},
    {"media", 12, gen_media, nullptr, false},
    {"load and store", 14, gen_load_store, nullptr, false},
    {"load and store multiple", 6, gen_block, nullptr, false},
    {"swap", 3, gen_swap, nullptr, false},
    {"svc", 2, gen_svc, nullptr, false},
    {"unconditional space", 2, gen_unconditional, nullptr, false},
    {"coprocessor 15", 1, nullptr, seq_cp15, false},
    {"exclusive sequences", 4, nullptr, seq_exclusive, false},
    {"mixed sequences", 6, nullptr, nullptr, true},
    {"Thumb shift, add and immediates", 6, th_shift_add, nullptr, false, 1},
    {"Thumb data processing", 6, th_alu, nullptr, false, 1},
    {"Thumb high registers and BX", 4, th_high, nullptr, false, 1},
    {"Thumb loads and stores", 8, th_load_store, nullptr, false, 1},
    {"Thumb extend and reverse", 2, th_extend, nullptr, false, 1},
    {"Thumb push, pop and sp", 4, th_stack, nullptr, false, 1},
    {"Thumb load and store multiple", 3, th_multiple, nullptr, false, 1},
    {"Thumb branches and BL pairs", 4, th_branch, nullptr, false, 1},
    {"Thumb svc", 1, th_svc, nullptr, false, 1},
    {"Thumb and ARM interworking sequences", 5, nullptr, seq_interworking, false, 1},
    {"VFP data processing", 10, vfp_data, nullptr, false, 2},
    {"VFP extension opcodes", 10, vfp_extension, nullptr, false, 2},
    {"VFP register transfers", 4, vfp_move, nullptr, false, 2},
    {"VFP two-register transfers", 2, vfp_move_pair, nullptr, false, 2},
    {"VFP loads and stores", 5, vfp_load_store, nullptr, false, 2},
    {"VFP mode change, then arithmetic", 3, nullptr, seq_vfp_mode, false, 2},
};

void random_context(Rng &rng, GuestContext *c) {
    kdtest::context_at(c, kCode);
    for (int i = 0; i < 15; i++)
        c->r[i] = rng.value();
    c->n = rng.below(2);
    c->z = rng.below(2);
    c->c = rng.below(2);
    c->v = rng.below(2);
    c->q = rng.below(2);
    c->ge = rng.below(16);
}

// Single and double operands biased to the edges of floating point: zeros,
// infinities, NaN, denormals, the smallest and largest normals, halves and
// the values around 2^31 and 2^32; a random rounding mode, flush and
// default-NaN bit.
void random_fp_context(Rng &rng, GuestContext *c) {
    static constexpr uint32_t kSingles[] = {
        0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x00000001, 0x807FFFFF,
        0x00400000, 0x00800000, 0x80800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x40200000 /* 2.5 */,
        0xC0600000 /* -3.5 */, 0x3F000000 /* 0.5 */, 0x3FC00000 /* 1.5 */, 0x4EFFFFFF, 0x4F000000,
        0xCF000000, 0xCF000001, 0x4F7FFFFF, 0x4F800000, 0x3F800000, 0x00800001};
    static constexpr uint64_t kDoubles[] = {
        0, 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000,
        0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF,
        0x4004000000000000 /* 2.5 */, 0xC00C000000000000 /* -3.5 */, 0x41DFFFFFFFC00000 /* 2^31 - 1 */,
        0x41E0000000000000 /* 2^31 */, 0xC1E0000000200000 /* -2^31 - 1 */, 0x41EFFFFFFFE00000 /* 2^32 - 1 */,
        0x41F0000000000000 /* 2^32 */, 0x41DFFFFFFFE00000 /* 2^31 - 0.5 */, 0x3810000000000000 /* FLT_MIN */,
        0x380FFFFFFFFFFFFF, 0x47EFFFFFE0000000 /* FLT_MAX */};
    for (uint32_t i = 0; i < 32; i += 2) {
        if (rng.chance(40)) {
            uint64_t d;
            switch (rng.below(3)) {
            case 0: d = kDoubles[rng.below(std::size(kDoubles))]; break;
            case 1: d = std::bit_cast<uint64_t>(static_cast<double>(static_cast<int32_t>(rng.u32() >> rng.below(32))) + 0.5); break;
            default: d = rng.next(); break;
            }
            if (rng.chance(20))
                d ^= uint64_t{1} << 63;
            uint32_t lo = static_cast<uint32_t>(d), hi = static_cast<uint32_t>(d >> 32);
            std::memcpy(&c->s[i], &lo, 4);
            std::memcpy(&c->s[i + 1], &hi, 4);
            continue;
        }
        for (uint32_t k = i; k < i + 2; k++) {
            uint32_t v;
            switch (rng.below(4)) {
            case 0: case 1: v = kSingles[rng.below(std::size(kSingles))]; break;
            case 2: v = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(rng.u32() >> rng.below(32))) + 0.5f); break;
            default: v = rng.u32(); break;
            }
            if (rng.chance(20))
                v ^= 0x80000000u;
            std::memcpy(&c->s[k], &v, 4);
        }
    }
    c->fpscr = rng.below(4) << 22 | rng.below(2) << 24 | rng.below(2) << 25;
}

struct Diff {
    ArmOracle oracle;
    uint64_t seed;
    int failures = 0;

    void fill_scratch(Rng &rng) {
        for (uint32_t i = 0; i < kScratchSize; i += 4) {
            uint32_t v = rng.u32();
            std::memcpy(guest_base + kScratch + i, &v, 4);
        }
        std::memcpy(oracle.mem + kScratch, guest_base + kScratch, kScratchSize);
    }

    // Floating point: bit for bit, except that two NaNs agree whatever their
    // bits, and with flush on a result in the band just below the smallest
    // normal may be zero on one side and the smallest normal on the other
    // (tininess is detected after rounding on the host, before on the guest).
    static bool same_single(uint32_t a, uint32_t b, bool fz) {
        if (a == b || ((a & 0x7FFFFFFF) > 0x7F800000 && (b & 0x7FFFFFFF) > 0x7F800000))
            return true;
        uint32_t ma = a & 0x7FFFFFFF, mb = b & 0x7FFFFFFF;
        return fz && (a >> 31) == (b >> 31) && ((ma == 0 && mb == 0x00800000) || (mb == 0 && ma == 0x00800000));
    }
    static bool same_double(uint64_t a, uint64_t b, bool fz) {
        constexpr uint64_t kMag = ~(uint64_t{1} << 63), kInf = 0x7FF0000000000000, kMin = 0x0010000000000000;
        if (a == b || ((a & kMag) > kInf && (b & kMag) > kInf))
            return true;
        uint64_t ma = a & kMag, mb = b & kMag;
        return fz && (a >> 63) == (b >> 63) && ((ma == 0 && mb == kMin) || (mb == 0 && ma == kMin));
    }
    static std::string compare_fp(const GuestContext &ours, const GuestContext &theirs, bool fz, bool dbl) {
        std::string out;
        char buf[160];
        uint32_t a[32], b[32];
        std::memcpy(a, ours.s, sizeof a);
        std::memcpy(b, theirs.s, sizeof b);
        for (uint32_t d = 0; d < 16; d++) {
            uint64_t da = uint64_t{a[2 * d + 1]} << 32 | a[2 * d], db = uint64_t{b[2 * d + 1]} << 32 | b[2 * d];
            if (dbl && same_double(da, db, fz))
                continue;
            for (uint32_t k = 2 * d; k < 2 * d + 2; k++) {
                if (!same_single(a[k], b[k], fz)) {
                    std::snprintf(buf, sizeof buf, "  s%u: ours %08x, oracle %08x\n", k, a[k], b[k]);
                    out += buf;
                }
            }
        }
        // N, Z, C, V and the control bits (rounding, flush, default NaN);
        // not the cumulative flags, which the oracle sets and we never do.
        if ((ours.fpscr & 0xF3C00000) != (theirs.fpscr & 0xF3C00000)) {
            std::snprintf(buf, sizeof buf, "  FPSCR: ours %08x, oracle %08x\n", ours.fpscr, theirs.fpscr);
            out += buf;
        }
        return out;
    }

    std::string compare(const GuestContext &ours, const GuestContext &theirs, uint32_t mrs_reg) {
        std::string out;
        char buf[160];
        for (int i = 0; i < 16; i++) {
            uint32_t a = ours.r[i], b = theirs.r[i];
            if (static_cast<uint32_t>(i) == mrs_reg) {
                a &= ~0x3C0u;
                b &= ~0x3C0u;
            }
            if (a != b) {
                std::snprintf(buf, sizeof buf, "  r%d: ours %08x, oracle %08x\n", i, ours.r[i], theirs.r[i]);
                out += buf;
            }
        }
        struct {
            const char *name;
            uint32_t a, b;
        } flags[] = {{"N", ours.n, theirs.n}, {"Z", ours.z, theirs.z},   {"C", ours.c, theirs.c},
                     {"V", ours.v, theirs.v}, {"Q", ours.q, theirs.q},   {"GE", ours.ge, theirs.ge},
                     {"T", ours.thumb, theirs.thumb}};
        for (auto &f : flags) {
            if (f.a != f.b) {
                std::snprintf(buf, sizeof buf, "  %s: ours %x, oracle %x\n", f.name, f.a, f.b);
                out += buf;
            }
        }
        if (std::memcmp(guest_base + kScratch, oracle.mem + kScratch, kScratchSize) != 0) {
            for (uint32_t i = 0; i < kScratchSize; i++) {
                if (guest_base[kScratch + i] != oracle.mem[kScratch + i]) {
                    std::snprintf(buf, sizeof buf, "  memory %08x: ours %02x, oracle %02x\n", kScratch + i,
                                  guest_base[kScratch + i], oracle.mem[kScratch + i]);
                    out += buf;
                    break;
                }
            }
        }
        return out;
    }

    // Runs one case, step by step; false after reporting a difference.
    bool run(const ClassDef &cls, uint64_t index, Case &cs) {
        // The words and what a pc-relative load after them reaches (Thumb:
        // up to 1020 bytes on), so that what earlier tests left there
        // reads as zeros on both sides.
        constexpr uint32_t kCodeSpan = 0x800;
        // Generated at kCode, run where the oracle has translated nothing yet.
        uint32_t code = oracle.fresh_code(kCodeSpan);
        std::memset(guest_base + code, 0, kCodeSpan);
        std::memset(oracle.mem + code, 0, kCodeSpan);
        struct Restore { // our guest memory as it was, however the case ends
            uint32_t at;
            ~Restore() { std::memset(guest_base + at, 0, kCodeSpan); }
        } restore{code};
        // A branch to itself after the words ends the oracle's translated
        // block with the case.
        std::vector<uint8_t> image = cs.image;
        if (image.empty()) {
            for (uint32_t w : cs.words) {
                if (cs.thumb) {
                    put16(image, w & 0xFFFF);
                    if (w > 0xFFFF)
                        put16(image, w >> 16);
                } else {
                    put32(image, w);
                }
            }
            if (cs.thumb)
                put16(image, 0xE7FE);
            else
                put32(image, 0xEAFFFFFE);
        }
        std::memcpy(guest_base + code, image.data(), image.size());
        std::memcpy(oracle.mem + code, image.data(), image.size());
        for (const auto &[addr, value] : cs.pokes) {
            std::memcpy(guest_base + addr, &value, 4);
            std::memcpy(oracle.mem + addr, &value, 4);
        }
        GuestContext start = cs.ctx;
        start.r[15] = code + (cs.ctx.r[15] - kCode);
        GuestContext ours = start;
        oracle.load(start);
        // The oracle keeps its own monitor: close both before the case.
        ours.exclusive_open = 0;
        size_t steps = cs.steps ? cs.steps : cs.words.size();
        for (size_t step = 0; step < steps; step++) {
            uint32_t pc = ours.r[15];
            bool thumb = ours.thumb;
            uint32_t word;
            std::memcpy(&word, guest_base + pc, 4);
            bool pair = thumb && ((word & 0xFFFF) >> 11) == 0x1E;
            if (thumb && !pair)
                word &= 0xFFFF;
            GuestContext before = ours;
            // The guest's rounding and flush mode, as the run loop sets it.
            uint32_t host_mxcsr = _mm_getcsr();
            _mm_setcsr(guest_mxcsr(host_mxcsr, ours.fpscr));
            int rc = interp_step(&ours);
            _mm_setcsr(host_mxcsr);
            // The oracle runs a BL pair inside one page as one instruction, as we do.
            uc_err err = oracle.run(1);
            GuestContext theirs = ours;
            oracle.store(&theirs);
            uint32_t svc_number = thumb ? word & 0xFF : word & 0xFFFFFF;
            std::string why;
            if (rc < 0) {
                why = "  refused by us (oracle: " + std::string(uc_strerror(err)) + ")\n";
            } else if (cs.svc && err == UC_ERR_EXCEPTION) {
                if (rc != 1 || ours.svc_number != svc_number || ours.exit_reason != 1)
                    why = "  svc: result " + std::to_string(rc) + "\n";
            } else if (rc == 1) {
                why = "  svc reported by us, oracle: " + std::string(uc_strerror(err)) + "\n";
            } else if (err != UC_ERR_OK && !(err == UC_ERR_FETCH_UNMAPPED && theirs.r[15] >= 0xFFFFF000u)) {
                why = "  oracle: " + std::string(uc_strerror(err)) + "\n";
            }
            if (why.empty())
                why = compare(ours, theirs, step == 0 ? cs.mrs_reg : 16);
            if (why.empty() && cs.fp) {
                bool fz = ((before.fpscr | ours.fpscr) >> 24) & 1;
                // Doubles written: coprocessor 11, or FCVTDS on coprocessor 10.
                bool dbl = !thumb && (((word >> 8) & 15) == 11 || (word & 0x0FBF0FD0) == 0x0EB70AC0);
                why = compare_fp(ours, theirs, fz, dbl);
                // What was let pass (NaN bits, the flush band) must not feed
                // the next step of a sequence: carry the oracle's values on.
                if (why.empty())
                    std::memcpy(ours.s, theirs.s, sizeof ours.s);
            }
            if (!why.empty()) {
                if (++failures <= 20) {
                    char head[200];
                    std::snprintf(head, sizeof head, "seed %llu case %llu class \"%s\" step %zu: %s\n",
                                  static_cast<unsigned long long>(seed),
                                  static_cast<unsigned long long>(index), cls.name, step,
                                  kdtest::arm_disassemble(word, thumb).c_str());
                    std::string regs;
                    char buf[64];
                    for (int i = 0; i < 15; i++) {
                        std::snprintf(buf, sizeof buf, "%sr%d=%08x", i ? " " : "  before: ", i, before.r[i]);
                        regs += buf;
                    }
                    std::snprintf(buf, sizeof buf, " NZCVQ=%u%u%u%u%u GE=%x\n", before.n, before.z, before.c,
                                  before.v, before.q, before.ge);
                    regs += buf;
                    if (cs.fp) {
                        std::snprintf(buf, sizeof buf, "  FPSCR=%08x", before.fpscr);
                        regs += buf;
                        for (int i = 0; i < 32; i++) {
                            std::snprintf(buf, sizeof buf, " s%d=%08x", i, std::bit_cast<uint32_t>(before.s[i]));
                            regs += buf;
                        }
                        regs += "\n";
                    }
                    ADD_FAILURE() << head << regs << why;
                }
                return false;
            }
        }
        return true;
    }
};

TEST(InterpDiff, AgreesWithTheOracleInstructionByInstruction) {
    ASSERT_TRUE(kdtest::guest_ready());
    Diff d;
    ASSERT_TRUE(d.oracle.open()) << "unicorn: " << d.oracle.error;
    d.seed = static_cast<uint64_t>(env_switch_int(s_seed_env, 20240613));
    long long total = env_switch_int(s_cases_env, 200000);
    Rng rng(d.seed);
    d.fill_scratch(rng);

    uint32_t weight_sum = 0;
    for (const auto &cls : kClasses)
        weight_sum += cls.weight;
    std::vector<uint64_t> counts(std::size(kClasses));
    for (long long i = 0; i < total; i++) {
        uint32_t pick = rng.below(weight_sum), k = 0;
        while (pick >= kClasses[k].weight)
            pick -= kClasses[k++].weight;
        const ClassDef &cls = kClasses[k];
        Case cs;
        random_context(rng, &cs.ctx);
        if (cls.state == 1) {
            cs.thumb = true;
            cs.ctx.thumb = 1;
        } else if (cls.state == 2) {
            random_fp_context(rng, &cs.ctx);
        }
        if (cls.single) {
            Gen g{rng, cs.ctx, false};
            cs.words.push_back(cls.single(g, cs));
        } else if (cls.seq) {
            Gen g{rng, cs.ctx, true};
            cls.seq(g, cs);
        } else {
            Gen g{rng, cs.ctx, true};
            cs.ctx.r[10] = kMid + 4 * rng.below(64) - 128;
            cs.ctx.r[11] = kMid - 4 * rng.below(64) + 128;
            uint32_t n = 4 + rng.below(13);
            for (uint32_t j = 0; j < n; j++)
                cs.words.push_back(kChainGens[rng.below(std::size(kChainGens))](g, cs));
            cs.mrs_reg = 16;
        }
        counts[k]++;
        // MRS inside a chain: its value differs only in bits 9..6, so keep chains free of it.
        if (cls.chain) {
            for (auto &wd : cs.words)
                if ((wd & 0x0FBF0FFF) == 0x010F0000)
                    wd = (wd & 0xF000F000) | 0x01A00000; // MOV Rd, r0
        }
        if (!d.run(cls, static_cast<uint64_t>(i), cs))
            d.fill_scratch(rng); // back in step with the oracle
        else if ((i & 4095) == 4095)
            d.fill_scratch(rng);
    }
    std::string summary = "cases per class:";
    for (size_t k = 0; k < std::size(kClasses); k++) {
        summary += "\n  " + std::string(kClasses[k].name) + ": " + std::to_string(counts[k]);
        EXPECT_GT(counts[k], 0u) << kClasses[k].name << " generated nothing";
    }
    std::printf("%s\n", summary.c_str());
    EXPECT_EQ(d.failures, 0) << "seed " << d.seed;
}

// Encodings that ARMv6K lacks: invalid in the oracle, refused by us with no
// change at all.
TEST(InterpDiff, WordsArmv6kLacksAreRefusedLikeTheOracle) {
    ASSERT_TRUE(kdtest::guest_ready());
    ArmOracle oracle;
    ASSERT_TRUE(oracle.open()) << "unicorn: " << oracle.error;
    struct Row {
        const char *name;
        uint32_t base, random_mask;
    } rows[] = {
        {"MOVW", 0xE3000000, 0x000FFFFF},
        {"MOVT", 0xE3400000, 0x000FFFFF},
        {"MLS", 0xE0600090, 0x000FFF0F},
        {"RBIT", 0xE6FF0F30, 0x0000F00F},
        {"SBFX", 0xE7A00050, 0x001FFF8F},
        {"UBFX", 0xE7E00050, 0x001FFF8F},
        {"BFI", 0xE7C00010, 0x001FFF80 | 0x7},
    };
    Rng rng(7);
    for (const auto &row : rows) {
        for (int i = 0; i < 50; i++) {
            uint32_t word = row.base | (rng.u32() & row.random_mask);
            GuestContext c;
            random_context(rng, &c);
            c.r[15] = oracle.fresh_code(4);
            std::memcpy(guest_base + c.r[15], &word, 4);
            std::memcpy(oracle.mem + c.r[15], &word, 4);
            oracle.load(c);
            uc_err err = oracle.run(1);
            EXPECT_EQ(err, UC_ERR_INSN_INVALID) << row.name << " " << kdtest::arm_disassemble(word);
            GuestContext before = c;
            EXPECT_LT(interp_step(&c), 0) << row.name << " " << kdtest::arm_disassemble(word);
            EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << row.name;
            std::memset(guest_base + before.r[15], 0, 4);
        }
    }
}

// Thumb words that are undefined on an ARMv6K core: invalid in the oracle,
// refused by us with no change at all. The oracle's ARM11 runs CBZ, IT and
// the 32-bit halves on their own (it splits BL pairs that cross a page), so
// those refusals are held by our own tests only.
TEST(InterpDiff, ThumbWordsArmv6kLacksAreRefusedLikeTheOracle) {
    ASSERT_TRUE(kdtest::guest_ready());
    ArmOracle oracle;
    ASSERT_TRUE(oracle.open()) << "unicorn: " << oracle.error;
    struct Row {
        const char *name;
        uint32_t base, random_mask; // the first halfword, then the second
    } rows[] = {
        {"branch with condition 14", 0xDE00, 0xFFFF00FF},
        {"REV space op 2", 0xBA80, 0xFFFF003F},
    };
    Rng rng(17);
    for (const auto &row : rows) {
        for (int i = 0; i < 50; i++) {
            uint32_t word = row.base | (rng.u32() & row.random_mask);
            if (((word >> 16) >> 11) == 0x1D || ((word >> 16) >> 11) >= 0x1E)
                word &= 0x07FFFFFF; // the second halfword is no BL half
            GuestContext c;
            random_context(rng, &c);
            c.thumb = 1;
            c.r[15] = oracle.fresh_code(4);
            std::memcpy(guest_base + c.r[15], &word, 4);
            std::memcpy(oracle.mem + c.r[15], &word, 4);
            oracle.load(c);
            uc_err err = oracle.run(1);
            EXPECT_EQ(err, UC_ERR_INSN_INVALID) << row.name << " " << kdtest::arm_disassemble(word, true);
            GuestContext before = c;
            EXPECT_LT(interp_step(&c), 0) << row.name << " " << kdtest::arm_disassemble(word, true);
            EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << row.name;
            std::memset(guest_base + before.r[15], 0, 4);
        }
    }
}

} // namespace
