// The overlay's one-line mod and pack summaries with their two small helpers,
// the file counter and readers they use, and the opener of folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "services/mods_support.h"
#include "support/scoped_env.h"

using dumpmaker::ModTree;
using dumpmaker::PackTree;
using mods_test::image_pack;
using mods_test::ModsScene;

namespace fs = std::filesystem;

namespace {

// The tests go from the small helpers up to the summaries built on them, then to the file readers
// and the folder opener. Text helpers get their input directly, while summaries are asked about
// mods and packs written into a fresh ModsScene for each case. The readers meet real links, FIFOs
// and devices in a scratch tree. The opener is replaced by a shell script named xdg-open, put
// first on PATH, which leaves a record file for the test to wait for.
TEST(ModsJson, StringValueCases) {
    struct Case {
        const char *name;
        std::string text;
        // The lookup is a text search, not a parser. It takes the first place where the key stands
        // in quotes, goes on to the next colon, and wants a quote after the blanks there. With
        // {"note": "author", "x": "y", ...} the match is the value of "note", the next colon is
        // the one after "x", and the result is "y". When a number follows that colon, the result
        // is empty.
        const char *key;
        std::string expected;
    } cases[] = {
        {"plain", R"({"author": "Kae"})", "author", "Kae"},
        {"blanks, tabs and line ends before the value", "{\"author\" :\n\t\r \"Kae\"}", "author", "Kae"},
        {"a missing key", R"({"version": "2"})", "author", ""},
        {"no colon after the key", R"({"author" "x")", "author", ""},
        {"no quote after the colon", R"({"author": 12, "x": "y"})", "author", ""},
        {"n and t", R"({"k": "a\nb\tc"})", "k", "a\nb\tc"},
        {"quote, backslash, slash and others stand for themselves", R"({"k": "\"\\\/\r\q"})", "k", "\"\\/rq"},
        {"u and four hex digits as UTF-8", R"({"k": "caf\u00e9 \u0041 \u20AC \u07ff"})", "k",
         "caf\xC3\xA9 A \xE2\x82\xAC \xDF\xBF"},
        {"surrogate halves one by one", R"({"k": "\ud83d\ude00"})", "k", "\xED\xA0\xBD\xED\xB8\x80"},
        {"u with fewer than four characters left stays a u", "{\"k\": \"x\\u12", "k", "xu12"},
        {"u before four characters that are not all hex digits", R"({"k": "\u12zz!"})", "k", "u12zz!"},
        {"u before a closing quote within four", R"({"k": "\u1"} )", "k", "u1"},
        {"a backslash as the text's last character stays", "{\"k\": \"ab\\", "k", "ab\\"},
        {"a text ending inside the value gives what was copied", "{\"k\": \"abc", "k", "abc"},
        {"the key first seen inside a value decides", R"({"note": "author", "n": 5, "author": "Kae"})", "author",
         ""},
        {"inside a value, followed by a string", R"({"note": "author", "x": "y", "author": "Kae"})", "author", "y"},
        {"an escaped quote makes no key", R"({"note": "\"author\": x", "author": "Kae"})", "author", "Kae"},
        {"the key must be quoted", R"({author: "no", "author": "yes"})", "author", "yes"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_string_value(c.text, c.key), c.expected) << c.name;
}

// Python's json module writes the texts; every escape it uses for these is
// one the lookup reads the same way.
TEST(ModsJson, AgreesWithPythonOnItsOwnOutput) {
    kdtest::TempTree t;
    // Python prints the document and the expected UTF-8 value of each text in hex, so that quotes
    // and line feeds inside them cannot break the line format. New values must avoid escapes the
    // lookup reads differently: a carriage return would come back as the letter r, and a character
    // above U+FFFF as two surrogate halves.
    const std::string script = R"(import json, sys
values = ["plain", "tab\there", "line\nfeed", "quote \" and \\ back", "caf\u00e9", "\u20ac and \u07ff",
          "\u0001\u001f", "emoji-free \uffff", "a/b"]
for v in values:
    doc = json.dumps({"pad": "x", "value": v}, ensure_ascii=True)
    sys.stdout.write(doc.encode().hex() + " " + v.encode("utf-8", "surrogatepass").hex() + "\n")
)";
    std::string out = settings_test::run_python(t.path(), script);
    // No output at all is taken as a missing interpreter, and the test is skipped rather than
    // failed.
    if (out.empty())
        GTEST_SKIP() << "python3 is missing";
    int n = 0;
    for (const std::string &line : kdtest::lines_of(out)) {
        if (line.empty())
            continue;
        // Hex digits hold no blank, so the first one found is the separator between document and
        // value.
        size_t blank = line.find(' ');
        std::string doc = settings_test::hex_decode(line.substr(0, blank));
        std::string expected = settings_test::hex_decode(line.substr(blank + 1));
        EXPECT_EQ(json_string_value(doc, "value"), expected) << doc;
        n++;
    }
    // The number of texts in the script; a run that broke off halfway would otherwise pass on the
    // lines it did print. Change it together with the list.
    EXPECT_EQ(n, 9);
}

