// OpenGL presentation on Mesa's llvmpipe under X: each pass from its one
// source against pictures computed here, and whole presented frames read
// back from the window.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "main/settings.h"
#include "renderers/pica_gl.h"
#include "renderers/pica_gl_testing.h"
#include "support/picture.h"
#include "support/stage_reference.h"
#include "ui/overlay_testing.h"
#include "video/gl/gl_internal.h"
#include "video/gl/gl_video_testing.h"
#include "video/shaders/shader_blocks.h"
#include "video/video_testing.h"
#include "window_support.h"

using kdtest::compare_pictures;
using kdtest::Picture;

namespace {

// Set when DISPLAY is missing. SetUp turns it into a skip or, under CI, a failure, and
// TearDownTestSuite returns early on it because nothing was started that would need closing.
bool s_skip = false;
// Carries the result of the one video_init call to each test's SetUp, which stops the test with a
// message if the start failed.
bool s_ok = false;

// One window, context and presenter serve the whole suite, so GL objects, counters and published
// settings outlive a single test. Tests therefore compare some counters as differences and put
// back shared state they changed, such as a lent screen or the brightness.
class GlPresent : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) {
            s_skip = true;
            return;
        }
        // The resets come first so that they can't undo what follows, and the renderer is chosen
        // before video_init because that call acts on the choice. StartFacts confirms the result
        // with video_is_opengl.
        video_test_reset();
        overlay_test_reset();
        video_test_set_vulkan_answer(-1);
        video_apply_setting("renderer", "opengl");
        s_ok = video_init(2) == 0;
    }
    static void TearDownTestSuite() {
        if (s_skip)
            return;
        // The presenter is closed while SDL still runs. SDL_Quit comes last because the window and
        // its context belong to SDL.
        video_test_close();
        video_test_reset();
        overlay_test_reset();
        kd_test_reset_screen();
        SDL_Quit();
    }

protected:
    void SetUp() override {
        // Both FAIL and GTEST_SKIP return from SetUp, and gtest then leaves out the test body, so
        // no GL call runs without a context. A CI run fails instead of skipping, or a missing X
        // server would pass unnoticed.
        if (s_skip) {
            if (std::getenv("CI"))
                FAIL() << "no DISPLAY: tools/run-tests starts Xvfb for these";
            GTEST_SKIP() << "no DISPLAY: the OpenGL presentation tests need X (tools/run-tests starts Xvfb)";
        }
        ASSERT_TRUE(s_ok) << "video_init failed under X";
        kd_test_reset_screen();
        begin();
    }
    void TearDown() override { kd_test_reset_screen(); }

    // What gl_present sets up before its passes.
    static void begin() {
        // Passes drawn directly by a test don't go through gl_present, so this state must be in
        // place first. A core profile refuses to draw without a vertex array, texture binds go to
        // whichever unit is active, and with blending on the output would mix with the cleared
        // target instead of replacing it.
        GlState &g = g_gl_state;
        g_gl.glBindVertexArray(g.vao);
        g_gl.glBindBuffer(GL_UNIFORM_BUFFER, g.ubo);
        g_gl.glActiveTexture(GL_TEXTURE0);
        g_gl.glDisable(GL_BLEND);
    }
};

// Makes a texture holding the picture's pixels, row 0 first. The upload relies on gl_size_texture
// leaving the new texture bound, as there is no bind in between. The caller owns the result and
// hands it to drop.
GlTexture upload(const Picture &p) {
    GlTexture t;
    gl_size_texture(t, p.width, p.height);
    // Picture rows are packed with no padding. A larger alignment left by other code would skew
    // odd widths: at 8, a row of 5 pixels is 20 bytes but GL would step 24.
    g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_BYTE, p.rgba.data());
    return t;
}

// Resets the whole struct as well as deleting the name, so that a later use can't reach a name GL
// may have given to another texture.
void drop(GlTexture &t) {
    g_gl.glDeleteTextures(1, &t.name);
    t = GlTexture{};
}

Picture read_texture(const GlTexture &t) {
    Picture p(t.width, t.height);
    // EXPECT and not ASSERT, since gtest's fatal checks can't be used in a function that returns a
    // value. After a failed read the picture still goes back to the caller, whose comparison then
    // reports too.
    EXPECT_TRUE(gl_video_test_read_texture(t.name, t.width, t.height, p.rgba.data()));
    return p;
}

// A target texture on framebuffer A, cleared to transparent black.
GlTexture target(int w, int h) {
    GlTexture t;
    gl_size_texture(t, w, h);
    // Framebuffer A is the presenter's own. It stays bound with the new texture attached, so the
    // next draw lands there, and the viewport makes clip space -1..1 cover exactly w by h pixels.
    // Thanks to the clear, a pixel the pass misses shows up as transparent black.
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, g_gl_state.fbo_a);
    g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.name, 0);
    g_gl.glViewport(0, 0, w, h);
    g_gl.glClearColor(0, 0, 0, 0);
    g_gl.glClear(GL_COLOR_BUFFER_BIT);
    return t;
}

