// Decode and execution of the vertex-shader instruction set. Every word is
// decoded as it runs; products follow the PICA's rule that a zero factor
// gives +0 whatever the other factor is, infinity included.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "gpu/pica_sw/sw_shader.h"

namespace {

// Interprets a vertex program by recursion: pica_sw_vs_program enters pica_sw_vs_run at the entry
// point, which handles flow control itself and hands the other opcodes to arithmetic. Calls,
// branches and loop bodies are nested runs over a word range, and their return codes carry END and
// BREAK outwards. Everything a program changes lives in the caller's SwShaderUnit, while code,
// uniforms and registers are only read from g_pica, so they must not change during a run.
std::atomic<bool> g_said_step_limit{false};
uint32_t g_step_limit = kSwShaderStepLimit; // lowered only by the fuzz target

// IEEE gives NaN for 0 times infinity; here it is 0, and so is 0 times NaN.
inline float pmul(float a, float b) { return (a == 0.0f || b == 0.0f) ? 0.0f : a * b; }

inline uint32_t descriptor(uint32_t index) { return g_pica.shader_memory[kPicaProgramWords + (index & 0x7F)]; }

// Source operand n (1-3) as the descriptor describes it.
inline void source(const SwShaderUnit &u, uint32_t desc, int n, uint32_t reg, uint32_t relative, float out[4]) {
    // Each operand has nine descriptor bits, a negate bit and then eight of swizzle, above the
    // four-bit write mask: operand 2 uses bit 13 and bits 14-21.
    static const int kNegate[3] = {4, 13, 22}, kSwizzle[3] = {5, 14, 23};
    pica_sw_vs_source(u, reg, (desc >> kSwizzle[n - 1]) & 0xFF, ((desc >> kNegate[n - 1]) & 1) != 0, relative, out);
}

// The mask's top bit is x, so 0xA writes x and z and leaves y and w as they were.
void write_dest(SwShaderUnit &u, uint32_t dest, uint32_t mask, const float v[4]) {
    float *d = dest < 0x10 ? u.vout[dest & 0xF] : u.tmp[dest & 0xF];
    for (int c = 0; c < 4; c++)
        if (mask & (8u >> c))
            d[c] = v[c];
}

// NaN and values past the 32-bit range give the most negative value; a plain
// cast would be undefined for them.
int32_t truncate_to_int(float v) {
    // The test is negated so that NaN fails it too. The bounds are doubles because -2147483649 has
    // no exact float.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// With a NaN operand only mode 1 is true.
bool compare(uint32_t mode, float a, float b) {
    switch (mode) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a >= b;
    default: return false;
    }
}

bool condition(const SwShaderUnit &u, uint32_t word) {
    // Bits 25 and 24 are the values cx and cy are tested against, so a program can branch on a
    // flag being clear as well as set.
    bool x = u.cx == static_cast<int32_t>((word >> 25) & 1), y = u.cy == static_cast<int32_t>((word >> 24) & 1);
    switch ((word >> 22) & 3) {
    case 0: return x || y;
    case 1: return x && y;
    case 2: return x;
    default: return y;
    }
}

bool bool_uniform(uint32_t word) { return (g_pica.regs[0x2B0] >> ((word >> 22) & 0xF)) & 1; }

void arithmetic(SwShaderUnit &u, uint32_t word, uint32_t op) {
    uint32_t desc, dest, mask;
    // Operands are copied here before anything is written, so a destination that is also a source
    // does not disturb them.
    float s1[4], s2[4], s3[4], r[4];
    // The destination field overlaps the low three opcode bits, so one instruction covers eight
    // opcodes: writing r4 (0x14) shows up as 0x35 or 0x3D.
    if (op >= 0x30) {
        desc = descriptor(word & 0x1F);
        dest = (word >> 24) & 0x1F;
        uint32_t relative = (word >> 22) & 3;
        source(u, desc, 1, (word >> 17) & 0x1F, 0, s1);
        if (op < 0x38) { // MADI: the third source is the wide, relative one
            source(u, desc, 2, (word >> 12) & 0x1F, 0, s2);
            source(u, desc, 3, (word >> 5) & 0x7F, relative, s3);
        } else {
            source(u, desc, 2, (word >> 10) & 0x7F, relative, s2);
            source(u, desc, 3, (word >> 5) & 0x1F, 0, s3);
        }
        mask = desc & 0xF;
        for (int c = 0; c < 4; c++)
            r[c] = pmul(s1[c], s2[c]) + s3[c];
        write_dest(u, dest, mask, r);
        return;
    }
    desc = descriptor(word & 0x7F);
    dest = (word >> 21) & 0x1F;
    mask = desc & 0xF;
    uint32_t relative = (word >> 19) & 3;
    // Only the seven-bit source field reaches uniforms and takes the relative offset. These
    // opcodes have it on the second operand instead of the first.
    if (op >= 0x18 && op <= 0x1B) {
        source(u, desc, 1, (word >> 14) & 0x1F, 0, s1);
        source(u, desc, 2, (word >> 7) & 0x7F, relative, s2);
    } else {
        source(u, desc, 1, (word >> 12) & 0x7F, relative, s1);
        source(u, desc, 2, (word >> 7) & 0x1F, 0, s2);
    }
    switch (op) {
    case 0x00:
        for (int c = 0; c < 4; c++)
            r[c] = s1[c] + s2[c];
        break;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x18: {
        float d = (pmul(s1[0], s2[0]) + pmul(s1[1], s2[1])) + pmul(s1[2], s2[2]);
        // For (1, 2, 3) and (4, 5, 6, 7) the sum so far is 32. Opcodes 0x03 and 0x18 add the
        // second w as if the first were 1, giving 39.
        if (op == 0x02)
            d = d + pmul(s1[3], s2[3]);
        else if (op != 0x01)
            d = d + s2[3];
        r[0] = r[1] = r[2] = r[3] = d;
        break;
    }
    case 0x04:
    case 0x19:
        // With 4 in y and z of the first source and 0.5 in y and w of the second, the result is
        // (1, 2, 4, 0.5): the powers of a distance of 2.
        r[0] = 1.0f;
        r[1] = pmul(s1[1], s2[1]);
        r[2] = s1[2];
        r[3] = s2[3];
        break;
    case 0x05: r[0] = r[1] = r[2] = r[3] = std::exp2(s1[0]); break;
    case 0x06: r[0] = r[1] = r[2] = r[3] = std::log2(s1[0]); break;
    case 0x07: {
        // fmax and fmin drop a NaN operand, which is what the unit does.
        const float bound = 127.9961f;
        r[0] = std::fmax(s1[0], 0.0f);
        r[1] = std::fmax(s1[1], 0.0f);
        r[2] = s1[2];
        r[3] = std::fmin(std::fmax(s1[3], -bound), bound);
        // The flags are set whatever the write mask says; NaN clears them.
        u.cx = s1[0] >= 0.0f;
        u.cy = s1[1] >= 0.0f;
        break;
    }
    case 0x08:
        for (int c = 0; c < 4; c++)
            r[c] = pmul(s1[c], s2[c]);
        break;
    case 0x09:
    case 0x1A:
        for (int c = 0; c < 4; c++)
            r[c] = s1[c] >= s2[c] ? 1.0f : 0.0f;
        break;
    case 0x0A:
    case 0x1B:
        for (int c = 0; c < 4; c++)
            r[c] = s1[c] < s2[c] ? 1.0f : 0.0f;
        break;
    case 0x0B:
        for (int c = 0; c < 4; c++)
            r[c] = std::floor(s1[c]);
        break;
    case 0x0C:
        // The second operand wins when the comparison fails, so NaN and 3 give 3, but 3 and NaN
        // give NaN.
        for (int c = 0; c < 4; c++)
            r[c] = s1[c] > s2[c] ? s1[c] : s2[c];
        break;
    case 0x0D:
        for (int c = 0; c < 4; c++)
            r[c] = s1[c] < s2[c] ? s1[c] : s2[c];
        break;
    case 0x0E: r[0] = r[1] = r[2] = r[3] = 1.0f / s1[0]; break;
    case 0x0F: r[0] = r[1] = r[2] = r[3] = 1.0f / std::sqrt(s1[0]); break;
    case 0x12:
        // The address registers have no destination field to go through, so the mask is applied
        // here; -1.5 becomes -1.
        if (mask & 8)
            u.a0x = truncate_to_int(s1[0]);
        if (mask & 4)
            u.a0y = truncate_to_int(s1[1]);
        return;
    case 0x13: std::memcpy(r, s1, sizeof r); break;
    case 0x2E:
    case 0x2F:
        // Bit 26 is both the top bit of the x mode and the lowest opcode bit, which is why two
        // opcodes share this case.
        u.cx = compare((word >> 24) & 7, s1[0], s2[0]);
        u.cy = compare((word >> 21) & 7, s1[1], s2[1]);
        return;
    default: return; // the unused opcodes do nothing
    }
    write_dest(u, dest, mask, r);
}

void report_step_limit() {
    if (!g_said_step_limit.exchange(true, std::memory_order_relaxed))
        std::fprintf(stderr, "sw: a vertex program ran 65536 instructions without ending (entry %03x): stopped there\n",
                     g_pica.regs[0x2BA] & 0xFFFF);
}

} // namespace

