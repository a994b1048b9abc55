// Reads of the RomFS through the overlay and without it: the image's bytes
// against one assembled from the level-3 lister's layout, the cached mod
// file, whole files by path, the "where:" trace and the failure reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "launcher/launcher_testing.h"
#include "main/game_start.h"
#include "services/gamefile.h"
#include "services/romfs_overlay.h"
#include "services/romfs_support.h"

using dumpmaker::ModTree;
using mods_test::activate;
using mods_test::mod;
using romfs_test::Bytes;
using romfs_test::bytes;
using romfs_test::GameDump;
using romfs_test::OverlayScene;
using romfs_test::write_game;

namespace fs = std::filesystem;

namespace {

// Byte i is seed + 7 * i, cut to 8 bits, so pattern(5, 0x10) gives 10 17 1e 25 2c. Since 7 is odd,
// no value comes back within 256 bytes, and a small file read from a shifted offset cannot match
// by chance.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// The sizes are chosen to leave padding: the image lays a file of 20 bytes in a slot of 32, so
// reads can start in, cross or end in the gap. The different seeds tell the files apart.
const Bytes kR = pattern(5, 0x10), kT20 = pattern(20, 0x40), kU = pattern(24, 0x70), kW20 = pattern(20, 0xA0);

// /z/e.bin is empty: it has an entry in the tables but no bytes in the data.
std::vector<dumpmaker::RomfsFile> read_files() {
    return {{"/r.bin", kR}, {"/a/t20.bin", kT20}, {"/a/u.bin", kU}, {"/z/w20.bin", kW20}, {"/z/e.bin", {}}};
}

// The build's stderr is captured here, and googletest allows one capture at a time, so a caller
// must not hold its own capture around this call. Pass err to get the text.
bool build_quietly(const GameDump &g, std::string *err = nullptr) {
    testing::internal::CaptureStderr();
    int r = romfs_overlay_build(g.path.c_str(), g.layout.romfs_level3_offset, g.layout.romfs_level3_size);
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    // Both conditions matter, as callers go on to dereference romfs_overlay_installed().
    return r == 0 && romfs_overlay_installed();
}

// The lister's view of an image: path -> (data offset, size).
std::map<std::string, std::pair<uint64_t, uint64_t>> layout_of(const Bytes &image, const std::string &at) {
    // The lister is a separate process that takes a path, so the image has to go to disk first.
    romfs_test::write_bytes(at, image);
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    // The prefix "romfs.data:" is 11 characters long, so substr(11) leaves the path. The value is
    // two decimal numbers around a comma: "64,20" would become {64, 20}.
    for (const auto &[k, v] : romfs_test::list_level3(at))
        if (k.rfind("romfs.data:", 0) == 0)
            out[k.substr(11)] = {std::stoull(v.substr(0, v.find(','))), std::stoull(v.substr(v.find(',') + 1))};
    return out;
}

// The start's published RomFS values, put back afterwards.
struct DirectRomfs {
    // These initialisers run before the constructor's body, so they hold the values from before
    // the game's own are put in.
    GameFile *saved_file = g_game_start.game_file;
    uint64_t saved_offset = g_game_start.romfs_offset, saved_size = g_game_start.romfs_size;
    GameFile *file = nullptr;

