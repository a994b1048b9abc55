// The dump's headers, the backward LZ of code files and the code identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "kernel/guest_memory.h"
#include "kernel/memory_regions.h"
#include "main/dump_headers.h"
#include "main/game_start.h"
#include "services/gamefile.h"
#include "support/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the backward LZ ----

Bytes footer(uint32_t compressed, uint32_t footer_len, uint32_t added) {
    // The first word packs two lengths: the low 24 bits hold the compressed length, the top byte
    // the footer's own. footer(16, 8, 14) gives the bytes 10 00 00 08 0E 00 00 00. A compressed
    // length of 2^24 or more would run into the footer length.
    uint32_t w = compressed | footer_len << 24;
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24),
            uint8_t(added), uint8_t(added >> 8), uint8_t(added >> 16), uint8_t(added >> 24)};
}

// The first piece is taken by value, so calls nest and the caller's own bytes stay unchanged.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the decoder in a zero-filled buffer of `capacity`; the image on success.
int decode(const Bytes &file, Bytes *image, uint32_t capacity = 4096) {
    // The zeros matter: when the added count makes the image longer than what the decoder writes,
    // the test vectors expect zeros there. The capacity must be at least the file's size, since
    // the copy below does not check it.
    Bytes buf(capacity, 0);
    std::copy(file.begin(), file.end(), buf.begin());
    uint32_t length = 0;
    int r = blz_decompress(buf.data(), uint32_t(file.size()), capacity, &length);
    // On failure the image is left as the caller passed it; on success its size is the length the
    // decoder reported, not the capacity.
    if (r == 0)
        image->assign(buf.begin(), buf.begin() + length);
    return r;
}

// Leaves out the terminating NUL and stops at the first one, so vectors that need zero bytes spell
// them out in braces.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// Inputs small enough to decode on paper, each with its exact image. In the overlapping vector the
// flag byte 0x18 is read from its top bit: 0, 0, 0 are the literals and 1, 1 the copies. The top
// four bits of a copy's value plus 3 give its length, so 0xF000 copies 15 + 3 = 18 bytes, and the
// low twelve bits plus 3 give its distance. The image has 16 + 14 = 30 bytes, which is 3 + 18 + 9.
TEST(Blz, HandWorkedVectors) {
    const struct {
        const char *name;
        Bytes file;
        Bytes image;
    } rows[] = {
        // One flag byte of zeros, eight literals read backwards into the end
        // of the image; the decoder stops when the input reaches the bound.
        {"literals only", cat(cat(text("abcdefgh"), {0x00}), footer(17, 8, 0)),
         cat(cat(text("abcdefgh"), {0x00}), text("abcdefgh"))},
        // Three literals (C, B, A) and two copies from 3 bytes above: 18 bytes
        // (value 0xF000) then 9 (0x6000), each copy reading bytes it wrote.
        {"overlapping back-references", cat({0x00, 0x60, 0x00, 0xF0, 'A', 'B', 'C', 0x18}, footer(16, 8, 14)),
         text("ABCABCABCABCABCABCABCABCABCABC")},
        // Footer length not below the compressed length: nothing is decoded,
        // the length still grows by the added count (zeros of the buffer).
        {"stored", cat(text("hello!!!"), footer(8, 8, 4)), cat(cat(text("hello!!!"), footer(8, 8, 4)), {0, 0, 0, 0})},
        {"stored, footer longer", cat(text("ab"), footer(5, 9, 0)), cat(text("ab"), footer(5, 9, 0))},
        // A raw prefix below the bound is left as it is.
        {"raw prefix", cat({'P', 'Q', 0x00, 0x60, 0x00, 0xF0, 'A', 'B', 'C', 0x18}, footer(16, 8, 14)),
         cat(text("PQ"), text("ABCABCABCABCABCABCABCABCABCABC"))},
    };
    // The rows share one test body, so a failed ASSERT ends the whole test and the later rows do
    // not run; the trace names the row it stopped at.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes image;
        ASSERT_EQ(decode(row.file, &image), 0);
        EXPECT_EQ(image, row.image);
    }
}

