// The RomFS overlay: its names and hashes, the metadata writer's layout, and
// the builder with game mods over dumps from the dump maker. Rebuilt images
// are read back by the independent level-3 reader in tests/support.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "services/mods_support.h"
#include "services/romfs_support.h"
#include "services/romfs_overlay.h"
#include "services/romfs_overlay_internal.h"
#include "services/romfs_overlay_testing.h"

using dumpmaker::ModFile;
using dumpmaker::ModTree;
using dumpmaker::RomfsBreak;
using mods_test::activate;
using mods_test::mod;
using mods_test::ModsScene;
using romfs_test::bytes;
using romfs_test::flat_image;
using romfs_test::GameDump;
using romfs_test::hex;
using romfs_test::list_level3;
using romfs_test::OverlayScene;
using romfs_test::write_game;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads four bytes, low byte first, and needs at + 3 to be inside the vector. Each byte is widened
// before its shift, because a byte of 0x80 or more moved up by 24 bits does not fit a signed int.
uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// ---- names ----

TEST(RomfsNames, HashAndBucketCounts) {
    EXPECT_EQ(romfs_name_hash(0, {'a', 'b', 'c'}), 0x926A0ED7u);
    // With parent 0 and no name nothing is mixed in, so this is the starting value. The root's own
    // bucket comes from it in the layout test below.
    EXPECT_EQ(romfs_name_hash(0, {}), 0x075BCD15u);
    // The count is at least 3 and may be above the number of entries: 25 gives 29. It need not be
    // prime, as 1007 is 19 * 53, while 1001 (7 * 11 * 13) and 1003 (17 * 59) are passed over.
    const std::pair<uint64_t, uint32_t> counts[] = {{0, 3},   {1, 3},   {2, 3},    {3, 3},     {4, 5},
                                                    {18, 19}, {20, 23}, {25, 29}, {100, 101}, {1000, 1007}};
    for (auto [n, m] : counts)
        EXPECT_EQ(romfs_bucket_count(n), m) << n;
}

TEST(RomfsNames, ConversionsTakeAnyInput) {
    using U = std::vector<uint16_t>;
    // Well-formed text comes back as it was, beyond U+FFFF included.
    for (const char *text : {"", "abc.bin", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\xAE/x",
                             "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF"}) {
        EXPECT_EQ(romfs_utf16_to_utf8(romfs_utf8_to_utf16(text)), text);
    }
    // Malformed input still gives units. In "\xE2\x82" the lead byte brings 2 and the next byte 2,
    // so the cut sequence gives 2 << 6 | 2 = 0x82. For "\xFF\xBF\xBF\xBF" the value is 0x1FFFFF;
    // less 0x10000 its upper part is 0x7BF, and 0xD800 + 0x7BF is 0xDFBF, outside the usual range
    // of high surrogates.
    const struct {
        std::string utf8;
        U units;
    } in[] = {
        {"\xF0\x9F\x8E\xAE", {0xD83C, 0xDFAE}},
        {"\x80", {0x0000}},                 // a stray continuation leads four bytes
        {"\x81\x41", {0x0041}},             // ... and takes the next byte whatever it is
        {"\xC3", {0x0003}},                 // cut: the bits so far
        {"\xC3\x41", {0x00C1}},             // a following byte adds its low 6 bits
        {"\xE2\x82", {0x0082}},
        {"\xFF\xBF\xBF\xBF", {0xDFBF, 0xDFFF}}, // 21 bits, each unit kept to 16
    };
    for (const auto &c : in)
        EXPECT_EQ(romfs_utf8_to_utf16(c.utf8), c.units) << hex(bytes(c.utf8));
    // A high surrogate joins with whatever follows by plain arithmetic: 0xD800 and 0x0041 give
    // 0x10000 + 0x41 - 0xDC00 = 0x2441, which takes three bytes.
    const struct {
        U units;
        std::string utf8;
    } out[] = {
        {{0xDC00}, "\xED\xB0\x80"},                       // a lone low surrogate: three bytes
        {{0xD800}, "\xED\xA0\x80"},                       // a high surrogate at the end
        {{0xD800, 0x0041}, "\xE2\x91\x81"},               // any unit after a high one: 0x2441
        {{0xDBFF, 0xFFFF}, "\xF4\x91\xBF\xBF"},           // 0x111FFF, still four bytes
        {{0x07FF, 0x0800}, "\xDF\xBF\xE0\xA0\x80"},
    };
    for (const auto &c : out)
        EXPECT_EQ(romfs_utf16_to_utf8(c.units), c.utf8) << hex(bytes(c.utf8));
}

