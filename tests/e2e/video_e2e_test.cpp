// The game's window through the real executable: the offscreen SDL driver
// gives OpenGL through EGL on llvmpipe, and Mesa's overrides make it older.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

using kdtest::fixture;
using kdtest::run_kordyn;
using kdtest::TempTree;

namespace {

// The extra options go after the common ones. Called with nothing it leaves the renderer and the
// filter at their defaults.
std::vector<std::string> play(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--play", "--dump", fixture("return.3ds"), "--module",
                                     fixture("libfixture_return.so"), "--input=none", "--mute"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Plain search anywhere in the text. Where a test wants the end of a line, it puts the newline
// into the needle.
bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

TEST(VideoE2e, DefaultDriverPresentsWithOpenGl) {
    TempTree t;
    auto r = run_kordyn(play(), {}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "video: presenting with OpenGL\n")) << r.err;
    // The display line is checked in two pieces, because the text between them describes the
    // display of the machine at hand.
    EXPECT_TRUE(has(r.err, "video: display: the window windowed, 800x960; the display ")) << r.err;
    EXPECT_TRUE(has(r.err, "; layout stacked, window aspect 1.78\n")) << r.err;
    EXPECT_FALSE(has(r.err, "no FSR")) << r.err;
}

// Each case sets what the driver claims to support and lists what stderr must and must not say. At
// 3.3 the FSR filter gives way to sharp bilinear, at 4.1 it stays even without the packing
// extension, and below 3.3 the start fails with status 1.
TEST(VideoE2e, RendererOpenGlAndOlderDrivers) {
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        kdtest::EnvList env;
        int status;
        // Every text in the first list must appear and none of the second may. An empty list
        // checks nothing.
        std::vector<std::string> lines, absent;
    } cases[] = {
        {"opengl", {"--renderer=opengl"}, {}, 0, {"video: presenting with OpenGL\n"}, {"video: Vulkan"}},
        {"3.3 only",
         {"--renderer=opengl"},
         {{"MESA_GL_VERSION_OVERRIDE", "3.3"}},
         0,
         {"video: no FSR on this OpenGL: sharp bilinear instead\n", "video: presenting with OpenGL\n"},
         {}},
        {"4.1 without packing",
         {"--renderer=opengl", "--filter=fsr"},
         {{"MESA_GL_VERSION_OVERRIDE", "4.1"}, {"MESA_EXTENSION_OVERRIDE", "-GL_ARB_shading_language_packing"}},
         0,
         {"video: OpenGL 4.1", "video: presenting with OpenGL\n"},
         {"no FSR", "shader:", "program:"}},
        {"below 3.3",
         {"--renderer=opengl"},
         {{"MESA_GL_VERSION_OVERRIDE", "3.1"}},
         1,
         {"video: OpenGL: OpenGL 3.3: ", "native: video init failed\n"},
         {"video: presenting"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        auto r = run_kordyn(play(c.extra), c.env, t.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_FALSE(r.timed_out); // no error box may block without X
        // The searches are independent, so the order in which the texts are listed does not
        // matter.
        for (const std::string &l : c.lines)
            EXPECT_TRUE(has(r.err, l)) << l << "\n" << r.err;
        for (const std::string &l : c.absent)
            EXPECT_FALSE(has(r.err, l)) << l << "\n" << r.err;
    }
}

// A refused value has to end the run before anything is presented. Only a status other than 0 is
// asked for here, and the message says why.
TEST(VideoE2e, BadDisplayValueEndsTheStart) {
    TempTree t;
    auto r = run_kordyn(play({"--window-aspect=5:1"}), {}, t.path());
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.err, "video: presenting")) << r.err;
    EXPECT_TRUE(has(r.err, "native: unknown option or value")) << r.err;
}

} // namespace
