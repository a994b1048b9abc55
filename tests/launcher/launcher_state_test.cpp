// The launcher record and its two views: when a view is made, what it holds,
// the file-dialogs answer, and workers writing while the UI thread builds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/launcher_state.h"
#include "launcher_state_support.h"
#include "support/harness.h"
#include "support/launcher_fakes.h"

namespace {

// The scope is a member, so it saves the record before SetUp turns the recorder on and restores it
// after the test body has ended. Each view made in between is kept in launcher_test_views, in
// order.
struct LauncherViews : ::testing::Test {
    kdtest::LauncherStateScope scope;
    void SetUp() override { launcher_test_record_views(true); }
    // Sets a shown field the way every writer does.
    template <typename F> void write(F &&f) {
        // One hold covers both the write and the flag, so a push cannot run between them and miss
        // the change.
        auto hold = launcher_lock();
        f(launcher_state());
        launcher_state().changed = true;
    }
};

// A push uses up the changed flag: after step 1 makes a view, two more pushes add none until step
// 2 sets the flag again.
TEST_F(LauncherViews, APushHappensOnlyAfterAChange) {
    write([](LauncherState &s) { s.build_progress_text = "step 1"; });
    launcher_push_view();
    ASSERT_EQ(launcher_test_views().size(), 1u);
    // Nothing changed: the overlay's copy is not touched.
    launcher_push_view();
    launcher_push_view();
    EXPECT_EQ(launcher_test_views().size(), 1u);
    write([](LauncherState &s) { s.build_progress_text = "step 2"; });
    launcher_push_view();
    // The recorded views are copies: the first still says step 1 after the record has moved on to
    // step 2.
    const auto views = launcher_test_views();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].build_text, "step 1");
    EXPECT_EQ(views[1].build_text, "step 2");
}

TEST_F(LauncherViews, TheLauncherViewFollowsTheRecord) {
    write([](LauncherState &s) {
        s.user_folder = "/home/player/kordyn/user";
        s.game_path = "/games/apex.3ds";
        s.game_file_message = "";
        s.native_code_state = kNativeReady;
        s.build_progress_text = "linking";
        // The braces fill the entry in its declaration order, and the closing true is the one read
        // back below as current.
        s.session_logs = {{"kordyn_2026-12-28_10-00-00.log", "Today, 10:00:00", "playing now", false, true}};
        s.access_token = "secret";
        // The launcher process never marks its record live: the view is
        // made all the same.
        s.live = false;
    });
    launcher_push_view();
    const auto views = launcher_test_views();
    ASSERT_EQ(views.size(), 1u);
    const LauncherView &v = views[0];
    EXPECT_TRUE(v.show_launcher);
    EXPECT_EQ(v.version_text, "kordyn 0.0.1");
    EXPECT_EQ(v.game_path, "/games/apex.3ds");
    EXPECT_EQ(v.user_folder, "/home/player/kordyn/user");
    EXPECT_EQ(v.build_text, "linking");
    // Play is offered because the path is set, its message is empty and the native code is ready;
    // the table in the next test takes these away one at a time.
    EXPECT_TRUE(v.can_play);
    EXPECT_TRUE(v.native_build_offered);
    EXPECT_TRUE(v.android_build_offered);
    EXPECT_FALSE(v.sign_in_route);
    EXPECT_TRUE(v.report_page_offered);
    EXPECT_FALSE(v.in_app_sending);
    EXPECT_TRUE(v.signed_in);
    ASSERT_EQ(v.session_logs.size(), 1u);
    EXPECT_EQ(v.session_logs[0].when, "Today, 10:00:00");
    EXPECT_TRUE(v.session_logs[0].current);
    EXPECT_FALSE(v.gpu_drivers_shown);
    EXPECT_FALSE(v.user_folder_shown);
    EXPECT_EQ(v.move_fraction, -1.0f);
}

