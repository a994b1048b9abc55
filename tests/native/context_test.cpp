// The CPU context's start state, the guest-memory callbacks, and the
// layout as an outside-built module sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "native/context.h"
#include "native/native_loader.h"
#include "support/guest_program.h"
#include "support/guest_tail.h"

namespace {

using kdtest::guest_symbol;

// Start values are checked in two passes. The named fields are compared one by one, then a zeroed
// context that receives those same fields is compared with the whole struct byte for byte. A field
// that native_context_init starts to set to something other than zero must also be copied into
// `expect`, or the final memcmp fails.
TEST(NativeContext, InitZeroesAllButTheStartFields) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    // Bit 0 of the entry chooses Thumb and is dropped from r15: 0x00100001 gives r15 = 0x00100000
    // and thumb = 1. Bit 1 is kept even in ARM state, so 0x00100002 stays as it is and no rounding
    // to a word takes place.
    struct Row {
        uint32_t entry, r15, thumb;
    } rows[] = {{0x00100001, 0x00100000, 1}, {0x00100004, 0x00100004, 0},
                {0x00100002, 0x00100002, 0}, {0xFFFFFFF1, 0xFFFFFFF0, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.entry);
        GuestContext ctx;
        // Filling with 0xCD first means that a byte the init function skips shows up as 0xCD and
        // not as a zero that happened to be there.
        std::memset(&ctx, 0xCD, sizeof ctx);
        native_context_init(&ctx, r.entry);
        EXPECT_EQ(ctx.r[15], r.r15);
        EXPECT_EQ(ctx.thumb, r.thumb);
        EXPECT_EQ(ctx.mode, 16u);
        EXPECT_EQ(ctx.fpscr, 0x03C00000u);
        EXPECT_EQ(ctx.exclusive_open, 0u);
        ASSERT_NE(ctx.page_table, nullptr);
        EXPECT_EQ(ctx.page_table, native_page_table());
        EXPECT_EQ(ctx.read8, &guest_read8);
        EXPECT_EQ(ctx.read16, &guest_read16);
        EXPECT_EQ(ctx.read32, &guest_read32);
        EXPECT_EQ(ctx.write8, &guest_write8);
        EXPECT_EQ(ctx.write16, &guest_write16);
        EXPECT_EQ(ctx.write32, &guest_write32);
        EXPECT_EQ(ctx.cmpxchg32, &guest_cmpxchg32);
        EXPECT_EQ(ctx.cmpxchg64, &guest_cmpxchg64);
        // Every other byte, reserved ones included, is zero.
        GuestContext expect;
        // memset, unlike a member-wise start value, also clears padding, which the memcmp below
        // compares as well.
        std::memset(&expect, 0, sizeof expect);
        expect.r[15] = ctx.r[15];
        expect.thumb = ctx.thumb;
        expect.mode = ctx.mode;
        expect.fpscr = ctx.fpscr;
        expect.page_table = ctx.page_table;
        expect.read8 = ctx.read8;
        expect.read16 = ctx.read16;
        expect.read32 = ctx.read32;
        expect.write8 = ctx.write8;
        expect.write16 = ctx.write16;
        expect.write32 = ctx.write32;
        expect.cmpxchg32 = ctx.cmpxchg32;
        expect.cmpxchg64 = ctx.cmpxchg64;
        EXPECT_EQ(std::memcmp(&ctx, &expect, sizeof ctx), 0);
    }
}

// The table is indexed by guest address divided by 4096 and holds host pointers: entry 0x100 must
// point at guest_base + 0x100000. The sample runs from page 0 to 0xFFFFF, the last page below
// 2^32.
TEST(NativeContext, PageTableMapsEveryPageToItsGuestAddress) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    void **table = native_page_table();
    ASSERT_NE(table, nullptr);
    for (uint32_t page : {0u, 1u, 0x100u, 0x1FF80u, 0x80000u, 0xFFFFFu})
        EXPECT_EQ(table[page], guest_base + uint64_t(page) * 4096) << std::hex << page;
}

