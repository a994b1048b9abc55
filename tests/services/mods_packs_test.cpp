// Texture packs: which folders are packs, where they come from, their load
// order and on/off lists; the texture dump folder and its one-time move.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "main/game_start.h"
#include "services/mods_support.h"

using dumpmaker::PackTree;
using mods_test::image_pack;
using mods_test::ModsScene;
using mods_test::names_of;

namespace fs = std::filesystem;

namespace {

// These tests write packs, settings and dump folders into a scratch user tree, call the mod
// services on it, and compare the lists, the settings text, standard error and the folders left
// behind. ModsScene owns the tree and points the services' process-wide roots at it, so a scene
// has to stand before packs or settings are written and before a list is asked for. The dump tests
// also change the global game selection and the latch of the one-time move. GameSelection sets
// those up after the scene and puts them back before the scene goes.
PackTree with_json(PackTree p, const std::string &json) {
    p.pack_json = json;
    return p;
}

PackTree with_extension(PackTree p, const std::string &ext) {
    p.extension = ext;
    return p;
}

struct PackCase {
    const char *name;
    std::vector<PackTree> user;
    std::vector<PackTree> beside;
    const char *beside_at; // below the scratch tree; the program lies in "bin/"
    // Empty leaves the settings file unwritten, so those cases show the order and flags that come
    // from the folders alone.
    const char *settings;
    // Entries in load order: the name, "+" when included, "-" when disabled.
    const char *expected;
};

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

TEST(ModsPackList, TreesGiveNamesOrderAndFlags) {
    // In the count case, "notimg" goes first because its three .txt files count as no images. Then
    // come b and c with 10 each, in name order although c was written first, then up with 11 and a
    // with 500. Only z is placed by the order list, and it lands after all unplaced packs despite
    // its single image. The listed "gone" has no folder and gets no entry.
    const PackCase cases[] = {
        {"a folder of images is one pack", {image_pack("P", 3)}, {}, "", "", "P"},
        {"sub-folders with images and nothing of its own: one pack each",
         {image_pack("P/b", 2), image_pack("P/a", 2)},
         {},
         "",
         "",
         "P/a P/b"},
        {"the same with a pack.json: one pack",
         {image_pack("P/b", 2), with_json(image_pack("P/a", 2), "{}"), image_pack("Q/x", 1),
          with_json(image_pack("Q", 0), "{}")},
         {},
         "",
         "",
         "Q P/a P/b"},
        {"an image of its own beside sub-folders: one pack",
         {image_pack("P", 1), image_pack("P/sub", 5)},
         {},
         "",
         "",
         "P"},
        {"sub-folders take their own sub-folders along",
         {image_pack("P/a/deep", 1), image_pack("P/a/deeper", 1)},
         {},
         "",
         "",
         "P/a"},
        {"an empty folder is a pack", {image_pack("empty", 0)}, {}, "", "", "empty"},
        {"unplaced by image count, fewest first and stable, then the order list",
         {image_pack("a", 500), image_pack("c", 10), image_pack("b", 10), image_pack("z", 1),
          with_extension(image_pack("up", 11), ".PNG"), with_extension(image_pack("notimg", 3), ".txt")},
         {},
         "",
         "[texture_packs]\norder=z, gone\n",
         "notimg b c up a z"},
        {"a user pack hides a pack of the same name beside the program",
         {image_pack("same", 5)},
         {image_pack("same", 1), image_pack("shipped", 9)},
         "bin/textures",
         "",
         "same shipped+"},
        {"packs beside the program under share/ when textures/ is missing",
         {},
         {image_pack("shipped", 2), image_pack("extra", 1)},
         "share/kaeda-descent/textures",
         "",
         "extra+ shipped+"},
        {"disabled and placed packs beside the program",
         {image_pack("mine", 4)},
         {image_pack("shipped", 1)},
         "bin/textures",
         "[texture_packs]\norder=mine, shipped\ndisabled=shipped\n",
         "mine shipped+-"},
    };
    for (const PackCase &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        const std::string program = scene.tree.path() + "/bin/";
        // Made by hand because the share/ case writes nothing below bin/, and the program folder
        // would otherwise not exist.
        fs::create_directories(program);
        scene.set_program_folder(program);
        for (const PackTree &p : c.user)
            scene.pack(p);
        std::string beside;
        if (*c.beside_at) {
            beside = scene.tree.path() + "/" + c.beside_at;
            for (const PackTree &p : c.beside)
                scene.pack(p, beside);
            // Included roots are compared in resolved form. The packs must be written first, since
            // canonical throws on a missing path, and it returns no closing slash, so one is added
            // back.
            beside = fs::canonical(beside).string() + "/";
        }
        if (*c.settings)
            scene.write_settings(c.settings);

        std::vector<ModListEntry> list = mods_pack_list();
        std::vector<std::string> expected = words(c.expected);
        // An assertion that ends the test here, because the loop below indexes the expected words
        // by the length of the list.
        ASSERT_EQ(list.size(), expected.size()) << names_of(list);
        for (size_t i = 0; i < list.size(); i++) {
            std::string name = expected[i];
            // The marks come off from the end, so "-" has to be tested before "+": "shipped+-"
            // gives disabled, then "shipped+" gives included, then "shipped" is left as the name.
            bool disabled = name.back() == '-';
            if (disabled)
                name.pop_back();
            bool included = name.back() == '+';
            if (included)
                name.pop_back();
            EXPECT_EQ(list[i].name, name) << i;
            EXPECT_EQ(list[i].included, included) << name;
            EXPECT_EQ(list[i].enabled, !disabled) << name;
            EXPECT_EQ(list[i].root, (included ? beside : scene.packs_folder()) + name + "/");
        }
    }
}

TEST(ModsPackList, ChoicesMoveSwitchAndDropMissingPacks) {
    ModsScene scene;
    scene.pack(image_pack("a", 1));
    scene.pack(image_pack("b", 2));
    scene.pack(image_pack("c", 3));
    scene.write_settings("[General]\nframe_rate=60\n[texture_packs]\norder=a, b, c\ndisabled=old\n");
    // The first pack cannot go up and the last cannot go down. The stale "old" in the disabled
    // list shows that neither call wrote the file, since the next real move drops it.
    mods_move_pack("a", -1);
    mods_move_pack("c", 1);
    EXPECT_EQ(scene.read_settings(), "[General]\nframe_rate=60\n[texture_packs]\norder=a, b, c\ndisabled=old\n");

    // A move that changes the order saves both lists from the packs found. "old" has no folder and
    // disappears, and the now empty disabled list is written as @Invalid().
    mods_move_pack("c", -1);
    EXPECT_EQ(scene.read_settings(), "[General]\nframe_rate=60\n[texture_packs]\norder=a, c, b\ndisabled=@Invalid()\n");
    mods_set_pack_enabled("b", false);
    // A step of -2 swaps with the entry two places up instead of shifting those between: a, c, b
    // becomes b, c, a, not b, a, c.
    mods_move_pack("b", -2);
    std::vector<ModListEntry> list = mods_pack_list();
    EXPECT_EQ(names_of(list), "b c a");
    EXPECT_FALSE(list[0].enabled);
    EXPECT_EQ(list[0].root, scene.packs_folder() + "b/");
    EXPECT_EQ(scene.read_settings(), "[General]\nframe_rate=60\n[texture_packs]\norder=b, c, a\ndisabled=b\n");

    // The list is built afresh after the removal, so saving it drops b from the order and from the
    // disabled list together.
    fs::remove_all(scene.packs_folder() + "b");
    mods_save_pack_lists(mods_pack_list());
    EXPECT_EQ(scene.read_settings(), "[General]\nframe_rate=60\n[texture_packs]\norder=c, a\ndisabled=@Invalid()\n");
}

// Puts back the game selection and the program id a test changed.
struct GameSelection {
    // Member initialisers run before the constructor's body, so these two hold the old values by
    // the time the body overwrites the globals.
    uint64_t id = g_game_start.program_id;
    int first = kd_first_game.load();
    GameSelection(uint64_t program_id, int first_game) {
        g_game_start.program_id = program_id;
        kd_first_game.store(first_game);
        // Arms the one-time move again; without this, just the first case in the process could see
        // a move.
        mods_dump_move_test_reset();
    }
    ~GameSelection() {
        g_game_start.program_id = id;
        kd_first_game.store(first);
        mods_dump_move_test_reset();
    }
};

TEST(ModsDumpFolder, OlderDumpsMoveOnceWhileTheSecondGameRuns) {
    struct Case {
        const char *name;
        uint64_t program_id;
        int first_game;
        const char *folder_name;
        const char *blocker; // what already stands at the new folder's place
        const char *line;    // after "moved to <folder>"; null: no line
    } cases[] = {
        {"second game, the older folder moves", 0x0004000000D47100ull, 0, "0004000000D47100", "", ""},
        {"no program id yet", 0, 0, "0004000000D47100", "", ""},
        {"another id runs as the second game", 0x00040000000ABC00ull, 0, "00040000000ABC00", "", ""},
        {"the first game: nothing is tried", 0x0004000000C3A500ull, 1, "0004000000C3A500", "", nullptr},
        {"the new folder exists: nothing is moved", 0x0004000000D47100ull, 0, "0004000000D47100", "folder",
         nullptr},
        {"a file in the way: the rename fails", 0x0004000000D47100ull, 0, "0004000000D47100", "file",
         " (failed)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        GameSelection game(c.program_id, c.first_game);
        const std::string base = scene.user() + "/dump/textures/";
        const std::string older = base + "0004000000C3A500";
        const std::string folder = base + c.folder_name;
        // The comma expression makes the folder before write_all is entered, and its inner
        // parentheses keep it a single argument. The image is the marker looked for after the
        // move.
        settings_test::write_all((fs::create_directories(older), older + "/tex1_1x1_1_0.png"), "");
        if (std::string(c.blocker) == "folder")
            fs::create_directories(folder);
        else if (std::string(c.blocker) == "file")
            settings_test::write_all(folder, "x");

        testing::internal::CaptureStderr();
        // Both calls fall into one capture: the second must give the same path and add no second
        // line, even after a failed rename.
        EXPECT_EQ(mods_dump_folder(), folder + "/");
        EXPECT_EQ(mods_dump_folder(), folder + "/");
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.line) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(err, "kd: the textures dumped before moved to " + folder + "/" + c.line + "\n");
        // An empty tail means the rename worked. With " (failed)" the older folder must still be
        // there, and a path below the blocking file simply counts as not existing.
        bool moved = *c.line == '\0';
        EXPECT_EQ(fs::exists(folder + "/tex1_1x1_1_0.png"), moved);
        EXPECT_EQ(fs::exists(older), !moved);
    }
}

TEST(ModsDumpFolder, TwoFirstCallsAtOnceMoveOnce) {
    ModsScene scene;
    GameSelection game(0x0004000000D47100ull, 0);
    const std::string base = scene.user() + "/dump/textures/";
    fs::create_directories(base + "0004000000C3A500");
    for (int round = 0; round < 20; round++) {
        // Each round needs the latch open and the older folder back under its old name. In the
        // first round it is already there, so the rename starts with the second.
        mods_dump_move_test_reset();
        if (!fs::exists(base + "0004000000C3A500"))
            fs::rename(base + "0004000000D47100", base + "0004000000C3A500");
        testing::internal::CaptureStderr();
        // Each thread writes its own string and all are joined before the strings and the captured
        // text are read, so the test needs no lock.
        std::string got[4];
        std::vector<std::thread> threads;
        for (std::string &g : got)
            threads.emplace_back([&g] { g = mods_dump_folder(); });
        for (std::thread &t : threads)
            t.join();
        std::string err = testing::internal::GetCapturedStderr();
        // Four calls, one line: a second attempt at the move would add another, and a caller that
        // got ahead of the move would still have to return the new folder.
        EXPECT_EQ(err, "kd: the textures dumped before moved to " + base + "0004000000D47100/\n");
        for (const std::string &g : got)
            EXPECT_EQ(g, base + "0004000000D47100/");
    }
}

} // namespace
