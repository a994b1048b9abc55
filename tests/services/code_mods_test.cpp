// Code mods and the ExHeader override: which mod's files win, the order of
// the patches, the results, and the start's dump step with real mods.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/guest_memory.h"
#include "kernel/memory_regions.h"
#include "main/dump_headers.h"
#include "main/game_start.h"
#include "services/code_mods.h"
#include "services/gamefile.h"
#include "services/mods_support.h"

using dumpmaker::ModFile;
using dumpmaker::ModTree;
using mods_test::activate;
using mods_test::mod;
using mods_test::ModsScene;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The 16 bytes all differ, so a patch that lands at the wrong offset cannot go unnoticed.
const Bytes kCode = bytes("0123456789abcdef");
constexpr uint32_t kLimit = 32; // the code and 16 bytes of BSS room

// The zeros after the code stand for the BSS room that patches may also write to. A size below the
// code's length would cut it.
Bytes area_of(const Bytes &code, uint32_t size) {
    Bytes a = code;
    a.resize(size, 0);
    return a;
}

// An IPS patch carries no checksum of its source, so unlike bps_at this needs no image to start
// from.
Bytes ips_at(uint32_t offset, const std::string &data) {
    return dumpmaker::ips_patch({{{offset, bytes(data), 0, 0}}, true, std::nullopt});
}

// A BPS patch from the dump's area (code and room) to that area with data
// written at offset.
Bytes bps_at(uint32_t offset, const std::string &data, const Bytes &from = area_of(kCode, kLimit)) {
    // A BPS patch holds the size and CRC of its source. `from` therefore has to equal what the
    // applier holds at that moment: by default all 32 bytes of the area, not the 16 of the code.
    Bytes to = from;
    // Data past the end makes the target longer than the source; this is how the growing case gets
    // its size.
    if (to.size() < offset + data.size())
        to.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), to.begin() + offset);
    return dumpmaker::bps_patch(dumpmaker::bps_recipe(from, to));
}

constexpr const char *kNotRegular =
    " is not a regular file (a FIFO, a folder or a device?): read failed, going on without it\n";

// One row: mods in order of precedence, then what mods_apply_code has to return and print. The
// result is 1 for changed code, 0 for nothing to do and -1 for a patch or file that is refused.
struct CodeCase {
    const char *name;
    std::vector<ModTree> mods;
    int result;
    Bytes code;     // the returned block's bytes, or the caller's when untouched
    uint32_t size;  // the new code size
    std::string lines; // "@" stands for the mods folder
    std::vector<std::string> fifos = {}; // made in the mods folder after the mods
};

// Replaces until no '@' is left, so the folder's own path must not contain one or the loop would
// not end.
std::string expand(std::string text, const std::string &folder) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, folder);
    return text;
}

