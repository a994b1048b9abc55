// The test fixtures and the harness, checked against tools that know the
// formats on their own: a Python reader for the dumps, objdump for the guest
// code, nm and dlopen for the native modules.
#include <dlfcn.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "kordyn_build.h"
#include "native/kd_abi.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

// Child tools get this instead of the caller's environment, and the C locale keeps their output
// and messages the same on every host.
const kdtest::EnvList kToolEnv = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};

// Two lowercase digits per byte, high half first, as the Python reader prints them: {0x1E, 0xFF}
// becomes "1eff".
std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes read_bytes(const std::string& path) { return bytes_of(kdtest::read_whole_file(path)); }

// The reader prints one flat object whose values are strings or integers.
Fields parse_flat_json(const std::string& s) {
    // One pass over the text with a shared index i, which the lambdas below move forward. Numbers
    // are kept as text, so 1 and "1" end up equal, and a repeated key keeps its last value.
    // Malformed input throws, which gtest reports as a failure of the running test.
    Fields out;
    size_t i = 0;
    auto ws = [&] {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    };
    // Skips white space before it looks, so callers need no ws() ahead of a fixed character.
    auto expect = [&](char c) {
        ws();
        if (i >= s.size() || s[i] != c) throw std::runtime_error(std::string("json: expected ") + c);
        ++i;
    };
    auto string = [&] {
        expect('"');
        std::string v;
        // Stops at the closing quote or at the end of the text; the expect after the loop consumes
        // the quote or throws for the missing one.
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                v += c;
                continue;
            }
            // at() throws when the text ends right after a backslash, where operator[] would hand
            // out the terminator.
            char e = s.at(i++);
            switch (e) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case 'r': v += '\r'; break;
            case 'b': v += '\b'; break;
            case 'f': v += '\f'; break;
            case 'u': {
                unsigned cp = std::stoul(s.substr(i, 4), nullptr, 16);
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
                    unsigned lo = std::stoul(s.substr(i + 2, 4), nullptr, 16);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                // Encodes the code point as one to four UTF-8 bytes, so names compare equal to the
                // UTF-8 literals in the tests. 0x1F3AE becomes F0 9F 8E AE.
                if (cp < 0x80) v += char(cp);
                else if (cp < 0x800) v += {char(0xC0 | cp >> 6), char(0x80 | (cp & 63))};
                else if (cp < 0x10000)
                    v += {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 63)), char(0x80 | (cp & 63))};
                else
                    v += {char(0xF0 | cp >> 18), char(0x80 | (cp >> 12 & 63)), char(0x80 | (cp >> 6 & 63)),
                          char(0x80 | (cp & 63))};
                break;
            }
            // Quote, backslash and slash stand for themselves.
            default: v += e;
            }
        }
        expect('"');
        return v;
    };
    expect('{');
    ws();
    // The loop below starts by demanding a key, so the empty object has to leave here.
    if (i < s.size() && s[i] == '}') return out;
    for (;;) {
        std::string key = string();
        expect(':');
        ws();
        if (i < s.size() && s[i] == '"') {
            out[key] = string();
        } else {
            size_t j = i;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '-')) ++j;
            // Without this, a value such as true or null would be stored as an empty string.
            if (j == i) throw std::runtime_error("json: bad value for " + key);
            out[key] = s.substr(i, j - i);
            i = j;
        }
        ws();
        if (i < s.size() && s[i] == ',') {
            ++i;
            // Goes straight to the next key, so a comma before the closing brace is an error.
            continue;
        }
        expect('}');
        return out;
    }
}

