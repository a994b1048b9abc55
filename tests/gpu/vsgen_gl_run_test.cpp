// Runs generated OpenGL texts on Mesa's software OpenGL (the shader
// harness's EGL context, no display) and reads the vertex results back
// through transform feedback; the expected values are worked out by hand
// from the PICA's rules, or come from the CPU interpreter for random programs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_vsgen/vs_draw.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "main/env_switch.h"
#include "support/pica_programs.h"
#include "support/shader_harness.h"

namespace {

using kdtest::arith;
using kdtest::close_enough;
using kdtest::flow;
using kdtest::kFull;
using kdtest::RandomFlow;

// The few OpenGL entry points used.
using GLuint = unsigned;
using GLint = int;
using GLenum = unsigned;
using GLsizei = int;

constexpr GLenum kVertexShader = 0x8B31, kCompileStatus = 0x8B81, kLinkStatus = 0x8B82,
                 kInterleaved = 0x8C8C, kUniformBuffer = 0x8A11, kTextureBuffer = 0x8C2A, kR32ui = 0x8236,
                 kTfBuffer = 0x8C8E, kRasterizerDiscard = 0x8C89, kPoints = 0, kStaticDraw = 0x88E4,
                 kTexture0 = 0x84C0;

struct Gl {
    bool ok = false;
    std::string why;
    GLuint (*CreateShader)(GLenum);
    void (*ShaderSource)(GLuint, GLsizei, const char *const *, const GLint *);
    void (*CompileShader)(GLuint);
    void (*GetShaderiv)(GLuint, GLenum, GLint *);
    void (*GetShaderInfoLog)(GLuint, GLsizei, GLsizei *, char *);
    GLuint (*CreateProgram)();
    void (*AttachShader)(GLuint, GLuint);
    void (*TransformFeedbackVaryings)(GLuint, GLsizei, const char *const *, GLenum);
    void (*LinkProgram)(GLuint);
    void (*GetProgramiv)(GLuint, GLenum, GLint *);
    void (*GetProgramInfoLog)(GLuint, GLsizei, GLsizei *, char *);
    void (*UseProgram)(GLuint);
    GLuint (*GetUniformBlockIndex)(GLuint, const char *);
    void (*UniformBlockBinding)(GLuint, GLuint, GLuint);
    GLint (*GetUniformLocation)(GLuint, const char *);
    void (*Uniform1i)(GLint, GLint);
    void (*GenBuffers)(GLsizei, GLuint *);
    void (*BindBuffer)(GLenum, GLuint);
    void (*BufferData)(GLenum, ptrdiff_t, const void *, GLenum);
    void (*BindBufferBase)(GLenum, GLuint, GLuint);
    void (*GenTextures)(GLsizei, GLuint *);
    void (*ActiveTexture)(GLenum);
    void (*BindTexture)(GLenum, GLuint);
    void (*TexBuffer)(GLenum, GLenum, GLuint);
    void (*GenVertexArrays)(GLsizei, GLuint *);
    void (*BindVertexArray)(GLuint);
    void (*Enable)(GLenum);
    void (*BeginTransformFeedback)(GLenum);
    void (*EndTransformFeedback)();
    void (*DrawArrays)(GLenum, GLint, GLsizei);
    void (*GetBufferSubData)(GLenum, ptrdiff_t, ptrdiff_t, void *);
    void (*Finish)();
    void (*DeleteProgram)(GLuint);
    void (*DeleteShader)(GLuint);
    GLenum (*GetError)();
    void (*BindFramebuffer)(GLenum, GLuint);
    GLuint framebuffer = 0;
};

// The entry points and a framebuffer of its own, on the EGL thread.
void load_gl(Gl &r) {
    bool all = true;
    auto load = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(kdtest::egl_proc(name));
        all = all && fn;
    };
    load(r.CreateShader, "glCreateShader");
    load(r.ShaderSource, "glShaderSource");
    load(r.CompileShader, "glCompileShader");
    load(r.GetShaderiv, "glGetShaderiv");
    load(r.GetShaderInfoLog, "glGetShaderInfoLog");
    load(r.CreateProgram, "glCreateProgram");
    load(r.AttachShader, "glAttachShader");
    load(r.TransformFeedbackVaryings, "glTransformFeedbackVaryings");
    load(r.LinkProgram, "glLinkProgram");
    load(r.GetProgramiv, "glGetProgramiv");
    load(r.GetProgramInfoLog, "glGetProgramInfoLog");
    load(r.UseProgram, "glUseProgram");
    load(r.GetUniformBlockIndex, "glGetUniformBlockIndex");
    load(r.UniformBlockBinding, "glUniformBlockBinding");
    load(r.GetUniformLocation, "glGetUniformLocation");
    load(r.Uniform1i, "glUniform1i");
    load(r.GenBuffers, "glGenBuffers");
    load(r.BindBuffer, "glBindBuffer");
    load(r.BufferData, "glBufferData");
    load(r.BindBufferBase, "glBindBufferBase");
    load(r.GenTextures, "glGenTextures");
    load(r.ActiveTexture, "glActiveTexture");
    load(r.BindTexture, "glBindTexture");
    load(r.TexBuffer, "glTexBuffer");
    load(r.GenVertexArrays, "glGenVertexArrays");
    load(r.BindVertexArray, "glBindVertexArray");
    load(r.Enable, "glEnable");
    load(r.BeginTransformFeedback, "glBeginTransformFeedback");
    load(r.EndTransformFeedback, "glEndTransformFeedback");
    load(r.DrawArrays, "glDrawArrays");
    load(r.GetBufferSubData, "glGetBufferSubData");
    load(r.Finish, "glFinish");
    load(r.DeleteProgram, "glDeleteProgram");
    load(r.DeleteShader, "glDeleteShader");
    load(r.GetError, "glGetError");
    // No window: draws need a framebuffer of their own.
    void (*gen_fb)(GLsizei, GLuint *), (*gen_rb)(GLsizei, GLuint *),
        (*bind_rb)(GLenum, GLuint), (*rb_storage)(GLenum, GLenum, GLsizei, GLsizei),
        (*fb_rb)(GLenum, GLenum, GLenum, GLuint);
    load(gen_fb, "glGenFramebuffers");
    load(r.BindFramebuffer, "glBindFramebuffer");
    load(gen_rb, "glGenRenderbuffers");
    load(bind_rb, "glBindRenderbuffer");
    load(rb_storage, "glRenderbufferStorage");
    load(fb_rb, "glFramebufferRenderbuffer");
    if (all) {
        GLuint rb;
        gen_fb(1, &r.framebuffer);
        r.BindFramebuffer(0x8D40, r.framebuffer);
        gen_rb(1, &rb);
        bind_rb(0x8D41, rb);
        rb_storage(0x8D41, 0x8058, 1, 1);
        fb_rb(0x8D40, 0x8CE0, 0x8D41, rb);
    }
    r.ok = all;
    if (!all)
        r.why = "OpenGL entry points missing";
}