// ---- the writer ----

RomfsDirNode *add_dir(ModdedRomFS &o, RomfsDirNode &parent, const std::string &name) {
    auto d = std::make_unique<RomfsDirNode>();
    d->name = name;
    // Folder paths end in a slash, so a child's path is plain joining. File paths have no slash at
    // the end.
    d->path = parent.path + name + "/";
    d->parent = &parent;
    // The node is owned by its parent's list from here on and d is empty, so the next lines reach
    // it through back(). Its address stays the same when the list grows, so the returned pointer
    // remains usable.
    parent.children.push_back(std::move(d));
    o.dir_index[parent.children.back()->path] = parent.children.back().get();
    return parent.children.back().get();
}

// The file goes only into its parent's list and not into an index by path. The default source has
// its bytes in memory, so the layout tests need no dump or mod folder.
RomfsFileNode *add_file(RomfsDirNode &parent, const std::string &name, uint64_t size,
                        RomfsFileSource source = RomfsFileSource::Patched) {
    auto f = std::make_unique<RomfsFileNode>();
    f->name = name;
    f->path = parent.path + name;
    f->size = size;
    f->source = source;
    // Fills the file with its first letter, so the name must not be empty.
    f->patched.assign(size, uint8_t(name[0]));
    f->parent = &parent;
    parent.files.push_back(std::move(f));
    return parent.files.back().get();
}

// The root has no folder above it and is its own parent, which makes the parent offset in its
// entry 0, its own place in the table.
void root_only(ModdedRomFS &o) {
    o.root.parent = &o.root;
    o.root.path = "/";
}

// The smallest tree: even without files or subfolders both hash tables are written with three
// buckets each.
TEST(RomfsLayout, TheRootAlone) {
    ModdedRomFS o;
    root_only(o);
    ASSERT_TRUE(romfs_overlay_layout(o));
    // The header takes 0x28 bytes, three folder buckets 12, the root's entry 24 and three file
    // buckets 12. That is 0x58, rounded up to a multiple of 16.
    ASSERT_EQ(o.metadata.size(), 0x60u);
    EXPECT_EQ(o.data_length, 0u);
    // The header's own length, then offset and size for folder buckets, folder table, file buckets
    // and file table, then where the data starts. The file table is empty, so its offset 0x58 is
    // also where the padding begins.
    const uint32_t header[10] = {0x28, 0x28, 12, 0x34, 24, 0x4C, 12, 0x58, 0, 0x60};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(get32(o.metadata, 4 * i), header[i]) << "field " << i;
    // 0x075BCD15 % 3 == 0: the root heads bucket 0.
    EXPECT_EQ(get32(o.metadata, 0x28), 0u);
    EXPECT_EQ(get32(o.metadata, 0x2C), kRomfsNone);
    EXPECT_EQ(get32(o.metadata, 0x30), kRomfsNone);
    // Parent, next sibling, first child, first file, next in the bucket, and name length. The root
    // is its own parent at offset 0 and has no name.
    const uint32_t root[6] = {0, kRomfsNone, kRomfsNone, kRomfsNone, kRomfsNone, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(get32(o.metadata, 0x34 + 4 * i), root[i]) << "root field " << i;
    // All three file buckets are empty.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get32(o.metadata, 0x4C + 4 * i), kRomfsNone);
    // The padding up to the data must be zeros.
    for (size_t i = 0x58; i < 0x60; ++i)
        EXPECT_EQ(o.metadata[i], 0);
}

// Two names of one parent whose hashes share a bucket of `buckets`, from the
// dump maker's own hash.
std::pair<std::string, std::string> colliding(uint32_t parent, uint32_t buckets) {
    // Keeps the first name seen for each bucket. The first later name that falls into a taken
    // bucket ends the search, so with 3 buckets four names are enough.
    std::map<uint32_t, std::string> first;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) {
            std::string name{a, b};
            uint32_t bucket = dumpmaker::romfs_name_hash(parent, dumpmaker::utf8_to_utf16(name)) % buckets;
            // emplace() leaves a taken bucket as it is, so the iterator points at the earlier name
            // and that one is returned first.
            auto [it, fresh] = first.emplace(bucket, name);
            if (!fresh)
                return {it->second, name};
        }
    // Reached only if no two names collide; the caller checks for the empty names.
    return {};
}

