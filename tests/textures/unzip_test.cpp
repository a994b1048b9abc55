// The pack-archive reader over archives made by Python's zipfile and the zip
// tool, some edited by hand afterwards: what it writes must equal what
// unzip -p extracts, and every refusal names the entry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/missing_device.h"
#include "support/shell_run.h"
#include "textures/unzip.h"

namespace fs = std::filesystem;

namespace {

// Must equal P in the prelude without its slash, since the scripts build entry names from P and
// the tests pass this to UnzipArchive.
const char *const kPack = "AI Upscale 4x";

// Helpers every case script starts with. P is the pack's top folder; the
// patch helpers edit what zipfile wrote, for the forms it refuses to write.
const char *const kPrelude = R"PY(
import sys, struct, zipfile, zlib, random
out = sys.argv[1]
P = 'AI Upscale 4x/'
D, S, B = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED, zipfile.ZIP_BZIP2
def blob(n, seed=1):
    r = random.Random(seed)
    return bytes(r.randrange(256) if i % 7 else 65 + i % 5 for i in range(n))
def make(entries, comment=b''):
    with zipfile.ZipFile(out, 'w') as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name) if name.endswith('/') else name, data, compress_type=method)
        z.comment = comment
def raw():
    return bytearray(open(out, 'rb').read())
def save(b):
    open(out, 'wb').write(bytes(b))
def end_at(b):
    return b.rfind(b'PK\x05\x06')
def central(b, index):
    at = struct.unpack_from('<I', b, end_at(b) + 16)[0]
    for _ in range(index):
        n, e, c = struct.unpack_from('<HHH', b, at + 28)
        at += 46 + n + e + c
    return at
def patch_central(index, offset, fmt, value):
    b = raw(); struct.pack_into(fmt, b, central(b, index) + offset, value); save(b)
def patch_end(offset, fmt, value):
    b = raw(); struct.pack_into(fmt, b, end_at(b) + offset, value); save(b)
def rename(old, new):
    assert len(old) == len(new)
    b = raw(); save(b.replace(old, new))
)PY";

// One archive and what unpacking it must give. The script builds the file, the message is compared
// exactly, and the tree is the full listing, so a stray file fails the case as surely as a missing
// one.
struct ArchiveCase {
    // Becomes part of the GoogleTest name, so it must be unique and use only letters, digits and
    // underscores.
    const char *name;
    const char *script;  // after the prelude
    const char *message; // expected result, "" for success
    // Paths are relative to the unpack folder, without the pack's name. Parent folders need their
    // own entries, as in sub/ before sub/b.txt.
    std::vector<std::string> tree; // files and (with a slash) folders left
    bool unzip_agrees;   // unzip -t passes and unzip -p gives our bytes (unzip
                         // itself warns about empty archives and absolute names)
};

