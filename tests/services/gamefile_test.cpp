// The game-file reader on plain and Z3DS files written by the fixture
// generator (which compresses with libzstd and shares no code with the reader).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dumpmaker.h"
#include "main/game_start.h"
#include "services/gamefile.h"
#include "support/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;
// 64-bit constants keep products such as 15 * 128 * KiB in 64-bit arithmetic.
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// Half noise, half runs and text: both kinds of zstd block appear.
Bytes make_image(size_t n, uint32_t seed) {
    // The same size and seed give the same bytes, so a failing range can be reproduced.
    Bytes b(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) {
        // Blocks of 4096 bytes alternate, noise first, so an image of at most 4096 bytes is noise
        // alone. In the text blocks the added i / 65536 shifts the letters once per 64 KiB: byte
        // 4096 is 'e' (index 10 of the text), while byte 69632 is 'a' (index 8) plus 1, so 'b'.
        // Data taken from the wrong 64 KiB stretch therefore shows up in a comparison.
        if ((i / 4096) % 2 == 0)
            b[i] = uint8_t(rng());
        else
            b[i] = uint8_t("kordyn game image "[i % 18] + (i / 65536));
    }
    return b;
}

// An existing file of that name is truncated and replaced, which lets the tests reuse one name
// from row to row after closing the previous handle.
std::string write_bytes(const kdtest::TempTree &t, const std::string &name, const Bytes &bytes) {
    std::string path = t.path() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // An empty vector may have a null data pointer, so fwrite is left out and the file stays at
    // zero bytes.
    if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    return path;
}

// Has no destructor: whoever receives it must pass the file to gamefile_close.
struct Opened {
    GameFile *file = nullptr;
    std::string err;
};