// Made once for the process, on the shader harness's EGL thread, where the
// context is current (kept off the test thread so that the window tests'
// GLX contexts in the same process still work).
Gl &gl() {
    static Gl g = [] {
        Gl r{};
        if (!kdtest::egl_info().ok) {
            r.why = kdtest::egl_info().why;
            return r;
        }
        kdtest::egl_run([&r] { load_gl(r); });
        return r;
    }();
    return g;
}

constexpr int kFloatsPerVertex = 4 + 4 + 4 + 3 + 4 + 3;
const char *const kVaryings[] = {"gl_Position", "v_col", "v_uv01", "v_uv2tw", "v_quat", "v_view"};

// On the EGL thread.
std::vector<float> run_gl_here(const std::string &glsl, const VsDraw &block, const std::vector<uint32_t> &raw,
                          int count, std::string *error) {
    Gl &g = gl();
    // The shader harness's passes share the context and bind their own.
    g.BindFramebuffer(0x8D40, g.framebuffer);
    GLuint sh = g.CreateShader(kVertexShader);
    const char *src = glsl.c_str();
    g.ShaderSource(sh, 1, &src, nullptr);
    g.CompileShader(sh);
    GLint ok = 0;
    char log[4096] = {};
    g.GetShaderiv(sh, kCompileStatus, &ok);
    if (!ok) {
        g.GetShaderInfoLog(sh, sizeof log, nullptr, log);
        *error = std::string("compile: ") + log;
        return {};
    }
    GLuint prog = g.CreateProgram();
    g.AttachShader(prog, sh);
    g.TransformFeedbackVaryings(prog, 6, kVaryings, kInterleaved);
    g.LinkProgram(prog);
    g.GetProgramiv(prog, kLinkStatus, &ok);
    if (!ok) {
        g.GetProgramInfoLog(prog, sizeof log, nullptr, log);
        *error = std::string("link: ") + log;
        return {};
    }
    g.UseProgram(prog);
    GLuint vao, bufs[3], tex;
    g.GenVertexArrays(1, &vao);
    g.BindVertexArray(vao);
    g.GenBuffers(3, bufs);
    g.BindBuffer(kUniformBuffer, bufs[0]);
    g.BufferData(kUniformBuffer, sizeof block, &block, kStaticDraw);
    g.UniformBlockBinding(prog, g.GetUniformBlockIndex(prog, "VsDraw"), 0);
    g.BindBufferBase(kUniformBuffer, 0, bufs[0]);
    std::vector<uint32_t> words = raw;
    words.resize(words.size() + 4);
    g.BindBuffer(kTextureBuffer, bufs[1]);
    g.BufferData(kTextureBuffer, static_cast<ptrdiff_t>(words.size() * 4), words.data(), kStaticDraw);
    g.GenTextures(1, &tex);
    g.ActiveTexture(kTexture0);
    g.BindTexture(kTextureBuffer, tex);
    g.TexBuffer(kTextureBuffer, kR32ui, bufs[1]);
    g.Uniform1i(g.GetUniformLocation(prog, "raw_buf"), 0);
    std::vector<float> out(static_cast<size_t>(count) * kFloatsPerVertex, -12345.0f);
    g.BindBuffer(kTfBuffer, bufs[2]);
    g.BufferData(kTfBuffer, static_cast<ptrdiff_t>(out.size() * 4), out.data(), kStaticDraw);
    g.BindBufferBase(kTfBuffer, 0, bufs[2]);
    g.Enable(kRasterizerDiscard);
    g.BeginTransformFeedback(kPoints);
    g.DrawArrays(kPoints, 0, count);
    g.EndTransformFeedback();
    g.Finish();
    g.GetBufferSubData(kTfBuffer, 0, static_cast<ptrdiff_t>(out.size() * 4), out.data());
    if (GLenum e = g.GetError())
        *error = "OpenGL error " + std::to_string(e);
    g.DeleteProgram(prog);
    g.DeleteShader(sh);
    return out;
}