// One small tree covers several layout rules at once: entry order, removed files, files without
// data, and chains of colliding names. Expected offsets are worked out by hand from the entry
// sizes.
TEST(RomfsLayout, OrderRemovalsZeroSizesAndChains) {
    ModdedRomFS o;
    root_only(o);
    // Root files: two that collide (and one removed between them); children
    // x (with a grandchild g) and y, all given offsets before g.
    auto [early, late] = colliding(0, 3);
    // Without a colliding pair the chain checks below would have nothing to look at.
    ASSERT_FALSE(early.empty());
    // 20 bytes is not a multiple of 16, so the place of the next file shows the rounding.
    add_file(o.root, early, 20);
    add_file(o.root, "gone", 7, RomfsFileSource::Removed);
    // A file without data still gets an entry and a data offset, but takes no space.
    add_file(o.root, late, 0);
    RomfsDirNode *x = add_dir(o, o.root, "x");
    add_dir(o, o.root, "yyy");
    RomfsDirNode *g = add_dir(o, *x, "g");
    add_file(*x, "abc", 33);
    // The only file of g is removed, so g stays in the table as a folder without files.
    add_file(*g, "only", 1, RomfsFileSource::Removed);
    ASSERT_TRUE(romfs_overlay_layout(o));

    // Directory table: root (24), x (24 + 4), yyy (24 + 8), then g.
    EXPECT_EQ(o.dir_offsets[&o.root], 0u);
    EXPECT_EQ(o.dir_offsets[x], 24u);
    EXPECT_EQ(o.dir_offsets[o.root.children[1].get()], 52u);
    EXPECT_EQ(o.dir_offsets[g], 84u);
    // The header holds where the two tables start. The offsets stored in entries and buckets count
    // from there, so each read below adds the table's start.
    const uint32_t dir_table = get32(o.metadata, 0x0C), file_table = get32(o.metadata, 0x1C);
    // g's every file is removed.
    EXPECT_EQ(get32(o.metadata, dir_table + 84 + 0x0C), kRomfsNone);
    EXPECT_EQ(get32(o.metadata, dir_table + 24 + 0x04), 52u); // x's sibling is yyy
    EXPECT_EQ(get32(o.metadata, dir_table + 52 + 0x04), kRomfsNone);
    // yyy: 3 units, 6 bytes and 2 zeros.
    EXPECT_EQ(get32(o.metadata, dir_table + 52 + 0x14), 6u);
    // Two letters "y" as 16-bit units, low byte first, read as one number.
    EXPECT_EQ(get32(o.metadata, dir_table + 52 + 0x18), 0x00790079u);
    EXPECT_EQ(get32(o.metadata, dir_table + 52 + 0x1C), 0x00000079u);

    // File table: early, late, abc; the removed ones take nothing.
    ASSERT_EQ(o.file_order.size(), 3u);
    EXPECT_EQ(get32(o.metadata, 0x18), 12u); // 3 buckets for 3 files
    // A file entry is 32 bytes and its name. Two letters add 4, so the second file lies at 36.
    EXPECT_EQ(get32(o.metadata, file_table + 0x04), 36u); // early -> late, past the removed one
    const uint64_t late_at = file_table + 36;
    // 20 rounded up to a multiple of 16 is 32.
    EXPECT_EQ(get32(o.metadata, late_at + 0x08), 32u); // data length after 20 bytes
    EXPECT_EQ(get32(o.metadata, late_at + 0x10), 0u);
    // The later of the two heads the chain and links to the earlier one.
    const uint32_t file_hash = get32(o.metadata, 0x14);
    const uint32_t bucket = dumpmaker::romfs_name_hash(0, dumpmaker::utf8_to_utf16(late)) % 3;
    std::vector<uint32_t> chain;
    // Follows the chain from the bucket through each entry's link at 0x18. It stops after four
    // entries, so a chain that loops fails the comparison instead of hanging the test.
    for (uint32_t at = get32(o.metadata, file_hash + 4 * bucket); at != kRomfsNone && chain.size() < 4;
         at = get32(o.metadata, file_table + at + 0x18))
        chain.push_back(at);
    // abc may share the bucket, laid out last of all.
    const std::vector<uint32_t> two{36, 0}, three{72, 36, 0};
    EXPECT_TRUE(chain == two || chain == three) << chain.size();
    // abc's data follows at 32: the zero-size file took no room.
    EXPECT_EQ(get32(o.metadata, file_table + 72 + 0x08), 32u);
    // abc starts at 32, and its 33 bytes are rounded up to 48 at the end as well.
    EXPECT_EQ(o.data_length, 32u + 48u);
    // Only files that have data are in the map: the first one at 0 and abc at 32. The empty file
    // shares offset 32 and must not take abc's place.
    ASSERT_EQ(o.data_map.size(), 2u);
    EXPECT_EQ(o.data_map.begin()->second->name, early);
    EXPECT_EQ(o.data_map.rbegin()->first, 32u);
    // Data begins where the metadata ends, so the metadata's size has to be a multiple of 16.
    EXPECT_EQ(get32(o.metadata, 0x24) % 16, 0u);
    EXPECT_EQ(get32(o.metadata, 0x24), o.metadata.size());
}

