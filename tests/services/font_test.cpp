// The system font: where it comes from, the RomFS image and LZ11 it is
// packed in, the section walk and the relocation of its pointers, and APT's
// request for it. Fonts and images are made by the test generators from the
// formats (tests/support/fontmaker, the dump maker's RomFS builder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "kernel/guest_memory.h"
#include "services/shared_font.h"
#include "support/fontmaker.h"
#include "support/harness.h"
#include "sysservices_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fontmaker::get32;
using fontmaker::put32;
using kdtest::count_of;
using kdtest::stderr_of;

// A font pointer to a section that starts at block offset 0x100 comes out as 0x1B000108: this
// base, the offset, and the section's 8-byte header.
constexpr uint32_t kBase = 0x1B000000;
// Room for the block's header and the font together, 3,350,528 bytes. A dump of one byte more is
// refused.
constexpr uint32_t kBlock = 0x332000;

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Packs the compressed font as the one file of a RomFS image. The default name has 16 characters,
// 32 bytes in the image's UTF-16; tests pass other names to make the search miss.
Bytes font_image(const Bytes &lz, const std::string &name = "cbf_std.bcfnt.lz") {
    return dumpmaker::romfs_level3({{"/" + name, lz}});
}

// Runs in a scratch folder with a program folder of its own; the working
// folder goes back afterwards.
struct FontScene {
    // Members are destroyed after the destructor's body, so the working folder has already moved
    // out of the tree when the tree itself goes.
    kdtest::TempTree tree;
    std::string old_cwd;
    FontScene() {
        char buf[4096];
        // If the current folder cannot be read, "." is kept instead and the destructor's chdir
        // changes nothing.
        old_cwd = getcwd(buf, sizeof buf) ? buf : ".";
        // An empty file is enough to make prog exist in scenes that put nothing beside the
        // program.
        tree.write_file("prog/.keep", "");
        sysdata_test_set_program_folder((tree.path() + "/prog/").c_str());
        // The loader finds user/sysdata relative to the working folder, so the process itself has
        // to move into the tree.
        EXPECT_EQ(chdir(tree.path().c_str()), 0);
    }
    ~FontScene() {
        sysdata_test_set_program_folder(nullptr);
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }
    void put(const std::string &rel, const Bytes &b) const { tree.write_file(rel, text_of(b)); }
};

// One run of the loader: its return value, what it wrote to stderr meanwhile, and the block as it
// was left.
struct Loaded {
    int result;
    std::string err;
    Bytes block;
};

Loaded load(uint32_t capacity = kBlock) {
    Loaded l;
    // Filling with 0xEE makes bytes that the loader did not write visible. The header test relies
    // on this to show that the block is zeroed.
    l.block.assign(capacity, 0xEE);
    l.err = stderr_of([&] { l.result = shared_font_load(l.block.data(), capacity, kBase); });
    return l;
}

// Every pointer of the font, read from the block, against where it must point.
void expect_relocated(const Bytes &block, const fontmaker::Font &f, uint32_t base) {
    // Offsets in the Font count from the start of the block, its 0x80-byte header included. The
    // pointers between sections aim 8 bytes in, past the magic and the size.
    EXPECT_EQ(get32(block, f.finf + 0x10), base + f.tglp + 8);
    EXPECT_EQ(get32(block, f.finf + 0x14), base + f.cwdh[0] + 8);
    EXPECT_EQ(get32(block, f.finf + 0x18), base + f.cmap[0] + 8);
    // The sheet pointer differs: it aims at the data 0x20 bytes into TGLP, with no 8 added for a
    // section header.
    EXPECT_EQ(get32(block, f.tglp + 0x1C), base + f.tglp + 0x20);
    // Each CMAP points to the next and the last one holds 0. That 0 must stay 0, so adding the
    // base to a null pointer fails here; the CWDH chain follows the same rule.
    for (size_t i = 0; i < f.cmap.size(); i++)
        EXPECT_EQ(get32(block, f.cmap[i] + 0x10), i + 1 < f.cmap.size() ? base + f.cmap[i + 1] + 8 : 0) << i;
    for (size_t i = 0; i < f.cwdh.size(); i++)
        EXPECT_EQ(get32(block, f.cwdh[i] + 0x0C), i + 1 < f.cwdh.size() ? base + f.cwdh[i + 1] + 8 : 0) << i;
}

