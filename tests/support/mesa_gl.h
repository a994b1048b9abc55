// Mesa's software OpenGL (llvmpipe) as an independent rasteriser for the
// software renderer's tests and benchmark: EGL's surfaceless platform, a
// compatibility context and an offscreen framebuffer object with RGBA8
// colour, 24-bit depth and 8-bit stencil. Reached through libEGL at run
// time. An EGL context spoils later GLX contexts in the process: tests open
// it in a child of their own.
#pragma once

#include <string>

namespace kdtest {

struct MesaGl {
    void (*Viewport)(int, int, int, int);
    void (*Enable)(unsigned);
    void (*Disable)(unsigned);
    void (*BlendFunc)(unsigned, unsigned);
    void (*BlendEquation)(unsigned);
    void (*DepthFunc)(unsigned);
    void (*ClearColor)(float, float, float, float);
    void (*ClearDepth)(double);
    void (*Clear)(unsigned);
    void (*EnableClientState)(unsigned);
    void (*VertexPointer)(int, unsigned, int, const void *);
    void (*ColorPointer)(int, unsigned, int, const void *);
    void (*TexCoordPointer)(int, unsigned, int, const void *);
    void (*DrawArrays)(unsigned, int, int);
    void (*Finish)();
    void (*ReadPixels)(int, int, int, int, unsigned, unsigned, void *);
    void (*GenTextures)(int, unsigned *);
    void (*BindTexture)(unsigned, unsigned);
    void (*TexImage2D)(unsigned, int, int, int, int, int, unsigned, unsigned, const void *);
    void (*TexParameteri)(unsigned, unsigned, int);
    void (*StencilFunc)(unsigned, int, unsigned);
    void (*StencilOp)(unsigned, unsigned, unsigned);
    void (*StencilMask)(unsigned);
    void (*ClearStencil)(int);
    void (*ColorMask)(unsigned char, unsigned char, unsigned char, unsigned char);
};

// The context made current on this thread with a width x height target
// bound; null (and *why) when Mesa is not there.
MesaGl *mesa_gl_open(int width, int height, std::string *why);

} // namespace kdtest