// ---- the builder over dumps ----

struct Built {
    // What one build returned and printed, with the rebuilt image as the lister sees it. The list
    // stays empty and the size 0 when no overlay was installed.
    int result = 0;
    std::string err;
    std::map<std::string, std::string> listed;
    uint64_t image_size = 0;
};

// The sizes 8, 2, 40 and 0 make the data offsets in the tests below show both the rounding and a
// file without data. game_listing() must be kept in step with this list.
std::vector<dumpmaker::RomfsFile> game_files() {
    return {{"/a/f", bytes("game's f")}, {"/a/g", bytes("gg")}, {"/b.bin", Bytes(40, 7)}, {"/z.txt", {}}};
}

// Runs the builder with stderr captured, then turns the overlay into a plain image and has it
// listed. The checks therefore look at the written bytes and not at the builder's own structures.
Built build(const ModsScene &scene, const GameDump &g) {
    Built b;
    testing::internal::CaptureStderr();
    b.result = romfs_overlay_build(g.path.c_str(), g.layout.romfs_level3_offset, g.layout.romfs_level3_size);
    b.err = testing::internal::GetCapturedStderr();
    // There is none both when nothing had to be built and when the build failed; the result tells
    // the two apart.
    const ModdedRomFS *o = romfs_overlay_installed();
    if (!o)
        return b;
    // The overlay refers to the game's files instead of holding them, so the game's level 3 is
    // needed to fill in the image.
    Bytes image = flat_image(*o, g.level3);
    b.image_size = image.size();
    const std::string at = scene.tree.path() + "/rebuilt.l3";
    romfs_test::write_bytes(at, image);
    b.listed = list_level3(at);
    return b;
}

// "path=hex" for each file the lister found, in byte order of paths.
std::string files_of(const std::map<std::string, std::string> &listed) {
    // The map is sorted by key, which gives the byte order. The prefix is 11 characters and ends
    // in a colon, so keys such as romfs.file_count do not match.
    std::string s;
    for (const auto &[k, v] : listed)
        if (k.rfind("romfs.file:", 0) == 0)
            s += (s.empty() ? "" : " ") + k.substr(11) + "=" + v;
    return s;
}

// The unchanged game as files_of() prints it. with() and without() edit this text for the expected
// results.
std::string game_listing() {
    return "/a/f=" + hex(bytes("game's f")) + " /a/g=" + hex(bytes("gg")) + " /b.bin=" + hex(Bytes(40, 7)) +
           " /z.txt=";
}

// A mod that has only code is treated like no mod at all: the result is 0, nothing is printed and
// no overlay is installed.
TEST(RomfsOverlayBuild, NothingToBuildWithoutRomfsFolders) {
    OverlayScene scene;
    GameDump g = write_game(scene, game_files(), {"/d"});
    for (const std::vector<ModTree> &mods : {std::vector<ModTree>{}, std::vector<ModTree>{mod("code", {{"code.bin", {1}}})}}) {
        activate(scene, mods);
        Built b = build(scene, g);
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(b.err, "");
        EXPECT_EQ(romfs_overlay_installed(), nullptr);
    }
}

