#version 450
// The PICA's fragment stage: textures, fragment lighting, the six TEV stages
// with the combiner buffer, alpha test, fog and the depth value. Every value
// a specialization constant may replace is chosen by a test on it, so the
// generic pipeline (SC_ON = 0, all from the registers) and the specialised
// ones share this module and a driver can fold the tests away.
#ifdef VULKAN
#extension GL_EXT_control_flow_attributes : require
#define UNROLL [[unroll]]
#else
#define UNROLL
#endif
// A fragment the alpha test drops becomes a helper: its quad's neighbours
// keep their derivatives. Vulkan 1.1 devices may lack it, so there it is a
// plain discard.
#if defined(VULKAN) && defined(DEMOTE_TO_HELPER)
#extension GL_EXT_demote_to_helper_invocation : require
#define DROP_FRAGMENT demote
#else
#define DROP_FRAGMENT discard
#endif
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif

VARYING(0) in vec4 v_col;
VARYING(1) in vec4 v_uv01;
VARYING(2) in vec3 v_uv2tw;
VARYING(3) in vec4 v_quat;
VARYING(4) in vec3 v_view;
layout(location = 0) out vec4 o_col;

layout(constant_id = 0) const uint SC_ON = 0u;
layout(constant_id = 1) const uint SC_SRC0 = 0u;
layout(constant_id = 2) const uint SC_SRC1 = 0u;
layout(constant_id = 3) const uint SC_SRC2 = 0u;
layout(constant_id = 4) const uint SC_SRC3 = 0u;
layout(constant_id = 5) const uint SC_SRC4 = 0u;
layout(constant_id = 6) const uint SC_SRC5 = 0u;
layout(constant_id = 7) const uint SC_OPS0 = 0u;
layout(constant_id = 8) const uint SC_OPS1 = 0u;
layout(constant_id = 9) const uint SC_OPS2 = 0u;
layout(constant_id = 10) const uint SC_OPS3 = 0u;
layout(constant_id = 11) const uint SC_OPS4 = 0u;
layout(constant_id = 12) const uint SC_OPS5 = 0u;
layout(constant_id = 13) const uint SC_CMB0 = 0u;
layout(constant_id = 14) const uint SC_CMB1 = 0u;
layout(constant_id = 15) const uint SC_CMB2 = 0u;
layout(constant_id = 16) const uint SC_CMB3 = 0u;
layout(constant_id = 17) const uint SC_CMB4 = 0u;
layout(constant_id = 18) const uint SC_CMB5 = 0u;
layout(constant_id = 19) const uint SC_SCL0 = 0u;
layout(constant_id = 20) const uint SC_SCL1 = 0u;
layout(constant_id = 21) const uint SC_SCL2 = 0u;
layout(constant_id = 22) const uint SC_SCL3 = 0u;
layout(constant_id = 23) const uint SC_SCL4 = 0u;
layout(constant_id = 24) const uint SC_SCL5 = 0u;
layout(constant_id = 25) const uint SC_BUFCFG = 0u;
layout(constant_id = 26) const uint SC_ALPHA = 0u;
layout(constant_id = 27) const uint SC_TEXEN = 0u;
layout(constant_id = 28) const uint SC_LIGHT = 0u;
layout(constant_id = 29) const uint SC_ZBUF = 0u;
layout(constant_id = 30) const uint SC_LC0 = 0u;
layout(constant_id = 31) const uint SC_LC1 = 0u;
layout(constant_id = 32) const uint SC_LNUM = 0u;
layout(constant_id = 33) const uint SC_LPERM = 0u;
layout(constant_id = 34) const uint SC_LABS = 0u;
layout(constant_id = 35) const uint SC_LIN = 0u;
layout(constant_id = 36) const uint SC_LSCL = 0u;
layout(constant_id = 37) const uint SC_LCFG = 0u;

layout(std140, set = 0, binding = 0) uniform Draw {
    uvec4 r[104];
    vec4 lpos[8];
    vec4 lspot[8];
    vec4 latt[8];
    vec4 misc;
};
layout(std430, set = 0, binding = 1) readonly buffer Lut {
    uint lut[];
};
layout(set = 0, binding = 2) uniform sampler2D tex0;
layout(set = 0, binding = 3) uniform sampler2D tex1;
layout(set = 0, binding = 4) uniform sampler2D tex2;

