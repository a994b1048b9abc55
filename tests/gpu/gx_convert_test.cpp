// The CPU side of GX commands in guest memory: display-transfer conversion
// (the fast paths against the general path, a format table from the pixel
// formats' own bit layouts), memory fills, TextureCopy gaps, and copies that
// reach the top of the guest space.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gsp_testing.h"
#include "gpu/pica_support.h"
#include "kernel/guest_memory.h"

namespace {

constexpr uint32_t kIn = 0x14000000;
constexpr uint32_t kOut = 0x14800000;
constexpr uint32_t kArea = 0x400000; // bytes of each image area the tests use

struct GxConvert : testing::Test {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        gx_test_set_fast_paths(true);
    }
    void TearDown() override {
        gx_test_set_fast_paths(true);
        pica_vk_test_reset();
        gsp_test_reset();
        guest_zero_range(kIn, kArea);
        guest_zero_range(kOut, kArea + 0x1000);
    }
};

uint32_t size_word(uint32_t w, uint32_t h) { return h << 16 | w; }
uint32_t flags_of(uint32_t in_format, uint32_t out_format, uint32_t extra) {
    return in_format << 8 | out_format << 12 | extra;
}

std::vector<uint8_t> guest_bytes(uint32_t at, uint32_t n) {
    return std::vector<uint8_t>(guest_base + at, guest_base + at + n);
}

// The output area with a margin, after one transfer from random input; the
// area starts filled with 0xA5 so that stray writes show.
enum class Path { general, fast_plain, fast_vector };

std::vector<uint8_t> transfer_result(Path path, uint32_t in_size, uint32_t out_size, uint32_t flags,
                                     uint32_t in_bytes, uint32_t out_bytes) {
    std::mt19937 rng(1234);
    for (uint32_t k = 0; k < in_bytes; k++)
        guest_base[kIn + k] = static_cast<uint8_t>(rng());
    std::memset(guest_base + kOut, 0xA5, out_bytes + 0x1000);
    gx_test_set_fast_paths(path != Path::general);
    gx_test_set_vector_paths(path == Path::fast_vector);
    gx_transfer_cpu(kIn, kOut, in_size, out_size, flags);
    gx_test_set_fast_paths(true);
    gx_test_set_vector_paths(true);
    return guest_bytes(kOut, out_bytes + 0x1000);
}

enum class Fast { none, rgb8, halve };

// The form a transfer of the row's shape must take on this CPU.
GxTransferForm form_wanted(Fast fast, Path path) {
    if (fast == Fast::none || path == Path::general)
        return GxTransferForm::general;
    if (path == Path::fast_plain)
        return GxTransferForm::plain;
#if defined(__x86_64__)
    bool vector = fast == Fast::halve ? __builtin_cpu_supports("avx2") : __builtin_cpu_supports("ssse3");
    return vector ? GxTransferForm::vector : GxTransferForm::plain;
#else
    return GxTransferForm::plain;
#endif
}

