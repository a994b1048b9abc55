#version 450
// GUI quad colour: feathered edges, a round mask, colour keys and tints.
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
    vec4 style;
    ivec4 flags;
    vec4 color;
} p;
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif

VARYING(0) in vec2 v_uv;
VARYING(1) in vec2 v_local;
layout(location = 0) out vec4 o_color;

const vec3 kLuma = vec3(0.299, 0.587, 0.114);

float feather(vec2 l) {
    float width = float(p.flags.x & 0xFF) / 100.0;
    if (width <= 0.0)
        return 1.0;
    float left = l.x + ((p.flags.x & 0x100) != 0 ? 1.0 : 0.0);
    float top = l.y + ((p.flags.x & 0x200) != 0 ? 1.0 : 0.0);
    float right = 1.0 - l.x + ((p.flags.x & 0x400) != 0 ? 1.0 : 0.0);
    float bottom = 1.0 - l.y + ((p.flags.x & 0x800) != 0 ? 1.0 : 0.0);
    return smoothstep(0.0, width, min(left, right)) * smoothstep(0.0, width, min(top, bottom));
}

float circle(vec2 l) {
    if (p.flags.y <= 0)
        return 1.0;
    float r = float(p.flags.y) / 100.0;
    return 1.0 - smoothstep(r - 0.04, r, distance(l, vec2(0.5)));
}

float largest(vec3 c) { return max(c.r, max(c.g, c.b)); }

void main() {
    float opacity = p.style.x;
    int mode = int(p.style.w + 0.5);
    if (mode == 2) {
        o_color = vec4(p.color.rgb, p.color.a * opacity * feather(v_local));
        return;
    }
    vec4 s = texture(tex, v_uv);
    float alpha = feather(v_local) * circle(v_local);
    if (mode == 3 || mode == 4) {
        vec3 lit;
        if (mode == 3) {
            lit = min(s.rgb * p.style.y, vec3(1.0));
        } else {
            lit = min(s.rgb * s.a * p.color.rgb * p.color.a * p.style.y, vec3(1.0));
            lit = mix(lit, vec3(dot(lit, kLuma)), p.style.z);
        }
        float cover = pow(largest(lit), 0.6);
        o_color = vec4(cover > 0.0 ? lit / cover : vec3(0.0), alpha * cover * opacity);
        return;
    }
    if (mode == 5) {
        o_color = vec4(min(s.rgb * p.color.rgb, vec3(1.0)), min(s.a * p.color.a, 1.0) * alpha * opacity);
        return;
    }
    if (mode == 6) {
        vec3 lit = min(s.rgb * s.a * p.color.rgb * p.color.a * alpha * opacity, vec3(1.0));
        float cover = largest(lit);
        o_color = vec4(cover > 0.0 ? lit / cover : vec3(0.0), cover);
        return;
    }
    vec3 rgb = s.rgb;
    if (mode == 1)
        alpha *= smoothstep(p.style.y, p.style.z, largest(s.rgb));
    if (mode == 0 && p.style.y > 1.0) {
        rgb = s.rgb * p.style.y;
        rgb /= max(1.0, largest(rgb));
    }
    o_color = vec4(rgb, alpha * opacity);
}
