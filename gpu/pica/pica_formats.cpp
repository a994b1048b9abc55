// The PICA's float formats, rebuilt bit for bit as IEEE single precision.
#include <bit>

#include "gpu/pica/pica_state.h"

namespace {

// sign | exponent | mantissa with the given widths and bias 2^(ebits-1)-1.
float rebuild(uint32_t v, int mbits, int ebits, uint32_t bias_shift) {
    uint32_t total = static_cast<uint32_t>(mbits + ebits);
    uint32_t sign = (v >> total) & 1;
    uint32_t magnitude = v & ((1u << total) - 1);
    uint32_t e = magnitude >> mbits;
    uint32_t m = magnitude & ((1u << mbits) - 1);
    uint32_t bits = sign << 31;
    // Only an all-zero magnitude becomes a signed zero. A zero exponent with mantissa bits set is
    // rebased as an ordinary number, not as a denormal.
    if (magnitude != 0) {
        // An exponent of all ones maps to 255, so infinities and NaNs stay such. Otherwise 24-bit
        // 0x3F0000 has e = 63, and 63 + 64 = 127 gives 1.0f.
        uint32_t fe = e == (1u << ebits) - 1 ? 255 : e + bias_shift;
        bits |= fe << 23 | m << (23 - mbits);
    }
    return std::bit_cast<float>(bits);
}

} // namespace

float pica_f24_to_f32(uint32_t v) { return rebuild(v, 16, 7, 127 - 63); }
float pica_f20_to_f32(uint32_t v) { return rebuild(v, 12, 7, 127 - 63); }
float pica_f16_to_f32(uint32_t v) { return rebuild(v, 10, 5, 127 - 15); }

// Undoes the packing of pica_imm_attr: w leads the first word, z and y straddle the word borders,
// x ends the last.
void pica_f24x4_unpack(const uint32_t words[3], float out[4]) {
    uint32_t w = words[0] >> 8;
    uint32_t z = (words[0] & 0xFF) << 16 | words[1] >> 16;
    uint32_t y = (words[1] & 0xFFFF) << 8 | words[2] >> 24;
    uint32_t x = words[2] & 0xFFFFFF;
    out[0] = pica_f24_to_f32(x);
    out[1] = pica_f24_to_f32(y);
    out[2] = pica_f24_to_f32(z);
    out[3] = pica_f24_to_f32(w);
}

// 0 marks an address in neither range; 0x18000000 gives 0x1F000000.
uint32_t pica_phys_to_guest(uint32_t phys) {
    if (phys >= 0x18000000u && phys < 0x18600000u)
        return phys + 0x07000000u;
    if (phys >= 0x20000000u && phys < 0x28000000u)
        return phys - 0x0C000000u;
    return 0;
}