// The patch offsets follow the zip format. In the end record 10 is the total entry count, 12 the
// directory's size and 16 its offset. In a directory entry 16 is the CRC, 20 the packed size, 24
// the unpacked size and 42 the local header's offset. The trees of failing cases show how far
// unpacking got: bad_crc leaves both files because the mismatch shows only once the data is out,
// while stored_sizes_unequal leaves none.
const ArchiveCase kCases[] = {
    {"files_at_root", "make([('a.txt', b'x', D), ('sub/b.txt', blob(300), D)])", "", {}, true},
    {"stored_deflated_and_folders",
     "make([(P, b'', S), (P + 'a.png', blob(70000), D), (P + 'sub/b.txt', blob(900, 2), S),"
     " (P + 'empty/', b'', S), (P + 'deep/er/c.bin', bytes(300000), D), (P + 'zero.txt', b'', D)])",
     "",
     {"a.png", "sub/", "sub/b.txt", "empty/", "deep/", "deep/er/", "deep/er/c.bin", "zero.txt"},
     true},
    {"backslashes_become_slashes", "make([(P[:-1] + '\\\\sub\\\\c.txt', blob(50), D)])", "", {"sub/", "sub/c.txt"},
     true},
    {"two_dots_and_colons_skipped",
     "make([(P + '../evil.txt', b'e', D), (P + 'a..b.txt', b'e', D), (P + 'c:d.txt', b'e', D),"
     " (P + 'ok.txt', blob(10), D)])",
     "",
     {"ok.txt"},
     false},
    {"leading_slash_and_empty_rest_skipped",
     "make([(P + '/abs.txt', b'e', D), (P, b'', S), (P + 'ok.txt', b'fine', S)])", "", {"ok.txt"}, false},
    {"control_bytes_and_dot_components_skipped",
     "make([(P + 'bell\\x07.txt', b'e', D), (P + './dot.txt', b'e', D), (P + 'a//b.txt', b'e', D),"
     " (P + 'nulXname.txt', b'e', D), (P + 'sub/./x.txt', b'e', D), (P + 'ok.txt', b'fine', D)]);"
     " rename(b'nulXname', b'nul\\x00name')",
     "",
     {"ok.txt"},
     false},
    {"comment_of_65535_bytes", "make([(P + 'a.txt', blob(4000), D)], comment=b'c' * 65535)", "", {"a.txt"}, true},
    {"zero_entries", "make([])", "", {}, false},
    {"directory_offset_all_ones", "make([(P + 'a.txt', b'x', D)]); patch_end(16, '<I', 0xFFFFFFFF)",
     "The zip's directory is not readable.", {}, false},
    {"directory_past_the_file", "make([(P + 'a.txt', b'x', D)]); patch_end(12, '<I', 100000)",
     "The zip's directory is not readable.", {}, false},
    {"shorter_than_an_end_record", "open(out, 'wb').write(b'PK\\x05\\x06' + bytes(17))",
     "The downloaded file is not a zip.", {}, false},
    {"no_end_record", "open(out, 'wb').write(blob(5000))", "The downloaded file is not a zip.", {}, false},
    {"more_entries_than_records", "make([(P + 'a.txt', b'x', D)]); patch_end(10, '<H', 2)",
     "The zip's directory is damaged.", {"a.txt"}, false},
    {"bad_signature_in_directory", "make([(P + 'a.txt', b'x', D)]); patch_central(0, 0, '<I', 0x12345678)",
     "The zip's directory is damaged.", {}, false},
    {"bad_crc", "make([(P + 'ok.txt', b'1', D), (P + 'a.txt', blob(500), D)]); patch_central(1, 16, '<I', 1)",
     "The zip is damaged (a.txt).", {"ok.txt", "a.txt"}, false},
    {"stream_shorter_than_declared", "make([(P + 'a.txt', blob(500), D)]); patch_central(0, 24, '<I', 501)",
     "The zip is damaged (a.txt).", {"a.txt"}, false},
    {"compressed_bytes_cut_short", "make([(P + 'a.txt', blob(5000), D)]); patch_central(0, 20, '<I', 40)",
     "The zip is damaged (a.txt).", {"a.txt"}, false},
    {"method_12", "make([(P + 'ok.txt', b'1', D), (P + 'sub/a.txt', blob(500), B)])",
     "The zip packs sub/a.txt in a way this can't unpack.", {"ok.txt", "sub/"}, false},
    {"stored_sizes_unequal", "make([(P + 'a.txt', blob(500), S)]); patch_central(0, 24, '<I', 499)",
     "The zip is damaged (a.txt).", {}, false},
    {"packed_size_all_ones", "make([(P + 'a.txt', blob(500), D)]); patch_central(0, 20, '<I', 0xFFFFFFFF)",
     "The zip is damaged (a.txt).", {}, false},
    {"local_header_missing", "make([(P + 'a.txt', blob(500), D)]); patch_central(0, 42, '<I', 7)",
     "The zip is damaged (a.txt).", {}, false},
};

// GoogleTest finds this by overload and prints the case's name instead of the struct's raw bytes.
void PrintTo(const ArchiveCase &c, std::ostream *os) { *os << c.name; }

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// unzip's name patterns treat these as wildcards.
std::string unzip_pattern(const std::string &name) {
    std::string p;
    for (char c : name) {
        // The backslash is the escape character too, so the stored name sub\c.txt has to be passed
        // as sub\\c.txt.
        if (c == '\\' || c == '[' || c == ']' || c == '*' || c == '?')
            p += '\\';
        p += c;
    }
    return p;
}

