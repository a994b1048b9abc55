// The svc dispatcher, one row per implemented svc: registers in and out, the
// region list and heap tops after; and the numbers that stop the process.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "native/native_run.h"
#include "support/guest_program.h"
#include "support/proc_status.h"
#include "svc_support.h"

namespace {

using kdtest::heap_tops;
using kdtest::regions;

// Expected values are int64_t, so both markers are negative numbers that no register value,
// 0xFFFFFFFF included, can equal.
constexpr int64_t kAny = -1;  // not checked
constexpr int64_t kSame = -2; // as it went in

// EachImplementedSvc uses a row in this order: `before`, the registers from `in`, the svc, the
// comparison with `out`, then `after`.
struct Row {
    const char *name;
    uint32_t number;
    std::array<uint32_t, 6> in;
    std::array<int64_t, 6> out;
    std::function<void()> before = nullptr;
    // Receives the registers after the svc, so it can follow a handle returned in r1 to its
    // object.
    std::function<void(GuestContext &)> after = nullptr;
    // The handle does not exist when the table is built, so the row names the register to
    // overwrite, and the runner creates the event just before the call.
    int event_in = -1; // this input register gets the handle of a new event
};

void add_region(uint32_t a, uint32_t s, uint32_t p, uint32_t st) { kernel_region_add(a, s, p, st); }

// The tops are shared kernel state and are written under the kernel lock, which is released on
// return, before the svc runs. The memory-in-use rows count from the bases 0x08000000 and
// 0x14000000: tops of 0x08003000 and 0x14002000 give 0x3000 + 0x2000 = 0x5000.
void set_tops(uint32_t heap, uint32_t linear) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_heap_tops_locked() = {heap, linear};
}

// The offset is 64 bits wide so that it can name the byte at 2^32, just past the guest's space.
// Many rows put a marker there to catch an access that runs over the end.
uint8_t byte_at(uint64_t host_offset) { return guest_base[host_offset]; }

void fill(uint32_t a, uint32_t n, uint8_t v) { std::memset(guest_base + a, v, n); }

KernelObject *object_of(uint32_t h) { return kernel_handle_get(h); }

// Makes a memory block through its svc, with the address in r1 and the size in r2, and returns the
// handle from r1. Address 0 lets the kernel choose, which gives 0x11000000.
uint32_t new_block(uint32_t address, uint32_t size) {
    GuestContext c = kdtest::svc_context({0, address, size, 0});
    svc_dispatch(&c, 0x1E, 0);
    return c.r[1];
}

// Copied with memcpy because a guest address need not be aligned for a 64-bit load.
uint64_t read64(uint32_t a) {
    uint64_t v;
    std::memcpy(&v, guest_base + a, sizeof v);
    return v;
}

// Each test starts on a fresh kernel. The clock is set running again afterwards because
// GetSystemTickHalves freezes it, and a failed check there must not leave it frozen for others.
class SvcTable : public ::testing::Test {
protected:
    void SetUp() override { kdtest::svc_kernel_fresh(); }
    void TearDown() override { kernel_clock_test_freeze(kdtest::kClockRuns); }
};