uint R(uint i) {
    uint j = i - 0x40u;
    return r[j >> 2][j & 3u];
}

vec4 rgba8(uint v) {
    return vec4(float(v & 255u), float((v >> 8) & 255u), float((v >> 16) & 255u), float(v >> 24)) / 255.0;
}

vec3 light_color(uint v) {
    return vec3(float((v >> 20) & 255u), float((v >> 10) & 255u), float(v & 255u)) / 255.0;
}

float lut_lookup(uint l, uint i, float d) {
    uint e = lut[256u * l + (i & 255u)];
    float diff = float((e >> 12) & 0x7FFu);
    if ((e & 0x800000u) != 0u)
        diff = -diff;
    return float(e & 0xFFFu) / 4095.0 + diff / 2047.0 * d;
}

float lut_scale(uint s) {
    return s == 0u ? 1.0 : s == 1u ? 2.0 : s == 2u ? 4.0 : s == 3u ? 8.0 : s == 6u ? 0.25 : s == 7u ? 0.5 : 0.0;
}

const uint kTexParam[3] = uint[3](0x83u, 0x93u, 0x9Bu);
const uint kBorder[3] = uint[3](0x81u, 0x91u, 0x99u);

vec4 tex_unit(uint u, uint en, vec2 uv) {
    if ((en & (1u << u)) == 0u)
        return vec4(0.0, 0.0, 0.0, 1.0);
    bool bs, bt;
    if (SC_ON != 0u) {
        bs = (SC_TEXEN & (1u << (16u + 2u * u))) != 0u;
        bt = (SC_TEXEN & (1u << (17u + 2u * u))) != 0u;
    } else {
        uint p = R(kTexParam[u]);
        bs = ((p >> 12) & 7u) == 1u;
        bt = ((p >> 8) & 7u) == 1u;
    }
    if ((bs && (uv.x < 0.0 || uv.x > 1.0)) || (bt && (uv.y < 0.0 || uv.y > 1.0)))
        return rgba8(R(kBorder[u]));
    return u == 0u ? texture(tex0, uv) : u == 1u ? texture(tex1, uv) : texture(tex2, uv);
}

vec4 texel[3];

// ---- Fragment lighting ----
uint LC0, LC1, LABS, LIN, LSCL;
vec3 normal, tangent, nview, lv, hv, spotdir;
bool two_sided;

float lut_input(uint sel) {
    if (sel == 0u) return dot(normal, normalize(hv));
    if (sel == 1u) return dot(nview, normalize(hv));
    if (sel == 2u) return dot(normal, nview);
    if (sel == 3u) return dot(lv, normal);
    if (sel == 4u) return dot(lv, spotdir);
    if (sel == 5u) return dot(normalize(hv - normal * dot(normal, hv)), tangent);
    return 0.0;
}

float table_value(uint k, uint t) {
    uint sel = (LIN >> (4u * k)) & 7u;
    float x = lut_input(sel);
    uint index;
    float delta;
    if ((LABS & (1u << (4u * k + 1u))) == 0u) {
        x = two_sided ? abs(x) : max(x, 0.0);
        float n = clamp(floor(256.0 * x), 0.0, 255.0);
        index = uint(n);
        delta = 256.0 * x - n;
    } else {
        float n = clamp(floor(128.0 * x), -128.0, 127.0);
        index = uint(int(n)) & 255u;
        delta = 128.0 * x - n;
    }
    return lut_lookup(t, index, delta) * lut_scale((LSCL >> (4u * k)) & 7u);
}

vec3 rotate(vec4 q, vec3 v) {
    return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v);
}

const uint kLuts[9] = uint[9](0x41u, 0x48u, 0x43u, 0x0Bu, 0x73u, 0x79u, 0x4Bu, 0x4Bu, 0x7Bu);