// Each row breaks one bound, mostly by a small margin. The 12-byte file that adds 4096 - 11 needs
// 4097 bytes in a buffer of 4096. Adding 0xFFFFFFFF to 12 would wrap to 11 in 32 bits and seem to
// fit, so the sum must be checked for overflow. A compressed length of 13 is one more than its
// 12-byte file. In the last row the flag byte 0x80 asks for a two-byte reference while one byte is
// left below it.
TEST(Blz, DamagedStreamsAreRefused) {
    const struct {
        const char *name;
        Bytes file;
        uint32_t capacity;
    } rows[] = {
        {"shorter than the footer", {1, 2, 3, 4, 5, 6, 7}, 4096},
        {"empty", {}, 4096},
        {"grows past the buffer", cat(text("abcd"), footer(12, 8, 4096 - 11)), 4096},
        {"grows past 4 GiB", cat(text("abcd"), footer(12, 8, 0xFFFFFFFF)), 4096},
        {"compressed region longer than the file", cat(text("abcd"), footer(13, 8, 10)), 4096},
        // A copy whose source lies past the image's end: value 0x0FFF.
        {"reference past the end", cat({0xFF, 0x0F, 0x80}, footer(11, 8, 20)), 4096},
        // A copy of 18 bytes with only 11 bytes below the output position.
        {"reference below the start", cat({0x00, 0xF0, 0x80}, footer(11, 8, 0)), 4096},
        // A reference whose two bytes would lie before the file's start.
        {"reference bytes before the start", cat({0x00, 0x80}, footer(10, 8, 100)), 4096},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes image;
        EXPECT_EQ(decode(row.file, &image, row.capacity), -1);
    }
}

// Compresses with the dump maker and decodes with the program's decoder, so the two must agree on
// the format. The rows mix data that must shrink with data for which no smaller size is demanded.
TEST(Blz, EncoderRoundTrip) {
    // The fixed seed makes a failing row repeatable. The rows draw from this one generator in
    // turn, so adding a random row in the middle changes the bytes of those after it.
    std::mt19937 rng(3);
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto &v : b)
            v = uint8_t(rng());
        return b;
    };
    // Repeats of periods 1 to 20 and of every length, so that matches near
    // their own output (the piece repeats itself) and long ones both occur.
    auto periodic_runs = [&] {
        Bytes b;
        for (int k = 0; k < 3000; ++k) {
            // Periods are 1 to 20 and lengths 3 to 62. A run shorter than its period, such as
            // length 3 with period 20, does not repeat at all and acts as more noise.
            const size_t period = 1 + rng() % 20, length = 3 + rng() % 60;
            Bytes unit = random(period);
            for (size_t i = 0; i < length; ++i)
                b.push_back(unit[i % period]);
            // Between 0 and 5 random bytes part the runs, so some runs touch and matches start at
            // uneven positions.
            Bytes noise = random(rng() % 6);
            b.insert(b.end(), noise.begin(), noise.end());
        }
        return b;
    };
    // Like ARM code: words that repeat with small changes.
    Bytes code;
    for (int i = 0; i < 20000; ++i) {
        // The upper half of the word stays 0xE1A0, bits 12 to 15 vary, and about one word in three
        // also gets random low twelve bits. Stored low byte first, this leaves many short matches
        // broken by single differing bytes.
        uint32_t w = 0xE1A00000u | (uint32_t(rng() % 16) << 12) | (rng() % 3 == 0 ? rng() & 0xFFF : 0);
        for (int k = 0; k < 4; ++k)
            code.push_back(uint8_t(w >> (8 * k)));
    }
    const struct {
        const char *name;
        Bytes plain;
        bool shrinks;
    } rows[] = {
        {"empty", {}, false},
        {"one byte", {7}, false},
        {"three equal bytes", {5, 5, 5}, false},
        {"noise", random(5000), false},
        {"zeros", Bytes(100000, 0), true},
        {"a run of 7", Bytes(7, 9), false},
        {"short repeat", text("abcabcabcabcabcabcabcabcabcabcabcabcabcabc"), true},
        {"code-like", code, true},
        {"noise then zeros", cat(random(3000), Bytes(3000, 0)), true},
        {"runs of every short period between noise", periodic_runs(), true},
        {"zeros then noise", cat(Bytes(3000, 0), random(3000)), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes file = dumpmaker::blz_compress(row.plain);
        if (row.shrinks) {
            EXPECT_LT(file.size(), row.plain.size());
        }
        Bytes image;
        // The buffer must hold the larger of the file and the plain bytes, because the file is
        // first copied in whole and then grows in place to the image's size.
        ASSERT_EQ(decode(file, &image, uint32_t(std::max(file.size(), row.plain.size()) + 64)), 0);
        // A file exactly 8 bytes longer than its input is the input plus a footer, so the decoder
        // hands it back unchanged and the image is not the plain input.
        if (file.size() == row.plain.size() + 8) {
            // The stored form keeps its footer inside the image.
            EXPECT_EQ(image, dumpmaker::blz_stored(row.plain));
        } else {
            EXPECT_EQ(image, row.plain);
        }
    }
}

