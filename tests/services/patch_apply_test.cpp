// IPS and BPS: the appliers against patches from the fixture writer and a
// few written out byte by byte, and the writer's CRC-32 against Python's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "main/settings_support.h"
#include "services/patch_apply.h"
#include "support/harness.h"

using dumpmaker::BpsAction;
using dumpmaker::BpsKind;
using dumpmaker::BpsRecipe;
using dumpmaker::IpsRecipe;
using dumpmaker::IpsRecord;

namespace {

using Bytes = std::vector<uint8_t>;

// A string literal stops at its first zero byte when it becomes a std::string, so the patches
// below that hold zeros are spelled as Bytes lists and joined with cat().
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The left operand comes in by value: it is extended and returned, and the caller's own vector
// stays as it was.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The zero length and fill mark a plain data record; its size is that of the text.
IpsRecord data_at(uint32_t offset, const std::string &data) { return {offset, bytes(data), 0, 0}; }
// Empty data with a length makes a run: run_at(2, 3, '*') turns "abcdefgh" into "ab***fgh".
IpsRecord run_at(uint32_t offset, uint16_t length, uint8_t fill) { return {offset, {}, length, fill}; }

// With eof false the patch ends right after its last record, which lets a case append its own
// tail. A truncation size can follow the EOF mark.
Bytes ips(std::vector<IpsRecord> records, bool eof = true, std::optional<uint32_t> truncate = std::nullopt) {
    return dumpmaker::ips_patch(IpsRecipe{std::move(records), eof, truncate});
}

// The recipe takes its sizes and CRCs from these two texts, so the patch fits an area only if the
// area starts with the same source bytes.
Bytes bps_from(const Bytes &source, const Bytes &target) {
    return dumpmaker::bps_patch(dumpmaker::bps_recipe(source, target));
}

// A recipe with both CRCs of the given texts and the given actions.
Bytes bps_with(const Bytes &source, const Bytes &target, std::vector<BpsAction> actions,
               const std::string &metadata = "") {
    // Nothing here compares the actions with the target. A case can thus pass the size and source
    // checks and then fail inside an action, or finish with bytes that miss the target's CRC.
    BpsRecipe r;
    r.source_size = source.size();
    r.target_size = target.size();
    r.source_crc = dumpmaker::crc32_of(source);
    r.target_crc = dumpmaker::crc32_of(target);
    r.metadata = metadata;
    r.actions = std::move(actions);
    return dumpmaker::bps_patch(r);
}

// A source read takes its bytes from the current output position, so it needs no offset.
BpsAction read_source(uint64_t n) { return {BpsKind::source_read, n, {}, 0}; }
BpsAction read_target(const std::string &data) { return {BpsKind::target_read, data.size(), bytes(data), 0}; }
// The offset moves a cursor that stays where the last copy of that kind ended. Over "abcdefgh",
// copy_source(2, 4) gives "ef" and leaves the cursor at 6; copy_source(2, -6) then goes back to 0
// and gives "ab".
BpsAction copy_source(uint64_t n, int64_t rel) { return {BpsKind::source_copy, n, {}, rel}; }
// Target copies have a cursor of their own, which starts at 0 in the output. After "efab",
// copy_target(2, 2) reads "ab" from position 2.
BpsAction copy_target(uint64_t n, int64_t rel) { return {BpsKind::target_copy, n, {}, rel}; }

// One row of the table: an area, a patch, and what the applier must return, leave behind and
// print.
struct PatchCase {
    const char *name;
    bool bps;
    Bytes area;
    Bytes patch;
    bool ok;
    // Checked for refused patches too, since a refusal midway leaves the area changed.
    Bytes after;
    // The whole of stderr, compared exactly; an empty string means that nothing may be printed.
    const char *line;
};

// The refusals differ in what they leave. An IPS patch keeps the records before the bad one. A BPS
// patch refused for its sizes or source CRC leaves the area alone, while one that fails in an
// action leaves the output so far with zeros after it: "abcd" and four zeros when the second
// action does not fit.
TEST(PatchApply, AreasAndPatchesGiveResultsBytesAndLines) {
    // Eight bytes, so offset 7 is the last one that can be written. A two-byte record fits at 6
    // and is refused at 7, and a run of length 0 is still taken at 8.
    const Bytes abcd = bytes("abcdefgh");
    // In the BPS bytes written out, a set high bit ends a number: 0x83 is 3. An action's low two
    // bits give its kind and the rest its length less one. 0x84 is 4, a source read of 2 bytes;
    // 0x87 is 7, a target copy of 2. So "abc" gives "ab", then "ab" again. In the next patch 0x8B
    // is 11, a target copy of 3 bytes starting one behind the output, which repeats the single
    // "a".
    const PatchCase cases[] = {
        // ---- IPS ----
        {"the 8-byte patch changes nothing", false, abcd, bytes("PATCHEOF"), true, abcd, ""},
        {"PATCH and any three bytes", false, abcd, bytes("PATCHxyz"), true, abcd, ""},
        {"shorter than 8 bytes", false, abcd, bytes("PATCHEO"), false, abcd, "kd: not an IPS patch\n"},
        {"no PATCH", false, abcd, bytes("PATCXEOF!!"), false, abcd, "kd: not an IPS patch\n"},
        {"written out: two bytes at 1", false, bytes("abcd"),
         Bytes{'P', 'A', 'T', 'C', 'H', 0, 0, 1, 0, 2, 'X', 'Y', 'E', 'O', 'F'}, true, bytes("aXYd"), ""},
        {"a record ending on the area's last byte", false, abcd, ips({data_at(6, "YZ")}), true, bytes("abcdefYZ"),
         ""},
        {"one byte further", false, abcd, ips({data_at(7, "YZ")}), false, abcd, ""},
        {"a record one byte past the area", false, abcd, ips({data_at(8, "Y")}), false, abcd, ""},
        {"a run", false, abcd, ips({run_at(2, 3, '*')}), true, bytes("ab***fgh"), ""},
        {"a run of length 0 changes nothing", false, abcd, ips({run_at(8, 0, '*')}), true, abcd, ""},
        {"a run past the area", false, abcd, ips({run_at(6, 3, '*')}), false, abcd, ""},
        {"later records overwrite earlier ones", false, abcd, ips({data_at(0, "XXXX"), data_at(1, "y")}), true,
         bytes("XyXXefgh"), ""},
        {"a refused record leaves the earlier ones", false, abcd, ips({data_at(0, "Q"), data_at(9, "R")}), false,
         bytes("Qbcdefgh"), ""},
        {"no EOF, three bytes left after the last record", false, abcd,
         cat(ips({data_at(0, "Z")}, false), bytes("abc")), true, bytes("Zbcdefgh"), ""},
        {"no EOF, nothing left", false, abcd, ips({data_at(0, "Z")}, false), true, bytes("Zbcdefgh"), ""},
        {"EOF and a truncation size: the area keeps its size", false, abcd, ips({data_at(0, "Z")}, true, 2), true,
         bytes("Zbcdefgh"), ""},
        {"a record header cut by the end", false, abcd, cat(bytes("PATCH"), Bytes{0, 0, 1, 0}), false, abcd, ""},
        {"record data cut by the end", false, abcd, cat(bytes("PATCH"), Bytes{0, 0, 1, 0, 4, 'x', 'y', 'z'}), false,
         abcd, ""},
        {"a run, then three bytes left", false, abcd,
         cat(bytes("PATCH"), Bytes{0, 0, 1, 0, 0, 0, 2, '*', 'x', 'y', 'z'}), true, bytes("a**defgh"), ""},
        {"a run header missing its fill byte", false, abcd, cat(bytes("PATCH"), Bytes{0, 0, 1, 0, 0, 0, 2}), false,
         abcd, ""},

        // ---- BPS ----
        {"shorter than 4 bytes", true, abcd, bytes("BPS"), false, abcd, "kd: not a BPS patch\n"},
        {"no BPS1", true, abcd, bytes("BPS2\x80\x80\x80.........."), false, abcd, "kd: not a BPS patch\n"},
        {"written out: a target copy of what was just written", true, bytes("abc"),
         Bytes{'B', 'P', 'S', '1', 0x83, 0x84, 0x80, 0x84, 0x87, 0x80, 0xC2, 0x41, 0x24, 0x35, 0xA6, 0x0A, 0xD7,
               0x36, 0, 0, 0, 0},
         true, bytes("abab"), ""},
        {"written out: a target copy one byte behind repeats it", true, bytes("abcd"),
         Bytes{'B', 'P', 'S', '1', 0x84, 0x84, 0x80, 0x80, 0x8B, 0x80, 0x11, 0xCD, 0x82, 0xED, 0x45, 0xE5, 0x98,
               0xAD, 0, 0, 0, 0},
         true, bytes("aaaa"), ""},
        {"source and target reads", true, abcd, bps_from(abcd, bytes("abXdeYgh")), true, bytes("abXdeYgh"), ""},
        {"a smaller target: the area keeps its size, zeros after", true, abcd, bps_from(abcd, bytes("abQ")), true,
         cat(bytes("abQ"), Bytes(5, 0)), ""},
        {"a larger target grows the area", true, abcd, bps_from(abcd, bytes("abcdefghij")), true,
         bytes("abcdefghij"), ""},
        {"the source is the area's first source-size bytes", true, abcd, bps_from(bytes("abcd"), bytes("abcZ")),
         true, cat(bytes("abcZ"), Bytes(4, 0)), ""},
        {"copies both ways", true, abcd,
         bps_with(abcd, bytes("efabab"), {copy_source(2, 4), copy_source(2, -6), copy_target(2, 2)}), true,
         cat(bytes("efabab"), Bytes(2, 0)), ""},
        {"metadata is not taken", true, abcd, bps_with(abcd, abcd, {read_source(8)}, "{}"), false, abcd,
         "kd: BPS patch: sizes do not fit\n"},
        {"an area smaller than the source", true, bytes("abc"), bps_from(abcd, bytes("ab")), false, bytes("abc"),
         "kd: BPS patch: sizes do not fit\n"},
        {"a patch shorter than 12 bytes", true, abcd, bytes("BPS1\x80\x80\x80"), false, abcd,
         "kd: BPS patch: sizes do not fit\n"},
        {"a target size near 2^32 is refused before the area grows", true, abcd,
         [] {
             // No CRC and no action is set. The expected line is the one about sizes, so the sizes
             // must be judged before the source CRC.
             BpsRecipe r;
             r.source_size = 8;
             r.target_size = 0xFFFFFFF0u;
             return dumpmaker::bps_patch(r);
         }(),
         false, abcd, "kd: BPS patch: sizes do not fit\n"},
        {"made for other bytes: no byte written", true, abcd, bps_from(bytes("abcdefgX"), bytes("12345678")), false,
         abcd, "kd: BPS patch: made for another file\n"},
        {"a result that does not match", true, abcd, bps_with(abcd, bytes("abcdefgh"), {read_target("abcdefgX")}),
         false, bytes("abcdefgX"), "kd: BPS patch: the result does not match\n"},
        {"a target read past the area", true, abcd, bps_with(abcd, abcd, {read_source(4), read_target("123456")}),
         false, cat(bytes("abcd"), Bytes(4, 0)), ""},
        {"a source read past the area", true, abcd, bps_with(abcd, abcd, {read_source(9)}), false, Bytes(8, 0), ""},
        {"a source copy that would start before 0", true, abcd, bps_with(abcd, abcd, {copy_source(1, -1)}), false,
         Bytes(8, 0), ""},
        {"a source copy running past the area", true, abcd, bps_with(abcd, abcd, {copy_source(4, 5)}), false,
         Bytes(8, 0), ""},
        {"a target copy that would start before 0", true, abcd,
         bps_with(abcd, abcd, {read_source(2), copy_target(1, -3)}), false, cat(bytes("ab"), Bytes(6, 0)), ""},
        {"a target copy running past the area", true, abcd, bps_with(abcd, abcd, {copy_target(2, 7)}), false,
         Bytes(8, 0), ""},
        {"a target read whose bytes the patch does not hold", true, bytes("abcdefghijklmnop"),
         [] {
             // "BPS1", sizes 16 16 0, a target read of 16 with 1 byte, the 12 footer bytes.
             Bytes p = cat(bytes("BPS1"), Bytes{0x90, 0x90, 0x80, 0xBD, 'Q'});
             // Only the source CRC is filled in, low byte first. It has to be right for the
             // applier to reach the action; the target CRC can stay zero because the read fails
             // before the result is compared.
             Bytes footer(12, 0);
             // The CRC of the same 16 letters as the area, whose size also equals the source size
             // in the patch.
             uint32_t crc = dumpmaker::crc32_of(bytes("abcdefghijklmnop"));
             for (int i = 0; i < 4; i++)
                 footer[size_t(i)] = uint8_t(crc >> (8 * i));
             return cat(p, footer);
         }(),
         false, Bytes(16, 0), ""},
        {"output past a smaller target is refused", true, abcd, bps_with(abcd, bytes("abQ"), {read_target("abQZZ")}),
         false, Bytes(8, 0), ""},
        {"a source read past a smaller target", true, abcd,
         bps_with(abcd, bytes("abc"), {read_source(3), read_source(2)}), false, cat(bytes("abc"), Bytes(5, 0)), ""},
        {"a number running to the patch's end", true, abcd, cat(bytes("BPS1"), Bytes(12, 0x01)), false, abcd,
         "kd: BPS patch: sizes do not fit\n"},
    };
    // The checks are EXPECTs, so one bad row does not hide those after it.
    for (const PatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The appliers change the area in place, so each works on a copy.
        Bytes area = c.area;
        // The capture must be ended by GetCapturedStderr() before the next row starts another.
        testing::internal::CaptureStderr();
        bool ok = c.bps ? patch_apply_bps(c.patch, area) : patch_apply_ips(c.patch, area);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(area, c.after);
    }
}

// Random areas and targets through the writer's patches: every one applies
// and gives its target.
TEST(PatchApply, WriterPatchesOfRandomSizesApply) {
    // The fixed seed gives the same rounds in every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(35);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        // Sizes run from 0 to 299 and are drawn apart, so the target may be shorter or longer than
        // the source, and either may be empty.
        Bytes source(rng() % 300), target(rng() % 300);
        for (uint8_t &b : source)
            b = uint8_t(rng() % 4);
        // Within the source's length about two bytes in three are taken from it and the others are
        // random; past its end all are random. This mixes stretches that match with stretches that
        // do not.
        for (size_t i = 0; i < target.size(); i++)
            target[i] = i < source.size() && rng() % 3 ? source[i] : uint8_t(rng() % 4);
        Bytes area = source;
        ASSERT_TRUE(patch_apply_bps(bps_from(source, target), area));
        Bytes expected = target;
        // A shorter target leaves the area at its old size, with zeros behind the target.
        if (target.size() < source.size())
            expected.resize(source.size(), 0);
        EXPECT_EQ(area, expected);

        // An empty source has no offset to draw, and the remainder below would divide by zero. The
        // BPS half has already run for it.
        if (source.empty())
            continue;
        IpsRecipe r;
        Bytes ips_expected = source;
        for (int k = 0; k < 5; k++) {
            uint32_t off = rng() % source.size();
            // Keeps the record inside the area: with 10 bytes and offset 7 the length is 1 to 3.
            uint32_t len = 1 + rng() % uint32_t(source.size() - off);
            IpsRecord rec{off, Bytes(len, uint8_t(rng())), 0, 0};
            // Records may overlap, so the expected bytes are overwritten in the order in which the
            // records are added.
            std::copy(rec.data.begin(), rec.data.end(), ips_expected.begin() + off);
            r.records.push_back(rec);
        }
        // The BPS patch has changed the area, and the IPS records were made over the source.
        area = source;
        ASSERT_TRUE(patch_apply_ips(dumpmaker::ips_patch(r), area));
        EXPECT_EQ(area, ips_expected);
    }
}

