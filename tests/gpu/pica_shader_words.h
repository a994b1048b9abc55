// Vertex-shader words for the tests, written from the PICA200 instruction
// formats: opcode in bits 26-31, the register fields of each layout, flow
// control's num, target and condition fields, and operand descriptors.
#pragma once

#include <cstdint>

namespace kdtest::vs {

// Register numbers: inputs, temporaries, uniforms; outputs as destinations.
constexpr uint32_t v(uint32_t n) { return n; }
constexpr uint32_t r(uint32_t n) { return 0x10 + n; }
constexpr uint32_t c(uint32_t n) { return 0x20 + n; }
constexpr uint32_t o(uint32_t n) { return n; }

// Swizzle bytes: result x, y, z, w from source components (0 x .. 3 w).
constexpr uint32_t swz(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return x << 6 | y << 4 | z << 2 | w; }
constexpr uint32_t kXyzw = swz(0, 1, 2, 3);

// Write mask: bit 3 x, bit 2 y, bit 1 z, bit 0 w.
constexpr uint32_t desc(uint32_t mask, uint32_t sw1 = kXyzw, bool neg1 = false, uint32_t sw2 = kXyzw,
                        bool neg2 = false, uint32_t sw3 = kXyzw, bool neg3 = false) {
    return mask | (neg1 ? 1u : 0u) << 4 | sw1 << 5 | (neg2 ? 1u : 0u) << 13 | sw2 << 14 | (neg3 ? 1u : 0u) << 22 |
           sw3 << 23;
}

// Two-source layout: source 1 wide (7 bits, relative), source 2 narrow.
constexpr uint32_t op2(uint32_t op, uint32_t dest, uint32_t src1, uint32_t src2, uint32_t d, uint32_t rel = 0) {
    return op << 26 | dest << 21 | rel << 19 | src1 << 12 | src2 << 7 | d;
}
// The inverted layout (0x18-0x1B): source 1 narrow, source 2 wide.
constexpr uint32_t op2i(uint32_t op, uint32_t dest, uint32_t src1, uint32_t src2, uint32_t d, uint32_t rel = 0) {
    return op << 26 | dest << 21 | rel << 19 | src1 << 14 | src2 << 7 | d;
}
// MAD: source 2 wide and relative; descriptor 0-31.
constexpr uint32_t mad(uint32_t dest, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t d, uint32_t rel = 0) {
    return 0x38u << 26 | dest << 24 | rel << 22 | s1 << 17 | s2 << 10 | s3 << 5 | d;
}
// MADI: source 3 wide and relative.
constexpr uint32_t madi(uint32_t dest, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t d, uint32_t rel = 0) {
    return 0x30u << 26 | dest << 24 | rel << 22 | s1 << 17 | s2 << 12 | s3 << 5 | d;
}
// CMP: x mode in bits 24-26, y mode in bits 21-23 (x's top bit is the
// opcode's lowest).
constexpr uint32_t cmp(uint32_t xmode, uint32_t ymode, uint32_t src1, uint32_t src2, uint32_t d) {
    return 0x2Eu << 26 | xmode << 24 | ymode << 21 | src1 << 12 | src2 << 7 | d;
}
// Flow control: num bits 0-7, target 10-21, bits 22-25 the condition or
// uniform fields.
constexpr uint32_t flow(uint32_t op, uint32_t target = 0, uint32_t num = 0, uint32_t fields = 0) {
    return op << 26 | fields << 22 | target << 10 | num;
}
// Condition fields: combine (0 or, 1 and, 2 x, 3 y) with the wanted flags.
constexpr uint32_t cond(uint32_t combine, uint32_t want_x, uint32_t want_y) {
    return combine | want_y << 2 | want_x << 3;
}

constexpr uint32_t kAdd = 0x00, kDp3 = 0x01, kDp4 = 0x02, kDph = 0x03, kDst = 0x04, kEx2 = 0x05, kLg2 = 0x06,
                   kLitp = 0x07, kMul = 0x08, kSge = 0x09, kSlt = 0x0A, kFlr = 0x0B, kMax = 0x0C, kMin = 0x0D,
                   kRcp = 0x0E, kRsq = 0x0F, kMova = 0x12, kMov = 0x13, kDphi = 0x18, kDsti = 0x19, kSgei = 0x1A,
                   kSlti = 0x1B;
constexpr uint32_t kBreak = 0x20, kNop = 0x21, kEnd = 0x22, kBreakc = 0x23, kCall = 0x24, kCallc = 0x25,
                   kCallu = 0x26, kIfu = 0x27, kIfc = 0x28, kLoop = 0x29, kJmpc = 0x2C, kJmpu = 0x2D;

} // namespace kdtest::vs
