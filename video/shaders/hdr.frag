#version 450
// Final output for HDR and stereoscopic swapchains: the game's picture with
// the premultiplied interface over it, in nits, then PQ or scRGB.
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
    vec4 extra; // paper white, peak, knee, how far highlights move to white
} p;
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D game;
layout(set = 0, binding = 1) uniform sampler2D ui;
#else
uniform sampler2D game;
uniform sampler2D ui;
#endif

VARYING(0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

vec3 expand(vec3 c) {
    float r = p.extra.y / p.extra.x;
    float k = p.extra.z;
    float y = dot(c, vec3(0.2126, 0.7152, 0.0722));
    if (y <= k || r <= 1.0)
        return c;
    float t = min((y - k) / (1.0 - k), 1.0);
    float y2 = y + (r - 1.0) * t * t;
    return mix(c * y2 / y, vec3(y2), p.extra.w * t);
}

vec3 pq(vec3 nits) {
    const float m1 = 2610.0 / 16384.0;
    const float m2 = 2523.0 / 4096.0 * 128.0;
    const float c1 = 3424.0 / 4096.0;
    const float c2 = 2413.0 / 4096.0 * 32.0;
    const float c3 = 2392.0 / 4096.0 * 32.0;
    vec3 y = pow(clamp(nits / 10000.0, 0.0, 1.0), vec3(m1));
    return pow((c1 + c2 * y) / (1.0 + c3 * y), vec3(m2));
}

void main() {
    vec4 g = texture(game, v_uv);
    vec4 u = texture(ui, v_uv);
    if (p.mode.x == 0) {
        vec3 c = g.rgb * (1.0 - u.a) + u.rgb;
        if (p.mode.y == 1) {
            c = clamp(c, 0.0, 1.0);
            c = mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThan(c, vec3(0.04045)));
        }
        o_color = vec4(c, 1.0);
        return;
    }
    vec3 lin = pow(max(g.rgb, 0.0), vec3(2.2));
    vec3 gn = mix(expand(lin), lin, smoothstep(0.0, 0.25, u.a)) * p.extra.x;
    vec3 ul = u.a > 0.0 ? pow(u.rgb / u.a, vec3(2.2)) * p.extra.x : vec3(0.0);
    vec3 nits = gn * (1.0 - u.a) + ul * u.a;
    if (p.mode.x == 1) {
        const mat3 to2020 = mat3(0.6274, 0.0691, 0.0164, 0.3293, 0.9195, 0.0880, 0.0433, 0.0114, 0.8956);
        o_color = vec4(pq(to2020 * nits), 1.0);
    } else {
        o_color = vec4(nits / 80.0, 1.0);
    }
}
