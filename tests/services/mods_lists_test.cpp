// Game-mod folders: roots, list order, on/off choices in settings.ini and the
// active mod list made at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "services/mods_support.h"

using dumpmaker::ModTree;
using mods_test::ModsScene;
using mods_test::names_of;
using mods_test::romfs_mod;

namespace fs = std::filesystem;

namespace {

ModTree with_files(const std::string &name, std::vector<std::string> paths) {
    ModTree m;
    m.name = name;
    for (std::string &p : paths)
        m.files.push_back({std::move(p), {0x5A}});
    return m;
}

struct ListCase {
    const char *name;
    std::vector<ModTree> mods;
    const char *settings; // null: no settings file
    const char *names;
    std::vector<std::string> roots; // below the mods folder; "" for none
    const char *enabled;
};

TEST(ModsGameList, TreesAndSettingsGiveOrderRootsAndActiveList) {
    const ListCase cases[] = {
        {"no mods, no settings", {}, nullptr, "", {}, ""},
        {"unlisted folders in name order, letters folded to lower case, equals in byte order",
         {romfs_mod("beta"), romfs_mod("alpha"), romfs_mod("Alpha"), romfs_mod("_x")},
         nullptr,
         "_x Alpha alpha beta",
         {"_x/", "Alpha/", "alpha/", "beta/"},
         "1111"},
        {"order Y, X with folders X, Y, Z gives Z, Y, X",
         {romfs_mod("X"), romfs_mod("Y"), romfs_mod("Z")},
         "[game_mods]\norder=Y, X\n",
         "Z Y X",
         {"Z/", "Y/", "X/"},
         "111"},
        {"a disabled mod stays listed and is not active",
         {romfs_mod("X"), romfs_mod("Y")},
         "[game_mods]\norder=X, Y\ndisabled=X\n",
         "X Y",
         {"X/", "Y/"},
         "01"},
        {"names of missing folders drop out, a name listed twice gives two entries",
         {romfs_mod("X"), romfs_mod("Y")},
         "[game_mods]\norder=Gone, X, X\ndisabled=Gone\n",
         "Y X X",
         {"Y/", "X/", "X/"},
         "111"},
        {"the root one version folder down", {romfs_mod("M", "v1.2/")}, nullptr, "M", {"M/v1.2/"}, "1"},
        {"sub-folders b and a both with romfs: a",
         {with_files("M", {"b/romfs/x.bin", "a/romfs/x.bin"})},
         nullptr,
         "M",
         {"M/a/"},
         "1"},
        {"sub-folders B and a both with romfs: still a",
         {with_files("M", {"B/romfs/x.bin", "a/romfs/x.bin"})},
         nullptr,
         "M",
         {"M/a/"},
         "1"},
        {"depth first: a marker three levels down in a beats one level down in b",
         {with_files("M", {"a/1/2/code.bin", "b/exefs/code.bin"})},
         nullptr,
         "M",
         {"M/a/1/2/"},
         "1"},
        {"a marker four levels down gives no root",
         {with_files("M", {"1/2/3/4/romfs/x.bin"}), romfs_mod("N")},
         nullptr,
         "M N",
         {"", "N/"},
         "11"},
        {"any one marker makes the root, as a file or a folder",
         {with_files("A", {"banner.bnr"}), with_files("B", {"icon.bin"}), with_files("C", {"romfs_ext/x.stub"}),
          with_files("D", {"code.bps"}), with_files("E", {"exheader.bin"}), with_files("F", {"readme.txt"})},
         nullptr,
         "A B C D E F",
         {"A/", "B/", "C/", "D/", "E/", ""},
         "111111"},
        {"a settings file that is a folder reads as no lists",
         {romfs_mod("X"), romfs_mod("Y")},
         "FOLDER",
         "X Y",
         {"X/", "Y/"},
         "11"},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        for (const ModTree &m : c.mods)
            scene.mod(m);
        if (c.settings && std::string(c.settings) == "FOLDER")
            fs::create_directories(scene.settings());
        else if (c.settings)
            scene.write_settings(c.settings);

        std::vector<ModListEntry> list = mods_game_list();
        EXPECT_EQ(names_of(list), c.names);
        ASSERT_EQ(list.size(), c.roots.size());
        std::vector<std::string> active;
        std::string summary, lines;
        for (size_t i = 0; i < list.size(); i++) {
            std::string root = c.roots[i].empty() ? "" : scene.mods_folder() + c.roots[i];
            EXPECT_EQ(list[i].root, root) << i;
            bool enabled = c.enabled[i] == '1';
            EXPECT_EQ(list[i].enabled, enabled) << i;
            EXPECT_FALSE(list[i].included);
            if (enabled && !root.empty()) {
                active.push_back(root);
                summary += "mod:" + root + "\n";
                lines += "kd: game mod " + root + "\n";
            }
        }
        testing::internal::CaptureStderr();
        mods_load(true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), lines);
        EXPECT_EQ(mods_active_list(), active);
        EXPECT_EQ(mods_loaded_summary(), summary);
        EXPECT_EQ(mods_summary(), summary);
        EXPECT_EQ(mods_randomizer_active.load(), 0);
    }
}

TEST(ModsGameList, MissingOrBrokenModsFolderGivesNothing) {
    ModsScene scene;
    // "mods" as a file: the folder can be neither made nor read.
    settings_test::write_all(scene.user() + "/mods", "x");
    EXPECT_TRUE(mods_game_list().empty());
    EXPECT_TRUE(mods_list_folders(scene.mods_folder()).empty());
    EXPECT_TRUE(mods_list_folders(scene.user() + "/nowhere/").empty());
    mods_load(false);
    EXPECT_TRUE(mods_active_list().empty());
    EXPECT_EQ(mods_summary(), "");
    EXPECT_EQ(mods_loaded_summary(), "");
}

TEST(ModsFolders, RootsAreNormalisedAndFoldersMade) {
    ModsScene scene;
    EXPECT_FALSE(fs::exists(scene.mods_folder()));
    EXPECT_EQ(mods_game_folder(), scene.mods_folder());
    EXPECT_TRUE(fs::is_directory(scene.mods_folder()));
    EXPECT_EQ(mods_textures_folder(), scene.packs_folder());
    EXPECT_TRUE(fs::is_directory(scene.packs_folder()));

    // A relative root becomes absolute against the working folder.
    std::string cwd = fs::current_path().string();
    ASSERT_EQ(::chdir(scene.tree.path().c_str()), 0);
    mods_set_roots("user/kd/..", "user/kd/settings.ini", "");
    std::string made = mods_game_folder();
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(made, fs::canonical(scene.tree.path()).string() + "/user/mods/game/");

    // Null counts as empty: the working folder.
    ASSERT_EQ(::chdir(scene.tree.path().c_str()), 0);
    mods_set_roots(nullptr, nullptr, nullptr);
    made = mods_game_folder();
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(made, fs::canonical(scene.tree.path()).string() + "/mods/game/");
}

TEST(ModsFolders, ListingFollowsLinksAndSkipsFiles) {
    ModsScene scene;
    std::string f = scene.mods_folder();
    fs::create_directories(f + "real");
    fs::create_directories(scene.user() + "/elsewhere");
    settings_test::write_all(f + "file", "x");
    fs::create_directory_symlink(scene.user() + "/elsewhere", f + "Linked");
    fs::create_symlink(f + "file", f + "filelink");
    fs::create_symlink(f + "missing", f + "dangling");
    EXPECT_EQ(mods_list_folders(f), (std::vector<std::string>{"Linked", "real"}));
}

} // namespace