TEST_F(LauncherViews, PlayNeedsEverythingReady) {
    // The first row is ready in every respect and each later row changes one thing. Of the update
    // states only kUpdateBusy stops play; an update that is offered or has failed leaves it
    // possible.
    struct Case {
        const char *name;
        std::string path, message;
        int32_t native;
        bool building;
        int32_t update;
        bool can_play;
    } cases[] = {
        {"ready", "/g.3ds", "", kNativeReady, false, kUpdateNone, true},
        {"an update offered", "/g.3ds", "", kNativeReady, false, kUpdateOffered, true},
        {"an update installing", "/g.3ds", "", kNativeReady, false, kUpdateBusy, false},
        {"an update failed", "/g.3ds", "", kNativeReady, false, kUpdateFailed, true},
        {"no path", "", "", kNativeReady, false, kUpdateNone, false},
        {"a message", "/g.3ds", "There is no file there.", kNativeReady, false, kUpdateNone, false},
        {"not built", "/g.3ds", "", kNativeNotBuilt, false, kUpdateNone, false},
        {"built for another version", "/g.3ds", "", kNativeOtherVersion, false, kUpdateNone, false},
        {"building", "/g.3ds", "", kNativeReady, true, kUpdateNone, false},
    };
    for (const auto &c : cases) {
        // All five fields are written for each row, so no row depends on the one before it.
        write([&](LauncherState &s) {
            s.game_path = c.path;
            s.game_file_message = c.message;
            s.native_code_state = c.native;
            s.building = c.building;
            s.update_state = c.update;
        });
        launcher_push_view();
        // The recorder keeps the views of earlier rows too, so the row's own view is the last one.
        EXPECT_EQ(launcher_test_views().back().can_play, c.can_play) << c.name;
    }
}

TEST_F(LauncherViews, TheGameViewWaitsForTheRecordToBeLive) {
    // The write leaves the changed flag set, so it is the false live alone that holds back both
    // calls below.
    write([](LauncherState &s) {
        s.live = false;
        s.game_path = "/games/apex.3ds";
        s.report_message = "";
        s.session_logs = {{"kordyn_a.log", "kordyn_a.log", "closed normally", false, false}};
    });
    launcher_push_game_view();
    launcher_copy_game_view();
    EXPECT_TRUE(launcher_test_views().empty());

    // An empty folder name falls back to user, and this call is what makes the record live.
    launcher_init_in_game("");
    {
        // The inner block lets go of the lock before the game view is pushed.
        auto hold = launcher_lock();
        EXPECT_EQ(launcher_state().user_folder, "user");
        EXPECT_TRUE(launcher_state().live);
    }
    launcher_push_game_view();
    auto views = launcher_test_views();
    ASSERT_EQ(views.size(), 1u);
    // The record still holds /games/apex.3ds, but the game view leaves the path empty: it takes
    // the session logs and not the launcher's own fields.
    const LauncherView &v = views[0];
    EXPECT_FALSE(v.show_launcher);
    EXPECT_TRUE(v.report_page_offered);
    EXPECT_FALSE(v.in_app_sending);
    EXPECT_FALSE(v.sign_in_route);
    ASSERT_EQ(v.session_logs.size(), 1u);
    EXPECT_EQ(v.session_logs[0].detail, "closed normally");
    // The launcher's part stays at its initial values.
    EXPECT_EQ(v.game_path, "");
    EXPECT_EQ(v.version_text, "");
    EXPECT_EQ(v.build_fraction, -1.0f);
    EXPECT_TRUE(v.native_build_offered);
    // Live but unchanged: nothing.
    launcher_push_game_view();
    EXPECT_EQ(launcher_test_views().size(), 1u);

    // The folder is kept as given, with its two dots unresolved, and kd/settings.ini is added to
    // it. Path comparison goes by the text of the parts, so a tidied path would fail here.
    launcher_init_in_game("/data/kordyn/user/kd/..");
    // Held to the end of the body, and released before the fixture's scope takes the lock to
    // restore the record.
    auto hold = launcher_lock();
    EXPECT_EQ(launcher_state().user_folder, "/data/kordyn/user/kd/..");
    EXPECT_EQ(launcher_state().settings_path, "/data/kordyn/user/kd/../kd/settings.ini");
}