// Folders end in a slash, which keeps an empty folder distinct from a file of the same name. The
// set removes any dependence on the order the iterator visits.
std::set<std::string> tree_of(const fs::path &root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        out.insert(it->is_directory() ? rel + "/" : rel);
    }
    return out;
}

bool make_archive(const kdtest::TempTree &tree, const std::string &script, const std::string &archive) {
    // The script runs after the prelude in one Python file, so it can use make, P and the patch
    // helpers directly. The archive path arrives as sys.argv[1], which the prelude calls out.
    std::string py = tree.write_file("case.py", std::string(kPrelude) + script + "\n");
    std::string out;
    int rc = kdtest::run_shell("/usr/bin/python3 " + shell_quote(py) + " " + shell_quote(archive), &out);
    EXPECT_EQ(rc, 0) << out;
    // Callers wrap this in ASSERT_TRUE, so a script that failed ends the test before a missing or
    // half-made archive is unpacked.
    return rc == 0;
}

// The archive's names below the pack folder as unzip lists them.
std::vector<std::string> zip_names(const std::string &archive) {
    std::string out;
    kdtest::run_shell("/usr/bin/python3 -c " +
                          shell_quote("import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): "
                                      "print(n)") +
                          " " + shell_quote(archive),
                      &out);
    return kdtest::lines_of(out);
}