// Each row lays out files, loads once and compares the whole of stderr, so an extra or doubled
// line fails as much as a wrong one. An own dump that is present but bad ends the load, while an
// absent one lets the replacement be tried.
TEST(FontSource, EachSourceAndEachRefusalPrintsExactlyItsLine) {
    const fontmaker::Font font = fontmaker::make_font();
    const Bytes lz = fontmaker::lz11_compress(font.bytes);
    const Bytes image = font_image(lz);
    Bytes short_dump(200, 0);
    Bytes not_cfnt = fontmaker::user_dump(font);
    // In a dump the font begins at 0x80 with its CFNU magic, so one changed letter there is enough
    // for a refusal.
    not_cfnt[0x80] = 'X';
    char replacement_user[160], replacement_shipped[160];
    std::snprintf(replacement_user, sizeof replacement_user,
                  "sysdata: the system font: the open-source replacement (%zu bytes, user/sysdata)\n",
                  font.bytes.size());
    std::snprintf(replacement_shipped, sizeof replacement_shipped,
                  "sysdata: the system font: the open-source replacement (%zu bytes, shipped with the program)\n",
                  font.bytes.size());
    const std::string no_font =
        "sysdata: no system font: neither user/sysdata/shared_font.bin nor sysdata/shared_font.app.romfs beside "
        "the program\n";
    const std::string not_dump = "sysdata: user/sysdata/shared_font.bin is not a 3DS system font dump\n";
    struct Row {
        const char *name;
        // Takes the scene as an argument because each row gets a new one, made inside the loop
        // below.
        std::function<void(const FontScene &)> files;
        int result;
        std::string line;
    };
    const Row rows[] = {
        {"own dump", [&](const FontScene &s) { s.put("user/sysdata/shared_font.bin", fontmaker::user_dump(font)); }, 0,
         "sysdata: the system font: your own (user/sysdata/shared_font.bin)\n"},
        {"own dump of 200 bytes; the replacement is not tried",
         [&](const FontScene &s) {
             s.put("user/sysdata/shared_font.bin", short_dump);
             s.put("user/sysdata/shared_font.app.romfs", image);
         },
         -1, not_dump},
        {"own dump without CFN", [&](const FontScene &s) { s.put("user/sysdata/shared_font.bin", not_cfnt); }, -1,
         not_dump},
        {"replacement in user/sysdata", [&](const FontScene &s) { s.put("user/sysdata/shared_font.app.romfs", image); },
         0, replacement_user},
        {"replacement beside the program", [&](const FontScene &s) { s.put("prog/sysdata/shared_font.app.romfs", image); },
         0, replacement_shipped},
        {"user/sysdata wins over the program's",
         [&](const FontScene &s) {
             // Three bytes are no image, so success in this row means that the program's copy was
             // not the one read.
             s.put("user/sysdata/shared_font.app.romfs", image);
             s.put("prog/sysdata/shared_font.app.romfs", Bytes{1, 2, 3});
         },
         0, replacement_user},
        // Refused by its size alone: 8 GiB of holes would take long to read.
        {"own dump far larger than the block",
         [&](const FontScene &s) {
             s.put("user/sysdata/shared_font.bin", fontmaker::user_dump(font));
             // truncate only moves the end of the file, so the 8 GiB take almost no disk. The ll
             // suffix is needed because 8 << 30 does not fit an int. A failed ASSERT leaves this
             // lambda only, and the row still runs.
             ASSERT_EQ(truncate((s.tree.path() + "/user/sysdata/shared_font.bin").c_str(), 8ll << 30), 0);
             s.put("user/sysdata/shared_font.app.romfs", image);
         },
         -1, not_dump},
        {"own dump one byte larger than the block",
         [&](const FontScene &s) {
             Bytes big = fontmaker::user_dump(font);
             // The front is still a good font and the rest is zeros, so the size decides alone:
             // 0x332001 bytes against 0x332000.
             big.resize(kBlock + 1, 0);
             s.put("user/sysdata/shared_font.bin", big);
         },
         -1, not_dump},
        {"a FIFO in place of the own dump",
         [&](const FontScene &s) {
             s.put("user/sysdata/shared_font.app.romfs", image);
             // A plain blocking open of a FIFO for reading waits for a writer, so a loader that
             // tried it would hang here. The FIFO has to count as absent, and the replacement is
             // used.
             ASSERT_EQ(mkfifo((s.tree.path() + "/user/sysdata/shared_font.bin").c_str(), 0600), 0);
         },
         0, replacement_user},
        {"neither", [](const FontScene &) {}, -1, no_font},
        {"empty replacement file", [](const FontScene &s) { s.put("user/sysdata/shared_font.app.romfs", {}); }, -1,
         no_font},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kdtest::services_fresh();
        // The scene lives for one row, so no file of a row can be found by the next.
        FontScene scene;
        row.files(scene);
        Loaded l = load();
        EXPECT_EQ(l.result, row.result);
        EXPECT_EQ(l.err, row.line);
        if (row.result == 0)
            expect_relocated(l.block, font, kBase);
    }
}