// Replacement and patches follow different orders. The first mod with a code.bin supplies the
// code, and within one mod the exefs/ file comes first. Patches run from the last mod to the
// first, so the first mod writes last and its bytes win. BPS goes before IPS, even from a later
// mod: a BPS patch checks its source and would refuse bytes that an IPS patch had already changed.
TEST(CodeMods, PrecedenceOfReplacementsAndPatches) {
    // A code.bin alone sets the size to its own length, and the 16 bytes of BSS room follow it: 4
    // bytes give an area of 4 + 16 = 20. Once a patch has applied, the size is the whole area,
    // because the patch may have written into the room: 32 for the game's code, 20 for the 4-byte
    // code.bin.
    const CodeCase cases[] = {
        {"no mod file for the code", {mod("A", {{"romfs/x", {1}}})}, 0, kCode, 16, ""},
        {"A's code.bin against B's exefs/code.bin",
         {mod("A", {{"code.bin", bytes("AAAA")}}), mod("B", {{"exefs/code.bin", bytes("BBBBBB")}})},
         1,
         area_of(bytes("AAAA"), 20),
         4,
         "kd: code.bin from @A/ (4 bytes)\n"},
        {"within a mod exefs/code.bin wins",
         {mod("A", {{"code.bin", bytes("AAAA")}, {"exefs/code.bin", bytes("EE")}})},
         1,
         area_of(bytes("EE"), 18),
         2,
         "kd: code.bin from @A/ (2 bytes)\n"},
        {"an empty code.bin counts",
         {mod("A", {{"exefs/code.bin", {}}}), mod("B", {{"code.bin", bytes("BBBB")}})},
         1,
         Bytes(16, 0),
         0,
         "kd: code.bin from @A/ (0 bytes)\n"},
        {"exefs/code.ips beside code.bps: only the first row",
         {mod("A", {{"exefs/code.ips", ips_at(0, "I")}, {"code.bps", bps_at(1, "B")}})},
         1,
         area_of(bytes("I123456789abcdef"), 32),
         32,
         "kd: code patched by @A/exefs/code.ips\n"},
        {"A's code.ips against B's code.bps: BPS first",
         {mod("A", {{"code.ips", ips_at(0, "II")}}), mod("B", {{"code.bps", bps_at(1, "BBB")}})},
         1,
         area_of(bytes("IIBB456789abcdef"), 32),
         32,
         "kd: code patched by @B/code.bps\nkd: code patched by @A/code.ips\n"},
        {"two IPS patches on one offset: the first mod's bytes stay",
         {mod("A", {{"code.ips", ips_at(2, "AA")}}), mod("B", {{"exefs/code.ips", ips_at(2, "BBB")}}),
          mod("C", {{"code.ips", ips_at(20, "C")}})},
         1,
         [] {
             // C, B, A in turn: B writes BBB at 2 to 4, then A writes AA over 2 and 3, and one B
             // is left at 4. C's byte at 20 lies in the BSS room.
             Bytes a = area_of(bytes("01AAB56789abcdef"), 32);
             a[20] = 'C';
             return a;
         }(),
         32,
         "kd: code patched by @C/code.ips\nkd: code patched by @B/exefs/code.ips\nkd: code patched by @A/code.ips\n"},
        {"a code.bin with its own patch",
         {mod("A", {{"code.bin", bytes("AAAA")}, {"code.ips", ips_at(1, "Z")}})},
         1,
         area_of(bytes("AZAA"), 20),
         20,
         "kd: code.bin from @A/ (4 bytes)\nkd: code patched by @A/code.ips\n"},
        {"a BPS target larger than the area sets the size",
         {mod("A", {{"code.bps", bps_at(36, "grow")}})},
         1,
         [] {
             // The data ends at 36 + 4 = 40, past the limit of 32. A BPS patch names its own
             // target size, so this is accepted, while the IPS record in the next row, which ends
             // at 33, is refused.
             Bytes a = area_of(kCode, 40);
             std::memcpy(a.data() + 36, "grow", 4);
             return a;
         }(),
         40,
         "kd: code patched by @A/code.bps\n"},
        {"an IPS record past the area",
         {mod("A", {{"code.ips", ips_at(31, "ZZ")}})},
         -1,
         kCode,
         16,
         "kd: @A/code.ips does not fit the game's code\n"},
        {"a patch the applier refuses",
         {mod("A", {{"code.bps", bps_at(0, "x", area_of(bytes("other"), kLimit))}}),
          mod("B", {{"code.ips", ips_at(0, "ok")}})},
         -1,
         kCode,
         16,
         "kd: BPS patch: made for another file\nkd: @A/code.bps does not fit the game's code\n"},
        {"a refusal after a patch that applied: the caller's code stays",
         {mod("A", {{"code.ips", ips_at(31, "ZZ")}}), mod("B", {{"code.bps", bps_at(0, "x")}})},
         -1,
         kCode,
         16,
         "kd: code patched by @B/code.bps\nkd: @A/code.ips does not fit the game's code\n"},
        {"a patch path that is a folder: the start goes on without it", {mod("A", {{"code.ips/x", {1}}})}, 0, kCode,
         16, "kd: game mod @A/: code.ips" + std::string(kNotRegular)},
        {"a FIFO for a patch: the next mod's patch still applies",
         {mod("A", {{"romfs/x", {1}}}), mod("B", {{"code.ips", ips_at(0, "Q")}})},
         1,
         area_of(bytes("Q123456789abcdef"), 32),
         32,
         "kd: game mod @A/: exefs/code.bps" + std::string(kNotRegular) + "kd: code patched by @B/code.ips\n",
         {"A/exefs/code.bps"}},
        {"a FIFO for code.bin: the next file is taken",
         {mod("A", {{"code.bin", bytes("AAAA")}})},
         1,
         area_of(bytes("AAAA"), 20),
         4,
         "kd: game mod @A/: exefs/code.bin" + std::string(kNotRegular) + "kd: code.bin from @A/ (4 bytes)\n",
         {"A/exefs/code.bin"}},
    };
    for (const CodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for each row, so no mod or setting carries over from the row before.
        ModsScene scene;
        activate(scene, c.mods);
        for (const std::string &f : c.fifos) {
            // The mod may have no exefs folder of its own, and mkfifo does not make parents.
            fs::create_directories(fs::path(scene.mods_folder() + f).parent_path());
            // Opening a FIFO for reading normally blocks until a writer comes, and none comes
            // here. If the file type were not dealt with, the test would hang instead of failing.
            ASSERT_EQ(mkfifo((scene.mods_folder() + f).c_str(), 0600), 0) << f;
        }
        // The block comes from calloc because a successful call frees it and hands back another.
        // The zeros after the code are its BSS room.
        auto *block = static_cast<uint8_t *>(std::calloc(kLimit, 1));
        std::memcpy(block, kCode.data(), kCode.size());
        uint8_t *code = block;
        uint32_t size = 16;
        testing::internal::CaptureStderr();
        int r = mods_apply_code(&code, &size, kLimit);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expand(c.lines, scene.mods_folder()));
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(size, c.size);
        if (r == 1) {
            EXPECT_NE(code, block); // the old block was freed
            // Compares the whole area, which can be longer than the new size, so the room after a
            // shorter code.bin is checked to be zero.
            EXPECT_EQ(Bytes(code, code + c.code.size()), c.code);
        } else {
            // On 0 and -1 alike the caller keeps its own block, bytes and size, even when an
            // earlier patch had already applied. The patches must therefore work on a copy.
            EXPECT_EQ(code, block);
            EXPECT_EQ(Bytes(code, code + 16), kCode);
        }
        // Whichever block the call left in `code` belongs to the caller.
        std::free(code);
    }
}

