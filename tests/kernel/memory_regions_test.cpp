// The kernel's region list, its lock and the two pages written at start.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_pages.h"
#include "kernel/memory_regions.h"

namespace {

// Exercises the list of guest memory regions through adding, merging, lookup, copying out and
// concurrent use, then checks the bytes of the two start pages. The list is shared by the whole
// process and outlives a test, so the region tests empty it here before they add anything. Results
// come back either as a copy of the whole list or as the state at a single address, where 0 means
// that no region covers it. Calls ending in _locked are made with the kernel lock held, the others
// without it.
void clear_regions() {
    std::lock_guard<std::mutex> guard(kernel_lock());
    kernel_region_replace_locked(nullptr, 0);
}

// Copies the entries while the lock is held, so callers can go through them after its release,
// even if the list changes.
std::vector<MemoryRegion> regions_now() {
    std::lock_guard<std::mutex> guard(kernel_lock());
    const MemoryRegion *r = kernel_regions_locked();
    return std::vector<MemoryRegion>(r, r + kernel_region_count_locked());
}

// An address and the state expected there, 0 where no region lies.
struct Probe {
    uint32_t address;
    uint32_t state;
};

// The regions to add in order, the exact list expected afterwards and addresses to look up in it.
struct RegionRow {
    const char *name;
    std::vector<MemoryRegion> adds; // address, size, permission, state
    std::vector<MemoryRegion> want;
    std::vector<Probe> probes;
};

// Sizes round up to whole 0x1000 pages: 0x2800 becomes 0x3000 and, joined to the 0x1000 before it,
// gives 0x4000. A merge needs the same permission and state and a start exactly at the earlier
// region's end. Sizes stop at 0xFFFFF000, because two halves of 0x80000000 would add up to 2^32,
// which 32 bits cannot hold.
TEST(MemoryRegions, AddMergeAndLookUp) {
    const RegionRow rows[] = {
        {"successive heap commits form one region",
         {{0x08000000, 0x1000, 3, 5}, {0x08001000, 0x2800, 3, 5}},
         {{0x08000000, 0x4000, 3, 5}},
         {{0x08003FFF, 5}, {0x08004000, 0}}},
        {"size 0 adds nothing", {{0x08000000, 0, 3, 5}}, {}, {{0x08000000, 0}}},
        {"size 1 adds a page", {{0x08000000, 1, 3, 5}}, {{0x08000000, 0x1000, 3, 5}}, {}},
        {"heap and linear heap never merge",
         {{0x13FFF000, 0x1000, 3, 5}, {0x14000000, 0x1000, 3, 7}},
         {{0x13FFF000, 0x1000, 3, 5}, {0x14000000, 0x1000, 3, 7}},
         {{0x13FFFFFF, 5}, {0x14000000, 7}}},
        {"another permission does not merge",
         {{0x00100000, 0x1000, 5, 4}, {0x00101000, 0x1000, 1, 4}},
         {{0x00100000, 0x1000, 5, 4}, {0x00101000, 0x1000, 1, 4}},
         {}},
        {"a later region that continues an earlier one merges into it",
         {{0x08000000, 0x1000, 3, 5}, {0x1B000000, 0x332000, 1, 6}, {0x08001000, 0x1000, 3, 5}},
         {{0x08000000, 0x2000, 3, 5}, {0x1B000000, 0x332000, 1, 6}},
         {}},
        {"overlapping regions: the first in list order wins",
         {{0x10000000, 0x2000, 1, 6}, {0x10001000, 0x2000, 3, 5}},
         {{0x10000000, 0x2000, 1, 6}, {0x10001000, 0x2000, 3, 5}},
         {{0x10001800, 6}, {0x10002800, 5}, {0x0FFFFFFF, 0}}},
        {"a region ending at 2^32 does not continue at 0",
         {{0xFFFFF000, 0x1000, 3, 5}, {0x00000000, 0x1000, 3, 5}},
         {{0xFFFFF000, 0x1000, 3, 5}, {0x00000000, 0x1000, 3, 5}},
         {{0xFFFFFFFF, 5}, {0x00000FFF, 5}}},
        {"a size just under 4 GiB keeps to the largest page count",
         {{0x00000000, 0xFFFFFFFF, 3, 5}},
         {{0x00000000, 0xFFFFF000, 3, 5}},
         {{0xFFFFEFFF, 5}, {0xFFFFF000, 0}}},
        {"a grown size stops at the largest page count instead of wrapping",
         {{0x00001000, 0x80000000, 3, 5}, {0x80001000, 0x80000000, 3, 5}},
         {{0x00001000, 0xFFFFF000, 3, 5}},
         {{0x00000FFF, 0}, {0x00001000, 5}, {0xFFFFFFFF, 5}}},
        {"just past the end is free",
         {{0x00100000, 0x1000, 5, 4}},
         {{0x00100000, 0x1000, 5, 4}},
         {{0x00100000, 4}, {0x00100FFF, 4}, {0x00101000, 0}, {0x000FFFFF, 0}}},
    };
    for (const RegionRow &row : rows) {
        SCOPED_TRACE(row.name);
        clear_regions();
        for (const MemoryRegion &a : row.adds)
            kernel_region_add(a.address, a.size, a.permission, a.state);
        auto got = regions_now();
        // Stops the test on a count mismatch, since the loop below uses the same index in both
        // lists.
        ASSERT_EQ(got.size(), row.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].address, row.want[i].address) << i;
            EXPECT_EQ(got[i].size, row.want[i].size) << i;
            EXPECT_EQ(got[i].permission, row.want[i].permission) << i;
            EXPECT_EQ(got[i].state, row.want[i].state) << i;
        }
        // Probes sit on the edges of regions. The one at 0xFFFFFFFF lies in a region that ends at
        // 2^32, so the lookup has to cope with an end that does not fit in 32 bits.
        for (const Probe &p : row.probes)
            EXPECT_EQ(kernel_region_state(p.address), p.state) << std::hex << p.address;
    }
}

