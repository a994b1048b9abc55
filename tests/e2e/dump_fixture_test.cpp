// The generator's RomFS folders and broken level-3 forms, read back by the
// independent Python reader or compared byte for byte with the clean form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "support/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian read without a bounds check: four bytes must exist from at onwards.
uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A file in a folder, a filled file and an empty one in the root. The break test below depends on
// /a and /b.bin being the root's first folder and file.
std::vector<dumpmaker::RomfsFile> tree() {
    return {{"/a/f.txt", Bytes{'x', 'y'}}, {"/b.bin", Bytes(40, 7)}, {"/c.bin", {}}};
}

TEST(DumpFixture, EmptyFoldersAreInTheTree) {
    kdtest::TempTree t;
    dumpmaker::DumpRecipe r;
    r.romfs_files = tree();
    // Covers an empty folder beside a file, one in the root and a nested one. The last name is
    // U+1F3AE, outside the 16-bit range, so UTF-16 needs the pair D83C DFAE, which the reader
    // prints as JSON escapes.
    r.romfs_dirs = {"/a/empty", "/e", "/e/\xF0\x9F\x8E\xAE"};
    std::string path = t.path() + "/d.3ds", error;
    ASSERT_TRUE(dumpmaker::write_dump(r, path, &error)) << error;
    auto run = kdtest::run_process("/usr/bin/python3",
                                   {std::string(KORDYN_SOURCE_DIR) + "/tests/support/read_dump.py", path},
                                   {{"PATH", "/usr/bin:/bin"}}, "/");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"romfs.dirs\": \"/,/a,/a/empty,/e,/e/\\ud83c\\udfae\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"romfs.lookup_ok\": 1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"romfs.file_count\": 3"), std::string::npos) << run.out;
}

TEST(DumpFixture, EachBreakChangesOnlyItsField) {
    std::vector<std::string> dirs = {"/d"};
    const Bytes clean = dumpmaker::romfs_level3(tree(), dirs);
    // The level-3 header holds the offsets of the folder and file tables at 0x0C and 0x1C. The
    // root entry opens the folder table, and the links inside entries count from the start of
    // their own table, hence the sums below.
    const uint32_t dir_meta = get32(clean, 0x0C), file_meta = get32(clean, 0x1C);
    // The root's first file is b.bin (files sort by name within a folder); the
    // root's first folder is a.
    const uint32_t first_file = get32(clean, dir_meta + 0x0C), first_dir = get32(clean, dir_meta + 0x08);
    using B = dumpmaker::RomfsBreak;
    // In child_loop, for example, the first folder's child link becomes 0, which is the root
    // itself.
    const struct {
        B kind;
        size_t at;      // where the one changed field lies
        size_t width;
        uint64_t value; // what it then holds
    } rows[] = {
        {B::header_size, 0, 4, 0x2C},
        {B::sibling_loop, file_meta + first_file + 0x04, 4, first_file},
        {B::child_loop, dir_meta + first_dir + 0x08, 4, 0},
        {B::huge_name_length, file_meta + first_file + 0x1C, 4, 0xFFFFFFF0u},
        {B::data_past_end, file_meta + first_file + 0x08, 8, clean.size() + 0x1000},
        {B::table_past_end, 0x1C, 4, clean.size() + 0x100},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(int(row.kind));
        Bytes broken = dumpmaker::romfs_level3(tree(), dirs, row.kind);
        ASSERT_EQ(broken.size(), clean.size());
        uint64_t v = 0;
        for (size_t i = 0; i < row.width; ++i)
            v |= uint64_t(broken[row.at + i]) << (8 * i);
        EXPECT_EQ(v, row.value);
        // ASSERT stops at the first stray byte instead of reporting thousands.
        for (size_t i = 0; i < clean.size(); ++i) {
            if (i < row.at || i >= row.at + row.width) {
                ASSERT_EQ(broken[i], clean[i]) << "byte " << i;
            }
        }
    }
    // The cut must fall inside the file table, whose length is at 0x20, and what remains must be
    // an unchanged prefix of the clean image.
    Bytes cut = dumpmaker::romfs_level3(tree(), dirs, B::truncated);
    EXPECT_GT(cut.size(), file_meta);
    EXPECT_LT(cut.size(), file_meta + get32(clean, 0x20));
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), clean.begin()));
}

} // namespace
