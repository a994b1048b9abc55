// The interpreter against unicorn's ARM11 MPCore, instruction by instruction:
// random valid encodings per instruction class, random registers and flags,
// one step on each side, then registers, flags, Thumb and the scratch memory
// must agree. Forms whose result the architecture leaves open are not drawn
// here; their tests hold our own choices.
//
// KD_DIFF_SEED and KD_DIFF_CASES run other seeds and longer runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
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
    std::vector<uint32_t> words;
    GuestContext ctx;
    uint32_t mrs_reg = 16; // Rd of an MRS: bits 9..6 are not compared
    bool svc = false;
};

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
    // A base register holding an address near the middle of the scratch area.
    uint32_t base(uint32_t align) {
        if (seq)
            return 10 + rng.below(2);
        uint32_t r = rng.below(15);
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

struct ClassDef {
    const char *name;
    uint32_t weight;
    SingleGen single; // one instruction per case
    SeqGen seq;       // or a fixed pattern
    bool chain;       // sequences of 4 to 16 mixed instructions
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
};

// The instruction classes a mixed sequence draws from: none of them writes
// r15, r10 or r11.
const SingleGen kChainGens[] = {gen_dp_shift_imm, gen_dp_shift_reg, gen_multiply, gen_media,
                                gen_count_sat,    gen_load_store,   gen_block,    gen_status};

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
        std::memset(guest_base + kCode, 0, 256);
        std::memset(oracle.mem + kCode, 0, 256);
        // A branch to itself after the words keeps the oracle's translated
        // block short, so forgetting it is cheap.
        std::vector<uint32_t> code = cs.words;
        code.push_back(0xEAFFFFFE);
        for (size_t i = 0; i < code.size(); i++) {
            std::memcpy(guest_base + kCode + 4 * i, &code[i], 4);
            std::memcpy(oracle.mem + kCode + 4 * i, &code[i], 4);
        }
        oracle.invalidate(kCode, 256);
        GuestContext ours = cs.ctx;
        oracle.load(cs.ctx);
        // The oracle keeps its own monitor: close both before the case.
        ours.exclusive_open = 0;
        for (size_t step = 0; step < cs.words.size(); step++) {
            uint32_t word = cs.words[step];
            GuestContext before = ours;
            int rc = interp_step(&ours);
            uc_err err = oracle.run(1);
            GuestContext theirs = ours;
            oracle.store(&theirs);
            std::string why;
            if (rc < 0) {
                why = "  refused by us (oracle: " + std::string(uc_strerror(err)) + ")\n";
            } else if (cs.svc && err == UC_ERR_EXCEPTION) {
                if (rc != 1 || ours.svc_number != (word & 0xFFFFFF) || ours.exit_reason != 1)
                    why = "  svc: result " + std::to_string(rc) + "\n";
            } else if (rc == 1) {
                why = "  svc reported by us, oracle: " + std::string(uc_strerror(err)) + "\n";
            } else if (err != UC_ERR_OK && !(err == UC_ERR_FETCH_UNMAPPED && theirs.r[15] >= 0xFFFFF000u)) {
                why = "  oracle: " + std::string(uc_strerror(err)) + "\n";
            }
            if (why.empty())
                why = compare(ours, theirs, step == 0 ? cs.mrs_reg : 16);
            if (!why.empty()) {
                if (++failures <= 20) {
                    char head[200];
                    std::snprintf(head, sizeof head, "seed %llu case %llu class \"%s\" step %zu: %s\n",
                                  static_cast<unsigned long long>(seed),
                                  static_cast<unsigned long long>(index), cls.name, step,
                                  kdtest::arm_disassemble(word).c_str());
                    std::string regs;
                    char buf[64];
                    for (int i = 0; i < 15; i++) {
                        std::snprintf(buf, sizeof buf, "%sr%d=%08x", i ? " " : "  before: ", i, before.r[i]);
                        regs += buf;
                    }
                    std::snprintf(buf, sizeof buf, " NZCVQ=%u%u%u%u%u GE=%x\n", before.n, before.z, before.c,
                                  before.v, before.q, before.ge);
                    regs += buf;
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
            std::memcpy(guest_base + kCode, &word, 4);
            std::memcpy(oracle.mem + kCode, &word, 4);
            oracle.invalidate(kCode, 4);
            oracle.load(c);
            uc_err err = oracle.run(1);
            EXPECT_EQ(err, UC_ERR_INSN_INVALID) << row.name << " " << kdtest::arm_disassemble(word);
            GuestContext before = c;
            EXPECT_LT(interp_step(&c), 0) << row.name << " " << kdtest::arm_disassemble(word);
            EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << row.name;
        }
    }
}

} // namespace
