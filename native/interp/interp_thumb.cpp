// Thumb-state instructions of the fallback interpreter (ARMv6K: 16-bit
// instructions and the BL/BLX pair, no Thumb-2). Decode and execute sit
// together, one handler per format, each deciding on a refusal before it
// changes anything.
#include <bit>

#include "native/interp/interp.h"
#include "native/interp/interp_internal.h"

using namespace interp_detail;

namespace {

// r15 as an operand reads the instruction's address + 4.
inline uint32_t reg(const GuestContext *c, uint32_t n, uint32_t pc) { return n == 15 ? pc + 4 : c->r[n]; }

inline void set_nz(GuestContext *c, uint32_t r) {
    c->n = r >> 31;
    c->z = r == 0;
}

inline int32_t sext(uint32_t v, uint32_t bits) {
    return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits);
}

// LSL, LSR, ASR by a 5-bit immediate; also ADD and SUB with a register or a
// 3-bit immediate (op 3).
int exec_shift_add(GuestContext *c, uint32_t h) {
    uint32_t op = (h >> 11) & 3, rd = h & 7, rm = (h >> 3) & 7;
    if (op < 3) {
        uint32_t co, r = shift_imm(c->r[rm], op, (h >> 6) & 31, c->c, &co);
        c->r[rd] = r;
        set_nz(c, r);
        c->c = co;
        return 0;
    }
    uint32_t b = (h & (1u << 10)) ? (h >> 6) & 7 : c->r[(h >> 6) & 7];
    bool writes;
    c->r[rd] = alu(c, (h & (1u << 9)) ? 0x2 : 0x4, true, c->r[rm], b, c->c, &writes);
    return 0;
}

// MOV, CMP, ADD, SUB with an 8-bit immediate.
int exec_imm8(GuestContext *c, uint32_t h) {
    static constexpr uint32_t kOps[4] = {0xD, 0xA, 0x4, 0x2};
    uint32_t rd = (h >> 8) & 7;
    bool writes;
    uint32_t r = alu(c, kOps[(h >> 11) & 3], true, c->r[rd], h & 0xFF, c->c, &writes);
    if (writes)
        c->r[rd] = r;
    return 0;
}

// The sixteen register-to-register operations of format 010000.
int exec_alu(GuestContext *c, uint32_t h) {
    uint32_t op = (h >> 6) & 15, rd = h & 7, rm = (h >> 3) & 7;
    uint32_t a = c->r[rd], b = c->r[rm];
    bool writes;
    switch (op) {
    case 0x2: case 0x3: case 0x4: case 0x7: { // shifts by the low byte of Rs
        static constexpr uint32_t kType[8] = {0, 0, 0, 1, 2, 0, 0, 3};
        uint32_t co, r = shift_reg(a, kType[op], b & 0xFF, c->c, &co);
        c->r[rd] = r;
        set_nz(c, r);
        c->c = co;
        return 0;
    }
    case 0x9: // NEG: 0 - Rm
        c->r[rd] = alu(c, 0x3, true, b, 0, c->c, &writes);
        return 0;
    case 0xD: { // MUL: N and Z only
        uint32_t r = a * b;
        c->r[rd] = r;
        set_nz(c, r);
        return 0;
    }
    default: {
        // The rest map onto the ARM operations of the same names.
        static constexpr uint32_t kArm[16] = {0x0, 0x1, 0, 0, 0, 0x5, 0x6, 0,
                                              0x8, 0,   0xA, 0xB, 0xC, 0, 0xE, 0xF};
        uint32_t r = alu(c, kArm[op], true, a, b, c->c, &writes);
        if (writes)
            c->r[rd] = r;
        return 0;
    }
    }
}

// ADD, CMP, MOV with any register; BX and BLX.
int exec_high(GuestContext *c, uint32_t h, uint32_t pc) {
    uint32_t op = (h >> 8) & 3, rm = (h >> 3) & 15, rd = (h & 7) | ((h >> 4) & 8);
    uint32_t vm = reg(c, rm, pc);
    switch (op) {
    case 0:
    case 2: {
        uint32_t r = op == 0 ? reg(c, rd, pc) + vm : vm;
        c->r[rd] = rd == 15 ? (r & ~1u) : r; // stays in Thumb state
        return 0;
    }
    case 1: {
        bool writes;
        alu(c, 0xA, true, reg(c, rd, pc), vm, c->c, &writes);
        return 0;
    }
    default:
        if (h & 0x80) // BLX
            c->r[14] = (pc + 2) | 1;
        branch_interworking(c, vm);
        return 0;
    }
}

