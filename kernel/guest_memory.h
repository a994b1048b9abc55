// The guest's 4 GiB address space: guest address A is at guest_base + A.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint8_t *guest_base;

// Size of the reservation past the 4 GiB: reads that run a little past the
// top of the guest space land in zeros instead of faulting.
constexpr uint64_t kGuestTailBytes = 64 * 1024;
constexpr uint64_t kGuestSpaceBytes = 1ull << 32;

// 0 when reserved, -1 when the host would not give the space.
int guest_memory_reserve();

// How many of `length` bytes from `address` lie below 2^32. Every length the
// guest chooses goes through this (or the copies below) before the host
// touches memory: a u32 address is inside the reservation, address + length
// need not be.
uint64_t guest_range_clamp(uint32_t address, uint64_t length);

// Copy a guest-chosen range out of / into guest memory, clamped at 2^32.
// Both return the number of bytes moved.
uint64_t guest_copy_from(void *dst, uint32_t address, uint64_t length);
uint64_t guest_copy_to(uint32_t address, const void *src, uint64_t length);

// Below this many bytes a range is cleared with memset: dropping pages costs
// a system call, a TLB flush on every core the process runs on and a fresh
// fault per page when the guest writes there again, which a range that fits
// the caches never earns back; past them memset runs at memory speed and the
// drop wins (bench_memory_free measures the crossing, 4 to 6 MiB here).
constexpr uint64_t kGuestZeroDropBytes = 8u << 20;

// Zero a guest range (a free, a state load), clamped at 2^32. From
// kGuestZeroDropBytes on, whole host pages are dropped rather than written
// (a private anonymous page reads back as zeros), so clearing a large range
// commits no host memory; only the partial pages at either end are cleared
// by hand. Returns the bytes zeroed.
uint64_t guest_zero_range(uint32_t address, uint64_t length);
