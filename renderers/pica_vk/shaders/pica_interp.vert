#version 450
// The PICA vertex program run word by word on the GPU, for programs not yet
// translated: one pipeline runs any program the draw uploads. Every read of
// the program, descriptors and attributes stays inside its array, since a
// driver without robust access makes an out-of-range read undefined.
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif
#ifndef CLIP_Z
#define CLIP_Z(z, w) (z)
#endif

layout(std140, set = 0, binding = 5) uniform VsDraw {
    vec4 c[96];
    uvec4 ib;
    uvec4 iu;
    uvec4 perm;
    uvec4 omap[2];
    uvec4 fa[12];
    vec4 fdef[12];
    vec4 xf;
};
layout(std430, set = 0, binding = 6) readonly buffer Prog {
    uint prog[4096];
    uint swz[128];
};
layout(std430, set = 0, binding = 7) readonly buffer Attrs {
    vec4 attrs[];
};
#ifdef TEST_STORE_SLOTS
layout(std430, set = 0, binding = 8) buffer Slots {
    float slots_out[];
};
#endif

VARYING(0) out vec4 v_col;
VARYING(1) out vec4 v_uv01;
VARYING(2) out vec3 v_uv2tw;
VARYING(3) out vec4 v_quat;
VARYING(4) out vec3 v_view;

vec4 vin[16];
vec4 vout[16];
vec4 tmp[16];
ivec2 a0;
int aL;
bool cx, cy;

struct Frame {
    uint start, final_pc, ret, repeat;
    int incr;
    bool loop;
};
Frame stack[16];
int depth;

float pmul(float a, float b) {
    return (a == 0.0 || b == 0.0) ? 0.0 : a * b;
}

vec4 read_src(uint index, uint sel_bits, bool neg, uint addr) {
    vec4 v;
    if (index < 0x10u) {
        v = vin[index];
    } else if (index < 0x20u) {
        v = tmp[index - 0x10u];
    } else {
        int i = int(index) - 0x20;
        if (addr == 1u) i += a0.x;
        else if (addr == 2u) i += a0.y;
        else if (addr == 3u) i += aL;
        v = (i < 0 || i > 95) ? vec4(1.0) : c[i];
    }
    vec4 s = vec4(v[(sel_bits >> 6) & 3u], v[(sel_bits >> 4) & 3u], v[(sel_bits >> 2) & 3u], v[sel_bits & 3u]);
    return neg ? -s : s;
}

void write_dst(uint dst, uint mask, vec4 v) {
    bvec4 m = bvec4((mask & 8u) != 0u, (mask & 4u) != 0u, (mask & 2u) != 0u, (mask & 1u) != 0u);
    if (dst < 0x10u) {
        vout[dst] = mix(vout[dst], v, m);
    } else {
        uint t = (dst - 0x10u) & 15u;
        tmp[t] = mix(tmp[t], v, m);
    }
}

bool cmp(uint f, float a, float b) {
    if (f == 0u) return a == b;
    if (f == 1u) return a != b;
    if (f == 2u) return a < b;
    if (f == 3u) return a <= b;
    if (f == 4u) return a > b;
    if (f == 5u) return a >= b;
    return false;
}

bool condition(uint w) {
    bool rx = (w & (1u << 25)) != 0u, ry = (w & (1u << 24)) != 0u;
    uint mode = (w >> 22) & 3u;
    if (mode == 0u) return cx == rx || cy == ry;
    if (mode == 1u) return cx == rx && cy == ry;
    if (mode == 2u) return cx == rx;
    return cy == ry;
}

bool bool_uniform(uint w) {
    return (ib.x & (1u << ((w >> 22) & 15u))) != 0u;
}

void push(uint start, uint final_pc, uint ret, uint repeat, int incr, bool loop) {
    if (depth >= 16)
        return;
    stack[depth] = Frame(start, final_pc, ret, repeat, incr, loop);
    ++depth;
}