class UnzipArchives : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(UnzipArchives, MessageTreeAndUnzipAgree) {
    // Checked first so that a machine without the tools reports that, not a failed archive.
    if (access("/usr/bin/unzip", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("unzip and python3 make and check the archives");
    const ArchiveCase &c = GetParam();
    kdtest::TempTree tree;
    std::string archive = tree.path() + "/pack.zip";
    // A folder of its own keeps case.py and pack.zip, which sit beside it, out of the tree
    // comparison.
    fs::path folder = fs::path(tree.path()) / "unpack";
    fs::create_directories(folder);
    ASSERT_TRUE(make_archive(tree, c.script, archive));

    std::string got = UnzipArchive(archive, kPack, folder, {});
    EXPECT_EQ(got, c.message);
    std::set<std::string> want(c.tree.begin(), c.tree.end());
    // Compared after refusals too, so what a failed unpack leaves behind is also fixed by the
    // case.
    EXPECT_EQ(tree_of(folder), want);

    if (!c.unzip_agrees)
        return;
    std::string out;
    EXPECT_EQ(kdtest::run_shell("/usr/bin/unzip -t " + shell_quote(archive), &out), 0) << out;
    for (const std::string &name : zip_names(archive)) {
        std::string slashed = name;
        // Only the copy is changed: the slashed form locates our file, while unzip has to be asked
        // for the name as stored.
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        std::string prefix = std::string(kPack) + "/";
        // Skips entries outside the pack folder, folder records and the pack folder's own record.
        // In files_at_root this skips every entry, so that case rests on the empty tree and unzip
        // -t.
        if (slashed.rfind(prefix, 0) != 0 || slashed.back() == '/' || slashed.size() == prefix.size())
            continue;
        // The prefix is 14 characters, so AI Upscale 4x/sub/c.txt is looked for at sub/c.txt.
        fs::path ours = folder / slashed.substr(prefix.size());
        ASSERT_TRUE(fs::is_regular_file(ours)) << name;
        std::string theirs;
        // Two layers of quoting: the inner one stops unzip from reading wildcards, the outer one
        // stops the shell from splitting or expanding the name.
        std::string cmd = "/usr/bin/unzip -p " + shell_quote(archive) + " " + shell_quote(unzip_pattern(name));
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[65536];
        size_t n;
        // Appending by count keeps zero bytes, which c.bin consists of entirely.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            theirs.append(buf, n);
        pclose(p);
        EXPECT_EQ(kdtest::read_whole_file(ours.string()), theirs) << name;
    }
}

// The lambda replaces the numeric suffix, so a failure reads
// Cases/UnzipArchives.MessageTreeAndUnzipAgree/bad_crc.
INSTANTIATE_TEST_SUITE_P(Cases, UnzipArchives, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The zip tool's own archive of a folder, with its extra fields and folder
// records, unpacks to the same tree.
TEST(UnzipArchive, ZipToolArchive) {
    if (access("/usr/bin/zip", X_OK) != 0 || access("/usr/bin/unzip", X_OK) != 0)
        KDTEST_MISSING("zip makes the archive");
    kdtest::TempTree tree;
    std::string src = tree.path() + "/src";
    std::string top = src + "/" + kPack;
    // Three depths, so the archive needs nested folders as well as a file directly under the pack.
    std::vector<std::string> files = {"tex1_8x8_00000000DEADBEEF_0_mip0.png", "sub/pack.json", "sub/deeper/x.bin"};
    for (size_t i = 0; i < files.size(); i++) {
        fs::create_directories(fs::path(top + "/" + files[i]).parent_path());
        // Each file has its own letter, length and closing digit (1001, 2001 and 3001 bytes), so
        // swapped or cut contents are noticed. The temporary stream closes at the end of the
        // statement, before zip reads the file.
        std::ofstream(top + "/" + files[i], std::ios::binary) << std::string(1000 * (i + 1), char('a' + i)) << i;
    }
    std::string archive = tree.path() + "/pack.zip";
    std::string out;
    // zip stores the paths it is given, so it runs from src to make the names start with the pack
    // folder and not with the temporary path.
    ASSERT_EQ(kdtest::run_shell("cd " + shell_quote(src) + " && /usr/bin/zip -qr " + shell_quote(archive) + " " +
                                    shell_quote(kPack),
                                &out),
              0)
        << out;
    fs::path folder = fs::path(tree.path()) / "unpack";
    fs::create_directories(folder);
    EXPECT_EQ(UnzipArchive(archive, kPack, folder, {}), "");
    for (const std::string &f : files)
        EXPECT_EQ(kdtest::read_whole_file((folder / f).string()), kdtest::read_whole_file(top + "/" + f)) << f;
}

// A deflated entry that declares 1 KiB but inflates to 1 GiB of zeros stops
// at its declared size; no large file is left behind.
TEST(UnzipArchive, DeclaredSizeStopsABomb) {
    if (access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("python3 makes the archive");
    kdtest::TempTree tree;
    std::string archive = tree.path() + "/bomb.zip";
    // The patch runs after the with block, because the directory is only written when the ZipFile
    // closes. Only the directory's unpacked size changes; the deflate stream still holds 1023 MiB.
    ASSERT_TRUE(make_archive(tree,
                             "with zipfile.ZipFile(out, 'w', D) as z:\n"
                             "    with z.open(P + 'bomb.bin', 'w', force_zip64=False) as f:\n"
                             "        chunk = bytes(1 << 20)\n"
                             "        for _ in range(1023): f.write(chunk)\n"
                             "patch_central(0, 24, '<I', 1024)\n",
                             archive));
    // Zeros deflate at about 1000 to 1, so the archive is near 1 MiB. This confirms the size
    // really lies in the expansion.
    ASSERT_LT(fs::file_size(archive), 4u << 20);
    fs::path folder = fs::path(tree.path()) / "unpack";
    fs::create_directories(folder);
    EXPECT_EQ(UnzipArchive(archive, kPack, folder, {}), "The zip is damaged (bomb.bin).");
    // The partial file stays after the refusal, which is what gives the next check something to
    // measure.
    ASSERT_TRUE(fs::exists(folder / "bomb.bin"));
    // Allows up to 256 KiB beyond the declared 1024 bytes, 263168 in all, which is tiny beside the
    // full stream.
    EXPECT_LE(fs::file_size(folder / "bomb.bin"), 1024u + 262144u);
}

// Targets are opened without following links: neither a linked folder nor a
// linked file carries a write outside the unpack folder.
TEST(UnzipArchive, LinksInTheFolderAreNotFollowed) {
    if (access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("python3 makes the archive");
    kdtest::TempTree tree;
    fs::path outside = fs::path(tree.path()) / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "f.txt") << "keep";
    // Each row plants a link inside the unpack folder where the entry has to pass: first as a
    // parent folder, then as the target file itself.
    struct Link {
        const char *entry;
        const char *link;
        fs::path to;
        const char *message;
    } links[] = {
        {"dir/x.txt", "dir", outside, "Could not write dir/x.txt."},
        {"f.txt", "f.txt", outside / "f.txt", "Could not write f.txt."},
    };
    for (const Link &l : links) {
        SCOPED_TRACE(l.entry);
        std::string archive = tree.path() + "/links.zip";
        ASSERT_TRUE(make_archive(tree, std::string("make([(P + '") + l.entry + "', b'written', D)])", archive));
        fs::path folder = fs::path(tree.path()) / "unpack";
        // remove_all deletes a link itself and not what it points to, so the outside folder and
        // its file survive into the next round.
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::create_symlink(l.to, folder / l.link);
        EXPECT_EQ(UnzipArchive(archive, kPack, folder, {}), l.message);
        // Following the folder link would create this file.
        EXPECT_FALSE(fs::exists(outside / "x.txt"));
        // Following the file link would replace keep with written.
        EXPECT_EQ(kdtest::read_whole_file((outside / "f.txt").string()), "keep");
    }
}

// Progress is the compressed bytes unpacked over all of them; a set cancel flag stops
// before the next entry.
TEST(UnzipArchive, ProgressAndCancel) {
    if (access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("python3 makes the archive");
    kdtest::TempTree tree;
    std::string archive = tree.path() + "/pack.zip";
    // Stored entries have equal packed and unpacked sizes, which makes the fractions easy to work
    // out: 1000, 1000 and 2000 bytes, 4000 in total.
    ASSERT_TRUE(make_archive(tree,
                             "make([(P + 'a.bin', blob(1000), S), ('outside.bin', blob(1000), S),"
                             " (P + 'b.bin', blob(2000), S)])",
                             archive));
    fs::path folder = fs::path(tree.path()) / "unpack";
    fs::create_directories(folder);
    std::atomic<uint8_t> cancel{0};
    std::vector<float> seen;
    // The watch holds the flag's address, so cancel has to outlive the calls that use it. It stays
    // 0 throughout this first run.
    UnzipWatch watch{&cancel, [&](float f) { seen.push_back(f); }};
    EXPECT_EQ(UnzipArchive(archive, kPack, folder, watch), "");
    // The skipped entry counts in the total only.
    ASSERT_EQ(seen.size(), 2u);
    // 1000 of 4000 bytes, after a.bin.
    EXPECT_FLOAT_EQ(seen[0], 0.25f);
    // 3000 of 4000 after b.bin. Since outside.bin never adds to the first number, a complete run
    // ends below 1 here.
    EXPECT_FLOAT_EQ(seen[1], 0.75f);

    // Without a fresh folder, the b.bin from the first run would still be there and the last check
    // would fail.
    fs::remove_all(folder);
    fs::create_directories(folder);
    seen.clear();
    // The flag is set from inside the first progress call, when a.bin is already done, so the run
    // must stop before b.bin.
    UnzipWatch stop_after_first{&cancel, [&](float f) {
                                    seen.push_back(f);
                                    cancel = 1;
                                }};
    EXPECT_EQ(UnzipArchive(archive, kPack, folder, stop_after_first), "Canceled.");
    EXPECT_EQ(seen.size(), 1u);
    // Canceling keeps the files already unpacked; clearing them away is left to the caller.
    EXPECT_TRUE(fs::exists(folder / "a.bin"));
    EXPECT_FALSE(fs::exists(folder / "b.bin"));
}

// A path that does not exist gives its own message, distinct from the one for a file that opens
// but is not a zip.
TEST(UnzipArchive, MissingArchive) {
    kdtest::TempTree tree;
    EXPECT_EQ(UnzipArchive(tree.path() + "/none.zip", kPack, tree.path(), {}),
              "The downloaded file could not be opened.");
}

} // namespace
