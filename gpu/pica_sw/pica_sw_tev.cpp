// Texture sampling straight from guest memory and the texture combiner.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_texture.h"
#include "gpu/pica_sw/pica_sw_fragment.h"
#include "kernel/kernel.h"

namespace {

constexpr SwColor kWhite = {{1, 1, 1, 1}};
constexpr SwColor kClear = {{0, 0, 0, 0}};

SwColor unpack(uint32_t v) {
    return {{static_cast<float>(v & 0xFF) / 255.0f, static_cast<float>(v >> 8 & 0xFF) / 255.0f,
             static_cast<float>(v >> 16 & 0xFF) / 255.0f, static_cast<float>(v >> 24) / 255.0f}};
}

// -1 for a border texel.
int64_t wrap(int64_t i, int64_t n, uint32_t mode) {
    switch (mode) {
    case 0:
        return i < 0 ? 0 : i >= n ? n - 1 : i;
    case 1:
        return i < 0 || i >= n ? -1 : i;
    case 3: {
        int64_t j = ((i % (2 * n)) + 2 * n) % (2 * n);
        return j < n ? j : 2 * n - j - 1;
    }
    default:
        return ((i % n) + n) % n;
    }
}

struct Unit {
    uint32_t address, format, width, height, wrap_s, wrap_t;
    bool linear;
    SwColor border;
};

SwColor texel(const Unit &u, int64_t c, int64_t r) {
    int64_t x = wrap(c, u.width, u.wrap_s), y = wrap(r, u.height, u.wrap_t);
    if (x < 0 || y < 0)
        return u.border;
    return unpack(pica_texel_fetch(u.address, u.format, u.width, static_cast<uint32_t>(x),
                                   u.height - 1 - static_cast<uint32_t>(y)));
}

} // namespace

SwIndex sw_float_index(float v) {
    if (std::isnan(v))
        return {0, 0.0f};
    // 2^31 as a float; the largest float below it converts exactly.
    if (v >= 2147483648.0f)
        return {std::numeric_limits<int32_t>::max(), 0.0f};
    if (v < -2147483648.0f)
        return {std::numeric_limits<int32_t>::min(), 0.0f};
    float f = std::floor(v);
    return {static_cast<int32_t>(f), v - f};
}

SwColor pica_sw_sample(int unit, float s, float t) {
    static const uint32_t kBase[3] = {0x080, 0x090, 0x098};
    static const uint32_t kFormat[3] = {0x08E, 0x096, 0x09E};
    if (unit < 0 || unit > 2)
        return kWhite;
    const uint32_t *regs = g_pica.regs;
    uint32_t base = kBase[unit];
    Unit u;
    u.address = pica_phys_to_guest((regs[base + 5] & 0x0FFFFFFFu) * 8);
    u.height = regs[base + 2] & 0x7FF;
    u.width = regs[base + 2] >> 16 & 0x7FF;
    u.format = regs[kFormat[unit]] & 15;
    uint32_t params = regs[base + 3];
    u.linear = params & 2;
    u.wrap_t = params >> 8 & 7;
    u.wrap_s = params >> 12 & 7;
    u.border = unpack(regs[base + 1]);
    if (u.address == 0 || u.width == 0 || u.height == 0 || u.format >= kPicaTexFormatCount)
        return kWhite;
    uint64_t bytes = pica_texture_bytes(u.format, (u.width + 7) & ~7u, (u.height + 7) & ~7u);
    if (guest_range_clamp(u.address, bytes) < bytes)
        return kWhite;
    float fw = static_cast<float>(u.width), fh = static_cast<float>(u.height);
    if (!u.linear) {
        SwIndex c = sw_float_index(s * fw), r = sw_float_index(t * fh);
        return texel(u, c.i, r.i);
    }
    SwIndex c = sw_float_index(s * fw - 0.5f), r = sw_float_index(t * fh - 0.5f);
    float fu = c.frac, fv = r.frac;
    SwColor a = texel(u, c.i, r.i), b = texel(u, int64_t{c.i} + 1, r.i);
    SwColor d = texel(u, c.i, int64_t{r.i} + 1), e = texel(u, int64_t{c.i} + 1, int64_t{r.i} + 1);
    SwColor out;
    for (int k = 0; k < 4; ++k)
        out.c[k] = a.c[k] * (1 - fu) * (1 - fv) + b.c[k] * fu * (1 - fv) + d.c[k] * (1 - fu) * fv + e.c[k] * fu * fv;
    return out;
}