// Passing the standard basis lets the hash be compared with known FNV-1a results, which tests the
// algorithm apart from the program's own seed.
TEST(CodeIdentity, Fnv1aWithTheStandardBasisGivesThePublishedValues) {
    const uint64_t basis = 0xcbf29ce484222325ull;
    const struct {
        const char *in;
        uint64_t out;
    } rows[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const auto &row : rows)
        EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t *>(row.in), std::strlen(row.in), basis), row.out) << row.in;
    // Code identities start from another seed, so they do not equal the plain FNV-1a hash of the
    // same bytes.
    EXPECT_NE(kCodeIdentitySeed, basis);
}

// The region comes from the tenth character: E in CTR-P-AKDE gives USA, while CTR-P-AKD has just
// nine and gives a question mark. The code ends at the first zero byte or after 16 characters,
// bytes outside printable ASCII become question marks, and a code with no characters becomes a
// single one.
TEST(GameLine, ProductCodeRegionAndFileName) {
    const struct {
        Bytes raw;
        const char *code, *region;
    } rows[] = {
        {text("CTR-P-AKDE"), "CTR-P-AKDE", "USA"},
        {text("CTR-P-AKDP"), "CTR-P-AKDP", "Europe"},
        {text("CTR-P-AKDJ"), "CTR-P-AKDJ", "Japan"},
        {text("CTR-P-AKDK"), "CTR-P-AKDK", "Korea"},
        {text("CTR-P-AKDZ"), "CTR-P-AKDZ", "Europe (Z)"},
        {text("CTR-P-AKDX"), "CTR-P-AKDX", "?"},
        {text("CTR-P-AKD"), "CTR-P-AKD", "?"},
        {text("CTR-P-AKDEXTRA16"), "CTR-P-AKDEXTRA16", "USA"},
        {{'C', 'T', 0x01, 'R', 0x7F, 0xC3, 0}, "CT?R??", "?"},
        {{'C', 'T', 'R', '-', 'P', '-', 'A', 'K', 0x09, 'P'}, "CTR-P-AK?P", "Europe"},
        {{0, 'A', 'B'}, "?", "?"},
        {{}, "?", "?"},
    };
    for (const auto &row : rows) {
        // The field is 16 bytes, zero-filled after the row's bytes. A row of 16 characters leaves
        // no terminator in it, which is why the output below has room for 17.
        uint8_t raw[16] = {};
        std::copy(row.raw.begin(), row.raw.end(), raw);
        char out[17];
        dump_product_code(raw, out);
        EXPECT_STREQ(out, row.code);
        // The region is read from the cleaned text, so the product code must be made first.
        EXPECT_STREQ(dump_region(out), row.region) << row.code;
    }
    // Both slash kinds separate folders, whatever the platform, and the last one of either kind
    // counts. A path without any is returned whole.
    EXPECT_STREQ(dump_file_name("/games/a.3ds"), "a.3ds");
    EXPECT_STREQ(dump_file_name("C:\\games\\b.cci"), "b.cci");
    EXPECT_STREQ(dump_file_name("C:\\games/x\\c.cxi"), "c.cxi");
    EXPECT_STREQ(dump_file_name("/games\\sub/d.3ds"), "d.3ds");
    EXPECT_STREQ(dump_file_name("plain.3ds"), "plain.3ds");
}