void arith(uint w, uint op) {
    uint d = swz[w & 0x7Fu];
    uint dst = (w >> 21) & 31u, addr = (w >> 19) & 3u;
    uint s1, s2;
    bool inv = op >= 0x18u && op <= 0x1Bu;
    vec4 a, b;
    if (inv) {
        s1 = (w >> 14) & 31u;
        s2 = (w >> 7) & 127u;
        a = read_src(s1, (d >> 5) & 255u, (d & 16u) != 0u, 0u);
        b = read_src(s2, (d >> 14) & 255u, (d & 8192u) != 0u, addr);
    } else {
        s1 = (w >> 12) & 127u;
        s2 = (w >> 7) & 31u;
        a = read_src(s1, (d >> 5) & 255u, (d & 16u) != 0u, addr);
        b = read_src(s2, (d >> 14) & 255u, (d & 8192u) != 0u, 0u);
    }
    uint mask = d & 15u;
    vec4 r;
    switch (op) {
    case 0x00u: r = a + b; break;
    case 0x01u: r = vec4(pmul(a.x, b.x) + pmul(a.y, b.y) + pmul(a.z, b.z)); break;
    case 0x02u: r = vec4(pmul(a.x, b.x) + pmul(a.y, b.y) + pmul(a.z, b.z) + pmul(a.w, b.w)); break;
    case 0x03u:
    case 0x18u: r = vec4(pmul(a.x, b.x) + pmul(a.y, b.y) + pmul(a.z, b.z) + b.w); break;
    case 0x04u:
    case 0x19u: r = vec4(1.0, pmul(a.y, b.y), a.z, b.w); break;
    case 0x05u: r = vec4(exp2(a.x)); break;
    case 0x06u: r = vec4(log2(a.x)); break;
    case 0x07u:
        r = vec4(max(a.x, 0.0), max(a.y, 0.0), a.z, clamp(a.w, -127.9961, 127.9961));
        cx = a.x >= 0.0;
        cy = a.y >= 0.0;
        break;
    case 0x08u: r = vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w)); break;
    case 0x09u:
    case 0x1Au: r = vec4(greaterThanEqual(a, b)); break;
    case 0x0Au:
    case 0x1Bu: r = vec4(lessThan(a, b)); break;
    case 0x0Bu: r = floor(a); break;
    case 0x0Cu: r = vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w); break;
    case 0x0Du: r = vec4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z, a.w < b.w ? a.w : b.w); break;
    case 0x0Eu: r = vec4(1.0 / a.x); break;
    case 0x0Fu: r = vec4(inversesqrt(a.x)); break;
    case 0x12u:
        if ((mask & 8u) != 0u) a0.x = int(a.x);
        if ((mask & 4u) != 0u) a0.y = int(a.y);
        return;
    case 0x13u: r = a; break;
    case 0x2Eu:
    case 0x2Fu:
        cx = cmp((w >> 24) & 7u, a.x, b.x);
        cy = cmp((w >> 21) & 7u, a.y, b.y);
        return;
    default: return;
    }
    write_dst(dst, mask, r);
}

void mad(uint w, uint op) {
    uint d = swz[w & 0x1Fu];
    uint dst = (w >> 24) & 31u, addr = (w >> 22) & 3u;
    uint s1 = (w >> 17) & 31u, s2, s3;
    uint a2 = 0u, a3 = 0u;
    if (op < 0x38u) {
        s2 = (w >> 12) & 31u;
        s3 = (w >> 5) & 127u;
        a3 = addr;
    } else {
        s2 = (w >> 10) & 127u;
        s3 = (w >> 5) & 31u;
        a2 = addr;
    }
    vec4 a = read_src(s1, (d >> 5) & 255u, (d & 16u) != 0u, 0u);
    vec4 b = read_src(s2, (d >> 14) & 255u, (d & 8192u) != 0u, a2);
    vec4 e = read_src(s3, (d >> 23) & 255u, (d & (1u << 22)) != 0u, a3);
    vec4 r = vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w)) + e;
    write_dst(dst, d & 15u, r);
}

// Leaves at the innermost loop; false when there is none (the run ends).
bool break_loop(inout uint pc) {
    while (depth > 0 && !stack[depth - 1].loop)
        --depth;
    if (depth == 0)
        return false;
    pc = stack[depth - 1].ret;
    --depth;
    return true;
}

