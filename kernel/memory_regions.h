// The kernel's list of guest memory regions, by which memory queries are
// answered and game patches check guest pointers.
#pragma once

#include <cstdint>

// 3DS memory states used by the regions.
constexpr uint32_t kMemStateFree = 0;
constexpr uint32_t kMemStateCode = 4;
constexpr uint32_t kMemStatePrivate = 5;
constexpr uint32_t kMemStateShared = 6;
constexpr uint32_t kMemStateContinuous = 7;

constexpr int kMaxMemoryRegions = 256;

struct MemoryRegion {
    uint32_t address;
    uint32_t size; // a multiple of 4096
    uint32_t permission; // 1 read, 2 write, 4 execute
    uint32_t state;
};

// Heap bookkeeping beside the list, under the same lock.
constexpr uint32_t kHeapBase = 0x08000000;
constexpr uint32_t kLinearHeapBase = 0x14000000;

struct KernelHeapTops {
    uint32_t heap_top;
    uint32_t linear_top;
};

// The largest page-aligned size a u32 holds.
constexpr uint32_t kMaxPagedSize = 0xFFFFF000;

// A size rounded up to whole pages, computed in 64 bits and clamped to
// kMaxPagedSize, so that a size just under 4 GiB never wraps to 0.
inline uint32_t kernel_page_round(uint32_t size) {
    uint64_t rounded = (static_cast<uint64_t>(size) + 4095) & ~uint64_t{4095};
    return rounded > kMaxPagedSize ? kMaxPagedSize : static_cast<uint32_t>(rounded);
}

// Notice that the host has just written code or data into guest memory.
void guest_memory_changed(uint32_t address, uint32_t length);

// Takes the kernel lock itself.
void kernel_region_add(uint32_t address, uint32_t size, uint32_t permission, uint32_t state);
// The same for callers that already hold the kernel lock (svc ControlMemory).
void kernel_region_add_locked(uint32_t address, uint32_t size, uint32_t permission, uint32_t state);
// 0 when no region holds the address.
uint32_t kernel_region_state(uint32_t address);
// Copies the first min(count, max) regions; returns how many it copied.
int kernel_region_list(uint32_t addresses[], uint32_t sizes[], uint32_t states[], int max);

// Under the kernel lock: the first region in list order that holds the
// address; false when none does.
bool kernel_region_find_locked(uint32_t address, MemoryRegion *out);
// Under the kernel lock: the whole list, as a state load restores it
// (entries past kMaxMemoryRegions are dropped).
void kernel_region_replace_locked(const MemoryRegion *regions, int count);
int kernel_region_count_locked();
const MemoryRegion *kernel_regions_locked();

// Under the kernel lock.
KernelHeapTops &kernel_heap_tops_locked();
// (heap top - heap base) + (linear top - linear base), in 32 bits.
uint32_t kernel_memory_used_locked();
