// Random triangles through the clipper and the rasteriser: the first 16
// bytes pick the target (size, formats, cull mode, depth buffer present),
// then records of a u16 register and a u32 value, up to a 0xFFFF register,
// then clip-space triangles of 3 x 22 floats, extreme ones included (huge,
// tiny w, NaN, infinity).
#include <cstdint>
#include <cstring>

#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/pica_sw_internal.h"
#include "kernel/kernel.h"

// Only what the two need of the PICA core and the shader.
PicaState g_pica;
PicaDrawTarget g_pica_draw_target;
uint32_t pica_draw_counter() { return 1; }
bool sw_sample_on() { return false; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool reserved = guest_memory_reserve() == 0;
    if (!reserved || size < 16)
        return 0;
    std::memset(&g_pica, 0, sizeof g_pica);
    uint32_t head[4];
    std::memcpy(head, data, sizeof head);
    // Small targets keep each input quick; the size checks are the same.
    uint32_t width = 1 + head[0] % 64, height = 1 + (head[0] >> 8) % 64;
    static const uint32_t kPlaces[4] = {0x1F000000u, 0x14000000u, 0x1F5FFF00u, 0};
    g_pica_draw_target = {head[1] & 3, (head[1] >> 2) & 7, (head[1] >> 5) & 3, kPlaces[head[2] & 1] | 0x1000,
                          kPlaces[(head[2] >> 1) & 3], width, height};
    if (g_pica_draw_target.colour_format > 4)
        g_pica_draw_target.colour_format = 0;
    size_t at = 16;
    for (; at + 6 <= size; at += 6) {
        uint16_t reg;
        uint32_t value;
        std::memcpy(&reg, data + at, 2);
        std::memcpy(&value, data + at + 2, 4);
        if (reg == 0xFFFF) {
            at += 6;
            break;
        }
        if (reg < kPicaRegCount)
            g_pica.regs[reg] = value;
        else if (reg < kPicaRegCount + kPicaFogEntries)
            g_pica.fog_lut[reg - kPicaRegCount] = value;
    }
    g_sw_triangles.count = 0;
    for (int n = 0; at + 3 * sizeof(SwVertex) <= size && n < 64; at += 3 * sizeof(SwVertex), n++) {
        SwVertex v[3];
        std::memcpy(v, data + at, sizeof v);
        pica_sw_clip_triangle(v[0], v[1], v[2]);
    }
    pica_sw_raster_slice(0, 1);
    pica_sw_raster_slice(1, 3);
    return 0;
}
