// Per-fragment lighting: normals from the interpolated quaternion, up to
// eight lights and the lighting lookup tables. Shadows are not applied.
#include <cmath>

#include "gpu/pica/pica_state.h"
#include "gpu/pica_sw/pica_sw_fragment.h"

namespace {

// Computes a fragment's primary and secondary light colours from the PICA registers and lookup
// tables. fragment_light rotates a normal and a tangent by the fragment's quaternion, then forms a
// set of dot products for each enabled light. lut_value picks one of those products as a table's
// input, and the results scale the light's colours. Sums stay unclamped until the last light is
// added. Nothing is kept between calls and g_pica is only read, so slices may run this
// concurrently while the registers and tables stay unchanged.
struct Vec3 {
    float x, y, z;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }
// Unchanged when the length is 0 (or NaN).
Vec3 normalised(Vec3 a) {
    float l = length(a);
    return l > 0 ? a * (1 / l) : a;
}

// Three 8-bit components spaced ten bits apart, red highest; the bits between them are ignored.
Vec3 colour(uint32_t v) {
    return {static_cast<float>(v >> 20 & 0xFF) / 255.0f, static_cast<float>(v >> 10 & 0xFF) / 255.0f,
            static_cast<float>(v & 0xFF) / 255.0f};
}

// Moves bit 12 into the sign bit, which also discards higher bits, so callers need not mask.
// 0x07FF gives 1 and 0x1801 gives -1.
float signed13(uint32_t v) {
    int32_t s = static_cast<int32_t>(v << 19) >> 19;
    return static_cast<float>(s) / 2047.0f;
}

// These values also number the tables in lighting_luts. The spotlight and distance tables take
// eight entries each, one per light, added to kSpot or kDist.
enum Lut : uint32_t { kD0 = 0, kD1 = 1, kFR = 3, kRB = 4, kRG = 5, kRR = 6, kSpot = 8, kDist = 16 };

// Availability by the LUT set, one bit per LUT number above.
uint32_t available(uint32_t set) {
    constexpr uint32_t D0 = 1u << kD0, D1 = 1u << kD1, FR = 1u << kFR, RB = 1u << kRB, RG = 1u << kRG,
                       RR = 1u << kRR;
    static const uint32_t kSets[9] = {D0 | RR,      FR | RR,           D0 | D1 | RR,      D0 | D1 | FR,
                                      D0 | D1 | RB | RG | RR,      D0 | FR | RB | RG | RR,
                                      D0 | D1 | FR | RR, D0 | D1 | FR | RR, D0 | D1 | FR | RB | RG | RR};
    return set < 9 ? kSets[set] : 0;
}

// Field positions in 0x1D0-0x1D2 of each table; spotlight tables share one.
uint32_t field_shift(uint32_t lut) {
    switch (lut) {
    case kD0: return 0;
    case kD1: return 4;
    case kFR: return 12;
    case kRB: return 16;
    case kRG: return 20;
    case kRR: return 24;
    default: return 8; // spotlight
    }
}

// The mask isolates one field of a shifted register. Codes 4 and 5 give 0, which makes the table's
// whole result 0.
float lut_scale(uint32_t field) {
    static const float kScales[8] = {1, 2, 4, 8, 0, 0, 0.25f, 0.5f};
    return kScales[field & 7];
}

// floor(s) limited to lo..hi, and s minus that; NaN and infinities give a
// fraction of 0.
float limited_index(float s, int32_t lo, int32_t hi, int32_t *out) {
    SwIndex f = sw_float_index(s);
    int32_t i = f.i < lo ? lo : f.i > hi ? hi : f.i;
    *out = i;
    if (!std::isfinite(s))
        return 0.0f;
    // A clamped index leaves the excess in the fraction: s = 256 with hi = 255 returns 1, which
    // lands on the far end of the last entry's slope.
    return i == f.i ? f.frac : s - static_cast<float>(i);
}

struct Inputs {
    float value[8];
};

// A selected table's value for one light.
float lut_value(uint32_t lut, uint32_t field_lut, const Inputs &in, bool two_sided) {
    const uint32_t *regs = g_pica.regs;
    uint32_t shift = field_shift(field_lut);
    // Selectors 6 and 7 are possible here and read the inputs that fragment_light leaves at 0.
    float x = in.value[regs[0x1D1] >> shift & 7];
    uint32_t index;
    float fraction;
    int32_t i;
    if (regs[0x1D0] >> (shift + 1) & 1) {
        // Signed inputs store their negative half in entries 128 to 255: x = -0.5 gives -64, index
        // 192, while x = 0.5 gives index 64.
        fraction = limited_index(x * 128.0f, -128, 127, &i);
        index = static_cast<uint32_t>(i) & 0xFF; // two's complement byte
    } else {
        x = two_sided ? std::fabs(x) : (x > 0 ? x : 0.0f);
        fraction = limited_index(x * 256.0f, 0, 255, &i);
        index = static_cast<uint32_t>(i);
    }
    return lut_lookup(lut, index, fraction) * lut_scale(regs[0x1D2] >> shift);
}

} // namespace