TEST(CodeMods, NoActiveModChangesNothing) {
    ModsScene scene;
    // Mod A has both files this test asks for, so the zeros returned below come from its being
    // disabled and not from missing files.
    ModTree off = mod("A", {{"code.bin", bytes("AAAA")}, {"exheader.bin", Bytes(2048, 7)}});
    scene.mod(off);
    scene.write_settings("[game_mods]\ndisabled=A\n");
    // Loads again after the settings are written, so that the disabled list takes effect.
    mods_load(true);
    // A stack buffer will do, since a call that changes nothing must neither free nor replace it.
    uint8_t buf[kLimit] = {1, 2, 3};
    uint8_t *code = buf;
    uint32_t size = 3;
    EXPECT_EQ(mods_apply_code(&code, &size, kLimit), 0);
    EXPECT_EQ(code, buf);
    EXPECT_EQ(size, 3u);
    uint8_t ex[2048] = {9};
    EXPECT_EQ(mods_exheader_override(ex, sizeof ex), 0);
    EXPECT_EQ(ex[0], 9);
}

TEST(CodeMods, TooLargeForTheCodeImageIsRefused) {
    ModsScene scene;
    // Sparse: its size is what counts, it is never read.
    const std::string big = scene.mods_folder() + "A/code.bin";
    fs::create_directories(scene.mods_folder() + "A");
    settings_test::write_all(big, "");
    // Eight bytes under 32 MiB, so the file alone would pass; with the 16 bytes of BSS room it is
    // 8 bytes over.
    ASSERT_EQ(::truncate(big.c_str(), (32 << 20) - 8), 0);
    // From the dump's area to a target of 32 MiB + 1 whose tail stays zero.
    dumpmaker::BpsRecipe grow;
    grow.source_size = kLimit;
    grow.target_size = (32 << 20) + 1;
    // The single action copies the 32 source bytes. The target's CRC is taken over those bytes
    // followed by zeros, so the patch is valid in itself and only its size can be the reason for
    // the refusal.
    grow.actions = {{dumpmaker::BpsKind::source_read, kLimit, {}, 0}};
    grow.source_crc = dumpmaker::crc32_of(area_of(kCode, kLimit));
    grow.target_crc = dumpmaker::crc32_of(area_of(kCode, uint32_t(grow.target_size)));
    activate(scene, {mod("B", {{"code.bps", dumpmaker::bps_patch(grow)}})});
    // A's folder was made by hand and not through activate, so the order is written again with A
    // in front of B, and the mods are loaded once more.
    scene.write_settings("[game_mods]\norder=A, B\n");
    testing::internal::CaptureStderr();
    mods_load(true);
    (void)testing::internal::GetCapturedStderr();
    auto *block = static_cast<uint8_t *>(std::calloc(kLimit, 1));
    std::memcpy(block, kCode.data(), kCode.size());
    uint8_t *code = block;
    uint32_t size = 16;
    // The code.bin and the room for the BSS pass 32 MiB.
    testing::internal::CaptureStderr();
    // A's code.bin is refused before B's patch is reached, so only one line appears.
    EXPECT_EQ(mods_apply_code(&code, &size, kLimit), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kd: " + big + " does not fit the game's code\n");
    // A BPS result past 32 MiB.
    fs::remove(big);
    // With the file gone the mods are loaded again, and B's patch now meets the dump's own code.
    // What the load prints is not part of this test and is dropped.
    testing::internal::CaptureStderr();
    mods_load(true);
    (void)testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Uses the same block and size again, which works only because the first refusal left both
    // untouched.
    EXPECT_EQ(mods_apply_code(&code, &size, kLimit), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kd: " + scene.mods_folder() + "B/code.bps does not fit the game's code\n");
    EXPECT_EQ(code, block);
    EXPECT_EQ(size, 16u);
    std::free(block);
}

// The first mod whose exheader.bin has at least 512 bytes is taken, and 511 are too few. Only as
// many bytes as the file has are replaced, up to the buffer's 2048, so a file of 600 leaves the
// other 1448 as they were.
TEST(CodeMods, ExHeaderFromTheFirstModWithEnoughBytes) {
    // Has to stay the same formula as the fixture writer's, or the rows fail although the override
    // is right.
    auto counting = [](size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = uint8_t(i * 7 + 3); // as the fixture writer fills it
        return b;
    };
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, uint32_t>> files; // mod, exheader.bin size
        // Null when no mod qualifies; the call then returns 0 and prints no line.
        const char *from;
        size_t changed;
        const char *fifo = nullptr; // the mod whose exheader.bin is a FIFO
    } cases[] = {
        {"a FIFO is named and passed over", {{"B", 2048}}, "B", 2048, "A"},
        {"300 bytes are too few: the next mod's 2048", {{"A", 300}, {"B", 2048}}, "B", 2048},
        {"600 bytes change only 600", {{"A", 600}, {"B", 2048}}, "A", 600},
        {"512 bytes are enough", {{"A", 512}}, "A", 512},
        {"bytes past the buffer are ignored", {{"A", 4096}}, "A", 2048},
        {"none long enough", {{"A", 511}}, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModsScene scene;
        std::vector<ModTree> mods;
        for (const auto &[name, size] : c.files) {
            ModTree m = mod(name, {});
            // The fixture writes an exheader.bin of this size itself, so the mod's file list stays
            // empty.
            m.exheader_size = size;
            mods.push_back(m);
        }
        // The FIFO's mod goes to the front, so it is met before the mod that wins. Its romfs file
        // gives it a folder to hold the FIFO.
        if (c.fifo)
            mods.insert(mods.begin(), mod(c.fifo, {{"romfs/x", {1}}}));
        activate(scene, mods);
        std::string fifo_line;
        if (c.fifo) {
            ASSERT_EQ(mkfifo((scene.mods_folder() + c.fifo + "/exheader.bin").c_str(), 0600), 0);
            fifo_line = "kd: game mod " + scene.mods_folder() + c.fifo + "/: exheader.bin" + kNotRegular;
        }
        // The fill shows which bytes the override left alone; `expected` starts from the same
        // value.
        Bytes ex(2048, 0xEE);
        testing::internal::CaptureStderr();
        int r = mods_exheader_override(ex.data(), ex.size());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.from ? 1 : 0);
        EXPECT_EQ(err, fifo_line + (c.from ? "kd: exheader from " + scene.mods_folder() + c.from + "/\n" : ""));
        Bytes expected(2048, 0xEE);
        Bytes file = counting(c.changed);
        std::copy(file.begin(), file.end(), expected.begin());
        EXPECT_EQ(ex, expected);
    }
}

// ---- the start's dump step with real mods ----

struct DumpRun {
    uint32_t data_region = 0; // the size of the data and BSS region the step added; 0 when unseen
    int result;
    std::string err;
    uint64_t identity;
    int32_t priority;
    Bytes guest; // the code's first bytes in guest memory
    CodeImages images;
};

// Runs the start's dump step once and copies the results out, because guest memory and
// g_game_start are global and the next run overwrites them. The code images are handed on to the
// caller.
DumpRun load_dump(const std::string &path, size_t guest_bytes) {
    DumpRun out{};
    EXPECT_EQ(guest_memory_reserve(), 0);
    std::memset(guest_base + 0x00100000, 0xA5, guest_bytes); // no bytes of an earlier run
    static uint32_t addresses[kMaxMemoryRegions], sizes[kMaxMemoryRegions], states[kMaxMemoryRegions];
    // The region list is never emptied between runs, so the regions this run adds are found by
    // their place after the earlier ones.
    const int before = kernel_region_list(addresses, sizes, states, kMaxMemoryRegions);
    testing::internal::CaptureStderr();
    GameFile *file = gamefile_open(path.c_str());
    // -2 marks a file that did not open, apart from the results of the step itself.
    out.result = file ? game_load_dump(file, path.c_str(), &out.images) : -2;
    out.err = testing::internal::GetCapturedStderr();
    gamefile_close(file);
    out.identity = g_game_start.code_identity;
    out.priority = g_game_start.main_thread_priority;
    out.guest.assign(guest_base + 0x00100000, guest_base + 0x00100000 + guest_bytes);
    // The text, read-only, data and stack regions go to the end of the list.
    if (kernel_region_list(addresses, sizes, states, kMaxMemoryRegions) >= before + 4)
        out.data_region = sizes[before + 2];
    return out;
}

TEST(CodeMods, TheDumpStepTakesTheModsCodeAndExHeader) {
    ModsScene scene;
    dumpmaker::DumpRecipe recipe;
    recipe.text = Bytes(64, 0x11);
    recipe.priority = 0x30;
    dumpmaker::DumpLayout layout;
    const std::string path = scene.tree.path() + "/game.3ds";
    std::string error;
    ASSERT_TRUE(dumpmaker::write_dump(recipe, path, &error, &layout)) << error;

    // The run without mods comes first and gives the priority, identity and region size that the
    // modded run is measured against.
    DumpRun plain = load_dump(path, 64);
    ASSERT_EQ(plain.result, 0) << plain.err;
    EXPECT_EQ(plain.err.find("changed by a game mod"), std::string::npos);
    EXPECT_EQ(plain.priority, 0x30);

    // The dump's own ExHeader with another main-thread priority.
    Bytes dump = dumpmaker::make_dump(recipe);
    // Starts from the dump's real ExHeader, so everything the test does not change stays valid for
    // the loader.
    Bytes ex(dump.begin() + long(layout.exheader_offset), dump.begin() + long(layout.exheader_offset) + 2048);
    ex[0x20F] = 0x2A;
    // Only the three low bytes of the size are read and written back, so the larger value has to
    // stay below 2^24.
    const uint32_t bss = uint32_t(ex[0x3C]) | uint32_t(ex[0x3D]) << 8 | uint32_t(ex[0x3E]) << 16;
    const uint32_t more_bss = bss + 0x10000;
    ex[0x3C] = uint8_t(more_bss);
    ex[0x3D] = uint8_t(more_bss >> 8);
    ex[0x3E] = uint8_t(more_bss >> 16);
    // As long as the dump's text but with another byte value, so guest memory tells which code was
    // loaded.
    Bytes code(64, 0x22);
    activate(scene, {mod("A", {{"exheader.bin", ex}, {"code.bin", code}})});
    DumpRun modded = load_dump(path, 64);
    ASSERT_EQ(modded.result, 0) << modded.err;
    EXPECT_EQ(modded.priority, 0x2A);
    // The region list is the process's: a full one takes no more.
    if (plain.data_region != 0 && modded.data_region != 0) {
        // 0x10000 is a whole number of 4 KiB pages, so rounding the region to pages cannot hide or
        // alter the difference.
        EXPECT_EQ(modded.data_region, plain.data_region + 0x10000);
    }
    EXPECT_EQ(modded.guest, code);
    // The identity follows the code or ExHeader in use, so a modded game does not pass for the
    // plain one.
    EXPECT_NE(modded.identity, plain.identity);
    EXPECT_NE(modded.err.find("kd: exheader from " + scene.mods_folder() + "A/\n"), std::string::npos);
    EXPECT_NE(modded.err.find(" (changed by a game mod), from game.3ds\n"), std::string::npos) << modded.err;
    ASSERT_NE(modded.images.original, nullptr);
    ASSERT_NE(modded.images.changed, nullptr);
    // The original image is the dump's code as it was before the mod, although the mod's code is
    // what runs.
    EXPECT_EQ(Bytes(modded.images.original, modded.images.original + modded.images.original_len),
              layout.code_image);
    EXPECT_EQ(Bytes(modded.images.changed, modded.images.changed + 64), code);
    // Both images belong to the caller.
    std::free(modded.images.original);
    std::free(modded.images.changed);

    // A patch that does not fit: the start ends before any byte reaches guest
    // memory.
    fs::remove_all(scene.mods_folder() + "A");
    // The first record fits and the second lies far past the code. A loader that patched guest
    // memory record by record would leave eight bytes of 0x33 behind.
    activate(scene, {mod("B", {{"code.ips", dumpmaker::ips_patch({{{0, Bytes(8, 0x33), 0, 0}, {0x7FFFF0, {1}, 0, 0}},
                                                                     true, std::nullopt})}})});
    DumpRun refused = load_dump(path, 64);
    EXPECT_EQ(refused.result, -1);
    // Still the fill that load_dump wrote before the run, so nothing was copied.
    EXPECT_EQ(refused.guest, Bytes(64, 0xA5));
    const std::string tail = "kd: " + scene.mods_folder() +
                             "B/code.ips does not fit the game's code\n"
                             "native: a game mod's code patch does not fit this game\n";
    // Only the end is compared, as other lines may come first. The min keeps a text shorter than
    // the tail from giving substr a start past its end, which would throw instead of showing the
    // text.
    EXPECT_EQ(refused.err.substr(refused.err.size() - std::min(refused.err.size(), tail.size())), tail)
        << refused.err;
}

} // namespace
