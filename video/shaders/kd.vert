#version 450
// A GUI quad over the single view; the source may be turned by quarters.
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

VARYING(0) out vec2 v_uv;
VARYING(1) out vec2 v_local;

void main() {
    vec2 c = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
    int turn = p.flags.z & 3;
    vec2 t = turn == 0 ? c : turn == 1 ? vec2(c.y, 1.0 - c.x) : turn == 2 ? vec2(1.0) - c : vec2(1.0 - c.y, c.x);
    v_uv = mix(p.src.xy, p.src.zw, t);
    v_local = c;
    gl_Position = vec4(mix(p.dst.xy, p.dst.zw, c), 0.0, 1.0);
}