TEST_F(GxConvert, FastPathsWriteExactlyTheGeneralPathsBytes) {
    struct Row {
        const char *name;
        uint32_t in_w, in_h, out_w, out_h, flags;
        uint32_t in_bytes, out_bytes; // the areas to fill and compare
        Fast fast;                     // the fast path the shape qualifies for
    };
    const uint32_t halve = flags_of(0, 0, 0x20 | 2u << 24);
    const uint32_t to_rgb8 = flags_of(0, 1, 0);
    const Row rows[] = {
        {"screen to linear RGB8", 240, 400, 240, 400, to_rgb8, 240 * 400 * 4, 240 * 400 * 3, Fast::rgb8},
        {"taller input to linear RGB8", 240, 408, 240, 400, to_rgb8, 240 * 408 * 4, 240 * 400 * 3, Fast::rgb8},
        {"input shorter than the output", 240, 392, 240, 400, to_rgb8, 240 * 392 * 4, 240 * 400 * 3, Fast::none},
        {"flipped to RGB8", 240, 400, 240, 400, to_rgb8 | 1, 240 * 400 * 4, 240 * 400 * 3, Fast::none},
        {"halved both ways", 480, 800, 480, 800, halve, 480 * 800 * 4, 240 * 400 * 4, Fast::halve},
        // 236 columns are not whole tiles: the last tile of a row reaches
        // past 236 x 400 pixels, to (392 x 236 + 232 x 8 + 63) + 1.
        {"halved, width not a multiple of 16", 472, 800, 472, 800, halve, 472 * 800 * 4, 94432 * 4, Fast::none},
        {"halved and flipped", 480, 800, 480, 800, halve | 1, 480 * 800 * 4, 240 * 400 * 4, Fast::none},
        {"halved into a smaller output", 480, 800, 464, 800, halve, 480 * 800 * 4, 232 * 400 * 4, Fast::none},
        // The smallest shapes that qualify: one tile of output each, and for
        // RGB8 a width of an odd number of tiles.
        {"one tile to linear RGB8", 8, 8, 8, 8, to_rgb8, 8 * 8 * 4, 8 * 8 * 3, Fast::rgb8},
        {"three tiles wide to linear RGB8", 24, 16, 24, 16, to_rgb8, 24 * 16 * 4, 24 * 16 * 3, Fast::rgb8},
        {"width not a multiple of 8 to RGB8", 20, 16, 20, 16, to_rgb8, 20 * 16 * 4, 20 * 16 * 3, Fast::none},
        {"halved from 16x16", 16, 16, 16, 16, halve, 16 * 16 * 4, 8 * 8 * 4, Fast::halve},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> general = transfer_result(Path::general, size_word(r.in_w, r.in_h),
                                                       size_word(r.out_w, r.out_h), r.flags, r.in_bytes, r.out_bytes);
        EXPECT_EQ(gx_test_last_transfer_form(), GxTransferForm::general);
        // The plain form of each fast path and, where the CPU has them, its
        // vector form.
        for (Path path : {Path::fast_plain, Path::fast_vector}) {
            SCOPED_TRACE(path == Path::fast_plain ? "plain" : "vector");
            std::vector<uint8_t> fast = transfer_result(path, size_word(r.in_w, r.in_h), size_word(r.out_w, r.out_h),
                                                        r.flags, r.in_bytes, r.out_bytes);
            // Else the comparison below would test the general path against itself.
            EXPECT_EQ(gx_test_last_transfer_form(), form_wanted(r.fast, path)) << "the form the transfer took";
            ASSERT_EQ(fast.size(), general.size());
            size_t first_difference = fast.size();
            for (size_t k = 0; k < fast.size(); k++) {
                if (fast[k] != general[k]) {
                    first_difference = k;
                    break;
                }
            }
            EXPECT_EQ(first_difference, fast.size()) << "first differing byte";
            for (size_t k = r.out_bytes; k < fast.size(); k++)
                ASSERT_EQ(fast[k], 0xA5) << "written past the output at " << k;
        }
    }
}

// A pixel in the formats' own bit layouts, as the hardware documents them.
void put_pixel(uint8_t *p, uint32_t format, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    uint16_t v = 0;
    switch (format) {
    case 0: p[0] = uint8_t(a), p[1] = uint8_t(b), p[2] = uint8_t(g), p[3] = uint8_t(r); return;
    case 1: p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r); return;
    case 2: v = uint16_t(r << 11 | g << 5 | b); break;   // 5, 6, 5 bits
    case 3: v = uint16_t(r << 11 | g << 6 | b << 1 | a); break; // 5, 5, 5, 1
    default: v = uint16_t(r << 12 | g << 8 | b << 4 | a); break; // 4 bits each
    }
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