TEST(GuestCallbacks, ReadAndWriteAnyAlignment) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    GuestContext ctx;
    native_context_init(&ctx, 0);
    const uint32_t a = 0x00300000;
    // Each byte holds 0x10 plus its offset, so a wrong address or byte order can be read off the
    // result. At offset 1 the bytes 11 12 13 14 must give the little-endian word 0x14131211.
    for (int i = 0; i < 16; i++)
        guest_base[a + i] = uint8_t(0x10 + i);
    struct Row {
        uint32_t offset;
        uint32_t r8, r16, r32;
    } rows[] = {
        {0, 0x10, 0x1110, 0x13121110},
        {1, 0x11, 0x1211, 0x14131211},
        {2, 0x12, 0x1312, 0x15141312},
        {3, 0x13, 0x1413, 0x16151413},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.offset);
        // The context argument is not used: a null one reads the same.
        EXPECT_EQ(ctx.read8(&ctx, a + r.offset), r.r8);
        EXPECT_EQ(ctx.read16(&ctx, a + r.offset), r.r16);
        EXPECT_EQ(ctx.read32(nullptr, a + r.offset), r.r32);
    }
    // The value lands at an odd address as EF, then BE. The byte at a + 7 must still be 0x17 from
    // the fill, which shows that the upper half 0xFFFF was not stored.
    guest_write16(&ctx, a + 5, 0xFFFFBEEF); // only the low 16 bits
    EXPECT_EQ(guest_base[a + 5], 0xEF);
    EXPECT_EQ(guest_base[a + 6], 0xBE);
    EXPECT_EQ(guest_base[a + 7], 0x17);
    // 0x1FF does not fit in a byte: 0xFF is stored, and the neighbour keeps its 0x1A.
    guest_write8(&ctx, a + 9, 0x1FF);
    EXPECT_EQ(guest_base[a + 9], 0xFF);
    EXPECT_EQ(guest_base[a + 10], 0x1A);
    // Bytes a + 11 to a + 14 are written, low byte first, so 0xA1 ends up at a + 14 and a + 15
    // keeps its fill value 0x1F.
    guest_write32(&ctx, a + 11, 0xA1B2C3D4);
    EXPECT_EQ(guest_read32(&ctx, a + 11), 0xA1B2C3D4u);
    EXPECT_EQ(guest_base[a + 14], 0xA1);
    EXPECT_EQ(guest_base[a + 15], 0x1F);
}

TEST(GuestCallbacks, TopOfMemory) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    // Stores across the top land in the reservation's tail.
    kdtest::RezeroGuestTail rezero;
    GuestContext ctx;
    native_context_init(&ctx, 0);
    // The loop ends when the 32-bit address wraps to 0, after four rounds.
    for (uint32_t a = 0xFFFFFFFCu; a != 0; a++) { // 0xFFFFFFFC to 0xFFFFFFFF
        SCOPED_TRACE(testing::Message() << std::hex << a);
        // Computed without 2^32 itself, which a uint32_t cannot hold. For 0xFFFFFFFD the result is
        // 3, and over the loop it goes 4, 3, 2, 1.
        uint32_t inside = 0xFFFFFFFFu - a + 1; // bytes below 2^32
        guest_write32(&ctx, a, 0x44332211);
        EXPECT_EQ(guest_read32(&ctx, a), 0x44332211u);
        // The word read above covers bytes on both sides of the top; here the part inside the
        // space is looked at directly. At 0xFFFFFFFE those are 0x11 and 0x22, while 0x33 and 0x44
        // lie beyond it.
        for (uint32_t i = 0; i < inside && i < 4; i++)
            EXPECT_EQ(guest_base[uint64_t(a) + i], 0x11 * (i + 1));
        guest_write16(&ctx, a, 0x6655);
        EXPECT_EQ(guest_read16(&ctx, a), 0x6655u);
        guest_write8(&ctx, a, 0x77);
        EXPECT_EQ(guest_read8(&ctx, a), 0x77u);
        // The checked copy keeps to the space.
        uint8_t out[8] = {};
        // Eight bytes are asked for, but the return value counts those below 2^32, for example 2
        // at 0xFFFFFFFE. The first one is 0x77 because the byte store was the last of the three
        // stores.
        EXPECT_EQ(guest_copy_from(out, a, sizeof out), inside);
        EXPECT_EQ(out[0], 0x77);
    }
    // Both swaps below rely on this zero start: the first expects a zero word at 0xFFFFFFFC, the
    // second a zero word at 0xFFFFFFF8.
    std::memset(guest_base + 0xFFFFFFF8u, 0, 8);
    EXPECT_TRUE(guest_cmpxchg32(&ctx, 0xFFFFFFFCu, 0xAABBCCDD, 0));
    EXPECT_EQ(guest_read32(&ctx, 0xFFFFFFFCu), 0xAABBCCDDu);
    // The new value comes before the expected one in the argument list. The expected high word
    // 0xAABBCCDD is what the 32-bit swap has just stored at 0xFFFFFFFC, so the two calls cannot
    // change places.
    EXPECT_TRUE(guest_cmpxchg64(&ctx, 0xFFFFFFF8u, 0x0102030405060708ull, 0xAABBCCDD00000000ull));
    EXPECT_EQ(guest_read32(&ctx, 0xFFFFFFF8u), 0x05060708u);
    EXPECT_EQ(guest_read32(&ctx, 0xFFFFFFFCu), 0x01020304u);
}

