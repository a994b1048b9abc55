/*
 * Keeps a bounded list of guest memory regions and the two heap tops, all guarded by the kernel
 * lock. Adding a region extends a matching one that ends where it starts, or else appends an
 * entry; lookups scan the list from the front. Functions ending in _locked expect the caller to
 * hold the lock, while the others take it themselves and must not be called with it held.
 */
#include "kernel/memory_regions.h"

#include <mutex>

#include "kernel/kernel_lock.h"

namespace {

// Plain data, guarded by the kernel lock; trivially destructible.
struct RegionState {
    MemoryRegion regions[kMaxMemoryRegions];
    int count;
    KernelHeapTops tops;
};

RegionState g_regions = {{}, 0, {kHeapBase, kLinearHeapBase}};

} // namespace

void guest_memory_changed(uint32_t, uint32_t) {}

void kernel_region_add_locked(uint32_t address, uint32_t size, uint32_t permission,
                              uint32_t state) {
    uint32_t sz = kernel_page_round(size);
    if (sz == 0)
        return;
    // In 64 bits: a region ending at 2^32 does not continue at 0, and a grown
    // size keeps to the largest page count instead of wrapping.
    for (int i = 0; i < g_regions.count; i++) {
        MemoryRegion &r = g_regions.regions[i];
        uint64_t end = static_cast<uint64_t>(r.address) + r.size;
        // Adding 0x2000 bytes at 0x08001000 to a 0x1000-byte region at 0x08000000 makes it 0x3000
        // long. Only growth at the end is merged, and only with equal permission and state.
        if (end == address && r.permission == permission && r.state == state) {
            uint64_t grown = static_cast<uint64_t>(r.size) + sz;
            r.size = grown > kMaxPagedSize ? kMaxPagedSize : static_cast<uint32_t>(grown);
            return;
        }
    }
    // A full list drops the new region without notice, though existing ones can still grow above.
    if (g_regions.count >= kMaxMemoryRegions)
        return;
    g_regions.regions[g_regions.count++] = {address, sz, permission, state};
}

void kernel_region_add(uint32_t address, uint32_t size, uint32_t permission, uint32_t state) {
    std::lock_guard<std::mutex> guard(kernel_lock());
    kernel_region_add_locked(address, size, permission, state);
}

bool kernel_region_find_locked(uint32_t address, MemoryRegion *out) {
    for (int i = 0; i < g_regions.count; i++) {
        const MemoryRegion &r = g_regions.regions[i];
        // Subtracting avoids address + size, which wraps to 0 for a region that ends at 2^32.
        if (address >= r.address && address - r.address < r.size) {
            if (out)
                *out = r;
            return true;
        }
    }
    return false;
}

uint32_t kernel_region_state(uint32_t address) {
    std::lock_guard<std::mutex> guard(kernel_lock());
    MemoryRegion r;
    return kernel_region_find_locked(address, &r) ? r.state : kMemStateFree;
}

int kernel_region_list(uint32_t addresses[], uint32_t sizes[], uint32_t states[], int max) {
    std::lock_guard<std::mutex> guard(kernel_lock());
    int n = g_regions.count < max ? g_regions.count : max;
    for (int i = 0; i < n; i++) {
        addresses[i] = g_regions.regions[i].address;
        sizes[i] = g_regions.regions[i].size;
        states[i] = g_regions.regions[i].state;
    }
    // A negative max skips the loop and is reported as 0.
    return n > 0 ? n : 0;
}

void kernel_region_replace_locked(const MemoryRegion *regions, int count) {
    if (count < 0)
        count = 0;
    if (count > kMaxMemoryRegions)
        count = kMaxMemoryRegions;
    // Entries are taken as given, neither merged nor rounded, and the heap tops stay unchanged.
    for (int i = 0; i < count; i++)
        g_regions.regions[i] = regions[i];
    g_regions.count = count;
}

int kernel_region_count_locked() { return g_regions.count; }

// Points into the live list, so it may be read only while the lock is held.
const MemoryRegion *kernel_regions_locked() { return g_regions.regions; }

KernelHeapTops &kernel_heap_tops_locked() { return g_regions.tops; }

uint32_t kernel_memory_used_locked() {
    return (g_regions.tops.heap_top - kHeapBase) + (g_regions.tops.linear_top - kLinearHeapBase);
}
