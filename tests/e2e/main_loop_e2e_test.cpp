// The real program's main loop: ended by SIGTERM as a closed window, and
// killed on purpose by TRV_TEST_CRASH with its report in the session log.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

using kdtest::fixture;

std::vector<std::string> spin_args() {
    return {"--play", "--dump", fixture("spin.3ds"), "--module", fixture("libfixture_spin.so"),
            "--input=none", "--mute"};
}

// Waits until the running game's log shows that the loop ticks (the spin
// module posts no frames, so the 30 FPS schedule says it is behind after
// half a second), then sends sig.
kdtest::AfterStart once_ticking(const std::string &cwd, int sig) {
    return [cwd, sig](pid_t pid) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until &&
               kdtest::newest_log(cwd).find("native: 30 FPS behind") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, sig);
    };
}

TEST(MainLoopE2E, SigtermClosesTheWindow) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        kdtest::TempTree t;
        kdtest::RunResult r = kdtest::run_kordyn(spin_args(), {}, t.path(), 30, once_ticking(t.path(), sig));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("native: 30 FPS behind (0 frames in 0.5 s): VBlank each tick\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("native: window closed\n"), std::string::npos) << r.err;
        EXPECT_NE(r.log.find("exit: the session ended (the window was closed) after "), std::string::npos)
            << r.log;
        EXPECT_EQ(r.log.find("the program ended"), std::string::npos) << r.log;
    }
}

TEST(MainLoopE2E, TestCrashLeavesTheReportInTheLog) {
    kdtest::TempTree t;
    kdtest::RunOptions o;
    o.timeout_s = 30;
    // No core file: the shell sets the limit and then becomes kordyn.
    kdtest::RunResult r = kdtest::run_as_kordyn(
        "/bin/sh", [] {
            std::vector<std::string> a = {"-c", "ulimit -c 0 && exec \"$0\" \"$@\"", KORDYN_EXE};
            for (const std::string &s : spin_args())
                a.push_back(s);
            return a;
        }(),
        {{"TRV_TEST_CRASH", "1"}}, t.path(), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    size_t said = r.log.find("native: TRV_TEST_CRASH: crashing on purpose\n");
    size_t crashed = r.log.find("\nnative: crashed: SIGSEGV (code ");
    ASSERT_NE(said, std::string::npos) << r.log;
    ASSERT_NE(crashed, std::string::npos) << r.log;
    EXPECT_LT(said, crashed);
    EXPECT_NE(r.log.find("(the main thread)\nnative:   the main thread was writing the stats and the log\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("native:   called from (the handler's own frames first):\n"), std::string::npos);
    EXPECT_NE(r.log.find("(_Z13main_loop_run"), std::string::npos) << r.log;
    // Killed: no end line.
    EXPECT_EQ(r.log.find("exit: the session ended"), std::string::npos) << r.log;
}

} // namespace