// Builds the whole table anew on each call. The lambdas capture nothing; they reach kernel and
// guest memory through globals and the registers they are given.
std::vector<Row> rows() {
    return {
        // ---- ControlMemory ----
        {"commit at an address", 0x01, {3, 0x08000000, 0, 0x1234, 0, 0}, {0, 0x08000000, kSame, kSame, kSame, kSame},
         nullptr,
         [](GuestContext &) {
             // The region grows in whole pages, so a size of 0x1234 covers 0x2000. The heap top
             // does not round: it becomes 0x08000000 + 0x1234 exactly.
             EXPECT_EQ(regions(), (std::vector<MemoryRegion>{{0x08000000, 0x2000, 3, 5}}));
             EXPECT_EQ(heap_tops().heap_top, 0x08001234u);
             EXPECT_EQ(heap_tops().linear_top, 0x14000000u);
         }},
        {"commit below the heap top keeps it", 0x01, {3, 0x08000000, 0, 0x1000, 0, 0}, {0, 0x08000000, kAny, kAny, kAny, kAny},
         [] { set_tops(0x08004000, 0x14000000); },
         [](GuestContext &) { EXPECT_EQ(heap_tops().heap_top, 0x08004000u); }},
        {"commit at the heap top", 0x01, {3, 0, 0, 0x1800, 0, 0}, {0, 0x08003000, kAny, kAny, kAny, kAny},
         [] { set_tops(0x08003000, 0x14000000); },
         [](GuestContext &) {
             // With address 0 the block goes to the heap top, and here the top does move by whole
             // pages: 0x1800 becomes 0x2000, so 0x08003000 moves to 0x08005000. A commit at a
             // given address leaves the top unrounded.
             EXPECT_EQ(heap_tops().heap_top, 0x08005000u);
             EXPECT_EQ(regions(), (std::vector<MemoryRegion>{{0x08003000, 0x2000, 3, 5}}));
         }},
        {"two linear commits", 0x01, {0x10003, 0, 0, 0x1800, 0, 0}, {0, 0x14000000, kAny, kAny, kAny, kAny},
         nullptr,
         [](GuestContext &) {
             // The second commit passes an address that must be ignored. The first took 0x2000 of
             // the linear range, so this one lands at 0x14002000, and its 0x800 bytes use a full
             // page. The two adjoining pieces are then reported as one region of 0x3000, and the
             // heap top has not moved.
             GuestContext c = kdtest::svc_context({0x10003, 0x0BAD0000, 0, 0x800});
             svc_dispatch(&c, 0x01, 0);
             EXPECT_EQ(c.r[1], 0x14002000u);
             EXPECT_EQ(heap_tops().linear_top, 0x14003000u);
             EXPECT_EQ(heap_tops().heap_top, 0x08000000u);
             EXPECT_EQ(regions(), (std::vector<MemoryRegion>{{0x14000000, 0x3000, 3, 7}}));
         }},
        // The top and the region grow by the same clamped page count.
        {"a linear commit of nearly 4 GiB", 0x01, {0x10003, 0, 0, 0xFFFFFFFF, 0, 0}, {0, 0x14000000, kAny, kAny, kAny, kAny},
         nullptr,
         [](GuestContext &) {
             // Rounding 0xFFFFFFFF up to a page would give 2^32, which is 0 in 32 bits, so the
             // size is clamped to 0xFFFFF000. The sum here wraps as the kernel's own does, to
             // 0x13FFF000.
             EXPECT_EQ(heap_tops().linear_top, 0x14000000u + 0xFFFFF000u);
             EXPECT_EQ(regions(), (std::vector<MemoryRegion>{{0x14000000, 0xFFFFF000, 3, 7}}));
         }},
        {"a heap commit of nearly 4 GiB at the heap top", 0x01, {3, 0, 0, 0xFFFFF001, 0, 0}, {0, 0x08000000, kAny, kAny, kAny, kAny},
         nullptr,
         [](GuestContext &) {
             // The same clamp for a size just one byte over 0xFFFFF000. The heap top wraps to
             // 0x07FFF000.
             EXPECT_EQ(heap_tops().heap_top, 0x08000000u + 0xFFFFF000u);
             EXPECT_EQ(regions(), (std::vector<MemoryRegion>{{0x08000000, 0xFFFFF000, 3, 5}}));
         }},
        {"free zeroes and keeps the regions", 0x01, {1, 0x08100000, 0, 0x10, 0, 0}, {0, 0x08100000, kAny, kAny, kAny, kAny},
         [] {
             add_region(0x08100000, 0x1000, 3, 5);
             // One byte more than the 0x10 that are freed. The extra byte at 0x08100010 must keep
             // its 0x5A, which shows that a free works in bytes and does not round to a page.
             fill(0x08100000, 0x11, 0x5A);
         },
         [](GuestContext &) {
             EXPECT_EQ(byte_at(0x08100000), 0);
             EXPECT_EQ(byte_at(0x0810000F), 0);
             EXPECT_EQ(byte_at(0x08100010), 0x5A);
             // Freeing clears the contents but keeps the books: the region stays listed and the
             // heap top stays put.
             EXPECT_EQ(regions().size(), 1u);
             EXPECT_EQ(heap_tops().heap_top, 0x08000000u);
         }},
        {"free past 2^32 stops at 2^32", 0x01, {1, 0xFFFFFFF0, 0, 0x100, 0, 0}, {0, 0xFFFFFFF0, kAny, kAny, kAny, kAny},
         [] {
             // The free asks for 0x100 bytes, but only 0x10 remain below 2^32. The marker in the
             // tail would be lost if the clearing went on.
             fill(0xFFFFFFF0, 0x10, 0x77);
             guest_base[0x100000000ull] = 0x77; // the reservation's tail
         },
         [](GuestContext &) {
             EXPECT_EQ(byte_at(0xFFFFFFF0), 0);
             EXPECT_EQ(byte_at(0xFFFFFFFF), 0);
             EXPECT_EQ(byte_at(0x100000000ull), 0x77);
             // The tail is put back to 0 so that no later row starts with this one's marker in it.
             guest_base[0x100000000ull] = 0;
         }},
        {"free of size 0 does nothing", 0x01, {1, 0x08200000, 0, 0, 0, 0}, {0, 0x08200000, kAny, kAny, kAny, kAny},
         [] { fill(0x08200000, 4, 0x66); },
         [](GuestContext &) { EXPECT_EQ(byte_at(0x08200000), 0x66); }},
        {"another operation does nothing", 0x01, {4, 0x08300000, 0, 0x1000, 0, 0}, {0, 0x08300000, kAny, kAny, kAny, kAny},
         nullptr,
         [](GuestContext &) {
             EXPECT_TRUE(regions().empty());
             EXPECT_EQ(heap_tops().heap_top, 0x08000000u);
         }},

        // ---- QueryMemory ----
        {"query with no regions", 0x02, {9, 9, 0x08000000, 9, 9, 9}, {0, 0, 0, 0, 0, 0}},
        {"query inside a region", 0x02, {9, 9, 0x08001004, 9, 9, 9}, {0, 0x08000000, 0x2000, 3, 5, 0},
         [] {
             // 0x08001004 lies in the first region, which covers 0x08000000 up to 0x08002000. The
             // answer is the whole region: base in r1, size in r2, permission in r3, state in r4.
             add_region(0x08000000, 0x2000, 3, 5);
             add_region(0x08010000, 0x1000, 1, 4);
         }},
        {"query of a gap", 0x02, {9, 9, 0x08005000, 9, 9, 9}, {0, 0x08002000, 0xE000, 0, 0, 0},
         [] {
             // Added in reverse order, so the gap must come from the neighbours by address, not by
             // insertion. It runs from the end of the lower region at 0x08002000 to 0x08010000,
             // which is 0xE000 bytes. Above the last region a gap extends to 2^32, which is how
             // the row further down gets 0xF7FFE000.
             add_region(0x08010000, 0x1000, 1, 4);
             add_region(0x08000000, 0x2000, 3, 5);
         }},
        {"query below every region", 0x02, {9, 9, 0x1000, 9, 9, 9}, {0, 0, 0x08000000, 0, 0, 0},
         [] { add_region(0x08000000, 0x2000, 3, 5); }},
        {"query above every region", 0x02, {9, 9, 0x20000000, 9, 9, 9}, {0, 0x08002000, 0xF7FFE000, 0, 0, 0},
         [] { add_region(0x08000000, 0x2000, 3, 5); }},

        // ---- memory blocks ----
        {"memory block at 0", 0x1E, {0, 0, 0x3000, 7, 9, 9}, {0, kAny, kSame, kSame, kSame, kSame},
         nullptr,
         [](GuestContext &c) {
             // The svc was given address 0, and the object records the place the kernel chose
             // instead. The next row passes an address and gets it back unchanged.
             KernelObject *o = object_of(c.r[1]);
             ASSERT_NE(o, nullptr);
             EXPECT_EQ(o->type, kObjMemoryBlock);
             EXPECT_EQ(o->block_address, 0x11000000u);
             EXPECT_EQ(o->block_size, 0x3000u);
         }},
        {"memory block at its address", 0x1E, {0, 0x12340000, 0x100, 0, 0, 0}, {0, kAny, kSame, kSame, kSame, kSame},
         nullptr,
         [](GuestContext &c) { EXPECT_EQ(object_of(c.r[1])->block_address, 0x12340000u); }},
        {"map of a bad handle", 0x1F, {0x1FFF, 0x10002000, 0, 0, 0, 0}, {0xD8E007F7, kSame, kSame, kSame, kSame, kSame}},
        {"map of another object does nothing", 0x1F, {0, 0x10002000, 0, 0, 0, 0}, {0, kSame, kSame, kSame, kSame, kSame},
         nullptr, nullptr, 0},
        {"unmap answers 0", 0x20, {5, 6, 7, 8, 9, 10}, {0, kSame, kSame, kSame, kSame, kSame}},

        // ---- system and process information ----
        {"memory in use", 0x2A, {9, 0, 1, 9, 9, 9}, {0, 0x5000, 0, kSame, kSame, kSame},
         [] { set_tops(0x08003000, 0x14002000); }},
        {"other system information", 0x2A, {9, 0, 2, 9, 9, 9}, {0, 0, 0, kSame, kSame, kSame},
         [] { set_tops(0x08003000, 0x14002000); }},
        {"process memory, type 0", 0x2B, {9, 0xFFFF8001, 0, 9, 9, 9}, {0, 0x5000, 0, kSame, kSame, kSame},
         [] { set_tops(0x08003000, 0x14002000); }},
        {"process memory, type 2", 0x2B, {9, 0xFFFF8001, 2, 9, 9, 9}, {0, 0x5000, 0, kSame, kSame, kSame},
         [] { set_tops(0x08003000, 0x14002000); }},
        {"process information type 20", 0x2B, {9, 0xFFFF8001, 20, 9, 9, 9}, {0, 0x0C000000, 0, kSame, kSame, kSame}},
        {"process information type 1", 0x2B, {9, 0xFFFF8001, 1, 9, 9, 9}, {0, 0, 0, kSame, kSame, kSame},
         [] { set_tops(0x08003000, 0x14002000); }},
        {"resource limits are new objects", 0x38, {9, 0xFFFF8001, 9, 9, 9, 9}, {0, kAny, kSame, kSame, kSame, kSame},
         nullptr,
         [](GuestContext &c) {
             // A second call with other arguments must give a different handle and a different
             // object. The process svc further down does the opposite and returns the same handle
             // each time.
             GuestContext d = kdtest::svc_context({});
             svc_dispatch(&d, 0x38, 0);
             EXPECT_NE(c.r[1], d.r[1]);
             EXPECT_NE(object_of(c.r[1]), object_of(d.r[1]));
             EXPECT_EQ(object_of(c.r[1])->type, kObjResourceLimit);
             EXPECT_EQ(object_of(d.r[1])->type, kObjResourceLimit);
         }},
        {"resource values", 0x3A, {0x08300000, 0, 0x08200000, 3, 9, 9}, {0, kSame, kSame, kSame, kSame, kSame},
         [] {
             set_tops(0x08001000, 0x14001000);
             // Kind 1 answers the memory in use, here 0x1000 of heap plus 0x1000 of linear memory;
             // kind 2 answers 0. Asking for kind 1 again in third place shows that each answer
             // goes to its own 8-byte slot.
             uint32_t names[3] = {1, 2, 1};
             std::memcpy(guest_base + 0x08200000, names, sizeof names);
             // Three answers fill 24 bytes. The 0xEE from offset 0x18 on shows that nothing is
             // written after them.
             fill(0x08300000, 32, 0xEE);
         },
         [](GuestContext &) {
             EXPECT_EQ(read64(0x08300000), 0x2000u);
             EXPECT_EQ(read64(0x08300008), 0u);
             EXPECT_EQ(read64(0x08300010), 0x2000u);
             EXPECT_EQ(byte_at(0x08300018), 0xEE);
         }},
        // A junk count stops at the ten kinds; the guest's array past them is left alone.
        {"resource values stop at the kinds a limit has", 0x3A, {0x08300000, 0, 0x08200000, 0xFFFFFFFF, 9, 9},
         {0, kSame, kSame, kSame, kSame, kSame},
         [] {
             set_tops(0x08001000, 0x14000000);
             // Eleven valid names, so the stop after ten comes from the limit on the count and not
             // from a bad name.
             uint32_t names[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
             std::memcpy(guest_base + 0x08200000, names, sizeof names);
             fill(0x08300000, 8 * 12, 0xEE);
         },
         [](GuestContext &) {
             EXPECT_EQ(read64(0x08300000), 0x1000u);
             // The tenth answer sits at 9 * 8 = 0x48 and the eleventh would sit at 0x50.
             EXPECT_EQ(read64(0x08300048), 0x1000u) << "the tenth";
             EXPECT_EQ(read64(0x08300050), 0xEEEEEEEEEEEEEEEEull) << "the eleventh is untouched";
         }},
        {"resource values wrap in 32 bits", 0x3A, {0xFFFFFFF8, 0, 0xFFFFFFFC, 2, 9, 9}, {0, kSame, kSame, kSame, kSame, kSame},
         [] {
             set_tops(0x08001000, 0x14000000);
             uint32_t one = 1;
             // Names lie 4 bytes apart and values 8 bytes apart, so after one step both 0xFFFFFFFC
             // and 0xFFFFFFF8 wrap to 0. The first value also covers the word that holds the first
             // name, so that name must be read before its value is written.
             std::memcpy(guest_base + 0xFFFFFFFCull, &one, 4);
             std::memcpy(guest_base + 0, &one, 4);
             guest_base[0x100000000ull] = 0x77;
         },
         [](GuestContext &) {
             EXPECT_EQ(read64(0xFFFFFFF8), 0x1000u);
             EXPECT_EQ(read64(0), 0x1000u); // the second pair, at 0 and 0
             EXPECT_EQ(byte_at(0x100000000ull), 0x77);
             guest_base[0x100000000ull] = 0;
             // The second value was written at guest address 0; it is cleared so that other rows
             // do not find it there.
             std::memset(guest_base, 0, 8);
         }},
        {"control process memory", 0x70, {1, 2, 3, 4, 5, 6}, {0, kSame, kSame, kSame, kSame, kSame}},

        // ---- threads and the process ----
        {"affinity mask", 0x0D, {5, 6, 7, 8, 9, 10}, {0, 0, kSame, kSame, kSame, kSame}},
        {"set affinity mask", 0x0E, {5, 6, 7, 8, 9, 10}, {0, kSame, kSame, kSame, kSame, kSame}},
        {"ideal processor", 0x0F, {5, 6, 7, 8, 9, 10}, {0, 0, kSame, kSame, kSame, kSame}},
        {"set ideal processor", 0x10, {5, 6, 7, 8, 9, 10}, {0, kSame, kSame, kSame, kSame, kSame}},
        {"processor number", 0x11, {5, 6, 7, 8, 9, 10}, {0, kSame, kSame, kSame, kSame, kSame}},
        {"thread information", 0x2C, {5, 6, 7, 8, 9, 10}, {0, 0, kSame, kSame, kSame, kSame}},
        {"process id", 0x35, {5, 6, 7, 8, 9, 10}, {0, 0x28, kSame, kSame, kSame, kSame}},
        {"one process object", 0x33, {5, 6, 7, 8, 9, 10}, {0, kAny, kSame, kSame, kSame, kSame},
         nullptr,
         [](GuestContext &c) {
             // Called again with different registers, the svc must answer the same handle.
             GuestContext d = kdtest::svc_context({});
             svc_dispatch(&d, 0x33, 0);
             EXPECT_EQ(d.r[1], c.r[1]);
             ASSERT_NE(object_of(c.r[1]), nullptr);
             EXPECT_EQ(object_of(c.r[1])->type, kObjProcess);
         }},
        {"thread id of a bad handle", 0x37, {5, 0x1FFF, 7, 8, 9, 10}, {0, 0, kSame, kSame, kSame, kSame}},
        {"thread id of a non-thread", 0x37, {5, 0, 7, 8, 9, 10}, {0, 0, kSame, kSame, kSame, kSame},
         nullptr, nullptr, 1},
        {"priority of a bad handle", 0x0B, {5, 0x1FFF, 7, 8, 9, 10}, {0xD8E007F7, 0, kSame, kSame, kSame, kSame}},
        {"set priority of a bad handle", 0x0C, {0x1FFF, 7, 7, 8, 9, 10}, {0xD8E007F7, kSame, kSame, kSame, kSame, kSame}},

        // ---- handles ----
        {"close a handle", 0x23, {0, 0, 0, 0, 0, 0}, {0, kSame, kSame, kSame, kSame, kSame},
         nullptr,
         [](GuestContext &c) { EXPECT_EQ(kernel_handle_get(c.r[0]), nullptr); },
         0},
        {"duplicate a bad handle", 0x27, {0, 0x1FFF, 0, 0, 0, 0}, {0xD8E007F7, 0, kSame, kSame, kSame, kSame}},
        {"handle information", 0x29, {5, 6, 7, 8, 9, 10}, {0, 0, 0, kSame, kSame, kSame}},
    };
}

TEST_F(SvcTable, EachImplementedSvc) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        // SetUp runs once for the whole test, so each row resets the kernel itself. Otherwise
        // regions, tops and handles would leak from row to row.
        kdtest::svc_kernel_fresh();
        if (row.before)
            row.before();
        // A copy, since the row is const and the event handle may have to be put in. kSame
        // compares with this copy, so it also holds for the register that got the handle.
        std::array<uint32_t, 6> in = row.in;
        if (row.event_in >= 0)
            in[row.event_in] = kernel_handle_new(kernel_object_new(kObjEvent));
        GuestContext ctx = kdtest::svc_context({});
        for (int i = 0; i < 6; i++)
            ctx.r[i] = in[i];
        // The address passed here differs from the 0x00100000 that svc_context put in r15, so the
        // pc check below would notice an svc that stored this address there.
        svc_dispatch(&ctx, row.number, 0x00101000);
        for (int i = 0; i < 6; i++) {
            if (row.out[i] == kAny)
                continue;
            uint32_t want = row.out[i] == kSame ? in[i] : static_cast<uint32_t>(row.out[i]);
            EXPECT_EQ(ctx.r[i], want) << "r" << i;
        }
        EXPECT_EQ(ctx.r[15], 0x00100000u) << "no svc here moves the pc";
        if (row.after)
            row.after(ctx);
    }
}