// Runs `glsl` for `count` vertices; per vertex gl_Position, v_col, v_uv01,
// v_uv2tw, v_quat, v_view.
std::vector<float> run_gl(const std::string &glsl, const VsDraw &block, const std::vector<uint32_t> &raw,
                          int count, std::string *error) {
    std::vector<float> out;
    kdtest::egl_run([&] { out = run_gl_here(glsl, block, raw, count, error); });
    return out;
}


struct VsgenGlRun : testing::Test {
    VsDraw block{};
    void SetUp() override {
        if (!gl().ok) {
            // CI installs Mesa: there a missing EGL is a fault of the set-up, not a reason to pass.
            if (std::getenv("CI"))
                FAIL() << "Mesa OpenGL through EGL unavailable: " << gl().why;
            GTEST_SKIP() << "Mesa OpenGL through EGL unavailable: " << gl().why;
        }
        pica_test_reset();
        vsgen_key_test_reset();
        // o0 is the position, o1 the colour.
        g_pica.regs[0x04F] = 2;
        g_pica.regs[0x2BD] = 3;
        g_pica.regs[0x050] = 0x03020100;
        g_pica.regs[0x051] = 0x0B0A0908;
        g_pica.shader_memory[kPicaProgramWords] = kFull;
        block.xf[0] = block.xf[1] = 1.0f;
    }
    void TearDown() override {
        env_switch_test_clear();
        pica_test_reset();
        vsgen_key_test_reset();
    }
    static void load(const std::vector<uint32_t> &words) {
        for (uint32_t i = 0; i < kPicaProgramWords; i++)
            g_pica.shader_memory[i] = i < words.size() ? words[i] : flow(0x21);
        g_pica.shader_generation++;
    }
    void set_c(int i, float x, float y, float z, float w) {
        block.c[i][0] = x;
        block.c[i][1] = y;
        block.c[i][2] = z;
        block.c[i][3] = w;
    }
    // The text of one form run for `count` vertices.
    std::vector<float> run(bool flat, int count = 1, const std::vector<uint32_t> &raw = {}) {
        env_switch_test_override("TRV_VSGEN_FLAT", flat ? "1" : nullptr);
        const char *t = nullptr;
        size_t n = 0;
        EXPECT_EQ(vsgen_gl_source("(z)", &t, &n), 0);
        std::string err;
        std::vector<float> out = run_gl(std::string(t, n), block, raw, count, &err);
        EXPECT_EQ(err, "");
        return out;
    }
};

