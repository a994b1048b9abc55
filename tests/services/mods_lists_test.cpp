// Game-mod folders: roots, list order, on/off choices in settings.ini and the
// active mod list made at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "services/mods_support.h"

using dumpmaker::ModTree;
using mods_test::ModsScene;
using mods_test::image_pack;
using mods_test::names_of;
using mods_test::romfs_mod;

namespace fs = std::filesystem;

namespace {

// Each path becomes a file holding a single byte, since the tests that use this helper check where
// a mod's root is found and not what the files contain. The list is taken by value so that its
// strings can be moved into the tree.
ModTree with_files(const std::string &name, std::vector<std::string> paths) {
    ModTree m;
    m.name = name;
    for (std::string &p : paths)
        m.files.push_back({std::move(p), {0x5A}});
    return m;
}

// One row of the table: the folders and settings to set up, then the expected result. The words of
// names, the entries of roots and the characters of enabled run in parallel, so position i in each
// describes list entry i.
struct ListCase {
    const char *name;
    std::vector<ModTree> mods;
    // The text "FOLDER" is a marker: the loop then makes a directory at the settings path instead
    // of writing a file.
    const char *settings; // null: no settings file
    const char *names;
    std::vector<std::string> roots; // below the mods folder; "" for none
    // One character per list entry, '1' for switched on. It is indexed alongside roots, so it must
    // be at least as long.
    const char *enabled;
};

TEST(ModsGameList, TreesAndSettingsGiveOrderRootsAndActiveList) {
    // Folders that the order line does not name come first, sorted by name, and the named ones
    // follow in their given order. With order=Gone, X, X and folders X and Y, Y leads, Gone has no
    // folder and drops out, and X appears twice. Folding to lower case puts _x before alpha, as
    // '_' (0x5F) is below 'a' (0x61); folding to upper case would put it last.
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
        // The null test has to come first, because building a std::string from a null pointer is
        // undefined. The conversion makes this a comparison of text rather than of pointers.
        if (c.settings && std::string(c.settings) == "FOLDER")
            fs::create_directories(scene.settings());
        else if (c.settings)
            scene.write_settings(c.settings);

        std::vector<ModListEntry> list = mods_game_list();
        EXPECT_EQ(names_of(list), c.names);
        // Fatal on a mismatch, since the loop below indexes c.roots and c.enabled by list
        // position. A failure here ends the whole test, including the cases still to come.
        ASSERT_EQ(list.size(), c.roots.size());
        std::vector<std::string> active;
        std::string summary, lines;
        for (size_t i = 0; i < list.size(); i++) {
            // The table gives roots relative to the mods folder, as that path depends on the
            // scene. An empty root stays empty here; joined to the folder, it would wrongly name
            // the mods folder itself.
            std::string root = c.roots[i].empty() ? "" : scene.mods_folder() + c.roots[i];
            EXPECT_EQ(list[i].root, root) << i;
            bool enabled = c.enabled[i] == '1';
            EXPECT_EQ(list[i].enabled, enabled) << i;
            EXPECT_FALSE(list[i].included);
            // An enabled mod without a root is still listed but adds nothing to the active list,
            // the summary or the log. In the case "M N" with roots "" and "N/", both entries are
            // enabled and just N/ becomes active.
            if (enabled && !root.empty()) {
                active.push_back(root);
                summary += "mod:" + root + "\n";
                lines += "kd: game mod " + root + "\n";
            }
        }
        // Loading logs one line per active mod in list order, so the capture has to begin before
        // the call and is compared as one string.
        testing::internal::CaptureStderr();
        mods_load(true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), lines);
        EXPECT_EQ(mods_active_list(), active);
        EXPECT_EQ(mods_loaded_summary(), summary);
        // mods_summary works from the current settings and mods_loaded_summary from the last load.
        // Nothing changed in between, so the two must agree here.
        EXPECT_EQ(mods_summary(), summary);
        EXPECT_EQ(mods_randomizer_active.load(), 0);
    }
}