void run() {
    uint pc = ib.y & 0xFFFFu;
    for (int step = 0; step < 65536; ++step) {
        while (depth > 0 && pc == stack[depth - 1].final_pc) {
            Frame f = stack[depth - 1];
            if (f.loop) {
                aL += f.incr;
                if (f.repeat > 0u) {
                    stack[depth - 1].repeat = f.repeat - 1u;
                    pc = f.start;
                    break;
                }
            }
            pc = f.ret;
            --depth;
        }
        if (pc >= 4096u)
            return;
        uint w = prog[pc];
        uint op = w >> 26;
        uint dest = (w >> 10) & 0xFFFu, count = w & 255u;
        if (op >= 0x30u) {
            mad(w, op);
        } else if (op < 0x20u || op == 0x2Eu || op == 0x2Fu) {
            arith(w, op);
        } else if (op == 0x22u) {
            return;
        } else if (op == 0x20u || (op == 0x23u && condition(w))) {
            if (!break_loop(pc))
                return;
            continue;
        } else if (op == 0x24u || (op == 0x25u && condition(w)) || (op == 0x26u && bool_uniform(w))) {
            push(dest, dest + count, pc + 1u, 0u, 0, false);
            pc = dest;
            continue;
        } else if (op == 0x27u || op == 0x28u) {
            bool t = op == 0x27u ? bool_uniform(w) : condition(w);
            if (t) {
                push(pc + 1u, dest, dest + count, 0u, 0, false);
            } else {
                push(dest, dest + count, dest + count, 0u, 0, false);
                pc = dest;
                continue;
            }
        } else if (op == 0x29u) {
            uint u = iu[(w >> 22) & 3u];
            aL = int((u >> 8) & 255u);
            int incr = int(u << 8) >> 24;
            push(pc + 1u, dest + 1u, dest + 1u, u & 255u, incr, true);
        } else if (op == 0x2Cu && condition(w)) {
            pc = dest;
            continue;
        } else if (op == 0x2Du && bool_uniform(w) != ((count & 1u) != 0u)) {
            pc = dest;
            continue;
        }
        pc += 1u;
    }
}

void main() {
    uint nattr = perm.z;
    uint base = perm.w + uint(gl_VertexIndex) * nattr;
    uint limit = uint(attrs.length());
    for (int i = 0; i < 16; ++i) {
        vin[i] = vec4(0.0, 0.0, 0.0, 1.0);
        vout[i] = vec4(0.0);
        tmp[i] = vec4(0.0);
    }
    for (uint a = 0u; a < nattr && a < 12u; ++a) {
        uint reg = a < 8u ? (perm.x >> (4u * a)) & 15u : (perm.y >> (4u * (a - 8u))) & 15u;
        if (base + a < limit)
            vin[reg] = attrs[base + a];
    }
    a0 = ivec2(0);
    aL = 0;
    cx = false;
    cy = false;
    depth = 0;
    run();

    float s[24];
    for (int i = 0; i < 24; ++i)
        s[i] = 0.0;
    s[3] = 1.0;
    s[11] = 1.0;
    uint taken = 0u, want = ib.w & 7u;
    for (uint i = 0u; i < 16u && taken < want; ++i) {
        if ((ib.z & (1u << i)) == 0u)
            continue;
        uint map = omap[taken >> 2][taken & 3u];
        for (uint k = 0u; k < 4u; ++k) {
            uint sem = (map >> (8u * k)) & 31u;
            if (sem < 24u)
                s[sem] = vout[i][k];
        }
        ++taken;
    }
#ifdef TEST_STORE_SLOTS
    for (int i = 0; i < 24; ++i)
        slots_out[gl_VertexIndex * 24 + i] = s[i];
#endif
    // Without a distance the factor would be NaN for every vertex.
    float near = (xf.z > 0.0 && xf.w > 0.0) ? mix(xf.z, 1.0, clamp((s[3] - xf.w) / xf.w, 0.0, 1.0)) : 1.0;
    gl_Position = vec4(s[0] * xf.x * near, s[1] * xf.y * near, CLIP_Z(-s[2], s[3]), s[3]);
    v_col = min(abs(vec4(s[8], s[9], s[10], s[11])), vec4(1.0));
    v_uv01 = vec4(s[12], s[13], s[14], s[15]);
    v_uv2tw = vec3(s[22], s[23], s[16]);
    v_quat = vec4(s[4], s[5], s[6], s[7]);
    v_view = vec3(s[18], s[19], s[20]);
}
