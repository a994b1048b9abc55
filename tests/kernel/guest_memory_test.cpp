// The guest reservation and the checked copies of guest-chosen ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "kernel/guest_memory.h"
#include "support/proc_status.h"

namespace {

void reserve() { ASSERT_EQ(guest_memory_reserve(), 0); }

long resident_kib() { return kdtest::proc_status_kib("VmRSS"); }

TEST(GuestMemory, ReservationIsOnePrivateMappingWithAZeroTail) {
    reserve();
    uint64_t base = reinterpret_cast<uint64_t>(guest_base);
    std::ifstream maps("/proc/self/maps");
    bool found = false;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) != 3 || lo > base || hi <= base)
            continue;
        found = true;
        // The kernel merges another anonymous mapping of the same process
        // that lands right beside it, so the line may reach further.
        EXPECT_GE(hi, base + kGuestSpaceBytes + kGuestTailBytes) << line;
        EXPECT_STREQ(perms, "rw-p") << line;
    }
    EXPECT_TRUE(found) << "no mapping holds guest_base";
    // A second call keeps the first reservation.
    uint8_t *before = guest_base;
    EXPECT_EQ(guest_memory_reserve(), 0);
    EXPECT_EQ(guest_base, before);
}

TEST(GuestMemory, UntouchedMemoryReadsZeroAndCostsNothing) {
    reserve();
    EXPECT_EQ(guest_base[0x30000000], 0);
    long before = resident_kib();
    // One byte of each of 64 Ki pages: 256 MiB if each read cost a page.
    unsigned sum = 0;
    for (uint64_t a = 0x40000000; a < 0x50000000; a += 4096)
        sum += guest_base[a];
    EXPECT_EQ(sum, 0u);
    long after = resident_kib();
    EXPECT_LT(after - before, 32 * 1024) << "untouched guest pages became resident";
}

TEST(GuestMemory, AccessesAtTheTopDoNotFault) {
    reserve();
    uint32_t word;
    std::memcpy(&word, guest_base + 0xFFFFFFFEu, 4);
    unsigned sum = 0;
    for (uint64_t a = 0xFFFFFF00u; a < 0xFFFFFF00u + 1024; a++)
        sum += guest_base[a];
    (void)word;
    (void)sum;
    SUCCEED();
}

TEST(GuestMemory, RangeClampStopsAtTheTopOfTheSpace) {
    struct Row {
        uint32_t address;
        uint64_t length;
        uint64_t kept;
    } rows[] = {
        {0xFFFFF000u, 0x2000, 0x1000},
        {0x00001000u, 0x10, 0x10},
        {0x00000000u, 0, 0},
        {0x00000000u, 1ull << 32, 1ull << 32},
        {0x00000000u, (1ull << 32) + 1, 1ull << 32},
        {0xFFFFFFFFu, 1, 1},
        {0xFFFFFFFFu, 2, 1},
        {0x80000000u, 0xFFFFFFFFull, 0x80000000u},
        // A length whose 32-bit sum with the address would wrap to a small
        // number, and the largest 64-bit length.
        {0x10000000u, 0xF0000010ull, 0xF0000000ull},
        {0xFFFFFFFCu, ~0ull, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.address << " + " << r.length);
        EXPECT_EQ(guest_range_clamp(r.address, r.length), r.kept);
    }
}

TEST(GuestMemory, CopiesMoveOnlyWhatLiesInsideTheSpace) {
    reserve();
    // The tail past 4 GiB must never be written by a copy.
    std::memset(guest_base + kGuestSpaceBytes, 0, 16);
    struct Row {
        uint32_t address;
        uint64_t length;
        uint64_t moved;
    } rows[] = {
        {0x00200000u, 64, 64},
        {0xFFFFFFF8u, 16, 8},
        {0xFFFFFFFFu, 4, 1},
        {0xFFFFF000u, 0x2000, 0x1000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.address << " + " << r.length);
        std::vector<uint8_t> src(r.length), dst(r.length, 0xEE);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = static_cast<uint8_t>(i * 7 + 1);
        EXPECT_EQ(guest_copy_to(r.address, src.data(), r.length), r.moved);
        EXPECT_EQ(std::memcmp(guest_base + r.address, src.data(), r.moved), 0);
        EXPECT_EQ(guest_copy_from(dst.data(), r.address, r.length), r.moved);
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), r.moved), 0);
        // Bytes of the host buffer past the clamp stay as they were.
        for (uint64_t i = r.moved; i < r.length; i++)
            ASSERT_EQ(dst[i], 0xEE) << i;
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(guest_base[kGuestSpaceBytes + i], 0) << "tail byte " << i << " written";
    }
}