TEST(RomfsOverlayBuild, AnEmptyModKeepsTheGamesTreeInTheWritersOrder) {
    OverlayScene scene;
    GameDump g = write_game(scene, game_files(), {"/d", "/d/e"});
    ModTree m;
    m.name = "empty";
    // The folder alone, with no file in it, is enough for an overlay to be built.
    m.folders = {"romfs"};
    activate(scene, {m});
    Built b = build(scene, g);
    ASSERT_EQ(b.result, 0) << b.err;
    // The size printed must be that of the image which the test puts together.
    EXPECT_EQ(b.err, "kd: RomFS with the game mods: " + std::to_string(b.image_size) + " bytes\n");
    EXPECT_EQ(files_of(b.listed), game_listing());
    EXPECT_EQ(b.listed["romfs.dirs"], "/,/a,/d,/d/e");
    EXPECT_EQ(b.listed["romfs.dir_order"], "/,/a,/d,/d/e");
    // Each folder's files are written before those of its subfolders, so the root's files come
    // first, unlike in the sorted listing above.
    EXPECT_EQ(b.listed["romfs.file_order"], "/b.bin,/z.txt,/a/f,/a/g");
    EXPECT_EQ(b.listed["romfs.data:/b.bin"], "0,40");
    // b.bin's 40 bytes are rounded up to 48. z.txt is empty and takes no room, so /a/f starts at
    // 48 too; its 8 bytes end at 56, and /a/g goes to 64.
    EXPECT_EQ(b.listed["romfs.data:/z.txt"], "48,0");
    EXPECT_EQ(b.listed["romfs.data:/a/f"], "48,8");
    EXPECT_EQ(b.listed["romfs.data:/a/g"], "64,2");
    for (const char *key : {"romfs.lookup_ok", "romfs.chains_ok", "romfs.buckets_ok", "l3.aligned16"})
        EXPECT_EQ(b.listed[key], "1") << key;
    const ModdedRomFS *o = romfs_overlay_installed();
    ASSERT_NE(o, nullptr);
    // A file that no mod touches keeps the game as its source, even though the tables are rebuilt.
    EXPECT_EQ(o->file_index.at("/a/f")->source, RomfsFileSource::Game);
}

// One data record with an EOF mark and no truncation size.
Bytes ips(uint32_t offset, const std::string &data) {
    return dumpmaker::ips_patch({{{offset, bytes(data), 0, 0}}, true, std::nullopt});
}

// A nonzero crc_change is mixed into the source CRC only, so the patch keeps its sizes and actions
// but no longer accepts the bytes it was made from.
Bytes bps(const std::string &from, const std::string &to, uint32_t crc_change = 0) {
    dumpmaker::BpsRecipe r = dumpmaker::bps_recipe(bytes(from), bytes(to));
    r.source_crc ^= crc_change;
    return dumpmaker::bps_patch(r);
}


// A row gives the mods and what the rebuilt RomFS must look like. An empty order means that the
// file order is not checked, while the folder order is compared in each row.
struct MergeCase {
    const char *name;
    std::vector<ModTree> mods; // first listed first
    std::string files;         // path=hex as files_of lists them
    // Where the bytes of the listed paths must come from; paths not named here are not checked.
    std::map<std::string, RomfsFileSource> sources;
    std::string lines;         // besides the size line
    std::string order = "";    // the file order when it matters
    std::string dir_order = "/,/a,/d";
};

std::string with(const std::string &path, const std::string &data) {
    std::string listing = game_listing();
    const std::string key = path + "=";
    // The equals sign belongs to the key, so a path cannot match the start of a longer one.
    size_t at = listing.find(key);
    if (at == std::string::npos)
        return listing; // callers add new paths themselves
    // The value runs to the next space, or to the end for the last entry. with("/a/f", "414141")
    // keeps " /a/g=" and all that follows.
    size_t end = listing.find(' ', at);
    return listing.substr(0, at) + key + data + (end == std::string::npos ? "" : listing.substr(end));
}

// Takes one separating space away with the entry: the one before it for the last entry, otherwise
// the one after. The path must be in the listing.
std::string without(const std::string &path) {
    std::string listing = game_listing();
    size_t at = listing.find(path + "=");
    size_t end = listing.find(' ', at);
    return end == std::string::npos ? listing.substr(0, at - 1) : listing.substr(0, at) + listing.substr(end + 1);
}