TEST_F(VsgenGlRun, LoopCountsWithALAndRelativeUniforms) {
    // r0 = 0; LOOP i0 { r0 += c[aL] }; o0 = r0; o1 = c10.
    // i0: count 2 (three passes), start 1, step 2: c1 + c3 + c5.
    load({flow(0x29, 1, 0, 0), arith(0x00, 0x10, 0x20, 0x10, 0, 3), arith(0x13, 0, 0x10, 0, 0),
          arith(0x13, 1, 0x2A, 0, 0), flow(0x22)});
    block.iu[0] = 2 | (1u << 8) | (2u << 16);
    set_c(1, 1, 2, 3, 4);
    set_c(3, 10, 20, 30, 40);
    set_c(5, 100, 200, 300, 400);
    set_c(10, 0.25f, -0.5f, 2.0f, 0.75f);
    for (bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "dispatcher" : "structured");
        std::vector<float> v = run(flat);
        ASSERT_EQ(v.size(), static_cast<size_t>(kFloatsPerVertex));
        EXPECT_EQ(v[0], 111.0f);
        EXPECT_EQ(v[1], 222.0f);
        EXPECT_EQ(v[2], -333.0f); // depth axis negated, CLIP_Z passes it through
        EXPECT_EQ(v[3], 444.0f);
        EXPECT_EQ(v[4], 0.25f); // colour by absolute value, clamped
        EXPECT_EQ(v[5], 0.5f);
        EXPECT_EQ(v[6], 1.0f);
        EXPECT_EQ(v[7], 0.75f);
    }
    // A negative step counts down: start 9, step -3 (three passes) reads c9, c6, c3.
    block.iu[0] = 2 | (9u << 8) | (0xFDu << 16);
    set_c(9, 1000, 0, 0, 0);
    set_c(6, 5000, 0, 0, 0);
    for (bool flat : {false, true}) {
        std::vector<float> v = run(flat);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v[0], 6010.0f) << flat;
    }
}

TEST_F(VsgenGlRun, BreakInACalledBodyEndsTheCallOrTheLoop) {
    // LOOP i0 (three passes) { r0 += c0; CALL 6..7 }; o0 = r0.  Body at 6: BREAK.
    load({flow(0x29, 2, 0, 0), arith(0x00, 0x10, 0x20, 0x10, 0), flow(0x24, 6, 1), arith(0x13, 0, 0x10, 0, 0),
          flow(0x22), flow(0x21), flow(0x20)});
    block.iu[0] = 2;
    set_c(0, 1, 1, 1, 1);
    std::vector<float> s = run(false);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], 3.0f); // only the call ended: all three passes ran
    std::vector<float> d = run(true);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0], 1.0f); // the loop was left in its first pass
}