// ---- the ExHeader's segments ----

void put32(uint8_t *ex, size_t at, uint32_t v) {
    // Little-endian and without a bounds check: the offset plus 4 must stay within the header.
    for (int i = 0; i < 4; ++i)
        ex[at + i] = uint8_t(v >> (8 * i));
}

// Segment sizes are counted in pages of 0x1000 bytes, and a segment may end exactly at 4 GiB but
// not beyond. Text at 0xFFFFF000 with one page ends at 0x100000000 and passes; two pages fail. A
// count of 0x00100000 pages is already 4 GiB, which 32 bits would turn into zero. BSS is rounded
// up before the check: with data ending at 0xFFFFF000, 0x1000 bytes still fit, but 0x1001 become
// 0x2000 and do not.
TEST(ExHeader, SegmentsAndTheirBounds) {
    struct Field {
        size_t at;
        uint32_t value;
    };
    const struct {
        const char *name;
        std::vector<Field> fields;
        bool ok;
    } rows[] = {
        {"ordinary", {}, true},
        {"text ends at 4 GiB", {{0x10, 0xFFFFF000u}, {0x14, 1}}, true},
        {"text past 4 GiB", {{0x10, 0xFFFFF000u}, {0x14, 2}}, false},
        {"text pages overflow 32 bits", {{0x10, 0}, {0x14, 0x00100000u}}, false},
        {"read-only past 4 GiB", {{0x20, 0xFFFFE000u}, {0x24, 3}}, false},
        {"data with BSS past 4 GiB", {{0x30, 0xFFFFE000u}, {0x34, 1}, {0x3C, 0x1001}}, false},
        {"data with BSS at 4 GiB", {{0x30, 0xFFFFE000u}, {0x34, 1}, {0x3C, 0x1000}}, true},
        {"huge BSS", {{0x3C, 0xFFFFFFFFu}}, false},
        {"stack of 0x10000000", {{0x1C, 0x10000000u}}, true},
        {"stack above 0x10000000", {{0x1C, 0x10000001u}}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t ex[kExHeaderBytes] = {};
        // Each row starts from this valid header and then overwrites its own fields, so a refusal
        // comes from those fields alone.
        put32(ex, 0x10, 0x00100000);
        put32(ex, 0x14, 3);
        put32(ex, 0x1C, 0x4000);
        put32(ex, 0x20, 0x00103000);
        put32(ex, 0x24, 2);
        put32(ex, 0x30, 0x00105000);
        put32(ex, 0x34, 1);
        put32(ex, 0x3C, 0x1801);
        ex[0x0D] = 1;
        ex[0x0E] = 0x34;
        ex[0x0F] = 0x12;
        ex[0x20F] = 0x2D;
        for (const Field &f : row.fields)
            put32(ex, f.at, f.value);
        DumpExHeader out{};
        testing::internal::CaptureStderr();
        int r = dump_parse_exheader(ex, "game.3ds", &out);
        std::string err = testing::internal::GetCapturedStderr();
        // A refused header must print exactly one line that names the file, with nothing before or
        // after it.
        if (!row.ok) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, "native: game.3ds is damaged or truncated\n");
            continue;
        }
        ASSERT_EQ(r, 0) << err;
        // The exact values hold for the unchanged header alone; the other accepted rows check just
        // that parsing succeeds.
        if (row.fields.empty()) {
            EXPECT_TRUE(out.code_compressed);
            EXPECT_EQ(out.remaster_version, 0x1234);
            EXPECT_EQ(out.main_thread_priority, 0x2D);
            // The BSS size 0x1801 is rounded up to whole pages, giving 0x2000. Data and BSS then
            // form one segment of 0x1000 + 0x2000 bytes, and the stack segment is placed so that
            // it ends at 0x10000000.
            EXPECT_EQ(out.bss_bytes, 0x2000u);
            const GuestSegment want[4] = {{0x00100000, 0x3000, 5, 4},
                                          {0x00103000, 0x2000, 1, 4},
                                          {0x00105000, 0x1000 + 0x2000, 3, 5},
                                          {0x10000000 - 0x4000, 0x4000, 3, 5}};
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(out.segments[i].address, want[i].address) << i;
                EXPECT_EQ(out.segments[i].size, want[i].size) << i;
                EXPECT_EQ(out.segments[i].permission, want[i].permission) << i;
                EXPECT_EQ(out.segments[i].state, want[i].state) << i;
            }
        }
    }
}