void light_pass(out vec4 primary, out vec4 secondary) {
    bool spec = SC_ON != 0u && SC_LNUM < 0x80000000u;
    uint lights, perm;
    if (spec) {
        LC0 = SC_LC0; LC1 = SC_LC1; LABS = SC_LABS; LIN = SC_LIN; LSCL = SC_LSCL;
        lights = SC_LNUM + 1u;
        perm = SC_LPERM;
    } else {
        LC0 = R(0x1C3u); LC1 = R(0x1C4u); LABS = R(0x1D0u); LIN = R(0x1D1u); LSCL = R(0x1D2u);
        lights = (R(0x1C2u) & 7u) + 1u;
        perm = R(0x1D9u);
    }
    uint cfg = (LC0 >> 4) & 15u;
    uint bump_mode = (LC0 >> 28) & 3u, bump_src = (LC0 >> 22) & 3u;
    normal = vec3(0.0, 0.0, 1.0);
    tangent = vec3(1.0, 0.0, 0.0);
    if (bump_mode != 0u && bump_src < 3u) {
        vec3 m = texel[bump_src].rgb * 2.0 - 1.0;
        if (bump_mode == 1u) {
            normal = m;
            if ((LC0 & (1u << 30)) == 0u)
                normal.z = sqrt(max(1.0 - m.x * m.x - m.y * m.y, 0.0));
        } else {
            tangent = m;
        }
    }
    vec4 q = length(v_quat) == 0.0 ? vec4(0.0, 0.0, 0.0, 1.0) : normalize(v_quat);
    normal = rotate(q, normal);
    tangent = rotate(q, tangent);
    vec3 view = v_view;
    nview = normalize(view);
    vec3 diffuse = vec3(0.0), specular = vec3(0.0);
    float alpha0 = 1.0, alpha1 = 1.0;
    uint avail = cfg < 9u ? kLuts[cfg] : 0u;
    // Use of tables 0 D0, 1 D1, 3 FR, 4 RB, 5 RG, 6 RR.
    bool d0 = (avail & 1u) != 0u && (LC1 & (1u << 16)) == 0u;
    bool d1 = (avail & 2u) != 0u && (LC1 & (1u << 17)) == 0u;
    bool fr = (avail & 8u) != 0u && (LC1 & (1u << 19)) == 0u;
    bool rb = (avail & 16u) != 0u && (LC1 & (1u << 22)) == 0u;
    bool rg = (avail & 32u) != 0u && (LC1 & (1u << 21)) == 0u;
    bool rr = (avail & 64u) != 0u && (LC1 & (1u << 20)) == 0u;
    for (uint k = 0u; k < lights; ++k) {
        uint id = (perm >> (4u * k)) & 7u;
        uint b = 0x140u + 16u * id;
        uint lcfg = spec ? (SC_LCFG >> (4u * id)) & 15u : R(0x149u + 16u * id) & 15u;
        bool directional = (lcfg & 1u) != 0u;
        two_sided = (lcfg & 2u) != 0u;
        vec3 pos = lpos[id].xyz;
        lv = normalize(directional ? pos : pos + view);
        hv = nview + lv;
        spotdir = lspot[id].xyz;
        float dist = 1.0;
        if ((LC1 & (1u << (24u + id))) == 0u) {
            float t = clamp(latt[id].y * length(view + pos) + latt[id].x, 0.0, 1.0);
            float n = min(floor(256.0 * t), 255.0);
            dist = lut_lookup(16u + id, uint(n), 256.0 * t - n);
        }
        float spot = (LC1 & (1u << (8u + id))) == 0u ? table_value(2u, 8u + id) : 1.0;
        float vd0 = d0 ? table_value(0u, 0u) : 1.0;
        float rx = rr ? table_value(6u, 6u) : 1.0;
        float ry = rg ? table_value(5u, 5u) : rx;
        float rz = rb ? table_value(4u, 4u) : rx;
        float vd1 = d1 ? table_value(1u, 1u) : 1.0;
        if (fr) {
            float f = table_value(3u, 3u);
            if ((LC0 & 4u) != 0u) alpha0 = f;
            if ((LC0 & 8u) != 0u) alpha1 = f;
        }
        vec3 spec0 = light_color(R(b)) * vd0;
        vec3 spec1 = light_color(R(b + 1u)) * vec3(rx, ry, rz) * vd1;
        float ndl = dot(lv, normal);
        ndl = two_sided ? abs(ndl) : max(ndl, 0.0);
        float clampv = ((LC0 & (1u << 27)) != 0u && ndl == 0.0) ? 0.0 : 1.0;
        if ((lcfg & 12u) != 0u) {
            float g = dot(hv, hv);
            g = g == 0.0 ? 0.0 : min(ndl / g, 1.0);
            if ((lcfg & 4u) != 0u) spec0 *= g;
            if ((lcfg & 8u) != 0u) spec1 *= g;
        }
        float att = dist * spot;
        diffuse += (light_color(R(b + 2u)) * ndl + light_color(R(b + 3u))) * att;
        specular += (spec0 + spec1) * clampv * att;
    }
    diffuse += light_color(R(0x1C0u));
    primary = clamp(vec4(diffuse, alpha0), 0.0, 1.0);
    secondary = clamp(vec4(specular, alpha1), 0.0, 1.0);
}

