// CPU vertex shading: attributes in, the vertex program run, the output
// registers mapped onto SwVertex through the output map registers.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/pica/pica_attributes.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/pica_sw_internal.h"
#include "gpu/pica_sw/sw_shader.h"
#include "main/env_switch.h"

// Turns fetched vertices into SwVertex records, one call of pica_sw_shade_vertex for each.
// Attributes are scattered into the input registers, the program runs on a unit local to the call,
// and its outputs are gathered by semantic number into a float array from which the record is
// filled. pica_sw_shade_slice takes its work from the shared job, which has to be filled before a
// slice starts and left alone until the last one ends.
SwShadeJob g_sw_shade_job;

namespace {

constexpr int kNanReportsMax = 2;
constexpr int kSemantics = 24;

EnvSwitch s_sample{"TRV_SW_SAMPLE"};
std::atomic<int> g_nan_reports{0};

void nan_report(const SwShaderUnit &u, uint32_t index) {
    if (g_nan_reports.load(std::memory_order_relaxed) >= kNanReportsMax || !env_switch_set(s_sample))
        return;
    // The load above lets later vertices leave without writing the counter; this fetch_add settles
    // races, as only the callers that draw 0 or 1 print.
    if (g_nan_reports.fetch_add(1, std::memory_order_relaxed) >= kNanReportsMax)
        return;
    const uint32_t *r = g_pica.regs;
    std::fprintf(stderr, "sw: NaN vertex idx=%u entry=%x nattr=%u perm=%08x:%08x fmt=%08x:%08x base=%08x\n", index,
                 r[0x2BA] & 0xFFFF, (r[0x202] >> 28) + 1, r[0x2BB], r[0x2BC], r[0x201], r[0x202], r[0x200]);
    for (int i = 0; i < 8; i++)
        std::fprintf(stderr, "    v%d=(%g %g %g %g) r%d=(%g %g %g %g)\n", i, u.vin[i][0], u.vin[i][1], u.vin[i][2],
                     u.vin[i][3], i, u.tmp[i][0], u.tmp[i][1], u.tmp[i][2], u.tmp[i][3]);
    for (int i = 0; i < 8; i++) {
        const float *c = g_pica.uniforms[i];
        std::fprintf(stderr, "    c%d=(%g %g %g %g)\n", i, c[0], c[1], c[2], c[3]);
    }
    for (int j = 0; j < 3; j++)
        std::fprintf(stderr, "    loader%d off=%08x comps=%08x hi=%08x\n", j, r[0x203 + 3 * j], r[0x204 + 3 * j],
                     r[0x205 + 3 * j]);
    std::fprintf(stderr, "    uniform mode reg 0x2C0=%08x\n", r[0x2C0]);
}

// The output map: o0-o15 whose mask bit is set take the map words in turn.
void map_outputs(const SwShaderUnit &u, float sem[kSemantics]) {
    const uint32_t *r = g_pica.regs;
    uint32_t mapped = 0, limit = r[0x04F] & 7;
    for (uint32_t i = 0; i < 16 && mapped < limit; i++) {
        if (!((r[0x2BD] >> i) & 1))
            continue;
        // With output mask 1011 in binary and a limit of 3, o0, o1 and o3 take words 0x050, 0x051
        // and 0x052.
        uint32_t word = r[0x050 + mapped++];
        for (int c = 0; c < 4; c++) {
            // Semantic numbers 24 to 31 are dropped; when two components name the same number, the
            // later one stays.
            uint32_t s = (word >> (8 * c)) & 0x1F;
            if (s < kSemantics)
                sem[s] = u.vout[i][c];
        }
    }
}

} // namespace

SwVertex *pica_sw_shade_vertex(SwVertex *out, uint32_t index) {
    SwShaderUnit u;
    std::memset(&u, 0, sizeof u);
    float attributes[16][4];
    int n = pica_load_vertex(index, attributes);
    // Nibble k names the input register of attribute k: a low word ending in hex 01 puts attribute
    // 0 into v1 and attribute 1 into v0.
    uint64_t permutation = g_pica.regs[0x2BB] | static_cast<uint64_t>(g_pica.regs[0x2BC]) << 32;
    for (int k = 0; k < n && k < 16; k++)
        std::memcpy(u.vin[(permutation >> (4 * k)) & 0xF], attributes[k], sizeof attributes[k]);

    float sem[kSemantics] = {};
    // Slot 3 is position w and slot 11 is alpha: both stay 1 unless the map writes them.
    sem[3] = sem[11] = 1.0f;
    // Without a program no output was written: the defaults stand.
    if (pica_sw_vs_program(u))
        map_outputs(u, sem);

    std::memcpy(out->position, sem + 0, sizeof out->position);
    // -0.25 becomes 0.25 and -3 becomes 1; NaN becomes 1, since fmin returns its other operand.
    for (int c = 0; c < 4; c++)
        out->colour[c] = std::fmin(std::fabs(sem[8 + c]), 1.0f);
    out->tex0[0] = sem[12];
    out->tex0[1] = sem[13];
    out->tex1[0] = sem[14];
    out->tex1[1] = sem[15];
    out->tex2[0] = sem[22];
    out->tex2[1] = sem[23];
    out->tex0_w = sem[16];
    std::memcpy(out->quaternion, sem + 4, sizeof out->quaternion);
    std::memcpy(out->view, sem + 18, sizeof out->view);
    if (std::isnan(out->position[0]))
        nan_report(u, index);
    return out;
}

void pica_sw_shade_slice(int slice, int slices) {
    const SwShadeJob &job = g_sw_shade_job;
    // Slice 1 of 4 shades entries 1, 5, 9 and so on; slices must be above zero or k would never
    // advance.
    for (uint64_t k = static_cast<uint64_t>(slice); k < job.count; k += static_cast<uint64_t>(slices))
        pica_sw_shade_vertex(&job.out[job.slots[k]], job.fetch[k]);
}

bool sw_sample_on() { return env_switch_set(s_sample); }

void pica_sw_test_reset() {
    pica_sw_vs_test_reset();
    pica_sw_clip_test_reset();
    g_nan_reports.store(0, std::memory_order_relaxed);
}
