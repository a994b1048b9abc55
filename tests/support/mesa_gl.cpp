/*
 * Builds an OpenGL context with no window and fills a table of function pointers for drawing into
 * an offscreen target. The steps depend on each other: library, EGL entry points, display,
 * context, OpenGL entry points, then the framebuffer, which needs both the context and the loaded
 * functions. Any failed step sets *why and returns null. The table is one static object, so the
 * caller does not free it and a second call fills the same one.
 */
#include "support/mesa_gl.h"

#include <dlfcn.h>

#include <cstdint>
#include <type_traits>

namespace kdtest {

MesaGl *mesa_gl_open(int width, int height, std::string *why) {
    static MesaGl gl;
    using Proc = void (*)();
    // The library is never closed, because the returned pointers lead into code it loaded.
    void *lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        *why = "no libEGL";
        return nullptr;
    }
    auto get_proc = reinterpret_cast<Proc (*)(const char *)>(dlsym(lib, "eglGetProcAddress"));
    if (!get_proc) {
        *why = "no eglGetProcAddress";
        return nullptr;
    }
    auto get_display =
        reinterpret_cast<void *(*)(unsigned, void *, const intptr_t *)>(get_proc("eglGetPlatformDisplay"));
    auto initialize = reinterpret_cast<unsigned (*)(void *, int *, int *)>(get_proc("eglInitialize"));
    auto bind_api = reinterpret_cast<unsigned (*)(unsigned)>(get_proc("eglBindAPI"));
    auto create_context = reinterpret_cast<void *(*)(void *, void *, void *, const int *)>(get_proc("eglCreateContext"));
    auto make_current = reinterpret_cast<unsigned (*)(void *, void *, void *, void *)>(get_proc("eglMakeCurrent"));
    if (!get_display || !initialize || !bind_api || !create_context || !make_current) {
        *why = "EGL entry points missing";
        return nullptr;
    }
    void *dpy = get_display(0x31DD /* surfaceless */, nullptr, nullptr);
    int major = 0, minor = 0;
    // The API is bound before the context is created, since EGL otherwise makes an OpenGL ES
    // context.
    if (!dpy || !initialize(dpy, &major, &minor) || !bind_api(0x30A2 /* OpenGL */)) {
        *why = "no surfaceless EGL display";
        return nullptr;
    }
    const int attrs[] = {0x3038};
    void *ctx = create_context(dpy, nullptr, nullptr, attrs);
    // Both surfaces are null, so there is no default framebuffer to draw to and the one made below
    // is required. The context is current on this thread only, so the table's functions must be
    // called from it.
    if (!ctx || !make_current(dpy, nullptr, nullptr, ctx)) {
        *why = "no OpenGL context";
        return nullptr;
    }
    bool all = true;
    // Casts each address to the pointer type of the variable passed in, so the signature comes
    // from that declaration and nothing checks it against the name. One null turns all false for
    // good, which lets a single test after the list cover every load.
    auto load = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(get_proc(name));
        all = all && fn;
    };
    // These are needed only to build the target, so they stay local and out of the caller's table.
    void (*gen_framebuffers)(int, unsigned *), (*bind_framebuffer)(unsigned, unsigned);
    void (*gen_renderbuffers)(int, unsigned *), (*bind_renderbuffer)(unsigned, unsigned);
    void (*storage)(unsigned, unsigned, int, int), (*attach)(unsigned, unsigned, unsigned, unsigned);
    load(gen_framebuffers, "glGenFramebuffers");
    load(bind_framebuffer, "glBindFramebuffer");
    load(gen_renderbuffers, "glGenRenderbuffers");
    load(bind_renderbuffer, "glBindRenderbuffer");
    load(storage, "glRenderbufferStorage");
    load(attach, "glFramebufferRenderbuffer");
    load(gl.Viewport, "glViewport");
    load(gl.Enable, "glEnable");
    load(gl.Disable, "glDisable");
    load(gl.BlendFunc, "glBlendFunc");
    load(gl.BlendEquation, "glBlendEquation");
    load(gl.DepthFunc, "glDepthFunc");
    load(gl.ClearColor, "glClearColor");
    load(gl.ClearDepth, "glClearDepth");
    load(gl.Clear, "glClear");
    load(gl.EnableClientState, "glEnableClientState");
    load(gl.VertexPointer, "glVertexPointer");
    load(gl.ColorPointer, "glColorPointer");
    load(gl.TexCoordPointer, "glTexCoordPointer");
    load(gl.DrawArrays, "glDrawArrays");
    load(gl.Finish, "glFinish");
    load(gl.ReadPixels, "glReadPixels");
    load(gl.GenTextures, "glGenTextures");
    load(gl.BindTexture, "glBindTexture");
    load(gl.TexImage2D, "glTexImage2D");
    load(gl.TexParameteri, "glTexParameteri");
    load(gl.StencilFunc, "glStencilFunc");
    load(gl.StencilOp, "glStencilOp");
    load(gl.StencilMask, "glStencilMask");
    load(gl.ClearStencil, "glClearStencil");
    load(gl.ColorMask, "glColorMask");
    if (!all) {
        *why = "OpenGL entry points missing";
        return nullptr;
    }
    unsigned fbo, rb[2];
    gen_framebuffers(1, &fbo);
    bind_framebuffer(0x8D40, fbo);
    gen_renderbuffers(2, rb);
    // Storage is given to whichever renderbuffer is bound, so each is bound before its storage
    // call.
    bind_renderbuffer(0x8D41, rb[0]);
    storage(0x8D41, 0x8058 /* RGBA8 */, width, height);
    attach(0x8D40, 0x8CE0, 0x8D41, rb[0]);
    bind_renderbuffer(0x8D41, rb[1]);
    storage(0x8D41, 0x88F0 /* DEPTH24_STENCIL8 */, width, height);
    // Depth and stencil share this one renderbuffer, so a single attach serves both.
    attach(0x8D40, 0x821A, 0x8D41, rb[1]);
    // Without a surface the context has no window size to start its viewport from, so it is set
    // here. The framebuffer stays bound for the caller's draws and reads.
    gl.Viewport(0, 0, width, height);
    return &gl;
}

} // namespace kdtest
