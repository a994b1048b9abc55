// A spawned game reads its RomFS through fs:USER: the fixture program's file
// scene reads a package file whole, without mods and with a "romfs" mod that
// replaces it; the word it returns shows the bytes it got.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "dumpmaker.h"
#include "services/mods_support.h"
#include "services/romfs_overlay.h"
#include "services/romfs_support.h"
#include "support/guest_program.h"
#include "support/harness.h"

namespace {

using romfs_test::Bytes;

TEST(RomfsRun, TheGameReadsItsFilesThroughTheFileService) {
    const std::string pkg = "/packs/maps/m1/m1.pkg";
    // The first four bytes of the two versions differ, so the returned word tells which one the
    // game read. Both are 16 bytes long.
    const Bytes game = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes modded = {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Must hold the same paths and bytes as the host files packed into the dump below, since the
    // offset worked out from this list is used in that dump.
    const std::vector<dumpmaker::RomfsFile> files = {{"/other.bin", Bytes(40, 1)}, {pkg, game}};
    // Natively, and with the program on the interpreter.
    for (int round = 0; round < 4; ++round) {
        // Bit 0 of round turns the mod on and bit 1 the interpreter: round 2, for example, is
        // interpreted without mods.
        const bool with_mod = round & 1, interpreted = round & 2;
        SCOPED_TRACE(std::string(with_mod ? "with a romfs mod" : "without mods") +
                     (interpreted ? ", interpreted" : ", native"));
        mods_test::ModsScene scene;
        const std::string host = scene.tree.path() + "/m1.pkg";
        romfs_test::write_bytes(host, game);
        romfs_test::write_bytes(scene.tree.path() + "/o.bin", Bytes(40, 1));
        // Without it the start looks for "../kd/settings.ini", outside the tree.
        scene.write_settings("");
        // Where the file lies in the RomFS the game will see, from the lister.
        Bytes level3 = dumpmaker::romfs_level3(files, {});
        std::string error;
        // A mod changes the layout, so the offset has to come from the rebuilt RomFS. The test
        // builds that overlay in its own process from a probe dump with the same files; the
        // spawned game builds its own later.
        if (with_mod) {
            mods_test::activate(scene, {mods_test::mod("M", {{"romfs" + pkg, modded}})});
            dumpmaker::DumpRecipe r;
            r.romfs_files = files;
            const std::string probe = scene.tree.path() + "/probe.3ds";
            dumpmaker::DumpLayout layout;
            ASSERT_TRUE(dumpmaker::write_dump(r, probe, &error, &layout)) << error;
            testing::internal::CaptureStderr();
            ASSERT_EQ(romfs_overlay_build(probe.c_str(), layout.romfs_level3_offset, layout.romfs_level3_size), 0);
            (void)testing::internal::GetCapturedStderr();
            level3 = romfs_overlay_installed()->metadata;
            // The overlay hands over its metadata apart from the file data. Zeros stand in for the
            // data to give the image its full length, as the offset is taken from the metadata
            // alone.
            level3.resize(level3.size() + romfs_overlay_installed()->data_length, 0);
            // The overlay is global to the test process, so it is dropped before the next round,
            // once its metadata has been copied.
            romfs_overlay_test_reset();
        }
        romfs_test::write_bytes(scene.tree.path() + "/seen.l3", level3);
        auto listed = romfs_test::list_level3(scene.tree.path() + "/seen.l3");
        const std::string data = listed["romfs.data:" + pkg];
        // A path the lister did not find yields an empty string here, and stoul would throw on it.
        ASSERT_FALSE(data.empty());
        // The lister's text has the file's offset before the comma, counted from the start of the
        // file data. The header word at 0x24 holds where that data begins, so the sum is an offset
        // into level 3.
        const uint32_t offset = uint32_t(romfs_le32(level3.data() + 0x24) + std::stoul(data.substr(0, data.find(','))));

        // The offset becomes part of the guest program, which is why it must be known before this
        // dump is made. The dump carries the unmodded file in every round; the mod is left to the
        // spawned run.
        std::string dump = kdtest::make_program_dump(scene.tree.path(), {{"main_fs", 1}, {"fs_offset", offset}},
                                                     {"--romfs-file", "/other.bin=" + scene.tree.path() + "/o.bin",
                                                      "--romfs-file", pkg + "=" + host});
        ASSERT_FALSE(dump.empty());
        auto run = kdtest::run_kordyn({"--play", "--dump", dump, "--module", kdtest::fixture("libfixture_ok.so"),
                                       "--input=none", "--mute"},
                                      interpreted ? kdtest::EnvList{{"TRV_TRACE", "1"}, {"TRV_INTERP", "all"}}
                                                  : kdtest::EnvList{{"TRV_TRACE", "1"}},
                                      scene.tree.path());
        EXPECT_EQ(run.status, 0) << run.err;
        // Compares two bools: the dispatch line must appear in interpreted rounds and be absent in
        // native ones.
        EXPECT_EQ(run.err.find("dispatch: 1 address range(s) interpreted (TRV_INTERP)") != std::string::npos,
                  interpreted)
            << run.err;
        // The guest loads the first four bytes as a little-endian word: 11 22 33 44 becomes
        // 44332211, and the mod's AA BB CC DD becomes ddccbbaa.
        EXPECT_NE(run.err.find(with_mod ? "main thread returned r0=ddccbbaa" : "main thread returned r0=44332211"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("where: packs/maps/m1/m1.pkg, 0.0 MB"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("fs: a read of the game file failed"), std::string::npos) << run.err;
    }
}

} // namespace
