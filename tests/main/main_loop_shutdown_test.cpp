// The end of the loop: the ending's line, text and status, and the shutdown
// list run in its order before an immediate exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/main_loop.h"

namespace {

// A returned main picks the texts whatever code was requested, but the status still follows the
// request, so a returned main with 75 leaves with 75. A request of -1 means none was made and
// gives status 0.
TEST(LoopEnding, LineTextAndStatus) {
    struct Row {
        bool main_returned;
        int exit_request;
        const char *what, *end_text;
        int status;
    };
    const Row rows[] = {
        {true, -1, "guest main returned", "the game's main returned", 0},
        {false, 75, "restart", "Restart: the game starts again", 75},
        {false, 0, "window closed", "the window was closed", 0},
        {false, -1, "window closed", "the window was closed", 0},
        // Another requested code ends like a closed window, with that code.
        {false, 3, "window closed", "the window was closed", 3},
        {true, 75, "guest main returned", "the game's main returned", 75},
    };
    for (const Row &row : rows) {
        LoopEnding e = loop_ending(row.main_returned, row.exit_request);
        EXPECT_STREQ(e.what, row.what) << row.exit_request;
        EXPECT_STREQ(e.end_text, row.end_text) << row.exit_request;
        EXPECT_EQ(e.status, row.status) << row.exit_request;
    }
}

// Each step says its name on a fully buffered stderr: the lines only come out
// when the shutdown flushes every stream before it leaves.
void say(const char *what) { std::fprintf(stderr, "step %s\n", what); }
void saver_wait() { say("pica_vk_saver_wait"); }
void state_wait() { say("state_writer_finish"); }
void video_close_step() { say("video_close"); }
void discord_shutdown() { say("kd_discord_shutdown"); }
void stop_child() { say("launcher_stop_child"); }
void wav_close() { say("dsp_wav_close"); }
void governor_restore() { say("cpu_governor_restore"); }
// Prints the text it is given, so the pattern also proves that the ending's text reaches this
// step.
void session_end(const char *text) { std::fprintf(stderr, "step log_session_end(%s)\n", text); }
// Must never show up in the output: an immediate exit skips the handlers registered with atexit.
void exit_handler() { std::fprintf(stderr, "an exit handler ran\n"); }

// Runs only in the child process of a death test, since it changes stderr for good and ends the
// process.
[[noreturn]] void close_with(bool main_returned, int exit_request) {
    // Static because the stream uses the buffer until the process ends. At 65536 bytes it holds
    // all the lines, so none is written early just because it filled up.
    static char buffer[1 << 16];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::atexit(exit_handler);
    // Filled by position, so the order has to match the struct. The last entry is the real
    // `leave`: the test needs the true exit and its status.
    ShutdownSteps steps = {saver_wait, state_wait,       video_close_step, discord_shutdown,     stop_child,
                           wav_close,  governor_restore, session_end,      kShutdownSteps.leave};
    main_loop_close(main_returned, exit_request, steps);
}

// Builds a regular expression anchored at both ends, so a missing, extra or swapped step fails.
// Both arguments go in unescaped and must hold no special characters.
std::string order(const char *line, const char *end_text) {
    return std::string("^native: ") + line +
           "\nstep pica_vk_saver_wait\nstep state_writer_finish\nstep video_close\nstep kd_discord_shutdown\n"
           "step launcher_stop_child\nstep dsp_wav_close\nstep cpu_governor_restore\n"
           "step log_session_end\\(" +
           end_text + "\\)\n$";
}

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LoopShutdownDeathTest, RestartRunsTheListAndLeavesWith75) {
    // In this style the child starts the test program afresh instead of going on from a fork,
    // which matters when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(close_with(false, 75), ::testing::ExitedWithCode(75),
                AllOf(ContainsRegex(order("restart", "Restart: the game starts again")),
                      Not(HasSubstr("an exit handler ran"))));
}

TEST(LoopShutdownDeathTest, OtherEndings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(close_with(false, 0), ::testing::ExitedWithCode(0),
                AllOf(ContainsRegex(order("window closed", "the window was closed")),
                      Not(HasSubstr("an exit handler ran"))));
    // No code was requested here, so the status is 0.
    EXPECT_EXIT(close_with(true, -1), ::testing::ExitedWithCode(0),
                AllOf(ContainsRegex(order("guest main returned", "the game's main returned")),
                      Not(HasSubstr("an exit handler ran"))));
}

} // namespace
