#version 450
// Contrast-adaptive sharpening over a five-tap cross; the negative lobe is
// limited per channel so the result cannot leave 0..1 however hard it pushes.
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

// The strongest lobe that keeps every channel inside 0..1 (a quarter would
// make the kernel singular).
const float kLobeLimit = 0.25 - 1.0 / 16.0;

void main() {
    ivec2 pos = ivec2(floor(gl_FragCoord.xy - p.extra.zw));
    ivec2 last = textureSize(tex, 0) - 1;
    vec3 b = texelFetch(tex, clamp(pos + ivec2(0, -1), ivec2(0), last), 0).rgb;
    vec3 d = texelFetch(tex, clamp(pos + ivec2(-1, 0), ivec2(0), last), 0).rgb;
    vec3 e = texelFetch(tex, clamp(pos, ivec2(0), last), 0).rgb;
    vec3 f = texelFetch(tex, clamp(pos + ivec2(1, 0), ivec2(0), last), 0).rgb;
    vec3 h = texelFetch(tex, clamp(pos + ivec2(0, 1), ivec2(0), last), 0).rgb;
    vec3 mn = min(min(b, d), min(f, h));
    vec3 mx = max(max(b, d), max(f, h));
    // Out = (e + L sum) / (1 + 4L) with L <= 0: stays >= 0 while
    // L >= -mn / 4mx, and <= 1 while L >= (1 - mx) / (4mn - 4).
    vec3 hit_lo = min(mn, e) / max(4.0 * mx, vec3(1.0 / 65536.0));
    vec3 hit_hi = (1.0 - max(mx, e)) / min(4.0 * mn - 4.0, vec3(-1.0 / 65536.0));
    vec3 lobe3 = max(-hit_lo, hit_hi);
    float lobe = max(-kLobeLimit, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * exp2(-p.extra.x);
    vec3 c = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
    o_color = vec4(clamp(c, 0.0, 1.0), 1.0);
}