TEST_F(SvcTable, MapMemoryBlockCopiesOnceAndMovesTheBlock) {
    uint32_t h = new_block(0, 0x2000);
    // Neighbouring bytes differ, so a copy shifted by one byte would not compare equal.
    for (uint32_t i = 0; i < 0x2000; i++)
        guest_base[0x11000000u + i] = static_cast<uint8_t>(i * 7 + 1);
    GuestContext c = kdtest::svc_context({h, 0x10002000});
    svc_dispatch(&c, 0x1F, 0);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(std::memcmp(guest_base + 0x10002000, guest_base + 0x11000000, 0x2000), 0);
    // The map svc moves the block itself. The recorded address is what lets the next call see that
    // the block is already there.
    EXPECT_EQ(object_of(h)->block_address, 0x10002000u);

    // The block now lives at the new address: a second map there copies
    // nothing, even when the old bytes changed.
    fill(0x11000000, 0x2000, 0xAB);
    // A second copy would replace this byte with the 0xAB just written to the old place. Byte 1
    // must still hold 8 from the first copy.
    guest_base[0x10002000] = 0x42;
    c = kdtest::svc_context({h, 0x10002000});
    svc_dispatch(&c, 0x1F, 0);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(guest_base[0x10002000], 0x42);
    EXPECT_EQ(guest_base[0x10002001], 1 * 7 + 1);

    // Mapping to 0 changes nothing either.
    c = kdtest::svc_context({h, 0});
    svc_dispatch(&c, 0x1F, 0);
    EXPECT_EQ(object_of(h)->block_address, 0x10002000u);
}

