// The game's command line and start, against the stand-in game's record of
// what it was started with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher_child.h"
#include "launcher/launcher_game.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_testing.h"
#include "support/harness.h"
#include "support/launcher_fakes.h"
#include "support/scoped_env.h"

namespace {

using kdtest::TempTree;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // A closing newline adds no empty entry: "a\nb\n" gives two lines.
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The state's paths, the program's path and the direct-start flag for a
// test's span; the game child is collected and the fields put back after.
struct GameStart {
    std::filesystem::path old_settings, old_base;
    std::filesystem::path exe = KORDYN_STANDIN_GAME;
    // Member initialisers run before the constructor's body, so this holds the presence from
    // before the test changes anything.
    LauncherTestPresence old_presence = launcher_test_presence();
    // StartGame sets it in this process's environment.
    kdtest::ScopedEnv started_by{"KD_STARTED_BY", "unset by the test"};
    GameStart(const std::string &settings, const std::string &base) {
        auto hold = launcher_lock();
        LauncherState &s = launcher_state();
        old_settings = s.settings_path;
        old_base = s.base_folder;
        s.settings_path = settings;
        s.base_folder = base;
        // The launcher is given a pointer to this object's member, so the destructor has to clear
        // it before the member goes away.
        launcher_test_set_self_exe(&exe);
    }
    // Waits for the game child to end and collects it; its state.
    int finish() {
        // The child is copied under the lock and waited for without it, so a game that keeps
        // running does not shut others out of the state.
        ChildProcess child;
        {
            auto hold = launcher_lock();
            child = launcher_state().game_child;
        }
        const int end = launcher_wait_child(child.pid);
        auto hold = launcher_lock();
        // Collects through the state's own record, not the copy, so that the state forgets the
        // ended child.
        launcher_reap_child(&launcher_state().game_child);
        launcher_state().game_running = false;
        return end;
    }
    // Neither stops nor collects a game, so a test calls finish() first. With two of these in one
    // test, the later one goes first and puts back the earlier one's paths.
    ~GameStart() {
        launcher_test_set_presence(old_presence);
        launcher_test_set_self_exe(nullptr);
        launcher_set_direct_start(false);
        auto hold = launcher_lock();
        LauncherState &s = launcher_state();
        s.settings_path = old_settings;
        s.base_folder = old_base;
    }
};

// On for one to four threads, off otherwise, including zero, which hardware_concurrency gives when
// it cannot tell.
const std::string kPowerDefault =
    std::thread::hardware_concurrency() >= 1 && std::thread::hardware_concurrency() <= 4 ? "--power-saving=on"
                                                                                         : "--power-saving=off";

// The options are compared in order and leave out the program's path, which the test puts in
// front.
struct ArgsCase {
    const char *name;
    std::string native; // the [native] section's lines
    std::vector<std::string> options;
};

// Numbers are clamped and lose their fraction: resolution 12 gives 10, 3.9 gives 3, volume -5
// gives 0. Aniso drops to the next lower power of two, from 1 to 16: 6 gives 4, 15 gives 8, 0
// gives 1. Words must match in lower case, so "Linear" falls back to fsr and "Vulkan" adds no
// renderer option. Even 1e300, far beyond an int, has to end at the upper limit.
TEST(LauncherGame, ArgumentsFromTheSettingsFile) {
    const std::vector<ArgsCase> cases = {
        {"defaults",
         "vsync=true\nrenderer=auto\n",
         {"--play", "--layout=single", "--scale=3", "--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1",
          kPowerDefault}},
        {"clamped and mapped",
         "resolution=12\nvolume=-5\naniso=6\nfilter=Linear\npower_saving=false\n",
         {"--play", "--layout=single", "--scale=3", "--resolution=10", "--filter=fsr", "--volume=0", "--aniso=4",
          "--power-saving=off"}},
        {"every option",
         "resolution=3.9\nvolume=55.5\naniso=0\nfilter=linear\npower_saving=1\nfullscreen=1\nvsync=0\n"
         "renderer=vulkan\n",
         {"--play", "--layout=single", "--scale=3", "--resolution=3", "--filter=linear", "--volume=55", "--aniso=1",
          "--power-saving=on", "--fullscreen=borderless", "--vsync=off", "--renderer=vulkan"}},
        {"opengl, huge numbers",
         "renderer=opengl\nresolution=1e300\nvolume=1e300\naniso=1e300\n",
         {"--play", "--layout=single", "--scale=3", "--resolution=10", "--filter=fsr", "--volume=100", "--aniso=16",
          kPowerDefault, "--renderer=opengl"}},
        {"other renderer words",
         "renderer=Vulkan\naniso=2\n",
         {"--play", "--layout=single", "--scale=3", "--resolution=4", "--filter=fsr", "--volume=100", "--aniso=2",
          kPowerDefault}},
        {"aniso steps",
         "aniso=15\n",
         {"--play", "--layout=single", "--scale=3", "--resolution=4", "--filter=fsr", "--volume=100", "--aniso=8",
          kPowerDefault}},
    };
    TempTree t;
    kdtest::StandinRecord rec(t.path() + "/rec");
    kdtest::ScopedEnv dir("KD_STANDIN_DIR", rec.dir());
    kdtest::ScopedEnv exit_word("KD_STANDIN_EXIT", "0");
    // The game keeps the library path it inherits, which the env record below confirms for each
    // case.
    kdtest::ScopedEnv libs("LD_LIBRARY_PATH", "/opt/kordyn-libs");
    const std::string settings = t.write_file("user/kd/settings.ini", "");
    GameStart start(settings, t.path());
    int n = 0;
    for (const ArgsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The same keys stand in the sections around [native] as decoys. Were sections ignored,
        // the defaults case would show volume 7 instead of 100, or aniso 8 instead of 1.
        t.write_file("user/kd/settings.ini", "[General]\nvolume=7\n[native]\n" + std::string(c.native) + "[other]\n"
                                                                                                       "aniso=9\n");
        testing::internal::CaptureStderr();
        ASSERT_TRUE(StartGame());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "launcher: started the game\n");
        {
            // This block ends before finish(), which takes the lock itself.
            auto hold = launcher_lock();
            EXPECT_TRUE(launcher_state().game_running);
            EXPECT_GT(launcher_state().game_child.pid, 0);
            EXPECT_TRUE(launcher_state().changed);
        }
        EXPECT_EQ(start.finish(), 0);
        // Records are numbered from 1 in the order of the starts, so n is raised before it is used
        // to read.
        n++;
        std::vector<std::string> expected = {KORDYN_STANDIN_GAME};
        expected.insert(expected.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(lines_of(rec.read("args", n)), expected);
        EXPECT_EQ(rec.read("cwd", n), t.path() + "\n");
        EXPECT_EQ(rec.read("env", n), "KD_STARTED_BY=launcher\nLD_LIBRARY_PATH=/opt/kordyn-libs\n" + kdtest::inherited_preload());
    }
}

TEST(LauncherGame, PowerSavingDefaultFollowsTheThreadCount) {
    // With no settings, no fullscreen, vsync or renderer option follows, so power saving comes
    // last and back() finds it. Passing the count in lets the step from 4 to 5 be tested on any
    // machine.
    const IniFile empty = ini_parse_text("", "");
    for (unsigned threads : {1u, 4u})
        EXPECT_EQ(launcher_game_arguments(empty, "p", threads).back(), "--power-saving=on") << threads;
    for (unsigned threads : {0u, 5u, 16u})
        EXPECT_EQ(launcher_game_arguments(empty, "p", threads).back(), "--power-saving=off") << threads;
}

TEST(LauncherGame, DirectStartAndAGameThatEndsAtOnce) {
    TempTree t;
    kdtest::StandinRecord rec(t.path() + "/rec");
    kdtest::ScopedEnv dir("KD_STANDIN_DIR", rec.dir());
    // One word for each start: the first game ends with 75, the second stays until it gets a
    // signal.
    kdtest::ScopedEnv exit_word("KD_STANDIN_EXIT", "75,wait");
    // The settings file does not exist, and the game has to start all the same.
    GameStart start(t.path() + "/missing.ini", t.path());
    launcher_set_direct_start(true);
    ASSERT_TRUE(StartGame());
    EXPECT_EQ(start.finish(), 75);
    EXPECT_TRUE(launcher_test_presence().hold);
    EXPECT_EQ(rec.read("env", 1).substr(0, 21), "KD_STARTED_BY=direct\n");
    // The launcher's own environment says so too: the child inherits it.
    EXPECT_STREQ(std::getenv("KD_STARTED_BY"), "direct");
    launcher_set_direct_start(false);
    ASSERT_TRUE(StartGame());
    // StartGame returns without waiting for the child to write its record. The first start needed
    // no such wait, because finish() had already seen the game end.
    ASSERT_TRUE(rec.wait_for("env", 2));
    EXPECT_EQ(rec.read("env", 2).substr(0, 23), "KD_STARTED_BY=launcher\n");
    ChildProcess child;
    {
        auto hold = launcher_lock();
        child = launcher_state().game_child;
    }
    EXPECT_EQ(launcher_child_state(child.pid), kChildRunning);
    kill(child.pid, SIGTERM);
    // 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(start.finish(), 143);

    // A base folder that cannot be entered: started, and ends with 127.
    GameStart nowhere(t.path() + "/missing.ini", t.path() + "/no/such/folder");
    ASSERT_TRUE(StartGame());
    EXPECT_EQ(nowhere.finish(), 127);
    EXPECT_EQ(rec.starts(), 2);
}

// No process can be made (the user's process limit is reached): the failure
// line names the program and the record keeps no game. Run in a child of its
// own, where the limit and the lost root cannot reach the other tests.
TEST(LauncherGame, AGameThatCannotBeMadeIsSaidSo) {
    TempTree t;
    GameStart start(t.path() + "/missing.ini", t.path());
    // This style runs the test binary again for the child and repeats the test up to the
    // EXPECT_EXIT, so the setup above is done there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exits with 2 if the conditions could not be set up, 3 if StartGame failed as expected and 1
    // if it did not. The group is changed before the user, since the right to change it is lost
    // with root.
    auto start_without_processes = [] {
        // Root is not held to the process limit: become nobody first.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        // The limit counts the user's processes, and this one already exceeds zero, so the next
        // attempt to create one fails.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(2);
        const bool started = StartGame();
        auto hold = launcher_lock();
        _exit(!started && !launcher_state().game_running && launcher_state().game_child.pid == -1 ? 3 : 1);
    };
    // The last argument is a pattern searched for in the child's error output, so the brackets
    // around the program's path are escaped.
    EXPECT_EXIT(start_without_processes(), testing::ExitedWithCode(3),
                "launcher: the game could not start \\(" KORDYN_STANDIN_GAME "\\)\n");
}

} // namespace