// Runs one program from a picture to a picture. The pass draws over the whole target, so the scale
// is the target size over the source size: 400 x 240 into 800 x 480 is 2. The target is made after
// the source so that its framebuffer and viewport are current for the draw, and both textures are
// gone on return.
Picture run_pass(uint32_t program, const Picture &src, int filter, const float *extra, int colours, int w, int h,
                 int alpha = 0) {
    GlTexture s = upload(src);
    GlTexture t = target(w, h);
    gl_draw_pass(program, s, filter, alpha, extra, 0, w, h, 0, 0, static_cast<float>(w), static_cast<float>(h), 1,
                 colours);
    Picture out = read_texture(t);
    drop(s);
    drop(t);
    return out;
}

using kdtest::flat_picture;
using kdtest::pattern_picture;
using kdtest::to_byte;

Picture read_window(int w, int h) { return kdtest::read_gl_window(w, h); }

TEST_F(GlPresent, StartFacts) {
    GlVideoTestView v = gl_video_test_view();
    EXPECT_NE(v.present, 0u);
    EXPECT_NE(v.kd, 0u);
    // Uniform blocks are laid out in steps of this alignment. A vec4 in a std140 block sits on a
    // 16-byte boundary, so the step has to be a multiple of 16.
    EXPECT_GE(v.ring_alignment, 16);
    EXPECT_EQ(v.ring_alignment % 16, 0);
    EXPECT_TRUE(v.renderer_context);
    EXPECT_TRUE(v.compile_context);
    EXPECT_GE(gl_version(), 33);
    // The version is major times ten plus minor, so 33 is OpenGL 3.3 and 40 is 4.0. The FSR
    // programs are demanded from 4.0 on; below that they may be 0, and the FSR tests then skip
    // themselves.
    if (gl_version() >= 40) {
        EXPECT_NE(v.fsr_easu, 0u);
        EXPECT_NE(v.fsr_rcas, 0u);
    }
    // Two-channel textures became core in 3.0, and a core context need not list the extension any
    // more, so either answer is enough.
    EXPECT_TRUE(gl_has_extension("GL_ARB_texture_rg") || gl_version() >= 30);
    EXPECT_FALSE(gl_has_extension("GL_KORDYN_no_such_thing"));
    // Pins the size and order of the function table: 104 entries have indexes 0..103, and index
    // 104 must give null instead of reading past the end. Adding or moving a function means
    // changing these numbers.
    EXPECT_EQ(gl_function_count(), 104);
    EXPECT_STREQ(gl_function_name(0), "glGetString");
    EXPECT_STREQ(gl_function_name(29), "glReadPixels");
    EXPECT_STREQ(gl_function_name(103), "glGetQueryObjectui64v");
    EXPECT_EQ(gl_function_name(104), nullptr);
    EXPECT_TRUE(video_is_opengl());
    OverlayStubCalls calls = overlay_test_calls();
    EXPECT_EQ(calls.init_gl, 1);
    EXPECT_EQ(calls.hdr_mode, 0);
    EXPECT_FLOAT_EQ(calls.hdr_peak, 1000.0f);
    EXPECT_FLOAT_EQ(calls.hdr_paper, 200.0f);
    // Under Xvfb the display's mode has no refresh rate and no DPI.
    EXPECT_EQ(video_display_refresh(), 0);
    testing::internal::CaptureStderr();
    video_log_display();
    std::string line = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the prefix depends on the X server, which is why the line is checked in pieces and not as a
    // whole.
    EXPECT_EQ(line.rfind("video: display: the window windowed, 800x960; the display ", 0), 0u) << line;
    EXPECT_NE(line.find(" at 0 Hz (1 of 1); layout stacked, window aspect 1.78\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("scaling"), std::string::npos) << line;
}

TEST_F(GlPresent, CompileErrorsAreReported) {
    testing::internal::CaptureStderr();
    // The second line of the source is no GLSL under any version, so the compile has to fail. The
    // result must be 0, and the message must name both the shader and its stage.
    uint32_t s = gl_compile_shader("broken", GL_FRAGMENT_SHADER, "#version 330 core", "#version 450\nnot glsl;\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(err.rfind("video: OpenGL broken fragment shader: ", 0), 0u) << err;
}

TEST_F(GlPresent, NearestAtIntegerScaleGivesExactBlocks) {
    Picture src = pattern_picture(400, 240, 3);
    Picture out = run_pass(g_gl_state.present, src, kFilterNearest, nullptr, 0, 800, 480);
    Picture want(800, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            // Integer division gives the source texel: output pixels 6 and 7 both come from texel
            // 3, as their centres fall at 3.25 and 3.75 in the source. No centre touches a texel
            // edge at this scale, so the comparison allows no difference.
            const uint8_t *s = src.at(x / 2, y / 2);
            want.set(x, y, s[0], s[1], s[2]);
        }
    EXPECT_EQ(compare_pictures("gl-nearest-2x", out, want, 0), "");
}

TEST_F(GlPresent, SharpBilinearAtScaleOneEqualsBilinear) {
    // At scale one each output centre falls on a texel centre, where the neighbours have no
    // weight. Both filters must then give back the source itself, with one step allowed for
    // rounding.
    Picture src = pattern_picture(64, 48, 11);
    Picture sharp = run_pass(g_gl_state.present, src, kFilterSharp, nullptr, 0, 64, 48);
    Picture linear = run_pass(g_gl_state.present, src, kFilterLinear, nullptr, 0, 64, 48);
    EXPECT_EQ(compare_pictures("gl-sharp-vs-linear", sharp, linear, 1), "");
    EXPECT_EQ(compare_pictures("gl-linear-scale1", linear, src, 1), "");
}

TEST_F(GlPresent, FxaaLeavesFlatAreasAlone) {
    Picture src = flat_picture(64, 48, 90, 140, 200);
    for (int y = 30; y < 40; ++y)
        for (int x = 40; x < 60; ++x)
            src.set(x, y, 250, 20, 20);
    Picture out = run_pass(g_gl_state.present, src, kFilterFxaa, nullptr, 0, 64, 48);
    // Away from the block's edges the area is flat and must come back as it was.
    Picture got(20, 20), want(20, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const uint8_t *a = out.at(x + 4, y + 4), *e = src.at(x + 4, y + 4);
            got.set(x, y, a[0], a[1], a[2]);
            want.set(x, y, e[0], e[1], e[2]);
        }
    EXPECT_EQ(compare_pictures("gl-fxaa-flat", got, want, 0), "");
}

TEST_F(GlPresent, ColourControls) {
    Picture src = pattern_picture(40, 30, 5);
    // The controls are switched on but all at one, which tells a pass that alters neutral colours
    // from one that skips the controls. The result must equal the source exactly, while the toned
    // picture below may differ by a rounding step.
    const float neutral[4] = {1, 1, 1, 0};
    Picture same = run_pass(g_gl_state.present, src, kFilterNearest, neutral, 1, 40, 30);
    EXPECT_EQ(compare_pictures("gl-colour-neutral", same, src, 0), "");

    const float tone[4] = {1.2f, 0.8f, 0.5f, 0};
    Picture out = run_pass(g_gl_state.present, src, kFilterNearest, tone, 1, 40, 30);
    Picture want = kdtest::expected_colour_controls(src, 1.2f, 0.8f, 0.5f);
    EXPECT_EQ(compare_pictures("gl-colour-tone", out, want, 1), "");
}

// One GUI quad over a whole target of the source's size.
Picture run_quad(const Picture &src, const GuiQuadBlock &b) {
    // Draws with the GUI program directly, as gl_draw_pass is made for the picture passes. The
    // block has to be pushed before the draw that reads it, and the result is read before its
    // texture is dropped.
    GlTexture s = upload(src);
    GlTexture t = target(src.width, src.height);
    g_gl.glUseProgram(g_gl_state.kd);
    // Bound again here because making the target left the target's own texture bound. Without this
    // the quad would sample the texture it is drawing into.
    g_gl.glBindTexture(GL_TEXTURE_2D, s.name);
    gl_ring_push(&b, sizeof b);
    g_gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    Picture out = read_texture(t);
    drop(s);
    drop(t);
    return out;
}

// A quad that changes nothing: the destination is all of clip space, the source is the whole
// texture and the colour is white. Everything else starts at zero, so a test sets just the fields
// it is about.
GuiQuadBlock whole_quad(float mode) {
    GuiQuadBlock b{};
    b.dst[0] = -1, b.dst[1] = -1, b.dst[2] = 1, b.dst[3] = 1;
    b.src[0] = 0, b.src[1] = 0, b.src[2] = 1, b.src[3] = 1;
    b.style[0] = 1, b.style[3] = mode;
    b.color[0] = b.color[1] = b.color[2] = b.color[3] = 1;
    return b;
}

TEST_F(GlPresent, GuiQuadRows) {
    const int n = 64;
    Picture src = pattern_picture(n, n, 9);
    // The fields run name, feather, circle, turn, mode, colour. Each row departs from the plain
    // quad in one field, except the fill row, which combines feather, circle, mode and a tint that
    // is not opaque. The expected picture is computed from the same row.
    const kdtest::QuadCase rows[] = {
        {"feather-left-hard", 10 | 0x100, 0, 0, 0, {1, 1, 1, 1}},
        {"circle-50", 0, 50, 0, 0, {1, 1, 1, 1}},
        {"fill-no-texture", 10, 50, 0, 2, {0.25f, 0.5f, 0.75f, 0.8f}},
        {"turn-1", 0, 0, 1, 0, {1, 1, 1, 1}},
        {"turn-2", 0, 0, 2, 0, {1, 1, 1, 1}},
        {"turn-3", 0, 0, 3, 0, {1, 1, 1, 1}},
    };
    for (const kdtest::QuadCase &r : rows) {
        SCOPED_TRACE(r.name);
        GuiQuadBlock b = whole_quad(r.mode);
        b.flags[0] = r.feather, b.flags[1] = r.circle, b.flags[2] = r.turn;
        for (int k = 0; k < 4; ++k)
            b.color[k] = r.color[k];
        EXPECT_EQ(compare_pictures(std::string("gl-quad-") + r.name, run_quad(src, b), kdtest::expected_quad(src, r), 2,
                                   true),
                  "");
    }
}

// The presenter's own FSR programs, built by its start: flat stays flat,
// and they give the golden picture the shader harness checks both drivers'
// passes against (where their properties are checked too).
TEST_F(GlPresent, FsrProgramsGiveTheGoldenPicture) {
    if (!g_gl_state.fsr_easu || !g_gl_state.fsr_rcas)
        GTEST_SKIP() << "this OpenGL builds no FSR";
    Picture flat_src = flat_picture(50, 30, 120, 60, 200);
    // The extra values mean different things to the two programs: EASU gets its output size, here
    // 2.5 times 50 x 30, and RCAS its sharpness. The size must match the target given to run_pass.
    float size[4] = {125, 75, 0, 0}, sharp0[4] = {0, 0, 0, 0};
    Picture up = run_pass(g_gl_state.fsr_easu, flat_src, 0, size, 0, 125, 75);
    EXPECT_EQ(compare_pictures("gl-easu-flat", up, flat_picture(125, 75, 120, 60, 200), 1), "");
    EXPECT_EQ(compare_pictures("gl-rcas-flat", run_pass(g_gl_state.fsr_rcas, flat_src, 0, sharp0, 0, 50, 30), flat_src, 1),
              "");
    float golden_size[4] = {40, 30, 0, 0}, golden_sharp[4] = {0.25f, 0, 0, 0};
    // The two passes are chained as in a frame: the upscaled picture is read back and uploaded as
    // the sharpening pass's source. A mismatch can come from either pass, and the flat checks
    // above help to tell which.
    Picture golden_up = run_pass(g_gl_state.fsr_easu, kdtest::fsr_golden_source(), 0, golden_size, 0, 40, 30);
    EXPECT_EQ(compare_pictures("gl-fsr-golden", run_pass(g_gl_state.fsr_rcas, golden_up, 0, golden_sharp, 0, 40, 30),
                               kdtest::fsr_golden(), 2),
              "");
}

// The frame for a stacked window of the drawable's size.
GlPresentFrame stacked_frame(int w, int h, const Picture &top, const Picture &bottom) {
    // The frame points into the two pictures and does not copy them, so they must stay alive and
    // unchanged until gl_present returns. Everything not set here is zero: no notice, no quads and
    // no renderer addresses. The rectangles come from the presenter's own layout code.
    GlPresentFrame f{};
    f.width = w;
    f.height = h;
    f.top_pixels = top.rgba.data();
    f.bottom_pixels = bottom.rgba.data();
    video_layout_rects(w, h, &f.top_rect, &f.bottom_rect);
    f.filter = kFilterNearest;
    return f;
}

TEST_F(GlPresent, StackedFrameReadBackFromTheWindow) {
    // The expected picture below is built from fixed coordinates, so another drawable size has to
    // stop the test here.
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(video_window(), &w, &h);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 960);
    Picture top = pattern_picture(400, 240, 1), bottom = pattern_picture(320, 240, 77);
    // The notice: an "F" in red, the rest clear.
    Picture notice(60, 20);
    // The letter's stem is column 5, rows 2..17; its arms are row 2 up to column 29 and row 9 up
    // to column 19. From x = 20 on the second call just repaints the stem. An F has no symmetry,
    // so a mirrored or upside-down notice can't pass.
    for (int y = 2; y < 18; ++y)
        notice.set(5, y, 255, 0, 0);
    for (int x = 5; x < 30; ++x)
        notice.set(x, 2, 255, 0, 0), notice.set(x < 20 ? x : 5, 9, 255, 0, 0);
    GlPresentFrame f = stacked_frame(w, h, top, bottom);
    f.text_pixels = notice.rgba.data();
    f.text_width = 60;
    f.text_height = 20;
    f.show_text = 1;
    gl_present(f);
    EXPECT_EQ(gl_video_test_view().blits_to_window, 1);
    Picture got = read_window(w, h);

    Picture want(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            want.set(x, y, 0, 0, 0);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            const uint8_t *s = top.at(x / 2, y / 2);
            want.set(x, y, s[0], s[1], s[2]);
        }
    // The bottom screen doubles to 640 x 480 and is centred below the top one: (800 - 640) / 2
    // gives the 80 pixels at the left, and the rows start at 480.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const uint8_t *s = bottom.at(x / 2, y / 2);
            want.set(80 + x, 480 + y, s[0], s[1], s[2]);
        }
    // The notice keeps its own size and is centred 12 rows from the top: (800 - 60) / 2 is 370.
    // Where its alpha is zero, the top screen must show through unchanged.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x)
            if (notice.at(x, y)[3])
                want.set(370 + x, 12 + y, 255, 0, 0);
    EXPECT_EQ(compare_pictures("gl-present-stacked", got, want, 0), "");
}

TEST_F(GlPresent, ThreeThousandQuadsWrapTheRingAndAllLand) {
    int w = 800, h = 960;
    Picture top = pattern_picture(400, 240, 2), bottom = pattern_picture(320, 240, 3);
    std::vector<KdQuad> quads;
    for (int i = 0; i < 3000; ++i) {
        KdQuad q{};
        // The quads fill a grid of 100 columns and 30 rows, and each carries its index as its
        // colour, so a lost, repeated or overwritten one shows. Quad 2999 sits at (792, 232) with
        // red 183 and green 11 * 20 = 220, since 2999 = 11 * 256 + 183.
        q.x = static_cast<float>((i % 100) * 8);
        q.y = static_cast<float>((i / 100) * 8);
        q.w = q.h = 4;
        q.src[2] = q.src[3] = 1;
        q.style[0] = 1;
        q.style[3] = 2; // fill
        q.color[0] = static_cast<float>(i & 0xFF) / 255.0f;
        q.color[1] = static_cast<float>(i >> 8) * 20.0f / 255.0f;
        q.color[2] = 1;
        q.color[3] = 1;
        quads.push_back(q);
    }
    // Skipped: a sheet outside 0..4, a sheet with no texture, no width.
    KdQuad bad = quads[0];
    // The copies keep quad 0's place but are full green, so one drawn by mistake would cover quad
    // 0's plain blue. The last has no width and would leave no pixels, so the quad count below has
    // to catch it.
    bad.source = 3, bad.sheet = 5, bad.color[1] = 1;
    quads.push_back(bad);
    bad.sheet = 1;
    quads.push_back(bad);
    bad.source = 0, bad.w = 0;
    quads.push_back(bad);
    SingleFrame single{};
    // Taken after the last push_back, as a growing vector moves its elements and would leave this
    // pointer dangling.
    single.quads = quads.data();
    single.quad_count = static_cast<int32_t>(quads.size());
    GlPresentFrame f = stacked_frame(w, h, top, bottom);
    f.top_rect.shown = f.bottom_rect.shown = 0;
    f.single = &single;
    // The restart count runs on from earlier tests, so only its growth over this frame counts. At
    // least three restarts show that blocks were reused within one frame, and the picture then
    // shows that no quad lost its data to a later one.
    int restarts = gl_video_test_view().ring_restarts;
    gl_present(f);
    GlVideoTestView v = gl_video_test_view();
    EXPECT_EQ(v.quads_drawn, 3000);
    EXPECT_GE(v.ring_restarts - restarts, 3);
    Picture got = read_window(w, h);
    Picture want(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            want.set(x, y, 0, 0, 0);
    for (int i = 0; i < 3000; ++i)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                want.set((i % 100) * 8 + x, (i / 100) * 8 + y, static_cast<uint8_t>(i & 0xFF),
                         static_cast<uint8_t>((i >> 8) * 20), 255);
    EXPECT_EQ(compare_pictures("gl-present-3000-quads", got, want, 0), "");
}

TEST_F(GlPresent, GuiSheetsUploadOnlyWhenTheirVersionChanges) {
    Picture sheet = pattern_picture(32, 16, 4), top = pattern_picture(400, 240, 0), bottom = pattern_picture(320, 240, 0);
    KdQuad q{};
    q.x = 100, q.y = 100, q.w = 32, q.h = 16;
    q.src[2] = q.src[3] = 1;
    q.style[0] = 1;
    q.source = 3;
    q.sheet = 2;
    SingleFrame single{};
    single.quads = &q;
    single.quad_count = 1;
    GlPresentFrame f = stacked_frame(800, 960, top, bottom);
    f.single = &single;
    uint32_t before = gl_video_test_view().sheet_uploads[2];
    // The last argument is the version. Two frames at version 7 must cost one upload; version 8
    // brings the same pixels and must still cost a second. So the version decides and not the
    // contents, and whoever changes a sheet has to change its version.
    kd_test_set_gui_sheet(2, sheet.rgba.data(), 32, 16, 7);
    gl_present(f);
    gl_present(f);
    EXPECT_EQ(gl_video_test_view().sheet_uploads[2] - before, 1u);
    EXPECT_EQ(gl_video_test_view().quads_drawn, 1);
    kd_test_set_gui_sheet(2, sheet.rgba.data(), 32, 16, 8);
    gl_present(f);
    EXPECT_EQ(gl_video_test_view().sheet_uploads[2] - before, 2u);
    // The sheet at its own size, opaque, over the top screen.
    Picture got = read_window(800, 960), region(32, 16), want(32, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint8_t *a = got.at(100 + x, 100 + y), *e = sheet.at(x, y);
            region.set(x, y, a[0], a[1], a[2]);
            want.set(x, y, e[0], e[1], e[2]);
        }
    EXPECT_EQ(compare_pictures("gl-present-sheet", region, want, 1), "");
}

// The renderer keeps screens as the LCD stores them: 240 texels across, the
// screen's width down, so screen pixel (x, y) of a 400-wide screen is texel
// (239 - y, 399 - x).
TEST_F(GlPresent, RendererScreensAreTurnedUprightOrIgnored) {
    // The renderer's picture and the CPU's picture use different seeds, so the window shows which
    // of the two was drawn. The frame always carries the CPU pixels, which are the fallback when
    // the lent image is not 240 x 400.
    Picture upright = pattern_picture(400, 240, 21), cpu = pattern_picture(400, 240, 99), bottom = pattern_picture(320, 240, 5);
    Picture lcd = kdtest::lcd_of(upright);
    GlTexture kept = upload(lcd);
    GlTexture wrong = upload(upright); // 400 x 240: not the LCD's orientation
    GLsync fence = g_gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    struct Case {
        const char *name;
        GlTexture texture;
        const Picture *shown;
    } cases[] = {{"lcd", kept, &upright}, {"wrong-orientation", wrong, &cpu}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The lent image is found by address, so this must equal the frame's top_address below.
        // The test keeps ownership of the texture and the fence.
        pica_gl_test_lend_screen(0x18000000, c.texture.name, c.texture.width, c.texture.height, fence);
        GlPresentFrame f = stacked_frame(800, 960, cpu, bottom);
        f.top_address = 0x18000000;
        gl_present(f);
        Picture got = read_window(800, 960), top(800, 480), want(800, 480);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 800; ++x) {
                const uint8_t *a = got.at(x, y), *e = c.shown->at(x / 2, y / 2);
                top.set(x, y, a[0], a[1], a[2]);
                want.set(x, y, e[0], e[1], e[2]);
            }
        EXPECT_EQ(compare_pictures(std::string("gl-renderer-") + c.name, top, want, 0), "");
    }
    // The presenter handed its own fence to the renderer for the kept image.
    EXPECT_NE(pica_gl_test_stored().present_fence, nullptr);
    EXPECT_NE(pica_gl_test_stored().present_fence, static_cast<void *>(fence));
    // The loan is ended before the fence and the textures are deleted, so that no later frame can
    // find a name that is gone.
    pica_gl_test_lend_screen(0, 0, 0, 0, nullptr);
    g_gl.glDeleteSync(fence);
    drop(kept);
    drop(wrong);
}

// EASU's rectangles are whole pixels: x and y rounded, and the size too, so
// a 399.5-wide rectangle at 10.5 covers pixels 11..410.
TEST_F(GlPresent, FsrFrameRoundsItsRectanglesToWholePixels) {
    if (!g_gl_state.fsr_easu || !g_gl_state.fsr_rcas)
        GTEST_SKIP() << "this OpenGL builds no FSR";
    Picture top = flat_picture(400, 240, 200, 100, 50), bottom = flat_picture(320, 240, 0, 0, 0);
    GlPresentFrame f = stacked_frame(800, 960, top, bottom);
    f.filter = kFilterFsr;
    // Halves round up: 10.5 becomes 11 and 399.5 becomes 400, giving columns 11..410, and likewise
    // rows 21..260. The region read back starts at (9, 19), two pixels outside, so the picture
    // must begin at 2 and end before 402 and 242. The border catches a rectangle that is one pixel
    // off.
    f.top_rect = {10.5f, 20.5f, 399.5f, 239.5f, 1};
    f.bottom_rect.shown = 0;
    gl_present(f);
    EXPECT_EQ(g_gl_state.fsr_top.width, 400);
    EXPECT_EQ(g_gl_state.fsr_top.height, 240);
    Picture got = read_window(800, 960), region(404, 244), want(404, 244);
    for (int y = 0; y < 244; ++y)
        for (int x = 0; x < 404; ++x) {
            const uint8_t *a = got.at(9 + x, 19 + y);
            region.set(x, y, a[0], a[1], a[2]);
            bool inside = x >= 2 && x < 402 && y >= 2 && y < 242;
            want.set(x, y, inside ? 200 : 0, inside ? 100 : 0, inside ? 50 : 0);
        }
    EXPECT_EQ(compare_pictures("gl-fsr-rounded", region, want, 1), "");
}

// FXAA and the colour controls are applied to a renderer picture when it is
// turned upright and to a CPU picture when it is drawn: once either way.
TEST_F(GlPresent, ColourControlsApplyOnceToEitherSource) {
    PublishedSettings &p = g_published_settings;
    // A published setting that gl_present reads. The fixture doesn't restore it, so the test sets
    // it back to one at its end.
    p.brightness.store(0.5f);
    Picture upright = pattern_picture(400, 240, 31), bottom = flat_picture(320, 240, 0, 0, 0);
    Picture lcd = kdtest::lcd_of(upright);
    GlTexture kept = upload(lcd);
    Picture want(800, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            const uint8_t *e = upright.at(x / 2, y / 2);
            // Dividing by 510 is dividing by 255 and halving. A channel of 200 must come out as
            // 100; 50 would mean the controls ran twice, and 200 that they never ran.
            want.set(x, y, to_byte(e[0] / 510.0f), to_byte(e[1] / 510.0f), to_byte(e[2] / 510.0f));
        }
    for (bool from_renderer : {false, true}) {
        SCOPED_TRACE(from_renderer ? "renderer" : "cpu");
        pica_gl_test_lend_screen(0x18000000, from_renderer ? kept.name : 0, kept.width, kept.height, nullptr);
        GlPresentFrame f = stacked_frame(800, 960, upright, bottom);
        f.top_address = from_renderer ? 0x18000000 : 0;
        gl_present(f);
        Picture got = read_window(800, 960), top(800, 480);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 800; ++x) {
                const uint8_t *a = got.at(x, y);
                top.set(x, y, a[0], a[1], a[2]);
            }
        EXPECT_EQ(compare_pictures(std::string("gl-colour-once-") + (from_renderer ? "renderer" : "cpu"), top, want, 1),
                  "");
    }
    p.brightness.store(1.0f);
    pica_gl_test_lend_screen(0, 0, 0, 0, nullptr);
    drop(kept);
}