TEST(RomfsOverlayBuild, MergesTheModsInPrecedenceOrder) {
    // The IPS patch writes "GAME" over the first four bytes and leaves "'s f".
    const std::string patched_f = hex(bytes("GAME's f"));
    // Files under romfs add or replace. Under romfs_ext, ".stub" removes, and ".ips" or ".bps"
    // patches the file named before the ending. The mod listed first has the last word. A file
    // that was removed and comes back is put at the end of its folder, which turns /a/f, /a/g into
    // /a/g, /a/f. Messages come in byte order of paths, not in the order of the mod's list. A
    // patch that does not fit leaves the file with its old bytes and source.
    const MergeCase cases[] = {
        {"first listed wins",
         {mod("A", {{"romfs/a/f", bytes("AAA")}}), mod("B", {{"romfs/a/f", bytes("BBBB")}})},
         with("/a/f", hex(bytes("AAA"))),
         {{"/a/f", RomfsFileSource::ModFile}},
         ""},
        {"a removal in the first mod wins over a later file",
         {mod("A", {{"romfs_ext/a/f.stub", {}}}), mod("B", {{"romfs/a/f", bytes("BBBB")}})},
         without("/a/f"),
         {},
         ""},
        {"a later removal is undone by the first mod's file, at the end",
         {mod("A", {{"romfs/a/f", bytes("AF")}}), mod("B", {{"romfs_ext/a/f.stub", {}}})},
         with("/a/f", hex(bytes("AF"))),
         {{"/a/f", RomfsFileSource::ModFile}},
         "",
         "/b.bin,/z.txt,/a/g,/a/f"},
        {"a patch of the game's file",
         {mod("A", {{"romfs_ext/a/f.ips", ips(0, "GAME")}})},
         with("/a/f", patched_f),
         {{"/a/f", RomfsFileSource::Patched}, {"/a/g", RomfsFileSource::Game}},
         ""},
        {"a patch of the same mod's file",
         {mod("A", {{"romfs/a/f", bytes("mod file")}, {"romfs_ext/a/f.bps", bps("mod file", "MOD file!")}})},
         with("/a/f", hex(bytes("MOD file!"))),
         {{"/a/f", RomfsFileSource::Patched}},
         ""},
        {"a later mod's patch is dropped by the first mod's file",
         {mod("A", {{"romfs/a/f", bytes("first")}}), mod("B", {{"romfs_ext/a/f.ips", ips(0, "GAME")}})},
         with("/a/f", hex(bytes("first"))),
         {{"/a/f", RomfsFileSource::ModFile}},
         ""},
        {"unknown files and missing targets",
         {mod("A", {{"romfs_ext/readme.txt", bytes("hi")},
                    {"romfs_ext/x.bps", bps("", "x")},
                    {"romfs_ext/d.stub", {}},
                    {"romfs_ext/a/nothing.stub", {}}})},
         game_listing(),
         {},
         "kd: romfs_ext: no file /a/nothing to remove\n"
         "kd: romfs_ext: no file /d to remove\n"
         "kd: romfs_ext: unknown file /readme.txt\n"
         "kd: romfs_ext: no file /x to patch\n"},
        {"a BPS patch for other bytes",
         {mod("A", {{"romfs_ext/a/f.bps", bps("game's f", "changed", 1)}})},
         game_listing(),
         {{"/a/f", RomfsFileSource::Game}},
         "kd: BPS patch: made for another file\n"
         "kd: romfs_ext: /a/f.bps does not fit /a/f\n"},
        {"a new folder goes to the end of the root's children",
         {mod("A", {{"romfs/0new/n.txt", bytes("new")}})},
         "/0new/n.txt=" + hex(bytes("new")) + " " + game_listing(),
         {{"/0new/n.txt", RomfsFileSource::ModFile}},
         "",
         "/b.bin,/z.txt,/a/f,/a/g,/0new/n.txt",
         "/,/a,/d,/0new"},
        {"a folder whose files are all removed",
         {mod("A", {{"romfs_ext/a/f.stub", {}}, {"romfs_ext/a/g.stub", {}}})},
         "/b.bin=" + hex(Bytes(40, 7)) + " /z.txt=",
         {},
         ""},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scene for each row keeps one row's mods out of the next.
        OverlayScene scene;
        GameDump g = write_game(scene, game_files(), {"/d"});
        activate(scene, c.mods);
        Built b = build(scene, g);
        // The later checks read the rebuilt image, so a failed build ends the test here.
        ASSERT_EQ(b.result, 0) << b.err;
        const std::string size_line = "kd: RomFS with the game mods: " + std::to_string(b.image_size) + " bytes\n";
        // The messages about single files come first and the size line last, since the size is
        // known only when the tree is complete.
        EXPECT_EQ(b.err, c.lines + size_line);
        EXPECT_EQ(files_of(b.listed), c.files);
        if (!c.order.empty()) {
            EXPECT_EQ(b.listed["romfs.file_order"], c.order);
        }
        // A folder that has lost all its files still has its place, as in the last row, which
        // keeps the default order.
        EXPECT_EQ(b.listed["romfs.dir_order"], c.dir_order);
        for (const char *key : {"romfs.lookup_ok", "romfs.chains_ok", "romfs.buckets_ok"})
            EXPECT_EQ(b.listed[key], "1") << key;
        const ModdedRomFS *o = romfs_overlay_installed();
        ASSERT_NE(o, nullptr);
        for (const auto &[path, source] : c.sources) {
            // at() throws for a missing path, so its presence is checked first.
            ASSERT_TRUE(o->file_index.count(path)) << path;
            EXPECT_EQ(o->file_index.at(path)->source, source) << path;
        }
        // A removed file must be gone from the index by path as well as from the image.
        if (c.files.find("/a/f=") == std::string::npos) {
            EXPECT_EQ(o->file_index.count("/a/f"), 0u);
        }
    }
}