// Stderr is captured around the open alone, so err holds just the lines that opening printed.
// Later reads report through gamefile_error instead.
Opened open_captured(const std::string &path) {
    testing::internal::CaptureStderr();
    Opened o;
    o.file = gamefile_open(path.c_str());
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// The whole captured text is compared with this, newline included, so a second line or a missing
// one fails the test too.
std::string damaged_line(const std::string &path) {
    return "dump: " + path + " is a compressed game file (Z3DS) that cannot be read: damaged?\n";
}

// Reads (offset, n) and compares with the image; a failure names the range.
void expect_range(GameFile *f, const Bytes &image, uint64_t offset, uint64_t n) {
    Bytes got(n);
    // A failed ASSERT leaves only this helper, not the test that called it. A caller that must
    // stop has to check HasFatalFailure itself.
    ASSERT_EQ(gamefile_read(f, offset, got.data(), n), 0) << offset << "+" << n << ": " << gamefile_error();
    // An empty range has no buffer to compare (memcmp of a null pointer is undefined).
    ASSERT_TRUE(n == 0 || std::memcmp(got.data(), image.data() + offset, n) == 0) << offset << "+" << n;
    EXPECT_STREQ(gamefile_error(), "");
}

// Only the exact four magic bytes make a file Z3DS. A shorter, different or lower-case start is
// plain data: it opens without a message and keeps its full size.
TEST(GameFilePlain, ShortOrForeignFilesAreReadAsTheyAre) {
    kdtest::TempTree t;
    const struct {
        const char *name;
        Bytes bytes;
    } rows[] = {
        {"empty", {}},
        {"three bytes of the magic", {'Z', '3', 'D'}},
        {"another magic", {'Z', '3', 'D', 'X', 1, 2, 3, 4, 5}},
        {"lower case", {'z', '3', 'd', 's', 1, 0, 0x20, 0}},
        {"a dump", dumpmaker::make_dump(dumpmaker::DumpRecipe{})},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Opened o = open_captured(write_bytes(t, "plain.bin", row.bytes));
        ASSERT_NE(o.file, nullptr);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(gamefile_size(o.file), row.bytes.size());
        EXPECT_EQ(gamefile_is_compressed(o.file), 0);
        expect_range(o.file, row.bytes, 0, row.bytes.size());
        // The guard keeps size - 2 from wrapping below zero. The three-byte row then reads one
        // byte at offset 1, and larger rows read everything but their first and last byte.
        if (row.bytes.size() > 2) {
            expect_range(o.file, row.bytes, 1, row.bytes.size() - 2);
        }
        gamefile_close(o.file);
    }
}

// A path that cannot be opened is reported by the null result alone, unlike a damaged Z3DS file,
// which prints a line. The other calls must accept null so that callers can clean up after a
// failed open.
TEST(GameFileOpen, NullAndMissingPathsGiveNullWithoutALine) {
    kdtest::TempTree t;
    Opened o = open_captured(t.path() + "/none.3ds");
    EXPECT_EQ(o.file, nullptr);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(gamefile_open(nullptr), nullptr);
    gamefile_close(nullptr);
    EXPECT_EQ(gamefile_size(nullptr), 0u);
    EXPECT_EQ(gamefile_is_compressed(nullptr), 0);
}

// The same bounds hold whatever the form.
TEST(GameFileRead, BoundsOfTheImage) {
    kdtest::TempTree t;
    const Bytes image = make_image(10000, 1);
    dumpmaker::Z3dsRecipe z;
    // 10000 bytes make frames of 4096, 4096 and 1808, so the end of the image lies inside a short
    // last frame.
    z.frame_size = 4096;
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "Z3DS" : "plain");
        std::string path = write_bytes(t, "f.bin", compressed ? dumpmaker::z3ds_wrap(image, z) : image);
        Opened o = open_captured(path);
        ASSERT_NE(o.file, nullptr) << o.err;
        GameFile *f = o.file;
        ASSERT_EQ(gamefile_size(f), image.size());
        uint8_t byte = 0;
        // The end itself is a valid offset for an empty read. One byte further, at 10001, even an
        // empty read is refused.
        EXPECT_EQ(gamefile_read(f, image.size(), &byte, 0), 0);
        EXPECT_STREQ(gamefile_error(), "");

        // The two UINT64_MAX rows guard against overflow: 1 + UINT64_MAX and UINT64_MAX + 1 both
        // wrap to 0, so a bounds check on offset + n would let them through. Comparing n with size
        // - offset, once offset is known to be within the size, does not wrap.
        const struct {
            uint64_t offset, n;
            const char *text;
        } refusals[] = {
            {10000, 1, "1 bytes at 10000 are past the game file's end"},
            {9999, 2, "2 bytes at 9999 are past the game file's end"},
            {10001, 0, "0 bytes at 10001 are past the game file's end"},
            {1, UINT64_MAX, "18446744073709551615 bytes at 1 are past the game file's end"},
            {UINT64_MAX, 1, "1 bytes at 18446744073709551615 are past the game file's end"},
        };
        for (const auto &r : refusals) {
            EXPECT_EQ(gamefile_read(f, r.offset, &byte, r.n), -1);
            EXPECT_STREQ(gamefile_error(), r.text);
        }
        // A good read empties the text again.
        expect_range(f, image, 9999, 1);
        // A null file behaves like one of size 0. The good read just before emptied the error
        // text, so the text checked next must come from this call.
        EXPECT_EQ(gamefile_read(nullptr, 0, &byte, 1), -1);
        EXPECT_STREQ(gamefile_error(), "1 bytes at 0 are past the game file's end");
        gamefile_close(f);
    }
}

TEST(GameFileRead, PlainFileShorterThanItWasWhenOpened) {
    kdtest::TempTree t;
    Bytes image = make_image(8192, 2);
    std::string path = write_bytes(t, "shrinks.bin", image);
    GameFile *f = gamefile_open(path.c_str());
    ASSERT_NE(f, nullptr);
    // The size was taken at open, so 4000 bytes at 4000 still pass the bounds check against 8192.
    // The file now ends at 5000, which leaves 1000 bytes to read, and a short read must count as a
    // failure.
    ASSERT_EQ(truncate(path.c_str(), 5000), 0);
    Bytes got(4000);
    EXPECT_EQ(gamefile_read(f, 4000, got.data(), got.size()), -1);
    EXPECT_STREQ(gamefile_error(), "the file ended after 1000 of 4000 bytes");
    gamefile_close(f);
}

// The first fields describe the file to build and slot_limit is the expected result. checksums
// selects 12-byte seek table entries instead of 8-byte ones, and content_size says whether a frame
// records its own size.
struct FrameCase {
    const char *name;
    size_t image_size;
    std::vector<uint64_t> frames; // empty: uniform frame_size
    uint64_t frame_size;
    bool checksums;
    bool content_size;
    uint32_t slot_limit;
};

