// The child starter against real children: the stand-in game and the
// system's own sh, sleep and true.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_child.h"
#include "support/harness.h"
#include "support/launcher_fakes.h"
#include "support/scoped_env.h"

namespace {

using kdtest::TempTree;

std::string read_fd_to_end(int fd) {
    std::string all;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return all;
        all.append(buf, static_cast<size_t>(n));
    }
}

struct StateCase {
    const char *name;
    std::vector<std::string> args;
    std::string folder;  // "" none; "missing" a folder that does not exist
    int signal;          // sent once it runs; 0 none
    int expected;
};

TEST(LauncherChild, StatesOfEndedChildren) {
    TempTree t;
    const std::vector<StateCase> cases = {
        {"exit 0", {"true"}, "", 0, 0},
        {"exit 75", {"sh", "-c", "exit 75"}, "", 0, 75},
        {"exit 200", {"sh", "-c", "exit 200"}, "", 0, 200},
        {"missing program", {"kordyn-no-such-program-here"}, "", 0, 127},
        {"missing program by path", {t.path() + "/nothing"}, "", 0, 127},
        {"not executable", {t.path() + "/user"}, "", 0, 127},
        {"working folder missing", {"true"}, "missing", 0, 127},
        {"SIGTERM", {"sleep", "30"}, "", SIGTERM, 143},
        {"SIGKILL", {"sleep", "30"}, "", SIGKILL, 137},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child;
        const std::string folder = c.folder == "missing" ? t.path() + "/no/such/folder" : c.folder;
        ASSERT_TRUE(launcher_spawn(c.args, folder, false, "", true, &child));
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(child.out_fd, -1);
        if (c.signal) {
            EXPECT_EQ(launcher_child_state(child.pid), kChildRunning);
            ASSERT_EQ(kill(child.pid, c.signal), 0);
        }
        EXPECT_EQ(launcher_wait_child(child.pid), c.expected);
        // Not collected: asking again gives the same end.
        EXPECT_EQ(launcher_child_state(child.pid), c.expected);
        EXPECT_EQ(launcher_wait_child(child.pid), c.expected);
        const int32_t pid = child.pid;
        launcher_reap_child(&child);
        EXPECT_EQ(child.pid, -1);
        EXPECT_EQ(child.out_fd, -1);
        // Collected now: the system knows the child no more.
        EXPECT_EQ(launcher_child_state(pid), kChildNone);
    }
    EXPECT_EQ(launcher_child_state(-1), kChildNone);
    EXPECT_EQ(launcher_wait_child(-1), kChildNone);
    EXPECT_EQ(launcher_child_state(0), kChildNone);
    ChildProcess none;
    launcher_reap_child(&none);
    EXPECT_EQ(none.pid, -1);
}