TEST(GuestCallbacks, CompareAndSwap) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    GuestContext ctx;
    native_context_init(&ctx, 0);
    const uint32_t a = 0x00300100;
    struct Row {
        bool wide;
        uint64_t before, expected, desired;
        bool swapped;
    } rows[] = {
        {false, 5, 5, 9, true},
        {false, 5, 6, 9, false},
        {false, 0xFFFFFFFF, 0xFFFFFFFF, 0, true},
        {true, 0x100000005ull, 0x100000005ull, 7, true},
        // Same low word, other high word: no swap.
        {true, 0x100000005ull, 0x200000005ull, 7, false},
        {true, 0x100000005ull, 0x5ull, 7, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.wide ? "64 " : "32 ") << std::hex << r.before << " "
                                        << r.expected);
        // Sixteen guard bytes surround the value, so a swap that writes 8 bytes where 4 are due
        // changes the 0x5C that is checked at the end of the round.
        std::memset(guest_base + a, 0x5C, 16);
        std::memcpy(guest_base + a, &r.before, r.wide ? 8 : 4);
        int ok = r.wide ? ctx.cmpxchg64(&ctx, a, r.desired, r.expected)
                        : ctx.cmpxchg32(&ctx, a, uint32_t(r.desired), uint32_t(r.expected));
        EXPECT_EQ(ok != 0, r.swapped);
        // Must start at zero, since the narrow rows copy just 4 bytes into it and the comparison
        // is on all 64 bits.
        uint64_t now = 0;
        std::memcpy(&now, guest_base + a, r.wide ? 8 : 4);
        EXPECT_EQ(now, r.swapped ? r.desired : r.before);
        // Nothing beside the word changes.
        EXPECT_EQ(guest_base[a + (r.wide ? 8 : 4)], 0x5C);
    }
}

TEST(GuestCallbacks, CompareAndSwapIsOneLockedOperation) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    // The 64-bit counter sits 8 bytes after the 32-bit one, on a doubleword boundary; the 16-byte
    // clear covers both.
    const uint32_t a32 = 0x00300200, a64 = 0x00300208;
    std::memset(guest_base + a32, 0, 16);
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            // Contexts are private to a thread, so guest memory is the only thing the workers
            // compete for.
            GuestContext ctx;
            native_context_init(&ctx, 0);
            for (int i = 0; i < kEach; i++) {
                uint32_t v;
                // If another thread changed the counter after the read, the swap finds a value
                // other than v, fails, and the loop reads afresh. A swap that was not atomic would
                // lose increments and leave the total short.
                do
                    v = ctx.read32(&ctx, a32);
                while (!ctx.cmpxchg32(&ctx, a32, v + 1, v));
                // Adding 0x100000001 raises both halves by one, so an update that reached one half
                // alone would leave them unequal. The low half ends at 80000 and thus never
                // carries into the high one.
                uint64_t w;
                do
                    std::memcpy(&w, guest_base + a64, 8);
                while (!ctx.cmpxchg64(&ctx, a64, w + 0x100000001ull, w));
            }
        });
    for (auto &th : threads)
        th.join();
    uint64_t w;
    std::memcpy(&w, guest_base + a64, 8);
    EXPECT_EQ(guest_read32(nullptr, a32), uint32_t(kThreads * kEach));
    EXPECT_EQ(w, uint64_t(kThreads * kEach) * 0x100000001ull);
}