// The image holds the bare font, so the loader has to write the 0x80-byte header itself: the words
// 2, 1 and the font's size, then 116 zero bytes, with the font's magic right behind.
TEST(FontSource, ReplacementBlockHeaderAndBytes) {
    kdtest::services_fresh();
    FontScene scene;
    const fontmaker::Font font = fontmaker::make_font();
    scene.put("user/sysdata/shared_font.app.romfs", font_image(fontmaker::lz11_compress(font.bytes)));
    Loaded l = load();
    ASSERT_EQ(l.result, 0) << l.err;
    EXPECT_EQ(get32(l.block, 0), 2u);
    EXPECT_EQ(get32(l.block, 4), 1u);
    EXPECT_EQ(get32(l.block, 8), font.bytes.size());
    EXPECT_EQ(Bytes(l.block.begin() + 12, l.block.begin() + 0x80), Bytes(0x80 - 12, 0));
    EXPECT_EQ(text_of(Bytes(l.block.begin() + 0x80, l.block.begin() + 0x84)), "CFNU");
    // Bytes that are no pointer come through as the font had them.
    const size_t sheet = font.tglp + 0x20;
    // Compares 0x200 bytes of sheet data. The font's own bytes have no block header, so the same
    // data lies 0x80 earlier there.
    EXPECT_EQ(Bytes(l.block.begin() + static_cast<long>(sheet), l.block.begin() + static_cast<long>(sheet) + 0x200),
              Bytes(font.bytes.begin() + static_cast<long>(sheet - 0x80),
                    font.bytes.begin() + static_cast<long>(sheet - 0x80) + 0x200));
    EXPECT_EQ(l.block[0x80 + font.bytes.size()], 0); // the block was zeroed first
    // The last byte shows that the zeroing covers the full capacity and not just the area around
    // the font.
    EXPECT_EQ(l.block.back(), 0);
}

