// The software renderer's fragment colour on any registers, tables and
// floats: sampling of the three units, the combiner and lighting, and the
// whole-texture decode of unit 0. Input: nine floats (s, t, the quaternion,
// the view vector), then records of a u16 target and a u32 value: targets
// below 0x300 are registers, the next 6144 the lighting tables' words, any
// other the decode's guest address (else unit 0's).
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_texture.h"
#include "gpu/pica_sw/pica_sw_fragment.h"
#include "kernel/kernel.h"

// Only the register file itself: no walker here.
PicaState g_pica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool reserved = [] {
        if (guest_memory_reserve() != 0)
            return false;
        // Texture bytes at the start of FCRAM and VRAM.
        for (uint32_t i = 0; i < 0x40000; ++i) {
            guest_base[0x14000000u + i] = static_cast<uint8_t>(i * 37 + (i >> 8));
            guest_base[0x1F000000u + i] = static_cast<uint8_t>(i * 11 + 3);
        }
        return true;
    }();
    if (!reserved || size < 36)
        return 0;
    float f[9];
    std::memcpy(f, data, sizeof f);
    std::memset(&g_pica, 0, sizeof g_pica);
    bool decode_at_value = false;
    uint32_t decode_address = 0;
    for (size_t at = 36; at + 6 <= size; at += 6) {
        uint16_t target;
        uint32_t value;
        std::memcpy(&target, data + at, 2);
        std::memcpy(&value, data + at + 2, 4);
        if (target < kPicaRegCount)
            g_pica.regs[target] = value;
        else if (target < kPicaRegCount + kPicaLightingLuts * kPicaLutEntries)
            (&g_pica.lighting_luts[0][0])[target - kPicaRegCount] = value;
        else {
            decode_at_value = true;
            decode_address = value;
        }
    }
    SwTevInputs in{};
    in.texture[0] = pica_sw_sample(0, f[0], f[1]);
    in.texture[1] = pica_sw_sample(1, f[1], f[0]);
    in.texture[2] = pica_sw_sample(2, f[0] + f[1], f[0] - f[1]);
    fragment_light(in.texture, f + 2, f + 6, &in.primary, &in.secondary);
    in.vertex = {{f[2], f[3], f[4], f[5]}};
    SwColor out = pica_sw_tev(in);
    SwIndex index = sw_float_index(f[8] * 256.0f);
    volatile float sink = out.c[0] + lut_lookup(static_cast<uint32_t>(index.i), static_cast<uint32_t>(index.i),
                                                index.frac);
    (void)sink;
    // Sides held below 256 keep a run short; 128 x 128 and up go to the pool.
    uint32_t width = g_pica.regs[0x082] >> 16 & 0xFF, height = g_pica.regs[0x082] & 0xFF;
    if (!decode_at_value)
        decode_address = pica_phys_to_guest((g_pica.regs[0x085] & 0x0FFFFFFFu) * 8);
    static std::vector<PicaTexel> decoded(256 * 256);
    pica_texture_decode(decode_address, g_pica.regs[0x08E], width, height, decoded.data());
    return 0;
}