TEST_F(VsgenGlRun, PicaProductsAndNearPlane) {
    // o0 = c0 * c1 (zero times infinity is zero); o1 = max(c2, c3) with a
    // NaN in c2. Sources 2 have five bits, so r0 = c1 and r1 = c3 first.
    load({arith(0x13, 0x10, 0x21, 0, 0), arith(0x13, 0x11, 0x23, 0, 0), arith(0x08, 0, 0x20, 0x10, 0),
          arith(0x0C, 1, 0x22, 0x11, 0), flow(0x22)});
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    set_c(0, 0, 2, 0, 1);
    set_c(1, inf, 3, -inf, 5);
    set_c(2, nan, 0.5f, 0.1f, 0.2f);
    set_c(3, 0.3f, 0.6f, 0.4f, 0.1f);
    std::vector<float> v = run(false);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 6.0f);
    EXPECT_EQ(v[3], 5.0f);
    EXPECT_EQ(v[4], 0.3f); // NaN operand: the other one
    EXPECT_EQ(v[5], 0.6f);
    EXPECT_EQ(v[6], 0.4f);
    EXPECT_EQ(v[7], 0.2f);
    // The near-plane factor: f = 0.5, d = 10; w 5 gives 0.5, 15 gives 0.75,
    // 20 gives 1; a zero distance switches it off instead of making NaN.
    load({arith(0x13, 0, 0x20, 0, 0), flow(0x22)});
    struct Row {
        float f, dist, w, scale;
    };
    const Row rows[] = {{0.5f, 10, 5, 0.5f}, {0.5f, 10, 15, 0.75f}, {0.5f, 10, 20, 1.0f}, {0.5f, 10, 40, 1.0f},
                        {0.0f, 10, 5, 1.0f}, {0.5f, 0, 5, 1.0f}};
    for (const Row &r : rows) {
        set_c(0, 4, 8, 1, r.w);
        block.xf[2] = r.f;
        block.xf[3] = r.dist;
        std::vector<float> o = run(false);
        ASSERT_FALSE(o.empty());
        EXPECT_FLOAT_EQ(o[0], 4 * r.scale) << r.f << " " << r.dist << " " << r.w;
        EXPECT_FLOAT_EQ(o[1], 8 * r.scale);
    }
}