TEST_F(GxConvert, FormatTableOnLinearImages) {
    constexpr uint32_t kBpp[5] = {4, 3, 2, 2, 2};
    struct Row {
        const char *name;
        uint32_t in_format, r, g, b, a; // raw field values in the input format
        uint32_t out_format;
        std::vector<uint8_t> expect; // the output pixel's bytes in memory order
    };
    const Row rows[] = {
        {"RGBA8 to RGBA8", 0, 0x12, 0x34, 0x56, 0x78, 0, {0x78, 0x56, 0x34, 0x12}},
        {"RGBA8 to RGB8 drops alpha", 0, 0x12, 0x34, 0x56, 0x78, 1, {0x56, 0x34, 0x12}},
        {"RGB8 to RGBA8 is opaque", 1, 0x12, 0x34, 0x56, 0, 0, {0xFF, 0x56, 0x34, 0x12}},
        {"RGB565 white to RGBA8", 2, 31, 63, 31, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"RGB565 0x0841 truncates to 8", 2, 1, 2, 1, 0, 0, {0xFF, 8, 8, 8}},
        {"RGB5A1 with alpha", 3, 31, 0, 16, 1, 0, {0xFF, 131, 0, 0xFF}},
        {"RGB5A1 without alpha", 3, 31, 0, 16, 0, 0, {0x00, 131, 0, 0xFF}},
        {"RGBA4 to RGBA8", 4, 1, 2, 3, 15, 0, {0xFF, 51, 34, 17}},
        {"RGBA8 to RGB565", 0, 0xFF, 0x80, 0x08, 0xFF, 2, {0x01, 0xFC}},
        {"RGBA8 to RGB5A1, alpha from its top bit", 0, 0xFF, 0x80, 0x08, 0x80, 3, {0x03, 0xFC}},
        {"RGBA8 to RGB5A1, low alpha", 0, 0xFF, 0x80, 0x08, 0x7F, 3, {0x02, 0xFC}},
        {"RGBA8 to RGBA4", 0, 0x1F, 0x2F, 0x3F, 0x4F, 4, {0x34, 0x12}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t in_bpp = kBpp[row.in_format], out_bpp = kBpp[row.out_format];
        for (uint32_t k = 0; k < 16 * 16; k++)
            put_pixel(guest_base + kIn + k * in_bpp, row.in_format, row.r, row.g, row.b, row.a);
        std::memset(guest_base + kOut, 0xA5, 16 * 16 * out_bpp + 16);
        // Bit 1: linear input; bit 5 as well: linear output.
        gx_transfer_cpu(kIn, kOut, size_word(16, 16), size_word(16, 16), flags_of(row.in_format, row.out_format, 0x22));
        for (uint32_t k = 0; k < 16 * 16; k++)
            ASSERT_EQ(guest_bytes(kOut + k * out_bpp, out_bpp), row.expect) << "pixel " << k;
        EXPECT_EQ(guest_base[kOut + 16 * 16 * out_bpp], 0xA5);
    }
}

TEST_F(GxConvert, FlipHalvingAndTiledOrder) {
    // Linear RGBA8 16x16 whose red channel is the row number and green the column.
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++)
            put_pixel(guest_base + kIn + (y * 16 + x) * 4, 0, y, x, 0, 0xFF);
    gx_transfer_cpu(kIn, kOut, size_word(16, 16), size_word(16, 16), flags_of(0, 0, 0x22 | 1));
    for (uint32_t y = 0; y < 16; y++)
        EXPECT_EQ(guest_base[kOut + (y * 16 + 3) * 4 + 3], 15 - y) << "output row " << y << " from input row 15 - y";

    // Halving both ways averages 2x2 samples by integer division: 10, 11, 12, 13 give 11.
    const uint8_t reds[4] = {10, 11, 12, 13};
    for (uint32_t k = 0; k < 4; k++)
        put_pixel(guest_base + kIn + ((k / 2) * 16 + k % 2) * 4, 0, reds[k], 0, 0, 0xFF);
    gx_transfer_cpu(kIn, kOut, size_word(16, 16), size_word(16, 16), flags_of(0, 0, 0x22 | 2u << 24));
    EXPECT_EQ(guest_base[kOut + 3], 11);
    // Halving horizontally only: 10 and 11 give 10.
    gx_transfer_cpu(kIn, kOut, size_word(16, 16), size_word(16, 16), flags_of(0, 0, 0x22 | 1u << 24));
    EXPECT_EQ(guest_base[kOut + 3], 10);
    EXPECT_EQ(guest_base[kOut + 8 * 4 + 3], 12) << "output row 1 starts 8 pixels in, from reds 12 and 13";

    // Linear to tiled (bit 1 alone): pixel (3, 2) lands at Morton offset 8 + 5.
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++)
            put_pixel(guest_base + kIn + (y * 8 + x) * 4, 0, y, x, 0, 0xFF);
    gx_transfer_cpu(kIn, kOut, size_word(8, 8), size_word(8, 8), flags_of(0, 0, 0x02));
    EXPECT_EQ(guest_base[kOut + 13 * 4 + 3], 2);
    EXPECT_EQ(guest_base[kOut + 13 * 4 + 2], 3);
}