// The held copies of the first game's bottom screen: the strip from x = 250
// of 320 on, kept while the game asks to hold it; the whole screen, kept
// until it asks for a fresh one.
TEST_F(GlPresent, HeldBottomCopiesFollowTheGamesFlags) {
    Picture top = flat_picture(400, 240, 0, 0, 0);
    Picture first = pattern_picture(320, 240, 40), second = pattern_picture(320, 240, 90);
    auto quad = [](int source, float x) {
        KdQuad q{};
        q.x = x, q.y = 500, q.w = 320, q.h = 240;
        q.src[2] = q.src[3] = 1;
        q.style[0] = 1;
        q.source = source;
        return q;
    };
    // Source 1 draws the bottom screen with its held strip and source 2 the held whole copy. At x
    // = 0 and x = 400 the two 320-wide quads don't overlap, so one frame shows both.
    KdQuad quads[2] = {quad(1, 0), quad(2, 400)};
    SingleFrame single{};
    single.quads = quads;
    single.quad_count = 2;
    // As the frame pass publishes them.
    auto hold_flags = [](int strip, int refresh) {
        kd_screen_state().hold_strip.store(static_cast<uint8_t>(strip));
        kd_screen_state().refresh_bottom.store(static_cast<uint8_t>(refresh));
    };
    // The screens' own rectangles are hidden, yet the bottom pixels are still passed in, since the
    // held copies are made from them. The three frames below build on each other: each starts from
    // the copies the one before it left, so their order matters.
    auto frame_with = [&](const Picture &bottom) {
        GlPresentFrame f = stacked_frame(800, 960, top, bottom);
        f.top_rect.shown = f.bottom_rect.shown = 0;
        f.single = &single;
        gl_present(f);
        return read_window(800, 960);
    };
    // Columns from..319 of a 320 x 240 picture placed at (x0, y0).
    auto columns = [](const Picture &p, int x0, int y0, int from) {
        Picture r(320 - from, 240);
        for (int y = 0; y < 240; ++y)
            for (int x = from; x < 320; ++x) {
                const uint8_t *a = p.at(x0 + x, y0 + y);
                r.set(x - from, y, a[0], a[1], a[2]);
            }
        return r;
    };
    hold_flags(0, 1);
    Picture got = frame_with(first);
    // Not held: the strip source is the screen itself; the whole copy is
    // taken fresh and the screen itself drawn.
    EXPECT_EQ(compare_pictures("gl-held-strip-live", columns(got, 0, 500, 0), first, 0), "");
    EXPECT_EQ(compare_pictures("gl-held-whole-fresh", columns(got, 400, 500, 0), first, 0), "");
    hold_flags(1, 0);
    got = frame_with(second);
    // Held: the strip copied from the first frame (its columns 250 on) and
    // the whole copy of the first frame, not the second.
    EXPECT_EQ(compare_pictures("gl-held-strip-kept", columns(got, 0, 500, 250), columns(first, 0, 0, 250), 0), "");
    EXPECT_EQ(compare_pictures("gl-held-whole-kept", columns(got, 400, 500, 0), first, 0), "");
    hold_flags(0, 1);
    got = frame_with(second);
    EXPECT_EQ(compare_pictures("gl-held-whole-refreshed", columns(got, 400, 500, 0), second, 0), "");
}

