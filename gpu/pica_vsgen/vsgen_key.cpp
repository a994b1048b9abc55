// The shader key: a hash of everything the generated text depends on.
#include "gpu/pica/pica_attributes.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_internal.h"
#include "gpu/pica_vsgen/vsgen_testing.h"

namespace {

constexpr uint64_t kPrime = 0x100000001B3ull;

// Used only by the drawing thread.
struct VsgenKeyMemo {
    uint64_t memory_hash;
    int64_t generation; // -1: never computed
};
VsgenKeyMemo g_key{0, -1};

// Covers the whole shader memory, so a changed operand descriptor alters the key just as a changed
// instruction does.
uint64_t memory_hash() {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t w : g_pica.shader_memory) {
        h = (h ^ w) * kPrime;
        h ^= h >> 31;
    }
    return h;
}

} // namespace

uint64_t vsgen_shader_key() {
    // Hashing the memory is the costly part, so it is repeated only when the generation differs
    // from the remembered one.
    if (g_key.generation != static_cast<int64_t>(g_pica.shader_generation)) {
        g_key.memory_hash = memory_hash();
        g_key.generation = g_pica.shader_generation;
    }
    const uint32_t *regs = g_pica.regs;
    uint64_t o = ((regs[0x2BA] & 0xFFFF) ^ g_key.memory_hash) * kPrime;
    // Each register the text depends on must be listed here, or two different shaders would share
    // a key. The fourth value packs two fields: 5 inputs and 3 outputs give 4 | 0x300 = 0x304.
    const uint32_t values[] = {
        regs[0x2BB],
        regs[0x2BC],
        regs[0x2BD],
        static_cast<uint32_t>(pica_vs_input_count() - 1) | ((regs[0x04F] & 7) << 8),
        regs[0x050], regs[0x051], regs[0x052], regs[0x053], regs[0x054], regs[0x055], regs[0x056],
    };
    for (uint32_t v : values)
        o = (v ^ o ^ (o >> 31)) * kPrime;
    return o ^ (o >> 31);
}

void vsgen_key_test_reset() { g_key = VsgenKeyMemo{0, -1}; }