TEST(PatchApply, WriterCrcAgreesWithPython) {
    kdtest::TempTree t;
    std::mt19937 rng(36);
    // The empty input and two short texts come before the random samples.
    std::vector<Bytes> samples = {{}, bytes("abc"), bytes("123456789")};
    std::string args;
    for (int i = 0; i < 6; i++) {
        Bytes b(rng() % 5000);
        for (uint8_t &x : b)
            x = uint8_t(rng());
        samples.push_back(b);
    }
    for (size_t i = 0; i < samples.size(); i++) {
        std::string path = t.path() + "/s" + std::to_string(i);
        settings_test::write_all(path, std::string(samples[i].begin(), samples[i].end()));
        // Paths are added in sample order, so line i of Python's output belongs to sample i.
        args += " " + path;
    }
    std::string out = settings_test::run_python(
        t.path(), "import sys, zlib\nfor p in sys.argv[1:]:\n    print('%08x' % zlib.crc32(open(p, 'rb').read()))\n",
        args);
    // No output at all is taken to mean that Python did not run, and the test is skipped.
    if (out.empty())
        GTEST_SKIP() << "python3 is missing";
    std::vector<std::string> lines = kdtest::lines_of(out);
    // The loop below indexes the lines by sample, so too few of them must stop the test here.
    ASSERT_GE(lines.size(), samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
        // Eight digits and the closing zero; both sides pad to eight digits.
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", dumpmaker::crc32_of(samples[i]));
        EXPECT_EQ(lines[i], hex) << i;
    }
}