// The listing, the load and both summaries must cope with a mods path that is no folder by giving
// empty results. The same holds for listing a path that does not exist.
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
    // This check must precede the next call, because asking for the game folder also creates it.
    EXPECT_FALSE(fs::exists(scene.mods_folder()));
    EXPECT_EQ(mods_game_folder(), scene.mods_folder());
    EXPECT_TRUE(fs::is_directory(scene.mods_folder()));
    EXPECT_EQ(mods_textures_folder(), scene.packs_folder());
    EXPECT_TRUE(fs::is_directory(scene.packs_folder()));

    // A relative root becomes absolute against the working folder.
    std::string cwd = fs::current_path().string();
    // The working folder belongs to the whole process, so it is saved beforehand and restored
    // before the results are compared. The path is fetched while the change is in force.
    ASSERT_EQ(::chdir(scene.tree.path().c_str()), 0);
    mods_set_roots("user/kd/..", "user/kd/settings.ini", "");
    std::string made = mods_game_folder();
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    // The "kd/.." part must be resolved away, leaving user/mods/game/. The expected side uses
    // canonical because the system reports the working folder with symbolic links resolved, while
    // the scene's own path may lead through one.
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
    // This also creates the mods folder as a parent, which the file and the links below need to
    // exist.
    fs::create_directories(f + "real");
    fs::create_directories(scene.user() + "/elsewhere");
    settings_test::write_all(f + "file", "x");
    fs::create_directory_symlink(scene.user() + "/elsewhere", f + "Linked");
    fs::create_symlink(f + "file", f + "filelink");
    fs::create_symlink(f + "missing", f + "dangling");
    // A link to a folder is listed under the link's own name, Linked, and not under its target's
    // name. The plain file, the link to that file and the link whose target does not exist are
    // left out.
    EXPECT_EQ(mods_list_folders(f), (std::vector<std::string>{"Linked", "real"}));
}

TEST(ModsChoices, SavingKeepsOtherLinesAndRoundTripsAwkwardNames) {
    ModsScene scene;
    for (const char *n : {"plain", "a,b", "say \"hi\"", "@home", "gone later"})
        scene.mod(romfs_mod(n));
    // The text mixes comments, a blank line, a CRLF ending, an unrelated key inside the group and
    // another group after it, to show what a save leaves alone. The CRLF line comes back with a
    // plain newline.
    scene.write_settings("# my settings\n"
                         "[General]\n"
                         "frame_rate=60\r\n"
                         "\n"
                         "[game_mods]\n"
                         "; kept as it is\n"
                         "order=plain\n"
                         "extra=1\n"
                         "[native]\n"
                         "layout=x\n");
    // The first save turns the implied order into a written one. The file names just plain, so the
    // other four folders go ahead of it in name order.
    mods_set_mod_enabled("@home", false);
    mods_set_mod_enabled("say \"hi\"", false);
    // A leading @ is doubled, a name with a comma is put in quotes, and inner quotes get a
    // backslash. The order line is replaced where it stood, while the new disabled line goes at
    // the end of its group, before [native].
    EXPECT_EQ(scene.read_settings(), "# my settings\n"
                                     "[General]\n"
                                     "frame_rate=60\n"
                                     "\n"
                                     "[game_mods]\n"
                                     "; kept as it is\n"
                                     "order=@@home, \"a,b\", gone later, say \\\"hi\\\", plain\n"
                                     "extra=1\n"
                                     "disabled=@@home, say \\\"hi\\\"\n"
                                     "[native]\n"
                                     "layout=x\n");
    // Reading the file back must undo the escaping, so these are the plain folder names again.
    std::vector<ModListEntry> list = mods_game_list();
    ASSERT_EQ(list.size(), 5u);
    const char *names[] = {"@home", "a,b", "gone later", "say \"hi\"", "plain"};
    const bool enabled[] = {false, true, true, false, true};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(list[i].name, names[i]);
        EXPECT_EQ(list[i].enabled, enabled[i]) << names[i];
    }

    // A folder that went away drops out of both lists at the next save.
    fs::remove_all(scene.mods_folder() + "gone later");
    // No folder has this name, so the call switches nothing, but it still triggers a save that
    // rebuilds the lists from the folders present.
    mods_set_mod_enabled("nobody", false);
    EXPECT_NE(scene.read_settings().find("order=@@home, \"a,b\", say \\\"hi\\\", plain\n"), std::string::npos)
        << scene.read_settings();
    // Without a settings file: folder order, every mod on; a switch of a name
    // nobody has still writes the lists.
    fs::remove(scene.settings());
    mods_set_mod_enabled("nobody", true);
    // With the old order gone, plain returns to its place by name, between "a,b" and the say
    // entry. An empty disabled list is written as @Invalid() and the key is kept.
    EXPECT_EQ(scene.read_settings(),
              "[game_mods]\norder=@@home, \"a,b\", plain, say \\\"hi\\\"\ndisabled=@Invalid()\n");
}