// ---- TEV ----
vec4 lit0, lit1, prev, buf;

vec4 source(uint s, vec4 cst) {
    if (s == 0u) return v_col;
    if (s == 1u) return lit0;
    if (s == 2u) return lit1;
    if (s == 3u) return texel[0];
    if (s == 4u) return texel[1];
    if (s == 5u) return texel[2];
    if (s == 13u) return buf;
    if (s == 14u) return cst;
    if (s == 15u) return prev;
    return vec4(0.0);
}

vec3 color_operand(uint op, vec4 v) {
    switch (op) {
    case 1u: return vec3(1.0) - v.rgb;
    case 2u: return vec3(v.a);
    case 3u: return vec3(1.0 - v.a);
    case 4u: return vec3(v.r);
    case 5u: return vec3(1.0 - v.r);
    case 8u: return vec3(v.g);
    case 9u: return vec3(1.0 - v.g);
    case 12u: return vec3(v.b);
    case 13u: return vec3(1.0 - v.b);
    default: return v.rgb;
    }
}

float alpha_operand(uint op, vec4 v) {
    switch (op) {
    case 1u: return 1.0 - v.a;
    case 2u: return v.r;
    case 3u: return 1.0 - v.r;
    case 4u: return v.g;
    case 5u: return 1.0 - v.g;
    case 6u: return v.b;
    case 7u: return 1.0 - v.b;
    default: return v.a;
    }
}

vec3 combine3(uint c, vec3 a, vec3 b, vec3 d) {
    switch (c) {
    case 1u: return a * b;
    case 2u: return a + b;
    case 3u: return a + b - 0.5;
    case 4u: return a * d + b * (1.0 - d);
    case 5u: return a - b;
    case 8u: return a * b + d;
    case 9u: return (a + b) * d;
    default: return a;
    }
}

float combine1(uint c, float a, float b, float d) {
    return combine3(c, vec3(a), vec3(b), vec3(d)).x;
}

uint sc_src(uint i) {
    return i == 0u ? SC_SRC0 : i == 1u ? SC_SRC1 : i == 2u ? SC_SRC2 : i == 3u ? SC_SRC3 : i == 4u ? SC_SRC4 : SC_SRC5;
}
uint sc_ops(uint i) {
    return i == 0u ? SC_OPS0 : i == 1u ? SC_OPS1 : i == 2u ? SC_OPS2 : i == 3u ? SC_OPS3 : i == 4u ? SC_OPS4 : SC_OPS5;
}
uint sc_cmb(uint i) {
    return i == 0u ? SC_CMB0 : i == 1u ? SC_CMB1 : i == 2u ? SC_CMB2 : i == 3u ? SC_CMB3 : i == 4u ? SC_CMB4 : SC_CMB5;
}
uint sc_scl(uint i) {
    return i == 0u ? SC_SCL0 : i == 1u ? SC_SCL1 : i == 2u ? SC_SCL2 : i == 3u ? SC_SCL3 : i == 4u ? SC_SCL4 : SC_SCL5;
}

const uint kTevBase[6] = uint[6](0xC0u, 0xC8u, 0xD0u, 0xD8u, 0xF0u, 0xF8u);

bool compare(uint f, uint a, uint b) {
    switch (f) {
    case 0u: return false;
    case 1u: return true;
    case 2u: return a == b;
    case 3u: return a != b;
    case 4u: return a < b;
    case 5u: return a <= b;
    case 6u: return a > b;
    default: return a >= b;
    }
}