// ---- step 10 in this process ----

// What step 10 published.
struct Published {
    // A copy of the start-up globals, because the next load in this process overwrites them and
    // several tests compare two loads.
    uint64_t program_id, code_identity, romfs_offset, romfs_size;
    uint32_t code_start, code_end;
    int32_t main_thread_priority;
    char dump_path[4096];
};

// One load's outcome beside the layout the dump maker says it wrote. The result starts at -1, so
// an unfilled value cannot pass for a successful load.
struct Loaded {
    int result = -1;
    std::string err;
    Published start{};
    int first_game = -1;
    Bytes guest_code;
    dumpmaker::DumpLayout layout;
};

// Builds a dump from the recipe, writes it to a temporary folder, loads it in this process and
// copies out what was published. The fields of start are copied even after a failed load, so
// callers check the result before they rely on them.
Loaded load(const dumpmaker::DumpRecipe &recipe) {
    kdtest::TempTree t;
    Loaded out;
    Bytes bytes = dumpmaker::make_dump(recipe, &out.layout);
    std::string path = t.path() + "/game.3ds";
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    EXPECT_EQ(guest_memory_reserve(), 0);
    // Capture begins before the file is opened, so the text from opening and from loading lands in
    // one string in the order it was printed.
    testing::internal::CaptureStderr();
    GameFile *file = gamefile_open(path.c_str());
    CodeImages images;
    // A result of -2 means the file did not open, which keeps that apart from a load that ran and
    // failed.
    out.result = file ? game_load_dump(file, path.c_str(), &images) : -2;
    out.err = testing::internal::GetCapturedStderr();
    gamefile_close(file);
    EXPECT_EQ(images.original, nullptr);
    out.start.program_id = g_game_start.program_id;
    out.start.code_start = g_game_start.code_start;
    out.start.code_end = g_game_start.code_end;
    out.start.code_identity = g_game_start.code_identity;
    out.start.main_thread_priority = g_game_start.main_thread_priority;
    out.start.romfs_offset = g_game_start.romfs_offset;
    out.start.romfs_size = g_game_start.romfs_size;
    // The copy takes the destination's full size, so the global's path buffer must be at least
    // that large.
    std::memcpy(out.start.dump_path, g_game_start.dump_path, sizeof out.start.dump_path);
    out.first_game = kd_first_game.load();
    // Guest memory is read after a successful load alone. The length is that of the expected code
    // image, not the distance to the published code end.
    if (out.result == 0 && guest_base)
        out.guest_code.assign(guest_base + out.start.code_start,
                              guest_base + out.start.code_start + out.layout.code_image.size());
    return out;
}