SwColor pica_sw_tev_source(uint32_t source, const SwTevInputs &in, const SwColor &previous, const SwColor &buffer,
                           const SwColor &constant) {
    switch (source) {
    case 0:
        return in.vertex;
    case 1:
        return in.primary;
    case 2:
        return in.secondary;
    case 3:
    case 4:
    case 5:
        return in.texture[source - 3];
    case 13:
        return buffer;
    case 14:
        return constant;
    case 15:
        return previous;
    default:
        return kClear; // the procedural texture (6) included
    }
}

namespace {

void colour_operand(uint32_t op, const SwColor &v, float out[3]) {
    for (int k = 0; k < 3; ++k) {
        switch (op) {
        case 1: out[k] = 1 - v.c[k]; break;
        case 2: out[k] = v.c[3]; break;
        case 3: out[k] = 1 - v.c[3]; break;
        case 4: out[k] = v.c[0]; break;
        case 5: out[k] = 1 - v.c[0]; break;
        case 8: out[k] = v.c[1]; break;
        case 9: out[k] = 1 - v.c[1]; break;
        case 12: out[k] = v.c[2]; break;
        case 13: out[k] = 1 - v.c[2]; break;
        default: out[k] = v.c[k]; break;
        }
    }
}

float alpha_operand(uint32_t op, const SwColor &v) {
    switch (op) {
    case 1: return 1 - v.c[3];
    case 2: return v.c[0];
    case 3: return 1 - v.c[0];
    case 4: return v.c[1];
    case 5: return 1 - v.c[1];
    case 6: return v.c[2];
    case 7: return 1 - v.c[2];
    default: return v.c[3];
    }
}

// Operations shared by colour components and alpha; 6, 7 and 10-15 are
// handled by the caller or fall back to A.
float combine(uint32_t op, float a, float b, float c) {
    switch (op) {
    case 1: return a * b;
    case 2: return a + b;
    case 3: return a + b - 0.5f;
    case 4: return a * c + b * (1 - c);
    case 5: return a - b;
    case 8: return a * b + c;
    case 9: return (a + b) * c;
    default: return a;
    }
}

} // namespace

SwColor pica_sw_tev(const SwTevInputs &in) {
    static const uint32_t kStage[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    const uint32_t *regs = g_pica.regs;
    SwColor buffer = unpack(regs[0x0FD]);
    SwColor read_buffer = kClear;
    SwColor previous = kClear;
    uint32_t buffer_bits = regs[0x0E0];
    for (int k = 0; k < 6; ++k) {
        const uint32_t *st = regs + kStage[k];
        uint32_t csrc[3], asrc[3];
        for (int i = 0; i < 3; ++i) {
            csrc[i] = st[0] >> (4 * i) & 15;
            asrc[i] = st[0] >> (16 + 4 * i) & 15;
        }
        if (k == 0)
            for (int i = 0; i < 2; ++i) {
                if (csrc[i] == 15)
                    csrc[i] = csrc[2];
                if (asrc[i] == 15)
                    asrc[i] = asrc[2];
            }
        SwColor constant = unpack(st[3]);
        float cv[3][3], av[3];
        static const int kAlphaOpShift[3] = {12, 16, 20};
        for (int i = 0; i < 3; ++i) {
            colour_operand(st[1] >> (4 * i) & 15, pica_sw_tev_source(csrc[i], in, previous, read_buffer, constant),
                           cv[i]);
            av[i] = alpha_operand(st[1] >> kAlphaOpShift[i] & 7,
                                  pica_sw_tev_source(asrc[i], in, previous, read_buffer, constant));
        }
        uint32_t cop = st[2] & 15, aop = st[2] >> 16 & 15;
        SwColor result;
        float dot = 4 * ((cv[0][0] - 0.5f) * (cv[1][0] - 0.5f) + (cv[0][1] - 0.5f) * (cv[1][1] - 0.5f) +
                         (cv[0][2] - 0.5f) * (cv[1][2] - 0.5f));
        for (int c = 0; c < 3; ++c)
            result.c[c] = cop == 6 || cop == 7 ? dot : combine(cop, cv[0][c], cv[1][c], cv[2][c]);
        result.c[3] = cop == 7 ? dot : combine(aop == 6 || aop == 7 ? 0 : aop, av[0], av[1], av[2]);
        float cscale = static_cast<float>(1u << (st[4] & 3)), ascale = static_cast<float>(1u << (st[4] >> 16 & 3));
        for (int c = 0; c < 3; ++c)
            result.c[c] = sw_clamp01(result.c[c] * cscale);
        result.c[3] = sw_clamp01(result.c[3] * ascale);
        previous = result;
        read_buffer = buffer;
        if (k < 4) {
            if (buffer_bits >> (8 + k) & 1)
                for (int c = 0; c < 3; ++c)
                    buffer.c[c] = result.c[c];
            if (buffer_bits >> (12 + k) & 1)
                buffer.c[3] = result.c[3];
        }
    }
    return previous;
}