TEST(ModsChoices, MovingSwapsNeighboursAndNothingPastTheEnds) {
    ModsScene scene;
    for (const char *n : {"A", "B", "C"})
        scene.mod(romfs_mod(n));
    // Outside the list or an unknown name: nothing changes, nothing is written.
    mods_move_mod("A", -1);
    mods_move_mod("C", 1);
    mods_move_mod("Z", 1);
    // A is at index 0 and the last index is 2, so a step of 3 lands outside. The move is refused
    // as a whole and not cut short at the end.
    mods_move_mod("A", 3);
    EXPECT_FALSE(settings_test::exists(scene.settings()));

    // C at index 2 changes places with the entry two steps up, A at index 0, giving C B A. Taking
    // C out and inserting it at the front would have given C A B instead.
    mods_move_mod("C", -2);
    EXPECT_EQ(names_of(mods_game_list()), "C B A");
    mods_set_mod_enabled("B", false);
    // B at index 1 trades places with A at index 2. The checks below show that its switched-off
    // state and its root move along with it.
    mods_move_mod("B", 1);
    std::vector<ModListEntry> list = mods_game_list();
    EXPECT_EQ(names_of(list), "C A B");
    EXPECT_FALSE(list[2].enabled);
    EXPECT_EQ(list[2].root, scene.mods_folder() + "B/");
    EXPECT_EQ(scene.read_settings(), "[game_mods]\norder=C, A, B\ndisabled=B\n");
    // A newly added mod comes first, with the highest precedence.
    scene.mod(romfs_mod("D"));
    // D is missing from the saved order, so it is placed ahead of C, A and B without the settings
    // file being touched.
    EXPECT_EQ(names_of(mods_game_list()), "D C A B");
}