// The shared starting point: tests change a field or two, and the numbers they expect derive from
// here. 10000 bytes of text take three pages, since two hold just 8192, and the BSS of 0x2345
// bytes takes 0x3000.
dumpmaker::DumpRecipe sample_recipe() {
    dumpmaker::DumpRecipe r;
    r.text = Bytes(10000);
    // Bytes at multiples of seven change with the index while the others stay equal over a hundred
    // positions: index 700 holds 188 and 701 holds 7. The text thus has repeats to compress
    // without being uniform.
    for (size_t i = 0; i < r.text.size(); ++i)
        r.text[i] = uint8_t(i % 7 == 0 ? i : i / 100);
    r.text_addr = 0x00100000;
    r.bss_size = 0x2345;
    r.stack_size = 0x8000;
    r.priority = 0x31;
    r.remaster_version = 3;
    r.product_code = "CTR-P-AKDE";
    return r;
}

// The same content in six wrappings must publish the same program, code and RomFS size. The first
// form is kept as the reference for the rest.
TEST(GameLoadDump, FormsAgreeOnEverythingButTheRomfsOffset) {
    struct Form {
        const char *name;
        dumpmaker::Container container;
        dumpmaker::CodeCompression code;
        bool z3ds;
    } forms[] = {
        {"bare NCCH", dumpmaker::Container::ncch, dumpmaker::CodeCompression::none, false},
        {"NCSD", dumpmaker::Container::ncsd, dumpmaker::CodeCompression::none, false},
        {"bare NCCH, compressed code", dumpmaker::Container::ncch, dumpmaker::CodeCompression::blz, false},
        {"NCSD, compressed code", dumpmaker::Container::ncsd, dumpmaker::CodeCompression::blz, false},
        {"Z3DS of the NCSD", dumpmaker::Container::ncsd, dumpmaker::CodeCompression::blz, true},
        {"Z3DS of the bare NCCH", dumpmaker::Container::ncch, dumpmaker::CodeCompression::none, true},
    };
    Loaded first;
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        dumpmaker::DumpRecipe r = sample_recipe();
        r.container = form.container;
        r.code_compression = form.code;
        if (form.z3ds) {
            r.z3ds.emplace();
            r.z3ds->frame_size = 5000;
        }
        Loaded l = load(r);
        ASSERT_EQ(l.result, 0) << l.err;
        EXPECT_EQ(l.start.program_id, dumpmaker::kSecondGameId);
        EXPECT_EQ(l.first_game, 0);
        EXPECT_EQ(l.start.code_start, 0x00100000u);
        EXPECT_EQ(l.start.code_end, 0x00100000u + 3 * 0x1000);
        EXPECT_EQ(l.start.main_thread_priority, 0x31);
        EXPECT_EQ(l.guest_code, l.layout.code_image);
        // The hash covers the decompressed image, so compressing the code in the dump must not
        // change its identity.
        EXPECT_EQ(l.start.code_identity,
                  fnv1a64(l.layout.code_image.data(), l.layout.code_image.size(), kCodeIdentitySeed));
        // A bare NCCH begins at offset 0 and one inside an NCSD at a fixed offset. Published
        // offsets count from the start of the unpacked dump, in the Z3DS forms too.
        const uint64_t partition = form.container == dumpmaker::Container::ncsd ? dumpmaker::kNcchOffsetInNcsd : 0;
        EXPECT_EQ(l.start.romfs_offset, l.layout.romfs_level3_offset);
        EXPECT_EQ(l.start.romfs_offset - partition, l.layout.romfs_level3_offset - l.layout.ncch_offset);
        EXPECT_EQ(l.start.romfs_size, l.layout.romfs_level3_size);
        EXPECT_NE(std::string(l.start.dump_path).find("/game.3ds"), std::string::npos);
        if (form.z3ds) {
            EXPECT_EQ(l.err.rfind("dump: compressed (Z3DS), ", 0), 0u) << l.err;
        }
        // No warning for the second game's own id.
        EXPECT_EQ(l.err.find("warning"), std::string::npos) << l.err;
        // On the first pass the result is still the initial -1, so this form is stored and there
        // is nothing yet to compare it with.
        if (first.result != 0) {
            first = l;
            continue;
        }
        EXPECT_EQ(l.start.code_identity, first.start.code_identity);
        EXPECT_EQ(l.start.romfs_size, first.start.romfs_size);
        // The same NCCH bytes sit at the partition's offset: only then is the
        // RomFS at the same place inside it.
        if (form.code == dumpmaker::CodeCompression::none) {
            EXPECT_EQ(l.start.romfs_offset - partition, first.start.romfs_offset);
        }
    }
}

