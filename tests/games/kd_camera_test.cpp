// The first game's camera: its hooks through native_run from the fixture
// module's caller, the eased zoom, the renderers' zoom from the ring, and the
// aim point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_camera.h"
#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "gpu/gx.h"
#include "main/env_switch.h"
#include "main/settings.h"
#include "native/hooks.h"
#include "tests/support/kd_bench.h"

using kdtest::KdBench;

namespace {

// The angles here are full ones in degrees, so tan(angle * kPi / 360) is the tangent of half the
// angle: 60 gives tan(30 degrees), about 0.577.
constexpr double kPi = 3.14159265358979323846;

// The camera's code and class words as the game has them.
const std::vector<std::pair<uint32_t, uint32_t>> kCameraWords = {
    {0x6D1FD8, 0x00337450}, {0x6D1FDC, 0x005B1770}, {0x6D1FE0, 0x0033629C}, {0x173A70, 0xE92D4070},
    {0x2EB850, 0xEBFA2086}, {0x33715C, 0xE92D4070}, {0x2EB3B0, 0xE92D47F0},
};

// Objects in the heap region.
constexpr uint32_t kCamera = kdtest::kKdHeap + 0x1000;
// The objects start 0x1000 bytes apart. The largest offset used in this file is 260, so no write
// to one can reach the next.
constexpr uint32_t kFovObject = kdtest::kKdHeap + 0x2000;
constexpr uint32_t kProjection = kdtest::kKdHeap + 0x3000;
constexpr uint32_t kViewWords = kdtest::kKdHeap + 0x4000;
constexpr uint32_t kGameObject = kdtest::kKdHeap + 0x5000;
constexpr uint32_t kSlot = kdtest::kKdHeap + 0x6000;
constexpr uint32_t kEntity = kdtest::kKdHeap + 0x7000;

// Runs `work` and gives back what it wrote to stderr. Googletest allows one capture at a time, so
// `work` must not call this function or frame() again.
template <typename F> std::string stderr_of(F &&work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// Sets up guest memory with a camera, a projection and a hero for each test. The settings, frame
// counter, hook decision and switches live outside the fixture and are shared by the whole
// process, so they are reset or saved before a test and put back after it.
struct KdCamera : testing::Test {
    KdBench bench;
    bool wide = true, culling = true;
    uint32_t frames = 0;
    void SetUp() override {
        // Saved before a test can change them. TearDown stores these values again, so later tests
        // in the process find what they had.
        wide = g_published_settings.widescreen.load();
        culling = g_published_settings.wide_culling.load();
        frames = gx_frame_stats().game_frames.load();
        env_switch_test_clear();
        kd_camera_test_reset();
        kd_test_reset_screen();
        bench.words(kCameraWords);
        // A fatal failure in SetUp makes googletest skip the test's body, so no test runs against
        // a module that did not load.
        ASSERT_TRUE(bench.load_module());
        // A camera of the game's class with a 60 degree angle, the field of
        // view's objects, the game object's chain to the hero.
        bench.put(kCamera, 0x6D1FD4);
        bench.putf(kCamera + 76, 60);
        bench.putf(kCamera + 112, 60);
        bench.put(kdtest::kKdArgCamera, kCamera);
        bench.put(kdtest::kKdArgFovR0, kFovObject);
        // The projection is reached through this pointer. The 1.5 at offset 100 is the ratio that
        // the zoom test divides the half-angle tangent by.
        bench.put(kFovObject + 216, kProjection);
        bench.putf(kProjection + 100, 1.5f);
        bench.put(kdtest::kKdArgFovR1, kViewWords);
        bench.putf(kdtest::kKdArgFovAngle, 60);
        bench.put(kdtest::kKdArgList, kdtest::kKdHeap + 0x100000);
        // The path to the hero: the fixed address holds the game object, offset 252 of that the
        // slot, and offset 8 of the slot the entity. The aim test breaks the first or the last
        // link to get its reasons.
        bench.put(0x76F314, kGameObject);
        bench.put(kGameObject + 252, kSlot);
        bench.put(kSlot + 8, kEntity);
    }
    // Runs after failed tests as well, so one failure does not carry over into the next test.
    void TearDown() override {
        kd_camera_test_reset();
        kd_test_reset_screen();
        env_switch_test_clear();
        g_published_settings.widescreen.store(wide);
        g_published_settings.wide_culling.store(culling);
        gx_frame_stats().game_frames.store(frames);
    }
    // One camera frame with its output captured. game_frame() calls kd_camera_frame itself, so
    // that a caller can capture many frames at once.
    std::string frame(double t) {
        return stderr_of([&] { kd_camera_frame(t); });
    }
    // One game frame: the caller reaches the camera hooks, the main loop ticks.
    void game_frame(double t) {
        // The order is that of a running game: the hooks see the frame under its old number, then
        // the counter moves on, then the camera does its work for the frame.
        bench.call();
        gx_frame_stats().game_frames.fetch_add(1);
        kd_camera_frame(t);
    }
};

// All words must match before the hooks go on. A single changed word or the switch leaves them
// off, and then the camera hands the game its own angle.
TEST_F(KdCamera, HooksGoOnOnlyForThisGamesCode) {
    const std::string off = "kd: camera: not this game's version (or off), the zoom scales the picture only\n";
    struct Row {
        const char *name;
        int change; // -1 none, else the index of the word changed
        bool switched_off;
        uint32_t hooks;
        std::string line;
    } rows[] = {
        {"the game's code", -1, false, 3, ""},
        {"TRV_NO_CAMERA_FOV", -1, true, 0, off},
        {"a class word differs", 0, false, 0, off},
        {"a code word differs", 4, false, 0, off},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kd_camera_test_reset();
        hook_table_test_reset();
        // Writes all words again, since the row before may have left one of them changed by 4.
        bench.words(kCameraWords);
        if (r.change >= 0)
            bench.put(kCameraWords[r.change].first, kCameraWords[r.change].second + 4);
        if (r.switched_off)
            env_switch_test_override("TRV_NO_CAMERA_FOV", "1");
        // The first frame decides about the hooks, so their number can be read only after it.
        EXPECT_EQ(frame(1.0), r.line);
        EXPECT_EQ(g_hooks.count.load(), r.hooks);
        // Decided once: no second line, and with the hooks off the zoom stays 1.
        EXPECT_EQ(frame(1.1), "");
        if (!r.hooks) {
            bench.call();
            EXPECT_EQ(kd_camera_zoom(1.0f), 1.0f);
            EXPECT_EQ(bench.getf(kdtest::kKdArgAngleUsed), 60.0f); // the game's own
        }
        // Otherwise the override of one row would keep the hooks off in the rows after it.
        env_switch_test_clear();
    }
}

TEST_F(KdCamera, TheZoomWidensTheGamesAngleAndPutsTheProjectionBack) {
    struct Row {
        const char *name;
        bool culling, in_play;
        float view_zoom;
        float angle;
        float target; // the eased zoom
        // The tangent of half the angle is multiplied by the zoom. For 60 degrees and 0.7 that is
        // 0.5774 / 0.7 = 0.8248, whose arctangent is 39.5 degrees, so 79.03 in all. For 168 it
        // would come to about 171.6, above the limit of 170.
        float used;   // the angle the game computes its view with
    } rows[] = {
        {"zoomed out 0.7: 60 degrees become about 79", true, true, 0.7f, 60, 1 / 0.7f, 79.03f},
        {"wide_culling off widens nothing", false, true, 0.7f, 60, 1, 60},
        {"out of play nothing widens", true, false, 0.7f, 60, 1, 60},
        {"zoomed in: the target is 1", true, true, 1.25f, 60, 1, 60},
        {"a widened angle stops at 170", true, true, 0.7f, 168, 1 / 0.7f, 170},
    };
    // Each row starts with the hooks and the zoom reset, so the easing begins anew and no row
    // inherits the target of the one before.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kd_camera_test_reset();
        hook_table_test_reset();
        g_published_settings.widescreen.store(false);
        g_published_settings.wide_culling.store(r.culling);
        kd_screen_state().in_play.store(r.in_play ? 1 : 0);
        kd_screen_state().view_zoom.store(r.view_zoom);
        bench.putf(kdtest::kKdArgFovAngle, r.angle);
        // A marker that the widening would overwrite. If it is still there at the end, the
        // projection was not touched.
        bench.putf(kProjection + 76, 123); // left alone unless widened
        std::string log = stderr_of([&] {
            double t = 1;
            // The zoom is eased, so it needs time: 60 steps of 0.05 are enough to come within the
            // 0.001 allowed below.
            for (int i = 0; i < 60; i++, t += 0.05)
                game_frame(t);
        });
        EXPECT_NE(log.find("kd: camera at "), std::string::npos) << log;
        EXPECT_NEAR(kd_camera_test_published(), r.target, 0.001);
        // One more set-up after the last frame, so that the angle read next was computed with the
        // settled zoom.
        bench.call();
        EXPECT_NEAR(bench.getf(kdtest::kKdArgAngleUsed), r.used, 0.01);
        // Tells the widened rows from the others. Both numbers come straight from the table, so
        // comparing them exactly is sound.
        if (r.used != r.angle) {
            // The game's projection holds the unwidened angle's values again.
            double h = std::tan(r.angle * kPi / 360);
            // For 60 degrees the values are h = 0.577, h / 1.5 = 0.385 and 2 * atan(0.385) =
            // 0.735. The last one is in radians, while the angle itself is in degrees.
            EXPECT_FLOAT_EQ(bench.getf(kProjection + 80), r.angle);
            EXPECT_NEAR(bench.getf(kProjection + 76), h, 1e-6);
            EXPECT_NEAR(bench.getf(kProjection + 72), h / 1.5, 1e-6);
            EXPECT_NEAR(bench.getf(kProjection + 84), 2 * std::atan(h / 1.5), 1e-6);
        } else {
            // Compared exactly, as even a rewrite with nearly the same value would count as a
            // touch.
            EXPECT_EQ(bench.getf(kProjection + 76), 123);
        }
    }
}

// kd_camera_zoom takes a focal scale and works back to the zoom e it was made with, using the last
// angle. If e lies within the recent samples it is the answer; otherwise the answer is the newest
// sample that is at least two frames old, called the pick here.
TEST_F(KdCamera, TheRenderersZoomComesFromRecentSetUps) {
    // Large enough that "frames ago" can be subtracted without the unsigned number wrapping.
    uint32_t now = 1000;
    gx_frame_stats().game_frames.store(now);
    const float focal_for = static_cast<float>(1 / std::tan(30 * kPi / 180)); // 60 degrees
    struct Row {
        const char *name;
        // Listed from old to new, as they are added in this order. With samples 5, 3 and 1 frames
        // ago the pick is the one from 3.
        std::vector<std::pair<float, uint32_t>> samples; // zoom, frames ago
        float angle, e;
        float zoom;
    } rows[] = {
        {"e within the recent zooms", {{1.2f, 2}, {1.25f, 0}}, 60, 1.24f, 1.24f},
        {"e beyond them: the pick", {{1.2f, 2}, {1.25f, 0}}, 60, 1.5f, 1.2f},
        {"no angle: the pick", {{1.2f, 2}, {1.25f, 0}}, 0, 1.24f, 1.2f},
        {"the newest old enough is picked", {{1.1f, 5}, {1.2f, 3}, {1.3f, 1}}, 0, 1, 1.2f},
        {"nothing old enough: 1", {{1.3f, 1}, {1.3f, 0}}, 0, 1, 1},
        {"a pick below 1: 1", {{0.5f, 2}}, 0, 1, 1},
        {"a pick of 4 or more: 1", {{4, 2}}, 0, 1, 1},
        {"an angle of 170: the pick", {{1.2f, 2}, {1.25f, 0}}, 170, 1.24f, 1.2f},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kd_zoom_test_reset();
        for (const auto &s : r.samples)
            kd_zoom_sample_add(s.first, now - s.second);
        kd_zoom_last_angle_set(r.angle);
        // Builds the focal scale that belongs to zoom e: for 60 degrees and 1.24 it is 1.732 /
        // 1.24 = 1.397. Angle 0 would divide by zero, so those rows pass the fixed scale for 60
        // degrees.
        float focal = r.angle > 0 ? static_cast<float>(1 / std::tan(r.angle * kPi / 360)) / r.e : focal_for;
        EXPECT_NEAR(kd_camera_zoom(focal), r.zoom, 1e-5);
    }
    // A focal scale not above 0, or not a number: the pick.
    kd_zoom_test_reset();
    // Two frames old, so this sample can be the pick. The angle set next is a good one, which
    // leaves the focal scale as the only reason to fall back.
    kd_zoom_sample_add(1.2f, now - 2);
    kd_zoom_last_angle_set(60);
    for (float focal : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(kd_camera_zoom(focal), 1.2f);
}

TEST_F(KdCamera, AimPointAndItsReasons) {
    // The reasons are printed as a trace, which this switch turns on. A reason is printed when it
    // differs from the last one.
    env_switch_test_override("TRV_AIM_TRACE", "1");
    frame(1.0); // hooks on
    kd_screen_state().in_play.store(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char *name;
        bool in_play, view, object;
        float hero_x, hero_depth;
        int result;
        float x;
        // Makes the order of the rows matter: inserting or moving one changes which reasons are
        // repeats, and so which lines are expected.
        std::string line; // "" when the reason is the last one's
        // Stands last with a default, so only the row without an entity has to name it.
        bool hero = true;
    } rows[] = {
        {"not in play", false, true, true, 0, 0, 0, 0, "kd: aim: not in play\n"},
        {"no view set up", true, false, true, 0, 0, 0, 0, "kd: aim: no view set up\n"},
        {"her place", true, true, true, 2.5f, 0, 1, 0.5f, "kd: aim: ok\n"},
        {"the same reason again", true, true, true, 5, 0, 1, 1, ""},
        {"no game object", true, true, false, 0, 0, 0, 0, "kd: aim: no game object\n"},
        {"behind the camera", true, true, true, 0, 9, 0, 0, "kd: aim: camera not behind her\n"},
        {"her entity in no region", true, true, true, 0, 0, 0, 0, "kd: aim: no Kaeda\n", false},
        {"far off: still a point", true, true, true, 100, 0, 1, 20, "kd: aim: off the screen\n"},
        {"not a number: no point", true, true, true, nan, 0, 0, 0, ""},
    };
    // The view: camera at x 0, y 0, depth 10 with a 60 degree angle.
    bench.putf(kViewWords + 8, 10);
    // Half the height of the view at distance 10, about 5.77. The entity is put at hero_x / 5 of
    // it, so 2.5 must give 0.5, 5 the edge at 1, and 100 a point at 20, far off the screen.
    const double unit = 10 * std::tan(30 * kPi / 180);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kd_screen_state().in_play.store(r.in_play ? 1 : 0);
        // 0x30000000 takes the place of a pointer that leads to no guest memory, so following it
        // must end in a reason and not in a crash.
        bench.put(0x76F314, r.object ? kGameObject : 0x30000000);
        bench.put(kSlot + 8, r.hero ? kEntity : 0x30000000);
        bench.putf(kEntity + 112, static_cast<float>(r.hero_x * unit / 5));
        // The camera stands at depth 10. With 0 the hero is 10 in front of it; with 9 only 1 is
        // left, which is refused.
        bench.putf(kEntity + 260, r.hero_depth);
        // A row with a view calls the hooks, which set it up anew. The others let 31 frames go by
        // without a set-up.
        if (r.view)
            bench.call();
        else
            gx_frame_stats().game_frames.fetch_add(31);
        // Values that no row expects. When there is no point, x must still be -9, so the function
        // may not write to it before it knows the result.
        float x = -9, y = -9;
        int got = 0;
        std::string line = stderr_of([&] { got = kd_aim_screen_point(&x, &y); });
        EXPECT_EQ(got, r.result);
        if (r.result) {
            EXPECT_NEAR(x, r.x, 1e-4);
            EXPECT_NEAR(y, 0, 1e-6);
        } else {
            EXPECT_EQ(x, -9);
        }
        EXPECT_EQ(line, r.line);
    }
}

} // namespace
