/*
 * Reserves the guest address space once and moves or clears bytes inside it. The copy and zero
 * functions cut their length with guest_range_clamp before touching memory, and they need a
 * successful guest_memory_reserve first, since guest_base is null until then.
 */
#include "kernel/guest_memory.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

uint8_t *guest_base = nullptr;

int guest_memory_reserve() {
    if (guest_base)
        return 0;
    // NORESERVE: untouched pages cost nothing, so the whole space can be mapped.
    void *p = mmap(nullptr, kGuestSpaceBytes + kGuestTailBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return -1;
    guest_base = static_cast<uint8_t *>(p);
    return 0;
}

uint64_t guest_range_clamp(uint32_t address, uint64_t length) {
    // At address 0xFFFFFFF0 the room is 16, so a length of 64 comes back as 16.
    uint64_t room = kGuestSpaceBytes - address; // 64-bit: never wraps
    return length < room ? length : room;
}

uint64_t guest_copy_from(void *dst, uint32_t address, uint64_t length) {
    uint64_t n = guest_range_clamp(address, length);
    if (n)
        std::memcpy(dst, guest_base + address, n);
    return n;
}

uint64_t guest_copy_to(uint32_t address, const void *src, uint64_t length) {
    uint64_t n = guest_range_clamp(address, length);
    if (n)
        std::memcpy(guest_base + address, src, n);
    return n;
}

uint64_t guest_zero_range(uint32_t address, uint64_t length) {
    uint64_t n = guest_range_clamp(address, length);
    if (n == 0)
        return 0;
    if (n < kGuestZeroDropBytes) {
        std::memset(guest_base + address, 0, n);
        return n;
    }
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t begin = address, end = begin + n;
    // The start rounds up and the end down: with 4 KiB pages, 0x1234 becomes 0x2000 and an end of
    // 0x1801234 becomes 0x1801000.
    uint64_t first_whole = (begin + page - 1) & ~(page - 1);
    uint64_t last_whole = end & ~(page - 1);
    // When madvise refuses, the whole range is written instead, so the caller gets zeros either
    // way.
    if (first_whole >= last_whole ||
        madvise(guest_base + first_whole, last_whole - first_whole, MADV_DONTNEED) != 0) {
        std::memset(guest_base + begin, 0, n);
        return n;
    }
    std::memset(guest_base + begin, 0, first_whole - begin);
    std::memset(guest_base + last_whole, 0, end - last_whole);
    return n;
}
