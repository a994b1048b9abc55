// The start with game mods in the scratch tree's user folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <string>

#include "dumpmaker.h"
#include "support/harness.h"

namespace {

TEST(ModsStart, EachActiveModIsLoggedInPrecedenceOrder) {
    kdtest::TempTree t;
    const std::string user = t.path() + "/user";
    for (const char *name : {"alpha", "Beta", "off", "empty"}) {
        dumpmaker::ModTree m;
        m.name = name;
        if (std::string(name) != "empty")
            m.files.push_back({"romfs/a.bin", {1}});
        std::string error;
        ASSERT_FALSE(dumpmaker::write_mod(user, m, &error).empty()) << error;
    }
    t.write_file("user/kd/settings.ini", "[game_mods]\norder=alpha\ndisabled=off\n");
    auto r = kdtest::run_kordyn({"--play", "--dump", kdtest::fixture("return.3ds"), "--module",
                                 kdtest::fixture("libfixture_return.so"), "--input=none", "--mute"},
                                {}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string mods = std::filesystem::canonical(t.path()).string() + "/user/mods/game/";
    const std::string beta = "kd: game mod " + mods + "Beta/\n";
    const std::string alpha = "kd: game mod " + mods + "alpha/\n";
    size_t b = r.err.find(beta), a = r.err.find(alpha);
    ASSERT_NE(b, std::string::npos) << r.err;
    ASSERT_NE(a, std::string::npos) << r.err;
    EXPECT_LT(b, a);
    EXPECT_EQ(r.err.find("kd: game mod " + mods + "off/"), std::string::npos);
    EXPECT_EQ(r.err.find("kd: game mod " + mods + "empty/"), std::string::npos);
    // The settings file still holds the lists as the user left them.
    EXPECT_NE(t.read_file("user/kd/settings.ini").find("[game_mods]\norder=alpha\ndisabled=off\n"),
              std::string::npos);
}

std::vector<std::string> play_return() {
    return {"--play", "--dump", kdtest::fixture("return.3ds"), "--module", kdtest::fixture("libfixture_return.so"),
            "--input=none", "--mute"};
}

void write_code_patch(const kdtest::TempTree &t, const std::string &mod, const dumpmaker::IpsRecipe &ips) {
    dumpmaker::ModTree m;
    m.name = mod;
    m.files.push_back({"code.ips", dumpmaker::ips_patch(ips)});
    std::string error;
    ASSERT_FALSE(dumpmaker::write_mod(t.path() + "/user", m, &error).empty()) << error;
    // Without it the start looks for "../kd/settings.ini", outside the tree.
    t.write_file("user/kd/settings.ini", "");
}

TEST(ModsStart, ACodePatchThatDoesNotFitEndsTheStart) {
    kdtest::TempTree t;
    // The first record fits, the second lies far past the code and its BSS.
    write_code_patch(t, "big", {{{0, {0, 0, 0, 0}, 0, 0}, {0xFFFF00, {1}, 0, 0}}, true, std::nullopt});
    auto r = kdtest::run_kordyn(play_return(), {}, t.path());
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string mods = std::filesystem::canonical(t.path()).string() + "/user/mods/game/";
    size_t mod_line = r.err.find("kd: game mod " + mods + "big/\n");
    size_t kd = r.err.find("kd: " + mods + "big/code.ips does not fit the game's code\n");
    size_t native = r.err.find("native: a game mod's code patch does not fit this game\n");
    ASSERT_NE(mod_line, std::string::npos) << r.err;
    ASSERT_NE(kd, std::string::npos) << r.err;
    ASSERT_NE(native, std::string::npos) << r.err;
    EXPECT_LT(mod_line, kd);
    EXPECT_LT(kd, native);
    EXPECT_EQ(r.err.find("game: "), std::string::npos) << r.err;
}

TEST(ModsStart, APatchedCodeGetsItsOwnIdentity) {
    kdtest::TempTree plain_tree;
    auto plain = kdtest::run_kordyn(play_return(), {}, plain_tree.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    kdtest::TempTree t;
    // The same instruction written over itself: the code's bytes stay, its
    // size becomes the whole area with the BSS room.
    write_code_patch(t, "same", {{{0, dumpmaker::return_program(), 0, 0}}, true, std::nullopt});
    auto r = kdtest::run_kordyn(play_return(), {}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string mods = std::filesystem::canonical(t.path()).string() + "/user/mods/game/";
    EXPECT_NE(r.err.find("kd: code patched by " + mods + "same/code.ips\n"), std::string::npos) << r.err;
    auto game_line = [](const std::string &err) {
        size_t at = err.find("game: ");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    std::string before = game_line(plain.err), after = game_line(r.err);
    EXPECT_EQ(before.find("(changed by a game mod)"), std::string::npos) << before;
    EXPECT_NE(after.find(" (changed by a game mod), from return.3ds"), std::string::npos) << after;
    EXPECT_NE(before.substr(0, before.find(" its code")), "");
    EXPECT_NE(before, after);
}

} // namespace

namespace {

void write_romfs_mod(const kdtest::TempTree &t) {
    dumpmaker::ModTree m;
    m.name = "files";
    m.files.push_back({"romfs/new.bin", {1, 2, 3}});
    std::string error;
    ASSERT_FALSE(dumpmaker::write_mod(t.path() + "/user", m, &error).empty()) << error;
    t.write_file("user/kd/settings.ini", "");
}

TEST(ModsStart, ARomfsModRebuildsTheRomfs) {
    kdtest::TempTree t;
    write_romfs_mod(t);
    auto r = kdtest::run_kordyn(play_return(), {}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // return.3ds holds /hello.txt (29 bytes); new.bin joins it: 0x90 bytes
    // of metadata (two file entries with their names) and two 16-byte slots
    // of data, 32 + 16.
    const size_t at = r.err.find("kd: RomFS with the game mods: 240 bytes\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_LT(r.err.find("native: RomFS level 3 at "), at);
}

TEST(ModsStart, AnUnreadableRomfsEndsTheStart) {
    kdtest::TempTree t;
    write_romfs_mod(t);
    dumpmaker::DumpRecipe recipe;
    recipe.romfs_break = dumpmaker::RomfsBreak::header_size;
    std::string error;
    const std::string dump = t.path() + "/broken.3ds";
    ASSERT_TRUE(dumpmaker::write_dump(recipe, dump, &error)) << error;
    auto r = kdtest::run_kordyn({"--play", "--dump", dump, "--module", kdtest::fixture("libfixture_return.so"),
                                 "--input=none", "--mute"},
                                {}, t.path());
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = "kd: cannot read the RomFS for the game mods\n";
    const size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    // Nothing of the start follows it but the session's end.
    EXPECT_EQ(r.err.compare(at + line.size(), 5, "exit:"), 0) << r.err;
    EXPECT_EQ(r.err.find("native: 1 entry points"), std::string::npos);
}

} // namespace

namespace {

// A FIFO where a mod's file should be: opened for reading it would wait for
// a writer for good. Each row puts one in the demo's mod folder and the game
// must still reach its first frame, with one line naming the file and the mod.
TEST(ModsStart, AFifoInAModFolderIsNamedAndTheGameStarts) {
    struct Row {
        const char *name;
        std::vector<dumpmaker::ModFile> files; // beside the FIFO
        const char *fifo;                      // relative to the mod's root
        bool named;                            // the start reads it, so its line is due
    } rows[] = {
        {"exheader.bin", {{"romfs/extra.bin", {1}}}, "exheader.bin", true},
        {"code.bin", {}, "code.bin", true},
        {"code.ips", {}, "code.ips", true},
        {"code.bps", {}, "exefs/code.bps", true},
        {"a RomFS file", {{"romfs/extra.bin", {1, 2}}}, "romfs/moved.bin", true},
        {"a RomFS patch", {{"romfs/extra.bin", {1, 2}}}, "romfs_ext/extra.bin.ips", true},
        {"a texture pack's pack.json", {}, nullptr, false},
    };
    const std::string demo = std::string(KORDYN_BUILD_DIR) + "/demo/";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kdtest::TempTree t;
        const std::string user = t.path() + "/user";
        std::string error;
        std::string fifo;
        if (row.fifo) {
            dumpmaker::ModTree m;
            m.name = "hung";
            m.files = row.files;
            const std::string root = dumpmaker::write_mod(user, m, &error);
            ASSERT_FALSE(root.empty()) << error;
            fifo = root + row.fifo;
        } else {
            dumpmaker::PackTree p;
            p.name = "pack";
            p.images = 1;
            const std::string folder = dumpmaker::write_pack(user + "/mods/textures/", p, &error);
            ASSERT_FALSE(folder.empty()) << error;
            fifo = folder + "pack.json";
        }
        std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
        t.write_file("user/kd/settings.ini", "");
        // The frame's last GX dump is the first frame on the screens; then
        // the run is ended as a closed window ends it.
        auto after = [folder = t.path()](pid_t pid) {
            const std::string last = folder + "/gxdump_004_03.bin";
            for (int i = 0; i < 600 && !std::filesystem::exists(last); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, SIGTERM);
        };
        auto r = kdtest::run_kordyn({"--play", "--dump", demo + "demo.3ds", "--module", demo + "libkd_aot.so",
                                     "--input=none", "--mute"},
                                    {{"TRV_GXDUMP", "1"}}, t.path(), 40, after);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(t.path() + "/gxdump_004_03.bin")) << r.err;
        EXPECT_NE(r.err.find("exit: the session ended (the window was closed)"), std::string::npos) << r.err;
        if (row.named) {
            const std::string mods = std::filesystem::canonical(t.path()).string() + "/user/mods/game/";
            const std::string line = "kd: game mod " + mods + "hung/: " + row.fifo +
                                     " is not a regular file (a FIFO, a folder or a device?): read failed, going on "
                                     "without it\n";
            EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("does not fit the game's code"), std::string::npos) << r.err;
    }
}

} // namespace