void pica_sw_vs_source(const SwShaderUnit &u, uint32_t reg, uint32_t swizzle, bool negate, uint32_t relative,
                       float out[4]) {
    static const float kOnes[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float *src;
    reg &= 0x7F;
    if (reg < 0x10) {
        src = u.vin[reg];
    } else if (reg < 0x20) {
        src = u.tmp[reg - 0x10];
    } else {
        uint32_t offset = relative == 1 ? static_cast<uint32_t>(u.a0x)
                          : relative == 2 ? static_cast<uint32_t>(u.a0y)
                          : relative == 3 ? static_cast<uint32_t>(u.aL)
                                          : 0;
        uint32_t index = reg - 0x20 + offset; // wraps: a negative offset lands far above 95
        // For c5 with a0x at -10 the index wraps to 4294967291, so the read gives ones instead of
        // touching memory outside the uniforms.
        src = index < kPicaUniforms ? g_pica.uniforms[index] : kOnes;
    }
    // The top two bits choose x: 0x1B keeps the order x, y, z, w, and 0x00 copies x to all four.
    for (int c = 0; c < 4; c++)
        out[c] = src[(swizzle >> (6 - 2 * c)) & 3];
    if (negate)
        for (int c = 0; c < 4; c++)
            out[c] = -out[c];
}

int pica_sw_vs_run(SwShaderUnit &u, uint32_t start, uint32_t end, int depth) {
    if (depth > kSwShaderDepthMax)
        return 1;
    for (uint32_t pc = start; pc < end && pc < kPicaProgramWords;) {
        // The count is in the unit, so nested bodies draw on the same limit as their caller.
        if (u.steps >= g_step_limit) {
            report_step_limit();
            return 1;
        }
        u.steps++;
        uint32_t word = g_pica.shader_memory[pc];
        uint32_t op = word >> 26;
        if (op < 0x20 || op >= 0x2E) {
            arithmetic(u, word, op);
            pc++;
            continue;
        }
        uint32_t num = word & 0xFF, target = (word >> 10) & 0xFFF;
        switch (op) {
        case 0x20: return 2;
        case 0x22: return 1;
        case 0x23:
            if (condition(u, word))
                return 2;
            pc++;
            break;
        case 0x24:
        case 0x25:
        case 0x26: {
            // The call returns by leaving the nested run, so no return address is kept; only a
            // result of 1 has to travel further out.
            bool taken = op == 0x24 || (op == 0x25 ? condition(u, word) : bool_uniform(word));
            // BREAK inside a call ends only the call.
            if (taken && pica_sw_vs_run(u, target, target + num, depth + 1) == 1)
                return 1;
            pc++;
            break;
        }
        case 0x27:
        case 0x28: {
            bool yes = op == 0x27 ? bool_uniform(word) : condition(u, word);
            // At word 10 with target 14 and num 3, true runs 11-13, false runs 14-16, and both go
            // on at 17. With num 0 the else range is empty. A BREAK is passed up to reach the
            // enclosing loop.
            int r = yes ? pica_sw_vs_run(u, pc + 1, target, depth + 1)
                        : pica_sw_vs_run(u, target, target + num, depth + 1);
            if (r != 0)
                return r;
            pc = target + num;
            break;
        }
        case 0x29: {
            uint32_t i = g_pica.regs[0x2B1 + ((word >> 22) & 3)];
            uint32_t count = i & 0xFF;
            int32_t step = static_cast<int8_t>((i >> 16) & 0xFF);
            u.aL = static_cast<int32_t>((i >> 8) & 0xFF);
            // The body runs count + 1 times and includes the target word. A register value of
            // 0x00040003 gives four passes with aL at 0, 4, 8 and 12.
            for (uint32_t pass = 0; pass <= count; pass++) {
                int r = pica_sw_vs_run(u, pc + 1, target + 1, depth + 1);
                if (r == 1)
                    return 1;
                if (r == 2)
                    break;
                u.aL = static_cast<int32_t>(static_cast<uint32_t>(u.aL) + static_cast<uint32_t>(step));
            }
            pc = target + 1;
            break;
        }
        // A jump moves pc within this run only: a target at or past end finishes the range as if
        // it had run out.
        case 0x2C: pc = condition(u, word) ? target : pc + 1; break;
        // Bit 0 of the word inverts the test: 0 jumps when the uniform is true, 1 when it is
        // false.
        case 0x2D: pc = bool_uniform(word) != ((num & 1) != 0) ? target : pc + 1; break;
        default: pc++; break; // NOP, EMIT, SETEMIT
        }
    }
    return 0;
}

bool pica_sw_vs_program(SwShaderUnit &u) {
    uint32_t entry = g_pica.regs[0x2BA] & 0xFFFF;
    if (entry >= kPicaProgramWords)
        return false;
    // The result is not needed: a program cut short by a limit keeps the outputs it had written,
    // and the caller still maps them.
    pica_sw_vs_run(u, entry, kPicaProgramWords, 0);
    return true;
}

void pica_sw_test_set_step_limit(uint32_t steps) { g_step_limit = steps; }

void pica_sw_vs_test_reset() { g_said_step_limit.store(false, std::memory_order_relaxed); }