TEST(LauncherChild, PipedChildGetsTheNullDeviceAndOnePipeForBothStreams) {
    ChildProcess child;
    // Reads its input (which must end at once), then writes on both streams.
    ASSERT_TRUE(launcher_spawn({"sh", "-c", "n=$(wc -c); echo \"in=$n\"; echo err >&2"}, "", true, "", true,
                               &child));
    ASSERT_GE(child.out_fd, 0);
    EXPECT_EQ(fcntl(child.out_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const std::string out = read_fd_to_end(child.out_fd);
    EXPECT_EQ(out, "in=0\nerr\n");
    EXPECT_EQ(launcher_wait_child(child.pid), 0);
    launcher_reap_child(&child);
}

TEST(LauncherChild, UnpipedOutputIsAppendedToTheLogOrDropped) {
    TempTree t;
    const std::string log = t.path() + "/tool.log";
    t.write_file("tool.log", "before\n");
    ChildProcess child;
    ASSERT_TRUE(launcher_spawn({"sh", "-c", "echo out; echo err >&2"}, "", false, log, true, &child));
    EXPECT_EQ(launcher_wait_child(child.pid), 0);
    launcher_reap_child(&child);
    EXPECT_EQ(t.read_file("tool.log"), "before\nout\nerr\n");

    // A fresh log is made 0644 (within the umask).
    const mode_t old = umask(022);
    const std::string fresh = t.path() + "/fresh.log";
    ASSERT_TRUE(launcher_spawn({"sh", "-c", "echo one"}, "", false, fresh, true, &child));
    EXPECT_EQ(launcher_wait_child(child.pid), 0);
    launcher_reap_child(&child);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(t.read_file("fresh.log"), "one\n");

    // A log that cannot be opened sends the output to the null device; the
    // tool still runs.
    ASSERT_TRUE(launcher_spawn({"sh", "-c", "echo lost; exit 3"}, "", false, t.path() + "/no/dir/x.log", true,
                               &child));
    EXPECT_EQ(launcher_wait_child(child.pid), 3);
    launcher_reap_child(&child);
    EXPECT_FALSE(t.exists("no"));
}

TEST(LauncherChild, WorkingFolderAndLibraryPath) {
    TempTree t;
    kdtest::StandinRecord rec(t.path() + "/rec");
    kdtest::ScopedEnv libs("LD_LIBRARY_PATH", "/opt/kordyn-libs");
    kdtest::ScopedEnv by("KD_STARTED_BY", "test");
    kdtest::ScopedEnv dir("KD_STANDIN_DIR", rec.dir());
    ChildProcess child;
    ASSERT_TRUE(launcher_spawn({KORDYN_STANDIN_GAME, "a b", ""}, t.path() + "/user", false, "", false, &child));
    EXPECT_EQ(launcher_wait_child(child.pid), 0);
    launcher_reap_child(&child);
    EXPECT_EQ(rec.read("args", 1), std::string(KORDYN_STANDIN_GAME) + "\na b\n\n");
    EXPECT_EQ(rec.read("cwd", 1), t.path() + "/user\n");
    EXPECT_EQ(rec.read("env", 1), "KD_STARTED_BY=test\nLD_LIBRARY_PATH=/opt/kordyn-libs\n" + kdtest::inherited_preload());

    ASSERT_TRUE(launcher_spawn({KORDYN_STANDIN_GAME}, "", false, "", true, &child));
    EXPECT_EQ(launcher_wait_child(child.pid), 0);
    launcher_reap_child(&child);
    // A tool loses both library variables.
    EXPECT_EQ(rec.read("env", 2), "KD_STARTED_BY=test\nLD_LIBRARY_PATH=-\nLD_PRELOAD=-\n");
    EXPECT_EQ(rec.starts(), 2);
}

// A long-running child started while a tool streams must not hold the tool's
// pipe: the reader sees the end as soon as the tool ends.
TEST(LauncherChild, NoChildHoldsAnotherChildsPipe) {
    TempTree t;
    kdtest::StandinRecord rec(t.path() + "/rec");
    kdtest::ScopedEnv dir("KD_STANDIN_DIR", rec.dir());
    kdtest::ScopedEnv exit_word("KD_STANDIN_EXIT", "wait");
    // The tool waits until the game child is up, then ends.
    const std::string go = t.path() + "/go";
    ChildProcess tool;
    ASSERT_TRUE(launcher_spawn({"sh", "-c", "echo start; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo end"},
                               "", true, "", true, &tool));
    ChildProcess game;
    ASSERT_TRUE(launcher_spawn({KORDYN_STANDIN_GAME}, "", false, "", false, &game));
    ASSERT_TRUE(rec.wait_for("fds", 1));
    struct stat pipe_st {};
    ASSERT_EQ(fstat(tool.out_fd, &pipe_st), 0);
    const std::string tool_pipe = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";
    t.write_file("go", "");
    // Would block for as long as the game runs if the game held the pipe.
    EXPECT_EQ(read_fd_to_end(tool.out_fd), "start\nend\n");
    EXPECT_EQ(launcher_wait_child(tool.pid), 0);
    launcher_reap_child(&tool);
    // What the test process itself inherited may show up; the tool's pipe
    // may not.
    EXPECT_EQ(rec.read("fds", 1).find(tool_pipe), std::string::npos) << rec.read("fds", 1);
    EXPECT_EQ(launcher_child_state(game.pid), kChildRunning);
    kill(game.pid, SIGTERM);
    EXPECT_EQ(launcher_wait_child(game.pid), 143);
    launcher_reap_child(&game);
}

// Children started from several threads at once each end up with their own
// pipe and end.
TEST(LauncherChild, ThreadsStartChildrenAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> outs(6);
    std::vector<int> states(6, -9);
    for (size_t i = 0; i < outs.size(); i++) {
        threads.emplace_back([i, &outs, &states] {
            ChildProcess c;
            if (!launcher_spawn({"sh", "-c", "echo " + std::to_string(i) + "; exit " + std::to_string(i)}, "", true,
                                "", true, &c))
                return;
            outs[i] = read_fd_to_end(c.out_fd);
            states[i] = launcher_wait_child(c.pid);
            launcher_reap_child(&c);
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (size_t i = 0; i < outs.size(); i++) {
        EXPECT_EQ(outs[i], std::to_string(i) + "\n");
        EXPECT_EQ(states[i], static_cast<int>(i));
    }
}

size_t open_fd_count() {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

// Piped or logged, started or not: once reaped, nothing stays open here.
TEST(LauncherChild, ReapedChildrenLeaveNoDescriptorOpen) {
    TempTree t;
    const size_t before = open_fd_count();
    for (int i = 0; i < 20; i++) {
        ChildProcess c;
        const bool piped = i % 2 == 0;
        const std::string log = i % 4 == 1 ? t.path() + "/tool.log" : "";
        ASSERT_TRUE(launcher_spawn({i % 3 == 0 ? "kordyn-no-such-program-here" : "true"}, "", piped, log, true, &c));
        if (piped)
            (void)read_fd_to_end(c.out_fd);
        (void)launcher_wait_child(c.pid);
        launcher_reap_child(&c);
    }
    EXPECT_EQ(open_fd_count(), before);
}

TEST(LauncherChild, NoArgumentsStartNothing) {
    ChildProcess c{5, 6};
    EXPECT_FALSE(launcher_spawn({}, "", true, "", true, &c));
    EXPECT_EQ(c.pid, -1);
    EXPECT_EQ(c.out_fd, -1);
}

} // namespace