// Loads and stores with a register offset.
int exec_reg_offset(GuestContext *c, uint32_t h) {
    uint32_t rd = h & 7, addr = c->r[(h >> 3) & 7] + c->r[(h >> 6) & 7];
    switch ((h >> 9) & 7) {
    case 0: wr_store32(addr, c->r[rd]); break;
    case 1: wr_store16(addr, c->r[rd]); break;
    case 2: wr_store8(addr, c->r[rd]); break;
    case 3: c->r[rd] = static_cast<uint32_t>(sext(rd_load8(addr), 8)); break;
    case 4: c->r[rd] = rd_load32(addr); break;
    case 5: c->r[rd] = rd_load16(addr); break;
    case 6: c->r[rd] = rd_load8(addr); break;
    default: c->r[rd] = static_cast<uint32_t>(sext(rd_load16(addr), 16)); break;
    }
    return 0;
}

// Word, byte and halfword loads and stores with a 5-bit immediate offset.
int exec_imm_offset(GuestContext *c, uint32_t h) {
    uint32_t rd = h & 7, base = c->r[(h >> 3) & 7], imm = (h >> 6) & 31;
    bool load = (h >> 11) & 1;
    switch (h >> 12) {
    case 6: // word
        if (load)
            c->r[rd] = rd_load32(base + imm * 4);
        else
            wr_store32(base + imm * 4, c->r[rd]);
        return 0;
    case 7: // byte
        if (load)
            c->r[rd] = rd_load8(base + imm);
        else
            wr_store8(base + imm, c->r[rd]);
        return 0;
    default: // halfword
        if (load)
            c->r[rd] = rd_load16(base + imm * 2);
        else
            wr_store16(base + imm * 2, c->r[rd]);
        return 0;
    }
}

// PUSH and POP; POP of pc interworks like BX.
int exec_push_pop(GuestContext *c, uint32_t h) {
    uint32_t list = h & 0xFF;
    bool extra = (h >> 8) & 1;
    uint32_t count = static_cast<uint32_t>(std::popcount(list)) + (extra ? 1 : 0);
    if (count == 0)
        return kRefuse;
    uint32_t sp = c->r[13];
    if (!(h & (1u << 11))) { // PUSH: the lowest register at the lowest address
        uint32_t addr = sp - 4 * count;
        for (uint32_t i = 0; i < 8; i++) {
            if (list & (1u << i)) {
                wr_store32(addr, c->r[i]);
                addr += 4;
            }
        }
        if (extra)
            wr_store32(addr, c->r[14]);
        c->r[13] = sp - 4 * count;
        return 0;
    }
    uint32_t values[9], addr = sp;
    for (uint32_t i = 0; i < 9; i++) {
        if (i < 8 ? (list & (1u << i)) != 0 : extra) {
            values[i] = rd_load32(addr);
            addr += 4;
        }
    }
    for (uint32_t i = 0; i < 8; i++)
        if (list & (1u << i))
            c->r[i] = values[i];
    c->r[13] = sp + 4 * count;
    if (extra)
        branch_interworking(c, values[8]);
    return 0;
}

// The miscellaneous space (top four bits 1011): only what ARMv6K Thumb has
// and user mode may run; CPS, SETEND, BKPT and the Thumb-2 words refuse.
int exec_misc(GuestContext *c, uint32_t h) {
    uint32_t rd = h & 7, vm = c->r[(h >> 3) & 7];
    switch ((h >> 8) & 15) {
    case 0x0: { // ADD SP, SUB SP
        uint32_t imm = (h & 0x7F) * 4;
        c->r[13] = (h & 0x80) ? c->r[13] - imm : c->r[13] + imm;
        return 0;
    }
    case 0x2:
        switch ((h >> 6) & 3) {
        case 0: c->r[rd] = static_cast<uint32_t>(sext(vm, 16)); break; // SXTH
        case 1: c->r[rd] = static_cast<uint32_t>(sext(vm, 8)); break;  // SXTB
        case 2: c->r[rd] = vm & 0xFFFF; break;                         // UXTH
        default: c->r[rd] = vm & 0xFF; break;                          // UXTB
        }
        return 0;
    case 0x4: case 0x5: case 0xC: case 0xD:
        return exec_push_pop(c, h);
    case 0xA:
        switch ((h >> 6) & 3) {
        case 0: c->r[rd] = __builtin_bswap32(vm); return 0; // REV
        case 1: c->r[rd] = ((vm & 0x00FF00FFu) << 8) | ((vm >> 8) & 0x00FF00FFu); return 0; // REV16
        case 3: // REVSH
            c->r[rd] = static_cast<uint32_t>(sext(((vm & 0xFF) << 8) | ((vm >> 8) & 0xFF), 16));
            return 0;
        default:
            return kRefuse;
        }
    default:
        return kRefuse;
    }
}