TEST(GameLoadDump, LinesInOrder) {
    dumpmaker::DumpRecipe r = sample_recipe();
    r.container = dumpmaker::Container::ncsd;
    Loaded l = load(r);
    ASSERT_EQ(l.result, 0) << l.err;
    char want[512];
    // The expected text stops where the drive's description begins, as that depends on the
    // machine. The recipe's priority 0x31 is printed in decimal as 49.
    std::snprintf(want, sizeof want,
                  "native: .code %zu bytes at 00100000, main thread priority 49\n"
                  "game: CTR-P-AKDE (USA), program 0004000000d47100, remaster version 3, its code %016llx, "
                  "from game.3ds\n"
                  "game: its file is on ",
                  l.layout.code_image.size(), (unsigned long long)l.start.code_identity);
    EXPECT_EQ(l.err.rfind(want, 0), 0u) << l.err;
    char romfs[128];
    // The leading newline makes the search match a whole line rather than the tail of another.
    std::snprintf(romfs, sizeof romfs, "\nnative: RomFS level 3 at %llx, %llu bytes\n",
                  (unsigned long long)l.layout.romfs_level3_offset, (unsigned long long)l.layout.romfs_level3_size);
    EXPECT_NE(l.err.find(romfs), std::string::npos) << l.err;
    // Four lines, the drive's description on the third.
    EXPECT_EQ(std::count(l.err.begin(), l.err.end(), '\n'), 4) << l.err;
}

// An id other than the second game's brings a warning but does not stop the load. The first game's
// id also sets its flag, and it still warns.
TEST(GameLoadDump, ProgramIdsChooseTheGame) {
    const struct {
        uint64_t id;
        int first_game;
        bool warns;
    } rows[] = {
        {dumpmaker::kSecondGameId, 0, false},
        {dumpmaker::kFirstGameId, 1, true},
        {0x0004000000123400ull, 0, true},
    };
    for (const auto &row : rows) {
        dumpmaker::DumpRecipe r = sample_recipe();
        r.program_id = row.id;
        Loaded l = load(r);
        ASSERT_EQ(l.result, 0) << l.err;
        EXPECT_EQ(l.first_game, row.first_game);
        EXPECT_EQ(l.start.program_id, row.id);
        char warning[128];
        std::snprintf(warning, sizeof warning,
                      "native: warning: program %016llx is not Vorrak Apex: Cohort Strike (USA)\n",
                      (unsigned long long)row.id);
        // The warning has to be the first thing printed; a row that expects none checks that the
        // output does not begin with it.
        EXPECT_EQ(l.err.rfind(warning, 0) == 0, row.warns) << l.err;
    }
}

