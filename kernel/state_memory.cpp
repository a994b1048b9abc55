#include "kernel/state_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/memory_regions.h"
#include "kernel/state_io.h"
#include "main/fixed_text.h"
#include "main/game_start.h"

namespace {

struct Span {
    uint64_t begin, end; // end may be 2^32
};

// The fixed areas after the regions: VRAM, DSP memory, the configuration,
// shared and TLS pages, the start of the shared-memory area.
constexpr Span kFixedAreas[] = {
    {0x1F000000, 0x1F600000},
    {0x1FF00000, 0x1FF80000},
    {0x1FF80000, 0x1FF86000},
    {0x10000000, 0x10400000},
};

struct RangeList {
    StateRange *out;
    int max;
    int count;
    void add(uint64_t begin, uint64_t end) {
        // Lengths are u32: a span of the whole 4 GiB is split in two.
        while (begin < end && count < max) {
            uint64_t n = end - begin;
            if (n > 0xFFFFF000u)
                n = 0xFFFFF000u;
            out[count++] = {static_cast<uint32_t>(begin), static_cast<uint32_t>(n)};
            begin += n;
        }
    }
    // The span without [cut_begin, cut_end).
    void add_outside(Span s, uint64_t cut_begin, uint64_t cut_end) {
        if (cut_begin >= cut_end || s.end <= cut_begin || s.begin >= cut_end) {
            add(s.begin, s.end);
            return;
        }
        add(s.begin, cut_begin < s.end ? cut_begin : s.end);
        add(cut_end > s.begin ? cut_end : s.begin, s.end);
    }
};

void put_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Room for `more` bytes in one allocation, its pages made present in one
// call: the guest is paused while the copy runs, and a fault per fresh page
// would cost as much as the copy itself.
void reserve(StateWriter *w, uint64_t more) {
    uint64_t needed = w->size + more;
    if (needed <= w->capacity)
        return;
    state_writer_reserve(w, more);
    uint64_t at = (reinterpret_cast<uintptr_t>(w->data + w->size) + 4095) & ~uintptr_t{4095};
    uint64_t end = reinterpret_cast<uintptr_t>(w->data + needed) & ~uintptr_t{4095};
#ifdef MADV_POPULATE_WRITE
    if (end > at)
        madvise(reinterpret_cast<void *>(at), end - at, MADV_POPULATE_WRITE); // an old host just faults
#endif
}

// The range count of a "MEM " body; false when its head is bad.
bool memory_head(const uint8_t *body, uint64_t size, uint32_t *count) {
    if (size < 4)
        return false;
    *count = get_u32(body);
    return *count <= kStateRangesReadMax && size >= 4 + 8 * uint64_t{*count};
}

// Each saved range with its bytes, in order, while it lies inside the guest
// space and the section; false at the first that does not. `end` is where
// the last range's bytes ended.
template <typename Fn>
bool each_range(const uint8_t *body, uint64_t size, uint32_t count, uint64_t *end, Fn &&fn) {
    uint64_t at = 4 + 8 * uint64_t{count};
    for (uint32_t i = 0; i < count; i++) {
        uint32_t address = get_u32(body + 4 + 8 * uint64_t{i});
        uint32_t length = get_u32(body + 8 + 8 * uint64_t{i});
        if (uint64_t{address} + length > kGuestSpaceBytes || length > size - at)
            return false;
        fn(address, length, body + at);
        at += length;
    }
    *end = at;
    return true;
}

} // namespace

int state_memory_ranges(StateRange *out, int max) {
    RangeList list{out, max, 0};
    uint64_t cut_begin = g_game_start.code_start, cut_end = g_game_start.code_end;
    std::lock_guard<std::mutex> lock(kernel_lock());
    const MemoryRegion *regions = kernel_regions_locked();
    int n = kernel_region_count_locked();
    for (int i = 0; i < n && i < kMaxMemoryRegions; i++) {
        uint64_t begin = regions[i].address;
        uint64_t end = begin + regions[i].size;
        if (end > kGuestSpaceBytes)
            end = kGuestSpaceBytes;
        list.add_outside({begin, end}, cut_begin, cut_end);
    }
    for (const Span &s : kFixedAreas)
        list.add_outside(s, cut_begin, cut_end);
    return list.count;
}

void state_memory_save(StateWriter *w, const uint32_t *arbiter_words, int arbiter_count) {
    std::vector<StateRange> ranges(kStateRangesMax);
    int n = state_memory_ranges(ranges.data(), kStateRangesMax);
    uint64_t bytes = 0;
    for (int i = 0; i < n; i++)
        bytes += ranges[i].length;
    uint64_t length = 4 + 8 * static_cast<uint64_t>(n) + bytes;
    // The sections after this one are small.
    reserve(w, 12 + length + (1u << 20));
    state_write(w, "MEM ", 4);
    state_write(w, &length, 8);
    uint32_t count = static_cast<uint32_t>(n);
    state_write(w, &count, 4);
    state_write(w, ranges.data(), 8 * static_cast<uint64_t>(n));
    for (int i = 0; i < n; i++) {
        uint64_t at = w->size;
        state_write(w, guest_base + ranges[i].address, ranges[i].length);
        // A thread asleep in a decrement-and-wait decrements again when it
        // re-issues the call after a load; live memory stays as it is.
        for (int k = 0; k < arbiter_count; k++) {
            uint64_t a = arbiter_words[k];
            if (a >= ranges[i].address && a + 4 <= uint64_t{ranges[i].address} + ranges[i].length) {
                uint8_t *p = w->data + at + (a - ranges[i].address);
                put_u32(p, get_u32(p) + 1);
            }
        }
    }
    std::fprintf(stderr, "state: %d memory ranges, %s MiB\n", n,
                 fixed_text(static_cast<double>(bytes) / 1048576.0, 1).s);
}

bool state_memory_check(const uint8_t *body, uint64_t size) {
    uint32_t count;
    uint64_t end = 0;
    return memory_head(body, size, &count) &&
           each_range(body, size, count, &end, [](uint32_t, uint32_t, const uint8_t *) {}) && end == size;
}

bool state_memory_load(const uint8_t *body, uint64_t size) {
    uint32_t count;
    if (!memory_head(body, size, &count))
        return false;

    std::vector<StateRange> now(kStateRangesMax);
    int n = state_memory_ranges(now.data(), kStateRangesMax);
    for (int i = 0; i < n; i++)
        guest_zero_range(now[i].address, now[i].length);

    uint64_t end = 0;
    return each_range(body, size, count, &end, [](uint32_t address, uint32_t length, const uint8_t *bytes) {
        guest_memory_changed(address, length);
        guest_copy_to(address, bytes, length);
    });
}