// Empty and 1-byte frames between ordinary ones, at the start and the end too.
std::vector<uint64_t> mixed_frames(uint64_t total) {
    std::vector<uint64_t> f = {0, 1, 70000, 0, 0, 1, 1, 65536, 0, 123456, 1, 4096, 0, 0, 1, 0};
    uint64_t sum = 0;
    for (uint64_t v : f)
        sum += v;
    // Entry 13 starts as 0 and takes up the rest, so the sizes add up to the total. The others sum
    // to 263093, so a total of 300000 puts 36907 here; a total below 263093 would wrap.
    f[13] = total - sum;
    return f;
}

TEST(GameFileZ3ds, RandomReadsMatchThePlainImage) {
    kdtest::TempTree t;
    const FrameCase cases[] = {
        {"4 KiB frames", 300 * KiB + 17, {}, 4 * KiB, false, true, 16},
        {"64 KiB frames, 12-byte entries", 1 * MiB + 5, {}, 64 * KiB, true, true, 16},
        {"1 MiB frames without sizes", 3 * MiB, {}, 1 * MiB, false, false, 8},
        {"4 MiB frames", 10 * MiB + 3, {}, 4 * MiB, true, true, 2},
        {"a 9 MiB frame", 9 * MiB + 100, {9 * MiB, 100}, 0, false, true, 1},
        {"empty and 1-byte frames", 300000, mixed_frames(300000), 0, false, true, 16},
        {"empty and 1-byte frames, 12-byte entries", 300000, mixed_frames(300000), 0, true, false, 16},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = make_image(c.image_size, uint32_t(c.image_size));
        dumpmaker::Z3dsRecipe z;
        z.frame_sizes = c.frames;
        z.frame_size = c.frame_size;
        z.checksums = c.checksums;
        z.content_size = c.content_size;
        z.level = 1;
        const Bytes file = dumpmaker::z3ds_wrap(image, z);
        std::string path = write_bytes(t, "image.z3ds", file);
        Opened o = open_captured(path);
        ASSERT_NE(o.file, nullptr) << o.err;
        // Uniform frames round up: 300 KiB + 17 bytes in 4 KiB frames is 75 full frames and a
        // short one, so 76. In a given list the empty frames count as well, so mixed_frames gives
        // 16.
        const size_t frames = c.frames.empty() ? (c.image_size + c.frame_size - 1) / c.frame_size : c.frames.size();
        EXPECT_EQ(o.err, "dump: compressed (Z3DS), " + std::to_string(frames) + " frames, " +
                             std::to_string(file.size()) + " bytes as " + std::to_string(c.image_size) + "\n");
        EXPECT_EQ(gamefile_is_compressed(o.file), 1);
        EXPECT_EQ(gamefile_size(o.file), c.image_size);
        GameFileCacheStats st{};
        ASSERT_TRUE(gamefile_cache_stats(o.file, &st));
        EXPECT_EQ(st.slot_limit, c.slot_limit);

        // The fixed seed repeats the same ranges in each run and for each case of equal size.
        std::mt19937_64 rng(42);
        for (int i = 0; i < 300; ++i) {
            // The + 1 lets the offset land on the end of the image, where left is 0 and the read
            // is empty.
            uint64_t offset = rng() % (c.image_size + 1);
            uint64_t left = c.image_size - offset;
            // Mostly short reads, some long ones that cross frames.
            uint64_t n = left == 0 ? 0 : (i % 5 == 0 ? rng() % (left + 1) : rng() % std::min<uint64_t>(left + 1, 9000));
            expect_range(o.file, image, offset, n);
            // Without this stop, one broken range would be followed by the rest of the 300 reads.
            if (HasFatalFailure())
                break;
        }
        // One read over the whole image needs all the frames in order, including empty ones that
        // the random ranges may not single out.
        expect_range(o.file, image, 0, c.image_size);
        gamefile_close(o.file);
    }
}

