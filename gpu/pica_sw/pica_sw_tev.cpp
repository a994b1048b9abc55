// The texture combiner: six stages over the fragment's colours, decoded from
// the registers once per draw and run once per fragment.
#include "gpu/pica/pica_state.h"
#include "gpu/pica_sw/pica_sw_fragment.h"

namespace {

constexpr SwColor kClear = {{0, 0, 0, 0}};

SwLanes unpack(uint32_t v) {
    return SwLanes{static_cast<float>(v & 0xFF) / 255.0f, static_cast<float>(v >> 8 & 0xFF) / 255.0f,
                   static_cast<float>(v >> 16 & 0xFF) / 255.0f, static_cast<float>(v >> 24) / 255.0f};
}

SwLanes splat(float f) { return SwLanes{f, f, f, f}; }

// Lanes 0-2 are the operand; lane 3 is left to the alpha operand.
inline __attribute__((always_inline)) SwLanes colour_operand(uint32_t op, SwLanes v) {
    switch (op) {
    case 1: return 1 - v;
    case 2: return splat(v[3]);
    case 3: return splat(1 - v[3]);
    case 4: return splat(v[0]);
    case 5: return splat(1 - v[0]);
    case 8: return splat(v[1]);
    case 9: return splat(1 - v[1]);
    case 12: return splat(v[2]);
    case 13: return splat(1 - v[2]);
    default: return v;
    }
}

inline __attribute__((always_inline)) float alpha_operand(uint32_t op, SwLanes v) {
    switch (op) {
    case 1: return 1 - v[3];
    case 2: return v[0];
    case 3: return 1 - v[0];
    case 4: return v[1];
    case 5: return 1 - v[1];
    case 6: return v[2];
    case 7: return 1 - v[2];
    default: return v[3];
    }
}

// Operation 0-9 (6 and 7 taken as 0) on every lane; T is SwLanes or float.
template <typename T> inline __attribute__((always_inline)) T combine(uint32_t op, T a, T b, T c) {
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

namespace {

// One stage that does not pass: reads the slots, writes its result into the
// previous result's slot.
void run_stage(const SwTevStage &st, SwLanes constant, SwTevSlots &s) {
    s.v[14] = constant;
    // Operand i with its alpha in lane 3, all in registers (a lane stored on
    // its own and read back as a whole stalls the load).
    auto operand = [&](int i) {
        SwLanes v = i < st.cargs ? colour_operand(st.cmod[i], s.v[st.csrc[i]]) : SwLanes{0, 0, 0, 0};
        const SwLaneMask alpha_lane = {0, 0, 0, -1};
        if (i < st.aargs)
            v = alpha_lane ? splat(alpha_operand(st.amod[i], s.v[st.asrc[i]])) : v;
        return v;
    };
    const SwLanes v[3] = {operand(0), operand(1), operand(2)};
    SwLanes result;
    if (st.cop == kSwTevDot) {
        float dot = 4 * ((v[0][0] - 0.5f) * (v[1][0] - 0.5f) + (v[0][1] - 0.5f) * (v[1][1] - 0.5f) +
                         (v[0][2] - 0.5f) * (v[1][2] - 0.5f));
        result = SwLanes{dot, dot, dot, st.aop == kSwTevDot ? dot : combine(st.aop, v[0][3], v[1][3], v[2][3])};
    } else {
        result = combine(st.cop, v[0], v[1], v[2]);
        if (st.aop != st.cop) {
            const SwLaneMask alpha_lane = {0, 0, 0, -1};
            result = alpha_lane ? splat(combine(st.aop, v[0][3], v[1][3], v[2][3])) : result;
        }
    }
    s.v[15] = sw_clamp01(result * st.scale);
}

// A stage whose operands are all plain and take colour and alpha from the
// same source, with one operation for both: each operand is its source.
template <uint32_t Op> void run_plain(const SwTevStage &st, SwLanes constant, SwTevSlots &s) {
    s.v[14] = constant;
    SwLanes a = s.v[st.csrc[0]], b = s.v[st.csrc[1]], c = s.v[st.csrc[2]];
    s.v[15] = sw_clamp01(combine(Op, a, b, c) * st.scale);
}

constexpr void (*kPlain[10])(const SwTevStage &, SwLanes, SwTevSlots &) = {
    run_plain<0>, run_plain<1>, run_plain<2>, run_plain<3>, run_plain<4>,
    run_plain<5>, run_plain<6>, run_plain<7>, run_plain<8>, run_plain<9>,
};

bool plain_stage(const SwTevStage &s) {
    if (s.cop == kSwTevDot || s.aop != s.cop)
        return false;
    for (int i = 0; i < s.cargs; ++i)
        if (!plain_rgb(s.cmod[i]) || s.amod[i] != 0 || s.csrc[i] != s.asrc[i])
            return false;
    return true;
}

} // namespace

void sw_tev_compile(SwTevProgram *out) {
    static const uint32_t kStage[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    static const int kAlphaOpShift[3] = {12, 16, 20};
    const uint32_t *regs = g_pica.regs;
    SwTevProgram &p = *out;
    p = SwTevProgram{};
    p.buffer = unpack(regs[0x0FD]);
    uint32_t buffer_bits = regs[0x0E0] >> 8 & 0xFF;
    for (int k = 0; k < 4; ++k) {
        int32_t c = (buffer_bits >> k & 1) ? -1 : 0, a = (buffer_bits >> (4 + k) & 1) ? -1 : 0;
        p.to_buffer[k] = SwLaneMask{c, c, c, a};
    }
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
        float cscale = static_cast<float>(1u << (st[4] & 3)), ascale = static_cast<float>(1u << (st[4] >> 16 & 3));
        s.scale = SwLanes{cscale, cscale, cscale, ascale};
        p.constant[k] = unpack(st[3]);
        // The previous result is already clamped, so taking it at scale 1
        // gives it back unchanged.
        s.pass = k > 0 && s.csrc[0] == 15 && plain_rgb(s.cmod[0]) && s.cop == 0 && cscale == 1.0f &&
                 s.asrc[0] == 15 && s.amod[0] == 0 && s.aop == 0 && ascale == 1.0f;
        s.plain = plain_stage(s);
        s.run = s.plain ? kPlain[s.cop] : run_stage;
        if (s.pass)
            continue;
        p.active[p.active_count++] = static_cast<uint8_t>(k);
        for (int i = 0; i < s.cargs; ++i)
            p.sources |= 1u << s.csrc[i];
        for (int i = 0; i < s.aargs; ++i)
            p.sources |= 1u << s.asrc[i];
    }
    p.uses_buffer = p.sources >> 13 & 1;
}

void sw_tev_slots_init(SwTevSlots *s) { *s = SwTevSlots{}; }

SwLanes sw_tev_run(const SwTevProgram &p, SwTevSlots &s) {
    s.v[15] = SwLanes{0, 0, 0, 0}; // the previous stage's result
    if (!p.uses_buffer) {
        // Plain stages run here with the previous result held in a register,
        // not stored and loaded back between stages.
        SwLanes previous = s.v[15];
        for (uint32_t i = 0; i < p.active_count; ++i) {
            const SwTevStage &st = p.stage[p.active[i]];
            s.v[14] = p.constant[p.active[i]];
            if (st.plain) {
                auto operand = [&](int k) { return st.csrc[k] == 15 ? previous : s.v[st.csrc[k]]; };
                SwLanes c = st.cargs == 3 ? operand(2) : SwLanes{0, 0, 0, 0};
                previous = sw_clamp01(combine(st.cop, operand(0), operand(1), c) * st.scale);
                continue;
            }
            s.v[15] = previous;
            st.run(st, p.constant[p.active[i]], s);
            previous = s.v[15];
        }
        s.v[15] = previous;
        return previous;
    }
    SwLanes buffer = p.buffer;
    s.v[13] = SwLanes{0, 0, 0, 0}; // the buffer stages read
    for (int k = 0; k < 6; ++k) {
        if (!p.stage[k].pass)
            p.stage[k].run(p.stage[k], p.constant[k], s);
        // A stage's buffer write becomes visible two stages later.
        s.v[13] = buffer;
        if (k < 4)
            buffer = p.to_buffer[k] ? s.v[15] : buffer;
    }
    return s.v[15];
}

SwColor pica_sw_tev(const SwTevInputs &in) {
    SwTevProgram p;
    sw_tev_compile(&p);
    SwTevSlots s;
    sw_tev_slots_init(&s);
    s.v[0] = sw_lanes(in.vertex);
    s.v[1] = sw_lanes(in.primary);
    s.v[2] = sw_lanes(in.secondary);
    for (int u = 0; u < 3; ++u)
        s.v[3 + u] = sw_lanes(in.texture[u]);
    return sw_color(sw_tev_run(p, s));
}