// These images all end in the same line, so the test shows that an image is refused but not which
// check did it. A new row should be broken in one place only, or its name may hide a check that no
// longer works.
TEST(FontImage, UnreadableImagesAreRefused) {
    const fontmaker::Font font = fontmaker::make_font();
    const Bytes plain = font.bytes;
    const Bytes lz = fontmaker::lz11_compress(plain);
    // Works on a copy, so the shared lz stays whole. It writes over existing bytes and does not
    // grow the vector; the position plus the count must stay inside.
    auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> v) {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    Bytes cut = lz;
    // The header still promises the full size, which the shortened stream can no longer produce.
    cut.resize(lz.size() - 1);
    // A stream that names fewer bytes than its tokens make.
    Bytes overrun = lz;
    // The size is little-endian in bytes 1 to 3. Only the low two are rewritten, which works as
    // long as the plain size is no multiple of 0x10000; 0x2345 bytes become 0x44, 0x23.
    overrun[1] = static_cast<uint8_t>(plain.size() - 1);
    overrun[2] = static_cast<uint8_t>((plain.size() - 1) >> 8);
    Bytes data_past_end = font_image(lz);
    struct Row {
        const char *name;
        Bytes image;
    };
    Bytes bad_offsets = font_image(lz);
    // The file's data offset so large that F + offset wraps around 2^64.
    {
        // Finds the font's file entry by hand. The word at 0x1C says where the file entries start;
        // the one at 0x0C leads to the root folder's entry, which holds its first file at +0x0C.
        // With one file in the image, that is the font.
        const uint32_t M = get32(bad_offsets, 0x1C);
        const uint32_t e = get32(bad_offsets, get32(bad_offsets, 0x0C) + 0x0C);
        // The 64-bit offset becomes 0xFFFFFFFFFFFFFFF0, so F + offset wraps to F - 0x10, a small
        // number that a check of the sum alone would let through.
        put32(bad_offsets, M + e + 0x08, 0xFFFFFFF0);
        put32(bad_offsets, M + e + 0x0C, 0xFFFFFFFF);
    }
    Bytes huge_size = font_image(lz);
    {
        const uint32_t M = get32(huge_size, 0x1C);
        const uint32_t e = get32(huge_size, get32(huge_size, 0x0C) + 0x0C);
        // With a size of 2^64 - 1, offset + size wraps to offset - 1. The size has to be held
        // against what is left of the image after the offset.
        put32(huge_size, M + e + 0x10, 0xFFFFFFFF);
        put32(huge_size, M + e + 0x14, 0xFFFFFFFF);
    }
    // The .xz name keeps the right length and differs in its text, while .lzz makes 34 bytes. The
    // sibling loop row returns only if the walk is bounded. The last stream has a 24-bit size of
    // 0, so the next four bytes give the size: 0x00400000, more than kBlock.
    const Row rows[] = {
        {"header size other than 40", dumpmaker::romfs_level3({{"/cbf_std.bcfnt.lz", lz}}, {},
                                                              dumpmaker::RomfsBreak::header_size)},
        {"shorter than its header", Bytes(30, 0)},
        {"no cbf_std.bcfnt.lz", font_image(lz, "cbf_std.bcfnt.xz")},
        {"name length other than 32", font_image(lz, "cbf_std.bcfnt.lzz")},
        {"sibling loop without the font",
         dumpmaker::romfs_level3({{"/a.bin", {1, 2, 3}}}, {}, dumpmaker::RomfsBreak::sibling_loop)},
        {"data past the image", dumpmaker::romfs_level3({{"/cbf_std.bcfnt.lz", lz}}, {},
                                                        dumpmaker::RomfsBreak::data_past_end)},
        {"data offset that wraps", bad_offsets},
        {"data size past the image", huge_size},
        {"table past the image", dumpmaker::romfs_level3({{"/cbf_std.bcfnt.lz", lz}}, {},
                                                         dumpmaker::RomfsBreak::table_past_end)},
        {"first byte other than 0x11", font_image(with(lz, 0, {0x10}))},
        {"stream ends inside a token", font_image(cut)},
        {"stream overruns its size", font_image(overrun)},
        {"first reference before the output", font_image({0x11, 0x04, 0, 0, 0x80, 0x30, 0x00})},
        {"size above the block", font_image({0x11, 0, 0, 0, 0x00, 0x00, 0x40, 0x00, 0x00, 'a'})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kdtest::services_fresh();
        FontScene scene;
        scene.put("prog/sysdata/shared_font.app.romfs", row.image);
        Loaded l = load();
        EXPECT_EQ(l.result, -1);
        // For a file beside the program the message gives the full path, joined from the folder
        // the scene set, whose trailing slash is part of it.
        EXPECT_EQ(l.err, "sysdata: " + scene.tree.path() + "/prog/sysdata/shared_font.app.romfs holds no readable "
                                                            "cbf_std.bcfnt.lz\n");
    }
}

// Flag bits are taken from the top, 1 for a reference. With flags 0x40, 'A' is a literal and 0x30
// 0x00 a reference of length 3 + 1 and distance 0 + 1, which gives AAAAA. A first nibble of 0
// means three bytes and 0x11 added to the length; a nibble of 1 means four bytes and 0x111 added.
// After one literal that makes 18 and 0x112 bytes.
TEST(FontLz11, HandVectorsOfEachForm) {
    struct Row {
        const char *name;
        Bytes stream;
        std::string plain; // empty: refused
    };
    const Row rows[] = {
        {"literals", {0x11, 3, 0, 0, 0x00, 'x', 'y', 'z'}, "xyz"},
        {"eight-byte header", {0x11, 0, 0, 0, 3, 0, 0, 0, 0x00, 'x', 'y', 'z'}, "xyz"},
        {"2-byte reference, distance 1 overlap", {0x11, 5, 0, 0, 0x40, 'A', 0x30, 0x00}, "AAAAA"},
        {"2-byte reference, distance 3", {0x11, 6, 0, 0, 0x10, 'a', 'b', 'c', 0x20, 0x02}, "abcabc"},
        {"3-byte reference", {0x11, 18, 0, 0, 0x40, 'B', 0x00, 0x00, 0x00}, std::string(18, 'B')},
        {"3-byte reference, longest", {0x11, 0x11, 0x01, 0, 0x40, 'D', 0x0F, 0xF0, 0x00}, std::string(0x111, 'D')},
        {"4-byte reference", {0x11, 0x12, 0x01, 0, 0x40, 'C', 0x10, 0x00, 0x00, 0x00}, std::string(0x112, 'C')},
        {"second flag byte", {0x11, 9, 0, 0, 0x00, '1', '2', '3', '4', '5', '6', '7', '8', 0x00, '9'}, "123456789"},
        {"reference before the start", {0x11, 4, 0, 0, 0x80, 0x30, 0x00}, ""},
        {"distance past what was written", {0x11, 6, 0, 0, 0x40, 'A', 0x30, 0x01}, ""},
        {"ends inside a token", {0x11, 5, 0, 0, 0x40, 'A', 0x30}, ""},
        {"ends before the output", {0x11, 5, 0, 0, 0x00, 'A', 'B'}, ""},
        {"length past the size", {0x11, 3, 0, 0, 0x40, 'A', 0x30, 0x00}, ""},
        {"size 0", {0x11, 0, 0, 0, 0, 0, 0, 0, 0x00, 'a'}, ""},
        {"header only", {0x11, 3, 0, 0}, ""},
        {"eight-byte header cut", {0x11, 0, 0, 0, 3, 0}, ""},
        {"not LZ11", {0x10, 3, 0, 0, 0x00, 'x', 'y', 'z'}, ""},
        {"above the capacity", {0x11, 0x00, 0x10, 0x00, 0x00, 'a'}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The buffer is twice the capacity passed below, so a decoder that ran somewhat past its
        // limit would fail a check instead of damaging memory.
        Bytes out(0x1000, 0xEE);
        uint64_t n = lz11_decompress(row.stream.data(), row.stream.size(), out.data(), 0x800);
        // 0 is the answer for a refusal, so a stream that names size 0 cannot be told from a bad
        // one.
        if (row.plain.empty()) {
            EXPECT_EQ(n, 0u);
        } else {
            ASSERT_EQ(n, row.plain.size());
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), row.plain);
            EXPECT_EQ(out[n], 0xEE); // nothing past the size
        }
    }
}