TEST_F(GlPresent, SizeBelowOneDrawsNothing) {
    // The frame has no pixels and no rectangles, so gl_present has to return on the zero width
    // before it looks at anything else. An unchanged blit count shows that nothing reached the
    // window.
    GlPresentFrame f{};
    f.width = 0;
    f.height = 100;
    int blits = gl_video_test_view().blits_to_window;
    gl_present(f);
    EXPECT_EQ(gl_video_test_view().blits_to_window, blits);
}

TEST_F(GlPresent, PresentFenceReplacedIsDeleted) {
    auto is_sync = reinterpret_cast<PFNGLISSYNCPROC>(SDL_GL_GetProcAddress("glIsSync"));
    ASSERT_NE(is_sync, nullptr);
    GLsync a = g_gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    GLsync b = g_gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    pica_gl_set_present_fence(a);
    EXPECT_TRUE(is_sync(a));
    // Storing a fence passes ownership to the renderer side, which deletes the one it held before.
    // That is why the test never deletes a itself, and why b must still be alive afterwards.
    pica_gl_set_present_fence(b);
    EXPECT_FALSE(is_sync(a));
    EXPECT_TRUE(is_sync(b));
    EXPECT_EQ(pica_gl_test_stored().present_fence, static_cast<void *>(b));
}

} // namespace