    // Publishes the level-3 region of the dump as the running game's RomFS. Declare it after the
    // scene: locals go in reverse order, so the file is closed while the scene still stands.
    explicit DirectRomfs(const GameDump &g) {
        file = gamefile_open(g.path.c_str());
        g_game_start.game_file = file;
        g_game_start.romfs_offset = g.layout.romfs_level3_offset;
        g_game_start.romfs_size = g.layout.romfs_level3_size;
    }
    ~DirectRomfs() {
        gamefile_close(file);
        g_game_start.game_file = saved_file;
        g_game_start.romfs_offset = saved_offset;
        g_game_start.romfs_size = saved_size;
    }
};

// One image mixes the three sources: files left in the game dump, a file taken from the mod folder
// (u.bin) and one patched at build time (r.bin).
TEST(RomfsReads, TheImageByteForByte) {
    OverlayScene scene;
    GameDump g = write_game(scene, read_files(), {});
    const Bytes mod_u = pattern(24, 0xD0);
    activate(scene, {mod("A", {{"romfs/a/u.bin", mod_u}, {"romfs_ext/r.bin.ips", dumpmaker::ips_patch({{{1, {0xEE}, 0, 0}}, true, std::nullopt})}})});
    ASSERT_TRUE(build_quietly(g));
    ModdedRomFS &o = *romfs_overlay_installed();
    ASSERT_EQ(romfs_overlay_size(), o.metadata.size() + o.data_length);

    // The expected image: the rebuilt metadata, then each file where the
    // lister finds it, with the contents the dump maker and the mod hold.
    Bytes patched_r = kR;
    // The patch's single record writes EE at offset 1, where kR holds 0x17.
    patched_r[1] = 0xEE;
    const std::map<std::string, Bytes> contents = {
        {"/r.bin", patched_r}, {"/a/t20.bin", kT20}, {"/a/u.bin", mod_u}, {"/z/w20.bin", kW20}, {"/z/e.bin", {}}};
    Bytes metadata_only = o.metadata;
    // Zeros stand in for the file data, so the lister has an image of full length to work on while
    // the layout comes from the tables alone.
    metadata_only.resize(romfs_overlay_size(), 0);
    auto where = layout_of(metadata_only, scene.tree.path() + "/meta.l3");
    // The empty file counts too: a file lost from the tables, or one too many, stops the test
    // here.
    ASSERT_EQ(where.size(), contents.size());
    const uint64_t m = o.metadata.size(), total = romfs_overlay_size();
    Bytes expected = metadata_only;
    // The lister's offsets count from the start of the file data, which follows the metadata
    // directly, hence m + at.first. Bytes that no file covers stay zero, and so the padding is
    // expected to read as zeros.
    for (const auto &[path, at] : where) {
        const Bytes &c = contents.at(path);
        // Checked before the copy, which would otherwise run over the next slot or the end of the
        // buffer.
        ASSERT_EQ(c.size(), at.second) << path;
        std::copy(c.begin(), c.end(), expected.begin() + long(m + at.first));
    }
    auto start = [&](const char *path) { return m + where.at(path).first; };
    // 20 bytes rounded up to the slot of 32: the image ends with the padding, not with the file's
    // last byte. The row that reads 40 bytes here and gets 32 depends on it.
    ASSERT_EQ(start("/z/w20.bin") + 32, total) << "w20.bin is the last slot";
    // The padding rows need u.bin right behind t20.bin. Reading 40 bytes from t20.bin gives its 20
    // bytes, 12 zeros and the first 8 of u.bin; 20 bytes from its offset 25 give 7 zeros and 13 of
    // u.bin.
    ASSERT_EQ(start("/a/t20.bin") + 32, start("/a/u.bin"));

    // length is what the game asks for, count what it should get: a read over the end is cut to
    // what is left, and one at or past the end gives 0.
    const struct {
        const char *what;
        uint64_t offset, length, count;
    } rows[] = {
        {"metadata into the first file", m - 8, 16, 16},
        {"a 20-byte file, its padding and the next slot", start("/a/t20.bin"), 40, 40},
        {"the last file: its slot ends the image", start("/z/w20.bin"), 40, 32},
        {"from inside a slot's padding", start("/a/t20.bin") + 25, 20, 20},
        {"a mod file from its middle", start("/a/u.bin") + 3, 10, 10},
        {"over the last bytes", total - 4, 100, 4},
        {"at the end", total, 10, 0},
        {"past the end", total + 5, 10, 0},
        {"nothing", 0x10, 0, 0},
        {"the whole image", 0, total, total},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The 8 spare bytes keep got[row.count] inside the buffer even when the read is filled
        // completely.
        Bytes got(row.length + 8, 0x5A);
        EXPECT_EQ(romfs_read_hook(row.offset, row.length, got.data()), row.count);
        if (row.count > 0) {
            EXPECT_EQ(Bytes(got.begin(), got.begin() + long(row.count)),
                      Bytes(expected.begin() + long(row.offset), expected.begin() + long(row.offset + row.count)));
        }
        // Nothing past the count is touched.
        EXPECT_EQ(got[row.count], 0x5A);
    }
}

// With every file empty, in the game and in the mod, there is no data behind the metadata and the
// image is the metadata alone.
TEST(RomfsReads, AnImageWithoutFileData) {
    OverlayScene scene;
    GameDump g = write_game(scene, {{"/a/empty", {}}, {"/b", {}}}, {});
    activate(scene, {mod("A", {{"romfs/c", {}}})});
    ASSERT_TRUE(build_quietly(g));
    const uint64_t m = romfs_overlay_installed()->metadata.size();
    EXPECT_EQ(romfs_overlay_size(), m);
    Bytes got(100, 0x5A);
    // Only the 8 bytes before the end exist, so the request for 100 is cut to 8.
    EXPECT_EQ(romfs_read_hook(m - 8, 100, got.data()), 8u);
    EXPECT_EQ(romfs_read_hook(m, 10, got.data()), 0u);
}

// The mod's files are changed on disk between reads, which shows from the bytes returned when a
// file is opened again and when the earlier handle is still in use.
TEST(RomfsReads, TheLastModFileStaysOpen) {
    OverlayScene scene;
    GameDump g = write_game(scene, read_files(), {});
    activate(scene, {mod("A", {{"romfs/a.bin", bytes("AAAA1111")}, {"romfs/b.bin", bytes("BBBB2222")}})});
    ASSERT_TRUE(build_quietly(g));
    ModdedRomFS &o = *romfs_overlay_installed();
    // Gives the file's offset in the whole image: data_map's keys count from the end of the
    // metadata. A path that is not found gives 0, which reads the start of the metadata and fails
    // the comparison.
    auto at = [&o](const char *path) {
        for (const auto &[offset, f] : o.data_map)
            if (f->path == path)
                return o.metadata.size() + offset;
        return uint64_t(0);
    };
    auto read8 = [](uint64_t offset) {
        std::string s(8, '\0');
        EXPECT_EQ(romfs_read_hook(offset, 8, s.data()), 8u);
        return s;
    };
    const std::string a = scene.mods_folder() + "A/romfs/a.bin";
    EXPECT_EQ(read8(at("/a.bin")), "AAAA1111");
    // The new contents go to a second file that is renamed over the first. An open handle then
    // still refers to the old file, whereas writing in place would change the bytes under it.
    romfs_test::write_bytes(a + ".new", bytes("CCCC3333"));
    fs::rename(a + ".new", a);
    EXPECT_EQ(read8(at("/a.bin")), "AAAA1111"); // the handle stayed open
    // Reading b.bin takes the place of a.bin as the one file kept open, which is why the next read
    // of a.bin sees the new contents.
    EXPECT_EQ(read8(at("/b.bin")), "BBBB2222");
    EXPECT_EQ(read8(at("/a.bin")), "CCCC3333"); // opened again

    // Shrunk after the build: a line, and zeros for the part.
    fs::resize_file(scene.mods_folder() + "A/romfs/b.bin", 2);
    // The read before this one was of a.bin, so b.bin has to be opened again and is met at its new
    // length of 2.
    testing::internal::CaptureStderr();
    // The two bytes still in the file are not passed on: the whole part is zeros. read8 also
    // expects the full count of 8, so for a mod file the game is not told of the failure.
    EXPECT_EQ(read8(at("/b.bin")), std::string(8, '\0'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kd: cannot read " + scene.mods_folder() + "A/romfs/b.bin\n");
}

// Two mod files and one game file are read in turn, so the threads keep replacing each other's
// open mod file and mix in reads of the game dump.
TEST(RomfsReadsThreads, ModAndGameFilesFromManyThreads) {
    OverlayScene scene;
    GameDump g = write_game(scene, read_files(), {});
    activate(scene, {mod("A", {{"romfs/a.bin", pattern(5000, 1)}, {"romfs/b.bin", pattern(7000, 2)}})});
    ASSERT_TRUE(build_quietly(g));
    ModdedRomFS &o = *romfs_overlay_installed();
    std::vector<std::pair<uint64_t, Bytes>> files;
    for (const auto &[offset, f] : o.data_map) {
        if (f->path == "/a.bin")
            files.push_back({o.metadata.size() + offset, pattern(5000, 1)});
        if (f->path == "/a/t20.bin")
            files.push_back({o.metadata.size() + offset, kT20});
        if (f->path == "/b.bin")
            files.push_back({o.metadata.size() + offset, pattern(7000, 2)});
    }
    // All three must be found, or the threads would run without one of the cases.
    ASSERT_EQ(files.size(), 3u);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Six threads make 60 reads each. The index (t + i) % 3 starts neighbouring threads on
    // different files; t is captured by value because the loop goes on changing it.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const auto &[at, want] = files[size_t(t + i) % files.size()];
                Bytes got(want.size());
                // Each thread only adds to the atomic counter, and the one expectation comes after
                // the joins.
                if (romfs_read_hook(at, want.size(), got.data()) != want.size() || got != want)
                    ++wrong;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RomfsReads, AFailedGamePartGivesTheGameNothing) {
    OverlayScene scene;
    // The undamaged dump is written first, to learn from its layout and tables where the file data
    // begins.
    GameDump whole = write_game(scene, read_files(), {});
    // The dump ends inside the first file's data: the tables still read.
    const uint32_t data_at = romfs_le32(whole.level3.data() + 0x24);
    dumpmaker::DumpRecipe r;
    r.romfs_files = read_files();
    // The cut falls 4 bytes into the file data: level-3 offset, plus the data's offset within it,
    // plus 4. All the tables are before it and t20.bin's data is not.
    r.damage.truncate_at = size_t(whole.layout.romfs_level3_offset + data_at + 4);
    // The copy keeps the path, so write_dump replaces the whole dump with the cut one and fills in
    // the layout again.
    GameDump g = whole;
    std::string error;
    ASSERT_TRUE(dumpmaker::write_dump(r, g.path, &error, &g.layout)) << error;
    activate(scene, {mod("A", {{"romfs/new.bin", bytes("new")}})});
    ASSERT_TRUE(build_quietly(g));
    ModdedRomFS &o = *romfs_overlay_installed();
    // 0 serves as "not found": a file's data cannot start there, since the metadata comes first.
    uint64_t t20 = 0;
    for (const auto &[offset, f] : o.data_map)
        if (f->path == "/a/t20.bin")
            t20 = o.metadata.size() + offset;
    ASSERT_NE(t20, 0u);
    Bytes got(40);
    testing::internal::CaptureStderr();
    // Unlike a mod file that fails, which gives zeros and the full count, a failed read of the
    // game file returns 0.
    EXPECT_EQ(romfs_read_hook(t20 + 2, 10, got.data()), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // The text between head and tail is the reason, which is left open here. The test asks only
    // that it is there and is not the "no reason given" fallback.
    const std::string head = "fs: a read of the game file failed: 10 bytes of a/t20.bin at 2 of its 20 bytes (";
    const std::string tail = "); the game got nothing for it\n";
    ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
    ASSERT_GT(err.size(), head.size() + tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    EXPECT_EQ(err.find("no reason given"), std::string::npos) << err;
    // The first newline is the last character, so exactly one line was written.
    EXPECT_EQ(err.find('\n'), err.size() - 1);
}

TEST(RomfsReads, WholeFilesByPath) {
    OverlayScene scene;
    GameDump g = write_game(scene, read_files(), {});
    // Needed for the pass without the overlay, where the files come straight from the published
    // RomFS.
    DirectRomfs direct(g);
    // The buffer belongs to the caller and is released with free. A null result becomes nullopt,
    // which keeps a missing file apart from an empty one.
    auto read = [](const char *path, uint64_t *size) -> std::optional<Bytes> {
        uint8_t *b = romfs_read_file(path, size);
        if (!b)
            return std::nullopt;
        Bytes out(b, b + *size);
        std::free(b);
        return out;
    };
    // Paths are given without a leading slash, and a doubled or trailing one finds nothing, with
    // or without the overlay.
    const struct {
        const char *path;
        std::optional<Bytes> off, on; // nullopt: null
    } rows[] = {
        {"a/t20.bin", kT20, kT20},
        {"a/u.bin", kU, bytes("mod's u")},
        {"r.bin", kR, std::nullopt},         // removed by the mod
        {"n/new.bin", std::nullopt, bytes("new")},
        {"z/e.bin", Bytes{}, Bytes{}},
        {"A/t20.bin", std::nullopt, std::nullopt}, // case matters
        {"", std::nullopt, std::nullopt},
        {"a/", std::nullopt, std::nullopt},
        {"/a/t20.bin", std::nullopt, std::nullopt},
        {"a//t20.bin", std::nullopt, std::nullopt},
        {"a/t20.bin/x", std::nullopt, std::nullopt},
    };
    // The pass without the overlay has to come first, because the build in the second pass
    // installs it for the rest of the test.
    for (bool overlay : {false, true}) {
        if (overlay) {
            activate(scene, {mod("A", {{"romfs/a/u.bin", bytes("mod's u")},
                                       {"romfs/n/new.bin", bytes("new")},
                                       {"romfs_ext/r.bin.stub", {}}})});
            ASSERT_TRUE(build_quietly(g));
        }
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.path) + (overlay ? " with the overlay" : " without"));
            uint64_t size = 12345;
            const std::optional<Bytes> want = overlay ? row.on : row.off;
            const std::optional<Bytes> got = read(row.path, &size);
            // An ASSERT, as the comparison below dereferences both values.
            ASSERT_EQ(got.has_value(), want.has_value());
            if (want) {
                EXPECT_EQ(*got, *want);
            }
        }
    }
    // An empty file still gets a buffer of one byte.
    uint64_t size = 7;
    uint8_t *b = romfs_read_file("z/e.bin", &size);
    ASSERT_NE(b, nullptr);
    // The size was 7 before the call, so the 0 was written by it.
    EXPECT_EQ(size, 0u);
    std::free(b);
}

// Time in nanoseconds, which moves only when a test adds to it, so the durations in the trace are
// exact.
std::atomic<uint64_t> g_fake_now{0};
uint64_t fake_now() { return g_fake_now.load(); }

// Puts fake_now in as the trace's clock for the length of a scope, and takes it out again even
// when the test returns early.
struct FakeClock {
    FakeClock() { romfs_trace_test_clock(fake_now); }
    ~FakeClock() { romfs_trace_test_clock(nullptr); }
};

TEST(RomfsTrace, APackageReadWholeIsNamedOnce) {
    OverlayScene scene;
    FakeClock clock;
    const LauncherTestPresence before = launcher_test_presence();
    // Cleared first, so that the "m1" found at the end can only come from this test's reads.
    launcher_test_set_presence({});
    const Bytes pkg = pattern(2 << 20, 3);
    GameDump g = write_game(scene, {{"/packs/maps/m1/m1.pkg", pkg}, {"/other.bin", pattern(600000, 1)}}, {});
    DirectRomfs direct(g);
    auto where = layout_of(g.level3, scene.tree.path() + "/game.l3");
    // The trace takes offsets from the start of level 3, while the lister's count from the file
    // data. The header word at 0x24 is the distance between them.
    const uint64_t data_at = romfs_le32(g.level3.data() + 0x24);
    const uint64_t start = data_at + where.at("/packs/maps/m1/m1.pkg").first;
    const uint64_t other = data_at + where.at("/other.bin").first;
    // 512 KiB, a quarter of the 2 MiB package: four parts make one whole read.
    constexpr uint64_t kPart = 512 * 1024;

    auto read_whole = [&](uint64_t step_ns) {
        testing::internal::CaptureStderr();
        for (uint64_t i = 0; i < 4; ++i) {
            // The clock moves before each call, so from the first call to the fourth there are
            // three steps, not four.
            g_fake_now += step_ns;
            romfs_trace_where(start + i * kPart, i == 3 ? 2 * kPart : kPart); // the last runs past the end
        }
        return testing::internal::GetCapturedStderr();
    };
    // Three steps of 1,000,000 ns make the 3 ms.
    EXPECT_EQ(read_whole(1000000), "where: packs/maps/m1/m1.pkg, 2.0 MB, read in 3 ms\n");
    // Again from the first byte: a new count, quick this time.
    EXPECT_EQ(read_whole(200000), "where: packs/maps/m1/m1.pkg, 2.0 MB\n");
    // A jump back to the first byte starts the count again.
    testing::internal::CaptureStderr();
    // Five parts are read, more than the package's four, but only three of them since the jump
    // back. A count that went on over the jump would write a line here.
    romfs_trace_where(start, kPart);
    romfs_trace_where(start + kPart, kPart);
    romfs_trace_where(start, kPart);
    romfs_trace_where(start + kPart, kPart);
    romfs_trace_where(start + 2 * kPart, kPart);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Other files write nothing, nor do reads that bring nothing.
    testing::internal::CaptureStderr();
    romfs_trace_where(other, 600000);
    // This is the place of the one part still to come, but 0 bytes do not complete the package.
    romfs_trace_where(start + 3 * kPart, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Each whole read reached the presence record.
    EXPECT_EQ(launcher_test_presence().scenario, "m1");
    // The record is shared by the whole process, so the earlier value goes back for the tests that
    // follow.
    launcher_test_set_presence(before);
}

TEST(RomfsTrace, FailuresNameTheirPlace) {
    OverlayScene scene;
    GameDump g = write_game(scene, read_files(), {});
    DirectRomfs direct(g);
    auto where = layout_of(g.level3, scene.tree.path() + "/game.l3");
    const uint64_t data_at = romfs_le32(g.level3.data() + 0x24);
    const uint64_t t20 = data_at + where.at("/a/t20.bin").first;
    const std::string lead = "fs: a read of the game file failed: ";
    const std::string end = "; the game got nothing for it\n";
    // Offset 0x30 is before the file data, so it counts as the tables. t20 + 3 is inside the file;
    // t20 + 22 is past its 20 bytes but still in its slot of 32, so the line names the file before
    // the gap. An empty reason and a null one read the same.
    const struct {
        uint64_t offset;
        const char *reason;
        std::string line;
    } rows[] = {
        {0x30, "short read", lead + "4 bytes of the RomFS's own tables (short read)" + end},
        {t20 + 3, "", lead + "4 bytes of a/t20.bin at 3 of its 20 bytes (no reason given)" + end},
        {t20 + 22, nullptr, lead + "4 bytes of the RomFS between files, after a/t20.bin (no reason given)" + end},
    };
    for (const auto &row : rows) {
        testing::internal::CaptureStderr();
        romfs_log_failed_read(row.offset, 4, row.reason);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line);
    }
}

TEST(RomfsTrace, ManyFailuresFromManyThreads) {
    OverlayScene scene; // no game file: the where-table stays empty
    GameFile *saved = g_game_start.game_file;
    // Without a game file no offset can be matched to a path, so each failure is reported as one
    // in the tables, whatever its offset.
    g_game_start.game_file = nullptr;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Thread t takes t, t + 8, t + 16 and so on, so that together the threads report
            // exactly 250 failures.
            for (int i = t; i < 250; i += 8)
                romfs_log_failed_read(uint64_t(i), 4, "why");
        });
    for (auto &t : threads)
        t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // Put back before the expectation, so the pointer is restored whatever the outcome.
    g_game_start.game_file = saved;
    const std::string base = "fs: a read of the game file failed: 4 bytes of the RomFS's own tables (why); "
                             "the game got nothing for it";
    // Which thread writes first is open, so the order of the lines is ignored, but a multiset
    // still counts the equal ones.
    std::multiset<std::string> lines;
    for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.insert(err.substr(at, nl - at));
    std::multiset<std::string> want;
    // 250 failures give 22 lines: 19 plain ones, the 20th with its notice, then the 100th and the
    // 200th. The numbers hold only if the count starts at zero, so earlier tests must not leave
    // failures in it.
    for (int i = 1; i < 20; ++i)
        want.insert(base);
    want.insert(base + " (20 failed reads: from here on every 100th is written)");
    want.insert(base + " (failed read 100)");
    want.insert(base + " (failed read 200)");
    EXPECT_EQ(lines, want);
}

} // namespace
