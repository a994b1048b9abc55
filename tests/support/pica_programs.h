// PICA vertex-program words for tests, and random programs of the two
// families that the shader generator's and the GPU interpreter's tests run
// against the CPU interpreter.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gpu/pica/pica_state.h"

namespace kdtest {

inline uint32_t flow(uint32_t op, uint32_t target = 0, uint32_t count = 0, uint32_t extra = 0) {
    return (op << 26) | ((target & 0xFFF) << 10) | (count & 0xFF) | extra;
}
inline uint32_t arith(uint32_t op, uint32_t dst, uint32_t s1, uint32_t s2, uint32_t desc, uint32_t rel = 0) {
    return (op << 26) | ((dst & 0x1F) << 21) | ((rel & 3) << 19) | ((s1 & 0x7F) << 12) | ((s2 & 0x1F) << 7) |
           (desc & 0x7F);
}
constexpr uint32_t kFull = 0xF | (0x1Bu << 5) | (0x1Bu << 14) | (0x1Bu << 23);

// Random programs in two families: the exact one holds to operations whose
// result is one rounding on either side (ADD, MUL, MAX, MIN, MOV, CMP and
// flow); the other adds dot products, MAD and the transcendental ones, which
// the GPU may fuse or approximate.
struct RandomFlow {
    std::mt19937 rng;
    bool approximate;
    bool set_compares = false; // SGE and SLT in the exact family too
    std::vector<uint32_t> w = std::vector<uint32_t>(kPicaProgramWords, flow(0x21));
    uint32_t next = 0, sub = 3000;
    RandomFlow(uint32_t seed, bool approx) : rng(seed), approximate(approx) {}
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    uint32_t source(bool wide) { return wide && pick(3) == 0 ? 0x20 + pick(8) : pick(2) ? pick(4) : 0x10 + pick(4); }
    uint32_t arith_word(bool in_loop) {
        static const uint32_t kExact[] = {0x00, 0x08, 0x0C, 0x0D, 0x13, 0x2E, 0x09, 0x0A};
        // No compares here: a rounding apart would flip them.
        static const uint32_t kApprox[] = {0x00, 0x08, 0x13, 0x01, 0x02, 0x03, 0x05, 0x06, 0x0E, 0x0F, 0x38};
        uint32_t op = approximate ? kApprox[pick(11)] : kExact[pick(set_compares ? 8 : 6)];
        uint32_t dst = pick(2) ? 0x10 + pick(4) : pick(3);
        if (op == 0x38) // MAD: dst, src1 (5 bits), src2 (7 bits), src3 (5 bits), descriptor 0-31
            return (0x38u << 26) | (dst << 24) | (source(false) << 17) | (source(true) << 10) |
                   (source(false) << 5) | pick(16);
        uint32_t s1 = source(true);
        uint32_t word =
            arith(op, dst, s1, source(false), pick(16), (in_loop && s1 >= 0x20 && pick(2)) ? 3 : 0);
        if (op == 0x2E)
            word |= pick(64) << 21;
        return word;
    }
    void body(int depth, int len, bool in_loop) {
        for (int i = 0; i < len; i++) {
            uint32_t at = next++, choice = pick(12);
            if (depth < 3 && choice == 0) {
                body(depth + 1, 1 + pick(3), in_loop);
                uint32_t target = next;
                body(depth + 1, pick(3), in_loop);
                w[at] = flow(pick(2) ? 0x27 : 0x28, target, next - target, pick(16) << 22);
            } else if (depth < 3 && choice == 1) {
                body(depth + 1, 1 + pick(3), true);
                w[next++] = flow(0x23, 0, 0, pick(16) << 22); // BREAKC ending the body
                w[at] = flow(0x29, next - 1, 0, pick(4) << 22);
            } else if (depth < 3 && choice == 2) {
                // Called bodies hold no BREAK: the forms differ there on purpose.
                uint32_t n = 1 + pick(3);
                for (uint32_t k = 0; k < n; k++)
                    w[sub + k] = arith_word(false);
                w[at] = flow(0x24 + pick(3), sub, n, pick(16) << 22);
                sub += n;
            } else {
                w[at] = arith_word(in_loop);
            }
        }
    }
};

inline bool close_enough(float want, float got, bool approximate) {
    if (want == got || (std::isnan(want) && std::isnan(got)))
        return true;
    // Both sides flush values this small differently.
    if (std::fabs(want) < 1e-30f && std::fabs(got) < 1e-30f)
        return true;
    if (!approximate || std::isnan(want) || std::isnan(got) || std::isinf(want) || std::isinf(got))
        return false;
    return std::fabs(want - got) <= 2e-4f * std::fmax(1.0f, std::fmax(std::fabs(want), std::fabs(got)));
}

} // namespace kdtest