bool fragment_lighting_on() { return (g_pica.regs[0x08F] & 1) && !(g_pica.regs[0x1C6] & 1); }

float lut_lookup(uint32_t lut, uint32_t index, float fraction) {
    // Each entry holds a 12-bit value and the step to its successor as sign and magnitude, so
    // entry 255 needs no neighbour. 0x400800 is about 0.5 with a step of about 0.5, and a fraction
    // of 0.5 gives about 0.75.
    uint32_t entry = g_pica.lighting_luts[lut % kPicaLightingLuts][index & 0xFF];
    float diff = static_cast<float>(entry >> 12 & 0x7FF);
    if (entry >> 23 & 1)
        diff = -diff;
    return static_cast<float>(entry & 0xFFF) / 4095.0f + fraction * diff / 2047.0f;
}

void fragment_light(const SwColor texture[3], const float quat[4], const float view[3], SwColor *primary,
                    SwColor *secondary) {
    const uint32_t *regs = g_pica.regs;
    uint32_t cfg0 = regs[0x1C3], cfg1 = regs[0x1C4];

    Vec3 qv = {quat[0], quat[1], quat[2]};
    float qw = quat[3];
    float ql = std::sqrt(dot(qv, qv) + qw * qw);
    // Interpolation shortens the quaternion, and rotate needs unit length. A zero one stays zero,
    // and rotate then returns its argument unchanged.
    if (ql > 0) {
        qv = qv * (1 / ql);
        qw /= ql;
    }

    Vec3 n = {0, 0, 1}, t = {1, 0, 0};
    uint32_t bump_mode = cfg0 >> 28 & 3, bump_unit = cfg0 >> 22 & 3;
    if (bump_mode != 0 && bump_unit < 3) {
        const SwColor &c = texture[bump_unit];
        Vec3 p = {2 * c.c[0] - 1, 2 * c.c[1] - 1, 2 * c.c[2] - 1};
        if (bump_mode == 1) {
            if (cfg0 >> 30 & 1)
                n = p;
            else
                n = {p.x, p.y, std::sqrt(std::fmax(0.0f, 1 - p.x * p.x - p.y * p.y))};
        } else {
            t = p;
        }
    }
    // Quaternion rotation without a matrix: a quarter turn about z takes (1, 0, 0) to (0, 1, 0).
    auto rotate = [&](Vec3 v) { return v + cross(qv, cross(qv, v) + v * qw) * 2; };
    Vec3 N = rotate(n), T = rotate(t);
    Vec3 V = {view[0], view[1], view[2]};
    Vec3 Vn = normalised(V);

    uint32_t on = available(cfg0 >> 4 & 15);
    // A table takes part only if the set offers it and its bit in cfg1 is clear; a set bit
    // switches it off.
    auto lut_on = [&](uint32_t lut, uint32_t off_bit) { return (on >> lut & 1) && !(cfg1 >> off_bit & 1); };
    bool d0_on = lut_on(kD0, 16), d1_on = lut_on(kD1, 17), fr_on = lut_on(kFR, 19);
    bool rr_on = lut_on(kRR, 20), rg_on = lut_on(kRG, 21), rb_on = lut_on(kRB, 22);

    Vec3 diffuse = {0, 0, 0}, specular = {0, 0, 0};
    float primary_alpha = 1, secondary_alpha = 1;
    uint32_t count = (regs[0x1C2] & 7) + 1;
    for (uint32_t slot = 0; slot < count; ++slot) {
        // Slots map to lights through 4-bit fields: with 0x31 in the low byte, slot 0 is light 1
        // and slot 1 is light 3.
        uint32_t light = regs[0x1D9] >> (4 * slot) & 7;
        const uint32_t *lr = regs + 0x140 + 16 * light;
        uint32_t config = lr[9];
        bool two_sided = config & 2;
        Vec3 pos = {pica_f16_to_f32(lr[4] & 0xFFFF), pica_f16_to_f32(lr[4] >> 16), pica_f16_to_f32(lr[5] & 0xFFFF)};
        // Bit 0 makes the position a direction. Otherwise adding the view vector gives the vector
        // to the light.
        Vec3 L = (config & 1) ? pos : pos + V;
        Vec3 Ln = normalised(L);
        Vec3 H = Ln + Vn;
        Vec3 Hn = normalised(H);
        Vec3 spot = {signed13(lr[6]), signed13(lr[6] >> 16), signed13(lr[7])};

        Inputs in{};
        in.value[0] = dot(N, Hn);
        in.value[1] = dot(Vn, Hn);
        in.value[2] = dot(N, Vn);
        in.value[3] = dot(Ln, N);
        in.value[4] = dot(Ln, spot);
        // H without its part along N, compared with the tangent. A zero vector passes through
        // normalised and gives 0.
        in.value[5] = dot(normalised(H - N * dot(N, H)), T);

        float A = 1;
        if (!(cfg1 >> (24 + light) & 1)) {
            float d = pica_f20_to_f32(lr[10]) + pica_f20_to_f32(lr[11]) * length(pos + V);
            d = sw_clamp01(d);
            int32_t i;
            float fraction = limited_index(d * 256.0f, 0, 255, &i);
            A = lut_lookup(kDist + light, static_cast<uint32_t>(i), fraction);
        }
        if (!(cfg1 >> (8 + light) & 1))
            A *= lut_value(kSpot + light, kSpot, in, two_sided);

        float D0 = d0_on ? lut_value(kD0, kD0, in, two_sided) : 1;
        float D1 = d1_on ? lut_value(kD1, kD1, in, two_sided) : 1;
        float R = rr_on ? lut_value(kRR, kRR, in, two_sided) : 1;
        // Green and blue fall back to the red result, not to 1, so a lone red table scales all
        // three.
        float G = rg_on ? lut_value(kRG, kRG, in, two_sided) : R;
        float B = rb_on ? lut_value(kRB, kRB, in, two_sided) : R;
        if (fr_on) {
            float fr = lut_value(kFR, kFR, in, two_sided);
            if (cfg0 >> 2 & 1)
                primary_alpha = fr;
            if (cfg0 >> 3 & 1)
                secondary_alpha = fr;
        }
        float NL = dot(Ln, N);
        NL = two_sided ? std::fabs(NL) : (NL > 0 ? NL : 0.0f);

        Vec3 s0 = colour(lr[0]) * D0;
        Vec3 c1 = colour(lr[1]);
        Vec3 s1 = Vec3{c1.x * R, c1.y * G, c1.z * B} * D1;
        if (config & 12) {
            float h2 = dot(H, H);
            // H is deliberately the unnormalised sum. With light, view and normal aligned, h2 is 4
            // and the factor 0.25; opposite light and view make h2 zero, which must not be divided
            // by.
            float g = h2 == 0 ? 0.0f : std::fmin(NL / h2, 1.0f);
            if (config & 4)
                s0 = s0 * g;
            if (config & 8)
                s1 = s1 * g;
        }
        // NL is exactly 0 for a one-sided light behind the surface, so this bit removes highlights
        // there.
        float k = ((cfg0 >> 27 & 1) && NL == 0) ? 0.0f : A;
        specular = specular + (s0 + s1) * k;
        // The second colour is not scaled by NL and so reaches surfaces facing away, though A
        // still dims it.
        diffuse = diffuse + (colour(lr[2]) * NL + colour(lr[3])) * A;
    }
    // The global colour is added once, outside the loop, so no light's attenuation touches it.
    Vec3 p = colour(regs[0x1C0]) + diffuse;
    *primary = {{sw_clamp01(p.x), sw_clamp01(p.y), sw_clamp01(p.z), sw_clamp01(primary_alpha)}};
    *secondary = {{sw_clamp01(specular.x), sw_clamp01(specular.y), sw_clamp01(specular.z), sw_clamp01(secondary_alpha)}};
}
