// The vertex programs the shader-translation benchmarks translate, written
// straight into the PICA state's shader memory and registers.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "gpu/pica/pica_state.h"

// `words` words of arithmetic cycling through `ops`, with an IF, a LOOP and a
// CALL every 40 words, then END; the rest of the memory is NOPs. The operand
// descriptors write xyzw (every other one negating its first source when
// `negate_odd`), and `outputs` output registers are mapped.
inline void bench_vs_program(uint32_t words, std::span<const uint32_t> ops, bool negate_odd, uint32_t outputs) {
    memset(&g_pica, 0, sizeof g_pica);
    uint32_t *w = g_pica.shader_memory;
    for (uint32_t i = 0; i < kPicaProgramWords; i++)
        w[i] = 0x21u << 26; // NOP
    for (uint32_t i = 0; i < words; i++)
        w[i] = (ops[i % ops.size()] << 26) | ((16 + i % 16) << 21) | ((0x20 + i % 96) << 12) | ((i % 16) << 7) |
               (i % 8);
    for (uint32_t i = 10; i + 32 < words; i += 40) {
        w[i] = (0x27u << 26) | ((i + 6) << 10) | 4;         // IFU: then 5, else 4
        w[i + 20] = (0x29u << 26) | ((i + 28) << 10);       // LOOP over 8 words
        w[i + 30] = (0x24u << 26) | ((3000 + i) << 10) | 6; // CALL
    }
    w[words] = 0x22u << 26; // END
    for (uint32_t i = 0; i < kPicaDescriptorWords; i++)
        w[kPicaProgramWords + i] =
            0x0F | (0x1Bu << 5) | (0x1Bu << 14) | (0x1Bu << 23) | (negate_odd ? (i & 1) << 4 : 0);
    g_pica.regs[0x202] = 7u << 28;
    g_pica.regs[0x2BB] = 0x76543210;
    g_pica.regs[0x2BD] = (1u << outputs) - 1;
    g_pica.regs[0x04F] = outputs;
    g_pica.regs[0x050] = 0x03020100;
    g_pica.regs[0x051] = 0x0B0A0908;
    g_pica.regs[0x052] = 0x0D0C1F1F;
    g_pica.shader_generation++;
}
