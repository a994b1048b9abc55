// Per-fragment lighting: analytic scenes against a float reference in
// Python, and the model's corner cases as rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw_fragment.h"

namespace {

// Exact values only: sign, exponent with its bias, the mantissa's top bits.
uint32_t to_pica_float(float v, int mbits, int ebits) {
    // Zero has no leading one to normalise, so the formula below cannot encode it; all bits clear
    // stand for it.
    if (v == 0)
        return 0;
    int e;
    float m = std::frexp(std::fabs(v), &e); // v = m 2^e, m in [0.5, 1)
    uint32_t bias = (1u << (ebits - 1)) - 1;
    // The leading one is dropped: 0.75 is 0.75 x 2^0, so the mantissa is 0.5 x 1024 = 512, the
    // exponent field is 0 - 1 + 15 = 14 and f16 gives 0x3A00. Surplus mantissa bits are cut off
    // and the exponent is not range-checked, so callers pass values that fit.
    uint32_t mant = static_cast<uint32_t>((m * 2 - 1) * static_cast<float>(1u << mbits));
    return (v < 0 ? 1u : 0u) << (mbits + ebits) | (static_cast<uint32_t>(e - 1) + bias) << mbits | mant;
}
uint32_t f16(float v) { return to_pica_float(v, 10, 5); }
uint32_t f20(float v) { return to_pica_float(v, 12, 7); }
// Ten bits per component, unmasked: a value above 1023 would spill into its neighbour. The tests
// treat 255 as full intensity.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 20 | g << 10 | b; }

uint32_t *light_regs(int n) { return g_pica.regs + 0x140 + 16 * n; }

void set_position(int n, float x, float y, float z) {
    // x and y share one register, x in the low half, and z sits alone in the next.
    light_regs(n)[4] = f16(x) | f16(y) << 16;
    light_regs(n)[5] = f16(z);
}

// Every table the ramp of the reference: entry i is min(16 i, 4095), +8.
void ramp_tables() {
    for (auto &table : g_pica.lighting_luts)
        for (uint32_t i = 0; i < 256; ++i)
            table[i] = std::min(16 * i, 4095u) | 8u << 12;
}

struct PicaSwLighting : testing::Test {
    void SetUp() override { pica_test_reset(); }
    void TearDown() override { pica_test_reset(); }
    SwColor tex[3] = {};
    SwColor primary{}, secondary{};
    // Runs the model on the current registers and leaves both results in the fixture, where the
    // next call overwrites them. The tex array keeps its contents between calls within a test.
    void light(const float q[4], const float v[3]) { fragment_light(tex, q, v, &primary, &secondary); }
};

// reference() passes everything but the name to the script by position, in this order, so a new
// field has to be added there and in the script too.
struct Scene {
    const char *name;
    float pos[3];
    int directional, two_sided, geo0, geo1, clamp;
    float q[4], view[3];
    int dist_on;
    float bias, scale;
};

std::string reference(const Scene &s) {
    std::ostringstream cmd;
    // Nine significant digits carry a float through text without loss, so the script starts from
    // the same inputs.
    cmd.precision(9);
    cmd << "python3 " << KORDYN_SOURCE_DIR << "/tests/support/light_reference.py";
    for (float f : s.pos)
        cmd << ' ' << f;
    cmd << ' ' << s.directional << ' ' << s.two_sided << ' ' << s.geo0 << ' ' << s.geo1 << ' ' << s.clamp;
    for (float f : s.q)
        cmd << ' ' << f;
    for (float f : s.view)
        cmd << ' ' << f;
    cmd << ' ' << s.dist_on << ' ' << s.bias << ' ' << s.scale;
    std::string out;
    FILE *p = popen(cmd.str().c_str(), "r");
    // An empty result is the failure signal: the first read of a wanted number fails and the test
    // stops with "no reference".
    if (!p)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

TEST_F(PicaSwLighting, ScenesAgainstTheFloatReference) {
    // The sine of 60 degrees. With w = 0.5 the quaternion turns the normal by 120 degrees about x,
    // which puts N.z, and so L.N for a light along +z, at -0.5.
    const float s60 = 0.8660254f;
    const Scene scenes[] = {
        {"head-on", {0, 0, 1}, 1, 0, 0, 0, 0, {0, 0, 0, 1}, {0, 0, 1}, 0, 0, 0},
        {"tilted normal", {0, 0.5f, 1}, 1, 0, 0, 0, 0, {0.25881905f, 0, 0, 0.96592583f}, {0.25f, 0.5f, 1}, 0, 0, 0},
        {"two-sided at L.N = -0.5", {0, 0, 1}, 1, 1, 0, 0, 0, {s60, 0, 0, 0.5f}, {0, 0.5f, 1}, 0, 0, 0},
        {"one-sided at L.N = -0.5", {0, 0, 1}, 1, 0, 0, 0, 0, {s60, 0, 0, 0.5f}, {0, 0.5f, 1}, 0, 0, 0},
        {"one-sided, clamped highlights", {0, 0, 1}, 1, 0, 0, 0, 1, {s60, 0, 0, 0.5f}, {0, 0.5f, 1}, 0, 0, 0},
        {"positional, attenuated, geometric", {0.5f, 0.5f, 1}, 0, 0, 1, 1, 1, {0, 0.38268343f, 0, 0.92387953f},
         {0.25f, -0.5f, 1}, 1, 0.25f, 0.5f},
        {"unnormalised quaternion", {-1, 0.5f, 0.75f}, 1, 1, 1, 0, 0, {0, 0, 1, 1}, {0.5f, 0.25f, 2}, 0, 0, 0},
    };
    for (const Scene &s : scenes) {
        // Each scene starts from reset registers, since only part of them is written below.
        pica_test_reset();
        ramp_tables();
        uint32_t *lr = light_regs(0);
        lr[0] = rgb(255, 128, 0);
        lr[1] = rgb(0, 64, 255);
        lr[2] = rgb(200, 100, 50);
        lr[3] = rgb(10, 20, 30);
        set_position(0, s.pos[0], s.pos[1], s.pos[2]);
        // One flag per bit: directional, two-sided, then the two geometric factors.
        lr[9] = uint32_t(s.directional) | uint32_t(s.two_sided) << 1 | uint32_t(s.geo0) << 2 | uint32_t(s.geo1) << 3;
        lr[10] = f20(s.bias);
        lr[11] = f20(s.scale);
        g_pica.regs[0x1C0] = rgb(5, 5, 5);
        g_pica.regs[0x1C3] = 8u << 4 | 1u << 2 | 1u << 3 | uint32_t(s.clamp) << 27;
        // The bits in this register switch things off, hence the inverted dist_on: bit 8 disables
        // light 0's spotlight and bit 24 its distance attenuation.
        g_pica.regs[0x1C4] = 1u << 8 | (s.dist_on ? 0u : 1u << 24);
        g_pica.regs[0x1D0] = 1u << 25;
        // Input selectors sit four bits apart, with D0 lowest. The topmost one takes input 3, L.N,
        // and bit 25 of 0x1D0 puts the same table in sign mode, so a negative L.N keeps its own
        // entries.
        g_pica.regs[0x1D1] = 0u << 0 | 2u << 4 | 1u << 12 | 2u << 16 | 5u << 20 | 3u << 24;
        g_pica.regs[0x1D2] = 7u << 4 | 1u << 16;
        light(s.q, s.view);
        std::istringstream ref(reference(s));
        // The script prints primary red, green, blue, alpha and then the same four for secondary.
        float want[8];
        for (float &w : want)
            ASSERT_TRUE(ref >> w) << s.name << ": no reference";
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(primary.c[i], want[i], 1e-5) << s.name << " primary " << i;
            EXPECT_NEAR(secondary.c[i], want[4 + i], 1e-5) << s.name << " secondary " << i;
        }
    }
}

const float kIdentity[4] = {0, 0, 0, 1};
const float kFront[3] = {0, 0, 1};

// One directional light along +z with white specular 0, LUTs as the rows set.
void plain_light(int n) {
    uint32_t *lr = light_regs(n);
    lr[0] = rgb(255, 255, 255);
    set_position(n, 0, 0, 1);
    lr[9] = 1;
    // One disable bit per light in each of the two bytes. The whole register is assigned, so extra
    // bits have to be ORed in after this call, as the tests do.
    g_pica.regs[0x1C4] = 0xFF00u | 0xFF000000u; // spotlight and attenuation off
}

TEST_F(PicaSwLighting, LookupIndexes) {
    // The input is scaled by 128 in sign mode and by 256 in abs mode. An input of 1 would land one
    // past the last entry, so it reads entry 127 or 255 with fraction 1 and adds the whole step;
    // -1 becomes byte 0x80 with fraction 0. Bit 23 makes the step negative. One-sided, L.N = -1
    // counts as 0 and reads entry 0.
    struct Row {
        const char *name;
        float z;        // light direction's z; N is +z
        bool sign_mode; // D0 on L.N
        uint32_t entry; // the index byte that must be read
        uint32_t word;
        float want;
    } rows[] = {
        {"sign mode, -1", -1, true, 0x80, 1000 | 5u << 12, 1000 / 4095.0f},
        {"abs mode, 1", 1, false, 255, 2000 | 100u << 12, 2000 / 4095.0f + 100 / 2047.0f},
        {"sign mode, 1", 1, true, 127, 3000 | 1u << 23 | 10u << 12, 3000 / 4095.0f - 10 / 2047.0f},
        {"abs mode, one-sided, -1", -1, false, 0, 400 | 7u << 12, 400 / 4095.0f},
    };
    for (const Row &r : rows) {
        pica_test_reset();
        plain_light(0);
        set_position(0, 0, 0, r.z);
        // Only this entry receives the row's word, so an index off by one misses the expected
        // value.
        g_pica.lighting_luts[0][r.entry] = r.word;
        g_pica.regs[0x1C3] = 0u << 4; // D0 and RR
        // Bit 20 takes RR out, which leaves its factor at 1, so secondary red is the D0 lookup
        // alone.
        g_pica.regs[0x1C4] |= 1u << 20;
        g_pica.regs[0x1D0] = r.sign_mode ? 1u << 1 : 0;
        g_pica.regs[0x1D1] = 3; // L.N
        light(kIdentity, kFront);
        EXPECT_NEAR(secondary.c[0], r.want, 1e-6) << r.name;
    }
}

TEST_F(PicaSwLighting, ModelRows) {
    // No LUT available: D0 = D1 = 1, reflection 1; attenuation still counts.
    plain_light(0);
    light_regs(0)[1] = rgb(0, 64, 255);
    light_regs(0)[2] = rgb(255, 255, 255);
    g_pica.regs[0x1C3] = 9u << 4;
    // Assigned rather than ORed: this drops the high byte that plain_light set and so turns
    // attenuation on.
    g_pica.regs[0x1C4] = 0xFF00u; // attenuation on
    light_regs(0)[10] = f20(2); // bias 2 clamps to 1: entry 255 with fraction 1
    // Table 16 is light 0's attenuation. Secondary adds both specular colours before attenuating,
    // so green is (1 + 64/255) x 0.757 = 0.947, still below the clamp at 1.
    g_pica.lighting_luts[16][255] = 3000 | 50u << 12;
    float att = 3000 / 4095.0f + 50 / 2047.0f;
    light(kIdentity, kFront);
    EXPECT_NEAR(secondary.c[0], att, 1e-6);
    EXPECT_NEAR(secondary.c[1], (1 + 64 / 255.0f) * att, 1e-6);
    EXPECT_NEAR(primary.c[0], att, 1e-6);

    // RR off, RG on, RB off: blue falls back to the RR value, 1.
    pica_test_reset();
    plain_light(0);
    light_regs(0)[0] = 0;
    light_regs(0)[1] = rgb(0, 64, 255);
    for (auto &e : g_pica.lighting_luts[5])
        e = 2048;
    g_pica.regs[0x1C3] = 4u << 4;
    // Bits 16 and 17 take out D0 and D1, bits 20 and 22 RR and RB. Bit 21 stays clear, so only
    // green goes through table 5.
    g_pica.regs[0x1C4] |= 1u << 16 | 1u << 17 | 1u << 20 | 1u << 22;
    light(kIdentity, kFront);
    EXPECT_NEAR(secondary.c[1], 64 / 255.0f * 2048 / 4095.0f, 1e-6);
    EXPECT_NEAR(secondary.c[2], 1.0f, 1e-6);

    // Scale fields 4 and 5 zero the table.
    for (uint32_t scale : {4u, 5u}) {
        pica_test_reset();
        plain_light(0);
        // A full table would give 1, so an exact 0 can only come from the scale.
        for (auto &e : g_pica.lighting_luts[0])
            e = 4095;
        g_pica.regs[0x1C3] = 0;
        g_pica.regs[0x1C4] |= 1u << 20;
        g_pica.regs[0x1D2] = scale;
        light(kIdentity, kFront);
        EXPECT_EQ(secondary.c[0], 0.0f) << scale;
    }

    // Four slots naming light 2 add it four times.
    pica_test_reset();
    light_regs(2)[2] = rgb(50, 0, 0);
    set_position(2, 0, 0, 1);
    light_regs(2)[9] = 1;
    g_pica.regs[0x1C4] = 0xFF00u | 0xFF000000u;
    g_pica.regs[0x1C3] = 9u << 4;
    // The register holds the light count minus one, and 0x1D9 holds one light number per four
    // bits. Each of the four slots adds 50/255.
    g_pica.regs[0x1C2] = 3;
    g_pica.regs[0x1D9] = 0x2222;
    light(kIdentity, kFront);
    EXPECT_NEAR(primary.c[0], 200 / 255.0f, 1e-6);

    // Fresnel: the last light's value stays in both alphas.
    pica_test_reset();
    ramp_tables();
    plain_light(0);
    plain_light(1);
    set_position(1, 1, 0, 0);
    g_pica.regs[0x1C2] = 1;
    // Slot 0 is light 0 and slot 1 is light 1, so light 1, along +x, is the last. Its V.H is
    // sqrt(0.5), which reads entry 181 with fraction 0.02; light 0 would have given V.H = 1.
    g_pica.regs[0x1D9] = 0x10;
    g_pica.regs[0x1C3] = 1u << 4 | 1u << 2 | 1u << 3;
    g_pica.regs[0x1D1] = 1u << 12; // FR on V.H
    light(kIdentity, kFront);
    float s = std::sqrt(0.5f) * 256;
    float want = 16 * std::floor(s) / 4095.0f + (s - std::floor(s)) * 8 / 2047.0f;
    EXPECT_NEAR(primary.c[3], want, 1e-5);
    EXPECT_NEAR(secondary.c[3], want, 1e-5);
}

// The ramp's value at a non-negative input in abs mode, or any input in sign
// mode, from the index rules: floor of x 256 (or x 128 as a byte) and the rest.
float ramp_at(float x, bool sign_mode) {
    float s = x * (sign_mode ? 128.0f : 256.0f);
    float i = std::floor(s);
    // The cast goes through a signed integer because converting a negative float straight to
    // unsigned is undefined. Unlike the model, nothing here clamps x = 1, so callers stay below
    // it.
    uint32_t entry = static_cast<uint32_t>(static_cast<int32_t>(i)) & 0xFF;
    return static_cast<float>(std::min(16 * entry, 4095u)) / 4095.0f + (s - i) * 8 / 2047.0f;
}

TEST_F(PicaSwLighting, InputSelectorsSpotlightAndSlots) {
    // N = +z, L = (0, 0.6, 0.8), V = (0.48, 0.64, 0.6) given unnormalised,
    // spot direction (0, 1023, 1023) / 2047; H = (0.48, 1.24, 1.4).
    const float view[3] = {4.8f, 6.4f, 6.0f};
    const float h = std::sqrt(3.728f), p = 1023 / 2047.0f;
    // In selector order: N.H, V.H, N.V, L.N, L.P and the cosine between the tangent x and H
    // projected onto the surface, whose length is sqrt(0.48^2 + 1.24^2) = sqrt(1.768). Selectors 6
    // and 7 read as 0.
    const float inputs[8] = {1.4f / h,     1.864f / h, 0.6f, 0.8f, 1.4f * p, 0.48f / std::sqrt(1.768f), 0, 0};
    auto set_up = [](int n) {
        pica_test_reset();
        ramp_tables();
        uint32_t *lr = light_regs(n);
        lr[0] = rgb(255, 255, 255);
        // Length 5 on purpose of the expected values: the model has to normalise it to (0, 0.6,
        // 0.8).
        set_position(n, 0, 3, 4);
        lr[6] = 1023u << 16;
        lr[7] = 1023;
        lr[9] = 1;
        g_pica.regs[0x1D9] = static_cast<uint32_t>(n);
        g_pica.regs[0x1C3] = 0u << 4;                // D0 and RR
        g_pica.regs[0x1C4] = 0xFF00u | 0xFF000000u | 1u << 20; // no spotlight, attenuation or RR
    };
    for (uint32_t selector = 0; selector < 8; ++selector) {
        set_up(0);
        g_pica.regs[0x1D1] = selector; // D0
        light(kIdentity, view);
        EXPECT_NEAR(secondary.c[0], ramp_at(inputs[selector], false), 1e-5) << "D0 on input " << selector;
    }

    // Spotlight of light 3 on L.P through its own table, in sign mode with
    // scale 0.5, on both signs: -0.7 is byte 0xA6 with fraction 0.44.
    for (float sign : {1.0f, -1.0f}) {
        set_up(3);
        if (sign < 0) {
            // The components are 13-bit two's complement, so 0x2000 - 1023 is -1023 and L.P
            // changes sign.
            light_regs(3)[6] = (0x2000u - 1023u) << 16;
            light_regs(3)[7] = 0x2000u - 1023u;
        }
        light_regs(3)[2] = rgb(255, 255, 255);
        for (auto &e : g_pica.lighting_luts[8])
            e = 4095; // light 0's table must not be read
        // Clearing bit 11 enables the spotlight of light 3 alone. D0 and RR are off, so secondary
        // red is the spotlight factor, and primary red is that factor times L.N = 0.8.
        g_pica.regs[0x1C4] = (0xFF00u & ~(1u << 11)) | 0xFF000000u | 1u << 16 | 1u << 20;
        g_pica.regs[0x1D0] = 1u << 9;
        g_pica.regs[0x1D1] = 4u << 8;
        g_pica.regs[0x1D2] = 7u << 8;
        light(kIdentity, view);
        float spot = ramp_at(sign * inputs[4], true) * 0.5f;
        EXPECT_NEAR(secondary.c[0], spot, 1e-5) << "sign " << sign;
        EXPECT_NEAR(primary.c[0], 0.8f * spot, 1e-5) << "sign " << sign;
    }

    // Eight slots, seven, and slot numbers whose bit 3 is not part of the light.
    const struct {
        uint32_t count_minus_one, permutation, red;
    } slots[] = {{7, 0x76543210, 4 * 36}, {6, 0x76543210, 4 * 28}, {7, 0x88888888, 4 * 8}, {0, 0x7, 4 * 8}};
    for (const auto &row : slots) {
        pica_test_reset();
        for (int n = 0; n < 8; ++n) {
            light_regs(n)[2] = rgb(4 * static_cast<uint32_t>(n + 1), 0, 0);
            set_position(n, 0, 0, 1);
            light_regs(n)[9] = 1;
        }
        g_pica.regs[0x1C4] = 0xFF00u | 0xFF000000u;
        g_pica.regs[0x1C3] = 9u << 4;
        g_pica.regs[0x1C2] = row.count_minus_one;
        g_pica.regs[0x1D9] = row.permutation;
        light(kIdentity, kFront);
        EXPECT_NEAR(primary.c[0], static_cast<float>(row.red) / 255.0f, 1e-6) << std::hex << row.permutation;
    }
}

TEST_F(PicaSwLighting, BumpModes) {
    // A texture component c stands for 2c - 1, so 0.5 is 0 and 1 is 1. Renormalising ignores the
    // stored z and derives it from x and y: the second row stores z = 0 and still gets a normal of
    // (0, 0, 1).
    struct Row {
        const char *name;
        uint32_t mode, renorm_off;
        SwColor texture;
        float light[3];
        float diffuse;
    } rows[] = {
        {"normal, renormalised: z = sqrt(max(0, -1))", 1, 0, {{1, 1, 0.5f, 1}}, {0, 0, 1}, 0},
        {"normal, renormalised: z from x and y", 1, 0, {{0.5f, 0.5f, 0, 1}}, {0, 0, 1}, 1},
        {"normal as it is", 1, 1, {{1, 0.5f, 1, 1}}, {0, 0, 1}, 1},
        {"normal as it is, x", 1, 1, {{1, 0.5f, 1, 1}}, {1, 0, 0}, 1},
        {"renormalised, x", 1, 0, {{1, 0.5f, 1, 1}}, {1, 0, 0}, 1},
        {"tangent mode keeps the normal", 2, 0, {{1, 1, 1, 1}}, {0, 0, 1}, 1},
    };
    for (const Row &r : rows) {
        pica_test_reset();
        plain_light(0);
        light_regs(0)[0] = 0;
        light_regs(0)[2] = rgb(255, 255, 255);
        set_position(0, r.light[0], r.light[1], r.light[2]);
        // The field at bit 22 picks the bump texture, here tex[1]; the mode sits at bit 28, and
        // bit 30 turns the renormalising off.
        g_pica.regs[0x1C3] = 9u << 4 | 1u << 22 | r.mode << 28 | r.renorm_off << 30;
        tex[1] = r.texture;
        light(kIdentity, kFront);
        EXPECT_NEAR(primary.c[0], r.diffuse, 1e-6) << r.name;
    }
}

TEST_F(PicaSwLighting, DegenerateInputsGiveDefinedColours) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct Row {
        const char *name;
        float q[4], v[3];
    } rows[] = {
        {"zero quaternion", {0, 0, 0, 0}, {0, 0, 1}},
        {"zero view", {0, 0, 0, 1}, {0, 0, 0}},
        {"NaN quaternion", {nan, 0, 0, 1}, {0, 0, 1}},
        {"NaN view", {0, 0, 0, 1}, {nan, nan, nan}},
        {"infinite view", {0, 0, 0, 1}, {inf, 0, -inf}},
        {"huge", {1e30f, 1e30f, 0, 1}, {1e30f, -1e30f, 1e30f}},
    };
    for (const Row &r : rows) {
        pica_test_reset();
        ramp_tables();
        plain_light(0);
        light_regs(0)[2] = rgb(255, 128, 0);
        light_regs(0)[9] = 2; // positional, two-sided
        // Zero leaves all the tables switched on, and the selector word below names inputs 0 to 5
        // between them, so a bad number gets a chance to enter through each input.
        g_pica.regs[0x1C4] = 0;   // spotlight and attenuation on
        g_pica.regs[0x1C3] = 8u << 4 | 3u << 2;
        g_pica.regs[0x1D0] = 0x2222222;
        g_pica.regs[0x1D1] = 0x5432105;
        light(r.q, r.v);
        for (int i = 0; i < 4; ++i) {
            // Written as two comparisons that must hold, because a NaN fails both.
            EXPECT_TRUE(primary.c[i] >= 0 && primary.c[i] <= 1) << r.name << " primary " << i;
            EXPECT_TRUE(secondary.c[i] >= 0 && secondary.c[i] <= 1) << r.name << " secondary " << i;
        }
    }
    // A zero quaternion is not normalised: N = n + 0.
    pica_test_reset();
    plain_light(0);
    light_regs(0)[2] = rgb(255, 255, 255);
    light_regs(0)[0] = 0;
    g_pica.regs[0x1C3] = 9u << 4;
    const float zero_q[4] = {0, 0, 0, 0}, zero_v[3] = {0, 0, 0};
    light(zero_q, zero_v);
    EXPECT_NEAR(primary.c[0], 1.0f, 1e-6);
}

} // namespace
