// Helpers shared by the ARM step and the fast step.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/kernel.h"
#include "native/interp/memwatch.h"
#include "native/kd_abi.h"

namespace interp_detail {

constexpr int kRefuse = -1;

// Guest accesses: base + address, host byte order, any alignment. A u32
// address plus at most 8 bytes stays inside the reservation's zero tail.
inline uint32_t load32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, guest_base + a, 4);
    return v;
}
inline uint32_t load16(uint32_t a) {
    uint16_t v;
    std::memcpy(&v, guest_base + a, 2);
    return v;
}
inline uint32_t load8(uint32_t a) { return guest_base[a]; }
inline void store32(uint32_t a, uint32_t v) { std::memcpy(guest_base + a, &v, 4); }
inline void store16(uint32_t a, uint32_t v) {
    uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(guest_base + a, &h, 2);
}
inline void store8(uint32_t a, uint32_t v) { guest_base[a] = static_cast<uint8_t>(v); }

inline uint32_t ror32(uint32_t v, uint32_t n) {
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

// MSR's write of the flags (mask bit 3) and the GE bits (mask bit 2).
inline void write_psr_flags(GuestContext *c, uint32_t v, uint32_t mask) {
    if (mask & 8) {
        c->n = v >> 31;
        c->z = (v >> 30) & 1;
        c->c = (v >> 29) & 1;
        c->v = (v >> 28) & 1;
        c->q = (v >> 27) & 1;
    }
    if (mask & 4)
        c->ge = (v >> 16) & 15;
}

// B and BL: a 24-bit word offset from pc + 8.
inline int exec_branch(GuestContext *c, uint32_t w, uint32_t pc) {
    int32_t off = static_cast<int32_t>(w << 8) >> 6;
    if (w & (1u << 24))
        c->r[14] = pc + 4;
    c->r[15] = pc + 8 + static_cast<uint32_t>(off);
    return 0;
}

// For each condition, one bit per NZCV combination (N bit 3 .. V bit 0):
// a table lookup instead of a branch per condition.
constexpr uint16_t cond_mask(uint32_t cond) {
    uint16_t m = 0;
    for (uint32_t f = 0; f < 16; f++) {
        bool n = f & 8, z = f & 4, c = f & 2, v = f & 1, ok = true;
        switch (cond) {
        case 0: ok = z; break;
        case 1: ok = !z; break;
        case 2: ok = c; break;
        case 3: ok = !c; break;
        case 4: ok = n; break;
        case 5: ok = !n; break;
        case 6: ok = v; break;
        case 7: ok = !v; break;
        case 8: ok = c && !z; break;
        case 9: ok = !c || z; break;
        case 10: ok = n == v; break;
        case 11: ok = n != v; break;
        case 12: ok = !z && n == v; break;
        case 13: ok = z || n != v; break;
        default: ok = true; break;
        }
        if (ok)
            m = static_cast<uint16_t>(m | 1u << f);
    }
    return m;
}

inline constexpr uint16_t kCondMasks[16] = {
    cond_mask(0),  cond_mask(1),  cond_mask(2),  cond_mask(3), cond_mask(4),  cond_mask(5),
    cond_mask(6),  cond_mask(7),  cond_mask(8),  cond_mask(9), cond_mask(10), cond_mask(11),
    cond_mask(12), cond_mask(13), cond_mask(14), cond_mask(15)};

// Condition codes 0..14 against the flag words (any non-zero value is set).
inline bool cond_passes(const GuestContext *c, uint32_t cond) {
    if (cond == 14)
        return true;
    uint32_t f = uint32_t{c->n != 0} << 3 | uint32_t{c->z != 0} << 2 | uint32_t{c->c != 0} << 1 |
                 uint32_t{c->v != 0};
    return (kCondMasks[cond & 15] >> f) & 1;
}

// Immediate shift (amount 0..31 as encoded) with its carry-out.
inline uint32_t shift_imm(uint32_t v, uint32_t type, uint32_t amount, uint32_t cin, uint32_t *cout) {
    switch (type) {
    case 0: // LSL
        if (amount == 0) {
            *cout = cin;
            return v;
        }
        *cout = (v >> (32 - amount)) & 1;
        return v << amount;
    case 1: // LSR, 0 means 32
        if (amount == 0) {
            *cout = v >> 31;
            return 0;
        }
        *cout = (v >> (amount - 1)) & 1;
        return v >> amount;
    case 2: // ASR, 0 means 32
        if (amount == 0) {
            *cout = v >> 31;
            return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
        }
        *cout = (v >> (amount - 1)) & 1;
        return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
    default: // ROR, 0 means RRX
        if (amount == 0) {
            *cout = v & 1;
            return (cin << 31) | (v >> 1);
        }
        *cout = (v >> (amount - 1)) & 1;
        return ror32(v, amount);
    }
}

// The second operand of the immediate (bit 25 set) and immediate-shift
// data-processing forms; *shc holds C on entry and the carry-out after.
inline uint32_t dp_operand_imm(const GuestContext *c, uint32_t w, uint32_t pc, uint32_t *shc) {
    if (w & (1u << 25)) {
        uint32_t rot = ((w >> 8) & 15) * 2;
        uint32_t b = ror32(w & 0xFF, rot);
        if (rot)
            *shc = b >> 31;
        return b;
    }
    uint32_t m = w & 15;
    return shift_imm(m == 15 ? pc + 8 : c->r[m], (w >> 5) & 3, (w >> 7) & 31, c->c, shc);
}

// Shift by the bottom byte of a register, with its carry-out.
inline uint32_t shift_reg(uint32_t v, uint32_t type, uint32_t amount, uint32_t cin, uint32_t *cout) {
    if (amount == 0) {
        *cout = cin;
        return v;
    }
    switch (type) {
    case 0:
        if (amount < 32) {
            *cout = (v >> (32 - amount)) & 1;
            return v << amount;
        }
        *cout = amount == 32 ? (v & 1) : 0;
        return 0;
    case 1:
        if (amount < 32) {
            *cout = (v >> (amount - 1)) & 1;
            return v >> amount;
        }
        *cout = amount == 32 ? (v >> 31) : 0;
        return 0;
    case 2:
        if (amount < 32) {
            *cout = (v >> (amount - 1)) & 1;
            return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
        }
        *cout = v >> 31;
        return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
    default:
        if ((amount & 31) == 0) {
            *cout = v >> 31;
            return v;
        }
        *cout = (v >> ((amount & 31) - 1)) & 1;
        return ror32(v, amount);
    }
}

inline uint32_t add_with_carry(uint32_t a, uint32_t b, uint32_t cin, uint32_t *cout, uint32_t *vout) {
    uint64_t wide = static_cast<uint64_t>(a) + b + cin;
    uint32_t r = static_cast<uint32_t>(wide);
    *cout = static_cast<uint32_t>(wide >> 32);
    *vout = ((a ^ r) & (b ^ r)) >> 31;
    return r;
}

// The 16 data-processing operations. Sets the flags when `s`; returns the
// result and whether Rd is written (not for TST, TEQ, CMP, CMN).
__attribute__((always_inline)) inline uint32_t alu(GuestContext *c, uint32_t op, bool s, uint32_t a, uint32_t b, uint32_t shc,
                    bool *writes) {
    uint32_t r, co = c->c, vo = c->v;
    bool arith = true;
    *writes = true;
    switch (op) {
    case 0x0: r = a & b; arith = false; break;
    case 0x1: r = a ^ b; arith = false; break;
    case 0x2: r = add_with_carry(a, ~b, 1, &co, &vo); break;
    case 0x3: r = add_with_carry(b, ~a, 1, &co, &vo); break;
    case 0x4: r = add_with_carry(a, b, 0, &co, &vo); break;
    case 0x5: r = add_with_carry(a, b, c->c, &co, &vo); break;
    case 0x6: r = add_with_carry(a, ~b, c->c, &co, &vo); break;
    case 0x7: r = add_with_carry(b, ~a, c->c, &co, &vo); break;
    case 0x8: r = a & b; arith = false; *writes = false; break;
    case 0x9: r = a ^ b; arith = false; *writes = false; break;
    case 0xA: r = add_with_carry(a, ~b, 1, &co, &vo); *writes = false; break;
    case 0xB: r = add_with_carry(a, b, 0, &co, &vo); *writes = false; break;
    case 0xC: r = a | b; arith = false; break;
    case 0xD: r = b; arith = false; break;
    case 0xE: r = a & ~b; arith = false; break;
    default: r = ~b; arith = false; break;
    }
    if (s) {
        c->n = r >> 31;
        c->z = r == 0;
        if (arith) {
            c->c = co;
            c->v = vo;
        } else {
            c->c = shc;
        }
    }
    return r;
}

// The same accesses, checked by the memory watch.
inline uint32_t rd_load32(uint32_t a) {
    uint32_t v = load32(a);
    memwatch_check(WatchKind::Read, a, 4, v);
    return v;
}
inline uint32_t rd_load16(uint32_t a) {
    uint32_t v = load16(a);
    memwatch_check(WatchKind::Read, a, 2, v);
    return v;
}
inline uint32_t rd_load8(uint32_t a) {
    uint32_t v = load8(a);
    memwatch_check(WatchKind::Read, a, 1, v);
    return v;
}
inline void wr_store32(uint32_t a, uint32_t v) {
    memwatch_check(WatchKind::Write, a, 4, v);
    store32(a, v);
}
inline void wr_store16(uint32_t a, uint32_t v) {
    memwatch_check(WatchKind::Write, a, 2, v);
    store16(a, v);
}
inline void wr_store8(uint32_t a, uint32_t v) {
    memwatch_check(WatchKind::Write, a, 1, v);
    store8(a, v);
}

// BX-style interworking: bit 0 set enters Thumb state, clear enters ARM
// state with bits 0 and 1 cleared.
inline void branch_interworking(GuestContext *c, uint32_t t) {
    if (t & 1) {
        c->thumb = 1;
        c->r[15] = t & ~1u;
    } else {
        c->thumb = 0;
        c->r[15] = t & ~3u;
    }
}

// One Thumb instruction (the Thumb state of interp_step).
int interp_step_thumb(GuestContext *c);
// A coprocessor 10 or 11 word of the ARM step; pc is the word's address and
// r15 already points past it.
int exec_vfp(GuestContext *c, uint32_t w, uint32_t pc);

} // namespace interp_detail