TEST(ModsChoices, AFailedSaveSaysSoAndChangesNothing) {
    ModsScene scene;
    scene.mod(romfs_mod("A"));
    scene.mod(romfs_mod("B"));
    const std::string bad = scene.user() + "/no such folder/settings.ini";
    // The mods root still resolves to the scene's user folder, so both mods are found. The
    // settings path lies in a folder that does not exist, so the write must fail.
    mods_set_roots((scene.user() + "/kd/..").c_str(), bad.c_str(), "");
    testing::internal::CaptureStderr();
    // A valid move is needed here, because one that is refused would not attempt a save and so
    // would print nothing.
    mods_move_mod("B", -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kd: could not write " + bad + "\n");
    // The list is built from the settings again, and as nothing was saved it is still in name
    // order.
    EXPECT_EQ(names_of(mods_game_list()), "A B");
}

// A settings file that exists but cannot be read is not replaced by the lists
// alone.
TEST(ModsChoices, AnUnreadableSettingsFileIsNotOverwritten) {
    ModsScene scene;
    scene.mod(romfs_mod("A"));
    scene.mod(romfs_mod("B"));
    scene.write_settings("[General]\nframe_rate=60\n");
    std::string path = scene.settings();
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // A superuser can read a file even with mode 0, which would defeat the setup. The answer is
    // recorded now, while the mode is still in force.
    bool root_reads_anyway = ::access(path.c_str(), R_OK) == 0;
    testing::internal::CaptureStderr();
    mods_move_mod("B", -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The mode is restored before the skip and before the contents are compared, as read_settings
    // has to open the file.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (root_reads_anyway)
        GTEST_SKIP() << "running with the right to read every file";
    EXPECT_EQ(err, "kd: could not write " + scene.settings() + "\n");
    EXPECT_EQ(scene.read_settings(), "[General]\nframe_rate=60\n");
}

// The active list and the loaded summary are fixed when mods are loaded, while mods_summary
// follows the saved choices. Comparing the two shows whether the choices have changed since the
// start.
TEST(ModsLoad, ActiveListStaysWhileTheChoicesChange) {
    ModsScene scene;
    scene.mod(romfs_mod("A"));
    scene.mod(romfs_mod("B"));
    testing::internal::CaptureStderr();
    mods_start(false);
    (void)testing::internal::GetCapturedStderr();
    const std::vector<std::string> both = {scene.mods_folder() + "A/", scene.mods_folder() + "B/"};
    EXPECT_EQ(mods_active_list(), both);
    std::string loaded = mods_loaded_summary();
    EXPECT_EQ(loaded, "mod:" + both[0] + "\nmod:" + both[1] + "\n");

    mods_set_mod_enabled("A", false);
    EXPECT_EQ(mods_active_list(), both);
    EXPECT_EQ(mods_loaded_summary(), loaded);
    // A is now switched off in the settings, so the current summary names just B, although the
    // active list still holds both.
    EXPECT_EQ(mods_summary(), "mod:" + both[1] + "\n");
    EXPECT_NE(scene.read_settings().find("disabled=A\n"), std::string::npos);
}

TEST(ModsLoad, RandomizerOnlyForAnEnabledModWithTheFolder) {
    struct Case {
        const char *name;
        // Chooses whether the same path is made as a folder or as a one-byte file; it is also the
        // expected answer of mods_has_randomizer.
        bool as_folder;
        bool disabled;
        uint8_t flag;
    } cases[] = {
        {"the marker as a folder", true, false, 1},
        {"the marker as a file", false, false, 0},
        {"the randomizer mod switched off", true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        ModTree m = romfs_mod("R");
        if (c.as_folder)
            m.folders.push_back("romfs/actors/items/randomizerpowerup");
        else
            m.files.push_back({"romfs/actors/items/randomizerpowerup", {1}});
        scene.mod(m);
        scene.mod(romfs_mod("plain"));
        if (c.disabled)
            scene.write_settings("[game_mods]\ndisabled=R\n");
        // The value 7 is neither possible result, so the check below passes only if loading really
        // stores the flag, including when it stores 0.
        mods_randomizer_active.store(7);
        testing::internal::CaptureStderr();
        mods_load(true);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(mods_randomizer_active.load(), c.flag);
        // Index 1 is R: names compare in lower case, so "plain" sorts before "r". The answer
        // depends on the folder alone, so it stays true in the switched-off case, where the flag
        // is 0.
        EXPECT_EQ(mods_has_randomizer(mods_game_list()[1]), c.as_folder);
    }
}

// Packs missing from the order line come first, as with mods, but are sorted by the number given
// to image_pack: small with 2 precedes big with 30, although big is first by name. The pack named
// in the order, placed, follows, and the disabled one is left out.
TEST(ModsLoad, EnabledPacksLoadInListOrderUnlessAPackWasGiven) {
    ModsScene scene;
    scene.mod(romfs_mod("M"));
    scene.pack(image_pack("big", 30));
    scene.pack(image_pack("small", 2));
    scene.pack(image_pack("off", 1));
    scene.pack(image_pack("placed", 1));
    scene.write_settings("[texture_packs]\norder=placed\ndisabled=off\n");
    const std::string p = scene.packs_folder();
    // In the summary a mod is written with a prefix and its full root, a pack by its bare name.
    const std::string summary = "mod:" + scene.mods_folder() + "M/\nsmall\nbig\nplaced\n";

    testing::internal::CaptureStderr();
    mods_start(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kd: game mod " + scene.mods_folder() + "M/\n");
    // The scene records the packs handed over for loading in a list shared between calls, which is
    // why it is cleared before the second start.
    EXPECT_EQ(ModsScene::loaded_packs(), (std::vector<std::string>{p + "small/", p + "big/", p + "placed/"}));
    EXPECT_EQ(mods_loaded_summary(), summary);

    // A pack from the command line: none of the list's, the summary the same.
    ModsScene::loaded_packs().clear();
    testing::internal::CaptureStderr();
    mods_start(true);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ModsScene::loaded_packs().empty());
    // The summary still names the enabled packs although none of them was loaded, so it describes
    // the choices and not the packs in use.
    EXPECT_EQ(mods_loaded_summary(), summary);
}

} // namespace