// A max above the count copies all three regions, a smaller one cuts the list short, and 0 or a
// negative max copies nothing.
TEST(MemoryRegions, ListCopiesTheFirstMaxInOrder) {
    clear_regions();
    kernel_region_add(0x00100000, 0x3000, 5, 4);
    kernel_region_add(0x08000000, 0x1000, 3, 5);
    kernel_region_add(0x14000000, 0x2000, 3, 7);
    struct Row {
        int max;
        int copied;
    } rows[] = {{8, 3}, {3, 3}, {2, 2}, {0, 0}, {-1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.max);
        uint32_t addr[8], size[8], state[8];
        // A filler that is no region's address, so a write beyond the copied entries shows up.
        std::fill(addr, addr + 8, 0xEEEEEEEEu);
        ASSERT_EQ(kernel_region_list(addr, size, state, r.max), r.copied);
        const uint32_t want_addr[] = {0x00100000, 0x08000000, 0x14000000};
        const uint32_t want_size[] = {0x3000, 0x1000, 0x2000};
        const uint32_t want_state[] = {4, 5, 7};
        for (int i = 0; i < r.copied; i++) {
            EXPECT_EQ(addr[i], want_addr[i]);
            EXPECT_EQ(size[i], want_size[i]);
            EXPECT_EQ(state[i], want_state[i]);
        }
        // Keeps the look at the next slot inside the eight-entry array.
        if (r.copied < 8) {
            EXPECT_EQ(addr[r.copied], 0xEEEEEEEEu) << "wrote past max";
        }
    }
}

// Starts are 0x2000 apart and sizes 0x1000, so a free page follows each region and none of the 256
// merge.
TEST(MemoryRegions, The257thRegionIsDroppedButMergesStillGrow) {
    clear_regions();
    for (uint32_t i = 0; i < 256; i++)
        kernel_region_add(0x20000000 + i * 0x2000, 0x1000, 3, 5);
    ASSERT_EQ(regions_now().size(), 256u);
    // This address continues no existing region, so it would need an entry of its own. The full
    // list drops it and its state stays 0.
    kernel_region_add(0x30000000, 0x1000, 3, 5);
    EXPECT_EQ(regions_now().size(), 256u);
    EXPECT_EQ(kernel_region_state(0x30000000), 0u);
    // Continuing region 0 needs no new entry.
    kernel_region_add(0x20001000, 0x1000, 3, 5);
    // Region 0 fills the gap up to region 1 at 0x20002000 and doubles to 0x2000.
    EXPECT_EQ(regions_now()[0].size, 0x2000u);
    EXPECT_EQ(kernel_region_state(0x20001800), 5u);
}