// The fixture module writes each field at the byte offset its build tool
// knows; here they are read back by name.
TEST(NativeContext, LayoutMatchesWhatTheModuleWrites) {
    auto load = kdtest::load_fixture_program("ok");
    ASSERT_EQ(load.status, 0) << load.err;
    NativeFn marker = native_lookup(guest_symbol("layout_marker"), 0);
    ASSERT_NE(marker, nullptr);

    const uint32_t scratch = 0x00380000;
    // The highest word read back is at offset 40, so 48 bytes cover all that is checked below.
    std::memset(guest_base + scratch, 0, 48);
    GuestContext ctx = kdtest::host_call_context(guest_symbol("layout_marker"));
    ctx.r[0] = scratch;
    // The module overwrites r0 and nearly all other fields, so the pointers it must leave alone
    // need a copy taken before the call.
    GuestContext before = ctx;
    marker(&ctx);

    // Through the page table and each callback, found at their offsets.
    auto word = [&](uint32_t off) { return guest_read32(nullptr, scratch + off); };
    EXPECT_EQ(word(0), 0xC0FFEE01u);
    EXPECT_EQ(guest_base[scratch + 4], 0x81);
    EXPECT_EQ(guest_read16(nullptr, scratch + 6), 0x8216u);
    EXPECT_EQ(word(8), 0x83323232u);
    EXPECT_EQ(word(12), 0x81u);
    EXPECT_EQ(word(16), 0x8216u);
    EXPECT_EQ(word(20), 0x83323232u);
    EXPECT_EQ(word(24), 0x84u);
    EXPECT_EQ(word(28), 1u);
    EXPECT_EQ(word(32), 0x86878889u);
    EXPECT_EQ(word(36), 0x85u);
    EXPECT_EQ(word(40), 1u);

    // Each field's mark contains its own byte offset: r3 at offset 12 must read 0x5A00000C. When
    // the struct and the module disagree, the value found tells which offset the module wrote
    // there.
    auto mark = [](uint32_t off) { return 0x5A000000u | off; };
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ctx.r[i], mark(4 * i)) << "r" << i;
    EXPECT_EQ(ctx.n, mark(64));
    EXPECT_EQ(ctx.z, mark(68));
    EXPECT_EQ(ctx.c, mark(72));
    EXPECT_EQ(ctx.v, mark(76));
    EXPECT_EQ(ctx.q, mark(80));
    EXPECT_EQ(ctx.ge, mark(84));
    EXPECT_EQ(ctx.mode, mark(88));
    EXPECT_EQ(ctx.thumb, mark(92));
    for (int i = 0; i < 32; i++) {
        // Compared as raw bits, because the marks are integer patterns and not meant as float
        // values.
        uint32_t bits;
        std::memcpy(&bits, &ctx.s[i], 4);
        EXPECT_EQ(bits, mark(96 + 4 * i)) << "s" << i;
    }
    EXPECT_EQ(ctx.fpscr, mark(224));
    EXPECT_EQ(ctx.tpidruro, mark(228));
    EXPECT_EQ(ctx.tpidrurw, mark(232));
    // tpidrurw ends at byte 236 and the 64-bit `executed` starts at 240 (0xF0). The module writes
    // no mark to reserved0, so it must still be zero.
    EXPECT_EQ(ctx.reserved0, 0u);
    EXPECT_EQ(ctx.executed, 0x5A000000000000F0ull);
    EXPECT_EQ(ctx.budget, 0x5A000000000000F8ull);
    EXPECT_EQ(ctx.exit_reason, mark(256));
    EXPECT_EQ(ctx.svc_number, mark(260));
    EXPECT_EQ(ctx.exclusive_open, mark(264));
    EXPECT_EQ(ctx.exclusive_addr, mark(268));
    EXPECT_EQ(ctx.exclusive_value, 0x5A00000000000110ull);
    // The module left the pointers alone.
    EXPECT_EQ(ctx.page_table, before.page_table);
    EXPECT_EQ(ctx.read8, before.read8);
    EXPECT_EQ(ctx.cmpxchg64, before.cmpxchg64);
    const uint8_t zeros[8] = {};
    EXPECT_EQ(std::memcmp(ctx.reserved1, zeros, 8), 0);
}

} // namespace