TEST_F(GxConvert, UnsupportedTransfersChangeNothing) {
    struct Row {
        const char *name;
        uint32_t in_size, out_size, flags;
        const char *line;
    };
    const Row rows[] = {
        {"input format 5", size_word(8, 8), size_word(8, 8), flags_of(5, 0, 0),
         "gsp: DisplayTransfer with unsupported format 5->0\n"},
        {"output format 7", size_word(8, 8), size_word(8, 8), flags_of(0, 7, 0),
         "gsp: DisplayTransfer with unsupported format 0->7\n"},
        {"zero input width", size_word(0, 8), size_word(8, 8), flags_of(0, 0, 0),
         "gsp: DisplayTransfer with unsupported format 0->0\n"},
        {"output narrower than the halving step", size_word(8, 8), size_word(1, 8), flags_of(0, 0, 1u << 24), ""},
        {"output lower than the halving step", size_word(8, 8), size_word(8, 1), flags_of(0, 0, 2u << 24), ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(guest_base + kIn, 0x5A, 0x200);
        std::memset(guest_base + kOut, 0xA5, 0x200);
        GxCommand c{{kGxDisplayTransfer, kIn, kOut, r.in_size, r.out_size, r.flags, 0, 0}};
        int32_t irq[2];
        std::string err = kdtest::stderr_of([&] { gx_run_command(c, nullptr, irq); });
        EXPECT_EQ(err, r.line);
        EXPECT_EQ(irq[0], kIrqTransfer);
        EXPECT_EQ(irq[1], -1);
        EXPECT_EQ(guest_bytes(kOut, 0x200), std::vector<uint8_t>(0x200, 0xA5));
    }
}

TEST_F(GxConvert, Fills) {
    struct Row {
        const char *name;
        uint32_t start_offset, end_offset, value;
        uint16_t control;
        std::vector<uint8_t> expect; // the first 12 bytes of the area
    };
    const uint8_t o = 0xEE; // untouched
    const Row rows[] = {
        {"16-bit, odd size leaves the last byte", 0, 7, 0xAABBCCDD, 0x000,
         {0xDD, 0xCC, 0xDD, 0xCC, 0xDD, 0xCC, o, o, o, o, o, o}},
        {"24-bit over 10 bytes writes three pixels", 0, 10, 0x00332211, 0x100,
         {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, o, o, o}},
        {"32-bit", 0, 10, 0x44332211, 0x200, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, o, o, o, o}},
        {"32-bit by width 3", 4, 8, 0x44332211, 0x300, {o, o, o, o, 0x11, 0x22, 0x33, 0x44, o, o, o, o}},
        {"start at or past the end", 8, 8, 0x11111111, 0x200, std::vector<uint8_t>(12, o)},
        {"start past the end", 9, 2, 0x11111111, 0x200, std::vector<uint8_t>(12, o)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(guest_base + kOut, o, 16);
        gx_memory_fill(kOut + r.start_offset, r.value, kOut + r.end_offset, r.control);
        EXPECT_EQ(guest_bytes(kOut, 12), r.expect);
    }
    // Start 0 is no range: nothing at address 0 changes.
    uint8_t before = guest_base[0];
    gx_memory_fill(0, 0x12345678, 0x100, 0x200);
    EXPECT_EQ(guest_base[0], before);
    EXPECT_EQ(guest_base[4], 0);

    // As a command: a second start of 0 fills one range and raises only interrupt 0.
    std::memset(guest_base + kOut, o, 16);
    GxCommand c{{kGxFill, kOut, 0x01020304, kOut + 8, 0, 0x55, 0x100, 0x200}};
    int32_t irq[2];
    gx_run_command(c, nullptr, irq);
    EXPECT_EQ(irq[0], kIrqFill0);
    EXPECT_EQ(irq[1], -1);
    EXPECT_EQ(guest_bytes(kOut, 12), (std::vector<uint8_t>{4, 3, 2, 1, 4, 3, 2, 1, o, o, o, o}));
}

TEST_F(GxConvert, TextureCopySkipsGapsOnEitherSide) {
    for (uint32_t k = 0; k < 0x200; k++)
        guest_base[kIn + k] = static_cast<uint8_t>(k * 7 + 1);
    std::memset(guest_base + kOut, 0, 0x200);
    // Input lines of 0x40 bytes with 0x20-byte gaps, a gapless output.
    gx_texcopy_cpu(kIn, kOut, 0x100, 0x20 / 16 << 16 | 0x40 / 16, 0x100 / 16);
    std::vector<uint8_t> expect;
    for (uint32_t line = 0; line < 4; line++)
        for (uint32_t k = 0; k < 0x40; k++)
            expect.push_back(static_cast<uint8_t>((line * 0x60 + k) * 7 + 1));
    EXPECT_EQ(guest_bytes(kOut, 0x100), expect);
    EXPECT_EQ(guest_bytes(kOut + 0x100, 0x10), std::vector<uint8_t>(0x10, 0));

    // The other way round: gaps in the output are left alone.
    std::memset(guest_base + kOut, 0xEE, 0x200);
    gx_texcopy_cpu(kIn, kOut, 0x40, 0x100 / 16, 0x10 / 16 << 16 | 0x20 / 16);
    for (uint32_t k = 0; k < 0x60; k++) {
        bool gap = (k >= 0x20 && k < 0x30) || k >= 0x50;
        uint8_t want = gap ? 0xEE : static_cast<uint8_t>((k < 0x20 ? k : k - 0x10) * 7 + 1);
        ASSERT_EQ(guest_base[kOut + k], want) << k;
    }

    // A line width of 0 on either side: one piece, no gap skipped.
    for (uint32_t line : {0u, 0x20u << 16}) {
        std::memset(guest_base + kOut, 0, 0x200);
        gx_texcopy_cpu(kIn, kOut, 0x100, 0x20 / 16 << 16 | 0x40 / 16, line);
        EXPECT_EQ(guest_bytes(kOut, 0x100), guest_bytes(kIn, 0x100));
    }
}

// Copies that the game points at the top of the guest space stop at 2^32:
// the bytes past it are the reservation's zero tail (and past that, host memory).
TEST_F(GxConvert, CopiesStopAtTheTopOfTheGuestSpace) {
    constexpr uint32_t kTop = 0xFFFFFF00;
    struct Row {
        const char *name;
        GxCommand cmd;
    };
    const Row rows[] = {
        {"DMA", {{kGxDma, kIn, kTop, 0x200, 0, 0, 0, 0}}},
        {"TextureCopy in one piece", {{kGxTextureCopy, kIn, kTop, 0x200, 0, 0, 0, 0}}},
        {"TextureCopy in lines", {{kGxTextureCopy, kIn, kTop, 0x200, 0x40 / 16, 0x40 / 16, 0, 0}}},
        {"plain-copy transfer", {{kGxDisplayTransfer, kIn, kTop, size_word(0x20, 4), size_word(0x20, 4),
                                  flags_of(0, 0, 8), 0, 0}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        for (uint32_t k = 0; k < 0x200; k++)
            guest_base[kIn + k] = static_cast<uint8_t>(k + 1);
        int32_t irq[2];
        gx_run_command(r.cmd, nullptr, irq);
        EXPECT_EQ(guest_bytes(kTop, 0x100), guest_bytes(kIn, 0x100));
        std::vector<uint8_t> tail(guest_base + kGuestSpaceBytes, guest_base + kGuestSpaceBytes + 0x200);
        EXPECT_EQ(tail, std::vector<uint8_t>(0x200, 0)) << "written at or past 2^32";
        guest_zero_range(kTop, 0x100);
    }
}

TEST_F(GxConvert, OverlappingDmaCopiesAsMemmove) {
    for (uint32_t k = 0; k < 0x100; k++)
        guest_base[kIn + k] = static_cast<uint8_t>(k);
    GxCommand c{{kGxDma, kIn, kIn + 0x10, 0x80, 0, 0, 0, 0}};
    int32_t irq[2];
    gx_run_command(c, nullptr, irq);
    EXPECT_EQ(irq[0], kIrqDma);
    for (uint32_t k = 0; k < 0x80; k++)
        ASSERT_EQ(guest_base[kIn + 0x10 + k], k) << k;
}

} // namespace

namespace {

// TRV_GXDUMP: every command of the named game frame leaves the top 6 MiB of
// VRAM in a numbered file, written under ".tmp" and renamed.
TEST_F(GxConvert, GxDumpHoldsTheFillAtItsOffset) {
    kdtest::TempTree tree;
    char *old_cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(tree.path().c_str()), 0);
    gsp_test_reset();
    env_switch_test_override("TRV_GXDUMP", "0");
    GxCommand fill{{kGxFill, 0x1F000100, 0xCAFEF00D, 0x1F000110, 0, 0, 0, 0x200}};
    GxCommand flush{{kGxFlush, 0, 0, 0, 0, 0, 0, 0}};
    int32_t irq[2];
    std::string err = kdtest::stderr_of([&] {
        gx_run_command(fill, nullptr, irq);
        gx_run_command(flush, nullptr, irq);
    });
    env_switch_test_clear();
    EXPECT_EQ(err, "gxdump: gxdump_000_02.bin 02 1f000100 cafef00d 1f000110 00000000\n"
                   "gxdump: gxdump_001_05.bin 05 00000000 00000000 00000000 00000000\n");
    std::string dump = tree.read_file("gxdump_000_02.bin");
    ASSERT_EQ(dump.size(), 6u << 20);
    uint32_t word = 0;
    std::memcpy(&word, dump.data() + 0x100, 4);
    EXPECT_EQ(word, 0xCAFEF00Du);
    std::memcpy(&word, dump.data() + 0x110, 4);
    EXPECT_EQ(word, 0u);
    EXPECT_FALSE(tree.exists("gxdump_000_02.bin.tmp"));
    EXPECT_TRUE(tree.exists("gxdump_001_05.bin"));
    guest_zero_range(0x1F000000, 0x1000);
    ASSERT_EQ(chdir(old_cwd), 0);
    std::free(old_cwd);
}

} // namespace

namespace {

TEST_F(GxConvert, TraceAndListLogLines) {
    gsp_test_reset();
    env_switch_test_override("TRV_GX_TRACE", "1");
    env_switch_test_override("TRV_PICA_LISTLOG", "1");
    GxCommand unknown{{0x109, 1, 2, 3, 4, 5, 6, 7}};
    // An empty list: the walker has nothing to do, the log still speaks.
    GxCommand list{{kGxList, kIn, 0, 0, 0, 0, 0, 0}};
    int32_t irq[2];
    std::string err = kdtest::stderr_of([&] {
        gx_run_command(unknown, nullptr, irq);
        EXPECT_EQ(irq[0], -1);
        gx_run_command(list, nullptr, irq);
        EXPECT_EQ(irq[0], kIrqList);
        gx_run_command(list, static_cast<uint8_t *>(std::malloc(1)), irq);
    });
    env_switch_test_clear();
    // The walker's own lines ("pica:") and the renderer choice aside.
    std::string ours;
    for (const std::string &line : kdtest::lines_of(err))
        if (line.rfind("gsp: ", 0) == 0 || line.rfind("gx: ", 0) == 0)
            ours += line + "\n";
    EXPECT_EQ(ours, "gsp: unknown GX command 09\n"
                   "gx: 09 00000001 00000002 00000003 00000004 00000005 00000006 00000007\n"
                   "gsp: shared memory at 00000000, 0 queues\n"
                   "gsp: ran list va 14000000 size 0, 0 commands still queued\n"
                   "gsp: ran list va 14000000 size 0 (copy), 0 commands still queued\n");
}

} // namespace