TEST(GameLoadDump, IdentityFollowsEveryCodeByteAndOnlyThem) {
    dumpmaker::DumpRecipe r = sample_recipe();
    Loaded a = load(r);
    Loaded b = load(r);
    ASSERT_EQ(a.result, 0) << a.err;
    ASSERT_EQ(b.result, 0) << b.err;
    EXPECT_EQ(a.start.code_identity, b.start.code_identity);
    // Another title and priority do not touch the code.
    r.title = "OTHER";
    r.priority = 0x20;
    EXPECT_EQ(load(r).start.code_identity, a.start.code_identity);
    r = sample_recipe();
    // Flipping one bit in the last byte of the text shows that the hash reaches the text's end.
    r.text[9999] ^= 1;
    Loaded c = load(r);
    ASSERT_EQ(c.result, 0) << c.err;
    EXPECT_NE(c.start.code_identity, a.start.code_identity);
}

// The layout of the uncompressed recipe supplies the plain image. Its stored form is 8 bytes
// longer, and both the guest bytes and the printed length must include that footer.
TEST(GameLoadDump, StoredCodeTakesTheDecompressedLength) {
    dumpmaker::DumpLayout plain;
    dumpmaker::make_dump(sample_recipe(), &plain);
    dumpmaker::DumpRecipe r = sample_recipe();
    r.code_compression = dumpmaker::CodeCompression::blz_stored;
    Loaded l = load(r);
    ASSERT_EQ(l.result, 0) << l.err;
    // The bytes stay as they are, footer included.
    EXPECT_EQ(l.guest_code, dumpmaker::blz_stored(plain.code_image));
    EXPECT_NE(l.err.find("native: .code " + std::to_string(plain.code_image.size() + 8) + " bytes"),
              std::string::npos)
        << l.err;
}

// The expected start is 0x60 plus the master hash size, rounded up to the block size of 1 << log2.
// 0x60 + 0x20 = 0x80 stays at 0x80 with blocks of 16 but moves to 0x1000 with blocks of 4096. 0x60
// + 0xFA0 is exactly 0x1000 and stays, while 0x60 + 0x1000 goes up to 0x2000.
TEST(GameLoadDump, LevelThreeFollowsTheMasterHashAndBlockSize) {
    const struct {
        uint32_t master, log2;
        uint64_t level3; // from the RomFS's start
    } rows[] = {
        {0x20, 12, 0x1000},
        {0x20, 4, 0x80},
        {0x1000, 12, 0x2000},
        {0xFA0, 12, 0x1000},
        {0x20, 0, 0x80},
    };
    for (const auto &row : rows) {
        dumpmaker::DumpRecipe r = sample_recipe();
        r.damage.ivfc_master_size = row.master;
        r.damage.ivfc_level3_log2 = row.log2;
        Loaded l = load(r);
        ASSERT_EQ(l.result, 0) << l.err;
        EXPECT_EQ(l.start.romfs_offset, l.layout.romfs_offset + row.level3) << row.master << " " << row.log2;
    }
}

TEST(GameLoadDump, RegionsGoToTheKernelInOrder) {
    dumpmaker::DumpRecipe r = sample_recipe();
    Loaded l = load(r);
    ASSERT_EQ(l.result, 0) << l.err;
    uint32_t addresses[256], sizes[256], states[256];
    int n = kernel_region_list(addresses, sizes, states, 256);
    if (n == 0)
        GTEST_SKIP() << "the kernel's region list is not built yet";
    // The checks below count back from the end of the list, so fewer than four entries would index
    // before the arrays.
    ASSERT_GE(n, 4);
    // The last four are this load's: text, read-only data, data + BSS, stack.
    const uint32_t want_addr[4] = {0x00100000, 0x00103000, 0x00104000, 0x10000000 - 0x8000};
    // These are the recipe's sizes in whole pages: the BSS of 0x2345 bytes counts as 0x3000 and
    // joins the single data page in one region.
    const uint32_t want_size[4] = {0x3000, 0x1000, 0x1000 + 0x3000, 0x8000};
    const uint32_t want_state[4] = {4, 4, 5, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(addresses[n - 4 + i], want_addr[i]) << i;
        EXPECT_EQ(sizes[n - 4 + i], want_size[i]) << i;
        EXPECT_EQ(states[n - 4 + i], want_state[i]) << i;
    }
}

} // namespace