TEST(GuestMemory, ZeroRangeClearsExactlyTheRangeAcrossPartialPages) {
    reserve();
    struct Row {
        const char *name;
        uint32_t address;
        uint64_t length;
        uint64_t zeroed;
    } rows[] = {
        {"starts and ends inside pages, whole pages between", 0x20000123u, 0x5000, 0x5000},
        {"inside one page", 0x20000800u, 0x100, 0x100},
        {"exactly two pages", 0x20002000u, 0x2000, 0x2000},
        {"ends inside the next page", 0x20000FF0u, 0x20, 0x20},
        {"size 0", 0x20001000u, 0, 0},
        {"passes 2^32", 0xFFFFE010u, 0x3000, 0x1FF0},
        // From kGuestZeroDropBytes on the whole pages are dropped and only the edges written.
        {"a drop and a bit, partial pages at both ends", 0x20100123u, kGuestZeroDropBytes + 0x345,
         kGuestZeroDropBytes + 0x345},
        {"just a drop, page-aligned", 0x21000000u, kGuestZeroDropBytes, kGuestZeroDropBytes},
        {"a drop passing 2^32", 0xFF000010u, kGuestZeroDropBytes * 4, 0xFFFFF0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Mark the range and 64 bytes either side, stopping at the tail.
        uint64_t lo = r.address >= 64 ? r.address - 64 : 0;
        uint64_t hi = std::min<uint64_t>(uint64_t(r.address) + r.zeroed + 64, kGuestSpaceBytes);
        for (uint64_t a = lo; a < hi; a++)
            guest_base[a] = static_cast<uint8_t>(a * 13 + 7) | 1;
        std::memset(guest_base + kGuestSpaceBytes, 0, 16);
        EXPECT_EQ(guest_zero_range(r.address, r.length), r.zeroed);
        for (uint64_t a = lo; a < hi; a++) {
            bool inside = a >= r.address && a < uint64_t(r.address) + r.zeroed;
            uint8_t want = inside ? 0 : static_cast<uint8_t>(static_cast<uint8_t>(a * 13 + 7) | 1);
            ASSERT_EQ(guest_base[a], want) << std::hex << "at " << a;
        }
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(guest_base[kGuestSpaceBytes + i], 0) << "tail byte " << i << " written";
        std::memset(guest_base + lo, 0, hi - lo);
    }
}

// Pages of [address, address + length) the host holds, asked of the kernel.
size_t pages_resident(uint32_t address, uint64_t length) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((length + page - 1) / page);
    if (mincore(guest_base + address, length, vec.data()) != 0)
        return SIZE_MAX;
    return static_cast<size_t>(std::count_if(vec.begin(), vec.end(), [](unsigned char v) { return v & 1; }));
}

// A small range is written over (its pages stay, the guest will use them
// again); a large one goes back to the host except its partial edge pages.
TEST(GuestMemory, ZeroRangeDropsPagesOnlyFromTheThreshold) {
    reserve();
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    struct Row {
        const char *name;
        uint32_t address;
        uint64_t length;
        size_t resident_after; // of the range's pages, edges included
    } rows[] = {
        {"64 KiB", 0x21000000u, 0x10000, 0x10000 / page},
        {"one byte under the threshold", 0x21000000u, kGuestZeroDropBytes - 1, kGuestZeroDropBytes / page},
        {"the threshold", 0x21000000u, kGuestZeroDropBytes, 0},
        {"twice the threshold from inside a page", 0x21000010u, kGuestZeroDropBytes * 2, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint64_t first = r.address & ~(page - 1);
        uint64_t span = ((uint64_t(r.address) + r.length + page - 1) & ~(page - 1)) - first;
        std::memset(guest_base + first, 0x5A, span);
        ASSERT_EQ(pages_resident(static_cast<uint32_t>(first), span), span / page);
        EXPECT_EQ(guest_zero_range(r.address, r.length), r.length);
        EXPECT_EQ(pages_resident(static_cast<uint32_t>(first), span), r.resident_after);
        for (uint64_t a = r.address; a < r.address + r.length; a += 997)
            ASSERT_EQ(guest_base[a], 0) << std::hex << "at " << a;
        guest_zero_range(static_cast<uint32_t>(first), span);
        madvise(guest_base + first, span, MADV_DONTNEED);
    }
}

} // namespace