TEST(FontLz11, EncoderOutputDecodesToTheSameBytes) {
    // The standard fixes this generator's sequence, so a failure repeats with the same bytes on
    // the next run.
    std::mt19937 rng(12);
    Bytes plain;
    for (int chunk = 0; chunk < 60; chunk++) {
        size_t run = rng() % 700;
        // Three kinds of chunk in turn: noise, which gives few matches; one byte repeated up to
        // 699 times, beyond the 272 of a 3-byte reference; and bytes picked from the last 64. The
        // size check keeps that last index from going below 0.
        if (chunk % 3 == 0)
            for (size_t i = 0; i < run; i++)
                plain.push_back(static_cast<uint8_t>(rng()));
        else if (chunk % 3 == 1)
            plain.insert(plain.end(), run, static_cast<uint8_t>(rng()));
        else if (plain.size() > 64)
            for (size_t i = 0; i < run; i++)
                plain.push_back(plain[plain.size() - 1 - (rng() % 64)]);
    }
    for (bool literal_only : {false, true}) {
        Bytes lz = fontmaker::lz11_compress(plain, literal_only);
        // The output has exactly the plain size: a capacity equal to the size must be accepted.
        Bytes out(plain.size());
        ASSERT_EQ(lz11_decompress(lz.data(), lz.size(), out.data(), out.size()), plain.size());
        EXPECT_EQ(out, plain);
    }
}

