// The pack index from real pack folders, pack.json, the lookups and the
// alias table.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "textures/texpack_hash.h"
#include "texpack_support.h"

namespace {

using namespace texpack_test;
using dumpmaker::PackTree;

constexpr uint64_t kH = 0x0123456789ABCDEFull;

// One set of packs and what the index must hold after loading them. The number of lines also sets
// how many packs are loaded: a pack beyond it is written to disk but never loaded, which is how
// the link case gets a target outside the pack.
struct IndexCase {
    const char *name;
    std::vector<PackTree> packs;
    // After the packs are written, with their folders.
    std::function<void(const std::vector<std::string> &)> prepare;
    // Lines of the loads; "{0}" and "{1}" stand for the pack folders.
    std::vector<std::string> lines;
    // Hash -> the file names it may come from, and its pack.
    std::map<uint64_t, std::pair<std::set<std::string>, uint64_t>> files;
    // The flags expected once the loads are done; by default the legacy hash with flipped rows.
    bool new_hash = false, flip = true;
};

PackTree pack_tree(const std::string &name, std::vector<dumpmaker::PackImage> files,
              std::optional<std::string> json = std::nullopt) {
    PackTree t;
    t.name = name;
    t.files = std::move(files);
    t.pack_json = std::move(json);
    return t;
}

// With no slash in the path find_last_of gives npos, and npos + 1 wraps to 0, so the whole string
// comes back.
std::string base_name(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// Puts the real folders in place of the marks. The search restarts from the beginning after each
// replacement, so a folder path must not contain its own mark or the loop would not end.
std::string fill(std::string line, const std::vector<std::string> &folders) {
    for (size_t i = 0; i < folders.size(); i++) {
        std::string mark = "{" + std::to_string(i) + "}";
        for (size_t at; (at = line.find(mark)) != std::string::npos;)
            line.replace(at, mark.size(), folders[i]);
    }
    return line;
}

// Each case starts from an empty index, writes its packs to a fresh folder, loads them in order
// and then reads the index itself. The order matters, because a hash found in two packs belongs to
// the one loaded first.
TEST_F(TexpackScene, PackFoldersIndexByTheNameRules) {
    // Both names carry the same hash, and which of the two files is indexed is left open; the
    // first case accepts either and counts them as one texture.
    const std::string mip0 = pack_name(64, 64, kH, 12, "_mip0.png"), plain = pack_name(64, 64, kH, 12);
    const std::string other = pack_name(8, 8, 0x44, 0);
    // In the first case seven files give two textures: the mip1 file, the upper-case extension,
    // the name without a format and the text file do not count. In the third, pack B adds only the
    // hash that A lacks, and its use_new_hash does not change the mode that the first pack set. In
    // the fourth, "True" is not a JSON value, so the flip keeps its default.
    const std::vector<IndexCase> cases = {
        {"mip levels and name forms",
         {pack_tree("A", {png_entry(mip0, 8, 8), png_entry("sub/" + plain, 8, 8),
                     png_entry(pack_name(64, 64, 0x11, 12, "_mip1.png"), 8, 8),
                     png_entry(pack_name(64, 64, 0x22, 12, ".PNG"), 8, 8),
                     png_entry("tex1_64x64_3333333333333333.png", 8, 8), png_entry(other, 8, 8),
                     raw_entry("notes.txt", "x")})},
         nullptr,
         {"kd: texture pack {0}: 2 textures (legacy hash)\n"},
         {{kH, {{mip0, plain}, 0}}, {0x44, {{other}, 0}}}},
        {"the shallowest pack.json wins",
         {pack_tree("A", {png_entry(plain, 8, 8), raw_entry("x/y/pack.json", "{\"use_new_hash\": false}"),
                     raw_entry("x/pack.json", "{\"use_new_hash\": true, \"flip_png_files\": false}")})},
         nullptr,
         {"kd: texture pack {0}: 1 textures (new hash)\n"},
         {{kH, {{plain}, 0}}},
         true,
         false},
        {"the first pack holding a hash keeps it",
         {pack_tree("A", {png_entry(plain, 8, 8), png_entry(other, 8, 8)}),
          pack_tree("B", {png_entry("b/" + plain, 8, 8), png_entry(pack_name(8, 8, 0x55, 0), 8, 8)},
               "{\"use_new_hash\": true}")},
         nullptr,
         {"kd: texture pack {0}: 2 textures (legacy hash)\n", "kd: texture pack {1}: 1 textures\n"},
         {{kH, {{plain}, 0}}, {0x44, {{other}, 0}}, {0x55, {{pack_name(8, 8, 0x55, 0)}, 1}}}},
        {"blanks before true, True and quoted values",
         {pack_tree("A", {png_entry(plain, 8, 8)},
               "{\n  \"use_new_hash\" \t:\n\r\t true,\n  \"flip_png_files\": True\n}")},
         nullptr,
         {"kd: texture pack {0}: 1 textures (new hash)\n"},
         {{kH, {{plain}, 0}}},
         true,
         true},
        {"a directory link loop ends; a file link counts",
         {pack_tree("A", {png_entry(plain, 8, 8)}), pack_tree("outside", {png_entry(other, 8, 8)})},
         [](const std::vector<std::string> &f) {
             // The link points at the folder that holds it, so a walk that followed it blindly
             // would never end. The folder strings end in a slash, which is why names are simply
             // appended.
             ASSERT_EQ(::symlink(".", (f[0] + "loop").c_str()), 0);
             // The link's own name says 0x66 and its target's says 0x44. The index must go by the
             // link's name.
             ASSERT_EQ(::symlink((f[1] + pack_name(8, 8, 0x44, 0)).c_str(),
                                 (f[0] + pack_name(8, 8, 0x66, 0)).c_str()),
                       0);
         },
         {"kd: texture pack {0}: 2 textures (legacy hash)\n"},
         {{kH, {{plain}, 0}}, {0x66, {{pack_name(8, 8, 0x66, 0)}, 0}}}},
        {"an empty folder still takes an index",
         {pack_tree("E", {}), pack_tree("B", {png_entry(plain, 8, 8)})},
         nullptr,
         {"kd: texture pack {0}: 0 textures (legacy hash)\n", "kd: texture pack {1}: 1 textures\n"},
         {{kH, {{plain}, 1}}}},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The pack index is shared by the whole process, so without the reset a case would still
        // see the packs of the one before.
        texpack_test_reset();
        kdtest::TempTree here;
        std::vector<std::string> folders;
        for (const PackTree &p : c.packs) {
            std::string error;
            folders.push_back(dumpmaker::write_pack(here.path(), p, &error));
            ASSERT_FALSE(folders.back().empty()) << error;
        }
        if (c.prepare)
            c.prepare(folders);
        std::vector<std::string> lines;
        // The loads run in pack order, and their output is kept to be compared once they are done.
        for (size_t i = 0; i < c.lines.size(); i++)
            lines.push_back(load(folders[i]));
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(lines[i], fill(c.lines[i], folders));
        TexpackState &s = texpack_state();
        // The maps are read directly from here on, so the lock is held for the rest of the pass.
        std::lock_guard<std::mutex> hold(s.lock);
        EXPECT_EQ(s.files.size(), c.files.size());
        for (const auto &[hash, want] : c.files) {
            auto at = s.files.find(hash);
            ASSERT_NE(at, s.files.end()) << std::hex << hash;
            // Only the file name is compared, because packs may keep their files in subfolders.
            EXPECT_EQ(want.first.count(base_name(at->second.path)), 1u) << at->second.path;
            // The pack number is the position in the load order, counted from 0.
            EXPECT_EQ(s.pack_of[hash], want.second) << std::hex << hash;
        }
        EXPECT_EQ(s.use_new_hash, c.new_hash ? 1 : 0);
        EXPECT_EQ(s.flip_png_files, c.flip ? 1 : 0);
    }
}

// A path that does not exist and a path to a plain file are treated alike. Neither adds an entry
// to packs, unlike an empty folder, which does take a number.
TEST_F(TexpackScene, AMissingFolderIsNotAPack) {
    std::string file = tree.write_file("plain.txt", "x");
    EXPECT_EQ(load(tree.path() + "/nothing", -1), "kd: texture pack " + tree.path() + "/nothing not found\n");
    EXPECT_EQ(load(file, -1), "kd: texture pack " + file + " not found\n");
    std::lock_guard<std::mutex> hold(texpack_state().lock);
    EXPECT_TRUE(texpack_state().packs.empty());
}

TEST(TexpackJson, BooleansByTextSearch) {
    struct Case {
        const char *text;
        bool fallback, want;
    };
    // The value is matched by its first letters alone, so "truest" counts as true. A value that is
    // neither true nor false, such as True, 1 or a quoted "true", gives the fallback, and so does
    // text that ends too early. The key is matched with its quotes, so "kk" is not "k".
    const Case cases[] = {
        {"{\"k\": true}", false, true},     {"{\"k\":false}", true, false},   {"{\"k\" \t\r\n: \t\r\ntrue}", false, true},
        {"{\"k\": True}", false, false},    {"{\"k\": True}", true, true},    {"{\"k\": 1}", false, false},
        {"{\"k\": \"true\"}", false, false}, {"{}", true, true},              {"{\"k\"", false, false},
        {"{\"k\":   ", true, true},         {"{\"kk\": true}", false, false}, {"{\"k\": truest}", false, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_find_bool(c.text, "k", c.fallback), c.want) << c.text;
}

TEST_F(TexpackScene, AHugePackJsonIsReadOnlyToItsFirstMebibyte) {
    // The key lies past the first MiB: it is not seen.
    std::string json(1 << 20, ' ');
    // The key starts at byte 1048576, right behind the part that is read. Only the setting is
    // lost: the folder still loads as a pack with its one texture.
    json += "\"use_new_hash\": true";
    std::string folder = pack(pack_tree("A", {png_entry(pack_name(8, 8, kH, 0), 8, 8)}, json));
    EXPECT_EQ(load(folder), "kd: texture pack " + folder + ": 1 textures (legacy hash)\n");
}

TEST(TexpackLookupKey, MixesSizeAndFormatIn) {
    // The width is shifted up by 40 bits and the height by 20, with the format at the bottom: 64
    // << 40 is 0x400000000000, 32 << 20 is 0x2000000, and 12 is 0xC. A hash of 0 leaves just these
    // parts. The next check has a hash with high bits set, to show that they are mixed in by XOR.
    EXPECT_EQ(texpack_lookup_key(0, 64, 32, 12), 0x40000200000Cull);
    EXPECT_EQ(texpack_lookup_key(0xFFull << 56, 8, 8, 0), (0xFFull << 56) ^ (8ull << 20) ^ (8ull << 40));
}

TEST_F(TexpackScene, LookupsRefuseSizesAndFormatsNoPackUses) {
    std::string folder = pack(pack_tree("A", {png_entry(pack_name(16, 16, kH, 0), 8, 8)}));
    load(folder);
    start();
    // Lookups also give 0 while the store is inactive, so it has to be active for the zeros below
    // to mean a refusal.
    ASSERT_EQ(texpack_active(), 1);
    std::vector<uint8_t> bytes(64 * 64 * 4);
    struct Case {
        uint32_t w, h, format;
    };
    for (Case c : {Case{12, 16, 0}, Case{16, 0, 0}, Case{0, 16, 0}, Case{16, 12, 0}, Case{16, 16, 14}}) {
        // A value that no answer uses shows that the call writes pending itself, even when it
        // refuses.
        int32_t pending = 7;
        EXPECT_EQ(texpack_lookup(bytes.data(), c.w, c.h, c.format, 1, &pending), 0u);
        EXPECT_EQ(pending, 0);
    }
    std::lock_guard<std::mutex> hold(texpack_state().lock);
    // A refused lookup must leave no record behind for its key.
    EXPECT_TRUE(texpack_state().keys.empty());
}

// Loading a pack is not enough. Until the start, a lookup gives 0 and is not pending, so a caller
// does not wait for an answer.
TEST_F(TexpackScene, NothingAnswersBeforeTheStart) {
    std::string folder = pack(pack_tree("A", {png_entry(pack_name(16, 16, kH, 0), 8, 8)}));
    load(folder);
    std::vector<uint8_t> bytes(16 * 16 * 4);
    int32_t pending = 7;
    EXPECT_EQ(texpack_lookup(bytes.data(), 16, 16, 0, 1, &pending), 0u);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(texpack_active(), 0);
}

// The default mode: the caller's thread only copies the texels; a worker
// hashes them and the answer comes on a later use.
TEST_F(TexpackScene, LegacyLookupsArePendingUntilAWorkerHashedThem) {
    // An 8x8 A8 texture of zero bytes: its legacy image is 256 zero bytes.
    std::vector<uint8_t> zero_image(8 * 8 * 4, 0);
    // A zero A8 texel decodes to {0, 0, 0, 0}, so the hash that the pack file must be named after
    // can be worked out here from 256 zero bytes.
    uint64_t legacy = CityHash64(zero_image.data(), zero_image.size());
    std::string folder = pack(pack_tree("A", {png_entry(pack_name(8, 8, legacy, 8), 8, 8)}));
    load(folder);
    start();
    std::vector<uint8_t> texels(8 * 8, 0);
    int32_t pending = 0;
    // The first use gives 0 with pending set, which means not known yet rather than no
    // replacement.
    EXPECT_EQ(texpack_lookup(texels.data(), 8, 8, 8, 0x99, &pending), 0u);
    EXPECT_EQ(pending, 1);
    texpack_test_wait_idle();
    EXPECT_EQ(texpack_lookup(texels.data(), 8, 8, 8, 0x99, &pending), legacy);
    EXPECT_EQ(pending, 0);
    // The lookup alone brought the pixels in; the test never asked for a load.
    EXPECT_EQ(state_of(legacy), 2u) << "the resolved hash was loaded";
    // Another key whose texture no pack replaces: 0 from then on.
    std::vector<uint8_t> other(8 * 8, 1);
    EXPECT_EQ(texpack_lookup(other.data(), 8, 8, 8, 0x98, &pending), 0u);
    texpack_test_wait_idle();
    // The worker's answer is kept under the caller's key, so a texture without a replacement ends
    // as 0 with pending clear and is not hashed again.
    EXPECT_EQ(texpack_lookup(other.data(), 8, 8, 8, 0x98, &pending), 0u);
    EXPECT_EQ(pending, 0);
}

TEST_F(TexpackScene, NewHashAndSyncLookupsAnswerAtOnce) {
    // 16x16 RGBA8 of the pattern: 1024 bytes, CityHash64 DFC12D3B9DAE5EB1.
    std::vector<uint8_t> texels = pattern_bytes(1024);
    // The file is named after the hash of the raw texel bytes, the value that the hash test checks
    // for the same pattern at length 1024. No untiling or flip is involved in this mode.
    std::string folder = pack(pack_tree("A", {png_entry(pack_name(16, 16, 0xDFC12D3B9DAE5EB1ull, 0), 16, 16)},
                                   "{\"use_new_hash\": true}"));
    load(folder);
    start();
    int32_t pending = 5;
    EXPECT_EQ(texpack_lookup(texels.data(), 16, 16, 0, 1, &pending), 0xDFC12D3B9DAE5EB1ull);
    EXPECT_EQ(pending, 0);

    // Sync: the legacy hash on the caller's thread.
    texpack_test_reset();
    env_switch_test_override("TRV_TEXPACK_SYNC", "");
    std::vector<uint8_t> zero_image(8 * 8 * 4, 0);
    uint64_t legacy = CityHash64(zero_image.data(), zero_image.size());
    folder = pack(pack_tree("S", {png_entry(pack_name(8, 8, legacy, 8), 8, 8)}));
    load(folder);
    start();
    std::vector<uint8_t> a8(64, 0);
    // The same texture as in the pending test, but here the first call already has the answer.
    EXPECT_EQ(texpack_lookup(a8.data(), 8, 8, 8, 1, &pending), legacy);
    EXPECT_EQ(pending, 0);
    // Callbacks are the renderer's own business in sync mode.
    texpack_set_callbacks([](const uint8_t *, uint32_t, uint32_t) -> void * { return nullptr; }, [](void *) {});
    std::lock_guard<std::mutex> hold(texpack_state().lock);
    // The callbacks were set after the start and still did not register, so no worker will make
    // uploads.
    EXPECT_EQ(texpack_state().upload_fn, nullptr);
}

// The 64x64 texture gets no line, while those with a side of 128 or 256 do. A resolved hash of 0
// prints as no file, and the "as" part appears where the resolved hash differs from the game's.
TEST_F(TexpackScene, TheTraceNamesLargeTexturesOnly) {
    env_switch_test_override("TRV_TEXPACK_TRACE", "1");
    testing::internal::CaptureStderr();
    texpack_trace(128, 8, 3, 0xAB, 0xAB);
    texpack_trace(8, 256, 12, 0x0FF65C8E661011ECull, 0xFF6F671C72BFFFBDull);
    texpack_trace(64, 64, 0, 0xCD, 0);
    texpack_trace(256, 256, 0, 0xCD, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "texpack: found   tex1_128x8_00000000000000AB_3.png\n"
              "texpack: found   tex1_8x256_0FF65C8E661011EC_12.png as FF6F671C72BFFFBD\n"
              "texpack: no file tex1_256x256_00000000000000CD_0.png\n");
}

// The three hashes belong together in the alias table: the one the game gives and two other names
// for the same texture. The pack order decides first, and only within one pack does the game's own
// hash come before alias 1 and alias 1 before alias 2. In the first case alias 2 therefore wins
// from pack 0 although the game's own hash is in pack 1.
TEST_F(TexpackScene, AliasesResolveToTheEarliestPack) {
    const uint64_t game = 0x0FF65C8E661011ECull, alias1 = 0x56FE01C8009B7DD6ull, alias2 = 0xFF6F671C72BFFFBDull;
    struct Case {
        const char *name;
        std::vector<std::vector<uint64_t>> packs; // hashes per pack
        uint64_t want;
    };
    const Case cases[] = {
        {"own file in pack 1, alias 2 in pack 0", {{alias2}, {game, alias1}}, alias2},
        {"own file first on a tie", {{game, alias1, alias2}}, game},
        {"alias 1 before alias 2 on a tie", {{alias1, alias2}}, alias1},
        {"alias 2 alone", {{0x1}, {alias2}}, alias2},
        {"nothing", {{0x1}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        texpack_test_reset();
        kdtest::TempTree here;
        int n = 0;
        for (const std::vector<uint64_t> &hashes : c.packs) {
            std::vector<dumpmaker::PackImage> files;
            for (uint64_t h : hashes)
                files.push_back(png_entry(pack_name(8, 8, h, 0), 8, 8));
            std::string error;
            // The packs are named P0, P1 and so on, and are loaded in that order, which gives them
            // their rank.
            std::string folder = dumpmaker::write_pack(here.path(), pack_tree("P" + std::to_string(n++), files), &error);
            load(folder);
        }
        TexpackState &s = texpack_state();
        // The resolve function gets the state by reference, so the test holds the lock around the
        // call.
        std::lock_guard<std::mutex> hold(s.lock);
        EXPECT_EQ(texpack_resolve_hash(s, game), c.want);
    }
}

} // namespace
