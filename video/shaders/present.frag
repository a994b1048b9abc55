#version 450
// Scales one picture: nearest, linear, sharp bilinear or FXAA, then the
// colour controls.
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

const vec3 kLuma = vec3(0.299, 0.587, 0.114);

vec4 fxaa(vec2 uv, vec2 rcp) {
    vec4 m = texture(tex, uv);
    float nw = dot(texture(tex, uv + vec2(-1.0, -1.0) * rcp).rgb, kLuma);
    float ne = dot(texture(tex, uv + vec2(1.0, -1.0) * rcp).rgb, kLuma);
    float sw = dot(texture(tex, uv + vec2(-1.0, 1.0) * rcp).rgb, kLuma);
    float se = dot(texture(tex, uv + vec2(1.0, 1.0) * rcp).rgb, kLuma);
    float lm = dot(m.rgb, kLuma);
    float lo = min(lm, min(min(nw, ne), min(sw, se)));
    float hi = max(lm, max(max(nw, ne), max(sw, se)));
    if (hi - lo < max(0.0312, hi * 0.125))
        return m;
    vec2 dir = vec2(-((nw + ne) - (sw + se)), (nw + sw) - (ne + se));
    float reduce = max((nw + ne + sw + se) * 0.03125, 1.0 / 128.0);
    dir = clamp(dir / (min(abs(dir.x), abs(dir.y)) + reduce), -8.0, 8.0) * rcp;
    vec3 a = 0.5 * (texture(tex, uv + dir * (1.0 / 3.0 - 0.5)).rgb + texture(tex, uv + dir * (2.0 / 3.0 - 0.5)).rgb);
    vec3 b = a * 0.5 + 0.25 * (texture(tex, uv - dir * 0.5).rgb + texture(tex, uv + dir * 0.5).rgb);
    float lb = dot(b, kLuma);
    return vec4(lb < lo || lb > hi ? a : b, 1.0);
}

#ifdef VULKAN
// The filter fixed when the pipeline (or OpenGL program) is made (-1: the
// block's). A software
// rasteriser runs every branch of the shader for every pixel, the FXAA
// taps included, unless the unused ones are gone before it compiles.
layout(constant_id = 0) const int kFilter = -1;
#elif defined(PRESENT_FILTER)
const int kFilter = PRESENT_FILTER;
#else
const int kFilter = -1;
#endif

void main() {
    vec2 size = p.src.xy;
    vec2 t = v_uv * size;
    vec4 c;
    int kind = kFilter >= 0 ? kFilter : p.mode.x;
    if (kind == 0) {
        c = texture(tex, (floor(t) + 0.5) / size);
    } else if (kind == 2) {
        vec2 scale = max(p.src.zw, vec2(1.0));
        vec2 region = 0.5 - 0.5 / scale;
        vec2 base = floor(t - 0.5);
        vec2 f = t - 0.5 - base;
        // Flat inside each texel; only the outer band is blended.
        f = clamp((f - region) / (1.0 - 2.0 * region), 0.0, 1.0);
        c = texture(tex, (base + 0.5 + f) / size);
    } else if (kind == 4) {
        c = fxaa(v_uv, 1.0 / size);
    } else {
        c = texture(tex, v_uv);
    }
    if (p.mode.w == 1) {
        vec3 k = c.rgb * p.extra.x;
        k = (k - 0.5) * p.extra.y + 0.5;
        k = mix(vec3(dot(k, kLuma)), k, p.extra.z);
        c.rgb = clamp(k, 0.0, 1.0);
    }
    if (p.mode.y == 0)
        c.a = 1.0;
    o_color = c;
}