// Cases from tests/support/patch_writer.py, written from the published
// formats: each applies and gives the writer's area, or is refused.
TEST(PatchApply, PythonWriterCasesApply) {
    if (access("/usr/bin/python3", X_OK) != 0) {
        // With CI set in the environment a missing Python fails the test instead of skipping it.
        if (std::getenv("CI"))
            FAIL() << "/usr/bin/python3 is missing";
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    }
    kdtest::TempTree t;
    // The second argument is the number of cases, which the row count at the end must equal. The
    // files go to the temporary folder.
    auto run = kdtest::run_process("/usr/bin/python3",
                                   {std::string(KORDYN_SOURCE_DIR) + "/tests/support/patch_writer.py", "58", "240", t.path()},
                                   {}, t.path());
    ASSERT_EQ(run.status, 0) << run.err;
    size_t rows = 0, refused = 0;
    for (const std::string &line : kdtest::lines_of(run.out)) {
        // The widths 7 and 15 in the scan leave room for the closing zero.
        char kind[8] = {}, result[16] = {};
        int i = -1;
        // Lines of another shape are passed over; a case lost this way shows up in the row count.
        if (std::sscanf(line.c_str(), "%d %7s %15s", &i, kind, result) != 3)
            continue;
        SCOPED_TRACE(line);
        const std::string base = t.path() + "/" + std::to_string(i);
        const std::string src = kdtest::read_whole_file(base + ".src");
        const std::string patch = kdtest::read_whole_file(base + ".patch");
        Bytes area(src.begin(), src.end());
        // Each kind other than "bps" goes to the IPS applier.
        const bool ok = std::string(kind) == "bps" ? patch_apply_bps(bytes(patch), area)
                                                   : patch_apply_ips(bytes(patch), area);
        if (std::string(result) == "ok") {
            EXPECT_TRUE(ok);
            EXPECT_EQ(area, bytes(kdtest::read_whole_file(base + ".want")));
        } else {
            // For a refused case only the return value is checked, not what is left in the area.
            EXPECT_FALSE(ok);
            refused++;
        }
        rows++;
    }
    EXPECT_EQ(rows, 240u);
    // At least one refusal must have occurred, or the branch for them would have tested nothing.
    EXPECT_GT(refused, 0u);
}

} // namespace