TEST_F(VsgenGlRun, AttributesAreFetchedFromTheRawData) {
    // v0 floats (x, y, z), v1 signed shorts, v2 signed bytes, v3 unsigned
    // bytes, v4 its default; o0 = v0 + v1, o1 = v2 * v3 products by mapping
    // several outputs.
    g_pica.regs[0x202] = 4u << 28; // five attributes
    g_pica.regs[0x2BB] = 0x43210;
    g_pica.regs[0x04F] = 5;
    g_pica.regs[0x2BD] = 0x1F;
    g_pica.regs[0x050] = 0x03020100; // o0 position
    g_pica.regs[0x051] = 0x07060504; // o1 quaternion
    g_pica.regs[0x052] = 0x0F0E0D0C; // o2 texture coordinates
    g_pica.regs[0x053] = 0x1F141312; // o3 view
    g_pica.regs[0x054] = 0x1F171610; // o4 uv2 and uv0 w
    load({arith(0x13, 0, 0, 0, 0), arith(0x13, 1, 1, 0, 0), arith(0x13, 2, 2, 0, 0), arith(0x13, 3, 3, 0, 0),
          arith(0x13, 4, 4, 0, 0), flow(0x22)});
    // Vertex layout, stride 20: floats at 0, shorts at 12, bytes at 16 (x, y
    // signed), unsigned bytes at 18.
    auto f = [](float x) {
        uint32_t u;
        memcpy(&u, &x, 4);
        return u;
    };
    std::vector<uint32_t> raw;
    for (int k = 0; k < 2; k++) {
        raw.push_back(f(1.5f + k));
        raw.push_back(f(-2.0f));
        raw.push_back(f(0.25f));
        raw.push_back((0x8001u << 16) | static_cast<uint16_t>(-5 - k)); // -5-k, -32767
        raw.push_back(0xFFu << 24 | 0x80u << 16 | 0x7Fu << 8 | 0xFEu); // bytes FE 7F 80 FF
    }
    block.perm[3] = 0;
    const uint32_t kF = kVsFetchFromRaw;
    uint32_t fa[5][4] = {{0, 20, kF | 3 | (3u << 4)}, {12, 20, kF | 2 | (2u << 4)}, {16, 20, kF | 0 | (2u << 4)},
                         {18, 20, kF | 1 | (2u << 4)}, {0, 20, 3 | (4u << 4)}};
    memcpy(block.fa, fa, sizeof fa);
    block.fdef[4][0] = 7;
    block.fdef[4][1] = 8;
    block.fdef[4][2] = 9;
    block.fdef[4][3] = 10;
    std::vector<float> v = run(false, 2, raw);
    ASSERT_EQ(v.size(), static_cast<size_t>(2 * kFloatsPerVertex));
    for (int k = 0; k < 2; k++) {
        const float *o = &v[static_cast<size_t>(k) * kFloatsPerVertex];
        SCOPED_TRACE(k);
        EXPECT_EQ(o[0], 1.5f + k);
        EXPECT_EQ(o[1], -2.0f);
        EXPECT_EQ(o[2], -0.25f);
        EXPECT_EQ(o[3], 1.0f); // w of a three-component attribute
        // v_col defaults (0, 0, 0, 1); v_uv01 = o2.xy + uv1 = (-2, 127)... (o2 is bytes FE 7F: -2, 127)
        EXPECT_EQ(o[8], -2.0f);
        EXPECT_EQ(o[9], 127.0f);
        EXPECT_EQ(o[10], 0.0f); // z of a two-component attribute
        EXPECT_EQ(o[11], 1.0f);
        // v_uv2tw = (uv2 u, uv2 v, uv0 w) from o4 = default (7, 8, 9, 10): 0x16 y, 0x17 z, 0x10 x.
        EXPECT_EQ(o[12], 8.0f);
        EXPECT_EQ(o[13], 9.0f);
        EXPECT_EQ(o[14], 7.0f);
        // v_quat = o1, signed shorts.
        EXPECT_EQ(o[15], static_cast<float>(-5 - k));
        EXPECT_EQ(o[16], -32767.0f);
        // v_view = o3.xyz, unsigned bytes 80 FF and the default z, w.
        EXPECT_EQ(o[19], 128.0f);
        EXPECT_EQ(o[20], 255.0f);
        EXPECT_EQ(o[21], 0.0f);
    }
}

