#version 450
// The interpolated colour alone: what a draw costs without its fragment work.
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif

VARYING(0) in vec4 v_col;
layout(location = 0) out vec4 o_col;

void main() {
    o_col = v_col;
}