TEST(MemoryRegions, AddsFromManyThreadsAreAllKept) {
    clear_regions();
    constexpr int kThreads = 8, kEach = 32; // 256: exactly a full list
    std::vector<std::thread> threads;
    // Holds the threads in a spin until all of them exist, so that their adds overlap as much as
    // possible.
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &go] {
            while (!go.load()) {
            }
            // Every thread has its own run of addresses: thread 1 begins at number 32, which is
            // 0x20040000. The gaps between regions rule out merges, so the final count must equal
            // the number of adds.
            for (int i = 0; i < kEach; i++)
                kernel_region_add(0x20000000u + (t * kEach + i) * 0x2000u, 0x1000, 3, 5);
        });
    // A reader lists while they add, as game patches do.
    threads.emplace_back([&go] {
        while (!go.load()) {
        }
        uint32_t a[256], s[256], st[256];
        for (int i = 0; i < 200; i++) {
            int n = kernel_region_list(a, s, st, 256);
            // Nothing merges here, so any size other than 0x1000 would mean the reader saw a
            // half-written entry.
            for (int k = 0; k < n; k++)
                ASSERT_EQ(s[k], 0x1000u);
        }
    });
    go.store(true);
    for (auto &th : threads)
        th.join();
    auto got = regions_now();
    ASSERT_EQ(got.size(), size_t(kThreads * kEach));
    // Together with the count, distinct addresses show that no add was lost and none stored twice.
    std::set<uint32_t> addresses;
    for (const MemoryRegion &r : got)
        addresses.insert(r.address);
    EXPECT_EQ(addresses.size(), size_t(kThreads * kEach));
}

TEST(MemoryRegions, LockedAddServesCallersHoldingTheKernelLock) {
    clear_regions();
    {
        std::lock_guard<std::mutex> guard(kernel_lock());
        kernel_region_add_locked(0x08000000, 0x1000, 3, 5);
        // A reference to the kernel's own tops, so the assignments below take effect directly and
        // must be undone before the block ends.
        KernelHeapTops &tops = kernel_heap_tops_locked();
        tops.heap_top = kHeapBase + 0x1000;
        tops.linear_top = kLinearHeapBase + 0x3000;
        // Used memory is the sum of both heaps above their bases: 0x1000 + 0x3000 = 0x4000.
        EXPECT_EQ(kernel_memory_used_locked(), 0x4000u);
        MemoryRegion r{};
        // 0x08000FFF is the last byte of the region, and 0x08001000, tried below, is the first one
        // past it.
        ASSERT_TRUE(kernel_region_find_locked(0x08000FFF, &r));
        EXPECT_EQ(r.permission, 3u);
        EXPECT_FALSE(kernel_region_find_locked(0x08001000, &r));
        // Puts both tops back to their bases so that later tests do not count this memory as used.
        tops.heap_top = kHeapBase;
        tops.linear_top = kLinearHeapBase;
    }
    EXPECT_EQ(kernel_region_state(0x08000000), 5u);
}

TEST(KernelPages, WritesTheTableAndNothingElse) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    // Whatever was there before, only the table's bytes may be non-zero.
    std::memset(guest_base + kConfigPage, 0xA5, 0x2000);
    kernel_pages_write();
    struct Row {
        uint32_t address;
        int width;
        uint32_t value;
    } rows[] = {
        {0x1FF80002, 2, 0x0222},     {0x1FF80004, 4, 2},          {0x1FF80008, 4, 0x00040130},
        {0x1FF8000C, 4, 0},          {0x1FF80010, 4, 0x2B},       {0x1FF80014, 1, 1},
        {0x1FF80016, 1, 1},          {0x1FF80030, 4, 0},          {0x1FF80040, 4, 0x04000000},
        {0x1FF80044, 4, 0x02C00000}, {0x1FF80048, 4, 0x01400000}, {0x1FF81004, 4, 1},
    };
    // One flag per byte of the two pages, set for bytes that a row covers. The rest must read 0.
    std::vector<bool> listed(0x2000, false);
    for (const Row &r : rows) {
        uint32_t v = 0;
        for (int i = 0; i < r.width; i++) {
            // Builds the value from single bytes, lowest first: 0x22 at 0x1FF80002 and 0x02 after
            // it give 0x0222, whatever the host's byte order.
            v |= uint32_t(guest_base[r.address + i]) << (8 * i);
            listed[r.address - kConfigPage + i] = true;
        }
        EXPECT_EQ(v, r.value) << std::hex << r.address;
    }
    EXPECT_EQ(guest_base[0x1FF80003], 0x02); // major version
    EXPECT_EQ(guest_base[0x1FF80002], 0x22); // minor version
    // A byte the writer skipped would still hold 0xA5, so this also proves that it clears the gaps
    // between the fields.
    for (uint32_t off = 0; off < 0x2000; off++)
        if (!listed[off]) {
            ASSERT_EQ(guest_base[kConfigPage + off], 0) << std::hex << kConfigPage + off;
        }
}

} // namespace