// The caller hands in both word forms, and the singular goes with exactly 1, so 0 takes the
// plural. Digits are grouped in threes from the right: 1234567 would read 1,234,567.
TEST(ModsSummary, CountsInWords) {
    struct Case {
        uint64_t count;
        const char *expected;
    } cases[] = {
        {0, "0 files"},       {1, "1 file"},          {12, "12 files"},           {999, "999 files"},
        {1000, "1,000 files"}, {1234, "1,234 files"}, {1000000, "1,000,000 files"}, {123456789, "123,456,789 files"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mods_count_text(c.count, "file", "files"), c.expected);
}

// Each file holds one byte, as the summaries go by path and not by content. The fixed name "M" is
// repeated by hand in the entries of the randomizer test.
ModTree mod_with(std::vector<std::string> files) {
    ModTree m;
    m.name = "M";
    for (std::string &f : files)
        m.files.push_back({std::move(f), {7}});
    return m;
}

TEST(ModsSummary, ModSummaries) {
    struct Case {
        const char *name;
        ModTree mod;
        // Parts come in a fixed order and absent ones are left out. Under romfs each file counts;
        // under romfs_ext the extension decides, in any case: .ips and .bps are patches, .stub
        // removes a file. The second row thus has two romfs files, one .bps and two stubs, giving
        // "2 files, 1 file patch, 2 files removed" before the code parts.
        const char *expected;
    } cases[] = {
        {"files, file patches and new game code",
         mod_with({"romfs/a/b.bin", "romfs_ext/x.bin.ips", "romfs_ext/sub/y.bin.IPS", "exefs/code.bin"}),
         "1 file, 2 file patches, new game code"},
        {"every part in order",
         mod_with({"romfs/1", "romfs/d/2", "romfs_ext/a.bps", "romfs_ext/b.stub", "romfs_ext/c.STUB", "code.bin",
                   "exefs/code.ips", "exheader.bin"}),
         "2 files, 1 file patch, 2 files removed, new game code, code patch, exheader"},
        {"a code patch beside the root", mod_with({"code.bps"}), "code patch"},
        {"only a banner", mod_with({"banner.bnr"}), "changes nothing in the game"},
        {"other files under romfs_ext count nowhere", mod_with({"romfs_ext/readme.txt", "icon.bin"}),
         "changes nothing in the game"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        std::string folder = scene.mod(c.mod);
        ModListEntry e{c.mod.name, mods_find_root(folder), true, false};
        // Makes sure the summary below is taken from the mod's own folder; with another root, a
        // wrong text would say little about the counting.
        ASSERT_EQ(e.root, folder);
        EXPECT_EQ(mods_describe_mod(e), c.expected);
    }
    // An empty root has its own message, unlike a root that was found but holds nothing that
    // alters the game.
    EXPECT_EQ(mods_describe_mod(ModListEntry{"empty", "", true, false}),
              "no mod files found: a mod has romfs, exefs or a code patch");
}

TEST(ModsSummary, RandomizerLines) {
    struct Case {
        const char *name;
        std::string patcher;
        std::vector<std::string> files;
        // The seed text goes in front of the usual parts and does not count as a change itself:
        // with nothing but a banner beside it, the line falls back to "changes nothing in the
        // game".
        const char *expected;
    } cases[] = {
        {"with the seed's key", R"({"x": 1, "GUI_MSG_NEW_FILE_CREATION": "Kaeda-1234"})", {"romfs/a", "romfs/b"},
         "Randovania seed Kaeda-1234, for a new file: 2 files"},
        {"without the key", R"({"x": 1})", {"romfs/a"}, "Randovania seed, for a new file: 1 file"},
        {"an empty patcher.json is none", "", {"romfs/a"}, "1 file"},
        {"nothing else in the mod", R"({"GUI_MSG_NEW_FILE_CREATION": "s"})", {"banner.bnr"},
         "changes nothing in the game"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        ModTree m = mod_with(c.files);
        m.patcher_json = c.patcher;
        std::string folder = scene.mod(m);
        EXPECT_EQ(mods_describe_mod(ModListEntry{"M", folder, true, false}), c.expected);
    }
}

TEST(ModsSummary, PackSummaries) {
    struct Case {
        const char *name;
        std::vector<PackTree> trees; // the first names the pack
        bool included;
        // Written after the trees, with paths relative to the first pack's folder. In the
        // extension row, two made images plus a.DDS, b/c.Ktx and .png give 5; "d.png.txt" and
        // "png" do not end in an image extension. In the row after it, depth is compared before
        // the path: 0/1/pack.json sorts first but lies deeper, so a/ and b/ are left and a/ wins.
        std::vector<std::pair<std::string, std::string>> files; // more files inside the pack
        const char *expected;
    } cases[] = {
        {"an included pack whose author and version say nothing",
         {[] {
             PackTree p = image_pack("P", 1500);
             p.pack_json = R"({"author": "citra", "version": "1.0.0"})";
             return p;
         }()},
         true,
         {},
         "1,500 textures, included with the game"},
        {"author and version",
         {[] {
             PackTree p = image_pack("P", 1);
             p.pack_json = R"({"version": "2.1", "author": "Kae \"HD\""})";
             return p;
         }()},
         false,
         {},
         "1 texture, by Kae \"HD\", v2.1"},
        {"no textures", {image_pack("P", 0)}, false, {}, "no textures found"},
        {"every image extension, any case; other files not",
         {image_pack("P", 2)},
         false,
         {{"a.DDS", ""}, {"b/c.Ktx", ""}, {"d.png.txt", ""}, {"png", ""}, {".png", ""}},
         "5 textures"},
        {"the shallowest pack.json below, the smallest path among equals",
         {image_pack("P", 3, "x/")},
         false,
         {{"b/pack.json", R"({"author": "b"})"},
          {"a/pack.json", R"({"author": "a"})"},
          {"a/deeper/pack.json", R"({"author": "deep"})"},
          {"0/1/pack.json", R"({"author": "deeper"})"}},
         "3 textures, by a"},
        {"a pack.json that is a folder is none", {image_pack("P", 1)}, false, {{"pack.json/x", ""}}, "1 texture"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        std::string folder;
        for (const PackTree &p : c.trees) {
            std::string at = scene.pack(p);
            if (folder.empty())
                folder = at;
        }
        for (const auto &[path, text] : c.files) {
            // Parents first, as the files may lie several folders down. Joining folder and path
            // like this relies on pack() returning a path with a closing slash.
            fs::create_directories(fs::path(folder + path).parent_path());
            settings_test::write_all(folder + path, text);
        }
        EXPECT_EQ(mods_describe_pack(ModListEntry{c.trees[0].name, folder, true, c.included}), c.expected);
    }
}

TEST(ModsFiles, CountingWalksWithoutFollowingFolderLinks) {
    kdtest::TempTree t;
    const std::string f = t.path() + "/pack/";
    fs::create_directories(f + "a/b");
    for (const char *name : {"x.png", "a/y.PNG", "a/b/z.Png", "a/b/w.dds", "noext", "a/.png"})
        settings_test::write_all(f + name, "");
    fs::create_directory_symlink(f, f + "a/b/loop");     // back to the top: never entered
    fs::create_directory_symlink(f + "a", f + "again"); // another way in: not walked
    fs::create_symlink(f + "x.png", f + "a/link.png");    // a link to a file counts
    fs::create_symlink(f + "nowhere.png", f + "dangling.png");
    // Six plain files and the link to x.png make 7. The dangling link is left out, and so is
    // whatever could be reached a second time through "again" or "loop".
    EXPECT_EQ(mods_count_files(f, {}), 7u);
    // x.png, y.PNG, z.Png, the link and the bare ".png" match, so case is ignored and a name may
    // consist of the extension alone. Adding .dds brings in w.dds for 6.
    EXPECT_EQ(mods_count_files(f, {".png"}), 5u);
    EXPECT_EQ(mods_count_files(f, {".png", ".dds"}), 6u);
    // A path that is a file, or is not there, counts as 0 instead of raising an error.
    EXPECT_EQ(mods_count_files(f + "x.png", {}), 0u);
    EXPECT_EQ(mods_count_files(f + "missing", {}), 0u);
}

TEST(ModsFiles, ReadersStopAtTheirBounds) {
    kdtest::TempTree t;
    const std::string big = t.path() + "/big.json";
    // One MiB more than the reader takes. The first 8 MiB are returned as they are, so a longer
    // file is cut short and not refused.
    std::string text(size_t(9) << 20, 'j');
    settings_test::write_all(big, text);
    EXPECT_EQ(mods_read_text(big), text.substr(0, size_t(8) << 20));
    settings_test::write_all(t.path() + "/small", "{\"a\": \"b\"}");
    EXPECT_EQ(mods_read_text(t.path() + "/small"), "{\"a\": \"b\"}");
    EXPECT_EQ(mods_read_text(t.path() + "/missing"), "");
    EXPECT_EQ(mods_read_text(t.path()), "");

    // A FIFO with no writer would hold a blocking open for good.
    ASSERT_EQ(mkfifo((t.path() + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(mods_read_text(t.path() + "/fifo"), "");
}

TEST(ModsFiles, ReadFileTakesOnlyRegularFilesWithinTheirCap) {
    kdtest::TempTree t;
    const std::string d = t.path() + "/";
    settings_test::write_all(d + "small", "{\"a\": \"b\"}");
    settings_test::write_all(d + "empty", "");
    ASSERT_EQ(mkfifo((d + "fifo").c_str(), 0600), 0);
    // The link is followed and the kind of its target decides, so this row is refused as a device
    // although the folder entry itself is a link.
    fs::create_symlink("/dev/null", d + "device");
    fs::create_directory(d + "folder");
    const std::string not_regular = " is not a regular file (a FIFO, a folder or a device?): read failed, going on "
                                    "without it\n";
    struct Row {
        const char *name;
        uint64_t cap;
        // Decides what a file beyond the cap means: true refuses it with a message, false hands
        // over its first bytes. The small file is 10 bytes long, so a cap of 10 still reads it
        // whole, while a cap of 4 gives either too_large or the four bytes {"a".
        bool whole;
        FileRead result;
        // Empty when nothing may be printed. A missing file is silent, as the result code alone
        // tells the caller.
        std::string bytes, line;
    } rows[] = {
        {"small", kModFileLimit, true, FileRead::ok, "{\"a\": \"b\"}", ""},
        {"empty", kModFileLimit, true, FileRead::ok, "", ""},
        {"missing", kModFileLimit, true, FileRead::cannot_open, "", ""},
        {"folder", kModFileLimit, true, FileRead::not_regular, "", "kd: game mod file " + d + "folder" + not_regular},
        {"fifo", kModFileLimit, true, FileRead::not_regular, "", "kd: game mod file " + d + "fifo" + not_regular},
        {"device", kModFileLimit, true, FileRead::not_regular, "", "kd: game mod file " + d + "device" + not_regular},
        {"small", 4, true, FileRead::too_large, "", "kd: game mod file " + d + "small is too large: read failed, "
                                                   "going on without it\n"},
        {"small", 4, false, FileRead::ok, "{\"a\"", ""},
        {"small", 10, true, FileRead::ok, "{\"a\": \"b\"}", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " cap " + std::to_string(r.cap));
        // Starts with a byte that appears in no row, so bytes left over from before the call would
        // show up, also in the rows where reading fails.
        std::vector<uint8_t> bytes{9};
        testing::internal::CaptureStderr();
        EXPECT_EQ(mods_read_file(d + r.name, bytes, r.cap, r.whole), r.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), r.bytes);
    }
}

// PATH with the folder first, for the test's span.
struct PathFirst : kdtest::ScopedEnv {
    // The old PATH is kept behind the new folder because the test scripts still need mv from it.
    // An unset PATH is checked for, since a string cannot be built from a null pointer.
    explicit PathFirst(const std::string &folder)
        : kdtest::ScopedEnv("PATH", folder + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {}
};

TEST(ModsOpen, TargetReachesTheOpenerAsOneArgument) {
    kdtest::TempTree t;
    const std::string record = t.path() + "/args";
    const std::string bin = t.path() + "/bin";
    fs::create_directories(bin);
    // Each argument on its own line, NUL-free; the count first.
    settings_test::write_all(bin + "/xdg-open", "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > \"" + record +
                                                    ".tmp\"\nmv \"" + record + ".tmp\" \"" + record + "\"\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    // Blanks, both kinds of quotes, a semicolon, substitutions and an ampersand: if a shell read
    // this text on the way, it would be split up and its touch command would create the file
    // checked for at the end.
    const std::string target = t.path() + "/my mods/it's \"odd\"; touch " + t.path() + "/pwned $(id) `id` &";
    {
        PathFirst path(bin);
        mods_open_with_system(target);
    }
    std::string got;
    // The opener runs on its own after the call returns, so the test polls for up to 500 times 10
    // ms, five seconds. The script writes a .tmp file and renames it, which means that a record
    // that can be read is complete.
    for (int i = 0; i < 500 && got.empty(); i++) {
        got = settings_test::read_all(record);
        if (got.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, "1\n" + target + "\n");
    EXPECT_FALSE(fs::exists(t.path() + "/pwned"));

    // No opener on PATH: nothing happens, nothing is said.
    PathFirst path(t.path() + "/empty-bin");
    ::setenv("PATH", (t.path() + "/empty-bin").c_str(), 1);
    // PATH now names a single missing folder. PathFirst alone would have left the system's opener
    // within reach; here it serves to restore the variable at the end of the test.
    testing::internal::CaptureStderr();
    mods_open_with_system(target);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}


// The opener starts without the loader's variables, and once it has ended
// it is collected: no zombie stays behind per call.
TEST(ModsOpen, TheOpenerIsCollectedAndLoadsNoneOfOurLibraries) {
    kdtest::TempTree t;
    const std::string record = t.path() + "/seen";
    const std::string bin = t.path() + "/bin";
    fs::create_directories(bin);
    // $$ is the process number of the script's own shell, which the test later looks up in /proc.
    // The :- form prints "none" for a variable that is unset as well as for one that is empty.
    settings_test::write_all(bin + "/xdg-open", "#!/bin/sh\necho \"$$ preload=${LD_PRELOAD:-none} "
                                                "libs=${LD_LIBRARY_PATH:-none}\" > \"" + record + ".tmp\"\nmv \"" +
                                                    record + ".tmp\" \"" + record + "\"\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    std::vector<std::string> seen;
    // Several calls, and the numbers are checked after the last: an opener collected merely on the
    // occasion of the next call would leave the final one behind.
    for (int call = 0; call < 3; call++) {
        // Otherwise the wait below would be satisfied at once by the record of the round before.
        fs::remove(record);
        {
            PathFirst path(bin);
            // Gives the library path a value that would appear in the record if it were handed on
            // to the opener.
            kdtest::ScopedEnv libs("LD_LIBRARY_PATH", "/nowhere");
            kdtest::ScopedEnv preload("LD_PRELOAD", "");
            mods_open_with_system(t.path());
        }
        std::string got;
        for (int i = 0; i < 500 && got.empty(); i++) {
            got = settings_test::read_all(record);
            if (got.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(got.empty());
        seen.push_back(got);
    }
    for (const std::string &line : seen) {
        SCOPED_TRACE(line);
        const std::string pid = line.substr(0, line.find(' '));
        EXPECT_EQ(line.substr(pid.size()), " preload=none libs=none\n");
        // Gone from the process table once collected; a zombie would stay.
        bool gone = false;
        // The record is in place a moment before the script ends, and collecting it may take
        // longer still, so the entry in /proc is given up to five seconds to go away.
        for (int i = 0; i < 500 && !gone; i++) {
            gone = !fs::exists("/proc/" + pid);
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << kdtest::read_whole_file("/proc/" + pid + "/stat");
    }
}

} // namespace