void main() {
    uint en = SC_ON != 0u ? SC_TEXEN : R(0x80u);
    texel[0] = tex_unit(0u, en, v_uv01.xy);
    texel[1] = tex_unit(1u, en, v_uv01.zw);
    texel[2] = tex_unit(2u, en, (en & (1u << 13)) != 0u ? v_uv01.zw : v_uv2tw.xy);

    bool light_on = SC_ON != 0u ? SC_LIGHT != 0u : (R(0x8Fu) & 1u) != 0u && (R(0x1C6u) & 1u) == 0u;
    lit0 = vec4(0.0);
    lit1 = vec4(0.0);
    if (light_on)
        light_pass(lit0, lit1);

    prev = vec4(0.0);
    buf = vec4(0.0);
    vec4 next = rgba8(R(0xFDu));
    uint bufcfg = SC_ON != 0u ? SC_BUFCFG : R(0xE0u);
    UNROLL for (uint i = 0u; i < 6u; ++i) {
        uint b = kTevBase[i];
        uint src = SC_ON != 0u ? sc_src(i) : R(b);
        uint ops = SC_ON != 0u ? sc_ops(i) : R(b + 1u);
        uint cmb = SC_ON != 0u ? sc_cmb(i) : R(b + 2u);
        uint scl = SC_ON != 0u ? sc_scl(i) : R(b + 4u);
        vec4 cst = rgba8(R(b + 3u));
        vec3 ca[3];
        float aa[3];
        UNROLL for (uint k = 0u; k < 3u; ++k) {
            uint cs = (src >> (4u * k)) & 15u;
            uint as = (src >> (16u + 4u * k)) & 15u;
            // Stage 0 has no previous stage: it reads the third source.
            if (i == 0u && cs == 15u) cs = (src >> 8) & 15u;
            if (i == 0u && as == 15u) as = (src >> 24) & 15u;
            ca[k] = color_operand((ops >> (4u * k)) & 15u, source(cs, cst));
            aa[k] = alpha_operand((ops >> (12u + 4u * k)) & 7u, source(as, cst));
        }
        uint cc = cmb & 15u, ac = (cmb >> 16) & 15u;
        vec3 rgb;
        float a;
        if (cc == 6u || cc == 7u) {
            rgb = vec3(4.0 * dot(ca[0] - 0.5, ca[1] - 0.5));
            a = cc == 7u ? rgb.x : combine1(ac, aa[0], aa[1], aa[2]);
        } else {
            rgb = combine3(cc, ca[0], ca[1], ca[2]);
            a = combine1(ac, aa[0], aa[1], aa[2]);
        }
        rgb = clamp(rgb * float(1u << (scl & 3u)), 0.0, 1.0);
        a = clamp(a * float(1u << ((scl >> 16) & 3u)), 0.0, 1.0);
        buf = next;
        if (i < 4u) {
            if ((bufcfg & (1u << (8u + i))) != 0u) next.rgb = rgb;
            if ((bufcfg & (1u << (12u + i))) != 0u) next.a = a;
        }
        prev = vec4(rgb, a);
    }

    uint aw = SC_ON != 0u ? (SC_ALPHA | (R(0x104u) & 0xFF00u)) : R(0x104u);
    if ((aw & 1u) != 0u) {
        uint fa = uint(floor(prev.a * 255.0 + 0.5));
        if (!compare((aw >> 4) & 7u, fa, (aw >> 8) & 255u))
            DROP_FRAGMENT;
    }

    bool zbuf = SC_ON != 0u ? SC_ZBUF != 0u : (R(0x6Du) & 1u) != 0u;
    float fd = clamp((zbuf ? 1.0 : 1.0 / gl_FragCoord.w) * (misc.y - gl_FragCoord.z * misc.x), 0.0, 1.0);

    if ((bufcfg & 7u) == 5u) {
        float fi = 128.0 * ((bufcfg & 0x10000u) != 0u ? 1.0 - fd : fd);
        float n = clamp(floor(fi), 0.0, 127.0);
        uint e = lut[6144u + uint(n)];
        int diff = int(e << 19) >> 19;
        float f = clamp(float((e >> 13) & 0x7FFu) / 2047.0 + float(diff) / 2047.0 * (fi - n), 0.0, 1.0);
        prev.rgb = f * prev.rgb + (1.0 - f) * rgba8(R(0xE1u)).rgb;
    }

    o_col = prev;
#ifndef NO_FRAG_DEPTH
    gl_FragDepth = fd;
#endif
}