// The CPU interpreter with its output mapping is the reference: each GPU
// vertex is compared with the SwVertex it shades for the same inputs.
TEST_F(VsgenGlRun, RandomProgramsMatchTheInterpreterInBothForms) {
    constexpr int kVertices = 200;
    // Immediate mode: the interpreter reads the held vertices, the GPU text
    // the same floats from the raw data.
    g_pica.immediate_drawing = 1;
    g_pica.immediate_count = kVertices;
    g_pica.regs[0x242] = 3; // v0-v3
    g_pica.regs[0x2BB] = 0x3210;
    g_pica.regs[0x04F] = 7;
    g_pica.regs[0x2BD] = 0x7F;
    // Every semantic mapped once, over o0-o6 (o3 carries uv0 w and uv2).
    const uint32_t maps[] = {0x03020100, 0x0B0A0908, 0x0F0E0D0C, 0x1F171610, 0x07060504, 0x1F141312, 0x1F1F1F1F};
    for (uint32_t k = 0; k < 7; k++)
        g_pica.regs[0x050 + k] = maps[k];
    for (uint32_t a = 0; a < 4; a++) {
        block.fa[a][0] = 16 * a;
        block.fa[a][1] = 64;
        block.fa[a][2] = kVsFetchFromRaw | 3 | (4u << 4);
    }
    static const float kValues[] = {-2, -1.5f, -1, -0.5f, 0, 0.5f, 1, 1.5f, 2, 3};
    for (bool approximate : {false, true}) {
        for (uint32_t seed = 1; seed <= 12; seed++) {
            SCOPED_TRACE(testing::Message() << (approximate ? "approximate" : "exact") << " seed " << seed);
            RandomFlow m(seed, approximate);
            m.body(0, 12 + m.pick(12), false);
            for (uint32_t k = 0; k < 7; k++)
                m.w[m.next++] = arith(0x13, k, 0x10 + (k & 3), 0, 127);
            m.w[m.next++] = flow(0x22);
            load(m.w);
            for (uint32_t i = 0; i < 127; i++)
                g_pica.shader_memory[kPicaProgramWords + i] =
                    m.pick(16) | (m.pick(2) << 4) | (m.pick(256) << 5) | (m.pick(2) << 13) | (m.pick(256) << 14) |
                    (m.pick(2) << 22) | (m.pick(256) << 23);
            g_pica.shader_memory[kPicaProgramWords + 127] = kFull;
            for (uint32_t i = 0; i < 96; i++)
                for (int k = 0; k < 4; k++)
                    g_pica.uniforms[i][k] = block.c[i][k] = kValues[m.pick(10)];
            g_pica.regs[0x2B0] = block.ib[0] = m.pick(65536);
            for (uint32_t i = 0; i < 4; i++)
                g_pica.regs[0x2B1 + i] = block.iu[i] = m.pick(4) | (m.pick(6) << 8) | ((m.pick(2) ? 1u : 0xFFu) << 16);
            std::vector<uint32_t> raw(kVertices * 16);
            for (size_t i = 0; i < raw.size(); i++) {
                float f = kValues[m.pick(10)];
                memcpy(&raw[i], &f, 4);
                g_pica.immediate[i / 16][(i / 4) % 4][i % 4] = f;
            }
            std::vector<SwVertex> want(kVertices);
            for (uint32_t vtx = 0; vtx < kVertices; vtx++)
                pica_sw_shade_vertex(&want[vtx], vtx);
            for (bool flat : {false, true}) {
                SCOPED_TRACE(flat ? "dispatcher" : "structured");
                std::vector<float> out = run(flat, kVertices, raw);
                ASSERT_EQ(out.size(), static_cast<size_t>(kVertices * kFloatsPerVertex));
                int bad = 0;
                for (int vtx = 0; vtx < kVertices && bad < 3; vtx++) {
                    const SwVertex &s = want[static_cast<size_t>(vtx)];
                    // gl_Position's z is the depth axis negated; CLIP_Z "(z)" passes it through.
                    const float expect[kFloatsPerVertex] = {
                        s.position[0], s.position[1], -s.position[2], s.position[3], s.colour[0],
                        s.colour[1], s.colour[2], s.colour[3], s.tex0[0], s.tex0[1], s.tex1[0], s.tex1[1],
                        s.tex2[0], s.tex2[1], s.tex0_w, s.quaternion[0], s.quaternion[1], s.quaternion[2],
                        s.quaternion[3], s.view[0], s.view[1], s.view[2]};
                    const float *got = &out[static_cast<size_t>(vtx) * kFloatsPerVertex];
                    for (int k = 0; k < kFloatsPerVertex; k++) {
                        if (!close_enough(expect[k], got[k], approximate)) {
                            ADD_FAILURE() << "vertex " << vtx << " value " << k << ": interpreter " << expect[k]
                                          << " GPU " << got[k];
                            bad++;
                            break;
                        }
                    }
                }
            }
        }
    }
}

} // namespace