// A map copies the smallest of three lengths: the block's size, what is left from the source to
// 2^32, and what is left from the destination to 2^32. From 0xFFFFF000 that leaves 0x1000 of
// 0x10000; to 0xFFFFF800 it leaves 0x800. In the third case the destination starts one page inside
// the source, and all 0x3000 bytes must still arrive.
TEST_F(SvcTable, MapMemoryBlockClampsAGuestSizeAtBothEnds) {
    struct Case {
        const char *name;
        uint32_t from, size, to;
        uint64_t copied; // bytes that must arrive
    } cases[] = {
        {"source runs past 2^32", 0xFFFFF000, 0x10000, 0x10000000, 0x1000},
        {"destination runs past 2^32", 0x11000000, 0x10000, 0xFFFFF800, 0x800},
        {"overlapping ranges", 0x11000000, 0x3000, 0x11001000, 0x3000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kdtest::svc_kernel_fresh();
        std::vector<uint8_t> pattern(k.copied);
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = static_cast<uint8_t>(i * 13 + 5);
        // The pattern must be in place before the map, because it is the map that copies. Only the
        // bytes expected to arrive are written.
        std::memcpy(guest_base + k.from, pattern.data(), pattern.size());
        fill(k.to + static_cast<uint32_t>(k.copied), 16, 0x99); // just past what may arrive
        guest_base[0x100000000ull] = 0x99;
        uint32_t h = new_block(k.from, k.size);
        GuestContext c = kdtest::svc_context({h, k.to});
        svc_dispatch(&c, 0x1F, 0);
        EXPECT_EQ(c.r[0], 0u);
        EXPECT_EQ(std::memcmp(guest_base + k.to, pattern.data(), pattern.size()), 0);
        // The sum is taken in 64 bits because in the second case it is exactly 2^32, where there
        // is no guest byte to check. In the third case nothing is clamped, so the first case is
        // the one that gets here.
        if (k.size > k.copied && uint64_t{k.to} + k.copied < (1ull << 32)) {
            EXPECT_EQ(byte_at(uint64_t{k.to} + k.copied), 0x99) << "nothing past the clamped source";
        }
        EXPECT_EQ(byte_at(0x100000000ull), 0x99) << "the tail stays untouched";
        guest_base[0x100000000ull] = 0;
    }
}

TEST_F(SvcTable, ThreadPriorityAndIdOfARecord) {
    GuestThread *a = kdtest::svc_thread_record(0x30);
    GuestThread *b = kdtest::svc_thread_record(0x18);
    GuestContext c = kdtest::svc_context({0, b->handle});
    svc_dispatch(&c, 0x0B, 0);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(c.r[1], 0x18u);

    c = kdtest::svc_context({0, b->handle});
    svc_dispatch(&c, 0x37, 0);
    EXPECT_EQ(c.r[0], 0u);
    // A thread's id is its index plus 0x100, so index 1 reads as 0x101.
    EXPECT_EQ(c.r[1], static_cast<uint32_t>(b->index) + 0x100);

    // No range check on the priority.
    c = kdtest::svc_context({a->handle, 0x7F});
    svc_dispatch(&c, 0x0C, 0);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(a->priority.load(), 0x7F);

    // The current-thread handle names the caller's record.
    kernel_test_bind_current(a);
    c = kdtest::svc_context({0, kCurrentThreadHandle});
    svc_dispatch(&c, 0x37, 0);
    EXPECT_EQ(c.r[1], static_cast<uint32_t>(a->index) + 0x100);
    kernel_test_bind_current(nullptr);
}

// The tick is the game clock, kernel time plus offset, at 268111856 ticks a second, with the low
// half in r0 and the high half in r1. Twenty seconds give 5362237120, which is 0x1_3F9D3EC0. The
// third case reaches the same 20 s as 10 + 10, and the last one is at 1 - 5 = -4 s.
TEST_F(SvcTable, GetSystemTickHalves) {
    struct Case {
        int64_t kernel_ns, offset;
        uint32_t lo, hi;
    } cases[] = {
        {1000000000, 0, 268111856, 0},
        {20000000000, 0, 0x3F9D3EC0, 1},
        {10000000000, 10000000000, 0x3F9D3EC0, 1},
        {1000000000, -5000000000, 0, 0}, // a negative game clock reads 0
    };
    for (const Case &k : cases) {
        kernel_clock_test_freeze(k.kernel_ns);
        kernel_clock_set_offset_ns(k.offset);
        // Both registers start non-zero, so an expected 0 has to be written by the svc.
        GuestContext c = kdtest::svc_context({7, 7});
        svc_dispatch(&c, 0x28, 0);
        EXPECT_EQ(c.r[0], k.lo) << k.kernel_ns;
        EXPECT_EQ(c.r[1], k.hi) << k.kernel_ns;
    }
    // TearDown restores the clock but not the offset, so that is undone here.
    kernel_clock_set_offset_ns(0);
}

// The length is unsigned and is cut twice: to 1024 characters and to what is left below 2^32. From
// 0xFFFFFF00 that leaves 256.
TEST_F(SvcTable, OutputDebugStringIsClamped) {
    struct Case {
        const char *name;
        uint32_t address, length;
        size_t want; // characters printed
    } cases[] = {
        {"short text", 0x08000000, 5, 5},
        {"length 5000", 0x08000000, 5000, 1024},
        {"a huge unsigned length", 0x08000000, 0xFFFFFFFF, 1024},
        {"near the top", 0xFFFFFF00, 0xFFFFFFFF, 256},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fill(k.address, static_cast<uint32_t>(k.want), 'x');
        // The characters after the expected end are 'y', so reading too far changes the output. At
        // the top of memory the sum is exactly 2^32 and no room is left for them; the 'z' in the
        // tail takes over that part.
        if (k.want < 2000 && uint64_t{k.address} + k.want < (1ull << 32))
            fill(k.address + static_cast<uint32_t>(k.want), 2000 - static_cast<uint32_t>(k.want), 'y');
        guest_base[0x100000000ull] = 'z';
        GuestContext c = kdtest::svc_context({k.address, k.length});
        testing::internal::CaptureStderr();
        svc_dispatch(&c, 0x3D, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "game: " + std::string(k.want, 'x') + "\n");
        EXPECT_EQ(c.r[0], 0u);
        guest_base[0x100000000ull] = 0;
    }
}

// Game text reaches the terminal with every byte outside 0x20..0x7E escaped;
// a NUL ends it.
TEST_F(SvcTable, OutputDebugStringEscapesNonPrintingBytes) {
    struct Case {
        const char *name;
        // A std::string with an explicit length, because the last case has a NUL in the middle and
        // a byte after it that must not be printed.
        std::string bytes;
        const char *want;
    } cases[] = {
        {"plain text", "Load ok", "game: Load ok\n"},
        {"an escape sequence", "\x1b]0;title\x07x", "game: \\x1b]0;title\\x07x\n"},
        {"line ends and tabs", "a\r\nb\tc", "game: a\\x0d\\x0ab\\x09c\n"},
        {"high bytes and DEL", "\xe3\x81\x82\x7f~", "game: \\xe3\\x81\\x82\\x7f~\n"},
        {"a NUL ends it", std::string("ab\0\x1b", 4), "game: ab\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::memcpy(guest_base + 0x08000000, k.bytes.data(), k.bytes.size());
        GuestContext c = kdtest::svc_context({0x08000000, static_cast<uint32_t>(k.bytes.size())});
        testing::internal::CaptureStderr();
        svc_dispatch(&c, 0x3D, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.want);
    }
    // 1024 control bytes all fit, four characters each.
    std::memset(guest_base + 0x08000000, 0x01, 1024);
    GuestContext c = kdtest::svc_context({0x08000000, 5000});
    testing::internal::CaptureStderr();
    svc_dispatch(&c, 0x3D, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // "game: " is 6 characters, each control byte becomes four such as \x01, and the line end adds
    // one: 4103. The limit of 1024 therefore counts bytes read, not characters written.
    EXPECT_EQ(err.size(), 6u + 4 * 1024 + 1);
    EXPECT_EQ(err.substr(err.size() - 5), "\\x01\n");
}

TEST_F(SvcTable, TraceLinesOfTheMemorySvcs) {
    // The calls below depend on their order. The commit creates what the later lines report: the
    // query shows the region rounded to 2000, while the memory in use shows the unrounded 1234.
    // With no thread bound, the lines carry the index -1.
    kernel_trace_set(true);
    testing::internal::CaptureStderr();
    GuestContext c = kdtest::svc_context({3, 0x08000000, 0, 0x1234});
    svc_dispatch(&c, 0x01, 0);
    c = kdtest::svc_context({0, 0, 0x08000000});
    svc_dispatch(&c, 0x02, 0);
    c = kdtest::svc_context({0, 0, 0, 0});
    svc_dispatch(&c, 0x2B, 0);
    c = kdtest::svc_context({0, 0, 20, 0});
    svc_dispatch(&c, 0x2B, 0);
    c = kdtest::svc_context({2, 0x100000, 0x200000, 0x3000, 3});
    svc_dispatch(&c, 0x70, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Switched off before the comparison, so that a failure does not leave other tests tracing.
    kernel_trace_set(false);
    EXPECT_EQ(err,
              "[k-1] ControlMemory op=3 addr0=08000000 size=1234 -> 08000000\n"
              "[k-1] QueryMemory 08000000 -> 08000000+2000 perm 3 state 5\n"
              "[k-1] GetProcessInfo type 0 -> 1234\n"
              "[k-1] GetProcessInfo type 20 -> c000000\n"
              "[k-1] ControlProcessMemory 00100000 00200000 size 3000 type 2 perm 3\n");
}

// A free of nearly the whole space drops host pages instead of writing zeros
// into them. Measured in a child, where no other test's pages come and go.
long resident_kib() { return kdtest::proc_status_kib("VmRSS"); }

// Runs in the child process and reports through its exit status, 0 when everything held. It does
// not return to the test.
void free_nearly_everything() {
    // Committed and written heap pages, as a game's would be.
    GuestContext c = kdtest::svc_context({3, 0x20000000, 0, 0x100000});
    svc_dispatch(&c, 0x01, 0);
    // Writing the megabyte makes its pages resident, so the free has real pages to drop.
    std::memset(guest_base + 0x20000000, 0x5A, 0x100000);
    guest_base[0x1FFFFFFF] = 0x11;
    long before = resident_kib();
    // From 0x20000000 the size runs past 2^32, so the free covers the rest of the space, 3.5 GiB.
    // The byte just below the start must survive.
    c = kdtest::svc_context({1, 0x20000000, 0, 0xFFFFF000});
    svc_dispatch(&c, 0x01, 0);
    // Measured before the checks below, since reading the freed range can itself map pages.
    long after = resident_kib();
    unsigned nonzero = 0;
    for (uint64_t a = 0x20000000; a < 0x20100000; a++)
        nonzero += guest_base[a] != 0;
    // The part that was never written is sampled every 64 KiB; reading each byte of 3.5 GiB would
    // take far too long.
    for (uint64_t a = 0x20100000; a < kGuestSpaceBytes; a += 0x10000)
        nonzero += guest_base[a] != 0;
    std::fprintf(stderr, "resident before %ld KiB, after %ld KiB, nonzero %u, below %02x\n", before,
                 after, nonzero, guest_base[0x1FFFFFFF]);
    // Growth below 8 MiB leaves room for ordinary noise, while writing zeros into the range would
    // add gigabytes.
    bool ok = before > 0 && after - before < 8 * 1024 && nonzero == 0 && guest_base[0x1FFFFFFF] == 0x11;
    std::exit(ok ? 0 : 1);
}

TEST_F(SvcTable, FreeingNearlyTheWholeSpaceCommitsNoHostMemory) {
    // In this style the child starts the test binary afresh and runs this test up to the death
    // statement, so it does not inherit the pages or threads of the parent. The code ahead of such
    // a statement runs again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(free_nearly_everything(), ::testing::ExitedWithCode(0), "resident before");
}

// ---- the numbers that stop the process ----

class SvcStops : public SvcTable {};

TEST_F(SvcStops, UnimplementedNumbersAbortWithTheirWholeNumber) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last entry is the largest number an ARM svc instruction can hold, 24 bits. It shows that
    // the message prints the number whole and that %02x only sets a minimum width.
    const uint32_t numbers[] = {0x00, 0x04, 0x07, 0x12, 0x26, 0x2E, 0x31, 0x34,
                                0x36, 0x39, 0x3B, 0x3E, 0x6F, 0x71, 0xFFFFFF};
    for (uint32_t n : numbers) {
        char want[96];
        std::snprintf(want, sizeof want, "kernel: unimplemented svc 0x%02x at 00123454\n", n);
        SCOPED_TRACE(want);
        GuestContext c = kdtest::svc_context({});
        // The abort happens in a child process, so the loop can go on with the next number.
        EXPECT_DEATH(svc_dispatch(&c, n, 0x00123454), want);
    }
}

TEST_F(SvcStops, AnArmSvcOnTheInterpreterNamesItsOwnAddress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(kdtest::load_fixture_program("ok").status, 0);
    // svc 0x39 where the native module has no code: the interpreter runs it.
    const uint32_t at = 0x00400000, word = 0xEF000039;
    std::memcpy(guest_base + at, &word, 4);
    GuestContext ctx = kdtest::host_call_context(at);
    // The message must name the svc instruction itself, not the one after it.
    EXPECT_DEATH(native_run(&ctx), "kernel: unimplemented svc 0x39 at 00400000\n");
}

TEST_F(SvcStops, AThumbSvcOnTheInterpreterNamesItsOwnAddress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(kdtest::load_fixture_program("ok").status, 0);
    const uint32_t at = 0x00400000;
    // A Thumb svc is one halfword: 0xDF, then the number in the low 8 bits.
    const uint16_t half = 0xDF39; // svc 0x39 in Thumb state
    std::memcpy(guest_base + at, &half, 2);
    // Bit 0 of the start address selects Thumb state. It is not part of the address, so the
    // message still says 00400000.
    GuestContext ctx = kdtest::host_call_context(at | 1);
    EXPECT_DEATH(native_run(&ctx), "kernel: unimplemented svc 0x39 at 00400000\n");
}

TEST_F(SvcStops, ExitProcessEndsWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GuestContext c = kdtest::svc_context({});
    // The empty pattern matches whatever is printed; this test is about the exit status.
    EXPECT_EXIT(svc_dispatch(&c, 0x03, 0), ::testing::ExitedWithCode(0), "");
}

TEST_F(SvcStops, BreakReportsRegistersAndCodeOnTheStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        // The first case uses an sp that is not word aligned. The scan starts at 0x0FFFF000, while
        // the report still prints 0ffff002.
        uint32_t sp;
        // Words from code_start up to, but not including, code_end are listed. With 0x00100000 and
        // 0x00200000 that keeps 0x00100000 and 0x001FFFFF and drops 0x000FFFFF and 0x00200000.
        // Alignment does not matter: 0x00100123 is kept.
        std::vector<uint32_t> stack; // words from sp rounded down
        std::string codes;           // the third line's addresses
    } cases[] = {
        {"code words among others", 0x0FFFF002,
         {0x00100000, 0x0FFFFFF0, 0x00100123, 0x001FFFFF, 0x00200000, 0x000FFFFF},
         " 00100000 00100123 001fffff"},
        {"at most 24", 0x0FFFF000, std::vector<uint32_t>(30, 0x00100004),
         [] {
             std::string s;
             // The stack holds 30 matching words, and the line must stop after 24.
             for (int i = 0; i < 24; i++)
                 s += " 00100004";
             return s;
         }()},
        {"near the top of memory", 0xFFFFFFF8, {0x00100010, 0x00100020}, " 00100010 00100020"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kdtest::svc_kernel_fresh();
        g_game_start.code_start = 0x00100000;
        g_game_start.code_end = 0x00200000;
        // Clears the stack above sp first, so words left by another case cannot appear as code
        // addresses. Near the top, 8 bytes are left below 2^32, and no more may be cleared.
        std::memset(guest_base + (k.sp & ~3u), 0, k.sp > 0xFFFFF000u ? 8 : 2048);
        std::memcpy(guest_base + (k.sp & ~3u), k.stack.data(), 4 * k.stack.size());
        const uint32_t beyond = 0x00100030; // a code word, if the tail were scanned
        std::memcpy(guest_base + 0x100000000ull, &beyond, 4);
        // r0 holds the reason that svcBreak prints in brackets; the other values let the register
        // line show each register in its place.
        GuestContext c = kdtest::svc_context({7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        c.r[13] = k.sp;
        c.r[14] = 0x00105554;
        // The expected text is a regular expression, so the brackets around the reason are
        // escaped. Its third line ends with a line break right after the addresses, so one address
        // too many makes the match fail.
        std::string want = "kernel: svcBreak\\(7\\) at 00104440, lr 00105554, sp " +
                           [&] { char b[16]; std::snprintf(b, sizeof b, "%08x", k.sp); return std::string(b); }() +
                           "\nkernel: r0-r12: 00000007 00000001 00000002 00000003 00000004 00000005 "
                           "00000006 00000007 00000008 00000009 0000000a 0000000b 0000000c\n"
                           "kernel: code addresses on the stack:" + k.codes + "\n";
        EXPECT_EXIT(svc_dispatch(&c, 0x3C, 0x00104440), ::testing::KilledBySignal(SIGABRT), want);
        // The svc ran in the child, but the marker was written in this process too and has to be
        // removed here.
        std::memset(guest_base + 0x100000000ull, 0, 4);
    }
}

} // namespace
