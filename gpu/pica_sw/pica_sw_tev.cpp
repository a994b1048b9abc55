// The texture combiner: six stages over the fragment's colours, decoded from
// the registers once per draw and run once per fragment.
#include "gpu/pica/pica_state.h"
#include "gpu/pica_sw/pica_sw_fragment.h"

namespace {

constexpr SwColor kClear = {{0, 0, 0, 0}};

SwColor unpack(uint32_t v) {
    return {{static_cast<float>(v & 0xFF) / 255.0f, static_cast<float>(v >> 8 & 0xFF) / 255.0f,
             static_cast<float>(v >> 16 & 0xFF) / 255.0f, static_cast<float>(v >> 24) / 255.0f}};
}

void colour_operand(uint32_t op, const SwColor &v, float out[3]) {
    switch (op) {
    case 1: for (int k = 0; k < 3; ++k) out[k] = 1 - v.c[k]; break;
    case 2: for (int k = 0; k < 3; ++k) out[k] = v.c[3]; break;
    case 3: for (int k = 0; k < 3; ++k) out[k] = 1 - v.c[3]; break;
    case 4: for (int k = 0; k < 3; ++k) out[k] = v.c[0]; break;
    case 5: for (int k = 0; k < 3; ++k) out[k] = 1 - v.c[0]; break;
    case 8: for (int k = 0; k < 3; ++k) out[k] = v.c[1]; break;
    case 9: for (int k = 0; k < 3; ++k) out[k] = 1 - v.c[1]; break;
    case 12: for (int k = 0; k < 3; ++k) out[k] = v.c[2]; break;
    case 13: for (int k = 0; k < 3; ++k) out[k] = 1 - v.c[2]; break;
    default: for (int k = 0; k < 3; ++k) out[k] = v.c[k]; break;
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

// Operation 0-9 (6 and 7 taken as 0) on n components of the operands; only
// the operands the operation reads are touched.
void combine(uint32_t op, const float *a, const float *b, const float *c, float *out, int n) {
    switch (op) {
    case 1: for (int k = 0; k < n; ++k) out[k] = a[k] * b[k]; break;
    case 2: for (int k = 0; k < n; ++k) out[k] = a[k] + b[k]; break;
    case 3: for (int k = 0; k < n; ++k) out[k] = a[k] + b[k] - 0.5f; break;
    case 4: for (int k = 0; k < n; ++k) out[k] = a[k] * c[k] + b[k] * (1 - c[k]); break;
    case 5: for (int k = 0; k < n; ++k) out[k] = a[k] - b[k]; break;
    case 8: for (int k = 0; k < n; ++k) out[k] = a[k] * b[k] + c[k]; break;
    case 9: for (int k = 0; k < n; ++k) out[k] = (a[k] + b[k]) * c[k]; break;
    default: for (int k = 0; k < n; ++k) out[k] = a[k]; break;
    }
}

uint8_t operands_read(uint8_t op) { return op == 0 ? 1 : op == 4 || op == 8 || op == 9 ? 3 : 2; }

// Colour operands 6, 7, 10, 11, 14 and 15 read rgb as 0 does.
bool plain_rgb(uint32_t op) { return op == 0 || op == 6 || op == 7 || op == 10 || op == 11 || op == 14 || op == 15; }

} // namespace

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

void sw_tev_compile(SwTevProgram *out) {
    static const uint32_t kStage[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    static const int kAlphaOpShift[3] = {12, 16, 20};
    const uint32_t *regs = g_pica.regs;
    SwTevProgram &p = *out;
    p = SwTevProgram{};
    p.buffer = unpack(regs[0x0FD]);
    p.buffer_bits = regs[0x0E0] >> 8 & 0xFF;
    for (int k = 0; k < 6; ++k) {
        const uint32_t *st = regs + kStage[k];
        SwTevStage &s = p.stage[k];
        for (int i = 0; i < 3; ++i) {
            s.csrc[i] = static_cast<uint8_t>(st[0] >> (4 * i) & 15);
            s.asrc[i] = static_cast<uint8_t>(st[0] >> (16 + 4 * i) & 15);
            s.cmod[i] = static_cast<uint8_t>(st[1] >> (4 * i) & 15);
            s.amod[i] = static_cast<uint8_t>(st[1] >> kAlphaOpShift[i] & 7);
        }
        // Stage 0 has no previous result: its source 3 stands in.
        if (k == 0)
            for (int i = 0; i < 2; ++i) {
                if (s.csrc[i] == 15)
                    s.csrc[i] = s.csrc[2];
                if (s.asrc[i] == 15)
                    s.asrc[i] = s.asrc[2];
            }
        uint32_t cop = st[2] & 15, aop = st[2] >> 16 & 15;
        s.cop = cop == 6 || cop == 7 ? kSwTevDot : cop <= 9 ? static_cast<uint8_t>(cop) : 0;
        s.aop = cop == 7 ? kSwTevDot : aop == 6 || aop == 7 || aop > 9 ? 0 : static_cast<uint8_t>(aop);
        s.cargs = operands_read(s.cop);
        s.aargs = s.aop == kSwTevDot ? 0 : operands_read(s.aop);
        s.cscale = static_cast<float>(1u << (st[4] & 3));
        s.ascale = static_cast<float>(1u << (st[4] >> 16 & 3));
        p.constant[k] = unpack(st[3]);
        // The previous result is already clamped, so taking it at scale 1
        // gives it back unchanged.
        s.pass = k > 0 && s.csrc[0] == 15 && plain_rgb(s.cmod[0]) && s.cop == 0 && s.cscale == 1.0f &&
                 s.asrc[0] == 15 && s.amod[0] == 0 && s.aop == 0 && s.ascale == 1.0f;
        if (s.pass)
            continue;
        for (int i = 0; i < s.cargs; ++i)
            p.sources |= 1u << s.csrc[i];
        for (int i = 0; i < s.aargs; ++i)
            p.sources |= 1u << s.asrc[i];
    }
    p.uses_buffer = p.sources >> 13 & 1;
}

void sw_tev_slots_init(SwTevSlots *s) { *s = SwTevSlots{}; }

SwColor sw_tev_run(const SwTevProgram &p, SwTevSlots &s) {
    SwColor buffer = p.buffer;
    s.v[13] = kClear; // the buffer stages read
    s.v[15] = kClear; // the previous stage's result
    for (int k = 0; k < 6; ++k) {
        const SwTevStage &st = p.stage[k];
        if (!st.pass) {
            s.v[14] = p.constant[k];
            float cv[3][3], av[3];
            for (int i = 0; i < st.cargs; ++i)
                colour_operand(st.cmod[i], s.v[st.csrc[i]], cv[i]);
            for (int i = 0; i < st.aargs; ++i)
                av[i] = alpha_operand(st.amod[i], s.v[st.asrc[i]]);
            SwColor result;
            float dot = 0;
            if (st.cop == kSwTevDot) {
                dot = 4 * ((cv[0][0] - 0.5f) * (cv[1][0] - 0.5f) + (cv[0][1] - 0.5f) * (cv[1][1] - 0.5f) +
                           (cv[0][2] - 0.5f) * (cv[1][2] - 0.5f));
                result.c[0] = result.c[1] = result.c[2] = dot;
            } else {
                combine(st.cop, cv[0], cv[1], cv[2], result.c, 3);
            }
            if (st.aop == kSwTevDot)
                result.c[3] = dot;
            else
                combine(st.aop, &av[0], &av[1], &av[2], &result.c[3], 1);
            for (int c = 0; c < 3; ++c)
                result.c[c] = sw_clamp01(result.c[c] * st.cscale);
            result.c[3] = sw_clamp01(result.c[3] * st.ascale);
            s.v[15] = result;
        }
        // A stage's buffer write becomes visible two stages later.
        if (p.uses_buffer) {
            s.v[13] = buffer;
            if (k < 4) {
                if (p.buffer_bits >> k & 1)
                    for (int c = 0; c < 3; ++c)
                        buffer.c[c] = s.v[15].c[c];
                if (p.buffer_bits >> (4 + k) & 1)
                    buffer.c[3] = s.v[15].c[3];
            }
        }
    }
    return s.v[15];
}

SwColor pica_sw_tev(const SwTevInputs &in) {
    SwTevProgram p;
    sw_tev_compile(&p);
    SwTevSlots s;
    sw_tev_slots_init(&s);
    s.v[0] = in.vertex;
    s.v[1] = in.primary;
    s.v[2] = in.secondary;
    for (int u = 0; u < 3; ++u)
        s.v[3 + u] = in.texture[u];
    return sw_tev_run(p, s);
}