// The answer is found once and then kept until it is forgotten. Adding zenity in the second step
// still gives false; the third step forgets, asks again and gets true. In the last step both tools
// are gone and the answer stays true.
TEST_F(LauncherViews, TheFileDialogsAnswerIsAskedOnce) {
    kdtest::TempTree tree;
    kdtest::FakeTools tools(tree.path() + "/bin");
    struct Step {
        const char *name;
        bool zenity, kdialog, forget, want;
    } steps[] = {
        {"neither", false, false, true, false},
        {"zenity arrives, the answer stays", true, false, false, false},
        {"asked again: zenity", true, false, true, true},
        {"kdialog alone", false, true, true, true},
        {"gone again, the answer stays", false, false, false, true},
    };
    for (const auto &s : steps) {
        // The tools are changed before the answer is forgotten, so a fresh question sees this
        // row's tools.
        s.zenity ? tools.add("zenity", kdtest::FakeAnswer::nothing) : tools.remove("zenity");
        s.kdialog ? tools.add("kdialog", kdtest::FakeAnswer::nothing) : tools.remove("kdialog");
        if (s.forget)
            launcher_test_forget_file_dialogs();
        // Writes no field and only sets the changed flag. Without it the push would make no view,
        // and back() would read an earlier row's view or an empty list.
        write([](LauncherState &) {});
        launcher_push_view();
        EXPECT_EQ(launcher_test_views().back().file_dialogs, s.want) << s.name;
    }
    // The test only asks through the shell: no dialog was started.
    EXPECT_TRUE(tools.calls("zenity").empty());
    EXPECT_TRUE(tools.calls("kdialog").empty());
}

// Workers write shown fields while the UI thread builds views; the last view
// made after they stop shows their last values.
TEST_F(LauncherViews, WorkersWriteWhileTheUiThreadPushes) {
    constexpr int kWorkers = 4, kWrites = 2000;
    // Starts at the full count before any thread exists. Counting up inside the threads could let
    // the loop below see zero and end before the first one had started.
    std::atomic<int> running{kWorkers};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++)
        workers.emplace_back([&, w] {
            for (int i = 1; i <= kWrites; i++) {
                // Taken anew for each write, so pushes can come in between. Each worker writes a
                // field of its own, which makes the final values certain whatever order the
                // threads run in.
                auto hold = launcher_lock();
                LauncherState &s = launcher_state();
                if (w == 0)
                    s.build_progress_text = "step " + std::to_string(i);
                else if (w == 1)
                    s.native_code_state = i == kWrites ? kNativeReady : kNativeBuilding;
                else if (w == 2)
                    s.game_path = "/g" + std::to_string(i);
                else
                    s.session_logs.assign(1, SessionLogEntry{"kordyn_" + std::to_string(i) + ".log", "", "", false, false});
                s.changed = true;
            }
            // Comes after the loop, when the last write is done and its lock released.
            running--;
        });
    size_t pushes = 0;
    while (running.load() > 0) {
        launcher_push_view();
        pushes++;
        // Turning the recorder on again empties it, so at most 64 views pile up during the loop.
        if (pushes % 64 == 0)
            launcher_test_record_views(true); // keeps the recorder small
    }
    for (auto &t : workers)
        t.join();
    // No worker can write after the joins, so a change still waiting is picked up here.
    launcher_push_view();
    const auto views = launcher_test_views();
    ASSERT_FALSE(views.empty());
    const LauncherView &last = views.back();
    EXPECT_EQ(last.build_text, "step " + std::to_string(kWrites));
    EXPECT_EQ(last.native_code_state, kNativeReady);
    EXPECT_EQ(last.game_path, "/g" + std::to_string(kWrites));
    ASSERT_EQ(last.session_logs.size(), 1u);
    EXPECT_EQ(last.session_logs[0].name, "kordyn_" + std::to_string(kWrites) + ".log");
}

} // namespace