// Uses no fixture, as nothing here needs a window or a context. With the renderer not active, init
// fails and the screen queries report nothing, while settings are still stored and the lock still
// works.
TEST(PicaGlLeast, NeverActiveStoresClampedValuesAndLocksForReal) {
    EXPECT_EQ(pica_gl_active(), 0);
    EXPECT_NE(pica_gl_init(), 0);
    EXPECT_EQ(pica_gl_program_count(), 0);
    uint32_t tex = 1;
    int w = 1, h = 1;
    void *fence = &w;
    EXPECT_FALSE(pica_gl_screen_image(0x18000000, &tex, &w, &h, &fence));
    uint8_t rows[320 * 240 * 4];
    EXPECT_EQ(pica_gl_screen_cpu_copy(0x18000000, rows), 0);
    // Zero is raised to 1 for both values. Below, a factor of 12 is cut to 10 while 16 for the
    // other value is kept, so the two have different upper limits.
    pica_gl_set_resolution(0, 0);
    EXPECT_EQ(pica_gl_test_stored().factor, 1);
    EXPECT_EQ(pica_gl_test_stored().aniso, 1);
    pica_gl_set_resolution(12, 16);
    EXPECT_EQ(pica_gl_test_stored().factor, 10);
    EXPECT_EQ(pica_gl_test_stored().aniso, 16);
    pica_gl_set_preload(1);
    EXPECT_EQ(pica_gl_test_stored().preload, 1);
    pica_gl_set_preload(0);
    // The stored values outlive the test, so they go back to the lowest settings.
    pica_gl_set_resolution(1, 1);

    // Another thread taking the lock waits until it is released.
    std::atomic<int> taken{0};
    pica_gl_screen_lock(1);
    std::thread other([&] {
        pica_gl_screen_lock(1);
        taken.store(1);
        pica_gl_screen_lock(0);
    });
    // Gives the other thread time to reach the lock. If it starts late the check still passes, so
    // a slow machine can't cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(taken.load(), 0);
    // Must come before join, because the other thread can't finish until it gets the lock.
    pica_gl_screen_lock(0);
    other.join();
    EXPECT_EQ(taken.load(), 1);
}