// The optional argument names the container to assume when a broken magic hides it. Status 0 is
// expected for cut dumps too: the reader reports those in its "error" field, which the tests
// compare like any other.
Fields read_dump(const std::string& path, const std::string& as = "") {
    std::vector<std::string> args = {std::string(KORDYN_SOURCE_DIR) + "/tests/support/read_dump.py", path};
    if (!as.empty()) args.insert(args.end(), {"--as", as});
    auto r = kdtest::run_process("/usr/bin/python3", args, kToolEnv, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_flat_json(r.out);
}

std::string get(const Fields& f, const std::string& key) {
    auto it = f.find(key);
    if (it == f.end()) {
        // Records the failure but returns a marker, so the caller's comparison goes on and the
        // remaining fields are still checked.
        ADD_FAILURE() << "the reader gave no " << key;
        return "<missing>";
    }
    return it->second;
}

uint64_t num(const Fields& f, const std::string& key) {
    std::string v = get(f, key);
    // stoull would throw on the marker text; the largest value stands in for it and does not match
    // a real size or offset.
    return v == "<missing>" ? ~0ull : std::stoull(v);
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The length test has to come first, since the subtraction would wrap for a tail longer than
    // s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every check the reader made on its own (hashes, alignment, bounds) held.
void expect_sound(const Fields& f) {
    // The streamed get runs only when the check fails. Otherwise it would itself report the absent
    // "error" key.
    EXPECT_EQ(f.count("error"), 0u) << get(f, "error");
    int checks = 0;
    for (const auto& [k, v] : f) {
        // The reader marks its checks by the form of their names, so a new check is picked up here
        // if its key follows one of these patterns.
        bool check = ends_with(k, "_ok") || ends_with(k, ".aligned") || ends_with(k, ".inside") ||
                     ends_with(k, ".fits") || ends_with(k, "padding_zero") || ends_with(k, "_matches") ||
                     k.rfind("romfs.aligned16:", 0) == 0;
        if (!check) continue;
        ++checks;
        EXPECT_EQ(v, "1") << k;
    }
    // Keeps the helper from passing when no key matched, for instance after the reader renamed
    // them.
    EXPECT_GT(checks, 0);
}

// Rounds up to a multiple of a, which must not be 0 but need not be a power of two. With a = 4096,
// 0 stays 0, 1 becomes 4096 and 4096 stays 4096.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string write_recipe(const kdtest::TempTree& tree, const dumpmaker::DumpRecipe& recipe,
                         dumpmaker::DumpLayout* layout = nullptr) {
    // The name is fixed, so a second call on the same tree replaces the first dump. A caller that
    // still needs the old bytes must have read them before.
    std::string path = tree.path() + "/game.3ds";
    std::string error;
    EXPECT_TRUE(dumpmaker::write_dump(recipe, path, &error, layout)) << error;
    return path;
}

// What /hello.txt holds in the built dumps and in a kd_mkdump run without RomFS options.
const std::string kHello = "hello from the fixture romfs\n";

// ---- dumps built with the tree ----

TEST(FixtureDumps, BuiltDumpsHoldTheirGuestProgram) {
    struct Row {
        std::string path;
        bool ncsd;
        std::string program;
    };
    const std::string demo = std::string(KORDYN_BUILD_DIR) + "/demo/demo.3ds";
    for (const Row& row : {Row{kdtest::fixture("return.3ds"), true, "guest_return.bin"},
                           Row{kdtest::fixture("return.cxi"), false, "guest_return.bin"},
                           Row{kdtest::fixture("spin.3ds"), true, "guest_spin.bin"}, Row{demo, true, "guest_demo.bin"}}) {
        SCOPED_TRACE(row.path);
        Bytes text = read_bytes(kdtest::fixture(row.program));
        // One word, or the demo's page of entry slots.
        const bool is_demo = row.program == "guest_demo.bin";
        ASSERT_EQ(text.size(), is_demo ? 0x1000u : 4u);
        // Rounds up, so the 4-byte programs take one page just as the demo's full page does.
        const uint64_t text_pages = (text.size() + 0xFFF) / 0x1000;
        Fields f = read_dump(row.path);
        expect_sound(f);
        EXPECT_EQ(get(f, "container"), row.ncsd ? "ncsd" : "ncch");
        if (row.ncsd) {
            EXPECT_EQ(get(f, "ncsd.magic"), "NCSD");
            // NCSD and NCCH headers count in units of 0x200 bytes, so the partition at 0x4000 is
            // stored as 32. The products with 0x200 below turn such units back into bytes.
            EXPECT_EQ(num(f, "ncsd.part0.offset"), 0x4000u / 0x200);
            EXPECT_EQ(num(f, "ncsd.part0.size"), num(f, "ncch.content_size"));
            EXPECT_EQ(num(f, "ncsd.image_size") * 0x200, num(f, "file.size"));
            EXPECT_EQ(num(f, "ncch.offset"), 0x4000u);
        } else {
            EXPECT_EQ(num(f, "ncch.offset"), 0u);
            EXPECT_EQ(num(f, "ncch.content_size") * 0x200, num(f, "file.size"));
        }
        EXPECT_EQ(get(f, "ncch.magic"), "NCCH");
        EXPECT_EQ(num(f, "ncch.program_id"), 0x0004000000D47100ull);
        EXPECT_EQ(num(f, "exh.program_id"), 0x0004000000D47100ull);
        EXPECT_EQ(num(f, "ncch.encrypted"), 0u);
        EXPECT_EQ(num(f, "ncch.exheader_size"), 0x400u);
        EXPECT_EQ(num(f, "exh.compressed"), 0u);
        EXPECT_EQ(num(f, "exh.text.addr"), 0x100000u);
        EXPECT_EQ(num(f, "exh.text.pages"), text_pages);
        EXPECT_EQ(num(f, "exh.text.size"), text.size());
        // Segments follow each other by whole pages: with one text page the read-only segment
        // starts at 0x101000, whatever the exact text size is.
        EXPECT_EQ(num(f, "exh.ro.addr"), 0x100000u + text_pages * 0x1000);
        EXPECT_EQ(num(f, "exh.data.addr"), num(f, "exh.ro.addr") + num(f, "exh.ro.pages") * 0x1000);
        if (is_demo) {
            // The demo's changing data: a zeroed page of the data segment
            // where its module keeps it (demo_module.c's DATA), out of the
            // code a save state leaves out.
            EXPECT_EQ(num(f, "exh.data.addr"), 0x102000u);
            EXPECT_EQ(num(f, "exh.data.size"), 0x1000u);
            // 0x2000 digits are 0x1000 bytes, two digits for each.
            EXPECT_EQ(get(f, "code.data_hex"), std::string(0x2000, '0'));
        }
        EXPECT_EQ(num(f, "exh.priority"), 0x30u);
        EXPECT_EQ(get(f, "exefs.0.name"), ".code");
        EXPECT_EQ(get(f, "code.text_hex"), hex(text));
        // Text and read-only data are padded to full pages in the file, while the data segment
        // ends at its exact size.
        EXPECT_EQ(num(f, "code.size"),
                  (num(f, "exh.text.pages") + num(f, "exh.ro.pages")) * 0x1000 + num(f, "exh.data.size"));
        EXPECT_EQ(get(f, "ivfc.magic"), "IVFC");
        EXPECT_EQ(num(f, "ivfc.version"), 0x10000u);
        EXPECT_EQ(num(f, "ivfc.header_size"), 0x5Cu);
        // 2^12, that is level-3 blocks of 4096 bytes.
        EXPECT_EQ(num(f, "ivfc.level3.log2"), 12u);
        EXPECT_EQ(num(f, "romfs.file_count"), 1u);
        EXPECT_EQ(get(f, "romfs.file:/hello.txt"), hex(bytes_of(kHello)));
    }
}

TEST(FixtureDumps, DumpMakerWritesWhatTheBuildWrote) {
    // The build went through kd_mkdump; the library alone must agree.
    dumpmaker::DumpRecipe recipe;
    // Nothing but the text is set, so this also pins the recipe's defaults, NCSD among them, to
    // what the build passes to its tool. A changed default on one side shows up as a byte
    // difference.
    recipe.text = read_bytes(kdtest::fixture("guest_return.bin"));
    EXPECT_EQ(dumpmaker::make_dump(recipe), read_bytes(kdtest::fixture("return.3ds")));
    recipe.container = dumpmaker::Container::ncch;
    EXPECT_EQ(dumpmaker::make_dump(recipe), read_bytes(kdtest::fixture("return.cxi")));
}

// ---- the dump maker's fields and damage ----

struct KnobCase {
    std::string name;
    // Edits a default recipe, so a case names just what it changes.
    std::function<void(dumpmaker::DumpRecipe&)> set;
    std::string read_as; // force the reader past a broken magic
    // Fields to compare; keys that are not listed are left to the soundness check.
    Fields want;
    bool sound = true; // every integrity check still holds
};

TEST(DumpMaker, EachKnobReachesTheFile) {
    const std::vector<KnobCase> cases = {
        {"first game, bare NCCH",
         [](auto& r) {
             r.program_id = dumpmaker::kFirstGameId;
             r.container = dumpmaker::Container::ncch;
         },
         "",
         {{"container", "ncch"}, {"ncch.program_id", std::to_string(0x0004000000C3A500ull)},
          {"exh.program_id", std::to_string(0x0004000000C3A500ull)}}},
        {"thread and title fields",
         [](auto& r) {
             // The reader prints decimal: 0x18 is 24, 0x8000 is 32768 and 0x2345 is 9029.
             r.priority = 0x18;
             r.stack_size = 0x8000;
             r.bss_size = 0x2345;
             r.remaster_version = 3;
             r.title = "ABCDEFGH";
             r.product_code = "CTR-P-ABCD";
         },
         "",
         {{"exh.priority", "24"}, {"exh.stack", "32768"}, {"exh.bss", "9029"}, {"exh.remaster", "3"},
          {"exh.title", "ABCDEFGH"}, {"ncch.product_code", "CTR-P-ABCD"}}},
        {"segments",
         [](auto& r) {
             // 5000 bytes need two pages, so read-only data starts at 0x200000 + 0x2000 =
             // 0x202000. Its 100 bytes take one page and put data at 0x203000. The code file is
             // then three pages and the 3 data bytes, 12291 in all.
             r.text = Bytes(5000, 0xAB);
             r.rodata = Bytes(100, 0xCD);
             r.data = {1, 2, 3};
             r.text_addr = 0x00200000;
         },
         "",
         {{"exh.text.addr", "2097152"}, {"exh.text.pages", "2"}, {"exh.text.size", "5000"},
          {"exh.ro.addr", std::to_string(0x202000)}, {"exh.ro.pages", "1"}, {"exh.ro.size", "100"},
          {"exh.data.addr", std::to_string(0x203000)}, {"exh.data.pages", "1"}, {"exh.data.size", "3"},
          {"code.size", std::to_string(3 * 4096 + 3)}, {"code.text_hex", hex(Bytes(5000, 0xAB))},
          {"code.ro_hex", hex(Bytes(100, 0xCD))}, {"code.data_hex", "010203"}}},
        {"no rodata, no data",
         [](auto& r) {
             // Empty segments take no pages, so both addresses fall on 0x101000, right after the
             // single text page.
             r.rodata.clear();
             r.data.clear();
         },
         "",
         {{"exh.ro.pages", "0"}, {"exh.ro.addr", std::to_string(0x101000)}, {"exh.data.pages", "0"},
          {"exh.data.addr", std::to_string(0x101000)}, {"code.size", "4096"}}},
        {"no icon or banner", [](auto& r) { r.exefs_icon_banner = false; }, "",
         {{"exefs.count", "1"}, {"exefs.0.name", ".code"}}},
        {"bad NCSD magic", [](auto& r) { r.damage.bad_ncsd_magic = true; }, "ncsd",
         {{"ncsd.magic", "NCSX"}, {"ncch.magic", "NCCH"}}},
        {"bad NCCH magic inside an NCSD", [](auto& r) { r.damage.bad_ncch_magic = true; }, "",
         {{"container", "ncsd"}, {"ncsd.magic", "NCSD"}, {"ncch.magic", "NCCX"}}},
        {"bad magic of a bare NCCH",
         [](auto& r) {
             // Without an NCSD around it the broken magic is the file's only one, so the reader
             // has to be told what it is looking at.
             r.container = dumpmaker::Container::ncch;
             r.damage.bad_ncch_magic = true;
         },
         "ncch",
         {{"ncch.magic", "NCCX"}}},
        {"encrypted", [](auto& r) { r.damage.encrypted = true; }, "",
         {{"ncch.encrypted", "1"}, {"ncch.flags7", "0"}, {"code.text_hex", "1eff2fe1"}}},
        {"no code", [](auto& r) { r.damage.no_code = true; }, "",
         {{"exefs.code.present", "0"}, {"exefs.count", "2"}, {"exefs.0.name", "banner"}}},
        {"no romfs", [](auto& r) { r.damage.no_romfs = true; }, "",
         {{"romfs.present", "0"}, {"ncch.romfs.offset", "0"}, {"ncch.romfs.size", "0"},
          {"ncch.no_romfs_flag", "1"}, {"exefs.code.present", "1"}}},
        {"truncated inside the ExeFS", [](auto& r) { r.damage.truncate_at = 0x4000 + 0xA00 + 0x100; }, "",
         {{"file.size", std::to_string(0x4000 + 0xA00 + 0x100)}, {"ncch.magic", "NCCH"},
          {"error", "short: exefs header"}},
         false},
        {"truncated inside the NCSD header", [](auto& r) { r.damage.truncate_at = 0x110; }, "",
         {{"file.size", "272"}, {"error", "short: ncsd header"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kdtest::TempTree tree;
        dumpmaker::DumpRecipe recipe;
        c.set(recipe);
        Fields f = read_dump(write_recipe(tree, recipe), c.read_as);
        for (const auto& [k, v] : c.want) EXPECT_EQ(get(f, k), v) << k;
        // Cut dumps are left out because they carry an "error" field, which expect_sound refuses.
        if (c.sound) expect_sound(f);
    }
}

TEST(DumpMaker, LayoutPointsAtTheParts) {
    kdtest::TempTree tree;
    dumpmaker::DumpRecipe recipe;
    dumpmaker::DumpLayout lay;
    Bytes file = read_bytes(write_recipe(tree, recipe, &lay));
    // A fatal check, because the iterator arithmetic below relies on the offsets lying inside the
    // file.
    ASSERT_EQ(file.size(), lay.file_size);
    EXPECT_EQ(lay.ncch_offset, 0x4000u);
    // The magic comes after the 0x100-byte signature that opens an NCCH header.
    EXPECT_EQ(std::string(file.begin() + lay.ncch_offset + 0x100, file.begin() + lay.ncch_offset + 0x104), "NCCH");
    EXPECT_EQ(lay.exheader_offset, lay.ncch_offset + 0x200);
    EXPECT_EQ(std::string(file.begin() + lay.romfs_offset, file.begin() + lay.romfs_offset + 4), "IVFC");
    EXPECT_EQ(Bytes(file.begin() + lay.code_offset, file.begin() + lay.code_offset + 4), dumpmaker::return_program());
    // Writes the same recipe again for the reader; file already holds the first copy in memory.
    // The layout counts from the start of the file and the NCCH fields from the NCCH, hence the
    // added offset.
    Fields f = read_dump(write_recipe(tree, recipe));
    EXPECT_EQ(lay.exefs_offset, lay.ncch_offset + num(f, "ncch.exefs.offset") * 0x200);
    EXPECT_EQ(lay.romfs_level3_offset - lay.romfs_offset, num(f, "ivfc.level3_at"));
    EXPECT_EQ(lay.code_size, num(f, "code.size"));
    // Level 3 sits where a real image has it.
    EXPECT_EQ(num(f, "ivfc.level3_at"), align_up(0x60 + num(f, "ivfc.master_size"), 4096));
}

TEST(DumpMaker, RomfsHoldsNestedFilesAndFindsThemByHash) {
    std::vector<dumpmaker::RomfsFile> files = {
        {"/a.txt", bytes_of("alpha")},
        {"/b/c.bin", {}},
        {"/b/d/e.txt", bytes_of("deep")},
        {"/b/empty", {}},
        {"/z/\xE6\x97\xA5\xE6\x9C\xAC.txt", bytes_of("utf-16 name")},
        {"/z/\xF0\x9F\x8E\xAE", bytes_of("surrogate pair")},
    };
    // Index 1 is /b/c.bin, which so receives each byte value once; keep its place if the list
    // above changes.
    for (int i = 0; i < 256; ++i) files[1].data.push_back(uint8_t(i));
    // Enough files in one folder for a hash table past the small sizes.
    for (int i = 0; i < 40; ++i) files.push_back({"/many/f" + std::to_string(i), Bytes(size_t(i), uint8_t(i))});
    // Enough data for several level 3 blocks and so several hashes per level.
    files.push_back({"/big.bin", Bytes(3 * 4096 + 17, 0x5A)});

    kdtest::TempTree tree;
    dumpmaker::DumpRecipe recipe;
    recipe.romfs_files = files;
    Fields f = read_dump(write_recipe(tree, recipe));
    expect_sound(f);
    EXPECT_EQ(num(f, "romfs.file_count"), files.size());
    // Folders come from the file paths alone. These five, the root included, are the 5 passed to
    // the hash table count below.
    EXPECT_EQ(get(f, "romfs.dirs"), "/,/b,/b/d,/many,/z");
    for (const auto& file : files) EXPECT_EQ(get(f, "romfs.file:" + file.path), hex(file.data)) << file.path;
    // A hash table is an array of 32-bit entries, hence the factor 4.
    EXPECT_EQ(num(f, "l3.dir_hash.size"), 4u * dumpmaker::romfs_hash_table_count(5));
    EXPECT_EQ(num(f, "l3.file_hash.size"), 4u * dumpmaker::romfs_hash_table_count(uint32_t(files.size())));
    // A SHA-256 hash has 32 bytes, so a larger level 2 proves that level 3 spans more than one
    // block.
    EXPECT_GT(num(f, "ivfc.level2.size"), 32u);
}

TEST(DumpMaker, RejectsRomfsPathsThatCannotBe) {
    // In order: no leading slash, an empty part, a trailing slash, a duplicate, a file that is
    // also needed as a folder in both orders, and a byte that cannot occur in UTF-8.
    const std::vector<std::vector<std::string>> cases = {
        {"no-slash.txt"}, {"/a//b"}, {"/a/"}, {"/x", "/x"}, {"/x", "/x/y"}, {"/x/y", "/x"}, {"/bad\xFF"},
    };
    for (const auto& paths : cases) {
        SCOPED_TRACE(paths.back());
        dumpmaker::DumpRecipe recipe;
        // Drops the recipe's default file, so that the row's paths are the whole tree.
        recipe.romfs_files.clear();
        for (const auto& p : paths) recipe.romfs_files.push_back({p, bytes_of("x")});
        kdtest::TempTree tree;
        std::string error;
        EXPECT_FALSE(dumpmaker::write_dump(recipe, tree.path() + "/g.3ds", &error));
        EXPECT_FALSE(error.empty());
        // A refused recipe must not leave a file behind.
        EXPECT_FALSE(tree.exists("g.3ds"));
    }
}

TEST(DumpMaker, RomfsHashTableCounts) {
    // The count is at least 3. Small sizes go to the next odd number, so 4 gives 5 and 18 gives
    // 19. Larger ones skip multiples of small primes: 20, 21 and 22 are passed over for 23, and 24
    // ends at 29.
    const std::pair<uint32_t, uint32_t> table[] = {{0, 3},   {1, 3},   {2, 3},   {3, 3},   {4, 5},  {5, 5},
                                                   {18, 19}, {19, 19}, {20, 23}, {24, 29}, {30, 31}, {290, 293}};
    for (auto [entries, count] : table) EXPECT_EQ(dumpmaker::romfs_hash_table_count(entries), count) << entries;
    // With parent 0 and no characters to mix in, the result is the bare starting value of the
    // hash.
    EXPECT_EQ(dumpmaker::romfs_name_hash(0, u""), 123456789u);
}

TEST(DumpMaker, Sha256KnownAnswers) {
    // The lengths cover the padding cases. The 56-byte text needs a second 64-byte block, since
    // the end mark and the 8-byte length no longer fit (56 + 1 + 8 = 65), and 1000 bytes run
    // through many blocks.
    const std::pair<std::string, std::string> table[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& [text, want] : table) {
        auto h = dumpmaker::sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        EXPECT_EQ(hex(Bytes(h.begin(), h.end())), want) << text.size();
    }
}

// ---- kd_mkdump ----

TEST(MkdumpCli, BadArgumentsGiveOneErrorLine) {
    kdtest::TempTree tree;
    const std::string out = tree.path() + "/o.3ds";
    // A readable host file, so the row with the relative RomFS path fails for its path and not for
    // the file.
    const std::string host = tree.write_file("host.bin", "x");
    // Numeric rows sit just past a limit: 17 hex digits for a 64-bit id, 256 for a byte,
    // 0x100000000 for 32 bits. Others have trailing letters, a minus sign or no digits.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no output file"},
        {{out, "--frobnicate"}, "unknown option --frobnicate"},
        {{out, "--code"}, "--code needs a value"},
        {{out, "--code", tree.path() + "/missing.bin"}, "cannot read"},
        {{out, "--code", tree.write_file("empty.bin", "")}, "empty"},
        {{out, "--program-id", "xyz"}, "--program-id"},
        {{out, "--program-id", "12345678901234567"}, "--program-id"},
        {{out, "--priority", "256"}, "--priority"},
        {{out, "--priority", "-1"}, "--priority"},
        {{out, "--stack", "12abc"}, "--stack"},
        {{out, "--stack", "0x100000000"}, "--stack"},
        {{out, "--truncate", ""}, "--truncate"},
        {{out, "--romfs-file", "noequals"}, "PATH=HOSTFILE"},
        {{out, "--romfs-file", "/x=" + tree.path() + "/missing"}, "cannot read"},
        {{out, "--romfs-file", "relative=" + host}, "romfs path"},
        {{out, "--title", "NINECHARS"}, "--title"},
        {{out, tree.path() + "/second.3ds"}, "more than one output file"},
        {{tree.path() + "/no/such/dir/o.3ds"}, "cannot create"},
    };
    for (const auto& [args, want] : cases) {
        SCOPED_TRACE(want);
        auto r = kdtest::run_process(kdtest::fixture("kd_mkdump"), args, kToolEnv, tree.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Counting newlines catches both a second message and a missing line end.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("kd_mkdump: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        // Also covers rows whose arguments are refused after the output name was read.
        EXPECT_FALSE(tree.exists("o.3ds"));
    }
}

TEST(MkdumpCli, OptionsReachTheFile) {
    kdtest::TempTree tree;
    // The length is given because the first byte is zero; a plain literal would end there and give
    // an empty file.
    const std::string one = tree.write_file("one.bin", std::string("\x00\x01\x02", 3));
    const std::string two = tree.write_file("two.txt", "second file\n");
    // The little-endian word 0xEAFFFFFE, a branch to itself.
    const std::string code = tree.write_file("code.bin", std::string("\xfe\xff\xff\xea", 4));
    struct Row {
        std::vector<std::string> args;
        std::string read_as;
        Fields want;
    };
    // Program ids are read as hex with or without 0x, while the other numbers are decimal unless
    // prefixed. An empty --rodata file is accepted and drops the segment, unlike an empty --code.
    // A cut at 4096 lies between the NCSD header and the partition at 0x4000, so the NCCH header
    // is what comes up short.
    const std::vector<Row> rows = {
        {{}, "", {{"container", "ncsd"}, {"ncch.program_id", std::to_string(dumpmaker::kSecondGameId)},
                  {"romfs.file:/hello.txt", hex(bytes_of(kHello))}, {"code.text_hex", "1eff2fe1"}}},
        {{"--ncch", "--program-id", "0004000000C3A500", "--priority", "24", "--stack", "0x8000", "--code", code},
         "",
         {{"container", "ncch"}, {"ncch.program_id", std::to_string(dumpmaker::kFirstGameId)},
          {"exh.priority", "24"}, {"exh.stack", "32768"}, {"code.text_hex", "feffffea"}}},
        {{"--program-id", "0x0004000000ABC100"}, "", {{"ncch.program_id", std::to_string(0x0004000000ABC100ull)}}},
        {{"--romfs-file", "/data/one.bin=" + one, "--romfs-file", "/two.txt=" + two},
         "",
         {{"romfs.file_count", "2"}, {"romfs.file:/data/one.bin", "000102"},
          {"romfs.file:/two.txt", hex(bytes_of("second file\n"))}, {"romfs.dirs", "/,/data"}}},
        {{"--bad-magic"}, "ncsd", {{"ncsd.magic", "NCSX"}, {"ncch.magic", "NCCH"}}},
        {{"--ncch", "--bad-magic"}, "ncch", {{"ncch.magic", "NCCX"}}},
        {{"--bad-ncch-magic"}, "", {{"ncsd.magic", "NCSD"}, {"ncch.magic", "NCCX"}}},
        {{"--encrypted"}, "", {{"ncch.encrypted", "1"}}},
        {{"--no-code"}, "", {{"exefs.code.present", "0"}}},
        {{"--no-romfs"}, "", {{"romfs.present", "0"}, {"ncch.romfs.offset", "0"}}},
        {{"--truncate", "4096"}, "", {{"file.size", "4096"}, {"error", "short: ncch header"}}},
        {{"--rodata", "/dev/null", "--data", two, "--bss", "0x10", "--remaster", "7", "--title", "T", "--product-code",
          "CTR-P-TEST"},
         "",
         {{"exh.ro.pages", "0"}, {"code.data_hex", hex(bytes_of("second file\n"))}, {"exh.bss", "16"},
          {"exh.remaster", "7"}, {"exh.title", "T"}, {"ncch.product_code", "CTR-P-TEST"}}},
    };
    for (const auto& row : rows) {
        // Rows share one output name, so a run has to overwrite the dump of the row before.
        std::vector<std::string> args = {tree.path() + "/o.3ds"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = kdtest::run_process(kdtest::fixture("kd_mkdump"), args, kToolEnv, tree.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Fields f = read_dump(args[0], row.read_as);
        for (const auto& [k, v] : row.want) EXPECT_EQ(get(f, k), v) << k;
    }
}

// ---- guest code ----

TEST(GuestCode, AssembledWordsAreTheExpectedInstructions) {
    // The bytes are checked twice, against the dump maker's own copy of the program and through
    // objdump's reading of them.
    struct Row {
        std::string bin;
        Bytes mirror; // what the dump maker and the fixture module stand for
        std::string word, disassembly;
    };
    // In 0xeafffffe the offset is -2 words, or -8 bytes. The ARM pc reads 8 ahead, at 0x100008, so
    // the target is 0x100000, the instruction itself.
    const Row rows[] = {
        {"guest_return.bin", dumpmaker::return_program(), "e12fff1e", "bx\tlr"},
        {"guest_spin.bin", dumpmaker::spin_program(), "eafffffe", "b\t0x100000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bin);
        EXPECT_EQ(read_bytes(kdtest::fixture(row.bin)), row.mirror);
        // A raw binary has no sections or architecture of its own, so -D, the format and -marm
        // must be given. The adjusted address makes the branch target print as the real load
        // address.
        auto r = kdtest::run_process("/usr/bin/arm-none-eabi-objdump",
                                     {"-D", "-b", "binary", "-marm", "--adjust-vma=0x100000", kdtest::fixture(row.bin)},
                                     kToolEnv, "/");
        ASSERT_EQ(r.status, 0) << r.err;
        std::regex line(R"(^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*?)\s*$)");
        std::vector<std::string> found;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            // objdump's headings do not have the address, word and text form and are skipped.
            if (!std::regex_match(l, m, line)) continue;
            EXPECT_EQ(m[1].str(), "100000");
            EXPECT_EQ(m[2].str(), row.word);
            found.push_back(m[3].str());
        }
        // Comparing whole lists also proves that there is exactly one instruction.
        EXPECT_EQ(found, std::vector<std::string>{row.disassembly}) << r.out;
    }
}

// ---- fixture native modules ----

const std::vector<std::string> kModules = {"return", "spin", "abi2", "ctx361", "otherfp", "nulldesc", "noexport"};

std::string module_path(const std::string& variant) { return kdtest::fixture("libfixture_" + variant + ".so"); }

// The argument which is the nm option that selects defined or undefined symbols.
std::vector<std::pair<char, std::string>> dynamic_symbols(const std::string& lib, const std::string& which) {
    auto r = kdtest::run_process("/usr/bin/nm", {"-D", which, lib}, kToolEnv, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<char, std::string>> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // Defined symbols print as address, type and name, undefined ones as type and name, so the
        // last two words fit both.
        if (w.size() >= 2) out.emplace_back(w[w.size() - 2][0], w.back());
    }
    return out;
}

TEST(FixtureModules, ExportOnlyTheirEntryPointsAndImportNothing) {
    // Weak references every shared object from this compiler carries.
    const std::set<std::string> harmless = {"__cxa_finalize", "__gmon_start__", "_ITM_deregisterTMCloneTable",
                                            "_ITM_registerTMCloneTable"};
    for (const auto& v : kModules) {
        SCOPED_TRACE(v);
        std::set<std::string> defined;
        for (const auto& [type, name] : dynamic_symbols(module_path(v), "--defined-only")) {
            // T is a global function; an exported variable or weak symbol fails here.
            EXPECT_EQ(type, 'T') << name;
            defined.insert(name);
        }
        // Every variant exports the region spans, "noexport" included; that one lacks just the
        // descriptor function.
        std::set<std::string> want = {"kd_aot_region_spans"};
        if (v != "noexport") want.insert("kd_aot_module");
        EXPECT_EQ(defined, want);
        for (const auto& [type, name] : dynamic_symbols(module_path(v), "--undefined-only"))
            EXPECT_TRUE(harmless.count(name)) << "imports " << name;
    }
}

// Holds a module open for its own lifetime. Descriptors, spans and functions obtained through it
// point into the library and end with it. The destructor closes the handle, so a copy would close
// it twice.
struct Module {
    void* handle = nullptr;
    KdAotModuleFn module = nullptr;
    KdAotRegionSpansFn spans = nullptr;
    explicit Module(const std::string& path) {
        // RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_LOCAL
        // keeps the variants' equal export names apart.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // All three pointers stay null, and the caller can still ask dlerror() for the reason.
        if (!handle) return;
        // Stays null for "noexport", which the tests treat as a valid result.
        module = reinterpret_cast<KdAotModuleFn>(dlsym(handle, "kd_aot_module"));
        spans = reinterpret_cast<KdAotRegionSpansFn>(dlsym(handle, "kd_aot_region_spans"));
    }
    ~Module() {
        if (handle) dlclose(handle);
    }
};

TEST(FixtureModules, DescriptorsAreWhatEachVariantClaims) {
    struct Row {
        std::string variant;
        bool has_export, null_desc;
        uint32_t abi, context;
        bool our_digest;
    };
    // The broken variants each depart from "return" in one point: version 2, context size 361,
    // another digest, a null descriptor or no descriptor function. The zeros in the last two rows
    // are not compared, because the loop leaves them earlier.
    const Row rows[] = {
        {"return", true, false, 1, 360, true},  {"spin", true, false, 1, 360, true},
        {"abi2", true, false, 2, 360, true},    {"ctx361", true, false, 1, 361, true},
        {"otherfp", true, false, 1, 360, false}, {"nulldesc", true, true, 0, 0, false},
        {"noexport", false, false, 0, 0, false},
    };
    const std::string fingerprint = KD_BUILD_FINGERPRINT;
    // A digest is 64 hex digits, the length that is copied from the descriptor below.
    ASSERT_EQ(fingerprint.size(), 64u);
    const size_t text_size = read_bytes(kdtest::fixture("guest_return.bin")).size();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variant);
        Module m(module_path(row.variant));
        ASSERT_NE(m.handle, nullptr) << dlerror();
        ASSERT_NE(m.spans, nullptr);
        uint32_t count = 0;
        const RegionSpan* spans = m.spans(&count);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(spans[0].entry, 0x100000u);
        EXPECT_EQ(spans[0].thumb, 0u);
        EXPECT_EQ(spans[0].begin, 0x100000u);
        // The span ends at the exact text size of 4 bytes, whereas code_size further down is
        // rounded to the page, 4096.
        EXPECT_EQ(spans[0].end - spans[0].begin, text_size);
        ASSERT_EQ(m.module != nullptr, row.has_export);
        if (!row.has_export) continue;
        const NativeModule* d = m.module();
        ASSERT_EQ(d == nullptr, row.null_desc);
        // A null descriptor is what "nulldesc" promises; there is nothing more to read.
        if (!d) continue;
        EXPECT_EQ(d->abi_version, row.abi);
        EXPECT_EQ(d->context_size, row.context);
        // The length is passed explicitly, so no terminator is needed after the digits.
        std::string digest(d->tool_digest, 64);
        EXPECT_EQ(digest == fingerprint, row.our_digest) << digest;
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
        EXPECT_EQ(d->code_base, 0x100000u);
        EXPECT_EQ(d->code_size, align_up(text_size, 4096));
        ASSERT_EQ(d->shard_count, 1u);
        // The count is reached through a pointer in the shard, hence the dereference.
        ASSERT_EQ(*d->shards[0].count, 1u);
        const NativeEntry& e = d->shards[0].entries[0];
        EXPECT_EQ(e.guest_addr, 0x100000u);
        EXPECT_EQ(e.thumb, 0u);
        EXPECT_NE(e.fn, nullptr);
    }
}

TEST(FixtureModules, FunctionsDoWhatTheGuestWordsDo) {
    struct Row {
        std::string variant;
        // Three calls for "spin" show that it can be entered again from where it left off, since
        // r15 still holds its own address.
        int calls;
        uint32_t r15_after; // `bx lr` leaves for lr; `b .` stays put
    };
    for (const Row& row : {Row{"return", 1, KD_RETURN_TO_HOST}, Row{"spin", 3, 0x100000u}}) {
        SCOPED_TRACE(row.variant);
        Module m(module_path(row.variant));
        ASSERT_NE(m.module, nullptr) << dlerror();
        NativeFn fn = m.module()->shards[0].entries[0].fn;
        GuestContext ctx{};
        // `bx lr` jumps to r14, so this value must turn up in r15 afterwards.
        ctx.r[14] = KD_RETURN_TO_HOST;
        ctx.r[15] = 0x100000;
        ctx.r[0] = 0x1234;
        ctx.budget = 1000;
        for (int i = 0; i < row.calls; ++i) {
            // A value the function has to overwrite; without it a reason left from the previous
            // call could pass.
            ctx.exit_reason = 0xFFu;
            fn(&ctx);
            EXPECT_EQ(ctx.exit_reason, uint32_t(NATIVE_EXIT_BUDGET));
            EXPECT_EQ(ctx.r[15], row.r15_after);
        }
        // One instruction is counted per call. With a budget of 1000, this shows that "spin"
        // returns after each pass and does not loop until the budget is gone.
        EXPECT_EQ(ctx.executed, uint64_t(row.calls));
        // Registers that the guest word does not touch must come back unchanged.
        EXPECT_EQ(ctx.r[0], 0x1234u);
        EXPECT_EQ(ctx.r[14], KD_RETURN_TO_HOST);
    }
}

TEST(FixtureModules, DemoModuleIsBuiltForThisRuntimeAndTheDemoCode) {
    const std::string demo = std::string(KORDYN_BUILD_DIR) + "/demo/libkd_aot.so";
    // Fails early with the path if the demo module has not been built, before nm is asked about
    // it.
    ASSERT_FALSE(read_bytes(demo).empty()) << demo;
    // The module interface's two exports and nothing taken from the runtime.
    std::set<std::string> defined, undefined;
    for (const auto& [type, name] : dynamic_symbols(demo, "--defined-only"))
        defined.insert(name);
    for (const auto& [type, name] : dynamic_symbols(demo, "--undefined-only"))
        undefined.insert(name);
    // Imports from other libraries are allowed here, unlike in the fixtures, as long as no name
    // contains "kd_".
    EXPECT_EQ(defined, (std::set<std::string>{"kd_aot_module", "kd_aot_region_spans"}));
    for (const std::string& name : undefined)
        EXPECT_EQ(name.find("kd_"), std::string::npos) << name;
}

// ---- the harness ----

TEST(Harness, NonexistentCwdFailsCleanly) {
    auto r = kdtest::run_kordyn({"--version"}, {}, "/nonexistent/kdtest-cwd");
    // -1 means that no exit status exists. With signal 0 and no timeout it tells a failed start
    // from a killed child, and the reason is put into err.
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(kdtest::first_line(r.err), "kdtest: cannot enter cwd /nonexistent/kdtest-cwd: No such file or directory");
}

TEST(Harness, NonexistentProgramFailsCleanly) {
    kdtest::TempTree tree;
    // The folder exists and the program does not, so this reaches the step after the one tested
    // above.
    auto r = kdtest::run_process(tree.path() + "/nothing", {}, {}, tree.path());
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err.rfind("kdtest: cannot run ", 0), 0u) << r.err;
}

const std::string kPython = "/usr/bin/python3";

TEST(Harness, ChildGetsACleanEnvironmentAndEmptyStdin) {
    kdtest::TempTree tree;
    // Runs env in the program's place to see what it would receive. A caller's SDL_VIDEODRIVER
    // replaces the preset, the untouched audio driver stays "dummy", and a value may itself
    // contain an equals sign.
    auto r = kdtest::run_as_kordyn("/usr/bin/env", {}, {{"SDL_VIDEODRIVER", "x11"}, {"KD_EXTRA", "a=b"}},
                                   tree.path(), {});
    ASSERT_EQ(r.status, 0) << r.err;
    // A set, because env's order does not matter, while an extra or missing variable still fails
    // the comparison.
    std::set<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.insert(l);
    std::set<std::string> expect = {"PATH=/usr/bin:/bin", "HOME=" + tree.path(), "SDL_VIDEODRIVER=x11",
                                    "SDL_AUDIODRIVER=dummy", "KD_EXTRA=a=b"};
    // Only the sanitizer run's settings come through, as they are.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) expect.insert(std::string(name) + "=" + value);
    EXPECT_EQ(lines, expect);

    r = kdtest::run_as_kordyn(kPython, {"-c", "import os,sys; print(os.getcwd()); print(repr(sys.stdin.read()))"}, {},
                              tree.path(), {});
    ASSERT_EQ(r.status, 0) << r.err;
    // getcwd returns the resolved path, so the expected one is made canonical too. The '' shows
    // that stdin was at its end and did not block.
    EXPECT_EQ(r.out, fs::canonical(tree.path()).string() + "\n''\n");
}

TEST(Harness, CollectsLargeOutputOnBothStreams) {
    kdtest::TempTree tree;
    // Fills stderr well past a pipe's buffer before stdout sees anything.
    auto r = kdtest::run_process(
        kPython,
        {"-c", "import sys\nsys.stderr.write('e' * (3 << 20)); sys.stderr.flush()\n"
               "sys.stdout.write('o' * (3 << 20)); sys.stdout.flush()\nsys.stderr.write('!')\nsys.exit(7)"},
        kToolEnv, tree.path());
    // Getting here takes a harness that drains both pipes together: reading stdout to its end
    // first would leave the child stuck on its 3 MiB of stderr. Status 7 shows that the exit code
    // is passed on.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, std::string(3 << 20, 'o'));
    EXPECT_EQ(r.err, std::string(3 << 20, 'e') + "!");
}

TEST(Harness, KillsOnTimeoutAndPassesSignals) {
    kdtest::TempTree tree;
    // Prints before it sleeps, so the test can see that output from before the kill is kept.
    const std::vector<std::string> sleeper = {"-c", "import time; print('up', flush=True); time.sleep(60)"};
    auto t0 = std::chrono::steady_clock::now();
    kdtest::RunOptions o;
    o.timeout_s = 0.5;
    auto r = kdtest::run_process(kPython, sleeper, kToolEnv, tree.path(), o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "up\n");
    // Well below the child's 60 seconds, so the harness cannot have waited for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

    // The limit is now far beyond the 0.3 seconds of the signal, so the child ends by SIGTERM and
    // must not be reported as timed out.
    o.timeout_s = 20;
    o.after_start = kdtest::signal_after(SIGTERM, 0.3);
    r = kdtest::run_process(kPython, sleeper, kToolEnv, tree.path(), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.status, -1);
}

TEST(Harness, LimitsAddressSpace) {
    kdtest::TempTree tree;
    kdtest::RunOptions o;
    // 2^20 KiB is 1 GiB, or 1073741824 bytes, which the child must see as both its soft and its
    // hard limit.
    o.vm_limit_kib = 1ul << 20;
    auto r = kdtest::run_process(kPython, {"-c", "import resource; print(resource.getrlimit(resource.RLIMIT_AS))"},
                                 kToolEnv, tree.path(), o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(1073741824, 1073741824)\n");
}

TEST(Harness, LogIsTheNewestSessionLog) {
    kdtest::TempTree tree;
    EXPECT_EQ(kdtest::newest_log(tree.path()), "");
    auto old_log = tree.write_file("user/logs/kordyn_20240101_000000.log", "old");
    tree.write_file("user/logs/kordyn_20240102_000000.log", "new");
    auto stray = tree.write_file("user/logs/other.log", "stray");
    tree.write_file("user/logs/kordyn_x.txt", "not a log");
    auto now = fs::last_write_time(old_log);
    // Times are set by hand because files written in quick succession may share one. The stray
    // file becomes the newest of all, so it is the name that has to exclude it.
    fs::last_write_time(old_log, now - std::chrono::hours(2));
    fs::last_write_time(stray, now + std::chrono::hours(1));
    EXPECT_EQ(kdtest::newest_log(tree.path()), "new");
    // This program writes no log, so the result carries the newest one that was already there.
    auto r = kdtest::run_as_kordyn("/usr/bin/true", {}, {}, tree.path(), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.log, "new");
}

TEST(Harness, TempTreeMakesAndRemovesItsFolder) {
    // Declared outside the block, so the path can still be checked after the tree is destroyed.
    std::string root;
    {
        kdtest::TempTree tree;
        root = tree.path();
        EXPECT_TRUE(fs::is_directory(root + "/user/kd"));
        EXPECT_TRUE(fs::is_directory(root + "/user/logs"));
        EXPECT_EQ(tree.write_file("a/b/c.txt", "text\n"), root + "/a/b/c.txt");
        EXPECT_EQ(tree.read_file("a/b/c.txt"), "text\n");
        EXPECT_EQ(tree.read_file("missing"), "");
        // A second tree while the first is alive must get a folder of its own.
        kdtest::TempTree other;
        EXPECT_NE(other.path(), root);
    }
    // With this variable set, trees are kept for inspection and the check does not apply.
    if (!std::getenv("KDTEST_KEEP")) {
        EXPECT_FALSE(fs::exists(root));
    }
}

TEST(Harness, SmallHelpers) {
    // The line end is dropped together with a carriage return before it, and a text that starts
    // with a newline has an empty first line.
    const std::pair<std::string, std::string> lines[] = {
        {"abc\ndef\n", "abc"}, {"abc", "abc"}, {"", ""}, {"x\r\ny", "x"}, {"\nfoo", ""}};
    for (const auto& [text, want] : lines) EXPECT_EQ(kdtest::first_line(text), want) << text;
    EXPECT_EQ(kdtest::fixture("return.3ds"), std::string(KORDYN_FIXTURE_DIR) + "/return.3ds");
}

} // namespace
