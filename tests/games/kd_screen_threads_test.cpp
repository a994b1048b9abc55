// The values the GX thread reads without a lock while the main thread
// publishes them and a hook on a guest thread writes the zoom ring (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_camera.h"
#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "main/game_start.h"

namespace {

TEST(KdScreenThreads, TheGxThreadReadsWhileTheMainThreadAndAHookWrite) {
    int game = kd_first_game.load();
    kd_first_game.store(1);
    kd_test_reset_screen();
    KdScreenState &s = kd_screen_state();
    constexpr int kRounds = 20000;
    std::atomic<bool> bad{false};
    std::thread gx([&] {
        for (int i = 0; i < kRounds; i++) {
            float sx = 0, sy = 0;
            kd_view_scale(&sx, &sy);
            kd_squeeze_scale(&sx, &sy);
            if (i % 3 == 0)
                kd_bottom_draws_reset();
            int dropped = kd_skip_bottom_backdrop(1);
            float z = kd_camera_zoom(1.7320508f);
            if (!std::isfinite(sx) || !std::isfinite(sy) || dropped < 0 || dropped > 1 || !(z >= 1 && z < 4))
                bad.store(true);
        }
    });
    std::thread hook([&] {
        GuestContext ctx{};
        ctx.r[14] = 0x2EB854; // the game's field-of-view call
        for (int i = 0; i < kRounds; i++) {
            ctx.s[0] = 60;
            kd_hook_camera_fov(&ctx);
        }
    });
    for (int i = 0; i < kRounds; i++) {
        s.view_zoom.store(i % 2 ? 0.7f : 1.0f, std::memory_order_relaxed);
        s.view_aspect.store(i % 2 ? 2.0f : 16.0f / 9.0f, std::memory_order_relaxed);
        s.in_play.store(static_cast<uint8_t>(i % 2), std::memory_order_relaxed);
        kd_single_set(i % 2);
        kd_single_active();
    }
    gx.join();
    hook.join();
    EXPECT_FALSE(bad.load());
    kd_test_reset_screen();
    kd_first_game.store(game);
}

} // namespace
