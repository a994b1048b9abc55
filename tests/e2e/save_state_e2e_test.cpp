// The real program saves and loads through the main loop's test switches
// while its guest spins, and goes on running afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/harness.h"

namespace {

TEST(SaveStateE2E, MainLoopSavesThenLoadsWhileTheGuestRuns) {
    kdtest::TempTree t;
    t.write_file("user/kd/settings.ini", ""); // the states go beside its folder
    std::string cwd = t.path();
    // The loop takes stock every 2 s: the save at the first check, the load
    // at the second; then the window closes.
    kdtest::AfterStart after = [cwd](pid_t pid) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until &&
               kdtest::newest_log(cwd).find("state: Loaded") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGTERM);
    };
    kdtest::RunResult r = kdtest::run_kordyn(
        {"--play", "--dump", kdtest::fixture("spin.3ds"), "--module", kdtest::fixture("libfixture_spin.so"),
         "--input=none", "--mute"},
        {{"TRV_QUICK_SAVE_AT", "0"}, {"TRV_QUICK_LOAD_AT", "1"}}, cwd, 40, after);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("state: Saving...\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("state: Saved\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("state: Loaded\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("native: window closed\n"), std::string::npos) << r.err;
    EXPECT_TRUE(t.exists("user/states/native-quick.state"));
    EXPECT_NE(r.log.find("state: the game's clock goes on from the state's "), std::string::npos) << r.log;
}

} // namespace