TEST(RomfsOverlayBuild, LinksInTheModsFolders) {
    OverlayScene scene;
    GameDump g = write_game(scene, game_files(), {"/d"});
    // elsewhere lies beside romfs, so its file can get into the tree only through the link made
    // below.
    ModTree m = mod("A", {{"romfs/real.bin", bytes("real")}, {"elsewhere/inside.bin", bytes("in")}});
    activate(scene, {m});
    const std::string romfs = scene.mods_folder() + "A/romfs/";
    // The links are made after activate() and still count, so the folders are read when the
    // overlay is built. alias.bin must appear under its own name with real.bin's bytes.
    fs::create_symlink(romfs + "real.bin", romfs + "alias.bin");
    // A link to nothing must not give an entry, and the build must still succeed.
    fs::create_symlink(romfs + "nowhere", romfs + "dangling.bin");
    // A link to a folder: the folder is in the tree, what lies in it is not.
    fs::create_symlink(scene.mods_folder() + "A/elsewhere", romfs + "linked");
    Built b = build(scene, g);
    ASSERT_EQ(b.result, 0) << b.err;
    const std::string real = hex(bytes("real"));
    // The two new names go in by byte order: alias.bin between /a/g and /b.bin, real.bin between
    // /b.bin and /z.txt.
    EXPECT_EQ(files_of(b.listed), game_listing().substr(0, game_listing().find(" /b.bin")) + " /alias.bin=" + real +
                                      " /b.bin=" + hex(Bytes(40, 7)) + " /real.bin=" + real + " /z.txt=");
    EXPECT_EQ(b.listed["romfs.dirs"], "/,/a,/d,/linked");
}

// The names hold characters that take two UTF-16 units each, so the entries, hashes and lookups
// must all count units and not characters.
TEST(RomfsOverlayBuild, ManyEntriesAndNamesBeyondTheBasicPlane) {
    OverlayScene scene;
    std::vector<dumpmaker::RomfsFile> files;
    std::vector<std::string> dirs;
    for (int i = 0; i < 24; ++i) {
        std::string dir = "/d" + std::to_string(i) + "\xF0\x9F\x8E\xAE";
        dirs.push_back(dir);
        // File i has i bytes, so the first one is empty and the sizes cover each remainder of 16.
        files.push_back({dir + "/\xF0\x9F\x98\x80" + std::to_string(i), Bytes(size_t(i), uint8_t(i))});
    }
    GameDump g = write_game(scene, files, dirs);
    ModTree m = mod("A", {});
    // U+10000 is the first character that needs two units. All six files go into one folder that
    // the game already has.
    for (int i = 0; i < 6; ++i)
        m.files.push_back({"romfs/d3\xF0\x9F\x8E\xAE/\xF0\x90\x80\x80new" + std::to_string(i), bytes("mod")});
    activate(scene, {m});
    Built b = build(scene, g);
    ASSERT_EQ(b.result, 0) << b.err;
    // 24 files from the game and 6 from the mod.
    EXPECT_EQ(b.listed["romfs.file_count"], "30");
    for (const char *key : {"romfs.lookup_ok", "romfs.chains_ok", "romfs.buckets_ok", "l3.aligned16"})
        EXPECT_EQ(b.listed[key], "1") << key;
    const ModdedRomFS *o = romfs_overlay_installed();
    ASSERT_NE(o, nullptr);
    // 24 folders and the root; 25 is raised to 29 buckets.
    EXPECT_EQ(o->dir_hash.size(), 29u);  // 25 folders
    // 30 is even, so the next number, 31, is used.
    EXPECT_EQ(o->file_hash.size(), 31u); // 30 files
    // The literal is split because a 7 right after \x80 would be read as part of the escape.
    EXPECT_TRUE(o->file_index.count("/d7\xF0\x9F\x8E\xAE/\xF0\x9F\x98\x80" "7"));
}

