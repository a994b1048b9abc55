// The order of video_init's tries: Vulkan (a stand-in here that answers what
// the test sets), OpenGL, and Vulkan once more. SDL's dummy driver has no
// OpenGL, so the OpenGL window always fails.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <string>

#include "main/game_start.h"
#include "ui/overlay_testing.h"
#include "video/video.h"
#include "video/video_testing.h"

namespace {

class VideoStart : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = std::getenv("SDL_VIDEODRIVER");
        // Kept apart from the text so that TearDown can tell a variable that was unset from one
        // that was set but empty.
        had_driver_ = old != nullptr;
        if (old)
            old_driver_ = old;
        // Must be in place before video_init, because SDL picks its driver from it when the video
        // subsystem starts.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        video_test_reset();
    }
    void TearDown() override {
        // The video side closes first, while SDL is still running; SDL_Quit comes after it.
        video_test_close();
        video_test_reset();
        video_test_set_vulkan_answer(-1);
        overlay_test_reset();
        SDL_Quit();
        if (had_driver_)
            setenv("SDL_VIDEODRIVER", old_driver_.c_str(), 1);
        else
            unsetenv("SDL_VIDEODRIVER");
    }
    bool had_driver_ = false;
    std::string old_driver_;
};

TEST_F(VideoStart, TriesInOrder) {
    // The answer 0 means Vulkan presents, -1 that it failed, 1 that OpenGL should be tried first.
    // last_fallback is the argument of the latest Vulkan try: 1 while OpenGL may still follow, 0
    // when none will, -1 if Vulkan was never asked. Each try that does not present is torn down,
    // so {auto, 1} counts two of both.
    struct Case {
        const char *renderer;
        int answer, result, inits, teardowns, last_fallback;
        bool gl_tried;
    } cases[] = {
        {"auto", 0, 0, 1, 0, 1, false},   // Vulkan presents
        {"auto", -1, -1, 1, 1, 1, true},  // Vulkan failed: OpenGL, which fails too
        {"auto", 1, -1, 2, 2, 0, true},   // try OpenGL, then Vulkan's own fall-back
        {"vulkan", 1, -1, 1, 1, 0, false}, // Vulkan only
        {"opengl", 0, -1, 0, 0, -1, true}, // never Vulkan
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.renderer) + " " + std::to_string(c.answer));
        // The counts are per row: "opengl" expects 0 tries right after rows that made some.
        video_test_reset();
        ASSERT_EQ(video_apply_setting("renderer", c.renderer), 0);
        video_test_set_vulkan_answer(c.answer);
        testing::internal::CaptureStderr();
        int r = video_init(1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << err;
        VulkanStubCalls v = video_test_vulkan_calls();
        EXPECT_EQ(v.inits, c.inits);
        EXPECT_EQ(v.teardowns, c.teardowns);
        EXPECT_EQ(v.last_fallback, c.last_fallback);
        EXPECT_EQ(err.find("video: OpenGL window: ") != std::string::npos, c.gl_tried) << err;
        EXPECT_EQ(video_window(), nullptr); // a failed start leaves no window
        EXPECT_EQ(video_is_opengl(), 0);
        if (c.gl_tried) {
            EXPECT_NE(g_video.gl_reason[0], '\0');
            char box[1536];
            video_window_error_text(g_video.vulkan_reason, g_video.gl_reason, nullptr, box, sizeof box);
            EXPECT_NE(std::string(box).find("Reason: unknown; OpenGL: "), std::string::npos) << box;
        }
    }
}

TEST_F(VideoStart, InputOffOpensNoJoysticks) {
    ASSERT_EQ(video_apply_setting("renderer", "vulkan"), 0);
    video_test_set_vulkan_answer(0);
    bool was_off = g_game_start.input_off;
    for (bool off : {false, true}) {
        // Without this, the joystick subsystems opened in the first pass would still be running in
        // the second and hide the effect of input_off.
        SDL_Quit();
        g_game_start.input_off = off;
        ASSERT_EQ(video_init(1), 0);
        EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK) != 0, !off);
        EXPECT_EQ(SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0, !off);
    }
    g_game_start.input_off = was_off;
}

} // namespace
