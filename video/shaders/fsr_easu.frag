#version 450
// Edge-adaptive upscaling: twelve taps around the position, weighted by a
// Lanczos-like lobe that is stretched along the local edge and narrowed by
// its strength, then clamped to the nearest 2x2 texels so no ringing shows.
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif
#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
    vec4 dst;
    vec4 src;
    ivec4 mode;
    vec4 extra;
} p;
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif

VARYING(0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

// Luma good enough for edges, cheap: half red, all green, half blue.
float edge_luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }

// Direction and strength of the edge at one of the four centre texels,
// from its cross; w is its bilinear weight.
void analyse(inout vec2 dir, inout float len, float w, float up, float left, float centre, float right, float down) {
    float dx = right - left;
    float dy = down - up;
    float sx = max(max(abs(centre - left), abs(right - centre)), 1.0 / 32768.0);
    float sy = max(max(abs(centre - up), abs(down - centre)), 1.0 / 32768.0);
    float ex = clamp(abs(dx) / sx, 0.0, 1.0);
    float ey = clamp(abs(dy) / sy, 0.0, 1.0);
    dir += vec2(dx, dy) * w;
    len += (ex * ex + ey * ey) * 0.5 * w;
}

void tap(inout vec3 acc, inout float wsum, vec2 off, vec2 dir, vec2 len2, float lob, float clip, vec3 c) {
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, -off.x * dir.y + off.y * dir.x) * len2;
    float d2 = min(dot(v, v), clip);
    // Window (2/5 d2 - 1)^2 scaled to 1 at 0, times the lobe (lob d2 - 1)^2.
    float wb = (25.0 / 16.0) * (0.4 * d2 - 1.0) * (0.4 * d2 - 1.0) - (25.0 / 16.0 - 1.0);
    float wa = (lob * d2 - 1.0) * (lob * d2 - 1.0);
    float w = wb * wa;
    acc += c * w;
    wsum += w;
}

void main() {
    vec2 in_size = p.src.xy;
    vec2 out_size = p.extra.xy;
    vec2 ip = gl_FragCoord.xy * (in_size / out_size) - 0.5;
    vec2 fp = floor(ip);
    vec2 pp = ip - fp;
    vec2 rcp = 1.0 / in_size;
    //     b c
    //   e f g h
    //   i j k l
    //     n o
    // Each gather sits on a texel corner and returns (low x, high y),
    // (high x, high y), (high x, low y), (low x, low y).
    vec2 g0 = (fp + vec2(1.0, 0.0)) * rcp; // b c f g
    vec2 g1 = (fp + vec2(0.0, 1.0)) * rcp; // e f i j
    vec2 g2 = (fp + vec2(2.0, 1.0)) * rcp; // g h k l
    vec2 g3 = (fp + vec2(1.0, 2.0)) * rcp; // j k n o
    vec4 r0 = textureGather(tex, g0, 0), gr0 = textureGather(tex, g0, 1), b0 = textureGather(tex, g0, 2);
    vec4 r1 = textureGather(tex, g1, 0), gr1 = textureGather(tex, g1, 1), b1 = textureGather(tex, g1, 2);
    vec4 r2 = textureGather(tex, g2, 0), gr2 = textureGather(tex, g2, 1), b2 = textureGather(tex, g2, 2);
    vec4 r3 = textureGather(tex, g3, 0), gr3 = textureGather(tex, g3, 1), b3 = textureGather(tex, g3, 2);
    vec3 cb = vec3(r0.w, gr0.w, b0.w), cc = vec3(r0.z, gr0.z, b0.z);
    vec3 cf = vec3(r0.x, gr0.x, b0.x), cg = vec3(r0.y, gr0.y, b0.y);
    vec3 ce = vec3(r1.w, gr1.w, b1.w), ci = vec3(r1.x, gr1.x, b1.x), cj = vec3(r1.y, gr1.y, b1.y);
    vec3 ch = vec3(r2.z, gr2.z, b2.z), ck = vec3(r2.x, gr2.x, b2.x), cl = vec3(r2.y, gr2.y, b2.y);
    vec3 cn = vec3(r3.x, gr3.x, b3.x), co = vec3(r3.y, gr3.y, b3.y);
    float lb = edge_luma(cb), lc = edge_luma(cc), le = edge_luma(ce), lf = edge_luma(cf);
    float lg = edge_luma(cg), lh = edge_luma(ch), li = edge_luma(ci), lj = edge_luma(cj);
    float lk = edge_luma(ck), ll = edge_luma(cl), ln = edge_luma(cn), lo = edge_luma(co);

    vec2 dir = vec2(0.0);
    float len = 0.0;
    analyse(dir, len, (1.0 - pp.x) * (1.0 - pp.y), lb, le, lf, lg, lj);
    analyse(dir, len, pp.x * (1.0 - pp.y), lc, lf, lg, lh, lk);
    analyse(dir, len, (1.0 - pp.x) * pp.y, lf, li, lj, lk, ln);
    analyse(dir, len, pp.x * pp.y, lg, lj, lk, ll, lo);

    float d2 = dot(dir, dir);
    bool flat_dir = d2 < 1.0 / 32768.0;
    dir = flat_dir ? vec2(1.0, 0.0) : dir * inversesqrt(d2);
    len = len * len;
    // Along a diagonal the square of taps reaches further: stretch to match.
    float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clip = 1.0 / lob;

    vec3 acc = vec3(0.0);
    float wsum = 0.0;
    tap(acc, wsum, vec2(0.0, -1.0) - pp, dir, len2, lob, clip, cb);
    tap(acc, wsum, vec2(1.0, -1.0) - pp, dir, len2, lob, clip, cc);
    tap(acc, wsum, vec2(-1.0, 1.0) - pp, dir, len2, lob, clip, ci);
    tap(acc, wsum, vec2(0.0, 1.0) - pp, dir, len2, lob, clip, cj);
    tap(acc, wsum, vec2(0.0, 0.0) - pp, dir, len2, lob, clip, cf);
    tap(acc, wsum, vec2(-1.0, 0.0) - pp, dir, len2, lob, clip, ce);
    tap(acc, wsum, vec2(1.0, 1.0) - pp, dir, len2, lob, clip, ck);
    tap(acc, wsum, vec2(2.0, 1.0) - pp, dir, len2, lob, clip, cl);
    tap(acc, wsum, vec2(2.0, 0.0) - pp, dir, len2, lob, clip, ch);
    tap(acc, wsum, vec2(1.0, 0.0) - pp, dir, len2, lob, clip, cg);
    tap(acc, wsum, vec2(1.0, 2.0) - pp, dir, len2, lob, clip, co);
    tap(acc, wsum, vec2(0.0, 2.0) - pp, dir, len2, lob, clip, cn);

    vec3 lo_c = min(min(cf, cg), min(cj, ck));
    vec3 hi_c = max(max(cf, cg), max(cj, ck));
    vec3 c = wsum > 0.0 ? acc / wsum : cf;
    o_color = vec4(clamp(c, lo_c, hi_c), 1.0);
}
