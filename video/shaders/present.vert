#version 450
// Places one rectangle; corner c of vertex i is (i & 1, i >> 1).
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

VARYING(0) out vec2 v_uv;

void main() {
    vec2 c = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
    // The LCD framebuffers store 240 lines per screen column.
    v_uv = p.mode.z == 1 ? vec2(1.0 - c.y, 1.0 - c.x) : c;
    gl_Position = vec4(mix(p.dst.xy, p.dst.zw, c), 0.0, 1.0);
}