// The rows fit 8 MiB divided by the largest frame, rounded down and held between 1 and 16: 3 MiB
// gives 2, 512 KiB gives 16 and 9 MiB gives 1. Files with nothing but empty frames get 16 as well,
// so the division must not meet a zero.
TEST(GameFileZ3ds, SlotLimitFollowsTheLargestFrame) {
    kdtest::TempTree t;
    const struct {
        const char *name;
        std::vector<uint64_t> frames;
        uint32_t limit;
    } rows[] = {
        {"all empty", {0, 0, 0}, 16},
        {"64 KiB", {64 * KiB, 64 * KiB}, 16},
        {"512 KiB", {512 * KiB}, 16},
        {"1 MiB", {1 * MiB}, 8},
        {"3 MiB", {3 * MiB, 1}, 2},
        {"4 MiB", {4 * MiB}, 2},
        {"8 MiB", {8 * MiB}, 1},
        {"8 MiB and one byte", {1, 8 * MiB + 1}, 1},
        {"9 MiB", {9 * MiB}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t total = 0;
        for (uint64_t v : row.frames)
            total += v;
        // The contents do not matter here, since the limit is checked right after the open and
        // nothing is read.
        Bytes image(total, 0x11);
        dumpmaker::Z3dsRecipe z;
        z.frame_sizes = row.frames;
        Opened o = open_captured(write_bytes(t, "f.z3ds", dumpmaker::z3ds_wrap(image, z)));
        ASSERT_NE(o.file, nullptr) << o.err;
        GameFileCacheStats st{};
        ASSERT_TRUE(gamefile_cache_stats(o.file, &st));
        EXPECT_EQ(st.slot_limit, row.limit);
        gamefile_close(o.file);
    }
}

// One 4 MiB frame makes the limit 2; the small frames after it are the ones read.
struct LruFile {
    // The folder is a member so that it lasts as long as the open file: the destructor closes the
    // file before the members are destroyed.
    kdtest::TempTree tree;
    Bytes image;
    std::vector<uint64_t> starts;
    GameFile *file = nullptr;

    // Takes up to two frame numbers to corrupt; -1 means none. The second is used only when it is
    // 0 or more.
    explicit LruFile(int corrupt = -1, int corrupt2 = -1) {
        std::vector<uint64_t> frames = {4 * MiB, 4096, 4096, 4096, 4096, 4096};
        uint64_t at = 0;
        for (uint64_t v : frames) {
            // Each start is the sum of the sizes before it: frame 1 begins at 4194304 and frame 2
            // at 4198400.
            starts.push_back(at);
            at += v;
        }
        image = make_image(size_t(at), 7);
        dumpmaker::Z3dsRecipe z;
        z.frame_sizes = frames;
        z.level = 1;
        z.damage.corrupt_frame = corrupt;
        Bytes bytes = dumpmaker::z3ds_wrap(image, z);
        // The recipe can corrupt one frame per file, so a second file is built with the other
        // frame broken and that frame's bytes are copied over. This works only because both files
        // come from the same image and sizes, which puts the frame at the same offset with the
        // same compressed length.
        if (corrupt2 >= 0) {
            dumpmaker::Z3dsLayout lay;
            z.damage.corrupt_frame = corrupt2;
            Bytes other = dumpmaker::z3ds_wrap(image, z, &lay);
            // Take the second frame's broken bytes over the first file's.
            for (uint64_t k = 0; k < lay.frame_compressed[size_t(corrupt2)]; ++k)
                bytes[lay.frame_offsets[size_t(corrupt2)] + k] = other[lay.frame_offsets[size_t(corrupt2)] + k];
        }
        std::string path = write_bytes(tree, "lru.z3ds", bytes);
        // The message is dropped and file may be null, so tests assert on it before reading.
        file = open_captured(path).file;
    }
    ~LruFile() { gamefile_close(file); }
    // A range inside frame i that is not the whole frame.
    int read_in(int i) {
        // 16 bytes at offset 100 fit in the smallest frame of 4096 and cover only part of it,
        // which sends the read through the cache. A whole frame would bypass it.
        uint8_t b[16];
        return gamefile_read(file, starts[size_t(i)] + 100, b, sizeof b);
    }
    // Lists the frame held by each slot in slot order, not by age. A slot whose fill failed shows
    // -1 but still counts as in use.
    std::vector<int> slots() {
        GameFileCacheStats st{};
        EXPECT_TRUE(gamefile_cache_stats(file, &st));
        return std::vector<int>(st.slot_frame, st.slot_frame + st.slots_in_use);
    }
};

// A new frame takes a free slot first and then the one used longest ago. In 1, 2, 1, 3 the second
// read of 1 renews slot 0, so 3 replaces frame 2 in slot 1 and leaves {1, 3}. In 1, 2, 3, 2, 4
// frame 3 takes slot 0, the hit renews 2 in slot 1, and 4 replaces 3, leaving {4, 2}.
TEST(GameFileCache, LeastRecentlyUsedFrameGoesFirst) {
    const struct {
        std::vector<int> reads;
        std::vector<int> slots;
    } rows[] = {
        {{1}, {1}},
        {{1, 2}, {1, 2}},
        {{1, 2, 3}, {3, 2}},
        {{1, 2, 1, 3}, {1, 3}},
        {{1, 2, 2, 3}, {3, 2}},
        {{1, 2, 3, 4, 5}, {5, 4}},
        {{1, 2, 3, 2, 4}, {4, 2}},
        {{1, 1, 1}, {1}},
    };
    for (const auto &row : rows) {
        // A new file per row starts with an empty cache, so no row depends on the reads of the one
        // before.
        LruFile f;
        ASSERT_NE(f.file, nullptr);
        for (int i : row.reads)
            ASSERT_EQ(f.read_in(i), 0) << gamefile_error();
        EXPECT_EQ(f.slots(), row.slots) << testing::PrintToString(row.reads);
    }
}

TEST(GameFileCache, WholeFramesBypassTheCache) {
    LruFile f;
    ASSERT_NE(f.file, nullptr);
    // From inside frame 1 across all of frame 2 into frame 3.
    uint64_t from = f.starts[1] + 10, to = f.starts[3] + 20;
    // The range takes the last 4086 bytes of frame 1, all 4096 of frame 2 and the first 20 of
    // frame 3. The two partial frames are filled into slots, while the whole one is decompressed
    // directly, hence one direct and two fills.
    expect_range(f.file, f.image, from, to - from);
    GameFileCacheStats st{};
    ASSERT_TRUE(gamefile_cache_stats(f.file, &st));
    EXPECT_EQ(st.direct, 1u);
    EXPECT_EQ(st.fills, 2u);
    EXPECT_EQ(f.slots(), (std::vector<int>{1, 3}));
    // The cached frames answer again without a fill.
    expect_range(f.file, f.image, f.starts[1] + 50, 7);
    expect_range(f.file, f.image, f.starts[3], 5);
    ASSERT_TRUE(gamefile_cache_stats(f.file, &st));
    EXPECT_EQ(st.hits, 2u);
    EXPECT_EQ(st.fills, 2u);
    // A whole frame on its own never takes a slot.
    expect_range(f.file, f.image, f.starts[4], 4096);
    // Both slots were taken, so caching frame 4 would have pushed out frame 1 or 3.
    EXPECT_EQ(f.slots(), (std::vector<int>{1, 3}));
}

TEST(GameFileCache, FailedFrameLeavesItsSlotEmptyAndIsTriedAgain) {
    LruFile f(2, 3);
    ASSERT_NE(f.file, nullptr);
    // Each failed read takes a slot of its own, so two slots are in use afterwards although
    // neither holds a frame. Marking them -1 keeps half-written data from being served later as a
    // hit.
    EXPECT_EQ(f.read_in(2), -1);
    EXPECT_EQ(f.read_in(3), -1);
    EXPECT_EQ(f.slots(), (std::vector<int>{-1, -1}));
    // Both stamps are equal: the lower slot takes the next frame.
    ASSERT_EQ(f.read_in(4), 0) << gamefile_error();
    EXPECT_EQ(f.slots(), (std::vector<int>{4, -1}));
    // The damaged frame is decompressed again, and fails again.
    GameFileCacheStats before{}, after{};
    ASSERT_TRUE(gamefile_cache_stats(f.file, &before));
    EXPECT_EQ(f.read_in(2), -1);
    ASSERT_TRUE(gamefile_cache_stats(f.file, &after));
    // An unchanged hit count shows that the failure was not answered from the cache. The retry
    // used the empty slot and left frame 4 in place.
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_EQ(f.slots(), (std::vector<int>{4, -1}));
}

// Opening checks the tables but does not decompress the frames, so a bad frame goes unnoticed
// until a read needs it. Frame 0 must stay readable in all the rows.
TEST(GameFileZ3ds, DamagedFramesFailOnlyTheReadsThatNeedThem) {
    kdtest::TempTree t;
    const Bytes image = make_image(4 * 256, 3);
    const struct {
        const char *name;
        bool content_size;
        int corrupt;
        std::optional<std::pair<int, uint32_t>> entry;
        std::string text; // the start of the error text
    } rows[] = {
        {"corrupted body", true, 1, std::nullopt, "compressed frame 1 of 4 did not decompress: "},
        {"entry smaller than its frame", true, -1, std::make_pair(1, 255u),
         "compressed frame 1 of 4 gave 256 bytes, not 255"},
        {"entry larger than its frame", true, -1, std::make_pair(1, 257u),
         "compressed frame 1 of 4 gave 256 bytes, not 257"},
        {"entry larger, frame without its size", false, -1, std::make_pair(1, 300u),
         "compressed frame 1 of 4 gave 256 bytes, not 300"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        dumpmaker::Z3dsRecipe z;
        z.frame_size = 256;
        z.content_size = row.content_size;
        z.damage.corrupt_frame = row.corrupt;
        if (row.entry) {
            z.damage.entry_decompressed = row.entry;
            // The header total moves with the altered entry, or the open would already refuse the
            // file for a mismatch. An entry of 255 gives 1024 + 255 - 256 = 1023, and one of 300
            // gives 1068.
            z.damage.uncompressed_size = image.size() + row.entry->second - 256;
        }
        Opened o = open_captured(write_bytes(t, "bad.z3ds", dumpmaker::z3ds_wrap(image, z)));
        ASSERT_NE(o.file, nullptr) << o.err;
        expect_range(o.file, image, 0, 256);
        Bytes got(600);
        // With the entry intact, the 10 bytes at 300 are part of frame 1 and go through the cache,
        // the 256 bytes at 256 are the whole frame and go direct, and the 600 bytes start in it
        // and run on into frame 3. All three must report frame 1.
        for (uint64_t n : {uint64_t(10), uint64_t(256), uint64_t(600)}) {
            EXPECT_EQ(gamefile_read(o.file, n == 10 ? 300 : 256, got.data(), n), -1);
            // rfind from position 0 is a prefix test; what follows the expected start is left
            // open.
            EXPECT_EQ(std::string(gamefile_error()).rfind(row.text, 0), 0u) << gamefile_error();
            EXPECT_GT(std::strlen(gamefile_error()), row.text.size() - 1);
        }
        gamefile_close(o.file);
    }
}

TEST(GameFileZ3ds, RefusedTables) {
    kdtest::TempTree t;
    const Bytes image = make_image(2000, 4);
    using D = dumpmaker::Z3dsDamage;
    // Each row damages one thing in a file that is otherwise valid. The row above 1 GiB also
    // raises the header total to match, so that the mismatch check does not refuse it first. The
    // skippable size row is one byte over the right 8 * 4 + 9: four 8-byte entries and the 9-byte
    // footer.
    const struct {
        const char *name;
        D damage;
    } rows[] = {
        {"version 2", [] { D d; d.version = 2; return d; }()},
        {"version 0", [] { D d; d.version = 0; return d; }()},
        {"footer magic", [] { D d; d.footer_magic = 0x8F92EAB0; return d; }()},
        {"descriptor bit 2", [] { D d; d.descriptor = 0x04; return d; }()},
        {"descriptor bit 6", [] { D d; d.descriptor = 0x40; return d; }()},
        {"no frames", [] { D d; d.frame_count = 0; return d; }()},
        {"too many frames", [] { D d; d.frame_count = 0x8000001; return d; }()},
        {"more frames than the table holds", [] { D d; d.frame_count = 9; return d; }()},
        {"fewer frames than the table holds", [] { D d; d.frame_count = 3; return d; }()},
        {"skippable size", [] { D d; d.skippable_size = 8 * 4 + 10; return d; }()},
        {"skippable magic", [] { D d; d.skippable_magic = 0x184D2A50; return d; }()},
        {"total unlike the header", [] { D d; d.uncompressed_size = 2001; return d; }()},
        {"a frame of no bytes", [] { D d; d.zero_compressed_entry = 2; return d; }()},
        {"a frame above 1 GiB",
         [] { D d; d.entry_decompressed = {{1, 0x40000001u}}; d.uncompressed_size = 2000 - 512 + 0x40000001ull; return d; }()},
        {"frames run into the seek table", [] { D d; d.entry_compressed = {{3, 100000u}}; return d; }()},
        {"metadata past the file", [] { D d; d.metadata_size = 0xFFFFFFF0u; return d; }()},
        {"header past the file", [] { D d; d.header_size = 0xFFFF; return d; }()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        dumpmaker::Z3dsRecipe z;
        z.frame_sizes = {512, 512, 512, 464};
        z.damage = row.damage;
        std::string path = write_bytes(t, "bad.z3ds", dumpmaker::z3ds_wrap(image, z));
        Opened o = open_captured(path);
        EXPECT_EQ(o.file, nullptr);
        // All the refusals print the same line, so a row proves that its file is refused, not
        // which check did it.
        EXPECT_EQ(o.err, damaged_line(path));
        // Does nothing on the expected null, and frees the file if a row opens after all.
        gamefile_close(o.file);
    }
    // The largest frame allowed is 1 GiB exactly: the table alone says so,
    // the frame itself is never read at open.
    dumpmaker::Z3dsRecipe z;
    z.frame_sizes = {512, 512, 512, 464};
    z.damage.entry_decompressed = {{1, 0x40000000u}};
    // The total must agree here too: 1488 bytes in the other three frames plus 1073741824.
    z.damage.uncompressed_size = 2000 - 512 + 0x40000000ull;
    Opened o = open_captured(write_bytes(t, "big.z3ds", dumpmaker::z3ds_wrap(image, z)));
    EXPECT_NE(o.file, nullptr) << o.err;
    gamefile_close(o.file);
}

TEST(GameFileZ3ds, TruncationAtAnyByteIsRefused) {
    kdtest::TempTree t;
    const Bytes image = make_image(3000, 5);
    for (bool checksums : {false, true}) {
        dumpmaker::Z3dsRecipe z;
        z.frame_size = 1000;
        z.checksums = checksums;
        // Metadata adds one more section ahead of the frames for the cuts to fall in.
        z.metadata = Bytes(24, 0x6D);
        const Bytes whole = dumpmaker::z3ds_wrap(image, z);
        // Cuts start at 4 because a file without the full magic would open as plain data. The last
        // cut leaves out a single byte.
        for (size_t cut = 4; cut < whole.size(); ++cut) {
            std::string path = write_bytes(t, "cut.z3ds", Bytes(whole.begin(), whole.begin() + cut));
            Opened o = open_captured(path);
            EXPECT_EQ(o.file, nullptr) << "cut at " << cut;
            EXPECT_EQ(o.err, damaged_line(path)) << "cut at " << cut;
            gamefile_close(o.file);
        }
    }
}

// Checks the fixture and the reader against an independent decompressor, so an error shared by
// generator and reader cannot hide. The test needs the zstd program at /usr/bin.
TEST(GameFileZ3ds, ToolDecompressesTheFramesToTheSameImage) {
    kdtest::TempTree t;
    const Bytes image = make_image(700 * KiB + 3, 6);
    for (bool checksums : {false, true}) {
        SCOPED_TRACE(checksums ? "12-byte entries" : "8-byte entries");
        dumpmaker::Z3dsRecipe z;
        // Starts with an empty frame, and the last size takes the remaining 344066 bytes so that
        // the sum matches the image.
        z.frame_sizes = {0, 64 * KiB, 1, 300 * KiB, 700 * KiB + 3 - 64 * KiB - 1 - 300 * KiB};
        z.checksums = checksums;
        z.metadata = Bytes(40, 0x42);
        dumpmaker::Z3dsLayout lay;
        const Bytes file = dumpmaker::z3ds_wrap(image, z, &lay);
        // From the data offset on: the frames, then the seek table as a skippable frame.
        std::string path = write_bytes(t, "payload.zst", Bytes(file.begin() + lay.data_offset, file.end()));
        // The tool decodes the frames one after another and skips the seek table, because a
        // skippable frame yields no output.
        auto r = kdtest::run_process("/usr/bin/zstd", {"-dc", "--no-progress", path}, {{"PATH", "/usr/bin:/bin"}},
                                     t.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), image.size());
        EXPECT_EQ(std::memcmp(image.data(), r.out.data(), image.size()), 0);

        GameFile *f = gamefile_open(write_bytes(t, "image.z3ds", file).c_str());
        ASSERT_NE(f, nullptr);
        Bytes got(image.size());
        ASSERT_EQ(gamefile_read(f, 0, got.data(), got.size()), 0) << gamefile_error();
        // The tool's output was matched with the image above, so this ties the reader to it as
        // well.
        EXPECT_EQ(std::memcmp(got.data(), r.out.data(), got.size()), 0);
        gamefile_close(f);
    }
}

// Eight threads share one GameFile, whose cache they fill and evict together, while the error text
// must stay separate for each thread.
TEST(GameFileThreads, ConcurrentReadersAndPerThreadErrors) {
    kdtest::TempTree t;
    const Bytes image = make_image(2 * MiB + 11, 8);
    dumpmaker::Z3dsRecipe z;
    z.frame_size = 128 * KiB;
    z.level = 1;
    z.damage.corrupt_frame = 15; // the last whole frame
    GameFile *f = open_captured(write_bytes(t, "mt.z3ds", dumpmaker::z3ds_wrap(image, z))).file;
    ASSERT_NE(f, nullptr);
    // Frame 15 covers bytes 1966080 up to, but not including, 2097152. After it comes only an
    // 11-byte frame.
    const uint64_t bad_from = 15 * 128 * KiB, bad_to = 16 * 128 * KiB;
    // The threads only count, and the expectations run on the main thread after the joins.
    std::atomic<int> mismatches{0}, leaked_errors{0}, missing_errors{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            std::mt19937_64 rng(100 + k);
            Bytes got(300 * KiB);
            for (int i = 0; i < 150; ++i) {
                uint64_t offset = rng() % image.size();
                uint64_t n = std::min<uint64_t>(rng() % got.size(), image.size() - offset);
                // Overlap of two half-open ranges. n > 0 is needed because an empty read inside
                // the bad frame touches no data and must succeed.
                bool touches_bad = offset < bad_to && offset + n > bad_from && n > 0;
                // The failure leaves an error text in thread 0 just before its next read. A good
                // read there must clear it, and the other threads must never see it.
                if (k == 0 && i % 3 == 0) {
                    // This thread also fails on purpose, past the end.
                    if (gamefile_read(f, image.size(), got.data(), 1) != -1 || gamefile_error()[0] == 0)
                        missing_errors++;
                }
                int r = gamefile_read(f, offset, got.data(), n);
                if (touches_bad) {
                    if (r != -1 || gamefile_error()[0] == 0)
                        missing_errors++;
                    // After a failed read the buffer contents mean nothing, so the comparison is
                    // skipped.
                    continue;
                }
                if (r != 0)
                    mismatches++;
                else if (std::memcmp(got.data(), image.data() + offset, n) != 0)
                    mismatches++;
                // After a success the text must be empty; anything else is left from this thread's
                // earlier failure or has leaked in from another thread.
                if (gamefile_error()[0] != 0)
                    leaked_errors++;
            }
        });
    }
    // The joins must come before the counters are judged and before the close, since no thread may
    // still be reading when the file is freed.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(leaked_errors.load(), 0);
    EXPECT_EQ(missing_errors.load(), 0);
    gamefile_close(f);
}

// The match is by handle, not by path: a and b are open on the same file, yet closing b leaves the
// published a alone.
TEST(GameFileClose, ClearsThePublishedFileOnlyWhenItIsThatFile) {
    kdtest::TempTree t;
    std::string path = write_bytes(t, "a.bin", make_image(100, 9));
    GameFile *a = gamefile_open(path.c_str());
    GameFile *b = gamefile_open(path.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    g_game_start.game_file = a;
    gamefile_close(b);
    EXPECT_EQ(g_game_start.game_file, a);
    gamefile_close(a);
    // Because the close clears the pointer, later cleanup that looks at g_game_start.game_file
    // does not close the same file twice.
    EXPECT_EQ(g_game_start.game_file, nullptr);
}

} // namespace