// Damage in the header fails the build. Damage further in only ends the walk at that point, and
// what was read until then is rebuilt together with the mod's file.
TEST(RomfsOverlayBuild, BrokenGameTablesEndTheWalk) {
    const std::vector<dumpmaker::RomfsFile> files = {
        {"/a/f.txt", bytes("xy")}, {"/b.bin", Bytes(40, 7)}, {"/c.bin", {}}};
    const struct {
        RomfsBreak kind;
        int result;
        // Counts the game's files that are still found; the mod's new.bin comes on top.
        const char *file_count; // null: not checked
    } rows[] = {
        {RomfsBreak::header_size, -1, nullptr},
        {RomfsBreak::sibling_loop, 0, "2"},   // b.bin once, c.bin lost behind it
        {RomfsBreak::child_loop, 0, "3"},     // the root is not walked again
        {RomfsBreak::huge_name_length, 0, "3"},
        {RomfsBreak::data_past_end, 0, "3"},
        {RomfsBreak::table_past_end, 0, "2"}, // one nameless file in / and one in /a
        {RomfsBreak::truncated, 0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(int(row.kind));
        OverlayScene scene;
        GameDump g = write_game(scene, files, {"/d"}, row.kind);
        // The new file gives the build something to do and shows that mods still apply over a
        // damaged table.
        activate(scene, {mod("A", {{"romfs/new.bin", bytes("new")}})});
        Built b = build(scene, g);
        EXPECT_EQ(b.result, row.result);
        // A failed build prints one line and leaves no overlay, so there is no image to check.
        if (row.result != 0) {
            EXPECT_EQ(b.err, "kd: cannot read the RomFS for the game mods\n");
            EXPECT_EQ(romfs_overlay_installed(), nullptr);
            continue;
        }
        EXPECT_EQ(b.listed.count("error"), 0u) << b.listed["error"];
        if (row.file_count) {
            // One more than the game's files, for new.bin.
            EXPECT_EQ(b.listed["romfs.file_count"], std::to_string(std::stoi(row.file_count) + 1));
        }
        EXPECT_EQ(b.listed["romfs.file:/new.bin"], hex(bytes("new")));
        for (const char *key : {"romfs.chains_ok", "romfs.buckets_ok"})
            EXPECT_EQ(b.listed[key], "1") << key;
        const ModdedRomFS *o = romfs_overlay_installed();
        // The bound below holds for each name that lies within the image: its bytes hold at most
        // half as many units, and a unit becomes at most three bytes of UTF-8.
        ASSERT_NE(o, nullptr);
        // A name is cut to its table.
        for (const auto &[path, f] : o->file_index)
            EXPECT_LE(f->name.size(), size_t(3) * g.level3.size()) << path;
    }
}

TEST(RomfsOverlayBuild, AnUnreadableDumpFailsWithOneLine) {
    OverlayScene scene;
    // The mod is needed: without a RomFS folder among the mods the builder returns 0, as tested
    // above, and does not report a failure.
    activate(scene, {mod("A", {{"romfs_ext/x.stub", {}}})});
    testing::internal::CaptureStderr();
    const std::string missing = scene.tree.path() + "/missing.3ds";
    EXPECT_EQ(romfs_overlay_build(missing.c_str(), 0, 0x1000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kd: cannot read the RomFS for the game mods\n");
    // Level 3 shorter than its header.
    GameDump g = write_game(scene, game_files(), {});
    testing::internal::CaptureStderr();
    // 0x20 is less than the 0x28 bytes of the header, so even a dump that can be read fails, with
    // the same line.
    EXPECT_EQ(romfs_overlay_build(g.path.c_str(), g.layout.romfs_level3_offset, 0x20), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kd: cannot read the RomFS for the game mods\n");
    // Neither failure may leave an overlay installed.
    EXPECT_EQ(romfs_overlay_installed(), nullptr);
}

} // namespace
