// Starts of the real executable on generated dumps: the forms a dump comes
// in, and each way a dump can be broken.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "support/harness.h"

using kdtest::fixture;
using kdtest::run_kordyn;
using kdtest::TempTree;

namespace {

using Bytes = std::vector<uint8_t>;

// Shared arguments for the runs in this file, so that two runs differ by their dump and not by
// their options.
std::vector<std::string> play(const std::string &dump) {
    return {"--play", "--dump", dump, "--module", fixture("libfixture_return.so"), "--input=none", "--mute"};
}

// Uses EXPECT because gtest's ASSERT macros work just in void functions. After a failed write the
// path is still returned and the caller goes on. Callers in loops reuse a name, so a write has to
// replace the dump before it.
std::string write_recipe(const TempTree &t, const std::string &name, const dumpmaker::DumpRecipe &r) {
    std::string path = t.path() + "/" + name, error;
    EXPECT_TRUE(dumpmaker::write_dump(r, path, &error)) << error;
    return path;
}

// An empty prefix matches every line, which is how a caller splits a whole text. A final newline
// adds no empty last line: "a\nb\n" gives "a" and "b", and so does "a\nb".
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // rfind with position 0 tries the start of the line alone; find would also accept the
        // prefix further in.
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        // This break is needed: npos + 1 wraps to 0, and the search would start again from the top
        // without end.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// The game line without its last field (the file's name).
std::string game_line(const std::string &err) {
    // A normal start prints two lines with this prefix; the first one carries product code,
    // program and code hash. The result is empty when there is none.
    auto lines = lines_starting(err, "game: ");
    if (lines.empty())
        return "";
    return lines[0].substr(0, lines[0].rfind(", from "));
}

// The healthy recipe that the tests below alter one thing at a time. Product code and remaster
// version show up in the expected game line.
dumpmaker::DumpRecipe base() {
    dumpmaker::DumpRecipe r;
    r.text = dumpmaker::return_program();
    // 6000 bytes make the text two pages long and leave room at byte 5000 for a change that does
    // not affect the run.
    r.text.resize(6000, 0x5A); // never run: the return is the first word
    r.product_code = "CTR-P-AKDE";
    r.remaster_version = 2;
    return r;
}

TEST(DumpStart, EveryFormPrintsTheSameGameLines) {
    TempTree t;
    struct Form {
        const char *name;
        dumpmaker::Container container;
        dumpmaker::CodeCompression code;
        bool z3ds;
    } forms[] = {
        {"plain.cxi", dumpmaker::Container::ncch, dumpmaker::CodeCompression::none, false},
        {"plain.3ds", dumpmaker::Container::ncsd, dumpmaker::CodeCompression::none, false},
        {"blz.3ds", dumpmaker::Container::ncsd, dumpmaker::CodeCompression::blz, false},
        {"ncch.z3ds", dumpmaker::Container::ncch, dumpmaker::CodeCompression::blz, true},
        {"ncsd.z3ds", dumpmaker::Container::ncsd, dumpmaker::CodeCompression::none, true},
    };
    // Taken from the first form and compared with the later ones, so the printed code of the game
    // must not depend on container, code compression or Z3DS wrapping.
    std::string first;
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        dumpmaker::DumpRecipe r = base();
        r.container = f.container;
        r.code_compression = f.code;
        if (f.z3ds) {
            // Emplacing the optional part turns the wrapper on. Frames of 4096 bytes are small
            // enough that the dump spans several of them.
            r.z3ds.emplace();
            r.z3ds->frame_size = 4096;
        }
        dumpmaker::DumpLayout lay;
        // Called for the layout alone; the bytes are dropped and write_recipe makes the file. The
        // layout gives the RomFS position expected in the output.
        dumpmaker::make_dump(r, &lay);
        std::string path = write_recipe(t, f.name, r);
        auto run = run_kordyn(play(path), {}, t.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // In this order, one after the other.
        std::vector<std::string> want_prefix = {"native: .code ", "game: CTR-P-AKDE (USA), program 0004000000d47100, "
                                                                  "remaster version 2, its code ",
                                                "game: its file is on ", "native: RomFS level 3 at "};
        auto all = lines_starting(run.err, "");
        size_t at = 0;
        // Other output may come first, so look for the ".code" line and then demand that the next
        // three follow it directly.
        while (at < all.size() && all[at].rfind(want_prefix[0], 0) != 0)
            at++;
        // Guards all[at + 3] below, and fails as well when the search ran off the end.
        ASSERT_LT(at + 3, all.size()) << run.err;
        for (size_t i = 0; i < want_prefix.size(); ++i)
            EXPECT_EQ(all[at + i].rfind(want_prefix[i], 0), 0u) << all[at + i];
        // The last field is the bare file name, without the folder of the path that was passed.
        EXPECT_EQ(all[at + 1].substr(all[at + 1].rfind(", from ")), std::string(", from ") + f.name);
        char romfs[96];
        std::snprintf(romfs, sizeof romfs, "native: RomFS level 3 at %llx, %llu bytes",
                      (unsigned long long)lay.romfs_level3_offset, (unsigned long long)lay.romfs_level3_size);
        EXPECT_EQ(all[at + 3], romfs);
        EXPECT_EQ(lines_starting(run.err, "dump: compressed (Z3DS), ").size(), f.z3ds ? 1u : 0u) << run.err;
        if (first.empty())
            first = game_line(run.err);
        EXPECT_EQ(game_line(run.err), first);
        // 12296 is 8192 for the two text pages plus 4104 for the read-only page and data of the
        // recipe's defaults. It is the decompressed size, so the BLZ forms print it too.
        EXPECT_EQ(lines_starting(run.err, "native: .code ")[0],
                  "native: .code 12296 bytes at 00100000, main thread priority 48");
    }
}

TEST(DumpStart, ItsCodeIsStableAndFollowsTheCode) {
    TempTree t;
    dumpmaker::DumpRecipe r = base();
    std::string path = write_recipe(t, "a.3ds", r);
    auto one = run_kordyn(play(path), {}, t.path());
    auto two = run_kordyn(play(path), {}, t.path());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(game_line(one.err), game_line(two.err));
    // One bit in the padding that never runs: the program behaves the same, and product code and
    // version stay equal, so a different game line can come from the code bytes alone. game_line
    // has already cut the differing file names.
    r.text[5000] ^= 0x01;
    auto changed = run_kordyn(play(write_recipe(t, "b.3ds", r)), {}, t.path());
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(game_line(changed.err), game_line(one.err));
    // A missing line would also count as different above, so rule it out.
    EXPECT_FALSE(game_line(changed.err).empty());
}

TEST(DumpStart, ProgramIdsOtherThanTheSecondGameWarnAndGoOn) {
    TempTree t;
    // One id is the first game's, the other belongs to neither constant. Both must start normally,
    // with a single warning.
    for (uint64_t id : {dumpmaker::kFirstGameId, uint64_t(0x0004000000ABCD00ull)}) {
        dumpmaker::DumpRecipe r = base();
        r.program_id = id;
        auto run = run_kordyn(play(write_recipe(t, "other.3ds", r)), {}, t.path());
        EXPECT_EQ(run.status, 0) << run.err;
        char want[128];
        std::snprintf(want, sizeof want, "native: warning: program %016llx is not Vorrak Apex: Cohort Strike (USA)",
                      (unsigned long long)id);
        EXPECT_EQ(lines_starting(run.err, want).size(), 1u) << run.err;
    }
}

// The code file of a compressed ".code" with this footer, and body bytes before it.
Bytes blz_file(Bytes body, uint32_t compressed, uint32_t footer_len, uint32_t added) {
    // The footer is two little-endian words: the compressed length in the low 24 bits with the
    // footer length in the top 8, then the number of bytes that decompression adds. Lengths 40 and
    // 8 give 0x08000028, stored as 28 00 00 08. A compressed length of 2^24 or more would spill
    // into the footer length.
    uint32_t w = compressed | footer_len << 24;
    for (uint32_t v : {w, added})
        for (int i = 0; i < 4; ++i)
            body.push_back(uint8_t(v >> (8 * i)));
    return body;
}

TEST(DumpStart, BrokenDumpsEndTheStartWithOneLine) {
    TempTree t;
    using R = dumpmaker::DumpRecipe;
    struct Row {
        const char *name;
        R recipe;
        std::string line; // "%s" stands for the dump's path
    };
    const std::string damaged = "native: %s is damaged or truncated";
    // Builds each row from a fresh base(), so damage does not carry over from row to row.
    auto with = [](auto change) {
        R r = base();
        change(r);
        return r;
    };
    // Offsets in the undamaged dump, for rows that cut or corrupt at a certain part. They hold as
    // long as such a row keeps the base container and uncompressed code.
    dumpmaker::DumpLayout lay;
    dumpmaker::make_dump(base(), &lay);
    // The fixed cuts follow the NCSD layout: 0x1FF is one byte short of the 0x200 header, 0x4100
    // lies inside the NCCH header at 0x4000, and 0x4400 is halfway through the 0x400-byte ExHeader
    // at 0x4200. The segment rows aim at 32-bit sums: 0xFFFFF000 plus one page of 0x1000 is 2^32,
    // which would wrap to 0.
    std::vector<Row> rows = {
        {"empty file", with([](R &r) { r.damage.truncate_at = 0; }), damaged},
        {"cut in the NCSD header", with([](R &r) { r.damage.truncate_at = 0x1FF; }), damaged},
        {"cut in the NCCH header", with([](R &r) { r.damage.truncate_at = 0x4100; }), damaged},
        {"cut in the ExHeader", with([](R &r) { r.damage.truncate_at = 0x4400; }), damaged},
        {"cut in the ExeFS header", with([&](R &r) { r.damage.truncate_at = lay.exefs_offset + 0x100; }), damaged},
        {"cut in the code", with([&](R &r) { r.damage.truncate_at = lay.code_offset + 100; }), damaged},
        {"NCSD partition past the end", with([](R &r) { r.damage.ncsd_partition_units = 0x00FFFFFF; }), damaged},
        {"NCSD magic", with([](R &r) { r.damage.bad_ncsd_magic = true; }), "native: %s is not a 3DS game dump"},
        {"NCCH magic", with([](R &r) { r.damage.bad_ncch_magic = true; }), "native: %s is not a 3DS game dump"},
        {"bare NCCH magic",
         with([](R &r) {
             r.container = dumpmaker::Container::ncch;
             r.damage.bad_ncch_magic = true;
         }),
         "native: %s is not a 3DS game dump"},
        {"encrypted", with([](R &r) { r.damage.encrypted = true; }), "native: the dump is encrypted; decrypt it first"},
        {"no .code", with([](R &r) { r.damage.no_code = true; }), "native: no .code in the ExeFS"},
        {".code above 32 MiB", with([](R &r) { r.damage.code_size_field = 0x2000001; }), damaged},
        {"compressed .code of 7 bytes",
         with([](R &r) {
             // One byte less than the 8-byte footer that a compressed file ends with.
             r.damage.code_file = Bytes(7, 1);
             r.damage.code_compressed_flag = true;
         }),
         damaged},
        {"decompressed above 32 MiB",
         with([](R &r) {
             // The file has 108 bytes and claims to grow by 0x2000000, so the result would be 108
             // bytes above 32 MiB.
             r.damage.code_file = blz_file(Bytes(100, 0), 40, 8, 0x2000000);
             r.damage.code_compressed_flag = true;
         }),
         damaged},
        {"compressed region longer than the file",
         with([](R &r) {
             // Claims 200 compressed bytes in a file of 108.
             r.damage.code_file = blz_file(Bytes(100, 0), 200, 8, 100);
             r.damage.code_compressed_flag = true;
         }),
         damaged},
        {"back-reference past the image",
         with([](R &r) {
             // BLZ is read backwards from the footer: 0x80 announces a back-reference, and FF 0F
             // is the little-endian 0x0FFF, a distance of at least 4095. The whole image is 11 +
             // 20 = 31 bytes.
             r.damage.code_file = blz_file({0xFF, 0x0F, 0x80}, 11, 8, 20);
             r.damage.code_compressed_flag = true;
         }),
         damaged},
        {"text and code past 4 GiB",
         with([](R &r) { r.damage.exheader_u32 = {{0x10, 0xFFFFF000u}, {0x14, 1}}; }), damaged},
        {"read-only segment past 4 GiB",
         with([](R &r) { r.damage.exheader_u32 = {{0x20, 0xFFFFF000u}, {0x24, 2}}; }), damaged},
        {"data and BSS past 4 GiB", with([](R &r) { r.damage.exheader_u32 = {{0x30, 0xFFFFF000u}, {0x3C, 0x10}}; }),
         damaged},
        {"stack above 0x10000000", with([](R &r) { r.damage.exheader_u32 = {{0x1C, 0x10000001u}}; }), damaged},
        {"no RomFS", with([](R &r) { r.damage.no_romfs = true; }), "native: no RomFS in the dump"},
        {"IVFC magic", with([](R &r) { r.damage.bad_ivfc_magic = true; }), "native: no RomFS in the dump"},
        {"cut before the IVFC header", with([&](R &r) { r.damage.truncate_at = lay.romfs_offset + 0x20; }),
         "native: no RomFS in the dump"},
        {"damaged Z3DS",
         with([](R &r) {
             r.z3ds.emplace();
             r.z3ds->damage.version = 2;
         }),
         "dump: %s is a compressed game file (Z3DS) that cannot be read: damaged?"},
        {"cut Z3DS",
         with([](R &r) {
             r.z3ds.emplace();
             r.z3ds->damage.truncate_at = 100;
         }),
         "dump: %s is a compressed game file (Z3DS) that cannot be read: damaged?"},
        {"Z3DS whose code frame is damaged",
         with([&](R &r) {
             // The wrapper's own header stays valid, so the file opens and the failure appears
             // when the code is read. That is why this row expects the "native:" line and not the
             // "dump:" one.
             r.z3ds.emplace();
             r.z3ds->frame_size = 0x1000;
             // Dividing by the frame size gives the frame with the first code byte; the divisor
             // must stay equal to frame_size above.
             r.z3ds->damage.corrupt_frame = int(lay.code_offset / 0x1000);
         }),
         damaged},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The Z3DS rows get the .3ds name as well, so the file's extension cannot tell the program
        // what it is.
        std::string path = write_recipe(t, "broken.3ds", row.recipe);
        auto run = run_kordyn(play(path), {}, t.path());
        EXPECT_EQ(run.status, 1) << run.err;
        std::string line = row.line;
        // Rows without a placeholder, such as the encrypted one, are compared as they stand.
        size_t at = line.find("%s");
        if (at != std::string::npos)
            line.replace(at, 2, path);
        // Exactly one failure line, and nothing of the game after it.
        EXPECT_EQ(lines_starting(run.err, line).size(), 1u) << run.err;
        // Rows that end in the missing-RomFS line are exempt from this check.
        EXPECT_TRUE(lines_starting(run.err, "native: RomFS level 3").empty() ||
                    line == "native: no RomFS in the dump")
            << run.err;
        EXPECT_TRUE(lines_starting(run.err, "native: boot").empty()) << run.err;
    }
}

TEST(DumpStart, GeneratedFixturesStart) {
    // These dumps come from the build and not from a recipe here. Two "game: " lines are expected:
    // the title line and the one about its file.
    for (const char *name : {"return-blz.cxi", "return.z3ds"}) {
        SCOPED_TRACE(name);
        TempTree t;
        auto run = run_kordyn(play(fixture(name)), {}, t.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines_starting(run.err, "game: ").size(), 2u) << run.err;
    }
}

} // namespace
