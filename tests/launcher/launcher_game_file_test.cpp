// The game file's check, choice and dialog, on real files: sparse files for
// the size limit, compressed dumps from the dump maker, fake dialogs on PATH.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "dumpmaker.h"
#include "launcher/launcher_game_file.h"
#include "launcher_state_support.h"
#include "support/harness.h"
#include "support/launcher_fakes.h"
#include "support/scoped_env.h"

namespace {

using kdtest::TempTree;
using dumpmaker::DumpRecipe;
using dumpmaker::Z3dsRecipe;
using dumpmaker::write_dump;

// Runs the launcher's handling of the game file on files made in a temporary tree. The first test
// checks how a path turns into a message, where an empty message means no complaint. The others
// share a fixture that points the launcher's user folder into the tree, then make a choice by
// typed text, by the kept file or by a dialog, and compare the path and message left in the
// launcher state. They hold the launcher lock only around their own use of that state and let it
// go before calling the launcher.
const char *kNoFile = "There is no file there.";
const char *kTooSmall = "This file is too small to be the game.";
const char *kUnreadable = "This file cannot be read (a compressed game file that is damaged or incomplete?).";

// Setting the length without writing data gives a file of any size that takes almost no disk space
// and reads as zeros.
std::string sparse_file(const TempTree &tree, const std::string &name, off_t size) {
    const std::string path = tree.path() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The ASSERT macros return without a value, so a helper that returns a string has to use
    // EXPECT.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

// A compressed dump past the size limit: its RomFS holds bytes that do not
// compress.
std::string compressed_dump(const TempTree &tree, const std::string &name, uint64_t *file_size) {
    DumpRecipe recipe;
    // 24 MiB of random bytes keep the compressed file above 20 MiB, which the cut in the test
    // below depends on.
    std::vector<uint8_t> noise(24u << 20);
    std::mt19937 rng(104);
    for (auto &b : noise)
        b = static_cast<uint8_t>(rng());
    recipe.romfs_files = {{"/big.bin", std::move(noise)}};
    recipe.z3ds = Z3dsRecipe{};
    recipe.z3ds->frame_size = 1 << 20;
    const std::string path = tree.path() + "/" + name;
    std::string error;
    EXPECT_TRUE(write_dump(recipe, path, &error)) << error;
    *file_size = std::filesystem::file_size(path);
    return path;
}

TEST(LauncherGameFile, ChecksTheFile) {
    TempTree tree;
    uint64_t whole_size = 0;
    const std::string dump = compressed_dump(tree, "game.zcci", &whole_size);
    // If the dump were 20 MiB or less, the truncate below would remove nothing and the cut file
    // would still be whole.
    ASSERT_GT(whole_size, 20u << 20);
    // Cut in the middle: the seek table at its end is gone.
    const std::string cut = tree.path() + "/cut.zcci";
    std::filesystem::copy_file(dump, cut);
    // 20 MiB is still above the 16 MiB limit, so the cut file has to fail for its contents and not
    // for its size.
    ASSERT_EQ(::truncate(cut.c_str(), 20 << 20), 0);
    const std::string fifo = tree.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = tree.path() + "/folder.3ds";
    std::filesystem::create_directory(folder);

    // The limit is inclusive: 16777215 bytes are too few and 16777216 pass, even though that file
    // is all zeros. A folder, a FIFO and a device exist but count as no file. An empty path means
    // nothing is chosen yet and gets no message.
    struct Case {
        std::string path;
        const char *message;
    } cases[] = {
        {"", ""},
        {tree.path() + "/missing.3ds", kNoFile},
        {folder, kNoFile},
        {fifo, kNoFile},
        {"/dev/null", kNoFile},
        {sparse_file(tree, "short.3ds", (16 << 20) - 1), kTooSmall},
        {sparse_file(tree, "empty.3ds", 0), kTooSmall},
        {sparse_file(tree, "enough.3ds", 16 << 20), ""},
        {dump, ""},
        {cut, kUnreadable},
    };
    for (const auto &c : cases)
        EXPECT_EQ(launcher_check_game_file(c.path), c.message) << c.path;
}

// The framework builds this anew for each test, so no kept choice or user folder passes from one
// test to the next.
struct LauncherGameChoice : ::testing::Test {
    kdtest::LauncherStateScope scope;
    TempTree tree;
    std::string path_file;
    void SetUp() override {
        {
            auto hold = launcher_lock();
            launcher_state().user_folder = tree.path() + "/user";
        }
        path_file = tree.path() + "/user/kd/game-path.txt";
    }
    // Copies both fields under one hold of the lock, so the path and the message belong to the
    // same choice.
    std::pair<std::string, std::string> chosen() {
        auto hold = launcher_lock();
        return {launcher_state().game_path, launcher_state().game_file_message};
    }
};

TEST_F(LauncherGameChoice, SetTrimsWritesAndChecks) {
    const std::string game = sparse_file(tree, "game.3ds", 16 << 20);
    // Outer white space goes first, then one pair of double quotes, so a quoted path followed by
    // CR LF comes out bare. Single quotes and a lone double quote stay as part of the name, which
    // then matches no file.
    struct Case {
        std::string typed, path, message;
    } cases[] = {
        {"\"" + game + "\"\r\n", game, ""},
        {"  \t" + game + " \t", game, ""},
        {"'" + game + "'", "'" + game + "'", kNoFile},
        {"\"", "\"", kNoFile},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        {
            auto hold = launcher_lock();
            launcher_state().changed = false;
            // The stale message shows that each call replaces it, also when the new message is
            // empty.
            launcher_state().game_file_message = "stale";
        }
        launcher_set_game_file(c.typed);
        EXPECT_EQ(chosen(), std::make_pair(c.path, c.message)) << c.typed;
        // The choice is written even when the check complains. An empty choice leaves a file
        // holding just a newline.
        EXPECT_EQ(tree.read_file("user/kd/game-path.txt"), c.path + "\n") << c.typed;
        auto hold = launcher_lock();
        EXPECT_TRUE(launcher_state().changed);
    }
}

TEST_F(LauncherGameChoice, LoadReadsTheKeptChoice) {
    const std::string game = sparse_file(tree, "game.3ds", 16 << 20);
    // Written on another system: quoted, with CR LF.
    tree.write_file("user/kd/game-path.txt", "\"" + game + "\"\r\n");
    {
        auto hold = launcher_lock();
        launcher_state().changed = false;
    }
    launcher_load_game_path();
    EXPECT_EQ(chosen(), std::make_pair(game, std::string()));
    {
        auto hold = launcher_lock();
        EXPECT_FALSE(launcher_state().changed); // before the first view: not a change
    }
    // A kept path whose file has since gone is still checked on load, so the user learns of it
    // without choosing again.
    tree.write_file("user/kd/game-path.txt", tree.path() + "/gone.3ds\n");
    launcher_load_game_path();
    EXPECT_EQ(chosen().second, kNoFile);
    // Missing, or not a file: no path and no message.
    std::filesystem::remove(path_file);
    // The state still holds the gone file from the load before, so this also shows that loading
    // clears an old choice.
    launcher_load_game_path();
    EXPECT_EQ(chosen(), std::make_pair(std::string(), std::string()));
    // A plain open for reading would wait here until somebody writes, so the load has to return
    // without that.
    ASSERT_EQ(::mkfifo(path_file.c_str(), 0600), 0);
    launcher_load_game_path();
    EXPECT_EQ(chosen(), std::make_pair(std::string(), std::string()));
}

TEST_F(LauncherGameChoice, TheDialogAnswerBecomesTheChoice) {
    // The space in the name shows that the answer is taken as one whole path.
    const std::string game = sparse_file(tree, "my game.3ds", 16 << 20);
    kdtest::FakeTools tools(tree.path() + "/bin");
    // Set so that the "LD_LIBRARY_PATH=-" at the end of the recorded calls proves the dialogs run
    // without it.
    kdtest::ScopedEnv library("LD_LIBRARY_PATH", "/opt/kordyn/lib");
    // The fake tool's record parts the arguments with the byte 0x1f, so spaces inside an argument
    // cannot be taken for a boundary.
    const std::string zenity_args = std::string("--file-selection\x1f") +
                                    "--title=Vorrak Apex: Cohort Strike (USA), decrypted\x1f" +
                                    "--file-filter=3DS game dumps | *.3ds *.cci *.cxi *.zcci *.zcxi\x1f" +
                                    "--file-filter=All files | * LD_LIBRARY_PATH=-";
    const std::string kdialog_args = std::string("--getopenfilename\x1f.\x1f") +
                                     "*.3ds *.cci *.cxi *.zcci *.zcxi LD_LIBRARY_PATH=-";

    tools.add("zenity", kdtest::FakeAnswer::quoted_path_crlf, game);
    tools.add("kdialog", kdtest::FakeAnswer::plain, "/not/this");
    launcher_browse_game_file();
    EXPECT_EQ(chosen(), std::make_pair(game, std::string()));
    // With both dialogs on PATH, zenity is asked once and kdialog not at all.
    EXPECT_EQ(tools.calls("zenity"), std::vector<std::string>{zenity_args});
    EXPECT_TRUE(tools.calls("kdialog").empty());
    EXPECT_EQ(tree.read_file("user/kd/game-path.txt"), game + "\n");

    // Cancelled, or answering nothing: the choice stays.
    for (auto answer : {kdtest::FakeAnswer::status_1, kdtest::FakeAnswer::nothing}) {
        tools.add("zenity", answer);
        launcher_browse_game_file();
        EXPECT_EQ(chosen().first, game);
    }

    // Without zenity, kdialog.
    tools.remove("zenity");
    // 1 MiB is below the limit: a dialog's answer that fails the check still becomes the choice,
    // together with its message.
    const std::string other = sparse_file(tree, "other.cci", 1 << 20);
    tools.add("kdialog", kdtest::FakeAnswer::plain, other);
    launcher_browse_game_file();
    EXPECT_EQ(chosen(), std::make_pair(other, std::string(kTooSmall)));
    EXPECT_EQ(tools.calls("kdialog"), std::vector<std::string>{kdialog_args});

    // With neither, nothing changes.
    tools.remove("kdialog");
    launcher_browse_game_file();
    EXPECT_EQ(chosen().first, other);
}

} // namespace