// LDMIA and STMIA, always with write-back except a load whose list holds
// the base.
int exec_multiple(GuestContext *c, uint32_t h) {
    uint32_t list = h & 0xFF, rn = (h >> 8) & 7;
    if (list == 0)
        return kRefuse;
    uint32_t base = c->r[rn], addr = base;
    uint32_t moved = base + 4 * static_cast<uint32_t>(std::popcount(list));
    if (!(h & (1u << 11))) {
        for (uint32_t i = 0; i < 8; i++) {
            if (list & (1u << i)) {
                wr_store32(addr, c->r[i]);
                addr += 4;
            }
        }
        c->r[rn] = moved;
        return 0;
    }
    uint32_t values[8];
    for (uint32_t i = 0; i < 8; i++) {
        if (list & (1u << i)) {
            values[i] = rd_load32(addr);
            addr += 4;
        }
    }
    c->r[rn] = moved;
    for (uint32_t i = 0; i < 8; i++)
        if (list & (1u << i))
            c->r[i] = values[i]; // a base in the list takes the loaded value
    return 0;
}

// The BL and BLX pair: the prefix at pc runs with the suffix after it.
int exec_long_branch(GuestContext *c, uint32_t h, uint32_t pc) {
    uint32_t s = load16(pc + 2);
    memwatch_check(WatchKind::Read, pc + 2, 2, s);
    uint32_t top = s >> 11;
    if (top != 0x1F && top != 0x1D)
        return kRefuse;
    uint32_t target = pc + 4 + (static_cast<uint32_t>(sext(h & 0x7FF, 11)) << 12) + (s & 0x7FF) * 2;
    c->r[14] = (pc + 4) | 1;
    if (top == 0x1D) {
        c->thumb = 0;
        c->r[15] = target & ~3u;
    } else {
        c->r[15] = target;
    }
    return 0;
}

int exec_thumb(GuestContext *c, uint32_t h, uint32_t pc) {
    switch (h >> 12) {
    case 0x0:
    case 0x1:
        return exec_shift_add(c, h);
    case 0x2:
    case 0x3:
        return exec_imm8(c, h);
    case 0x4:
        if (!(h & 0x0800)) {
            if (h & 0x0400)
                return exec_high(c, h, pc);
            return exec_alu(c, h);
        }
        // LDR literal: from the word-aligned pc + 4
        c->r[(h >> 8) & 7] = rd_load32(((pc + 4) & ~3u) + (h & 0xFF) * 4);
        return 0;
    case 0x5:
        return exec_reg_offset(c, h);
    case 0x6:
    case 0x7:
    case 0x8:
        return exec_imm_offset(c, h);
    case 0x9: { // LDR, STR relative to sp
        uint32_t rd = (h >> 8) & 7, addr = c->r[13] + (h & 0xFF) * 4;
        if (h & 0x0800)
            c->r[rd] = rd_load32(addr);
        else
            wr_store32(addr, c->r[rd]);
        return 0;
    }
    case 0xA: { // ADD Rd, PC or SP, #imm
        uint32_t base = (h & 0x0800) ? c->r[13] : (pc + 4) & ~3u;
        c->r[(h >> 8) & 7] = base + (h & 0xFF) * 4;
        return 0;
    }
    case 0xB:
        return exec_misc(c, h);
    case 0xC:
        return exec_multiple(c, h);
    case 0xD: {
        uint32_t cond = (h >> 8) & 15;
        if (cond == 15) { // SWI
            c->exit_reason = NATIVE_EXIT_SVC;
            c->svc_number = h & 0xFF;
            return 1;
        }
        if (cond == 14)
            return kRefuse;
        if (cond_passes(c, cond))
            c->r[15] = pc + 4 + static_cast<uint32_t>(sext(h & 0xFF, 8) * 2);
        return 0;
    }
    case 0xE:
        if (h & 0x0800)
            return kRefuse; // a BLX suffix on its own
        c->r[15] = pc + 4 + static_cast<uint32_t>(sext(h & 0x7FF, 11) * 2);
        return 0;
    default:
        if (h & 0x0800)
            return kRefuse; // a BL suffix on its own
        return exec_long_branch(c, h, pc);
    }
}

} // namespace

namespace interp_detail {

int interp_step_thumb(GuestContext *c) {
    uint32_t pc = c->r[15];
    uint32_t h = load16(pc);
    memwatch_set_pc(pc | 1);
    memwatch_check(WatchKind::Read, pc, 2, h);
    c->r[15] = pc + 2;
    int rc = exec_thumb(c, h, pc);
    if (rc < 0)
        c->r[15] = pc;
    return rc;
}

} // namespace interp_detail
