// ARM-state instructions of the fallback interpreter (ARMv6K user mode).
// Every handler decides whether it refuses before it changes anything, so a
// refusal leaves the context and guest memory as they were. A word is decoded
// once into its handler, kept per thread in a table indexed by the word's
// address; the entry holds the word it was made from, so code written since
// (a rewrite, a cheat, a mod, a load) is decoded afresh on its first run.
#include <array>
#include <atomic>
#include <bit>
#include <utility>

#include "native/context.h"
#include "native/interp/interp.h"
#include "native/interp/interp_internal.h"
#include "native/interp/memwatch.h"

using namespace interp_detail;

namespace {

// r15 as an operand: the instruction's address + 8 where the architecture
// defines it; elsewhere it reads r15 as the step left it (address + 4).
inline uint32_t reg_pc8(const GuestContext *c, uint32_t n, uint32_t pc) {
    return n == 15 ? pc + 8 : c->r[n];
}

// A result written to r15 by an ordinary instruction: a branch in ARM state.
inline void write_reg(GuestContext *c, uint32_t d, uint32_t v) {
    c->r[d] = d == 15 ? (v & ~3u) : v;
}

// A loaded word written to r15 branches with interworking.
inline void write_loaded(GuestContext *c, uint32_t d, uint32_t v) {
    if (d != 15) {
        c->r[d] = v;
    } else if (v & 1) {
        c->thumb = 1;
        c->r[15] = v & ~1u;
    } else {
        c->r[15] = v & ~3u;
    }
}

inline int32_t sx16(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline int32_t sx8(uint32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }

// Saturation to a signed `bits`-bit range (1..32) or unsigned (0..31).
inline int64_t sat_signed(int64_t x, uint32_t bits, bool *sat) {
    int64_t hi = (int64_t{1} << (bits - 1)) - 1, lo = -(int64_t{1} << (bits - 1));
    if (x > hi) {
        *sat = true;
        return hi;
    }
    if (x < lo) {
        *sat = true;
        return lo;
    }
    return x;
}
inline int64_t sat_unsigned(int64_t x, uint32_t bits, bool *sat) {
    int64_t hi = (int64_t{1} << bits) - 1;
    if (x > hi) {
        *sat = true;
        return hi;
    }
    if (x < 0) {
        *sat = true;
        return 0;
    }
    return x;
}
inline uint32_t qsat32(int64_t x, GuestContext *c) {
    bool sat = false;
    int64_t r = sat_signed(x, 32, &sat);
    if (sat)
        c->q = 1;
    return static_cast<uint32_t>(r);
}

// ---- data processing ------------------------------------------------------

// The register-shifted forms: r15 as an operand reads the address + 12.
int exec_data_processing_register_shift(GuestContext *c, uint32_t w, uint32_t pc) {
    uint32_t op = (w >> 21) & 15, rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    bool s = (w >> 20) & 1;
    if (s && rd == 15 && (op < 8 || op > 11))
        return kRefuse; // exception return
    uint32_t shc = c->c, rm = w & 15;
    uint32_t mv = rm == 15 ? pc + 12 : c->r[rm];
    uint32_t b = shift_reg(mv, (w >> 5) & 3, c->r[(w >> 8) & 15] & 0xFF, c->c, &shc);
    uint32_t a = rn == 15 ? pc + 12 : c->r[rn];
    bool writes;
    uint32_t r = alu(c, op, s, a, b, shc, &writes);
    if (writes)
        write_reg(c, rd, r);
    return 0;
}

// The immediate and immediate-shift forms, one function per operation, S bit
// and operand kind: the operation's switch, the flag choice and the operand's
// form fold away, which is most of what an ordinary instruction costs.
template <uint32_t Op, bool S, bool Imm>
int exec_dp_form(GuestContext *c, uint32_t w, uint32_t pc) {
    uint32_t rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    if (S && rd == 15 && (Op < 8 || Op > 11))
        return kRefuse; // exception return
    uint32_t shc = c->c;
    uint32_t b;
    if constexpr (Imm) {
        uint32_t rot = ((w >> 8) & 15) * 2;
        b = ror32(w & 0xFF, rot);
        if (rot)
            shc = b >> 31;
    } else {
        uint32_t m = w & 15;
        b = shift_imm(m == 15 ? pc + 8 : c->r[m], (w >> 5) & 3, (w >> 7) & 31, c->c, &shc);
    }
    bool writes;
    uint32_t r = alu(c, Op, S, reg_pc8(c, rn, pc), b, shc, &writes);
    if (writes)
        write_reg(c, rd, r);
    return 0;
}

using ArmHandler = int (*)(GuestContext *, uint32_t, uint32_t);

template <size_t... I>
constexpr std::array<ArmHandler, 64> dp_forms(std::index_sequence<I...>) {
    return {exec_dp_form<((I >> 1) & 15), (I & 1) != 0, (I >> 5) != 0>...};
}

// Indexed by bits 25..20 of the word (immediate, operation and S).
constexpr std::array<ArmHandler, 64> kDpForms = dp_forms(std::make_index_sequence<64>{});

// ---- status, branch, saturation, halfword multiplies (misc space) ---------

int exec_misc(GuestContext *c, uint32_t w, uint32_t pc) {
    uint32_t op = (w >> 21) & 3, op2 = (w >> 4) & 15;
    uint32_t rn = (w >> 16) & 15, rd = (w >> 12) & 15, rs = (w >> 8) & 15, rm = w & 15;
    switch (op2) {
    case 0x0:
        if (w & (1u << 22))
            return kRefuse; // SPSR
        if (!(op & 1)) { // MRS
            write_reg(c, rd, interp_cpsr(c));
        } else { // MSR from a register
            uint32_t v = c->r[rm], mask = (w >> 16) & 15;
            write_psr_flags(c, v, mask);
        }
        return 0;
    case 0x1:
        if (op == 1) { // BX; r15 reads + 8 here, as the architecture defines
            uint32_t t = reg_pc8(c, rm, pc);
            if (t & 1) {
                c->thumb = 1;
                c->r[15] = t & ~1u;
            } else {
                c->r[15] = t & ~3u;
            }
            return 0;
        }
        if (op == 3) { // CLZ
            uint32_t v = c->r[rm];
            write_reg(c, rd, v ? static_cast<uint32_t>(std::countl_zero(v)) : 32u);
            return 0;
        }
        return kRefuse;
    case 0x3:
        if (op != 1)
            return kRefuse;
        { // BLX (register)
            uint32_t t = c->r[rm];
            c->r[14] = pc + 4;
            if (t & 1) {
                c->thumb = 1;
                c->r[15] = t & ~1u;
            } else {
                c->r[15] = t & ~3u;
            }
        }
        return 0;
    case 0x5: { // QADD, QSUB, QDADD, QDSUB
        int64_t m = static_cast<int32_t>(c->r[rm]);
        int64_t n = static_cast<int32_t>(c->r[rn]);
        if (op & 2)
            n = static_cast<int32_t>(qsat32(n * 2, c));
        uint32_t r = qsat32((op & 1) ? m - n : m + n, c);
        write_reg(c, rd, r);
        return 0;
    }
    case 0x8: case 0xA: case 0xC: case 0xE: { // signed halfword multiplies
        bool x = (w >> 5) & 1, y = (w >> 6) & 1;
        uint32_t vm = c->r[rm], vs = c->r[rs];
        int32_t a16 = x ? sx16(vm >> 16) : sx16(vm);
        int32_t b16 = y ? sx16(vs >> 16) : sx16(vs);
        uint32_t dd = rn; // Rd sits in bits 19..16
        switch (op) {
        case 0: { // SMLAxy
            int64_t r = int64_t{a16} * b16 + static_cast<int32_t>(c->r[rd]);
            if (r != static_cast<int32_t>(r))
                c->q = 1;
            write_reg(c, dd, static_cast<uint32_t>(r));
            return 0;
        }
        case 1: { // SMLAWy / SMULWy
            int64_t prod = (int64_t{static_cast<int32_t>(vm)} * b16) >> 16;
            if (x) {
                write_reg(c, dd, static_cast<uint32_t>(prod));
            } else {
                int64_t r = prod + static_cast<int32_t>(c->r[rd]);
                if (r != static_cast<int32_t>(r))
                    c->q = 1;
                write_reg(c, dd, static_cast<uint32_t>(r));
            }
            return 0;
        }
        case 2: { // SMLALxy: RdHi in 19..16, RdLo in 15..12
            uint64_t acc = (uint64_t{c->r[rn]} << 32) | c->r[rd];
            acc += static_cast<uint64_t>(int64_t{a16} * b16);
            write_reg(c, rd, static_cast<uint32_t>(acc));
            write_reg(c, rn, static_cast<uint32_t>(acc >> 32));
            return 0;
        }
        default: // SMULxy
            write_reg(c, dd, static_cast<uint32_t>(a16 * b16));
            return 0;
        }
    }
    default:
        return kRefuse; // BXJ, BKPT, SMC and undefined words
    }
}

// ---- multiplies, swaps, exclusives (bits 7..4 = 1001) --------------------

int exec_multiply(GuestContext *c, uint32_t w, uint32_t) {
    uint32_t op = (w >> 21) & 7;
    bool s = (w >> 20) & 1;
    uint32_t hi = (w >> 16) & 15, lo = (w >> 12) & 15, rs = (w >> 8) & 15, rm = w & 15;
    uint32_t a = c->r[rm], b = c->r[rs];
    if (op == 2 && s)
        return kRefuse;
    switch (op) {
    case 0:
    case 1: { // MUL, MLA: Rd in 19..16, Rn in 15..12
        uint32_t r = a * b + (op == 1 ? c->r[lo] : 0);
        if (s) {
            c->n = r >> 31;
            c->z = r == 0;
        }
        write_reg(c, hi, r);
        return 0;
    }
    case 3:
        return kRefuse; // MLS is not ARMv6K
    default:
        break;
    }
    uint64_t r;
    switch (op) {
    case 2: r = uint64_t{a} * b + c->r[lo] + c->r[hi]; break;                        // UMAAL
    case 4: r = uint64_t{a} * b; break;                                               // UMULL
    case 5: r = uint64_t{a} * b + ((uint64_t{c->r[hi]} << 32) | c->r[lo]); break;    // UMLAL
    case 6: r = static_cast<uint64_t>(int64_t{static_cast<int32_t>(a)} * static_cast<int32_t>(b)); break;
    default:
        r = static_cast<uint64_t>(int64_t{static_cast<int32_t>(a)} * static_cast<int32_t>(b)) +
            ((uint64_t{c->r[hi]} << 32) | c->r[lo]);
        break;
    }
    if (s) {
        c->n = static_cast<uint32_t>(r >> 63);
        c->z = r == 0;
    }
    write_reg(c, lo, static_cast<uint32_t>(r));
    write_reg(c, hi, static_cast<uint32_t>(r >> 32));
    return 0;
}

// A misaligned exclusive never succeeds (see guest_compare_exchange); the
// store lands only while memory still holds what the load saw.
bool store_exclusive(GuestContext *c, uint32_t addr, uint32_t size, uint64_t value) {
    bool ok = c->exclusive_open && c->exclusive_addr == addr;
    if (ok) {
        uint64_t seen = c->exclusive_value;
        switch (size) {
        case 1: ok = guest_compare_exchange<uint8_t>(addr, uint8_t(seen), uint8_t(value)); break;
        case 2: ok = guest_compare_exchange<uint16_t>(addr, uint16_t(seen), uint16_t(value)); break;
        case 4: ok = guest_compare_exchange<uint32_t>(addr, uint32_t(seen), uint32_t(value)); break;
        default: ok = guest_compare_exchange<uint64_t>(addr, seen, value); break;
        }
    }
    c->exclusive_open = 0;
    return ok;
}

int exec_sync(GuestContext *c, uint32_t w, uint32_t pc) {
    uint32_t rn = (w >> 16) & 15, rd = (w >> 12) & 15, rt = w & 15;
    if (!(w & (1u << 23))) {
        if ((w & 0x00B00000) != 0)
            return kRefuse;
        uint32_t addr = c->r[rn];
        (void)pc;
        if (w & (1u << 22)) { // SWPB
            uint32_t old = rd_load8(addr);
            wr_store8(addr, c->r[rt]);
            write_reg(c, rd, old);
        } else { // SWP
            uint32_t old = rd_load32(addr);
            wr_store32(addr, c->r[rt]);
            write_reg(c, rd, old);
        }
        return 0;
    }
    uint32_t type = (w >> 21) & 3;
    bool load = (w >> 20) & 1;
    uint32_t addr = c->r[rn];
    if (type == 1 && ((load ? rd : rt) & 1))
        return kRefuse; // doubleword with an odd first register
    if (load) {
        uint64_t v;
        switch (type) {
        case 0: v = rd_load32(addr); write_loaded(c, rd, static_cast<uint32_t>(v)); break;
        case 1: {
            uint32_t v0 = rd_load32(addr), v1 = rd_load32(addr + 4);
            v = (uint64_t{v1} << 32) | v0;
            c->r[rd] = v0;
            write_loaded(c, rd + 1, v1);
            break;
        }
        case 2: v = rd_load8(addr); write_reg(c, rd, static_cast<uint32_t>(v)); break;
        default: v = rd_load16(addr); write_reg(c, rd, static_cast<uint32_t>(v)); break;
        }
        static constexpr uint32_t kLoadSizes[4] = {4, 8, 1, 2};
        c->exclusive_value = v;
        c->exclusive_addr = addr;
        c->exclusive_open = addr % kLoadSizes[type] == 0;
        return 0;
    }
    static constexpr uint32_t kSizes[4] = {4, 8, 1, 2};
    uint64_t value = c->r[rt];
    if (type == 1)
        value |= uint64_t{rt == 14 ? pc + 4 : c->r[rt + 1]} << 32;
    bool ok = store_exclusive(c, addr, kSizes[type], value);
    write_reg(c, rd, ok ? 0u : 1u);
    return 0;
}

// ---- halfword, signed byte and doubleword transfers -----------------------

int exec_extra_transfer(GuestContext *c, uint32_t w, uint32_t pc) {
    bool p = (w >> 24) & 1, u = (w >> 23) & 1, wb = (w >> 21) & 1, l = (w >> 20) & 1;
    uint32_t rn = (w >> 16) & 15, rd = (w >> 12) & 15, sh = (w >> 5) & 3;
    // Post-indexed with W set is the unprivileged form: in user mode the same.
    bool dual = !l && sh >= 2; // LDRD (sh 2) and STRD (sh 3)
    if (dual && (rd & 1))
        return kRefuse;
    uint32_t off = (w & (1u << 22)) ? (((w >> 4) & 0xF0) | (w & 0xF)) : c->r[w & 15];
    uint32_t base = reg_pc8(c, rn, pc);
    uint32_t moved = u ? base + off : base - off;
    uint32_t addr = p ? moved : base;
    bool writeback = !p || wb;
    if (dual) {
        if (sh == 2) { // LDRD
            uint32_t v0 = rd_load32(addr), v1 = rd_load32(addr + 4);
            if (writeback)
                write_reg(c, rn, moved);
            c->r[rd] = v0;
            write_loaded(c, rd + 1, v1);
        } else { // STRD
            wr_store32(addr, c->r[rd]);
            wr_store32(addr + 4, c->r[rd + 1]);
            if (writeback)
                write_reg(c, rn, moved);
        }
        return 0;
    }
    if (!l) { // STRH
        wr_store16(addr, c->r[rd]);
        if (writeback)
            write_reg(c, rn, moved);
        return 0;
    }
    uint32_t v;
    if (sh == 1)
        v = rd_load16(addr);
    else if (sh == 2)
        v = static_cast<uint32_t>(sx8(rd_load8(addr)));
    else
        v = static_cast<uint32_t>(sx16(rd_load16(addr)));
    if (writeback)
        write_reg(c, rn, moved);
    write_reg(c, rd, v);
    return 0;
}

// ---- word and byte transfers ----------------------------------------------

int exec_transfer(GuestContext *c, uint32_t w, uint32_t pc) {
    bool p = (w >> 24) & 1, u = (w >> 23) & 1, byte = (w >> 22) & 1, wb = (w >> 21) & 1,
         l = (w >> 20) & 1;
    uint32_t rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    uint32_t off;
    if (w & (1u << 25)) {
        uint32_t unused;
        off = shift_imm(c->r[w & 15], (w >> 5) & 3, (w >> 7) & 31, c->c, &unused);
    } else {
        off = w & 0xFFF;
    }
    uint32_t base = reg_pc8(c, rn, pc);
    uint32_t moved = u ? base + off : base - off;
    uint32_t addr = p ? moved : base;
    bool writeback = !p || wb;
    if (l) {
        uint32_t v = byte ? rd_load8(addr) : rd_load32(addr);
        if (writeback)
            write_reg(c, rn, moved);
        write_loaded(c, rd, v); // with Rn = Rd the loaded value wins
    } else {
        uint32_t v = reg_pc8(c, rd, pc);
        if (byte)
            wr_store8(addr, v);
        else
            wr_store32(addr, v);
        if (writeback)
            write_reg(c, rn, moved);
    }
    return 0;
}

int exec_block(GuestContext *c, uint32_t w, uint32_t pc) {
    uint32_t list = w & 0xFFFF, rn = (w >> 16) & 15;
    if ((w & (1u << 22)) || list == 0)
        return kRefuse;
    bool p = (w >> 24) & 1, u = (w >> 23) & 1, wb = (w >> 21) & 1, l = (w >> 20) & 1;
    uint32_t count = static_cast<uint32_t>(std::popcount(list));
    uint32_t base = c->r[rn];
    uint32_t addr = u ? (p ? base + 4 : base) : (p ? base - 4 * count : base - 4 * count + 4);
    uint32_t moved = u ? base + 4 * count : base - 4 * count;
    if (!l) {
        for (uint32_t i = 0; i < 16; i++) {
            if (!(list & (1u << i)))
                continue;
            wr_store32(addr, reg_pc8(c, i, pc));
            addr += 4; // u32: wraps past 2^32 as the guest's arithmetic does
        }
        if (wb)
            write_reg(c, rn, moved);
        return 0;
    }
    uint32_t values[16];
    for (uint32_t i = 0; i < 16; i++) {
        if (!(list & (1u << i)))
            continue;
        values[i] = rd_load32(addr);
        addr += 4;
    }
    if (wb && !(list & (1u << rn)))
        write_reg(c, rn, moved);
    for (uint32_t i = 0; i < 15; i++)
        if (list & (1u << i))
            c->r[i] = values[i];
    if (list & 0x8000)
        write_loaded(c, 15, values[15]);
    return 0;
}

// ---- media instructions (bits 27..25 = 011, bit 4 = 1) -------------------

// Parallel add and subtract; false for undefined encodings.
bool parallel(GuestContext *c, uint32_t prefix, uint32_t op, uint32_t a, uint32_t b, uint32_t *out) {
    bool sgn = prefix <= 3;
    uint32_t kind = prefix & 3; // 1 plain (GE), 2 saturating, 3 halving
    if (kind == 0 || op == 5 || op == 6)
        return false;
    bool bytes = op >= 4;
    int lanes = bytes ? 4 : 2, width = bytes ? 8 : 16;
    uint32_t mask = bytes ? 0xFF : 0xFFFF;
    uint32_t result = 0, ge = 0;
    for (int i = 0; i < lanes; i++) {
        int sh = i * width;
        int64_t x, y;
        uint32_t xa = (a >> sh) & mask, yb = (b >> sh) & mask;
        bool add;
        if (!bytes && (op == 1 || op == 2)) { // ASX / SAX exchange the halves of b
            yb = (b >> (16 - sh)) & mask;
            add = (op == 1) ? i == 1 : i == 0;
        } else {
            add = op == 0 || op == 4;
        }
        if (sgn) {
            x = bytes ? sx8(xa) : sx16(xa);
            y = bytes ? sx8(yb) : sx16(yb);
        } else {
            x = xa;
            y = yb;
        }
        int64_t r = add ? x + y : x - y;
        bool flag;
        if (sgn)
            flag = r >= 0;
        else
            flag = add ? r >= (int64_t{1} << width) : r >= 0;
        if (kind == 2) {
            bool sat = false;
            r = sgn ? sat_signed(r, width, &sat) : sat_unsigned(r, width, &sat);
        } else if (kind == 3) {
            r >>= 1;
        }
        result |= (static_cast<uint32_t>(r) & mask) << sh;
        if (flag)
            ge |= (bytes ? 1u : 3u) << (bytes ? i : 2 * i);
    }
    if (kind == 1)
        c->ge = ge;
    *out = result;
    return true;
}

int exec_media(GuestContext *c, uint32_t w, uint32_t) {
    uint32_t group = (w >> 23) & 3, op1 = (w >> 20) & 7, op2 = (w >> 5) & 7;
    uint32_t rn19 = (w >> 16) & 15, rd = (w >> 12) & 15, rs = (w >> 8) & 15, rm = w & 15;
    if (group == 0) {
        uint32_t r;
        if (!parallel(c, op1, op2, c->r[rn19], c->r[rm], &r))
            return kRefuse;
        write_reg(c, rd, r);
        return 0;
    }
    if (group == 1) {
        uint32_t vm = c->r[rm];
        if (op1 == 0 && !(op2 & 1)) { // PKHBT, PKHTB
            uint32_t imm = (w >> 7) & 31, vn = c->r[rn19], r;
            if (w & 0x40) {
                uint32_t shifted = static_cast<uint32_t>(static_cast<int32_t>(vm) >> (imm ? imm : 31));
                r = (vn & 0xFFFF0000u) | (shifted & 0xFFFF);
            } else {
                r = (vn & 0xFFFF) | ((vm << imm) & 0xFFFF0000u);
            }
            write_reg(c, rd, r);
            return 0;
        }
        if ((op1 & 2) && !(op2 & 1)) { // SSAT, USAT
            uint32_t imm = (w >> 7) & 31, satf = (w >> 16) & 31;
            int64_t v = (w & 0x40) ? (static_cast<int32_t>(vm) >> (imm ? imm : 31))
                                   : static_cast<int32_t>(vm << imm);
            bool sat = false;
            int64_t r = (op1 & 4) ? sat_unsigned(v, satf, &sat) : sat_signed(v, satf + 1, &sat);
            if (sat)
                c->q = 1;
            write_reg(c, rd, static_cast<uint32_t>(r));
            return 0;
        }
        uint32_t rot = ror32(vm, ((w >> 10) & 3) * 8);
        uint32_t acc = rn19 == 15 ? 0 : c->r[rn19];
        switch (op1 << 3 | op2) {
        case 0x03: // SXTAB16, SXTB16
        case 0x23: { // UXTAB16, UXTB16
            bool sg = op1 == 0;
            uint32_t b0 = rot & 0xFF, b2 = (rot >> 16) & 0xFF;
            uint32_t e0 = sg ? static_cast<uint32_t>(sx8(b0)) : b0;
            uint32_t e2 = sg ? static_cast<uint32_t>(sx8(b2)) : b2;
            uint32_t lo = (acc + e0) & 0xFFFF, hi = ((acc >> 16) + e2) & 0xFFFF;
            write_reg(c, rd, lo | hi << 16);
            return 0;
        }
        case 0x05: { // SEL
            uint32_t vn = c->r[rn19], r = 0;
            for (int i = 0; i < 4; i++)
                r |= (((c->ge >> i) & 1) ? vn : vm) & (0xFFu << (8 * i));
            write_reg(c, rd, r);
            return 0;
        }
        case 0x11:   // SSAT16
        case 0x31: { // USAT16
            uint32_t satf = (w >> 16) & 15;
            bool sat = false, uns = op1 == 6;
            uint32_t r = 0;
            for (int i = 0; i < 2; i++) {
                int64_t h = sx16(vm >> (16 * i));
                int64_t s16 = uns ? sat_unsigned(h, satf, &sat) : sat_signed(h, satf + 1, &sat);
                r |= (static_cast<uint32_t>(s16) & 0xFFFF) << (16 * i);
            }
            if (sat)
                c->q = 1;
            write_reg(c, rd, r);
            return 0;
        }
        case 0x13: write_reg(c, rd, acc + static_cast<uint32_t>(sx8(rot))); return 0;   // SXTAB
        case 0x1B: write_reg(c, rd, acc + static_cast<uint32_t>(sx16(rot))); return 0;  // SXTAH
        case 0x33: write_reg(c, rd, acc + (rot & 0xFF)); return 0;                      // UXTAB
        case 0x3B: write_reg(c, rd, acc + (rot & 0xFFFF)); return 0;                    // UXTAH
        case 0x19: write_reg(c, rd, __builtin_bswap32(vm)); return 0;                   // REV
        case 0x1D: // REV16
            write_reg(c, rd, ((vm & 0x00FF00FFu) << 8) | ((vm >> 8) & 0x00FF00FFu));
            return 0;
        case 0x3D: // REVSH
            write_reg(c, rd, static_cast<uint32_t>(sx16(((vm & 0xFF) << 8) | ((vm >> 8) & 0xFF))));
            return 0;
        default:
            return kRefuse;
        }
    }
    if (group == 2) {
        // Rd (or RdHi) in 19..16, Ra (or RdLo) in 15..12, Rm in 11..8, Rn in 3..0.
        uint32_t vn = c->r[rm], vmm = c->r[rs], ra = c->r[rd];
        if (op1 == 0 || op1 == 4) {
            if (op2 >= 4)
                return kRefuse;
            if (op2 & 1)
                vmm = ror32(vmm, 16);
            int64_t p1 = int64_t{sx16(vn)} * sx16(vmm);
            int64_t p2 = int64_t{sx16(vn >> 16)} * sx16(vmm >> 16);
            int64_t sum = (op2 & 2) ? p1 - p2 : p1 + p2;
            if (op1 == 0) { // SMLAD, SMLSD, SMUAD, SMUSD
                int64_t r = sum + (rd == 15 ? 0 : static_cast<int32_t>(ra));
                if (r != static_cast<int32_t>(r))
                    c->q = 1;
                write_reg(c, rn19, static_cast<uint32_t>(r));
            } else { // SMLALD, SMLSLD
                uint64_t acc = (uint64_t{c->r[rn19]} << 32) | ra;
                acc += static_cast<uint64_t>(sum);
                write_reg(c, rd, static_cast<uint32_t>(acc));
                write_reg(c, rn19, static_cast<uint32_t>(acc >> 32));
            }
            return 0;
        }
        if (op1 == 5 && (op2 <= 1 || op2 >= 6)) { // SMMLA, SMMUL, SMMLS
            uint64_t prod =
                static_cast<uint64_t>(int64_t{static_cast<int32_t>(vn)} * static_cast<int32_t>(vmm));
            uint64_t acc = op2 <= 1 && rd == 15 ? 0 : uint64_t{ra} << 32;
            uint64_t r = op2 >= 6 ? acc - prod : acc + prod;
            if (op2 & 1)
                r += 0x80000000u;
            write_reg(c, rn19, static_cast<uint32_t>(r >> 32));
            return 0;
        }
        return kRefuse;
    }
    if (op1 == 0 && op2 == 0) { // USAD8, USADA8
        uint32_t vn = c->r[rm], vmm = c->r[rs], sum = 0;
        for (int i = 0; i < 4; i++) {
            int32_t d = static_cast<int32_t>((vn >> (8 * i)) & 0xFF) - static_cast<int32_t>((vmm >> (8 * i)) & 0xFF);
            sum += static_cast<uint32_t>(d < 0 ? -d : d);
        }
        if (rd != 15)
            sum += c->r[rd];
        write_reg(c, rn19, sum);
        return 0;
    }
    return kRefuse;
}

// ---- coprocessors, svc ----------------------------------------------------

int exec_coprocessor(GuestContext *c, uint32_t w, uint32_t pc) {
    if (w & (1u << 24)) { // SWI
        c->exit_reason = NATIVE_EXIT_SVC;
        c->svc_number = w & 0xFFFFFF;
        (void)pc;
        return 1;
    }
    uint32_t cp = (w >> 8) & 15;
    if (cp == 10 || cp == 11)
        return exec_vfp(c, w, pc);
    if (!(w & 0x10) || cp != 15)
        return kRefuse; // CDP, and every coprocessor but 10, 11 and 15
    uint32_t opc1 = (w >> 21) & 7, crn = (w >> 16) & 15, rt = (w >> 12) & 15;
    uint32_t opc2 = (w >> 5) & 7, crm = w & 15;
    bool tls = opc1 == 0 && crn == 13 && crm == 0;
    if (w & (1u << 20)) { // MRC
        if (!tls || rt == 15 || (opc2 != 2 && opc2 != 3))
            return kRefuse;
        c->r[rt] = opc2 == 2 ? c->tpidrurw : c->tpidruro;
        return 0;
    }
    if (tls && opc2 == 2) {
        c->tpidrurw = c->r[rt];
        return 0;
    }
    if (crn == 7)
        return 0; // cache and barrier operations: nothing to do here
    return kRefuse;
}

int exec_unconditional(GuestContext *c, uint32_t w, uint32_t pc) {
    if ((w & 0x0E000000) == 0x0A000000) { // BLX (immediate)
        int32_t off = static_cast<int32_t>(w << 8) >> 6;
        c->r[14] = pc + 4;
        c->thumb = 1;
        c->r[15] = pc + 8 + static_cast<uint32_t>(off) + ((w >> 23) & 2);
        return 0;
    }
    if ((w & 0xFD70F000) == 0xF550F000 && !((w & (1u << 25)) && (w & 0x10)))
        return 0; // PLD
    if (w == 0xF57FF01F) { // CLREX
        c->exclusive_open = 0;
        return 0;
    }
    if (w >= 0xF57FF000 && w <= 0xF57FF0FF)
        return 0; // barriers
    return kRefuse;
}

int exec_refuse(GuestContext *, uint32_t, uint32_t) { return kRefuse; }

// MSR (immediate) and the hints; MOVW and MOVT are not ARMv6K.
int exec_msr_imm(GuestContext *c, uint32_t w, uint32_t) {
    if (!(w & (1u << 21)) || (w & (1u << 22)))
        return kRefuse;
    uint32_t mask = (w >> 16) & 15;
    uint32_t v = ror32(w & 0xFF, ((w >> 8) & 15) * 2);
    write_psr_flags(c, v, mask);
    return 0;
}

template <bool Link>
int exec_b(GuestContext *c, uint32_t w, uint32_t pc) {
    int32_t off = static_cast<int32_t>(w << 8) >> 6;
    if (Link)
        c->r[14] = pc + 4;
    c->r[15] = pc + 8 + static_cast<uint32_t>(off);
    return 0;
}

// The handler of a word, whatever its condition; a function of the word alone.
ArmHandler decode_any_condition(uint32_t w) {
    if ((w >> 28) == 0xF)
        return exec_unconditional;
    switch ((w >> 25) & 7) {
    case 0:
        if ((w & 0x90) == 0x90) {
            if ((w & 0x60) == 0)
                return (w & (1u << 24)) ? exec_sync : exec_multiply;
            return exec_extra_transfer;
        }
        if ((w & 0x01900000) == 0x01000000)
            return exec_misc;
        if (!(w & 0x10))
            return kDpForms[(w >> 20) & 31];
        return exec_data_processing_register_shift;
    case 1:
        if ((w & 0x01900000) == 0x01000000)
            return exec_msr_imm;
        return kDpForms[32 | ((w >> 20) & 31)];
    case 2:
        return exec_transfer;
    case 3:
        return (w & 0x10) ? exec_media : exec_transfer;
    case 4:
        return exec_block;
    case 5:
        return (w & (1u << 24)) ? exec_b<true> : exec_b<false>;
    case 6: // coprocessor loads and stores, MCRR, MRRC: only the VFP's
        return ((w >> 9) & 7) == 5 ? exec_vfp : exec_refuse;
    default:
        return exec_coprocessor;
    }
}

// A condition against only the flags it reads.
template <uint32_t Cond>
inline bool passes(const GuestContext *c) {
    if constexpr (Cond == 0) return c->z != 0;
    else if constexpr (Cond == 1) return c->z == 0;
    else if constexpr (Cond == 2) return c->c != 0;
    else if constexpr (Cond == 3) return c->c == 0;
    else if constexpr (Cond == 4) return c->n != 0;
    else if constexpr (Cond == 5) return c->n == 0;
    else if constexpr (Cond == 6) return c->v != 0;
    else if constexpr (Cond == 7) return c->v == 0;
    else if constexpr (Cond == 8) return c->c != 0 && c->z == 0;
    else if constexpr (Cond == 9) return c->c == 0 || c->z != 0;
    else if constexpr (Cond == 10) return (c->n != 0) == (c->v != 0);
    else if constexpr (Cond == 11) return (c->n != 0) != (c->v != 0);
    else if constexpr (Cond == 12) return c->z == 0 && (c->n != 0) == (c->v != 0);
    else return c->z != 0 || (c->n != 0) != (c->v != 0);
}

// A conditional word's handler tests its own condition: a constant one reads
// a flag or two, where a condition looked up at run time reads all four.
template <uint32_t Cond, ArmHandler H>
int exec_if(GuestContext *c, uint32_t w, uint32_t pc) {
    return passes<Cond>(c) ? H(c, w, pc) : 0;
}

constexpr ArmHandler kOtherForms[] = {
    exec_sync,     exec_multiply, exec_extra_transfer, exec_misc,   exec_data_processing_register_shift,
    exec_msr_imm,  exec_transfer, exec_media,          exec_block,  exec_b<true>,
    exec_b<false>, exec_vfp,      exec_refuse,         exec_coprocessor};
constexpr size_t kFormCount = kDpForms.size() + std::size(kOtherForms);

// Every handler decode_any_condition returns but the unconditional space's.
constexpr std::array<ArmHandler, kFormCount> all_forms() {
    std::array<ArmHandler, kFormCount> all{};
    for (size_t i = 0; i < kDpForms.size(); i++)
        all[i] = kDpForms[i];
    for (size_t i = 0; i < std::size(kOtherForms); i++)
        all[kDpForms.size() + i] = kOtherForms[i];
    return all;
}
constexpr std::array<ArmHandler, kFormCount> kForms = all_forms();

template <uint32_t Cond, size_t... I>
constexpr std::array<ArmHandler, kFormCount> conditional_row(std::index_sequence<I...>) {
    return {exec_if<Cond, kForms[I]>...};
}
template <size_t... C>
constexpr std::array<std::array<ArmHandler, kFormCount>, 14> conditional_forms(std::index_sequence<C...>) {
    return {conditional_row<C>(std::make_index_sequence<kFormCount>{})...};
}
// [condition 0..13][form]
constexpr auto kConditionalForms = conditional_forms(std::make_index_sequence<14>{});

int exec_checked(GuestContext *c, uint32_t w, uint32_t pc) {
    return cond_passes(c, w >> 28) ? decode_any_condition(w)(c, w, pc) : 0;
}

// The handler that runs a word, its condition included.
ArmHandler decode_arm(uint32_t w) {
    ArmHandler h = decode_any_condition(w);
    uint32_t cond = w >> 28;
    if (cond >= 14)
        return h; // always, or the unconditional space
    for (size_t i = 0; i < kFormCount; i++)
        if (kForms[i] == h)
            return kConditionalForms[cond][i];
    return exec_checked; // a form missing from kForms still runs right, slowly
}

// One decoded word. A slot starts as word 0 with its own handler, so an
// entry is right for its word whatever wrote the table before.
struct DecodedArm {
    uint32_t word;
    ArmHandler fn;
};

// 16 KiB of code in 64 KiB of table: an interpreted loop stays in it.
constexpr uint32_t kDecodedSlots = 4096;

// Per thread: more than one host thread may interpret, and each keeps its
// own without a lock. Initial-exec, as the watch's pc is.
thread_local DecodedArm *t_decoded __attribute__((tls_model("initial-exec"))) = nullptr;

// Frees the thread's table when the thread ends; touched only when the table
// is made, so the step itself never pays for the destructor's registration.
struct DecodedOwner {
    DecodedArm *table = nullptr;
    ~DecodedOwner() {
        if (t_decoded == table)
            t_decoded = nullptr;
        delete[] table;
    }
};
thread_local DecodedOwner t_decoded_owner;

__attribute__((noinline)) DecodedArm *decoded_table() {
    DecodedArm *table = new DecodedArm[kDecodedSlots];
    ArmHandler zero = decode_arm(0);
    for (uint32_t i = 0; i < kDecodedSlots; i++)
        table[i] = {0, zero};
    delete[] t_decoded_owner.table;
    t_decoded_owner.table = table;
    t_decoded = table;
    return table;
}

inline DecodedArm *this_threads_table() {
    DecodedArm *table = t_decoded;
    if (__builtin_expect(table == nullptr, 0))
        table = decoded_table();
    return table;
}

inline ArmHandler arm_handler(DecodedArm *table, uint32_t pc, uint32_t w) {
    DecodedArm &e = table[(pc >> 2) & (kDecodedSlots - 1)];
    if (__builtin_expect(e.word != w, 0)) {
        e.word = w;
        e.fn = decode_arm(w);
    }
    return e.fn;
}

} // namespace

uint32_t interp_cpsr(const GuestContext *c) {
    return c->n << 31 | c->z << 30 | c->c << 29 | c->v << 28 | c->q << 27 | (c->ge & 15) << 16 |
           (c->thumb & 1) << 5 | (c->mode & 0x1F);
}

namespace {

// `base` is guest_base and `table` this thread's, passed in so that a loop of
// steps loads them once: the handlers' stores could alias them otherwise.
__attribute__((always_inline)) inline int step_arm(GuestContext *c, const uint8_t *base, DecodedArm *table) {
    uint32_t pc = c->r[15];
    uint32_t w;
    // The main thread rewrites code words while guest threads run: an
    // aligned fetch is one relaxed atomic load (a plain load on x86).
    w = __atomic_load_n(reinterpret_cast<const uint32_t *>(base + (pc & ~3u)), __ATOMIC_RELAXED);
    // One look at the watch state per instruction while it is off.
    if (__builtin_expect(g_memwatch.state.load(std::memory_order_relaxed) != 0, 0)) {
        t_memwatch_pc = pc;
        memwatch_check_slow(WatchKind::Read, pc, 4, w);
    }
    c->r[15] = pc + 4;
    int rc = arm_handler(table, pc, w)(c, w, pc);
    if (__builtin_expect(rc < 0, 0))
        c->r[15] = pc;
    return rc;
}

} // namespace

int interp_step_arm(GuestContext *c) { return step_arm(c, guest_base, this_threads_table()); }

int interp_step(GuestContext *c) {
    if (c->thumb)
        return interp_step_thumb(c);
    return step_arm(c, guest_base, this_threads_table());
}

int interp_run(GuestContext *c, uint32_t low, uint32_t high) {
    std::atomic_ref<uint64_t> budget(c->budget);
    const uint8_t *base = guest_base;
    DecodedArm *table = this_threads_table();
    // Counted in a register and stored on the way out: no handler reads it.
    uint64_t executed = c->executed;
    int rc;
    for (;;) {
        rc = c->thumb ? interp_step_thumb(c) : step_arm(c, base, table);
        if (rc != 0)
            break;
        uint32_t pc = c->r[15];
        if (pc == KD_RETURN_TO_HOST || pc - low >= high - low)
            break;
        if (++executed >= budget.load(std::memory_order_relaxed))
            break;
    }
    c->executed = executed;
    return rc;
}