TEST(FontSections, FontMadeForAnotherBaseIsRelocated) {
    // The relocation is not told this base and has to work it out from the block. From 0xFFFF0000
    // the shift to kBase is 0x1B010000 modulo 2^32, so 0xFFFF0108 becomes 0x1B000108 by wrapping.
    for (uint32_t made_for : {0x18000000u, 0x1B000000u, 0x00000000u, 0xFFFF0000u}) {
        SCOPED_TRACE(testing::Message() << std::hex << made_for);
        fontmaker::FontRecipe recipe;
        recipe.base = made_for;
        // With several sections of a kind, the next pointers hold real addresses and not just the
        // closing 0.
        recipe.cmap_count = 3;
        recipe.cwdh_count = 2;
        const fontmaker::Font font = fontmaker::make_font(recipe);
        Bytes block = fontmaker::user_dump(font);
        block.resize(0x10000, 0);
        ASSERT_EQ(shared_font_relocate(block.data(), static_cast<uint32_t>(block.size()), kBase), 0);
        expect_relocated(block, font, kBase);
    }
}

// A refusal must leave the block as it was, so the checks have to be finished before the first
// pointer is written.
TEST(FontSections, UnreadableSectionsAreRefusedAndNothingChanges) {
    const fontmaker::Font font = fontmaker::make_font();
    const Bytes good = fontmaker::user_dump(font);
    struct Row {
        const char *name;
        std::function<void(Bytes &)> change;
        // A row that gives 0 here gets its capacity worked out in the loop, from the place of the
        // last CMAP.
        uint32_t capacity = 0x10000;
    };
    fontmaker::FontRecipe no_cmap;
    no_cmap.cmap_count = 0;
    const Bytes without_cmap = fontmaker::user_dump(fontmaker::make_font(no_cmap));
    // The font starts at 0x80, so 0x86 is its byte 6, the header size. 0xFFFF there reaches to
    // 0x1007F, past the 0x10000 bytes of the block. Shifting one FINF pointer makes the pointers
    // disagree about the base the font was made for.
    const Row rows[] = {
        {"no CMAP", [&](Bytes &b) { std::copy(without_cmap.begin(), without_cmap.end(), b.begin()); }},
        {"a section of size 0", [&](Bytes &b) { put32(b, font.cwdh[0] + 4, 0); }},
        {"FINF's CWDH pointer off by 4", [&](Bytes &b) { put32(b, font.finf + 0x14, get32(b, font.finf + 0x14) + 4); }},
        {"FINF's TGLP pointer off by 0x1000", [&](Bytes &b) { put32(b, font.finf + 0x10, get32(b, font.finf + 0x10) - 0x1000); }},
        {"last section in the block's last 32 bytes", [](Bytes &) {},
         static_cast<uint32_t>(0)},
        {"header larger than the block", [&](Bytes &b) { b[0x86] = 0xFF; b[0x87] = 0xFF; }},
        {"more sections than there are", [&](Bytes &b) { put32(b, 0x90, 0xFFFFFFFF); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes block = good;
        block.resize(0x10000, 0);
        row.change(block);
        // Cuts the block 16 bytes into the last CMAP, so the next pointer at +0x10 would already
        // lie outside.
        uint32_t capacity = row.capacity ? row.capacity : font.cmap.back() + 16;
        // Taken after the row's change, so the comparison below sees only what the relocation did.
        const Bytes before(block.begin(), block.begin() + capacity);
        EXPECT_EQ(shared_font_relocate(block.data(), capacity, kBase), -1);
        EXPECT_EQ(Bytes(block.begin(), block.begin() + capacity), before);
    }
    // Through the loader, the refusal has its one line.
    kdtest::services_fresh();
    FontScene scene;
    Bytes broken = good;
    put32(broken, font.cwdh[0] + 4, 0);
    scene.put("user/sysdata/shared_font.bin", broken);
    Loaded l = load();
    EXPECT_EQ(l.result, -1);
    // The source line comes first because the file passes as a dump; its sections are read after
    // that.
    EXPECT_EQ(l.err, "sysdata: the system font: your own (user/sysdata/shared_font.bin)\n"
                     "sysdata: the system font's sections could not be read\n");
}

TEST(FontRequest, AptHandsOutTheBlockOnceLoaded) {
    kdtest::services_fresh();
    FontScene scene;
    const fontmaker::Font font = fontmaker::make_font();
    scene.put("user/sysdata/shared_font.app.romfs", font_image(fontmaker::lz11_compress(font.bytes)));
    KernelObject *apt = kdtest::open_session("APT:U");
    std::vector<uint32_t> first, second;
    std::string err = stderr_of([&] {
        first = kdtest::send(apt, {0x00440000});
        second = kdtest::send(apt, {0x00440000});
    });
    // Two requests give one line, so the second is answered without another load.
    EXPECT_EQ(count_of(err, "sysdata:"), 1) << err;
    ASSERT_EQ(first[0], 0x00440082u);
    EXPECT_EQ(first[1], 0u);
    EXPECT_EQ(first[2], kBase);
    EXPECT_EQ(first[3], 0u);
    // The whole reply matches, the handle in word 4 included: repeated requests do not make new
    // handles.
    EXPECT_EQ(second, first);
    KernelObject *o = kernel_handle_get(first[4]);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, uint32_t{kObjMemoryBlock});
    EXPECT_EQ(o->block_address, kBase);
    EXPECT_EQ(o->block_size, kBlock);
    const MemoryRegion want{kBase, kBlock, 1, 6};
    std::vector<MemoryRegion> regions = kdtest::regions();
    EXPECT_NE(std::find(regions.begin(), regions.end(), want), regions.end());
    // The font is in guest memory, relocated to the block's own address.
    Bytes block(guest_base + kBase, guest_base + kBase + 0x80 + font.bytes.size());
    // The request is also what puts the font into guest memory; nothing in this test loads it
    // beforehand.
    expect_relocated(block, font, kBase);
}

// A failed load is remembered. The request is still answered, with the result 0xFFFFFFFF and zeros
// for the address and the handle.
TEST(FontRequest, AfterAFailureAptAnswersAtOnceAndNeverLoadsAgain) {
    kdtest::services_fresh();
    FontScene scene;
    KernelObject *apt = kdtest::open_session("APT:U");
    std::vector<uint32_t> reply;
    std::string err = stderr_of([&] { reply = kdtest::send(apt, {0x00440000}, 5); });
    EXPECT_EQ(reply, (std::vector<uint32_t>{0x00440082, 0xFFFFFFFF, 0, 0, 0}));
    EXPECT_EQ(count_of(err, "sysdata: no system font"), 1);
    // A font that appears later is not looked at.
    const fontmaker::Font font = fontmaker::make_font();
    // This dump would load if it were tried, so the same failing reply shows that the first
    // outcome stands.
    scene.put("user/sysdata/shared_font.bin", fontmaker::user_dump(font));
    err = stderr_of([&] { reply = kdtest::send(apt, {0x00440000}, 5); });
    EXPECT_EQ(reply, (std::vector<uint32_t>{0x00440082, 0xFFFFFFFF, 0, 0, 0}));
    // Silence means that the missing font is reported once and not at each request.
    EXPECT_EQ(err, "");
}

} // namespace
