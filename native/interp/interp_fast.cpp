// The reduced step for single instructions that native code hands over: the
// few forms a native module leaves to the host, nothing else, and no watch.
#include "native/interp/interp.h"
#include "native/interp/interp_internal.h"

using namespace interp_detail;

namespace {

// A read of r15 gives the instruction's address plus 8, as ARM code expects.
inline uint32_t operand(const GuestContext *c, uint32_t n, uint32_t pc) {
    return n == 15 ? pc + 8 : c->r[n];
}

int fast_transfer(GuestContext *c, uint32_t w, uint32_t pc) {
    bool p = (w >> 24) & 1, u = (w >> 23) & 1, byte = (w >> 22) & 1, wb = (w >> 21) & 1,
         l = (w >> 20) & 1;
    uint32_t rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    bool writeback = !p || wb;
    // Refused before memory or registers are touched.
    if (rd == 15 || (rn == 15 && writeback))
        return kRefuse;
    uint32_t base = operand(c, rn, pc), off = w & 0xFFF;
    uint32_t moved = u ? base + off : base - off;
    // Post-indexing accesses the unmoved base: with r1 = 0x1000, LDR r0, [r1], #4 reads 0x1000 and
    // leaves r1 = 0x1004.
    uint32_t addr = p ? moved : base;
    if (l) {
        uint32_t v = byte ? load8(addr) : load32(addr);
        if (writeback && rn != rd)
            c->r[rn] = moved;
        c->r[rd] = v;
    } else {
        // Read before write-back, so storing the base register itself stores its old value.
        uint32_t v = c->r[rd];
        if (byte)
            store8(addr, v);
        else
            store32(addr, v);
        if (writeback)
            c->r[rn] = moved;
    }
    c->r[15] = pc + 4;
    return 0;
}

int fast_data_processing(GuestContext *c, uint32_t w, uint32_t pc) {
    uint32_t op = (w >> 21) & 15, rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    bool s = (w >> 20) & 1;
    if (!s && op >= 8 && op <= 11)
        return kRefuse; // status moves and friends share these encodings
    // Must come before alu, which sets the flags itself.
    if (s && rd == 15)
        return kRefuse;
    // Starts as the current C, which an unrotated immediate keeps; immediate field 0x102 rotates 2
    // right by 2, giving 0x80000000 and carry 1.
    uint32_t shc = c->c;
    uint32_t b = dp_operand_imm(c, w, pc, &shc);
    bool writes;
    uint32_t r = alu(c, op, s, operand(c, rn, pc), b, shc, &writes);
    uint32_t next = pc + 4;
    if (writes) {
        // Writing r15 branches within ARM state; bit 0 does not select Thumb.
        if (rd == 15)
            next = r & ~3u;
        else
            c->r[rd] = r;
    }
    c->r[15] = next;
    return 0;
}

} // namespace

// Returns 0 once r15 holds the next address; a refusal leaves the context unchanged.
int interp_step_fast(GuestContext *c) {
    if (c->thumb)
        return kRefuse;
    uint32_t pc = c->r[15];
    uint32_t w = load32(pc);
    if ((w >> 28) == 0xF)
        return kRefuse;
    // A failed condition completes the step, even for forms refused below.
    if (!cond_passes(c, w >> 28)) {
        c->r[15] = pc + 4;
        return 0;
    }
    switch ((w >> 25) & 7) {
    case 0:
        if (w & 0x10)
            return kRefuse; // register-shifted operands, multiplies, extra transfers
        return fast_data_processing(c, w, pc);
    case 1:
        return fast_data_processing(c, w, pc);
    case 2:
        return fast_transfer(c, w, pc);
    case 5:
        return exec_branch(c, w, pc);
    case 7:
        if ((w & 0x0FBF0FD0) == 0x0EB00A40) { // VMOV.F32 Sd, Sm
            // The extra bit is the lowest: field 3 with bit 22 set names s7.
            uint32_t d = ((w >> 12) & 15) << 1 | ((w >> 22) & 1);
            uint32_t m = (w & 15) << 1 | ((w >> 5) & 1);
            uint32_t bits;
            std::memcpy(&bits, &c->s[m], 4);
            std::memcpy(&c->s[d], &bits, 4);
            c->r[15] = pc + 4;
            return 0;
        }
        return kRefuse;
    default:
        return kRefuse;
    }
}
